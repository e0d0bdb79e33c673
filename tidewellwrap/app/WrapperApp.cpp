#include "app/WrapperApp.h"

#include "app/RunFolder.h"

#include "TidewellVersion.h"

#include <cstdio>
#include <cwctype>
#include <iterator>
#include <set>

#include "app/InitFailure.h"
#include "app/ResultFile.h"
#include "app/TidewellWrap.h"
#include "archive/FWZip.h"
#include "archive/RunManifest.h"
#include "archive/SessionId.h"
#include "archive/WrapperArchive.h"
#include "delivery/ReportDelivery.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "identity/GetGUIDInternal.h"
#include "payload/SfxPayload.h"
#include "plugin/WrpPlugin.h"
#include "proxy/GetProxy.h"
#include "run/CmdLineParser.h"
#include "run/ResultCode.h"
#include "run/StartTime.h"
#include "run/WorkFolder.h"
#include "seal/Seal.h"

namespace {

FILETIME StartTimeUtc() {
    SYSTEMTIME utc = {};
    FILETIME time = {};
    if (::TzSpecificLocalTimeToSystemTime(nullptr, &GetStartTime(), &utc)) ::SystemTimeToFileTime(&utc, &time);
    return time;
}

// Writes manifest.json into the work folder, from where it is packed like the other files.
bool WriteManifestFile(const WREN::ArchiveMaker& archive, const std::vector<ManifestStep>& steps, uint32_t result,
                       const std::string& signature, const std::string& signatureVerdict) {
    ManifestRun run;
    run.version = TIDEWELL_VERSION_TEXT;
    run.signature = signature;
    run.signatureVerdict = signatureVerdict;
    run.session = GetSessionId();
    run.machineGuid = GetMachineGUIDText();
    run.computer = ComputerName();
    run.started = StartTimeUtc();
    ::GetSystemTimeAsFileTime(&run.finished);
    run.result = result;
    const std::string text = BuildManifest(run, steps, archive.Entries());

    UniqueFile file(::CreateFileW(WorkFolder::kManifest, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        APP_LOG(LOG_ERROR, "Error %lu writing %S", ::GetLastError(), WorkFolder::kManifest);
        return false;
    }
    return true;
}

// The tool's own options; a plug-in's name (upper-cased) also names an option.
const wchar_t* const kKnownOptions[] = {L"H", L"HELP", L"?", L"NOSFX", L"FINGERPRINT", L"PROXY", L"AUTOREBOOT",
                                        L"DIRECTCLOSE"};

// A character of a file name Windows refuses, as the console shows it.
std::string RefusedCharacterText(wchar_t c) {
    char text[48];
    if (c < 0x20)
        std::snprintf(text, sizeof(text), "a control character (0x%02X)", static_cast<unsigned>(c));
    else
        std::snprintf(text, sizeof(text), "\"%c\"", static_cast<char>(c));
    return text;
}

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return i == a.size() && !b[i];
}

}  // namespace

bool WrapperAPP::Initialize(const CCmdLineParser& parser) {
    std::printf("Initializing...\n\n");

    // Before anything is wiped or extracted, through the handle the payload is then read from:
    // a tool changed after it was signed runs nothing of what it carries.
    OwnImage self;
    if (self.Open()) {
        m_signature = CheckOwnSignature(self);
    } else {
        m_bSignatureUnchecked = true;
        APP_LOG(LOG_ERROR, "OwnSignature: %S cannot be opened (%lu)", self.Path().c_str(), self.OpenError());
    }
    if (m_signature.verdict == SignatureVerdict::Changed) {
        APP_LOG(LOG_ERROR, "OwnSignature: %S is signed and its signature does not hold: %s", self.Path().c_str(),
                SignatureVerdictText(m_signature).c_str());
        return InitFails(L"This tool has been changed after it was signed; ask support for a new copy.",
                         RESULT_TOOL_CHANGED);
    }

    const bool noSfx = parser.HasOption(L"NOSFX");
    if (noSfx) {
        APP_LOG(LOG_TRACE, "NOSFX");
        LogSignature();
    } else if (!PrepareWorkFolder(self)) {
        return false;
    }

    APP_LOG(LOG_TRACE, "Load config");
    if (!LoadConfig(WideToAnsi(WorkFolder::kConfig))) {
        APP_LOG(LOG_ERROR, "WrapperConfig::LoadConfig() failed");
        const std::wstring config = GetFullPath(WorkFolder::kConfig);
        if (DocumentTypeLine() != 0) {
            APP_LOG(LOG_ERROR, "WrapperConfig::LoadConfig() %S declares a document type at line %lu", config.c_str(),
                    DocumentTypeLine());
            return InitFails(L"The run configuration " + config + L" declares a document type (<!DOCTYPE> at line " +
                             std::to_wstring(DocumentTypeLine()) +
                             L"), which WREN.xml never has: nothing of it was used.");
        }
        if (!FileExists(config))
            return InitFails(L"No run configuration: " + config + L" is missing" +
                             (noSfx ? L" (-NOSFX runs the work folder already beside the program)." : L"."));
        return InitFails(L"The run configuration " + config +
                         L" cannot be read: it is not well-formed XML or not readable (the log has the details).");
    }
    // The file appears again only when this run is over.
    if (m_bDumpLogFileName) RemoveResultFile();

    std::wstring proxy;
    if (parser.GetOptionValue(L"PROXY", proxy))
        m_wsClientEnvironmentProxy = EqualsIgnoreCase(proxy, L"direct") ? std::wstring() : proxy;

    // The first use of the session ID: the machine GUID is looked up here.
    APP_LOG(LOG_TRACE, "Session ID:%S", GetSessionId().c_str());

    // The log travels in the archive: a proxy login never goes into it.
    APP_LOG(LOG_NOTICE, "Proxy set to: %S",
            m_wsClientEnvironmentProxy.empty() ? L"direct" : ProxyTextWithoutLogin(m_wsClientEnvironmentProxy).c_str());

    if (parser.HasOption(L"AUTOREBOOT")) m_bAutoReboot = true;
    ReportUnknownOptions(parser);

    if (m_bWindowsErrorReporting) {
        const UINT old = ::SetErrorMode(SEM_FAILCRITICALERRORS);
        APP_LOG(LOG_TRACE, "GetEnableWER(), Old Error Mode is 0x%X", old);
    } else {
        const UINT old =
            ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        APP_LOG(LOG_TRACE, "Old Error Mode is 0x%X", old);
    }

    return PrepareOutputFolder();
}

