#pragma once
// Masked file input and output for kv.repos: every byte is combined by exclusive-or with the
// build's mask byte, on writing and again on reading.
#include <string>

#include "common/XmlReport.h"
#include "foundation/UniqueHandle.h"
#include "proxy/XmlBufferProvider.h"

void MaskKvBytes(void* data, size_t size);

class XOrEncryptBufferProvider : public DefaultXmlBufferProvider {
public:
    explicit XOrEncryptBufferProvider(const std::wstring& path) : DefaultXmlBufferProvider(path) {}
    int ReadBuffer(void* buffer, DWORD size, DWORD* read) override;
};

class XOrEncryptBufferConsumer : public IXmlBufferConsumer {
public:
    explicit XOrEncryptBufferConsumer(const std::wstring& path) : m_wsPath(path) {}

    // Creates the file anew, replacing any existing one; others may only read it meanwhile.
    bool PreWrite() override;
    int Write(const void* data, DWORD size, DWORD* written) override;
    void CloseBuffer() override { m_file.reset(); }

private:
    std::wstring m_wsPath;
    UniqueFile m_file;
};
