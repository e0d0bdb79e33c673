#include "proxy/KeyValueRepository.h"

namespace KVRepositoryImpl {

int KVMapRepository::SetValue(const std::wstring& key, const std::wstring& value, int noOverwrite) {
    // One descent of the tree for both the look-up and the insertion.
    auto at = m_map.lower_bound(key);
    if (at != m_map.end() && at->first == key) {
        if (noOverwrite) return 0;
        at->second = value;
        return 1;
    }
    m_map.emplace_hint(at, key, value);
    return 1;
}

int KVMapRepository::GetValue(const std::wstring& key, std::wstring& value) {
    auto found = m_map.find(key);
    if (found == m_map.end()) return 0;
    value = found->second;
    return 1;
}

int KVMapRepository::GetFirst(std::wstring& key, std::wstring& value) {
    if (m_map.empty()) return 0;
    m_cursor = m_map.begin();
    key = m_cursor->first;
    value = m_cursor->second;
    return 1;
}

int KVMapRepository::GetNext(std::wstring& key, std::wstring& value) {
    if (m_cursor == m_map.end()) return 0;
    if (++m_cursor == m_map.end()) return 0;
    key = m_cursor->first;
    value = m_cursor->second;
    return 1;
}

}  // namespace KVRepositoryImpl
