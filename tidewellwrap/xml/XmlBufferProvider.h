#pragma once
// Byte input of the XML reader.
#include <windows.h>

#include <string>

#include "foundation/UniqueHandle.h"

class IXmlBufferProvider {
public:
    virtual ~IXmlBufferProvider() = default;
    virtual bool OpenBuffer() = 0;
    // Non-zero on success; *read is 0 at the end of the input.
    virtual int ReadBuffer(void* buffer, DWORD size, DWORD* read) = 0;
    virtual void CloseBuffer() = 0;
};

// Reads bytes already in memory; they must outlive the provider.
class MemoryXmlBufferProvider : public IXmlBufferProvider {
public:
    MemoryXmlBufferProvider(const char* data, size_t size) : m_data(data), m_size(size) {}

    bool OpenBuffer() override {
        m_offset = 0;
        return true;
    }
    int ReadBuffer(void* buffer, DWORD size, DWORD* read) override;
    void CloseBuffer() override {}

private:
    const char* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// Reads a file as it is. Opening leaves the file's access and write times unchanged.
class DefaultXmlBufferProvider : public IXmlBufferProvider {
public:
    explicit DefaultXmlBufferProvider(const std::wstring& path) : m_wsPath(path) {}

    bool OpenBuffer() override;
    int ReadBuffer(void* buffer, DWORD size, DWORD* read) override;
    void CloseBuffer() override { m_file.reset(); }

protected:
    std::wstring m_wsPath;
    UniqueFile m_file;
};
