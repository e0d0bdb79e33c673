#include "payload/SfxMarker.h"

#include <cstring>
#include <utility>

namespace SfxMarker {

std::string Build() {
    // Two separate pieces; only the running program joins them.
    static const char kHead[] = "quill varen";
    static const char kTail[] = " support tools";
    std::string marker(kHead);
    marker.append(kTail);
    return marker;
}

}  // namespace SfxMarker

MarkerScanResult SfxMarkerScanner::Scan(const ReadFn& read) {
    const std::string marker = SfxMarker::Build();
    const size_t carry = SfxMarker::kLength - 1;
    m_filled = 0;
    m_passed = 0;
    m_tailStart = 0;

    for (;;) {
        DWORD got = 0;
        if (!read(m_buffer + m_filled, static_cast<DWORD>(SfxMarker::kBufferSize - m_filled), got))
            return MarkerScanResult::ReadFailed;
        m_filled += got;

        for (size_t i = 0; i + SfxMarker::kLength <= m_filled; ++i) {
            if (std::memcmp(m_buffer + i, marker.data(), SfxMarker::kLength) == 0) {
                m_tailStart = i + SfxMarker::kLength;
                return MarkerScanResult::Found;
            }
        }

        if (m_filled > carry) {
            const size_t dropped = m_filled - carry;
            std::memmove(m_buffer, m_buffer + dropped, carry);
            m_passed += dropped;
            m_filled = carry;
        }
        if (m_passed > SfxMarker::kSearchLimit || got == 0) return MarkerScanResult::NotFound;
    }
}

SfxMarkerScanner::ReadFn ReadAtMost(SfxMarkerScanner::ReadFn read, uint64_t limit) {
    return [read = std::move(read), left = limit](uint8_t* dst, DWORD size, DWORD& got) mutable {
        got = 0;
        if (left == 0) return true;
        if (size > left) size = static_cast<DWORD>(left);
        if (!read(dst, size, got)) return false;
        left -= got;
        return true;
    };
}
