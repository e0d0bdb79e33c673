"""tidewell-intake show, verify and extract: on archives built here as the tool writes them
(manifest.json last), on tampered, truncated and hostile ones, on sealed ones (CMS envelopes made
by openssl), and on real archives of the real tool run under wine64."""
import glob
import json
import os
import re
import stat
import subprocess
import zipfile

from harness import TidewellTestCase, run_tidewell
from intake_support import (MACHINE, SESSION, make_identity, manifest_for, run_intake, seal, standard_files, step,
                            write_archive)
from payloads import PACKER, ROOT, Payload, collect, plugin
from tidewell_intake import manifest, results


class ResultWordsTest(TidewellTestCase):
    def test_words_follow_the_tools_table(self):
        cases = [
            (0x00000000, "0x00000000: success"),
            (0x00000001, "0x00000001: success; a plug-in asked for a reboot"),
            (0x80000000, "0x80000000: ended early"),
            (0x80010000, "0x80010000: initialization failed"),
            (0x80020000, "0x80020000: the FTP upload failed"),
            (0x80030000, "0x80030000: the archive, its copy or a folder collector failed"),
            (0x80030070, "0x80030070: the archive, its copy or a folder collector failed (system error 112)"),
            (0x80040000, "0x80040000: a tool ended with a failure (exit code 0x0000 in its low 16 bits)"),
            (0x8004FFA5, "0x8004FFA5: a tool ended with a failure (exit code 0xFFA5 in its low 16 bits)"),
            (0x80050000, "0x80050000: a tool could not be started"),
            (0x80050002, "0x80050002: a tool could not be started (system error 2)"),
            (0x80060000, "0x80060000: critical failure, the plug-in run stopped (code 0x0000 in its low 16 bits)"),
            (0x800A0001, "0x800A0001: failed"),
            (0x80010020, "0x80010020: initialization failed (another copy is running in this folder)"),
            (0x800102A9, "0x800102A9: initialization failed (a link stands where the tool works; nothing was changed)"),
            (0x80010241, "0x80010241: initialization failed (the tool was changed after it was signed)"),
            (0x80080002, "0x80080002: the archive could not be sealed (system error 2)"),
            (0x800705B4, "0x800705B4: a step did not finish within its time limit"),
        ]
        for code, words in cases:
            with self.subTest(code="0x%08X" % code):
                self.assertEqual(results.describe_result(code), words)
        self.assertEqual(results.result_line(0x80050002), "Result 0x80050002: a tool could not be started (system error 2)")

    def test_https_codes_say_who_answered_and_never_call_an_error_an_http_status(self):
        failed = "the HTTPS upload failed"
        cases = [
            (0x80090000, failed),
            (0x80090001, failed + ": the server refused the upload (HTTP 1)"),
            (0x80090191, failed + ": the server refused the upload (HTTP 401)"),
            (0x800901F4, failed + ": the server could not take the upload (HTTP 500)"),
            (0x80090257, failed + ": the server could not take the upload (HTTP 599)"),
            (0x80090258, failed + ": the upload could not be made (error 600)"),
            # The proxy's answer to the CONNECT: 0x3000 and its status.
            (0x80093193, failed + ": the proxy refused the tunnel (HTTP 403 from the proxy)"),
            (0x80093197, failed + ": the proxy wants a login (HTTP 407 from the proxy)"),
            (0x800931F7, failed + ": the proxy refused the tunnel (HTTP 503 from the proxy)"),
            (0x80093257, failed + ": the proxy refused the tunnel (HTTP 599 from the proxy)"),
            (0x80093258, failed + ": the upload could not be made (error 12888)"),
            (0x80092EE2, failed + ": no answer in time (error 12002)"),
            (0x80092EE4, failed + ": the upload could not be made (error 12004)"),
            (0x80092EE5, failed + ": the URL or the server pin is not valid (error 12005)"),
            (0x80092EE7, failed + ": the server's or the proxy's name is unknown (error 12007)"),
            (0x80092EFD, failed + ": the server or the proxy could not be reached (error 12029)"),
            (0x80092EFE, failed + ": the connection was reset (error 12030)"),
            (0x80092F0D, failed + ": the server's certificate is not trusted (error 12045)"),
            (0x80092F7D, failed + ": the TLS handshake failed (error 12157)"),
            (0x80092F89, failed + ": the server's key does not match the pin (error 12169)"),
            # A socket error (WSAECONNRESET) or another WinINet error: a number, never an HTTP status.
            (0x80092746, failed + ": the upload could not be made (error 10054)"),
            (0x80092EE3, failed + ": the upload could not be made (error 12003)"),
            (0x8009FFFF, failed + ": the upload could not be made (error 65535)"),
        ]
        for code, words in cases:
            with self.subTest(code="0x%08X" % code):
                self.assertEqual(results.describe_result(code), "0x%08X: %s" % (code, words))


