#pragma once
// The result archive as the collect steps see it.
#include <cstdint>
#include <string>
#include <vector>

namespace WREN {

// What an archive holds so far: its entries and their bytes, and the files that could not be
// added (or only in part).
struct ArchiveTotals {
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t failed = 0;
    size_t unmatched = 0;  // patterns that matched no file
};

class IArchive {
public:
    virtual ~IArchive() = default;

    virtual ArchiveTotals Totals() const { return {}; }
    // The patterns, from the one numbered from on, that matched no file.
    virtual std::vector<std::wstring> UnmatchedPatterns(size_t) const { return {}; }

    // Adds every file matching the pattern (wildcards in its last element only) under the
    // folder inside the archive (empty: top level). 1 when every match was added, else 0.
    [[nodiscard]] virtual int Pack(const std::wstring& pattern, const std::wstring& folder) = 0;
};

}  // namespace WREN
