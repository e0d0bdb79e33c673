// Windows Sockets must come before <windows.h>, which the own header pulls in.
#include <winsock2.h>

#include "app/TidewellWrap.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "TidewellVersion.h"
#include "app/Banner.h"
#include "app/ResultFile.h"
#include "app/ResultText.h"
#include "app/RunFolder.h"
#include "app/WrapperApp.h"
#include "archive/SessionId.h"
#include "delivery/FtpEarlyCheck.h"
#include "delivery/HttpsEarlyCheck.h"
#include "delivery/ReportDelivery.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/ReparsePath.h"
#include "identity/GetGUIDInternal.h"
#include "plugin/WrpPluginImpl.h"
#include "run/CmdLineParser.h"
#include "run/ResultCode.h"
#include "run/WorkFolder.h"

#ifndef TIDEWELL_SUPPORT_PORTAL_HOST
#error "TIDEWELL_SUPPORT_PORTAL_HOST must come from the build (tidewellwrap/CMakeLists.txt)"
#endif

namespace {

constexpr DWORD kClosePauseMs = 15000;
// FINGERPRINT writes the generated-by file into the current folder.
constexpr const wchar_t* kFingerprintFile = L".\\\\___GeneratedbyWREN___";

bool WantsUsage(const CCmdLineParser& parser) {
    return parser.HasOption(L"H") || parser.HasOption(L"HELP") || parser.HasOption(L"?");
}

// With NOSFX the extracted tree next to the program is used, wherever it was started from.
// Returns the folder made current (empty when the program was started without one).
std::wstring ChangeToProgramFolder(const wchar_t* programPath) {
    const std::wstring path = programPath ? programPath : L"";
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::wstring();
    const std::wstring folder = path.substr(0, slash + 1);
    ::SetCurrentDirectoryW(folder.c_str());
    return folder;
}

}  // namespace

void PrintBanner() {
    // The version comes from the build (cmake/Version.cmake); the frame keeps its width.
    const std::string border = "+" + std::string(Banner::kWidth - 2, '-') + "+";
    const std::string empty = Banner::FramedLine("", 0);
    std::printf("%s\n%s\n", border.c_str(), empty.c_str());
    std::printf("%s\n", Banner::FramedLine(Banner::Title(), 10).c_str());
    std::printf("%s\n", empty.c_str());
    std::printf("%s\n", Banner::FramedLine(TIDEWELL_COPYRIGHT, 5).c_str());
    std::printf("%s\n", border.c_str());
}

