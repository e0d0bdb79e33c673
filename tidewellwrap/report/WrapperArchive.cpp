#include "report/WrapperArchive.h"

#include <windows.h>

#include <utility>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "report/FWZip.h"

namespace WREN {

ArchiveMaker::ArchiveMaker(zipFile zip, std::wstring path) : m_zip(zip), m_wsPath(std::move(path)) {}

ArchiveMaker::~ArchiveMaker() { (void)Close(); }

bool ArchiveMaker::Close() {
    if (!m_zip) return true;
    FW_ZIP_release();
    const int err = zipClose(m_zip, nullptr);
    m_zip = nullptr;
    if (err != ZIP_OK) {
        APP_LOG(LOG_ERROR, "Error %d closing archive %S", err, m_wsPath.c_str());
        return false;
    }
    return true;
}

int ArchiveMaker::Pack(const std::wstring& pattern, const std::wstring& folder) {
    if (!m_zip) return 0;

    const size_t cut = pattern.find_last_of(L"\\/");
    const std::wstring localFolder = cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut);

    WIN32_FIND_DATAW found;
    UniqueFind find(::FindFirstFileW(pattern.c_str(), &found));
    if (!find) {
        APP_LOG(LOG_TRACE, "Failed %d enumerating %S", static_cast<int>(::GetLastError()), pattern.c_str());
        return 0;
    }

    int result = 1;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring localPath = localFolder.empty() ? name : localFolder + L"\\" + name;
        const std::wstring entryName = folder.empty() ? name : folder + L"/" + name;
        ZipEntryRecord record;
        const int code = FWZipAdd(localPath, entryName, m_zip, &record);
        if (record.added) {
            m_entries.push_back(ManifestEntry{entryName, record.size, record.sha256, record.modified});
            ++m_totals.files;
            m_totals.bytes += record.size;
        }
        if (code != 0) {
            ++m_totals.failed;
            APP_LOG(LOG_ERROR, "FWZipAdd() failed %d adding %S to %S ", code, localPath.c_str(),
                    entryName.c_str());
            result = 0;
        }
    } while (::FindNextFileW(find.get(), &found));
    return result;
}

}  // namespace WREN
