/*
 * Keeps log lines in memory by way of CLog's debug sink. The sink is a plain function without a
 * context, so the lines sit in a file-wide vector that all LogCapture objects share; use one at a
 * time, as each new one clears it.
 */
#include "support/LogCapture.h"

#include <memory>

#include "foundation/Log.h"

namespace {

std::vector<std::string> g_lines;
std::unique_ptr<CLog> g_log;

void Collect(const char* line) { g_lines.emplace_back(line); }

}  // namespace

LogCapture::LogCapture() {
    g_lines.clear();
    // Set before the log exists, so that lines written during its construction are caught too.
    CLog::SetDebugSink(&Collect);
    g_log = std::make_unique<CLog>(LOG_TO_DEBUGGER | LOG_LEVEL_BITS | LOG_CATEGORY_BITS, nullptr, 0);
}

LogCapture::~LogCapture() {
    // The reverse order: the sink stays until the log is gone.
    g_log.reset();
    CLog::SetDebugSink(nullptr);
}

const std::vector<std::string>& LogCapture::Lines() const { return g_lines; }

size_t LogCapture::Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : g_lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::string LogCapture::Find(const std::string& text) const {
    for (const auto& line : g_lines)
        if (line.find(text) != std::string::npos) return line;
    return std::string();
}

std::string LogCapture::All() const {
    std::string all;
    for (const auto& line : g_lines) all += line;
    return all;
}

void LogCapture::Clear() { g_lines.clear(); }
