#pragma once
// A program together with everything it starts: a job of the tool's own holds them, so that a
// program that must not outlive its step can be ended with its children.
#include <windows.h>

// An unnamed job without limits (closing it ends nothing). A process assigned to it while
// suspended passes it on to the processes it starts. Null, logged, when the system refuses;
// the caller then runs its program without a job.
[[nodiscard]] HANDLE CreateProcessTreeJob();

// How long an ended program may take to be gone before the caller goes on.
inline constexpr DWORD kEndedTreeWaitMs = 10000;

// Ends process and, when it is in job (may be null), every process of the job, all with
// exitCode, and waits up to waitMs for process to be gone. Logs what it ended and what failed;
// true when the process is gone.
bool EndProcessTree(HANDLE job, HANDLE process, UINT exitCode, DWORD waitMs);
