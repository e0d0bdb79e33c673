/*
 * Splits each output path at its last slash or backslash and lends the outputs of one folder a
 * shared directory handle, cached by folder string and owned by a list that lives as long as the
 * object.
 */
#include "payload/OutputFolders.h"

#include "foundation/Log.h"
#include "payload/EntryName.h"

void OutputFolders::Attach(std::vector<OutputPath>& outputs) {
    for (OutputPath& output : outputs) {
        const size_t separator = output.path.find_last_of(L"/\\");
        if (output.path.empty() || separator == std::wstring::npos) continue;
        // For "out\a.txt" the separator is at 3, so the leaf starts at 4 and the folder is "out".
        output.leaf = separator + 1;
        if (IsPlainFileName(output.path.substr(output.leaf)))
            output.folder = Open(output.path.substr(0, separator));
    }
}

HANDLE OutputFolders::Open(const std::wstring& folder) {
    const auto known = m_opened.find(folder);
    if (known != m_opened.end()) return known->second;
    // Shared every way: the handle only names the folder and must block nothing.
    UniqueFile handle(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    HANDLE opened = nullptr;
    if (handle) {
        opened = handle.get();
        m_handles.push_back(std::move(handle));
    } else {
        APP_LOG(LOG_TRACE, "Extract7z: cannot open folder %S (%lu); its files are created by their whole paths",
                folder.c_str(), ::GetLastError());
    }
    // A failed open is remembered as null too, so such a folder is tried and logged once.
    m_opened.emplace(folder, opened);
    return opened;
}
