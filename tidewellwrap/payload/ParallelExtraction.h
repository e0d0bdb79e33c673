#pragma once
// Writing an archive's files on several threads while its solid blocks are decoded.
#include <string>
#include <vector>

#include "7z.h"
#include "payload/EntryFile.h"
#include "payload/ExtractFailure.h"
#include "payload/ExtractPlan.h"

constexpr unsigned kWriterThreads = 2;

// Extracts the plan's files (their folders must exist) to outputs[entry]. One thread decodes the
// solid blocks one after another, each into a buffer of its unpacked size, while another makes
// the first write to the buffer's pages a little ahead of it; kWriterThreads writers take the
// files in archive order from a shared index, each as soon as its bytes are decoded and can be
// checked. No two outputs may name the same file: the writers do not wait for one another.
// Pages that every file has taken and the decoder no longer reads are given back, and a block
// is started only when it fits beside what earlier blocks still hold within the largest
// block's size, so memory never exceeds one block (plus what is touched ahead). The first failure
// stops the rest; the result and the failure's log line are the ones that extracting entry
// after entry would give. Returns 0 or Extract7z's error code; failure, when given, receives
// that failure (an extraction cancelled as a whole gives its code at entry 0, step Block).
[[nodiscard]] int ExtractFiles(const CSzArEx& db, ILookInStreamPtr stream, const ExtractPlan& plan,
                               const std::vector<OutputPath>& outputs, ExtractFailure* failure = nullptr);
