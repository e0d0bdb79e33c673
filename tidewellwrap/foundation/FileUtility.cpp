#include "foundation/FileUtility.h"

#include <cwchar>
#include <cwctype>
#include <vector>

#include "foundation/AutoCleanBuf.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

HANDLE CreateFileWNonInvasive(const wchar_t* fileName, DWORD desiredAccess,
                              LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                              DWORD flagsAndAttributes) {
    const DWORD share = FILE_SHARE_READ;
    if (desiredAccess == GENERIC_READ && (creationDisposition & 3) != 0) {
        HANDLE h = ::CreateFileW(fileName, GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, security,
                                 creationDisposition, flagsAndAttributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // All-ones times tell the file system to leave access and write times untouched.
            FILETIME frozen = {0xFFFFFFFF, 0xFFFFFFFF};
            ::SetFileTime(h, nullptr, &frozen, &frozen);
            return h;
        }
        return ::CreateFileW(fileName, GENERIC_READ, share, security, creationDisposition,
                             flagsAndAttributes, nullptr);
    }
    if (desiredAccess == GENERIC_WRITE &&
        (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)) {
        return ::CreateFileW(fileName, desiredAccess, share, security, creationDisposition,
                             flagsAndAttributes, nullptr);
    }
    COMMON_LOG(LOG_TRACE, "CreateFileWNonInvasive() not use FILE_WRITE_ATTRIBUTES lpwFileName=%S",
               fileName);
    COMMON_LOG(LOG_TRACE, "CreateFileWNonInvasive() not use FILE_WRITE_ATTRIBUTES dwDesiredAccess=%d",
               static_cast<int>(desiredAccess));
    COMMON_LOG(LOG_TRACE,
               "CreateFileWNonInvasive() not use FILE_WRITE_ATTRIBUTES dwCreationDisposition=%d",
               static_cast<int>(creationDisposition));
    return ::CreateFileW(fileName, desiredAccess, share, security, creationDisposition,
                         flagsAndAttributes, nullptr);
}

namespace {

bool CreateOneFolder(const std::wstring& folder, bool continueOnError, bool& failed) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return true;
    COMMON_LOG(LOG_WARNING, "CreateDirectoryW(%S) error=%lu", folder.c_str(), error);
    failed = true;
    return continueOnError;
}

}  // namespace

bool CreateDirectoryRecursive(const std::wstring& path, bool continueOnError) {
    bool failed = false;
    bool first = true;
    for (size_t pos = path.find_first_of(L"\\/"); pos != std::wstring::npos;
         pos = path.find_first_of(L"\\/", pos + 1)) {
        const std::wstring folder = path.substr(0, pos);
        const bool isDrive = first && !folder.empty() && folder.back() == L':';
        first = false;
        if (isDrive) continue;
        if (!CreateOneFolder(folder, continueOnError, failed)) return false;
    }
    return CreateOneFolder(path, continueOnError, failed);
}

namespace {

bool RemoveEntry(const std::wstring& path, const WIN32_FIND_DATAW& entry) {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        if (!::SetFileAttributesW(path.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY))
            return false;  // ClearReadOnlyFailed
    }
    const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (isFolder && isLink) {
        // A junction or a folder link: remove the link itself, never what it points at.
        // Some file systems present a folder link as a file link, which only DeleteFileW removes.
        return ::RemoveDirectoryW(path.c_str()) || ::DeleteFileW(path.c_str());  // RemoveSubFolderFailed
    }
    if (isFolder) return RemoveDirectoryRecursiveW(path);  // RemoveSubFolderFailed
    return ::DeleteFileW(path.c_str()) != 0;               // DeleteFileFailed
}

}  // namespace

bool RemoveDirectoryRecursiveW(const std::wstring& folder) {
    {
        WIN32_FIND_DATAW entry;
        UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &entry));
        if (!find) return false;
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            if (!RemoveEntry(folder + L"\\" + name, entry)) return false;
        } while (::FindNextFileW(find.get(), &entry));
    }
    return ::RemoveDirectoryW(folder.c_str()) != 0;  // RemoveFolderFailed
}

