// Starting the scanner's window version (our stand-in scanner) with its ticket.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"
#include "process/FWLaunch.h"
#include "support/Fixtures.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

// Only a backslash separates folder from file, so "a/b.exe" stays whole. The folder keeps its
// closing backslash, and a path without one gets ".\" rather than an empty folder.
TEST(SplitFolderAndFileTest, SplitsAfterTheLastBackslash) {
    const struct {
        const wchar_t *path, *folder, *file;
    } cases[] = {
        {L"C:\\a\\b\\scan.exe", L"C:\\a\\b\\", L"scan.exe"},
        {L"scan.exe", L".\\", L"scan.exe"},
        {L"C:\\a\\", L"C:\\a\\", L""},
        {L"a/b.exe", L".\\", L"a/b.exe"},
        {L"", L".\\", L""},
    };
    for (const auto& c : cases) {
        std::wstring folder, file;
        SplitFolderAndFile(c.path, folder, file);
        EXPECT_EQ(folder, c.folder) << WideToAnsi(c.path);
        EXPECT_EQ(file, c.file) << WideToAnsi(c.path);
    }
}

class LaunchScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(::CopyFileW(BinPath(L"StandInScannerGUI.exe").c_str(), (m_dir / L"Scanner.exe").c_str(), FALSE))
            << WideToAnsi(BinPath(L"StandInScannerGUI.exe"));
        ASSERT_TRUE(WriteFileBytes(m_dir / L"scanner-plan.txt", "exit=7\r\n"));
    }

    // Waits for the scanner and returns its exit code.
    static DWORD Finish(HANDLE process) {
        // Takes ownership: the handle is closed on return, so the caller must not close it as
        // well. A null handle fails both checks below and leaves the code at 0, which then misses
        // the expected 7 too.
        UniqueKernelHandle owned(process);
        EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(::GetExitCodeProcess(process, &code));
        return code;
    }

    // The stand-in's record lines, each split into its fields.
    std::vector<std::map<std::string, std::string>> Records() {
        // A field ends at '|' and its name at the first '=', so a later '=' stays in the value.
        // Parts without '=' are dropped, while an empty line still adds an empty map and counts as
        // a record.
        std::vector<std::map<std::string, std::string>> records;
        std::istringstream lines(ReadFileBytes(m_dir / L"scanner-record.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::map<std::string, std::string> fields;
            std::istringstream parts(line);
            for (std::string part; std::getline(parts, part, '|');) {
                const size_t equals = part.find('=');
                if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
            }
            records.push_back(fields);
        }
        return records;
    }

    TempDir m_dir{L"launch"};
    LogCapture m_log;
};

TEST_F(LaunchScannerTest, StartsInItsFolderWithItsNameAndAFreshTicketEachTime) {
    // Finish waits for this run to end before the next one starts, so the two runs never write
    // their records at the same time.
    EXPECT_EQ(Finish(LaunchScanner((m_dir / L"Scanner.exe").c_str(), nullptr)), 7u);
    // A trailing blank (empty options) is dropped from the path by the system.
    EXPECT_EQ(Finish(LaunchScanner((m_dir / L"Scanner.exe ").c_str(), nullptr)), 7u);

    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.at("ticket").substr(0, 3), "ok ") << r.at("ticket");
        EXPECT_EQ(r.at("cwd"), WideToAnsi(m_dir.Path()));
        EXPECT_EQ(r.at("cmd").substr(0, 12), "Scanner.exe ") << r.at("cmd");
    }
    EXPECT_NE(records[0].at("cmd"), records[1].at("cmd"));
    EXPECT_EQ(CountLines(m_log, "[.] Create Torvik process"), 2u) << m_log.Text();
    EXPECT_FALSE(Logged(m_log, "CREATE_SUSPENDED")) << m_log.Text();
}

TEST_F(LaunchScannerTest, GoesIntoTheJobBeforeItRuns) {
    UniqueKernelHandle job(::CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    UniqueKernelHandle process(LaunchScanner((m_dir / L"Scanner.exe").c_str(), job.get()));
    ASSERT_TRUE(process);
    BOOL inJob = FALSE;
    EXPECT_TRUE(::IsProcessInJob(process.get(), job.get(), &inJob));
    EXPECT_TRUE(inJob);
    // release() hands the handle over to Finish, since two owners would close it twice. The exit
    // code also shows that a process created suspended was resumed; otherwise the wait would use
    // up its 30 seconds.
    EXPECT_EQ(Finish(process.release()), 7u);
    EXPECT_TRUE(Logged(m_log, "[W] CreationFlag = CreationFlag | CREATE_SUSPENDED")) << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "[W] before pfAssignProcessToJobObject...")) << m_log.Text();
    EXPECT_FALSE(Logged(m_log, "bAssignProcessToJobObject=")) << m_log.Text();
}

TEST_F(LaunchScannerTest, ABareNameRunsInTheCurrentFolderAndAMissingProgramStartsNothing) {
    {
        ScopedCurrentDir inFolder(m_dir.Path());
        EXPECT_EQ(Finish(LaunchScanner(L"Scanner.exe", nullptr)), 7u);
    }
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("cwd"), WideToAnsi(m_dir.Path()));

    ::SetLastError(0);
    // The last error was cleared just before, so the code checked next must come from this launch.
    // It has to be read before other API calls can overwrite it.
    EXPECT_EQ(LaunchScanner((m_dir / L"Missing.exe").c_str(), nullptr), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(Logged(m_log, "ShellExecuteEx")) << m_log.Text();
}

}  // namespace
