/*
 * Passes the process's arguments to RunTidewell and returns its result as exit code.
 */
#include <windows.h>

#include "app/TidewellWrap.h"

int wmain(int argc, wchar_t** argv) {
    return static_cast<int>(RunTidewell(argc, argv, ::GetCommandLineW(), RunHooks{}));
}
