// The crash-dump bracket against the real registry: whatever the key held before a step is
// exactly what it holds afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/UniqueHandle.h"
#include "plugin/WerSettings.h"
#include "support/LogText.h"

namespace {

struct Value {
    DWORD type;
    std::vector<BYTE> data;
    bool operator==(const Value& other) const { return type == other.type && data == other.data; }
};

Value Dword(DWORD v) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&v);
    return {REG_DWORD, std::vector<BYTE>(p, p + sizeof(v))};
}
Value Text(DWORD type, const std::wstring& text) {
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    return {type, std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t))};
}

class WerSettingsTest : public ::testing::Test {
protected:
    const std::wstring m_exe = L"wer-test-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    const std::wstring m_key = std::wstring(kLocalDumpsKey) + m_exe;

    void TearDown() override { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_key.c_str()); }

    static bool Exists(const std::wstring& path) {
        UniqueRegKey key;
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }
    bool KeyExists() const { return Exists(m_key); }
    void Set(const wchar_t* name, const Value& value) {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                                   nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), name, 0, value.type, value.data.data(),
                                                  static_cast<DWORD>(value.data.size())));
    }
    std::optional<Value> Get(const wchar_t* name) const {
        UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD type = 0, size = 0;
        if (::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        Value value{type, std::vector<BYTE>(size)};
        ::RegQueryValueExW(key.get(), name, nullptr, &type, value.data.data(), &size);
        return value;
    }
};

TEST_F(WerSettingsTest, KeyCreatedForTheStepIsGoneAfterIt) {
    LogCapture log;
    WerSettings wer;
    wer.EnableWer(L"C:\\work\\FW_WREN\\DumpFolder", m_exe, kFullDump);
    EXPECT_EQ(Dword(2), Get(L"DumpType"));
    EXPECT_EQ(Text(REG_EXPAND_SZ, L"C:\\work\\FW_WREN\\DumpFolder"), Get(L"DumpFolder"));
    EXPECT_TRUE(Exists(std::wstring(kWerJournalKey) + L"\\" + m_exe));
    wer.RestoreWer();
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(Exists(std::wstring(kWerJournalKey) + L"\\" + m_exe));
    EXPECT_TRUE(Logged(log, "EnableWer() m_bKeyOpenExisting=0"));
    EXPECT_TRUE(Logged(log, "SetWerReg() szData=[C:\\work\\FW_WREN\\DumpFolder]."));
    EXPECT_TRUE(Logged(log, "RegDeleteKey=1: Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" +
                                std::string(m_exe.begin(), m_exe.end())));
}

TEST_F(WerSettingsTest, EarlierValuesComeBackAndOthersAreUntouched) {
    Set(L"DumpType", Dword(1));
    Set(L"DumpFolder", Text(REG_EXPAND_SZ, L"%LOCALAPPDATA%\\CrashDumps"));
    Set(L"DumpCount", Dword(7));
    LogCapture log;
    WerSettings wer;
    wer.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    EXPECT_EQ(Dword(2), Get(L"DumpType"));
    wer.RestoreWer();
    EXPECT_EQ(Dword(1), Get(L"DumpType"));
    EXPECT_EQ(Text(REG_EXPAND_SZ, L"%LOCALAPPDATA%\\CrashDumps"), Get(L"DumpFolder"));
    EXPECT_EQ(Dword(7), Get(L"DumpCount"));
    EXPECT_TRUE(Logged(log, "EnableWer() m_dwOldDumpType=1"));
    EXPECT_TRUE(Logged(log, "EnableWer() m_wsOldDumpFolder=%LOCALAPPDATA%\\CrashDumps"));
}

TEST_F(WerSettingsTest, ValuesThatWereAbsentAreRemovedAgain) {
    Set(L"DumpCount", Dword(3));
    WerSettings wer;
    wer.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    wer.RestoreWer();
    EXPECT_TRUE(KeyExists());
    EXPECT_FALSE(Get(L"DumpType"));
    EXPECT_FALSE(Get(L"DumpFolder"));
    EXPECT_EQ(Dword(3), Get(L"DumpCount"));
}

TEST_F(WerSettingsTest, ValuesOfOtherTypesOrTooLongSurviveByteForByte) {
    // Such values are not ours to interpret: the step uses its own, then the originals return.
    const Value oddType = Text(REG_SZ, L"2");
    const Value longFolder = Text(REG_EXPAND_SZ, L"C:\\" + std::wstring(300, L'd'));
    Set(L"DumpType", oddType);
    Set(L"DumpFolder", longFolder);
    WerSettings wer;
    wer.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    EXPECT_EQ(Dword(2), Get(L"DumpType"));
    EXPECT_EQ(Text(REG_EXPAND_SZ, L"C:\\dumps"), Get(L"DumpFolder"));
    wer.RestoreWer();
    EXPECT_EQ(oddType, Get(L"DumpType"));
    EXPECT_EQ(longFolder, Get(L"DumpFolder"));

    const Value binaryFolder{REG_BINARY, {1, 2, 3}};
    Set(L"DumpFolder", binaryFolder);
    WerSettings again;
    again.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    again.RestoreWer();
    EXPECT_EQ(binaryFolder, Get(L"DumpFolder"));
}

TEST_F(WerSettingsTest, AStepEndedPartWayIsPutBackByTheNextRun) {
    Set(L"DumpType", Dword(1));
    Set(L"DumpCount", Dword(4));
    {
        WerSettings killed;
        killed.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    }  // never restored, as when the tool is ended while its plug-in runs
    EXPECT_EQ(Dword(2), Get(L"DumpType"));

    // The next run's step sees the leftover values; the record of the first one still wins.
    WerSettings next;
    next.EnableWer(L"C:\\other", m_exe, kFullDump);
    RecoverInterruptedWer();
    EXPECT_EQ(Dword(1), Get(L"DumpType"));
    EXPECT_FALSE(Get(L"DumpFolder"));
    EXPECT_EQ(Dword(4), Get(L"DumpCount"));

    const std::wstring created = L"wer-created-" + m_exe;
    {
        WerSettings killed;
        killed.EnableWer(L"C:\\dumps", created, kFullDump);
    }
    RecoverInterruptedWer();
    EXPECT_FALSE(Exists(std::wstring(kLocalDumpsKey) + created));
    EXPECT_FALSE(Exists(std::wstring(kWerJournalKey) + L"\\" + m_exe));
    EXPECT_FALSE(Exists(std::wstring(kWerJournalKey) + L"\\" + created));
}

TEST_F(WerSettingsTest, DumpFolderIsCutToTheBufferOf260) {
    WerSettings wer;
    wer.EnableWer(std::wstring(400, L'x'), m_exe, kFullDump);
    EXPECT_EQ(Text(REG_EXPAND_SZ, std::wstring(259, L'x')), Get(L"DumpFolder"));
    wer.RestoreWer();
}

}  // namespace
