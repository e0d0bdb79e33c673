/*
 * Opens an executable, keeps its handle and finds where its certificate table starts, from one
 * read of at most 64 KB of headers. The parser walks from the DOS header to the PE signature, the
 * optional header and the security directory, checking bounds before it reads. An image without
 * such a table still opens; its payload end is then the file size.
 */
#include "payload/OwnImage.h"

#include <algorithm>
#include <vector>

namespace {

constexpr DWORD kModulePathChars = 4096;
// The headers lie within the first pages; e_lfanew may point anywhere in this span.
constexpr size_t kHeaderBytes = 64 * 1024;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::optional<CertificateTable> CertificateTableOf(const uint8_t* headers, size_t size) {
    if (size < 0x40 || headers[0] != 'M' || headers[1] != 'Z') return std::nullopt;
    const uint64_t pe = U32(headers + 0x3C);
    constexpr size_t kCoffSize = 20;
    // The sum is 64-bit, so an offset near 0xFFFFFFFF cannot wrap past the check; the last 2 bytes
    // are the magic read below.
    if (pe + 4 + kCoffSize + 2 > size || U32(headers + pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
    const uint16_t optionalSize = U16(headers + pe + 4 + 16);
    const uint64_t optional = pe + 4 + kCoffSize;
    const uint16_t magic = U16(headers + optional);
    uint64_t countAt = 0, directoriesAt = 0;
    if (magic == kPe32Magic) {
        countAt = 92;
        directoriesAt = 96;
    } else if (magic == kPe32PlusMagic) {
        countAt = 108;
        directoriesAt = 112;
    } else {
        return std::nullopt;
    }
    // PE32 gives 96 + 32 = 128, PE32+ 112 + 32 = 144; the entry must end within both the bytes
    // read and the declared optional header, which covers the count field too.
    const uint64_t entry = directoriesAt + kSecurityDirectory * 8;
    if (optional + entry + 8 > size || entry + 8 > optionalSize) return std::nullopt;
    if (U32(headers + optional + countAt) <= kSecurityDirectory) return std::nullopt;
    CertificateTable table;
    table.offset = U32(headers + optional + entry);
    table.size = U32(headers + optional + entry + 4);
    if (table.offset == 0 && table.size == 0) return std::nullopt;
    return table;
}

uint64_t PayloadEnd(uint64_t fileSize, const std::optional<CertificateTable>& table) {
    // A table offset past the file's end is cut to the file size.
    return table ? std::min(table->offset, fileSize) : fileSize;
}

bool OwnImage::Open(const std::wstring& path) {
    if (path.empty()) {
        wchar_t selfPath[kModulePathChars] = {};
        ::GetModuleFileNameW(nullptr, selfPath, kModulePathChars);
        m_wsPath = selfPath;
    } else {
        m_wsPath = path;
    }
    m_table.reset();
    m_file.reset(::CreateFileW(m_wsPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!m_file || !::GetFileSizeEx(m_file.get(), &size)) {
        // Saved before the reset, since closing the handle may change the last error.
        m_dwOpenError = ::GetLastError();
        m_file.reset();
        return false;
    }
    m_size = static_cast<uint64_t>(size.QuadPart);
    std::vector<uint8_t> headers(static_cast<size_t>(std::min<uint64_t>(kHeaderBytes, m_size)));
    DWORD got = 0;
    if (!headers.empty() &&
        !::ReadFile(m_file.get(), headers.data(), static_cast<DWORD>(headers.size()), &got, nullptr)) {
        m_dwOpenError = ::GetLastError();
        m_file.reset();
        return false;
    }
    // Only the bytes read are parsed; an empty file passes 0 and yields no table, yet Open
    // succeeds.
    m_table = CertificateTableOf(headers.data(), got);
    return true;
}
