/*
 * An exclusion interface, its implementation over a Win32 critical section, and a guard that locks
 * on construction and unlocks on destruction, so an early return releases the lock too.
 */
#pragma once
#include <windows.h>

class CLock {
public:
    virtual ~CLock() = default;
    virtual int Lock() = 0;
    virtual int Unlock() = 0;
};

class CCriticalSectionLock : public CLock {
public:
    CCriticalSectionLock() { ::InitializeCriticalSection(&m_cs); }
    ~CCriticalSectionLock() override { ::DeleteCriticalSection(&m_cs); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

    int Lock() override { ::EnterCriticalSection(&m_cs); return 0; }
    int Unlock() override { ::LeaveCriticalSection(&m_cs); return 0; }

private:
    CRITICAL_SECTION m_cs;
};

class LockGuard {
public:
    explicit LockGuard(CLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~LockGuard() { m_lock.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
private:
    /* A reference, not a copy: the lock must outlive the guard. */
    CLock& m_lock;
};