uint32_t RunTidewell(int argc, wchar_t** argv, const wchar_t* commandLine, const RunHooks& hooks) {
    const wchar_t* programPath = argc > 0 ? argv[0] : L"";
    const ExitWindowsScope rebootCall(hooks.exitWindows);

    PrintBanner();
    // The run's folder first: with NOSFX it is the program's own, and the lock and the log
    // belong to the folder the run works in, not to the one it was started from.
    const bool noSfx = CCmdLineParser(commandLine).HasOption(L"NOSFX");
    const std::wstring programFolder = noSfx ? ChangeToProgramFolder(programPath) : std::wstring();
    // Before anything touches the folder (creating the log deletes the last one): a run in
    // progress here keeps its folder to itself.
    const RunFolderLock folderLock;
    if (folderLock.Busy()) {
        std::printf("Another copy of the tool is running in this folder; it was left alone and nothing was "
                    "changed.\n\n");
        std::printf("Result %s\n\n", DescribeResult(RESULT_FOLDER_BUSY).c_str());
        std::fflush(stdout);
        return RESULT_FOLDER_BUSY;
    }
    // Names the run deletes, moves into, locks or writes beside itself: a link there is refused
    // before anything is written, the log included.
    const std::wstring linked = folderLock.Linked() ? LinkRefusalText(L"The lock file", GetFullPath(LockFile()))
                                                    : LinkedRunNamesText(noSfx);
    if (!linked.empty()) {
        std::printf("Initialization failed.\n%s\n\n", WideToAnsi(linked).c_str());
        std::printf("Result %s\n\n", DescribeResult(RESULT_LINK_REFUSED).c_str());
        std::fflush(stdout);
        return RESULT_LINK_REFUSED;
    }
    // A work folder that became a link since is refused by Initialize; nothing is written
    // through it, the log included.
    const bool logFile = noSfx || LinkOnTheWay(WorkFolder::kRoot).empty();
    // Declared first so it is destroyed last; without it the mute log takes every line.
    std::unique_ptr<CLog> log(
        new (std::nothrow) CLog(0xFFFFFFFF, logFile ? WorkFolder::kLogFileAnsi : nullptr, LOG_CAT_APP));
    APP_LOG(LOG_TRACE, "Support tool started...");
    if (!programFolder.empty()) APP_LOG(LOG_TRACE, "SetCurrentDirectory to %s", WideToAnsi(programFolder).c_str());
    RegisterStartProgram(programPath);

    auto parser = std::make_unique<CCmdLineParser>(commandLine);
    auto finish = [&](uint32_t result) {
        std::fflush(stdout);
        return result;
    };

    if (WantsUsage(*parser)) {
        parser->ShowUsage();
        return finish(RESULT_EARLY_END);
    }

    std::printf("Starting...\n\n");
    auto app = std::make_unique<WrapperAPP>();

    if (parser->HasOption(L"FINGERPRINT")) {
        (void)WriteGeneratedByFile(kFingerprintFile, *app, true);
        return finish(RESULT_EARLY_END);
    }

    if (!app->Initialize(*parser)) {
        std::printf("Initialization failed.\n");
        std::printf("%s\n\n", WideToAnsi(app->InitFailureText()).c_str());
        std::printf("Result %s\n\n", DescribeResult(app->InitFailureCode()).c_str());
        APP_LOG(LOG_TRACE, "Wrapper initialize failed");
        return finish(app->InitFailureCode());
    }

    // Merged with its severity: a crash or a folder collector that could not start is more than
    // its code says.
    MergedResult outcome;
    {
        FtpEarlyCheck ftpCheck(*app, GetFullPath(WorkFolder::kOutput));
        HttpsEarlyCheck httpsCheck(*app, GetFullPath(WorkFolder::kOutput));
        (void)app->Run(*parser);
        outcome = app->Outcome();
        ftpCheck.Wait();
        httpsCheck.Wait();
    }
    outcome.Merge(UploadResult(*app));
    const uint32_t result = outcome.code;
    // Written once the outcome is whole, sealing and every delivery included: a caller that
    // waits for the file reads what the exit code will say.
    if (app->GetDumpLogFileName()) WriteResultFile(app->ArchivePath(), result);

    if (app->GetSupportToken()) OpenSupportPage(hooks.openUrl);
    // A forced reboot (below) needs no notice; otherwise after any failure there is neither a
    // reboot nor a notice.
    const std::wstring forcedRebootBy = app->GetForcedRebootBy();
    if (forcedRebootBy.empty() && !IsFailure(result)) EndOfRunReboot(*app, hooks.messageBox);

    // The line a support engineer reads first: the whole outcome in words.
    std::printf("Result %s\n\n", DescribeResult(result).c_str());

    if (!parser->HasOption(L"DIRECTCLOSE")) {
        std::printf("The console will be automatically closed in 15 seconds...\n\n");
        std::fflush(stdout);
        hooks.sleep(kClosePauseMs);
    }

    // Everything is delivered and every setting put back: the shutdown can cut nothing off now.
    // Whatever the result, as the plug-in asked.
    if (!forcedRebootBy.empty()) {
        APP_LOG(LOG_NOTICE, "Reboot requested by %S: rebooting now", forcedRebootBy.c_str());
        // The scanner's record goes only once the system has the request: a run cut short before
        // (the console closed during the pause, a kill) leaves it for the next run.
        if (RebootNow())
            (void)WREN::Plugin::RemoveRebootRecord();
        else
            APP_LOG(LOG_ERROR, "Reboot requested by %S: the system refused it; the reboot record stays",
                    forcedRebootBy.c_str());
    }

    APP_LOG(LOG_TRACE, "Finished with exit code = %d", static_cast<int>(result));
    app.reset();
    parser.reset();
    return finish(result);
}

