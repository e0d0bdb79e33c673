#include "run/CmdLineParser.h"

#include <cstdio>
#include <cwctype>

namespace {

std::wstring UpperAscii(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

const wchar_t* FindAny(const wchar_t* p, const wchar_t* set) {
    for (; *p; ++p)
        for (const wchar_t* s = set; *s; ++s)
            if (*p == *s) return p;
    return nullptr;
}

}  // namespace

const wchar_t* SkipProgramName(const wchar_t* commandLine) {
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        // Quoted: the name ends at the next quote, whatever lies between.
        for (++p; *p; ++p)
            if (*p == L'"') return p + 1;
        return p;
    }
    while (*p && *p != L' ' && *p != L'\t') ++p;
    return p;
}

CCmdLineParser::CCmdLineParser(const wchar_t* commandLine) { Parse(commandLine); }

void CCmdLineParser::Insert(std::wstring key, std::wstring value) {
    // "--help" is "-help": the extra dashes of the long-option habit are not part of the name.
    key.erase(0, key.find_first_not_of(L'-'));
    if (key.empty()) return;
    const std::wstring upper = UpperAscii(key);
    m_spellings.emplace(upper, std::move(key));
    m_options.emplace(upper, std::move(value));  // the first value stays
}

std::vector<std::wstring> CCmdLineParser::UnknownOptions(const std::set<std::wstring>& known) const {
    std::vector<std::wstring> unknown;
    for (const auto& option : m_spellings)
        if (!known.count(option.first)) unknown.push_back(option.second);
    return unknown;
}

bool CCmdLineParser::Parse(const wchar_t* commandLine) {
    m_options.clear();
    m_spellings.clear();
    if (!commandLine) return false;

    // The program's own path is no option, however many dashes or slashes it holds.
    const wchar_t* p = SkipProgramName(commandLine);
    while (*p) {
        const wchar_t* dash = FindAny(p, L"-/");
        if (!dash) break;
        const wchar_t* keyStart = dash + 1;
        if (!*keyStart) break;

        const wchar_t* sep = FindAny(keyStart, L" =");
        if (!sep) {
            Insert(keyStart, std::wstring());
            break;
        }
        std::wstring key(keyStart, sep);
        if (*sep == L' ' || !sep[1]) {
            Insert(std::move(key), std::wstring());
            p = sep + 1;
            continue;
        }

        const wchar_t* valueStart = sep + 1;
        wchar_t terminator = L' ';
        if (*valueStart == L'"') {
            terminator = L'"';
            ++valueStart;
        }
        const wchar_t* valueEnd = valueStart;
        while (*valueEnd && *valueEnd != terminator) ++valueEnd;
        Insert(std::move(key), std::wstring(valueStart, valueEnd));
        if (!*valueEnd) break;
        p = valueEnd + 1;
    }
    return false;
}

bool CCmdLineParser::HasOption(const std::wstring& key) const { return m_options.count(key) != 0; }

bool CCmdLineParser::GetOptionValue(const std::wstring& key, std::wstring& value) const {
    auto it = m_options.find(key);
    if (it == m_options.end()) return false;
    value = it->second;
    return true;
}

void CCmdLineParser::ShowUsage() const {
    static const wchar_t* const kLines[] = {
        L"Usage: Tidewell [-Proxy=\"[protocol=][username[:password]@]proxy_address:port\"] [-AutoReboot]",
        L"\tOption:",
        L"\t-Proxy: Use specific proxy server",
        L"\t   protocol should be one of [http],[socks]",
        L"\t   Default to http proxy if protocol not specified.",
        L"\t   Proxy is not used if \"direct\"",
        L"\t-AutoReboot: If reboot is required to complete some operations,",
        L"\t   automatically reboot at the end of execution.",
        L"\t-DirectClose: End at once when done, without the 15-second pause",
        L"\t   before the console closes.",
        L"\t-<plug-in name>=\"options\": Add options to that plug-in's program.",
    };
    for (const wchar_t* line : kLines) std::wprintf(L"%ls\n", line);
    std::fflush(stdout);
}
