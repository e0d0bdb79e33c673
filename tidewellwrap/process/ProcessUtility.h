#pragma once
// Starting outside programs: the shared plug-in job and the launch of one command line.
#include <windows.h>
#include <string>

// Name of the job every plug-in program is placed in; global so that every session's
// processes share it.
inline constexpr const wchar_t* kPluginJobName = L"Global\\QV_FW_WREN_PLUGIN_JOB";

// Creates (or opens) the plug-in job and gives it its security limit. Null, logged, when the
// job functions are missing or the system refuses the job or the limit; the caller then runs
// its program without a job. The caller owns and closes the handle.
[[nodiscard]] HANDLE CreatePluginJob();

// Starts commandLine (its first token names the program) with workingFolder (may be null) as
// its current directory, inside job (may be null) and with its standard output on output
// (an inheritable handle, may be null). Returns the process handle for the caller to own, or
// null; after a failed start the thread's last error is the one process creation left.
[[nodiscard]] HANDLE LaunchProcess(const std::wstring& commandLine, const wchar_t* workingFolder, HANDLE job,
                                   HANDLE output);

using AssignProcessToJobObjectFn = BOOL(WINAPI*)(HANDLE, HANDLE);

// AssignProcessToJobObject, looked up in Kernel32.dll at each use so that a system without it
// only loses the job, never the launch. Null when missing; loaded tells whether Kernel32.dll
// itself could be loaded (the callers log the two cases differently).
[[nodiscard]] AssignProcessToJobObjectFn FindAssignProcessToJobObject(bool& loaded);

// Lets a process that was created suspended for job run: assigns it (a failure is logged at
// failureLevel and the process runs outside the job), waits 10 ms so that it never runs before
// it is in the job, and resumes its primary thread.
void AssignAndResume(HANDLE job, const PROCESS_INFORMATION& info, AssignProcessToJobObjectFn assign,
                     DWORD failureLevel);
