#pragma once
// Open handles of the folders that receive extracted files, so that each file can be created
// by its own name inside its folder (see WriteEntryFile).
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/UniqueHandle.h"
#include "payload/EntryFile.h"

class OutputFolders {
public:
    // Sets each output's leaf and, when its file name is plain and its folder opens, its folder
    // handle; each folder is opened once. The handles live as long as this object. A folder
    // that does not open leaves its files to their whole paths, which then report the error.
    // Throws std::bad_alloc when the lists cannot grow.
    void Attach(std::vector<OutputPath>& outputs);

private:
    HANDLE Open(const std::wstring& folder);

    std::unordered_map<std::wstring, HANDLE> m_opened;  // null for a folder that did not open
    std::vector<UniqueFile> m_handles;
};
