// A stand-in for the scanner of our own, for tests and the demo payload. Built twice: the window
// version (StandInScannerGUI.exe, started with its file name and the launch ticket) and the
// command-line version (StandInScannerCLI.exe, started with its configured options).
//
// It honours the scanner's side of the contract: it checks the ticket (window version), reads
// its proxy from kv.repos in its folder, holds the data-sending mutex while it "sends", writes
// log\history.log and a session folder in its data folder, sets the reboot record when asked
// and exits with the code asked for. What to do comes from scanner-plan.txt beside the program
// (one key=value a line) and, for the command-line version, from --key=value arguments:
//   record=PATH       where to append the record line (default scanner-record.txt beside it)
//   data=PATH         data folder for log\history.log and the session (default its own folder);
//                     both paths may name %VARIABLES%
// The session folder holds scan.log, detail.log, report.xml and sourcing\suspect.bin.
//   session=NAME      session folder name (default Scan_<date>_<time>)
//   session_age=S     the session's start time lies S seconds before now
//   wait=MS           waits before sending
//   send=MS           holds the data-sending mutex for MS milliseconds
//   reboot=N          writes N as the reboot record (HKLM Software\QuillVaren\Fernwatch "reboot")
//   exit=N            exit code (decimal, negative allowed, or 0x hexadecimal); default 0
// The record line: "scanner|version=...|module=...|cwd=...|cmd=...|ticket=...|proxy=...|bypass=...|mutex=...".
#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "identity/GetGUIDInternal.h"
#include "identity/TicketPassPhrase.h"
#include "proxy/GetProxy.h"

#include "StandInFiles.h"

using standin::AppendBytes;
using standin::Narrow;
using standin::OwnPath;

namespace {

#ifdef STANDIN_SCANNER_WINDOW
constexpr const char* kVersion = "window";
#else
constexpr const char* kVersion = "cli";
#endif

// The exit code of a refused ticket: the scanner does nothing else.
constexpr int kTicketRefused = 0x7EC;
// A ticket older than this, or from further ahead than the clock skew allows, is refused.
constexpr int64_t kTicketMaxAge = 5LL * 60 * 10000000;
constexpr int64_t kTicketMaxAhead = 60LL * 10000000;

std::wstring OwnFolder() {
    const std::wstring own = OwnPath();
    return own.substr(0, own.find_last_of(L'\\'));
}

// Paths in the plan may name %VARIABLES%, as collect paths of the configuration do.
std::wstring Expanded(const std::wstring& text) {
    wchar_t expanded[4096] = {};
    const DWORD size = ::ExpandEnvironmentStringsW(text.c_str(), expanded, 4096);
    return size == 0 || size > 4096 ? text : std::wstring(expanded);
}

std::map<std::wstring, std::wstring> ReadPlan(int argc, wchar_t** argv) {
    std::map<std::wstring, std::wstring> plan;
    if (FILE* file = ::_wfopen((OwnFolder() + L"\\scanner-plan.txt").c_str(), L"rt")) {
        char line[2048];
        while (std::fgets(line, sizeof(line), file)) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const size_t equals = text.find('=');
            if (equals == std::string::npos) continue;
            plan[std::wstring(text.begin(), text.begin() + equals)] =
                std::wstring(text.begin() + equals + 1, text.end());
        }
        std::fclose(file);
    }
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const size_t equals = arg.find(L'=');
        if (arg.compare(0, 2, L"--") == 0 && equals != std::wstring::npos)
            plan[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
    }
    return plan;
}

