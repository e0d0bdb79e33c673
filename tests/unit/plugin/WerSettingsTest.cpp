// The crash-dump bracket against the real registry: whatever the key held before a step is
// exactly what it holds afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UniqueHandle.h"
#include "plugin/WerRegistry.h"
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

const std::wstring kWerTree = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
const std::wstring kOwnTree = L"SOFTWARE\\QuillVaren";

// A key's whole tree in one view as text (values sorted by name), or "-" when it is missing.
std::string Dump(const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS)
        return "-";
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        BYTE data[4096];
        DWORD nameLength = 16384, type = 0, size = sizeof(data);
        if (::RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        std::string line(name, name + nameLength);
        line += "=" + std::to_string(type) + ":";
        for (DWORD b = 0; b < size; ++b) line += std::to_string(data[b]) + ",";
        values.push_back(line);
    }
    std::sort(values.begin(), values.end());
    std::string text = "[" + std::string(path.begin(), path.end()) + "]\n";
    for (const std::string& value : values) text += value + "\n";
    std::vector<std::wstring> subKeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subKeys.emplace_back(name, length);
    }
    for (const std::wstring& sub : subKeys) text += Dump(path + L"\\" + sub, view);
    return text;
}

// The trees a step touches, in one view.
std::string Trees(REGSAM view = KEY_WOW64_64KEY) { return Dump(kWerTree, view) + Dump(kOwnTree, view); }

void DeleteTree(const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
    UniqueRegKey parent;
    const size_t slash = path.find_last_of(L'\\');
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, slash).c_str(), 0, KEY_ALL_ACCESS | view,
                        parent.put()) != ERROR_SUCCESS)
        return;
    ::RegDeleteTreeW(parent.get(), path.substr(slash + 1).c_str());
    ::RegDeleteKeyExW(parent.get(), path.substr(slash + 1).c_str(), view, 0);
}

// Runs body on a thread of its own, as a copy of the tool that may be ended part way: the
// thread ends where body calls ::ExitThread, holding what it held. True when body returned.
bool RunAsCopy(const std::function<void()>& body) {
    struct Job {
        const std::function<void()>* body;
        bool finished = false;
    } job{&body};
    UniqueKernelHandle thread(::CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* job = static_cast<Job*>(p);
            (*job->body)();
            job->finished = true;
            return 0;
        },
        &job, 0, nullptr));
    ::WaitForSingleObject(thread.get(), INFINITE);
    return job.finished;
}

class WerSettingsTest : public ::testing::Test {
protected:
    const std::wstring m_exe = L"wer-test-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
    const std::wstring m_key = std::wstring(kLocalDumpsKey) + m_exe;
    // A folder part gives programs a parent key of their own below LocalDumps, missing before.
    const std::wstring m_folder = L"wer-test-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring m_folderKey = std::wstring(kLocalDumpsKey) + m_folder;

    const std::wstring m_record = std::wstring(kWerJournalKey) + L"\\" + m_exe;

    void TearDown() override {
        for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            DeleteTree(m_key, view);
            DeleteTree(m_folderKey, view);
        }
        ClearWerJournal(m_exe);
        for (const wchar_t* name : {L"a.exe", L"b.exe", L"cut.exe", L"sub\\tool.exe"})
            ClearWerJournal(m_folder + L"\\" + name);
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

TEST_F(WerSettingsTest, ARecordWithoutKeyExistedNeverCreatesNorDeletesAKey) {
    // A record cut off before KeyExisted: its run never touched the key. A key that is there
    // gets the recorded values; a missing one, and its missing parents, stay missing (a
    // LocalDumps key switches crash dumps on).
    struct Case {
        const wchar_t* program;  // below m_folder when it has a folder part
        bool keyThere;
    };
    for (const Case& c : {Case{L"", true}, Case{L"", false}, Case{L"cut.exe", false}}) {
        const std::wstring exe = *c.program ? m_folder + L"\\" + c.program : m_exe;
        const std::wstring key = std::wstring(kLocalDumpsKey) + exe;
        SCOPED_TRACE(std::string(exe.begin(), exe.end()) + (c.keyThere ? " (key there)" : " (key missing)"));
        {
            UniqueRegKey record;
            const std::wstring recordPath = std::wstring(kWerJournalKey) + L"\\" + FlatProgramName(exe);
            ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, recordPath.c_str(), 0, nullptr, 0,
                                                       KEY_SET_VALUE, nullptr, record.put(), nullptr));
            const Value one = Dword(1);
            ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(record.get(), L"DumpType", 0, one.type, one.data.data(),
                                                      static_cast<DWORD>(one.data.size())));
        }
        if (c.keyThere) {
            Set(L"DumpType", Dword(2));
            Set(L"DumpFolder", Text(REG_EXPAND_SZ, L"C:\\theirs"));
        }
        const std::string werBefore = Dump(kWerTree);
        LogCapture log;
        RecoverInterruptedWer();
        EXPECT_FALSE(LoadWerJournal(exe));
        if (c.keyThere) {
            EXPECT_EQ(Dword(1), Get(L"DumpType"));
            EXPECT_EQ(Text(REG_EXPAND_SZ, L"C:\\theirs"), Get(L"DumpFolder"));
        } else {
            EXPECT_FALSE(Exists(key));
            EXPECT_FALSE(Exists(m_folderKey));
            EXPECT_EQ(werBefore, Dump(kWerTree));
        }
        EXPECT_TRUE(Logged(log, "RecoverWer() put back what an unfinished record of")) << log.Text();
        TearDown();
    }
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

