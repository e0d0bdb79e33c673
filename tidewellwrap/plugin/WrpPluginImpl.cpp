#include "plugin/WrpPluginImpl.h"

#include "app/ResultCode.h"
#include <cstdio>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "plugin/CreateTask.h"
#include "plugin/TaskJudgement.h"
#include "config/PathList.h"
#include "report/IArchive.h"

// The scanner's hand-over, window-version launch and session collection, and the reboot
// step, are not part of this build yet. Until they are, each of these refuses loudly instead
// of pretending to have done its work.

namespace WREN::Plugin {

namespace {

bool InitializeNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
    return false;
}

uint32_t ExecuteNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
    return RESULT_START_FAILED;
}

void CollectNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
}

}  // namespace

bool PluginInitializeTorvikGUI::Initialize(const WrapperConfig&, const std::wstring&) {
    return InitializeNotAvailable("PluginInitialize::TorvikGUI");
}

bool PluginInitializeTorvikCLI::Initialize(const WrapperConfig&, const std::wstring&) {
    return InitializeNotAvailable("PluginInitialize::TorvikCLI");
}

uint32_t PluginExecuteTorvikGUI::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                         const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::TorvikGUI");
}

uint32_t PluginExecuteReboot::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                      const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::Reboot");
}

void PluginCollectTorvik::Collect(const std::wstring&, ICollected*, const std::wstring&, IArchive*) {
    CollectNotAvailable("PluginCollect::Torvik");
}

uint32_t PluginExecuteExecutable::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                          const std::wstring& logFile, const std::wstring& options) {
    static const char* const kClass = "PluginExecute::Executable";
    const std::wstring logPath = logFile.empty() ? std::wstring() : workingFolder + L"\\" + logFile;
    // A program that is not in its folder (regedit.exe) is found through the search path.
    const std::wstring command = FileExists(workingFolder + L"\\" + target)
                                     ? QuotedCommand(workingFolder, target, options)
                                     : L"\"" + target + L"\" " + options;
    APP_LOG(LOG_ENTER, "%s %S::%S", kClass, workingFolder.c_str(), command.c_str());

    DWORD code = 0;
    const bool started = CreateTaskImpl(workingFolder, logPath, command, code);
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

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(nullptr, expanded, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          workingFolder.c_str(), &startup, &info)) {
        APP_LOG(LOG_NOTICE, "PluginExecuteFolderCollector Unable to execute: %s", WideToAnsi(expanded).c_str());
        return RESULT_ARCHIVE_FAILED;
    }
    UniqueKernelHandle process(info.hProcess);
    UniqueKernelHandle thread(info.hThread);

    // A collector that outlives the wait is left running; its exit code then reads STILL_ACTIVE.
    ::WaitForSingleObject(process.get(), kFolderCollectorWaitMs);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) code = STILL_ACTIVE;
    return code;
}

namespace {

// Hands every pattern, resolved below the source folder, to the archive. Unmatched patterns and
// files that cannot be added are logged by the archive; they never stop the collection.
template <typename LogPattern>
void PackPatterns(const std::wstring& source, const wchar_t* separator, ICollected* patterns,
                  const std::wstring& archiveFolder, IArchive* archive, LogPattern logPattern) {
    if (!patterns || !archive) return;
    std::wstring pattern;
    for (bool more = patterns->GetFirstPath(pattern); more; more = patterns->GetNextPath(pattern)) {
        const std::wstring full = source + separator + pattern;
        logPattern(full);
        (void)archive->Pack(full, archiveFolder);
    }
}

}  // namespace

void PluginCollectExecutable::Collect(const std::wstring& source, ICollected* patterns,
                                      const std::wstring& archiveFolder, IArchive* archive) {
    static const char* const kClass = "PluginCollect::Executable";
    APP_LOG(LOG_ENTER, "%s", kClass);
    PackPatterns(source, L"/", patterns, archiveFolder, archive, [](const std::wstring& full) {
        APP_LOG(LOG_TRACE, "%s Collect %S", kClass, full.c_str());
    });
    APP_LOG(LOG_LEAVE, "%s", kClass);
}

void PluginCollectFolderCollector::Collect(const std::wstring& source, ICollected* patterns,
                                           const std::wstring& archiveFolder, IArchive* archive) {
    static const char* const kClass = "PluginCollect::FolderCollector";
    APP_LOG(LOG_ENTER, "%s", kClass);
    PackPatterns(source, L"\\", patterns, archiveFolder, archive, [](const std::wstring& full) {
        APP_LOG(LOG_TRACE, "%s Collect %s", kClass, WideToAnsi(full).c_str());
    });
}

}  // namespace WREN::Plugin
