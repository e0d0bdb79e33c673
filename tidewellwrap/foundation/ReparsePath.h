#pragma once
// Whether a path below a trusted folder leads somewhere else through a junction, a symbolic
// link or a mount point (anyone who can write the folders on the way can plant one), and
// deleting or creating a name there without ever going through one.
#include <windows.h>

#include <functional>
#include <string>

#include "foundation/UniqueHandle.h"

// ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack: a walk or an open refused a link.
inline constexpr DWORD kErrorStoppedOnLink = 681;

// A path's attributes as GetFileAttributesW gives them (INVALID_FILE_ATTRIBUTES when missing).
using AttributesFn = std::function<DWORD(const std::wstring& path)>;

DWORD FileAttributesOf(const std::wstring& path);

// Walks from base through each element of relative ("\" or "/" separated; empty elements and
// "." are skipped) and returns the first path on the way, the last element included, that is
// a reparse point; empty when there is none. base itself is not examined. The walk stops at the
// first element that does not exist: nothing below it can be reached.
std::wstring FirstReparsePoint(const std::wstring& base, const std::wstring& relative,
                               const AttributesFn& attributes = FileAttributesOf);

// The path the system resolved an open handle to ("\\?\C:\x", "\\?\UNC\server\share\x");
// empty when it cannot tell.
std::wstring FinalPathOf(HANDLE handle);

// Two final paths name one place: compared as Windows compares names, without case.
bool SameFinalPath(const std::wstring& a, const std::wstring& b);

// Whether a handle opened by the name `name` inside the folder whose final path is folderFinal
// is some other object: the system followed a link although the opener asked for the link
// itself (Wine follows a symbolic link to a file whatever FILE_FLAG_OPEN_REPARSE_POINT says).
// False when either final path is unknown.
bool OpenedElsewhere(HANDLE handle, const std::wstring& folderFinal, const std::wstring& name);

// Whether an open handle is a reparse point itself (opened with FILE_FLAG_OPEN_REPARSE_POINT).
bool IsReparsePointHandle(HANDLE handle);

// What stands under a name: nothing, the file or folder itself, or a link to another place.
enum class NameState { Missing, Plain, Link };

// Looks at path (relative to the current folder or full) without following it and without
// any access that could change it.
NameState LookAtName(const std::wstring& path);

// Deletes the file, or the link itself, at folder + "\" + name, never what a link leads to:
// through one handle that is checked first, so the name cannot be swapped in between. A
// read-only entry is deleted too; a folder that is no link is not (ERROR_ACCESS_DENIED).
// folderFinal is FinalPathOf the folder. False with the system's error; with kErrorStoppedOnLink
// when the system would reach only the link's target.
// attributes: the entry's own, as its folder's listing gave them; read from the handle when
// not given.
bool DeleteNameOnly(const std::wstring& folder, const std::wstring& folderFinal, const std::wstring& name,
                    DWORD attributes = INVALID_FILE_ATTRIBUTES);

// The folder's own final path, from a handle opened on it; empty when it cannot be opened.
std::wstring FinalPathOfFolder(const std::wstring& folder);

// Creates path anew as a plain file, for writing: a plain file there is deleted first; a link
// there (one that leads nowhere included) is neither deleted, followed nor written through, and
// the result is invalid with kErrorStoppedOnLink as the last error.
UniqueFile CreateFreshFile(const std::wstring& path, DWORD share = 0);
