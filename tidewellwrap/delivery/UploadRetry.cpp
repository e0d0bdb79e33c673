/*
 * Runs one upload attempt after another until the file is delivered, the failure is final, or the
 * tries or the time run out. The attempt itself judges whether its failure is transient; the loop
 * only applies the limits.
 */
#include "delivery/UploadRetry.h"

#include <wininet.h>

#include <cstdio>

#include "foundation/Log.h"

bool IsTransientInternetError(DWORD error) {
    switch (error) {
        case ERROR_INTERNET_TIMEOUT:
        case ERROR_INTERNET_CANNOT_CONNECT:
        case ERROR_INTERNET_CONNECTION_ABORTED:
        case ERROR_INTERNET_CONNECTION_RESET:
            return true;
        default:
            return false;
    }
}

bool ShouldRetryUpload(bool transient, int attemptsMade, ULONGLONG msSinceFirst) {
    // The coming pause is counted in: after a failure at 110000 ms another attempt may start,
    // since 110000 + 10000 = 120000, but not after one at 110001.
    return transient && attemptsMade < kUploadAttempts && msSinceFirst + kUploadRetryPauseMs <= kUploadRetryWindowMs;
}

UploadAttemptOutcome RunUploadAttempts(const char* who, const char* way,
                                       const std::function<UploadAttemptOutcome()>& attempt) {
    const ULONGLONG first = ::GetTickCount64();
    for (int made = 1;; ++made) {
        UploadAttemptOutcome outcome = attempt();
        if (outcome.done || !ShouldRetryUpload(outcome.transient, made, ::GetTickCount64() - first)) return outcome;
        APP_LOG(LOG_NOTICE, "%s Attempt %d of %d failed (%s), retrying in %lu s", who, made, kUploadAttempts,
                outcome.failure.c_str(), kUploadRetryPauseMs / 1000);
        std::printf("%s upload failed (%s), retrying in %lu s (attempt %d of %d).\n\n", way, outcome.failure.c_str(),
                    kUploadRetryPauseMs / 1000, made + 1, kUploadAttempts);
        // Without the flush, buffered output could hold the message back until after the pause.
        std::fflush(stdout);
        ::Sleep(kUploadRetryPauseMs);
    }
}