TEST_F(WerSettingsTest, TheLastOfTwoCopiesRemovesTheParentNoRunFound) {
    // Two copies in different folders, under other names, run steps at once. The first one
    // creates the parent key; the second finds it there. Whichever ends last removes it, also
    // when one of them is ended part way and the next run puts its key back.
    const std::wstring a = m_folder + L"\\a.exe", b = m_folder + L"\\b.exe";
    const std::string before = Trees();
    ASSERT_FALSE(Exists(m_folderKey));
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        WerSettings first, second;
        first.EnableWer(L"C:\\first", a, kFullDump);
        second.EnableWer(L"C:\\second", b, kFullDump);
        ASSERT_TRUE(Exists(m_folderKey + L"\\a.exe"));
        ASSERT_TRUE(Exists(m_folderKey + L"\\b.exe"));
        (firstEndsFirst ? first : second).RestoreWer();
        EXPECT_TRUE(Exists(m_folderKey));
        (firstEndsFirst ? second : first).RestoreWer();
        EXPECT_EQ(before, Trees());
    }
    for (const bool firstKilled : {true, false}) {
        SCOPED_TRACE(firstKilled ? "first killed" : "second killed");
        WerSettings survivor;
        auto killed = [&] { (new WerSettings)->EnableWer(L"C:\\killed", firstKilled ? a : b, kFullDump); };
        if (firstKilled) {
            ASSERT_TRUE(RunAsCopy(killed));
        }
        survivor.EnableWer(L"C:\\survivor", firstKilled ? b : a, kFullDump);
        if (!firstKilled) {
            ASSERT_TRUE(RunAsCopy(killed));
        }
        survivor.RestoreWer();
        EXPECT_TRUE(Exists(m_folderKey));
        RecoverInterruptedWer();
        EXPECT_EQ(before, Trees());
    }
}

TEST_F(WerSettingsTest, AProgramNamedWithAFolderPartGetsAValidLockAndRecord) {
    // Mutex names take no backslash after "Global\"; registry key names take none at all.
    struct Case {
        std::wstring a, b;
        bool same;
    };
    const std::wstring longName(300, L'x'), otherLong = std::wstring(299, L'x') + L"y";
    for (const Case& c : {Case{L"sub\\tool.exe", L"SUB\\TOOL.EXE", true}, Case{L"sub\\tool.exe", L"sub%5Ctool.exe", false},
                          Case{L"sub\\tool.exe", L"sub/tool.exe", false}, Case{L"a%25b.exe", L"a%b.exe", false},
                          Case{longName, otherLong, false}, Case{longName, longName, true}}) {
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " / " + std::string(c.b.begin(), c.b.end()));
        for (const std::wstring& name : {c.a, c.b}) {
            const std::wstring lock = WerStepLockName(name);
            EXPECT_EQ(0u, lock.rfind(L"Global\\QV_FW_WREN_WER_", 0));
            EXPECT_EQ(std::wstring::npos, lock.find(L'\\', 7));
            EXPECT_LT(lock.size(), static_cast<size_t>(MAX_PATH));
            EXPECT_EQ(std::wstring::npos, FlatProgramName(name).find(L'\\'));
            EXPECT_EQ(name, ProgramOfFlatName(FlatProgramName(name)));
            const WerStepLock held(name);
            EXPECT_TRUE(held.Held()) << held.Error();
        }
        EXPECT_EQ(c.same, WerStepLockName(c.a) == WerStepLockName(c.b));
    }

    // The step itself: switched on, left alone by a second copy, and recovered after a kill.
    const std::wstring program = m_folder + L"\\sub\\tool.exe";
    const std::wstring key = std::wstring(kLocalDumpsKey) + program;
    const std::string before = Trees();
    LogCapture log;
    std::promise<void> holding, finish;
    std::thread running([&] {
        WerSettings step;
        step.EnableWer(L"C:\\running", program, kFullDump);
        holding.set_value();
        finish.get_future().wait();
    });  // never restored: the thread ends holding the lock, as a killed run does
    holding.get_future().wait();
    EXPECT_TRUE(Exists(key));
    WerSettings second;
    second.EnableWer(L"C:\\second", program, kFullDump);
    second.RestoreWer();
    EXPECT_EQ(1u, CountLines(log, "is in use by another copy of the tool")) << log.Text();
    finish.set_value();
    running.join();
    EXPECT_FALSE(Logged(log, "cannot lock")) << log.Text();
    RecoverInterruptedWer();
    EXPECT_TRUE(Logged(log, "RecoverWer() removed " + std::string(key.begin(), key.end()))) << log.Text();
    EXPECT_EQ(before, Trees());
}

