#pragma once
// SHA-256 through the system's CNG, fed piece by piece as a file is read for the archive.
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/UniqueHandle.h"

class Sha256 {
public:
    // A hasher that could not be set up (logged) reports itself through IsValid and yields "".
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool IsValid() const { return static_cast<bool>(m_hash); }
    [[nodiscard]] bool Update(const void* data, size_t size);
    // The digest as 64 lower-case hexadecimal characters; ends the hasher.
    std::string HexDigest();

private:
    std::vector<unsigned char> m_object;  // the hash object's memory, which Windows 7 wants from the caller
    UniqueBcryptHash m_hash;
};

// Lower-case hexadecimal of bytes.
std::string ToHex(const unsigned char* bytes, size_t size);
