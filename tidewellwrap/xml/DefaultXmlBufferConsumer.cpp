/*
 * Writes a report's bytes to a file through Win32 calls; PreWrite has to succeed before Write has
 * a file to write to.
 */
#include "xml/DefaultXmlBufferConsumer.h"

#include "foundation/FileUtility.h"

bool DefaultXmlBufferConsumer::PreWrite() {
    m_file.reset(CreateFileWNonInvasive(m_wsPath.c_str(), GENERIC_WRITE, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL));
    return m_file.valid();
}

int DefaultXmlBufferConsumer::Write(const void* data, DWORD size, DWORD* written) {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(m_file.get(), data, size, &done, nullptr);
    if (written) *written = done;
    // A short write counts as failure, though the caller still gets the true byte count.
    return ok && done == size ? 1 : 0;
}
