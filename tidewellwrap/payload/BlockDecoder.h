#pragma once
// Unpacks one solid block of a 7z archive into a buffer of its unpacked size.
#include <cstddef>
#include <functional>

#include "7z.h"

// Told how many bytes at the start of the buffer are final, and the lowest offset the decoder
// may still read back from (its dictionary's reach); returns false to stop decoding.
using BlockProgress = std::function<bool(size_t decoded, size_t reach)>;

// A block coded with LZMA2 alone is decoded piece by piece and reports its progress as its
// bytes come out, so its files can be written while the rest is still decoding. Any other
// coder chain (LZMA, BCJ2, filters) goes through the LZMA SDK's whole-block decoder and reports
// nothing until it returns. Either way the block's own CRC, when it has one, is checked at the
// end. Returns the SDK's result code; SZ_ERROR_PROGRESS when progress asked to stop.
[[nodiscard]] SRes DecodeBlock(const CSzArEx& db, ILookInStreamPtr stream, UInt32 folder, Byte* out,
                               size_t size, const BlockProgress& progress);

// Whether DecodeBlock reports the block's progress step by step (LZMA2 alone) rather than
// all at once at the end.
[[nodiscard]] bool DecodesInSteps(const CSzArEx& db, UInt32 folder);
