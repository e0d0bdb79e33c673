#include "payload/EntryFile.h"

#include <winternl.h>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"
#include "payload/EntryName.h"

namespace {

EntryFileResult Failed(FailureStep step) { return EntryFileResult{false, step, ::GetLastError()}; }

// A new file by its name inside the open folder, or an invalid handle.
UniqueFile CreateNewEntryFile(const OutputPath& target) {
    if (!target.folder) return UniqueFile();
    const size_t bytes = (target.path.size() - target.leaf) * sizeof(wchar_t);
    if (bytes == 0 || bytes > 0xFFFC) return UniqueFile();
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(target.path.c_str() + target.leaf);
    name.Length = static_cast<USHORT>(bytes);
    name.MaximumLength = static_cast<USHORT>(bytes);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, target.folder, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    // What CreateFileW asks for a synchronous write handle.
    const NTSTATUS status =
        ::NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return NT_SUCCESS(status) ? UniqueFile(file) : UniqueFile();
}

}  // namespace

EntryFileResult WriteEntryFile(const OutputPath& target, const unsigned char* data, size_t size, DWORD attributes) {
    if (!WithinWin32PathLimit(GetFullPath(target.path).size())) {
        // What CreateFileW answers on Windows for a path this long. The create inside the
        // folder would succeed and leave a file that no whole path reaches, the next run's
        // wipe included; Wine's CreateFileW has no such limit either.
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return Failed(FailureStep::Create);
    }
    UniqueFile out = CreateNewEntryFile(target);
    if (!out)
        out.reset(::CreateFileW(target.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return Failed(FailureStep::Create);
    if (!WriteFully(out.get(), data, size)) return Failed(FailureStep::Write);
    if (attributes != 0) {
        // Zero times leave the file's times as they are. A failure here is not an extraction
        // failure: the bytes are whole.
        FILE_BASIC_INFO info = {};
        info.FileAttributes = attributes;
        ::SetFileInformationByHandle(out.get(), FileBasicInfo, &info, sizeof(info));
    }
    if (!::CloseHandle(out.release())) return Failed(FailureStep::Close);
    return EntryFileResult{};
}
