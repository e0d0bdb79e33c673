#include "identity/GetGUIDInternal.h"

#include <windows.h>
#include <iphlpapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "proxy/CommonSetting.h"

#ifndef TIDEWELL_ADAPTER_GUID_MASK
#error "TIDEWELL_ADAPTER_GUID_MASK must come from the build (tidewellwrap/CMakeLists.txt)"
#endif

namespace {

constexpr const wchar_t* kCacheFileName = L"\\fernwatch.guid.cache";
constexpr DWORD kGUIDLength = 36;
constexpr const char* kPlaceholderGUID = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";

// Adapter types that may give the GUID, most preferred first.
constexpr UINT kAdapterTypePriority[] = {6 /* Ethernet */, 23 /* PPP */, 71 /* IEEE 802.11 */};
constexpr size_t kAdapterTypeCount = sizeof(kAdapterTypePriority) / sizeof(kAdapterTypePriority[0]);

// Host-side virtual adapters of VMware share this prefix and differ between hosts' setups.
constexpr uint8_t kVMwareHostPrefix[4] = {0x00, 0x50, 0x56, 0xC0};

const unsigned kHklmValue = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE));

const char* ViewName(REGSAM view) {
    if (view & KEY_WOW64_64KEY) return "64";
    if (view & KEY_WOW64_32KEY) return "32";
    return "native";
}

int64_t SeedOf(const uint8_t (&address)[8]) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | address[i];
    return static_cast<int64_t>(value);
}

// The smallest seed of the first non-empty list, or 0.
int64_t FirstSeed(std::vector<int64_t> (&lists)[kAdapterTypeCount]) {
    for (auto& seeds : lists) {
        if (seeds.empty()) continue;
        return *std::min_element(seeds.begin(), seeds.end());
    }
    return 0;
}

bool EqualsIgnoreCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

uint32_t AdapterGUIDMask() { return static_cast<uint32_t>(TIDEWELL_ADAPTER_GUID_MASK); }

bool GetGUIDCachePath(std::wstring& path) {
    wchar_t folder[MAX_PATH] = {};
    const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, folder);
    if (hr != S_OK) {
        COMMON_LOG(LOG_ERROR, "GETGUID:Error get cache file path;SHGetFolderPath returns(%d)",
                   static_cast<int>(hr));
        return false;
    }
    path = std::wstring(folder) + kCacheFileName;
    return true;
}

bool ReadGUIDCache(char* guid) {
    std::wstring path;
    if (!GetGUIDCachePath(path)) return false;

    UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            COMMON_LOG(LOG_TRACE, "GETGUID:no cached GUID(%S)", path.c_str());
        else
            COMMON_LOG(LOG_ERROR, "GETGUID:fail(%lu) open cached file(%S)", error, path.c_str());
        return false;
    }

    char text[kGUIDTextSize] = {};
    DWORD got = 0;
    if (!::ReadFile(file.get(), text, kGUIDLength, &got, nullptr)) {
        COMMON_LOG(LOG_ERROR, "GETGUID:Error(%lu) reading GUID cache", ::GetLastError());
        return false;
    }
    if (got < kGUIDLength) {
        COMMON_LOG(LOG_ERROR, "GETGUID:invalid data in GUID cache(%lu bytes)", got);
        return false;
    }
    text[kGUIDLength] = '\0';
    std::memcpy(guid, text, kGUIDTextSize);
    COMMON_LOG(LOG_TRACE, "GETGUID:get GUID from cache(%S)", path.c_str());
    COMMON_LOG(LOG_TRACE, "GETGUID:GUID is %s", guid);
    return true;
}

void WriteGUIDCache(const char* guid) {
    std::wstring path;
    if (!GetGUIDCachePath(path)) return;

    // Kept, not truncated: only the first 36 bytes are ever read.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        COMMON_LOG(LOG_ERROR, "GETGUID:fail(%lu) open cache for write(%S)", ::GetLastError(), path.c_str());
        return;
    }
    DWORD written = 0;
    if (!::WriteFile(file.get(), guid, kGUIDLength, &written, nullptr) || written != kGUIDLength)
        COMMON_LOG(LOG_ERROR, "GETGUID:Error(%lu) writing GUID cache", ::GetLastError());
    else
        COMMON_LOG(LOG_TRACE, "GETGUID:GUID written to cache(%S)", path.c_str());
}

