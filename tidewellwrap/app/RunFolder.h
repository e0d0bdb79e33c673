#pragma once
// The folder a run works in, shared with whoever runs the tool there next: one run at a time,
// and the results of earlier runs kept when the work folder is wiped.
#include <string>
#include <vector>

#include "foundation/UniqueHandle.h"

// How many earlier runs' archives the results folder keeps.
inline constexpr size_t kKeptResults = 20;

// Held for the whole run: a file beside the work folder, open without sharing and deleted when
// the run ends. A second copy started in the same folder cannot open it.
class RunFolderLock {
public:
    RunFolderLock();
    // False when another copy holds the folder.
    bool Held() const { return !m_bBusy; }

private:
    UniqueFile m_file;
    bool m_bBusy = false;
};

// "<work folder> results", beside the work folder.
std::wstring ResultsFolder();

// The archives (".zip" and ".zip.p7m") among names that the results folder no longer keeps:
// all but those of the kept newest runs (names begin with the run's time, so they sort by it).
std::vector<std::wstring> ResultsToDrop(std::vector<std::wstring> names, size_t keep);

// Moves the archives an earlier run left in Output into the results folder, keeps the newest
// kKeptResults runs there and names the folder on the console. Anything that cannot be moved
// is logged and left where it is.
void KeepEarlierResults();
