// The machine GUID chain against the real (Wine) registry, the real cache file in the local
// application-data folder and a real commonsetting.dat. Whatever a test changes in the
// registry or the cache is put back afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/FileUtility.h"
#include "identity/GetGUIDInternal.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

// Runs GetMachineGUID against real machine state and checks which source wins: a GUID in one of
// four registry places, then the cache file, then one computed from the network adapters. The
// fixture saves the registry values and the cache, removes them so that a test starts with no
// source, and restores them in TearDown. Tests plant values with SetString or write the cache,
// call MachineGUID, and then look at the result, the cache and the log. Expectations about
// adapters are worked out at run time, because the machine may have none.
constexpr const char* kProductRoot = "SOFTWARE\\QuillVaren";
// TearDown pairs rootExisted[v] with kViews[v], so SetUp must fill that vector in this order.
constexpr REGSAM kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

struct Source {
    const char* key;
    const char* value;
};
// Tests pick sources by index and expect them to be tried in this order, so reordering the table
// changes what they check.
const Source kSources[] = {
    {GUIDRegistry::kBrinley10Key, GUIDRegistry::kBrinley10Value},
    {GUIDRegistry::kCalder6Key, GUIDRegistry::kCalder6Value},
    {GUIDRegistry::kMerrow17Key, GUIDRegistry::kMerrow17Value},
    {GUIDRegistry::kOBRYKey, GUIDRegistry::kOBRYValue},
};

// Any failure to open counts as absent, including a refused access.
bool KeyExists(const char* key, REGSAM view) {
    HKEY h = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
    ::RegCloseKey(h);
    return true;
}

// What one value was before the test: absent, or its type and bytes.
struct SavedValue {
    REGSAM view;
    Source source;
    // Kept apart from present: a key may have existed without the value, and then TearDown must
    // remove the value but leave the key.
    bool keyExisted = false;
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Creates the key and any missing parents in the given view. The stored size includes the
// terminator, so a 36-character GUID takes 37 bytes. The fatal assertion is possible because the
// function returns void; it ends this helper but not the calling test.
void SetString(const Source& s, REGSAM view, const std::string& text) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, s.key, 0, nullptr, 0, KEY_WRITE | view, nullptr, &h,
                                nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExA(h, s.value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>(text.size() + 1));
    ::RegCloseKey(h);
}

// Turns a failure into kZeroGUID, so that tests can use one string both to compare results and to
// detect a machine without a usable adapter.
std::string ComputedAdapterGUID() {
    char guid[kGUIDTextSize] = {};
    if (!ComputeAdapterGUID(guid)) return kZeroGUID;
    return guid;
}

class MachineGUIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (REGSAM view : kViews) {
            rootExisted.push_back(KeyExists(kProductRoot, view));
            for (const Source& s : kSources) {
                SavedValue saved{view, s};
                saved.keyExisted = KeyExists(s.key, view);
                HKEY h = nullptr;
                if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, s.key, 0, KEY_READ | view, &h) == ERROR_SUCCESS) {
                    DWORD size = 0;
                    // The first query passes no buffer and yields just the type and size; the
                    // second one fills the buffer sized from it.
                    if (::RegQueryValueExA(h, s.value, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
                        saved.present = true;
                        saved.data.resize(size);
                        ::RegQueryValueExA(h, s.value, nullptr, &saved.type, saved.data.data(), &size);
                    }
                    ::RegCloseKey(h);
                }
                // Removed only after its type and bytes are saved, since a GUID already on the
                // machine would otherwise win over what a test plants.
                if (saved.present) DeleteValue(s, view);
                savedValues.push_back(saved);
            }
        }
        ASSERT_TRUE(GetGUIDCachePath(cachePath));
        cacheExisted = FileExists(cachePath);
        // Read before the delete below, as this copy is all that TearDown has to restore the file
        // from.
        if (cacheExisted) savedCache = ReadFileBytes(cachePath);
        ::DeleteFileW(cachePath.c_str());
    }

    void TearDown() override {
        // Trees go first and values are rewritten afterwards. A key that did not exist before had
        // no saved values below it, so deleting its tree cannot take away anything that must come
        // back.
        for (size_t v = 0; v < 2; ++v)
            if (!rootExisted[v]) DeleteProductRoot(kViews[v]);
        // Other programs keep keys under the product root too (the start-program record): a key
        // a test created goes again even when the root stays.
        for (const SavedValue& saved : savedValues)
            if (!saved.keyExisted) DeleteKey(saved.source, saved.view);
        for (const SavedValue& saved : savedValues) {
            if (!saved.present) {
                // Covers a key that was there before without this value; where the key itself is
                // already gone, the call does nothing.
                DeleteValue(saved.source, saved.view);
                continue;
            }
            HKEY h = nullptr;
            if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, saved.source.key, 0, nullptr, 0, KEY_WRITE | saved.view,
                                  nullptr, &h, nullptr) == ERROR_SUCCESS) {
                ::RegSetValueExA(h, saved.source.value, 0, saved.type, saved.data.data(),
                                 static_cast<DWORD>(saved.data.size()));
                ::RegCloseKey(h);
            }
        }
        ::DeleteFileW(cachePath.c_str());
        if (cacheExisted) WriteFileBytes(cachePath, savedCache);
    }

    // RegDeleteTreeA takes no view flag, so the view is chosen by opening the parent with it and
    // deleting relative to that handle. The named key goes along with everything below it.
    static void DeleteProductRoot(REGSAM view) {
        HKEY software = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) != ERROR_SUCCESS)
            return;
        ::RegDeleteTreeA(software, "QuillVaren");
        ::RegCloseKey(software);
    }

    static void DeleteKey(const Source& s, REGSAM view) {
        HKEY software = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) != ERROR_SUCCESS)
            return;
        // Skips nine characters, which turns SOFTWARE\QuillVaren\VorellaBiz\CurrentVersion into
        // QuillVaren\VorellaBiz\CurrentVersion, relative to the opened parent.
        const char* below = s.key + std::strlen("SOFTWARE\\");  // every source lies under SOFTWARE
        ::RegDeleteTreeA(software, below);
        ::RegCloseKey(software);
    }

    static void DeleteValue(const Source& s, REGSAM view) {
        HKEY h = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, s.key, 0, KEY_SET_VALUE | view, &h) != ERROR_SUCCESS) return;
        ::RegDeleteValueA(h, s.value);
        ::RegCloseKey(h);
    }

    // The '#' filling and the bounded length make a missing terminator visible: the result would
    // then run to the end of the buffer instead of stopping at the GUID.
    std::string MachineGUID() {
        char guid[kGUIDTextSize];
        std::memset(guid, '#', sizeof(guid));
        GetMachineGUID(guid);
        return std::string(guid, strnlen(guid, sizeof(guid)));
    }

    // The marker keeps a missing file distinct from an empty one.
    std::string Cache() const { return FileExists(cachePath) ? ReadFileBytes(cachePath) : "<none>"; }

    std::vector<bool> rootExisted;
    std::vector<SavedValue> savedValues;
    std::wstring cachePath;
    bool cacheExisted = false;
    std::string savedCache;
    TempDir cwd;  // holds commonsetting.dat when a test wants one
    // Its initializer uses cwd, so it must be declared after it; it is then also destroyed first,
    // while the folder object still exists.
    ScopedCurrentDir inCwd{cwd.Path()};
};

const std::string kSiblingGUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kOtherGUID = "11111111-2222-3333-4444-555555555555";

