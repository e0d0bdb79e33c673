#include "app/RunFolder.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/ReparsePath.h"
#include "run/WorkFolder.h"

namespace {

constexpr const wchar_t* kLockFile = L"QuillVaren WrenfieldSafeguard.lock";

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && _wcsicmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// The run an archive belongs to: its name without ".p7m" (a sealed run leaves two files).
std::wstring RunOf(const std::wstring& name) {
    return EndsWith(name, L".p7m") ? name.substr(0, name.size() - 4) : name;
}

bool IsArchive(const std::wstring& name) { return EndsWith(name, L".zip") || EndsWith(name, L".zip.p7m"); }

std::vector<std::wstring> ArchivesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsArchive(found.cFileName))
            names.push_back(found.cFileName);
    } while (::FindNextFileW(find.get(), &found));
    return names;
}

}  // namespace

// A link planted under the lock's name is opened itself, never followed: deleting the lock on
// close would otherwise delete whatever it points at.
RunFolderLock::RunFolderLock()
    : m_file(::CreateFileW(kLockFile, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr)) {
    // Any other failure (a read-only folder) leaves the run to fail where it writes.
    m_bBusy = !m_file && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

std::wstring LinkOnTheWay(const std::wstring& relative) {
    return FirstReparsePoint(GetCurrentDir(), relative);
}

std::wstring ResultsFolder() { return std::wstring(WorkFolder::kRoot) + L" results"; }

std::vector<std::wstring> ResultsToDrop(std::vector<std::wstring> names, size_t keep) {
    std::set<std::wstring> runs;
    for (const std::wstring& name : names)
        if (IsArchive(name)) runs.insert(RunOf(name));
    std::set<std::wstring> kept;
    for (auto it = runs.rbegin(); it != runs.rend() && kept.size() < keep; ++it) kept.insert(*it);
    std::vector<std::wstring> drop;
    for (const std::wstring& name : names)
        if (IsArchive(name) && !kept.count(RunOf(name))) drop.push_back(name);
    std::sort(drop.begin(), drop.end());
    return drop;
}

std::wstring ResultsFolderProblem(DWORD attributes, DWORD systemError) {
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        switch (systemError) {
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL: return L"no room on the disk";
            case ERROR_ACCESS_DENIED:
            case ERROR_WRITE_PROTECT: return L"no right to create it";
            default: return L"it cannot be created, system error " + std::to_wstring(systemError);
        }
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return L"a file of that name is in the way";
    // Whatever it leads to is not ours to fill, nor to thin out to the newest runs.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return L"it is a link to another place";
    return std::wstring();
}

void KeepEarlierResults() {
    const std::wstring output = WorkFolder::kOutput;
    // Archives behind a link are not an earlier run's: nothing is moved out of it.
    if (!LinkOnTheWay(output).empty()) return;
    const std::vector<std::wstring> earlier = ArchivesIn(output);
    if (earlier.empty()) return;

    const std::wstring results = ResultsFolder();
    DWORD createError = ERROR_SUCCESS;
    if (!::CreateDirectoryW(results.c_str(), nullptr)) createError = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(results.c_str());
    const std::wstring problem =
        ResultsFolderProblem(attributes, createError != ERROR_SUCCESS ? createError : ::GetLastError());
    size_t moved = 0;
    if (problem.empty()) {
        for (const std::wstring& name : earlier) {
            const std::wstring from = output + L"\\" + name, to = results + L"\\" + name;
            if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
                ++moved;
            else
                APP_LOG(LOG_ERROR, "KeepEarlierResults() Error %lu moving %S to %S", ::GetLastError(), from.c_str(),
                        to.c_str());
        }
        for (const std::wstring& name : ResultsToDrop(ArchivesIn(results), kKeptResults)) {
            const std::wstring path = results + L"\\" + name;
            if (!::DeleteFileW(path.c_str()))
                APP_LOG(LOG_ERROR, "KeepEarlierResults() Error %lu removing %S", ::GetLastError(), path.c_str());
        }
    } else {
        APP_LOG(LOG_ERROR, "KeepEarlierResults() %S cannot take the earlier archives: %S", results.c_str(),
                problem.c_str());
    }
    if (moved) {
        APP_LOG(LOG_NOTICE, "KeepEarlierResults() %zu archive(s) of earlier runs moved to %S", moved, results.c_str());
        std::printf("Earlier results kept in %s\n\n", WideToAnsi(GetFullPath(results)).c_str());
    }
    if (moved < earlier.size()) {
        const size_t left = earlier.size() - moved;
        APP_LOG(LOG_NOTICE, "KeepEarlierResults() %zu archive(s) of earlier runs left in %S", left, output.c_str());
        std::printf("Earlier results could not be moved to %s (%s): %zu archive(s) stay in %s and are kept there.\n\n",
                    WideToAnsi(GetFullPath(results)).c_str(),
                    WideToAnsi(problem.empty() ? L"a move failed, see the log" : problem).c_str(), left,
                    WideToAnsi(GetFullPath(output)).c_str());
    }
}

void WipeWorkFolder() {
    // A work folder that is a link is left alone (the run then refuses to work there): what it
    // points at is not ours to empty.
    if (!LinkOnTheWay(WorkFolder::kRoot).empty()) return;
    const std::wstring output = WorkFolder::kOutput;
    std::vector<std::wstring> kept;
    for (const std::wstring& name : ArchivesIn(output)) kept.push_back(output + L"\\" + name);
    if (kept.empty()) {
        (void)RemoveDirectoryRecursiveW(WorkFolder::kRoot);
        return;
    }
    (void)RemoveDirectoryRecursiveExcept(WorkFolder::kRoot, [&](const std::wstring& path) {
        for (const std::wstring& archive : kept)
            if (_wcsicmp(archive.c_str(), path.c_str()) == 0) return true;
        return false;
    });
}
