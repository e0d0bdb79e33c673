#include "app/ResultFile.h"

#include <windows.h>

#include "foundation/Log.h"
#include "foundation/ReparsePath.h"
#include "foundation/UniqueHandle.h"
#include "run/ResultCode.h"

std::wstring ResultValueText(uint32_t result) {
    if (result == RESULT_REBOOT_REQUESTED) return L"1";
    if (IsFailure(result)) return L"-1";
    return L"0";
}

std::wstring BuildResultText(const std::wstring& currentDir, const std::wstring& archivePath,
                             uint32_t result) {
    return L"OutputResultPath=" + currentDir + L"\\" + archivePath + L"\n" + L"OutputResultValue=" +
           ResultValueText(result) + L"\n";
}

namespace {

std::wstring ResultFilePath(std::wstring* currentDirOut = nullptr) {
    wchar_t currentDir[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, currentDir);
    if (currentDirOut) *currentDirOut = currentDir;
    return std::wstring(currentDir) + L"\\Result.txt";
}

}  // namespace

void RemoveResultFile() {
    std::wstring currentDir;
    const std::wstring filePath = ResultFilePath(&currentDir);
    switch (LookAtName(filePath)) {
        case NameState::Missing: return;
        case NameState::Link:
            // Deleting it could delete what it leads to; the run writes no result through it either.
            APP_LOG(LOG_ERROR, "%S is a link to another place: left alone, no result is written there",
                    filePath.c_str());
            return;
        case NameState::Plain: break;
    }
    if (!DeleteNameOnly(currentDir, FinalPathOfFolder(currentDir), L"Result.txt"))
        APP_LOG(LOG_ERROR, "Failed %lu removing the earlier result %S", ::GetLastError(), filePath.c_str());
}

void WriteResultFile(const std::wstring& archivePath, uint32_t result) {
    std::wstring currentDir;
    const std::wstring filePath = ResultFilePath(&currentDir);

    std::wstring content(1, static_cast<wchar_t>(0xFEFF));
    content += BuildResultText(currentDir, archivePath, result);

    // Never written through a link planted under its name.
    UniqueFile file = CreateFreshFile(filePath);
    if (!file) {
        APP_LOG(LOG_ERROR, "Failed %lu writing Toolbox result %S", ::GetLastError(), filePath.c_str());
        return;
    }
    // wchar_t is UTF-16 little-endian on every Windows target.
    const DWORD bytes = static_cast<DWORD>(content.size() * sizeof(wchar_t));
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), bytes, &written, nullptr) || written != bytes)
        APP_LOG(LOG_ERROR, "Failed %lu writing Toolbox result %S", ::GetLastError(), filePath.c_str());
}
