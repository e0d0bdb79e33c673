#pragma once
// What a collection may take: the optional limits of a CollectLog or CollectFile element and the
// run's MaxArchiveBytes, as read from WREN.xml.
#include <cstdint>
#include <optional>
#include <string>

namespace WREN {

inline constexpr uint32_t kMaxNewerThanDays = 36500;

// A size as written in WREN.xml: decimal digits, optionally blanks and a unit KB, MB or GB in
// any case (1 KB = 1024 bytes). Its text for messages is the value normalised ("500 MB").
struct SizeLimit {
    uint64_t bytes = 0;
    std::string text;
};

struct CollectLimits {
    std::optional<SizeLimit> maxBytes;
    std::optional<uint32_t> maxFiles;
    std::optional<uint32_t> newerThanDays;

    bool Any() const { return maxBytes || maxFiles || newerThanDays; }
};

// Reads a size; false for anything else, for 0 and for a value past 2^64 - 1.
[[nodiscard]] bool ParseSizeLimit(const std::wstring& text, SizeLimit& size);

// Reads a whole number of decimal digits from 1 to max; false for anything else.
[[nodiscard]] bool ParseCountLimit(const std::wstring& text, uint32_t max, uint32_t& value);

// A byte count for people: "312 B", "4.0 KB", "41.2 GB" (binary units, one decimal).
std::string SizeText(uint64_t bytes);

}  // namespace WREN
