// An entry whose source fails part way through reading. Wine does not enforce byte-range locks
// on reads, so the failure comes from an injected reader; the zip is then read back here, entry
// by entry, with zlib itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/FWZip.h"
#include "foundation/FileUtility.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/ZipEntries.h"

namespace {

// Gives the content in pieces of at most 10,000 bytes and fails with ERROR_LOCK_VIOLATION when
// it reaches failAt, handing over the bytes before it with the failure.
ZipEntryReader FailingReader(const std::string& content, size_t failAt) {
    auto offset = std::make_shared<size_t>(0);
    return [content, failAt, offset](char* buffer, size_t size, unsigned long& error) -> size_t {
        const size_t want = std::min<size_t>(size, 10000);
        const size_t got = std::min(want, failAt - *offset);
        std::memcpy(buffer, content.data() + *offset, got);
        *offset += got;
        if (*offset == failAt) error = ERROR_LOCK_VIOLATION;
        return got;
    };
}

TEST(PartialRead, TheEntryKeepsTheBytesReadAndTheLogNamesItWithTheirCount) {
    TempDir dir;
    // Several pieces long, so the failure can come in any of them.
    std::string content(2 * ZipEntryQueue::kChunkSize + ZipEntryQueue::kChunkSize / 2, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 23);
    const std::wstring big = dir / L"big.log";
    ASSERT_TRUE(WriteFileBytes(big, content));
    ASSERT_TRUE(WriteFileBytes(dir / L"after.log", "whole\r\n"));

    // At once, inside the first piece, at a piece's edge, inside a later piece, one byte into the last.
    constexpr size_t kChunk = ZipEntryQueue::kChunkSize;
    const std::vector<size_t> failures = {0, 16384, 20000, kChunk, kChunk + 20000, 2 * kChunk + 1};
    const std::wstring zipPath = dir / L"out.zip";
    zipFile zip = FWZipOpen(zipPath, APPEND_STATUS_CREATE);
    ASSERT_NE(nullptr, zip);
    LogCapture log;
    for (size_t failAt : failures)
        EXPECT_EQ(-1, FWZipAddFrom(FailingReader(content, failAt), big,
                                   L"tool/Log/big-" + std::to_wstring(failAt) + L".log", zip))
            << failAt;
    // The entry after them is whole.
    EXPECT_EQ(0, FWZipAdd(dir / L"after.log", L"tool/Log/after.log", zip));
    ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));

    const std::vector<StoredEntry> entries = ReadEntries(ReadFileBytes(zipPath));
    ASSERT_EQ(failures.size() + 1, entries.size());
    for (size_t i = 0; i < failures.size(); ++i) {
        const size_t failAt = failures[i];
        const std::string name = "tool/Log/big-" + std::to_string(failAt) + ".log";
        EXPECT_EQ(name, entries[i].name);
        EXPECT_TRUE(content.substr(0, failAt) == entries[i].data) << name;
        EXPECT_TRUE(entries[i].inflated) << name;  // the stream still ends properly
        // Nothing in the zip tells it is short: its CRC is that of the bytes it holds.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(entries[i].data.data()),
                        static_cast<uInt>(entries[i].data.size())),
                  entries[i].crc)
            << name;
        EXPECT_TRUE(Logged(log, "FWZipAdd: entry " + name + " is cut short: " + std::to_string(failAt) +
                                    " of " + std::to_string(content.size()) + " bytes, reading " + WideToAnsi(big) +
                                    " failed (error 33)"))
            << log.Text();
    }
    EXPECT_EQ("tool/Log/after.log", entries.back().name);
    EXPECT_EQ("whole\r\n", entries.back().data);
    EXPECT_EQ(failures.size(), CountLines(log, "FWZipAdd")) << log.Text();
}

}  // namespace
