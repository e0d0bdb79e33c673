/*
 * Finds out whether a path or an open handle leads through a link, and deletes or creates single
 * names without following one. Two tests complement each other: the reparse-point attribute, and a
 * comparison of the path the system resolved a handle to with the path expected from folder and
 * name. CreateFreshFile ties the parts together: LookAtName classifies the name, DeleteNameOnly
 * removes a plain file, and an exclusive create makes the new one. A refused link is reported
 * through the thread's last error, so that value must be read right after a failure.
 */
#include "foundation/ReparsePath.h"

#include <vector>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"

DWORD FileAttributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

std::wstring FirstReparsePoint(const std::wstring& base, const std::wstring& relative, const AttributesFn& attributes) {
    std::wstring path = base;
    // For base "C:\t" and relative "a\.\b" this asks about "C:\t\a", skips ".", then asks about
    // "C:\t\a\b". After the last element start is size + 1, which ends the loop.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = relative.size();
        const std::wstring element = relative.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == L".") continue;
        path += L"\\" + element;
        const DWORD found = attributes(path);
        if (found == INVALID_FILE_ATTRIBUTES) return std::wstring();
        if (found & FILE_ATTRIBUTE_REPARSE_POINT) return path;
    }
    return std::wstring();
}

std::wstring FinalPathOf(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    // When the buffer is too short the call returns the size needed, and the second round uses a
    // buffer that large. If the path has outgrown even that, the result is empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
    return std::wstring();
}

bool SameFinalPath(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

namespace {

// A drive's root already ends in a backslash.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    return !folder.empty() && folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

}  // namespace

// With folderFinal "\\?\C:\t" and name "a", a handle that resolved to "\\?\C:\other\b" gives true,
// while "\\?\C:\T\A" gives false, as case does not count.
bool OpenedElsewhere(HANDLE handle, const std::wstring& folderFinal, const std::wstring& name) {
    if (folderFinal.empty()) return false;
    const std::wstring opened = FinalPathOf(handle);
    if (opened.empty()) return false;
    return !SameFinalPath(opened, Join(folderFinal, name));
}

bool IsReparsePointHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info = {};
    return ::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring FinalPathOfFolder(const std::wstring& folder) {
    // Links are followed here on purpose: for a folder reached through one, its entries resolve
    // below the target, and that is the path to compare them with. FILE_FLAG_BACKUP_SEMANTICS is
    // what allows opening a folder at all.
    UniqueFile handle(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle ? FinalPathOf(handle.get()) : std::wstring();
}

namespace {

// Opens the entry itself, asking for no access that needs the file's sharing.
UniqueFile OpenToLook(const std::wstring& path, DWORD access) {
    return UniqueFile(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

// "C:\d\a" splits into "C:\d" and "a", and "C:\a" into "C:\" and "a". A path ending in a separator
// has no last name and gives false.
bool SplitLast(const std::wstring& full, std::wstring& folder, std::wstring& name) {
    const size_t slash = full.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash + 1 == full.size()) return false;
    folder = full.substr(0, slash == 2 && full[1] == L':' ? 3 : slash);  // "C:\" keeps its backslash
    name = full.substr(slash + 1);
    return true;
}

}  // namespace

NameState LookAtName(const std::wstring& path) {
    // This call reports on a symbolic link itself, so it finds one even where the open below would
    // follow it.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return NameState::Link;
    UniqueFile handle = OpenToLook(path, FILE_READ_ATTRIBUTES);
    if (!handle) {
        const DWORD error = ::GetLastError();
        // An entry that exists but cannot be opened counts as Plain. CreateFreshFile then tries to
        // delete it and returns the system's reason.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NameState::Missing
                                                                                : NameState::Plain;
    }
    if (IsReparsePointHandle(handle.get())) return NameState::Link;
    std::wstring folder, name;
    if (!SplitLast(GetFullPath(path), folder, name)) return NameState::Plain;
    return OpenedElsewhere(handle.get(), FinalPathOfFolder(folder), name) ? NameState::Link : NameState::Plain;
}

bool DeleteNameOnly(const std::wstring& folder, const std::wstring& folderFinal, const std::wstring& name,
                    DWORD attributes) {
    const std::wstring path = Join(folder, name);
    // All the access needed later is requested at once: DELETE for the disposition, the attribute
    // rights for reading and clearing the read-only bit. No later step has to open the name again.
    UniqueFile handle = OpenToLook(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!handle) return false;
    // The handle is the link itself where the system honours FILE_FLAG_OPEN_REPARSE_POINT;
    // anywhere else deleting through it would delete what the link leads to.
    if (OpenedElsewhere(handle.get(), folderFinal, name)) {
        ::SetLastError(kErrorStoppedOnLink);
        return false;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        FILE_BASIC_INFO basic = {};
        if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof(basic))) return false;
        attributes = basic.FileAttributes;
    }
    // A folder of its own is not a name to delete; a junction or folder link is.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Windows refuses to mark a read-only file for deletion, so the bit has to go first, through
    // the same handle.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO writable = {};  // zero times: left as they are
        writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
        // Zero would mean "leave the attributes alone". An entry whose only attribute is read-only
        // (0x1) comes to 0 here and gets FILE_ATTRIBUTE_NORMAL instead.
        if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(handle.get(), FileBasicInfo, &writable, sizeof(writable))) return false;
    }
    // This only marks the entry; the name goes once the last handle to it closes. Ours closes on
    // return, before CreateFreshFile creates the same name again.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != 0;
}

UniqueFile CreateFreshFile(const std::wstring& path, DWORD share) {
    auto linked = [] {
        ::SetLastError(kErrorStoppedOnLink);
        return UniqueFile();
    };
    std::wstring folder, name;
    if (!SplitLast(GetFullPath(path), folder, name)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return UniqueFile();
    }
    switch (LookAtName(path)) {
        case NameState::Link: return linked();
        case NameState::Plain:
            if (!DeleteNameOnly(folder, FinalPathOfFolder(folder), name)) return UniqueFile();
            break;
        case NameState::Missing: break;
    }
    // CREATE_NEW never follows a link, not even one that leads nowhere.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file && (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS))
        return linked();  // nothing to open there, yet taken: a link that leads nowhere
    return file;
}
