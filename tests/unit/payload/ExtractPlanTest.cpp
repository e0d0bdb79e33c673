#include <gtest/gtest.h>

#include "payload/ExtractFailure.h"
#include "payload/ExtractPlan.h"

namespace {

PlannedFile FileAt(uint64_t offset, uint64_t size, bool hasCrc) {
    PlannedFile file;
    file.block = 0;
    file.offset = offset;
    file.size = size;
    file.hasCrc = hasCrc;
    return file;
}

PlannedBlock BlockOf(uint64_t size, bool hasCrc) {
    PlannedBlock block;
    block.size = size;
    block.hasCrc = hasCrc;
    return block;
}

}  // namespace

// Nothing reaches the disk before it can be checked: a file with its own CRC as soon as its
// bytes are out, anything else only after the whole block is decoded and checked.
TEST(FileBytesReady, WaitsUntilTheBytesCanBeChecked) {
    struct Case {
        const char* what;
        PlannedFile file;
        PlannedBlock block;
        uint64_t decoded;
        bool checked;
        bool ready;
    } cases[] = {
        {"own CRC, bytes out", FileAt(100, 50, true), BlockOf(1000, false), 150, false, true},
        {"own CRC, one byte short", FileAt(100, 50, true), BlockOf(1000, false), 149, false, false},
        {"own CRC, block checked", FileAt(100, 50, true), BlockOf(1000, false), 0, true, true},
        {"no CRC, bytes out", FileAt(100, 50, false), BlockOf(1000, false), 1000, false, false},
        {"no CRC, block checked", FileAt(100, 50, false), BlockOf(1000, false), 1000, true, true},
        {"block CRC, bytes out", FileAt(100, 50, true), BlockOf(1000, true), 1000, false, false},
        {"block CRC, block checked", FileAt(100, 50, true), BlockOf(1000, true), 1000, true, true},
        {"past the block's end", FileAt(990, 50, true), BlockOf(1000, false), 1000, false, false},
        {"offset overflowing", FileAt(~uint64_t(0) - 10, 50, true), BlockOf(1000, false), 1000, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileBytesReady(c.file, c.block, c.decoded, c.checked), c.ready) << c.what;
}

// Writers finish out of order; the result is still the failure met first in archive order.
TEST(FirstFailure, KeepsTheFailureMetFirstInArchiveOrder) {
    FirstFailure first;
    EXPECT_FALSE(first.IsSet());
    EXPECT_FALSE(first.Stops(0));

    first.Offer(ExtractFailure{40, 11, FailureStep::Create, 5});
    first.Offer(ExtractFailure{12, 3, FailureStep::Crc, 0});
    first.Offer(ExtractFailure{30, 11, FailureStep::Write, 112});
    ASSERT_TRUE(first.IsSet());
    EXPECT_EQ(first.Get().entry, 12u);
    EXPECT_EQ(first.Get().code, 3);

    // The entry's block failing to decode comes before anything done with its bytes.
    first.Offer(ExtractFailure{12, 1, FailureStep::Block, 0});
    EXPECT_EQ(first.Get().code, 1);
    first.Offer(ExtractFailure{12, 11, FailureStep::Create, 5});
    EXPECT_EQ(first.Get().code, 1);

    EXPECT_FALSE(first.Stops(11));
    EXPECT_FALSE(first.Stops(12));
    EXPECT_TRUE(first.Stops(13));
}

TEST(StoredToWindowsAttributes, DropsTheUnixModeOfUnixArchivers) {
    EXPECT_EQ(StoredToWindowsAttributes(0x21), 0x21u);                // read-only, archive
    EXPECT_EQ(StoredToWindowsAttributes(0x81248021), 0x21u);          // mode 0100444 in the high bits
    EXPECT_EQ(StoredToWindowsAttributes(0x81A48020), 0x20u);          // mode 0100644
}
