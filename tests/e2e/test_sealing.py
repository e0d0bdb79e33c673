"""The sealed result archive: a CMS envelope that openssl opens with any recipient's key, the only
file delivered by copy and FTP when sealing is configured, nothing delivered when sealing fails,
and the packer's checks of the recipient certificates and its refusal of private keys.

Keys and certificates are throw-away ones made with openssl for the test run.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from harness import BIN_DIR, BUILD_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell, run_windows, win_path
from test_delivery import PACKER, USER, LoopbackFtpServer, computer_name, reporting

WORK = "QuillVaren WrenfieldSafeguard"
SEAL_FILE_EXE = os.path.join(BIN_DIR, "SealFile.exe")
SEAL_FAILED = 0x80080000
PIECE = 1 << 20


def openssl(*args, check=True):
    return subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True, check=check)


class Keys:
    """Recipient certificates and keys made once for the whole module: team1 (PEM, a serial with
    its top bit set), team2 (DER), outsider (never a recipient), small (RSA 1024), ec (P-256),
    negative (RSA 2048, serial -5), pss (an RSA-PSS key), and certificates of team1's key that
    expired yesterday (expired), end in 30 days (expiring) and in 120 days (later)."""
    folder = None

    @classmethod
    def make(cls):
        if cls.folder:
            return
        cls.folder = tempfile.mkdtemp(prefix="seal-keys-", dir=BUILD_DIR or None)
        for name, key, serial in [("team1", "rsa:2048", "0x8A0102030405060708090A0B0C0D0E0F10111213"),
                                  ("team2", "rsa:3072", "7"), ("outsider", "rsa:2048", "9"),
                                  ("small", "rsa:1024", "11"), ("negative", "rsa:2048", "-5")]:
            openssl("req", "-x509", "-newkey", key, "-nodes", "-keyout", cls.path(name + ".key"), "-out",
                    cls.path(name + ".pem"), "-subj", "/O=Quill Test/CN=%s" % name, "-days", "400",
                    "-set_serial", serial)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                cls.path("ec.key"), "-out", cls.path("ec.pem"), "-subj", "/CN=ec", "-days", "400")
        openssl("req", "-x509", "-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048", "-nodes", "-keyout",
                cls.path("pss.key"), "-out", cls.path("pss.pem"), "-subj", "/CN=pss", "-days", "400")
        openssl("x509", "-in", cls.path("team2.pem"), "-outform", "DER", "-out", cls.path("team2.der"))
        cls.dated("expired", -1)
        cls.dated("expiring", 30)
        cls.dated("later", 120)

    @classmethod
    def dated(cls, name, days):
        """A certificate of team1's key that ends `days` from now (openssl cannot date one back)."""
        import datetime
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        with open(cls.path("team1.key"), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
        now = datetime.datetime.utcnow()
        subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, name)])
        certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                       .public_key(key.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(days=400))
                       .not_valid_after(now + datetime.timedelta(days=days, hours=1)).sign(key, hashes.SHA256()))
        with open(cls.path(name + ".pem"), "wb") as f:
            f.write(certificate.public_bytes(serialization.Encoding.PEM))

    @classmethod
    def path(cls, name):
        return os.path.join(cls.folder, name)


def setUpModule():
    Keys.make()


def tearDownModule():
    if Keys.folder:
        shutil.rmtree(Keys.folder, ignore_errors=True)


class EnvelopeChecks:
    def assert_opens_to(self, envelope, plain, recipients=("team1", "team2")):
        """Each recipient's key opens the envelope to plain; the outsider's key does not."""
        for name in recipients:
            opened = openssl("cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip", Keys.path(name + ".pem"),
                             "-inkey", Keys.path(name + ".key"), "-binary", check=False)
            self.assertEqual(opened.returncode, 0, opened.stderr)
            self.assertTrue(opened.stdout == plain, "%s opened %s to other bytes" % (name, envelope))
        refused = openssl("cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip", Keys.path("outsider.pem"),
                          "-inkey", Keys.path("outsider.key"), "-binary", check=False)
        self.assertNotEqual(refused.returncode, 0)

    def structure(self, envelope):
        return openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", envelope).stdout.decode()


