// The plug-in run: each configured plug-in in order, from its platform check to its collection.
#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "archive/IArchive.h"
#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "plugin/Platform.h"
#include "plugin/StepWatch.h"
#include "plugin/TaskJudgement.h"
#include "plugin/WerJournal.h"
#include "plugin/WerSettings.h"
#include "plugin/WrpPlugin.h"
#include "process/ProgramSearch.h"
#include "run/CmdLineParser.h"
#include "run/ResultCode.h"

namespace {

// The window version of the scanner is restarted by its own updater under this name.
constexpr const wchar_t* kScannerBin = L"WREN.bin";

bool IsCritical(uint32_t result) { return (result >> 16) == (RESULT_CRITICAL_FAILED >> 16); }

// How serious a step's outcome is. Its code alone cannot tell a crash from a tool's own failure,
// nor a folder collector that could not start (0x8003xxxx) from a failed delivery.
Severity StepSeverity(uint32_t code, const ManifestStep& step) {
    if ((code >> 16) == (RESULT_ARCHIVE_FAILED >> 16)) return Severity::NotStarted;
    const bool crashed = !step.timedOut && step.exitCode && IsCrashCode(*step.exitCode);
    return crashed ? std::max(Severity::NotStarted, SeverityOf(code)) : SeverityOf(code);
}

FILETIME UtcNow() {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return now;
}

// The manifest's record of one plug-in, before anything of it ran.
ManifestStep StepOf(const WREN::CIPluginConfig& record) {
    ManifestStep step;
    step.name = record.GetName();
    step.order = record.GetOrder();
    step.method = record.GetMethod().empty() ? L"executable" : record.GetMethod();
    return step;
}

// A record dropped for its order: a console line before the first plug-in runs.
void ReportDuplicateOrders(const WrapperConfig& config) {
    for (const auto& dropped : config.GetDuplicateOrderPlugins()) {
        const WREN::CIPluginConfig* kept = config.FindPluginByOrder(static_cast<uint32_t>(dropped->GetOrder()));
        const std::wstring keptName = kept ? kept->GetName() : std::wstring();
        std::printf("Plug-in %S skipped: plug-in %S has the same order %d.\n\n", dropped->GetName().c_str(),
                    keptName.c_str(), dropped->GetOrder());
        APP_LOG(LOG_WARNING, "Plug-in %S skipped: plug-in %S has the same order %d (duplicate order)",
                dropped->GetName().c_str(), keptName.c_str(), dropped->GetOrder());
    }
}

// The steps of the records dropped for their order, each after the step that kept its order,
// so that the receiving side sees them too.
void AddDuplicateOrderSteps(const WrapperConfig& config, std::vector<ManifestStep>& steps) {
    for (const auto& dropped : config.GetDuplicateOrderPlugins()) {
        const uint32_t order = static_cast<uint32_t>(dropped->GetOrder());
        const auto kept = std::find_if(steps.rbegin(), steps.rend(), [order](const ManifestStep& step) {
            return static_cast<uint32_t>(step.order) == order;
        });
        ManifestStep step = StepOf(*dropped);
        step.skipped = kSkippedDuplicateOrder;
        steps.insert(kept != steps.rend() ? kept.base() : steps.end(), std::move(step));
    }
}

// The first "%NAME%" of a program's path whose variable is not set (it stays in the path as
// written); empty when there is none.
std::wstring UnsetVariableIn(const std::wstring& path) {
    const size_t open = path.find(L'%');
    if (open == std::wstring::npos) return std::wstring();
    const size_t close = path.find(L'%', open + 1);
    if (close == std::wstring::npos || close == open + 1) return std::wstring();
    const std::wstring variable = path.substr(open, close - open + 1);
    return GetEnvVariable(variable.substr(1, variable.size() - 2)).empty() ? variable : std::wstring();
}

// What the judged code hides: a program that crashed, or one that could not be started (by
// the plug-in's name and the path that was tried).
void ReportStepOutcome(const std::wstring& name, const ManifestStep& step, uint32_t code, const std::wstring& tried) {
    if (step.exitCode && IsCrashCode(*step.exitCode)) {
        const char* what = CrashName(*step.exitCode);
        std::printf("%S crashed (0x%08lX%s%s)\n\n", name.c_str(), *step.exitCode, *what ? ", " : "", what);
        APP_LOG(LOG_ERROR, "Plug-in %S crashed (0x%08lX%s%s)", name.c_str(), *step.exitCode, *what ? ", " : "", what);
    }
    if ((code >> 16) == (RESULT_ARCHIVE_FAILED >> 16)) {
        // A folder collector's command that could not be started (the log says why).
        const std::wstring path = GetFullPath(tried);
        std::printf("%S could not be started: %S\n\n", name.c_str(), path.c_str());
        APP_LOG(LOG_ERROR, "Plug-in %S could not be started: %S", name.c_str(), path.c_str());
    }
    if ((code >> 16) == (RESULT_START_FAILED >> 16)) {
        const std::wstring path = GetFullPath(tried);
        // An unset variable leaves the path relative to the plug-in's folder: the path alone
        // would send the reader looking for the program, not for the variable.
        const std::wstring unset = UnsetVariableIn(tried);
        const std::string why = unset.empty() ? std::string() : "; " + WideToAnsi(unset) + " is not set";
        std::printf("%S could not be started: %S (system error %u%s)\n\n", name.c_str(), path.c_str(), code & 0xFFFF,
                    why.c_str());
        APP_LOG(LOG_ERROR, "Plug-in %S could not be started: %S (system error %u%s)", name.c_str(), path.c_str(),
                code & 0xFFFF, why.c_str());
    }
}

// One line after a plug-in's collection: what it added, and every pattern that found nothing.
void ReportCollection(const std::wstring& name, const ManifestCollected& collected, uint32_t skipped,
                      const std::vector<std::wstring>& unmatched) {
    std::string line = "Collected " + std::to_string(collected.files) + " file(s), " +
                       std::to_string(collected.bytes) + " bytes for " + WideToAnsi(name);
    if (collected.failed) line += ", " + std::to_string(collected.failed) + " could not be added";
    // What the walk would not read is no limit's choice: without this the line reads as complete.
    if (skipped) line += ", " + std::to_string(skipped) + " skipped (links, device names, paths too long; the log names them)";
    for (size_t i = 0; i < unmatched.size(); ++i)
        line += (i == 0 ? "; nothing matched " : ", ") + WideToAnsi(unmatched[i]);
    std::printf("%s.\n\n", line.c_str());
    APP_LOG(LOG_NOTICE, "%s", line.c_str());
}

// One console line per limit that left files out of a collection; the records go to the step.
void ReportLeftOut(const std::wstring& name, const char* collection, const WREN::IArchive* archive, size_t from,
                   std::vector<ManifestLeftOut>& records) {
    if (!archive) return;
    for (ManifestLeftOut& record : archive->LeftOut(from)) {
        record.collection = collection;
        const std::string line = "Left out " + std::to_string(record.files) + " file(s), " +
                                 WREN::SizeText(record.bytes) + " for " + WideToAnsi(name) + ": " + record.reason;
        std::printf("%s\n\n", line.c_str());
        APP_LOG(LOG_NOTICE, "%s", line.c_str());
        records.push_back(std::move(record));
    }
}

// What the archive gained while one step collected.
ManifestCollected CollectedBetween(const WREN::ArchiveTotals& before, const WREN::ArchiveTotals& after) {
    return ManifestCollected{after.files - before.files, after.bytes - before.bytes, after.failed - before.failed};
}

}  // namespace

