// Packs files into a new zip through WREN::ArchiveMaker, the way a run fills its archive.
// Usage: PackFiles.exe [--hold FILE]... ARCHIVE [PATTERN FOLDER]...
//   --hold FILE   keeps FILE open without sharing while packing (a log still being written)
//   FOLDER        the folder inside the archive; "-" for the top level
// Prints the ANSI code page of entry names as "acp=<n>", "open=0|1", one "pack=<result> <pattern>" line per pair, "close=0|1",
// one "entry=<size> <sha256> <name>" line per entry as the run's manifest would list it, and the
// process's peak working set as "peak_working_set=<bytes>". Exit code 0 when every step
// succeeded, 1 otherwise, 2 for a usage error.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/FWZip.h"
#include "archive/WrapperArchive.h"
#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"

int wmain(int argc, wchar_t** argv) {
    // Written in one piece at the end: under Wine an unbuffered pipe costs a write per character,
    // which the benchmark would count as packing time.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::vector<UniqueFile> held;
    int i = 1;
    for (; i + 1 < argc && std::wstring(argv[i]) == L"--hold"; i += 2) {
        held.emplace_back(::CreateFileW(argv[i + 1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held.back()) {
            std::fprintf(stderr, "cannot hold %s (%lu)\n", WideToAnsi(argv[i + 1]).c_str(), ::GetLastError());
            return 2;
        }
    }
    if (i >= argc || (argc - i - 1) % 2 != 0) {
        std::fprintf(stderr, "usage: PackFiles.exe [--hold FILE]... ARCHIVE [PATTERN FOLDER]...\n");
        return 2;
    }

    std::printf("acp=%u\n", ::GetACP());
    bool ok = true;
    {
        const std::wstring archivePath = argv[i++];
        WREN::ArchiveMaker archive(FWZipOpen(archivePath, APPEND_STATUS_CREATE), archivePath);
        std::printf("open=%d\n", archive.IsOpen() ? 1 : 0);
        ok = archive.IsOpen();
        for (; i + 1 < argc; i += 2) {
            const std::wstring folder = std::wstring(argv[i + 1]) == L"-" ? std::wstring() : argv[i + 1];
            const int result = archive.Pack(argv[i], folder);
            std::printf("pack=%d %s\n", result, WideToAnsi(argv[i]).c_str());
            ok = ok && result == 1;
        }
        const bool closed = archive.Close();
        std::printf("close=%d\n", closed ? 1 : 0);
        ok = ok && closed;
        for (const ManifestEntry& entry : archive.Entries())
            std::printf("entry=%llu %s %s\n", static_cast<unsigned long long>(entry.size), entry.sha256.c_str(),
                        WideToAnsi(entry.path).c_str());
    }

    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
        std::printf("peak_working_set=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    std::fflush(stdout);
    return ok ? 0 : 1;
}
