#pragma once
// Result.txt: where the archive lies and how the run went, for a tool that started this one.
#include <cstdint>
#include <string>

// "1" for exactly 1, "-1" for a failure (bit 31), "0" for anything else.
std::wstring ResultValueText(uint32_t result);

// The file's text (without the byte-order mark) for an archive path relative to currentDir.
std::wstring BuildResultText(const std::wstring& currentDir, const std::wstring& archivePath,
                             uint32_t result);

// Writes "Result.txt" in the current directory as UTF-16LE with a byte-order mark, replacing
// any earlier one. A failure is logged only.
void WriteResultFile(const std::wstring& archivePath, uint32_t result);

// Removes an earlier run's "Result.txt" from the current directory, so that a caller waiting for
// the file never reads the last run's outcome while this one is under way. A failure is logged.
void RemoveResultFile();
