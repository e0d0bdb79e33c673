"""The result zip, checked with independent readers (Python's zipfile and unzip -t).

One run of the real program packs the generated-by file and its own log; PackFiles.exe (the
archive maker as the run uses it) packs prepared files with known times, names and failures.
"""
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

from harness import BIN_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell, run_windows, win_path
from payloads import Payload, collect, plugin

CONFIG = ('<Config><Root>QuillVaren WrenfieldSafeguard</Root><DumpLogFileName enable="true"/>'
          '<Plugins/></Config>\n')
PACK_FILES_EXE = os.path.join(BIN_DIR, "PackFiles.exe")
ARCHIVE_NAME_RE = re.compile(
    r"^(\d{4})\.(\d\d)\.(\d\d)-(\d\d)(\d\d)\.(\d\d)_([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\.zip$")


def dos_time(epoch_seconds):
    """The local time as a zip entry stores it: whole seconds, rounded down to even."""
    t = time.localtime(epoch_seconds)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)


def set_local_mtime(path, *local):
    stamp = time.mktime(datetime.datetime(*local).timetuple())
    os.utime(path, (stamp, stamp))


class ZipChecks:
    def assert_classic_deflated_zip(self, path):
        """Readable by two independent readers, every entry deflated, no zip64, no extras but the
        Unicode Path field of a name beyond ASCII."""
        check = subprocess.run(["unzip", "-tqq", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, check=False)
        self.assertEqual(check.returncode, 0, check.stdout)
        with open(path, "rb") as f:
            data = f.read()
        self.assertNotIn(b"PK\x06\x06", data[-200:], "zip64 end of central directory")
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.comment, b"")
            for info in z.infolist():
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
                stored = info.orig_filename.encode("cp437")
                if stored.isascii():
                    self.assertEqual(info.extra, b"", info.filename)
                else:  # 0x7075, version 1, the stored name's CRC-32, then the UTF-8 name
                    self.assertEqual(info.extra[:9], struct.pack("<HHBL", 0x7075, len(info.extra) - 4, 1,
                                                                 zlib.crc32(stored)), info.filename)
                    info.extra[9:].decode("utf-8")
                self.assertEqual(info.flag_bits & 0x801, 0, info.filename)  # no UTF-8 flag, no encryption
                self.assertEqual(info.external_attr, 0, info.filename)


class RunArchiveTest(TidewellTestCase, ZipChecks):
    def setUp(self):
        super().setUp()
        self.app = os.path.join(self.scratch, "app")
        os.makedirs(self.work_folder(self.app))
        self.write_config(CONFIG)
        self.exe = os.path.join(self.app, "Tidewell.exe")
        shutil.copy(TIDEWELL_EXE, self.exe)

    def write_config(self, text):
        with open(os.path.join(self.work_folder(self.app), "WREN.xml"), "w") as f:
            f.write(text)

    def test_run_packs_the_generated_by_file_and_its_log_at_the_top_level(self):
        before = time.time()
        result = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=self.scratch, exe=self.exe)
        after = time.time()
        self.assertEqual(result.exit_code, 0, result)

        output = os.path.join(self.work_folder(self.app), "Output")
        archives = os.listdir(output)
        self.assertEqual(len(archives), 1, archives)
        match = ARCHIVE_NAME_RE.match(archives[0])
        self.assertIsNotNone(match, archives[0])
        base = archives[0][:-len(".zip")]
        started = datetime.datetime(*map(int, match.groups()[:6]))
        self.assertLessEqual(datetime.datetime.fromtimestamp(int(before)) - datetime.timedelta(seconds=1), started)
        self.assertLessEqual(started, datetime.datetime.fromtimestamp(after))

        log = self.read_log(self.app)
        self.assertIn("Session ID:%s[" % base, log)  # no comment configured: the name is the session ID

        path = os.path.join(output, archives[0])
        self.assert_classic_deflated_zip(path)
        generated_by = os.path.join(self.work_folder(self.app), "___GeneratedbyWREN___")
        log_path = os.path.join(self.work_folder(self.app), "Tidewell.log")
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.namelist(), ["___GeneratedbyWREN___", "Tidewell.log", "manifest.json"])
            self.assertEqual(z.read("___GeneratedbyWREN___"), ("ID=%s\r\n" % base).encode())
            packed_log = z.read("Tidewell.log")
            gen_info, log_info = z.infolist()[:2]
        with open(log_path, "rb") as f:
            final_log = f.read()
        # The packed log is the log up to the packing; later lines only reach the file.
        self.assertTrue(final_log.startswith(packed_log))
        self.assertIn(b"Session ID:", packed_log)
        self.assertNotIn(b"Finished with exit code", packed_log)
        self.assertIn(b"Finished with exit code = 0[", final_log[len(packed_log):])

        self.assertEqual(gen_info.date_time, dos_time(os.stat(generated_by).st_mtime))
        self.assertLessEqual(dos_time(before), log_info.date_time)
        self.assertLessEqual(log_info.date_time, dos_time(os.stat(log_path).st_mtime))

        # Result.txt lands in the current directory, which NOSFX made the program's folder.
        with open(os.path.join(self.app, "Result.txt"), "rb") as f:
            result_file = f.read()
        expected = "OutputResultPath=%s\\QuillVaren WrenfieldSafeguard\\Output\\%s\nOutputResultValue=0\n" % (
            win_path(self.app), archives[0])
        self.assertEqual(result_file, b"\xff\xfe" + expected.encode("utf-16-le"))

    def test_comment_ends_the_archive_name_and_the_id_line(self):
        self.write_config('<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/>'
                          '<Reporting><OutputFileComment>23839</OutputFileComment></Reporting></Config>')
        result = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=self.scratch, exe=self.exe)
        self.assertEqual(result.exit_code, 0, result)
        output = os.path.join(self.work_folder(self.app), "Output")
        archives = os.listdir(output)
        self.assertEqual(len(archives), 1, archives)
        self.assertTrue(archives[0].endswith("_23839.zip"), archives)
        base = archives[0][:-len(".zip")]
        session_id = base[:-len("_23839")]
        self.assertIsNotNone(ARCHIVE_NAME_RE.match(session_id + ".zip"), archives[0])
        self.assertIn("Session ID:%s[" % session_id, self.read_log(self.app))
        path = os.path.join(output, archives[0])
        self.assert_classic_deflated_zip(path)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.read("___GeneratedbyWREN___"), ("ID=%s\r\n" % base).encode())
        # Not configured: no result file.
        self.assertFalse(os.path.exists(os.path.join(self.app, "Result.txt")))