namespace WREN {

uint32_t WRENPluginInstance::RunExecuteStep(const PluginMgr& manager, const std::wstring& target,
                                            const std::wstring& options, const std::wstring& ownFileName,
                                            const std::wstring& workingFolder, const std::wstring& logFile) {
    const bool dumps = manager.GetConfig()->GetEnableWER();
    const std::wstring dumpFolder = workingFolder + L"\\DumpFolder";
    (void)CreateDirectoryRecursive(dumpFolder, false);

    const std::wstring homePath = workingFolder + L"\\" + target;
    const std::wstring runPath = workingFolder + L"\\" + ownFileName;
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

    WerSettings wer;
    uint32_t code = 0;
    // Every program of the payload runs under this program's own file name.
    if (::MoveFileExW(homePath.c_str(), runPath.c_str(), kMoveFlags)) {
        if (dumps) wer.EnableWer(dumpFolder, ownFileName, kFullDump);
        code = m_pExecute->Execute(ownFileName, workingFolder, logFile, options);
        (void)::MoveFileExW(runPath.c_str(), homePath.c_str(), kMoveFlags);
    } else if (target == kScannerBin && FileExists(runPath)) {
        if (dumps) wer.EnableWer(dumpFolder, ownFileName, kFullDump);
        code = m_pExecute->Execute(ownFileName, workingFolder, logFile, options);
    } else {
        // Crash dumps are set by the program's file name, also for one named by a full path.
        std::wstring exeName = target;
        (void)FileNameOfPath(target, exeName);
        if (dumps) wer.EnableWer(dumpFolder, exeName, kFullDump);
        code = m_pExecute->Execute(target, workingFolder, logFile, options);
    }
    if (dumps) wer.RestoreWer();
    return code;
}

}  // namespace WREN

