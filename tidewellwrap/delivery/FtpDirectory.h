#pragma once
// Creating a remote folder, level by level, on an open FTP connection.
#include <windows.h>
#include <wininet.h>

#include <string>
#include <vector>

// The folders to create for a remote path, shortest first: "a/b" gives "a" and "a/b".
// "\" and "/" both separate folders; a leading separator never makes an empty first folder.
// An empty path (the login folder) gives no folder at all.
std::vector<std::wstring> FtpFolderSteps(const std::wstring& remotePath);

// True when a failed folder creation still counts as done: the server answered (WinINet's
// extended error) with 550, which servers give for a folder that already exists.
bool IsExistingFolderAnswer(DWORD error, int responseNumber);

// Creates every folder of remotePath on the connection; true when each was created or
// already there. A failure is logged with the server's answer.
[[nodiscard]] bool FtpCreateDirectoryRecursive(const std::wstring& remotePath, HINTERNET connection);
