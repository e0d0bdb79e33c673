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

// The archives among a folder's entries; an entry that is a link leads elsewhere and is none.
std::vector<std::wstring> ArchivesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find) return names;
    std::wstring folderFinal;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !IsArchive(found.cFileName))
            continue;
        if (folderFinal.empty()) folderFinal = FinalPathOfFolder(folder);
        UniqueFile entry(::CreateFileW((folder + L"\\" + found.cFileName).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (entry && !IsReparsePointHandle(entry.get()) && !OpenedElsewhere(entry.get(), folderFinal, found.cFileName))
            names.push_back(found.cFileName);
    } while (::FindNextFileW(find.get(), &found));
    return names;
}

// A folder of the run's own, held without delete sharing while archives move into it or out
// of it: nobody can put a link in its place meanwhile.
UniqueFile HoldFolder(const std::wstring& folder) {
    return UniqueFile(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

std::wstring LockFile() { return kLockFile; }

// The lock is deleted when its handle closes, so it is looked at before it is opened: deleting
// it through a link would delete whatever the link leads to (Wine follows a link to a file even
// when asked to open the link itself), and creating it through one that leads nowhere would
// make a file there.
RunFolderLock::RunFolderLock() {
    bool takenButMissing = false;
    for (int attempt = 0; attempt < 3 && !m_file; ++attempt) {
        const NameState state = LookAtName(kLockFile);
        if (state == NameState::Link) {
            m_bLinked = true;
            return;
        }
        // CREATE_NEW never follows a link; OPEN_EXISTING opens the file that was just looked at.
        m_file.reset(::CreateFileW(kLockFile, GENERIC_WRITE | DELETE, 0, nullptr,
                                   state == NameState::Missing ? CREATE_NEW : OPEN_EXISTING,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
        if (m_file) break;
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            m_bBusy = true;
            return;
        }
        // Another copy made or removed the lock in between: look again.
        takenButMissing =
            state == NameState::Missing && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
        // Any other failure (a read-only folder) leaves the run to fail where it writes.
        if (!takenButMissing && error != ERROR_FILE_NOT_FOUND) return;
    }
    if (!m_file) {
        // A name that cannot be opened but is taken for creating, time after time: a link that
        // leads nowhere.
        m_bLinked = takenButMissing;
        return;
    }
    // Put in place between the look and the open. Closing the handle deletes the link itself
    // where the system honours FILE_FLAG_OPEN_REPARSE_POINT.
    if (IsReparsePointHandle(m_file.get()) || OpenedElsewhere(m_file.get(), FinalPathOfFolder(L"."), kLockFile))
        m_bLinked = true;
}

std::wstring LinkRefusalText(const std::wstring& what, const std::wstring& fullPath) {
    return what + L" " + fullPath +
           L" is a link to another place: nothing was changed there. Remove the link and start again.";
}

std::wstring LinkedRunNamesText(bool noSfx) {
    if (!noSfx) {
        if (LookAtName(WorkFolder::kRoot) == NameState::Link)
            return LinkRefusalText(L"The work folder", GetFullPath(WorkFolder::kRoot));
        // Earlier archives move into it and the oldest are deleted there.
        if (LookAtName(ResultsFolder()) == NameState::Link)
            return LinkRefusalText(L"The results folder", GetFullPath(ResultsFolder()));
    }
    // Deleted when the log is created, then written all run long: it starts as a new file of
    // the run's own, and a link under its name, one that leads nowhere included (the log would
    // create what it names), is refused.
    UniqueFile log = CreateFreshFile(WorkFolder::kLogFile, FILE_SHARE_READ);
    if (!log && ::GetLastError() == kErrorStoppedOnLink)
        return LinkRefusalText(L"The log file", GetFullPath(WorkFolder::kLogFile));
    return std::wstring();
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
    DWORD attributes = ::GetFileAttributesW(results.c_str());
    const DWORD attributesError = ::GetLastError();
    const UniqueFile held = attributes == INVALID_FILE_ATTRIBUTES ? UniqueFile() : HoldFolder(results);
    if (held && IsReparsePointHandle(held.get())) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    const std::wstring problem =
        ResultsFolderProblem(attributes, createError != ERROR_SUCCESS ? createError : attributesError);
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
        const std::wstring resultsFinal = held ? FinalPathOf(held.get()) : std::wstring();
        for (const std::wstring& name : ResultsToDrop(ArchivesIn(results), kKeptResults)) {
            if (!DeleteNameOnly(results, resultsFinal, name))
                APP_LOG(LOG_ERROR, "KeepEarlierResults() Error %lu removing %S\\%S", ::GetLastError(),
                        results.c_str(), name.c_str());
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

std::wstring WipeWorkFolder() {
    const std::wstring output = WorkFolder::kOutput;
    std::vector<std::wstring> kept;
    // Archives behind a link on the way to Output are not an earlier run's.
    if (LinkOnTheWay(output).empty())
        for (const std::wstring& name : ArchivesIn(output)) kept.push_back(output + L"\\" + name);
    // A work folder that is a link stops the wipe before anything is removed (the run then
    // refuses to work there): what it points at is not ours to empty.
    std::wstring linked;
    if (kept.empty()) {
        (void)RemoveDirectoryRecursiveW(WorkFolder::kRoot, &linked);
    } else {
        (void)RemoveDirectoryRecursiveExcept(
            WorkFolder::kRoot,
            [&](const std::wstring& path) {
                for (const std::wstring& archive : kept)
                    if (_wcsicmp(archive.c_str(), path.c_str()) == 0) return true;
                return false;
            },
            &linked);
    }
    if (!linked.empty()) APP_LOG(LOG_ERROR, "WipeWorkFolder() %S is a link: the wipe stopped there", linked.c_str());
    return linked;
}
