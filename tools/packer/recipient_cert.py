"""What a SealTo certificate holds where the tool reads it otherwise than the cryptography
library does: the sign of its serial number and the algorithm of its key, taken from the DER
form itself. (cryptography reads an RSA-PSS key as an RSA key and a negative serial with only a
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


def _element(data, at, end):
    """(tag, content start, content end) of the DER element at `at`, which must end by `end`."""
    if at + 2 > end:
        raise NotACertificate("truncated")
    tag, first = data[at], data[at + 1]
    start = at + 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 8 or start + count > end:
            raise NotACertificate("not a definite DER length")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > end:
        raise NotACertificate("an element runs past its parent")
    return tag, start, start + length


def _oid_text(content):
    arcs, value = [], 0
    for octet in content:
        value = value << 7 | (octet & 0x7F)
        if not octet & 0x80:
            arcs.append(value)
            value = 0
    if not arcs:
        return ""
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def inspect(der):
    """(serial number as a signed integer, OID of the subject key's algorithm) of a DER
    certificate; NotACertificate when its structure is not that of one."""
    tag, start, end = _element(der, 0, len(der))
    if tag != 0x30:
        raise NotACertificate("not a SEQUENCE")
    tag, at, tbs_end = _element(der, start, end)  # tbsCertificate
    if tag != 0x30:
        raise NotACertificate("no tbsCertificate")
    tag, content, after = _element(der, at, tbs_end)
    if tag == 0xA0:  # [0] version
        tag, content, after = _element(der, after, tbs_end)
    if tag != 0x02 or content == after:
        raise NotACertificate("no serial number")
    serial = int.from_bytes(der[content:after], "big", signed=True)
    for _ in range(4):  # signature, issuer, validity, subject
        tag, _, after = _element(der, after, tbs_end)
        if tag != 0x30:
            raise NotACertificate("unexpected element before the subject key")
    tag, content, key_end = _element(der, after, tbs_end)  # subjectPublicKeyInfo
    if tag != 0x30:
        raise NotACertificate("no subject key")
    tag, content, algorithm_end = _element(der, content, key_end)
    if tag != 0x30:
        raise NotACertificate("no key algorithm")
    tag, content, oid_end = _element(der, content, algorithm_end)
    if tag != 0x06:
        raise NotACertificate("no key algorithm")
    return serial, _oid_text(der[content:oid_end])


def key_refusal(oid):
    """Why a key of algorithm oid cannot take the content key, or None for rsaEncryption."""
    if oid == RSA_ENCRYPTION:
        return None
    if oid == RSA_PSS:
        return "holds an RSA-PSS key (%s); use an rsaEncryption certificate" % oid
    if oid in KEY_NAMES:
        return "holds %s (%s), not RSA" % (KEY_NAMES[oid], oid)
    return "holds no RSA key (key algorithm %s)" % oid
