/*
 * Judges a server's certificate in two steps: Windows builds the chain and its revocation flag is
 * read, then the SSL chain policy tests that chain against the host name. The Schannel entry point
 * fetches the certificate from the security context and passes it to the same check. Both preset
 * error, so an early false still carries a reason.
 */
#include "delivery/HttpsServerTrust.h"

#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include "foundation/UniqueHandle.h"

namespace {

// SECURITY_FLAG_IGNORE_REVOCATION of <wininet.h>, which cannot share a translation unit with
// <winhttp.h>: revocation is judged from the chain below, where "revoked" and "could not be
// told" differ (Wine's SSL policy fails both alike).
constexpr DWORD kPolicyIgnoresRevocation = 0x00000080;

}  // namespace

bool IsServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::wstring& host, long& error) {
    error = CERT_E_UNTRUSTEDROOT;
    if (!certificate) return false;
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    UniqueCertChain chain;
    if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara,
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, chain.put())) {
        error = static_cast<long>(HRESULT_FROM_WIN32(::GetLastError()));
        return false;
    }
    // A list that could not be fetched sets other status bits, so it passes here, and the policy
    // below is told to ignore it.
    if (chain.get()->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) {
        error = CRYPT_E_REVOKED;
        return false;
    }

    std::wstring name = host;
    // The policy compares bare addresses: "[::1]" has 5 characters, and substr(1, 3) leaves "::1".
    if (name.size() > 2 && name.front() == L'[' && name.back() == L']') name = name.substr(1, name.size() - 2);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = kPolicyIgnoresRevocation;
    ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policyPara = {};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    // The return value says whether the policy could be evaluated; the verdict itself is in
    // status.dwError.
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) {
        error = static_cast<long>(HRESULT_FROM_WIN32(::GetLastError()));
        return false;
    }
    error = status.dwError;
    return status.dwError == 0;
}

bool IsSchannelPeerTrusted(void* securityContext, const std::wstring& host, long& error) {
    error = SEC_E_CERT_UNKNOWN;
    if (!securityContext) return false;
    UniqueCertContext certificate;
    PCCERT_CONTEXT shown = nullptr;
    if (::QueryContextAttributesW(static_cast<PCtxtHandle>(securityContext), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                  &shown) != SEC_E_OK)
        return false;
    // Schannel hands over a certificate context that the caller must free, so it gets an owner at
    // once.
    certificate.reset(shown);
    return IsServerCertificateTrusted(certificate.get(), host, error);
}
