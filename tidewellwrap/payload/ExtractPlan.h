#pragma once
// What extracting an archive's files involves, read once from the 7z database: each file
// entry in archive order with its place in its solid block, and the blocks in the order the
// files need them. Plain values, so the rules over them can be tested without an archive.
#include <cstdint>
#include <vector>

#include "7z.h"

constexpr uint32_t kNoBlock = 0xFFFFFFFF;

struct PlannedFile {
    uint32_t entry = 0;         // index in the archive
    uint32_t block = kNoBlock;  // index into ExtractPlan::blocks; kNoBlock for a file without data
    uint64_t offset = 0;        // of its bytes in the block's unpacked data
    uint64_t size = 0;
    bool hasCrc = false;
    uint32_t crc = 0;
    bool hasAttributes = false;
    uint32_t attributes = 0;    // as stored in the archive
};

struct PlannedBlock {
    uint32_t folder = 0;        // the archive's index of the solid block
    uint64_t size = 0;          // unpacked
    bool hasCrc = false;        // the block carries a CRC of its whole unpacked data
    uint32_t firstEntry = 0;    // the lowest entry index among its files
    uint32_t files = 0;
    bool inSteps = false;       // decoded step by step rather than whole (see DecodesInSteps)
};

struct ExtractPlan {
    std::vector<PlannedFile> files;    // file entries (no folders), in archive order
    std::vector<PlannedBlock> blocks;  // each block once, in the order of its first file
};

// Throws std::bad_alloc when the lists cannot grow.
ExtractPlan PlanExtraction(const CSzArEx& db);

// Whether a file's bytes may be written: a file with its own CRC as soon as the decoder is past
// its end (the writer checks that CRC); one without, or in a block that carries a block CRC,
// only once the whole block is decoded and checked, so nothing unchecked reaches the disk.
[[nodiscard]] bool FileBytesReady(const PlannedFile& file, const PlannedBlock& block, uint64_t decoded,
                                  bool blockChecked);

// The Windows attributes of a stored attribute value.
uint32_t StoredToWindowsAttributes(uint32_t stored);
