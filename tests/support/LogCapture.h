#pragma once
// Captures every log line written while the object lives (all levels and categories).
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& Lines() const;
    // Lines holding the text.
    size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    // The first line holding the text, or an empty string.
    std::string Find(const std::string& text) const;
    std::string All() const;
    void Clear();
};
