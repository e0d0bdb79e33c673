#include "process/FWLaunch.h"

#include <shellapi.h>

#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "identity/Ticket.h"
#include "process/ProcessUtility.h"

namespace {

// ERROR_ELEVATION_REQUIRED: the program's manifest asks for more rights than the tool has.
constexpr DWORD kElevationRequired = 740;

// The ticket text (" %X %X") is at most 18 characters; one more for the terminator.
constexpr size_t kTicketRoom = 19;

std::wstring FullPathOf(const wchar_t* path) {
    const DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> full(needed + 1, L'\0');
    const DWORD length = ::GetFullPathNameW(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return std::wstring();
    return std::wstring(full.data(), length);
}

// A system without the job function only loses the job, never the launch.
AssignProcessToJobObjectFn FindAssignFunction() {
    bool loaded = false;
    const auto assign = FindAssignProcessToJobObject(loaded);
    if (!loaded)
        COMMON_LOG(LOG_WARNING, "hInstance = NULL; GetLastError()=%lu", ::GetLastError());
    else if (!assign)
        COMMON_LOG(LOG_WARNING, "no funAssignProcessToJobObject");
    return assign;
}

HANDLE LaunchElevated(const wchar_t* path, const std::wstring& ticket, const std::wstring& folder) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    info.lpVerb = L"runas";
    info.lpFile = path;
    info.lpParameters = ticket.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWDEFAULT;
    if (!::ShellExecuteExW(&info)) {
        COMMON_LOG(LOG_ERROR, "ShellExecuteEx failed error = %lu", ::GetLastError());
        return nullptr;
    }
    return info.hProcess;
}

}  // namespace

void SplitFolderAndFile(const std::wstring& path, std::wstring& folder, std::wstring& file) {
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        folder = L".\\";
        file = path;
        return;
    }
    folder = path.substr(0, slash + 1);
    file = path.substr(slash + 1);
}

HANDLE LaunchScanner(const wchar_t* path, HANDLE job) {
    std::wstring folder, file;
    SplitFolderAndFile(FullPathOf(path), folder, file);

    // The scanner's command line is its bare file name and the ticket; CreateProcessW may write to it.
    std::vector<wchar_t> commandLine(file.size() + kTicketRoom, L'\0');
    file.copy(commandLine.data(), file.size());
    const std::wstring ticket = FormatTicketText(MakeTicket());
    COMMON_LOG(LOG_TRACE, "Create Torvik process");
    ticket.copy(commandLine.data() + file.size(), kTicketRoom - 1);

    DWORD flags = 0;
    AssignProcessToJobObjectFn assign = nullptr;
    if (job && (assign = FindAssignFunction())) {
        COMMON_LOG(LOG_WARNING, "CreationFlag = CreationFlag | CREATE_SUSPENDED");
        flags = CREATE_SUSPENDED;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, folder.c_str(),
                          &startup, &info)) {
        const DWORD error = ::GetLastError();
        if (error != kElevationRequired) return nullptr;
        COMMON_LOG(LOG_NOTICE, "CreateProcess failed %lu; Try ShellExecuteEx...", error);
        // The elevated scanner runs outside the job: the shell gives no suspended start.
        return LaunchElevated(path, ticket, folder);
    }

    UniqueKernelHandle thread(info.hThread);
    // A failed assignment is only a warning here: the scanner then runs outside the job.
    if (flags & CREATE_SUSPENDED) AssignAndResume(job, info, assign, LOG_WARNING);
    return info.hProcess;
}
