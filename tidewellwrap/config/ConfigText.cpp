#include "config/ConfigText.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <climits>
#include <exception>
#include <sstream>

namespace ConfigText {

namespace {

// The C locale's blanks only: a widened byte above 127 is never white space.
bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

bool ParseXml(const std::string& bytes, Tree& tree) {
    // The configuration is plain ASCII; anything above it is taken byte for byte rather
    // than decoded. (LoadConfig has Expat refuse bytes the document's encoding does not allow
    // before this reader sees them.)
    std::wstring wide(bytes.size(), L'\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    try {
        std::wistringstream stream(wide);
        Tree parsed;
        boost::property_tree::read_xml(stream, parsed,
                                       boost::property_tree::xml_parser::no_comments |
                                           boost::property_tree::xml_parser::trim_whitespace);
        // The reader accepts a text without any element; it is no XML document all the same.
        if (parsed.empty()) return false;
        tree.swap(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const Tree* FindFirst(const Tree& tree, const std::wstring& path) {
    const Tree* node = &tree;
    size_t start = 0;
    while (node) {
        const size_t slash = path.find(L'/', start);
        const std::wstring name = path.substr(start, slash == std::wstring::npos ? slash : slash - start);
        const Tree* found = nullptr;
        // Walk in document order: the tree's own lookup does not promise the first duplicate.
        for (const auto& child : *node) {
            if (child.first == name) {
                found = &child.second;
                break;
            }
        }
        node = found;
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    return node;
}

std::wstring ReadText(const Tree& tree, const std::wstring& path) {
    const Tree* node = FindFirst(tree, path);
    return node ? node->data() : std::wstring();
}

bool BoolFromText(const std::wstring& text, bool defaultValue) {
    return defaultValue ? text != L"false" : text == L"true";
}

bool ReadBool(const Tree& tree, const std::wstring& path, bool defaultValue) {
    return BoolFromText(ReadText(tree, path), defaultValue);
}

bool ParseInt(const std::wstring& text, int& value) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    const size_t digitsStart = i;
    long long magnitude = 0;
    for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - L'0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == digitsStart) return false;
    while (i < n && IsBlank(text[i])) ++i;
    if (i != n) return false;
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
    value = static_cast<int>(signedValue);
    return true;
}

int ReadInt(const Tree& tree, const std::wstring& path) {
    int value = 0;
    return ParseInt(ReadText(tree, path), value) ? value : 0;
}

}  // namespace ConfigText
