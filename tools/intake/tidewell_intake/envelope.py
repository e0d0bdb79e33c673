"""Sealed archives: a DER (or BER) CMS ContentInfo holding EnvelopedData (RFC 5652).

The envelope is read as a stream: the small parts (recipients, content cipher) are parsed with
asn1crypto, the encrypted content is decrypted piece by piece into a file, so an archive of any
size never sits in memory. The content key is unwrapped with RSA PKCS#1 v1.5; the content is
AES-CBC with PKCS#7 padding. The encrypted content may be one primitive OCTET STRING or the
constructed, indefinite-length form that streaming encoders write.
"""
from dataclasses import dataclass
from typing import List

from asn1crypto import algos, cms, core
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .errors import IntakeError

ENVELOPED_DATA = "1.2.840.113549.1.7.3"
DATA = "1.2.840.113549.1.7.1"
KEY_BYTES = {"aes128_cbc": 16, "aes192_cbc": 24, "aes256_cbc": 32}
CHUNK = 1 << 20
SMALL_LIMIT = 16 << 20  # the parts read whole (recipients, algorithm) are never this large
ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")


class _Truncated(Exception):
    pass


@dataclass
class _Header:
    cls: int
    constructed: bool
    number: int
    length: object  # int, or None for the indefinite form

    @property
    def is_eoc(self):
        return self.cls == 0 and self.number == 0 and not self.constructed and self.length == 0


class _Stream:
    """A file read front to back, counting its position."""

    def __init__(self, f):
        self.f = f
        self.pos = f.tell()

    def read(self, n):
        data = self.f.read(n)
        if len(data) != n:
            raise _Truncated()
        self.pos += n
        return data

    def header(self):
        raw = bytearray(self.read(1))
        first = raw[0]
        number = first & 0x1F
        if number == 0x1F:  # high tag number, base 128
            number = 0
            while True:
                b = self.read(1)[0]
                raw.append(b)
                number = (number << 7) | (b & 0x7F)
                if not b & 0x80:
                    break
        b = self.read(1)[0]
        raw.append(b)
        if b < 0x80:
            length = b
        elif b == 0x80:
            length = None
        else:
            count = b & 0x7F
            if count > 8:
                raise IntakeError("bad length field")
            more = self.read(count)
            raw += more
            length = int.from_bytes(more, "big")
        return _Header(first >> 6, bool(first & 0x20), number, length), bytes(raw)

    def element(self):
        """One whole element (header and content) as bytes; limited to SMALL_LIMIT."""
        h, raw = self.header()
        if h.length is not None:
            if h.length > SMALL_LIMIT:
                raise IntakeError("an element of %d bytes where a small one belongs" % h.length)
            return h, raw + self.read(h.length)
        if not h.constructed:
            raise IntakeError("a primitive element with an indefinite length")
        parts = [raw]
        total = 0
        while True:
            child_h, child = self.element()
            parts.append(child)
            total += len(child)
            if total > SMALL_LIMIT:
                raise IntakeError("an indefinite element larger than %d bytes" % SMALL_LIMIT)
            if child_h.is_eoc:
                return h, b"".join(parts)


@dataclass
class Envelope:
    recipients: List[object]  # asn1crypto KeyTransRecipientInfo
    cipher: str
    iv: bytes
    content_offset: int


def read_envelope(f):
    """The recipients and content cipher of the envelope in file f, positioned at its start."""
    s = _Stream(f)
    try:
        h, _ = s.header()
        if not (h.cls == 0 and h.constructed and h.number == 16):
            raise IntakeError("not a DER CMS message")
        _, oid = s.element()
        if core.ObjectIdentifier.load(oid).dotted != ENVELOPED_DATA:
            raise IntakeError("a CMS message, but not EnvelopedData")
        s.header()  # [0] EXPLICIT content
        s.header()  # EnvelopedData SEQUENCE
        s.element()  # version
        h, raw = s.element()
        if h.cls == 2 and h.number == 0:  # originatorInfo
            h, raw = s.element()
        if not (h.cls == 0 and h.number == 17):
            raise IntakeError("no recipient infos")
        recipients = []
        for info in cms.RecipientInfos.load(raw):
            if info.name == "ktri":
                recipients.append(info.chosen)
        s.header()  # EncryptedContentInfo SEQUENCE
        _, oid = s.element()
        if core.ObjectIdentifier.load(oid).dotted != DATA:
            raise IntakeError("the encrypted content is not of type data")
        _, raw = s.element()
        algorithm = algos.EncryptionAlgorithm.load(raw)
        cipher = algorithm["algorithm"].native
        if cipher not in KEY_BYTES:
            raise IntakeError("unsupported content cipher %s" % cipher)
        iv = algorithm["parameters"].native
        if not isinstance(iv, bytes) or len(iv) != 16:
            raise IntakeError("the content cipher has no 16-byte IV")
        return Envelope(recipients, cipher, iv, s.pos)
    except _Truncated:
        raise IntakeError("the envelope is cut off: it ends before its recipients and cipher")
    except (ValueError, TypeError, KeyError) as e:
        raise IntakeError("malformed envelope (%s)" % e)


