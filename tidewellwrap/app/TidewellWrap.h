#pragma once
// The entry and the fixed order of one run.
#include <windows.h>
#include <cstdint>
#include <functional>

// Calls a test must not make for real are passed in; the defaults are the real ones.
struct RunHooks {
    std::function<void(DWORD milliseconds)> sleep = [](DWORD ms) { ::Sleep(ms); };
};

// Runs the whole program: argv[0] is the program as started, commandLine the
// system's whole command line. Returns the merged result, the process exit code.
uint32_t RunTidewell(int argc, wchar_t** argv, const wchar_t* commandLine, const RunHooks& hooks);

void PrintBanner();
