#pragma once
// Names of the run: the session ID (start time and machine GUID) and the archive's base name.
#include <windows.h>

#include <string>

class WrapperConfig;

// "YYYY.MM.DD-hhmm.ss_" of a local time.
std::wstring FormatSessionStamp(const SYSTEMTIME& time);

// The start-time stamp followed by the machine GUID; computed on the first call and kept.
const std::wstring& GetSessionId();

// The session ID, then "_" and the configured output-file comment when there is one.
std::wstring GetArchiveBaseName(const WrapperConfig& config);
