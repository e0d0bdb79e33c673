/*
 * Ties the lifetime of a system resource to a C++ object. UniqueHandle keeps one value and leaves
 * its type, its empty value and its release call to the traits; the destructor, move assignment
 * and put() all close through reset(), which skips the empty value. The aliases near the end are
 * the names to use, and picking the right one matters: several share the type HANDLE but differ in
 * empty value or release call. ScopeExit does the same job for clean-up that is a callable rather
 * than a handle.
 */
#pragma once
// One owning wrapper for every kind of Win32 handle. A traits struct names the
// handle type, its invalid value and how it is released; the owner is move-only.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <utility>

template <typename Traits>
class UniqueHandle {
public:
    using type = typename Traits::type;

    UniqueHandle() noexcept : m_h(Traits::invalid()) {}
    // Takes ownership of h unchecked. A failed call's result may be passed straight in, provided
    // the traits' empty value is what that call returns on failure.
    explicit UniqueHandle(type h) noexcept : m_h(h) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    // release() leaves the source empty, so its destructor closes nothing and the handle has one
    // owner throughout.
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    // Only lends the handle: the caller must not close it or use it after the owner has gone.
    type get() const noexcept { return m_h; }
    // Compares with the empty value only; it does not ask the system whether the handle is still
    // open.
    bool valid() const noexcept { return m_h != Traits::invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    // For out-parameters: releases the current handle and exposes the slot.
    type* put() noexcept { reset(); return &m_h; }

    // Closes nothing: from here on the caller has to release the returned handle.
    type release() noexcept { type h = m_h; m_h = Traits::invalid(); return h; }
    // h must not be the handle already held, which would be closed and then kept.
    void reset(type h = Traits::invalid()) noexcept {
        if (valid()) Traits::close(m_h);
        m_h = h;
    }

private:
    type m_h;
};

struct KernelHandleTraits {            // processes, threads, jobs, events, mutexes
    using type = HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits {              // CreateFile results
    using type = HANDLE;
    // CreateFile reports failure with INVALID_HANDLE_VALUE, not null. Held under
    // KernelHandleTraits, a failed open would count as valid.
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
struct FindHandleTraits {
    using type = HANDLE;
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    // Search handles need FindClose; CloseHandle is not for them.
    static void close(type h) noexcept { ::FindClose(h); }
};
struct RegKeyTraits {
    using type = HKEY;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::RegCloseKey(h); }
};
struct LocalMemTraits {
    using type = HLOCAL;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::LocalFree(h); }
};

struct GlobalStringTraits {            // strings the system allocates for the caller to GlobalFree
    using type = wchar_t*;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::GlobalFree(h); }
};
// Declare the provider before the hashes and keys made from it: locals are destroyed in reverse
// order, and those objects must be destroyed before their provider is released.
struct CryptProvTraits {
    using type = HCRYPTPROV;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptReleaseContext(h, 0); }
};
struct CryptHashTraits {
    using type = HCRYPTHASH;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptDestroyHash(h); }
};
struct CryptKeyTraits {
    using type = HCRYPTKEY;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptDestroyKey(h); }
};
struct BcryptAlgTraits {               // CNG algorithm providers
    using type = BCRYPT_ALG_HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct BcryptHashTraits {              // CNG hash objects
    using type = BCRYPT_HASH_HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::BCryptDestroyHash(h); }
};
struct BcryptKeyTraits {               // CNG keys, symmetric or public
    using type = BCRYPT_KEY_HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::BCryptDestroyKey(h); }
};
struct CertContextTraits {
    using type = PCCERT_CONTEXT;
    static type invalid() noexcept { return nullptr; }
    // Drops one reference; the context itself lives on while others hold it.
    static void close(type h) noexcept { ::CertFreeCertificateContext(h); }
};
struct CertChainTraits {
    using type = PCCERT_CHAIN_CONTEXT;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::CertFreeCertificateChain(h); }
};
struct ProcessHeapTraits {             // HeapAlloc(GetProcessHeap(), ...) blocks
    using type = void*;
    static type invalid() noexcept { return nullptr; }
    // The block must come from the process heap, as HeapFree needs the heap that allocated it.
    static void close(type p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueFile = UniqueHandle<FileHandleTraits>;
using UniqueFind = UniqueHandle<FindHandleTraits>;
using UniqueRegKey = UniqueHandle<RegKeyTraits>;
using UniqueLocal = UniqueHandle<LocalMemTraits>;
using UniqueGlobalString = UniqueHandle<GlobalStringTraits>;
using UniqueCryptProv = UniqueHandle<CryptProvTraits>;
using UniqueCryptHash = UniqueHandle<CryptHashTraits>;
using UniqueCryptKey = UniqueHandle<CryptKeyTraits>;
using UniqueBcryptAlg = UniqueHandle<BcryptAlgTraits>;
using UniqueBcryptHash = UniqueHandle<BcryptHashTraits>;
using UniqueBcryptKey = UniqueHandle<BcryptKeyTraits>;
using UniqueCertContext = UniqueHandle<CertContextTraits>;
using UniqueCertChain = UniqueHandle<CertChainTraits>;
using UniqueProcessHeapMem = UniqueHandle<ProcessHeapTraits>;

// Runs a callable when the scope ends; for one-off clean-up that has no handle type.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    // Runs on every way out of the scope, an exception included. The callable must not throw,
    // since an exception leaving a destructor ends the program, and whatever it captures by
    // reference must outlive this object.
    ~ScopeExit() { if (m_armed) m_f(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    // Cancels the clean-up for good, as when the work succeeded and its result is to stay; nothing
    // arms it again.
    void dismiss() noexcept { m_armed = false; }
private:
    F m_f;
    bool m_armed = true;
};
