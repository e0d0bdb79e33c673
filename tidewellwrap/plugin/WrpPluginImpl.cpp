#include "plugin/WrpPluginImpl.h"

#include <cstdio>

#include "archive/CollectWalk.h"
#include "archive/IArchive.h"
#include "config/PathList.h"
#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/ReparsePath.h"
#include "foundation/UniqueHandle.h"
#include "identity/GetGUIDInternal.h"
#include "plugin/CreateTask.h"
#include "plugin/ScannerSession.h"
#include "plugin/StepWatch.h"
#include "plugin/TaskJudgement.h"
#include "process/FWLaunch.h"
#include "process/ProcessTree.h"
#include "process/ProcessUtility.h"
#include "process/ProgramSearch.h"
#include "proxy/GetProxy.h"
#include "run/ResultCode.h"
#include "run/StartTime.h"

namespace WREN::Plugin {

namespace {

// The scanner reads its proxy from kv.repos in its own folder. The folder is that of the first
// record of this name, as the configuration looks records up.
bool HandOverProxy(const WrapperConfig& config, const std::wstring& pluginName, const std::wstring& behaviourName) {
    APP_LOG(LOG_TRACE, "PluginInitialize::%S", behaviourName.c_str());
    const CIPluginConfig* record = config.FindPlugin(pluginName);
    const std::wstring& proxy = config.GetClientEnvironmentProxy();
    if (proxy.empty()) return true;
    const std::wstring folder = config.GetRoot() + L"\\" + (record ? record->GetPath() : std::wstring());
    if (!record || !SetProxyToRepository(folder.c_str(), proxy, L"")) {
        APP_LOG(LOG_ERROR, "Failed set proxy to Fernwatch");
        return false;
    }
    return true;
}

// One probe of the scanner's data-sending mutex: true when another process holds it (or it
// cannot be had at all), false when it was free and has been let go again.
bool ScannerIsSending(const std::string& mutexName) {
    UniqueKernelHandle mutex(::CreateMutexA(nullptr, FALSE, mutexName.c_str()));
    if (!mutex) return true;
    const DWORD wait = ::WaitForSingleObject(mutex.get(), 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return true;
    ::ReleaseMutex(mutex.get());
    return false;
}

}  // namespace

bool PluginInitializeTorvikGUI::Initialize(const WrapperConfig& config, const std::wstring& pluginName) {
    return HandOverProxy(config, pluginName, GetName());
}

bool PluginInitializeTorvikCLI::Initialize(const WrapperConfig& config, const std::wstring& pluginName) {
    return HandOverProxy(config, pluginName, GetName());
}

uint32_t PluginExecuteTorvikGUI::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                         const std::wstring&, const std::wstring& options) {
    static const char* const kClass = "PluginExecute::TorvikGUI";
    APP_LOG(LOG_ENTER, "%s", kClass);
    uint32_t result = RESULT_SUCCESS;

    // The launcher builds the scanner's command line itself; this text only names the program.
    const std::wstring program = workingFolder + L"\\" + target + L" " + options;
    UniqueKernelHandle job(CreatePluginJob());
    UniqueKernelHandle process(LaunchScanner(program.c_str(), job.get()));
    if (!process) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s Failed %lu launch Fernwatch", kClass, error);
        APP_LOG(LOG_LEAVE, "%s", kClass);
        // The error travels in the code: the console's start-failure line names it.
        return RESULT_START_FAILED | (error & 0xFFFF);
    }

    char guid[kGUIDTextSize] = {};
    GetMachineGUID(guid);
    const std::string mutexName = DataSendingMutexName(guid);
    StepWait wait = StepWait::Waiting;
    do {
        wait = WaitForStep(process.get(), job.get(), kScannerPollMs);
        if (wait != StepWait::Stopped && ScannerIsSending(mutexName)) {
            // Once sending has begun there is nothing more to watch: wait for the end.
            std::printf("Sending data to Quill Varen Halcyon Relay Network...\n\n");
            std::fflush(stdout);
            break;
        }
    } while (wait == StepWait::Waiting);
    if (wait == StepWait::Waiting) (void)WaitForStep(process.get(), job.get());

    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) code = ::GetLastError();
    if (code != 0) {
        APP_LOG(LOG_ERROR, "%s Fernwatch Error Exit=%lu(0x%lX)", kClass, code, code);
        result = RESULT_TOOL_FAILED | (code & 0xFFFF);
    }
    APP_LOG(LOG_LEAVE, "%s", kClass);
    return result;
}

