#pragma once
// The payload appended to the program's own file: copied out into the work folder as
// Real.7z, extracted there, and the copy deleted.
#include <string>

#include "payload/PayloadFailure.h"

// The whole step; true when the payload is extracted into the work folder. On failure, failure
// (when given) says why.
[[nodiscard]] bool PrepareComponents(PayloadFailure* failure = nullptr);

// Copies the archive that follows the marker in the program's own file to targetPath. A write
// that fails (a full disk) fails the copy, so the console blames the disk, not the payload.
[[nodiscard]] bool dropSfxPayload(const wchar_t* targetPath, PayloadFailure* failure = nullptr);

// Extracts Real.7z into the work folder.
[[nodiscard]] bool unzipSfxPayload(PayloadFailure* failure = nullptr);
