/*
 * Wraps the Win32 calls for files, folders, paths, text conversion and environment variables in
 * functions that answer with a bool, a handle or a string. The largest part removes a folder tree:
 * it goes depth first, holds each folder open while emptying it, and stops with
 * kErrorStoppedOnLink when a folder it was to enter turns out to be a link. The string functions
 * return an empty string on failure, so callers must treat empty as "unknown".
 */
#include "foundation/FileUtility.h"

#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "foundation/AutoCleanBuf.h"
#include "foundation/Log.h"
#include "foundation/ReparsePath.h"
#include "foundation/UniqueHandle.h"

// Opens a file for reading while leaving its time stamps alone where possible. Sharing is for
// reading only, so the open fails while somebody else has the file open for writing.
HANDLE CreateFileWNonInvasive(const wchar_t* fileName, DWORD desiredAccess,
                              LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                              DWORD flagsAndAttributes) {
    const DWORD share = FILE_SHARE_READ;
    // OPEN_ALWAYS is 4, and 4 & 3 = 0, so it skips this branch; CREATE_NEW (1), CREATE_ALWAYS (2),
    // OPEN_EXISTING (3) and TRUNCATE_EXISTING (5 & 3 = 1) enter it.
    if (desiredAccess == GENERIC_READ && (creationDisposition & 3) != 0) {
        HANDLE h = ::CreateFileW(fileName, GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, security,
                                 creationDisposition, flagsAndAttributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // All-ones times tell the file system to leave access and write times untouched.
            FILETIME frozen = {0xFFFFFFFF, 0xFFFFFFFF};
            ::SetFileTime(h, nullptr, &frozen, &frozen);
            return h;
        }
        // Attribute access may be refused, as on read-only media, where plain reading still works;
        // the times are then not frozen.
        return ::CreateFileW(fileName, GENERIC_READ, share, security, creationDisposition,
                             flagsAndAttributes, nullptr);
    }
    if (desiredAccess == GENERIC_WRITE &&
        (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)) {
        return ::CreateFileW(fileName, desiredAccess, share, security, creationDisposition,
                             flagsAndAttributes, nullptr);
    }
    // Other combinations are still opened as asked; the trace lines only record that the times are
    // not protected.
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
    // Going on lets a UNC path through: its leading pieces are not folders that can be created,
    // yet the folders further down may be.
    return continueOnError;
}

}  // namespace

// Creates the folders from the top down: for C:\a\b the loop skips C:, makes C:\a, and the last
// line makes C:\a\b, which no separator follows. With continueOnError the answer is true even if a
// folder could not be made, so the caller learns of it from its next operation there.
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

// Kept means that something below was spared, so the folders above it must stay too; it is not a
// failure.
enum class Removal { Removed, Kept, Failed };

