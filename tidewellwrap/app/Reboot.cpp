#include "app/Reboot.h"

#include <cwchar>
#include <utility>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

namespace {

ExitWindowsCall& InstalledExitWindows() {
    static ExitWindowsCall call = RequestExitWindows;
    return call;
}

}  // namespace

BOOL RequestExitWindows(UINT flags, DWORD reason) { return ::ExitWindowsEx(flags, reason); }

int ShowOwnerlessMessageBox(const wchar_t* text, const wchar_t* caption, UINT type) {
    return ::MessageBoxW(nullptr, text, caption, type);
}

ExitWindowsScope::ExitWindowsScope(ExitWindowsCall call) : m_previous(std::move(InstalledExitWindows())) {
    InstalledExitWindows() = call ? std::move(call) : ExitWindowsCall(RequestExitWindows);
}

ExitWindowsScope::~ExitWindowsScope() { InstalledExitWindows() = std::move(m_previous); }

void RegisterStartProgram(const wchar_t* path) {
    if (!path || !*path) {
        APP_LOG(LOG_ERROR, "RegisterStartProgram(): invalid wcsStartProgramPath");
        return;
    }
    APP_LOG(LOG_TRACE, "RegisterStartProgram(): %s", WideToAnsi(path).c_str());

    bool written = false;
    UniqueRegKey key;
    // No view flag: the 32-bit tool writes the 32-bit view, where the scanner looks.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFernwatchKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, key.put(), nullptr) == ERROR_SUCCESS) {
        const DWORD bytes = static_cast<DWORD>((std::wcslen(path) + 1) * sizeof(wchar_t));
        written = ::RegSetValueExW(key.get(), L"ProgramPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                   bytes) == ERROR_SUCCESS;
    }
    if (written)
        APP_LOG(LOG_TRACE, "Register Start Program success: HKLM\\SOFTWARE\\QuillVaren\\Fernwatch\\ProgramPath");
    else
        APP_LOG(LOG_TRACE, "Register Start Program failed: HKLM\\SOFTWARE\\QuillVaren\\Fernwatch\\ProgramPath");
}

void EndOfRunReboot(const WrapperConfig& app, const MessageBoxCall& messageBox) {
    if (!app.GetRebootNeeded()) return;
    APP_LOG(LOG_NOTICE, "Reboot required");
    if (app.GetAutoReboot()) {
        APP_LOG(LOG_NOTICE, "Automatically reboot");
        (void)RebootNow();
        return;
    }
    // With silent set or prompt cleared, restarting is left to the user.
    if (!app.GetRebootSilent() && app.GetRebootPrompt())
        (void)messageBox(L"Please restart your system to complete operations!", L"Warning", MB_OK);
}

bool RebootNow() {
    UniqueKernelHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return false;

    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ::LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
    ::SetLastError(ERROR_SUCCESS);
    ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
    // Success leaves ERROR_NOT_ALL_ASSIGNED when the privilege is not held.
    if (::GetLastError() != ERROR_SUCCESS) return false;

    return InstalledExitWindows()(EWX_REBOOT | EWX_FORCE, 0) != FALSE;
}
