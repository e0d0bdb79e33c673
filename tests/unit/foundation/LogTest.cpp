#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TidewellVersion.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "support/TempDir.h"

namespace {

std::string Build(unsigned counter, DWORD flags, const wchar_t* file, int line, const char* format, ...) {
    SYSTEMTIME t = {};
    t.wMonth = 3; t.wDay = 27; t.wHour = 4; t.wMinute = 51; t.wSecond = 53; t.wMilliseconds = 123;
    char buffer[LOG_LINE_BUFFER];
    va_list args;
    va_start(args, format);
    const size_t n = LogFormat::BuildLine(buffer, sizeof(buffer), 0xa1c, 0xb20, t, counter,
                                          LogFormat::LevelLetter(flags), file, line, format, args);
    va_end(args);
    EXPECT_EQ(n, std::strlen(buffer));
    return buffer;
}

TEST(LogLine, HasThePrefixMessageAndOrigin) {
    EXPECT_EQ(Build(42, LOG_ERROR, L"tidewellwrap/app/WrapperApp.cpp", 420, "Init archive maker failed"),
              "[0a1c:0b20] 03/27 04:51:53:123-042 [*] Init archive maker failed"
              "[tidewellwrap/app/WrapperApp.cpp(420)]\n");
    EXPECT_EQ(Build(1999, LOG_TRACE, L"x.cpp", 7, "Session ID:%S n=%d", L"2026.12.16", 5),
              "[0a1c:0b20] 03/27 04:51:53:123-999 [.] Session ID:2026.12.16 n=5[x.cpp(7)]\n");
}

TEST(LogLine, LevelLetters) {
    const std::pair<DWORD, char> table[] = {
        {LOG_CRITICAL, '!'}, {LOG_ERROR, '*'},  {LOG_WARNING, 'W'}, {LOG_NOTICE, '-'},
        {LOG_ENTER, 'I'},    {LOG_LEAVE, 'O'},  {LOG_TRACE, '.'},   {LOG_DEBUG1, '1'},
        {LOG_DEBUG5, '5'},   {0x003, ' '},      {0, ' '},           {LOG_ERROR | LOG_CAT_APP, '*'},
        {0xFFFFFFFF, ' '},
    };
    for (const auto& row : table) EXPECT_EQ(LogFormat::LevelLetter(row.first), row.second) << row.first;
}

TEST(LogLine, FilteringNeedsBothALevelAndACategoryOfTheMask) {
    const DWORD appOnly = LOG_TO_FILE | LOG_CAT_APP | LOG_LEVEL_BITS;
    EXPECT_TRUE(LogFormat::Passes(appOnly, LOG_TRACE | LOG_CAT_APP));
    EXPECT_FALSE(LogFormat::Passes(appOnly, LOG_TRACE | LOG_CAT_COMMON));
    EXPECT_FALSE(LogFormat::Passes(LOG_CAT_APP | LOG_ERROR, LOG_TRACE | LOG_CAT_APP));
    EXPECT_FALSE(LogFormat::Passes(0xFFFFFFFF, LOG_CAT_APP));   // no level
    EXPECT_FALSE(LogFormat::Passes(0xFFFFFFFF, LOG_TRACE));     // no category
    EXPECT_FALSE(LogFormat::Passes(0, LOG_TRACE | LOG_CAT_APP));
}

TEST(LogLine, AnOverlongMessageIsCutAndTheLineStillEndsWithItsOrigin) {
    const std::string huge(10000, 'a');
    const std::string line = Build(1, LOG_TRACE, L"long.cpp", 99, "%s", huge.c_str());
    EXPECT_EQ(line.size(), LOG_LINE_BUFFER - 1);
    EXPECT_EQ(line.substr(line.size() - 15), "[long.cpp(99)]\n");

    const std::wstring hugeName(8000, L'f');
    const std::string odd = Build(1, LOG_TRACE, hugeName.c_str(), 1, "%s", huge.c_str());
    EXPECT_LE(odd.size(), LOG_LINE_BUFFER - 1);
    EXPECT_EQ(odd.back(), '\n');
}

struct Captured {
    static std::vector<std::string> debugLines;
    static std::vector<LogTraceEvent> events;
    static void Debug(const char* line) { debugLines.push_back(line); }
    static ULONG Trace(TRACEHANDLE, const LogTraceEvent& e) { events.push_back(e); return 0; }
};
std::vector<std::string> Captured::debugLines;
std::vector<LogTraceEvent> Captured::events;

class LogObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Captured::debugLines.clear();
        Captured::events.clear();
        CLog::SetDebugSink(&Captured::Debug);
        CLog::SetTraceSink(&Captured::Trace);
        CLog::SetLineCounter(0);
        logPath = WideToAnsi(dir / L"Tidewell.log");
    }
    void TearDown() override {
        CLog::SetDebugSink(nullptr);
        CLog::SetTraceSink(nullptr);
    }
    std::string FileText() { return ReadFileBytes(dir / L"Tidewell.log"); }

    TempDir dir;
    std::string logPath;
};