class ServerConfigTest(TidewellTestCase):
    # The key pin by the openssl command the packer names (contract), not by the intake's code.
    PIN_COMMAND = ("openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                   "-binary | openssl enc -base64")

    def openssl_pin(self, pem):
        printed = subprocess.run(["bash", "-c", self.PIN_COMMAND, "pin", pem], capture_output=True, text=True,
                                 check=True).stdout
        return "sha256//" + printed.strip()

    def certificate(self, name, key="rsa:2048"):
        pem, private = os.path.join(self.scratch, name + ".pem"), os.path.join(self.scratch, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", key, *(["-pkeyopt", "ec_paramgen_curve:P-256"]
                        if key == "ec" else []), "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", private,
                        "-out", pem], check=True, capture_output=True)
        return pem, private

    def server_config(self, cert, key):
        return run_intake("server-config", "--folder", os.path.join(self.scratch, "inbox"), "--cert", cert, "--key",
                          key, "--user", "support", "--htpasswd", os.path.join(self.scratch, "htpasswd"))

    def test_prints_the_key_pin_the_packer_takes(self):
        rsa, rsa_key = self.certificate("rsa")
        ec, ec_key = self.certificate("ec", "ec")
        der = os.path.join(self.scratch, "rsa.der")
        subprocess.run(["openssl", "x509", "-in", rsa, "-outform", "DER", "-out", der], check=True)
        chain = os.path.join(self.scratch, "chain.pem")
        with open(chain, "w") as f, open(rsa) as first, open(ec) as second:
            f.write(first.read() + second.read())
        # A certificate file in PEM or DER, or a chain whose first certificate is the server's.
        for cert, key, pem in ((rsa, rsa_key, rsa), (der, rsa_key, rsa), (chain, rsa_key, rsa), (ec, ec_key, ec)):
            with self.subTest(cert=os.path.basename(cert)):
                done = self.server_config(cert, key)
                self.assertEqual(done.returncode, 0, done.stderr)
                pin = self.openssl_pin(pem)
                self.assertIn("#     <ServerPin>%s</ServerPin></HTTPS></Reporting>\n" % pin, done.stdout)
        # The WREN.xml lines it prints pack as they are (with the host filled in).
        wren = re.search(r"^#   (<Reporting>.*)\n#     (.*)$", done.stdout, re.M)
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.file("WREN.xml", "<Config><Root>%s</Root><Plugins/>%s</Config>\n" % (
            ROOT, (wren.group(1) + wren.group(2)).replace("HOST", "intake.example").replace("...", "x")))
        plan = subprocess.run(["/usr/bin/python3", PACKER, "--plan", "--payload", payload.root], capture_output=True,
                              text=True, check=False)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertIn("server pin %s" % self.openssl_pin(ec), plan.stdout)

        # A key where the certificate should be: one line, no traceback.
        done = self.server_config(rsa_key, rsa_key)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "tidewell-intake: %s is not a certificate (PEM or DER)\n" % rsa_key)


