// Test-only entry, never shipped: the whole run of Tidewell.exe, with the reboot request and
// the restart notice printed instead of made (a real reboot ends the whole Wine prefix, and
// Wine has no display for the box). End-to-end tests pack payloads behind this program.
#include <windows.h>

#include <cstdio>

#include "app/TidewellWrap.h"

int wmain(int argc, wchar_t** argv) {
    RunHooks hooks;
    hooks.exitWindows = [](UINT flags, DWORD reason) {
        std::printf("[hooked] ExitWindowsEx flags=%u reason=%lu\n", flags, reason);
        std::fflush(stdout);
        return TRUE;
    };
    hooks.messageBox = [](const wchar_t* text, const wchar_t* caption, UINT type) {
        std::printf("[hooked] MessageBox caption=%S text=%S type=%u\n", caption, text, type);
        std::fflush(stdout);
        return IDOK;
    };
    return static_cast<int>(RunTidewell(argc, argv, ::GetCommandLineW(), hooks));
}
