#pragma once
// Reads a zip back entry by entry with zlib itself, from the local headers, for tests of the
// archive maker.
#include <string>
#include <vector>

struct StoredEntry {
    std::string name;
    unsigned long crc = 0;       // as the local header records it
    unsigned long size = 0;      // the uncompressed size the local header records
    std::string data;            // inflated
    bool inflated = false;       // the deflate stream ended properly
};

// The entries in file order (the writer fills in sizes and CRC in the local headers).
std::vector<StoredEntry> ReadEntries(const std::string& zip);
