#include "seal/Seal.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "run/ResultCode.h"

namespace {

constexpr const char kSeal[] = "SealArchive";
constexpr ULONG kAesKeyBytes = 32;
constexpr ULONG kAesBlockBytes = 16;
// A certificate file is small; anything bigger is not one.
constexpr DWORD kMaxCertificateFileBytes = 1u << 20;

std::string Narrow(const std::wstring& text) { return WideToAnsi(text); }

SealOutcome Failed(DWORD systemError, const std::string& why) {
    SealOutcome outcome;
    outcome.code = RESULT_SEAL_FAILED | (systemError & 0xFFFF);
    outcome.why = why;
    return outcome;
}

// CNG reports NTSTATUS values; the result code carries the system error they stand for.
DWORD ErrorOfStatus(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", value);
    return text;
}

// A recipient: the certificate and its public key imported into CNG.
struct Recipient {
    UniqueCertContext certificate;
    UniqueBcryptKey key;
};

[[nodiscard]] bool ReadSmallFile(const std::wstring& path, std::string& bytes, DWORD& error) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = ::GetLastError();
        return false;
    }
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size)) {
        error = ::GetLastError();
        return false;
    }
    if (size.QuadPart > kMaxCertificateFileBytes) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (bytes.empty()) return true;
    if (!::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr)) {
        error = ::GetLastError();
        return false;
    }
    if (got != bytes.size()) {
        error = ERROR_HANDLE_EOF;  // shorter than it said
        return false;
    }
    return true;
}

// PEM (the first block, whatever text surrounds it) or DER.
[[nodiscard]] bool CertificateDer(const std::string& file, std::string& der, DWORD& error) {
    if (file.find("-----BEGIN") == std::string::npos) {
        der = file;
        return true;
    }
    DWORD size = 0;
    if (!::CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
        error = ::GetLastError();
        return false;
    }
    der.resize(size);
    if (!::CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr)) {
        error = ::GetLastError();
        return false;
    }
    der.resize(size);
    return true;
}

SealOutcome LoadRecipient(const std::wstring& path, Recipient& recipient) {
    const std::string shown = Narrow(path);
    std::string file, der;
    DWORD error = ERROR_SUCCESS;
    if (!ReadSmallFile(path, file, error)) {
        APP_LOG(LOG_ERROR, "%s Error %lu reading the certificate %S", kSeal, error, path.c_str());
        return Failed(error, "cannot read the certificate " + shown);
    }
    if (!CertificateDer(file, der, error) || der.empty()) {
        APP_LOG(LOG_ERROR, "%s Error 0x%08lX decoding the PEM text of %S", kSeal, error, path.c_str());
        return Failed(error, shown + " is not a certificate (PEM or DER)");
    }
    recipient.certificate.reset(::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    if (!recipient.certificate) {
        error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s Error 0x%08lX reading %S as a certificate", kSeal, error, path.c_str());
        return Failed(error, shown + " is not a certificate (PEM or DER)");
    }

    const CERT_INFO* info = recipient.certificate.get()->pCertInfo;
    if (IsNegativeSerial(info->SerialNumber.pbData, info->SerialNumber.cbData)) {
        APP_LOG(LOG_ERROR, "%s The certificate %S has a negative serial number, which RFC 5280 does not allow; refused",
                kSeal, path.c_str());
        return Failed(ERROR_SUCCESS, "the certificate " + shown +
                                         " has a negative serial number, so no CMS tool would find its recipient; "
                                         "use a certificate with a positive serial");
    }
    CERT_PUBLIC_KEY_INFO* keyInfo = &recipient.certificate.get()->pCertInfo->SubjectPublicKeyInfo;
    const std::string algorithm = keyInfo->Algorithm.pszObjId ? keyInfo->Algorithm.pszObjId : "";
    const std::string refusal = RecipientKeyRefusal(algorithm);
    if (!refusal.empty()) {
        APP_LOG(LOG_ERROR, "%s The certificate %S has a key of algorithm %s, not RSA", kSeal, path.c_str(),
                algorithm.c_str());
        return Failed(ERROR_SUCCESS, "the certificate " + shown + " " + refusal);
    }
    const DWORD bits = ::CertGetPublicKeyLength(X509_ASN_ENCODING, keyInfo);
    if (bits < kMinRecipientKeyBits) {
        APP_LOG(LOG_ERROR, "%s The RSA key of %S has %lu bits, fewer than %u", kSeal, path.c_str(), bits,
                kMinRecipientKeyBits);
        return Failed(ERROR_SUCCESS, "the RSA key of " + shown + " has " + std::to_string(bits) +
                                         " bits; at least " + std::to_string(kMinRecipientKeyBits) + " are needed");
    }
    if (!::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, keyInfo, 0, nullptr, recipient.key.put())) {
        error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s Error 0x%08lX importing the public key of %S", kSeal, error, path.c_str());
        return Failed(error, "cannot use the public key of " + shown);
    }
    APP_LOG(LOG_TRACE, "%s Recipient %S: RSA %lu bits", kSeal, path.c_str(), bits);
    return SealOutcome();
}

