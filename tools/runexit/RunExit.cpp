// Starts a program, waits for it and prints its whole 32-bit exit code, which the
// Linux side of Wine cannot see (it gets only the low 8 bits).
// Usage: RunExit.exe program [arguments...]  -> last line "EXITCODE=0xXXXXXXXX"
// When RUNEXIT_CMDLINE is set, it is the child's command line exactly as a user would type
// it; Wine's own quoting of Unix arguments would otherwise turn " into \".
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The rest of our own command line after the first token, exactly as typed.
std::wstring ChildCommandLine(const wchar_t* commandLine) {
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

}  // namespace

int wmain(int argc, wchar_t**) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: RunExit.exe program [arguments...]\n");
        return 2;
    }
    std::wstring child = ChildCommandLine(::GetCommandLineW());
    wchar_t verbatim[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"RUNEXIT_CMDLINE", verbatim, 32768);
    if (length > 0 && length < 32768) {
        child = verbatim;
        ::SetEnvironmentVariableW(L"RUNEXIT_CMDLINE", nullptr);
    }
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, &child[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("\nRUNEXIT_START_FAILED=%lu\n", ::GetLastError());
        return 3;
    }
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    std::fflush(stdout);
    std::printf("\nEXITCODE=0x%08lX\n", code);
    std::fflush(stdout);
    return 0;
}
