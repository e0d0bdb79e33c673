#pragma once
// The lines of the start-up banner, which frames the product name and version.
#include <string>

namespace Banner {

constexpr size_t kWidth = 54;  // the frame's width, both border characters included

// "|", text after indent blanks, blanks up to the frame, "|". A text too long for the indent
// moves left; one too long for the frame is cut. Always kWidth characters.
std::string FramedLine(const std::string& text, size_t indent);

// The title line's text: product name and version.
std::string Title();

}  // namespace Banner
