#pragma once
// The run's result archive: a zip in the output folder that the plug-ins' collect steps and
// the run's last steps fill, completed when the object is closed or destroyed.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zip.h>

#include "archive/CollectWalk.h"
#include "archive/IArchive.h"
#include "archive/RunManifest.h"
#include "archive/ZipEntryQueue.h"

namespace WREN {

// An entry name as Windows compares it: letters in any case, "\\" and "/" alike.
std::wstring EntryKey(const std::wstring& entryName);

// folder + "/" + relative (the file's name and the folders below its pattern's fixed folder;
// empty: the file's name), unless taken says that name is in use; then the file's own folders
// above those from localPath, nearest first, are put before it until it is free (and a "~2",
// "~3"... after it when they run out). Names that do not collide keep the usual layout.
std::wstring DistinctEntryName(const std::wstring& folder, const std::wstring& localPath,
                               const std::function<bool(const std::wstring&)>& taken,
                               const std::wstring& relative = std::wstring());

class ArchiveMaker : public IArchive {
public:
    // Takes over a handle from FWZipOpen; a null handle gives an archive that never opened.
    ArchiveMaker(zipFile zip, std::wstring path);
    ~ArchiveMaker() override;
    ArchiveMaker(const ArchiveMaker&) = delete;
    ArchiveMaker& operator=(const ArchiveMaker&) = delete;

    [[nodiscard]] int Pack(const std::wstring& pattern, const std::wstring& folder) override;
    [[nodiscard]] int PackCollection(const std::vector<std::wstring>& patterns, const std::wstring& folder,
                                     const CollectLimits& limits) override;
    std::vector<ManifestLeftOut> LeftOut(size_t from) const override {
        return from < m_leftOut.size() ? std::vector<ManifestLeftOut>(m_leftOut.begin() + from, m_leftOut.end())
                                       : std::vector<ManifestLeftOut>();
    }
    size_t LeftOutCount() const override { return m_leftOut.size(); }

    // Bounds the bytes of every collection's files together (the run's own files do not count).
    void SetCollectedBytesCap(const SizeLimit& cap) { m_runCap = cap; }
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
    // Finds a pattern's files; one that matches none is remembered for the step's line.
    std::vector<FoundFile> Find(const std::wstring& pattern);
    static FILETIME RunStartUtc();
    // Queues the files for the archive, in order, and waits until they are written. bounded:
    // each holds at most the size it was found with (the size its limits counted).
    int AddFiles(const std::vector<FoundFile>& files, const std::wstring& folder, bool bounded = false);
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
    std::vector<ManifestLeftOut> m_leftOut;
    std::optional<SizeLimit> m_runCap;
    uint64_t m_runBytes = 0;  // collected under the cap so far
};

}  // namespace WREN
