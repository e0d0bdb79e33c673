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

#include "foundation/FileUtility.h"
#include "report/FWZip.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

struct StoredEntry {
    std::string name;
    unsigned long crc = 0;  // as the local header records it
    std::string data;       // inflated
};

unsigned Field(const std::string& zip, size_t at, int bytes) {
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
    return value;
}

std::string Inflate(const std::string& deflated) {
    z_stream stream = {};
    EXPECT_EQ(Z_OK, inflateInit2(&stream, -MAX_WBITS));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    EXPECT_EQ(Z_STREAM_END, status);
    inflateEnd(&stream);
    return out;
}

// The entries in file order, from their local headers (the writer fills in sizes and CRC there).
std::vector<StoredEntry> ReadEntries(const std::string& zip) {
    std::vector<StoredEntry> entries;
    for (size_t at = 0; at + 30 <= zip.size() && Field(zip, at, 4) == 0x04034b50;) {
        StoredEntry entry;
        entry.crc = Field(zip, at + 14, 4);
        const unsigned packed = Field(zip, at + 18, 4), nameLength = Field(zip, at + 26, 2);
        const unsigned extraLength = Field(zip, at + 28, 2);
        entry.name = zip.substr(at + 30, nameLength);
        const size_t data = at + 30 + nameLength + extraLength;
        entry.data = Inflate(zip.substr(data, packed));
        entries.push_back(entry);
        at = data + packed;
    }
    return entries;
}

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
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 23);
    const std::wstring big = dir / L"big.log";
    ASSERT_TRUE(WriteFileBytes(big, content));
    ASSERT_TRUE(WriteFileBytes(dir / L"after.log", "whole\r\n"));

    // At once, at the read buffer's edge, and inside a read.
    const size_t failures[] = {0, 16384, 20000};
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
    FW_ZIP_release();
    ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));

    const std::vector<StoredEntry> entries = ReadEntries(ReadFileBytes(zipPath));
    ASSERT_EQ(4u, entries.size());
    for (size_t i = 0; i < 3; ++i) {
        const size_t failAt = failures[i];
        const std::string name = "tool/Log/big-" + std::to_string(failAt) + ".log";
        EXPECT_EQ(name, entries[i].name);
        EXPECT_EQ(content.substr(0, failAt), entries[i].data) << name;
        // Nothing in the zip tells it is short: its CRC is that of the bytes it holds.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(entries[i].data.data()),
                        static_cast<uInt>(entries[i].data.size())),
                  entries[i].crc)
            << name;
        EXPECT_TRUE(Logged(log, "FWZipAdd: entry " + name + " is cut short: " + std::to_string(failAt) +
                                    " of 100000 bytes, reading " + WideToAnsi(big) + " failed (error 33)"))
            << log.Text();
    }
    EXPECT_EQ("tool/Log/after.log", entries[3].name);
    EXPECT_EQ("whole\r\n", entries[3].data);
    EXPECT_EQ(3u, CountLines(log, "FWZipAdd")) << log.Text();
}

}  // namespace
