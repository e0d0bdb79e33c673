// Which files a collection's limits keep: age first, then newest first for count and bytes.
#include <gtest/gtest.h>

#include <vector>

#include "archive/CollectChoice.h"

namespace {

using WREN::CollectCandidate;
using WREN::CollectLimits;
using WREN::LeftOutBy;

constexpr uint64_t kDay = 864000000000ULL;
constexpr uint64_t kStart = 400 * kDay;  // the run's start, in ticks

FILETIME DaysBefore(double days) {
    const uint64_t ticks = kStart - static_cast<uint64_t>(days * kDay);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

const FILETIME kRunStart = {static_cast<DWORD>(kStart), static_cast<DWORD>(kStart >> 32)};

CollectLimits Limits(std::optional<uint64_t> bytes, std::optional<uint32_t> files, std::optional<uint32_t> days) {
    CollectLimits limits;
    if (bytes) limits.maxBytes = WREN::SizeLimit{*bytes, std::to_string(*bytes)};
    limits.maxFiles = files;
    limits.newerThanDays = days;
    return limits;
}

TEST(ChooseCollected, NewestFirstEachFileKeptWhenItStillFitsEveryLimit) {
    // Found order; ages in days.
    const std::vector<CollectCandidate> files = {
        {100, DaysBefore(5)},   // 0
        {300, DaysBefore(1)},   // 1 newest
        {50, DaysBefore(40)},   // 2 old
        {200, DaysBefore(2)},   // 3
        {10, DaysBefore(3)},    // 4
    };
    const auto K = LeftOutBy::Kept;
    struct Case {
        const char* what;
        CollectLimits limits;
        std::optional<uint64_t> runLeft;
        std::vector<LeftOutBy> verdicts;
    } const cases[] = {
        {"no limit", Limits({}, {}, {}), {}, {K, K, K, K, K}},
        {"age only", Limits({}, {}, 30), {}, {K, K, LeftOutBy::NewerThanDays, K, K}},
        // Newest first: 300 kept, 200 does not fit 450, 10 and 100 still fit (410), 50 does not.
        {"bytes: a later smaller file still fits", Limits(450, {}, {}), {},
         {K, K, LeftOutBy::MaxBytes, LeftOutBy::MaxBytes, K}},
        {"files: the two newest", Limits({}, 2, {}), {}, {LeftOutBy::MaxFiles, K, LeftOutBy::MaxFiles, K, LeftOutBy::MaxFiles}},
        {"age before count: old files never take a place", Limits({}, 4, 30), {},
         {K, K, LeftOutBy::NewerThanDays, K, K}},
        // 300, 200 and 10 fill the 510 the run has left; 100 and 50 do not fit.
        {"the run's cap after the collection's own", Limits(1000, {}, {}), 510,
         {LeftOutBy::MaxArchiveBytes, K, LeftOutBy::MaxArchiveBytes, K, K}},
        {"a file exactly at the limit fits", Limits(300, {}, {}), {},
         {LeftOutBy::MaxBytes, K, LeftOutBy::MaxBytes, LeftOutBy::MaxBytes, LeftOutBy::MaxBytes}},
        {"nothing left of the run's cap", Limits({}, {}, {}), 0,
         {LeftOutBy::MaxArchiveBytes, LeftOutBy::MaxArchiveBytes, LeftOutBy::MaxArchiveBytes,
          LeftOutBy::MaxArchiveBytes, LeftOutBy::MaxArchiveBytes}},
    };
    for (const Case& c : cases) EXPECT_EQ(WREN::ChooseCollected(files, c.limits, kRunStart, c.runLeft), c.verdicts) << c.what;
}

TEST(ChooseCollected, EqualTimesKeepTheOrderFoundAndTheAgeBoundIsTheRunsStart) {
    const FILETIME same = DaysBefore(1);
    const std::vector<CollectCandidate> files = {{1, same}, {1, same}, {1, same}, {1, DaysBefore(7.0001)}, {1, DaysBefore(6.999)}};
    EXPECT_EQ(WREN::ChooseCollected(files, Limits({}, 2, 7), kRunStart, {}),
              (std::vector<LeftOutBy>{LeftOutBy::Kept, LeftOutBy::Kept, LeftOutBy::MaxFiles, LeftOutBy::NewerThanDays,
                                      LeftOutBy::MaxFiles}));
}

TEST(LeftOutReason, NamesTheLimitAsWritten) {
    CollectLimits limits = Limits({}, 5, 30);
    limits.maxBytes = WREN::SizeLimit{500ULL << 20, "500 MB"};
    EXPECT_EQ(WREN::LeftOutReason(LeftOutBy::MaxBytes, limits, ""), "over maxBytes=500 MB");
    EXPECT_EQ(WREN::LeftOutReason(LeftOutBy::MaxFiles, limits, ""), "over maxFiles=5");
    EXPECT_EQ(WREN::LeftOutReason(LeftOutBy::NewerThanDays, limits, ""), "older than newerThanDays=30");
    EXPECT_EQ(WREN::LeftOutReason(LeftOutBy::MaxArchiveBytes, limits, "2 GB"), "over MaxArchiveBytes=2 GB");
    EXPECT_EQ(WREN::LeftOutLimit(LeftOutBy::MaxBytes, limits, ""), "maxBytes=500 MB");
}

}  // namespace
