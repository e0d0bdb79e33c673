// Times saving and loading a large key-value repository against a plain Expat parse of the
// same (unmasked) document, and shows that writing streams: saving adds no memory in
// proportion to the document.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"
#include "proxy/KeyValueRepository.h"
#include "xml/XmlParser.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

PROCESS_MEMORY_COUNTERS Memory() {
    // GetProcessMemoryInfo expects the structure's own size in cb, so it is set before the call.
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return counters;
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Returns 0 when the file's attributes cannot be read, so a missing file prints as 0.00 MiB.
unsigned long long FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. A high half of 1 and a low half of 0 give 4294967296 bytes.
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The baseline: Expat alone over the same file, same block size, handlers that only count.
struct Counts {
    size_t elements = 0;
    size_t characters = 0;
};
void XMLCALL CountStart(void* data, const XML_Char*, const XML_Char**) { ++static_cast<Counts*>(data)->elements; }
void XMLCALL CountEnd(void*, const XML_Char*) {}
// Expat may hand over one run of text in several calls, so the lengths are added up. They count
// XML_Char units, not letters.
void XMLCALL CountText(void* data, const XML_Char*, int length) {
    static_cast<Counts*>(data)->characters += static_cast<size_t>(length);
}

bool PlainExpatParse(const std::wstring& path, Counts& counts) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    XML_Parser parser = ::XML_ParserCreate(nullptr);
    ::XML_SetUserData(parser, &counts);
    ::XML_SetElementHandler(parser, &CountStart, &CountEnd);
    ::XML_SetCharacterDataHandler(parser, &CountText);
    char block[kXmlReadBlockSize];
    bool ok = true, last = false;
    while (ok && !last) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), block, sizeof(block), &got, nullptr)) break;
        // A read shorter than the block marks the end. A file of exactly two blocks takes three
        // reads: full, full, then 0 bytes, and that empty last call tells Expat the document is
        // complete.
        last = got < sizeof(block);
        // The last argument is Expat's final flag; with it set, a document that stops before its
        // root element closes is an error.
        ok = ::XML_Parse(parser, block, static_cast<int>(got), last) != XML_STATUS_ERROR;
    }
    ::XML_ParserFree(parser);
    return ok;
}

