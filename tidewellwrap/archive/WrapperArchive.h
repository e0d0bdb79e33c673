#pragma once
// The run's result archive: a zip in the output folder that the plug-ins' collect steps and
// the run's last steps fill, completed when the object is closed or destroyed.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zip.h>

#include "archive/IArchive.h"
#include "archive/RunManifest.h"
#include "archive/ZipEntryQueue.h"

namespace WREN {

// An entry name as Windows compares it: letters in any case, "\\" and "/" alike.
std::wstring EntryKey(const std::wstring& entryName);

// folder + "/" + the file's name, unless taken says that name is in use; then the file's own
// folders from localPath, nearest first, are put before its name until it is free (and a "~2",
// "~3"... after it when they run out). Names that do not collide keep the usual layout.
std::wstring DistinctEntryName(const std::wstring& folder, const std::wstring& localPath,
                               const std::function<bool(const std::wstring&)>& taken);

class ArchiveMaker : public IArchive {
public:
    // Takes over a handle from FWZipOpen; a null handle gives an archive that never opened.
    ArchiveMaker(zipFile zip, std::wstring path);
    ~ArchiveMaker() override;
    ArchiveMaker(const ArchiveMaker&) = delete;
    ArchiveMaker& operator=(const ArchiveMaker&) = delete;

    [[nodiscard]] int Pack(const std::wstring& pattern, const std::wstring& folder) override;
    ArchiveTotals Totals() const override { return m_totals; }
    std::vector<std::wstring> UnmatchedPatterns(size_t from) const override {
        return from < m_unmatched.size() ? std::vector<std::wstring>(m_unmatched.begin() + from, m_unmatched.end())
                                         : std::vector<std::wstring>();
    }

    // Every entry added so far, in order, with the size and SHA-256 of the bytes it holds.
    const std::vector<ManifestEntry>& Entries() const { return m_entries; }

    bool IsOpen() const { return m_zip != nullptr; }
    const std::wstring& Path() const { return m_wsPath; }

    // Writes the central directory and closes the file; false when that failed (the zip is
    // then unusable). Closing twice, or an archive that never opened, gives true.
    [[nodiscard]] bool Close();

private:
    // Counts an entry that was written or failed, in archive order.
    void EntryFinished(const std::wstring& localPath, const std::wstring& entryName, int code,
                       const ZipEntryRecord& record);

    zipFile m_zip;
    std::unique_ptr<ZipEntryQueue> m_queue;  // while the zip is open; every Pack drains it
    std::wstring m_wsPath;
    std::vector<ManifestEntry> m_entries;
    ArchiveTotals m_totals;
    std::vector<std::wstring> m_unmatched;
    std::set<std::wstring> m_taken;  // entry names so far, by EntryKey
};

}  // namespace WREN
