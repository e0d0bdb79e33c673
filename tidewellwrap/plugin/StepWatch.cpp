#include "plugin/StepWatch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "foundation/Log.h"
#include "process/ProcessTree.h"

namespace {

StepWatch* g_current = nullptr;

}  // namespace

StepWatch::StepWatch(std::wstring name, unsigned long limitSeconds)
    : m_wsName(std::move(name)), m_dwLimitSeconds(limitSeconds), m_startTick(::GetTickCount64()),
      m_previous(g_current) {
    g_current = this;
}

StepWatch::~StepWatch() { g_current = m_previous; }

StepWatch* StepWatch::Current() { return g_current; }

DWORD StepWaitSlice(ULONGLONG elapsedMs, ULONGLONG nextNoticeMs, ULONGLONG limitMs, ULONGLONG waitedMs, DWORD maxMs) {
    ULONGLONG slice = nextNoticeMs > elapsedMs ? nextNoticeMs - elapsedMs : 0;
    if (limitMs) slice = std::min(slice, limitMs > elapsedMs ? limitMs - elapsedMs : 0);
    if (maxMs != INFINITE) slice = std::min(slice, maxMs > waitedMs ? maxMs - waitedMs : 0);
    return static_cast<DWORD>(std::min<ULONGLONG>(slice, INFINITE - 1));
}

StepWait WaitForStep(HANDLE process, HANDLE job, DWORD maxMs) {
    StepWatch* step = StepWatch::Current();
    if (!step) return ::WaitForSingleObject(process, maxMs) == WAIT_TIMEOUT ? StepWait::Waiting : StepWait::Ended;

    const ULONGLONG limitMs = static_cast<ULONGLONG>(step->m_dwLimitSeconds) * 1000;
    const ULONGLONG waitStart = ::GetTickCount64();
    for (;;) {
        const ULONGLONG now = ::GetTickCount64();
        const ULONGLONG elapsed = now - step->m_startTick;
        if (limitMs && elapsed >= limitMs) {
            step->m_bTimedOut = true;
            APP_LOG(LOG_ERROR, "%S did not finish within %lu seconds: ending it with every program it started",
                    step->m_wsName.c_str(), step->m_dwLimitSeconds);
            std::printf("%S did not finish within %lu seconds and was stopped.\n\n", step->m_wsName.c_str(),
                        step->m_dwLimitSeconds);
            std::fflush(stdout);
            (void)EndProcessTree(job, process, ERROR_TIMEOUT, kEndedTreeWaitMs);
            return StepWait::Stopped;
        }
        if (elapsed >= step->m_nextNoticeMs) {
            const unsigned long minutes = static_cast<unsigned long>(elapsed / kStillRunningEveryMs);
            APP_LOG(LOG_NOTICE, "Still running %S... (%lu min)", step->m_wsName.c_str(), minutes);
            std::printf("Still running %S... (%lu min)\n\n", step->m_wsName.c_str(), minutes);
            std::fflush(stdout);
            step->m_nextNoticeMs = (minutes + 1) * kStillRunningEveryMs;
        }
        const ULONGLONG waited = now - waitStart;
        if (maxMs != INFINITE && waited >= maxMs) return StepWait::Waiting;

        const DWORD wait =
            ::WaitForSingleObject(process, StepWaitSlice(elapsed, step->m_nextNoticeMs, limitMs, waited, maxMs));
        if (wait == WAIT_TIMEOUT) continue;
        DWORD code = 0;
        if (wait == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code)) step->m_exitCode = code;
        return StepWait::Ended;
    }
}
