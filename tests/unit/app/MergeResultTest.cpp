#include <gtest/gtest.h>

#include "app/ResultText.h"
#include "run/ResultCode.h"

namespace {

struct MergeCase {
    uint32_t current;
    uint32_t code;
    uint32_t expected;
};

class MergeResultTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeResultTest, FoldsTheCodeIntoTheRunResult) {
    uint32_t result = GetParam().current;
    MergeResult(result, GetParam().code);
    EXPECT_EQ(result, GetParam().expected) << std::hex << GetParam().current << " + " << GetParam().code;
}

const MergeCase kCases[] = {
    {0, 0, 0},
    {0, 1, 1},                                 // reboot request over success
    {1, 0, 1},                                 // success never hides it
    {0, 0x80010000, 0x80010000},
    {0x80010000, 0, 0x80010000},               // success never hides a failure
    {0x80010000, 1, 0x80010000},
    {0x80010000, 0x80030000, 0x80030000},      // a higher kind replaces a lower one
    {0x80030000, 0x80010000, 0x80030000},      // a lower kind does not
    {0x80040001, 0x80040005, 0x80040001},      // of one kind, the first failure stays
    {0x80040005, 0x80040001, 0x80040005},
    {0x80030000, 0x80030005, 0x80030000},
    {0x80050002, 0x80060001, 0x80060001},
    {1, 0x80020000, 0x80020000},
    {0x80000000, 0x80000001, 0x80000000},      // same upper half: no replacement
    // The more serious outcome wins, whatever the order of the codes: nothing delivered, then
    // the run stopped, then a program that could not start, then a time-out, then the rest.
    {0x800705B4, 0x80050002, 0x80050002},      // a start failure is not hidden by a time-out
    {0x80050002, 0x800705B4, 0x80050002},
    {0x80040003, 0x800705B4, 0x800705B4},      // a time-out over a tool's failure
    {0x800705B4, 0x80040003, 0x800705B4},
    {0x800705B4, 0x80060001, 0x80060001},      // a critical stop over a time-out
    {0x800705B4, 0x80030070, 0x80030070},      // a failed copy over a time-out
    {0x80050002, 0x80020000, 0x80020000},      // a failed FTP upload over a start failure
    {0x80060001, 0x80080002, 0x80080002},      // nothing sealed over a critical stop
    {0x80090191, 0x80060001, 0x80090191},
    {0x80090191, 0x80080002, 0x80090191},      // of two delivery failures the greater code stays
    {0x80010000, 0x80050002, 0x80010000},
};

INSTANTIATE_TEST_SUITE_P(Table, MergeResultTest, ::testing::ValuesIn(kCases));

TEST(MergeResult, FirstFailureOfAKindSurvivesASequence) {
    uint32_t result = RESULT_SUCCESS;
    for (uint32_t code : {1u, 0x80040002u, 0u, 0x80040007u, 0x80000000u, 1u})
        MergeResult(result, code);
    EXPECT_EQ(result, 0x80040002u);
}

TEST(MergedResult, ACrashRanksWithAStartFailure) {
    // 0x80040005 is a crash's code by its low bits only: the run loop says what it was.
    MergedResult crashFirst;
    crashFirst.Merge(0x80040005u, Severity::NotStarted);
    crashFirst.Merge(RESULT_STEP_TIMED_OUT);
    crashFirst.Merge(0x80040001u);
    EXPECT_EQ(crashFirst.code, 0x80040005u);

    MergedResult timeOutFirst;
    timeOutFirst.Merge(RESULT_STEP_TIMED_OUT);
    timeOutFirst.Merge(0x80040005u, Severity::NotStarted);
    EXPECT_EQ(timeOutFirst.code, 0x80040005u);

    // The same code from a tool that only failed stays below the time-out.
    MergedResult failed;
    failed.Merge(RESULT_STEP_TIMED_OUT);
    failed.Merge(0x80040005u);
    EXPECT_EQ(failed.code, RESULT_STEP_TIMED_OUT);

    // A crash after a tool's failure of the same kind (0x8004xxxx) is the more serious one.
    MergedResult failedThenCrashed;
    failedThenCrashed.Merge(0x80040003u);
    failedThenCrashed.Merge(0x80040005u, Severity::NotStarted);
    failedThenCrashed.Merge(RESULT_STEP_TIMED_OUT);
    EXPECT_EQ(failedThenCrashed.code, 0x80040005u);
    failedThenCrashed.Merge(0x80040007u);
    EXPECT_EQ(failedThenCrashed.code, 0x80040005u);

    // A folder collector that could not start, then a failed copy: nothing delivered wins.
    MergedResult collectorThenCopy;
    collectorThenCopy.Merge(0x80030000u, Severity::NotStarted);
    collectorThenCopy.Merge(0x80030005u);
    EXPECT_EQ(collectorThenCopy.code, 0x80030005u);

    // A start failure's code still beats a crash of the same rank by being greater.
    MergedResult both;
    both.Merge(0x80040005u, Severity::NotStarted);
    both.Merge(0x80050002u);
    EXPECT_EQ(both.code, 0x80050002u);
}

}  // namespace

TEST(DescribeResultTest, EveryKindOfResultReadsInWords) {
    struct Case {
        uint32_t result;
        const char* text;
    };
    const Case cases[] = {
        {0x00000000, "0x00000000: success"},
        {0x00000001, "0x00000001: success; a plug-in asked for a reboot"},
        {0x80010000, "0x80010000: initialization failed"},
        {0x80010020, "0x80010020: initialization failed (another copy is running in this folder)"},
        {0x800102A9, "0x800102A9: initialization failed (a link stands where the tool works; nothing was changed)"},
        {0x80010241, "0x80010241: initialization failed (the tool was changed after it was signed)"},
        {0x80020000, "0x80020000: the FTP upload failed"},
        {0x80090191, "0x80090191: the HTTPS upload failed: the server refused the upload (HTTP 401)"},
        {0x80092EFD, "0x80092EFD: the HTTPS upload failed: the server or the proxy could not be reached (error 12029)"},
        {0x80092F89, "0x80092F89: the HTTPS upload failed: the server's key does not match the pin (error 12169)"},
        {0x80093197, "0x80093197: the HTTPS upload failed: the proxy wants a login (HTTP 407 from the proxy)"},
        {0x80093193, "0x80093193: the HTTPS upload failed: the proxy refused the tunnel (HTTP 403 from the proxy)"},
        {0x80092746, "0x80092746: the HTTPS upload failed: the upload could not be made (error 10054)"},
        {0x80030003, "0x80030003: the archive, its copy or a folder collector failed (system error 3)"},
        {0x80040005, "0x80040005: a tool ended with a failure (exit code 0x0005 in its low 16 bits)"},
        {0x80050002, "0x80050002: a tool could not be started (system error 2)"},
        {0x80060001, "0x80060001: critical failure, the plug-in run stopped (code 0x0001 in its low 16 bits)"},
        {0x800705B4, "0x800705B4: a step did not finish within its time limit"},
        {0x80070005, "0x80070005: failed"},
        {0x80080002, "0x80080002: the archive could not be sealed (system error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, DescribeResult(c.result));
}
