// The DER writer of the archive's envelope: length octets at every size class, INTEGER sign
// rules, object identifiers, and the order DER gives a SET OF.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "seal/DerWriter.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

TEST(DerLength, ShortFormBelow128AndLongFormWithoutLeadingZeros) {
    const struct {
        uint64_t length;
        const char* octets;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "81 80"},
        {255, "81 FF"},
        {256, "82 01 00"},
        {65535, "82 FF FF"},
        {65536, "83 01 00 00"},
        {0xFFFFFF, "83 FF FF FF"},
        {0x1000000, "84 01 00 00 00"},
        {0xFFFFFFFFull, "84 FF FF FF FF"},
        {0x100000000ull, "85 01 00 00 00 00"},  // an archive above 4 GB
        {UINT64_MAX, "88 FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(Der::Length(c.length)), c.octets) << c.length;
}

TEST(DerElement, HeaderCountsTheTailThatIsWrittenLater) {
    EXPECT_EQ(Hex(Der::Element(Der::kOctetString, "ab")), "04 02 61 62");
    EXPECT_EQ(Hex(Der::Element(Der::kSequence, "")), "30 00");
    EXPECT_EQ(Hex(Der::Header(Der::ContextPrimitive(0), 300)), "80 82 01 2C");
    // 120 octets in hand and 10 to come: the length crosses into the long form.
    const std::string head(120, 'x');
    const std::string element = Der::ElementWithTail(Der::kSequence, head, 10);
    EXPECT_EQ(Hex(element.substr(0, 3)), "30 81 82");
    EXPECT_EQ(element.size(), 3u + head.size());
    EXPECT_EQ(Hex(Der::Null()), "05 00");
    EXPECT_EQ(Der::ContextConstructed(0), 0xA0);
}

TEST(DerInteger, KeepsTheNumberPositiveAndMinimal) {
    const struct {
        std::string bigEndian;
        const char* encoding;
    } cases[] = {
        {"", "02 01 00"},
        {std::string("\0", 1), "02 01 00"},
        {std::string("\0\0\0", 3), "02 01 00"},
        {"\x01", "02 01 01"},
        {"\x7F", "02 01 7F"},
        {"\x80", "02 02 00 80"},                                // top bit set: a zero octet first
        {std::string("\0\x80", 2), "02 02 00 80"},              // already there: not doubled
        {std::string("\0\0\x7F\xFF", 4), "02 02 7F FF"},        // redundant zeros dropped
        {"\xFF\xFF", "02 03 00 FF FF"},
        {std::string("\x01\0", 2), "02 02 01 00"},              // trailing zeros are value
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(Der::UnsignedInteger(c.bigEndian)), c.encoding) << Hex(c.bigEndian);
    // A 20-octet serial number with the top bit set: 21 content octets.
    const std::string serial(20, '\xC3');
    const std::string encoded = Der::UnsignedInteger(serial);
    EXPECT_EQ(Hex(encoded.substr(0, 3)), "02 15 00");
    EXPECT_EQ(encoded.size(), 23u);

    EXPECT_EQ(Hex(Der::SmallInteger(0)), "02 01 00");
    EXPECT_EQ(Hex(Der::SmallInteger(128)), "02 02 00 80");
    EXPECT_EQ(Hex(Der::SmallInteger(0x12345678)), "02 04 12 34 56 78");
}

TEST(DerObjectIdentifier, EncodesTheEnvelopesIdentifiersAndLargeArcs) {
    const struct {
        const char* dotted;
        const char* encoding;
    } cases[] = {
        {"1.2.840.113549.1.7.3", "06 09 2A 86 48 86 F7 0D 01 07 03"},  // id-envelopedData
        {"1.2.840.113549.1.7.1", "06 09 2A 86 48 86 F7 0D 01 07 01"},  // id-data
        {"1.2.840.113549.1.1.1", "06 09 2A 86 48 86 F7 0D 01 01 01"},  // rsaEncryption
        {"2.16.840.1.101.3.4.1.42", "06 09 60 86 48 01 65 03 04 01 2A"},  // aes256-CBC
        {"0.0", "06 01 00"},
        {"1.39", "06 01 4F"},
        {"2.999.3", "06 03 88 37 03"},  // under arc 2 the second arc may exceed 39
        {"1.2.127.128.16383.16384", "06 09 2A 7F 81 00 FF 7F 81 80 00"},
        {"1.2.18446744073709551615", "06 0B 2A 81 FF FF FF FF FF FF FF FF 7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(Der::ObjectIdentifier(c.dotted)), c.encoding) << c.dotted;

    for (const char* bad : {"", "1", "3.1", "1.40", "0.40", "1..2", ".1.2", "1.2.", "1.2.a", "1.-2",
                            "1.2.18446744073709551616", "1 .2"})
        EXPECT_EQ(Der::ObjectIdentifier(bad), "") << bad;
}

TEST(DerSetOf, SortsTheEncodingsAsDerDemands) {
    // Sorted as unsigned octet strings, whatever order they came in.
    EXPECT_EQ(Hex(Der::SetOf({"\x02\x01\x05", "\x02\x01\x03"})), "31 06 02 01 03 02 01 05");
    EXPECT_EQ(Hex(Der::SetOf({"\x04\x01\x80", "\x04\x01\x7F"})), "31 06 04 01 7F 04 01 80");
    EXPECT_EQ(Hex(Der::SetOf({"\x30\x02\x01\x01", "\x30\x01\x01"})), "31 07 30 01 01 30 02 01 01");
    EXPECT_EQ(Hex(Der::SetOf({})), "31 00");
}

}  // namespace
