"""What a SealTo certificate holds where the tool reads it otherwise than the cryptography
library does: the sign of its serial number and the algorithm of its key, read from the DER
form with asn1crypto. (cryptography reads an RSA-PSS key as an RSA key and a negative serial with only a
warning; the tool's CryptoAPI sees the key's own algorithm and the serial's raw octets.)
"""

RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
RSA_PSS = "1.2.840.113549.1.1.10"
# What the tool and the packer call a key that is not rsaEncryption; any other is named by its OID.
KEY_NAMES = {
    RSA_PSS: "an RSA-PSS key",
    "1.2.840.10045.2.1": "an EC key",
    "1.2.840.10040.4.1": "a DSA key",
    "1.3.101.110": "an X25519 key",
    "1.3.101.111": "an X448 key",
    "1.3.101.112": "an Ed25519 key",
    "1.3.101.113": "an Ed448 key",
}


class NotACertificate(ValueError):
    pass


def inspect(der):
    """(serial number as a signed integer, OID of the subject key's algorithm) of a DER
    certificate; NotACertificate when its structure is not that of one."""
    from asn1crypto import x509
    try:
        tbs = x509.Certificate.load(der, strict=True)["tbs_certificate"]
        serial = tbs["serial_number"].native
        oid = tbs["subject_public_key_info"]["algorithm"]["algorithm"].dotted
    except (ValueError, TypeError, KeyError) as e:
        raise NotACertificate(str(e)) from None
    if not isinstance(serial, int):
        raise NotACertificate("no serial number")
    return serial, oid


def key_refusal(oid):
    """Why a key of algorithm oid cannot take the content key, or None for rsaEncryption."""
    if oid == RSA_ENCRYPTION:
        return None
    if oid == RSA_PSS:
        return "holds an RSA-PSS key (%s); use an rsaEncryption certificate" % oid
    if oid in KEY_NAMES:
        return "holds %s (%s), not RSA" % (KEY_NAMES[oid], oid)
    return "holds no RSA key (key algorithm %s)" % oid
