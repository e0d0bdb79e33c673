// Entries deflated in pieces on several threads: the zip must not depend on how many threads
// there were or how they were timed, every entry must read back whole with a proper end, and
// the pieces of one entry must compress like one stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "archive/FWZip.h"
#include "archive/Sha256.h"
#include "archive/ZipEntryQueue.h"
#include "foundation/FileUtility.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "support/ZipEntries.h"

#include <iowin32.h>  // after zip.h, which it needs

namespace {

constexpr size_t kChunk = ZipEntryQueue::kChunkSize;

std::string LogText(size_t size, unsigned seed) {
    std::string text;
    text.reserve(size + 80);
    for (unsigned line = 0; text.size() < size; ++line)
        text += std::to_string(seed) + " " + std::to_string(line) + " scan module " +
                std::string(line * 7919 % 37, static_cast<char>('a' + (line + seed) % 26)) + "\r\n";
    text.resize(size);
    return text;
}

std::string Noise(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
    }
    return bytes;
}

struct Source {
    std::wstring name;
    std::string content;
};

std::vector<Source> Sources() {
    std::vector<Source> sources = {
        {L"empty.log", ""},
        {L"one-byte.log", "x"},
        {L"one-chunk.log", LogText(kChunk, 1)},
        {L"one-chunk-and-a-byte.log", LogText(kChunk + 1, 2)},
        {L"three-chunks.log", LogText(2 * kChunk + 12345, 3)},
        {L"random.bin", Noise(kChunk + kChunk / 2, 4)},
    };
    // Many small files in a row, each deflated whole while the next are read.
    for (unsigned i = 0; i < 40; ++i) sources.push_back({L"small" + std::to_wstring(i) + L".log", LogText(500 + i * 997, 10 + i)});
    return sources;
}

struct Packed {
    std::string zip;
    std::vector<std::string> finishedNames;  // in the order they were told
    std::vector<ZipEntryRecord> records;
};

Packed PackWith(unsigned threads, const TempDir& dir, const std::vector<Source>& sources) {
    const std::wstring path = dir / (L"out-" + std::to_wstring(threads) + L".zip");
    zipFile zip = FWZipOpen(path, APPEND_STATUS_CREATE);
    EXPECT_NE(nullptr, zip);
    Packed packed;
    {
        ZipEntryQueue queue(zip, threads);
        for (const Source& source : sources) {
            const std::string name = "Tool/Log/" + WideToAnsi(source.name);
            EXPECT_EQ(0, queue.Add(dir / source.name, L"Tool/Log/" + source.name,
                                   [&packed, name](int code, const ZipEntryRecord& record) {
                                       EXPECT_EQ(0, code) << name;
                                       packed.finishedNames.push_back(name);
                                       packed.records.push_back(record);
                                   }));
        }
    }
    EXPECT_EQ(ZIP_OK, zipClose(zip, nullptr));
    packed.zip = ReadFileBytes(path);
    return packed;
}

std::string HashOf(const std::string& bytes) {
    Sha256 hash;
    EXPECT_TRUE(hash.Update(bytes.data(), bytes.size()));
    return hash.HexDigest();
}

TEST(ZipEntryQueue, TheSameZipWhateverTheThreadsAndEveryEntryWhole) {
    TempDir dir;
    const std::vector<Source> sources = Sources();
    for (const Source& source : sources) ASSERT_TRUE(WriteFileBytes(dir / source.name, source.content));

    // No thread at all is what packing falls back to when none can start.
    const Packed reference = PackWith(0, dir, sources);
    for (unsigned threads : {1u, 2u, 5u})
        EXPECT_TRUE(PackWith(threads, dir, sources).zip == reference.zip) << threads << " threads";

    const std::vector<StoredEntry> entries = ReadEntries(reference.zip);
    ASSERT_EQ(sources.size(), entries.size());
    ASSERT_EQ(sources.size(), reference.records.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& content = sources[i].content;
        const StoredEntry& entry = entries[i];
        EXPECT_EQ(reference.finishedNames[i], entry.name);
        EXPECT_TRUE(entry.inflated) << entry.name;
        EXPECT_TRUE(entry.data == content) << entry.name;
        EXPECT_EQ(content.size(), entry.size) << entry.name;
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())),
                  entry.crc)
            << entry.name;
        // The manifest's figures: taken piece by piece, they must match the whole.
        EXPECT_TRUE(reference.records[i].added) << entry.name;
        EXPECT_EQ(content.size(), reference.records[i].size) << entry.name;
        EXPECT_EQ(HashOf(content), reference.records[i].sha256) << entry.name;
    }
}