void WrapperAPP::LogSignature() const {
    if (m_bSignatureUnchecked) return;
    if (m_signature.verdict == SignatureVerdict::Unsigned)
        APP_LOG(LOG_NOTICE, "OwnSignature: unsigned");
    else
        APP_LOG(LOG_NOTICE, "OwnSignature: signed, %s", SignatureVerdictText(m_signature).c_str());
}

bool WrapperAPP::InitFails(std::wstring why, uint32_t code) {
    if (why.empty()) why = L"The log has the details: " + GetFullPath(WorkFolder::kLogFile);
    m_wsInitFailure = std::move(why);
    m_dwInitFailureCode = code;
    APP_LOG(LOG_ERROR, "Initialization failed: %S", m_wsInitFailure.c_str());
    return false;
}

bool WrapperAPP::PrepareWorkFolder(const OwnImage& self) {
    // Whatever an earlier run left here goes first, including its log; its archives (which may
    // be the only copy when their delivery failed) are kept beside the work folder, or left in
    // place when they cannot be moved.
    KeepEarlierResults();
    const std::wstring root = GetFullPath(WorkFolder::kRoot);
    const std::wstring linked = WipeWorkFolder();
    // What the wipe could remove only by deleting what it leads to stays, and so would every
    // file extracted through it: the run stops here.
    if (!linked.empty())
        return InitFails(linked == WorkFolder::kRoot
                             ? LinkRefusalText(L"The work folder", root)
                             : L"The work folder " + root + L" holds a link to another place, " + GetFullPath(linked) +
                                   L", that the tool cannot remove without changing what it leads to: what it leads "
                                   L"to was left alone. Remove the link and start again.",
                         RESULT_LINK_REFUSED);
    const BOOL created = ::CreateDirectoryW(WorkFolder::kRoot, nullptr);
    const DWORD createError = created ? ERROR_SUCCESS : ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(WorkFolder::kRoot);
    // Taken, yet nothing there: a link that leads nowhere.
    if (attributes == INVALID_FILE_ATTRIBUTES && createError == ERROR_ALREADY_EXISTS)
        return InitFails(LinkRefusalText(L"The work folder", root), RESULT_LINK_REFUSED);
    if (attributes == INVALID_FILE_ATTRIBUTES) return InitFails(WriteFailureText(createError, root));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return InitFails(L"A file is in the way of the work folder " + root + L".");
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return InitFails(LinkRefusalText(L"The work folder", root), RESULT_LINK_REFUSED);
    // The wipe took the log's first lines with it.
    LogSignature();

    PayloadFailure failure;
    if (PrepareComponents(self, &failure)) return true;
    if (failure.problem == PayloadProblem::CannotWrite) failure.subject = GetFullPath(failure.subject);
    return InitFails(PayloadFailureText(failure));
}

