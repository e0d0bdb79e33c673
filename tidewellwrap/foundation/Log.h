#pragma once
// The process-wide diagnostic log: text lines to a file and the debugger output,
// or trace events while an event-trace session listens.
#include <windows.h>
#include <evntrace.h>
#include <cstdarg>
#include <cstdint>
#include <string>

// Levels (bits 0-11): exactly one per call.
constexpr DWORD LOG_CRITICAL = 0x001;
constexpr DWORD LOG_ERROR    = 0x002;
constexpr DWORD LOG_WARNING  = 0x004;
constexpr DWORD LOG_NOTICE   = 0x008;
constexpr DWORD LOG_ENTER    = 0x010;
constexpr DWORD LOG_LEAVE    = 0x020;
constexpr DWORD LOG_TRACE    = 0x040;
constexpr DWORD LOG_DEBUG1   = 0x080;
constexpr DWORD LOG_DEBUG2   = 0x100;
constexpr DWORD LOG_DEBUG3   = 0x200;
constexpr DWORD LOG_DEBUG4   = 0x400;
constexpr DWORD LOG_DEBUG5   = 0x800;
constexpr DWORD LOG_LEVEL_BITS = 0x00000FFF;

// Categories (bits 12-27): exactly one per call.
constexpr DWORD LOG_CAT_APP    = 0x00800000;
constexpr DWORD LOG_CAT_COMMON = 0x02000000;
constexpr DWORD LOG_CATEGORY_BITS = 0x0FFFF000;

// Outputs (mask only).
constexpr DWORD LOG_TO_FILE     = 0x20000000;
constexpr DWORD LOG_TO_DEBUGGER = 0x40000000;
constexpr DWORD LOG_TO_ETW      = 0x80000000;

constexpr size_t LOG_LINE_BUFFER = 4096;
constexpr size_t LOG_FILE_NAME_MAX = 260;

namespace LogFormat {
// The letter a line prints for the level bits of its flags (a blank for anything else).
char LevelLetter(DWORD flags);
// True when a call with these flags produces anything under the mask.
bool Passes(DWORD mask, DWORD flags);
// Builds one complete text line (prefix, message, suffix, newline) into buf.
// The message is cut short so the suffix always fits; returns the line length.
size_t BuildLine(char* buf, size_t bufSize, DWORD pid, DWORD tid, const SYSTEMTIME& time,
                 unsigned counter, char letter, const wchar_t* sourceFile, int sourceLine,
                 const char* format, va_list args);
}  // namespace LogFormat

// The event record sent to a listening trace session.
#pragma pack(push, 4)
struct LogTraceEvent {
    EVENT_TRACE_HEADER header;
    uint32_t length;           // message characters, terminator not counted
    char text[4100];
};
#pragma pack(pop)
static_assert(sizeof(LogTraceEvent) == 4152, "trace record layout");

class CLog {
public:
    CLog(DWORD mask, const char* fileName, DWORD startLineMask);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    static CLog* GetInstance();

    // One log record. The thread's last-error value is the same after the call as before it,
    // so a caller may log a failure and then read the error of the call that failed.
    void Write(DWORD flags, const wchar_t* sourceFile, int sourceLine, const char* format, ...);
    void WriteV(DWORD flags, const wchar_t* sourceFile, int sourceLine, const char* format,
                va_list args);

    DWORD GetMask() const { return m_dwMask; }
    const char* GetFileName() const { return m_szFileName; }

    // Called by the system when a trace session enables or disables the provider.
    static ULONG WINAPI ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context,
                                       ULONG* bufferSize, PVOID buffer);

    // Test seams: where debugger text and trace events go (nullptr restores the real calls).
    using DebugSink = void (*)(const char* line);
    using TraceSink = ULONG (*)(TRACEHANDLE logger, const LogTraceEvent& event);
    static void SetDebugSink(DebugSink sink);
    static void SetTraceSink(TraceSink sink);
    static void SetLineCounter(uint16_t value);
    static bool IsTraceListening();

private:
    void AppendToFile(const char* line, size_t length);
    void SendTraceEvent(DWORD flags, const char* format, va_list args);

    DWORD m_dwMask;
    char m_szFileName[LOG_FILE_NAME_MAX];
    // The file name resolved against the current directory at construction: every line goes
    // there, whatever the current directory is when it is written.
    std::wstring m_wsFilePath;
};

#define TW_WIDEN2(x) L##x
#define TW_WIDEN(x) TW_WIDEN2(x)
#define TW_WFILE TW_WIDEN(__FILE__)

// Every call site logs through these, so each line carries its own origin.
#define APP_LOG(level, ...) \
    CLog::GetInstance()->Write((level) | LOG_CAT_APP, TW_WFILE, __LINE__, __VA_ARGS__)
#define COMMON_LOG(level, ...) \
    CLog::GetInstance()->Write((level) | LOG_CAT_COMMON, TW_WFILE, __LINE__, __VA_ARGS__)