// The folder itself, never what a link there leads to, held without delete sharing: while the
// walk empties it, nobody can rename or delete it and put a link in its place. No delete access
// of its own, which would keep the walk from listing the folder.
UniqueFile HoldFolder(const std::wstring& folder) {
    // Backup semantics are what lets CreateFileW open a folder at all. The right to write
    // attributes is there for RemoveHeldFolder, which clears the read-only flag through this same
    // handle.
    return UniqueFile(::CreateFileW(folder.c_str(),
                                    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Removes the emptied folder: made writable through the handle that held it, then let go and
// removed. Whatever is put in its place meanwhile is removed as a link, if it is one, never
// entered.
bool RemoveHeldFolder(UniqueFile held, const std::wstring& folder) {
    FILE_BASIC_INFO basic = {};
    if (!::GetFileInformationByHandleEx(held.get(), FileBasicInfo, &basic, sizeof(basic))) return false;
    if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO writable = {};  // zero times: left as they are
        // A read-only folder with 0x11 becomes 0x10. The directory bit keeps the value from being
        // zero, which would mean "leave the attributes unchanged".
        writable.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (!::SetFileInformationByHandle(held.get(), FileBasicInfo, &writable, sizeof(writable)))
            return false;  // ClearReadOnlyFailed
    }
    // The handle does not share delete access, so RemoveDirectoryW would fail with a sharing
    // violation while it is open.
    held.reset();
    return ::RemoveDirectoryW(folder.c_str()) != 0;
}

// One removal of a tree; keep (may be empty) names entries that stay, with the folders above them.
class TreeRemoval {
public:
    TreeRemoval(const std::function<bool(const std::wstring&)>& keep, const AttributesFn& attributes,
                std::wstring* linkedPath)
        : m_keep(keep), m_attributes(attributes), m_linkedPath(linkedPath) {}

    // Empties and removes one folder, calling itself for subfolders. A failure ends the whole walk
    // at once, and what was deleted before it stays deleted.
    Removal Folder(const std::wstring& folder) {
        // The folder it starts at is checked like every folder below it: a link there leads
        // out of the tree.
        const DWORD attributes = m_attributes(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES) return Removal::Failed;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return StoppedAt(folder);
        UniqueFile held = HoldFolder(folder);
        if (!held) return Removal::Failed;
        // A link could have taken the folder's place between the attribute query and the open; the
        // handle answers for what is really held.
        if (IsReparsePointHandle(held.get())) return StoppedAt(folder);
        const std::wstring folderFinal = FinalPathOf(held.get());

        bool kept = false;
        {
            // The search handle is confined to this block, because an open search would keep the
            // folder from going away below.
            WIN32_FIND_DATAW entry;
            UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &entry));
            if (!find) return Removal::Failed;
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = folder + L"\\" + name;
                // An empty std::function throws when called, hence the first test. A spared folder
                // is not entered, so its whole content stays with it.
                if (m_keep && m_keep(path)) {
                    kept = true;
                    continue;
                }
                const bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                if (isFolder && !isLink) {
                    const Removal below = Folder(path);  // RemoveSubFolderFailed
                    if (below == Removal::Failed) return Removal::Failed;
                    kept = kept || below == Removal::Kept;
                } else if (!DeleteNameOnly(folder, folderFinal, name, entry.dwFileAttributes)) {
                    // A file, or a junction or link removed as the link itself.
                    if (::GetLastError() == kErrorStoppedOnLink) return StoppedAt(path);
                    return Removal::Failed;  // DeleteFileFailed
                }
            } while (::FindNextFileW(find.get(), &entry));
        }
        if (kept) return Removal::Kept;
        // RemoveDirectoryW refuses a folder that still has entries, so a file added during the
        // walk leads to a failure here.
        if (!RemoveHeldFolder(std::move(held), folder)) return Removal::Failed;  // RemoveFolderFailed
        return Removal::Removed;
    }

private:
    Removal StoppedAt(const std::wstring& path) {
        // The error code is set after this assignment, which may allocate memory and change the
        // last error.
        if (m_linkedPath) *m_linkedPath = path;
        ::SetLastError(kErrorStoppedOnLink);
        return Removal::Failed;
    }

    // These are references, so the caller's function objects must outlive the TreeRemoval; both
    // callers below use it within a single statement.
    const std::function<bool(const std::wstring&)>& m_keep;
    const AttributesFn& m_attributes;
    std::wstring* m_linkedPath;
};

}  // namespace

// True only when the folder itself is gone; a folder that was not there to begin with counts as a
// failure.
bool RemoveDirectoryRecursiveW(const std::wstring& folder, std::wstring* linkedPath, const AttributesFn& attributes) {
    const std::function<bool(const std::wstring&)> keepNothing;
    return TreeRemoval(keepNothing, attributes, linkedPath).Folder(folder) == Removal::Removed;
}

// True also when the folder stays because of spared entries, so success does not mean that it is
// gone.
bool RemoveDirectoryRecursiveExcept(const std::wstring& folder, const std::function<bool(const std::wstring&)>& keep,
                                    std::wstring* linkedPath, const AttributesFn& attributes) {
    return TreeRemoval(keep, attributes, linkedPath).Folder(folder) != Removal::Failed;
}

// Meant for a single name, not a path: separators and the colon are refused as well. For "a:b?"
// the answer is the colon, the first one found.
wchar_t FirstRefusedFileNameCharacter(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) return c;
    return L'\0';
}

// Writes in pieces of at most 16 MiB, as WriteFile takes a 32-bit count: 40 MiB goes out as 16 +
// 16 + 8. A size of zero succeeds without a write.
bool WriteFully(HANDLE file, const void* data, size_t size) {
    constexpr size_t kChunk = size_t(1) << 24;
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < kChunk ? size : kChunk);
        DWORD written = 0;
        if (!::WriteFile(file, at, chunk, &written, nullptr)) return false;
        // A write that succeeds with no bytes would otherwise repeat forever; the caller gets an
        // error code for it instead.
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        // Advances by what was really written, so a short write goes on with the rest.
        at += written;
        size -= written;
    }
    return true;
}

