// The limits of a collection as WREN.xml writes them.
#include <gtest/gtest.h>

#include <string>

#include "config/CollectLimits.h"

namespace {

// Checks how limit texts become numbers and how byte counts become text. Sizes are digits with an
// optional KB, MB or GB in either case, blanks being allowed only between number and unit. A
// parsed size also carries a tidied text, so "007KB" gives 7168 bytes and shows as "7 KB". Zero is
// refused as a limit, and so is a value past 64 bits. The tests share no state, and each case
// parses into its own object.
TEST(ParseSizeLimit, DigitsWithAnOptionalBinaryUnit) {
    struct Case {
        const wchar_t* text;
        bool ok;
        uint64_t bytes;
        const char* shown;
    } const cases[] = {
        {L"1", true, 1, "1"},
        {L"1048576", true, 1048576, "1048576"},
        {L"500MB", true, 500ULL << 20, "500 MB"},
        {L"500 mb", true, 500ULL << 20, "500 MB"},
        {L"2\t Gb", true, 2ULL << 30, "2 GB"},
        {L"4kB", true, 4096, "4 KB"},
        {L"007KB", true, 7168, "7 KB"},
        {L"18446744073709551615", true, UINT64_MAX, "18446744073709551615"},
        {L"17179869183GB", true, 17179869183ULL << 30, "17179869183 GB"},
        {L"17179869184GB", false, 0, ""},  // 2^64: past what a count of bytes holds
        {L"18446744073709551616", false, 0, ""},
        {L"0", false, 0, ""},
        {L"0MB", false, 0, ""},
        {L"", false, 0, ""},
        {L"MB", false, 0, ""},
        {L"1.5GB", false, 0, ""},
        {L"-1", false, 0, ""},
        {L" 5", false, 0, ""},
        {L"5 ", false, 0, ""},
        {L"5 TB", false, 0, ""},
        {L"5 B", false, 0, ""},
        {L"5MBx", false, 0, ""},
    };
    for (const Case& c : cases) {
        WREN::SizeLimit size;
        EXPECT_EQ(WREN::ParseSizeLimit(c.text, size), c.ok) << c.text;
        // After a refusal only the return value counts; the bytes and shown text of a bad case are
        // placeholders.
        if (!c.ok) continue;
        EXPECT_EQ(size.bytes, c.bytes) << c.text;
        EXPECT_EQ(size.text, c.shown) << c.text;
    }
}

// The maximum is itself allowed: 36500 passes and 36501 does not. Leading zeros are accepted, but
// signs, blanks and exponents are not.
TEST(ParseCountLimit, DigitsFromOneToTheMaximum) {
    uint32_t value = 0;
    EXPECT_TRUE(WREN::ParseCountLimit(L"36500", WREN::kMaxNewerThanDays, value));
    EXPECT_EQ(value, 36500u);
    EXPECT_TRUE(WREN::ParseCountLimit(L"01", 10, value));
    EXPECT_EQ(value, 1u);
    for (const wchar_t* bad : {L"36501", L"0", L"", L"+1", L"1 ", L"1e3", L"99999999999999999999"})
        EXPECT_FALSE(WREN::ParseCountLimit(bad, WREN::kMaxNewerThanDays, value)) << bad;
    EXPECT_TRUE(WREN::ParseCountLimit(L"4294967295", UINT32_MAX, value));
    // One past UINT32_MAX would wrap to 0 in 32 bits, so the bound has to be checked before the
    // value is narrowed.
    EXPECT_FALSE(WREN::ParseCountLimit(L"4294967296", UINT32_MAX, value));
}

// Plain bytes have no decimal; from 1024 on there is one. 44236000000 / 2^30 is 41.198, shown as
// 41.2, and GB is the largest unit, so 5000 GB stays in GB.
TEST(SizeText, OneDecimalInBinaryUnits) {
    EXPECT_EQ(WREN::SizeText(0), "0 B");
    EXPECT_EQ(WREN::SizeText(1023), "1023 B");
    EXPECT_EQ(WREN::SizeText(1024), "1.0 KB");
    EXPECT_EQ(WREN::SizeText(1536 * 1024), "1.5 MB");
    EXPECT_EQ(WREN::SizeText(44236000000ULL), "41.2 GB");
    EXPECT_EQ(WREN::SizeText(5000ULL << 30), "5000.0 GB");
}

}  // namespace
