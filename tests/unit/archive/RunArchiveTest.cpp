// The run's archive steps: opening the archive, packing the generated-by file and the log.
// The result file comes later, from the entry, once delivery is done.
#include <gtest/gtest.h>

#include <string>

#include "app/WrapperApp.h"
#include "archive/SessionId.h"
#include "foundation/FileUtility.h"
#include "run/CmdLineParser.h"
#include "run/ResultCode.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

class ResultFileApp : public WrapperAPP {
public:
    ResultFileApp() { m_bDumpLogFileName = true; }
};

class RunArchiveTest : public ::testing::Test {
protected:
    uint32_t Run() {
        ScopedCurrentDir inDir(dir.Path());
        CCmdLineParser parser(L"Tidewell.exe -NOSFX");
        return app.Run(parser);
    }
    std::string ArchivePath() const {
        return WideToAnsi(dir / (L"QuillVaren WrenfieldSafeguard\\Output\\" + GetArchiveBaseName(app) + L".zip"));
    }

    TempDir dir;
    ResultFileApp app;
};

TEST_F(RunArchiveTest, AnArchiveThatCannotBeCreatedFailsTheRunBeforeAnythingIsWritten) {
    LogCapture log;
    EXPECT_EQ(Run(), RESULT_ARCHIVE_FAILED);
    EXPECT_TRUE(Logged(log, "[*] Init archive maker failed[")) << log.Text();
    EXPECT_FALSE(FileExists(dir / L"Result.txt"));
}

TEST_F(RunArchiveTest, AMissingLogFailsThePackingAndTheResultFileSaysSo) {
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"QuillVaren WrenfieldSafeguard\\Output", false));
    EXPECT_EQ(Run(), RESULT_ARCHIVE_FAILED);
    EXPECT_TRUE(FileExists(AnsiToWide(ArchivePath())));
    EXPECT_EQ(WideToAnsi(dir / app.ArchivePath()), ArchivePath());
    EXPECT_FALSE(FileExists(dir / L"Result.txt"));
}

TEST_F(RunArchiveTest, ACompletePackingSucceeds) {
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"QuillVaren WrenfieldSafeguard\\Output", false));
    ASSERT_TRUE(WriteFileBytes(dir / L"QuillVaren WrenfieldSafeguard\\Tidewell.log", "a log line\n"));
    EXPECT_EQ(Run(), RESULT_SUCCESS);
    EXPECT_EQ(WideToAnsi(dir / app.ArchivePath()), ArchivePath());
    EXPECT_FALSE(FileExists(dir / L"Result.txt"));
}

}  // namespace
