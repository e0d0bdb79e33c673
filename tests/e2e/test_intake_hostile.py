"""tidewell-intake show, verify and extract on damaged and hostile archives, each made here:
one clear line (or problem lines), exit 1, no traceback, nothing written, memory bounded; and
entry names beyond ASCII as other tools and code pages store them."""
import os
import re
import subprocess
import sys

import glob
import json
import zipfile

import hostile_archives as hostile
from harness import BUILD_DIR, TidewellTestCase, run_windows, win_path
from intake_support import INTAKE, make_identity, openssl, run_intake, seal, standard_files, write_archive
from payloads import ROOT, Payload, collect, plugin

# Peak memory (resident) any one command may take on these archives.
MEMORY_CEILING_KB = 200 * 1024

# The child's own peak: VmHWM belongs to this process image, where getrusage's ru_maxrss would
# keep the test process's peak across the exec.
MEASURED = """
import atexit, runpy, sys
report = sys.argv[1]
def peak():
    with open("/proc/self/status") as f:
        kb = next(line.split()[1] for line in f if line.startswith("VmHWM:"))
    with open(report, "w") as f:
        f.write(kb)
atexit.register(peak)
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_measured(folder, *args, env=None):
    """run_intake, with the child's own peak resident memory in KB: (process, kb)."""
    report = os.path.join(folder, "maxrss.txt")
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run(["/usr/bin/python3", "-c", MEASURED, report, INTAKE, *args], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, env=full_env, timeout=600, check=False)
    with open(report) as f:
        kb = int(f.read())
    os.remove(report)
    return done, kb


def listing(folder):
    return sorted(os.path.join(d, n) for d, dirs, files in os.walk(folder) for n in dirs + files)


