#include "process/ProgramSearch.h"

#include <windows.h>

#include <cwchar>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "C:\..." or a UNC path ("\\server\share", "\\?\C:\..."): nothing about it depends on the
// current folder or the current drive.
bool IsAbsolutePath(const std::wstring& path) {
    if (path.size() >= 3 && IsLetter(path[0]) && path[1] == L':' && IsSeparator(path[2])) return true;
    return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool HasFolderPart(const std::wstring& name) { return name.find_first_of(L"\\/:") != std::wstring::npos; }

// As the system reads it: a "." in the last element ("tool." counts, and gets no ".exe").
bool HasExtension(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"\\/");
    return name.find(L'.', slash == std::wstring::npos ? 0 : slash + 1) != std::wstring::npos;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
    return folder + L"\\" + name;
}

// A folder as written in PATH or by the system, without surrounding quotes.
std::wstring Unquoted(const std::wstring& entry) {
    std::wstring text;
    for (wchar_t c : entry)
        if (c != L'"') text += c;
    return text;
}

bool SameFolder(const std::wstring& a, const std::wstring& b) {
    auto trimmed = [](std::wstring path) {
        for (wchar_t& c : path)
            if (c == L'/') c = L'\\';
        while (path.size() > 3 && path.back() == L'\\') path.pop_back();
        return path;
    };
    const std::wstring x = trimmed(a), y = trimmed(b);
    return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The name as given, then with ".exe" when it has no extension of its own, in folder.
std::wstring FindIn(const std::wstring& folder, const std::wstring& name, const IsFileFn& isFile) {
    const std::wstring given = folder.empty() ? name : Join(folder, name);
    if (isFile(given)) return given;
    if (!HasExtension(name) && isFile(given + L".exe")) return given + L".exe";
    return std::wstring();
}

std::wstring SystemFolder(UINT (WINAPI* get)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = get(buffer, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    std::wstring folder, file;
    if (length == 0 || length > MAX_PATH || !SplitPath(std::wstring(path, length), folder, file)) return std::wstring();
    return folder;
}

}  // namespace

std::vector<std::wstring> ProgramSearchFolders(const ProgramSearchPlaces& places) {
    std::vector<std::wstring> folders;
    if (!places.pluginFolder.empty()) folders.push_back(places.pluginFolder);
    for (const std::wstring& folder : places.systemFolders)
        if (!folder.empty()) folders.push_back(folder);

    const std::wstring& path = places.pathVariable;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring entry = Unquoted(path.substr(start, end - start));
        start = end + 1;
        if (!IsAbsolutePath(entry)) continue;
        const std::wstring resolved = places.resolveFolder ? places.resolveFolder(entry) : entry;
        bool excluded = false;
        for (const std::wstring& other : places.excludedFolders)
            if (!other.empty() &&
                SameFolder(resolved, places.resolveFolder ? places.resolveFolder(other) : other))
                excluded = true;
        if (!excluded) folders.push_back(entry);
    }
    return folders;
}

std::wstring FindPluginProgram(const std::wstring& name, const ProgramSearchPlaces& places, const IsFileFn& isFile) {
    if (name.empty()) return std::wstring();
    if (HasFolderPart(name)) {
        if (IsAbsolutePath(name)) return FindIn(std::wstring(), name, isFile);
        // Relative to the plug-in's folder only, never to the current folder.
        return places.pluginFolder.empty() ? std::wstring() : FindIn(places.pluginFolder, name, isFile);
    }
    for (const std::wstring& folder : ProgramSearchFolders(places)) {
        const std::wstring found = FindIn(folder, name, isFile);
        if (!found.empty()) return found;
    }
    return std::wstring();
}

std::wstring ResolvedFolder(const std::wstring& folder) {
    std::wstring plain = folder;
    for (wchar_t& c : plain)
        if (c == L'/') c = L'\\';
    if (plain.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        plain = L"\\" + plain.substr(7);
    else if (plain.compare(0, 4, L"\\\\?\\") == 0 || plain.compare(0, 4, L"\\\\.\\") == 0)
        plain = plain.substr(4);
    const DWORD fullLength = ::GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
    if (fullLength == 0) return plain;
    std::wstring full(fullLength, L'\0');
    const DWORD written = ::GetFullPathNameW(plain.c_str(), fullLength, full.data(), nullptr);
    if (written == 0 || written >= fullLength) return plain;
    full.resize(written);
    const DWORD longLength = ::GetLongPathNameW(full.c_str(), nullptr, 0);
    if (longLength == 0) return full;  // missing: nothing to expand
    std::wstring longName(longLength, L'\0');
    const DWORD longWritten = ::GetLongPathNameW(full.c_str(), longName.data(), longLength);
    if (longWritten == 0 || longWritten >= longLength) return full;
    longName.resize(longWritten);
    return longName;
}

std::wstring FolderIdentity(const std::wstring& folder) {
    const std::wstring resolved = ResolvedFolder(folder);
    // Opened for no access at all: only what it is matters.
    UniqueFile handle(::CreateFileW(resolved.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    if (!handle || !::GetFileInformationByHandle(handle.get(), &information)) return resolved;
    wchar_t identity[64];
    std::swprintf(identity, 64, L"#%08lX:%08lX%08lX", information.dwVolumeSerialNumber, information.nFileIndexHigh,
                  information.nFileIndexLow);
    return identity;
}

ProgramSearchPlaces CurrentProgramSearchPlaces(const std::wstring& pluginFolder) {
    ProgramSearchPlaces places;
    places.pluginFolder = pluginFolder;
    places.systemFolders = {SystemFolder(&::GetSystemDirectoryW), SystemFolder(&::GetWindowsDirectoryW)};
    places.pathVariable = GetEnvVariable(L"PATH");
    places.excludedFolders = {OwnFolder(), GetCurrentDir()};
    places.resolveFolder = &FolderIdentity;
    return places;
}

std::wstring ResolvePluginProgram(const std::wstring& name, const std::wstring& pluginFolder) {
    return FindPluginProgram(name, CurrentProgramSearchPlaces(pluginFolder), [](const std::wstring& path) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    });
}

bool ExpandProgramName(const std::wstring& name, std::wstring& expanded) {
    expanded = name;
    if (name.find(L'%') == std::wstring::npos) return true;
    constexpr DWORD kLongest = 32767;
    std::wstring buffer(kLongest + 1, L'\0');
    // The count includes the terminator; one that does not fit in the buffer fails.
    const DWORD needed = ::ExpandEnvironmentStringsW(name.c_str(), buffer.data(), kLongest + 1);
    if (needed == 0 || needed > kLongest + 1) {
        APP_LOG(LOG_ERROR, "ExpandEnvironmentStringsW for %S failed (error %lu, %lu characters)", name.c_str(),
                ::GetLastError(), needed);
        return false;
    }
    buffer.resize(needed - 1);
    expanded = buffer;
    return true;
}

std::wstring PluginProgramPath(const std::wstring& name, const std::wstring& pluginFolder) {
    std::wstring expanded;
    if (ExpandProgramName(name, expanded) && IsAbsolutePath(expanded)) return expanded;
    return Join(pluginFolder, name);
}
