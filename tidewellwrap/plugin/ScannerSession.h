#pragma once
// What the scanner leaves behind about its scan sessions: log\history.log in its data folder,
// one "start time,folder name" line per session, and the named mutex it holds while it sends.
#include <windows.h>
#include <string>

// The last usable line of the history log (non-empty, split at its last ","): its start time,
// milliseconds 999, and its folder name, each byte taken as one character. False only when the
// file cannot be opened; with no usable line the outputs stay as the caller set them.
[[nodiscard]] bool ReadLastSession(const std::wstring& historyPath, SYSTEMTIME& startTime, std::wstring& folderName);

// Year, month, day, hour, minute and second: one non-blank separator between the date's and
// the time's numbers, white space between day and hour, leading white space before each
// number skipped. A text that breaks off leaves the later fields 0; milliseconds become 999.
void ParseSessionTime(const std::string& text, SYSTEMTIME& time);

// True when the folder name stays inside the scanner's log folder: no path separator, no "..",
// no drive or stream colon and no device name (CON, NUL, COM1, ...). Empty stays inside.
bool IsContainedFolderName(const std::wstring& name);

// Name of the mutex the scanner holds while it sends data: machine GUID + "_fwapp_hrn_file".
std::string DataSendingMutexName(const char* machineGuid);
