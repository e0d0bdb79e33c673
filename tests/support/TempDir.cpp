/*
 * Gives tests folders and files of their own and undoes the changes on destruction. TempDir
 * creates a new folder and later removes it with its contents, ScopedCurrentDir puts the earlier
 * current directory back, and two helpers move whole files as raw bytes.
 */
#include "support/TempDir.h"

#include <windows.h>

#include <vector>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"

TempDir::TempDir(const std::wstring& tag) {
    wchar_t base[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, base);
    static unsigned counter = 0;
    for (;;) {
        // The process id separates test programs running together, and the static counter
        // separates folders within one. A name already taken makes CreateDirectoryW fail, and the
        // next number is tried.
        m_path = std::wstring(base) + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter);
        if (::CreateDirectoryW(m_path.c_str(), nullptr)) break;
    }
}

TempDir::~TempDir() { RemoveDirectoryRecursiveW(m_path); }

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    // A short write counts as a failure too.
    return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::string ReadFileBytes(const std::wstring& path) {
    // Sharing for writing lets a file be read while another handle still has it open to write,
    // such as a live log.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::string();
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    return bytes;
}

ScopedCurrentDir::ScopedCurrentDir(const std::wstring& folder) : m_saved(GetCurrentDir()) {
    ::SetCurrentDirectoryW(folder.c_str());
}

ScopedCurrentDir::~ScopedCurrentDir() { ::SetCurrentDirectoryW(m_saved.c_str()); }