TEST_F(MachineGUIDTest, SiblingValueInThe32BitViewOnlyIsFoundAndCached) {
    SetString(kSources[0], KEY_WOW64_32KEY, kSiblingGUID);
    LogCapture log;
    EXPECT_EQ(MachineGUID(), kSiblingGUID);
    // 80000002 is the value of HKEY_LOCAL_MACHINE. SetString made the key in the 32-bit view, so
    // only the lookup in the 64-bit view reports it missing: one line, not two.
    EXPECT_EQ(CountLines(log, "GetGUID: registry (80000002,SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion) does not exist["),
              1u)
        << log.Text();
    EXPECT_TRUE(Logged(log, "GETGUID:GUID written to cache(")) << log.Text();
    EXPECT_EQ(Cache(), kSiblingGUID);
}

TEST_F(MachineGUIDTest, SourcesAreTriedInOrderAnd64BitViewFirst) {
    // The later source sits in the view that is tried first. If the views were walked before the
    // sources, kOtherGUID would win here, so this also shows that both views of one source come
    // before the next source.
    SetString(kSources[3], KEY_WOW64_64KEY, kOtherGUID);
    SetString(kSources[1], KEY_WOW64_32KEY, kSiblingGUID);
    EXPECT_EQ(MachineGUID(), kSiblingGUID);  // the second source before the fourth
    // The call above has already cached kSiblingGUID, so a new answer also proves that the
    // registry is asked before the cache.
    SetString(kSources[1], KEY_WOW64_64KEY, kOtherGUID);
    EXPECT_EQ(MachineGUID(), kOtherGUID);  // the 64-bit view before the 32-bit one
    // A sibling's GUID replaces whatever the cache held.
    EXPECT_EQ(Cache(), kOtherGUID);
}