SealOutcome EncryptKeyFor(const Recipient& recipient, const std::wstring& path, const UCHAR* key,
                          Der::Bytes& recipientInfo) {
    ULONG size = 0;
    NTSTATUS status = ::BCryptEncrypt(recipient.key.get(), const_cast<UCHAR*>(key), kAesKeyBytes, nullptr, nullptr, 0,
                                      nullptr, 0, &size, BCRYPT_PAD_PKCS1);
    Der::Bytes encrypted(size, '\0');
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptEncrypt(recipient.key.get(), const_cast<UCHAR*>(key), kAesKeyBytes, nullptr, nullptr, 0,
                                 reinterpret_cast<UCHAR*>(&encrypted[0]), size, &size, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(status)) {
        APP_LOG(LOG_ERROR, "%s RSA encryption of the key for %S failed 0x%08lX", kSeal, path.c_str(), status);
        return Failed(ErrorOfStatus(status), "cannot encrypt the key for " + Narrow(path) + " (status " +
                                                 Hex(static_cast<unsigned long>(status)) + ")");
    }
    encrypted.resize(size);
    const CERT_INFO* info = recipient.certificate.get()->pCertInfo;
    recipientInfo = KeyTransRecipientInfo(
        Der::Bytes(reinterpret_cast<const char*>(info->Issuer.pbData), info->Issuer.cbData),
        SerialNumberInteger(info->SerialNumber.pbData, info->SerialNumber.cbData), encrypted);
    return SealOutcome();
}

[[nodiscard]] bool WriteAll(HANDLE file, const void* data, size_t length, DWORD& error) {
    if (WriteFully(file, data, length)) return true;
    error = ::GetLastError();
    return false;
}

