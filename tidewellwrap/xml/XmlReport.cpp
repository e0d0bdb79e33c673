/*
 * Builds indented XML report text in a UTF-16 buffer, with helpers for escaping and for conversion
 * to UTF-8. Every line goes through WriteLine, which offers the buffer to the handler, if there is
 * one, and empties it once the handler accepts. Element names wait on a stack, so EndElement needs
 * no name.
 */
#include "xml/XmlReport.h"

std::wstring IntToHexText(unsigned value) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    wchar_t digits[sizeof(unsigned) * 2];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 0x1F gives f, 1 and then "1f". Testing
    // after the first digit makes 0 yield "0".
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::wstring text;
    while (n > 0) text.push_back(digits[--n]);
    return text;
}

std::wstring EscapeXmlText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)) {
            // XML 1.0 forbids these characters even as references, so the ampersand is escaped and
            // a reader sees the reference as plain text. Tab, line feed and carriage return pass
            // unchanged.
            out += L"&amp;#x";
            out += IntToHexText(c);
            out += L';';
            continue;
        }
        switch (c) {
            case L'<': out += L"&lt;"; break;
            case L'&': out += L"&amp;"; break;
            case L'>': out += L"&gt;"; break;
            case L'"': out += L"&quot;"; break;
            case L'\'': out += L"&apos;"; break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

XmlTextWriter::XmlTextWriter() { WriteLine(L"<?xml version=\"1.0\" encoding=\"utf-8\"?>"); }

void XmlTextWriter::WriteLine(const std::wstring& text) {
    m_wsBuffer.append(static_cast<size_t>(m_nDepth > 0 ? m_nDepth : 0), L'\t');
    m_wsBuffer += text;
    m_wsBuffer += L"\r\n";
    if (m_pHandler && m_pHandler->DoWrite(m_wsBuffer.size())) m_wsBuffer.clear();
}

void XmlTextWriter::StartElement(const std::wstring& name) {
    m_elements.push_back(name);
    WriteLine(L"<" + name + L">");
    ++m_nDepth;
}

void XmlTextWriter::WriteElement(const std::wstring& name, const std::wstring& text) {
    WriteLine(L"<" + name + L">" + EscapeXmlText(text) + L"</" + name + L">");
}

void XmlTextWriter::EndElement() {
    std::wstring name;
    if (!m_elements.empty()) {
        name = std::move(m_elements.back());
        m_elements.pop_back();
    }
    // The depth drops before writing so that the end tag lines up with its start tag.
    if (m_nDepth >= 1) --m_nDepth;
    WriteLine(L"</" + name + L">");
}

std::wstring XmlTextWriter::TakeBuffer() {
    // Copy and clear rather than move, so the buffer keeps its capacity between chunks.
    std::wstring taken(m_wsBuffer);
    m_wsBuffer.clear();
    return taken;
}

int XmlTextWriter::GetUtf8String(const std::wstring& text, char* out, int outSize) {
    if (text.empty()) return 0;
    // With a null out the size passed is 0, which makes the call return the number of bytes
    // needed. The explicit length means no terminator is written.
    return ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out,
                                 out ? outSize : 0, nullptr, nullptr);
}
