#include "archive/DosTime.h"

unsigned long DosTimeOf(const FILETIME& utcFileTime) {
    // The zone rules of the file's own date, so a summer file keeps its summer hour.
    SYSTEMTIME utc, local;
    FILETIME localFileTime;
    WORD date = 0, time = 0;
    if (!::FileTimeToSystemTime(&utcFileTime, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &localFileTime) || !::FileTimeToDosDateTime(&localFileTime, &date, &time))
        return 0;
    return (static_cast<unsigned long>(date) << 16) | time;
}

unsigned long DosTimeOfFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return DosTimeOf(data.ftLastWriteTime);
}
