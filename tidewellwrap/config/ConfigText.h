#pragma once
// Reading values out of the parsed run configuration: the XML parse itself, path look-up
// with the first occurrence winning, and the boolean and integer text rules.
#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

namespace ConfigText {

using Tree = boost::property_tree::wptree;

// Parses XML text into a tree: every byte becomes one wide character, comments are
// dropped and element text is trimmed with inner white-space runs collapsed.
// False when the text is not well-formed or holds no element (the tree is then left alone).
[[nodiscard]] bool ParseXml(const std::string& bytes, Tree& tree);

// The node at a "/"-separated path ("Reporting/FTP/Port", "Reboot/<xmlattr>/prompt"),
// taking at each level the first child of that name in document order; null when absent.
const Tree* FindFirst(const Tree& tree, const std::wstring& path);

// The text at a path, empty when absent.
std::wstring ReadText(const Tree& tree, const std::wstring& path);

// With default false only "true" is true; with default true only "false" is false.
// Case matters; an empty or absent text gives the default.
bool BoolFromText(const std::wstring& text, bool defaultValue);
bool ReadBool(const Tree& tree, const std::wstring& path, bool defaultValue);

// An optional sign and decimal digits with white space around them, within 32 bits.
// False for anything else (empty, hexadecimal, trailing letters, out of range).
[[nodiscard]] bool ParseInt(const std::wstring& text, int& value);
// The integer at a path; 0 when absent or not an integer.
int ReadInt(const Tree& tree, const std::wstring& path);

}  // namespace ConfigText
