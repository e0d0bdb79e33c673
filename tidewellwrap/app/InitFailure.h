#pragma once
// The line under "Initialization failed.": why the run could not start, in words the person at
// the machine can act on. Paths are shown as given: callers pass full ones.
#include <windows.h>

#include <string>

#include "payload/PayloadFailure.h"

// A file or folder that could not be created or written: no room, no right, or the system error.
std::wstring WriteFailureText(DWORD systemError, const std::wstring& path);

// Why the payload could not be made ready; empty when failure names no problem.
std::wstring PayloadFailureText(const PayloadFailure& failure);