TEST_F(LogObjectTest, EveryLineGoesToTheFileAndTheDebuggerAndTheStartLineComesFirst) {
    ASSERT_TRUE(WriteFileBytes(dir / L"Tidewell.log", "left by an earlier run\n"));
    {
        CLog log(LOG_TO_FILE | LOG_TO_DEBUGGER | LOG_CATEGORY_BITS | LOG_LEVEL_BITS, logPath.c_str(),
                 LOG_CAT_APP);
        APP_LOG(LOG_TRACE, "Support tool started...");
        COMMON_LOG(LOG_WARNING, "CreateDirectoryW(%S) error=%lu", L"C:\\x", 5ul);
    }
    const std::string text = FileText();
    ASSERT_EQ(Captured::debugLines.size(), 3u);
    std::string joined;
    for (const auto& line : Captured::debugLines) joined += line;
    EXPECT_EQ(text, joined);  // the old file was deleted; the same lines went to both outputs
    EXPECT_NE(Captured::debugLines[0].find("-000 [ ] ===== [" TIDEWELL_LOG_VERSION_RELEASE "." TIDEWELL_LOG_VERSION_PATCH "."
                                              TIDEWELL_LOG_VERSION_REVISION "][" + logPath + "] LOG START =====[(0)]\n"),
              std::string::npos) << Captured::debugLines[0];
    EXPECT_NE(Captured::debugLines[1].find("-001 [.] Support tool started...[tests/unit/foundation/LogTest.cpp("),
              std::string::npos) << Captured::debugLines[1];
    EXPECT_NE(Captured::debugLines[2].find("[W] CreateDirectoryW(C:\\x) error=5["), std::string::npos);
}

