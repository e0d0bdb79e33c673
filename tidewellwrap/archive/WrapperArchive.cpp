/*
 * Finds files by pattern and packs them into one open zip, keeping the totals, the manifest's
 * entries and what the limits left out. Pack and PackCollection list files through Find, and
 * PackCollection also drops duplicates and applies limits; both hand the rest to AddFiles.
 * AddFiles picks a free entry name, queues each file and drains the queue before it returns, while
 * EntryFinished books the outcomes. m_taken holds the keys of names written or queued, and has to
 * be updated before the next file's name is chosen.
 */
#include "archive/WrapperArchive.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <utility>
#include <vector>

#include "archive/CollectChoice.h"
#include "archive/CollectedFileCheck.h"
#include "foundation/Log.h"
#include "run/StartTime.h"
#include "foundation/UniqueHandle.h"

namespace WREN {

ArchiveMaker::ArchiveMaker(zipFile zip, std::wstring path) : m_zip(zip), m_wsPath(std::move(path)) {
    if (m_zip) m_queue = std::make_unique<ZipEntryQueue>(m_zip);
}

// The result is lost here, so a caller that must know whether the archive closed properly calls
// Close itself first.
ArchiveMaker::~ArchiveMaker() { (void)Close(); }

bool ArchiveMaker::Close() {
    if (!m_zip) return true;
    // The queue was built on m_zip, so it goes before the zip is closed.
    m_queue.reset();
    const int err = zipClose(m_zip, nullptr);
    // Cleared even after an error: a second Close then does nothing and returns true, and Pack
    // returns 0.
    m_zip = nullptr;
    if (err != ZIP_OK) {
        APP_LOG(LOG_ERROR, "Error %d closing archive %S", err, m_wsPath.c_str());
        return false;
    }
    return true;
}

std::wstring EntryKey(const std::wstring& entryName) {
    std::wstring key = entryName;
    // Windows paths ignore case and take either slash, so Logs\a.log and logs/A.LOG both give
    // LOGS/A.LOG and count as one name.
    for (wchar_t& c : key) c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
    return key;
}

// Starts from the folder plus relative, or the bare file name when relative is empty, and widens
// the name only while taken says it is in use. With C:\App\Logs\a.log and no folder or relative,
// it tries a.log, Logs/a.log, App/Logs/a.log, then App/Logs/a.log~2, ~3 and so on.
std::wstring DistinctEntryName(const std::wstring& folder, const std::wstring& localPath,
                               const std::function<bool(const std::wstring&)>& taken, const std::wstring& relative) {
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
    size_t below = 1;  // the parts of localPath that tail already holds
    if (!relative.empty()) {
        tail = relative;
        // A relative of Logs/a.log already holds the last two parts of the path, so the search for
        // more folders starts at the third from the end.
        below = static_cast<size_t>(std::count(relative.begin(), relative.end(), L'/')) + 1;
        // Keeps the unsigned parts.size() - below from wrapping around.
        if (below > parts.size()) below = parts.size();
    }
    std::wstring candidate = prefix + tail;
    // The file's own folders, nearest first, until the name is free.
    for (size_t i = parts.size() - below + 1; taken(candidate) && --i > 0;) {
        const size_t at = i - 1;
        // A parent step or a drive such as C: has no place in an entry name, so the numbering
        // takes over from there.
        if (parts[at] == L".." || parts[at].find(L':') != std::wstring::npos) break;
        tail = parts[at] + L"/" + tail;
        candidate = prefix + tail;
    }
    for (int n = 2; taken(candidate); ++n) candidate = prefix + tail + L"~" + std::to_wstring(n);
    return candidate;
}

std::vector<FoundFile> ArchiveMaker::Find(const std::wstring& pattern) {
    DWORD error = 0;
    size_t skipped = 0;
    std::vector<FoundFile> found = FindCollectFiles(pattern, &ListFolder, &error, &skipped);
    m_totals.skipped += static_cast<uint32_t>(skipped);
    if (found.empty()) {
        // Error 2 when the folder is there and holds no match, as the system's own search says.
        APP_LOG(LOG_TRACE, "Failed %d enumerating %S", static_cast<int>(error ? error : ERROR_FILE_NOT_FOUND),
                PatternForDisplay(pattern).c_str());
        m_unmatched.push_back(PatternForDisplay(pattern));
        m_totals.unmatched = m_unmatched.size();
    }
    return found;
}

int ArchiveMaker::Pack(const std::wstring& pattern, const std::wstring& folder) {
    if (!m_zip) return 0;
    const std::vector<FoundFile> found = Find(pattern);
    return found.empty() ? 0 : AddFiles(found, folder);
}

int ArchiveMaker::PackCollection(const std::vector<std::wstring>& patterns, const std::wstring& folder,
                                 const CollectLimits& limits) {
    if (!m_zip) return 0;
    int result = 1;
    std::vector<FoundFile> found;
    // "Logs/*.log" and "Logs/**/*.log" both find Logs\a.log: one file is one entry, and counts
    // once against the limits.
    std::set<std::wstring> seen;
    for (const std::wstring& pattern : patterns) {
        std::vector<FoundFile> more = Find(pattern);
        // A pattern without a match makes the result 0, but the files of the others are still
        // packed.
        if (more.empty()) result = 0;
        for (FoundFile& file : more)
            if (seen.insert(EntryKey(file.localPath)).second) found.push_back(std::move(file));
    }
    if (!limits.Any() && !m_runCap) return AddFiles(found, folder) ? result : 0;

    std::vector<CollectCandidate> candidates;
    candidates.reserve(found.size());
    // One candidate per file in the same order: verdicts[i] is read below as the verdict on
    // found[i].
    for (const FoundFile& file : found) candidates.push_back(CollectCandidate{file.size, file.modified});
    std::optional<uint64_t> runLeft;
    // The min keeps the unsigned subtraction from wrapping: with a cap of 100 bytes and 120 used,
    // 0 is left.
    if (m_runCap) runLeft = m_runCap->bytes - std::min(m_runBytes, m_runCap->bytes);
    const std::vector<LeftOutBy> verdicts = ChooseCollected(candidates, limits, RunStartUtc(), runLeft);

    const std::string capText = m_runCap ? m_runCap->text : std::string();
    std::vector<FoundFile> kept;
    // One record per limit that left something out, in the order the limits are applied.
    for (LeftOutBy by : {LeftOutBy::NewerThanDays, LeftOutBy::MaxFiles, LeftOutBy::MaxBytes,
                         LeftOutBy::MaxArchiveBytes}) {
        ManifestLeftOut record;
        for (size_t i = 0; i < found.size(); ++i) {
            if (verdicts[i] != by) continue;
            // The name is not made distinct here, since a file left out takes no name in the
            // archive.
            const std::wstring entryName = folder.empty() ? found[i].relative : folder + L"/" + found[i].relative;
            ++record.files;
            record.bytes += found[i].size;
            // The log names as many as the manifest: a folder of a million files must not
            // make a log that outweighs the limit.
            if (record.names.size() < kLeftOutNamesMax) {
                record.names.push_back(entryName);
                APP_LOG(LOG_NOTICE, "Pack() %S left out (%s): %S", found[i].localPath.c_str(),
                        LeftOutReason(by, limits, capText).c_str(), entryName.c_str());
            } else {
                ++record.namesOmitted;
            }
        }
        if (record.files == 0) continue;
        if (record.namesOmitted != 0)
            APP_LOG(LOG_NOTICE, "Pack() %llu more file(s) left out (%s), not named",
                    static_cast<unsigned long long>(record.namesOmitted), LeftOutReason(by, limits, capText).c_str());
        record.limit = LeftOutLimit(by, limits, capText);
        record.reason = LeftOutReason(by, limits, capText);
        m_leftOut.push_back(std::move(record));
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (verdicts[i] != LeftOutBy::Kept) continue;
        // Counted by listed size before packing, so a file that then fails still uses up part of
        // the run's cap.
        m_runBytes += found[i].size;
        kept.push_back(std::move(found[i]));
    }
    return AddFiles(kept, folder, true) ? result : 0;
}

FILETIME ArchiveMaker::RunStartUtc() {
    SYSTEMTIME utc = {};
    FILETIME start = {};
    // The start time is local; file times are UTC.
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &GetStartTime(), &utc) || !::SystemTimeToFileTime(&utc, &start))
        ::GetSystemTimeAsFileTime(&start);
    return start;
}

