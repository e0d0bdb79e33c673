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
};

INSTANTIATE_TEST_SUITE_P(Table, MergeResultTest, ::testing::ValuesIn(kCases));

TEST(MergeResult, FirstFailureOfAKindSurvivesASequence) {
    uint32_t result = RESULT_SUCCESS;
    for (uint32_t code : {1u, 0x80040002u, 0u, 0x80040007u, 0x80010000u, 1u})
        MergeResult(result, code);
    EXPECT_EQ(result, 0x80040002u);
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
        {0x80020000, "0x80020000: the FTP upload failed"},
        {0x80090191, "0x80090191: the HTTPS upload failed (HTTP 401)"},
        {0x80092EFD, "0x80092EFD: the HTTPS upload failed (error 12029)"},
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
