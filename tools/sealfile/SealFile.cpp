// Seals a file into a CMS envelope for recipient certificates, the way a run seals its archive.
// Usage: SealFile.exe FILE ENVELOPE CERT...
// Prints "result=0x........" (0 or the run's 0x8008xxxx code), "why=<reason>" on failure,
// "seconds=<wall time of the sealing>" and the process's peak working set as
// "peak_working_set=<bytes>". Exit code 0 when sealed, 1 when not, 2 for a usage error.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "seal/Seal.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: SealFile.exe FILE ENVELOPE CERT...\n");
        return 2;
    }
    const std::vector<std::wstring> certificates(argv + 3, argv + argc);
    LARGE_INTEGER frequency = {}, start = {}, end = {};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const SealOutcome outcome = SealArchive(argv[1], argv[2], certificates);
    ::QueryPerformanceCounter(&end);

    std::printf("result=0x%08X\n", static_cast<unsigned>(outcome.code));
    if (!outcome.Sealed()) std::printf("why=%s\n", outcome.why.c_str());
    std::printf("seconds=%.3f\n", static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
        std::printf("peak_working_set=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    std::fflush(stdout);
    return outcome.Sealed() ? 0 : 1;
}