class SealFileTest(TidewellTestCase, EnvelopeChecks):
    def test_sizes_around_the_piece_boundaries_open_byte_for_byte(self):
        # The pieces are chained by hand: every size at and around a piece's end must give the
        # same ciphertext as one pass, and the padding block must follow whole pieces too.
        sizes = [0, 1, 15, 16, PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 17]
        certificates = [win_path(Keys.path("team1.pem")), win_path(Keys.path("team2.der"))]
        for size in sizes:
            with self.subTest(size=size):
                plain = os.urandom(size)
                source = os.path.join(self.scratch, "in-%d.zip" % size)
                envelope = source + ".p7m"
                with open(source, "wb") as f:
                    f.write(plain)
                run = run_windows(SEAL_FILE_EXE, [win_path(source), win_path(envelope), *certificates])
                self.assertEqual(run.exit_code, 0, run)
                self.assertIn("result=0x00000000", run.output)
                self.assert_opens_to(envelope, plain)
                self.assertFalse(os.path.exists(envelope + ".part"))

        printed = self.structure(os.path.join(self.scratch, "in-1.zip.p7m"))
        for expected in ["contentType: pkcs7-envelopedData", "version: 0", "algorithm: aes-256-cbc",
                         "algorithm: rsaEncryption", "parameter: NULL", "contentType: pkcs7-data",
                         "serialNumber: 0x8A0102030405060708090A0B0C0D0E0F10111213", "serialNumber: 7",
                         "issuer: O=Quill Test, CN=team1", "issuer: O=Quill Test, CN=team2"]:
            self.assertIn(expected, printed)
        self.assertEqual(printed.count("d.ktri:"), 2, printed)


    def test_certificates_no_recipient_could_use_are_refused_with_the_reason(self):
        """A negative serial would be written as a positive one, so that openssl and the intake
        could not find their recipient; an RSA-PSS or EC key cannot take the content key. Each
        fails the seal with 0x80080000 and leaves no envelope."""
        source = os.path.join(self.scratch, "in.zip")
        with open(source, "wb") as f:
            f.write(b"zip bytes")
        envelope = source + ".p7m"
        cases = [
            ("negative", "has a negative serial number, so no CMS tool would find its recipient; use a "
                         "certificate with a positive serial"),
            ("pss", "holds an RSA-PSS key (1.2.840.113549.1.1.10); use an rsaEncryption certificate"),
            ("ec", "holds an EC key (1.2.840.10045.2.1), not RSA"),
        ]
        for name, words in cases:
            with self.subTest(name):
                certificate = win_path(Keys.path(name + ".pem"))
                run = run_windows(SEAL_FILE_EXE, [win_path(source), win_path(envelope),
                                                  win_path(Keys.path("team1.pem")), certificate])
                self.assertEqual(run.exit_code, 1, run)
                self.assertIn("result=0x%08X" % SEAL_FAILED, run.output)
                self.assertIn("why=the certificate %s %s\n" % (certificate, words), run.output)
                self.assertFalse(os.path.exists(envelope))
                self.assertFalse(os.path.exists(envelope + ".part"))

    def test_a_full_disk_leaves_no_envelope_and_no_part_file(self):
        mount_point = os.path.join(self.scratch, "small-fs")
        os.makedirs(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tidewell-seal-test", mount_point],
                                 capture_output=True, text=True, check=False)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here: %s" % mounted.stderr.strip())
        try:
            source = os.path.join(self.scratch, "big.zip")
            with open(source, "wb") as f:
                f.write(os.urandom(3 * PIECE))
            envelope = os.path.join(mount_point, "big.zip.p7m")
            run = run_windows(SEAL_FILE_EXE, [win_path(source), win_path(envelope), win_path(Keys.path("team1.pem"))])
            left = os.listdir(mount_point)
        finally:
            subprocess.run(["umount", "-l", mount_point], check=False)
        self.assertEqual(run.exit_code, 1, run)
        self.assertIn("result=0x%08X" % (SEAL_FAILED | 112), run.output)  # ERROR_DISK_FULL
        self.assertIn("why=cannot write the envelope", run.output)
        self.assertEqual(left, [])


