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
// opened as the same file as another. Every unsafe name is logged, not only the first; failure
// names the first.
int LoadEntryNames(const CSzArEx& db, std::vector<std::wstring>& names, PayloadFailure* failure) {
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
        if (fault != EntryNameFault::None && unsafe == 1 && failure) {
            failure->problem = PayloadProblem::NameRefused;
            failure->subject = PrintableEntryName(names.back());  // shown on the console
            failure->why = UnsafeNameReason(names.back(), fault);
        }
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
        if (failure) {
            failure->problem = PayloadProblem::NameRefused;
            failure->subject = PrintableEntryName(names[clash.entry]);
            failure->other = PrintableEntryName(names[clash.earlier]);
        }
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

// What a failed extraction of files means to the person at the console.
void DescribeExtractFailure(const ExtractFailure& found, const std::vector<OutputPath>& outputs,
                            const std::vector<std::wstring>& names, PayloadFailure& failure) {
    failure.code = found.code;
    switch (found.step) {
    case FailureStep::Create:
    case FailureStep::Write:
    case FailureStep::Close:
        failure.problem = PayloadProblem::CannotWrite;
        failure.systemError = found.detail;
        failure.subject = outputs[found.entry].path;
        return;
    case FailureStep::Crc:
        failure.problem = PayloadProblem::Damaged;
        failure.subject = names[found.entry];
        failure.why = "fails its CRC check";
        return;
    case FailureStep::Block:
    case FailureStep::Bounds:
        break;
    }
    failure.problem = found.code == SZ_ERROR_MEM ? PayloadProblem::NoMemory : PayloadProblem::Damaged;
}

int ExtractEntries(const CSzArEx& db, ILookInStreamPtr stream, const std::wstring& destination,
                   PayloadFailure* failure) {
    std::vector<std::wstring> names;
    const int checked = LoadEntryNames(db, names, failure);
    if (checked != kExtract7zOk) return checked;

    CreateFolders(db, names, destination);
    // No two files share a name (LoadEntryNames), so each output is written once.
    const ExtractPlan plan = PlanExtraction(db);
    std::vector<OutputPath> outputs(db.NumFiles);
    for (const PlannedFile& file : plan.files) outputs[file.entry].path = destination + L"/" + names[file.entry];
    OutputFolders folders;
    folders.Attach(outputs);

    ExtractFailure found;
    const int result = ExtractFiles(db, stream, plan, outputs, &found);
    if (result != kExtract7zOk && failure) DescribeExtractFailure(found, outputs, names, *failure);
    if (result == kExtract7zOk)
        APP_LOG(LOG_TRACE, "Extract7z: %u entries extracted to %S", db.NumFiles, destination.c_str());
    return result;
}

}  // namespace

int Extract7z(const std::wstring& archivePath, const std::wstring& destination, PayloadFailure* failure) {
    PayloadFailure ignored;
    if (!failure) failure = &ignored;
    UniqueFile archive(::CreateFileW(archivePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!archive) {
        // The copy was written a moment ago: what keeps it from being read is the disk or the rights.
        *failure = MakePayloadFailure(PayloadProblem::CannotWrite, ::GetLastError(), archivePath, kExtract7zCannotOpen);
        return kExtract7zCannotOpen;
    }

    CFileInStream archiveStream;
    FileInStream_CreateVTable(&archiveStream);
    archiveStream.file.handle = archive.get();  // borrowed: the owner above closes it
    archiveStream.wres = 0;

    std::unique_ptr<Byte[]> lookBuffer(new (std::nothrow) Byte[kLookBufferSize]);
    if (!lookBuffer) {
        failure->problem = PayloadProblem::NoMemory;
        return SZ_ERROR_MEM;
    }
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
    if (opened != SZ_OK) {
        failure->problem = opened == SZ_ERROR_MEM ? PayloadProblem::NoMemory : PayloadProblem::Damaged;
        failure->code = opened;
        return opened;
    }

    try {
        return ExtractEntries(db, &lookStream.vt, destination, failure);
    } catch (const std::bad_alloc&) {
        failure->problem = PayloadProblem::NoMemory;
        // Names, paths and the file list are the only allocations that can fail this way.
        APP_LOG(LOG_ERROR, "Extract7z: out of memory for the entry list of %S", archivePath.c_str());
        return kExtract7zNoMemory;
    }
}
