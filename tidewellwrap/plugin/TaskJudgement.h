#pragma once
// How each execute behaviour turns a task's outcome into a run result, with its log lines.
// Kept apart from the launching so that every row of the tables can be checked directly.
#include <windows.h>
#include <cstdint>
#include <string>

// "\"" + folder + "\\" + target + "\" " + options: the blank stays even with no options.
std::wstring QuotedCommand(const std::wstring& folder, const std::wstring& target, const std::wstring& options);

// started: whether the program ran; code: its exit code, or the start error when it did not.
[[nodiscard]] uint32_t JudgeExecutable(const char* classText, bool started, DWORD code);
[[nodiscard]] uint32_t JudgeTorvikCLI(bool started, DWORD code);
[[nodiscard]] uint32_t JudgeQuickClean(bool started, DWORD code);
[[nodiscard]] uint32_t JudgeUpdater(bool started, DWORD code);

// An exit code of 0xC0000000 and up is the exception that ended the program: its name
// ("access violation"), or "" for one without a name here.
bool IsCrashCode(DWORD code);
const char* CrashName(DWORD code);
