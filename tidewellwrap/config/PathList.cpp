#include "config/PathList.h"

namespace WREN {

bool PathList::GetFirstPath(std::wstring& path) {
    m_nCursor = 0;
    m_bWalking = !m_paths.empty();
    if (!m_bWalking) return false;
    path = m_paths[0];
    return true;
}

bool PathList::GetNextPath(std::wstring& path) {
    if (!m_bWalking || m_nCursor + 1 >= m_paths.size()) {
        m_bWalking = false;
        return false;
    }
    path = m_paths[++m_nCursor];
    return true;
}

}  // namespace WREN
