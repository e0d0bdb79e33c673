#pragma once
// The program's command line as a map of upper-cased option names to values.
#include <map>
#include <set>
#include <string>
#include <vector>

// Where the options begin: after the program's name as CommandLineToArgvW splits it off (a
// quoted name up to its closing quote, else up to the first blank or tab).
const wchar_t* SkipProgramName(const wchar_t* commandLine);

class CCmdLineParser {
public:
    explicit CCmdLineParser(const wchar_t* commandLine);
    virtual ~CCmdLineParser() = default;

    // Refills the map; the return value carries no information.
    bool Parse(const wchar_t* commandLine);

    bool HasOption(const std::wstring& key) const;
    bool GetOptionValue(const std::wstring& key, std::wstring& value) const;
    const std::map<std::wstring, std::wstring>& Options() const { return m_options; }

    void ShowUsage() const;

    // The options, as they were spelled, whose upper-cased names are not in known.
    std::vector<std::wstring> UnknownOptions(const std::set<std::wstring>& known) const;

private:
    void Insert(std::wstring key, std::wstring value);

    std::map<std::wstring, std::wstring> m_options;
    std::map<std::wstring, std::wstring> m_spellings;  // upper-cased name -> the first spelling
};