class SealedDeliveryTest(TidewellTestCase, EnvelopeChecks):
    def tool(self, payload_files, reporting_xml, name="run"):
        """Packs a tool whose payload holds the given files and a WREN.xml without plug-ins."""
        app = os.path.join(self.scratch, name)
        payload = os.path.join(self.scratch, name + "-payload")
        os.makedirs(app)
        os.makedirs(payload)
        for relative, source in payload_files.items():
            os.makedirs(os.path.dirname(os.path.join(payload, relative)), exist_ok=True)
            shutil.copyfile(source, os.path.join(payload, relative))
        with open(os.path.join(payload, "WREN.xml"), "w") as f:
            f.write("<Config><Root>%s</Root><Plugins/><DumpLogFileName enable=\"true\"/>%s</Config>\n"
                    % (WORK, reporting_xml))
        tool = os.path.join(app, "Tidewell.exe")
        packed = subprocess.run(["/usr/bin/python3", PACKER, "--stub", TIDEWELL_EXE, "--payload", payload,
                                 "--output", tool], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        return app, tool

    def output_files(self, app):
        output = os.path.join(self.work_folder(app), "Output")
        return sorted(os.listdir(output)), output

    def test_only_the_envelope_is_copied_and_uploaded_and_it_opens_for_each_recipient(self):
        share = os.path.join(self.scratch, "share")
        root = os.path.join(self.scratch, "ftproot")
        os.makedirs(root)
        with LoopbackFtpServer(root) as server:
            sealing = ("<SealTo>FW_WREN/keys/team1.pem</SealTo><SealTo> FW_WREN\\keys\\team2.der </SealTo>")
            app, tool = self.tool({"FW_WREN/keys/team1.pem": Keys.path("team1.pem"),
                                   "FW_WREN/keys/team2.der": Keys.path("team2.der")},
                                  reporting(drive=win_path(share), port=server.port, remote="in")
                                  .replace("</Reporting>", sealing + "</Reporting>"))
            run = run_tidewell(["-DIRECTCLOSE"], cwd=app, exe=tool)
        self.assertEqual(run.exit_code, 0, run)

        files, output = self.output_files(app)
        self.assertEqual(len(files), 2, files)
        archive_name, envelope_name = files
        self.assertEqual(envelope_name, archive_name + ".p7m")
        with open(os.path.join(output, archive_name), "rb") as f:
            archive = f.read()
        with zipfile.ZipFile(os.path.join(output, archive_name)) as z:
            self.assertIsNone(z.testzip())
        envelope_path = os.path.join(output, envelope_name)
        with open(envelope_path, "rb") as f:
            envelope = f.read()
        self.assert_opens_to(envelope_path, archive)
        self.assertIn("algorithm: aes-256-cbc", self.structure(envelope_path))

        delivered = computer_name() + "_" + envelope_name
        self.assertEqual(os.listdir(share), [delivered])
        self.assertEqual(os.listdir(os.path.join(root, "in")), [delivered])
        for copy in (os.path.join(share, delivered), os.path.join(root, "in", delivered)):
            with open(copy, "rb") as f:
                self.assertTrue(f.read() == envelope, copy)
        self.assertIn(("STOR", "in/%s.part" % delivered), server.commands)
        stored = [arg for cmd, arg in server.commands if cmd in ("STOR", "RNFR", "RNTO")]
        self.assertEqual(stored, ["in/%s.part" % delivered] * 2 + ["in/" + delivered])

        self.assert_in_order(run.output, [
            "Sealing the result for 2 recipients...\n\n",
            "Sealed the result: %s\n" % win_path(envelope_path),
            "Result archive: %s\n" % win_path(os.path.join(output, archive_name)),
            "Delivering the sealed result: %s\n" % win_path(envelope_path),
            "Copied the result to %s\\%s\n" % (win_path(share).lower(), delivered),
            "Uploaded the result to ftp://127.0.0.1:%d/in/%s\n" % (server.port, delivered),
            "Showing %s\\%s in Explorer.\n" % (win_path(share).lower(), delivered),
            "Result 0x00000000: success"])
        # Result.txt still names the zip, which stays in Output.
        with open(os.path.join(app, "Result.txt"), "rb") as f:
            self.assertIn("\\Output\\%s\n" % archive_name, f.read().decode("utf-16"))

    def test_a_failed_seal_delivers_nothing_and_says_why(self):
        # (name, files in the work folder, SealTo, exit code, console words). Run with NOSFX on a
        # prepared tree: the packer would refuse each of these.
        cases = [
            ("missing", {}, "team1.pem", SEAL_FAILED | 2, "cannot read the certificate %s\\team1.pem" % WORK),
            ("missing folder", {}, "FW_WREN/team1.pem", SEAL_FAILED | 3,
             "cannot read the certificate %s\\FW_WREN\\team1.pem" % WORK),
            ("small", {"small.pem": "small.pem"}, "small.pem", SEAL_FAILED,
             "the RSA key of %s\\small.pem has 1024 bits; at least 2048 are needed" % WORK),
            # Half-written: never a reason to let the plain zip out.
            ("empty", {}, "", SEAL_FAILED, 'the SealTo path "" is not a path inside the payload'),
            ("outside", {}, "..\\team1.pem", SEAL_FAILED,
             'the SealTo path "..\\team1.pem" is not a path inside the payload'),
            # The console, not a certificate.
            ("console", {}, "CONIN$", SEAL_FAILED, 'the SealTo path "CONIN$" is not a path inside the payload'),
            ("negative serial", {"negative.pem": "negative.pem"}, "negative.pem", SEAL_FAILED,
             "the certificate %s\\negative.pem has a negative serial number, so no CMS tool would find its "
             "recipient; use a certificate with a positive serial" % WORK),
        ]
        for name, files, seal_to, code, words in cases:
            with self.subTest(name):
                app = os.path.join(self.scratch, name)
                work = self.work_folder(app)
                os.makedirs(work)
                exe = os.path.join(app, "Tidewell.exe")
                shutil.copyfile(TIDEWELL_EXE, exe)
                shutil.copyfile(Keys.path("team1.pem"), os.path.join(app, "team1.pem"))  # beside, never used
                for target, source in files.items():
                    shutil.copyfile(Keys.path(source), os.path.join(work, target))
                share = os.path.join(self.scratch, name + "-share")
                root = os.path.join(self.scratch, name + "-ftproot")
                os.makedirs(root)
                with LoopbackFtpServer(root) as server:
                    with open(os.path.join(work, "WREN.xml"), "w") as f:
                        f.write("<Config><Root>%s</Root><Plugins/><DumpLogFileName enable=\"true\"/>%s</Config>\n"
                                % (WORK, reporting(
                            drive=win_path(share), port=server.port).replace(
                                "</Reporting>", "<SealTo>%s</SealTo></Reporting>" % seal_to)))
                    run = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=app, exe=exe)
                self.assertEqual(run.exit_code, code, run)
                self.assertIn("Sealing failed: %s. Nothing will be delivered.\n" % words, run.output)
                self.assertIn("The result was not sealed: nothing is copied, uploaded or shown.\n", run.output)
                self.assertIn("Result 0x%08X: the archive could not be sealed" % code, run.output)
                self.assertNotIn("Copied", run.output)
                self.assertNotIn("Explorer", run.output)
                self.assertFalse(os.path.exists(share))
                self.assertEqual(os.listdir(root), [])
                self.assertNotIn("STOR", [cmd for cmd, _ in server.commands])
                files_left, _ = self.output_files(app)
                self.assertEqual(len(files_left), 1, files_left)  # the zip alone, no envelope or part file
                self.assertTrue(files_left[0].endswith(".zip"))
                log = self.read_log(app)
                self.assertIn("UploadResult The archive is not sealed: nothing delivered", log)
                # Written after the delivery was given up: the caller reads a failure.
                with open(os.path.join(app, "Result.txt"), "rb") as f:
                    self.assertTrue(f.read().decode("utf-16").endswith("\nOutputResultValue=-1\n"))


