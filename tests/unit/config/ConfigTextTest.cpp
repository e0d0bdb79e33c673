// The boolean and integer text rules of the run configuration.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "config/ConfigText.h"

namespace {

// Checks the rules that turn configuration text into booleans, integers and trees, using tables of
// texts and XML given as string literals. A boolean leaves its default only for the exact opposite
// word, and an integer must fill the whole text apart from blanks around it. The tree tests first
// parse XML with ParseXml and then read values by path, where the first element of a name decides.
// Failed parsing must leave the caller's value or tree as it was.
struct BoolCase {
    const wchar_t* text;
    bool defaultValue;
    bool expected;
};

TEST(ConfigBool, OnlyTheExactOppositeOfTheDefaultFlipsIt) {
    const BoolCase cases[] = {
        {L"true", false, true},   {L"True", false, false}, {L"TRUE", false, false},
        {L"", false, false},      {L" true", false, false}, {L"1", false, false},
        {L"yes", false, false},   {L"false", false, false},
        {L"false", true, false},  {L"False", true, true},  {L"FALSE", true, true},
        {L"", true, true},        {L"0", true, true},      {L"false ", true, true},
        {L"true", true, true},
    };
    for (const BoolCase& c : cases)
        EXPECT_EQ(ConfigText::BoolFromText(c.text, c.defaultValue), c.expected)
            << "text [" << std::string(c.text, c.text + wcslen(c.text)) << "] default " << c.defaultValue;
}

struct IntCase {
    const wchar_t* text;
    bool valid;
    int value;
};

// The edges are those of a 32-bit int: 2147483647 and -2147483648 pass, one step beyond either
// fails. A sign must touch its digits, so "- 5" is refused while "+21" is 21.
TEST(ConfigInt, SignedDecimalWithBlanksAroundElseNotAnInteger) {
    const IntCase cases[] = {
        {L"21", true, 21},
        {L"  21 ", true, 21},
        {L"\t21\r\n", true, 21},
        {L"+21", true, 21},
        {L"-1", true, -1},
        {L"007", true, 7},
        {L"0", true, 0},
        {L"2147483647", true, 2147483647},
        {L"-2147483648", true, -2147483647 - 1},
        {L"2147483648", false, 0},
        {L"-2147483649", false, 0},
        {L"4294967295", false, 0},
        {L"99999999999999999999", false, 0},
        {L"", false, 0},
        {L"   ", false, 0},
        {L"-", false, 0},
        {L"+", false, 0},
        {L"21a", false, 0},
        {L"0x15", false, 0},
        {L"1 2", false, 0},
        {L"- 5", false, 0},
        {L"5.0", false, 0},
        {L"\xA0" L"5", false, 0},  // a widened byte above 127 is not a blank
    };
    for (const IntCase& c : cases) {
        // Starts from a number that no case expects, so both a write on failure and a missing
        // write on success show up.
        int value = 12345;
        const bool valid = ConfigText::ParseInt(c.text, value);
        // Narrows character by character for the failure message only; the parser gets the wide
        // text.
        const std::string shown(c.text, c.text + wcslen(c.text));
        EXPECT_EQ(valid, c.valid) << "[" << shown << "]";
        EXPECT_EQ(value, valid ? c.value : 12345) << "an invalid text must not touch the value [" << shown << "]";
    }
}

// A path goes down through the first child of each name and never turns back to try a later
// sibling.
TEST(ConfigTree, FirstOccurrenceInDocumentOrderWins) {
    ConfigText::Tree tree;
    ASSERT_TRUE(ConfigText::ParseXml(
        "<Config><B>x</B><A><C>first</C></A><A><C>second</C><D>only-in-second</D></A>"
        "<B>y</B><E k='1' k2='2'/><E k='3'/></Config>",
        tree));
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/A/C"), L"first");
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/B"), L"x");
    // Only the first A is looked at, even when the later one has the value.
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/A/D"), L"");
    // Attributes sit under a child node named <xmlattr>. The second E has k='3', but the first E
    // answers with 1.
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/E/<xmlattr>/k"), L"1");
    EXPECT_EQ(ConfigText::ReadInt(tree, L"Config/E/<xmlattr>/k2"), 2);
    // A missing node reads as 0, the same as a text that is not an integer.
    EXPECT_EQ(ConfigText::ReadInt(tree, L"Config/Missing"), 0);
}

// In element text, runs of blanks, tabs and line ends shrink to one blank and the ends are cut.
// Attribute values keep their blanks, and entities are decoded.
TEST(ConfigTree, TextIsTrimmedAndCollapsedAttributesAreNot) {
    ConfigText::Tree tree;
    ASSERT_TRUE(ConfigText::ParseXml("<Config><T a='  two  blanks '>\n\t one \n  two\t\tthree  </T>"
                                     "<U>a &amp; b &lt;c&gt; &quot;d&quot;</U><!-- x --><V><!-- c -->v</V></Config>",
                                     tree));
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/T"), L"one two three");
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/T/<xmlattr>/a"), L"  two  blanks ");
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/U"), L"a & b <c> \"d\"");
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/V"), L"v");
    // Comments leave no node in the tree, so one placed before the text of V does not hide that
    // text.
    EXPECT_EQ(ConfigText::FindFirst(tree, L"Config/<xmlcomment>"), nullptr);
}

// The two bytes C3 A9 become two characters, not one accented letter. FF and 80 cannot occur like
// this in UTF-8 and still parse, so ParseXml itself does not check the encoding.
TEST(ConfigTree, BytesAboveAsciiBecomeOneCharacterEach) {
    ConfigText::Tree tree;
    ASSERT_TRUE(ConfigText::ParseXml("<Config><C>caf\xC3\xA9 \xFF\x80</C><N n='\xE9t\xE9'/></Config>", tree));
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/C"), std::wstring(L"caf\x00C3\x00A9 \x00FF\x0080"));
    EXPECT_EQ(ConfigText::ReadText(tree, L"Config/N/<xmlattr>/n"), std::wstring(L"\x00E9t\x00E9"));
}

TEST(ConfigTree, MalformedTextFailsAndLeavesTheTreeAlone) {
    ConfigText::Tree tree;
    ASSERT_TRUE(ConfigText::ParseXml("<Config><Root>kept</Root></Config>", tree));
    const char* const bad[] = {
        "<Config><Root>x</Root>",               // missing end tag
        "<Config><Root>x</Config>",             // crossed tags
        "<Config><Root>x</Ro",                  // truncated
        "<Config a='1></Config>",               // open attribute
        "",                                     // nothing at all
        "  \r\n ",                              // white space only
        "<?xml version='1.0'?><!-- c -->",      // no element
    };
    // The same tree goes through every bad text, so a partial overwrite in one round would show at
    // once in the read that follows.
    for (const char* text : bad) {
        EXPECT_FALSE(ConfigText::ParseXml(text, tree)) << text;
        EXPECT_EQ(ConfigText::ReadText(tree, L"Config/Root"), L"kept") << text;
    }
}

}  // namespace
