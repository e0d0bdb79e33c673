/*
 * Takes and releases the named mutexes and builds the names that tell one program's lock from
 * another's. The base constructor waits once and records the outcome; the destructor gives back
 * what was won. A step lock's name is upper-cased, flattened and, when too long, hashed, and
 * copies of the tool exclude each other only while they build it identically.
 */
#include "plugin/WerLock.h"

#include <cstdint>

namespace {

constexpr const wchar_t* kStepLockPrefix = L"Global\\QV_FW_WREN_WER_";

uint64_t Fnv1a(const std::wstring& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : text) {
        hash ^= static_cast<uint16_t>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

WerLock::WerLock(const std::wstring& name, DWORD waitMs) : m_mutex(::CreateMutexW(nullptr, FALSE, name.c_str())) {
    if (!m_mutex) {
        m_dwError = ::GetLastError();
        return;
    }
    const DWORD wait = ::WaitForSingleObject(m_mutex.get(), waitMs);
    // An abandoned wait still grants ownership, so it counts as held and must be released like a
    // normal one.
    m_bHeld = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    m_bBusy = wait == WAIT_TIMEOUT;
    if (m_bBusy) m_dwError = WAIT_TIMEOUT;
    if (wait == WAIT_FAILED) m_dwError = ::GetLastError();
}

WerLock::~WerLock() {
    // A mutex belongs to the thread that waited for it, so destroy the lock on the thread that
    // made it.
    if (m_bHeld) ::ReleaseMutex(m_mutex.get());
}

WerStepLock::WerStepLock(const std::wstring& exeName) : WerLock(WerStepLockName(exeName), 0) {}

WerJournalLock::WerJournalLock() : WerLock(kWerJournalLockName, kWerJournalWaitMs) {}

std::wstring FlatProgramName(const std::wstring& exeName) {
    std::wstring flat;
    flat.reserve(exeName.size());
    for (const wchar_t c : exeName) {
        if (c == L'%')
            flat += L"%25";
        else if (c == L'\\')
            flat += L"%5C";
        else
            flat += c;
    }
    return flat;
}

std::wstring ProgramOfFlatName(const std::wstring& flat) {
    std::wstring name;
    name.reserve(flat.size());
    for (size_t i = 0; i < flat.size(); ++i) {
        // Skipping each escape whole keeps decoding exact: "a%5C" flattens to "a%255C", and here
        // %25 gives "%" while "5C" is copied as text.
        if (flat.compare(i, 3, L"%25") == 0) {
            name += L'%';
            i += 2;
        } else if (flat.compare(i, 3, L"%5C") == 0) {
            name += L'\\';
            i += 2;
        } else {
            name += flat[i];
        }
    }
    return name;
}

std::wstring WerStepLockName(const std::wstring& exeName) {
    std::wstring upper = exeName;
    if (!upper.empty()) ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    std::wstring name = kStepLockPrefix + FlatProgramName(upper);
    if (name.size() < MAX_PATH) return name;
    // "%%" never occurs in a flat name, so a hashed name cannot meet a spelled-out one.
    std::wstring hashed = kStepLockPrefix + std::wstring(L"%%");
    const uint64_t hash = Fnv1a(upper);
    // Sixteen hex digits, highest four bits first.
    for (int shift = 60; shift >= 0; shift -= 4) hashed += L"0123456789ABCDEF"[(hash >> shift) & 0xF];
    return hashed;
}
