/*
 * Walks a zip from its first byte, local header by local header, and inflates each entry. The
 * sizes in one header lead to the next, so they must be filled in there; the walk ends at the
 * first record with another signature, such as the central directory.
 */
#include "support/ZipEntries.h"

#include <vector>

#include <zlib.h>

namespace {

unsigned Field(const std::string& zip, size_t at, int bytes) {
    unsigned value = 0;
    // Zip numbers are little-endian, so the bytes are taken from the last down: 50 4B 03 04 gives
    // 0x04034b50.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
    return value;
}

// Raw inflate; ended tells whether the stream's final block came.
std::string Inflate(const std::string& deflated, bool& ended) {
    z_stream stream = {};
    ended = false;
    // Negative window bits select raw deflate, as zip entries have no zlib header.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::string();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    std::string out;
    std::vector<char> buffer(65536);
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    // Bytes left over after the final block mean that the recorded packed size is wrong.
    ended = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}

}  // namespace

std::vector<StoredEntry> ReadEntries(const std::string& zip) {
    std::vector<StoredEntry> entries;
    for (size_t at = 0; at + 30 <= zip.size() && Field(zip, at, 4) == 0x04034b50;) {
        StoredEntry entry;
        entry.crc = Field(zip, at + 14, 4);
        entry.size = Field(zip, at + 22, 4);
        const unsigned packed = Field(zip, at + 18, 4), nameLength = Field(zip, at + 26, 2);
        const unsigned extraLength = Field(zip, at + 28, 2);
        entry.name = zip.substr(at + 30, nameLength);
        // The name and the extra field follow the 30 fixed bytes, and the data follows both.
        const size_t data = at + 30 + nameLength + extraLength;
        entry.data = Inflate(zip.substr(data, packed), entry.inflated);
        entries.push_back(entry);
        at = data + packed;
    }
    return entries;
}