// True for folders as well as files. False can also mean that the attributes could not be read.
bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Without a known directory to return to, nothing is changed. The current directory belongs to the
// whole process, so other threads see the change as well.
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
    // The first call counts the terminator, the second does not: C:\a needs 5 and yields 4. A
    // result that is not smaller means the directory changed to a longer one in between and the
    // buffer was not filled.
    if (got == 0 || got >= needed) return std::wstring();
    return std::wstring(buffer.data(), got);
}

// Relative paths are resolved against the current directory of the moment; the file need not
// exist.
std::wstring GetFullPath(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed);
    const DWORD got = ::GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (got == 0 || got >= needed) return std::wstring();
    return std::wstring(buffer.data(), got);
}

std::wstring AnsiToWide(const std::string& text) {
    // With length -1 the terminator is counted, so even empty text needs 1 and a result of 0 is a
    // failure.
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(needed));
    if (::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer.data(), needed) <= 0)
        return std::wstring();
    return std::wstring(buffer.data());
}

// Characters that the ANSI code page lacks are replaced, so the result suits messages but may not
// lead back to the same file.
std::string WideToAnsi(const std::wstring& text) {
    const int needed = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(needed));
    if (::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer.data(), needed, nullptr, nullptr) <= 0)
        return std::string();
    return std::string(buffer.data());
}

// Independent of the locale; letters outside A-Z keep their case, so paths that differ only in the
// case of such a letter compare as different.
std::wstring ToLower(const std::wstring& text) {
    std::wstring lower(text);
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower;
}

std::wstring GetEnvVariable(const std::wstring& name) {
    AutoCleanBuf<wchar_t> buffer(260);
    DWORD got = ::GetEnvironmentVariableW(name.c_str(), buffer.Data(), buffer.GetCount());
    // When the value does not fit, the call returns the size with terminator: 259 characters fit
    // into 260 and return 259, while 260 characters return 261.
    if (got > buffer.GetCount()) {
        buffer.Resize(got);
        got = ::GetEnvironmentVariableW(name.c_str(), buffer.Data(), buffer.GetCount());
        // The variable may have grown between the two calls; then there is no complete value to
        // return.
        if (got >= buffer.GetCount()) return std::wstring();
    }
    // A missing variable leaves the zero-filled buffer as it was, so it looks the same as an empty
    // one.
    return std::wstring(buffer.Data());
}

// Replaces only the first %NAME%, so percent signs in a file name further on stay as they are. The
// text is unchanged when false is returned.
bool ExpandFirstEnvVariable(std::wstring& text) {
    const size_t open = text.find(L'%');
    if (open == std::wstring::npos) return false;
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) return false;
    const std::wstring value = GetEnvVariable(text.substr(open + 1, close - open - 1));
    if (value.empty()) return false;
    // In "%SYSTEMROOT%\EXPLORER.EXE" with its leading quote, open is 1 and close is 12: the name
    // has 10 characters, and 12 are replaced, both percent signs included.
    text.replace(open, close - open + 1, value);
    return true;
}

bool SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& file) {
    if (path.size() < 4) return false;
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
    // The folder comes without its trailing backslash: C:\a.zip gives C: and a.zip.
    folder = path.substr(0, slash);
    file = path.substr(slash + 1);
    return true;
}

// Unlike SplitPath it has no minimum length, so a\b gives b. A bare name without a backslash
// returns false and leaves file untouched.
bool FileNameOfPath(const std::wstring& path, std::wstring& file) {
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
    file = path.substr(slash + 1);
    return true;
}

bool IsDosDeviceName(const std::wstring& name) {
    // Windows reserves these names with an extension too, so only the part before the first dot
    // counts: "nul.tar.gz" and "CON .txt" are both devices.
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : kDevices)
        if (base == device) return true;
    // Windows also takes the superscripts 1, 2 and 3 as port digits. COM0 and COM10 do not match:
    // the digit must be 1 to 9 and the length exactly four.
    const bool digit = base.size() == 4 && ((base[3] >= L'1' && base[3] <= L'9') || base[3] == L'\u00b9' ||
                                            base[3] == L'\u00b2' || base[3] == L'\u00b3');
    return digit && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0);
}
