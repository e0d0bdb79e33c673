/*
 * Feeds XML bytes from memory or from a file; both report the end of the input as a successful
 * read of zero bytes.
 */
#include "xml/XmlBufferProvider.h"

#include <cstring>

#include "foundation/FileUtility.h"

int MemoryXmlBufferProvider::ReadBuffer(void* buffer, DWORD size, DWORD* read) {
    const size_t left = m_size - m_offset;
    // Cuts the last piece to what is left: with 10 bytes remaining, a 4096-byte request yields 10.
    const size_t n = left < size ? left : size;
    if (n > 0) std::memcpy(buffer, m_data + m_offset, n);
    m_offset += n;
    if (read) *read = static_cast<DWORD>(n);
    return 1;
}

bool DefaultXmlBufferProvider::OpenBuffer() {
    m_file.reset(CreateFileWNonInvasive(m_wsPath.c_str(), GENERIC_READ, nullptr, OPEN_EXISTING, 0));
    return m_file.valid();
}

int DefaultXmlBufferProvider::ReadBuffer(void* buffer, DWORD size, DWORD* read) {
    DWORD got = 0;
    const BOOL ok = ::ReadFile(m_file.get(), buffer, size, &got, nullptr);
    if (read) *read = got;
    return ok ? 1 : 0;
}
