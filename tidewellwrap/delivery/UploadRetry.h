#pragma once
// When a network upload (FTP or HTTPS) is tried again, and the loop that does it: the same
// rules for both ways, so a support engineer learns them once.
#include <windows.h>

#include <functional>
#include <string>

// Up to two more attempts after a transient failure, 10 s apart, none starting later than
// 120 s after the first one began.
inline constexpr int kUploadAttempts = 3;
inline constexpr DWORD kUploadRetryPauseMs = 10000;
inline constexpr ULONGLONG kUploadRetryWindowMs = 120000;

// A WinINet failure that another attempt may get past: the connection could not be made,
// timed out, or was reset or aborted. A refused login or a refused upload is never one.
bool IsTransientInternetError(DWORD error);

// Whether attempt number attemptsMade + 1 may start after a failure (transient or not), when
// the first attempt began msSinceFirst milliseconds ago and the pause is still to come.
bool ShouldRetryUpload(bool transient, int attemptsMade, ULONGLONG msSinceFirst);

// How one attempt ended, as the retry loop needs it.
struct UploadAttemptOutcome {
    bool done = false;       // the file is on the server under its final name
    bool transient = false;  // another attempt may get past the failure
    std::string failure;     // "error 12029", "HTTP 500": the console's words for the number
};

// Calls attempt until it is done or may not be retried, pausing in between and saying so on
// the console ("<way> upload failed (<failure>), retrying in 10 s (attempt 2 of 3).") and in
// the log under who. Returns the last outcome.
UploadAttemptOutcome RunUploadAttempts(const char* who, const char* way,
                                       const std::function<UploadAttemptOutcome()>& attempt);
