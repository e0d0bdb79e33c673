/*
 * Hashes data given in pieces and returns the digest as hexadecimal text. The constructor creates
 * a CNG hash on a provider shared by the process, Update feeds it, and HexDigest finishes it.
 * m_hash doubles as the state: it is empty after a failed setup, a failed Update or HexDigest, and
 * from then on Update returns false and HexDigest an empty string.
 */
#include "archive/Sha256.h"

#include "foundation/Log.h"

namespace {

constexpr ULONG kDigestSize = 32;

// One provider for the process: opening it is the costly part of hashing many small files.
BCRYPT_ALG_HANDLE Provider() {
    // Opened once; a failure is kept too, so after it no hasher in the process becomes valid.
    static const UniqueBcryptAlg provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (status < 0) APP_LOG(LOG_ERROR, "SHA-256 provider cannot be opened (0x%08lX)", status);
        return UniqueBcryptAlg(status < 0 ? nullptr : handle);
    }();
    return provider.get();
}

}  // namespace

Sha256::Sha256() {
    BCRYPT_ALG_HANDLE provider = Provider();
    if (!provider) return;
    DWORD objectSize = 0, written = 0;
    NTSTATUS status = ::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                          sizeof(objectSize), &written, 0);
    if (status >= 0) {
        // The hash works inside this buffer, so it must not be resized or freed while m_hash is
        // open.
        m_object.resize(objectSize);
        BCRYPT_HASH_HANDLE hash = nullptr;
        status = ::BCryptCreateHash(provider, &hash, m_object.data(), objectSize, nullptr, 0, 0);
        if (status >= 0) m_hash.reset(hash);
    }
    if (status < 0) APP_LOG(LOG_ERROR, "SHA-256 hash cannot be created (0x%08lX)", status);
}

bool Sha256::Update(const void* data, size_t size) {
    if (!m_hash) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // BCryptHashData takes 32-bit lengths.
    while (size > 0) {
        // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (::BCryptHashData(m_hash.get(), const_cast<PUCHAR>(bytes), piece, 0) < 0) {
            // Dropping the hash keeps HexDigest from returning a digest of only part of the data.
            m_hash.reset();
            return false;
        }
        bytes += piece;
        size -= piece;
    }
    return true;
}

std::string Sha256::HexDigest() {
    unsigned char digest[kDigestSize] = {};
    if (!m_hash || ::BCryptFinishHash(m_hash.get(), digest, kDigestSize, 0) < 0) {
        m_hash.reset();
        return std::string();
    }
    m_hash.reset();
    return ToHex(digest, kDigestSize);
}

std::string ToHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xA3 becomes a3.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}
