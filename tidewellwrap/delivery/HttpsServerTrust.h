#pragma once
// Whether the system trusts the certificate an HTTPS server showed, for the name the URL gives
// it: checked by the program itself once the handshake is done and before any byte of the
// request leaves. Schannel is asked to do the same inside the handshake, but Wine's accepts
// any certificate, so that check alone would let a self-signed impostor take the login and
// the archive.
#include <windows.h>
#include <wincrypt.h>

#include <string>

// The chain of certificate (with the certificates the server sent beside it) must end at a
// root the system trusts, be valid now, allow server authentication and name host (a DNS name
// or an address, "[...]" around an IPv6 address allowed). A revocation list that cannot be
// fetched is no verdict; a revoked certificate is. error: the CERT_E_ / CRYPT_E_ code of a refusal.
bool IsServerCertificateTrusted(PCCERT_CONTEXT certificate, const std::wstring& host, long& error);

// The same for the server on an established Schannel security context (a CtxtHandle*).
bool IsSchannelPeerTrusted(void* securityContext, const std::wstring& host, long& error);
