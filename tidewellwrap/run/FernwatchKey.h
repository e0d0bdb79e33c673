#pragma once
// The machine-wide key this tool shares with the scanner: the start-program record and the
// scanner's reboot record live here (HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* kFernwatchKey = L"SOFTWARE\\QuillVaren\\Fernwatch";
