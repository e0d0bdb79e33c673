#pragma once
// HRESULT-shaped run results and the rule that folds them into one.
#include <cstdint>

constexpr uint32_t RESULT_SUCCESS          = 0x00000000;
constexpr uint32_t RESULT_REBOOT_REQUESTED = 0x00000001;
constexpr uint32_t RESULT_EARLY_END        = 0x80000000;
constexpr uint32_t RESULT_INIT_FAILED      = 0x80010000;
// Initialization failed because another copy of the tool runs in the same folder
// (ERROR_SHARING_VIOLATION in the low bits).
constexpr uint32_t RESULT_FOLDER_BUSY      = 0x80010020;
// Initialization refused: a name the run deletes, moves into or locks (the work folder, the
// results folder, the lock file) is a link to another place (ERROR_STOPPED_ON_SYMLINK, 681).
constexpr uint32_t RESULT_LINK_REFUSED     = 0x800102A9;
// Initialization refused: the tool's own signature does not hold, its file was changed after it
// was signed (ERROR_INVALID_IMAGE_HASH, 577).
constexpr uint32_t RESULT_TOOL_CHANGED     = 0x80010241;
constexpr uint32_t RESULT_FTP_FAILED       = 0x80020000;
constexpr uint32_t RESULT_ARCHIVE_FAILED   = 0x80030000;
constexpr uint32_t RESULT_TOOL_FAILED      = 0x80040000;
constexpr uint32_t RESULT_START_FAILED     = 0x80050000;
constexpr uint32_t RESULT_CRITICAL_FAILED  = 0x80060000;
// Sealing was asked for and the archive could not be sealed; nothing is delivered.
constexpr uint32_t RESULT_SEAL_FAILED      = 0x80080000;

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): a step stopped at its time limit (a failure, not a critical one).
constexpr uint32_t RESULT_STEP_TIMED_OUT   = 0x800705B4;

// OR the HTTP status of a refused upload, or the low 16 bits of the WinINet error.
constexpr uint32_t RESULT_HTTPS_FAILED     = 0x80090000;

constexpr bool IsFailure(uint32_t code) { return (code & 0x80000000u) != 0; }

// How serious the outcome a code names is; the merged result names the most serious one.
enum class Severity : int {
    None = 0,          // success, or a reboot request
    Failure,           // a tool ended with a failure, anything not below
    TimedOut,          // a step ended at its time limit
    NotStarted,        // a program could not be started, or crashed
    RunStopped,        // the run could not go on: initialization, a critical failure
    NotDelivered,      // the archive, its sealing or a delivery failed
};

// The severity a code names by itself. A crash is a tool failure by its code; whoever judged
// the step knows it crashed and merges it as NotStarted.
constexpr Severity SeverityOf(uint32_t code) {
    if (!IsFailure(code)) return Severity::None;
    if (code == RESULT_STEP_TIMED_OUT) return Severity::TimedOut;
    switch (code & 0xFFFF0000u) {
        case RESULT_FTP_FAILED:
        case RESULT_ARCHIVE_FAILED:
        case RESULT_SEAL_FAILED:
        case RESULT_HTTPS_FAILED: return Severity::NotDelivered;
        case RESULT_INIT_FAILED:
        case RESULT_CRITICAL_FAILED: return Severity::RunStopped;
        case RESULT_START_FAILED: return Severity::NotStarted;
        default: return Severity::Failure;
    }
}

// The more serious outcome wins; between two of the same severity the greater code, except that
// a code of the kind already recorded (same upper 16 bits) never replaces it: the first failure
// of a kind stays, unless the later one is more serious (a crash after a tool's failure, both
// 0x8004xxxx; a failed copy after a folder collector that could not start, both 0x8003xxxx).
struct MergedResult {
    uint32_t code = RESULT_SUCCESS;
    Severity severity = Severity::None;

    constexpr void Merge(uint32_t other) { Merge(other, SeverityOf(other)); }
    constexpr void Merge(uint32_t other, Severity otherSeverity) {
        if (otherSeverity < severity) return;
        if (otherSeverity == severity && (other <= code || (IsFailure(code) && (other >> 16) == (code >> 16))))
            return;
        code = other;
        severity = otherSeverity;
    }
};

// MergedResult for a plain code whose severity its code tells.
constexpr void MergeResult(uint32_t& current, uint32_t code) {
    MergedResult merged{current, SeverityOf(current)};
    merged.Merge(code);
    current = merged.code;
}
