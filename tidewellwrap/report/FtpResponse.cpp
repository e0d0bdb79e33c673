#include "report/FtpResponse.h"

#include <windows.h>
#include <wininet.h>

#include <cwchar>

int ParseFtpResponseNumber(const std::wstring& text) {
    int number = 0;
    return std::swscanf(text.c_str(), L"%d", &number) == 1 ? number : -1;
}

int GetFtpLastResponse(std::wstring& text) {
    text.clear();
    wchar_t buffer[260] = {};
    DWORD length = 260;
    DWORD error = 0;
    if (!::InternetGetLastResponseInfoW(&error, buffer, &length)) return -1;
    text.assign(buffer, length < 260 ? length : 259);
    // The answer ends in a line break that would split a log line.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return ParseFtpResponseNumber(text);
}
