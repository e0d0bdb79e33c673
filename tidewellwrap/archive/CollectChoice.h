#pragma once
// Which of a collection's files its limits keep: newerThanDays first, then newest files first
// for maxFiles, maxBytes and what is left of the run's MaxArchiveBytes.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/CollectLimits.h"

namespace WREN {

enum class LeftOutBy { Kept, NewerThanDays, MaxFiles, MaxBytes, MaxArchiveBytes };

struct CollectCandidate {
    uint64_t size = 0;
    FILETIME modified = {};  // last write, UTC
};

// One verdict per candidate, in the candidates' order. runStart is the run's start (UTC);
// runBytesLeft what the run's cap still allows (none: no cap). Walking newest first (the order
// found between equal times), a file is kept when it still fits every limit; otherwise the
// first limit it does not fit, in the order maxFiles, maxBytes, MaxArchiveBytes, left it out.
std::vector<LeftOutBy> ChooseCollected(const std::vector<CollectCandidate>& candidates, const CollectLimits& limits,
                                       const FILETIME& runStart, std::optional<uint64_t> runBytesLeft);

// "older than newerThanDays=30", "over maxFiles=5", "over maxBytes=500 MB",
// "over MaxArchiveBytes=2 GB": the reason of the console line.
std::string LeftOutReason(LeftOutBy by, const CollectLimits& limits, const std::string& runCapText);

// "newerThanDays=30", "maxBytes=500 MB": the limit as the manifest names it.
std::string LeftOutLimit(LeftOutBy by, const CollectLimits& limits, const std::string& runCapText);

}  // namespace WREN
