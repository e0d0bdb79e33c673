#include "plugin/CreateTask.h"

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "plugin/StepWatch.h"
#include "plugin/TaskJudgement.h"
#include "process/ProcessUtility.h"

std::string SeparatorBlock(const std::string& commandLine) {
    return "\n\n\n###############################\n" + commandLine + "\n-------------------------------\n\n\n";
}

namespace {

// Opens the plug-in's log for appending with a handle the child inherits. An invalid handle
// (the open failed) only means the output is not captured.
UniqueFile OpenTaskLog(const std::wstring& logPath, const std::wstring& commandLine) {
    const bool existed = FileExists(logPath);
    APP_LOG(LOG_NOTICE, "CreateTaskImpl(): LogFile=%S", logPath.c_str());

    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFile log(CreateFileWNonInvasive(logPath.c_str(), FILE_APPEND_DATA, &inheritable, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL));
    if (log && existed) {
        const std::string separator = SeparatorBlock(WideToAnsi(commandLine));
        DWORD written = 0;
        ::WriteFile(log.get(), separator.data(), static_cast<DWORD>(separator.size()), &written, nullptr);
    }
    return log;
}

}  // namespace

bool CreateTaskImpl(const std::wstring& workingFolder, const std::wstring& logPath, const std::wstring& commandLine,
                    DWORD& exitCode) {
    UniqueFile log;
    if (!logPath.empty()) log = OpenTaskLog(logPath, commandLine);

    UniqueKernelHandle job(CreatePluginJob());
    UniqueKernelHandle process(LaunchProcess(commandLine, workingFolder.c_str(), job.get(), log.valid() ? log.get() : nullptr));
    if (!process) {
        exitCode = ::GetLastError();
        return false;
    }

    // A step stopped at its time limit has its program ended with ERROR_TIMEOUT as exit code.
    (void)WaitForStep(process.get(), job.get());
    if (!::GetExitCodeProcess(process.get(), &exitCode)) exitCode = ::GetLastError();
    process.reset();
    job.reset();
    log.reset();
    // Lets the system finish with the closed log before anyone reads it.
    ::Sleep(10);
    return true;
}

uint32_t RunJudgedTask(const char* classText, const std::wstring& target, const std::wstring& workingFolder,
                       const std::wstring& options, uint32_t (*judge)(bool started, DWORD code)) {
    const std::wstring command = QuotedCommand(workingFolder, target, options);
    APP_LOG(LOG_ENTER, "%s %S::%S", classText, workingFolder.c_str(), command.c_str());

    DWORD code = 0;
    const bool started = CreateTaskImpl(workingFolder, L"", command, code);
    const uint32_t result = judge(started, code);

    APP_LOG(LOG_LEAVE, "%s", classText);
    return result;
}
