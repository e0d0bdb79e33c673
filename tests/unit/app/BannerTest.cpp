/*
 * Checks how Banner::FramedLine fits a text between two bars: the indent gives way first, and only
 * then is the text cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/Banner.h"

namespace {

struct FrameCase {
    std::string text;
    size_t indent;
    std::string expected;
};

// The frame keeps its 54 characters whatever version the build gives the title.
TEST(BannerTest, FramedLinesKeepTheFrameWidthForAnyTextLength) {
    const std::string title = "Wrenfield Safeguard 1.2.61.1081";
    const std::string longVersion = "Wrenfield Safeguard 65535.65535.65535.65535";  // 43 characters
    const std::string tooLong(60, 'x');
    // There are 52 places between the bars. The title takes 10 + 31 and gets 11 spaces behind it;
    // the long version would need 10 + 43 = 53, so its indent drops to 9; the 60 x's lose their
    // indent and 8 characters.
    const FrameCase cases[] = {
        {"", 0, "|" + std::string(52, ' ') + "|"},
        {title, 10, "|          Wrenfield Safeguard 1.2.61.1081           |"},
        {"Copyright (c) QuillVaren. All rights reserved.", 5,
         "|     Copyright (c) QuillVaren. All rights reserved. |"},
        {longVersion, 10, "|" + std::string(9, ' ') + longVersion + "|"},
        {tooLong, 10, "|" + std::string(52, 'x') + "|"},
    };
    for (const FrameCase& c : cases) {
        const std::string line = Banner::FramedLine(c.text, c.indent);
        EXPECT_EQ(line, c.expected) << c.text;
        EXPECT_EQ(line.size(), Banner::kWidth) << c.text;
    }
}

}  // namespace