bool DeleteGUIDCache() {
    std::wstring path;
    if (!GetGUIDCachePath(path)) return false;
    return ::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool ReadRegistryGUID(const char* key, const char* value, REGSAM view, char* guid) {
    UniqueRegKey handle;
    const LONG opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, handle.put());
    if (opened != ERROR_SUCCESS) {
        if (opened == ERROR_FILE_NOT_FOUND)
            COMMON_LOG(LOG_NOTICE, "GetGUID: registry (%x,%s) does not exist", kHklmValue, key);
        else
            COMMON_LOG(LOG_ERROR, "GetGUID: RegOpenKeyEx(%x,%s) failed: %lu", kHklmValue, key,
                       static_cast<unsigned long>(opened));
        return false;
    }

    DWORD length = 0;
    LONG status = ::RegQueryValueExA(handle.get(), value, nullptr, nullptr, nullptr, &length);
    if (status != ERROR_SUCCESS) {
        COMMON_LOG(LOG_ERROR, "GetGUID: query data(%x,%s,%s) length failed: %lu", kHklmValue, key, value,
                   static_cast<unsigned long>(status));
        return false;
    }

    std::vector<char> data(static_cast<size_t>(length) + 1, '\0');
    DWORD type = 0;
    DWORD got = length;
    status = ::RegQueryValueExA(handle.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &got);
    if (status != ERROR_SUCCESS) {
        COMMON_LOG(LOG_ERROR, "GetGUID: RegQueryValueExA(%x,%s,%s) failed: %lu", kHklmValue, key, value,
                   static_cast<unsigned long>(status));
        return false;
    }
    if (type != REG_SZ) {
        COMMON_LOG(LOG_ERROR, "GetGUID: registry(%x,%s,%s) type mismatch: %lu", kHklmValue, key, value,
                   static_cast<unsigned long>(type));
        return false;
    }
    data[length] = '\0';

    const size_t textLength = std::strlen(data.data());
    if (textLength != kGUIDLength) {
        COMMON_LOG(LOG_ERROR, "GetGUID(%s): %s\\%s GUID length mismatch: %d", ViewName(view), key, value,
                   static_cast<int>(textLength));
        return false;
    }
    std::memcpy(guid, data.data(), kGUIDTextSize);
    return true;
}

int64_t PickAdapterSeed(const std::vector<AdapterCandidate>& adapters) {
    std::vector<int64_t> addressed[kAdapterTypeCount];
    std::vector<int64_t> unaddressed[kAdapterTypeCount];

    for (const AdapterCandidate& adapter : adapters) {
        const int64_t seed = SeedOf(adapter.address);
        COMMON_LOG(LOG_TRACE, "GETGUID:seed %012llX", static_cast<unsigned long long>(seed));
        if (std::memcmp(adapter.address, kVMwareHostPrefix, sizeof(kVMwareHostPrefix)) == 0) {
            COMMON_LOG(LOG_TRACE, "GETGUID:Dispose; virtual interface(addr=%012llX)",
                       static_cast<unsigned long long>(seed));
            continue;
        }
        auto& set = (!adapter.firstIpAddress.empty() && adapter.firstIpAddress[0] == '0') ? unaddressed
                                                                                          : addressed;
        const UINT* priority =
            std::find(std::begin(kAdapterTypePriority), std::end(kAdapterTypePriority), adapter.type);
        if (priority == std::end(kAdapterTypePriority)) {
            COMMON_LOG(LOG_TRACE, "GETGUID:non-supported type(%u)", adapter.type);
            continue;
        }
        set[priority - std::begin(kAdapterTypePriority)].push_back(seed);
    }

    const int64_t seed = FirstSeed(addressed);
    return seed != 0 ? seed : FirstSeed(unaddressed);
}

bool FormatAdapterGUID(int64_t seed, uint32_t mask, char* guid) {
    const uint64_t mixed = static_cast<uint64_t>(seed) ^ mask;
    BYTE message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<BYTE>(mixed >> (8 * i));

    UniqueCryptProv provider;
    if (!::CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        COMMON_LOG(LOG_ERROR, "GETGUID:Error(%lu) acquiring a hash provider", ::GetLastError());
        return false;
    }
    UniqueCryptHash hash;
    BYTE d[20] = {};
    DWORD size = sizeof(d);
    if (!::CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, hash.put()) ||
        !::CryptHashData(hash.get(), message, sizeof(message), 0) ||
        !::CryptGetHashParam(hash.get(), HP_HASHVAL, d, &size, 0) || size != sizeof(d)) {
        COMMON_LOG(LOG_ERROR, "GETGUID:Error(%lu) hashing the seed", ::GetLastError());
        return false;
    }

    auto le32 = [&](int i) {
        return static_cast<unsigned>(d[i]) | static_cast<unsigned>(d[i + 1]) << 8 |
               static_cast<unsigned>(d[i + 2]) << 16 | static_cast<unsigned>(d[i + 3]) << 24;
    };
    std::snprintf(guid, kGUIDTextSize, "%.8X-%.4X-%.4X-%.4X-%.4X%.8X", le32(0), static_cast<unsigned>(d[4]),
                  static_cast<unsigned>(d[6]), static_cast<unsigned>(d[8]), static_cast<unsigned>(d[10]),
                  le32(12));
    return true;
}

