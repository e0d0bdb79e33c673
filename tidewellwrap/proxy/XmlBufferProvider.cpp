#include "proxy/XmlBufferProvider.h"

#include "foundation/FileUtility.h"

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
