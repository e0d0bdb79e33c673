#include "process/ProcessTree.h"

#include "foundation/Log.h"

HANDLE CreateProcessTreeJob() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) COMMON_LOG(LOG_WARNING, "CreateProcessTreeJob: CreateJobObject failed %lu", ::GetLastError());
    return job;
}

bool EndProcessTree(HANDLE job, HANDLE process, UINT exitCode, DWORD waitMs) {
    BOOL inJob = FALSE;
    if (job && !::IsProcessInJob(process, job, &inJob)) inJob = FALSE;
    if (inJob) {
        if (::TerminateJobObject(job, exitCode))
            COMMON_LOG(LOG_NOTICE, "EndProcessTree: ended process %lu and the processes it started",
                       ::GetProcessId(process));
        else
            COMMON_LOG(LOG_ERROR, "EndProcessTree: TerminateJobObject failed %lu", ::GetLastError());
    } else {
        // Outside the job (the system refused it, or the tool itself runs in a job that allows no
        // other): the processes it started cannot be found any more and are left running.
        COMMON_LOG(LOG_WARNING, "EndProcessTree: process %lu is in no job of ours, ending it alone",
                   ::GetProcessId(process));
    }
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT && !::TerminateProcess(process, exitCode))
        COMMON_LOG(LOG_ERROR, "EndProcessTree: TerminateProcess failed %lu", ::GetLastError());
    if (::WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0) return true;
    COMMON_LOG(LOG_ERROR, "EndProcessTree: process %lu still runs", ::GetProcessId(process));
    return false;
}
