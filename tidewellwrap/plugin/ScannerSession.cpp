#include "plugin/ScannerSession.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "foundation/FileUtility.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one unsigned decimal number after optional white space; false when there is none.
bool ReadNumber(const std::string& text, size_t& at, WORD& value) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    unsigned number = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        number = number * 10 + static_cast<unsigned>(text[at] - '0');
        if (number > 0xFFFF) number = 0xFFFF;
        ++at;
    }
    value = static_cast<WORD>(number);
    return true;
}


}  // namespace

void ParseSessionTime(const std::string& text, SYSTEMTIME& time) {
    time = SYSTEMTIME{};
    time.wMilliseconds = 999;
    WORD* const fields[] = {&time.wYear, &time.wMonth, &time.wDay, &time.wHour, &time.wMinute, &time.wSecond};
    size_t at = 0;
    for (size_t i = 0; i < 6; ++i) {
        if (!ReadNumber(text, at, *fields[i])) return;
        if (i == 5) return;
        // Between day and hour only white space, which the next number skips.
        if (i == 2) continue;
        if (at >= text.size() || IsBlank(text[at])) return;
        ++at;
    }
}

bool ReadLastSession(const std::wstring& historyPath, SYSTEMTIME& startTime, std::wstring& folderName) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(historyPath.c_str(), L"rb"), &std::fclose);
    if (!file) return false;

    std::string lastTime, lastFolder, line;
    bool found = false;
    auto takeLine = [&]() {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t comma = line.rfind(',');
        if (!line.empty() && comma != std::string::npos) {
            lastTime = line.substr(0, comma);
            lastFolder = line.substr(comma + 1);
            found = true;
        }
        line.clear();
    };
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0;) {
        for (size_t i = 0; i < read; ++i) {
            if (buffer[i] == '\n')
                takeLine();
            else
                line += buffer[i];
        }
    }
    takeLine();
    if (!found) return true;

    // One character per byte, as the scanner writes it.
    folderName.assign(lastFolder.begin(), lastFolder.end());
    for (size_t i = 0; i < lastFolder.size(); ++i) folderName[i] = static_cast<unsigned char>(lastFolder[i]);
    ParseSessionTime(lastTime, startTime);
    return true;
}

bool IsContainedFolderName(const std::wstring& name) {
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return false;
    if (name.find(L"..") != std::wstring::npos) return false;
    return !IsDosDeviceName(name);
}

std::string DataSendingMutexName(const char* machineGuid) {
    return std::string(machineGuid ? machineGuid : "") + "_fwapp_hrn_file";
}