// The AES-256-CBC key of the content.
SealOutcome MakeContentKey(UniqueBcryptAlg& aes, UniqueBcryptKey& key, UCHAR* keyBytes, UCHAR* iv) {
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(aes.put(), BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                                     reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                     sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptGenRandom(nullptr, keyBytes, kAesKeyBytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptGenRandom(nullptr, iv, kAesBlockBytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptGenerateSymmetricKey(aes.get(), key.put(), nullptr, 0, keyBytes, kAesKeyBytes, 0);
    if (!BCRYPT_SUCCESS(status)) {
        APP_LOG(LOG_ERROR, "%s Cannot make the AES-256-CBC content key: 0x%08lX", kSeal, status);
        return Failed(ErrorOfStatus(status), "cannot make the content key (status " +
                                                 Hex(static_cast<unsigned long>(status)) + ")");
    }
    return SealOutcome();
}

// Reads the archive a piece at a time and writes each piece's ciphertext. The chaining value
// is carried by hand: the next piece's IV is the last ciphertext block (the system does not
// hand it back everywhere), so the pieces equal one CBC pass over the whole archive.
SealOutcome EncryptContent(HANDLE archive, uint64_t plainLength, HANDLE envelope, BCRYPT_KEY_HANDLE key,
                           const UCHAR* firstIv, const std::wstring& archivePath) {
    std::vector<UCHAR> plain(kSealPieceBytes), cipher(kSealPieceBytes + kAesBlockBytes);
    UCHAR iv[kAesBlockBytes];
    std::memcpy(iv, firstIv, sizeof(iv));
    uint64_t left = plainLength;
    do {
        const DWORD want = static_cast<DWORD>(left < kSealPieceBytes ? left : kSealPieceBytes);
        DWORD got = 0;
        const bool read = want == 0 || ::ReadFile(archive, plain.data(), want, &got, nullptr);
        if (!read || got != want) {
            // A short read: the archive shrank since its size was taken.
            const DWORD error = read ? ERROR_HANDLE_EOF : ::GetLastError();
            APP_LOG(LOG_ERROR, "%s Error %lu reading %S (%lu of %lu bytes)", kSeal, error, archivePath.c_str(), got,
                    want);
            return Failed(error, "cannot read the archive " + Narrow(archivePath));
        }
        left -= want;
        const bool last = left == 0;
        UCHAR pieceIv[kAesBlockBytes];
        std::memcpy(pieceIv, iv, sizeof(pieceIv));
        ULONG produced = 0;
        const NTSTATUS status = ::BCryptEncrypt(key, plain.data(), want, nullptr, pieceIv, sizeof(pieceIv),
                                                cipher.data(), static_cast<ULONG>(cipher.size()), &produced,
                                                last ? BCRYPT_BLOCK_PADDING : 0);
        if (!BCRYPT_SUCCESS(status) || produced < kAesBlockBytes) {
            APP_LOG(LOG_ERROR, "%s AES encryption failed 0x%08lX", kSeal, status);
            return Failed(ErrorOfStatus(status), "AES encryption failed (status " +
                                                     Hex(static_cast<unsigned long>(status)) + ")");
        }
        std::memcpy(iv, cipher.data() + produced - kAesBlockBytes, sizeof(iv));
        DWORD error = ERROR_SUCCESS;
        if (!WriteAll(envelope, cipher.data(), produced, error)) {
            APP_LOG(LOG_ERROR, "%s Error %lu writing the envelope", kSeal, error);
            return Failed(error, "cannot write the envelope");
        }
    } while (left);

    // The header announced the archive's length: an archive that grew since would not fit.
    char extra = 0;
    DWORD got = 0;
    if (::ReadFile(archive, &extra, 1, &got, nullptr) && got) {
        APP_LOG(LOG_ERROR, "%s %S grew while it was sealed", kSeal, archivePath.c_str());
        return Failed(ERROR_SUCCESS, "the archive " + Narrow(archivePath) + " changed while it was sealed");
    }
    return SealOutcome();
}

}  // namespace

uint64_t SealedContentLength(uint64_t plainLength) { return (plainLength / 16 + 1) * 16; }

Der::Bytes SerialNumberInteger(const unsigned char* littleEndian, size_t length) {
    Der::Bytes bigEndian;
    for (size_t i = length; i > 0; --i) bigEndian += static_cast<char>(littleEndian[i - 1]);
    return Der::UnsignedInteger(bigEndian);
}

bool IsNegativeSerial(const unsigned char* littleEndian, size_t length) {
    return length > 0 && (littleEndian[length - 1] & 0x80) != 0;
}

std::string RecipientKeyRefusal(const std::string& oid) {
    static const struct {
        const char* oid;
        const char* name;
    } kKnown[] = {
        {szOID_ECC_PUBLIC_KEY, "an EC key"},      {"1.2.840.10040.4.1", "a DSA key"},
        {"1.3.101.110", "an X25519 key"},          {"1.3.101.111", "an X448 key"},
        {"1.3.101.112", "an Ed25519 key"},         {"1.3.101.113", "an Ed448 key"},
    };
    if (oid == szOID_RSA_RSA) return std::string();
    if (oid == szOID_RSA_SSA_PSS) return "holds an RSA-PSS key (" + oid + "); use an rsaEncryption certificate";
    for (const auto& known : kKnown)
        if (oid == known.oid) return std::string("holds ") + known.name + " (" + oid + "), not RSA";
    return "holds no RSA key (key algorithm " + oid + ")";
}

bool SealCertificatePath(const std::wstring& root, const std::wstring& setting, std::wstring& path) {
    if (setting.empty() || setting.find(L':') != std::wstring::npos) return false;
    if (setting[0] == L'\\' || setting[0] == L'/') return false;
    std::wstring relative = setting;
    size_t start = 0;
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative[i] != L'\\' && relative[i] != L'/') continue;
        const std::wstring part = relative.substr(start, i - start);
        if (part.empty() || part == L".." || IsDosDeviceName(part)) return false;
        if (i < relative.size()) relative[i] = L'\\';
        start = i + 1;
    }
    path = root + L"\\" + relative;
    return true;
}

