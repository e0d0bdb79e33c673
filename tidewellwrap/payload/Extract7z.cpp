#include "payload/Extract7z.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_set>

#include "7z.h"
#include "7zAlloc.h"
#include "7zCrc.h"
#include "7zFile.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/EntryName.h"

namespace {

constexpr size_t kLookBufferSize = size_t(1) << 18;
constexpr DWORD kWriteChunk = DWORD(1) << 24;
// Attributes written by Unix archivers carry the mode in the high 16 bits and 0x8000 as a flag.
constexpr uint32_t kUnixModeBits = 0xF0000000;
constexpr uint32_t kWindowsAttributeBits = 0x7FFF;

DWORD StoredToWindowsAttributes(uint32_t stored) {
    return (stored & kUnixModeBits) ? (stored & kWindowsAttributeBits) : stored;
}

const ISzAlloc kHeapAlloc = {SzAlloc, SzFree};

class NameBuffer {
public:
    // Reads the entry's UTF-16 name; false when the buffer cannot grow.
    [[nodiscard]] bool Load(const CSzArEx& db, UInt32 index) {
        const size_t length = SzArEx_GetFileNameUtf16(&db, index, nullptr);
        if (length > m_capacity) {
            m_data.reset(new (std::nothrow) wchar_t[length]);
            m_capacity = m_data ? length : 0;
            if (!m_data) return false;
        }
        SzArEx_GetFileNameUtf16(&db, index, reinterpret_cast<UInt16*>(m_data.get()));
        return true;
    }
    const wchar_t* get() const { return m_data.get(); }

private:
    std::unique_ptr<wchar_t[]> m_data;
    size_t m_capacity = 0;
};

bool WriteAll(HANDLE file, const Byte* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kWriteChunk));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
        data += chunk;
        size -= chunk;
    }
    return true;
}

int WriteEntryFile(const std::wstring& path, const Byte* data, size_t size) {
    UniqueFile out(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) {
        APP_LOG(LOG_ERROR, "Extract7z: cannot create %S (%lu)", path.c_str(), ::GetLastError());
        return kExtract7zOutputFailed;
    }
    if (!WriteAll(out.get(), data, size)) {
        APP_LOG(LOG_ERROR, "Extract7z: cannot write %S (%lu)", path.c_str(), ::GetLastError());
        return kExtract7zOutputFailed;
    }
    if (!::CloseHandle(out.release())) {
        APP_LOG(LOG_ERROR, "Extract7z: cannot close %S (%lu)", path.c_str(), ::GetLastError());
        return kExtract7zOutputFailed;
    }
    return kExtract7zOk;
}

// Creates the folders above an entry once per extraction; most exist after the first entry.
class FolderMaker {
public:
    explicit FolderMaker(const std::wstring& destination) : m_destination(destination) {}

    void ParentsOf(const wchar_t* name) {
        for (const wchar_t* p = name; *p; ++p)
            if (*p == L'/') Create(m_destination + L"/" + std::wstring(name, p));
    }
    void Create(const std::wstring& path) {
        if (m_created.insert(path).second) ::CreateDirectoryW(path.c_str(), nullptr);
    }

private:
    std::wstring m_destination;
    std::unordered_set<std::wstring> m_created;
};

// Refuses the archive before anything is written when one entry would land outside.
int CheckEntryNames(const CSzArEx& db, NameBuffer& name) {
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        if (!name.Load(db, i)) return kExtract7zNoMemory;
        if (!IsSafeEntryName(name.get())) {
            APP_LOG(LOG_ERROR, "Extract7z: entry %u has an unsafe name \"%S\" (absolute, drive, UNC or \"..\"); archive refused",
                    i, name.get());
            return kExtract7zUnsafeName;
        }
    }
    return kExtract7zOk;
}

int ExtractEntries(const CSzArEx& db, ILookInStreamPtr stream, const std::wstring& destination) {
    NameBuffer name;
    int result = CheckEntryNames(db, name);
    if (result != kExtract7zOk) return result;

    // The SDK's cache: the solid block held and its whole unpacked data.
    UInt32 blockIndex = 0xFFFFFFFF;
    Byte* block = nullptr;
    size_t blockSize = 0;
    ScopeExit freeBlock([&] { ISzAlloc_Free(&kHeapAlloc, block); });

    FolderMaker folders(destination);
    for (UInt32 i = 0; i < db.NumFiles && result == kExtract7zOk; ++i) {
        if (!name.Load(db, i)) {
            result = kExtract7zNoMemory;
            break;
        }
        const bool isDir = SzArEx_IsDir(&db, i);
        size_t offset = 0;
        size_t size = 0;
        // An entry without data (empty file) would make the SDK drop the cached block.
        if (!isDir && db.FileToFolder[i] != 0xFFFFFFFF) {
            const UInt32 heldBlock = blockIndex;
            const bool unpacks = !block || db.FileToFolder[i] != heldBlock;
            if (unpacks) APP_LOG(LOG_TRACE, "Extract7z: unpacking solid block %u", db.FileToFolder[i]);
            const SRes res = SzArEx_Extract(&db, stream, i, &blockIndex, &block, &blockSize, &offset,
                                            &size, &kHeapAlloc, &kHeapAlloc);
            if (res != SZ_OK) {
                result = res;
                break;
            }
            if (unpacks)
                APP_LOG(LOG_TRACE, "Extract7z: solid block %u unpacked, %Iu bytes", blockIndex, blockSize);
        }

        folders.ParentsOf(name.get());
        const std::wstring path = destination + L"/" + name.get();
        if (isDir) {
            folders.Create(path);
            continue;
        }
        result = WriteEntryFile(path, block ? block + offset : nullptr, size);
        if (result == kExtract7zOk && SzBitWithVals_Check(&db.Attribs, i)) {
            const DWORD attributes = StoredToWindowsAttributes(db.Attribs.Vals[i]);
            // A new file already carries the archive bit alone; the call costs a system
            // round trip per entry, so it is spared when it would change nothing.
            if (attributes != FILE_ATTRIBUTE_ARCHIVE) ::SetFileAttributesW(path.c_str(), attributes);
        }
    }
    if (result == kExtract7zOk)
        APP_LOG(LOG_TRACE, "Extract7z: %u entries extracted to %S", db.NumFiles, destination.c_str());
    return result;
}

}  // namespace

int Extract7z(const std::wstring& archivePath, const std::wstring& destination) {
    UniqueFile archive(::CreateFileW(archivePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!archive) return kExtract7zCannotOpen;

    CFileInStream archiveStream;
    FileInStream_CreateVTable(&archiveStream);
    archiveStream.file.handle = archive.get();  // borrowed: the owner above closes it
    archiveStream.wres = 0;

    std::unique_ptr<Byte[]> lookBuffer(new (std::nothrow) Byte[kLookBufferSize]);
    if (!lookBuffer) return SZ_ERROR_MEM;
    CLookToRead2 lookStream;
    LookToRead2_CreateVTable(&lookStream, False);
    lookStream.buf = lookBuffer.get();
    lookStream.bufSize = kLookBufferSize;
    lookStream.realStream = &archiveStream.vt;
    LookToRead2_INIT(&lookStream)

    CrcGenerateTable();

    CSzArEx db;
    SzArEx_Init(&db);
    ScopeExit freeDb([&] { SzArEx_Free(&db, &kHeapAlloc); });
    const SRes opened = SzArEx_Open(&db, &lookStream.vt, &kHeapAlloc, &kHeapAlloc);
    if (opened != SZ_OK) return opened;

    return ExtractEntries(db, &lookStream.vt, destination);
}
