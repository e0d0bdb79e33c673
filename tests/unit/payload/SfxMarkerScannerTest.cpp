#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "payload/SfxMarker.h"

namespace {

const std::string kMarker = "quill varen support tools";

// A stream over a string that hands out at most `chunk` bytes per read.
struct MemoryStream {
    std::string data;
    size_t chunk = SIZE_MAX;
    size_t pos = 0;
    size_t failAt = SIZE_MAX;  // a read starting at or after this position fails

    SfxMarkerScanner::ReadFn Reader() {
        return [this](uint8_t* dst, DWORD size, DWORD& read) {
            if (pos >= failAt) return false;
            read = static_cast<DWORD>(std::min({size_t(size), chunk, data.size() - pos}));
            std::copy_n(data.data() + pos, read, dst);
            pos += read;
            return true;
        };
    }
};

// File bytes: `offset` filler bytes, the marker, then the archive bytes.
std::string ProgramFile(size_t offset, const std::string& archive = "7z-archive-bytes") {
    return std::string(offset, 'M') + kMarker + archive;
}

// What a drop would write: the tail already read plus the rest of the stream.
std::string Payload(const SfxMarkerScanner& scanner, const MemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(scanner.Tail()), scanner.TailSize()) +
           stream.data.substr(stream.pos);
}

}  // namespace

TEST(SfxMarker, JoinsToTheTwentyFiveByteText) {
    EXPECT_EQ(SfxMarker::Build(), kMarker);
    EXPECT_EQ(SfxMarker::Build().size(), SfxMarker::kLength);
}

// With whole reads, pass k sees file bytes [(k-1)*4072, (k-1)*4072 + 4096): reads end at
// 4096, 8168, ... and the last pass before 16 MiB are passed starts at 4120 * 4072.
TEST(SfxMarkerScanner, FindsTheMarkerWhereverItLiesInTheWindow) {
    struct Case { const char* what; size_t offset; size_t chunk; };
    const Case cases[] = {
        {"at the very start", 0, SIZE_MAX},
        {"ending at the first buffer's last byte", 4096 - 25, SIZE_MAX},
        {"straddling the first and second read", 4096 - 12, SIZE_MAX},
        {"straddling the second and third read", 8168 - 1, SIZE_MAX},
        {"delivered one byte per read", 5000, 1},
        {"delivered in odd-sized reads", 9000, 777},
        {"at the last offset inside 16 MiB of searching", 4120 * 4072 + 4071, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream{ProgramFile(c.offset), c.chunk};
        SfxMarkerScanner scanner;
        ASSERT_EQ(scanner.Scan(stream.Reader()), MarkerScanResult::Found);
        EXPECT_EQ(scanner.MarkerOffset(), c.offset);
        EXPECT_EQ(Payload(scanner, stream), "7z-archive-bytes");
    }
}

TEST(SfxMarkerScanner, GivesUpWithoutMarkerOrBeyondSixteenMiB) {
    struct Case { const char* what; std::string data; };
    const Case cases[] = {
        {"empty file", ""},
        {"shorter than the marker", "quill varen"},
        {"no marker", std::string(100000, 'M')},
        {"marker cut off by the end of the file", std::string(5000, 'M') + kMarker.substr(0, 24)},
        {"marker differing in case", std::string(10, 'M') + "Quill varen support tools" + "x"},
        {"one byte past the searched window", ProgramFile(4120 * 4072 + 4072)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream{c.data};
        SfxMarkerScanner scanner;
        EXPECT_EQ(scanner.Scan(stream.Reader()), MarkerScanResult::NotFound);
    }
}

TEST(SfxMarkerScanner, StopsReadingAtSixteenMiBOfALongFile) {
    MemoryStream stream{std::string(40u << 20, 'M')};
    SfxMarkerScanner scanner;
    EXPECT_EQ(scanner.Scan(stream.Reader()), MarkerScanResult::NotFound);
    EXPECT_LT(stream.pos, (16u << 20) + 8192);
}

TEST(SfxMarkerScanner, FirstMarkerWinsAndTheRestIsPayload) {
    const std::string archive = "7z" + kMarker + "more";
    MemoryStream stream{ProgramFile(4090, archive)};
    SfxMarkerScanner scanner;
    ASSERT_EQ(scanner.Scan(stream.Reader()), MarkerScanResult::Found);
    EXPECT_EQ(scanner.MarkerOffset(), 4090u);
    EXPECT_EQ(Payload(scanner, stream), archive);
}

TEST(SfxMarkerScanner, ReportsAFailedRead) {
    MemoryStream stream{std::string(20000, 'M') + kMarker};
    stream.failAt = 8000;
    SfxMarkerScanner scanner;
    EXPECT_EQ(scanner.Scan(stream.Reader()), MarkerScanResult::ReadFailed);
}

// A signed program file: the program, the marker, the archive, then the certificate table that
// signing appended; bytes hidden in the table (a marker and an archive of their own) are never
// read, whatever the reads' sizes.
TEST(SfxMarkerScanner, NeverReadsPastTheCertificateTable) {
    const std::string archive = "7z-archive-bytes";
    const std::string table = std::string(7, '\0') + kMarker + "hidden-archive";
    struct Case {
        const char* what;
        std::string data;
        uint64_t limit;
        size_t chunk;
        MarkerScanResult expected;
        std::string payload;
    };
    const std::string signedFile = ProgramFile(5000, archive) + table;
    const uint64_t tableAt = signedFile.size() - table.size();
    const Case cases[] = {
        {"payload before the table", signedFile, tableAt, SIZE_MAX, MarkerScanResult::Found, archive},
        {"payload before the table, odd-sized reads", signedFile, tableAt, 777, MarkerScanResult::Found, archive},
        {"table starting right behind the marker", ProgramFile(5000, "") + table, 5000 + kMarker.size(), SIZE_MAX,
         MarkerScanResult::Found, ""},
        {"the only marker inside the table", std::string(5000, 'M') + table, 5000, SIZE_MAX,
         MarkerScanResult::NotFound, ""},
        {"marker cut by the table's start", signedFile, 5000 + 10, SIZE_MAX, MarkerScanResult::NotFound, ""},
        {"no table: everything to the end", signedFile, signedFile.size(), SIZE_MAX, MarkerScanResult::Found,
         archive + table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream{c.data, c.chunk};
        const SfxMarkerScanner::ReadFn read = ReadAtMost(stream.Reader(), c.limit);
        SfxMarkerScanner scanner;
        ASSERT_EQ(scanner.Scan(read), c.expected);
        EXPECT_LE(stream.pos, c.limit);
        if (c.expected != MarkerScanResult::Found) continue;
        // What a drop writes: the tail already read, then the bounded reader until it ends.
        std::string payload(reinterpret_cast<const char*>(scanner.Tail()), scanner.TailSize());
        uint8_t buffer[SfxMarker::kBufferSize];
        DWORD got = 0;
        while (read(buffer, sizeof(buffer), got) && got > 0) payload.append(reinterpret_cast<char*>(buffer), got);
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(stream.pos, c.limit);
    }
}