def ciphertext_chunks(f, offset):
    """The encrypted content's bytes, piece by piece, from its [0] element at offset."""
    f.seek(offset)
    s = _Stream(f)
    try:
        h, _ = s.header()
        if h.cls != 2 or h.number != 0:
            raise IntakeError("the envelope holds no encrypted content")
        yield from _octets(s, h)
    except _Truncated:
        raise IntakeError("the envelope is cut off: its encrypted content ends early")


def _octets(s, h):
    if not h.constructed:
        if h.length is None:
            raise IntakeError("a primitive element with an indefinite length")
        left = h.length
        while left:
            n = min(left, CHUNK)
            yield s.read(n)
            left -= n
        return
    end = None if h.length is None else s.pos + h.length
    while end is None or s.pos < end:
        child, _ = s.header()
        if child.is_eoc:
            if end is None:
                return
            raise IntakeError("an end-of-contents mark inside a definite length")
        if child.cls != 0 or child.number != 4:
            raise IntakeError("the encrypted content holds something other than octets")
        yield from _octets(s, child)


def recipients_for(envelope, key):
    """The recipients to try with key: the one its certificate names, else all of them."""
    usable = [r for r in envelope.recipients if r["key_encryption_algorithm"]["algorithm"].native
              in ("rsa", "rsaes_pkcs1v15")]
    if not key.certificates:
        return usable
    matched = [r for r in usable if any(_names(r, c) for c in key.certificates)]
    return matched


def _names(recipient, cert):
    rid = recipient["rid"]
    if rid.name == "issuer_and_serial_number":
        return (rid.chosen["issuer"] == cert.issuer
                and rid.chosen["serial_number"].native == cert.serial_number)
    return cert.key_identifier is not None and rid.chosen.native == cert.key_identifier


def decrypt(path, key, out, f):
    """Decrypts the sealed archive at path, open as the binary file f, into the binary file out
    (seekable, empty)."""
    envelope = read_envelope(f)
    try:
        candidates = recipients_for(envelope, key)
    except (ValueError, TypeError, KeyError) as e:
        raise IntakeError("%s: malformed envelope: a recipient cannot be read (%s)" % (path, e))
    if not candidates:
        why = ("none of its recipients is the certificate beside the key" if key.certificates
               else "it has no RSA recipient")
        raise IntakeError("cannot decrypt %s with this key: %s" % (path, why))
    # Once a content key came out of a recipient, the key was right: a failure after that is
    # the envelope's, and is named as such.
    failure = None
    for recipient in candidates:
        try:
            cek = key.private_key.decrypt(recipient["encrypted_key"].native, padding.PKCS1v15())
        except (ValueError, TypeError, KeyError):
            continue
        if len(cek) != KEY_BYTES[envelope.cipher]:
            continue
        out.seek(0)
        out.truncate()
        failure = _decrypt_content(f, envelope, cek, out)
        if failure is None:
            out.flush()
            out.seek(0)
            return
    if failure:
        raise IntakeError("%s: opened with this key, but %s" % (path, failure))
    raise IntakeError("cannot decrypt %s with this key" % path)


def _decrypt_content(f, envelope, cek, out):
    """None when the content decrypted with cek has valid padding and is a zip, else what is wrong."""
    decryptor = Cipher(algorithms.AES(cek), modes.CBC(envelope.iv)).decryptor()
    unpadder = sym_padding.PKCS7(128).unpadder()
    head = b""
    not_zip = "its content is not a zip archive"
    for chunk in ciphertext_chunks(f, envelope.content_offset):
        plain = unpadder.update(decryptor.update(chunk))
        if len(head) < 4:
            head += plain[:4 - len(head)]
            if len(head) == 4 and head not in ZIP_STARTS:
                return not_zip
        out.write(plain)
    try:
        tail = unpadder.update(decryptor.finalize()) + unpadder.finalize()
    except ValueError:
        return "its encrypted content is damaged or cut off (the last block does not decrypt to valid padding)"
    out.write(tail)
    head = (head + tail)[:4]
    return None if head in ZIP_STARTS else not_zip
