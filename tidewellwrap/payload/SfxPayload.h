#pragma once
// The payload appended to the program's own file: copied out into the work folder as
// Real.7z, extracted there, and the copy deleted.
#include <string>

// The whole step; true when the payload is extracted into the work folder.
[[nodiscard]] bool PrepareComponents();

// Copies the archive that follows the marker in the program's own file to targetPath.
[[nodiscard]] bool dropSfxPayload(const wchar_t* targetPath);

// Extracts Real.7z into the work folder.
[[nodiscard]] bool unzipSfxPayload();
