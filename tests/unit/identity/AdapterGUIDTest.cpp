// The adapter-derived GUID: which adapter gives the seed, and the text made from it. The
// expected GUIDs were computed independently with Python's hashlib:
//   mixed = (seed & 0xFFFFFFFFFFFFFFFF) ^ mask; d = sha1(mixed.to_bytes(8, "little")).digest()
//   "%08X-%04X-%04X-%04X-%04X%08X" % (le32(d[0:4]), d[4], d[6], d[8], d[10], le32(d[12:16]))
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/GetGUIDInternal.h"
#include "support/LogText.h"

namespace {

// Checks the two halves of the adapter GUID apart from each other: FormatAdapterGUID must turn
// fixed seeds and masks into known texts, and PickAdapterSeed must choose the right 64-bit seed
// from adapter lists built in memory. Adapter makes the list entries and SeedOf works out the
// expected number from the same kind of address bytes, so a row can state its answer as an
// address.
struct FormatCase {
    int64_t seed;
    uint32_t mask;
    const char* expected;
};

const FormatCase kFormatCases[] = {
    {0x01000000FC02LL, 0x5A17C3E9u, "411D82FA-0081-0022-0005-000D55B34678"},
    {-1, 0u, "8A3E67BE-0056-00A9-00C1-0050C1016786"},
    {0x665544332211LL, 0xFFFFFFFFu, "B2B669C6-008A-00BB-00BC-00B0C2B03941"},
    {0x665544332211LL, 0u, "D174B4E0-0016-006F-007B-00B91E95778B"},
};

// The mask has 32 bits and so changes the low half of the seed alone: 0x01000000FC02 with
// 0x5A17C3E9 gives 0x01005A173FEB before hashing.
TEST(FormatAdapterGUID, MatchesAnIndependentSha1OfTheMaskedSeed) {
    for (const FormatCase& c : kFormatCases) {
        char guid[kGUIDTextSize];
        // The filling leaves no zero byte behind, so the comparison holds only if the function
        // writes its own terminator.
        std::memset(guid, '#', sizeof(guid));
        ASSERT_TRUE(FormatAdapterGUID(c.seed, c.mask, guid));
        EXPECT_STREQ(guid, c.expected) << "seed " << c.seed << " mask " << c.mask;
        // One byte per middle group: each of them starts with "00".
        const std::string text = guid;
        for (size_t at : {9u, 14u, 19u, 24u}) EXPECT_EQ(text.substr(at, 2), "00") << text;
    }
}

// The copy length is that of the given address, which therefore must not exceed the eight-byte
// field.
AdapterCandidate Adapter(UINT type, std::vector<uint8_t> address, const char* ip) {
    AdapterCandidate a;
    a.type = type;
    std::memcpy(a.address, address.data(), address.size());
    a.firstIpAddress = ip;
    return a;
}

// Reads the bytes as a little-endian number, last byte first: 00 11 22 33 44 01 becomes
// 0x014433221100. An empty address gives 0.
int64_t SeedOf(std::vector<uint8_t> address) {
    uint64_t v = 0;
    for (size_t i = address.size(); i-- > 0;) v = (v << 8) | address[i];
    return static_cast<int64_t>(v);
}

constexpr UINT kEthernet = 6, kPpp = 23, kWireless = 71, kLoopback = 24, kTokenRing = 9;

struct PickCase {
    const char* name;
    std::vector<AdapterCandidate> adapters;
    // 0 means that no adapter was usable.
    int64_t expected;
};

TEST(PickAdapterSeed, PrefersAddressedThenTypeThenSmallestSeed) {
    // The two differ in the last byte, which weighs most: 0x014433221100 against 0x994433221100.
    // In the first three rows the expected adapter has the larger seed, so a plain search for the
    // smallest would fail.
    const std::vector<uint8_t> low = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    const std::vector<uint8_t> high = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
    const std::vector<uint8_t> vmnet = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};
    const PickCase cases[] = {
        {"addressed Ethernet beats addressed wireless with a smaller seed",
         {Adapter(kWireless, low, "192.168.1.5"), Adapter(kEthernet, high, "10.0.0.2")}, SeedOf(high)},
        {"Ethernet without an address loses to wireless with one",
         {Adapter(kEthernet, low, "0.0.0.0"), Adapter(kWireless, high, "192.168.1.5")}, SeedOf(high)},
        {"PPP ranks between Ethernet and wireless",
         {Adapter(kWireless, low, "10.1.1.1"), Adapter(kPpp, high, "10.2.2.2")}, SeedOf(high)},
        {"smallest seed of the preferred type, whatever the order",
         {Adapter(kEthernet, high, "10.0.0.2"), Adapter(kEthernet, low, "10.0.0.3")}, SeedOf(low)},
        {"seeds compare as signed numbers",
         {Adapter(kEthernet, {1, 2, 3, 4, 5, 6, 7, 0x80}, "10.0.0.2"), Adapter(kEthernet, low, "10.0.0.3")},
         SeedOf({1, 2, 3, 4, 5, 6, 7, 0x80})},
        {"all eight bytes of the address field count",
         {Adapter(kEthernet, {0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0xAA, 0x00}, "10.0.0.2")},
         SeedOf({0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0xAA, 0x00})},
        {"only unaddressed adapters: the preferred type among them",
         {Adapter(kWireless, low, "0.0.0.0"), Adapter(kEthernet, high, "0.0.0.0")}, SeedOf(high)},
        {"an all-zero address in the addressed set falls back to the unaddressed set",
         {Adapter(kEthernet, {0, 0, 0, 0, 0, 0}, "10.0.0.2"), Adapter(kWireless, high, "0.0.0.0")},
         SeedOf(high)},
        {"VMware host-side adapters and loopback give nothing",
         {Adapter(kEthernet, vmnet, "192.168.56.1"), Adapter(kLoopback, low, "127.0.0.1")}, 0},
        {"types outside the table give nothing", {Adapter(kTokenRing, low, "10.0.0.2")}, 0},
        {"no adapters", {}, 0},
    };
    for (const PickCase& c : cases) EXPECT_EQ(PickAdapterSeed(c.adapters), c.expected) << c.name;
}

TEST(PickAdapterSeed, LogsEverySeedAndWhyAnAdapterWasLeftOut) {
    LogCapture log;
    (void)PickAdapterSeed({Adapter(kEthernet, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}, "192.168.56.1"),
                           Adapter(kLoopback, {0x02, 0, 0, 0, 0, 1}, "127.0.0.1")});
    // The seed prints from the last address byte to the first, 00 50 56 C0 00 08 as 0800C0565000,
    // and is logged even for an adapter that is then left out.
    EXPECT_TRUE(Logged(log, "GETGUID:seed 0800C0565000[")) << log.Text();
    EXPECT_TRUE(Logged(log, "GETGUID:Dispose; virtual interface(addr=0800C0565000)[")) << log.Text();
    EXPECT_TRUE(Logged(log, "GETGUID:non-supported type(24)[")) << log.Text();
}

}  // namespace
