#pragma once
// The result archive as the collect steps see it.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/RunManifest.h"
#include "config/CollectLimits.h"

namespace WREN {

// What an archive holds so far: its entries and their bytes, and the files that could not be
// added (or only in part).
struct ArchiveTotals {
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t failed = 0;
    size_t unmatched = 0;  // patterns that matched no file
    uint32_t skipped = 0;  // matched but not read: links, device names, paths too long
};

class IArchive {
public:
    virtual ~IArchive() = default;

    virtual ArchiveTotals Totals() const { return {}; }
    // The patterns, from the one numbered from on, that matched no file.
    virtual std::vector<std::wstring> UnmatchedPatterns(size_t) const { return {}; }

    // What limits left out so far, from the record numbered from on ("collection" not set).
    virtual std::vector<ManifestLeftOut> LeftOut(size_t) const { return {}; }
    virtual size_t LeftOutCount() const { return 0; }

    // Adds every file the pattern matches (see CollectWalk) under the folder inside the archive
    // (empty: top level), each with its folders below the pattern's fixed folder. 1 when every
    // match was added, else 0.
    [[nodiscard]] virtual int Pack(const std::wstring& pattern, const std::wstring& folder) = 0;

    // One collection: every pattern's matches, the limits (and the run's cap) applied to them
    // all together. 1 when every file kept was added, else 0.
    [[nodiscard]] virtual int PackCollection(const std::vector<std::wstring>& patterns, const std::wstring& folder,
                                             const CollectLimits&) {
        int result = 1;
        for (const std::wstring& pattern : patterns)
            if (!Pack(pattern, folder)) result = 0;
        return result;
    }
};

}  // namespace WREN