// Calls that record what they were asked and answer in the 32-bit view instead of the 64-bit
// one: a call that bypassed them would show in the 64-bit view.
struct ViewRecorder {
    std::vector<std::string> calls;
    WerRegistryCalls Calls() {
        const WerRegistryCalls system = SystemWerRegistryCalls();
        auto swap = [](REGSAM access) { return (access & ~KEY_WOW64_64KEY) | KEY_WOW64_32KEY; };
        auto note = [this](const char* what, const wchar_t* path, REGSAM access) {
            calls.push_back(std::string(what) + ((access & KEY_WOW64_64KEY) && !(access & KEY_WOW64_32KEY)
                                                     ? " 64 "
                                                     : " WRONG VIEW ") +
                            std::string(path, path + std::wcslen(path)));
        };
        WerRegistryCalls calls = system;
        calls.open = [=](HKEY root, const wchar_t* path, REGSAM access, HKEY* key) {
            note("open", path, access);
            return system.open(root, path, swap(access), key);
        };
        calls.create = [=](HKEY root, const wchar_t* path, REGSAM access, HKEY* key, DWORD* disposition) {
            note("create", path, access);
            return system.create(root, path, swap(access), key, disposition);
        };
        calls.deleteKey = [=](HKEY root, const wchar_t* path, REGSAM view) {
            note("delete", path, view);
            return system.deleteKey(root, path, swap(view));
        };
        return calls;
    }
};

TEST_F(WerSettingsTest, EveryCrashDumpKeyIsOpenedInThe64BitView) {
    // The shipped tool is 32-bit; Windows Error Reporting on 64-bit Windows reads the 64-bit view.
    Set(L"DumpType", Dword(1));
    const std::string native = Trees();
    const std::string wow = Trees(KEY_WOW64_32KEY);
    ViewRecorder recorder;
    {
        const WerRegistryScope scope(recorder.Calls());
        WerSettings existing, created;
        existing.EnableWer(L"C:\\dumps", m_exe, kFullDump);
        created.EnableWer(L"C:\\dumps", m_folder + L"\\a.exe", kFullDump);
        EXPECT_EQ(native, Trees());  // all of it went to the view the calls chose
        const std::string during = Trees(KEY_WOW64_32KEY);
        EXPECT_NE(std::string::npos, during.find("LocalDumps\\" + std::string(m_folder.begin(), m_folder.end()) +
                                                 "\\a.exe]"))
            << during;
        EXPECT_NE(std::string::npos, during.find("PendingCrashDumps\\" + std::string(m_exe.begin(), m_exe.end())));
        existing.RestoreWer();
        ASSERT_TRUE(RunAsCopy([&] { (new WerSettings)->EnableWer(L"C:\\killed", m_exe, kFullDump); }));
        RecoverInterruptedWer();
        created.RestoreWer();
    }
    EXPECT_EQ(native, Trees());
    EXPECT_EQ(wow, Trees(KEY_WOW64_32KEY));
    ASSERT_FALSE(recorder.calls.empty());
    for (const char* kind : {"open ", "create ", "delete "})
        EXPECT_TRUE(std::any_of(recorder.calls.begin(), recorder.calls.end(),
                                [&](const std::string& call) { return call.rfind(kind, 0) == 0; }))
            << kind;
    for (const std::string& call : recorder.calls) EXPECT_EQ(std::string::npos, call.find("WRONG")) << call;
}

