#pragma once
// Sealing the result archive for the receiving team: a CMS EnvelopedData (RFC 5652, DER) of the
// whole zip, encrypted with AES-256-CBC under a fresh random key, that key encrypted with RSA
// PKCS#1 v1.5 to each recipient certificate's public key. Any CMS tool (openssl cms -decrypt)
// opens it with one recipient's private key. The structure is written here; the crypto is the
// system's (CNG and CryptoAPI). The archive is read and encrypted in pieces, never held whole.
#include <cstdint>
#include <string>
#include <vector>

#include "seal/DerWriter.h"

// The envelope lies beside the archive under the archive's name and this suffix; the delivered
// copy and upload carry the delivery name and the same suffix.
inline constexpr const wchar_t* kEnvelopeSuffix = L".p7m";
// Written under this suffix and renamed to the envelope's name once complete.
inline constexpr const wchar_t* kEnvelopePartSuffix = L".part";
// The archive is encrypted a piece of this size at a time (a multiple of the AES block).
inline constexpr uint32_t kSealPieceBytes = 1u << 20;
inline constexpr unsigned kMinRecipientKeyBits = 2048;

inline constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr const char* kOidData = "1.2.840.113549.1.7.1";
inline constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr const char* kOidAes256Cbc = "2.16.840.1.101.3.4.1.42";

// How sealing ended: code 0, or 0x8008xxxx (the low 16 bits those of the system error where
// there is one) with the reason in words for the console.
struct SealOutcome {
    uint32_t code = 0;
    std::string why;
    bool Sealed() const { return code == 0; }
};

// Length of the AES-CBC ciphertext of plainLength bytes with PKCS#7 padding: always at least
// one byte of padding, so the next multiple of 16 above plainLength.
uint64_t SealedContentLength(uint64_t plainLength);

// The certificate's serial number as a DER INTEGER. CryptoAPI keeps the octets of the
// certificate's own INTEGER, least significant first, sign octet included; the certificate must
// have passed IsNegativeSerial, so the bytes are read as an unsigned number.
Der::Bytes SerialNumberInteger(const unsigned char* littleEndian, size_t length);

// Whether a serial number as CryptoAPI keeps it (least significant byte first) is negative: its
// most significant octet has the sign bit. RFC 5280 forbids it, but such certificates exist; an
// envelope naming one could not name it as it is written, so no CMS tool would find its recipient.
[[nodiscard]] bool IsNegativeSerial(const unsigned char* littleEndian, size_t length);

// Why a recipient key of the algorithm oid cannot take the content key, or an empty text for
// rsaEncryption: "holds an RSA-PSS key (1.2.840.113549.1.1.10); use an rsaEncryption
// certificate", "holds an EC key (1.2.840.10045.2.1), not RSA", ...
std::string RecipientKeyRefusal(const std::string& oid);

// The file a SealTo setting names: a path relative to the work folder root (either separator).
// False for an empty path or one that could leave the root (absolute, a drive, UNC, "..") or
// name a stream (a colon) or a device (CON, CONIN$, COM1, ...): the certificate must come from
// the payload, which is signed.
[[nodiscard]] bool SealCertificatePath(const std::wstring& root, const std::wstring& setting, std::wstring& path);

// KeyTransRecipientInfo, version 0: issuerAndSerialNumber (the issuer's encoded Name as the
// certificate holds it, the serial as an INTEGER), rsaEncryption with NULL parameters, and
// the encrypted content-encryption key.
Der::Bytes KeyTransRecipientInfo(const Der::Bytes& issuerName, const Der::Bytes& serialInteger,
                                 const Der::Bytes& encryptedKey);

// Everything of the envelope before the ciphertext: ContentInfo (id-envelopedData) holding
// EnvelopedData version 0, the recipient infos as a DER SET OF, and EncryptedContentInfo
// (id-data, aes256-CBC with the IV as its OCTET STRING parameter) ending in the [0] IMPLICIT
// primitive header of SealedContentLength(plainLength) octets. The ciphertext ends the file.
Der::Bytes EnvelopePrefix(const std::vector<Der::Bytes>& recipientInfos, const Der::Bytes& iv, uint64_t plainLength);

// Seals archive into envelope for every certificate file (PEM or DER, RSA of at least 2048
// bits). The envelope is written under a temporary name and renamed into place when whole; on
// any failure neither it nor the temporary file remains. Logs every failure where it happens.
[[nodiscard]] SealOutcome SealArchive(const std::wstring& archive, const std::wstring& envelope,
                                      const std::vector<std::wstring>& certificates);

// The run's step: seals the closed archive into archive + ".p7m" for the SealTo settings
// (paths relative to root), prints what happened, and fills envelope on success (else empties
// it). Returns 0 or 0x8008xxxx.
[[nodiscard]] uint32_t SealRunArchive(const std::wstring& archive, const std::vector<std::wstring>& sealTo,
                                      const std::wstring& root, std::wstring& envelope);
