#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogText.h"
#include "xml/XmlReport.h"

namespace {

// Records each chunk the report writes; can be told to fail. A failure sets the last-error value
// as a failed system call would; a success and the close clear it, so a report that read the
// error late would see 0.
struct Recorder {
    static std::vector<std::string> chunks;
    static std::wstring fileName;
    static bool failPreWrite;
    static int failWriteNumber;  // 1-based chunk that fails; 0: none
    static int closed;
    static void Reset() {
        chunks.clear();
        fileName.clear();
        failPreWrite = false;
        failWriteNumber = 0;
        closed = 0;
    }
};
std::vector<std::string> Recorder::chunks;
std::wstring Recorder::fileName;
bool Recorder::failPreWrite = false;
int Recorder::failWriteNumber = 0;
int Recorder::closed = 0;

class RecordingConsumer : public IXmlBufferConsumer {
public:
    explicit RecordingConsumer(const std::wstring& name) { Recorder::fileName = name; }
    bool PreWrite() override {
        ::SetLastError(Recorder::failPreWrite ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS);
        return !Recorder::failPreWrite;
    }
    int Write(const void* data, DWORD size, DWORD* written) override {
        if (++m_writes == Recorder::failWriteNumber) {
            ::SetLastError(ERROR_DISK_FULL);
            return 0;
        }
        ::SetLastError(ERROR_SUCCESS);
        Recorder::chunks.emplace_back(static_cast<const char*>(data), size);
        *written = size;
        return 1;
    }
    void CloseBuffer() override {
        ::SetLastError(ERROR_SUCCESS);
        ++Recorder::closed;
    }

private:
    int m_writes = 0;
};

// Writes the lines given as data: "+name" opens, "-" closes, "name=text" writes an element.
class ScriptReport : public XMLReport<RecordingConsumer> {
public:
    bool fail = false;
    int DoGenerateReport(const wchar_t*, void* data) override {
        for (const auto& step : *static_cast<std::vector<std::wstring>*>(data)) {
            if (step[0] == L'+') {
                m_Writer.StartElement(step.substr(1));
            } else if (step == L"-") {
                m_Writer.EndElement();
            } else {
                const size_t eq = step.find(L'=');
                m_Writer.WriteElement(step.substr(0, eq), step.substr(eq + 1));
            }
        }
        return fail ? 0 : 1;
    }
};

std::string Utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                          nullptr);
    return out;
}

std::string Joined() {
    std::string all;
    for (const auto& c : Recorder::chunks) all += c;
    return all;
}

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

}  // namespace

TEST(EscapeXmlText, ReplacesMarkupAndControlCharacters) {
    struct Case {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {L"plain text", L"plain text"},
        {L"<&>\"'", L"&lt;&amp;&gt;&quot;&apos;"},
        {L"a&amp;b", L"a&amp;amp;b"},
        {std::wstring(1, L'\x01'), L"&amp;#x1;"},
        {std::wstring(1, L'\0'), L"&amp;#x0;"},
        {L"x\x08y\x0B\x0C", L"x&amp;#x8;y&amp;#xb;&amp;#xc;"},
        {L"\x0E\x1F", L"&amp;#xe;&amp;#x1f;"},
        {L"\t\n\r", L"\t\n\r"},
        {L"\x20\x7F\xE9\x20AC\xD83D\xDE00", L"\x20\x7F\xE9\x20AC\xD83D\xDE00"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeXmlText(c.in), c.out);
}

TEST(IntToHexText, IsLowerCaseWithoutPrefixOrLeadingZeros) {
    EXPECT_EQ(IntToHexText(0), L"0");
    EXPECT_EQ(IntToHexText(0x1f), L"1f");
    EXPECT_EQ(IntToHexText(0x100), L"100");
    EXPECT_EQ(IntToHexText(0xFFFFFFFFu), L"ffffffff");
}

TEST(XMLReport, WritesDeclarationTabIndentationAndCrLf) {
    Recorder::Reset();
    LogCapture log;
    std::vector<std::wstring> script = {L"+Root", L"a=1", L"+Inner", L"b=", L"c=<x>", L"-", L"d=\x01", L"-"};
    ScriptReport report;
    ASSERT_EQ(report.GenerateReport(L"out.xml", &script), 1);
    EXPECT_EQ(Recorder::fileName, L"out.xml");
    EXPECT_EQ(Joined(), std::string(kDeclaration) +
                            "<Root>\r\n"
                            "\t<a>1</a>\r\n"
                            "\t<Inner>\r\n"
                            "\t\t<b></b>\r\n"
                            "\t\t<c>&lt;x&gt;</c>\r\n"
                            "\t</Inner>\r\n"
                            "\t<d>&amp;#x1;</d>\r\n"
                            "</Root>\r\n");
    EXPECT_EQ(Recorder::chunks.size(), 1u);
    EXPECT_EQ(Recorder::closed, 1);
    EXPECT_TRUE(Logged(log, "[I] GenerateReport() szFilename=out.xml"));
    EXPECT_TRUE(Logged(log, "[*] GenerateReport() __FW_XML_STR_BUFFER_SIZE_CEILING__ = 5000"));
    EXPECT_TRUE(Logged(log, "[O] GenerateReport()"));
}

TEST(XMLReport, StreamsALongDocumentInChunksThatJoinToTheOnePieceConversion) {
    Recorder::Reset();
    std::vector<std::wstring> script = {L"+Root"};
    std::wstring expected = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Root>\r\n";
    for (int i = 0; i < 400; ++i) {
        // Characters of one, two, three and four UTF-8 bytes, so a chunk boundary can never
        // split a character in the middle unnoticed.
        const std::wstring value = L"value " + std::to_wstring(i) + L" \xE9\x20AC\xD83D\xDE00 <&>";
        script.push_back(L"Key" + std::to_wstring(i) + L"=" + value);
        expected += L"\t<Key" + std::to_wstring(i) + L">" + EscapeXmlText(value) + L"</Key" +
                    std::to_wstring(i) + L">\r\n";
    }
    script.push_back(L"-");
    expected += L"</Root>\r\n";
    ASSERT_GT(expected.size(), 3u * kXmlStrBufferSizeCeiling);

    ScriptReport report;
    ASSERT_EQ(report.GenerateReport(L"long.xml", &script), 1);
    ASSERT_GE(Recorder::chunks.size(), 3u);
    EXPECT_EQ(Joined(), Utf8(expected));
    // Every chunk but the last went out as soon as the buffer passed the ceiling: it holds
    // more than the ceiling and less than the ceiling plus one line.
    for (size_t i = 0; i + 1 < Recorder::chunks.size(); ++i) {
        const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Recorder::chunks[i].data(),
                                                static_cast<int>(Recorder::chunks[i].size()), nullptr, 0);
        EXPECT_GT(chars, kXmlStrBufferSizeCeiling) << "chunk " << i;
        EXPECT_LT(chars, kXmlStrBufferSizeCeiling + 100) << "chunk " << i;
    }
}