// bounded hands the queue each file's listed size, the one the limits were counted with; otherwise
// the largest 64-bit value goes in.
int ArchiveMaker::AddFiles(const std::vector<FoundFile>& files, const std::wstring& folder, bool bounded) {
    int result = 1;
    CollectedFileCheck check;
    for (const FoundFile& file : files) {
        const std::wstring& localPath = file.localPath;
        // Two files of one name (from two folders) must not become two entries of one name:
        // extraction would keep only one of them.
        const std::wstring entryName = DistinctEntryName(
            folder, localPath, [this](const std::wstring& candidate) { return m_taken.count(EntryKey(candidate)) != 0; },
            file.relative);
        if (entryName != (folder.empty() ? file.relative : folder + L"/" + file.relative))
            APP_LOG(LOG_NOTICE, "Pack() %S is packed as %S: the name was taken", localPath.c_str(), entryName.c_str());
        // The name is taken at once: the entry is written later, while the next files are read.
        m_taken.insert(EntryKey(entryName));
        // The callbacks hold references to result and check, which is why the queue must be
        // drained before this method returns. The two names are captured by value, as the entry
        // may finish after the loop has moved to the next file.
        const int queued = m_queue->Add(localPath, entryName,
                                        [this, &result, localPath, entryName](int code, const ZipEntryRecord& record) {
                                            EntryFinished(localPath, entryName, code, record);
                                            if (code != 0) result = 0;
                                        },
                                        bounded ? file.size : ~0ull,
                                        [&check](HANDLE opened, const std::wstring& path) {
                                            return check.Accept(opened, path);
                                        });
        if (queued == ZipEntryQueue::kRefused) {
            // A refusal is not a failure: the name is free again, the file counts as skipped and
            // result stays as it was.
            m_taken.erase(EntryKey(entryName));
            ++m_totals.skipped;
        } else if (queued != 0) {
            EntryFinished(localPath, entryName, queued, ZipEntryRecord());
            result = 0;
        }
    }
    // The result covers writing the entries too.
    m_queue->Drain();
    return result;
}

void ArchiveMaker::EntryFinished(const std::wstring& localPath, const std::wstring& entryName, int code,
                                 const ZipEntryRecord& record) {
    // An entry that is added with a non-zero code counts in both files and failed, and the
    // manifest lists it, since it is in the zip.
    if (record.added) {
        m_entries.push_back(ManifestEntry{entryName, record.size, record.sha256, record.modified});
        ++m_totals.files;
        m_totals.bytes += record.size;
    } else {
        // Lets a later file use the name, since no entry carries it.
        m_taken.erase(EntryKey(entryName));
    }
    if (code != 0) {
        ++m_totals.failed;
        APP_LOG(LOG_ERROR, "FWZipAdd() failed %d adding %S to %S ", code, localPath.c_str(), entryName.c_str());
    }
}

}  // namespace WREN