class ManifestTest(TidewellTestCase):
    def good(self):
        return manifest_for(standard_files())

    def problems_of(self, doc):
        return manifest.parse(json.dumps(doc).encode())[1]

    def test_the_documented_form_parses_and_unknown_fields_are_allowed(self):
        doc = self.good()
        doc["extra"] = {"anything": 1}
        doc["steps"][0]["newField"] = True
        m, problems = manifest.parse(json.dumps(doc).encode())
        self.assertEqual(problems, [])
        self.assertEqual((m.session, m.machine, m.computer, m.tool_version), (SESSION, MACHINE, "VM", "1.2.61.1081"))
        self.assertAlmostEqual(m.duration, 7.333)
        self.assertEqual([s.skipped for s in m.steps], [None, "disabled", None])

    def test_every_missing_or_mistyped_field_is_named(self):
        def drop(path):
            def change(doc):
                *parents, last = path
                for p in parents:
                    doc = doc[p]
                del doc[last]
            return change

        def put(path, value):
            def change(doc):
                *parents, last = path
                for p in parents:
                    doc = doc[p]
                doc[last] = value
            return change

        cases = [
            (drop(["format"]), "format: missing"),
            (put(["format"], "tidewell-manifest/2"), "format: expected 'tidewell-manifest/1'"),
            (drop(["tool", "version"]), "tool.version: missing"),
            (drop(["machineGuid"]), "machineGuid: missing"),
            (put(["started"], "2026-12-16 16:17:23"), "started: expected a UTC time"),
            (put(["result"], "0x8005002"), "result: expected a result code"),
            (put(["result"], "0x8005000a"), "result: expected a result code"),
            (put(["steps", 0, "exitCode"], -1), "steps[0].exitCode: expected an unsigned 32-bit exit code or null"),
            (put(["steps", 0, "exitCode"], 0x100000000), "steps[0].exitCode: expected an unsigned 32-bit"),
            (put(["steps", 0, "ran"], "yes"), "steps[0].ran: expected true or false"),
            (drop(["steps", 1, "skipped"]), "steps[1].skipped: missing"),
            (put(["steps", 1, "skipped"], "bored"), "steps[1].skipped: expected one of disabled, platform"),
            (put(["steps", 0, "skipped"], "disabled"), "steps[0].skipped: present although the step ran"),
            (drop(["steps", 2, "collected", "bytes"]), "steps[2].collected.bytes: missing"),
            (drop(["steps", 0, "timedOut"]), "steps[0].timedOut: missing"),
            (put(["files", 0, "sha256"], "AB" * 32), "files[0].sha256: expected 64 lower-case hexadecimal digits"),
            (put(["files", 1, "size"], "12"), "files[1].size: expected a whole number"),
            (put(["files", 1, "path"], "updater/Log/WrenUpdate.log"), "files[1].path: updater/Log/WrenUpdate.log is listed more than once"),
            (drop(["files"]), "files: missing"),
        ]
        for change, expected in cases:
            with self.subTest(expected=expected):
                doc = self.good()
                change(doc)
                problems = self.problems_of(doc)
                self.assertTrue(any(p.startswith(expected) for p in problems), problems)
        for data, expected in [(b"{", "not valid JSON"), (b"[]", "not a JSON object"), (b"\xff{}", "not UTF-8")]:
            self.assertIn(expected, manifest.parse(data)[1][0])


