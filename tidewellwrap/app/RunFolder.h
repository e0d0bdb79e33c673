#pragma once
// The folder a run works in, shared with whoever runs the tool there next: one run at a time,
// and the results of earlier runs kept when the work folder is wiped.
#include <windows.h>

#include <string>
#include <vector>

#include "foundation/UniqueHandle.h"

// How many earlier runs' archives the results folder keeps.
inline constexpr size_t kKeptResults = 20;

// "<work folder>.lock", beside the work folder.
std::wstring LockFile();

// Held for the whole run: a file beside the work folder, open without sharing and deleted when
// the run ends. A second copy started in the same folder cannot open it. A link under its name
// (one that leads nowhere included) is never opened for deletion and never created through.
class RunFolderLock {
public:
    RunFolderLock();
    // False when another copy holds the folder or the lock's name is a link.
    bool Held() const { return !m_bBusy && !m_bLinked; }
    bool Busy() const { return m_bBusy; }
    bool Linked() const { return m_bLinked; }

private:
    UniqueFile m_file;
    bool m_bBusy = false;
    bool m_bLinked = false;
};

// The console's line for a name of the run's own that is a link: what it is and its full path.
std::wstring LinkRefusalText(const std::wstring& what, const std::wstring& fullPath);

// Before a run touches anything: the line refusing a work folder or a results folder (not
// used with NOSFX) or a log file that is a link to another place; empty when none is. The log
// file is then a new, empty file.
std::wstring LinkedRunNamesText(bool noSfx);

// The first junction, symbolic link or mount point on the way from the current folder along
// relative ("\" separated), the last element included; empty when there is none.
std::wstring LinkOnTheWay(const std::wstring& relative);

// "<work folder> results", beside the work folder.
std::wstring ResultsFolder();

// The archives (".zip" and ".zip.p7m") among names that the results folder no longer keeps:
// all but those of the kept newest runs (names begin with the run's time, so they sort by it).
std::vector<std::wstring> ResultsToDrop(std::vector<std::wstring> names, size_t keep);

// Why a results folder with these attributes (INVALID_FILE_ATTRIBUTES: it could not be made,
// for systemError) cannot take archives; empty when it can.
std::wstring ResultsFolderProblem(DWORD attributes, DWORD systemError);

// Moves the archives an earlier run left in Output into the results folder, keeps the newest
// kKeptResults runs there and names the folder on the console. Archives that cannot be moved
// (the folder cannot be made or became a link, a move fails) stay in Output, and the console
// says so. An entry of Output that is a link is no archive: it is neither moved nor kept.
void KeepEarlierResults();

// Removes the work folder with everything in it but the archives still in its Output: those
// that KeepEarlierResults could not move are never the price of a new run. Returns the path of
// a link that stopped the wipe (one the system would delete only through), empty otherwise.
std::wstring WipeWorkFolder();
