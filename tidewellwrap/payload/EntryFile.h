#pragma once
// Writes one extracted file: create, write, attributes, close.
#include <windows.h>

#include <cstddef>
#include <string>

#include "payload/ExtractFailure.h"

// Where an extracted file goes.
struct OutputPath {
    std::wstring path;        // the whole path: for the log, and the way that always works
    HANDLE folder = nullptr;  // an open handle of the file's folder, or null (not owned)
    size_t leaf = 0;          // where the file's own name starts in path
};

struct EntryFileResult {
    bool ok = true;
    FailureStep step = FailureStep::Create;  // the step that failed
    DWORD systemError = 0;
};

// Writes size bytes into a new file and, when attributes is not zero, sets them on the open
// handle before closing it: setting them by path after closing would open the file a second
// time. The file keeps the time of extraction.
// With a folder handle, the file is first created by its own name inside that folder: under
// Wine this costs far less than creating by the whole path, which is resolved again component
// by component for each file, and creating rather than replacing skips a truncation. When that
// does not succeed (the file exists, or anything else), the whole path decides as it always
// did, replacing a file that exists, so results and system errors are those of the whole path.
// A file whose full path is past the Win32 limit (this program is not long-path aware) is
// created neither way and fails as CreateFileW fails for it on Windows: ERROR_PATH_NOT_FOUND.
[[nodiscard]] EntryFileResult WriteEntryFile(const OutputPath& target, const unsigned char* data, size_t size,
                                             DWORD attributes);