std::wstring PluginOptionName(const std::wstring& pluginName) {
    std::wstring upper = pluginName;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper;
}

void PluginMgr::CollectStep(const WREN::WRENPluginInstance& bundle, const WREN::CIPluginConfig& record,
                            const std::wstring& workingFolder, ManifestStep& step) {
    const std::wstring& name = record.GetName();
    const WREN::ArchiveTotals before = m_pArchive ? m_pArchive->Totals() : WREN::ArchiveTotals{};
    // One collection (logs or suspect files), and what its limits left out.
    const auto collect = [&](WREN::IBehaviorCollect* behavior, const std::wstring& path, WREN::ICollected* patterns,
                             const wchar_t* folder, const char* collection) {
        const size_t leftOut = m_pArchive ? m_pArchive->LeftOutCount() : 0;
        behavior->Collect(path.empty() ? workingFolder : path, patterns, name + L"/" + folder, m_pArchive);
        ReportLeftOut(name, collection, m_pArchive, leftOut, step.leftOut);
    };
    if (record.IsCollectLogEnabled()) {
        std::printf("Collecting logs about %S...\n\n", name.c_str());
        collect(bundle.m_pCollectLog, record.GetCollectLogPath(), record.GetLogList(), L"Log", "Log");
    }
    if (record.IsCollectFileEnabled()) {
        std::printf("Collecting suspect files from %S...\n\n", name.c_str());
        collect(bundle.m_pCollectFile, record.GetCollectFilePath(), record.GetFileList(), L"Sample", "Sample");
    }
    if (m_pArchive) step.collected = CollectedBetween(before, m_pArchive->Totals());
    step.finished = UtcNow();
    if (record.IsCollectLogEnabled() || record.IsCollectFileEnabled())
        ReportCollection(name, step.collected, m_pArchive ? m_pArchive->Totals().skipped - before.skipped : 0,
                         m_pArchive ? m_pArchive->UnmatchedPatterns(before.unmatched) : std::vector<std::wstring>());
}

