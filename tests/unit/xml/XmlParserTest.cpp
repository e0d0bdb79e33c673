/*
 * Feeds documents to XmlParser and compares the callbacks it makes with the expected ones, on good
 * input and on input that fails part way. MemoryProvider serves a string in blocks and can fail a
 * chosen read, while the tests of missing and truncated files use the real file provider.
 * EventRecorder turns each callback into a string, so a whole parse is compared as one list, order
 * included. DocumentTypeLine is tested apart from the parser, on text alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/LogText.h"
#include "support/TempDir.h"
#include "xml/XmlParser.h"

namespace {

// Serves a byte string in blocks; can fail a given read.
class MemoryProvider : public IXmlBufferProvider {
public:
    explicit MemoryProvider(std::string bytes, int failRead = 0) : m_bytes(std::move(bytes)), m_failRead(failRead) {}
    bool OpenBuffer() override {
        opened = true;
        return true;
    }
    int ReadBuffer(void* buffer, DWORD size, DWORD* read) override {
        // Reads are counted from 1, so the default failRead of 0 matches none of them.
        if (++reads == m_failRead) return 0;
        // At the end of the string n is 0: the call still succeeds and reports no bytes, which is
        // how the end differs from a failure.
        const size_t n = std::min<size_t>(size, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        *read = static_cast<DWORD>(n);
        return 1;
    }
    void CloseBuffer() override { closed = true; }

    // Public, so that a test can check that the parser closes the provider after a failed parse
    // too.
    bool opened = false;
    bool closed = false;
    int reads = 0;

private:
    std::string m_bytes;
    size_t m_pos = 0;
    int m_failRead;
};

// Writes each callback as one event: "<name", "'text'", ">name".
class EventRecorder : public IXmlOutput {
public:
    std::vector<std::wstring> events;
    std::wstring stopAt;  // StartElement of this name stops the parse

    int StartElement(const XML_Char* name, const XML_Char** attributes) override {
        std::wstring e = L"<" + std::wstring(name);
        // Names and values alternate and a null pointer ends the array, hence the step of two.
        for (const XML_Char** a = attributes; a && *a; a += 2) e += L" " + std::wstring(a[0]) + L"=" + a[1];
        events.push_back(e);
        // The event is stored before the stop, so the stopping element is still the last one in
        // the list.
        return stopAt == name ? 0 : 1;
    }
    void EndElement(const XML_Char* name) override { events.push_back(L">" + std::wstring(name)); }
    void CharacterData(const XML_Char* text, int length) override {
        events.push_back(L"'" + std::wstring(text, static_cast<size_t>(length)) + L"'");
    }
};

std::vector<std::wstring> Events(std::initializer_list<const wchar_t*> list) {
    return std::vector<std::wstring>(list.begin(), list.end());
}

}  // namespace

// Each end tag is preceded by exactly one text event, even an empty one. An element with children
// reports empty text: in <r>x<c>y</c>z</r> both x and z are dropped, and so is the white space
// used for indenting.
TEST(XmlParser, DeliversEachElementsTextOnceAtItsEnd) {
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::wstring> events;
    } cases[] = {
        {"one empty element", "<a/>", Events({L"<a", L"''", L">a"})},
        {"text, child, text", "<r>x<c>y</c>z</r>", Events({L"<r", L"<c", L"'y'", L">c", L"''", L">r"})},
        {"white space between elements", "<r>\r\n\t<a>1</a>\r\n\t<b>2</b>\r\n</r>\r\n",
         Events({L"<r", L"<a", L"'1'", L">a", L"<b", L"'2'", L">b", L"''", L">r"})},
        {"entities decoded", "<a>&lt;&amp;&gt;&quot;&apos;&#x41;</a>", Events({L"<a", L"'<&>\"'A'", L">a"})},
        {"escaped reference stays text", "<a>&amp;#x1;</a>", Events({L"<a", L"'&#x1;'", L">a"})},
        {"line ends normalised", "<a>1\r\n2\r3</a>", Events({L"<a", L"'1\n2\n3'", L">a"})},
        {"attributes passed", "<a k=\"v\"/>", Events({L"<a k=v", L"''", L">a"})},
        {"UTF-8 text", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>", Events({L"<a", L"'\xE9\x20AC\xD83D\xDE00'", L">a"})},
        {"UTF-16 with byte-order mark", std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18),
         Events({L"<a", L"'\xE9'", L">a"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryProvider provider(c.document);
        EventRecorder output;
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 1);
        EXPECT_EQ(output.events, c.events);
        EXPECT_TRUE(provider.closed);
    }
}

TEST(XmlParser, ReadsAcrossBlockBoundaries) {
    // Text that straddles the 4,096-byte blocks arrives in one piece; a document of exactly
    // two blocks ends with an empty final block.
    for (size_t size : {kXmlReadBlockSize * 2, kXmlReadBlockSize * 2 + 1, kXmlReadBlockSize * 3 - 5}) {
        SCOPED_TRACE(size);
        const std::string head = "<r><t>", tail = "</t></r>";
        const std::string text(size - head.size() - tail.size(), 'x');
        MemoryProvider provider(head + text + tail);
        EventRecorder output;
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 1);
        // The events are <r, <t, the text, >t, the empty text of r and >r. The assertion is fatal
        // because the next line reads the third one.
        ASSERT_EQ(output.events.size(), 6u);
        EXPECT_EQ(output.events[2], L"'" + std::wstring(text.begin(), text.end()) + L"'");
        // A block that is not full ends the reading. All three sizes take 3 reads: 8192 / 4096 +
        // 1, where the third is empty, 8193 with one byte left over, and 12283 with a third block
        // five bytes short.
        EXPECT_EQ(provider.reads, static_cast<int>(size / kXmlReadBlockSize) + 1);
    }
}

TEST(XmlParser, FailuresReturnZeroAndKeepTheCallbacksMade) {
    {
        SCOPED_TRACE("missing file: no log line");
        TempDir dir(L"xp");
        LogCapture log;
        DefaultXmlBufferProvider provider(dir / L"missing.xml");
        EventRecorder output;
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 0);
        EXPECT_TRUE(output.events.empty());
        // A file that cannot be opened is reported by the return value alone.
        EXPECT_EQ(CountLines(log, "XmlParser::Read()"), 0u);
    }
    {
        SCOPED_TRACE("truncated document: one error line");
        TempDir dir(L"xp");
        ASSERT_TRUE(WriteFileBytes(dir / L"cut.xml", "<r><a>1</a><b>2"));
        LogCapture log;
        DefaultXmlBufferProvider provider(dir / L"cut.xml");
        EventRecorder output;
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 0);
        // The 2 was read but is missing here, because text is handed over only at the end tag,
        // which never comes.
        EXPECT_EQ(output.events, Events({L"<r", L"<a", L"'1'", L">a", L"<b"}));
        EXPECT_EQ(CountLines(log, "XmlParser::Read() Error: 0x"), 1u);
    }
    {
        SCOPED_TRACE("a callback stops the parse");
        LogCapture log;
        MemoryProvider provider("<r><a>1</a><stop/><b>2</b></r>");
        EventRecorder output;
        output.stopAt = L"stop";
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 0);
        // After the refused start neither the text nor the end of stop is delivered, and b is not
        // reached.
        EXPECT_EQ(output.events, Events({L"<r", L"<a", L"'1'", L">a", L"<stop"}));
        EXPECT_EQ(CountLines(log, "XmlParser::Read() Error: 0x23"), 1u);  // aborted
        EXPECT_TRUE(provider.closed);
    }
    {
        SCOPED_TRACE("a read error in the middle");
        LogCapture log;
        // The text of b alone fills a block, so the first read ends inside it and the second,
        // which fails, is needed to finish it.
        std::string doc = "<r><a>1</a><b>" + std::string(kXmlReadBlockSize, 'y') + "</b></r>";
        MemoryProvider provider(doc, 2);
        EventRecorder output;
        XmlParser parser;
        EXPECT_EQ(parser.Read(provider, output), 0);
        EXPECT_EQ(output.events, Events({L"<r", L"<a", L"'1'", L">a", L"<b"}));
        EXPECT_TRUE(Logged(log, "XmlParser::Read() ReadBuffer() failed"));
        EXPECT_TRUE(provider.closed);
    }
}

// The result is the line where the declaration starts, counted from 1, or 0 if there is none. Two
// line ends before it give 3, as in the case with the two-line comment. Declaration text inside a
// comment does not count, and an error in the markup ends the search, so a declaration after it
// gives 0.
TEST(DocumentTypeLine, FindsTheDeclarationBeforeAnythingInItIsRead) {
    struct Case {
        const char* what;
        std::string text;
        unsigned long line;
    };
    const Case cases[] = {
        {"none", "<?xml version=\"1.0\"?>\n<Config><Root>a</Root></Config>", 0},
        {"internal subset with an entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Config [<!ENTITY r \"QuillVaren WrenfieldSafeguard\">]>\n"
         "<Config><Root>&r;</Root></Config>",
         2},
        {"external entity", "<!DOCTYPE Config [\n<!ENTITY x SYSTEM \"file:///etc/hostname\">\n]>\n<Config>&x;</Config>", 1},
        {"external subset only", "\n\n<!DOCTYPE Config SYSTEM \"http://127.0.0.1:9/wren.dtd\"><Config/>", 3},
        {"default attribute values", "<!-- first\nsecond -->\n<!DOCTYPE Config [<!ATTLIST Plugin enable CDATA \"true\">]>"
                                     "<Config/>",
         3},
        {"after a megabyte of comment",
         "<!--" + std::string(1 << 20, 'c') + "-->\n<!DOCTYPE Config><Config/>", 2},
        {"declaration text inside a comment", "<!-- <!DOCTYPE Config> -->\n<Config/>", 0},
        {"not well-formed before it", "<Config></Rot>\n<!DOCTYPE Config><Config/>", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DocumentTypeLine(c.text), c.line);
    }
}
