#pragma once
// Running one plug-in command line to its end, with its output appended to a log file.
#include <windows.h>
#include <cstdint>
#include <string>

// The block written before a command's output when its log file already holds an earlier run.
std::string SeparatorBlock(const std::string& commandLine);

// Runs commandLine in workingFolder inside the plug-in job (when the system gives one) and waits
// for it without a time-out. A non-empty logPath receives the program's standard output.
// True when the program ran: exitCode is its exit code. False when it could not be started:
// exitCode is the system error of the failed start.
[[nodiscard]] bool CreateTaskImpl(const std::wstring& workingFolder, const std::wstring& logPath,
                                  const std::wstring& commandLine, DWORD& exitCode);

// The step of the behaviours whose tools keep their own logs: runs the quoted full path of
// target with options, output not captured, bracketed by classText's enter and leave lines,
// and returns judge's verdict on the outcome.
[[nodiscard]] uint32_t RunJudgedTask(const char* classText, const std::wstring& target,
                                     const std::wstring& workingFolder, const std::wstring& options,
                                     uint32_t (*judge)(bool started, DWORD code));
