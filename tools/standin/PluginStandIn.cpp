// A plug-in program of our own for tests and the demo payload. Arguments, applied in order:
//   --print=TEXT        writes TEXT and a line break to standard output
//   --file=PATH         creates PATH (folders too) with a line naming this program
//   --record=PATH       appends "module=<own path>|pid=<process ID>|cwd=<current folder>|cmd=<command line>"
//                       to PATH
//   --wer=PATH          appends what Windows Error Reporting's LocalDumps key for our own file
//                       name holds ("wer DumpType=2 DumpFolder=..." or "wer none") to PATH,
//                       read in the 64-bit view as Windows Error Reporting reads it
//   --hold=PATH,MS      leaves a copy of itself running that keeps PATH open without sharing
//                       for MS milliseconds; returns once the file is held
//   --child=A;B;...     starts a copy of itself with the arguments A, B, ... and goes on at once
//   --sleep=MS          waits
//   --await=PATH        waits until PATH exists (at most two minutes)
//   --crash             dies of an access violation
//   --exit=N            the exit code (decimal, negative allowed, or 0x hexadecimal); default 0
// When a file named like the program with ".args" added (Tool.exe.args) lies beside it, its
// lines are taken as arguments before those of the command line: a copy planted under another
// program's name, and started with that program's arguments, still does what the test asks.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "StandInFiles.h"

using standin::AppendBytes;
using standin::MakeParentFolders;
using standin::Narrow;
using standin::OwnPath;

namespace {

void WriteStdout(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool AppendLine(const std::wstring& path, const std::string& line) { return AppendBytes(path, line + "\r\n"); }

std::string WerLine() {
    const std::wstring own = OwnPath();
    const std::wstring key = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" +
                             own.substr(own.find_last_of(L'\\') + 1);
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) return "wer none";
    DWORD type = 0, dumpType = 0, size = sizeof(dumpType);
    std::string line = "wer";
    if (::RegQueryValueExW(opened, L"DumpType", nullptr, &type, reinterpret_cast<BYTE*>(&dumpType), &size) ==
        ERROR_SUCCESS)
        line += " DumpType=" + std::to_string(dumpType);
    wchar_t folder[1024] = {};
    size = sizeof(folder) - sizeof(wchar_t);
    if (::RegQueryValueExW(opened, L"DumpFolder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) ==
        ERROR_SUCCESS)
        line += " DumpFolder=" + Narrow(folder);
    ::RegCloseKey(opened);
    return line;
}

// Starts a detached copy of ourselves that holds the file, and waits until it does.
bool Hold(const std::wstring& spec) {
    const size_t comma = spec.rfind(L',');
    if (comma == std::wstring::npos) return false;
    const std::wstring path = spec.substr(0, comma);
    std::wstring command = L"\"" + OwnPath() + L"\" --holder=" + spec;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                          nullptr, nullptr, &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    for (int i = 0; i < 1000; ++i) {
        HANDLE probe = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) return true;
        if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
        ::Sleep(10);
    }
    return false;
}

// Starts a copy of ourselves with the ";"-separated arguments and does not wait for it.
bool StartChild(const std::wstring& spec) {
    std::wstring command = L"\"" + OwnPath() + L"\"";
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(L';', start);
        if (end == std::wstring::npos) end = spec.size();
        if (end > start) command += L" \"" + spec.substr(start, end - start) + L"\"";
        start = end + 1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

int Holder(const std::wstring& spec) {
    const size_t comma = spec.rfind(L',');
    const std::wstring path = spec.substr(0, comma);
    MakeParentFolders(path);
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(file, "held\r\n", 6, &written, nullptr);
    ::Sleep(static_cast<DWORD>(std::wcstoul(spec.c_str() + comma + 1, nullptr, 10)));
    ::CloseHandle(file);
    return 0;
}

// The lines of Tool.exe.args beside the program, when there is such a file.
std::vector<std::wstring> ArgumentsFileLines() {
    std::vector<std::wstring> lines;
    HANDLE file = ::CreateFileW((OwnPath() + L".args").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    ::CloseHandle(file);
    std::string line;
    for (char c : text + "\n") {
        if (c == '\r') continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty()) lines.push_back(std::wstring(line.begin(), line.end()));
        line.clear();
    }
    return lines;
}

bool Starts(const std::wstring& arg, const wchar_t* key, std::wstring& value) {
    const std::wstring prefix = key;
    if (arg.compare(0, prefix.size(), prefix) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

}  // namespace

int wmain() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // The copy that --hold leaves behind does only its one job.
    const bool holder = argv && argc > 1 && std::wcsncmp(argv[1], L"--holder=", 9) == 0;
    std::vector<std::wstring> args = holder ? std::vector<std::wstring>() : ArgumentsFileLines();
    for (int i = 1; argv && i < argc; ++i) args.push_back(argv[i]);
    ::LocalFree(argv);
    int exitCode = 0;
    for (const std::wstring& arg : args) {
        std::wstring value;
        if (Starts(arg, L"--print=", value)) {
            WriteStdout(Narrow(value) + "\r\n");
        } else if (Starts(arg, L"--file=", value)) {
            ::DeleteFileW(value.c_str());
            if (!AppendLine(value, "written by " + Narrow(OwnPath()))) return 2;
        } else if (Starts(arg, L"--record=", value)) {
            wchar_t cwd[MAX_PATH] = {};
            ::GetCurrentDirectoryW(MAX_PATH, cwd);
            if (!AppendLine(value, "module=" + Narrow(OwnPath()) + "|pid=" + std::to_string(::GetCurrentProcessId()) +
                                       "|cwd=" + Narrow(cwd) + "|cmd=" +
                                       Narrow(::GetCommandLineW())))
                return 2;
        } else if (Starts(arg, L"--wer=", value)) {
            if (!AppendLine(value, WerLine())) return 2;
        } else if (Starts(arg, L"--hold=", value)) {
            if (!Hold(value)) return 3;
        } else if (Starts(arg, L"--child=", value)) {
            if (!StartChild(value)) return 4;
        } else if (Starts(arg, L"--holder=", value)) {
            return Holder(value);
        } else if (Starts(arg, L"--sleep=", value)) {
            ::Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
        } else if (Starts(arg, L"--await=", value)) {
            for (int waited = 0; waited < 1200 && ::GetFileAttributesW(value.c_str()) == INVALID_FILE_ATTRIBUTES; ++waited)
                ::Sleep(100);
        } else if (arg == L"--crash") {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        } else if (Starts(arg, L"--exit=", value)) {
            exitCode = static_cast<int>(std::wcstoll(value.c_str(), nullptr, 0));
        }
    }
    return exitCode;
}
