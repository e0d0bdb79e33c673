/*
 * Checks that file writing is forbidden only when commonsetting.dat in the current directory has a
 * NoFileWriting element directly below the root whose text is "true" in any letter case. A
 * missing, damaged or differently worded file allows writing. One test runs a table of file
 * contents, each in a new folder; the other changes a single file between calls to show that no
 * answer is kept.
 */
#include <gtest/gtest.h>

#include "proxy/CommonSetting.h"
#include "support/TempDir.h"

namespace {

struct SettingCase {
    const char* name;
    const char* file;  // nullptr: no file at all
    bool allowed;
};

const SettingCase kCases[] = {
    {"no file", nullptr, true},
    {"lower case", "<s><NoFileWriting>true</NoFileWriting></s>", false},
    {"upper case", "<s><NoFileWriting>TRUE</NoFileWriting></s>", false},
    {"mixed case, other root, other keys", "<?xml version=\"1.0\"?>\r\n<Cfg>\r\n\t<A>1</A>\r\n"
                                           "\t<NoFileWriting>True</NoFileWriting>\r\n</Cfg>\r\n", false},
    {"blank in front", "<s><NoFileWriting> true</NoFileWriting></s>", true},
    {"yes", "<s><NoFileWriting>yes</NoFileWriting></s>", true},
    {"one", "<s><NoFileWriting>1</NoFileWriting></s>", true},
    {"false", "<s><NoFileWriting>false</NoFileWriting></s>", true},
    {"empty value", "<s><NoFileWriting/></s>", true},
    {"key in lower case", "<s><nofilewriting>true</nofilewriting></s>", true},
    {"key nested below a child", "<s><Group><NoFileWriting>true</NoFileWriting></Group></s>", true},
    {"damaged after the key", "<s><NoFileWriting>true</NoFileWriting><broken></s>", true},
    {"not XML", "NoFileWriting=true", true},
    {"later element wins", "<s><NoFileWriting>true</NoFileWriting><NoFileWriting>no</NoFileWriting></s>", true},
};

}  // namespace

TEST(IsFileWritingAllowed, FollowsNoFileWritingInTheCurrentDirectory) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps the file of one row from answering for the next, which
        // matters for a row that writes none.
        TempDir dir(L"cs");
        if (c.file) {
            ASSERT_TRUE(WriteFileBytes(dir / L"commonsetting.dat", c.file));
        }
        // Declared after dir and therefore destroyed first: Windows does not remove a folder that
        // is still the current directory of a process.
        ScopedCurrentDir cwd(dir.Path());
        EXPECT_EQ(IsFileWritingAllowed(), c.allowed);
    }
}

TEST(IsFileWritingAllowed, ReadsTheFileAfreshOnEveryCall) {
    TempDir dir(L"cs");
    ScopedCurrentDir cwd(dir.Path());
    EXPECT_TRUE(IsFileWritingAllowed());
    ASSERT_TRUE(WriteFileBytes(dir / L"commonsetting.dat", "<s><NoFileWriting>true</NoFileWriting></s>"));
    EXPECT_FALSE(IsFileWritingAllowed());
    ASSERT_TRUE(WriteFileBytes(dir / L"commonsetting.dat", "<s><NoFileWriting>false</NoFileWriting></s>"));
    EXPECT_TRUE(IsFileWritingAllowed());
}
