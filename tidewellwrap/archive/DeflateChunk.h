#pragma once
// One piece of an entry's content and its deflated form. The pieces of one entry join into one
// raw deflate stream: every piece but the last ends on a byte boundary (a sync flush) without the
// final-block mark, and every piece after the first is deflated with the 32 KB before it as its
// dictionary, so the joined stream compresses nearly as well as one deflated in a single pass.
#include <cstddef>
#include <vector>

#include <zlib.h>

// The window deflate can refer back to: the most a dictionary can bring.
constexpr size_t kDeflateWindow = 32768;

struct DeflateChunk {
    std::vector<unsigned char> input;       // the content; its size is the piece's size
    std::vector<unsigned char> dictionary;  // up to 32 KB just before the piece in its entry
    bool last = false;                      // ends the entry's stream

    // Filled by ChunkDeflater::Deflate.
    std::vector<unsigned char> output;
    size_t outputSize = 0;
    uLong crc = 0;       // CRC-32 of input alone; the entry's comes from crc32_combine
    int status = Z_OK;   // zlib's code when deflating failed
    bool done = false;   // set under DeflateWorkers' lock once the fields above are final
};

// A raw deflate stream at one level, reset for every piece (one per thread).
class ChunkDeflater {
public:
    explicit ChunkDeflater(int level);
    ~ChunkDeflater();
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    // Deflates chunk.input into chunk.output and sets its CRC; the same piece, dictionary and
    // level always give the same bytes. chunk.status tells whether it worked.
    void Deflate(DeflateChunk& chunk);

private:
    z_stream m_stream = {};
    int m_init;  // deflateInit2's result
};