class PackFilesTest(TidewellTestCase, ZipChecks):
    """Pack and FWZipAdd on prepared files, through the archive maker as the run uses it."""

    def pack(self, archive, pairs, hold=()):
        args = []
        for path in hold:
            args += ["--hold", path]
        args.append(archive)
        for pattern, folder in pairs:
            args += [pattern, folder or "-"]
        result = run_windows(win_path(PACK_FILES_EXE), args, cwd=self.scratch)
        lines = result.output.splitlines()
        acp = int(next(l for l in lines if l.startswith("acp="))[4:])
        packs = [l for l in lines if l.startswith("pack=")]
        return result, acp, packs

    def test_entries_keep_names_contents_and_local_last_write_times(self):
        src = os.path.join(self.scratch, "src")
        os.makedirs(os.path.join(src, "sub.log"))           # a folder that matches the pattern: left alone
        files = {
            "a.log": b"alpha line\n" * 50,
            # Larger than the copy buffer, and not very compressible, so it takes many reads.
            "b.log": b"".join(b"%08d %s\n" % (i, bytes([65 + (i * 7919) % 26]) * (i % 61)) for i in range(20000)),
            "empty.log": b"",
            "held.log": b"a log another process still writes\n",
            "r\u00e9sum\u00e9.txt": b"r\xe9sum\xe9 in latin-1\n",
        }
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        set_local_mtime(os.path.join(src, "a.log"), 2019, 6, 15, 10, 20, 31)   # summer
        set_local_mtime(os.path.join(src, "b.log"), 2021, 1, 2, 3, 4, 6)       # winter
        set_local_mtime(os.path.join(src, "empty.log"), 2020, 2, 29, 23, 59, 58)
        os.makedirs(os.path.join(self.scratch, "one"))
        with open(os.path.join(self.scratch, "one", "only.txt"), "wb") as f:
            f.write(b"one file\r\n")
        set_local_mtime(os.path.join(self.scratch, "one", "only.txt"), 2022, 12, 24, 18, 0, 0)

        result, acp, packs = self.pack("out.zip", [
            ("src\\*.log", "Scanner/Log"),      # a plug-in's log folder: two "/" in the names
            ("one\\only.txt", ""),             # a single file, at the top level
            ("src\\r*.txt", "Scanner/Sample"),
            ("src\\*.none", "Nothing"),
        ], hold=["src\\held.log"])
        self.assertEqual(packs, ["pack=0 src\\*.log", "pack=1 one\\only.txt", "pack=1 src\\r*.txt",
                                 "pack=0 src\\*.none"], result)
        self.assertIn("close=1", result.output)
        # The zip layer's own messages go to the console; a folder the pattern matches is never
        # read as a file.
        # The system's own code names the cause: a sharing violation, not errno 13's access denied.
        self.assertIn("opening src\\held.log for read (system error 32)", result.output)
        self.assertNotIn("sub.log", result.output)

        path = os.path.join(self.scratch, "out.zip")
        self.assert_classic_deflated_zip(path)
        resume = "Scanner/Sample/r\u00e9sum\u00e9.txt"
        with zipfile.ZipFile(path) as z:
            # Names are stored in the ANSI code page without the UTF-8 flag; zipfile reads
            # such names as code page 437.
            raw = {i.orig_filename.encode("cp437"): i for i in z.infolist()}
            expected_names = {b"Scanner/Log/a.log", b"Scanner/Log/b.log", b"Scanner/Log/empty.log",
                              b"only.txt", resume.encode("cp%d" % acp)}
            # Neither the folder nor the file that could not be read leaves an (empty) entry.
            self.assertEqual(set(raw), expected_names)
            self.assertEqual(len(z.infolist()), len(expected_names))
            for name in ("a.log", "b.log", "empty.log"):
                self.assertEqual(z.read(raw[("Scanner/Log/" + name).encode()]), files[name], name)
            self.assertEqual(z.read(raw[b"only.txt"]), b"one file\r\n")
            self.assertEqual(z.read(raw[resume.encode("cp%d" % acp)]), files["r\u00e9sum\u00e9.txt"])
            # ... and the true name beside it, for the readers that take it.
            self.assertEqual(raw[resume.encode("cp%d" % acp)].extra[9:].decode("utf-8"), resume)
            self.assertEqual(raw[b"Scanner/Log/a.log"].date_time, (2019, 6, 15, 10, 20, 30))
            self.assertEqual(raw[b"Scanner/Log/b.log"].date_time, (2021, 1, 2, 3, 4, 6))
            self.assertEqual(raw[b"Scanner/Log/empty.log"].date_time, (2020, 2, 29, 23, 59, 58))
            self.assertEqual(raw[b"only.txt"].date_time, (2022, 12, 24, 18, 0, 0))
            self.assertLess(raw[b"Scanner/Log/b.log"].compress_size, len(files["b.log"]))

    def test_entries_deflated_in_pieces_read_back_whole_and_the_same_every_time(self):
        chunk = 1 << 20  # the size of the pieces a large file is deflated in
        rng = random.Random(23)
        line_block = b"".join(b"%06d [%04x] INFO Scan module %s\r\n" % (i, rng.randrange(0x10000), b"x" * (i % 53))
                              for i in range(40000))
        src = os.path.join(self.scratch, "src")
        os.makedirs(src)
        files = {
            "empty.log": b"",
            "one-piece.log": line_block[:chunk],
            "one-piece-and-a-byte.log": line_block[:chunk + 1],
            "random.bin": rng.randbytes(3 * chunk + 7),
        }
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        # 100 MB of log lines, each MB a little different, written without holding it all.
        big = hashlib.sha256()
        with open(os.path.join(src, "big.log"), "wb") as f:
            for i in range(100):
                piece = (b"=== MB %d ===\r\n" % i + line_block)[:chunk]
                f.write(piece)
                big.update(piece)
        expected = {name: (len(data), hashlib.sha256(data).hexdigest()) for name, data in files.items()}
        expected["big.log"] = (100 * chunk, big.hexdigest())

        listed = []
        for archive in ("first.zip", "second.zip"):
            result, _, packs = self.pack(archive, [("src\\*", "Tool/Log")])
            self.assertEqual(packs, ["pack=1 src\\*"], result)
            listed.append([line for line in result.output.splitlines() if line.startswith("entry=")])
        first, second = (os.path.join(self.scratch, name) for name in ("first.zip", "second.zip"))
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertTrue(a.read() == b.read(), "two packings of the same files differ")

        # What the manifest would list: every entry's size and the SHA-256 of the source file.
        entries = {}
        for line in listed[0]:
            size, digest, name = line[len("entry="):].split(" ", 2)
            entries[name] = (int(size), digest)
        self.assertEqual(entries, {"Tool/Log/" + name: value for name, value in expected.items()})

        self.assert_classic_deflated_zip(first)
        check = subprocess.run(["7zz", "t", first], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, check=False)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertIn(b"Everything is Ok", check.stdout)
        with zipfile.ZipFile(first) as z:
            for name, (size, digest) in expected.items():
                info = z.getinfo("Tool/Log/" + name)
                self.assertEqual(info.file_size, size, name)
                with z.open(info) as member:
                    data_hash = hashlib.sha256()
                    for piece in iter(lambda: member.read(1 << 20), b""):
                        data_hash.update(piece)
                self.assertEqual(data_hash.hexdigest(), digest, name)
            # Deflated in pieces, the large log still compresses like any log.
            self.assertLess(z.getinfo("Tool/Log/big.log").compress_size, 100 * chunk // 3)

    def test_an_archive_that_cannot_be_created_packs_nothing(self):
        with open(os.path.join(self.scratch, "x.log"), "w") as f:
            f.write("x")
        result, _, packs = self.pack("missing\\out.zip", [("x.log", "")])
        self.assertIn("open=0", result.output)
        self.assertEqual(packs, ["pack=0 x.log"])
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "missing")))