class HostileArchiveTest(TidewellTestCase):
    def run_all(self, path, key=None):
        """show, verify and extract of path: {command: (process, kb)}; checks what holds for every
        command on a bad archive: exit 1, no traceback, at most one stderr line, nothing written."""
        extra = ("--key", key) if key else ()
        dest = os.path.join(self.scratch, "dest")
        before = listing(self.scratch)
        runs = {}
        for command in ("show", "verify", "extract"):
            args = (command, path) + ((dest,) if command == "extract" else ()) + extra
            done, kb = run_measured(self.scratch, *args)
            runs[command] = done
            self.assertEqual(done.returncode, 1, "%s: %s%s" % (command, done.stdout[-2000:], done.stderr))
            self.assertNotIn("Traceback", done.stderr)
            self.assertLessEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertLess(kb, MEMORY_CEILING_KB, command)
        self.assertEqual(listing(self.scratch), before)  # not even DEST
        return runs

    def test_each_damage_is_named_and_nothing_is_written(self):
        log = standard_files()[4][1]
        # (fixture, where the words appear: "error" on stderr, "problem" in verify's output)
        cases = [
            ("version", hostile.version_too_new, "error", "needs a zip reader this tool is not (zip file version 9.0)"),
            ("deep-json", hostile.deep_json, "problem", "manifest.json: manifest.json is not valid JSON (nested too deeply)"),
            ("utf8-flag", hostile.utf8_flag_in_local_header_only, "problem",
             "caf\u251c\u2310.log: the UTF-8 flag of its name is set in one of its headers only"),
            ("lzma", hostile.corrupt_lzma, "problem", "updater/Log/big.log: its compressed data is damaged"),
            ("overlong-manifest", hostile.overlong_manifest, "problem",
             "manifest.json: cannot be read: it inflates past the 100 bytes its headers declare"),
            ("overlong-entry", hostile.overlong_entry, "problem",
             "scanner/Sample/bomb.bin: it inflates past the 100 bytes its headers declare"),
            ("manifest-over-cap", hostile.manifest_over_cap, "problem",
             "manifest.json: is larger than 4,194,304 bytes, the most this tool reads"),
            ("shorter", hostile.shorter_than_declared, "problem",
             "Tidewell.log: holds %d bytes, its headers declare %d" % (len(log), len(log) + 50)),
            ("stored-more", hostile.stored_with_more_data, "problem",
             "Tidewell.log: it is stored, yet declares %d bytes packed and 10 unpacked" % len(log)),
            ("local-size", hostile.local_size_differs, "problem",
             "Tidewell.log: its local header declares 7 bytes"),
            ("before", hostile.bytes_before, "problem", "23 bytes before the first entry"),
            ("after", hostile.bytes_after, "problem", "24 bytes after the end of the central directory"),
        ]
        for name, make, where, words in cases:
            with self.subTest(name):
                path = hostile.write(self.scratch, name + ".zip", make())
                runs = self.run_all(path)
                if where == "error":
                    for command, done in runs.items():
                        self.assertIn("tidewell-intake: ", done.stderr, command)
                        self.assertIn(words, done.stderr, command)
                else:
                    self.assertIn(words, runs["verify"].stdout)
                    self.assertIn(words, runs["show"].stdout)
                    self.assertIn("Nothing extracted.", runs["extract"].stdout)
                os.remove(path)

    def test_millions_of_problems_are_counted_not_listed(self):
        path = hostile.write(self.scratch, "records.zip", hostile.million_empty_records())
        self.assertLess(os.path.getsize(path), 16 * 1024)
        runs = self.run_all(path)
        out = runs["verify"].stdout.splitlines()
        self.assertEqual(len(out), 1 + 1000 + 1)
        more = re.fullmatch(r"  \.\.\. and ([\d,]+) more problems", out[-1])
        self.assertIsNotNone(more, out[-1])
        # Four fields missing from each of the 1.4 million records, and the run's own fields.
        total = int(more.group(1).replace(",", "")) + 1000
        self.assertGreater(total, 4 * 1390000)
        self.assertTrue(out[0].endswith(": {:,} problems".format(total)), out[0])
        self.assertIn("  manifest.json: files[0].path: missing", out)

    def test_a_long_entry_name_is_refused_before_anything_is_written(self):
        path = hostile.write(self.scratch, "long.zip", hostile.long_name())
        self.assertEqual(run_intake("verify", path).returncode, 0)
        dest = os.path.join(self.scratch, "dest")
        done = run_intake("extract", path, dest)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("refused: a name of 304 characters, longer than the 255 a file system takes", done.stdout)
        self.assertFalse(os.path.exists(dest))

    def test_a_full_disk_at_extract_removes_what_was_written(self):
        disk = os.path.join(self.scratch, "small-disk")
        os.makedirs(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], check=True)
        try:
            path = hostile.write(self.scratch, "big.zip", hostile.big_entry(3 << 20))
            dest = os.path.join(disk, "out", "run")
            done = run_intake("extract", path, dest)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertNotIn("Traceback", done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn("the disk is full", done.stderr)
            self.assertIn("removed the 2 files and 4 folders written so far", done.stderr)
            self.assertEqual(os.listdir(disk), [])
        finally:
            subprocess.run(["umount", disk], check=True)

    def test_an_extract_interrupted_or_terminated_removes_what_it_wrote(self):
        import signal
        import time
        entries = standard_files() + [("app/Log/%03d.log" % i, os.urandom(1 << 20)) for i in range(150)]
        path = write_archive(os.path.join(self.scratch, "many.zip"), entries)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                dest = os.path.join(self.scratch, "dest-" + sig.name)
                p = subprocess.Popen(["/usr/bin/python3", INTAKE, "extract", path, dest], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                log = os.path.join(dest, "app", "Log")
                deadline = time.monotonic() + 120
                while not (os.path.isdir(log) and len(os.listdir(log)) > 3) and time.monotonic() < deadline:
                    time.sleep(0.002)
                p.send_signal(sig)
                out, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, 130, out + err)
                self.assertRegex(err, r"^tidewell-intake: interrupted; removed the \d+ files and \d+ folders "
                                      r"written so far\n$")
                self.assertFalse(os.path.exists(dest))

    def test_sealed_damage_and_wrong_keys_say_what_is_wrong(self):
        key, cert = make_identity(self.scratch, "support")
        plain = write_archive(os.path.join(self.scratch, "run.zip"), standard_files())
        sealed = seal(plain, os.path.join(self.scratch, "run.zip.p7m"), [cert])
        with open(sealed, "rb") as f:
            good = f.read()
        not_zip = seal(os.path.join(self.scratch, "support.crt"), os.path.join(self.scratch, "text.p7m"), [cert])
        damaged = bytearray(good)
        damaged[-5] ^= 0xFF  # the last cipher block: its padding no longer decrypts
        ec_key = os.path.join(self.scratch, "ec.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec_key)
        cases = [
            ("cut.p7m", good[:len(good) - 40], key, "the envelope is cut off: its encrypted content ends early"),
            ("damaged.p7m", damaged, key, "opened with this key, but its encrypted content is damaged or cut off"),
            ("text.p7m", None, key, "opened with this key, but its content is not a zip archive"),
            ("recipient.p7m", _malformed_recipient(good), key, "malformed envelope"),
            ("ec.p7m", good, ec_key, "is not an RSA key"),
        ]
        for name, data, with_key, words in cases:
            with self.subTest(name):
                path = not_zip if data is None else hostile.write(self.scratch, name, data)
                for command, done in self.run_all(path, key=with_key).items():
                    self.assertIn(words, done.stderr, command)
                    self.assertNotIn("cannot decrypt", done.stderr, command)

    def test_text_from_the_archive_cannot_steer_the_terminal(self):
        path = hostile.write(self.scratch, "ctl.zip", hostile.control_characters())
        runs = {c: run_intake(c, path) for c in ("show", "verify")}
        for command, done in runs.items():
            self.assertEqual(done.returncode, 1, done.stdout)
            for c in "\x1b\x07\u202e":
                self.assertNotIn(c, done.stdout, command)
            self.assertIn("  x\\x1b[2K\\x1b[1A\\u202eevil.log: extra entry: not listed in the manifest", done.stdout)
        show = runs["show"].stdout
        self.assertIn("Computer:     VM\\nResult:       0x00000000\\x1b]0;owned\\x07\n", show)
        self.assertEqual([l for l in show.splitlines() if l.startswith("Result:")], ["Result:       0x80050002"])


def _malformed_recipient(envelope):
    """The envelope with its recipient's identifier (issuer and serial) retagged as an OCTET STRING."""
    from asn1crypto import cms
    recipient = cms.ContentInfo.load(envelope)["content"]["recipient_infos"][0].dump()
    at = envelope.find(recipient)
    assert at >= 0
    inner = recipient.find(b"\x02\x01\x00\x30")  # version 0, then the identifier's SEQUENCE
    data = bytearray(envelope)
    data[at + inner + 3] = 0x04
    return data


class NonAsciiNamesTest(TidewellTestCase):
    """Flagless names as Windows tools store them: the Unicode Path field, else the code page."""

    NAMES = ["updater/Log/Pr\u00fcfung.log", "updater/Log/\u0436\u0443\u0440\u043d\u0430\u043b.log",
             "updater/Log/\u30ed\u30b0.log"]

    def test_names_come_from_the_field_or_the_manifests_code_page(self):
        cases = [
            # (code page, names, Unicode Path field, stored bytes other than the name in the code page)
            (1252, self.NAMES, True, {self.NAMES[1]: "updater/Log/______.log".encode(),
                                      self.NAMES[2]: "updater/Log/__.log".encode()}),
            (1251, self.NAMES[1:2], False, None),
            (932, self.NAMES[2:], False, None),
            (1252, self.NAMES[:1], False, None),
        ]
        for code_page, names, field, stored in cases:
            with self.subTest(code_page=code_page, field=field):
                path = hostile.write(self.scratch, "names-%d-%s.zip" % (code_page, field),
                                     hostile.non_ascii(code_page, names, field, stored))
                done = run_intake("verify", path)
                self.assertEqual(done.returncode, 0, done.stdout)
                dest = os.path.join(self.scratch, "out-%d-%s" % (code_page, field))
                done = run_intake("extract", path, dest)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                for name in names:
                    with open(os.path.join(dest, name), "rb") as f:
                        self.assertEqual(f.read(), ("%s\r\n" % name).encode())

    def test_a_field_whose_crc_does_not_match_is_ignored(self):
        # Someone renamed the entry and kept the old field: the stored name wins, and it is not
        # the manifest's, so the entry is both extra and missing.
        data = bytearray(hostile.non_ascii(1252, self.NAMES[:1], True))
        at = data.find("Pr\u00fcfung".encode("cp1252"))
        while at >= 0:
            data[at] = ord("B")
            at = data.find("Pr\u00fcfung".encode("cp1252"), at + 1)
        path = hostile.write(self.scratch, "renamed.zip", data)
        done = run_intake("verify", path)
        self.assertEqual(done.returncode, 1)
        self.assertIn("updater/Log/Br\u00fcfung.log: extra entry", done.stdout)
        self.assertIn("updater/Log/Pr\u00fcfung.log: missing", done.stdout)


class RealToolNamesTest(TidewellTestCase):
    """Files named beyond ASCII, collected by the real tool under wine64 on three ANSI code pages."""

    NAMES = ["Pr\u00fcfung.log", "\u0436\u0443\u0440\u043d\u0430\u043b.log", "\u30ed\u30b0.log"]
    # (locale, its ANSI code page, the names that code page cannot hold)
    LOCALES = [("de_DE.UTF-8", 1252, NAMES[1:]), ("ru_RU.UTF-8", 1251, [NAMES[0], NAMES[2]]),
               ("ja_JP.UTF-8", 932, NAMES[:1])]

    @classmethod
    def setUpClass(cls):
        # Wine takes its code page from the Unix locale, which must exist: made here, not installed.
        cls.locales = os.path.join(BUILD_DIR, "locales")
        os.makedirs(cls.locales, exist_ok=True)
        for name, _, _ in cls.LOCALES:
            if not os.path.isdir(os.path.join(cls.locales, name)):
                language = name.split(".")[0]
                subprocess.run(["localedef", "-i", language, "-f", "UTF-8", os.path.join(cls.locales, name)],
                               check=True, capture_output=True)

    def test_names_survive_every_code_page_and_other_zip_readers_see_them(self):
        for locale, code_page, unheld in self.LOCALES:
            with self.subTest(locale):
                env = {"LANG": locale, "LC_ALL": locale, "LOCPATH": self.locales}
                payload = Payload(os.path.join(self.scratch, "payload-" + locale))
                payload.standin("Tool")
                for name in self.NAMES:
                    payload.file(os.path.join("Tool", "Logs", name), ("%s\r\n" % name).encode("utf-8"))
                payload.config([plugin("Tool", 1, "Tool.exe", "Tool", options="--exit=0",
                                       collect_log=collect("log", ["Logs/*.log"]))])
                run_dir = os.path.join(self.scratch, "run-" + locale)
                os.makedirs(run_dir)
                tool = payload.pack(os.path.join(run_dir, "Support.exe"))
                result = run_windows(win_path(tool), ["-DIRECTCLOSE"], cwd=run_dir, env=env)
                zips = glob.glob(os.path.join(run_dir, ROOT, "Output", "*.zip"))
                self.assertEqual(len(zips), 1, result)
                path = zips[0]

                done = run_intake("verify", path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with zipfile.ZipFile(path) as z:
                    doc = json.loads(z.read("manifest.json"))
                    log = z.read("Tidewell.log").decode("latin-1")
                self.assertEqual(doc["codePage"], code_page)
                listed = {f["path"] for f in doc["files"]}
                expected = {"tool/Log/" + name for name in self.NAMES}
                self.assertLessEqual(expected, listed)
                self.assertEqual(log.count("cannot hold"), len(unheld), log)

                dest = os.path.join(self.scratch, "out-" + locale)
                done = run_intake("extract", path, dest)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                for name in self.NAMES:
                    with open(os.path.join(dest, "tool", "Log", name), "rb") as f:
                        self.assertEqual(f.read(), ("%s\r\n" % name).encode("utf-8"))
                # Info-ZIP and 7-Zip take the names from the Unicode Path field.
                utf8 = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
                for command in (["unzip", "-l", path], ["7zz", "l", path]):
                    shown = subprocess.run(command, capture_output=True, env=utf8, check=True).stdout.decode("utf-8")
                    for name in self.NAMES:
                        self.assertIn("tool/Log/" + name, shown, command)


if __name__ == "__main__":
    sys.exit("run with python3 -m unittest")
