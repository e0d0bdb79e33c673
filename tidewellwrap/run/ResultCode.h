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

// A greater code wins, but once a failure is recorded a code of the same kind
// (same upper 16 bits) never replaces it: the first failure of a kind stays.
constexpr void MergeResult(uint32_t& current, uint32_t code) {
    if (IsFailure(current) && (code >> 16) == (current >> 16)) return;
    if (code > current) current = code;
}
