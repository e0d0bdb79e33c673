#pragma once
// A small DER writer (X.690 distinguished encoding) for the envelope of the result archive:
// definite lengths only, built from the innermost element outwards. Bytes are kept in
// std::string; nothing here touches the system.
#include <cstdint>
#include <string>
#include <vector>

namespace Der {

using Bytes = std::string;

// Tag octets of the universal types and context tags the envelope uses.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// [n] with the primitive or the constructed bit.
constexpr uint8_t ContextPrimitive(unsigned n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t ContextConstructed(unsigned n) { return static_cast<uint8_t>(0xA0 | n); }

// The length octets: one octet below 128, otherwise 0x80 | count and the big-endian count
// octets without leading zeros.
Bytes Length(uint64_t length);

// Tag and length octets of an element whose content (length octets long) follows separately,
// for content that is streamed rather than held.
Bytes Header(uint8_t tag, uint64_t length);

// Tag, length and content.
Bytes Element(uint8_t tag, const Bytes& content);

// An element whose content is `head` followed by `tailLength` octets written later: its
// header and head. The envelope ends in the ciphertext, which is never in memory whole.
Bytes ElementWithTail(uint8_t tag, const Bytes& head, uint64_t tailLength);

// INTEGER of a non-negative number given as big-endian magnitude octets: leading zero octets
// are dropped, one zero octet is put back when the first octet's top bit is set (it would
// read as negative), and zero (or no octets) is the single octet 0.
Bytes UnsignedInteger(const Bytes& bigEndian);
Bytes SmallInteger(uint32_t value);

// OBJECT IDENTIFIER from dotted text ("1.2.840.113549.1.7.3"). Empty on a malformed text:
// fewer than two arcs, a first arc above 2, a second arc of 40 or more under arcs 0 and 1,
// anything but digits and single dots, or an arc beyond 64 bits.
Bytes ObjectIdentifier(const std::string& dotted);

Bytes OctetString(const Bytes& content);
Bytes Null();
Bytes Sequence(const Bytes& content);

// SET OF: the (whole, well-formed) element encodings sorted as DER demands, ascending as
// octet strings, then concatenated inside the SET's header.
Bytes SetOf(std::vector<Bytes> elements);

}  // namespace Der
