#pragma once
// File helpers shared by our stand-in programs (plug-in and scanner): they write what they
// did into plain files that the tests read from the Linux side.
#include <windows.h>

#include <string>

namespace standin {

inline std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// UTF-8, the form the tests read.
inline std::string Narrow(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    return out;
}

inline void MakeParentFolders(const std::wstring& path) {
    for (size_t i = path.find_first_of(L"\\/", 3); i != std::wstring::npos; i = path.find_first_of(L"\\/", i + 1))
        ::CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

// Appends text to path, creating the file and its folders as needed.
inline bool AppendBytes(const std::wstring& path, const std::string& text) {
    MakeParentFolders(path);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    return ok != 0;
}

}  // namespace standin