// The run gives the log a relative name; starting a plug-in changes the current directory for a
// moment, and a line another thread writes then must still reach the run's log.
TEST_F(LogObjectTest, LinesOfEveryThreadReachTheFileNamedAtCreationWhateverTheCurrentDirectory) {
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"run\\work", false));
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"plugin\\work", false));
    const std::wstring runLog = dir / L"run\\work\\Tidewell.log";
    const std::wstring pluginLog = dir / L"plugin\\work\\Tidewell.log";
    ASSERT_TRUE(WriteFileBytes(runLog, "left by an earlier run\n"));
    {
        ScopedCurrentDir inRun(dir / L"run");
        CLog log(LOG_TO_FILE | LOG_CAT_APP | LOG_LEVEL_BITS, "work\\Tidewell.log", 0);
        APP_LOG(LOG_TRACE, "before the change");
        {
            ScopedCurrentDir inPlugin(dir / L"plugin");
            std::thread other([] { APP_LOG(LOG_NOTICE, "early check line"); });
            other.join();
            APP_LOG(LOG_TRACE, "main thread line");
        }
        APP_LOG(LOG_TRACE, "after the change");
    }
    const std::string text = ReadFileBytes(runLog);
    EXPECT_EQ(text.find("left by an earlier run"), std::string::npos) << text;  // deleted at creation
    for (const char* line : {"before the change", "early check line", "main thread line", "after the change"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_FALSE(FileExists(pluginLog));
}

TEST_F(LogObjectTest, FilteredCallsProduceNothingAnywhere) {
    {
        CLog log(LOG_TO_FILE | LOG_TO_DEBUGGER | LOG_CAT_APP | LOG_ERROR, logPath.c_str(), 0);
        COMMON_LOG(LOG_ERROR, "wrong category");
        APP_LOG(LOG_TRACE, "wrong level");
    }
    EXPECT_TRUE(Captured::debugLines.empty());
    EXPECT_FALSE(FileExists(dir / L"Tidewell.log"));
}

TEST_F(LogObjectTest, CounterWrapsAfter65536Lines) {
    CLog log(LOG_TO_DEBUGGER | LOG_CAT_APP | LOG_TRACE, nullptr, 0);
    CLog::SetLineCounter(65535);
    APP_LOG(LOG_TRACE, "a");
    APP_LOG(LOG_TRACE, "b");
    ASSERT_EQ(Captured::debugLines.size(), 2u);
    EXPECT_NE(Captured::debugLines[0].find("-535 [.] a["), std::string::npos);
    EXPECT_NE(Captured::debugLines[1].find("-000 [.] b["), std::string::npos);
}

TEST_F(LogObjectTest, ListeningTraceSessionTakesMessagesInsteadOfText) {
    CLog log(0xFFFFFFFF, logPath.c_str(), 0);
    APP_LOG(LOG_TRACE, "before");

    ULONG size = 0;
    WNODE_HEADER request = {};
    request.BufferSize = sizeof(request);
    ASSERT_EQ(CLog::ControlCallback(WMI_ENABLE_EVENTS, nullptr, &size, &request), ERROR_SUCCESS);
    ASSERT_TRUE(CLog::IsTraceListening());
    APP_LOG(LOG_NOTICE, "Proxy set to: %S", L"direct");
    APP_LOG(LOG_TRACE, "%s", std::string(4093, 'x').c_str());  // longest message sent
    APP_LOG(LOG_TRACE, "%s", std::string(4094, 'x').c_str());  // too long: dropped

    ASSERT_EQ(CLog::ControlCallback(WMI_DISABLE_EVENTS, nullptr, &size, &request), ERROR_SUCCESS);
    APP_LOG(LOG_TRACE, "after");

    ASSERT_EQ(Captured::events.size(), 2u);
    const LogTraceEvent& e = Captured::events[0];
    EXPECT_EQ(e.header.Size, 4152);
    EXPECT_EQ(e.header.Class.Type, LOG_NOTICE);
    EXPECT_EQ(e.header.Flags, static_cast<ULONG>(WNODE_FLAG_TRACED_GUID));
    const GUID eventClass = {0xd3dd533f, 0x9b62, 0x4e78, {0x87, 0x47, 0xaa, 0xc8, 0x4e, 0x75, 0xf5, 0xd0}};
    EXPECT_EQ(std::memcmp(&e.header.Guid, &eventClass, sizeof(GUID)), 0);
    EXPECT_EQ(e.length, 20u);
    EXPECT_STREQ(e.text, "Proxy set to: direct");
    EXPECT_EQ(e.text[21], '\0');
    EXPECT_EQ(Captured::events[1].length, 4093u);

    const std::string text = FileText();
    EXPECT_NE(text.find("] before["), std::string::npos);
    EXPECT_NE(text.find("] after["), std::string::npos);
    EXPECT_EQ(text.find("Proxy set to"), std::string::npos);
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

TEST_F(LogObjectTest, LoggingLeavesTheThreadsLastErrorAsItFoundIt) {
    CLog::SetDebugSink(nullptr);  // the real debugger output, not the capture
    const std::string missingFolderLog = WideToAnsi(dir / L"no such folder\\Tidewell.log");
    const DWORD everything = LOG_CATEGORY_BITS | LOG_LEVEL_BITS;
    struct Case {
        const char* what;
        DWORD mask;
        const char* file;
        bool fileGetsLines;
    };
    const Case cases[] = {
        {"file and debugger", LOG_TO_FILE | LOG_TO_DEBUGGER | everything, logPath.c_str(), true},
        {"file only", LOG_TO_FILE | everything, logPath.c_str(), true},
        {"debugger only", LOG_TO_DEBUGGER | everything, nullptr, false},
        {"file that cannot be opened", LOG_TO_FILE | LOG_TO_DEBUGGER | everything, missingFolderLog.c_str(), false},
        {"filtered out", LOG_TO_FILE | LOG_TO_DEBUGGER | LOG_CAT_COMMON | LOG_ERROR, logPath.c_str(), false},
    };
    // 0 too: opening the existing log file for appending sets ERROR_ALREADY_EXISTS.
    const DWORD values[] = {ERROR_SUCCESS, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, 0x20001234};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW((dir / L"Tidewell.log").c_str());
        CLog log(c.mask, c.file, LOG_CAT_APP);
        for (DWORD value : values) {
            SCOPED_TRACE(value);
            ::SetLastError(value);
            APP_LOG(LOG_ERROR, "Error %lu CreateDirectoryRecursive %S", value, L"Output");
            EXPECT_EQ(::GetLastError(), value);
            ::SetLastError(value);
            COMMON_LOG(LOG_WARNING, "%s", std::string(LOG_LINE_BUFFER * 2, 'x').c_str());  // cut short
            EXPECT_EQ(::GetLastError(), value);
        }
        // What the file holds now is this case's lines.
        EXPECT_EQ(FileText().find("Error 3 CreateDirectoryRecursive Output[") != std::string::npos,
                  c.fileGetsLines);
    }
    EXPECT_FALSE(FileExists(dir / L"no such folder"));
}

TEST_F(LogObjectTest, SendingATraceEventLeavesTheThreadsLastErrorAsItFoundIt) {
    CLog log(0xFFFFFFFF, logPath.c_str(), 0);
    ULONG size = 0;
    WNODE_HEADER request = {};
    request.BufferSize = sizeof(request);
    ASSERT_EQ(CLog::ControlCallback(WMI_ENABLE_EVENTS, nullptr, &size, &request), ERROR_SUCCESS);
    CLog::SetTraceSink([](TRACEHANDLE, const LogTraceEvent&) -> ULONG {
        ::SetLastError(ERROR_INVALID_HANDLE);  // as a failed send would
        return ERROR_INVALID_HANDLE;
    });
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    APP_LOG(LOG_NOTICE, "Proxy set to: %S", L"direct");
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(CLog::ControlCallback(WMI_DISABLE_EVENTS, nullptr, &size, &request), ERROR_SUCCESS);
}

TEST(MuteLog, LinesBeforeTheRealLogExistVanish) {
    CLog* mute = CLog::GetInstance();
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->GetMask(), 0u);
    APP_LOG(LOG_ERROR, "nobody hears this");
    {
        CLog real(LOG_TO_DEBUGGER | LOG_CAT_APP | LOG_TRACE, nullptr, 0);
        EXPECT_EQ(CLog::GetInstance(), &real);
    }
    EXPECT_EQ(CLog::GetInstance()->GetMask(), 0u);  // the mute log again once the real one is gone
}

}  // namespace
