#pragma once
// The concrete behaviours: initialize, execute and collect for each method name.
#include <windows.h>

#include "plugin/PluginBehavior.h"
#include "run/FernwatchKey.h"

namespace WREN::Plugin {

// Method name of the default behaviour of every kind.
inline constexpr const wchar_t* kDefaultMethod = L"executable";

// The folder collector's command line, terminator included, must fit this many characters.
inline constexpr DWORD kFolderCollectorCommandMax = 1023;
inline constexpr DWORD kFolderCollectorWaitMs = 600000;
// What a collector that outlived its wait gives: HRESULT_FROM_WIN32(ERROR_TIMEOUT).
inline constexpr uint32_t kFolderCollectorTimedOut = 0x800705B4;

// The scanner's window version is watched once a second.
inline constexpr DWORD kScannerPollMs = 1000;

// The scanner's reboot record: 1 asks for a reboot. Under HKEY_LOCAL_MACHINE, beside the
// start-program record.
inline constexpr const wchar_t* kRebootRecordKey = kFernwatchKey;
inline constexpr const wchar_t* kRebootRecordValue = L"reboot";

// True when a scan session that started at sessionStart (local time) began with this run:
// not earlier than the program's start.
bool IsThisRunsSession(const SYSTEMTIME& sessionStart);

// Initialize.
class PluginInitializeTorvikGUI : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig& config, const std::wstring& pluginName) override;
};

class PluginInitializeTorvikCLI : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig& config, const std::wstring& pluginName) override;
};

// The behaviours below accept every plug-in.
class PluginInitializeFolderCollector : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

class PluginInitializeReboot : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

class PluginInitializeCollect : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

class PluginInitializeExecutable : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

// Execute.
class PluginExecuteTorvikGUI : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
};

class PluginExecuteTorvikCLI : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
};

// Runs the collector in a job of its own for at most waitMs. A collector still running then is
// ended with everything it started, and the step fails with HRESULT_FROM_WIN32(ERROR_TIMEOUT).
class PluginExecuteFolderCollector : public IBehaviorExecute {
public:
    explicit PluginExecuteFolderCollector(const std::wstring& name, DWORD waitMs = kFolderCollectorWaitMs)
        : IBehaviorExecute(name), m_dwWaitMs(waitMs) {}
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;

private:
    DWORD m_dwWaitMs;
};

// Reads the scanner's reboot record. One that asks for no reboot is used up at once; one that
// asks for a reboot stays until the end of the run has requested it from the system
// (RemoveRebootRecord), since rebooting here would cut off the collection, the archive and its
// delivery, and a run ended before then (the console closed, a kill) must not lose it.
class PluginExecuteReboot : public IBehaviorExecute {
public:
    // recordKey: the key under HKEY_LOCAL_MACHINE that holds the record (tests name another).
    explicit PluginExecuteReboot(const std::wstring& name, const wchar_t* recordKey = kRebootRecordKey)
        : IBehaviorExecute(name), m_recordKey(recordKey) {}
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
    bool ForcesReboot() const override { return true; }

private:
    const wchar_t* m_recordKey;
};

// Removes the reboot record once the reboot it asked for has been requested from the system.
// False (logged) when it cannot be removed.
bool RemoveRebootRecord(const wchar_t* recordKey = kRebootRecordKey);

// A step that starts no program: only its collection runs.
class PluginExecuteCollect : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&) override {
        return 0;
    }
    bool StartsProgram() const override { return false; }
};

class PluginExecuteExecutable : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
};

// Collect.
class PluginCollectTorvik : public IBehaviorCollect {
public:
    using IBehaviorCollect::IBehaviorCollect;
    void Collect(const std::wstring& source, ICollected* patterns, const std::wstring& archiveFolder,
                 IArchive* archive) override;
};

class PluginCollectFolderCollector : public IBehaviorCollect {
public:
    using IBehaviorCollect::IBehaviorCollect;
    void Collect(const std::wstring& source, ICollected* patterns, const std::wstring& archiveFolder,
                 IArchive* archive) override;
};

class PluginCollectExecutable : public IBehaviorCollect {
public:
    using IBehaviorCollect::IBehaviorCollect;
    void Collect(const std::wstring& source, ICollected* patterns, const std::wstring& archiveFolder,
                 IArchive* archive) override;
};

}  // namespace WREN::Plugin
