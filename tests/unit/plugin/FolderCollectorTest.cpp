// The folder collector's bounded wait, with the stand-in plug-in program as the collector: one
// that outlives the wait is ended with what it started and fails with ERROR_TIMEOUT; one that
// ends in time passes its exit code through, 259 included.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"
#include "plugin/WrpPluginImpl.h"
#include "support/Fixtures.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

using WREN::Plugin::PluginExecuteFolderCollector;

// True when another process keeps the file open without sharing.
bool IsHeld(const std::wstring& path) {
    UniqueFile probe(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    return !probe && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool WaitUntilReleased(const std::wstring& path, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (!IsHeld(path)) return true;
        ::Sleep(50);
    }
    return !IsHeld(path);
}

// The process ID from the stand-in's "module=...|pid=N|..." record.
DWORD RecordedPid(const std::wstring& record) {
    const std::string text = ReadFileBytes(record);
    const size_t at = text.find("|pid=");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 5));
}

bool IsRunning(DWORD pid) {
    UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

class FolderCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(::CopyFileW(BinPath(L"PluginStandIn.exe").c_str(), (m_dir / L"Collector.exe").c_str(), FALSE));
    }

    uint32_t Run(DWORD waitMs, const std::wstring& options) {
        PluginExecuteFolderCollector collector(L"foldercollector", waitMs);
        return collector.Execute(L"Collector.exe", m_dir.Path(), L"", options);
    }

    TempDir m_dir{L"collector"};
    LogCapture m_log;
};

TEST_F(FolderCollectorTest, OneThatOutlivesTheWaitIsEndedWithWhatItStartedAndTimesOut) {
    const std::wstring held = m_dir / L"held.txt", record = m_dir / L"record.txt";
    const DWORD started = ::GetTickCount();
    const uint32_t result = Run(3000, L"--record=" + record + L" --hold=" + held + L",120000 --sleep=120000");
    const DWORD took = ::GetTickCount() - started;

    EXPECT_EQ(WREN::Plugin::kFolderCollectorTimedOut, result);
    EXPECT_EQ(0x800705B4u, result);
    EXPECT_GE(took, 3000u);
    EXPECT_LT(took, 20000u);
    const DWORD pid = RecordedPid(record);
    ASSERT_NE(0u, pid) << ReadFileBytes(record);
    EXPECT_FALSE(IsRunning(pid));
    // The copy it left holding the file was in its job and ended with it.
    EXPECT_TRUE(WaitUntilReleased(held, 5000));
    EXPECT_TRUE(Logged(m_log, "PluginExecuteFolderCollector \"" + WideToAnsi(m_dir / L"Collector.exe") +
                                  "\" --record=")) << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "still runs after 3000 ms, ending it")) << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "EndProcessTree: ended process " + std::to_string(pid) + " and the processes it started"))
        << m_log.Text();
}

TEST_F(FolderCollectorTest, OneThatEndsInTimePassesItsExitCodeThroughAndLeavesWhatItStarted) {
    const std::wstring held = m_dir / L"held.txt";
    // 259 is STILL_ACTIVE's value: as the collector's own exit code it is no time-out.
    EXPECT_EQ(259u, Run(30000, L"--hold=" + held + L",4000 --exit=259"));
    EXPECT_EQ(0u, Run(30000, L"--exit=0"));
    EXPECT_EQ(0x80000005u, Run(30000, L"--exit=0x80000005"));
    EXPECT_FALSE(Logged(m_log, "ending it")) << m_log.Text();
    // A program the collector left behind keeps running, as before.
    EXPECT_TRUE(IsHeld(held));
    EXPECT_TRUE(WaitUntilReleased(held, 15000));
}

}  // namespace
