// The scanner's history log and the collection of this run's last scan session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "archive/IArchive.h"
#include "config/PathList.h"
#include "foundation/FileUtility.h"
#include "plugin/ScannerSession.h"
#include "plugin/WrpPluginImpl.h"
#include "run/StartTime.h"
#include "support/Fixtures.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

using WREN::Plugin::PluginCollectTorvik;

struct RecordingArchive : WREN::IArchive {
    int Pack(const std::wstring& pattern, const std::wstring& folder) override {
        packed.emplace_back(pattern, folder);
        return 1;
    }
    std::vector<std::pair<std::wstring, std::wstring>> packed;
};

std::string Stamp(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

// The program's start time moved by the given number of seconds.
SYSTEMTIME StartPlus(long long seconds) {
    FILETIME start = {};
    EXPECT_TRUE(::SystemTimeToFileTime(&GetStartTime(), &start));
    ULARGE_INTEGER value;
    value.LowPart = start.dwLowDateTime;
    value.HighPart = start.dwHighDateTime;
    value.QuadPart += static_cast<ULONGLONG>(seconds * 10000000LL);
    const FILETIME moved = {value.LowPart, value.HighPart};
    SYSTEMTIME out = {};
    EXPECT_TRUE(::FileTimeToSystemTime(&moved, &out));
    return out;
}

TEST(SessionTimeTest, ParsesSixNumbersWithAnySeparatorsAndStopsWhereTheTextBreaksOff) {
    struct Case {
        const char* text;
        WORD year, month, day, hour, minute, second;
    } const cases[] = {
        {"2026-12-16 11:05:09", 2026, 12, 16, 11, 5, 9},
        {"2026/12/16   11.05.09", 2026, 12, 16, 11, 5, 9},
        {" 2026-12-16\t11:05:09 extra", 2026, 12, 16, 11, 5, 9},
        {"2026-12-16 11:05:09,5", 2026, 12, 16, 11, 5, 9},
        {"2026-12-1611:05:09", 2026, 12, 1611, 0, 0, 0},  // no blank: the day swallows the hour
        {"2026-12-16", 2026, 12, 16, 0, 0, 0},
        {"2026- 12", 2026, 12, 0, 0, 0, 0},
        {"2026 12-16", 2026, 0, 0, 0, 0, 0},  // a blank is no separator
        {"garbage", 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SYSTEMTIME t;
        std::memset(&t, 0xAB, sizeof(t));
        ParseSessionTime(c.text, t);
        EXPECT_EQ(t.wYear, c.year);
        EXPECT_EQ(t.wMonth, c.month);
        EXPECT_EQ(t.wDay, c.day);
        EXPECT_EQ(t.wHour, c.hour);
        EXPECT_EQ(t.wMinute, c.minute);
        EXPECT_EQ(t.wSecond, c.second);
        EXPECT_EQ(t.wMilliseconds, 999);
        EXPECT_EQ(t.wDayOfWeek, 0);
    }
}

TEST(ReadLastSessionTest, TakesTheLastUsableLineSplitAtItsLastComma) {
    TempDir dir(L"hist");
    struct Case {
        const char* content;
        const char* folder;  // nullptr: outputs untouched
        WORD second;
    } const cases[] = {
        {"2026-01-01 10:00:01,First\r\n2026-01-01 10:00:02,Second\r\n", "Second", 2},
        {"2026-01-01 10:00:01,First\n\nno comma here\n\n", "First", 1},
        {"2026-01-01 10:00:03,4,Folder", "Folder", 3},  // comma in the time part, no final line break
        {"2026-01-01 10:00:04,\r\n", "", 4},
        {"2026-01-01 10:00:05,Caf\xE9\n", "Caf\xE9", 5},  // one character per byte
        {"", nullptr, 0},
        {"\r\n\r\nnothing\r\n", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::wstring path = dir / L"history.log";
        ASSERT_TRUE(WriteFileBytes(path, c.content));
        SYSTEMTIME time = {};
        time.wYear = 1999;
        std::wstring folder = L"untouched";
        ASSERT_TRUE(ReadLastSession(path, time, folder));
        if (!c.folder) {
            EXPECT_EQ(folder, L"untouched");
            EXPECT_EQ(time.wYear, 1999);
            continue;
        }
        std::wstring expected;
        for (const char* p = c.folder; *p; ++p) expected += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        EXPECT_EQ(folder, expected);
        EXPECT_EQ(time.wYear, 2026);
        EXPECT_EQ(time.wSecond, c.second);
        EXPECT_EQ(time.wMilliseconds, 999);
    }
    SYSTEMTIME time = {};
    std::wstring folder;
    EXPECT_FALSE(ReadLastSession(dir / L"missing.log", time, folder));
}

TEST(SessionFolderNameTest, NamesThatWouldLeaveTheLogFolderAreRefused) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"Scan_20261216_110000", true}, {L"", true},       {L"a.b", true},        {L"CONSOLE", true},
        {L"COM0", true},                 {L"..", false},    {L"..\\..\\x", false}, {L"a\\b", false},
        {L"a/b", false},                 {L"C:x", false},   {L"C:\\Windows", false}, {L"x..y", false},
        {L"CON", false},                 {L"nul.txt", false}, {L"Com1", false},    {L"LPT9 .log", false},
        {L"AUX", false},                 {L"name:stream", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first, c.first + wcslen(c.first)));
        EXPECT_EQ(IsContainedFolderName(c.first), c.second);
    }
}

