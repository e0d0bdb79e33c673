#pragma once
// What touches the machine itself: the start-program record, the end-of-run reboot or restart
// notice, and the forced reboot.
#include <windows.h>
#include <functional>

#include "run/FernwatchKey.h"

class WrapperConfig;

// The system's reboot request and the restart notice. A run takes them from its hooks, so a
// test can record them instead: a real reboot would end it.
using ExitWindowsCall = std::function<BOOL(UINT flags, DWORD reason)>;
using MessageBoxCall = std::function<int(const wchar_t* text, const wchar_t* caption, UINT type)>;
BOOL RequestExitWindows(UINT flags, DWORD reason);
int ShowOwnerlessMessageBox(const wchar_t* text, const wchar_t* caption, UINT type);

// RebootNow asks the system through call while the scope lives (scopes nest).
class ExitWindowsScope {
public:
    explicit ExitWindowsScope(ExitWindowsCall call);
    ~ExitWindowsScope();
    ExitWindowsScope(const ExitWindowsScope&) = delete;
    ExitWindowsScope& operator=(const ExitWindowsScope&) = delete;

private:
    ExitWindowsCall m_previous;
};

// Records path (the program as started) as ProgramPath under the key above. Outcome only logged.
void RegisterStartProgram(const wchar_t* path);

// After a run without failure: reboots (AUTOREBOOT), shows the restart notice through
// messageBox, or does nothing, when a plug-in asked for a reboot.
void EndOfRunReboot(const WrapperConfig& app, const MessageBoxCall& messageBox);

// Enables the shutdown privilege and requests a forced reboot. False, without a log line, when
// the privilege cannot be enabled; otherwise the system's answer.
[[nodiscard]] bool RebootNow();
