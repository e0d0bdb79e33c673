#pragma once
// Streaming XML reader over Expat (UTF-16 build): the input is fed block by block and each
// element's text is handed over once, when the element ends.
#include <expat.h>

#include <string>
#include <type_traits>

#include "xml/XmlBufferProvider.h"

static_assert(std::is_same<XML_Char, wchar_t>::value, "Expat must be built with wchar_t characters");

constexpr unsigned kXmlReadBlockSize = 4096;

// Reader callbacks. Names and text are UTF-16; attributes are Expat's null-terminated
// name/value array.
class IXmlOutput {
public:
    virtual ~IXmlOutput() = default;
    // 0 stops the parse.
    virtual int StartElement(const XML_Char* name, const XML_Char** attributes) = 0;
    virtual void EndElement(const XML_Char* name) = 0;
    virtual void CharacterData(const XML_Char* text, int length) = 0;
};

class XmlParser {
public:
    XmlParser() = default;
    ~XmlParser();
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // 1 when the whole document was read; 0 when the input cannot be opened or read, the
    // document is not well-formed, or a callback stopped the parse. Callbacks already made
    // stay made.
    [[nodiscard]] int Read(IXmlBufferProvider& provider, IXmlOutput& output);

private:
    static void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL OnEndElement(void* userData, const XML_Char* name);
    static void XMLCALL OnCharacterData(void* userData, const XML_Char* text, int length);
    void Abort();

    XML_Parser m_parser = nullptr;
    IXmlOutput* m_pOutput = nullptr;
    std::wstring m_wsCurrentName;  // element whose text is being collected; empty when none
    std::wstring m_wsText;
    bool m_bStopped = false;       // the output asked to stop, or a callback threw
};

// True when the bytes are one well-formed XML document as this reader sees it: Expat with no
// forced encoding (the declaration or byte-order mark decides, UTF-8 otherwise). A document
// that is not logs the reader's "XmlParser::Read() Error" line.
[[nodiscard]] bool IsWellFormedXml(const std::string& bytes);

// The line of the document type declaration (<!DOCTYPE ...>) of an XML text, 0 when it has
// none. The parse stops there: nothing of an internal subset, entity or external reference is
// read, and nothing is fetched.
[[nodiscard]] unsigned long DocumentTypeLine(const std::string& bytes);

// Reads one file through a Provider made for its path; the subclass receives the callbacks.
template <typename Provider>
class XmlReader : public IXmlOutput {
public:
    [[nodiscard]] int Read(const std::wstring& path) {
        m_wsPath = path;
        Provider provider(path);
        XmlParser parser;
        return parser.Read(provider, *this);
    }

protected:
    std::wstring m_wsPath;
};
