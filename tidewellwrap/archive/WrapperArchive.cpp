#include "archive/WrapperArchive.h"

#include <windows.h>

#include <cwctype>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

namespace WREN {

ArchiveMaker::ArchiveMaker(zipFile zip, std::wstring path) : m_zip(zip), m_wsPath(std::move(path)) {
    if (m_zip) m_queue = std::make_unique<ZipEntryQueue>(m_zip);
}

ArchiveMaker::~ArchiveMaker() { (void)Close(); }

bool ArchiveMaker::Close() {
    if (!m_zip) return true;
    m_queue.reset();
    const int err = zipClose(m_zip, nullptr);
    m_zip = nullptr;
    if (err != ZIP_OK) {
        APP_LOG(LOG_ERROR, "Error %d closing archive %S", err, m_wsPath.c_str());
        return false;
    }
    return true;
}

std::wstring EntryKey(const std::wstring& entryName) {
    std::wstring key = entryName;
    for (wchar_t& c : key) c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
    return key;
}

std::wstring DistinctEntryName(const std::wstring& folder, const std::wstring& localPath,
                               const std::function<bool(const std::wstring&)>& taken) {
    std::vector<std::wstring> parts;  // the local path's components, the file's name last
    size_t start = 0;
    while (start <= localPath.size()) {
        size_t end = localPath.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = localPath.size();
        if (end > start && localPath.compare(start, end - start, L".") != 0) parts.push_back(localPath.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) parts.push_back(localPath);
    const std::wstring prefix = folder.empty() ? std::wstring() : folder + L"/";
    std::wstring tail = parts.back();
    std::wstring candidate = prefix + tail;
    // The file's own folders, nearest first, until the name is free.
    for (size_t i = parts.size() - 1; taken(candidate) && i-- > 0;) {
        if (parts[i] == L".." || parts[i].find(L':') != std::wstring::npos) break;
        tail = parts[i] + L"/" + tail;
        candidate = prefix + tail;
    }
    for (int n = 2; taken(candidate); ++n) candidate = prefix + tail + L"~" + std::to_wstring(n);
    return candidate;
}

int ArchiveMaker::Pack(const std::wstring& pattern, const std::wstring& folder) {
    if (!m_zip) return 0;

    const size_t cut = pattern.find_last_of(L"\\/");
    const std::wstring localFolder = cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut);

    WIN32_FIND_DATAW found;
    UniqueFind find(::FindFirstFileW(pattern.c_str(), &found));
    if (!find) {
        APP_LOG(LOG_TRACE, "Failed %d enumerating %S", static_cast<int>(::GetLastError()), pattern.c_str());
        m_unmatched.push_back(pattern);
        m_totals.unmatched = m_unmatched.size();
        return 0;
    }

    int result = 1;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring localPath = localFolder.empty() ? name : localFolder + L"\\" + name;
        // Two files of one name (from two folders) must not become two entries of one name:
        // extraction would keep only one of them.
        const std::wstring entryName = DistinctEntryName(folder, localPath, [this](const std::wstring& candidate) {
            return m_taken.count(EntryKey(candidate)) != 0;
        });
        if (entryName != (folder.empty() ? name : folder + L"/" + name))
            APP_LOG(LOG_NOTICE, "Pack() %S is packed as %S: the name was taken", localPath.c_str(), entryName.c_str());
        // The name is taken at once: the entry is written later, while the next files are read.
        m_taken.insert(EntryKey(entryName));
        const int queued = m_queue->Add(localPath, entryName,
                                        [this, &result, localPath, entryName](int code, const ZipEntryRecord& record) {
                                            EntryFinished(localPath, entryName, code, record);
                                            if (code != 0) result = 0;
                                        });
        if (queued != 0) {
            EntryFinished(localPath, entryName, queued, ZipEntryRecord());
            result = 0;
        }
    } while (::FindNextFileW(find.get(), &found));
    // Pack's result covers writing its own entries too.
    m_queue->Drain();
    return result;
}

void ArchiveMaker::EntryFinished(const std::wstring& localPath, const std::wstring& entryName, int code,
                                 const ZipEntryRecord& record) {
    if (record.added) {
        m_entries.push_back(ManifestEntry{entryName, record.size, record.sha256, record.modified});
        ++m_totals.files;
        m_totals.bytes += record.size;
    } else {
        m_taken.erase(EntryKey(entryName));
    }
    if (code != 0) {
        ++m_totals.failed;
        APP_LOG(LOG_ERROR, "FWZipAdd() failed %d adding %S to %S ", code, localPath.c_str(), entryName.c_str());
    }
}

}  // namespace WREN