bool ComputeAdapterGUID(char* guid) {
    ULONG size = sizeof(IP_ADAPTER_INFO);
    UniqueProcessHeapMem buffer(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (!buffer) {
        COMMON_LOG(LOG_ERROR, "GETGUID:Error allocating memory needed to call GetAdaptersinfo");
        return false;
    }
    if (::GetAdaptersInfo(static_cast<IP_ADAPTER_INFO*>(buffer.get()), &size) == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(::HeapAlloc(::GetProcessHeap(), 0, size));
        if (!buffer) {
            COMMON_LOG(LOG_ERROR, "GETGUID:Error allocating memory needed to call GetAdaptersinfo");
            return false;
        }
    }
    const DWORD status = ::GetAdaptersInfo(static_cast<IP_ADAPTER_INFO*>(buffer.get()), &size);
    if (status != NO_ERROR) {
        COMMON_LOG(LOG_ERROR, "GETGUID:GetAdaptersInfo failed with error: %lu", status);
        return false;
    }

    std::vector<AdapterCandidate> adapters;
    for (auto* info = static_cast<IP_ADAPTER_INFO*>(buffer.get()); info; info = info->Next) {
        AdapterCandidate candidate;
        candidate.type = info->Type;
        std::memcpy(candidate.address, info->Address, sizeof(candidate.address));
        candidate.firstIpAddress = info->IpAddressList.IpAddress.String;
        adapters.push_back(candidate);
    }

    const int64_t seed = PickAdapterSeed(adapters);
    if (seed == 0) {
        COMMON_LOG(LOG_WARNING, "GETGUID:no usable candidates");
        return false;
    }
    if (!FormatAdapterGUID(seed, AdapterGUIDMask(), guid)) return false;
    COMMON_LOG(LOG_NOTICE, "GETGUID:GUID is %s", guid);
    return true;
}

namespace Fernwatch7 {
namespace GUID {

int RegistryGUIDGenerator::GetGUID(char* guid) {
    return ReadRegistryGUID(m_szKey, m_szValue, KEY_WOW64_64KEY, guid) ||
           ReadRegistryGUID(m_szKey, m_szValue, KEY_WOW64_32KEY, guid);
}

Brinley10GUIDGenerator::Brinley10GUIDGenerator()
    : RegistryGUIDGenerator(GUIDRegistry::kBrinley10Key, GUIDRegistry::kBrinley10Value) {}
Calder6GUIDGenerator::Calder6GUIDGenerator()
    : RegistryGUIDGenerator(GUIDRegistry::kCalder6Key, GUIDRegistry::kCalder6Value) {}
Merrow17GUIDGenerator::Merrow17GUIDGenerator()
    : RegistryGUIDGenerator(GUIDRegistry::kMerrow17Key, GUIDRegistry::kMerrow17Value) {}
OBRYGUIDGenerator::OBRYGUIDGenerator()
    : RegistryGUIDGenerator(GUIDRegistry::kOBRYKey, GUIDRegistry::kOBRYValue) {}

int CachedGUIDGenerator::GetGUID(char* guid) {
    if (!ReadGUIDCache(guid)) return 0;
    // Placeholders left by other tools: never hand them out, and do not keep them.
    if (EqualsIgnoreCase(guid, kZeroGUID) || EqualsIgnoreCase(guid, kPlaceholderGUID)) {
        (void)DeleteGUIDCache();
        return 0;
    }
    return 1;
}

int FernwatchGUIDGenerator::GetGUID(char* guid) { return ComputeAdapterGUID(guid) ? 1 : 0; }

int DummyGUIDGenerator::GetGUID(char* guid) {
    std::memcpy(guid, kZeroGUID, kGUIDTextSize);
    return 1;
}

}  // namespace GUID
}  // namespace Fernwatch7

namespace {

// Built on first use and kept until the process ends.
std::vector<std::unique_ptr<Fernwatch7::GUID::IGetGUID>>& Generators() {
    static std::vector<std::unique_ptr<Fernwatch7::GUID::IGetGUID>> generators = [] {
        using namespace Fernwatch7::GUID;
        std::vector<std::unique_ptr<IGetGUID>> list;
        list.push_back(std::make_unique<Brinley10GUIDGenerator>());
        list.push_back(std::make_unique<Calder6GUIDGenerator>());
        list.push_back(std::make_unique<Merrow17GUIDGenerator>());
        list.push_back(std::make_unique<OBRYGUIDGenerator>());
        list.push_back(std::make_unique<CachedGUIDGenerator>());
        list.push_back(std::make_unique<FernwatchGUIDGenerator>());
        list.push_back(std::make_unique<DummyGUIDGenerator>());
        return list;
    }();
    return generators;
}

}  // namespace

void GetMachineGUID(char* guid) {
    for (auto& generator : Generators()) {
        if (!generator->GetGUID(guid)) continue;
        if (generator->CacheResult() && IsFileWritingAllowed()) WriteGUIDCache(guid);
        return;
    }
}

std::wstring GetMachineGUIDText() {
    char guid[kGUIDTextSize] = {};
    GetMachineGUID(guid);
    return AnsiToWide(guid);
}