#ifdef STANDIN_SCANNER_WINDOW
int64_t NowUtc() {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// Decrypts the ticket into the UTC FILETIME it carries; false when CryptoAPI refuses.
bool DecryptTicket(uint64_t ticket, uint64_t& plain) {
    HCRYPTPROV context = 0;
    if (!::CryptAcquireContextW(&context, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    bool ok = ::CryptCreateHash(context, CALG_MD5, 0, 0, &hash) &&
              ::CryptHashData(hash, reinterpret_cast<const BYTE*>(kTicketPassPhrase),
                              static_cast<DWORD>(kTicketHashedBytes), 0) &&
              ::CryptDeriveKey(context, CALG_RC4, hash, 128u << 16, &key);
    BYTE buffer[8];
    std::memcpy(buffer, &ticket, sizeof(buffer));
    DWORD length = sizeof(buffer);
    ok = ok && ::CryptDecrypt(key, 0, TRUE, 0, buffer, &length) && length == sizeof(buffer);
    if (ok) std::memcpy(&plain, buffer, sizeof(plain));
    if (key) ::CryptDestroyKey(key);
    if (hash) ::CryptDestroyHash(hash);
    ::CryptReleaseContext(context, 0);
    return ok;
}

// "ok <filetime>" or why the ticket is refused.
std::string CheckTicket(int argc, wchar_t** argv, bool& accepted) {
    accepted = false;
    if (argc != 3) return "missing";
    wchar_t* end = nullptr;
    const uint64_t high = std::wcstoull(argv[1], &end, 16);
    if (*end) return "malformed";
    const uint64_t low = std::wcstoull(argv[2], &end, 16);
    if (*end || high > 0xFFFFFFFFu || low > 0xFFFFFFFFu) return "malformed";
    uint64_t plain = 0;
    if (!DecryptTicket((high << 32) | low, plain)) return "undecryptable";
    const int64_t age = NowUtc() - static_cast<int64_t>(plain);
    if (age > kTicketMaxAge || age < -kTicketMaxAhead) return "stale " + std::to_string(plain);
    accepted = true;
    return "ok " + std::to_string(plain);
}
#endif

void WriteSession(const std::wstring& data, const std::wstring& sessionName, long ageSeconds) {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    value.QuadPart -= static_cast<ULONGLONG>(ageSeconds) * 10000000ULL;
    FILETIME utc = {value.LowPart, value.HighPart}, local = {};
    ::FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME start = {};
    ::FileTimeToSystemTime(&local, &start);

    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u %02u:%02u:%02u", start.wYear, start.wMonth, start.wDay,
                  start.wHour, start.wMinute, start.wSecond);
    std::wstring name = sessionName;
    if (name.empty()) {
        char made[64];
        std::snprintf(made, sizeof(made), "Scan_%04u%02u%02u_%02u%02u%02u", start.wYear, start.wMonth, start.wDay,
                      start.wHour, start.wMinute, start.wSecond);
        name.assign(made, made + std::strlen(made));
    }
    const std::wstring session = data + L"\\log\\" + name;
    AppendBytes(session + L"\\scan.log", "scan log of " + Narrow(name) + "\r\n");
    AppendBytes(session + L"\\detail.log", "details of " + Narrow(name) + "\r\n");
    AppendBytes(session + L"\\report.xml", "<Report session=\"" + Narrow(name) + "\"/>\r\n");
    AppendBytes(session + L"\\sourcing\\suspect.bin", "suspect of " + Narrow(name) + "\r\n");
    AppendBytes(data + L"\\log\\history.log", std::string(stamp) + "," + Narrow(name) + "\r\n");
}

bool WriteRebootRecord(DWORD value) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QuillVaren\\Fernwatch", 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = ::RegSetValueExW(key, L"reboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                     sizeof(value)) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

int Run() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::map<std::wstring, std::wstring> plan = ReadPlan(argc, argv);
    auto number = [&plan](const wchar_t* key, long long fallback) {
        const auto found = plan.find(key);
        return found == plan.end() ? fallback : std::wcstoll(found->second.c_str(), nullptr, 0);
    };

    bool accepted = true;
    std::string ticket = "none";
#ifdef STANDIN_SCANNER_WINDOW
    ticket = CheckTicket(argc, argv, accepted);
#endif
    std::wstring server, bypass;
    const bool hasProxy = ReadProxyListsFromRepository(server, bypass) != 0;
    char guid[kGUIDTextSize] = {};
    GetMachineGUID(guid);
    const std::string mutexName = std::string(guid) + "_fwapp_hrn_file";

    wchar_t cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::wstring recordPath =
        plan.count(L"record") ? Expanded(plan[L"record"]) : OwnFolder() + L"\\scanner-record.txt";
    AppendBytes(recordPath, std::string("scanner|version=") + kVersion + "|module=" + Narrow(OwnPath()) +
                                "|cwd=" + Narrow(cwd) + "|cmd=" + Narrow(::GetCommandLineW()) + "|ticket=" + ticket +
                                "|proxy=" + (hasProxy ? Narrow(server) : "<none>") +
                                "|bypass=" + (hasProxy ? Narrow(bypass) : "<none>") + "|mutex=" + mutexName + "\r\n");
    ::LocalFree(argv);
    if (!accepted) return kTicketRefused;

    ::Sleep(static_cast<DWORD>(number(L"wait", 0)));
    const DWORD sendMs = static_cast<DWORD>(number(L"send", 0));
    if (sendMs) {
        HANDLE mutex = ::CreateMutexA(nullptr, TRUE, mutexName.c_str());
        ::Sleep(sendMs);
        if (mutex) {
            ::ReleaseMutex(mutex);
            ::CloseHandle(mutex);
        }
    }

    const std::wstring data = plan.count(L"data") ? Expanded(plan[L"data"]) : OwnFolder();
    WriteSession(data, plan.count(L"session") ? plan[L"session"] : L"", static_cast<long>(number(L"session_age", 0)));
    if (plan.count(L"reboot") && !WriteRebootRecord(static_cast<DWORD>(number(L"reboot", 0)))) return 3;
    return static_cast<int>(number(L"exit", 0));
}

}  // namespace

#ifdef STANDIN_SCANNER_WINDOW
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return Run(); }
#else
int wmain() { return Run(); }
#endif
