#include "payload/ExtractPlan.h"

#include "payload/BlockDecoder.h"


namespace {
// Attributes written by Unix archivers carry the mode in the high 16 bits and 0x8000 as a flag.
constexpr uint32_t kUnixModeBits = 0xF0000000;
constexpr uint32_t kWindowsAttributeBits = 0x7FFF;
}  // namespace

ExtractPlan PlanExtraction(const CSzArEx& db) {
    ExtractPlan plan;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        if (SzArEx_IsDir(&db, i)) continue;
        PlannedFile file;
        file.entry = i;
        file.hasAttributes = SzBitWithVals_Check(&db.Attribs, i);
        if (file.hasAttributes) file.attributes = db.Attribs.Vals[i];

        const UInt32 folder = db.FileToFolder[i];
        if (folder != kNoBlock) {
            if (plan.blocks.empty() || plan.blocks.back().folder != folder) {
                PlannedBlock block;
                block.folder = folder;
                block.size = SzAr_GetFolderUnpackSize(&db.db, folder);
                block.hasCrc = SzBitWithVals_Check(&db.db.FolderCRCs, folder);
                block.firstEntry = i;
                block.inSteps = DecodesInSteps(db, folder);
                plan.blocks.push_back(block);
            }
            ++plan.blocks.back().files;
            file.block = static_cast<uint32_t>(plan.blocks.size() - 1);
            const UInt64 blockStart = db.UnpackPositions[db.FolderToFile[folder]];
            file.offset = db.UnpackPositions[i] - blockStart;
            file.size = db.UnpackPositions[i + 1] - db.UnpackPositions[i];
            file.hasCrc = SzBitWithVals_Check(&db.CRCs, i);
            if (file.hasCrc) file.crc = db.CRCs.Vals[i];
        }
        plan.files.push_back(file);
    }
    return plan;
}

bool FileBytesReady(const PlannedFile& file, const PlannedBlock& block, uint64_t decoded, bool blockChecked) {
    const bool inBounds = file.offset <= block.size && file.size <= block.size - file.offset;
    if (!file.hasCrc || block.hasCrc || !inBounds) return blockChecked;
    return blockChecked || decoded >= file.offset + file.size;
}

uint32_t StoredToWindowsAttributes(uint32_t stored) {
    return (stored & kUnixModeBits) ? (stored & kWindowsAttributeBits) : stored;
}
