/*
 * Turns a log call into one text line or one trace event. Write and WriteV drop calls that the
 * mask does not let through; then, with LOG_TO_ETW in the mask and a session listening,
 * SendTraceEvent sends the bare message, and otherwise BuildLine composes a line for the file, the
 * debugger or both. The current instance, the trace registration, the listening flag and the sinks
 * are globals shared by every CLog object. ControlCallback switches the route by raising and
 * lowering the listening flag.
 */
#include "foundation/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "TidewellVersion.h"
#include "foundation/Lock.h"

namespace {

// {FDAF6C10-8530-4E23-9D28-715CB763768E}
const GUID kControlGuid = {0xfdaf6c10, 0x8530, 0x4e23, {0x9d, 0x28, 0x71, 0x5c, 0xb7, 0x63, 0x76, 0x8e}};
// {D3DD533F-9B62-4E78-8747-AAC84E75F5D0}
const GUID kEventClassGuid = {0xd3dd533f, 0x9b62, 0x4e78, {0x87, 0x47, 0xaa, 0xc8, 0x4e, 0x75, 0xf5, 0xd0}};

const char kStartLineFormat[] = "===== [%s.%s.%s][%s] LOG START =====";

CLog* g_pInstance = nullptr;
TRACEHANDLE g_registration = 0;
volatile LONG g_listening = 0;
TRACEHANDLE g_logger = 0;
// Several threads may log at once (extraction): each line must get a number of its own.
std::atomic<uint16_t> g_counter{0};

CLog::DebugSink g_debugSink = nullptr;
CLog::TraceSink g_traceSink = nullptr;

// Keeps the thread's last-error value across the logging path: callers log a failure and then
// read the error of the call they name, so nothing in between may change it.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_saved(::GetLastError()) {}
    ~LastErrorKeeper() { ::SetLastError(m_saved); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    const DWORD m_saved;
};

CLock& AppendLock() {
    static CCriticalSectionLock lock;  // built on first use, gone at process exit
    return lock;
}

// The name (ANSI code page) as a full wide path under the current directory; empty when it
// cannot be resolved, which loses the lines as a file that cannot be opened would.
std::wstring FullPathOf(const char* fileName) {
    // With a length of -1 the count includes the terminator: "a.log" gives 6, and the resize below
    // brings the string back to 5 characters.
    const int chars = ::MultiByteToWideChar(CP_ACP, 0, fileName, -1, nullptr, 0);
    if (chars <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(chars), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, fileName, -1, &wide[0], chars);
    wide.resize(static_cast<size_t>(chars) - 1);
    // Without a buffer the call returns the size with the terminator, and with a big enough one
    // the length without it. So got >= needed means the path grew between the two calls, as when
    // another thread changed the current directory.
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring full(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (got == 0 || got >= needed) return std::wstring();
    full.resize(got);
    return full;
}

ULONG SendEvent(TRACEHANDLE logger, const LogTraceEvent& event) {
    if (g_traceSink) return g_traceSink(logger, event);
    // TraceEvent takes a pointer to the header and reads on for header.Size bytes, which works
    // because the header is the first member of the record.
    return ::TraceEvent(logger, const_cast<PEVENT_TRACE_HEADER>(&event.header));
}

void DebugOut(const char* line) {
    if (g_debugSink)
        g_debugSink(line);
    else
        ::OutputDebugStringA(line);
}

}  // namespace

namespace LogFormat {

// Exactly one level bit finds a letter. LOG_ERROR | LOG_WARNING is 0x006, matches no case and
// prints a blank.
char LevelLetter(DWORD flags) {
    switch (flags & LOG_LEVEL_BITS) {
        case LOG_CRITICAL: return '!';
        case LOG_ERROR: return '*';
        case LOG_WARNING: return 'W';
        case LOG_NOTICE: return '-';
        case LOG_ENTER: return 'I';
        case LOG_LEAVE: return 'O';
        case LOG_TRACE: return '.';
        case LOG_DEBUG1: return '1';
        case LOG_DEBUG2: return '2';
        case LOG_DEBUG3: return '3';
        case LOG_DEBUG4: return '4';
        case LOG_DEBUG5: return '5';
        default: return ' ';
    }
}

// Mask and flags must share both a category bit and a level bit: under LOG_CAT_APP | LOG_ERROR an
// application error passes, a common error or an application warning does not. Output bits play no
// part here.
bool Passes(DWORD mask, DWORD flags) {
    const DWORD m = mask & flags;
    return (m & LOG_CATEGORY_BITS) != 0 && (m & LOG_LEVEL_BITS) != 0;
}

size_t BuildLine(char* buf, size_t bufSize, DWORD pid, DWORD tid, const SYSTEMTIME& t,
                 unsigned counter, char letter, const wchar_t* sourceFile, int sourceLine,
                 const char* format, va_list args) {
    if (bufSize == 0) return 0;
    const size_t room = bufSize - 1;  // characters, terminator excluded

    // The number shown is the counter modulo 1000, so 1000 prints as 000. snprintf returns the
    // length it wanted even when it had to cut, hence the clamp to room below.
    int prefix = std::snprintf(buf, bufSize, "[%04x:%04x] %02d/%02d %02d:%02d:%02d:%03d-%03d [%c] ",
                               static_cast<unsigned>(pid), static_cast<unsigned>(tid), t.wMonth,
                               t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                               counter % 1000, letter);
    if (prefix < 0) prefix = 0;
    size_t used = static_cast<size_t>(prefix) < room ? static_cast<size_t>(prefix) : room;

    // The suffix is reserved first so a long message is what gets cut, never the origin.
    char suffix[600];
    int suffixLen = std::snprintf(suffix, sizeof(suffix), "[%S(%d)]\n",
                                  sourceFile ? sourceFile : L"", sourceLine);
    if (suffixLen < 0) suffixLen = 0;
    size_t suffixUsed = static_cast<size_t>(suffixLen) < sizeof(suffix) - 1
                            ? static_cast<size_t>(suffixLen) : sizeof(suffix) - 1;
    if (suffixUsed > room - used) suffixUsed = room - used;

    // With a 4096-byte buffer, room is 4095; a 39-character prefix and a 30-character suffix leave
    // 4026 for the message. vsnprintf gets one byte more for its terminator, which the suffix then
    // overwrites.
    const size_t messageRoom = room - used - suffixUsed;
    if (messageRoom > 0 && format) {
        int n = std::vsnprintf(buf + used, messageRoom + 1, format, args);
        if (n > 0) used += static_cast<size_t>(n) < messageRoom ? static_cast<size_t>(n) : messageRoom;
    }
    if (suffixUsed > 0) {
        // Keep the newline even when the suffix itself had to be shortened.
        std::memcpy(buf + used, suffix, suffixUsed);
        used += suffixUsed;
        buf[used - 1] = '\n';
    }
    buf[used] = '\0';
    return used;
}

}  // namespace LogFormat

CLog::CLog(DWORD mask, const char* fileName, DWORD startLineMask) : m_dwMask(mask), m_szFileName{} {
    // The log constructed last becomes the current one. This also holds for the mute log, which
    // GetInstance relies on.
    g_pInstance = this;
    if (fileName) {
        std::strncpy(m_szFileName, fileName, LOG_FILE_NAME_MAX - 1);
        m_szFileName[LOG_FILE_NAME_MAX - 1] = '\0';
    }
    // Plug-in starts change the current directory for a moment while other threads log: the
    // file is fixed here, once.
    if (m_szFileName[0] != '\0') {
        m_wsFilePath = FullPathOf(m_szFileName);
        // Each construction starts with an empty file. When the delete fails, the result is
        // ignored and new lines go after the old ones.
        if (!m_wsFilePath.empty()) ::DeleteFileW(m_wsFilePath.c_str());
    }

    // The registration belongs to the process, so a log that finds one in place does not register
    // again.
    if ((m_dwMask & LOG_TO_ETW) && g_registration == 0) {
        TRACE_GUID_REGISTRATION classReg = {&kEventClassGuid, nullptr};
        TRACEHANDLE handle = 0;
        if (::RegisterTraceGuidsW(&CLog::ControlCallback, nullptr, &kControlGuid, 1, &classReg,
                                  nullptr, nullptr, &handle) == ERROR_SUCCESS)
            g_registration = handle;
    }

    // The mask doubles as the flags, so the line passes when the mask holds at least one category
    // and one level. With several level bits set its letter is a blank.
    if (m_dwMask & startLineMask)
        Write(m_dwMask, L"", 0, kStartLineFormat, TIDEWELL_LOG_VERSION_RELEASE, TIDEWELL_LOG_VERSION_PATCH,
              TIDEWELL_LOG_VERSION_REVISION, m_szFileName);
}

CLog::~CLog() {
    // A newer log may have taken over as the current one; it then stays in place.
    if (g_pInstance == this) g_pInstance = nullptr;
    if (g_registration != 0 && (m_dwMask & LOG_TO_ETW)) {
        ::UnregisterTraceGuids(g_registration);
        g_registration = 0;
        g_listening = 0;
    }
}

CLog* CLog::GetInstance() {
    if (!g_pInstance) {
        // A mute log: lines written before the real log exists, or after it is gone, vanish.
        static CLog* mute = nullptr;
        // The constructor sets g_pInstance itself, so only later calls, after a real log has gone,
        // need to assign it. The mute log has mask 0, so Passes turns every call away.
        if (!mute)
            mute = new CLog(0, nullptr, 0);
        else
            g_pInstance = mute;
    }
    return g_pInstance;
}

void CLog::Write(DWORD flags, const wchar_t* sourceFile, int sourceLine, const char* format, ...) {
    if (!LogFormat::Passes(m_dwMask, flags)) return;
    va_list args;
    va_start(args, format);
    WriteV(flags, sourceFile, sourceLine, format, args);
    va_end(args);
}

void CLog::WriteV(DWORD flags, const wchar_t* sourceFile, int sourceLine, const char* format,
                  va_list args) {
    // Tested again because WriteV is public and can be called without going through Write.
    if (!LogFormat::Passes(m_dwMask, flags)) return;
    const LastErrorKeeper keepLastError;  // restored on every way out below

    // While a session listens, the event replaces the text line: nothing goes to the file or the
    // debugger, and no line number is used up.
    if ((m_dwMask & LOG_TO_ETW) && g_listening) {
        SendTraceEvent(flags, format, args);
        return;
    }

    SYSTEMTIME now;
    ::GetLocalTime(&now);
    char line[LOG_LINE_BUFFER];
    const unsigned counter = g_counter.fetch_add(1);
    const size_t length =
        LogFormat::BuildLine(line, sizeof(line), ::GetCurrentProcessId(), ::GetCurrentThreadId(), now,
                             counter, LogFormat::LevelLetter(flags), sourceFile, sourceLine, format, args);

    if ((m_dwMask & LOG_TO_FILE) && !m_wsFilePath.empty()) AppendToFile(line, length);
    if (m_dwMask & LOG_TO_DEBUGGER) DebugOut(line);
}

void CLog::AppendToFile(const char* line, size_t length) {
    // The lock covers open, seek, write and close together. The file is opened without write
    // sharing, so a second thread opening it meanwhile would fail and lose its line.
    LockGuard guard(AppendLock());
    HANDLE file = ::CreateFileW(m_wsFilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    ::SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    ::WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    ::CloseHandle(file);
}

void CLog::SendTraceEvent(DWORD flags, const char* format, va_list args) {
    char message[LOG_LINE_BUFFER];
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    // A message too long for the buffer is dropped, not cut: the limit is 4096 - 2, so 4093
    // characters is the longest one sent.
    if (n < 0 || n >= static_cast<int>(LOG_LINE_BUFFER) - 2) return;

    LogTraceEvent event;
    std::memset(&event, 0, sizeof(event));
    // The full record size is sent whatever the message length; the memset above keeps stack
    // contents out of the unused tail.
    event.header.Size = sizeof(LogTraceEvent);
    event.header.Class.Type = static_cast<UCHAR>(flags & 0xFF);
    event.header.Guid = kEventClassGuid;
    // TraceEvent requires this flag when the header names its event class by GUID.
    event.header.Flags = WNODE_FLAG_TRACED_GUID;
    event.length = static_cast<uint32_t>(n);
    std::memcpy(event.text, message, static_cast<size_t>(n) + 1);
    SendEvent(g_logger, event);
}

ULONG WINAPI CLog::ControlCallback(WMIDPREQUESTCODE requestCode, PVOID, ULONG*, PVOID buffer) {
    if (requestCode == WMI_ENABLE_EVENTS) {
        // The logger handle is stored before the flag is raised, because WriteV looks at the flag
        // alone before sending.
        g_logger = buffer ? ::GetTraceLoggerHandle(buffer) : 0;
        g_listening = 1;
    } else if (requestCode == WMI_DISABLE_EVENTS) {
        g_listening = 0;
    }
    return ERROR_SUCCESS;
}

void CLog::SetDebugSink(DebugSink sink) { g_debugSink = sink; }
void CLog::SetTraceSink(TraceSink sink) { g_traceSink = sink; }
// Sets the number the next line takes: after 999 that line shows 999 and the one after it 000.
void CLog::SetLineCounter(uint16_t value) { g_counter = value; }
bool CLog::IsTraceListening() { return g_listening != 0; }