TEST(ZipEntryQueue, PiecesOfOneEntryCompressAsOneStream) {
    // A 20 KB random block repeated: every match reaches back across piece boundaries, so a
    // piece deflated without the 32 KB before it would start with 20 KB of literals.
    const std::string block = Noise(20000, 7);
    std::string content;
    while (content.size() < 3 * kChunk + 5000) content += block;
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"repeat.bin", content));

    uLongf oneStreamSize = compressBound(static_cast<uLong>(content.size()));
    std::string oneStream(oneStreamSize, '\0');
    ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&oneStream[0]), &oneStreamSize,
                              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                              Z_DEFAULT_COMPRESSION));

    const Packed packed = PackWith(2, dir, {{L"repeat.bin", content}});
    const std::vector<StoredEntry> entries = ReadEntries(packed.zip);
    ASSERT_EQ(1u, entries.size());
    EXPECT_TRUE(entries[0].data == content);
    // The zip's whole size: headers and directory are under 200 bytes.
    EXPECT_LT(packed.zip.size(), oneStreamSize + 200 + 20) << "one stream: " << oneStreamSize;
}

// The archive's "disk" holds this many more bytes, then every write fails.
uLong g_room = 0;
write_file_func g_write = nullptr;

uLong ZCALLBACK WriteUntilFull(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    if (size > g_room) {
        g_room = 0;  // full: nothing fits any more
        return 0;
    }
    g_room -= size;
    return g_write(opaque, stream, buffer, size);
}

TEST(ZipEntryQueue, AWriteThatFailsPartWayFailsItsEntryAndTheLaterOnes) {
    TempDir dir;
    const std::string big = Noise(3 * kChunk, 9);
    ASSERT_TRUE(WriteFileBytes(dir / L"big.bin", big));
    ASSERT_TRUE(WriteFileBytes(dir / L"after.log", "after\r\n"));
    zlib_filefunc64_def functions;
    fill_win32_filefunc64A(&functions);
    g_write = functions.zwrite_file;
    functions.zwrite_file = WriteUntilFull;
    g_room = kChunk + kChunk / 2;
    zipFile zip = zipOpen2_64(WideToAnsi(dir / L"out.zip").c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    ASSERT_NE(nullptr, zip);

    LogCapture log;
    std::vector<std::pair<int, ZipEntryRecord>> finished;
    {
        ZipEntryQueue queue(zip, 2);
        for (const wchar_t* name : {L"big.bin", L"after.log"})
            EXPECT_EQ(0, queue.Add(dir / name, std::wstring(L"Tool/Log/") + name,
                                   [&finished](int code, const ZipEntryRecord& record) {
                                       finished.emplace_back(code, record);
                                   }));
    }
    (void)zipClose(zip, nullptr);

    ASSERT_EQ(2u, finished.size());
    EXPECT_LT(finished[0].first, 0);
    EXPECT_LT(finished[1].first, 0);
    // The first piece made it; the entry says how much it holds, and the log that it is short.
    EXPECT_EQ(kChunk, finished[0].second.size);
    EXPECT_TRUE(Logged(log, "FWZipAdd: entry Tool/Log/big.bin is cut short: " + std::to_string(kChunk) + " of " +
                                std::to_string(big.size()) + " bytes, writing the archive failed"))
        << log.Text();
}

// A collected log that grows while the archive is written: the limits counted the size it was
// chosen at, so the entry stops there, whole (a proper end, no failure), across pieces too.
TEST(ZipEntryQueue, AFileReadUpToABoundKeepsItsFirstBytesAsAWholeEntry) {
    TempDir dir;
    const std::string grown = LogText(2 * kChunk + 100, 5);
    ASSERT_TRUE(WriteFileBytes(dir / L"grown.log", grown));
    ASSERT_TRUE(WriteFileBytes(dir / L"exact.log", "exact\r\n"));
    const std::wstring path = dir / L"out.zip";
    zipFile zip = FWZipOpen(path, APPEND_STATUS_CREATE);
    ASSERT_NE(nullptr, zip);
    LogCapture log;
    std::vector<std::pair<int, ZipEntryRecord>> finished;
    {
        ZipEntryQueue queue(zip, 2);
        const auto told = [&finished](int code, const ZipEntryRecord& record) { finished.emplace_back(code, record); };
        EXPECT_EQ(0, queue.Add(dir / L"grown.log", L"Tool/Log/grown.log", told, kChunk + 7));
        EXPECT_EQ(0, queue.Add(dir / L"exact.log", L"Tool/Log/exact.log", told, 7));
    }
    ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));

    ASSERT_EQ(2u, finished.size());
    EXPECT_EQ(0, finished[0].first);
    EXPECT_EQ(kChunk + 7, finished[0].second.size);
    EXPECT_EQ(HashOf(grown.substr(0, kChunk + 7)), finished[0].second.sha256);
    EXPECT_EQ(0, finished[1].first);
    const std::vector<StoredEntry> entries = ReadEntries(ReadFileBytes(path));
    ASSERT_EQ(2u, entries.size());
    EXPECT_TRUE(entries[0].inflated);
    EXPECT_EQ(grown.substr(0, kChunk + 7), entries[0].data);
    EXPECT_EQ("exact\r\n", entries[1].data);
    EXPECT_EQ(1u, CountLines(log, "grew after it was chosen")) << log.Text();
    EXPECT_TRUE(Logged(log, "the entry keeps its first " + std::to_string(kChunk + 7) + " bytes")) << log.Text();
}

}  // namespace