namespace {

enum class Removal { Removed, Kept, Failed };

// As RemoveDirectoryRecursiveW, but entries keep() names stay, and so do the folders above them.
Removal RemoveTreeExcept(const std::wstring& folder, const std::function<bool(const std::wstring&)>& keep) {
    bool kept = false;
    {
        WIN32_FIND_DATAW entry;
        UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &entry));
        if (!find) return Removal::Failed;
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (keep(path)) {
                kept = true;
                continue;
            }
            const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (isFolder && !isLink) {
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
                    !::SetFileAttributesW(path.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY))
                    return Removal::Failed;
                const Removal below = RemoveTreeExcept(path, keep);
                if (below == Removal::Failed) return Removal::Failed;
                kept = kept || below == Removal::Kept;
            } else if (!RemoveEntry(path, entry)) {
                return Removal::Failed;
            }
        } while (::FindNextFileW(find.get(), &entry));
    }
    if (kept) return Removal::Kept;
    return ::RemoveDirectoryW(folder.c_str()) ? Removal::Removed : Removal::Failed;
}

}  // namespace

bool RemoveDirectoryRecursiveExcept(const std::wstring& folder, const std::function<bool(const std::wstring&)>& keep) {
    return RemoveTreeExcept(folder, keep) != Removal::Failed;
}

wchar_t FirstRefusedFileNameCharacter(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) return c;
    return L'\0';
}

bool WriteFully(HANDLE file, const void* data, size_t size) {
    constexpr size_t kChunk = size_t(1) << 24;
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < kChunk ? size : kChunk);
        DWORD written = 0;
        if (!::WriteFile(file, at, chunk, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

CurrentDirectoryScope::CurrentDirectoryScope(const std::wstring& target) : m_wsSaved(GetCurrentDir()) {
    if (!m_wsSaved.empty()) m_bChanged = ::SetCurrentDirectoryW(target.c_str()) != 0;
}

CurrentDirectoryScope::~CurrentDirectoryScope() {
    if (m_bChanged) ::SetCurrentDirectoryW(m_wsSaved.c_str());
}

std::wstring GetCurrentDir() {
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed);
    const DWORD got = ::GetCurrentDirectoryW(needed, buffer.data());
    if (got == 0 || got >= needed) return std::wstring();
    return std::wstring(buffer.data(), got);
}

std::wstring GetFullPath(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed);
    const DWORD got = ::GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (got == 0 || got >= needed) return std::wstring();
    return std::wstring(buffer.data(), got);
}

std::wstring AnsiToWide(const std::string& text) {
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(needed));
    if (::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer.data(), needed) <= 0)
        return std::wstring();
    return std::wstring(buffer.data());
}

std::string WideToAnsi(const std::wstring& text) {
    const int needed = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(needed));
    if (::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer.data(), needed, nullptr, nullptr) <= 0)
        return std::string();
    return std::string(buffer.data());
}

std::wstring ToLower(const std::wstring& text) {
    std::wstring lower(text);
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

std::wstring GetEnvVariable(const std::wstring& name) {
    AutoCleanBuf<wchar_t> buffer(260);
    DWORD got = ::GetEnvironmentVariableW(name.c_str(), buffer.Data(), buffer.GetCount());
    if (got > buffer.GetCount()) {
        buffer.Resize(got);
        got = ::GetEnvironmentVariableW(name.c_str(), buffer.Data(), buffer.GetCount());
        if (got >= buffer.GetCount()) return std::wstring();
    }
    return std::wstring(buffer.Data());
}

bool ExpandFirstEnvVariable(std::wstring& text) {
    const size_t open = text.find(L'%');
    if (open == std::wstring::npos) return false;
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) return false;
    const std::wstring value = GetEnvVariable(text.substr(open + 1, close - open - 1));
    if (value.empty()) return false;
    text.replace(open, close - open + 1, value);
    return true;
}

bool SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& file) {
    if (path.size() < 4) return false;
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
    folder = path.substr(0, slash);
    file = path.substr(slash + 1);
    return true;
}

bool FileNameOfPath(const std::wstring& path, std::wstring& file) {
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
    file = path.substr(slash + 1);
    return true;
}

bool IsDosDeviceName(const std::wstring& name) {
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : kDevices)
        if (base == device) return true;
    const bool digit = base.size() == 4 && ((base[3] >= L'1' && base[3] <= L'9') || base[3] == L'\u00b9' ||
                                            base[3] == L'\u00b2' || base[3] == L'\u00b3');
    return digit && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0);
}
