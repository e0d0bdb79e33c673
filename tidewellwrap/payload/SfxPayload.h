#pragma once
// The payload appended to the program's own file: copied out into the work folder as
// Real.7z, extracted there, and the copy deleted.
#include <string>

#include "payload/OwnImage.h"
#include "payload/PayloadFailure.h"

// The whole step; true when the payload is extracted into the work folder. self is the
// program's own file (Open may have failed: the step then fails saying so). On failure,
// failure (when given) says why.
[[nodiscard]] bool PrepareComponents(const OwnImage& self, PayloadFailure* failure = nullptr);

// Copies the archive that follows the marker in the program's own file to targetPath, reading
// no further than the certificate table, if there is one. A write that fails (a full disk) fails
// the copy, so the console blames the disk, not the payload.
[[nodiscard]] bool dropSfxPayload(const OwnImage& self, const wchar_t* targetPath, PayloadFailure* failure = nullptr);

// Extracts Real.7z into the work folder.
[[nodiscard]] bool unzipSfxPayload(PayloadFailure* failure = nullptr);
