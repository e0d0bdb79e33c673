"""The private key that opens sealed archives, its certificate, and its passphrase.

The passphrase comes from the environment variable named by --key-pass-env or from a prompt on
a terminal, never from the command line; it is never printed.
"""
import getpass
import os
import sys
from dataclasses import dataclass, field
from typing import List

from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from .errors import IntakeError

# Files beside KEY.pem (or KEY.key) that may hold its certificate, besides the key file itself.
CERT_SUFFIXES = (".crt", ".cer", ".cert.pem", ".crt.pem")


@dataclass
class KeyMaterial:
    path: str
    private_key: object
    certificates: List[object] = field(default_factory=list)  # asn1crypto certificates of this key


def passphrase_from(env_name, prompt_for):
    """A callable giving the passphrase: from the variable env_name, else a terminal prompt."""
    def get():
        if env_name:
            value = os.environ.get(env_name)
            if value is None:
                raise IntakeError("the passphrase variable %s is not set" % env_name)
            return os.fsencode(value)  # the variable's own bytes, whatever their encoding
        if sys.stdin.isatty() and sys.stderr.isatty():
            return getpass.getpass("Passphrase for %s: " % prompt_for).encode("utf-8")
        raise IntakeError("%s is encrypted: name a variable holding its passphrase with --key-pass-env, "
                        "or run on a terminal to be asked" % prompt_for)
    return get


def load_key(path, get_passphrase):
    """KeyMaterial for a PEM (or DER) private key, with any certificate of it found beside it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise IntakeError("cannot read the key %s: %s" % (path, e.strerror or e))
    key = _private_key(data, path, get_passphrase)
    if not isinstance(key, rsa.RSAPrivateKey):
        raise IntakeError("%s is not an RSA key: sealed archives are opened with the RSA key of their recipient "
                          "certificate" % path)
    certs = [c for c in _certificates(path, data) if _same_public_key(c, key)]
    return KeyMaterial(path, key, [_to_asn1(c) for c in certs])


def _private_key(data, path, get_passphrase):
    loader = serialization.load_pem_private_key if b"-----BEGIN" in data else serialization.load_der_private_key
    try:
        return loader(data, password=None)
    except TypeError:  # encrypted: ask for the passphrase
        pass
    except ValueError:
        raise IntakeError("%s holds no private key this tool can read" % path)
    try:
        return loader(data, password=get_passphrase())
    except ValueError:
        raise IntakeError("wrong passphrase for %s" % path)


def _certificates(path, key_data):
    found = list(_pem_certificates(key_data))
    stem = path
    for ext in (".pem", ".key"):
        if stem.endswith(ext):
            stem = stem[:-len(ext)]
            break
    for suffix in CERT_SUFFIXES:
        other = stem + suffix
        if other != path and os.path.isfile(other):
            try:
                with open(other, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if b"-----BEGIN" in data:
                found.extend(_pem_certificates(data))
            else:
                try:
                    found.append(x509.load_der_x509_certificate(data))
                except ValueError:
                    pass
    return found


def _pem_certificates(data):
    marker = b"-----BEGIN CERTIFICATE-----"
    at = data.find(marker)
    while at >= 0:
        end = data.find(b"-----END CERTIFICATE-----", at)
        if end < 0:
            return
        try:
            yield x509.load_pem_x509_certificate(data[at:end + 25])
        except ValueError:
            pass
        at = data.find(marker, end)


def _same_public_key(cert, key):
    fmt = serialization.PublicFormat.SubjectPublicKeyInfo
    enc = serialization.Encoding.DER
    return cert.public_key().public_bytes(enc, fmt) == key.public_key().public_bytes(enc, fmt)


def _to_asn1(cert):
    return asn1_x509.Certificate.load(cert.public_bytes(serialization.Encoding.DER))
