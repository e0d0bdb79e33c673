#pragma once
// The step that runs now, watched while its program runs: a line every minute so that someone
// at the machine can tell a long step from a hung one, and, when the plug-in has a time limit,
// the end of the step's whole process tree once the limit passes. The run loop holds a
// StepWatch for the length of one step; the execute behaviours wait for their programs through
// WaitForStep, which also notes the program's exit code for the step's record.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "run/ResultCode.h"

inline constexpr ULONGLONG kStillRunningEveryMs = 60000;

enum class StepWait {
    Ended,    // the program ended; its exit code is noted
    Waiting,  // maxMs passed and it still runs
    Stopped,  // the step's time limit passed: the program and everything in job were ended
};

// Waits up to maxMs for process (INFINITE: until it ends), watched by the current step. Outside
// a step it is a plain wait.
StepWait WaitForStep(HANDLE process, HANDLE job, DWORD maxMs = INFINITE);

class StepWatch {
public:
    // name as the progress lines show it; limitSeconds 0: no limit. The watch is the current
    // one until it is destroyed.
    StepWatch(std::wstring name, unsigned long limitSeconds);
    ~StepWatch();
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

    // The watch of the step that runs now; null outside a step.
    static StepWatch* Current();

    const std::wstring& Name() const { return m_wsName; }
    unsigned long LimitSeconds() const { return m_dwLimitSeconds; }
    bool TimedOut() const { return m_bTimedOut; }
    // The exit code of the step's program as it returned it; none when no program ran or
    // its code could not be read.
    const std::optional<DWORD>& ExitCode() const { return m_exitCode; }

private:
    friend StepWait WaitForStep(HANDLE process, HANDLE job, DWORD maxMs);
    std::wstring m_wsName;
    unsigned long m_dwLimitSeconds;
    ULONGLONG m_startTick;
    ULONGLONG m_nextNoticeMs = kStillRunningEveryMs;  // since the start
    bool m_bTimedOut = false;
    std::optional<DWORD> m_exitCode;
    StepWatch* m_previous;
};

// How long the next wait may last: until the next minute line, the limit (0: none) or maxMs
// (INFINITE: no bound) after waitedMs, whichever comes first. elapsedMs counts from the step's
// start.
DWORD StepWaitSlice(ULONGLONG elapsedMs, ULONGLONG nextNoticeMs, ULONGLONG limitMs, ULONGLONG waitedMs, DWORD maxMs);

