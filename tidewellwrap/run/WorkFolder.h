#pragma once
// Fixed paths of the work folder, relative to the current directory at the time of use.

namespace WorkFolder {
inline constexpr const wchar_t* kRoot = L"QuillVaren WrenfieldSafeguard";
inline constexpr const wchar_t* kLogFile = L"QuillVaren WrenfieldSafeguard\\Tidewell.log";
inline constexpr const char* kLogFileAnsi = "QuillVaren WrenfieldSafeguard\\Tidewell.log";
inline constexpr const wchar_t* kConfig = L"QuillVaren WrenfieldSafeguard\\WREN.xml";
inline constexpr const wchar_t* kPayload = L"QuillVaren WrenfieldSafeguard\\Real.7z";
inline constexpr const wchar_t* kOutput = L"QuillVaren WrenfieldSafeguard\\Output";
inline constexpr const wchar_t* kGeneratedBy = L"QuillVaren WrenfieldSafeguard\\___GeneratedbyWREN___";
inline constexpr const wchar_t* kGeneratedByName = L"___GeneratedbyWREN___";
inline constexpr const wchar_t* kManifest = L"QuillVaren WrenfieldSafeguard\\manifest.json";
}  // namespace WorkFolder
