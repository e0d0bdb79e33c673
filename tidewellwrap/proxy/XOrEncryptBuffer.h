#pragma once
// Masked file input and output for kv.repos: every byte is combined by exclusive-or with the
// build's mask byte, on writing and again on reading.
#include <string>

#include "xml/DefaultXmlBufferConsumer.h"
#include "xml/XmlBufferProvider.h"

void MaskKvBytes(void* data, size_t size);

class XOrEncryptBufferProvider : public DefaultXmlBufferProvider {
public:
    explicit XOrEncryptBufferProvider(const std::wstring& path) : DefaultXmlBufferProvider(path) {}
    int ReadBuffer(void* buffer, DWORD size, DWORD* read) override;
};

class XOrEncryptBufferConsumer : public DefaultXmlBufferConsumer {
public:
    explicit XOrEncryptBufferConsumer(const std::wstring& path) : DefaultXmlBufferConsumer(path) {}
    int Write(const void* data, DWORD size, DWORD* written) override;
};
