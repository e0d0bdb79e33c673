/*
 * Turns folders named by environment variables into Windows paths, and gives tests a log they can
 * read as text. LogCapture has the system create a uniquely named temporary file, starts a CLog on
 * it, and reads the file again at each call of Text.
 */
#include "support/Fixtures.h"

#include <windows.h>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "support/TempDir.h"

namespace {

// A Linux path from the environment ctest sets, in the Z: form Wine sees it under.
std::wstring WindowsPathFromEnv(const wchar_t* variable) {
    std::wstring root = GetEnvVariable(variable);
    // /src/tw becomes Z:\src\tw; a path without a leading slash keeps its own start.
    if (!root.empty() && root[0] == L'/') root = L"Z:" + root;
    for (wchar_t& c : root)
        if (c == L'/') c = L'\\';
    return root;
}

}  // namespace

std::wstring FixturePath(const std::wstring& name) {
    return WindowsPathFromEnv(L"TIDEWELL_SOURCE_DIR") + L"\\tests\\fixtures\\" + name;
}

std::wstring BinPath(const std::wstring& name) { return WindowsPathFromEnv(L"TIDEWELL_BIN_DIR") + L"\\" + name; }

LogCapture::LogCapture() {
    wchar_t folder[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    ::GetTempFileNameW(folder, L"twl", 0, file);
    m_path = file;
    m_log = std::make_unique<CLog>(LOG_TO_FILE | LOG_CATEGORY_BITS | LOG_LEVEL_BITS,
                                   WideToAnsi(m_path).c_str(), 0);
}

LogCapture::~LogCapture() {
    // The log is destroyed first, since a handle it still held could keep the file from being
    // deleted.
    m_log.reset();
    ::DeleteFileW(m_path.c_str());
}

std::string LogCapture::Text() const { return ReadFileBytes(m_path); }
