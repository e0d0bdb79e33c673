#pragma once
// The entry and the fixed order of one run.
#include <windows.h>
#include <cstdint>
#include <functional>
#include <string>

#include "app/Reboot.h"

class WrapperConfig;

// Opens a web address in the default browser.
void OpenUrlInBrowser(const std::wstring& url);

// Calls a test must not make for real are passed in; the defaults are the real ones.
struct RunHooks {
    std::function<void(DWORD milliseconds)> sleep = [](DWORD ms) { ::Sleep(ms); };
    std::function<void(const std::wstring& url)> openUrl = OpenUrlInBrowser;
    // Every reboot request of the run (plug-ins' and the end of the run's) goes through this.
    ExitWindowsCall exitWindows = RequestExitWindows;
    MessageBoxCall messageBox = ShowOwnerlessMessageBox;
};

// Runs the whole program: argv[0] is the program as started, commandLine the
// system's whole command line. Returns the merged result, the process exit code.
uint32_t RunTidewell(int argc, wchar_t** argv, const wchar_t* commandLine, const RunHooks& hooks);

void PrintBanner();

// The generated-by file: "ID=" and the archive base name, then with withAddresses an "IP=" line
// with the host name and its IPv4 addresses. False when the file cannot be created.
[[nodiscard]] bool WriteGeneratedByFile(const std::wstring& path, const WrapperConfig& config,
                                        bool withAddresses);

// "https://" + portal host + "/default.aspx?guid=" + guid.
std::wstring SupportPageAddress(const std::wstring& guid);

// Opens the support portal with this machine's GUID through open.
void OpenSupportPage(const std::function<void(const std::wstring& url)>& open = OpenUrlInBrowser);
