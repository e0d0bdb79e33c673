#include "proxy/XOrEncryptBuffer.h"

#include <cstring>
#include <memory>
#include <new>

#include "proxy/KvRepositoryMask.h"

void MaskKvBytes(void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] ^= kKvRepositoryMaskByte;
}

int XOrEncryptBufferProvider::ReadBuffer(void* buffer, DWORD size, DWORD* read) {
    DWORD got = 0;
    if (!DefaultXmlBufferProvider::ReadBuffer(buffer, size, &got)) {
        if (read) *read = got;
        return 0;
    }
    MaskKvBytes(buffer, got);
    if (read) *read = got;
    return 1;
}

int XOrEncryptBufferConsumer::Write(const void* data, DWORD size, DWORD* written) {
    // The caller's bytes stay untouched: the masked copy is what reaches the file.
    std::unique_ptr<uint8_t[]> masked(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!masked) return 0;
    std::memcpy(masked.get(), data, size);
    MaskKvBytes(masked.get(), size);
    return DefaultXmlBufferConsumer::Write(masked.get(), size, written);
}