TEST_F(WerSettingsTest, AStepEndedAtAnyRegistryChangeIsPutBackByTheNextRun) {
    // The step's copy ends right before its n-th change (record, key, value, restore), for
    // every n; the next run's recovery must leave both trees exactly as they were found.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::wstring program;
    };
    const std::vector<Case> cases{
        {"key with values of its own", [&] { Set(L"DumpType", Dword(1)); Set(L"DumpCount", Dword(3)); }, m_exe},
        {"key and parent missing", [] {}, m_folder + L"\\a.exe"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const std::string before = Trees();
        int changes = 0;
        for (int cut = 1;; ++cut) {
            SCOPED_TRACE(std::string(c.what) + ", cut before change " + std::to_string(cut));
            int seen = 0;
            DWORD copy = 0;
            WerRegistryCalls calls = SystemWerRegistryCalls();
            auto cutHere = [&] {
                if (::GetCurrentThreadId() == copy && ++seen == cut) ::ExitThread(0);
            };
            calls.create = [&, create = calls.create](HKEY r, const wchar_t* p, REGSAM a, HKEY* k, DWORD* d) {
                cutHere();
                return create(r, p, a, k, d);
            };
            calls.deleteKey = [&, remove = calls.deleteKey](HKEY r, const wchar_t* p, REGSAM v) {
                cutHere();
                return remove(r, p, v);
            };
            calls.setValue = [&, set = calls.setValue](HKEY k, const wchar_t* n, DWORD t, const BYTE* d, DWORD s) {
                cutHere();
                return set(k, n, t, d, s);
            };
            calls.deleteValue = [&, remove = calls.deleteValue](HKEY k, const wchar_t* n) {
                cutHere();
                return remove(k, n);
            };
            bool finished = false;
            {
                const WerRegistryScope scope(calls);
                finished = RunAsCopy([&] {
                    copy = ::GetCurrentThreadId();
                    WerSettings step;
                    step.EnableWer(L"C:\\dumps", c.program, kFullDump);
                    step.RestoreWer();
                });
            }
            RecoverInterruptedWer();
            EXPECT_EQ(before, Trees());
            if (finished) break;
            changes = cut;
        }
        EXPECT_GE(changes, 6);
        TearDown();
    }
}

TEST_F(WerSettingsTest, AStepWhoseRecordOrKeyCannotBeWrittenLeavesEverythingAsFound) {
    // Without a complete record the key is never touched; a key that cannot be made takes back
    // what its record and the keys above it made. Either way the step runs without crash dumps.
    struct Case {
        const char* what;
        std::wstring program;
        const wchar_t* failingValue;  // a value of the record whose write fails, or
        bool failKeyCreate;           // the creation of the program's key fails
        const char* logged;
    };
    Set(L"DumpType", Dword(1));
    const std::string before = Trees();
    const std::wstring fresh = m_folder + L"\\a.exe";
    for (const Case& c : {Case{"KeyExisted", m_exe, L"KeyExisted", false, "cannot record the previous settings"},
                          Case{"KeyExisted", fresh, L"KeyExisted", false, "cannot record the previous settings"},
                          Case{"DumpType", m_exe, L"DumpType", false, "cannot record the previous settings"},
                          Case{"CreatedFrom", fresh, L"CreatedFrom", false, "cannot record the previous settings"},
                          Case{"the program's key", m_exe, nullptr, true, "EnableWer() Error opening key."},
                          Case{"the program's key", fresh, nullptr, true, "EnableWer() Error opening key."}}) {
        {
            const std::wstring& program = c.program;
            SCOPED_TRACE(std::string(c.what) + " fails for " + std::string(program.begin(), program.end()));
            WerRegistryCalls calls = SystemWerRegistryCalls();
            const std::wstring key = std::wstring(kLocalDumpsKey) + program;
            bool touched = false;
            calls.setValue = [&, set = calls.setValue](HKEY k, const wchar_t* n, DWORD t, const BYTE* d, DWORD sz) {
                if (c.failingValue && std::wcscmp(n, c.failingValue) == 0 && !touched) return LSTATUS(ERROR_ACCESS_DENIED);
                return set(k, n, t, d, sz);
            };
            calls.create = [&, create = calls.create](HKEY r, const wchar_t* p, REGSAM a, HKEY* k, DWORD* d) {
                if (key == p) {
                    touched = true;
                    if (c.failKeyCreate) return LSTATUS(ERROR_ACCESS_DENIED);
                }
                return create(r, p, a, k, d);
            };
            LogCapture log;
            const WerRegistryScope scope(calls);
            WerSettings step;
            step.EnableWer(L"C:\\dumps", program, kFullDump);
            EXPECT_EQ(before, Trees());
            EXPECT_EQ(c.failKeyCreate, touched);
            EXPECT_TRUE(Logged(log, c.logged)) << log.Text();
            step.RestoreWer();
            EXPECT_EQ(before, Trees());
        }
    }
}

}  // namespace
