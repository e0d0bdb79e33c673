#include "app/ResultText.h"

#include <cstdio>

#include "delivery/HttpsOutcome.h"
#include "run/ResultCode.h"

std::string DescribeResult(uint32_t result) {
    const unsigned low = result & 0xFFFFu;
    char detail[128] = "";
    const char* words = nullptr;
    switch (result >> 16) {
        case RESULT_SUCCESS >> 16:
            words = result == RESULT_REBOOT_REQUESTED ? "success; a plug-in asked for a reboot" : "success";
            break;
        case RESULT_EARLY_END >> 16: words = "ended early"; break;
        case RESULT_INIT_FAILED >> 16:
            words = "initialization failed";
            if (result == RESULT_FOLDER_BUSY)
                std::snprintf(detail, sizeof(detail), " (another copy is running in this folder)");
            else if (result == RESULT_LINK_REFUSED)
                std::snprintf(detail, sizeof(detail), " (a link stands where the tool works; nothing was changed)");
            else if (result == RESULT_TOOL_CHANGED)
                std::snprintf(detail, sizeof(detail), " (the tool was changed after it was signed)");
            break;
        case RESULT_FTP_FAILED >> 16: words = "the FTP upload failed"; break;
        case RESULT_ARCHIVE_FAILED >> 16:
            words = "the archive, its copy or a folder collector failed";
            if (low) std::snprintf(detail, sizeof(detail), " (system error %u)", low);
            break;
        case RESULT_TOOL_FAILED >> 16:
            words = "a tool ended with a failure";
            std::snprintf(detail, sizeof(detail), " (exit code 0x%04X in its low 16 bits)", low);
            break;
        case RESULT_START_FAILED >> 16:
            words = "a tool could not be started";
            if (low) std::snprintf(detail, sizeof(detail), " (system error %u)", low);
            break;
        case RESULT_CRITICAL_FAILED >> 16:
            words = "critical failure, the plug-in run stopped";
            std::snprintf(detail, sizeof(detail), " (code 0x%04X in its low 16 bits)", low);
            break;
        case RESULT_HTTPS_FAILED >> 16:
            words = "the HTTPS upload failed";
            if (low) {
                const std::string why = ": " + HttpsCodeWords(static_cast<uint16_t>(low)) + " (" +
                                        HttpsCodeText(static_cast<uint16_t>(low)) + ")";
                std::snprintf(detail, sizeof(detail), "%s", why.c_str());
            }
            break;
        case RESULT_SEAL_FAILED >> 16:
            words = "the archive could not be sealed";
            if (low) std::snprintf(detail, sizeof(detail), " (system error %u)", low);
            break;
        default:
            // A step stopped at its time limit: ERROR_TIMEOUT as an HRESULT.
            words = result == RESULT_STEP_TIMED_OUT ? "a step did not finish within its time limit" : "failed";
            break;
    }
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(result));
    return std::string(code) + ": " + words + detail;
}
