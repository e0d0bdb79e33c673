#include "payload/EntryFile.h"

#include <algorithm>

#include "foundation/UniqueHandle.h"

namespace {

constexpr DWORD kWriteChunk = DWORD(1) << 24;

EntryFileResult Failed(FailureStep step) { return EntryFileResult{false, step, ::GetLastError()}; }

bool WriteAll(HANDLE file, const unsigned char* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kWriteChunk));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
        data += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace

EntryFileResult WriteEntryFile(const std::wstring& path, const unsigned char* data, size_t size, DWORD attributes) {
    UniqueFile out(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return Failed(FailureStep::Create);
    if (!WriteAll(out.get(), data, size)) return Failed(FailureStep::Write);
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
