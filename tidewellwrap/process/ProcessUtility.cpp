#include "process/ProcessUtility.h"

#include <memory>

#include "foundation/AutoCleanBuf.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

namespace {

using CreateJobObjectWFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
using SetInformationJobObjectFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
// The job functions are looked up at each use so that a system without them only loses the
// job, never the launch. Releasing the library at once is safe: kernel32 stays mapped.
template <typename Fn>
Fn Kernel32Function(HMODULE kernel32, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

}  // namespace

AssignProcessToJobObjectFn FindAssignProcessToJobObject(bool& loaded) {
    HMODULE kernel32 = ::LoadLibraryW(L"Kernel32.dll");
    loaded = kernel32 != nullptr;
    if (!kernel32) return nullptr;
    const auto assign = Kernel32Function<AssignProcessToJobObjectFn>(kernel32, "AssignProcessToJobObject");
    ::FreeLibrary(kernel32);
    return assign;
}

void AssignAndResume(HANDLE job, const PROCESS_INFORMATION& info, AssignProcessToJobObjectFn assign,
                     DWORD failureLevel) {
    COMMON_LOG(LOG_WARNING, "before pfAssignProcessToJobObject...");
    if (!assign(job, info.hProcess))
        COMMON_LOG(failureLevel, "bAssignProcessToJobObject=%d; err=%lu", 0, ::GetLastError());
    ::Sleep(10);
    ::ResumeThread(info.hThread);
}

HANDLE CreatePluginJob() {
    HMODULE kernel32 = ::LoadLibraryW(L"Kernel32.dll");
    if (!kernel32) {
        COMMON_LOG(LOG_WARNING, "hInstance = NULL; GetLastError()=%lu", ::GetLastError());
        return nullptr;
    }
    const auto createJob = Kernel32Function<CreateJobObjectWFn>(kernel32, "CreateJobObjectW");
    const auto setInformation = Kernel32Function<SetInformationJobObjectFn>(kernel32, "SetInformationJobObject");
    ::FreeLibrary(kernel32);
    if (!createJob || !setInformation) {
        COMMON_LOG(LOG_WARNING, "No pfCreateJobObject or pfSetInformationJobObject...");
        return nullptr;
    }

    COMMON_LOG(LOG_WARNING, "before pfCreateJobObject...");
    // A job of the step's own: a global name would make every task of every copy of the tool
    // share it, and ending one step's programs would end them all.
    UniqueKernelHandle job(createJob(nullptr, nullptr));
    if (!job) {
        COMMON_LOG(LOG_WARNING, "CreateJobObject Error ! Error Code is %lu", ::GetLastError());
        return nullptr;
    }

    COMMON_LOG(LOG_WARNING, "before pfSetInformationJobObject...");
    JOBOBJECT_SECURITY_LIMIT_INFORMATION limit = {};
    limit.SecurityLimitFlags = JOB_OBJECT_SECURITY_RESTRICTED_TOKEN;
    // Current Windows (and Wine) refuse this limit. The job is kept without it: it is what
    // lets a step that runs too long be ended with every program it started.
    if (!setInformation(job.get(), JobObjectSecurityLimitInformation, &limit, sizeof(limit)))
        COMMON_LOG(LOG_WARNING, "SetInformationJobObject Error ! Error Code is %lu", ::GetLastError());
    return job.release();
}

HANDLE LaunchProcess(const std::wstring& commandLine, const wchar_t* workingFolder, HANDLE job, HANDLE output) {
    AssignProcessToJobObjectFn assign = nullptr;
    if (job) {
        bool loaded = false;
        assign = FindAssignProcessToJobObject(loaded);
        if (!assign)
            COMMON_LOG(LOG_WARNING, "no funAssignProcessToJobObject; GetLastError()=%lu", ::GetLastError());
    }

    if (commandLine.empty()) {
        COMMON_LOG(LOG_WARNING, "cmdline.empty()");
        return nullptr;
    }

    // CreateProcessW may write into the command line.
    AutoCleanBuf<wchar_t> writable(static_cast<uint32_t>(commandLine.size() + 1));
    commandLine.copy(static_cast<wchar_t*>(writable.GetData()), commandLine.size());

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    BOOL inherit = FALSE;
    DWORD flags = 0;
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        inherit = TRUE;
        flags |= CREATE_NO_WINDOW;
    }
    if (job && assign) {
        COMMON_LOG(LOG_WARNING, "CreationFlag = CreationFlag | CREATE_SUSPENDED");
        flags |= CREATE_SUSPENDED;
    }

    PROCESS_INFORMATION info = {};
    BOOL created = FALSE;
    DWORD createError = ERROR_SUCCESS;
    {
        // The child is given no folder of its own: it inherits ours for the instant of creation.
        std::unique_ptr<CurrentDirectoryScope> folder;
        if (workingFolder) folder = std::make_unique<CurrentDirectoryScope>(workingFolder);
        created = ::CreateProcessW(nullptr, static_cast<wchar_t*>(writable.GetData()), nullptr, nullptr, inherit,
                                   flags, nullptr, nullptr, &startup, &info);
        createError = ::GetLastError();
    }
    if (!created) {
        // Restoring the folder must not hide why the start failed.
        ::SetLastError(createError);
        return nullptr;
    }

    UniqueKernelHandle thread(info.hThread);
    if (flags & CREATE_SUSPENDED) AssignAndResume(job, info, assign, LOG_ERROR);
    return info.hProcess;
}
