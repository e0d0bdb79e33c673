#include "identity/Ticket.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "identity/TicketPassPhrase.h"

namespace {

constexpr const wchar_t* kEnhancedProvider = L"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr DWORD kRc4KeyBits128 = 128u << 16;
constexpr DWORD kPlainBytes = 8;
constexpr DWORD kBufferBytes = 16;

// Kept between calls: a failing call hands out the last good ticket again.
struct TicketState {
    SYSTEMTIME lastTime = {};
    uint64_t lastOrigin = 0;
    uint64_t lastTicket = 0;
};

TicketState& State() {
    static TicketState state;
    return state;
}

bool AcquireContext(const wchar_t* provider, UniqueCryptProv& context) {
    if (::CryptAcquireContextW(context.put(), nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return true;
    if (::CryptAcquireContextW(context.put(), nullptr, provider, PROV_RSA_FULL,
                               CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
        return true;
    COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptAcquireContext!", ::GetLastError());
    return false;
}

// Encrypts the current UTC time into state.lastTicket; every failure is logged here.
void EncryptNow(TicketState& state, const UniqueCryptProv& context, UniqueCryptHash& hash, UniqueCryptKey& key) {
    COMMON_LOG(LOG_TRACE, "TICKET:A cryptographic provider has been acquired.");
    if (!::CryptCreateHash(context.get(), CALG_MD5, 0, 0, hash.put())) {
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptCreateHash!", ::GetLastError());
        return;
    }
    COMMON_LOG(LOG_TRACE, "TICKET:A hash object has been created.");
    if (!::CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(kTicketPassPhrase),
                         static_cast<DWORD>(kTicketHashedBytes), 0)) {
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptHashData.", ::GetLastError());
        return;
    }
    COMMON_LOG(LOG_TRACE, "TICKET:The password has been added to the hash.");
    if (!::CryptDeriveKey(context.get(), CALG_RC4, hash.get(), kRc4KeyBits128, key.put())) {
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDeriveKey!", ::GetLastError());
        return;
    }
    COMMON_LOG(LOG_TRACE, "TICKET:An encryption key is derived from the password hash.");
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kBufferBytes]());
    if (!buffer) {
        COMMON_LOG(LOG_ERROR, "TICKET:Out of memory.");
        return;
    }
    COMMON_LOG(LOG_TRACE, "TICKET:Memory has been allocated for the buffer.");

    ::GetSystemTime(&state.lastTime);
    FILETIME now = {};
    ::SystemTimeToFileTime(&state.lastTime, &now);
    state.lastOrigin = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    std::memcpy(buffer.get(), &now, kPlainBytes);

    DWORD length = kPlainBytes;
    if (!::CryptEncrypt(key.get(), 0, TRUE, 0, buffer.get(), &length, kBufferBytes)) {
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptEncrypt.", ::GetLastError());
        return;
    }
    if (length != kPlainBytes) {
        COMMON_LOG(LOG_ERROR, "Inconsistent encrypted block size(%lu bytes)", length);
        return;
    }
    uint64_t ticket = 0;
    std::memcpy(&ticket, buffer.get(), kPlainBytes);
    state.lastTicket = ticket;
}

}  // namespace

uint64_t MakeTicketWithProvider(const wchar_t* provider) {
    TicketState& state = State();
    UniqueCryptProv context;
    UniqueCryptHash hash;
    UniqueCryptKey key;
    if (AcquireContext(provider, context)) EncryptNow(state, context, hash, key);

    // Released in a fixed order, each failure logged; the owners cover nothing further.
    if (hash && !::CryptDestroyHash(hash.release()))
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDestroyHash.", ::GetLastError());
    if (key && !::CryptDestroyKey(key.release()))
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDestroyKey!", ::GetLastError());
    if (context && !::CryptReleaseContext(context.release(), 0))
        COMMON_LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptReleaseContext!", ::GetLastError());

    COMMON_LOG(LOG_TRACE, "TICKET:Origin %8X %8X", static_cast<unsigned>(state.lastOrigin >> 32),
               static_cast<unsigned>(state.lastOrigin & 0xFFFFFFFFu));
    return state.lastTicket;
}

uint64_t MakeTicket() { return MakeTicketWithProvider(kEnhancedProvider); }

std::wstring FormatTicketText(uint64_t ticket) {
    wchar_t text[24] = {};
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L" %X %X", static_cast<unsigned>(ticket >> 32),
                  static_cast<unsigned>(ticket & 0xFFFFFFFFu));
    return text;
}
