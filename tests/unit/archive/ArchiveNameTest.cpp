// The session ID and the archive's base name.
#include <gtest/gtest.h>

#include <windows.h>

#include "archive/SessionId.h"
#include "config/WrapperConfig.h"
#include "identity/GetGUIDInternal.h"
#include "run/StartTime.h"

namespace {

// WrapperConfig's members are filled by the configuration reader; tests set them directly.
class ConfigWithComment : public WrapperConfig {
public:
    explicit ConfigWithComment(const std::wstring& comment) { m_wsOutputFileComment = comment; }
};

TEST(FormatSessionStamp, PadsEveryFieldButTheYear) {
    SYSTEMTIME t = {};
    t.wYear = 2024, t.wMonth = 3, t.wDay = 2, t.wHour = 14, t.wMinute = 5, t.wSecond = 9;
    EXPECT_EQ(FormatSessionStamp(t), L"2024.03.02-1405.09_");
    t.wYear = 1999, t.wMonth = 12, t.wDay = 31, t.wHour = 0, t.wMinute = 0, t.wSecond = 0;
    EXPECT_EQ(FormatSessionStamp(t), L"1999.12.31-0000.00_");
}

TEST(GetSessionId, IsTheStartTimeAndTheMachineGUIDAndNeverChanges) {
    const SYSTEMTIME started = GetStartTime();
    const std::wstring id = GetSessionId();
    EXPECT_EQ(id, FormatSessionStamp(started) + GetMachineGUIDText());
    ::Sleep(1100);
    EXPECT_EQ(GetSessionId(), id);
    EXPECT_EQ(FormatSessionStamp(GetStartTime()), FormatSessionStamp(started));
    EXPECT_EQ(GetStartTime().wMilliseconds, started.wMilliseconds);
    // Read before the test began, so a second later it lies in the past.
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    EXPECT_LT(FormatSessionStamp(started), FormatSessionStamp(now));
}

TEST(GetArchiveBaseName, AddsTheCommentOnlyWhenThereIsOne) {
    EXPECT_EQ(GetArchiveBaseName(ConfigWithComment(L"23839")), GetSessionId() + L"_23839");
    EXPECT_EQ(GetArchiveBaseName(ConfigWithComment(L"")), GetSessionId());
}

}  // namespace
