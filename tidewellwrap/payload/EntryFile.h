#pragma once
// Writes one extracted file: create, write, attributes, close.
#include <windows.h>

#include <cstddef>
#include <string>

#include "payload/ExtractFailure.h"

struct EntryFileResult {
    bool ok = true;
    FailureStep step = FailureStep::Create;  // the step that failed
    DWORD systemError = 0;
};

// Creates the file (replacing one that exists), writes size bytes and, when attributes is not
// zero, sets them on the open handle before closing it: setting them by path after closing
// would open the file a second time. The file keeps the time of extraction.
[[nodiscard]] EntryFileResult WriteEntryFile(const std::wstring& path, const unsigned char* data, size_t size,
                                             DWORD attributes);
