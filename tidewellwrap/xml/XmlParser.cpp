/*
 * Drives Expat over a byte provider, passes elements to an output, and offers two checks on XML
 * held in memory. Read opens the provider, makes a new Expat parser and feeds it blocks; Expat
 * then calls the static callbacks from inside XML_Parse, with the XmlParser as user data. The
 * callbacks share the current element name, the collected text and the stop flag, which Read
 * resets before parsing. The well-formedness check reuses Read with an output that ignores
 * everything, while the document type search runs a parser of its own.
 */
#include "xml/XmlParser.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

XmlParser::~XmlParser() {
    if (m_parser) ::XML_ParserFree(m_parser);
}

int XmlParser::Read(IXmlBufferProvider& provider, IXmlOutput& output) {
    if (!provider.OpenBuffer()) return 0;
    ScopeExit closeProvider([&provider] { provider.CloseBuffer(); });

    m_pOutput = &output;
    m_wsCurrentName.clear();
    m_wsText.clear();
    // A flag left set by an earlier stopped read would make the callbacks ignore the whole next
    // document.
    m_bStopped = false;
    m_parser = ::XML_ParserCreate(nullptr);
    if (!m_parser) {
        COMMON_LOG(LOG_ERROR, "XmlParser::Read() Error: 0x%x", static_cast<unsigned>(XML_ERROR_NO_MEMORY));
        return 0;
    }
    ScopeExit freeParser([this] {
        ::XML_ParserFree(m_parser);
        // The destructor frees a non-null parser, so the pointer must not outlive this free.
        m_parser = nullptr;
    });
    ::XML_SetUserData(m_parser, this);
    ::XML_SetElementHandler(m_parser, &XmlParser::OnStartElement, &XmlParser::OnEndElement);
    ::XML_SetCharacterDataHandler(m_parser, &XmlParser::OnCharacterData);

    char block[kXmlReadBlockSize];
    bool last = false;
    while (!last) {
        std::memset(block, 0, sizeof(block));
        DWORD got = 0;
        if (!provider.ReadBuffer(block, sizeof(block), &got)) {
            // A document cut short by a read error is not a document that was read.
            COMMON_LOG(LOG_ERROR, "XmlParser::Read() ReadBuffer() failed, Error=%lu", ::GetLastError());
            return 0;
        }
        // A block that is not full marks the end of the input. A document of 8192 bytes takes
        // three reads, of 4096, 4096 and 0 bytes; the empty one still goes to Expat, which needs a
        // final call to detect an unfinished document.
        last = got < sizeof(block);
        // XML_Parse also returns an error after XML_StopParser, so a stop by the output or by a
        // throwing callback is logged and returned here just like malformed XML.
        if (::XML_Parse(m_parser, block, static_cast<int>(got), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            COMMON_LOG(LOG_ERROR, "XmlParser::Read() Error: 0x%x",
                       static_cast<unsigned>(::XML_GetErrorCode(m_parser)));
            return 0;
        }
    }
    return 1;
}

namespace {

// Takes every callback and keeps nothing: only the parse result counts.
class DiscardingXmlOutput : public IXmlOutput {
public:
    int StartElement(const XML_Char*, const XML_Char**) override { return 1; }
    void EndElement(const XML_Char*) override {}
    void CharacterData(const XML_Char*, int) override {}
};

}  // namespace

bool IsWellFormedXml(const std::string& bytes) {
    MemoryXmlBufferProvider provider(bytes.data(), bytes.size());
    DiscardingXmlOutput output;
    XmlParser parser;
    return parser.Read(provider, output) == 1;
}

namespace {

struct DoctypeSearch {
    XML_Parser parser = nullptr;
    unsigned long line = 0;
};

void XMLCALL OnStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* search = static_cast<DoctypeSearch*>(userData);
    // Expat counts lines from 1, which leaves 0 free to mean that no declaration was found.
    search->line = static_cast<unsigned long>(::XML_GetCurrentLineNumber(search->parser));
    ::XML_StopParser(search->parser, XML_FALSE);
}

}  // namespace

unsigned long DocumentTypeLine(const std::string& bytes) {
    DoctypeSearch search;
    search.parser = ::XML_ParserCreate(nullptr);
    if (!search.parser) return 0;
    ScopeExit freeParser([&search] { ::XML_ParserFree(search.parser); });
    ::XML_SetUserData(search.parser, &search);
    ::XML_SetStartDoctypeDeclHandler(search.parser, &OnStartDoctype);
    // Parameter entities (an external subset) are never parsed; the default says so already.
    ::XML_SetParamEntityParsing(search.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // A document that is not well-formed before any declaration has none; the well-formedness
    // check names it.
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; search.line == 0;) {
        const size_t piece = std::min(kPiece, bytes.size() - at);
        const bool last = at + piece == bytes.size();
        // The stop in OnStartDoctype makes XML_Parse return an error, so a found declaration
        // leaves the loop the same way as malformed text; only line tells the two apart.
        if (::XML_Parse(search.parser, bytes.data() + at, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE) !=
                XML_STATUS_OK ||
            last)
            break;
        at += piece;
    }
    return search.line;
}

void XmlParser::Abort() {
    m_bStopped = true;
    ::XML_StopParser(m_parser, XML_FALSE);
}

// No exception may cross Expat's C frames: a throwing callback stops the parse instead.

void XMLCALL XmlParser::OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<XmlParser*>(userData);
    if (self->m_bStopped) return;
    try {
        self->m_wsCurrentName = name;
        // Text collected for the parent so far is dropped here. When a holds x, then a child b
        // holding y, then z, the output gets y for b and empty text for a.
        self->m_wsText.clear();
        if (self->m_pOutput->StartElement(name, atts) == 0) {
            // Expat still reports the end of an empty-element tag after a stop: nothing more
            // reaches the output once it asked to stop.
            self->m_bStopped = true;
            ::XML_StopParser(self->m_parser, XML_FALSE);
        }
    } catch (const std::exception&) {
        self->Abort();
    }
}

void XMLCALL XmlParser::OnEndElement(void* userData, const XML_Char* name) {
    auto* self = static_cast<XmlParser*>(userData);
    if (self->m_bStopped) return;
    try {
        self->m_pOutput->CharacterData(self->m_wsText.c_str(), static_cast<int>(self->m_wsText.size()));
        self->m_pOutput->EndElement(name);
        self->m_wsCurrentName.clear();
        self->m_wsText.clear();
    } catch (const std::exception&) {
        self->Abort();
    }
}

void XMLCALL XmlParser::OnCharacterData(void* userData, const XML_Char* text, int length) {
    auto* self = static_cast<XmlParser*>(userData);
    // The name is empty once an element has ended, so text between a child's end and the next
    // start tag is ignored.
    if (self->m_bStopped || self->m_wsCurrentName.empty()) return;
    try {
        // Expat may deliver one run of text in several calls, so the pieces are joined until the
        // element ends.
        self->m_wsText.append(text, static_cast<size_t>(length));
    } catch (const std::exception&) {
        self->Abort();
    }
}