void WrapperAPP::ReportUnknownOptions(const CCmdLineParser& parser) {
    std::set<std::wstring> known(std::begin(kKnownOptions), std::end(kKnownOptions));
    for (const auto& record : m_plugins) known.insert(PluginOptionName(record.second->GetName()));
    // A mistyped option would otherwise be dropped without a word (-Proxi=direct).
    for (const std::wstring& option : parser.UnknownOptions(known)) {
        std::printf("Unknown option -%S ignored\n\n", option.c_str());
        APP_LOG(LOG_WARNING, "Unknown option -%S ignored", option.c_str());
    }
}

bool WrapperAPP::PrepareOutputFolder() {
    const std::wstring output = GetFullPath(WorkFolder::kOutput);
    if (!CreateDirectoryRecursive(WorkFolder::kOutput, false)) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "Error %lu CreateDirectoryRecursive %S", error, WorkFolder::kOutput);
        return InitFails(WriteFailureText(error, output));
    }
    const DWORD attributes = ::GetFileAttributesW(WorkFolder::kOutput);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "Error %lu verify output folder %S", error, WorkFolder::kOutput);
        return InitFails(WriteFailureText(error, output));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return InitFails(L"A file is in the way of the output folder " + output + L".");
    // The archive goes only into a folder of the run's own, never through a link planted there.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return InitFails(L"The output folder " + output +
                             L" is a link to another place: nothing was written there. Remove the link and start again.",
                         RESULT_LINK_REFUSED);
    return true;
}

uint32_t WrapperAPP::Run(const CCmdLineParser& parser) {
    MergedResult& result = m_outcome;
    result = MergedResult();

    // Checked before the archive is opened: the console names the setting, not a later symptom.
    if (const wchar_t refused = FirstRefusedFileNameCharacter(m_wsOutputFileComment)) {
        const std::string shown = RefusedCharacterText(refused);
        std::printf("OutputFileComment in WREN.xml holds %s, a character Windows refuses in a file name: no result "
                    "archive can be made, no plug-in runs and nothing is delivered.\n\n",
                    shown.c_str());
        APP_LOG(LOG_ERROR, "OutputFileComment \"%S\" holds %s, which Windows refuses in a file name",
                m_wsOutputFileComment.c_str(), shown.c_str());
        APP_LOG(LOG_ERROR, "Init archive maker failed");
        result.Merge(RESULT_ARCHIVE_FAILED);
        return result.code;
    }

    m_wsArchivePath = std::wstring(WorkFolder::kOutput) + L"\\" + GetArchiveBaseName(*this) + L".zip";
    const std::wstring& archivePath = m_wsArchivePath;
    WREN::ArchiveMaker archive(FWZipOpen(archivePath, APPEND_STATUS_CREATE), archivePath);
    if (!archive.IsOpen()) {
        APP_LOG(LOG_ERROR, "Init archive maker failed");
        result.Merge(RESULT_ARCHIVE_FAILED);
        return result.code;
    }
    if (m_maxArchiveBytes) archive.SetCollectedBytesCap(*m_maxArchiveBytes);

    {
        // Destroyed before the archive is closed.
        PluginMgr manager(this, &archive);
        if (!manager.Init()) {
            APP_LOG(LOG_ERROR, "Init plugin manager failed");
            result.Merge(RESULT_INIT_FAILED);
            return result.code;  // the archive is closed empty
        }

        // Plug-in programs run under this program's own file name.
        wchar_t modulePath[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
        std::wstring ownFileName;
        (void)FileNameOfPath(modulePath, ownFileName);
        (void)manager.RunPlugins(ownFileName, &m_bRebootNeeded, parser);
        result.Merge(manager.Outcome().code, manager.Outcome().severity);

        if (!WriteGeneratedByFile(WorkFolder::kGeneratedBy, *this, false) ||
            !archive.Pack(WorkFolder::kGeneratedBy, L""))
            result.Merge(RESULT_ARCHIVE_FAILED);

        // Log lines written after this point are not in the archive.
        if (!archive.Pack(WorkFolder::kLogFile, L"")) result.Merge(RESULT_ARCHIVE_FAILED);

        // The last entry: what ran, and every entry before it with its size and hash.
        // A tool that could not open its own file to check it (possible only with NOSFX) cannot
        // tell whether it is signed.
        if (!WriteManifestFile(archive, manager.Steps(), result.code,
                               m_bSignatureUnchecked ? "unchecked" : SignatureState(m_signature),
                               m_bSignatureUnchecked ? std::string() : SignatureVerdictText(m_signature)) ||
            !archive.Pack(WorkFolder::kManifest, L""))
            result.Merge(RESULT_ARCHIVE_FAILED);
    }

    if (!archive.Close()) result.Merge(RESULT_ARCHIVE_FAILED);

    // With recipients configured only the envelope leaves the machine; delivery checks for it.
    if (!m_sealTo.empty()) {
        std::wstring envelope;
        result.Merge(SealRunArchive(archivePath, m_sealTo, WorkFolder::kRoot, envelope));
        SetSealedArchive(envelope);
    }
    return result.code;
}
