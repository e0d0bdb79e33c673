#pragma once
// Starting outside programs: the plug-in job of one step and the launch of one command line.
#include <windows.h>
#include <string>

// Creates a job of the step's own (unnamed, so no other step or copy of the tool shares it)
// and asks for its security limit; a refused limit is logged and the job kept without it.
// Null, logged, when the job functions are missing or the system refuses the job; the caller
// then runs its program without a job. The caller owns and closes the handle; closing it ends
// nothing (no kill-on-close), so programs a step leaves running stay.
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