class ShowVerifyTest(TidewellTestCase):
    def archive(self, name="run.zip", entries=None, **kw):
        return write_archive(os.path.join(self.scratch, name), entries or standard_files(), **kw)

    def test_show_prints_the_run_its_steps_and_the_verification(self):
        path = self.archive()
        done = run_intake("show", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout
        for line in ["Session:      " + SESSION, "Machine GUID: " + MACHINE, "Computer:     VM",
                     "Tool version: 1.2.61.1081", "Started:      2026-12-16T16:17:23.123Z",
                     "Duration:     7.333 s", "Result:       0x80050002",
                     "Result 0x80050002: a tool could not be started (system error 2)",
                     "verified against its manifest (CRC, size and SHA-256 of every entry): 6 entries, all good"]:
            self.assertIn(line, out)
        # Steps in their order, each with its state, exit code, result, duration and collection.
        self.assert_in_order(out, ["quickclean  skipped (disabled)", "updater     ran", "1.499 s",
                                   "scanner     ran", "2  0x80050002", "1.499 s", "1   2048"])

        shown = json.loads(run_intake("show", path, "--json").stdout)
        self.assertEqual(shown["result"], {"code": "0x80050002", "words": "a tool could not be started (system error 2)",
                                           "line": "Result 0x80050002: a tool could not be started (system error 2)"})
        self.assertEqual([(s["name"], s["ran"], s["skipped"], s["exitCode"]) for s in shown["steps"]],
                         [("quickclean", False, "disabled", None), ("updater", True, None, 0), ("scanner", True, None, 2)])
        self.assertEqual(shown["verification"]["mode"], "manifest")
        self.assertTrue(shown["verification"]["ok"])
        self.assertEqual((shown["machineGuid"], shown["computer"], shown["durationSeconds"]), (MACHINE, "VM", 7.333))

    def test_timed_out_step_and_its_code(self):
        doc = manifest_for(standard_files(), result="0x800705B4")
        doc["steps"][0].update(timedOut=True, result="0x800705B4", exitCode=0x800705B4)
        done = run_intake("show", self.archive(manifest=doc))
        self.assertIn("Result 0x800705B4: a step did not finish within its time limit", done.stdout)
        self.assertRegex(done.stdout, r"updater +ran, timed out +0x800705B4 +0x800705B4")

    def test_steps_that_never_started_crashed_or_lost_their_order_are_named_so(self):
        doc = manifest_for(standard_files())
        doc["steps"][0].update(exitCode=None, result="0x80050002")
        doc["steps"][2].update(exitCode=0xC0000005, result="0x80040005")
        doc["steps"].insert(1, step("updater2", 1, ran=False, skipped="duplicate order"))
        doc["steps"].append(step("last", -1, ran=False, skipped="disabled"))  # negative orders run last
        done = run_intake("show", self.archive(manifest=doc))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"updater +could not be started +0x80050002")
        self.assertRegex(done.stdout, r"updater2 +skipped \(duplicate order\)")
        self.assertRegex(done.stdout, r"scanner +crashed +0xC0000005 +0x80040005")
        self.assertIn("all good", done.stdout)

    def test_verify_names_every_bad_entry(self):
        entries = standard_files()
        doc = manifest_for(entries)
        tampered = dict(entries)
        # Same length, fresh CRC: only the SHA-256 can tell.
        tampered["updater/Log/WrenUpdate.log"] = entries[0][1].replace(b"3 definition", b"4 definition")
        tampered["Tidewell.log"] = entries[4][1] + b"one more line\r\n"  # longer
        del tampered["scanner/Sample/suspect.bin"]                        # missing
        tampered["scanner/Sample/dropped.exe"] = b"MZ"                    # extra
        path = self.archive(entries=list(tampered.items()), manifest=doc)

        done = run_intake("verify", path)
        self.assertEqual(done.returncode, 1, done.stdout)
        out = done.stdout
        self.assertIn("4 problems", out)
        self.assertIn("updater/Log/WrenUpdate.log: SHA-256 is ", out)
        self.assertIn("Tidewell.log: size is %d bytes, the manifest says %d" % (len(tampered["Tidewell.log"]), len(entries[4][1])), out)
        self.assertIn("scanner/Sample/suspect.bin: missing: listed in the manifest but not in the archive", out)
        self.assertIn("scanner/Sample/dropped.exe: extra entry: not listed in the manifest", out)
        self.assertNotIn("updater/Log/details.txt", out)

    def test_verify_catches_damage_in_the_zip_itself(self):
        good = self.archive()
        with open(good, "rb") as f:
            data = f.read()
        cases = {}
        # A byte of a stored entry's data changed: its CRC no longer holds.
        stored = os.path.join(self.scratch, "stored.zip")
        with zipfile.ZipFile(stored, "w") as z:
            for name, body in standard_files():
                z.writestr(name, body)
            z.writestr("manifest.json", json.dumps(manifest_for(standard_files())))
        with open(stored, "rb") as f:
            raw = bytearray(f.read())
        at = raw.find(b"downloaded")
        raw[at] ^= 0x20
        cases["crc"] = (bytes(raw), "updater/Log/WrenUpdate.log: CRC-32 does not match its data")
        cases["truncated"] = (data[:len(data) // 2], "is not a readable zip archive")
        cases["empty"] = (b"", "is not a readable zip archive")
        for name, (content, expected) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.scratch, name + ".zip")
                with open(path, "wb") as f:
                    f.write(content)
                done = run_intake("verify", path)
                self.assertEqual(done.returncode, 1)
                self.assertIn(expected, done.stdout + done.stderr)
        self.assertIn("no such file", run_intake("verify", os.path.join(self.scratch, "none.zip")).stderr)

    def test_manifest_must_be_last_and_complete(self):
        entries = standard_files()
        doc = manifest_for(entries)
        del doc["steps"][0]["exitCode"]
        path = os.path.join(self.scratch, "order.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("manifest.json", json.dumps(doc))
            for name, body in entries:
                z.writestr(name, body)
        done = run_intake("verify", path)
        self.assertEqual(done.returncode, 1)
        self.assertIn("manifest.json: is not the last entry of the archive", done.stdout)
        self.assertIn("manifest.json: steps[0].exitCode: missing", done.stdout)
        # show still shows what the manifest holds, and exits 1 as verify does
        shown = run_intake("show", path)
        self.assertEqual(shown.returncode, 1)
        self.assertIn("Computer:     VM", shown.stdout)

    def test_older_archive_is_verified_by_crc_only_and_says_so(self):
        name = "VM_%s_23839.zip" % SESSION  # a delivered copy: <computer>_<archive name>
        path = self.archive(name=name, manifest=None)
        done = run_intake("verify", path)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("no manifest (archive from an older tool): verified by CRC only: 5 entries, all good", done.stdout)
        shown = json.loads(run_intake("show", path, "--json").stdout)
        self.assertEqual((shown["session"], shown["machineGuid"], shown["computer"], shown["result"]),
                         (SESSION, MACHINE, "VM", None))
        self.assertEqual(shown["verification"]["mode"], "crc-only")
        self.assertEqual([(s["name"], s["files"]) for s in shown["steps"]], [("updater", 2), ("scanner", 1)])


class ExtractTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.scratch, "out")

    def zip_of(self, names, name="hostile.zip"):
        path = os.path.join(self.scratch, name)
        with zipfile.ZipFile(path, "w") as z:
            for n in names:
                z.writestr(zipfile.ZipInfo(n), b"x")
        return path

    def test_extracts_verified_entries_and_overwrites_only_when_asked(self):
        entries = standard_files()
        path = write_archive(os.path.join(self.scratch, "run.zip"), entries)
        done = run_intake("extract", path, self.dest)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Extracted 6 files", done.stdout)
        for name, body in entries:
            with open(os.path.join(self.dest, name), "rb") as f:
                self.assertEqual(f.read(), body, name)
        log = os.path.join(self.dest, "Tidewell.log")
        with open(log, "wb") as f:
            f.write(b"mine")
        again = run_intake("extract", path, self.dest)
        self.assertEqual(again.returncode, 1)
        self.assertIn("Tidewell.log exists (give --force to overwrite it)", again.stdout)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"mine")
        forced = run_intake("extract", path, self.dest, "--force")
        self.assertEqual(forced.returncode, 0, forced.stdout)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), entries[4][1])

    def test_refuses_names_that_escape_or_clash_on_windows_and_writes_nothing(self):
        cases = [
            (["../evil.txt"], '".." in the path'),
            (["a/../../evil.txt"], '".." in the path'),
            (["a\\..\\..\\evil.txt"], '".." in the path'),
            (["/etc/evil"], "absolute name"),
            (["\\\\server\\share\\x"], "absolute name"),
            (["C:/Windows/evil.dll"], "drive letter"),
            (["c:evil"], "drive letter"),
            (["log/CON"], "Windows device name CON"),
            (["log/aux.txt"], "Windows device name AUX"),
            (["COM1.log.txt"], "Windows device name COM1"),
            (["lpt9"], "Windows device name LPT9"),
            (["log/CONIN$"], "Windows device name CONIN$"),
            (["conout$.txt"], "Windows device name CONOUT$"),
            (["log/COM\u00b9.log"], "Windows device name COM\u00b9"),
            (["lpt\u00b3"], "Windows device name LPT\u00b3"),
            (["what?.txt"], "characters Windows refuses: '?'"),
            (["a|b<c>.txt"], "characters Windows refuses: '<' '>' '|'"),
            (["tab\there.txt"], "characters Windows refuses: 0x09"),
            (["a//b.txt"], "empty part"),
            (["Log/a.txt", "log/A.TXT"], "collides on Windows with Log/a.txt"),
            (["a.txt", "a.txt. "], "collides on Windows with a.txt"),
            (["data", "Data/inner.txt"], "is a file, but Data/inner.txt needs a folder of that name"),
        ]
        for names, expected in cases:
            with self.subTest(names=names):
                # A harmless entry comes first: it must not be written either.
                path = self.zip_of(["fine.txt"] + names)
                done = run_intake("extract", path, self.dest)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(expected, done.stdout)
                self.assertIn("nothing extracted", done.stdout)
                self.assertFalse(os.path.exists(self.dest))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.scratch), "evil.txt")))

        # Device-like names that Windows accepts stay allowed.
        path = self.zip_of(["CONSOLE.txt", "COM10", "lpt.txt", "x/NULL", "COM\u2074", "CONIN"], name="fine.zip")
        self.assertEqual(run_intake("extract", path, self.dest).returncode, 0)

    def test_refuses_link_entries_and_links_in_the_destination(self):
        path = os.path.join(self.scratch, "link.zip")
        with zipfile.ZipFile(path, "w") as z:
            info = zipfile.ZipInfo("updater/Log/link")
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, "/etc/passwd")
        done = run_intake("extract", path, self.dest)
        self.assertEqual(done.returncode, 1)
        self.assertIn("updater/Log/link: refused: a symbolic link", done.stdout)

        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        os.makedirs(self.dest)
        os.symlink(outside, os.path.join(self.dest, "updater"))
        path = write_archive(os.path.join(self.scratch, "run.zip"), standard_files())
        done = run_intake("extract", path, self.dest, "--force")
        self.assertEqual(done.returncode, 1)
        self.assertIn("is a symbolic link: refusing to write through it", done.stdout)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(os.listdir(self.dest), ["updater"])

    def test_a_tampered_archive_is_not_extracted(self):
        entries = standard_files()
        doc = manifest_for(entries)
        entries[0] = (entries[0][0], entries[0][1].upper())
        path = write_archive(os.path.join(self.scratch, "bad.zip"), entries, manifest=doc)
        done = run_intake("extract", path, self.dest)
        self.assertEqual(done.returncode, 1)
        self.assertIn("updater/Log/WrenUpdate.log: SHA-256 is", done.stdout)
        self.assertFalse(os.path.exists(self.dest))


class SealedTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.keys = os.path.join(self.scratch, "keys")
        os.makedirs(self.keys)
        self.key1, self.cert1 = make_identity(self.keys, "support1")
        self.key2, self.cert2 = make_identity(self.keys, "support2", passphrase="s3cret-Phrase")
        self.entries = standard_files()
        self.plain = write_archive(os.path.join(self.scratch, SESSION + ".zip"), self.entries)

    def test_each_recipient_opens_it_in_both_encodings(self):
        for stream in (False, True):
            with self.subTest(stream=stream):
                sealed = seal(self.plain, os.path.join(self.scratch, SESSION + ".zip.p7m"), [self.cert1, self.cert2],
                              stream=stream)
                # key 1 has its certificate beside it: its recipient is picked by issuer and serial.
                done = run_intake("show", sealed, "--key", self.key1, "--json")
                self.assertEqual(done.returncode, 0, done.stderr)
                shown = json.loads(done.stdout)
                self.assertTrue(shown["sealed"])
                self.assertEqual(shown["session"], SESSION)
                self.assertTrue(shown["verification"]["ok"])
                # key 2 alone (no certificate beside it), encrypted: every recipient is tried.
                os.rename(self.cert2, self.cert2 + ".away")
                done = run_intake("verify", sealed, "--key", self.key2, "--key-pass-env", "INTAKE_PASS",
                                  env={"INTAKE_PASS": "s3cret-Phrase"})
                os.rename(self.cert2 + ".away", self.cert2)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotIn("s3cret", done.stdout + done.stderr)
                dest = os.path.join(self.scratch, "out-%s" % stream)
                done = run_intake("extract", sealed, dest, "--key", self.key1)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(os.path.join(dest, "updater/Log/WrenUpdate.log"), "rb") as f:
                    self.assertEqual(f.read(), self.entries[0][1])

    def test_a_passphrase_that_is_not_utf8_opens_its_key(self):
        latin = os.fsdecode("S3cr\xe9t-Phrase".encode("latin-1"))  # set from a Latin-1 terminal or script
        key, cert = make_identity(self.keys, "latin", passphrase=latin)
        sealed = seal(self.plain, os.path.join(self.scratch, "latin.zip.p7m"), [cert])
        done = run_intake("verify", sealed, "--key", key, "--key-pass-env", "P", env={"P": latin})
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        self.assertNotIn("S3cr", done.stdout)

    def test_wrong_or_missing_keys_fail_cleanly(self):
        sealed = seal(self.plain, os.path.join(self.scratch, "x.zip.p7m"), [self.cert1])
        other_key, other_cert = make_identity(self.keys, "other")
        os.remove(other_cert)
        cases = [
            ((), {}, "is sealed: give the private key with --key"),
            (("--key", other_key), {}, "cannot decrypt %s with this key" % sealed),
            (("--key", self.key2, "--key-pass-env", "INTAKE_PASS"), {"INTAKE_PASS": "wrong"},
             "wrong passphrase for %s" % self.key2),
            (("--key", self.key2, "--key-pass-env", "UNSET_INTAKE_PASS"), {}, "UNSET_INTAKE_PASS is not set"),
            (("--key", self.key2), {}, "is encrypted: name a variable holding its passphrase with --key-pass-env"),
            (("--key", os.path.join(self.keys, "none.pem")), {}, "cannot read the key"),
            (("--key", self.cert1), {}, "holds no private key"),
        ]
        for args, env, expected in cases:
            with self.subTest(expected=expected):
                done = run_intake("verify", sealed, *args, env=env)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(expected, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        # key 2's certificate is beside it but the envelope names only certificate 1.
        done = run_intake("verify", sealed, "--key", self.key2, "--key-pass-env", "P", env={"P": "s3cret-Phrase"})
        self.assertIn("none of its recipients is the certificate beside the key", done.stderr)
        with open(sealed, "rb") as f:
            data = f.read()
        for name, content in [("cut.zip.p7m", data[:len(data) - 100]), ("junk.zip.p7m", b"PK\x03\x04" + data)]:
            path = os.path.join(self.scratch, name)
            with open(path, "wb") as f:
                f.write(content)
            done = run_intake("verify", path, "--key", self.key1)
            self.assertEqual(done.returncode, 1)
            self.assertIn("tidewell-intake: ", done.stderr)
            self.assertNotIn("Traceback", done.stderr)


class RealArchiveTest(TidewellTestCase):
    """Archives of the real tool: from a packed payload run under wine64."""

    def test_show_verify_extract_and_seal_a_real_archive(self):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("Updater")
        payload.standin("Cleaner")
        payload.config([
            plugin("Updater", 1, "Tool.exe", "Updater", logfile="update.log",
                   options="--print=updated --file=Logs\\WrenUpdate.log --exit=0",
                   collect_log=collect("log", ["*.log", "Logs/*.log"])),
            plugin("Cleaner", 2, "Tool.exe", "Cleaner", options="--exit=3", collect_log=collect("log", ["*.log"])),
            plugin("Off", 3, "Tool.exe", "Cleaner", enable=False),
        ])
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        tool = payload.pack(os.path.join(run_dir, "Support.exe"))
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=tool)
        self.assertIsNotNone(result.exit_code, result)
        zips = glob.glob(os.path.join(run_dir, ROOT, "Output", "*.zip"))
        self.assertEqual(len(zips), 1, result)
        path = zips[0]
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
        has_manifest = "manifest.json" in names

        done = run_intake("verify", path)
        self.assertEqual(done.returncode, 0, done.stdout)
        shown = json.loads(run_intake("show", path, "--json").stdout)
        session = os.path.basename(path)[:-4]
        self.assertEqual(shown["session"], session)
        self.assertEqual(shown["machineGuid"], session.split("_")[1])
        if has_manifest:
            self.assertEqual(shown["verification"]["mode"], "manifest")
            last_line = result.output.strip().splitlines()[-1]
            self.assertEqual(shown["result"]["line"], last_line)
        else:
            self.assertIn("verified by CRC only", done.stdout)
            self.assertEqual(shown["verification"]["mode"], "crc-only")
            self.assertIsNone(shown["result"])
            collected = [s["name"].lower() for s in shown["steps"]]
            self.assertIn("updater", collected)

        dest = os.path.join(self.scratch, "out")
        done = run_intake("extract", path, dest)
        self.assertEqual(done.returncode, 0, done.stdout)
        with zipfile.ZipFile(path) as z:
            for name in names:
                with open(os.path.join(dest, name), "rb") as f:
                    self.assertEqual(f.read(), z.read(name), name)

        key, cert = make_identity(self.scratch, "support")
        sealed = seal(path, path + ".p7m", [cert])
        again = json.loads(run_intake("show", sealed, "--key", key, "--json").stdout)
        self.assertEqual(again["session"], session)
        self.assertTrue(again["verification"]["ok"])

        # Both indexed: one run with two copies, its console line found once.
        db = os.path.join(self.scratch, "index.db")
        done = run_intake("index", path, sealed, "--db", db, "--key", key)
        self.assertIn("Indexed 1 archive ", done.stdout)
        self.assertIn("1 archive was another copy of a run already indexed", done.stdout)
        hits = run_intake("search", "--db", db, "updated").stdout.splitlines()
        for hit in hits:
            self.assertTrue(hit.startswith("%s  %s  " % (session, session.split("_")[1])), hit)
        in_log = [h for h in hits if re.search(r"(?i)  updater/Log/update\.log:1: updated$", h)]
        self.assertEqual(len(in_log), 1, hits)
