#include "archive/DeflateChunk.h"

#include <new>

namespace {

// Raw deflate (no zlib header or checksum: the zip holds the CRC) with zlib's usual window and
// memory level, as minizip itself deflates an entry.
constexpr int kRawWindowBits = -MAX_WBITS;
constexpr int kMemLevel = 8;

// A sync flush can add a few bytes beyond deflateBound; a little room avoids a second pass.
constexpr size_t kFlushRoom = 64;

}  // namespace

ChunkDeflater::ChunkDeflater(int level)
    : m_init(deflateInit2(&m_stream, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY)) {}

ChunkDeflater::~ChunkDeflater() {
    if (m_init == Z_OK) deflateEnd(&m_stream);
}

void ChunkDeflater::Deflate(DeflateChunk& chunk) {
    chunk.outputSize = 0;
    chunk.crc = crc32(0, chunk.input.data(), static_cast<uInt>(chunk.input.size()));
    chunk.status = m_init;
    if (m_init != Z_OK) return;
    int status = deflateReset(&m_stream);
    if (status == Z_OK && !chunk.dictionary.empty())
        status = deflateSetDictionary(&m_stream, chunk.dictionary.data(), static_cast<uInt>(chunk.dictionary.size()));
    if (status != Z_OK) {
        chunk.status = status;
        return;
    }
    try {
        chunk.output.resize(deflateBound(&m_stream, static_cast<uLong>(chunk.input.size())) + kFlushRoom);
        m_stream.next_in = chunk.input.data();
        m_stream.avail_in = static_cast<uInt>(chunk.input.size());
        const int flush = chunk.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (chunk.outputSize == chunk.output.size()) chunk.output.resize(chunk.output.size() * 2);
            m_stream.next_out = chunk.output.data() + chunk.outputSize;
            m_stream.avail_out = static_cast<uInt>(chunk.output.size() - chunk.outputSize);
            status = deflate(&m_stream, flush);
            chunk.outputSize = chunk.output.size() - m_stream.avail_out;
            if (status != Z_OK && status != Z_STREAM_END) break;
            // A flush is complete when deflate left output room; Z_FINISH when the stream ended.
            if (chunk.last ? status == Z_STREAM_END : m_stream.avail_out != 0) {
                status = Z_OK;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        status = Z_MEM_ERROR;
    }
    chunk.status = status;
}