TEST_F(MachineGUIDTest, ValuesOfTheWrongLengthOrTypeAreSkipped) {
    // One character too few and one too many, giving the lengths 35 and 37 in the log; the
    // terminator is not counted.
    SetString(kSources[0], KEY_WOW64_64KEY, kSiblingGUID.substr(0, 35));
    SetString(kSources[0], KEY_WOW64_32KEY, kSiblingGUID + "0");
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSources[1].key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The value name is right but the type is REG_DWORD, whose number is the 4 in the type
    // mismatch message.
    const DWORD number = 7;
    ::RegSetValueExA(h, kSources[1].value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    ::RegCloseKey(h);
    // The first good value comes after the rejected ones, so reaching it shows that a bad value
    // does not end the search.
    SetString(kSources[2], KEY_WOW64_64KEY, kOtherGUID);

    LogCapture log;
    EXPECT_EQ(MachineGUID(), kOtherGUID);
    EXPECT_TRUE(Logged(log, "GetGUID(64): SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion\\GUID GUID length "
                             "mismatch: 35["))
        << log.Text();
    EXPECT_TRUE(Logged(log, "GetGUID(32): SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion\\GUID GUID length "
                             "mismatch: 37["))
        << log.Text();
    EXPECT_TRUE(Logged(log, "GetGUID: registry(80000002,SOFTWARE\\QuillVaren\\VorellaBiz\\CurrentVersion\\HRN\\"
                             "FeedbackModule,Guid) type mismatch: 4["))
        << log.Text();
}

TEST_F(MachineGUIDTest, CachedGUIDIsUsedAndNotRewritten) {
    // Just the first 36 characters count as the GUID. The extra text also reveals a rewrite,
    // because it would be lost.
    ASSERT_TRUE(WriteFileBytes(cachePath, kSiblingGUID + "trailing bytes are ignored"));
    LogCapture log;
    EXPECT_EQ(MachineGUID(), kSiblingGUID);
    EXPECT_TRUE(Logged(log, "GETGUID:get GUID from cache(")) << log.Text();
    EXPECT_FALSE(Logged(log, "GUID written to cache")) << log.Text();
    // No seed line means that the adapters were not looked at once the cache had answered.
    EXPECT_FALSE(Logged(log, "GETGUID:seed")) << log.Text();
    EXPECT_EQ(Cache(), kSiblingGUID + "trailing bytes are ignored");
}

TEST_F(MachineGUIDTest, PlaceholderCachesAreDeletedInAnyCase) {
    // Trailing bytes show the file was deleted and made anew, not written over.
    for (const char* placeholder : {"00000000-0000-0000-0000-000000000000", "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX",
                                    "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"}) {
        ASSERT_TRUE(WriteFileBytes(cachePath, std::string(placeholder) + "\r\n"));
        const std::string guid = MachineGUID();
        EXPECT_EQ(guid, ComputedAdapterGUID()) << placeholder;
        EXPECT_NE(guid, placeholder);
        // Without a usable adapter nothing is written, so the deleted placeholder file stays
        // absent.
        EXPECT_EQ(Cache(), guid == kZeroGUID ? "<none>" : guid) << placeholder;
    }
}

TEST_F(MachineGUIDTest, ShortCacheIsKeptAndOverwrittenByTheAdapterGUID) {
    const std::string adapterGUID = ComputedAdapterGUID();
    if (adapterGUID == kZeroGUID) GTEST_SKIP() << "this machine has no usable network adapter";
    // 20 bytes are fewer than the 36 a GUID needs, so the content is rejected and the adapters are
    // asked.
    ASSERT_TRUE(WriteFileBytes(cachePath, "01234567890123456789"));
    LogCapture log;
    EXPECT_EQ(MachineGUID(), adapterGUID);
    EXPECT_TRUE(Logged(log, "GETGUID:invalid data in GUID cache(20 bytes)[")) << log.Text();
    EXPECT_EQ(Cache(), adapterGUID);
}

TEST_F(MachineGUIDTest, NoFileWritingProducesTheGUIDWithoutACacheFile) {
    // The settings file goes into the fixture's folder, which is the current directory during the
    // test.
    ASSERT_TRUE(WriteFileBytes(cwd / L"commonsetting.dat",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><S><NoFileWriting>True</NoFileWriting></S>"));
    SetString(kSources[3], KEY_WOW64_64KEY, kSiblingGUID);
    EXPECT_EQ(MachineGUID(), kSiblingGUID);
    EXPECT_EQ(Cache(), "<none>");

    // With the last planted value gone and no cache written, the next call has to compute the GUID
    // from the adapters, which covers the second way a cache file could appear.
    DeleteValue(kSources[3], KEY_WOW64_64KEY);
    EXPECT_EQ(MachineGUID(), ComputedAdapterGUID());
    EXPECT_EQ(Cache(), "<none>");

    // The same file with writing allowed caches again.
    ASSERT_TRUE(WriteFileBytes(cwd / L"commonsetting.dat",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><S><NoFileWriting>yes</NoFileWriting></S>"));
    // "yes" does not count as True. The changed file takes effect within the same process, so the
    // setting must not be remembered from the earlier calls.
    const std::string guid = MachineGUID();
    EXPECT_EQ(Cache(), guid == kZeroGUID ? "<none>" : guid);
}

TEST_F(MachineGUIDTest, AdapterGUIDComesFromTheRealAdapterList) {
    LogCapture log;
    const std::string guid = ComputedAdapterGUID();
    if (guid == kZeroGUID) {
        // Even without an adapter the test checks something: the failure must be explained in the
        // log.
        EXPECT_TRUE(Logged(log, "GETGUID:no usable candidates")) << log.Text();
        return;
    }
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_TRUE(Logged(log, "GETGUID:seed ")) << log.Text();
    // The bracket right after the GUID makes the pattern fail if the logged text runs on past it.
    EXPECT_TRUE(Logged(log, "GETGUID:GUID is " + guid + "[")) << log.Text();
    EXPECT_EQ(guid, ComputedAdapterGUID());  // stable across calls
}

TEST_F(MachineGUIDTest, TextFormIsTheMachineGUIDWidened) {
    char guid[kGUIDTextSize] = {};
    GetMachineGUID(guid);
    EXPECT_EQ(GetMachineGUIDText(), AnsiToWide(guid));
    // 36 characters without a terminator, which also holds when the result is the all-zero GUID.
    EXPECT_EQ(GetMachineGUIDText().size(), 36u);
}

}  // namespace