uint32_t PluginExecuteReboot::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                      const std::wstring&) {
    APP_LOG(LOG_ENTER, "PluginExecuteReboot Execute");
    bool needed = false;
    UniqueRegKey key;
    // No view flag: the 32-bit tool reads the 32-bit view, where the 32-bit scanner writes.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_recordKey, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) {
        APP_LOG(LOG_NOTICE, "Open registry key failed. Software\\QuillVaren\\Fernwatch");
    } else {
        APP_LOG(LOG_LEAVE, "PluginExecuteReboot Open Fernwatch key success");
        DWORD value = 0;
        DWORD size = sizeof(value);
        const LSTATUS queried =
            ::RegQueryValueExW(key.get(), kRebootRecordValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        if (queried != ERROR_SUCCESS) {
            APP_LOG(LOG_LEAVE, "Failed to query reboot value, GetLastError=%lu", static_cast<unsigned long>(queried));
        } else if (value == 1) {
            // Kept until the reboot is requested from the system at the end of the run; the key
            // is open for writing, so that end can remove it.
            needed = true;
            APP_LOG(LOG_NOTICE, "PluginExecuteReboot: the reboot record stays until the reboot is requested");
        } else {
            // A record that asks for nothing is used up at once.
            const LSTATUS deleted = ::RegDeleteValueW(key.get(), kRebootRecordValue);
            if (deleted != ERROR_SUCCESS)
                APP_LOG(LOG_NOTICE, "PluginExecuteReboot: delete value reboot failed. GetLastError=%lu",
                        static_cast<unsigned long>(deleted));
        }
        key.reset();
    }
    if (needed) {
        APP_LOG(LOG_NOTICE, "Reboot Needed, RebootWindows");
    } else {
        APP_LOG(LOG_NOTICE, "No Reboot Needed, RebootWindows");
    }
    APP_LOG(LOG_LEAVE, "PluginExecuteReboot Execute");
    return needed ? RESULT_REBOOT_REQUESTED : RESULT_SUCCESS;
}

bool RemoveRebootRecord(const wchar_t* recordKey) {
    UniqueRegKey key;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, recordKey, 0, KEY_SET_VALUE, key.put());
    if (status == ERROR_SUCCESS) status = ::RegDeleteValueW(key.get(), kRebootRecordValue);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        APP_LOG(LOG_NOTICE, "Reboot record removed: the reboot is requested");
        return true;
    }
    // It would ask the next run for one more reboot.
    APP_LOG(LOG_ERROR, "Removing the reboot record failed. GetLastError=%lu", static_cast<unsigned long>(status));
    return false;
}

uint32_t PluginExecuteExecutable::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                          const std::wstring& logFile, const std::wstring& options) {
    static const char* const kClass = "PluginExecute::Executable";
    const std::wstring logPath = logFile.empty() ? std::wstring() : workingFolder + L"\\" + logFile;
    // A program installed on the machine may be named by a full path that begins with a
    // variable (%ProgramFiles%\Diag\diag.exe); it is started by that path as it is.
    std::wstring name;
    if (!ExpandProgramName(target, name)) name.clear();
    // Always started by its full path: a program that is not in its folder (regedit.exe) is
    // looked for in the system folders and PATH, never where the tool itself lies.
    const std::wstring program = ResolvePluginProgram(name, workingFolder);
    const std::wstring command = L"\"" + (program.empty() ? target : program) + L"\" " + options;
    APP_LOG(LOG_ENTER, "%s %S::%S", kClass, workingFolder.c_str(), command.c_str());

    DWORD code = ERROR_FILE_NOT_FOUND;
    bool started = false;
    if (program.empty()) {
        APP_LOG(LOG_ERROR, "%s %S is neither in %S nor in the system folders or PATH", kClass, target.c_str(),
                workingFolder.c_str());
    } else {
        if (program != workingFolder + L"\\" + target)
            APP_LOG(LOG_NOTICE, "%s %S found at %S", kClass, target.c_str(), program.c_str());
        started = CreateTaskImpl(workingFolder, logPath, command, code);
    }
    const uint32_t result = JudgeExecutable(kClass, started, code);

    APP_LOG(LOG_LEAVE, "%s", kClass);
    return result;
}

