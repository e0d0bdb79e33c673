#pragma once
// Questions about the lines a LogCapture (support/Fixtures.h) collected.
#include <sstream>
#include <string>

#include "support/Fixtures.h"

// Lines of the captured log that hold the text.
inline size_t CountLines(const LogCapture& log, const std::string& text) {
    std::istringstream lines(log.Text());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

inline bool Logged(const LogCapture& log, const std::string& text) { return CountLines(log, text) > 0; }
