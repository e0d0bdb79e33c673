#include "delivery/FtpResponse.h"

#include <windows.h>
#include <wininet.h>

#include <cwchar>

int ParseFtpResponseNumber(const std::wstring& text) {
    int number = 0;
    return std::swscanf(text.c_str(), L"%d", &number) == 1 ? number : -1;
}

int GetFtpLastResponse(std::wstring& text) {
    text.clear();
    // An answer may be longer than any fixed buffer: ask again with the length it needs.
    std::wstring buffer(260, L'\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    DWORD error = 0;
    if (!::InternetGetLastResponseInfoW(&error, buffer.data(), &length)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0 || length > (1u << 20)) return -1;
        buffer.assign(length + 1, L'\0');
        length = static_cast<DWORD>(buffer.size());
        if (!::InternetGetLastResponseInfoW(&error, buffer.data(), &length)) return -1;
    }
    text.assign(buffer.data(), length < buffer.size() ? length : buffer.size() - 1);
    // The answer ends in a line break that would split a log line.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return ParseFtpResponseNumber(text);
}

std::wstring FtpAnswerForConsole(const std::wstring& answer) {
    constexpr size_t kMaxShown = 200;
    std::wstring line;
    for (size_t start = 0; start <= answer.size();) {
        size_t end = answer.find_first_of(L"\r\n", start);
        if (end == std::wstring::npos) end = answer.size();
        std::wstring candidate = answer.substr(start, end - start);
        // Only printable ASCII: control characters could forge what a terminal shows, and any
        // other letter comes back out as the server's own bytes, which a UTF-8 terminal may read
        // as a control sequence.
        for (wchar_t& c : candidate)
            if (c < L' ' || c == 0x7F)
                c = L' ';
            else if (c > 0x7E)
                c = L'?';
        const size_t first = candidate.find_first_not_of(L' ');
        if (first != std::wstring::npos) line = candidate.substr(first, candidate.find_last_not_of(L' ') - first + 1);
        start = end + 1;
    }
    if (line.size() > kMaxShown) line = line.substr(0, kMaxShown) + L"...";
    return line;
}

bool IsServerAnswerError(unsigned long error) {
    return error == ERROR_INTERNET_EXTENDED_ERROR || error == ERROR_INTERNET_INCORRECT_USER_NAME ||
           error == ERROR_INTERNET_INCORRECT_PASSWORD || error == ERROR_INTERNET_LOGIN_FAILURE;
}

unsigned long FailedCallError() {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_INTERNET_EXTENDED_ERROR;
}
