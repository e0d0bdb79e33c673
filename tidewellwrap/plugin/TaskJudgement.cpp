#include "plugin/TaskJudgement.h"

#include <cstdio>

#include "foundation/Log.h"
#include "run/ResultCode.h"

namespace {

uint32_t Low16(DWORD value) { return value & 0xFFFFu; }

// The start failure in the log. The console names it in words after the step ("<name> could not
// be started: <path> (system error N)"), never with this line.
void ReportLaunchFailed(const char* classText, const char* logFormat, DWORD error) {
    APP_LOG(LOG_ERROR, logFormat, classText, error);
}

}  // namespace

std::wstring QuotedCommand(const std::wstring& folder, const std::wstring& target, const std::wstring& options) {
    return L"\"" + folder + L"\\" + target + L"\" " + options;
}

uint32_t JudgeExecutable(const char* classText, bool started, DWORD code) {
    if (!started) {
        ReportLaunchFailed(classText, "launch %s failed, last error=%lu", code);
        return RESULT_START_FAILED | Low16(code);
    }
    if (code == 0) return RESULT_SUCCESS;
    APP_LOG(LOG_WARNING, "%s error, exit=%lu(0x%lX)", classText, code, code);
    return RESULT_TOOL_FAILED | Low16(code);
}

uint32_t JudgeTorvikCLI(bool started, DWORD code) {
    // Exit code 4 is the scanner's way of asking for a reboot.
    if (started && code == 4) return RESULT_REBOOT_REQUESTED;
    return JudgeExecutable("PluginExecute::TorvikCLI", started, code);
}

uint32_t JudgeQuickClean(bool started, DWORD code) {
    static const char* const kClass = "PluginExecute::QuickClean";
    const int exitCode = static_cast<int>(code);
    if (!started) {
        ReportLaunchFailed(kClass, "launch %s failed, last error=%d", code);
        return RESULT_START_FAILED | Low16(code);
    }
    switch (exitCode) {
        case 0: return RESULT_SUCCESS;
        case -91:
            APP_LOG(LOG_NOTICE, "%s requires %s", kClass, "reboot");
            return RESULT_REBOOT_REQUESTED;
        case -13:
            // Another cleaning pass needs a restart just the same.
            APP_LOG(LOG_NOTICE, "%s requires %s", kClass, "re-clean");
            return RESULT_REBOOT_REQUESTED;
        default:
            APP_LOG(LOG_WARNING, "%s error, exit=%d", kClass, exitCode);
            return RESULT_TOOL_FAILED | Low16(code);
    }
}

uint32_t JudgeUpdater(bool started, DWORD code) {
    static const char* const kClass = "PluginExecute::Updater";
    // Without current components the later tools cannot be trusted: every failure is critical.
    if (!started) {
        ReportLaunchFailed(kClass, "launch %s failed, last error=%d", code);
        // Its code is a critical one, which the step's own start-failure line does not read.
        std::printf("The updater could not be started (system error %lu): the plug-in run stops.\n\n", code);
        return RESULT_CRITICAL_FAILED | Low16(code);
    }
    if (code == 0) return RESULT_SUCCESS;
    APP_LOG(LOG_WARNING, "%s critical error, exit=%d", kClass, static_cast<int>(code));
    return RESULT_CRITICAL_FAILED | Low16(code);
}

bool IsCrashCode(DWORD code) { return code >= 0xC0000000u; }

const char* CrashName(DWORD code) {
    switch (code) {
        case 0xC0000005: return "access violation";
        case 0xC000001D: return "illegal instruction";
        case 0xC0000094: return "integer division by zero";
        case 0xC0000096: return "privileged instruction";
        case 0xC00000FD: return "stack overflow";
        case 0xC0000135: return "a DLL was not found";
        case 0xC0000139: return "an entry point was not found";
        case 0xC0000142: return "a DLL failed to initialize";
        case 0xC000013A: return "ended by Ctrl+C";
        case 0xC0000374: return "heap corruption";
        case 0xC0000409: return "stack buffer overrun";
        case 0xC0000417: return "invalid parameter";
        default: return "";
    }
}
