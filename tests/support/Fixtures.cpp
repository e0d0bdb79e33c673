#include "support/Fixtures.h"

#include <windows.h>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "support/TempDir.h"

std::wstring FixturePath(const std::wstring& name) {
    std::wstring root = GetEnvVariable(L"TIDEWELL_SOURCE_DIR");
    if (!root.empty() && root[0] == L'/') root = L"Z:" + root;
    for (wchar_t& c : root)
        if (c == L'/') c = L'\\';
    return root + L"\\tests\\fixtures\\" + name;
}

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
    m_log.reset();
    ::DeleteFileW(m_path.c_str());
}

std::string LogCapture::Text() const { return ReadFileBytes(m_path); }