uint32_t PluginExecuteTorvikCLI::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                         const std::wstring&, const std::wstring& options) {
    // The scanner writes its own logs; the log file name is not used.
    return RunJudgedTask("PluginExecute::TorvikCLI", target, workingFolder, options, JudgeTorvikCLI);
}

uint32_t PluginExecuteFolderCollector::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                               const std::wstring&, const std::wstring& options) {
    const std::wstring command = QuotedCommand(workingFolder, target, options);
    if (command.size() + 1 > kFolderCollectorCommandMax) {
        APP_LOG(LOG_ERROR, "sizeCmd length exceed 1023");
        return RESULT_ARCHIVE_FAILED;
    }

    wchar_t expanded[kFolderCollectorCommandMax] = {};
    const DWORD needed = ::ExpandEnvironmentStringsW(command.c_str(), expanded, kFolderCollectorCommandMax);
    // needed counts the terminator: a 1,022-character line fills the buffer exactly and runs.
    if (needed == 0 || needed > kFolderCollectorCommandMax) {
        APP_LOG(LOG_ERROR, "ExpandEnvironmentStringsW for execCmd failed");
        return RESULT_ARCHIVE_FAILED;
    }

    // The collector runs in a job of its own, so that one that outlives its wait can be ended
    // together with whatever it started. Without a job it runs as before, only alone.
    UniqueKernelHandle job(CreateProcessTreeJob());
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    const DWORD flags = CREATE_NO_WINDOW | (job ? CREATE_SUSPENDED : 0);
    if (!::CreateProcessW(nullptr, expanded, nullptr, nullptr, FALSE, flags, nullptr, workingFolder.c_str(), &startup,
                          &info)) {
        APP_LOG(LOG_NOTICE, "PluginExecuteFolderCollector Unable to execute: %s", WideToAnsi(expanded).c_str());
        return RESULT_ARCHIVE_FAILED;
    }
    UniqueKernelHandle process(info.hProcess);
    UniqueKernelHandle thread(info.hThread);
    if (job) AssignAndResume(job.get(), info, &::AssignProcessToJobObject, LOG_WARNING);

    // The wait's outcome tells a collector that ran too long from one that ended with 259
    // (STILL_ACTIVE) as its own exit code: only the first is a time-out. A step time limit
    // shorter than the collector's wait ends it the same way.
    const StepWait wait = WaitForStep(process.get(), job.get(), m_dwWaitMs);
    if (wait == StepWait::Stopped) return static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    if (wait == StepWait::Waiting) {
        APP_LOG(LOG_ERROR, "PluginExecuteFolderCollector %S still runs after %lu ms, ending it", expanded,
                m_dwWaitMs);
        (void)EndProcessTree(job.get(), process.get(), ERROR_TIMEOUT, kEndedTreeWaitMs);
        return static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "PluginExecuteFolderCollector exit code unreadable, error %lu", error);
        return static_cast<uint32_t>(HRESULT_FROM_WIN32(error));
    }
    return code;
}

namespace {

// Hands every pattern, resolved below the source folder, that visit (which logs it) lets pass
// to the archive as one collection under the list's limits. Unmatched patterns, files left out
// and files that cannot be added are logged by the archive; they never stop the collection.
template <typename Visit>
void PackPatterns(const std::wstring& source, const wchar_t* separator, ICollected* patterns,
                  const std::wstring& archiveFolder, IArchive* archive, Visit visit) {
    if (!patterns || !archive) return;
    std::vector<std::wstring> collection;
    std::wstring pattern;
    for (bool more = patterns->GetFirstPath(pattern); more; more = patterns->GetNextPath(pattern)) {
        const std::wstring full = source + separator + pattern;
        if (visit(pattern, full)) collection.push_back(full);
    }
    if (!collection.empty()) (void)archive->PackCollection(collection, archiveFolder, patterns->GetLimits());
}

// The fixed folders of a pattern, before its first part with a wildcard and its last part
// ("sourcing/*" gives "sourcing"); the walk refuses links below them by itself.
std::wstring PatternFolders(const std::wstring& pattern) {
    return SplitCollectPattern(pattern).fixed;
}

}  // namespace

