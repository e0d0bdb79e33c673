#pragma once
// Test fixtures from the source tree, and a log that tests can read back.
#include <memory>
#include <string>

class CLog;

// The Windows path (Z: form) of tests/fixtures/<name>; ctest passes the source folder.
std::wstring FixturePath(const std::wstring& name);
// The Windows path of a program the build made (bin/<name>).
std::wstring BinPath(const std::wstring& name);

// Makes a fresh process log writing every level to a temporary file for its lifetime.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;  // everything logged so far

private:
    std::wstring m_path;
    std::unique_ptr<CLog> m_log;
};
