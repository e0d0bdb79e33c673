// The scanner's launch ticket, decrypted here with a plain RC4 over the MD5 of the pass phrase.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "identity/Ticket.h"
#include "identity/TicketPassPhrase.h"
#include "support/Fixtures.h"
#include "support/LogText.h"

namespace {

std::array<uint8_t, 16> Md5(const void* data, DWORD size) {
    std::array<uint8_t, 16> digest = {};
    HCRYPTPROV context = 0;
    HCRYPTHASH hash = 0;
    DWORD length = 16;
    EXPECT_TRUE(::CryptAcquireContextW(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(::CryptCreateHash(context, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(::CryptHashData(hash, static_cast<const BYTE*>(data), size, 0));
    EXPECT_TRUE(::CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0));
    ::CryptDestroyHash(hash);
    ::CryptReleaseContext(context, 0);
    return digest;
}

// RC4 as published; no CryptoAPI involved.
uint64_t Rc4(const std::array<uint8_t, 16>& key, uint64_t value) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    for (int n = 0, i = 0, j = 0; n < 8; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        bytes[n] ^= s[(s[i] + s[j]) & 0xFF];
    }
    std::memcpy(&value, bytes, 8);
    return value;
}

int64_t NowUtc() {
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

TEST(TicketTest, DecryptsToTheCurrentUtcTimeAndEveryCallGivesANewOne) {
    LogCapture log;
    // The key hashes the phrase's length in characters as bytes of its UTF-16 form.
    const auto key = Md5(kTicketPassPhrase, static_cast<DWORD>(kTicketHashedBytes));
    const uint64_t first = MakeTicket();
    ::Sleep(20);
    const uint64_t second = MakeTicket();
    ASSERT_NE(first, 0u);
    EXPECT_NE(first, second);

    const int64_t plainFirst = static_cast<int64_t>(Rc4(key, first));
    const int64_t plainSecond = static_cast<int64_t>(Rc4(key, second));
    EXPECT_LT(std::llabs(NowUtc() - plainFirst), 5LL * 10000000) << plainFirst;
    EXPECT_GE(plainSecond - plainFirst, 20LL * 10000 - 20000);  // 20 ms apart, at millisecond precision

    const std::string text = log.Text();
    for (const char* line : {"[.] TICKET:A cryptographic provider has been acquired.",
                             "[.] TICKET:A hash object has been created.",
                             "[.] TICKET:The password has been added to the hash.",
                             "[.] TICKET:An encryption key is derived from the password hash.",
                             "[.] TICKET:Memory has been allocated for the buffer."})
        EXPECT_EQ(CountLines(log, line), 2u) << line << "\n" << text;
    char origin[64];
    std::snprintf(origin, sizeof(origin), "TICKET:Origin %8X %8X", static_cast<unsigned>(plainSecond >> 32),
                  static_cast<unsigned>(plainSecond & 0xFFFFFFFF));
    EXPECT_TRUE(Logged(log, origin)) << origin << "\n" << text;
    EXPECT_FALSE(Logged(log, "[*]")) << text;
}

TEST(TicketTest, AFailedCallGivesTheLastGoodTicketAgain) {
    LogCapture log;
    const uint64_t good = MakeTicket();
    ASSERT_NE(good, 0u);
    EXPECT_EQ(MakeTicketWithProvider(L"No Such Cryptographic Provider"), good);
    EXPECT_TRUE(Logged(log, "[*] TICKET:Error(")) << log.Text();
    EXPECT_TRUE(Logged(log, "during CryptAcquireContext!")) << log.Text();
}

TEST(TicketTest, TextIsHighThenLowInUpperCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(FormatTicketText(0), L" 0 0");
    EXPECT_EQ(FormatTicketText(0x0000000A000000FFull), L" A FF");
    EXPECT_EQ(FormatTicketText(0xFFFFFFFFFFFFFFFFull), L" FFFFFFFF FFFFFFFF");
    EXPECT_EQ(FormatTicketText(0x00ABCDEF01234567ull), L" ABCDEF 1234567");
}

}  // namespace