void PluginCollectExecutable::Collect(const std::wstring& source, ICollected* patterns,
                                      const std::wstring& archiveFolder, IArchive* archive) {
    static const char* const kClass = "PluginCollect::Executable";
    APP_LOG(LOG_ENTER, "%s", kClass);
    PackPatterns(source, L"/", patterns, archiveFolder, archive, [](const std::wstring&, const std::wstring& full) {
        APP_LOG(LOG_TRACE, "%s Collect %S", kClass, full.c_str());
        return true;
    });
    APP_LOG(LOG_LEAVE, "%s", kClass);
}

void PluginCollectFolderCollector::Collect(const std::wstring& source, ICollected* patterns,
                                           const std::wstring& archiveFolder, IArchive* archive) {
    static const char* const kClass = "PluginCollect::FolderCollector";
    APP_LOG(LOG_ENTER, "%s", kClass);
    PackPatterns(source, L"\\", patterns, archiveFolder, archive, [](const std::wstring&, const std::wstring& full) {
        APP_LOG(LOG_TRACE, "%s Collect %s", kClass, WideToAnsi(full).c_str());
        return true;
    });
}

void PluginCollectTorvik::Collect(const std::wstring& source, ICollected* patterns, const std::wstring& archiveFolder,
                                  IArchive* archive) {
    static const char* const kClass = "PluginCollect::Torvik";
    APP_LOG(LOG_ENTER, "%s", kClass);
    const std::wstring historyPath = source + L"\\log\\history.log";
    SYSTEMTIME sessionStart = {};
    std::wstring sessionName;
    std::wstring link;
    if (!ReadLastSession(historyPath, sessionStart, sessionName)) {
        APP_LOG(LOG_ERROR, "Cannot get any Fernwatch session in %S", historyPath.c_str());
    } else if (!IsThisRunsSession(sessionStart)) {
        APP_LOG(LOG_ERROR, "No Fernwatch log in this launch");
    } else if (!IsContainedFolderName(sessionName)) {
        // The name comes from a file the scanner (or anyone) wrote: it must not point elsewhere.
        APP_LOG(LOG_ERROR, "%s session folder name %S leaves %S\\log, nothing collected", kClass,
                sessionName.c_str(), source.c_str());
    } else if (!(link = FirstReparsePoint(source, L"log\\" + sessionName)).empty()) {
        // The scanner's data lies under the user's writable temporary folder: a junction or a
        // link planted there would send the collection anywhere on the machine.
        APP_LOG(LOG_ERROR, "%s %S is a junction or link, nothing collected from %S\\log\\%S", kClass, link.c_str(),
                source.c_str(), sessionName.c_str());
    } else {
        const std::wstring sessionFolder = source + L"\\log\\" + sessionName;
        std::wstring first;
        if (!patterns || !patterns->GetFirstPath(first))
            APP_LOG(LOG_WARNING, "%s empty list", kClass);
        else
            PackPatterns(sessionFolder, L"\\", patterns, archiveFolder, archive,
                         [&sessionFolder](const std::wstring& pattern, const std::wstring& full) {
                             const std::wstring inner = FirstReparsePoint(sessionFolder, PatternFolders(pattern));
                             if (!inner.empty()) {
                                 APP_LOG(LOG_ERROR, "%s %S is a junction or link, %S not collected", kClass,
                                         inner.c_str(), full.c_str());
                                 return false;
                             }
                             APP_LOG(LOG_TRACE, "%s Collect %S", kClass, full.c_str());
                             return true;
                         });
    }
    APP_LOG(LOG_LEAVE, "%s", kClass);
}

bool IsThisRunsSession(const SYSTEMTIME& sessionStart) {
    FILETIME session = {}, program = {};
    // A time that does not convert (a line that broke off) counts as long ago.
    (void)::SystemTimeToFileTime(&sessionStart, &session);
    (void)::SystemTimeToFileTime(&GetStartTime(), &program);
    return ::CompareFileTime(&session, &program) >= 0;
}

}  // namespace WREN::Plugin
