// The crash-dump bracket against the real registry: whatever the key held before a step is
// exactly what it holds afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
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

    const std::wstring m_record = std::wstring(kWerJournalKey) + L"\\" + m_exe;

    void TearDown() override {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_key.c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_key.c_str());
        ClearWerJournal(m_exe);
    }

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

TEST_F(WerSettingsTest, TheRecordWinsOverTheStepsOwnView) {
    // An earlier step could not delete the key it created: the record of "no key" stays, and
    // the key still holds that step's values when the next step looks.
    WerOriginal none;
    none.keyExisted = false;
    ASSERT_TRUE(SaveWerJournal(m_exe, none));
    Set(L"DumpType", Dword(2));
    Set(L"DumpFolder", Text(REG_EXPAND_SZ, L"C:\\first-step"));

    WerSettings next;
    next.EnableWer(L"C:\\second-step", m_exe, kFullDump);
    next.RestoreWer();
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(Exists(m_record));
}

TEST_F(WerSettingsTest, ARecordWithoutKeyExistedPutsItsValuesBackAndNeverDeletesTheKey) {
    {
        UniqueRegKey record;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_record.c_str(), 0, nullptr, 0,
                                                   KEY_SET_VALUE, nullptr, record.put(), nullptr));
        const DWORD one = 1;
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(record.get(), L"DumpType", 0, REG_DWORD,
                                                  reinterpret_cast<const BYTE*>(&one), sizeof(one)));
    }
    Set(L"DumpType", Dword(2));
    Set(L"DumpFolder", Text(REG_EXPAND_SZ, L"C:\\theirs"));
    RecoverInterruptedWer();
    EXPECT_EQ(Dword(1), Get(L"DumpType"));
    EXPECT_EQ(Text(REG_EXPAND_SZ, L"C:\\theirs"), Get(L"DumpFolder"));
    EXPECT_FALSE(Exists(m_record));
}

TEST_F(WerSettingsTest, ARecordStaysUntilItsKeyReallyIsPutBack) {
    {
        WerSettings killed;
        killed.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    }
    // A subkey makes the key impossible to delete: the put-back fails, the record must stay.
    const std::wstring child = m_key + L"\\child";
    UniqueRegKey created;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                               created.put(), nullptr));
    created.reset();
    LogCapture log;
    RecoverInterruptedWer();
    EXPECT_TRUE(KeyExists());
    EXPECT_TRUE(Exists(m_record));
    EXPECT_TRUE(Logged(log, "RecoverWer() cannot put back")) << log.Text();

    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, child.c_str());
    RecoverInterruptedWer();
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(Exists(m_record));
}

TEST_F(WerSettingsTest, ParentKeysTheStepCreatedGoAndExistingOnesStay) {
    // LocalDumps (and Windows Error Reporting) are there after the step exactly when they
    // were there before it.
    const std::wstring localDumps = std::wstring(kLocalDumpsKey).substr(0, std::wstring(kLocalDumpsKey).size() - 1);
    const bool before = Exists(localDumps);
    WerSettings wer;
    wer.EnableWer(L"C:\\dumps", m_exe, kFullDump);
    EXPECT_TRUE(Exists(localDumps));
    wer.RestoreWer();
    EXPECT_EQ(before, Exists(localDumps));

    // The same rule on a private tree: a key with a value of its own or another subkey stays.
    const std::wstring root = L"SOFTWARE\\TidewellWerTest-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring program = root + L"\\A\\B\\prog.exe";
    EXPECT_EQ(root, HighestMissingAncestor(program));
    UniqueRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\A\\other").c_str(), 0, nullptr, 0,
                                               KEY_READ, nullptr, key.put(), nullptr));
    key.reset();
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\A\\B").c_str(), 0, nullptr, 0,
                                               KEY_READ, nullptr, key.put(), nullptr));
    key.reset();
    EXPECT_EQ(L"", HighestMissingAncestor(program));
    RemoveCreatedAncestors(program, root);
    EXPECT_FALSE(Exists(root + L"\\A\\B"));
    EXPECT_TRUE(Exists(root + L"\\A\\other"));
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, root.c_str());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, root.c_str());
}

TEST_F(WerSettingsTest, ASecondCopyLeavesARunningStepsKeyAlone) {
    // The running copy's step: it holds the lock on another thread while the key holds its values.
    std::promise<void> holding, finish;
    std::thread running([&] {
        WerSettings step;
        step.EnableWer(L"C:\\running", m_exe, kFullDump);
        holding.set_value();
        finish.get_future().wait();
        step.RestoreWer();
    });
    holding.get_future().wait();

    LogCapture log;
    RecoverInterruptedWer();
    WerSettings second;
    second.EnableWer(L"C:\\second", m_exe, kFullDump);
    second.RestoreWer();
    EXPECT_EQ(Text(REG_EXPAND_SZ, L"C:\\running"), Get(L"DumpFolder"));
    EXPECT_TRUE(Exists(m_record));
    EXPECT_TRUE(Logged(log, "is in use by a running copy of the tool; left alone")) << log.Text();
    EXPECT_TRUE(Logged(log, "is in use by another copy of the tool; the step runs without crash dumps"))
        << log.Text();

    finish.set_value();
    running.join();
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(Exists(m_record));
}

TEST_F(WerSettingsTest, TheLockOfACopyThatDiedIsTakenOver) {
    std::thread killed([&] {
        // Never released: the thread ends holding it, as a killed run does.
        auto* step = new WerSettings;
        step->EnableWer(L"C:\\dumps", m_exe, kFullDump);
    });
    killed.join();
    RecoverInterruptedWer();
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(Exists(m_record));
}

TEST_F(WerSettingsTest, DumpFolderIsCutToTheBufferOf260) {
    WerSettings wer;
    wer.EnableWer(std::wstring(400, L'x'), m_exe, kFullDump);
    EXPECT_EQ(Text(REG_EXPAND_SZ, std::wstring(259, L'x')), Get(L"DumpFolder"));
    wer.RestoreWer();
}

}  // namespace