class LargeEntryTest(TidewellTestCase):
    """A collected file of 4 GB and more (a full crash dump) is stored whole, as zip64."""

    def test_a_file_past_4_gib_is_stored_as_zip64_and_every_reader_takes_it(self):
        dumps = os.path.join(self.scratch, "dumps")
        os.makedirs(dumps)
        size = 4_500_000_000  # past 4 GiB (4,294,967,295 bytes), where the 32-bit fields end
        tail = b"the end of the dump"
        with open(os.path.join(dumps, "full.dmp"), "wb") as f:
            f.truncate(size - len(tail))  # sparse: no room taken on the disk
            f.seek(0, os.SEEK_END)
            f.write(tail)
        with open(os.path.join(dumps, "small.log"), "wb") as f:
            f.write(b"a small log beside it\r\n")

        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("Dump")
        payload.config([plugin("Dump", 1, "Tool.exe", "Dump",
                               collect_log=collect("log", ["full.dmp", "small.log"], path=win_path(dumps)))])
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        tool = payload.pack(os.path.join(run_dir, "Tidewell.exe"))
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=tool)
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn("Collected 2 file(s), %d bytes for dump." % (size + 23), result.output)

        output = os.path.join(self.work_folder(run_dir), "Output")
        archive = os.path.join(output, os.listdir(output)[0])
        for check in (["7zz", "t", archive], ["unzip", "-tqq", archive]):
            done = subprocess.run(check, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, check=False)
            self.assertEqual(done.returncode, 0, done.stdout)

        with zipfile.ZipFile(archive) as z:
            manifest = json.loads(z.read("manifest.json"))
            listed = {f["path"]: f for f in manifest["files"]}
            big = z.getinfo("dump/Log/full.dmp")
            self.assertEqual(big.file_size, size)
            self.assertEqual(listed["dump/Log/full.dmp"]["size"], size)
            digest = hashlib.sha256()
            with z.open(big) as f:  # zipfile checks the CRC at the end
                for block in iter(lambda: f.read(1 << 24), b""):
                    digest.update(block)
            self.assertEqual(digest.hexdigest(), listed["dump/Log/full.dmp"]["sha256"])
            # Only the entry that needs it is zip64: the small one stays as every reader knows it.
            small = z.getinfo("dump/Log/small.log")
            self.assertEqual((small.extract_version, small.extra), (20, b""))
            self.assertEqual(big.extract_version, 45)


class ResultFileTest(TidewellTestCase):
    def test_an_earlier_result_file_is_gone_while_the_run_is_under_way(self):
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        stale = os.path.join(run_dir, "Result.txt")
        with open(stale, "wb") as f:
            f.write("\ufeffOutputResultPath=C:\\old.zip\nOutputResultValue=0\n".encode("utf-16-le"))
        # The plug-in's collection looks for the file in the middle of the run.
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("Check")
        payload.config([plugin("Check", 1, "Tool.exe", "Check", options="--exit=7",
                               collect_log=collect("log", ["Result.txt"], path=win_path(run_dir)))])
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, "Tidewell.exe")))
        self.assertEqual(result.exit_code, 0x80040007, result)
        self.assertIn("Collected 0 file(s), 0 bytes for check; nothing matched", result.output)
        with open(stale, "rb") as f:
            text = f.read().decode("utf-16")
        self.assertNotIn("old.zip", text)
        self.assertTrue(text.endswith("\nOutputResultValue=-1\n"), text)


if __name__ == "__main__":
    unittest.main()
