#pragma once
// The program's own file as the payload sees it: held open from the signature check to the
// payload's copy, and where its certificate table begins. Signing appends that table behind the
// payload; whatever lies in it or after it is covered by no signature and is never read.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/UniqueHandle.h"

// The PE security directory: a file offset and a size, not an address in the image.
struct CertificateTable {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The certificate table named by the PE headers at the start of a file (PE32 or PE32+); none
// when the directory is empty or absent, or the bytes are not a PE image's headers.
std::optional<CertificateTable> CertificateTableOf(const uint8_t* headers, size_t size);

// Where the payload search and the payload's copy stop: the certificate table's start when
// there is one, the file's end otherwise.
uint64_t PayloadEnd(uint64_t fileSize, const std::optional<CertificateTable>& table);

class OwnImage {
public:
    // Opens the file (the program's own when path is empty) for reading, sharing reads only, so
    // that nobody can change, rename or replace it while it is held, and reads its headers.
    [[nodiscard]] bool Open(const std::wstring& path = std::wstring());

    bool IsOpen() const { return m_file.valid(); }
    HANDLE Handle() const { return m_file.get(); }
    const std::wstring& Path() const { return m_wsPath; }
    // After a failed Open: the system's error.
    DWORD OpenError() const { return m_dwOpenError; }
    uint64_t Size() const { return m_size; }
    const std::optional<CertificateTable>& Certificates() const { return m_table; }
    uint64_t PayloadEnd() const { return ::PayloadEnd(m_size, m_table); }

private:
    UniqueFile m_file;
    std::wstring m_wsPath;
    DWORD m_dwOpenError = ERROR_SUCCESS;
    uint64_t m_size = 0;
    std::optional<CertificateTable> m_table;
};