namespace {

// One attempt to look the host up; fills the host name and its IPv4 addresses ("; "-joined).
bool LookUpHost(std::string& hostName, std::string& addresses) {
    WSADATA wsaData;
    if (::WSAStartup(MAKEWORD(2, 0), &wsaData) != 0) return false;
    struct WsaCleanup {
        ~WsaCleanup() { ::WSACleanup(); }
    } cleanup;

    char name[1024] = {};
    if (::gethostname(name, sizeof(name)) != 0) return false;
    APP_LOG(LOG_NOTICE, "host %s", name);
    const hostent* host = ::gethostbyname(name);
    if (!host) return false;

    APP_LOG(LOG_NOTICE, "\tOfficial name: %s\n", host->h_name);
    for (int i = 0; host->h_aliases && host->h_aliases[i]; ++i)
        APP_LOG(LOG_NOTICE, "\tAlternate name #%d: %s\n", i + 1, host->h_aliases[i]);
    if (host->h_addrtype == AF_INET)
        APP_LOG(LOG_NOTICE, "\tAddress type: AF_INET\n");
    else if (host->h_addrtype == AF_NETBIOS)
        APP_LOG(LOG_NOTICE, "\tAddress type: AF_NETBIOS\n");
    else
        APP_LOG(LOG_NOTICE, "\tAddress type: %d\n", host->h_addrtype);
    APP_LOG(LOG_NOTICE, "\tAddress length: %d\n", host->h_length);

    addresses.clear();
    if (host->h_addrtype == AF_INET) {
        for (int i = 0; host->h_addr_list[i]; ++i) {
            in_addr address;
            std::memcpy(&address, host->h_addr_list[i], sizeof(address));
            const char* dotted = ::inet_ntoa(address);
            APP_LOG(LOG_NOTICE, "\tIP Address #%d: %s\n", i + 1, dotted);
            if (!addresses.empty()) addresses += "; ";
            addresses += dotted;
        }
    } else if (host->h_addrtype == AF_NETBIOS) {
        APP_LOG(LOG_NOTICE, "NETBIOS address was returned\n");
    }
    APP_LOG(LOG_NOTICE, "ip %s", addresses.c_str());
    hostName = name;
    return true;
}

}  // namespace

bool WriteGeneratedByFile(const std::wstring& path, const WrapperConfig& config, bool withAddresses) {
    APP_LOG(LOG_NOTICE, "Query Support Token(%s)", WideToAnsi(path).c_str());

    // FINGERPRINT writes it beside the tool: never through a link planted under its name.
    UniqueFile handle = CreateFreshFile(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!handle) {
        APP_LOG(LOG_ERROR, "Error %lu creating %S", ::GetLastError(), path.c_str());
        return false;
    }
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_TEXT);
    if (descriptor == -1) return false;
    (void)handle.release();  // the descriptor owns it now
    // Text mode: every line ends in CR LF.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_fdopen(descriptor, "wt"), &std::fclose);
    if (!file) {
        ::_close(descriptor);
        return false;
    }

    std::fprintf(file.get(), "ID=%s\n", WideToAnsi(GetArchiveBaseName(config)).c_str());

    std::string hostName, addresses;
    if (withAddresses && LookUpHost(hostName, addresses)) {
        if (addresses.empty())
            std::fprintf(file.get(), "IP=%s\n", hostName.c_str());
        else
            std::fprintf(file.get(), "IP=%s [%s]\n", hostName.c_str(), addresses.c_str());
    }
    return true;
}

std::wstring SupportPageAddress(const std::wstring& guid) {
    return std::wstring(L"https://") + TW_WIDEN(TIDEWELL_SUPPORT_PORTAL_HOST) + L"/default.aspx?guid=" + guid;
}

void OpenUrlInBrowser(const std::wstring& url) {
    ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void OpenSupportPage(const std::function<void(const std::wstring& url)>& open) {
    std::printf("Generate Support Token...\n\n");
    const std::wstring address = SupportPageAddress(GetMachineGUIDText());
    APP_LOG(LOG_NOTICE, "Query Support Token(%S)", address.c_str());
    open(address);
}