TEST(XMLReport, FailuresEndTheReportWithZero) {
    std::vector<std::wstring> longScript = {L"+Root"};
    for (int i = 0; i < 500; ++i) longScript.push_back(L"Key" + std::to_wstring(i) + L"=some value text");
    longScript.push_back(L"-");
    std::vector<std::wstring> shortScript = {L"+Root", L"-"};

    {
        SCOPED_TRACE("consumer cannot open");
        Recorder::Reset();
        Recorder::failPreWrite = true;
        LogCapture log;
        ScriptReport report;
        EXPECT_EQ(report.GenerateReport(L"x", &shortScript), 0);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(Logged(log, "GenerateReport() m_pBufWriter->PreWrite() failed, Error=3[")) << log.Text();
        EXPECT_EQ(Recorder::closed, 0);
        EXPECT_TRUE(Recorder::chunks.empty());
    }
    {
        SCOPED_TRACE("body fails");
        Recorder::Reset();
        LogCapture log;
        ScriptReport report;
        report.fail = true;
        EXPECT_EQ(report.GenerateReport(L"x", &shortScript), 0);
        EXPECT_TRUE(Logged(log, "GenerateReport() DoGenerateReport() failed"));
        EXPECT_EQ(Recorder::closed, 1);
    }
    {
        SCOPED_TRACE("last chunk cannot be written");
        Recorder::Reset();
        Recorder::failWriteNumber = 1;
        LogCapture log;
        ScriptReport report;
        EXPECT_EQ(report.GenerateReport(L"x", &shortScript), 0);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_TRUE(Logged(log, "DoOutputToFile() m_pBufWriter->Write() failed, Error=112["));
        EXPECT_TRUE(Logged(log, "GenerateReport() DoOutputToFile() failed, Error=112[")) << log.Text();
        EXPECT_EQ(Recorder::closed, 1);
    }
    {
        // A chunk lost in the middle leaves a file with a hole: that is not a written report.
        SCOPED_TRACE("a middle chunk cannot be written");
        Recorder::Reset();
        Recorder::failWriteNumber = 2;
        LogCapture log;
        ScriptReport report;
        EXPECT_EQ(report.GenerateReport(L"x", &longScript), 0);
        // The later chunks went out and cleared the value: the lost chunk's error is still the one.
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_TRUE(Logged(log, "DoWrite() DoOutputToFile() failed, Error=112["));
        EXPECT_TRUE(Logged(log, "GenerateReport() DoOutputToFile() failed, Error=112[")) << log.Text();
        EXPECT_GE(Recorder::chunks.size(), 2u);  // the rest was still written
        EXPECT_EQ(Recorder::closed, 1);
    }
}
