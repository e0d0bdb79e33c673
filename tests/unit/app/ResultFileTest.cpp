// Result.txt, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "app/ResultFile.h"
#include "foundation/FileUtility.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

// UTF-16LE bytes of an ASCII text.
std::string Utf16(const std::string& text) {
    std::string bytes;
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

TEST(ResultValueText, OneIsRebootAnyFailureIsMinusOneTheRestIsZero) {
    const struct {
        uint32_t code;
        const wchar_t* text;
    } cases[] = {
        {0, L"0"},          {1, L"1"},          {2, L"0"},          {0x7FFFFFFF, L"0"},
        {0x80000000, L"-1"}, {0x80030000, L"-1"}, {0x80040001, L"-1"}, {0xFFFFFFFF, L"-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResultValueText(c.code), c.text) << std::hex << c.code;
}

TEST(WriteResultFile, WritesTheExactBytesAndReplacesAnEarlierFile) {
    TempDir dir;
    ScopedCurrentDir inDir(dir.Path());
    const std::wstring archive = L"QuillVaren WrenfieldSafeguard\\Output\\2024.03.02-1405.09_GUID.zip";
    const std::string fullPath = WideToAnsi(GetCurrentDir()) + "\\" + WideToAnsi(archive);

    const struct {
        uint32_t code;
        const char* value;
    } cases[] = {{0, "0"}, {1, "1"}, {0x80030000, "-1"}};
    // A longer file from an earlier run must not leave a tail behind.
    ASSERT_TRUE(WriteFileBytes(dir / L"Result.txt", std::string(4096, 'x')));
    for (const auto& c : cases) {
        WriteResultFile(archive, c.code);
        const std::string expected = std::string("\xFF\xFE", 2) +
                                     Utf16("OutputResultPath=" + fullPath + "\nOutputResultValue=" + c.value + "\n");
        EXPECT_EQ(ReadFileBytes(dir / L"Result.txt"), expected) << c.value;
    }
}

TEST(BuildResultText, DriveRootGivesADoubledBackslash) {
    EXPECT_EQ(BuildResultText(L"C:\\", L"QuillVaren WrenfieldSafeguard\\Output\\a.zip", 0),
              L"OutputResultPath=C:\\\\QuillVaren WrenfieldSafeguard\\Output\\a.zip\nOutputResultValue=0\n");
}

TEST(WriteResultFile, AFileThatCannotBeCreatedIsLogged) {
    TempDir dir;
    ScopedCurrentDir inDir(dir.Path());
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"Result.txt", false));  // a folder in the way
    LogCapture log;
    WriteResultFile(L"x.zip", 0);
    EXPECT_TRUE(Logged(log, "Failed 5 writing Toolbox result " + WideToAnsi(dir / L"Result.txt") + "[")) << log.Text();
}

}  // namespace
