// Sealing the archive: the envelope's layout around a streamed ciphertext, the serial number
// as CryptoAPI keeps it, where a SealTo path may point, and what a failed seal leaves behind.
// (Opening envelopes with a private key is the end-to-end tests' part, through openssl.)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run/ResultCode.h"
#include "seal/DerWriter.h"
#include "seal/Seal.h"
#include "support/TempDir.h"

namespace {

// Throw-away certificates, public parts only.
const char kTeamRsa2048[] =   // CN=team, serial 0x80F1 (its top bit set)
    "-----BEGIN CERTIFICATE-----\n"
    "MIIC7jCCAdagAwIBAgIDAIDxMA0GCSqGSIb3DQEBCwUAMA8xDTALBgNVBAMMBHRl\n"
    "YW0wHhcNMjYxMjE2MTY0MDQxWhcNMzYxMjEzMTY0MDQxWjAPMQ0wCwYDVQQDDAR0\n"
    "ZWFtMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwys6m3qlivKU3L+j\n"
    "1OGMeRDplnFWNmfZ362NIDoIMVfimDHxs0ahTzcs0YWZQ2j4WV/oC62M0V8cz0jc\n"
    "sjW9jw47TEYmIymQ7Y+MBMIxaXTvTlI2vS0lwnabjgTWa7oQczM3AoXLBiC8CvZX\n"
    "lFP9eT1ZMTGK/l7Smd2HMjlz/kuzRmHSHeC6tduQbI01DEm97IQst6o3HVIWm8Hf\n"
    "YnnNHq3uhjflw63SuAzzX2N7CSofIgX2nbbvcCw2lz21nyLx4WtB97PtAihso/HO\n"
    "lF65XEfXqngty898AVvJhkONj3HqfUnJjyMxurCbBCfDvA5wekPpQGqAuE5RiOM+\n"
    "QKZclQIDAQABo1MwUTAdBgNVHQ4EFgQUXsQPmt9ZuQ0m/P+djCCpCltokhAwHwYD\n"
    "VR0jBBgwFoAUXsQPmt9ZuQ0m/P+djCCpCltokhAwDwYDVR0TAQH/BAUwAwEB/zAN\n"
    "BgkqhkiG9w0BAQsFAAOCAQEABEIoRfI3dmlBJ1o6FMxfM+74+hHWeyo+K5qs+9Mo\n"
    "icAWIN8kpEQarrHMfxWk0haI/vzFJR42hqp61JTDStg6Twr/RtG3uE4YCj+AL887\n"
    "kod3sFDzuB4G6+GsQaNzL3b5xsbUZGZH8Ma/OsIjuFsxxpy6JdCA4naCONcPpcuy\n"
    "+u55IvhKLxWInOfUICfs4au3Ls/XuW1/roY82mJz+ozTqwnUY6MXlCgg+kiMw3DA\n"
    "TfhvjXUQjfrzpWpeRf8fvuOk0H/iCS5wtZl+TmwVtceZP4ci9bgFUL495eHoSAVf\n"
    "BAZLM/Gc7tT1ao4fsCCDMtShx0Bmg0wSW6Ou186J1deLaw==\n"
    "-----END CERTIFICATE-----\n";
// SealArchive refuses this one for its key size: the case "1024 bits" expects a message that names
// 1024 and the minimum of 2048.
const char kSmallRsa1024[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICEDCCAXmgAwIBAgIUfgYevAzCpvRNgoa5cXZWHHAIQJ0wDQYJKoZIhvcNAQEL\n"
    "BQAwGjEYMBYGA1UEAwwPc21hbGwtcmVjaXBpZW50MB4XDTI2MTIxNjE2NDAzOVoX\n"
    "DTM2MTIxMzE2NDAzOVowGjEYMBYGA1UEAwwPc21hbGwtcmVjaXBpZW50MIGfMA0G\n"
    "CSqGSIb3DQEBAQUAA4GNADCBiQKBgQDBU9p/a/inRR0wPGy9wvK5lJnEeB+GjL22\n"
    "V1PVpQmvS2Ce9z2AL7UuW8KwaRrQWRaZmC80pvhwu+OI5rw7corY4h3k1Gyn+bxD\n"
    "MPM88sbpvObYMo5hss76nNPsi5skI/nS86Tkal+GR3h9VDbRVQywPJf+4IBaRWex\n"
    "dS3TEEp0MwIDAQABo1MwUTAdBgNVHQ4EFgQUjh6MOCAtL+AUK/jUDcnw4Y6nuPEw\n"
    "HwYDVR0jBBgwFoAUjh6MOCAtL+AUK/jUDcnw4Y6nuPEwDwYDVR0TAQH/BAUwAwEB\n"
    "/zANBgkqhkiG9w0BAQsFAAOBgQB9rV0ir6QGxUt3PyS3dWqrtV8t0xQ5DGvsH8jS\n"
    "W51vI7ivoNfHxuO/2vFMAadWRvMCHMD5VuiMqRDqOE48Pm844IVtbjyvGI9rtTYZ\n"
    "lTpOiDJ1HoXUrb5+GHTy+2dvJ5kmsIum2bnVddH3xsqJ2U/bHXNQ9dHK2MJoINmV\n"
    "7P43ZQ==\n"
    "-----END CERTIFICATE-----\n";
// Its key algorithm is 1.2.840.10045.2.1, so the refusal comes from the kind of key. The test
// lists it after a good RSA certificate, to show that one unusable recipient is enough to refuse
// the whole seal.
const char kEcP256[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgzCCASmgAwIBAgIUTBF/iUnShWkGce25gr5YCDlC2lMwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMZWMtcmVjaXBpZW50MB4XDTI2MTIxNjE2NDAzOVoXDTM2MTIx\n"
    "MzE2NDAzOVowFzEVMBMGA1UEAwwMZWMtcmVjaXBpZW50MFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEByhxdpi8aeBZMFel0oF4pjxLy2TSvDaY68bTSyDHIDeKTOII\n"
    "QOfVPj90OShM9N6fggjcAmvEacHFcTVGX3ip1aNTMFEwHQYDVR0OBBYEFFo+OEMN\n"
    "BuwXjcaPElMk60m+rtyOMB8GA1UdIwQYMBaAFFo+OEMNBuwXjcaPElMk60m+rtyO\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIge8KHP5aQGcl7X2uo\n"
    "hPgmvtP29A4MlH0MKlYImDw30jQCIQDfwQ7XVcUrEasy3nSxAs+R5Gur7kXdM+Ab\n"
    "TNUyZjXDKQ==\n"
    "-----END CERTIFICATE-----\n";

const char kNegativeSerialRsa2048[] =   // CN=negative, serial -5 (DER INTEGER FB)
    "-----BEGIN CERTIFICATE-----\n"
    "MIIC9DCCAdygAwIBAgIB+zANBgkqhkiG9w0BAQsFADATMREwDwYDVQQDDAhuZWdh\n"
    "dGl2ZTAeFw0yNjEyMTYyMjI0MjVaFw0zNjEyMTMyMjI0MjVaMBMxETAPBgNVBAMM\n"
    "CG5lZ2F0aXZlMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAp/YzG3aT\n"
    "6FlEvNJAWkmpkSyRUk5VLqSXwo9bojxpq88tXoRLbEtSC1y9fwCIp2otTBlHYCoZ\n"
    "64LYUWETcy72uuWKhdDMcng288WtkiF58lahF/NEkWwdk1QGoA+sbDcEl9917Uny\n"
    "+zYVKYLivFz3VOEQfar/9gB8XxvVyd79t7X4OBsLa9ycNDZHIpw26CQLFhDJv8u0\n"
    "ekWu1ZASPWq7wA4bs/M/8tWiwywM/9k9XN+cjKCA+Jtqj4Z/VQSKy0mTV7wM+wiX\n"
    "rebGtHmbbjP5dX1VMMt0NFWE/r78/iVBQhAW7gvlg4oRI0i3meT9ERAkeng3xsWT\n"
    "vJUCKDrf4/kdyQIDAQABo1MwUTAdBgNVHQ4EFgQUI9RhJUbKcWk5ksqRPI9v5mjh\n"
    "jE0wHwYDVR0jBBgwFoAUI9RhJUbKcWk5ksqRPI9v5mjhjE0wDwYDVR0TAQH/BAUw\n"
    "AwEB/zANBgkqhkiG9w0BAQsFAAOCAQEASIlwQza/ctI9MigoLEhRA7PGb95147/B\n"
    "4b56nWE0OOzgL3KeY7cWBSUAiRdyILGg9vPIOAbrnzSb/6/KiveuIWGv9Nd2o5tJ\n"
    "7i/kWWqqZtXuwVgYhLU82x000mdxHCt98K4VCniUIGW53wiI3ftTCb2jYgkC1aWA\n"
    "i20u/aycu8h2lFf3OUE05lWaisb5YWqRI3W0uyZZQh8abPqIhlJQTAa3L7nns7+E\n"
    "POa/5Sxc/WSoBVy79z19j2QNfjvoH7f3IfqWE5yQq5I6co2jDsBTx1yqCMIpnAgd\n"
    "omiPCFKraa+zaorY/1cckgXFfVH82r3yxImlSdTPQUj+XvIN2CBCEw==\n"
    "-----END CERTIFICATE-----\n";
const char kRsaPss2048[] =   // CN=pss, key algorithm id-RSASSA-PSS
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDZTCCAhigAwIBAgIUNZlwOKu158DmA65uNoK14Naa1WwwQgYJKoZIhvcNAQEK\n"
    "MDWgDzANBglghkgBZQMEAgEFAKEcMBoGCSqGSIb3DQEBCDANBglghkgBZQMEAgEF\n"
    "AKIEAgIA3jAOMQwwCgYDVQQDDANwc3MwHhcNMjYxMjE2MjIyNDI2WhcNMzYxMjEz\n"
    "MjIyNDI2WjAOMQwwCgYDVQQDDANwc3MwggEgMAsGCSqGSIb3DQEBCgOCAQ8AMIIB\n"
    "CgKCAQEAj6dHWQeNb7Usxesv+Sa0hEBrB59BWqkWqduzLiWpA7WPvf2fyR4ddsfS\n"
    "4QE8iiYsb9UVOpoTbdr0Nj31uLv+n2eMqzg3Ngx65j5urhIuKBeQYsKhJ5n1NUCT\n"
    "yeraoA3BRmoPVeEIJTfxhka0oANkwZMEw6ngS0UEUcrP5syQAiRGEgL3leW0NAkj\n"
    "7a3zzoLyIv+/M4ME/hCExUXM3lkzuI1lE5IlhLdzeNEMh2M2oXCjq6rnSDSUZq6D\n"
    "J/7ITaejo2glWJ4cW0CY9LYDDwn8evRDyoqHwde8Zly0hpe7ETcYwQv+/cn7GgL8\n"
    "uTWziLmL1JrWVKeKJ5CSPbJMjJ9wtQIDAQABo1MwUTAdBgNVHQ4EFgQUtoQd34yg\n"
    "/xatxzXfKVBRZoKdgwcwHwYDVR0jBBgwFoAUtoQd34yg/xatxzXfKVBRZoKdgwcw\n"
    "DwYDVR0TAQH/BAUwAwEB/zBCBgkqhkiG9w0BAQowNaAPMA0GCWCGSAFlAwQCAQUA\n"
    "oRwwGgYJKoZIhvcNAQEIMA0GCWCGSAFlAwQCAQUAogQCAgDeA4IBAQBgh/rE/Rim\n"
    "HtO56WyeC4ImjSjkb5UltNzw0Hcnqhwp0zZf+hA7+3pqNjeyvTlt9NSGXcXUDXm7\n"
    "HIIWtW0Txb+alq1hfMPYVQo+TpPVtZg2u8Ec11ZKK/oZzclOxmcLaCixvXNYuMBs\n"
    "hKvKxqxYNc4P/ruzAv30AB66ivcVwK99vFeYVs5jSfPLKQ2Nxjnwblat5Fh2HKCH\n"
    "Zyend576XM4TASrpl283mBNrRNeTZoS19Yt+OdMXoZK5tIKBMCmAnUJR76zPMuSD\n"
    "4TQxzI2TDUML7D/Lg1DVDgCDzm4gOG9n1IkJRbP0YEoeB4hMPoDV3rruGa76m1Lm\n"
    "xm/fZDs3vTW8\n"
    "-----END CERTIFICATE-----\n";

// One element read back: tag, where its content starts, and its announced content length.
struct Tlv {
    uint8_t tag = 0;
    // Counted from the start of the string that was read, not from the element, so it can be
    // passed straight back to ReadTlv to step into a constructed element.
    size_t content = 0;
    uint64_t length = 0;
    // Offset of the first octet after the element, where the next sibling starts. It may lie
    // beyond the end of the string, because a prefix announces ciphertext that it does not hold.
    size_t End() const { return content + static_cast<size_t>(length); }
};

// Reads the one-octet tag and the length at offset at, and accepts only lengths that DER allows.
// It does not check that the content is present: EnvelopePrefix returns headers whose content
// follows later, and callers compare End() with the total they expect. After a false return tlv
// may be partly filled and must not be used.
bool ReadTlv(const std::string& bytes, size_t at, Tlv& tlv) {
    if (at + 2 > bytes.size()) return false;
    tlv.tag = static_cast<uint8_t>(bytes[at]);
    // The cast matters where char is signed: 0x82 would otherwise be negative and pass the short
    // form test below.
    const uint8_t first = static_cast<uint8_t>(bytes[at + 1]);
    size_t pos = at + 2;
    if (first < 0x80) {
        tlv.length = first;
    } else {
        // In the long form the low seven bits say how many length octets follow: 82 01 2C has two,
        // and 0x01 << 8 | 0x2C gives 300.
        const unsigned count = first & 0x7F;
        // A count of 0 is the indefinite form, which DER forbids, and more than 8 octets would not
        // fit into the 64-bit length. The last test keeps the loop below from reading past the end
        // of the string.
        if (count == 0 || count > 8 || pos + count > bytes.size()) return false;
        // DER wants the shortest form. A leading zero octet could be dropped, and a single octet
        // below 0x80 belongs in the short form: 81 7F must be written as 7F.
        if (bytes[pos] == '\0' || (count == 1 && static_cast<uint8_t>(bytes[pos]) < 0x80)) return false;  // not minimal
        tlv.length = 0;
        for (unsigned i = 0; i < count; ++i) tlv.length = tlv.length << 8 | static_cast<uint8_t>(bytes[pos++]);
    }
    tlv.content = pos;
    return true;
}

// Takes ints so that octets from 0x80 up need no cast in the lists, and keeps zero octets, at
// which a string built from a plain literal would end.
std::string Bytes(std::initializer_list<int> octets) {
    std::string bytes;
    for (int octet : octets) bytes += static_cast<char>(octet);
    return bytes;
}

// The padding adds 1 to 16 octets, so a full block still grows: 15 becomes 16, but 16 becomes 32.
// The last case lies above 32 bits and would show a length cut to that width.
TEST(SealedContentLength, AlwaysPadsToTheNextBlock) {
    const struct {
        uint64_t plain, sealed;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {kSealPieceBytes, kSealPieceBytes + 16},
                 {kSealPieceBytes - 1, kSealPieceBytes}, {0x100000000ull, 0x100000010ull}};
    for (const auto& c : cases) EXPECT_EQ(SealedContentLength(c.plain), c.sealed) << c.plain;
}

// The input has the least significant octet first, while DER writes the most significant first. F1
// 80 turns into 80 F1, whose top bit would make it negative, so a zero octet goes in front and the
// length becomes 3.
TEST(SerialNumberInteger, ReversesCryptoApiOrderAndKeepsThePositiveSign) {
    const unsigned char highBit[] = {0xF1, 0x80};            // 0x80F1
    EXPECT_EQ(SerialNumberInteger(highBit, 2), Bytes({0x02, 0x03, 0x00, 0x80, 0xF1}));
    // Reversed, this already starts with a zero octet. The result must equal the one above, with
    // no second zero added.
    const unsigned char keptSign[] = {0xF1, 0x80, 0x00};     // the sign octet kept by the decoder
    EXPECT_EQ(SerialNumberInteger(keptSign, 3), Bytes({0x02, 0x03, 0x00, 0x80, 0xF1}));
    const unsigned char small[] = {0x05};
    EXPECT_EQ(SerialNumberInteger(small, 1), Bytes({0x02, 0x01, 0x05}));
    const unsigned char order[] = {0x01, 0x02, 0x03};         // least significant first
    EXPECT_EQ(SerialNumberInteger(order, 3), Bytes({0x02, 0x03, 0x03, 0x02, 0x01}));
}

// The sign is the top bit of the last octet, since the order is least significant first. The other
// octets have no say: F1 80 00 holds two octets with the top bit set and is still positive.
TEST(IsNegativeSerial, ReadsTheSignOfTheMostSignificantOctet) {
    const unsigned char minusFive[] = {0xFB};
    EXPECT_TRUE(IsNegativeSerial(minusFive, 1));
    const unsigned char minusLarge[] = {0x01, 0x00, 0x80};    // 0x800001 as a DER INTEGER: negative
    EXPECT_TRUE(IsNegativeSerial(minusLarge, 3));
    const unsigned char keptSign[] = {0xF1, 0x80, 0x00};      // 0x80F1 with its sign octet: positive
    EXPECT_FALSE(IsNegativeSerial(keptSign, 3));
    const unsigned char seven[] = {0x07};
    EXPECT_FALSE(IsNegativeSerial(seven, 1));
    // With no octets there is no last one to look at, so the length has to be tested before the
    // pointer is used.
    EXPECT_FALSE(IsNegativeSerial(nullptr, 0));
}

// An empty result means the key is accepted. Any other result is the end of a sentence that
// SealArchive puts after the file name, as the expected text "pss.pem holds an RSA-PSS key" in the
// refusal test shows. Identifiers without a name of their own fall into the general wording of the
// last case.
TEST(RecipientKeyRefusal, NamesTheKeyThatIsNotRsaEncryption) {
    EXPECT_EQ(RecipientKeyRefusal("1.2.840.113549.1.1.1"), "");
    EXPECT_EQ(RecipientKeyRefusal("1.2.840.113549.1.1.10"),
              "holds an RSA-PSS key (1.2.840.113549.1.1.10); use an rsaEncryption certificate");
    EXPECT_EQ(RecipientKeyRefusal("1.2.840.10045.2.1"), "holds an EC key (1.2.840.10045.2.1), not RSA");
    EXPECT_EQ(RecipientKeyRefusal("1.3.101.112"), "holds an Ed25519 key (1.3.101.112), not RSA");
    EXPECT_EQ(RecipientKeyRefusal("1.2.3.4"), "holds no RSA key (key algorithm 1.2.3.4)");
}

// Accepted settings are joined to the root with every slash turned into a backslash. What counts
// is the whole path component: ".." is refused wherever it stands, while "a..b" is an ordinary
// name. Empty components, a colon, a leading slash and device names are refused too. A device name
// counts even with an extension, so NUL.pem is refused, but CONSOLE.pem merely begins like one and
// passes.
TEST(SealCertificatePath, StaysInsideThePayload) {
    const std::wstring root = L"QuillVaren WrenfieldSafeguard";
    const struct {
        const wchar_t* setting;
        const wchar_t* path;  // null: refused
    } cases[] = {
        {L"team.pem", L"QuillVaren WrenfieldSafeguard\\team.pem"},
        {L"FW_WREN/keys/team.crt", L"QuillVaren WrenfieldSafeguard\\FW_WREN\\keys\\team.crt"},
        {L"FW_WREN\\team.der", L"QuillVaren WrenfieldSafeguard\\FW_WREN\\team.der"},
        {L"a..b/team.pem", L"QuillVaren WrenfieldSafeguard\\a..b\\team.pem"},
        {L"", nullptr},
        {L"..\\team.pem", nullptr},
        {L"FW_WREN/../../team.pem", nullptr},
        {L"C:\\keys\\team.pem", nullptr},
        {L"\\\\server\\share\\team.pem", nullptr},
        {L"/team.pem", nullptr},
        {L"team.pem:stream", nullptr},
        {L"FW_WREN//team.pem", nullptr},
        {L"FW_WREN/", nullptr},
        // A device is no file of the payload, whatever folder it seems to lie in.
        {L"CON", nullptr},
        {L"FW_WREN/conin$", nullptr},
        {L"CONOUT$.pem", nullptr},
        {L"keys/NUL.pem", nullptr},
        {L"COM\u00b9.pem", nullptr},
        {L"CONSOLE.pem", L"QuillVaren WrenfieldSafeguard\\CONSOLE.pem"},
    };
    for (const auto& c : cases) {
        // A marker value, to prove that a refusal leaves the caller's string as it was.
        std::wstring path = L"unchanged";
        const bool accepted = SealCertificatePath(root, c.setting, path);
        EXPECT_EQ(accepted, c.path != nullptr) << c.setting;
        EXPECT_EQ(path, c.path ? c.path : L"unchanged") << c.setting;
    }
}

// The lengths of every enclosing element must count the ciphertext that follows the prefix, in
// every size class of the length octets.
TEST(EnvelopePrefix, EveryLengthCountsTheCiphertextThatFollows) {
    // One AES block, the size of a CBC initialization vector.
    const std::string iv(16, '\x11');
    // The longer recipient is given first on purpose, so the SET OF check below fails unless
    // EnvelopePrefix sorts. The contents are 419 and 291 octets long, so the encodings begin 30 82
    // 01 A3 and 30 82 01 23, and the fourth octet decides.
    const std::vector<Der::Bytes> recipients = {
        KeyTransRecipientInfo(Der::Sequence("name-a"), Der::UnsignedInteger("\x01"), std::string(384, 'k')),
        KeyTransRecipientInfo(Der::Sequence("name-b"), Der::UnsignedInteger("\x02"), std::string(256, 'k'))};
    // Chosen around the steps of the length octets. 111 is sealed into 112 octets, still the short
    // form, while 112 gives 128 and needs 81 80. 16777200 pads to 16777216, the first length with
    // four octets, and the last value needs five. Only the number is passed on, so even the sizes
    // in gigabytes need no data.
    for (uint64_t plain : {0ull, 1ull, 90ull, 111ull, 112ull, 200ull, 65000ull, 70000ull, 16777200ull,
                           300ull << 20, 0x123456789ull}) {
        SCOPED_TRACE(plain);
        const std::string prefix = EnvelopePrefix(recipients, iv, plain);
        // The size of the finished envelope. Each element that encloses the ciphertext must end
        // exactly here, although prefix itself is shorter.
        const uint64_t total = prefix.size() + SealedContentLength(plain);

        Tlv contentInfo, type, explicitTag, enveloped, version, set, eci, dataType, algorithm, content;
        ASSERT_TRUE(ReadTlv(prefix, 0, contentInfo));
        EXPECT_EQ(contentInfo.tag, 0x30);
        EXPECT_EQ(contentInfo.End(), total);
        ASSERT_TRUE(ReadTlv(prefix, contentInfo.content, type));
        // Compares the whole encoding, header included, which checks tag, length and value at
        // once. The version, the data type and the algorithm are checked the same way.
        EXPECT_EQ(prefix.substr(contentInfo.content, type.End() - contentInfo.content),
                  Der::ObjectIdentifier(kOidEnvelopedData));
        ASSERT_TRUE(ReadTlv(prefix, type.End(), explicitTag));
        EXPECT_EQ(explicitTag.tag, 0xA0);
        EXPECT_EQ(explicitTag.End(), total);
        ASSERT_TRUE(ReadTlv(prefix, explicitTag.content, enveloped));
        EXPECT_EQ(enveloped.tag, 0x30);
        EXPECT_EQ(enveloped.End(), total);
        ASSERT_TRUE(ReadTlv(prefix, enveloped.content, version));
        EXPECT_EQ(prefix.substr(enveloped.content, version.End() - enveloped.content), Bytes({0x02, 0x01, 0x00}));
        ASSERT_TRUE(ReadTlv(prefix, version.End(), set));
        EXPECT_EQ(set.tag, 0x31);
        // Sorted by whole encodings: the 2048-bit recipient's shorter length octets come first.
        EXPECT_EQ(prefix.substr(set.content, set.length), recipients[1] + recipients[0]);
        // Read directly at the end of the recipient set, so any element put between the two would
        // be taken for this one and fail the tag check.
        ASSERT_TRUE(ReadTlv(prefix, set.End(), eci));
        EXPECT_EQ(eci.tag, 0x30);
        // Ending at the total also shows that nothing follows the encrypted content, such as
        // unprotected attributes.
        EXPECT_EQ(eci.End(), total);
        ASSERT_TRUE(ReadTlv(prefix, eci.content, dataType));
        EXPECT_EQ(prefix.substr(eci.content, dataType.End() - eci.content), Der::ObjectIdentifier(kOidData));
        ASSERT_TRUE(ReadTlv(prefix, dataType.End(), algorithm));
        EXPECT_EQ(prefix.substr(dataType.End(), algorithm.End() - dataType.End()),
                  Der::Sequence(Der::ObjectIdentifier(kOidAes256Cbc) + Der::OctetString(iv)));
        ASSERT_TRUE(ReadTlv(prefix, algorithm.End(), content));
        EXPECT_EQ(content.tag, 0x80);  // [0] IMPLICIT, primitive
        // Holds the padded length, not the plain one: for 90 octets of archive it is 96.
        EXPECT_EQ(content.length, SealedContentLength(plain));
        EXPECT_EQ(content.content, prefix.size());  // the ciphertext comes right after
    }
}

// The expected octets can be added up: version 3, issuer and serial 7, algorithm with NULL 15, and
// the key "KEY" as an OCTET STRING 5, together 30, which is the 0x1E of the outer header. Issuer
// and serial go in already encoded and are only wrapped in a SEQUENCE.
TEST(KeyTransRecipientInfo, IsVersionZeroWithRsaEncryptionAndNullParameters) {
    EXPECT_EQ(KeyTransRecipientInfo(Bytes({0x30, 0x00}), Bytes({0x02, 0x01, 0x07}), "KEY"),
              Bytes({0x30, 0x1E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x30, 0x00, 0x02, 0x01, 0x07, 0x30, 0x0D, 0x06, 0x09,
                     0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x03, 'K', 'E', 'Y'}));
}

// Gives each test a folder of its own with an archive ready to be sealed. No envelope exists at
// the start; a test that needs an old one writes it itself.
class SealArchiveTest : public ::testing::Test {
protected:
    // Must stay the first member: archive and envelope are built from it, and members are
    // initialized in the order of their declaration.
    TempDir dir{L"seal"};
    std::wstring archive = dir / L"run.zip";
    std::wstring envelope = dir / L"run.zip.p7m";

    // One and a half pieces, so sealing has to carry on past a full piece and finish with a
    // partial one. If the write fails, the fatal assertion keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(WriteFileBytes(archive, std::string(3 * kSealPieceBytes / 2, 'z'))); }

    // Writes the file and returns its path, so it can be used inside a list of certificates. It
    // has to use EXPECT_TRUE, because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    std::wstring Certificate(const std::wstring& name, const std::string& bytes) {
        EXPECT_TRUE(WriteFileBytes(dir / name, bytes));
        return dir / name;
    }
    bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
};

// A refusal has to do three things: report the code and the reason, remove an envelope that was
// already there, and leave no part file. Several cases put the good team certificate first, so
// checking cannot stop at the first usable recipient.
TEST_F(SealArchiveTest, RefusedCertificatesLeaveNoEnvelopeAndSayWhy) {
    const std::wstring team = Certificate(L"team.pem", kTeamRsa2048);
    const struct {
        const char* name;
        std::vector<std::wstring> certificates;
        // RESULT_SEAL_FAILED with a Win32 error in the low half where one is expected. 0 means
        // that the exact code is left open and only the upper half is compared.
        uint32_t code;
        const char* why;
    } cases[] = {
        {"no certificate", {}, RESULT_SEAL_FAILED, "no recipient certificate"},
        {"missing file", {team, dir / L"absent.pem"}, RESULT_SEAL_FAILED | ERROR_FILE_NOT_FOUND, "cannot read the certificate"},
        {"elliptic curve", {team, Certificate(L"ec.pem", kEcP256)}, RESULT_SEAL_FAILED,
         "holds an EC key (1.2.840.10045.2.1), not RSA"},
        {"1024 bits", {Certificate(L"small.pem", kSmallRsa1024)}, RESULT_SEAL_FAILED,
         "has 1024 bits; at least 2048 are needed"},
        {"negative serial", {team, Certificate(L"negative.pem", kNegativeSerialRsa2048)}, RESULT_SEAL_FAILED,
         "negative.pem has a negative serial number, so no CMS tool would find its recipient"},
        {"RSA-PSS", {Certificate(L"pss.pem", kRsaPss2048)}, RESULT_SEAL_FAILED,
         "pss.pem holds an RSA-PSS key (1.2.840.113549.1.1.10); use an rsaEncryption certificate"},
        {"not a certificate", {Certificate(L"notes.txt", "just some text\r\n")}, 0, "is not a certificate"},
        {"broken PEM", {Certificate(L"broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n")}, 0,
         "is not a certificate"},
        {"empty file", {Certificate(L"empty.der", "")}, 0, "is not a certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case. If it survived the refusal, it could be mistaken for the
        // sealed form of the current archive.
        ASSERT_TRUE(WriteFileBytes(envelope, "an envelope of an earlier run"));
        const SealOutcome outcome = SealArchive(archive, envelope, c.certificates);
        EXPECT_FALSE(outcome.Sealed());
        // The upper 16 bits carry the kind of failure, so this holds whatever system error sits in
        // the lower 16.
        EXPECT_EQ(outcome.code >> 16, RESULT_SEAL_FAILED >> 16);
        if (c.code) {
            EXPECT_EQ(outcome.code, c.code);
        }
        // Searches for a part of the message only, since the full text may also name a file in the
        // temporary folder.
        EXPECT_NE(outcome.why.find(c.why), std::string::npos) << outcome.why;
        EXPECT_FALSE(Exists(envelope));
        EXPECT_FALSE(Exists(envelope + kEnvelopePartSuffix));
    }
}

// The certificate is good in both calls, so the failure comes from the files. The low half of the
// code tells them apart: file not found for the archive, path not found for the envelope's folder,
// which SealArchive does not create.
TEST_F(SealArchiveTest, AMissingArchiveOrAnUnwritableFolderLeaveNothing) {
    const std::vector<std::wstring> team = {Certificate(L"team.pem", kTeamRsa2048)};
    SealOutcome outcome = SealArchive(dir / L"absent.zip", envelope, team);
    EXPECT_EQ(outcome.code, RESULT_SEAL_FAILED | ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(envelope));

    outcome = SealArchive(archive, dir / L"no-such-folder\\run.zip.p7m", team);
    EXPECT_EQ(outcome.code, RESULT_SEAL_FAILED | ERROR_PATH_NOT_FOUND);
}

// Without the private key the test cannot decrypt, so it looks for octets it can predict: the
// outer length, the recipient's identifier, the header of the encrypted key and the header of the
// content.
TEST_F(SealArchiveTest, TheEnvelopeIsThePrefixAndTheWholeCiphertextForThisRecipient) {
    // The DER form of the certificate, made from its PEM by the system.
    std::string pem = kTeamRsa2048, der(2048, '\0');
    // Goes in as the room in der and comes back as the number of octets written, to which der is
    // then cut.
    DWORD size = static_cast<DWORD>(der.size());
    ASSERT_TRUE(::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                       reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr));
    der.resize(size);
    const SealOutcome outcome = SealArchive(archive, envelope, {Certificate(L"team.der", der)});
    ASSERT_TRUE(outcome.Sealed()) << outcome.why;
    EXPECT_FALSE(Exists(envelope + kEnvelopePartSuffix));

    const std::string sealed = ReadFileBytes(envelope);
    Tlv outer;
    ASSERT_TRUE(ReadTlv(sealed, 0, outer));
    // The outer element ends with the file, so the ciphertext is neither cut short nor followed by
    // stray octets.
    EXPECT_EQ(outer.End(), sealed.size());
    // issuerAndSerialNumber: the issuer Name as the certificate holds it (CN=team) and the
    // serial 0x80F1 with its sign octet.
    const std::string rid = Der::Sequence(Bytes({0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C,
                                                 0x04, 't', 'e', 'a', 'm'}) +
                                          Bytes({0x02, 0x03, 0x00, 0x80, 0xF1}));
    EXPECT_NE(sealed.find(rid), std::string::npos);
    // A 2048-bit key encrypts the content key into 256 octets.
    EXPECT_NE(sealed.find(Bytes({0x05, 0x00, 0x04, 0x82, 0x01, 0x00})), std::string::npos);
    // The tag and length that stand right before the ciphertext. Everything from there to the end
    // of the file must be as long as the header announces; a chance match earlier in the file
    // would fail that check.
    const std::string header = Der::Header(Der::ContextPrimitive(0), SealedContentLength(3 * kSealPieceBytes / 2));
    const size_t at = sealed.find(header);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(sealed.size() - (at + header.size()), SealedContentLength(3 * kSealPieceBytes / 2));
    // Never the plain bytes.
    EXPECT_EQ(sealed.find(std::string(64, 'z')), std::string::npos);

    // A fresh key and IV each time.
    ASSERT_TRUE(SealArchive(archive, dir / L"again.p7m", {dir / L"team.der"}).Sealed());
    const std::string again = ReadFileBytes(dir / L"again.p7m");
    // The size depends on the archive's length and the certificate, not on the random values, so
    // both envelopes are equally long.
    EXPECT_EQ(again.size(), sealed.size());
    // The last 64 octets are ciphertext of the same plain text. CBC chains each block to the ones
    // before it, so they would be equal if key and IV were repeated.
    EXPECT_NE(again.substr(again.size() - 64), sealed.substr(sealed.size() - 64));
}

}  // namespace