Der::Bytes KeyTransRecipientInfo(const Der::Bytes& issuerName, const Der::Bytes& serialInteger,
                                 const Der::Bytes& encryptedKey) {
    return Der::Sequence(Der::SmallInteger(0) + Der::Sequence(issuerName + serialInteger) +
                         Der::Sequence(Der::ObjectIdentifier(kOidRsaEncryption) + Der::Null()) +
                         Der::OctetString(encryptedKey));
}

Der::Bytes EnvelopePrefix(const std::vector<Der::Bytes>& recipientInfos, const Der::Bytes& iv, uint64_t plainLength) {
    using namespace Der;
    const uint64_t contentLength = SealedContentLength(plainLength);
    const Bytes contentAlgorithm = Sequence(ObjectIdentifier(kOidAes256Cbc) + OctetString(iv));
    const Bytes encryptedContentInfo =
        ElementWithTail(kSequence, ObjectIdentifier(kOidData) + contentAlgorithm + Header(ContextPrimitive(0), contentLength),
                        contentLength);
    const Bytes envelopedData =
        ElementWithTail(kSequence, SmallInteger(0) + SetOf(recipientInfos) + encryptedContentInfo, contentLength);
    return ElementWithTail(kSequence,
                           ObjectIdentifier(kOidEnvelopedData) +
                               ElementWithTail(ContextConstructed(0), envelopedData, contentLength),
                           contentLength);
}

