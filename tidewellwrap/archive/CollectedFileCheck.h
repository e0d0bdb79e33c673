#pragma once
// Whether a collected file, once opened, is the file its folder's listing showed: a link planted
// among the logs, or swapped in after the walk, would have this administrator's run read any
// file of the machine into the archive. On Windows the walk already skips links it sees; Wine
// shows a symbolic link to a file as a plain file, and nothing stops a swap after the walk.
#include <windows.h>

#include <string>

namespace WREN {

class CollectedFileCheck {
public:
    // Whether file, opened from localPath, is localPath itself. When the system cannot tell
    // (no final path), the file is taken: the check must not cost logs.
    bool Accept(HANDLE file, const std::wstring& localPath);

private:
    std::wstring m_folder;       // the folder last asked about
    std::wstring m_folderFinal;  // and its final path (empty: unknown)
};

}  // namespace WREN
