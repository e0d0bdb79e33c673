#include "payload/BlockDecoder.h"

#include "7zAlloc.h"
#include "7zCrc.h"
#include "Lzma2Dec.h"
#include "foundation/UniqueHandle.h"

namespace {

constexpr UInt64 kMethodLzma2 = 0x21;
// Input looked at per step, as the SDK's own decoder does.
constexpr size_t kLookAhead = size_t(1) << 18;
// Output per step: small enough that writers of small files seldom wait long for theirs.
constexpr size_t kProgressStep = size_t(1) << 18;

const ISzAlloc kHeapAlloc = {SzAlloc, SzFree};

bool IsLzma2Alone(const CSzFolder& folder) {
    return folder.NumCoders == 1 && folder.Coders[0].MethodID == kMethodLzma2 &&
           folder.Coders[0].NumStreams == 1 && folder.NumPackStreams == 1 && folder.PackStreams[0] == 0 &&
           folder.NumBonds == 0;
}

// The SDK's LZMA2 loop, with the output limit moved forward one step at a time.
SRes DecodeLzma2(const Byte* props, unsigned propsSize, UInt64 inSize, ILookInStreamPtr stream, Byte* out,
                 size_t size, const BlockProgress& progress) {
    if (propsSize != 1) return SZ_ERROR_DATA;
    CLzma2Dec state;
    Lzma2Dec_CONSTRUCT(&state)
    const SRes allocated = Lzma2Dec_AllocateProbs(&state, props[0], &kHeapAlloc);
    if (allocated != SZ_OK) return allocated;
    ScopeExit freeProbs([&] { Lzma2Dec_FreeProbs(&state, &kHeapAlloc); });
    state.decoder.dic = out;
    state.decoder.dicBufSize = size;
    Lzma2Dec_Init(&state);
    // Matches reach back at most the dictionary's size.
    const size_t dicSize = state.decoder.prop.dicSize;

    for (;;) {
        const void* in = nullptr;
        size_t lookahead = kLookAhead;
        if (lookahead > inSize) lookahead = static_cast<size_t>(inSize);
        SRes res = ILookInStream_Look(stream, &in, &lookahead);
        if (res != SZ_OK) return res;

        const SizeT dicPos = state.decoder.dicPos;
        // Only the last step may demand the end of the stream; earlier ones stop at their limit.
        const bool last = size - dicPos <= kProgressStep;
        const SizeT limit = last ? size : dicPos + kProgressStep;
        SizeT inProcessed = lookahead;
        ELzmaStatus status;
        res = Lzma2Dec_DecodeToDic(&state, limit, static_cast<const Byte*>(in), &inProcessed,
                                   last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        inSize -= inProcessed;
        if (res != SZ_OK) return res;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK)
            return (state.decoder.dicPos != size || inSize != 0) ? SZ_ERROR_DATA : SZ_OK;
        if (inProcessed == 0 && dicPos == state.decoder.dicPos) return SZ_ERROR_DATA;
        res = ILookInStream_Skip(stream, inProcessed);
        if (res != SZ_OK) return res;
        const SizeT decoded = state.decoder.dicPos;
        const size_t reach = decoded > dicSize ? decoded - dicSize : 0;
        if (decoded != dicPos && !progress(decoded, reach)) return SZ_ERROR_PROGRESS;
    }
}

// The block's coder chain; sd is left after it.
SRes ReadFolder(const CSzAr& ar, UInt32 folderIndex, CSzFolder& folder, CSzData& sd) {
    sd.Data = ar.CodersData + ar.FoCodersOffsets[folderIndex];
    sd.Size = ar.FoCodersOffsets[folderIndex + 1] - ar.FoCodersOffsets[folderIndex];
    return SzGetNextFolderItem(&folder, &sd);
}

}  // namespace

bool DecodesInSteps(const CSzArEx& db, UInt32 folderIndex) {
    CSzFolder folder;
    CSzData sd;
    return ReadFolder(db.db, folderIndex, folder, sd) == SZ_OK && IsLzma2Alone(folder);
}

SRes DecodeBlock(const CSzArEx& db, ILookInStreamPtr stream, UInt32 folderIndex, Byte* out, size_t size,
                 const BlockProgress& progress) {
    const CSzAr& ar = db.db;
    const Byte* coders = ar.CodersData + ar.FoCodersOffsets[folderIndex];
    CSzFolder folder;
    CSzData sd;
    SRes res = ReadFolder(ar, folderIndex, folder, sd);
    if (res != SZ_OK) return res;
    if (!IsLzma2Alone(folder)) return SzAr_DecodeFolder(&ar, folderIndex, stream, db.dataPos, out, size, &kHeapAlloc);

    // The checks the SDK's whole-block decoder makes before it starts.
    if (sd.Size != 0 || folder.UnpackStream != ar.FoToMainUnpackSizeIndex[folderIndex] ||
        size != SzAr_GetFolderUnpackSize(&ar, folderIndex))
        return SZ_ERROR_FAIL;
    const UInt64* packPositions = ar.PackPositions + ar.FoStartPackStreamIndex[folderIndex];
    res = LookInStream_SeekTo(stream, db.dataPos + packPositions[0]);
    if (res != SZ_OK) return res;
    const CSzCoderInfo& coder = folder.Coders[0];
    res = DecodeLzma2(coders + coder.PropsOffset, coder.PropsSize, packPositions[1] - packPositions[0], stream,
                      out, size, progress);
    if (res == SZ_OK && SzBitWithVals_Check(&ar.FolderCRCs, folderIndex) &&
        CrcCalc(out, size) != ar.FolderCRCs.Vals[folderIndex])
        res = SZ_ERROR_CRC;
    return res;
}
