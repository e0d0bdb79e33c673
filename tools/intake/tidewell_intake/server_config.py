"""The receiving side of HTTPS delivery: an nginx server block that takes the tools' PUT
uploads into one folder over TLS, behind a Basic login (htpasswd) or a bearer token.

nginx writes a request's body to a temporary file and renames it into the folder only once the
whole body has arrived, so a broken upload never shows under its final name. The temporary
folder is the upload folder's sibling "<folder>.partial", on the same file system, so that the
rename is atomic.
"""
import base64
import hashlib
import os
import re

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from .errors import IntakeError

PEM_RE = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)


def certificate_pin(cert_path):
    """The ServerPin of WREN.xml for the first certificate in a PEM or DER file:
    "sha256//" and the base64 of the SHA-256 of its key's DER SubjectPublicKeyInfo (what
    libcurl compares with the key the server shows)."""
    try:
        with open(cert_path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise IntakeError("cannot read the certificate %s: %s" % (cert_path, e.strerror))
    match = PEM_RE.search(data)
    try:
        cert = x509.load_pem_x509_certificate(match.group(0)) if match else x509.load_der_x509_certificate(data)
    except ValueError as e:
        raise IntakeError("%s is not a certificate (PEM or DER)" % cert_path) from e
    key = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(key).digest()).decode("ascii")


def _quoted(path):
    """A path as one nginx word; nginx has no escape for a quote inside quotes."""
    if '"' in path or "\n" in path:
        raise IntakeError("nginx cannot name the path %r" % path)
    return '"%s"' % path


def server_block(folder, cert, key, port, htpasswd=None, token=None, location="/upload/", address=None):
    """The nginx "server" block (for a file under /etc/nginx/conf.d/); exactly one of htpasswd
    and token; address limits the listening to one local address. Paths are made absolute."""
    if (htpasswd is None) == (token is None):
        raise IntakeError("give either an htpasswd file (Basic login) or a token")
    if token is not None and not re.fullmatch(r"[A-Za-z0-9._~+/=-]+", token):
        raise IntakeError("a token is letters, digits and ._~+/=- only")
    if not (location.startswith("/") and location.endswith("/")):
        raise IntakeError("the location must begin and end with /")
    folder = os.path.abspath(folder).rstrip("/")
    if token is not None:
        login = '        if ($http_authorization != "Bearer %s") { return 401; }\n' % token
    else:
        login = ('        auth_basic "Tidewell intake";\n'
                 "        auth_basic_user_file %s;\n" % _quoted(os.path.abspath(htpasswd)))
    return (
        "server {\n"
        "    listen %(listen)s ssl;\n"
        "    ssl_certificate %(cert)s;\n"
        "    ssl_certificate_key %(key)s;\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        "    # Bodies go here first and are renamed into the folder once whole.\n"
        "    client_body_temp_path %(partial)s;\n"
        "    client_max_body_size 4g;\n"
        "    location %(location)s {\n"
        "        alias %(folder)s;\n"
        "%(login)s"
        "        dav_methods PUT;\n"
        "        create_full_put_path on;\n"
        "        dav_access user:rw;\n"
        "        # Uploads only: nothing can be read back or listed.\n"
        "        limit_except PUT { deny all; }\n"
        "    }\n"
        "}\n"
    ) % {"listen": "%s:%d" % (address, port) if address else str(port), "cert": _quoted(os.path.abspath(cert)), "key": _quoted(os.path.abspath(key)),
         "partial": _quoted(folder + ".partial"), "location": location, "folder": _quoted(folder + "/"),
         "login": login}


def instructions(folder, cert, port, user=None, htpasswd=None, token=None, location="/upload/"):
    """Comment lines that go with the block: the folders to make, the login, WREN.xml."""
    folder = os.path.abspath(folder).rstrip("/")
    lines = ["# Tidewell HTTPS intake: put this file under /etc/nginx/conf.d/ and reload nginx.",
             "# The folders must be writable by nginx's worker user (www-data on Debian):",
             "#   install -d -o www-data %s %s.partial" % (folder, folder)]
    if htpasswd is not None:
        lines.append("# The login (nginx reads apr1 hashes):")
        lines.append("#   printf '%s:%%s\\n' \"$(openssl passwd -apr1)\" >> %s" % (user, os.path.abspath(htpasswd)))
    credentials = ("<Token>%s</Token>" % token if token is not None
                   else "<Username>%s</Username><Password>...</Password>" % user)
    lines.append("# WREN.xml of the tools (HOST: this server's name as the tools reach it):")
    lines.append("#   <Reporting><HTTPS><URL>https://HOST:%d%s</URL>%s" % (port, location, credentials))
    lines.append("#     <ServerPin>%s</ServerPin></HTTPS></Reporting>" % certificate_pin(cert))
    return "\n".join(lines) + "\n"
