#include "app/Banner.h"

#include "TidewellVersion.h"

namespace Banner {

std::string FramedLine(const std::string& text, size_t indent) {
    constexpr size_t inner = kWidth - 2;
    const std::string shown = text.substr(0, inner);
    if (indent + shown.size() > inner) indent = inner - shown.size();
    return "|" + std::string(indent, ' ') + shown + std::string(inner - indent - shown.size(), ' ') + "|";
}

std::string Title() {
    return TIDEWELL_PRODUCT_NAME " " TIDEWELL_VERSION_TEXT;
}

}  // namespace Banner
