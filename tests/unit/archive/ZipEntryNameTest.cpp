// Entry names in the ANSI code page with the Unicode Path field beside them.
#include <gtest/gtest.h>

#include <string>

#include <zlib.h>

#include "archive/ZipEntryName.h"

namespace {

unsigned long Crc(const std::string& bytes) {
    return crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

// (stored name, UTF-8 name) read back from a Unicode Path field, checking its frame.
std::pair<unsigned long, std::string> ReadField(const std::string& field) {
    EXPECT_GE(field.size(), 9u);
    const auto byte = [&field](size_t i) { return static_cast<unsigned long>(static_cast<unsigned char>(field[i])); };
    EXPECT_EQ(byte(0) | byte(1) << 8, 0x7075u);
    EXPECT_EQ(byte(2) | byte(3) << 8, field.size() - 4);
    EXPECT_EQ(byte(4), 1u);
    return {byte(5) | byte(6) << 8 | byte(7) << 16 | byte(8) << 24, field.substr(9)};
}

TEST(ZipEntryName, NamesInTheirCodePagesAndReplacementsWhereTheyCannotBeHeld) {
    struct Case {
        const wchar_t* name;
        UINT codePage;
        std::string stored;
        bool replaced;
    };
    const Case cases[] = {
        {L"updater/Log/plain.log", 1252, "updater/Log/plain.log", false},
        {L"a/Pr\u00fcfung.log", 1252, "a/Pr\xfc" "fung.log", false},
        {L"a/\u0436\u0443\u0440\u043d\u0430\u043b.log", 1251, "a/\xe6\xf3\xf0\xed\xe0\xeb.log", false},
        {L"a/\u65e5\u672c.log", 932, "a/\x93\xfa\x96{.log", false},
        // Not in the code page: replaced, and no best fit ("\u0107" is not quietly "c").
        {L"a/\u0436\u0443\u0440\u043d\u0430\u043b.log", 1252, "a/______.log", true},
        {L"a/\u0107\u65e5.log", 1251, "a/__.log", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const ZipEntryName made = MakeZipEntryName(c.name, c.codePage);
        EXPECT_EQ(made.stored, c.stored);
        EXPECT_EQ(made.replaced, c.replaced);
        if (c.codePage == 1252 && !c.replaced && c.stored == "updater/Log/plain.log") {
            EXPECT_TRUE(made.extra.empty());  // plain ASCII carries no field
            continue;
        }
        EXPECT_EQ(ReadField(made.extra).first, Crc(made.stored));
    }
    // The field holds the true name in UTF-8, whatever the stored one lost.
    EXPECT_EQ(ReadField(MakeZipEntryName(L"a/Pr\u00fcfung.log", 1252).extra).second, "a/Pr\xc3\xbc" "fung.log");
    EXPECT_EQ(ReadField(MakeZipEntryName(L"a/\u65e5\u672c.log", 1252).extra).second, "a/\xe6\x97\xa5\xe6\x9c\xac.log");
}

}  // namespace
