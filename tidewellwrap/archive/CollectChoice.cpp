/*
 * Judges a collection's candidates against its limits and words the reason for those left out.
 * ChooseCollected applies the age limit to all candidates first, then spends the count and byte
 * budgets from newest to oldest on those still kept. A file that is too old therefore uses up no
 * budget. LeftOutReason builds on LeftOutLimit, so both name a limit alike.
 */
#include "archive/CollectChoice.h"

#include <algorithm>
#include <numeric>

namespace WREN {

namespace {

uint64_t Ticks(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// FILETIME counts 100 ns units: 24 * 3600 * 10,000,000 per day.
constexpr uint64_t kTicksPerDay = 864000000000ULL;

}  // namespace

std::vector<LeftOutBy> ChooseCollected(const std::vector<CollectCandidate>& candidates, const CollectLimits& limits,
                                       const FILETIME& runStart, std::optional<uint64_t> runBytesLeft) {
    std::vector<LeftOutBy> verdicts(candidates.size(), LeftOutBy::Kept);
    if (limits.newerThanDays) {
        const uint64_t start = Ticks(runStart);
        const uint64_t span = *limits.newerThanDays * kTicksPerDay;
        // Stops at 0, since the unsigned subtraction would otherwise wrap and mark every file too
        // old. A file exactly at the limit stays, as the comparison below is strict.
        const uint64_t oldest = start > span ? start - span : 0;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (Ticks(candidates[i].modified) < oldest) verdicts[i] = LeftOutBy::NewerThanDays;
    }
    if (!limits.maxFiles && !limits.maxBytes && !runBytesLeft) return verdicts;

    std::vector<size_t> newestFirst(candidates.size());
    std::iota(newestFirst.begin(), newestFirst.end(), size_t{0});
    // Sorts indices, not candidates, so verdicts keep the callers' order.
    std::stable_sort(newestFirst.begin(), newestFirst.end(), [&candidates](size_t a, size_t b) {
        return Ticks(candidates[a].modified) > Ticks(candidates[b].modified);
    });
    uint64_t files = 0, bytes = 0;
    // A file that does not fit uses no budget and does not end the walk. With maxBytes 100 and
    // sizes 60, 50, 30 from the newest, 60 is kept, 50 exceeds the remaining 40, and 30 still
    // fits.
    for (size_t i : newestFirst) {
        if (verdicts[i] != LeftOutBy::Kept) continue;
        const uint64_t size = candidates[i].size;
        if (limits.maxFiles && files + 1 > *limits.maxFiles)
            verdicts[i] = LeftOutBy::MaxFiles;
        else if (limits.maxBytes && size > limits.maxBytes->bytes - std::min(bytes, limits.maxBytes->bytes))
            verdicts[i] = LeftOutBy::MaxBytes;
        else if (runBytesLeft && size > *runBytesLeft - std::min(bytes, *runBytesLeft))
            verdicts[i] = LeftOutBy::MaxArchiveBytes;
        else {
            ++files;
            bytes += size;
        }
    }
    return verdicts;
}

std::string LeftOutLimit(LeftOutBy by, const CollectLimits& limits, const std::string& runCapText) {
    switch (by) {
        case LeftOutBy::NewerThanDays:
            return "newerThanDays=" + std::to_string(limits.newerThanDays.value_or(0));
        case LeftOutBy::MaxFiles:
            return "maxFiles=" + std::to_string(limits.maxFiles.value_or(0));
        case LeftOutBy::MaxBytes:
            return "maxBytes=" + (limits.maxBytes ? limits.maxBytes->text : std::string());
        case LeftOutBy::MaxArchiveBytes:
            return "MaxArchiveBytes=" + runCapText;
        case LeftOutBy::Kept:
            break;
    }
    return std::string();
}

std::string LeftOutReason(LeftOutBy by, const CollectLimits& limits, const std::string& runCapText) {
    const std::string limit = LeftOutLimit(by, limits, runCapText);
    return (by == LeftOutBy::NewerThanDays ? "older than " : "over ") + limit;
}

}  // namespace WREN
