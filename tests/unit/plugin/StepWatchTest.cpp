// How long a watched wait may sleep before something is due.
#include <gtest/gtest.h>

#include "plugin/StepWatch.h"

namespace {

TEST(StepWaitSlice, WakesForTheNextMinuteLineTheLimitOrTheCallersBoundWhicheverIsFirst) {
    const struct {
        ULONGLONG elapsed, nextNotice, limit, waited;
        DWORD maxMs;
        DWORD slice;
    } cases[] = {
        {0, 60000, 0, 0, INFINITE, 60000},        // no limit: the minute line
        {1500, 60000, 5000, 0, INFINITE, 3500},   // the limit comes first
        {59000, 60000, 90000, 0, INFINITE, 1000}, // the minute line comes first
        {10000, 60000, 0, 400, 1000, 600},        // the caller's bound (a one-second poll)
        {70000, 120000, 65000, 0, INFINITE, 0},   // already past the limit
        {61000, 60000, 0, 0, INFINITE, 0},        // a line is due
    };
    for (const auto& c : cases)
        EXPECT_EQ(StepWaitSlice(c.elapsed, c.nextNotice, c.limit, c.waited, c.maxMs), c.slice)
            << c.elapsed << " " << c.limit << " " << c.waited;
}

TEST(StepWatch, IsCurrentForItsLifetimeAndNests) {
    EXPECT_EQ(StepWatch::Current(), nullptr);
    {
        StepWatch outer(L"a", 0);
        EXPECT_EQ(StepWatch::Current(), &outer);
        {
            StepWatch inner(L"b", 5);
            EXPECT_EQ(StepWatch::Current(), &inner);
        }
        EXPECT_EQ(StepWatch::Current(), &outer);
        EXPECT_FALSE(outer.TimedOut());
        EXPECT_FALSE(outer.ExitCode());
    }
    EXPECT_EQ(StepWatch::Current(), nullptr);
}

}  // namespace
