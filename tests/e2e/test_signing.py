"""The packer signs the finished tool, payload included, with osslsigncode: a tool signed with a
throw-away certificate verifies, runs under wine64 and extracts its payload; one changed payload
byte breaks the signature; bad signing material is refused with nothing written, and no password
ever appears on a command line."""
import os
import shutil
import json
import stat
import struct
import subprocess
import tempfile
import unittest
import zipfile

import pefile

from harness import SOURCE_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell, win_path
from test_payload import MARKER, MINIMAL_CONFIG, RUN_FILES, WORK, make_payload, split_tool, tree, write

PACKER = os.path.join(SOURCE_DIR, "tools", "packer", "tidewell-pack")
SHIPPED_EXE = os.path.join(SOURCE_DIR, "build", "i686", "bin", "Tidewell.exe")
PASSWORD = "tide-test pass 42"
SEVEN_ZIP_SIGNATURE = b"7z\xbc\xaf\x27\x1c"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_material(folder):
    """A self-signed code-signing certificate and its key in every form the packer takes,
    plus a key of another certificate and a file that is neither."""
    with open(os.path.join(folder, "pass.txt"), "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    for name in ("signer", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj", "/CN=Tidewell throw-away %s" % name,
                "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature",
                cwd=folder)
    openssl("pkey", "-in", "signer.key", "-aes256", "-passout", "file:pass.txt", "-out", "signer-encrypted.key",
            cwd=folder)
    openssl("pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-passout", "file:pass.txt",
            "-out", "signer.p12", cwd=folder)
    openssl("x509", "-in", "signer.pem", "-outform", "DER", "-out", "signer.der", cwd=folder)
    with open(os.path.join(folder, "garbage.pem"), "wb") as f:
        f.write(b"this is neither a certificate nor a key\n")


def recording_path(folder, log):
    """A folder of stand-ins for openssl and osslsigncode that note their arguments in log
    and run the real program; put it first on PATH."""
    os.makedirs(folder)
    for program in ("openssl", "osslsigncode"):
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\nexec /usr/bin/%s "$@"\n' % (program, log, program))
        os.chmod(path, 0o755)
    return folder + os.pathsep + os.environ.get("PATH", "")


def archive_end(data, at):
    """Where the 7z archive that starts at `at` ends, from its start header."""
    next_offset = int.from_bytes(data[at + 12:at + 20], "little")
    next_size = int.from_bytes(data[at + 20:at + 28], "little")
    return at + 32 + next_offset + next_size


