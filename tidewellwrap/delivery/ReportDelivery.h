#pragma once
// Delivering the closed result archive: a copy into a folder, an FTP upload, an HTTPS upload
// and an Explorer window that shows the copy. Each way runs when its setting is not empty.
#include <cstdint>
#include <string>

class WrapperConfig;

// This computer's name, as the delivery names and the manifest carry it; empty when unknown.
std::wstring ComputerName();

// The computer name, "_", the archive's base name and ".zip".
std::wstring DeliveryName(const std::wstring& computerName, const std::wstring& baseName);

// folder, a "\" unless it already ends in one, and the delivery name; empty when folder is
// empty (the copy is disabled).
std::wstring CopyDestination(const std::wstring& folder, const std::wstring& deliveryName);

// The folder part of a full path, lower-cased in A-Z, for comparing two places; empty when
// the path has no folder part.
std::wstring ComparableFolder(const std::wstring& fullPath);

// The Explorer command that opens a window with file selected, environment reference unexpanded.
std::wstring ExplorerCommand(const std::wstring& file);

// Copies, uploads and shows the archive of the run. Returns 0 when every enabled way
// worked, else the merged failure codes (0x80020000 for FTP, 0x8009xxxx for HTTPS); a failed
// copy's 0x8003xxxx wins over both.
[[nodiscard]] uint32_t UploadResult(const WrapperConfig& app);
