#pragma once
// The local time at which the program started, read once before the entry runs.
#include <windows.h>

const SYSTEMTIME& GetStartTime();
