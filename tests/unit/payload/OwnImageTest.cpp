// The program file's certificate table (where the payload must end) and the verdict on its
// signature, without ever calling WinVerifyTrust.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "payload/OwnImage.h"
#include "payload/OwnSignature.h"
#include "support/TempDir.h"

namespace {

void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Pe {
    uint16_t magic = 0x10B;            // PE32; 0x20B for PE32+
    uint32_t directories = 16;         // NumberOfRvaAndSizes
    uint32_t tableAt = 0, tableSize = 0;
    uint32_t peAt = 0x80;              // e_lfanew
    int optionalSize = -1;             // SizeOfOptionalHeader; -1: the usual for the magic
};

// The first 0x400 bytes of an image: DOS header, PE signature, COFF header, optional header.
std::string Headers(const Pe& pe) {
    std::string s(0x400, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    Put32(s, 0x3C, pe.peAt);
    std::memcpy(&s[pe.peAt], "PE\0\0", 4);
    const bool plus = pe.magic == 0x20B;
    Put16(s, pe.peAt + 4 + 16, static_cast<uint16_t>(pe.optionalSize >= 0 ? pe.optionalSize : plus ? 240 : 224));
    const size_t optional = pe.peAt + 24;
    Put16(s, optional, pe.magic);
    Put32(s, optional + (plus ? 108 : 92), pe.directories);
    const size_t security = optional + (plus ? 112 : 96) + 4 * 8;
    Put32(s, security, pe.tableAt);
    Put32(s, security + 4, pe.tableSize);
    return s;
}

std::optional<CertificateTable> TableOf(const std::string& headers) {
    return CertificateTableOf(reinterpret_cast<const uint8_t*>(headers.data()), headers.size());
}

}  // namespace

TEST(CertificateTableOf, ReadsTheSecurityDirectoryOfBothKindsOfImage) {
    Pe pe32;
    pe32.tableAt = 0x12345;
    pe32.tableSize = 0x5A8;
    Pe plus = pe32;
    plus.magic = 0x20B;
    Pe distant = pe32;
    distant.peAt = 0x300;
    for (const Pe& pe : {pe32, plus, distant}) {
        const auto table = TableOf(Headers(pe));
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->offset, 0x12345u);
        EXPECT_EQ(table->size, 0x5A8u);
    }
}

TEST(CertificateTableOf, NoTableForUnsignedImagesOrBytesThatAreNone) {
    Pe unsignedImage;
    Pe fewDirectories;
    fewDirectories.tableAt = 0x1000, fewDirectories.tableSize = 8, fewDirectories.directories = 4;
    Pe shortOptional;
    shortOptional.tableAt = 0x1000, shortOptional.tableSize = 8, shortOptional.optionalSize = 96 + 4 * 8;
    Pe unknownMagic;
    unknownMagic.tableAt = 0x1000, unknownMagic.tableSize = 8, unknownMagic.magic = 0x107;
    Pe beyond;
    beyond.tableAt = 0x1000, beyond.tableSize = 8, beyond.peAt = 0x3F0;  // headers cut by the end
    std::string notMz = Headers(Pe{});
    notMz[0] = 'Z';
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty security directory", Headers(unsignedImage)},
        {"no security directory among the directories", Headers(fewDirectories)},
        {"optional header too short to hold it", Headers(shortOptional)},
        {"neither PE32 nor PE32+", Headers(unknownMagic)},
        {"headers cut short", Headers(beyond)},
        {"no DOS header", notMz},
        {"a few bytes", "MZ"},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(TableOf(c.bytes).has_value());
    }
}

TEST(PayloadEnd, TheTablesStartOrTheFilesEnd) {
    EXPECT_EQ(PayloadEnd(5000, std::nullopt), 5000u);
    EXPECT_EQ(PayloadEnd(5000, CertificateTable{4096, 904}), 4096u);
    // A table said to start behind the end: nothing past the end is there to read.
    EXPECT_EQ(PayloadEnd(5000, CertificateTable{9000, 8}), 5000u);
}

