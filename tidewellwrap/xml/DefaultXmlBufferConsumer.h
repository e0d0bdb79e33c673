#pragma once
// Plain file output for a report: the UTF-8 bytes go to the file unchanged.
#include <string>

#include "foundation/UniqueHandle.h"
#include "xml/XmlReport.h"

class DefaultXmlBufferConsumer : public IXmlBufferConsumer {
public:
    explicit DefaultXmlBufferConsumer(const std::wstring& path) : m_wsPath(path) {}

    // Creates the file anew, replacing any existing one; others may only read it meanwhile.
    bool PreWrite() override;
    int Write(const void* data, DWORD size, DWORD* written) override;
    void CloseBuffer() override { m_file.reset(); }

private:
    std::wstring m_wsPath;
    UniqueFile m_file;
};
