#pragma once
// manifest.json, the archive's last entry: what ran, how it ended, and every other entry with
// its size and SHA-256, so the receiving side can tell what the run did and check each byte.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kManifestFormat = "tidewell-manifest/1";
inline constexpr const wchar_t* kManifestEntryName = L"manifest.json";

// Why a plug-in record did not run.
inline constexpr const char* kSkippedDisabled = "disabled";
inline constexpr const char* kSkippedPlatform = "platform";
inline constexpr const char* kSkippedInitialize = "initialize failed";
inline constexpr const char* kSkippedCriticalStop = "critical stop";
inline constexpr const char* kSkippedDuplicateOrder = "duplicate order";

struct ManifestCollected {
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t failed = 0;
};

// What one limit left out of one collection of a step.
struct ManifestLeftOut {
    std::string collection;  // "Log" or "Sample"
    std::string limit;       // "maxBytes=500 MB", "maxFiles=5", "newerThanDays=30", "MaxArchiveBytes=2 GB"
    std::string reason;      // for the console: "over maxBytes=500 MB", "older than newerThanDays=30"
    uint32_t files = 0;
    uint64_t bytes = 0;
    std::vector<std::wstring> names;  // the entry names they would have had, the first kLeftOutNamesMax
    uint32_t namesOmitted = 0;
};

inline constexpr size_t kLeftOutNamesMax = 200;

struct ManifestStep {
    std::wstring name;
    int order = 0;
    std::wstring method;
    bool ran = false;
    std::string skipped;  // one of the kSkipped texts when ran is false
    std::optional<FILETIME> started, finished;  // UTC
    std::optional<uint32_t> exitCode;           // as the program returned it
    std::optional<uint32_t> result;             // the step's judged code
    bool timedOut = false;
    ManifestCollected collected;
    std::vector<ManifestLeftOut> leftOut;
};

struct ManifestEntry {
    std::wstring path;  // as in the zip
    uint64_t size = 0;
    std::string sha256;
    FILETIME modified = {};  // UTC
};

struct ManifestRun {
    std::string version;
    std::string signature;         // "signed", "unsigned" (or "unchecked")
    std::string signatureVerdict;  // for a signed tool, what its check said; empty otherwise
    std::wstring session;
    std::wstring machineGuid;
    std::wstring computer;
    FILETIME started = {};  // UTC
    FILETIME finished = {};
    uint32_t result = 0;
    // The code page of the entry names stored without the UTF-8 flag (ZipEntryName).
    uint32_t codePage = ::GetACP();
};

// "2026-12-16T16:17:23.123Z"; "" for a time that does not convert.
std::string IsoUtcTime(const FILETIME& utc);

// "0x%08X".
std::string ResultCodeText(uint32_t code);

// The manifest as UTF-8 JSON text, its fields in the documented order.
std::string BuildManifest(const ManifestRun& run, const std::vector<ManifestStep>& steps,
                          const std::vector<ManifestEntry>& files);