class PackerSealingTest(TidewellTestCase):
    def pack(self, files, seal_to=(), raw_config=None):
        """Packs a payload of files ({relative: bytes or a Keys name}); returns (exit, stderr, output exists)."""
        payload = os.path.join(self.scratch, "payload-%d" % time.monotonic_ns())
        os.makedirs(payload)
        for relative, content in files.items():
            path = os.path.join(payload, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(content, str):
                shutil.copyfile(Keys.path(content), path)
            else:
                with open(path, "wb") as f:
                    f.write(content)
        with open(os.path.join(payload, "WREN.xml"), "w", encoding="utf-8") as f:
            f.write(raw_config or "<Config><Root>%s</Root><Reporting>%s</Reporting></Config>\n"
                    % (WORK, "".join("<SealTo>%s</SealTo>" % s for s in seal_to)))
        output = payload + ".exe"
        done = subprocess.run(["/usr/bin/python3", PACKER, "--stub", TIDEWELL_EXE, "--payload", payload,
                               "--output", output], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return done.returncode, done.stderr, os.path.exists(output)

    def test_recipient_certificates_are_checked(self):
        with open(Keys.path("team1.pem"), "rb") as f:
            team1 = f.read()
        cases = [
            # (name, files, SealTo values, words of the refusal; None: packed)
            ("PEM and DER, case as Windows finds it", {"keys/team1.pem": "team1.pem", "keys/team2.der": "team2.der"},
             ["keys/team1.pem", "KEYS\\Team2.DER"], None),
            ("PEM with text around it", {"team.crt": b"Team certificate:\n" + team1}, ["team.crt"], None),
            ("missing", {}, ["keys/team1.pem"], 'names "keys/team1.pem", which is not a file of the payload'),
            ("not a certificate", {"team.pem": b"hello\n"}, ["team.pem"], "is not a certificate (PEM or DER)"),
            ("public key, not a certificate", {"team.pem": openssl("pkey", "-in", Keys.path("team1.key"),
                                                                    "-pubout").stdout},
             ["team.pem"], "is not a certificate (PEM or DER)"),
            ("elliptic curve", {"ec.pem": "ec.pem"}, ["ec.pem"],
             'SealTo "ec.pem" holds an EC key (1.2.840.10045.2.1), not RSA'),
            # The cryptography library reads this key as RSA; the tool does not.
            ("RSA-PSS", {"pss.pem": "pss.pem"}, ["pss.pem"],
             'SealTo "pss.pem" holds an RSA-PSS key (1.2.840.113549.1.1.10); use an rsaEncryption certificate'),
            ("negative serial", {"team1.pem": "team1.pem", "negative.pem": "negative.pem"},
             ["team1.pem", "negative.pem"], 'SealTo "negative.pem" has a negative serial number (-5)'),
            ("1024 bits", {"small.pem": "small.pem"}, ["small.pem"],
             'SealTo "small.pem" has an RSA key of 1024 bits; at least 2048 are needed'),
            ("empty", {}, [""], "the text of <SealTo> at line 1 is empty"),
            ("outside the payload", {"team1.pem": "team1.pem"}, ["../team1.pem"],
             'names "../team1.pem", which is not a path inside the payload'),
            ("absolute", {"team1.pem": "team1.pem"}, ["C:\\team1.pem"],
             'names "C:\\team1.pem", which is not a path inside the payload'),
            ("a device", {"team1.pem": "team1.pem"}, ["CON"], 'names "CON", which is not a path inside the payload'),
            ("a console device in a folder", {"keys/team1.pem": "team1.pem"}, ["keys/CONOUT$.pem"],
             'names "keys/CONOUT$.pem", which is not a path inside the payload'),
            ("not ASCII", {"team1.pem": "team1.pem"}, ["t\u00e9am1.pem"], 'names "t\u00e9am1.pem", which is not ASCII'),
        ]
        for name, files, seal_to, refusal in cases:
            with self.subTest(name):
                code, stderr, written = self.pack(files, seal_to)
                if refusal is None:
                    self.assertEqual((code, stderr), (0, ""))
                else:
                    self.assertEqual(code, 1, stderr)
                    self.assertIn(refusal, stderr)
                    self.assertFalse(written)

    def test_certificates_that_run_out_are_named_and_still_packed(self):
        """The tool seals to an expired certificate all the same (it checks no dates); the team
        must know before its intake stops trusting it."""
        cases = [
            ("expired", "expired.pem", 'SealTo "expired.pem": the certificate expired on '),
            ("within 90 days", "expiring.pem", 'SealTo "expiring.pem": the certificate expires on '),
            ("in 120 days", "later.pem", None),
        ]
        for name, certificate, warning in cases:
            with self.subTest(name):
                code, stderr, written = self.pack({certificate: certificate}, [certificate])
                self.assertEqual(code, 0, stderr)
                self.assertTrue(written)
                if warning is None:
                    self.assertEqual(stderr, "")
                else:
                    self.assertIn("tidewell-pack: warning: WREN.xml: " + warning, stderr)
        _, stderr, _ = self.pack({"expiring.pem": "expiring.pem"}, ["expiring.pem"])
        self.assertRegex(stderr, r"expires on \d{4}-\d\d-\d\d, in (29|30) days; renew it before then")

    def test_payloads_holding_private_keys_are_refused(self):
        with open(Keys.path("team1.key"), "rb") as f:
            pkcs8 = f.read()
        traditional = openssl("pkey", "-in", Keys.path("team1.key"), "-traditional").stdout
        encrypted = openssl("pkcs8", "-topk8", "-in", Keys.path("team1.key"), "-passout", "pass:x").stdout
        p12 = openssl("pkcs12", "-export", "-in", Keys.path("team1.pem"), "-inkey", Keys.path("team1.key"),
                      "-passout", "pass:x").stdout
        legacy_p12 = openssl("pkcs12", "-export", "-legacy", "-in", Keys.path("team1.pem"), "-inkey",
                             Keys.path("team1.key"), "-passout", "pass:x", check=False).stdout
        cases = [
            ("PKCS#8", {"FW_WREN/notes.txt": b"log\n" + pkcs8}, "-----BEGIN PRIVATE KEY-----"),
            ("RSA", {"keys/team.key": traditional}, "-----BEGIN RSA PRIVATE KEY-----"),
            ("encrypted", {"a/b/c.pem": encrypted}, "-----BEGIN ENCRYPTED PRIVATE KEY-----"),
            ("PKCS#12 by its name", {"team.PFX": b"anything"}, "is a PKCS#12 file (by its name)"),
            ("PKCS#12 by its content", {"FW_WREN/data.bin": p12}, '"FW_WREN/data.bin" is a PKCS#12 file'),
            ("legacy PKCS#12 by its content", {"blob": legacy_p12 or p12}, '"blob" is a PKCS#12 file'),
            # Beyond the first piece the scan reads, across its edge.
            ("deep in a large file", {"big.log": b"x" * ((1 << 20) - 10) + pkcs8}, "-----BEGIN PRIVATE KEY-----"),
        ]
        for name, files, refusal in cases:
            with self.subTest(name):
                files = dict(files, **{"team1.pem": "team1.pem"})
                code, stderr, written = self.pack(files, ["team1.pem"])
                self.assertEqual(code, 1, stderr)
                self.assertIn(refusal, stderr)
                self.assertIn("the tool carries no private keys", stderr)
                self.assertFalse(written)


if __name__ == "__main__":
    unittest.main()
