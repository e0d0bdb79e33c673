#include "archive/CollectedFileCheck.h"

#include "foundation/Log.h"
#include "foundation/ReparsePath.h"

namespace WREN {

namespace {

// "\\?\C:\x" as "C:\x", "\\?\UNC\server\x" as "\\server\x": as the rest of the log writes paths.
std::wstring Shown(const std::wstring& finalPath) {
    if (finalPath.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + finalPath.substr(8);
    if (finalPath.compare(0, 4, L"\\\\?\\") == 0) return finalPath.substr(4);
    return finalPath;
}

}  // namespace

bool CollectedFileCheck::Accept(HANDLE file, const std::wstring& localPath) {
    const size_t slash = localPath.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return true;  // the walk always gives a folder
    const std::wstring folder = localPath.substr(0, slash == 2 && localPath[1] == L':' ? slash + 1 : slash);
    // The files of one folder come one after the other: its final path is looked up once.
    if (folder != m_folder) {
        m_folder = folder;
        m_folderFinal = FinalPathOfFolder(folder);
    }
    if (!OpenedElsewhere(file, m_folderFinal, localPath.substr(slash + 1))) return true;
    APP_LOG(LOG_WARNING, "Collect: %S leads to %S: a link, not followed", localPath.c_str(),
            Shown(FinalPathOf(file)).c_str());
    return false;
}

}  // namespace WREN
