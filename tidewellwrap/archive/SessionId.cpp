/*
 * Builds the run's names: a time stamp joined to the machine GUID is the session ID, and the
 * configured comment may extend it to the archive's base name.
 */
#include "archive/SessionId.h"

#include <cstdio>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "identity/GetGUIDInternal.h"
#include "run/StartTime.h"

std::wstring FormatSessionStamp(const SYSTEMTIME& time) {
    // 2026.12.16-1617.23_ is 19 characters, which with the terminator fills the buffer exactly.
    char stamp[20] = {};
    std::snprintf(stamp, sizeof(stamp), "%d.%02d.%02d-%02d%02d.%02d_", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond);
    return AnsiToWide(stamp);
}

const std::wstring& GetSessionId() {
    static const std::wstring sessionId = [] {
        char guid[kGUIDTextSize] = {};
        GetMachineGUID(guid);
        return FormatSessionStamp(GetStartTime()) + AnsiToWide(guid);
    }();
    return sessionId;
}

std::wstring GetArchiveBaseName(const WrapperConfig& config) {
    std::wstring name = GetSessionId();
    if (!config.GetOutputFileComment().empty()) name += L"_" + config.GetOutputFileComment();
    return name;
}
