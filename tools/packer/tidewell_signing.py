"""Authenticode signing of the packed tool with Debian's osslsigncode, and its verification.

The signature is made over the finished tool, payload included: Authenticode hashes the whole
file except the checksum, the certificate-table entry and the table itself, which is appended
at the end. One changed byte of the payload therefore breaks it.

Passwords (of a PKCS#12 file or an encrypted PEM key) come from a file or an environment
variable and reach openssl and osslsigncode through an inherited pipe (fd:N, /dev/fd/N), never
through a command line, which every user of the machine can read, nor through a file of ours.
"""
import os
import shutil
import subprocess


class SignError(Exception):
    pass


def read_password(pass_file, pass_env):
    """The password as bytes, from the first line of pass_file or from the variable pass_env;
    None when neither is given."""
    if pass_file and pass_env:
        raise SignError("give the password either in a file or in the environment, not both")
    if pass_file:
        try:
            with open(pass_file, "rb") as f:
                return f.read().split(b"\n", 1)[0].rstrip(b"\r")
        except OSError as e:
            raise SignError("cannot read the password file %s: %s" % (pass_file, e.strerror))
    if pass_env:
        value = os.environb.get(pass_env.encode())
        if value is None:
            raise SignError("the environment variable %s (the password) is not set" % pass_env)
        return value
    return None


def _run(program, args, password=None, stdin_data=None):
    """Runs a program with the password, if any, readable on an inherited pipe; returns
    (exit code, standard output bytes, standard error text). args may hold "{passfd}"."""
    fds = ()
    read_end = None
    if password is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, password + b"\n")  # a password is far below a pipe's capacity
        os.close(write_end)
        fds = (read_end,)
        args = [a.replace("{passfd}", str(read_end)) for a in args]
    try:
        proc = subprocess.run([program, *args], input=stdin_data, pass_fds=fds,
                              stdin=None if stdin_data is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    finally:
        if read_end is not None:
            os.close(read_end)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def _readable(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise SignError("cannot read the %s %s: %s" % (what, path, e.strerror or e))


class SigningMaterial:
    """A certificate and its key, checked to belong together: PEM files or one PKCS#12 file."""

    def __init__(self, cert, key, password, openssl="openssl"):
        self.cert, self.key, self.password, self.openssl = cert, key, password, openssl
        cert_bytes = _readable(cert, "certificate")
        cert_pubkey = self._certificate_public_key(cert_bytes)
        if cert_pubkey is not None:
            self.pkcs12 = False
            if not key:
                raise SignError("--sign-key is needed with the certificate %s" % cert)
            key_pubkey = self._key_public_key(_readable(key, "private key"), key)
        else:
            self.pkcs12 = True
            if key:
                raise SignError("%s is not a certificate; a PKCS#12 file carries its own key, "
                                "so leave out --sign-key" % cert)
            cert_pubkey, key_pubkey = self._pkcs12_public_keys()
        if cert_pubkey != key_pubkey:
            raise SignError("the private key %s does not belong to the certificate %s"
                            % (key or "in " + cert, cert))

    def _certificate_public_key(self, cert_bytes):
        for form in ("PEM", "DER"):
            code, out, _ = _run(self.openssl, ["x509", "-inform", form, "-noout", "-pubkey"],
                                stdin_data=cert_bytes)
            if code == 0:
                return out
        return None

    def _key_public_key(self, key_bytes, name):
        # Without a password, openssl must not stop to ask for one on the terminal.
        code, out, err = _run(self.openssl, ["pkey", "-pubout", "-passin", "fd:{passfd}"],
                              password=self.password if self.password is not None else b"",
                              stdin_data=key_bytes)
        if code != 0:
            raise SignError("cannot read the private key %s: not a key, or encrypted and the "
                            "password is wrong or missing (%s)" % (name, _first_error(err)))
        return out

    def _pkcs12(self, *args):
        return _run(self.openssl, ["pkcs12", "-in", self.cert, "-passin", "fd:{passfd}", *args],
                    password=self.password if self.password is not None else b"")

    def _pkcs12_public_keys(self):
        code, _, err = self._pkcs12("-noout")
        if code != 0:
            if "invalid password" in err or "mac verify" in err.lower():
                raise SignError("wrong or missing password for the PKCS#12 file %s" % self.cert)
            raise SignError("%s is neither a certificate (PEM or DER) nor a PKCS#12 file (%s)"
                            % (self.cert, _first_error(err)))
        code, cert_pem, err = self._pkcs12("-nokeys", "-clcerts")
        cert_pubkey = self._certificate_public_key(cert_pem) if code == 0 else None
        if cert_pubkey is None:
            raise SignError("the PKCS#12 file %s holds no certificate" % self.cert)
        # The key leaves openssl unencrypted, so it only ever travels through pipes.
        code, key_pem, err = self._pkcs12("-nocerts", "-nodes")
        if code != 0 or b"PRIVATE KEY" not in key_pem:
            raise SignError("the PKCS#12 file %s holds no private key" % self.cert)
        code, key_pubkey, err = _run(self.openssl, ["pkey", "-pubout"], stdin_data=key_pem)
        if code != 0:
            raise SignError("cannot read the private key in %s (%s)" % (self.cert, _first_error(err)))
        return cert_pubkey, key_pubkey

    def sign_args(self):
        if self.pkcs12:
            return ["-pkcs12", self.cert]
        return ["-certs", self.cert, "-key", self.key]


def _first_error(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[0] if lines else "no message"


def find_program(name, package):
    if shutil.which(name) is None:
        raise SignError("%s is not installed (Debian package %s)" % (name, package))
    return name


def sign_file(material, source, target, timestamp_url=None, osslsigncode="osslsigncode"):
    """Writes target: source signed with SHA-256, time-stamped when a URL is given."""
    args = ["sign", *material.sign_args(), "-h", "sha256"]
    if material.password is not None:
        args += ["-readpass", "/dev/fd/{passfd}"]
    if timestamp_url:
        args += ["-ts", timestamp_url]
    args += ["-in", source, "-out", target]
    code, out, err = _run(osslsigncode, args, password=material.password)
    if code != 0:
        text = (out.decode("utf-8", "replace") + err).strip()
        raise SignError("osslsigncode could not sign the tool (exit %d):\n%s" % (code, text))


def verify_file(tool, ca_file=None, osslsigncode="osslsigncode"):
    """(True when the signature holds, osslsigncode's report)."""
    args = ["verify", "-in", tool]
    if ca_file:
        args += ["-CAfile", ca_file]
    code, out, err = _run(osslsigncode, args)
    return code == 0, (out.decode("utf-8", "replace") + err).strip()
