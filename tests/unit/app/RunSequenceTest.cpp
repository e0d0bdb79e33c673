#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/TidewellWrap.h"
#include "foundation/FileUtility.h"
#include "run/ResultCode.h"
#include "support/TempDir.h"

namespace {

// Runs the whole entry in a scratch folder with an extracted work folder (NOSFX) and a
// recorded pause instead of the real one.
class RunSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryRecursive(dir / L"QuillVaren WrenfieldSafeguard", false));
        ASSERT_TRUE(WriteFileBytes(dir / L"QuillVaren WrenfieldSafeguard\\WREN.xml",
                                   "<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/></Config>"));
        hooks.sleep = [this](DWORD ms) { sleeps.push_back(ms); };
    }

    uint32_t Run(const std::wstring& options) {
        ScopedCurrentDir inScratch(dir.Path());
        std::wstring program = dir / L"Tidewell.exe";
        std::wstring commandLine = L"\"" + program + L"\" " + options;
        wchar_t* argv[] = {&program[0], nullptr};
        return RunTidewell(1, argv, commandLine.c_str(), hooks);
    }

    TempDir dir;
    RunHooks hooks;
    std::vector<DWORD> sleeps;
};

TEST_F(RunSequenceTest, WaitsFifteenSecondsUnlessDirectClose) {
    EXPECT_EQ(Run(L"-NOSFX"), RESULT_SUCCESS);
    EXPECT_EQ(sleeps, std::vector<DWORD>{15000});
    sleeps.clear();
    EXPECT_EQ(Run(L"-NOSFX -DIRECTCLOSE"), RESULT_SUCCESS);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(RunSequenceTest, EarlyEndsAndInitializationFailuresNeverPause) {
    EXPECT_EQ(Run(L"-NOSFX /help"), RESULT_EARLY_END);
    ASSERT_TRUE(WriteFileBytes(dir / L"QuillVaren WrenfieldSafeguard\\Output", "a file, not a folder"));
    EXPECT_EQ(Run(L"-NOSFX"), RESULT_INIT_FAILED);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(RunSequenceTest, TheLogEndsWithTheExitCode) {
    EXPECT_EQ(Run(L"-NOSFX -DIRECTCLOSE"), RESULT_SUCCESS);
    const std::string log = ReadFileBytes(dir / L"QuillVaren WrenfieldSafeguard\\Tidewell.log");
    EXPECT_NE(log.find("[.] Finished with exit code = 0[tidewellwrap/app/TidewellWrap.cpp("), std::string::npos) << log;
}

}  // namespace
