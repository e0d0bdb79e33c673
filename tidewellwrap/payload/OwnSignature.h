#pragma once
// Whether the tool is still what was signed. Authenticode covers the whole file but its
// checksum and certificate table, payload included: a tool that carries a signature runs only
// while it holds. "Signed" comes from the file's own security directory, never from the check
// alone: the check answers the same for an unsigned file and for bytes appended to a signed one.
#include <windows.h>

#include <functional>
#include <string>

#include "payload/OwnImage.h"

enum class SignatureVerdict {
    Unsigned,          // no certificate table: runs as it always did
    Trusted,           // the signature holds and chains to a root the machine trusts
    SignerNotTrusted,  // the signature holds; its signer is not trusted here (a support team's own root)
    Changed,           // the digest does not match, or the signature cannot be read
};

struct OwnSignature {
    SignatureVerdict verdict = SignatureVerdict::Unsigned;
    LONG trustResult = 0;  // what the check returned; 0 when it was not made
};

// The verdict for a file with or without a certificate table, from the check's result. Only
// the certificate's own trust problems let a signed tool run: a root or chain the machine does
// not trust, an expired signer; the digest was verified before those are judged.
SignatureVerdict JudgeSignature(bool hasCertificateTable, LONG trustResult);

// Checks a file's Authenticode signature: the open file, its path for the record.
using TrustCall = std::function<LONG(HANDLE file, const std::wstring& path)>;

// WinVerifyTrust (generic verify, no user interface, no revocation check, nothing fetched) on
// the open file.
LONG VerifyTrustOf(HANDLE file, const std::wstring& path);

// The signature of an open image; the call is made only when the image has a certificate table.
OwnSignature CheckOwnSignature(const OwnImage& image, const TrustCall& call = VerifyTrustOf);

// "signed" or "unsigned", as the manifest and the log say it.
std::string SignatureState(const OwnSignature& signature);

// What the check said of a signed tool: "trusted", "signer not trusted here (0x800B0109)",
// "changed (0x80096010)"; empty for an unsigned one.
std::string SignatureVerdictText(const OwnSignature& signature);
