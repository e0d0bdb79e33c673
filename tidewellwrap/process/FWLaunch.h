#pragma once
// Starting the scanner's window version: its file name and a fresh ticket as its command line,
// in the plug-in job when the system allows it, and through the shell when it needs elevation.
#include <windows.h>
#include <string>

// Everything up to and including the last backslash, and the rest. Without a backslash the
// folder is ".\" and the whole path is the file name.
void SplitFolderAndFile(const std::wstring& path, std::wstring& folder, std::wstring& file);

// Starts the scanner at path (relative paths count from the current directory) with its own
// folder as current directory, inside job when one is given and the system can assign it.
// Returns the process handle for the caller to own, wait on and close; null when nothing started.
[[nodiscard]] HANDLE LaunchScanner(const wchar_t* path, HANDLE job);