uint32_t PluginMgr::RunPlugins(const std::wstring& ownFileName, bool* rebootNeeded, const CCmdLineParser& parser) {
    // A crash ranks with a start failure, which its code alone does not say.
    MergedResult& result = m_outcome;
    result = MergedResult();
    // Crash-dump settings that an interrupted earlier run left switched on go back first.
    RecoverInterruptedWer();

    m_steps.clear();
    ReportDuplicateOrders(*m_pConfig);
    WREN::CIPluginConfig* record = nullptr;
    if (!m_pConfig->GetFirstPlugin(record) || m_plugins.empty()) {
        AddDuplicateOrderSteps(*m_pConfig, m_steps);
        return result.code;
    }

    const int platform = DetectPlatform();
    size_t index = 0;
    bool stopped = false;
    for (bool more = true; more && index < m_plugins.size(); more = m_pConfig->GetNextPlugin(record), ++index) {
        WREN::WRENPluginInstance& bundle = *m_plugins[index];
        const std::wstring& name = record->GetName();
        m_steps.push_back(StepOf(*record));
        ManifestStep& step = m_steps.back();

        // After a critical stop the rest is only listed, so the manifest names every record.
        if (stopped) {
            step.skipped = kSkippedCriticalStop;
            continue;
        }
        if (!record->IsEnabled()) {
            APP_LOG(LOG_NOTICE, "Plug-in %S disabled", name.c_str());
            step.skipped = kSkippedDisabled;
            continue;
        }
        if (!PlatformSupported(record->GetPlatform(), platform)) {
            APP_LOG(LOG_NOTICE, "Plug-in %S doesn't support this platform %S, supported platforms are %S",
                    name.c_str(), PlatformName(platform), NormalisedPlatformList(record->GetPlatform()).c_str());
            step.skipped = kSkippedPlatform;
            continue;
        }
        step.started = UtcNow();

        std::printf("Initializing %S...\n\n", name.c_str());
        APP_LOG(LOG_TRACE, "Execute plug-in %S", name.c_str());
        if (!bundle.m_pInitialize->Initialize(*m_pConfig, name)) {
            std::printf("Failed initializing %S, skipped.\n\n", name.c_str());
            APP_LOG(LOG_ERROR, "Plug-in %S init failed, skipped.", name.c_str());
            result.Merge(RESULT_START_FAILED);
            step.skipped = kSkippedInitialize;
            step.result = RESULT_START_FAILED;
            step.finished = UtcNow();
            continue;
        }
        step.ran = true;

        const std::wstring workingFolder = m_pConfig->GetRoot() + L"\\" + record->GetPath();
        if (!bundle.m_pExecute->StartsProgram()) {
            // A step that only collects: no program, no exit code; its collection below.
            std::printf("Collecting only for %S: no program is started.\n\n", name.c_str());
            APP_LOG(LOG_NOTICE, "Plug-in %S collects only: no program is started", name.c_str());
            step.result = RESULT_SUCCESS;
            CollectStep(bundle, *record, workingFolder, step);
            continue;
        }

        std::printf("Running %S... \n\n", name.c_str());
        std::fflush(stdout);

        std::wstring options = record->GetOptions();
        std::wstring extra;
        if (parser.GetOptionValue(PluginOptionName(name), extra)) {
            options += L" " + extra;
            APP_LOG(LOG_NOTICE, "Plug-in %S use extra options %S", name.c_str(), options.c_str());
        }

        uint32_t code = RESULT_SUCCESS;
        {
            // Watched while it runs: a line a minute, and its time limit.
            StepWatch watch(name, record->GetTimeLimit());
            code = bundle.RunExecuteStep(*this, record->GetTarget(), options, ownFileName, workingFolder,
                                         record->GetLogFile());
            // Whatever the behaviour made of the ended program, the step ran out of time.
            if (watch.TimedOut()) code = RESULT_STEP_TIMED_OUT;
            step.timedOut = watch.TimedOut();
            step.exitCode = watch.ExitCode();
        }
        step.result = code;
        ReportStepOutcome(name, step, code, PluginProgramPath(record->GetTarget(), workingFolder));
        if (code == RESULT_REBOOT_REQUESTED) {
            if (rebootNeeded) *rebootNeeded = true;
            if (bundle.m_pExecute->ForcesReboot() && m_pConfig->GetForcedRebootBy().empty()) {
                m_pConfig->SetForcedRebootBy(name);
                APP_LOG(LOG_NOTICE, "Reboot requested by %S: deferred until the result is delivered", name.c_str());
            }
        }
        result.Merge(code, StepSeverity(code, step));

        // Collection comes before the stop check: a critical failure still gets its logs packed.
        CollectStep(bundle, *record, workingFolder, step);

        if (IsCritical(result.code) || IsCritical(code)) {
            std::printf("Critical error encountered! Stop.\n\n");
            stopped = true;
        }
    }
    AddDuplicateOrderSteps(*m_pConfig, m_steps);
    std::fflush(stdout);
    return result.code;
}
