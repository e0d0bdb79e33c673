#pragma once
// Whether a path below a trusted folder leads somewhere else through a junction, a symbolic
// link or a mount point: anyone who can write the folders on the way can plant one.
#include <windows.h>

#include <functional>
#include <string>

// A path's attributes as GetFileAttributesW gives them (INVALID_FILE_ATTRIBUTES when missing).
using AttributesFn = std::function<DWORD(const std::wstring& path)>;

DWORD FileAttributesOf(const std::wstring& path);

// Walks from base through each element of relative ("\" or "/" separated; empty elements and
// "." are skipped) and returns the first path on the way, the last element included, that is
// a reparse point; empty when there is none. base itself is not examined. The walk stops at the
// first element that does not exist: nothing below it can be reached.
std::wstring FirstReparsePoint(const std::wstring& base, const std::wstring& relative,
                               const AttributesFn& attributes = FileAttributesOf);