TEST(OwnImage, OpensAFileAndBoundsItsPayloadByItsTable) {
    TempDir dir;
    Pe pe;
    pe.tableAt = 0x400 + 100;
    pe.tableSize = 24;
    const std::string file = Headers(pe) + std::string(100, 'p') + std::string(24, 't');
    ASSERT_TRUE(WriteFileBytes(dir / L"signed.exe", file));
    OwnImage image;
    ASSERT_TRUE(image.Open(dir / L"signed.exe"));
    EXPECT_EQ(image.Size(), file.size());
    EXPECT_EQ(image.PayloadEnd(), 0x400u + 100);

    // This test program was never signed.
    OwnImage self;
    ASSERT_TRUE(self.Open());
    EXPECT_FALSE(self.Certificates().has_value());
    EXPECT_EQ(self.PayloadEnd(), self.Size());

    OwnImage missing;
    EXPECT_FALSE(missing.Open(dir / L"absent.exe"));
    EXPECT_EQ(missing.OpenError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(JudgeSignature, OnlyTheSignersOwnTrustLetsAChangedLookingToolRun) {
    struct Case {
        LONG result;
        SignatureVerdict verdict;
    };
    const Case cases[] = {
        {0, SignatureVerdict::Trusted},
        {static_cast<LONG>(CERT_E_UNTRUSTEDROOT), SignatureVerdict::SignerNotTrusted},
        {static_cast<LONG>(CERT_E_CHAINING), SignatureVerdict::SignerNotTrusted},
        {static_cast<LONG>(CERT_E_UNTRUSTEDTESTROOT), SignatureVerdict::SignerNotTrusted},
        {static_cast<LONG>(CERT_E_EXPIRED), SignatureVerdict::SignerNotTrusted},
        {static_cast<LONG>(TRUST_E_BAD_DIGEST), SignatureVerdict::Changed},    // a changed or replaced payload
        {static_cast<LONG>(TRUST_E_NOSIGNATURE), SignatureVerdict::Changed},   // bytes appended after the table
        {static_cast<LONG>(TRUST_E_EXPLICIT_DISTRUST), SignatureVerdict::Changed},
        {static_cast<LONG>(0x80092003), SignatureVerdict::Changed},            // CRYPT_E_FILE_ERROR
        {static_cast<LONG>(E_FAIL), SignatureVerdict::Changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(JudgeSignature(true, c.result), c.verdict);
        // Without a certificate table the result is never asked for: the same answer as for
        // appended bytes must not make an unsigned tool "changed".
        EXPECT_EQ(JudgeSignature(false, c.result), SignatureVerdict::Unsigned);
    }
}

TEST(CheckOwnSignature, AsksOnlyForASignedFileThroughTheHeldHandle) {
    TempDir dir;
    Pe pe;
    pe.tableAt = 0x400;
    pe.tableSize = 16;
    ASSERT_TRUE(WriteFileBytes(dir / L"signed.exe", Headers(pe) + std::string(16, 't')));
    ASSERT_TRUE(WriteFileBytes(dir / L"unsigned.exe", Headers(Pe{})));

    struct Case {
        const wchar_t* file;
        LONG answer;
        int calls;
        const char* state;
        const char* verdict;
    };
    const Case cases[] = {
        {L"unsigned.exe", static_cast<LONG>(TRUST_E_NOSIGNATURE), 0, "unsigned", ""},
        {L"signed.exe", 0, 1, "signed", "trusted"},
        {L"signed.exe", static_cast<LONG>(CERT_E_UNTRUSTEDROOT), 1, "signed", "signer not trusted here (0x800B0109)"},
        {L"signed.exe", static_cast<LONG>(TRUST_E_BAD_DIGEST), 1, "signed", "changed (0x80096010)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.verdict);
        OwnImage image;
        ASSERT_TRUE(image.Open(dir / c.file));
        int calls = 0;
        const OwnSignature signature = CheckOwnSignature(image, [&](HANDLE file, const std::wstring& path) {
            ++calls;
            EXPECT_EQ(file, image.Handle());
            EXPECT_EQ(path, dir / c.file);
            return c.answer;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(SignatureState(signature), c.state);
        EXPECT_EQ(SignatureVerdictText(signature), c.verdict);
    }
}
