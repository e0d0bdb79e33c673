#include "payload/Extract7z.h"

#include <windows.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "7z.h"
#include "7zAlloc.h"
#include "7zCrc.h"
#include "7zFile.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/EntryName.h"
#include "payload/ExtractPlan.h"
#include "payload/OutputFolders.h"
#include "payload/ParallelExtraction.h"

namespace {

constexpr size_t kLookBufferSize = size_t(1) << 18;

const ISzAlloc kHeapAlloc = {SzAlloc, SzFree};

std::wstring EntryName(const CSzArEx& db, UInt32 index) {
    const size_t length = SzArEx_GetFileNameUtf16(&db, index, nullptr);
    std::wstring name(length, L'\0');
    SzArEx_GetFileNameUtf16(&db, index, reinterpret_cast<UInt16*>(&name[0]));
    name.resize(length > 0 ? length - 1 : 0);  // the count includes the terminator
    return name;
}

// Unsafe names logged one by one; a hostile archive may hold thousands.
constexpr unsigned kUnsafeNamesLogged = 20;

// The fault in words, with the characters themselves when they are the fault.
std::string UnsafeNameReason(const std::wstring& name, EntryNameFault fault) {
    std::string why = DescribeEntryNameFault(fault);
    if (fault != EntryNameFault::ReservedCharacter) return why;
    const std::wstring found = ReservedCharactersOf(name);
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string shown = WideToAnsi(PrintableEntryName(found.substr(i, 1)));
        why += (i == 0 ? ": " : ", ") + (found[i] < 0x20 ? shown : "\"" + shown + "\"");
    }
    return why;
}

// Reads every entry's name and refuses the archive, before anything is written, when one
// would land outside the destination, would not reach the disk as it is written, or would be
// opened as the same file as another. Every unsafe name is logged, not only the first.
int LoadEntryNames(const CSzArEx& db, std::vector<std::wstring>& names) {
    names.reserve(db.NumFiles);
    std::vector<bool> isFolder(db.NumFiles);
    unsigned unsafe = 0;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        names.push_back(EntryName(db, i));
        isFolder[i] = SzArEx_IsDir(&db, i) != 0;
        const EntryNameFault fault = CheckEntryName(names.back());
        if (fault != EntryNameFault::None && ++unsafe <= kUnsafeNamesLogged)
            APP_LOG(LOG_ERROR, "Extract7z: entry %u has an unsafe name \"%S\" (%s); archive refused", i,
                    PrintableEntryName(names.back()).c_str(), UnsafeNameReason(names.back(), fault).c_str());
    }
    if (unsafe > kUnsafeNamesLogged)
        APP_LOG(LOG_ERROR, "Extract7z: %u more entries have unsafe names; archive refused", unsafe - kUnsafeNamesLogged);
    if (unsafe) return kExtract7zUnsafeName;
    EntryClash clash;
    if (FindEntryClash(names, isFolder, clash)) {
        APP_LOG(LOG_ERROR, "Extract7z: entry %u \"%S\" and entry %u \"%S\" are one file to Windows (\"%S\"); archive refused",
                static_cast<unsigned>(clash.entry), PrintableEntryName(names[clash.entry]).c_str(),
                static_cast<unsigned>(clash.earlier), PrintableEntryName(names[clash.earlier]).c_str(),
                PrintableEntryName(clash.path).c_str());
        return kExtract7zUnsafeName;
    }
    return kExtract7zOk;
}

// Creates the folder entries and every folder above an entry, in archive order, before any
// file is written; errors are left to the file writes (most of these folders exist already).
void CreateFolders(const CSzArEx& db, const std::vector<std::wstring>& names, const std::wstring& destination) {
    std::unordered_set<std::wstring> created;
    auto create = [&](std::wstring path) {
        if (created.insert(path).second) ::CreateDirectoryW(path.c_str(), nullptr);
    };
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        const std::wstring& name = names[i];
        for (size_t slash = name.find_first_of(L"/\\"); slash != std::wstring::npos;
             slash = name.find_first_of(L"/\\", slash + 1))
            create(destination + L"/" + name.substr(0, slash));
        if (SzArEx_IsDir(&db, i)) create(destination + L"/" + name);
    }
}

int ExtractEntries(const CSzArEx& db, ILookInStreamPtr stream, const std::wstring& destination) {
    std::vector<std::wstring> names;
    const int checked = LoadEntryNames(db, names);
    if (checked != kExtract7zOk) return checked;

    CreateFolders(db, names, destination);
    // No two files share a name (LoadEntryNames), so each output is written once.
    const ExtractPlan plan = PlanExtraction(db);
    std::vector<OutputPath> outputs(db.NumFiles);
    for (const PlannedFile& file : plan.files) outputs[file.entry].path = destination + L"/" + names[file.entry];
    OutputFolders folders;
    folders.Attach(outputs);

    const int result = ExtractFiles(db, stream, plan, outputs);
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

    try {
        return ExtractEntries(db, &lookStream.vt, destination);
    } catch (const std::bad_alloc&) {
        // Names, paths and the file list are the only allocations that can fail this way.
        APP_LOG(LOG_ERROR, "Extract7z: out of memory for the entry list of %S", archivePath.c_str());
        return kExtract7zNoMemory;
    }
}
