#pragma once
// The marker that separates the program's own image from the 7z archive appended to it,
// and the bounded search for it through the program file.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace SfxMarker {
constexpr size_t kLength = 25;
constexpr size_t kBufferSize = 4096;
// Beyond this many searched bytes the program file is taken to carry no payload.
constexpr uint64_t kSearchLimit = 16u * 1024 * 1024;

// The marker text, joined at run time so the image never holds it in one piece
// (the first occurrence in the file is taken as the start of the payload).
std::string Build();
}  // namespace SfxMarker

enum class MarkerScanResult { Found, NotFound, ReadFailed };

// Scans a stream for the marker with one fixed buffer, carrying the last marker-length - 1
// bytes over to the next pass so a marker cut by the buffer's end is still found.
class SfxMarkerScanner {
public:
    // Reads up to `size` bytes into `dst`; false on a read error. Zero bytes means the end.
    using ReadFn = std::function<bool(uint8_t* dst, DWORD size, DWORD& read)>;

    [[nodiscard]] MarkerScanResult Scan(const ReadFn& read);

    // After Found: the bytes behind the marker that were already read into the buffer.
    const uint8_t* Tail() const { return m_buffer + m_tailStart; }
    size_t TailSize() const { return m_filled - m_tailStart; }
    // After Found: offset of the marker in the stream.
    uint64_t MarkerOffset() const { return m_passed + m_tailStart - SfxMarker::kLength; }

private:
    uint8_t m_buffer[SfxMarker::kBufferSize];
    size_t m_filled = 0;
    uint64_t m_passed = 0;
    size_t m_tailStart = 0;
};

// A reader over `read` that hands out no more than `limit` bytes in all, then reports the end:
// the payload search and copy stop where the program file's certificate table begins.
SfxMarkerScanner::ReadFn ReadAtMost(SfxMarkerScanner::ReadFn read, uint64_t limit);