def certificate_table(path):
    pe = pefile.PE(path, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return entry.VirtualAddress, entry.Size  # a file offset for this directory


def with_certificate_table(data, offset, size):
    """The program's bytes with its security directory naming (offset, size)."""
    pe = pefile.PE(data=bytes(data), fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    changed = bytearray(data)
    struct.pack_into("<II", changed, entry.get_file_offset(), offset, size)
    return bytes(changed)


class SigningTestCase(TidewellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.material = tempfile.mkdtemp(prefix="tidewell-signing-")
        make_material(cls.material)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.material, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.payload = os.path.join(self.scratch, "payload")
        make_payload(self.payload)
        self.out_dir = os.path.join(self.scratch, "out")
        os.makedirs(self.out_dir)
        self.argv_log = os.path.join(self.scratch, "argv.log")
        self.path = recording_path(os.path.join(self.scratch, "recording-bin"), self.argv_log)

    def m(self, name):
        return os.path.join(self.material, name)

    def packer(self, *args, env=None):
        full_env = dict(os.environ, PATH=self.path)
        full_env.update(env or {})
        return subprocess.run(["/usr/bin/python3", PACKER, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=False, env=full_env)

    def pack_signed(self, output, *signing, stub=TIDEWELL_EXE, env=None):
        return self.packer("--stub", stub, "--payload", self.payload, "--output", output, *signing, env=env)

    def osslsigncode_verify(self, tool):
        return subprocess.run(["osslsigncode", "verify", "-in", tool, "-CAfile", self.m("signer.pem")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)

    def assert_password_never_on_a_command_line(self):
        with open(self.argv_log, encoding="utf-8") as f:
            calls = f.read()
        self.assertIn("osslsigncode sign", calls)
        self.assertNotIn(PASSWORD, calls)
        self.assertNotIn(" -pass ", calls)
        self.assertNotIn("pass:", calls)


class SignedToolTest(SigningTestCase):
    def test_signed_tool_verifies_runs_under_wine_and_extracts_its_payload_byte_for_byte(self):
        tool = os.path.join(self.out_dir, "Tidewell.exe")
        result = self.pack_signed(tool, "--sign-cert", self.m("signer.pem"), "--sign-key", self.m("signer.key"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signed   SHA-256 with", result.stdout)
        self.assertEqual(os.listdir(self.out_dir), ["Tidewell.exe"])
        self.assertTrue(os.stat(tool).st_mode & stat.S_IXUSR)

        verified = self.osslsigncode_verify(tool)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Message digest algorithm  : SHA256", verified.stdout)
        self.assertIn("Subject: /CN=Tidewell throw-away signer", verified.stdout)
        reported = self.packer("--verify", tool, "--ca-file", self.m("signer.pem"))
        self.assertEqual(reported.returncode, 0, reported.stdout + reported.stderr)
        self.assertIn("the signature of %s holds" % tool, reported.stdout)

        # The certificate table is appended behind the archive: the archive ends where its
        # start header says, then at most seven bytes of zero padding, then the table.
        with open(tool, "rb") as f:
            data = f.read()
        start = data.index(MARKER) + len(MARKER)
        self.assertEqual(data[start:start + 6], SEVEN_ZIP_SIGNATURE)
        end = archive_end(data, start)
        table_at, table_size = certificate_table(tool)
        self.assertEqual(table_at + table_size, len(data))
        self.assertLessEqual(end, table_at)
        self.assertEqual(data[end:table_at], b"\0" * (table_at - end))
        self.assertLess(table_at - end, 8)

        # The tool copies what lies between the marker and the table, and extracts it.
        cwd = os.path.join(self.scratch, "run")
        os.makedirs(cwd)
        run = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
        self.assertEqual(run.exit_code, 0, run)
        self.assertIn("Preparing components...\n", run.output)
        work = os.path.join(cwd, WORK)
        self.assertFalse(os.path.exists(os.path.join(work, "Real.7z")))
        self.assertEqual(tree(work, skip_top=RUN_FILES), tree(self.payload))

    def test_every_form_of_signing_material_signs_without_a_password_on_a_command_line(self):
        cert, key = ("--sign-cert", self.m("signer.pem")), ("--sign-key", self.m("signer.key"))
        cases = (
            ("PEM certificate and key", (*cert, *key), {}, TIDEWELL_EXE),
            ("DER certificate, encrypted key, password file",
             ("--sign-cert", self.m("signer.der"), "--sign-key", self.m("signer-encrypted.key"),
              "--sign-pass-file", self.m("pass.txt")), {}, TIDEWELL_EXE),
            ("PKCS#12, password file", ("--sign-cert", self.m("signer.p12"), "--sign-pass-file", self.m("pass.txt")),
             {}, TIDEWELL_EXE),
            ("PKCS#12, password in the environment",
             ("--sign-cert", self.m("signer.p12"), "--sign-pass-env", "TIDEWELL_SIGN_PASS"),
             {"TIDEWELL_SIGN_PASS": PASSWORD}, TIDEWELL_EXE),
            ("shipped i686 program", (*cert, *key), {}, SHIPPED_EXE),
        )
        for i, (what, signing, env, stub) in enumerate(cases):
            with self.subTest(case=what):
                tool = os.path.join(self.out_dir, "tool-%d.exe" % i)
                result = self.pack_signed(tool, *signing, stub=stub, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                verified = self.osslsigncode_verify(tool)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertEqual(split_tool(tool)[1][:6], SEVEN_ZIP_SIGNATURE)
        self.assert_password_never_on_a_command_line()

    def test_one_changed_payload_byte_breaks_the_signature(self):
        tool = os.path.join(self.out_dir, "Tidewell.exe")
        result = self.pack_signed(tool, "--sign-cert", self.m("signer.pem"), "--sign-key", self.m("signer.key"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(tool, "rb") as f:
            signed = f.read()
        start = signed.index(MARKER) + len(MARKER)
        end = archive_end(signed, start)
        for what, at in (("marker", start - 1), ("archive signature", start),
                         ("middle of the archive", (start + end) // 2), ("last archive byte", end - 1)):
            with self.subTest(byte=what):
                changed = bytearray(signed)
                changed[at] ^= 0x01
                broken = os.path.join(self.scratch, "broken.exe")
                with open(broken, "wb") as f:
                    f.write(changed)
                verified = self.osslsigncode_verify(broken)
                self.assertNotEqual(verified.returncode, 0, verified.stdout)
                self.assertIn("MISMATCH", verified.stdout)
                reported = self.packer("--verify", broken, "--ca-file", self.m("signer.pem"))
                self.assertEqual(reported.returncode, 1, reported.stdout)
                self.assertIn("does NOT hold", reported.stdout)

    def test_unsigned_tool_does_not_verify(self):
        tool = os.path.join(self.out_dir, "Tidewell.exe")
        self.assertEqual(self.pack_signed(tool).returncode, 0)
        reported = self.packer("--verify", tool)
        self.assertEqual(reported.returncode, 1, reported.stdout)
        self.assertIn("does NOT hold", reported.stdout)


CHANGED_LINE = "Initialization failed.\nThis tool has been changed after it was signed; ask support for a new copy.\n"


class OwnSignatureTest(SigningTestCase):
    """The tool checks its own signature before it extracts anything: a signed tool changed after
    signing runs nothing it carries, bytes in or behind the certificate table are never read, and
    an unsigned tool runs as ever. Wine accepts the throw-away certificate's own root."""

    def signed(self):
        tool = os.path.join(self.out_dir, "Tidewell.exe")
        result = self.pack_signed(tool, "--sign-cert", self.m("signer.pem"), "--sign-key", self.m("signer.key"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(tool, "rb") as f:
            return f.read()

    def run_tool(self, name, data, earlier_run=False):
        """Writes the tool's bytes into a folder of its own and runs it there; with earlier_run, a
        work folder an earlier run left is there first."""
        cwd = os.path.join(self.scratch, name)
        tool = os.path.join(cwd, "Tidewell.exe")
        write(tool, data)
        if earlier_run:
            write(os.path.join(cwd, WORK, "stale.txt"), b"left by an earlier run")
            write(os.path.join(cwd, WORK, "Output", "2020.01.01-0000.00_X.zip"), b"an earlier archive")
        return cwd, run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)

    def manifest_tool(self, cwd):
        output = os.path.join(cwd, WORK, "Output")
        (archive,) = os.listdir(output)
        with zipfile.ZipFile(os.path.join(output, archive)) as z:
            return json.loads(z.read("manifest.json").decode("utf-8"))["tool"]

    def test_signed_and_unsigned_tools_run_and_say_which_they_are(self):
        cwd, result = self.run_tool("signed", self.signed())
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(tree(os.path.join(cwd, WORK), skip_top=RUN_FILES), tree(self.payload))
        self.assertIn("OwnSignature: signed, trusted", self.read_log(cwd))
        tool = self.manifest_tool(cwd)
        self.assertEqual((tool["signature"], tool["signatureVerdict"]), ("signed", "trusted"))

        unsigned = os.path.join(self.out_dir, "unsigned.exe")
        self.assertEqual(self.pack_signed(unsigned).returncode, 0)
        with open(unsigned, "rb") as f:
            cwd, result = self.run_tool("unsigned", f.read())
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn("OwnSignature: unsigned", self.read_log(cwd))
        tool = self.manifest_tool(cwd)
        self.assertEqual((tool["signature"], tool["signatureVerdict"]), ("unsigned", None))

    def test_a_tool_changed_after_signing_is_refused_before_anything_is_touched(self):
        signed = self.signed()
        start = signed.index(MARKER) + len(MARKER)
        table_at, table_size = certificate_table(os.path.join(self.out_dir, "Tidewell.exe"))

        changed_byte = bytearray(signed)
        changed_byte[(start + table_at) // 2] ^= 0x01
        # Another payload behind the same program, the signature's table moved behind it and the
        # security directory set to its new place: the attack that ran the new WREN.xml.
        other = os.path.join(self.scratch, "other-payload")
        write(os.path.join(other, "WREN.xml"), MINIMAL_CONFIG)
        write(os.path.join(other, "planted", "note.txt"), b"not what support sent")
        other_tool = os.path.join(self.out_dir, "other.exe")
        self.assertEqual(self.packer("--stub", TIDEWELL_EXE, "--payload", other, "--output", other_tool).returncode, 0)
        other_archive = split_tool(other_tool)[1]
        replaced = signed[:start] + other_archive
        replaced += b"\0" * (-len(replaced) % 8)
        replaced = with_certificate_table(replaced + signed[table_at:], len(replaced), table_size)
        cases = (
            ("one payload byte changed", bytes(changed_byte), "0x80096010"),
            ("the payload replaced, the certificate table kept", replaced, "0x80096010"),
            ("bytes appended after the certificate table", signed + MARKER + b"appended", "0x800B0100"),
        )
        for what, data, trust in cases:
            with self.subTest(case=what):
                cwd, result = self.run_tool(what.replace(" ", "-").replace(",", ""), data, earlier_run=True)
                self.assertEqual(result.exit_code, 0x80010241, result)
                self.assertIn(CHANGED_LINE, result.output)
                self.assertIn("Result 0x80010241: initialization failed (the tool was changed after it was signed)",
                              result.output)
                self.assertNotIn("Preparing components", result.output)
                # Nothing extracted, nothing of the earlier run moved or wiped.
                work = os.path.join(cwd, WORK)
                self.assertEqual(sorted(os.listdir(work)), ["Output", "Tidewell.log", "stale.txt"])
                self.assertEqual(os.listdir(os.path.join(work, "Output")), ["2020.01.01-0000.00_X.zip"])
                self.assertEqual(sorted(os.listdir(cwd)), [WORK, "Tidewell.exe"])
                self.assertIn("is signed and its signature does not hold: changed (%s)" % trust, self.read_log(cwd))

    def test_bytes_hidden_in_the_certificate_table_are_never_read(self):
        # A signed program with no payload of its own, and a marker and a whole payload hidden in
        # its certificate table, enlarged to cover them: the signature still holds (Wine, like
        # Windows without the padding check, takes the table as it is), yet nothing in the table
        # is the tool's.
        signed_stub = os.path.join(self.scratch, "signed-stub.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", self.m("signer.pem"), "-key", self.m("signer.key"),
                        "-h", "sha256", "-in", TIDEWELL_EXE, "-out", signed_stub],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        with open(signed_stub, "rb") as f:
            stub = f.read()
        table_at, table_size = certificate_table(signed_stub)
        hidden = MARKER + split_tool(self.hidden_tool())[1]
        hidden += b"\0" * (-len(hidden) % 8)
        data = with_certificate_table(stub + hidden, table_at, table_size + len(hidden))

        cwd, result = self.run_tool("hidden", data)
        self.assertEqual(result.exit_code, 0x80010000, result)
        self.assertIn("Initialization failed.\nNo payload found in %s: this copy of the tool carries nothing to run."
                      % win_path(os.path.join(cwd, "Tidewell.exe")), result.output)
        log = self.read_log(cwd)
        self.assertIn("OwnSignature: signed, trusted", log)
        self.assertIn("Cannot find sfx signature", log)
        self.assertEqual(sorted(os.listdir(os.path.join(cwd, WORK))), ["Real.7z", "Tidewell.log"])
        self.assertEqual(os.path.getsize(os.path.join(cwd, WORK, "Real.7z")), 0)

    def hidden_tool(self):
        tool = os.path.join(self.out_dir, "hidden.exe")
        result = self.packer("--stub", TIDEWELL_EXE, "--payload", self.payload, "--output", tool)
        self.assertEqual(result.returncode, 0, result.stderr)
        return tool


class SigningRefusalTest(SigningTestCase):
    def test_bad_signing_material_is_refused_and_nothing_is_written(self):
        signed_stub = os.path.join(self.scratch, "signed-stub.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", self.m("signer.pem"), "-key", self.m("signer.key"),
                        "-h", "sha256", "-in", TIDEWELL_EXE, "-out", signed_stub],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        missing = self.m("missing.pem")
        folder = self.material
        pem = ("--sign-cert", self.m("signer.pem"))
        p12 = ("--sign-cert", self.m("signer.p12"))
        with open(os.path.join(self.scratch, "wrong-pass.txt"), "w") as f:
            f.write("not the password\n")
        wrong_pass = ("--sign-pass-file", os.path.join(self.scratch, "wrong-pass.txt"))
        # A port on this machine where nothing listens: the time-stamp request fails at once.
        closed_port_url = "http://127.0.0.1:9/"

        cases = (
            ("missing certificate", ("--sign-cert", missing, "--sign-key", self.m("signer.key")),
             "cannot read the certificate %s" % missing),
            ("unreadable certificate (a folder)", ("--sign-cert", folder, "--sign-key", self.m("signer.key")),
             "cannot read the certificate %s" % folder),
            ("certificate that is neither certificate nor PKCS#12", ("--sign-cert", self.m("garbage.pem")),
             "neither a certificate (PEM or DER) nor a PKCS#12 file"),
            ("missing key", (*pem, "--sign-key", missing), "cannot read the private key %s" % missing),
            ("certificate without a key", pem, "--sign-key is needed"),
            ("key that is not a key", (*pem, "--sign-key", self.m("garbage.pem")), "cannot read the private key"),
            ("key of another certificate", (*pem, "--sign-key", self.m("other.key")),
             "does not belong to the certificate"),
            ("encrypted key without its password", (*pem, "--sign-key", self.m("signer-encrypted.key")),
             "password is wrong or missing"),
            ("encrypted key with a wrong password", (*pem, "--sign-key", self.m("signer-encrypted.key"), *wrong_pass),
             "password is wrong or missing"),
            ("PKCS#12 with a wrong password", (*p12, *wrong_pass), "wrong or missing password for the PKCS#12 file"),
            ("PKCS#12 without its password", p12, "wrong or missing password for the PKCS#12 file"),
            ("PKCS#12 with an unset password variable", (*p12, "--sign-pass-env", "TIDEWELL_NO_SUCH_VARIABLE"),
             "TIDEWELL_NO_SUCH_VARIABLE (the password) is not set"),
            ("missing password file", (*p12, "--sign-pass-file", missing), "cannot read the password file"),
            ("PKCS#12 given a separate key", (*p12, "--sign-key", self.m("signer.key"), "--sign-pass-file",
                                              self.m("pass.txt")), "leave out --sign-key"),
            ("time-stamp server unreachable", (*pem, "--sign-key", self.m("signer.key"),
                                               "--timestamp-url", closed_port_url),
             "osslsigncode could not sign the tool"),
        )
        output = os.path.join(self.out_dir, "Tidewell.exe")
        for what, signing, message in cases:
            with self.subTest(case=what):
                result = self.pack_signed(output, *signing)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("tidewell-pack: error:", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(self.out_dir), [])

        with self.subTest(case="signed stub"):
            result = self.pack_signed(output, *pem, "--sign-key", self.m("signer.key"), stub=signed_stub)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("is signed; pack the unsigned program", result.stderr)
            self.assertEqual(os.listdir(self.out_dir), [])


if __name__ == "__main__":
    unittest.main()