TEST(DataSendingMutexTest, IsTheMachineGuidWithTheFixedSuffix) {
    EXPECT_EQ(DataSendingMutexName("0A1B2C3D-0000-1111-2222-333344445555"),
              "0A1B2C3D-0000-1111-2222-333344445555_fwapp_hrn_file");
}

class CollectTorvikTest : public ::testing::Test {
protected:
    void History(const std::string& lines) {
        ASSERT_TRUE(CreateDirectoryRecursive(m_dir / L"log", false));
        ASSERT_TRUE(WriteFileBytes(m_dir / L"log\\history.log", lines));
    }
    void Collect(std::initializer_list<const wchar_t*> patterns) {
        WREN::PathList list;
        for (const wchar_t* p : patterns) list.Append(p);
        PluginCollectTorvik collector(L"torvik");
        collector.Collect(m_dir.Path(), &list, L"fernwatch/Log", &m_archive);
    }

    TempDir m_dir{L"torvik"};
    RecordingArchive m_archive;
    LogCapture m_log;
};

TEST_F(CollectTorvikTest, OnlyThisRunsLastSessionIsCollected) {
    History(Stamp(StartPlus(-7200)) + ",Old\r\n" + Stamp(StartPlus(0)) + ",Current\r\n");
    Collect({L"*.log", L"Quarantine\\*"});
    const std::wstring session = m_dir / L"log\\Current";
    ASSERT_EQ(m_archive.packed.size(), 2u);
    EXPECT_EQ(m_archive.packed[0].first, session + L"\\*.log");
    EXPECT_EQ(m_archive.packed[1].first, session + L"\\Quarantine\\*");
    EXPECT_EQ(m_archive.packed[0].second, L"fernwatch/Log");
    EXPECT_TRUE(Logged(m_log, "[I] PluginCollect::Torvik")) << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "[O] PluginCollect::Torvik")) << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "PluginCollect::Torvik Collect " + WideToAnsi(session) + "\\*.log"));
}

TEST_F(CollectTorvikTest, NothingIsCollectedWithoutASessionOfThisRun) {
    struct Case {
        const char* why;
        std::string history;  // empty: no history.log
        std::string logLine;
    } const cases[] = {
        {"an hour old", Stamp(StartPlus(-3600)) + ",Earlier\r\n", "No Fernwatch log in this launch"},
        {"no file", "", "Cannot get any Fernwatch session in " + WideToAnsi(m_dir / L"log\\history.log")},
        {"broken time", "2026-xx,Broken\r\n", "No Fernwatch log in this launch"},
        {"leaves the folder", Stamp(StartPlus(1)) + ",..\\..\\Windows\r\n", "session folder name ..\\..\\Windows"},
        {"a device", Stamp(StartPlus(1)) + ",NUL\r\n", "session folder name NUL leaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        (void)::DeleteFileW((m_dir / L"log\\history.log").c_str());
        if (!c.history.empty()) History(c.history);
        Collect({L"*.log"});
        EXPECT_TRUE(m_archive.packed.empty());
        EXPECT_TRUE(Logged(m_log, c.logLine)) << m_log.Text();
    }
}

TEST_F(CollectTorvikTest, SameSecondAsTheStartCountsAndAnEmptyListOnlyWarns) {
    // The session's 999 milliseconds put a start in the same second at or after the program's.
    History(Stamp(StartPlus(0)) + ",Current\r\n");
    Collect({});
    EXPECT_TRUE(m_archive.packed.empty());
    EXPECT_TRUE(Logged(m_log, "[W] PluginCollect::Torvik empty list")) << m_log.Text();
}

}  // namespace
