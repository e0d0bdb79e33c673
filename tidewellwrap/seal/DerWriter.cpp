#include "seal/DerWriter.h"

#include <algorithm>

namespace Der {

Bytes Length(uint64_t length) {
    if (length < 0x80) return Bytes(1, static_cast<char>(length));
    Bytes octets;
    for (uint64_t rest = length; rest; rest >>= 8) octets.insert(octets.begin(), static_cast<char>(rest & 0xFF));
    return Bytes(1, static_cast<char>(0x80 | octets.size())) + octets;
}

Bytes Header(uint8_t tag, uint64_t length) { return Bytes(1, static_cast<char>(tag)) + Length(length); }

Bytes Element(uint8_t tag, const Bytes& content) { return Header(tag, content.size()) + content; }

Bytes ElementWithTail(uint8_t tag, const Bytes& head, uint64_t tailLength) {
    return Header(tag, head.size() + tailLength) + head;
}

Bytes UnsignedInteger(const Bytes& bigEndian) {
    size_t first = 0;
    while (first < bigEndian.size() && bigEndian[first] == '\0') ++first;
    Bytes content = bigEndian.substr(first);
    if (content.empty() || (static_cast<uint8_t>(content[0]) & 0x80)) content.insert(content.begin(), '\0');
    return Element(kInteger, content);
}

Bytes SmallInteger(uint32_t value) {
    Bytes bigEndian;
    for (int shift = 24; shift >= 0; shift -= 8) bigEndian += static_cast<char>((value >> shift) & 0xFF);
    return UnsignedInteger(bigEndian);
}

namespace {

// Base 128, most significant group first, the continuation bit on all but the last octet.
void AppendArc(Bytes& out, uint64_t arc) {
    Bytes groups(1, static_cast<char>(arc & 0x7F));
    for (arc >>= 7; arc; arc >>= 7) groups.insert(groups.begin(), static_cast<char>(0x80 | (arc & 0x7F)));
    out += groups;
}

bool ParseArcs(const std::string& dotted, std::vector<uint64_t>& arcs) {
    uint64_t arc = 0;
    bool digits = false;
    for (size_t i = 0; i <= dotted.size(); ++i) {
        if (i == dotted.size() || dotted[i] == '.') {
            if (!digits) return false;
            arcs.push_back(arc);
            arc = 0;
            digits = false;
        } else if (dotted[i] >= '0' && dotted[i] <= '9') {
            const unsigned digit = static_cast<unsigned>(dotted[i] - '0');
            if (arc > (UINT64_MAX - digit) / 10) return false;
            arc = arc * 10 + digit;
            digits = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

Bytes ObjectIdentifier(const std::string& dotted) {
    std::vector<uint64_t> arcs;
    if (!ParseArcs(dotted, arcs) || arcs.size() < 2 || arcs[0] > 2) return Bytes();
    if (arcs[0] < 2 && arcs[1] >= 40) return Bytes();
    if (arcs[1] > UINT64_MAX - 80) return Bytes();
    Bytes content;
    AppendArc(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) AppendArc(content, arcs[i]);
    return Element(kObjectIdentifier, content);
}

Bytes OctetString(const Bytes& content) { return Element(kOctetString, content); }

Bytes Null() { return Bytes("\x05\x00", 2); }

Bytes Sequence(const Bytes& content) { return Element(kSequence, content); }

Bytes SetOf(std::vector<Bytes> elements) {
    // Compared as unsigned octets. DER pads the shorter of two with zero octets, which never
    // decides anything here: one whole element is never the start of another.
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
        });
    });
    Bytes content;
    for (const Bytes& element : elements) content += element;
    return Element(kSet, content);
}

}  // namespace Der