SealOutcome SealArchive(const std::wstring& archive, const std::wstring& envelope,
                        const std::vector<std::wstring>& certificates) {
    APP_LOG(LOG_ENTER, "%s", kSeal);
    // Nothing older may pass for this run's envelope.
    if (!::DeleteFileW(envelope.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        APP_LOG(LOG_NOTICE, "%s Cannot remove an earlier %S (%lu)", kSeal, envelope.c_str(), ::GetLastError());

    auto outcome = [&]() -> SealOutcome {
        if (certificates.empty()) return Failed(ERROR_SUCCESS, "no recipient certificate is configured");
        std::vector<Recipient> recipients(certificates.size());
        for (size_t i = 0; i < certificates.size(); ++i) {
            SealOutcome loaded = LoadRecipient(certificates[i], recipients[i]);
            if (!loaded.Sealed()) return loaded;
        }

        UniqueFile source(::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        LARGE_INTEGER size = {};
        if (!source || !::GetFileSizeEx(source.get(), &size)) {
            const DWORD error = ::GetLastError();
            APP_LOG(LOG_ERROR, "%s Error %lu opening %S", kSeal, error, archive.c_str());
            return Failed(error, "cannot open the archive " + Narrow(archive));
        }

        UCHAR keyBytes[kAesKeyBytes], iv[kAesBlockBytes];
        ScopeExit wipeKey([&] { ::SecureZeroMemory(keyBytes, sizeof(keyBytes)); });
        UniqueBcryptAlg aes;
        UniqueBcryptKey contentKey;
        SealOutcome step = MakeContentKey(aes, contentKey, keyBytes, iv);
        if (!step.Sealed()) return step;

        std::vector<Der::Bytes> recipientInfos(recipients.size());
        for (size_t i = 0; i < recipients.size(); ++i) {
            step = EncryptKeyFor(recipients[i], certificates[i], keyBytes, recipientInfos[i]);
            if (!step.Sealed()) return step;
        }
        const uint64_t plainLength = static_cast<uint64_t>(size.QuadPart);
        const Der::Bytes prefix =
            EnvelopePrefix(recipientInfos, Der::Bytes(reinterpret_cast<const char*>(iv), sizeof(iv)), plainLength);

        const std::wstring part = envelope + kEnvelopePartSuffix;
        bool keep = false;
        ScopeExit removePart([&] {
            if (!keep && !::DeleteFileW(part.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
                APP_LOG(LOG_ERROR, "%s Cannot remove %S (%lu)", kSeal, part.c_str(), ::GetLastError());
        });
        {
            UniqueFile target(::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            DWORD error = ERROR_SUCCESS;
            if (!target || !WriteAll(target.get(), prefix.data(), prefix.size(), error)) {
                if (!target) error = ::GetLastError();
                APP_LOG(LOG_ERROR, "%s Error %lu writing %S", kSeal, error, part.c_str());
                return Failed(error, "cannot write " + Narrow(part));
            }
            step = EncryptContent(source.get(), plainLength, target.get(), contentKey.get(), iv, archive);
            if (!step.Sealed()) return step;
        }
        if (!::MoveFileExW(part.c_str(), envelope.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD error = ::GetLastError();
            APP_LOG(LOG_ERROR, "%s Error %lu renaming %S to %S", kSeal, error, part.c_str(), envelope.c_str());
            return Failed(error, "cannot rename " + Narrow(part) + " to " + Narrow(envelope));
        }
        keep = true;
        APP_LOG(LOG_NOTICE, "%s Sealed %S (%llu bytes) for %u recipient(s) into %S", kSeal, archive.c_str(),
                static_cast<unsigned long long>(plainLength), static_cast<unsigned>(recipients.size()),
                envelope.c_str());
        return SealOutcome();
    }();
    APP_LOG(LOG_LEAVE, "%s", kSeal);
    return outcome;
}

uint32_t SealRunArchive(const std::wstring& archive, const std::vector<std::wstring>& sealTo, const std::wstring& root,
                        std::wstring& envelope) {
    envelope.clear();
    std::printf("Sealing the result for %u recipient%s...\n\n", static_cast<unsigned>(sealTo.size()),
                sealTo.size() == 1 ? "" : "s");
    std::vector<std::wstring> certificates;
    SealOutcome outcome;
    for (const std::wstring& setting : sealTo) {
        std::wstring path;
        if (!SealCertificatePath(root, setting, path)) {
            APP_LOG(LOG_ERROR, "%s The SealTo path \"%S\" is not a path inside the payload", kSeal, setting.c_str());
            outcome = Failed(ERROR_SUCCESS, "the SealTo path \"" + Narrow(setting) + "\" is not a path inside the payload");
            break;
        }
        certificates.push_back(path);
    }
    const std::wstring sealed = archive + kEnvelopeSuffix;
    if (outcome.Sealed()) outcome = SealArchive(archive, sealed, certificates);
    if (!outcome.Sealed()) {
        std::printf("Sealing failed: %s. Nothing will be delivered.\n\n", outcome.why.c_str());
        return outcome.code;
    }
    envelope = sealed;
    std::printf("Sealed the result: %s\n\n", Narrow(GetFullPath(sealed)).c_str());
    return RESULT_SUCCESS;
}
