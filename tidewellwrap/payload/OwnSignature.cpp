/*
 * Turns the WinVerifyTrust result for the open image into a verdict and into the text for it. The
 * certificate table is consulted first: without one the check is skipped and the default verdict,
 * Unsigned with result 0, is returned. Otherwise the raw result is kept beside the verdict, so
 * that the text can show its code.
 */
#include "payload/OwnSignature.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstdio>


namespace {

std::string Code(LONG result) {
    char text[16];
    // Cast to unsigned long so that a negative result prints as its 8 hex digits; with "0x" and
    // the terminator that takes 11 of the 16 chars.
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

}  // namespace

SignatureVerdict JudgeSignature(bool hasCertificateTable, LONG trustResult) {
    if (!hasCertificateTable) return SignatureVerdict::Unsigned;
    switch (static_cast<HRESULT>(trustResult)) {
        case S_OK: return SignatureVerdict::Trusted;
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
        case CERT_E_UNTRUSTEDTESTROOT:
        case CERT_E_EXPIRED: return SignatureVerdict::SignerNotTrusted;
        default: return SignatureVerdict::Changed;  // a bad digest, no readable signature, anything else
    }
}

LONG VerifyTrustOf(HANDLE file, const std::wstring& path) {
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof(fileInfo);
    // A borrowed pointer: path must outlive both calls below.
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file;  // the file held open, not whatever the path names by now
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state data held through this same structure; the second call frees
    // it, and its own result must not replace the first.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    (void)::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

OwnSignature CheckOwnSignature(const OwnImage& image, const TrustCall& call) {
    OwnSignature signature;
    if (!image.Certificates()) return signature;
    signature.trustResult = call(image.Handle(), image.Path());
    signature.verdict = JudgeSignature(true, signature.trustResult);
    // The payload is read through the same handle from its start.
    LARGE_INTEGER start = {};
    (void)::SetFilePointerEx(image.Handle(), start, nullptr, FILE_BEGIN);
    return signature;
}

std::string SignatureState(const OwnSignature& signature) {
    // A changed or untrusted signature still counts as signed.
    return signature.verdict == SignatureVerdict::Unsigned ? "unsigned" : "signed";
}

std::string SignatureVerdictText(const OwnSignature& signature) {
    switch (signature.verdict) {
        case SignatureVerdict::Unsigned: return std::string();
        case SignatureVerdict::Trusted: return "trusted";
        case SignatureVerdict::SignerNotTrusted: return "signer not trusted here (" + Code(signature.trustResult) + ")";
        case SignatureVerdict::Changed: return "changed (" + Code(signature.trustResult) + ")";
    }
    // Reached only by a value outside the enum.
    return std::string();
}