template <typename F>
double Best(int rounds, F f) {
    // Starts above any real time, so the first round replaces it.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        // One failed round ends the measurement with -1, which no steady_clock span can give;
        // wmain tests for it in its exit code.
        if (!f()) return -1.0;
        // The fastest round counts, being the one least disturbed by other work on the machine.
        best = std::min(best, Seconds(start));
    }
    return best;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // wcstol reads text that is not a number as 0.
    const long keys = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : 3;
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // The process id keeps the folders of two runs at the same time apart.
    const std::wstring folder = std::wstring(temp) + L"tw-bench-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring masked = folder + L"\\kv.repos";
    const std::wstring plain = folder + L"\\kv-plain.xml";

    const PROCESS_MEMORY_COUNTERS atStart = Memory();
    MaskedKeyValueRepository repository;
    PlainKeyValueRepository plainCopy;
    for (long i = 0; i < keys; ++i) {
        wchar_t key[32];
        // Zero-padded to six digits, so 42 becomes Setting000042. Each number gives a different
        // key, which the size checks further down rely on.
        std::swprintf(key, 32, L"Setting%06ld", i);
        // The value carries markup characters, quotes and two non-ASCII letters, so the XML needs
        // escaping and encoding and is not just copied text. The space after \x20AC also ends that
        // escape, which would otherwise take in any hex digit that follows.
        const std::wstring value = L"value " + std::to_wstring(i) + L" <tag> & \"quoted\" \xE9\x20AC text";
        (void)repository.SetValue(key, value, 0);
        (void)plainCopy.SetValue(key, value, 0);
    }
    // Written outside the timed part: it is only the input for the Expat baseline, which cannot
    // read the masked file.
    if (!plainCopy.Save(plain)) {
        std::printf("cannot write %ls\n", plain.c_str());
        return 1;
    }

    // Saving must not hold the document: the peak may grow by buffers, not by the file.
    const PROCESS_MEMORY_COUNTERS beforeSave = Memory();
    const double save = Best(rounds, [&] { return repository.Save(masked) == 1; });
    // Taken before the load rounds, because a process's peak never falls and their maps could
    // raise it.
    const PROCESS_MEMORY_COUNTERS afterSave = Memory();

    size_t loadedKeys = 0;
    const double load = Best(rounds, [&] {
        // A new repository each round makes every load start from an empty map. It is destroyed
        // before the lambda returns, so tearing it down is part of the measured time.
        MaskedKeyValueRepository loaded;
        const bool ok = loaded.Load(masked) == 1;
        loadedKeys = loaded.Size();
        return ok;
    });
    // What filling the map alone costs, for reading the load figure.
    const double fill = Best(rounds, [&] {
        MaskedKeyValueRepository filled;
        std::wstring key, value;
        // The time includes walking the source repository, not only the insertions.
        for (int more = repository.GetFirst(key, value); more; more = repository.GetNext(key, value))
            (void)filled.SetValue(key, value, 0);
        return filled.Size() == static_cast<size_t>(keys);
    });
    Counts counts;
    const double expat = Best(rounds, [&] {
        // Without this reset the counts would add up over the rounds: three rounds would report
        // three times the elements.
        counts = Counts();
        return PlainExpatParse(plain, counts);
    });
    const PROCESS_MEMORY_COUNTERS atEnd = Memory();

    const unsigned long long bytes = FileSize(masked);
    std::printf("keys                    %ld (loaded back %zu, expat saw %zu elements)\n", keys, loadedKeys,
                counts.elements);
    std::printf("file size               %.2f MiB (masked and plain files equal: %s)\n", MiB(bytes),
                bytes == FileSize(plain) ? "yes" : "no");
    std::printf("save (masked)           %.3f s\n", save);
    std::printf("load (masked)           %.3f s\n", load);
    std::printf("plain Expat parse       %.3f s (baseline, same run)\n", expat);
    std::printf("filling the map alone   %.3f s (part of the load)\n", fill);
    // A failed baseline is -1, so the test avoids a meaningless ratio and a division by zero, and
    // prints 0.00.
    std::printf("ratio load / expat      %.2f\n", expat > 0 ? load / expat : 0.0);
    std::printf("ratio save / expat      %.2f\n", expat > 0 ? save / expat : 0.0);
    std::printf("memory at start         %.2f MiB committed\n", MiB(atStart.PagefileUsage));
    std::printf("memory with both maps   %.2f MiB committed\n", MiB(beforeSave.PagefileUsage));
    // The sizes are unsigned, so they are subtracted only when the peak rose. Growth shows only
    // beyond the highest point reached earlier, for example 1.00 MiB when the peak goes from 50 to
    // 51 MiB.
    std::printf("peak growth during save %.2f MiB (document %.2f MiB)\n",
                MiB(afterSave.PeakPagefileUsage > beforeSave.PeakPagefileUsage
                        ? afterSave.PeakPagefileUsage - beforeSave.PeakPagefileUsage
                        : 0),
                MiB(bytes));
    std::printf("peak committed memory   %.2f MiB\n", MiB(atEnd.PeakPagefileUsage));
    std::printf("peak working set        %.2f MiB\n", MiB(atEnd.PeakWorkingSetSize));

    ::DeleteFileW(masked.c_str());
    ::DeleteFileW(plain.c_str());
    ::RemoveDirectoryW(folder.c_str());
    // Exit code 0 needs all four measurements to succeed and the last load to bring back as many
    // keys as were set.
    return save >= 0 && load >= 0 && expat >= 0 && fill >= 0 && loadedKeys == static_cast<size_t>(keys) ? 0 : 1;
}
