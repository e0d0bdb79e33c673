#pragma once
// The machine GUID: a stable identifier of this computer in GUID text form, taken from a
// sibling product's registry value, an earlier run's cache file or a network adapter.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 36 characters and the terminator.
constexpr size_t kGUIDTextSize = 37;
constexpr const char* kZeroGUID = "00000000-0000-0000-0000-000000000000";

// Fills guid (kGUIDTextSize bytes) with the machine GUID; the all-zero GUID when no source has
// one. A GUID that did not come from the cache is cached unless file writing is forbidden.
void GetMachineGUID(char* guid);

// The machine GUID as a wide string.
std::wstring GetMachineGUIDText();

namespace Fernwatch7 {
namespace GUID {

class IGetGUID {
public:
    explicit IGetGUID(bool cacheResult) : m_bCacheResult(cacheResult) {}
    virtual ~IGetGUID() = default;
    // Writes a GUID text into guid (kGUIDTextSize bytes); non-zero on success.
    virtual int GetGUID(char* guid) = 0;
    bool CacheResult() const { return m_bCacheResult; }

private:
    bool m_bCacheResult;
};

// A sibling product's GUID value under HKEY_LOCAL_MACHINE, 64-bit view first.
class RegistryGUIDGenerator : public IGetGUID {
public:
    RegistryGUIDGenerator(const char* key, const char* value)
        : IGetGUID(true), m_szKey(key), m_szValue(value) {}
    int GetGUID(char* guid) override;

private:
    const char* m_szKey;
    const char* m_szValue;
};

class Brinley10GUIDGenerator : public RegistryGUIDGenerator {
public:
    Brinley10GUIDGenerator();
};
class Calder6GUIDGenerator : public RegistryGUIDGenerator {
public:
    Calder6GUIDGenerator();
};
class Merrow17GUIDGenerator : public RegistryGUIDGenerator {
public:
    Merrow17GUIDGenerator();
};
class OBRYGUIDGenerator : public RegistryGUIDGenerator {
public:
    OBRYGUIDGenerator();
};

class CachedGUIDGenerator : public IGetGUID {
public:
    CachedGUIDGenerator() : IGetGUID(false) {}
    int GetGUID(char* guid) override;
};

class FernwatchGUIDGenerator : public IGetGUID {
public:
    FernwatchGUIDGenerator() : IGetGUID(true) {}
    int GetGUID(char* guid) override;
};

class DummyGUIDGenerator : public IGetGUID {
public:
    DummyGUIDGenerator() : IGetGUID(false) {}
    int GetGUID(char* guid) override;
};

}  // namespace GUID
}  // namespace Fernwatch7

// Registry keys of the sibling products, in the order they are tried.
namespace GUIDRegistry {
inline constexpr const char* kBrinley10Key = "SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion";
inline constexpr const char* kBrinley10Value = "GUID";
inline constexpr const char* kCalder6Key =
    "SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion\\HRN\\FeedbackModule";
inline constexpr const char* kCalder6Value = "Guid";
inline constexpr const char* kMerrow17Key =
    "SOFTWARE\\QuillVaren\\Vorella\\17\\ServiceFramework\\EnforceLayer\\Miscellaneous\\FeedbackEng";
inline constexpr const char* kMerrow17Value = "Guid";
inline constexpr const char* kOBRYKey = "SOFTWARE\\QuillVaren\\OBRY";
inline constexpr const char* kOBRYValue = "QVFBE_GUID";
}  // namespace GUIDRegistry

// Internal steps, exposed for tests.
[[nodiscard]] bool GetGUIDCachePath(std::wstring& path);
[[nodiscard]] bool ReadGUIDCache(char* guid);
void WriteGUIDCache(const char* guid);
[[nodiscard]] bool DeleteGUIDCache();
// view is KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0 (native).
[[nodiscard]] bool ReadRegistryGUID(const char* key, const char* value, REGSAM view, char* guid);
[[nodiscard]] bool ComputeAdapterGUID(char* guid);

// One adapter as the choice of a seed sees it.
struct AdapterCandidate {
    UINT type = 0;                // MIB_IF_TYPE_* / IF_TYPE_*
    uint8_t address[8] = {};      // the whole hardware-address field
    std::string firstIpAddress;   // dotted text of the first IP address
};

// The seed of the preferred adapter (see the priority table in the source); 0 when none.
int64_t PickAdapterSeed(const std::vector<AdapterCandidate>& adapters);

// The GUID text derived from a seed: SHA-1 of the seed with its low half masked. False only
// when the hash cannot be computed.
[[nodiscard]] bool FormatAdapterGUID(int64_t seed, uint32_t mask, char* guid);

// The build's fixed mask for FormatAdapterGUID.
uint32_t AdapterGUIDMask();
