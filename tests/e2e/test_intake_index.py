"""tidewell-intake index, search and query on the embedded SQLite index: incremental runs,
unreadable and undecryptable files skipped, text detection, large entries streamed."""
import os
import pty
import shutil
import subprocess
import zipfile

from harness import TidewellTestCase
from intake_support import (INTAKE, MACHINE, SESSION, make_identity, run_intake, seal, standard_files,
                            write_archive)
from tidewell_intake import textscan

OTHER_MACHINE = "0A0B0C0D-0001-0002-0003-0004050607AB"
OTHER_SESSION = "2026.12.17-0901.05_" + OTHER_MACHINE


class TextDetectionTest(TidewellTestCase):
    def test_encodings_are_told_from_the_first_bytes(self):
        line = "Zustand: geprüft – ok\r\n" * 20
        cases = [
            (line.encode("utf-8"), "utf-8"),
            (b"\xef\xbb\xbf" + line.encode("utf-8"), "utf-8"),
            (b"\xff\xfe" + line.encode("utf-16-le"), "utf-16-le"),
            (b"\xfe\xff" + line.encode("utf-16-be"), "utf-16-be"),
            (line.encode("utf-16-le"), "utf-16-le"),  # no mark: NULs in every odd place
            (line.encode("utf-16-be"), "utf-16-be"),
            (line.encode("cp1252"), "cp1252"),
            (b"MZ\x90\x00\x03\x00\x00\x00" + bytes(range(256)) * 4, None),
            (bytes(range(1, 32)) * 40, None),  # control characters, no NUL
            (b"plain ascii with one NUL\x00 in it", None),
        ]
        for data, encoding in cases:
            with self.subTest(encoding=encoding, start=data[:8]):
                pieces = []
                sink = textscan.TextSink(lambda chunk, first, text: pieces.append(text))
                for at in range(0, len(data), 7):  # arriving in small pieces
                    sink.feed(data[at:at + 7])
                sink.done(True)
                self.assertEqual(sink.encoding, encoding)
                if encoding:
                    self.assertEqual("".join(pieces), line)
                else:
                    self.assertEqual((sink.kind, pieces), ("binary", []))

    def test_pieces_end_at_line_ends_and_count_lines(self):
        lines = ["line %06d %s\n" % (i, "x" * 50) for i in range(60000)]  # about 3.7 MB
        pieces = []
        sink = textscan.TextSink(lambda chunk, first, text: pieces.append((chunk, first, text)))
        data = "".join(lines).encode()
        for at in range(0, len(data), 100000):
            sink.feed(data[at:at + 100000])
        sink.done(True)
        self.assertGreater(len(pieces), 2)
        self.assertEqual("".join(p[2] for p in pieces), "".join(lines))
        for chunk, first, text in pieces:
            self.assertTrue(text.endswith("\n"))
            self.assertEqual(text.split("\n", 1)[0], lines[first - 1].rstrip("\n"))
        self.assertEqual([p[0] for p in pieces], list(range(len(pieces))))


class SqliteIndexTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.inbox = os.path.join(self.scratch, "inbox")
        os.makedirs(os.path.join(self.inbox, "ftp", "2026-12"))
        self.db = os.path.join(self.scratch, "index.db")

    def query(self, sql):
        done = run_intake("query", "--db", self.db, sql)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split() for line in done.stdout.splitlines()[2:-1]]

    def test_index_is_incremental_and_skips_what_it_cannot_read(self):
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(keys)
        key, cert = make_identity(keys, "support")
        _, foreign_cert = make_identity(keys, "foreign")
        write_archive(os.path.join(self.inbox, SESSION + ".zip"), standard_files())
        other = standard_files(OTHER_SESSION)
        other[0] = ("updater/Log/WrenUpdate.log", b"definition update failed: error 12002\r\n")
        sealed_src = write_archive(os.path.join(self.scratch, OTHER_SESSION + ".zip"), other,
                                   session=OTHER_SESSION, machine=OTHER_MACHINE, result="0x00000000")
        seal(sealed_src, os.path.join(self.inbox, "ftp", "2026-12", OTHER_SESSION + ".zip.p7m"), [cert])
        seal(sealed_src, os.path.join(self.inbox, "ftp", "not-for-us.zip.p7m"), [foreign_cert])
        write_archive(os.path.join(self.inbox, "ftp", "old.zip"), standard_files("2026.12.01-0800.00_" + OTHER_MACHINE),
                      manifest=None)
        with open(os.path.join(self.inbox, "ftp", "junk.zip"), "wb") as f:
            f.write(b"this is no zip")
        with open(os.path.join(self.inbox, "notes.txt"), "w") as f:
            f.write("not an archive: not looked at")

        done = run_intake("index", self.inbox, "--db", self.db, "--key", key)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = done.stdout
        self.assertIn("Indexed 3 archives", out)
        self.assertIn("skipped: ", out)
        self.assertIn("junk.zip is not a readable zip archive", out)
        self.assertIn("cannot decrypt %s with this key" % os.path.join(self.inbox, "ftp", "not-for-us.zip.p7m"), out)
        self.assertIn("2 files skipped (not readable).", out)
        self.assertNotIn("notes.txt", out)

        rows = self.query("SELECT session, machine, sealed, has_manifest, verification, verified, coalesce(result, '-'), entries "
                          "FROM runs ORDER BY session")
        self.assertEqual(rows, [
            ["2026.12.01-0800.00_" + OTHER_MACHINE, OTHER_MACHINE, "0", "0", "crc-only", "1", "-", "5"],
            [SESSION, MACHINE, "0", "1", "manifest", "1", "0x80050002", "6"],
            [OTHER_SESSION, OTHER_MACHINE, "1", "1", "manifest", "1", "0x00000000", "6"],
        ])
        steps = self.query("SELECT name, ran, coalesce(skipped, '-'), coalesce(exit_code, '-'), files FROM steps "
                           "WHERE session = '%s' ORDER BY step_order" % SESSION)
        self.assertEqual(steps, [["quickclean", "0", "disabled", "-", "0"], ["updater", "1", "-", "0", "2"],
                                 ["scanner", "1", "-", "2", "1"]])
        files = self.query("SELECT path, kind, coalesce(encoding, '-') FROM files WHERE session = '%s' ORDER BY path"
                           % SESSION)
        self.assertEqual(files, [["Tidewell.log", "text", "utf-8"], ["___GeneratedbyWREN___", "text", "utf-8"],
                                 ["manifest.json", "manifest", "-"], ["scanner/Sample/suspect.bin", "binary", "-"],
                                 ["updater/Log/WrenUpdate.log", "text", "utf-8"],
                                 ["updater/Log/details.txt", "text", "utf-16-le"]])

        # Search: session, machine, entry path with line number, and the line.
        hits = run_intake("search", "--db", self.db, "ERROR 12002").stdout
        self.assertEqual(hits, "%s  %s  updater/Log/WrenUpdate.log:1: definition update failed: error 12002\n"
                         % (OTHER_SESSION, OTHER_MACHINE))
        hits = run_intake("search", "--db", self.db, "geprüft").stdout.splitlines()
        self.assertEqual(len(hits), 3, hits)  # UTF-16 text of all three archives
        self.assertTrue(all(h.endswith("updater/Log/details.txt:1: Zustand: geprüft") for h in hits), hits)
        self.assertEqual(run_intake("search", "--db", self.db, "nowhere-to-be-found").stdout, "No hits.\n")
        quoted = run_intake("search", "--db", self.db, 'say "hello" OR x')
        self.assertEqual((quoted.returncode, quoted.stdout), (0, "No hits.\n"), quoted.stderr)

        # A second run, with a copy under another name (as delivered: <computer>_<name>): nothing new.
        shutil.copy(os.path.join(self.inbox, SESSION + ".zip"), os.path.join(self.inbox, "VM_" + SESSION + ".zip"))
        again = run_intake("index", self.inbox, "--db", self.db, "--key", key)
        self.assertEqual(again.returncode, 0)
        self.assertIn("Nothing new indexed.", again.stdout)
        self.assertIn("4 archives were already indexed.", again.stdout)
        self.assertEqual(self.query("SELECT count(*) FROM runs"), [["3"]])

        # A changed archive is new; one failing verification is indexed and says so.
        entries = standard_files()
        tampered = write_archive(os.path.join(self.scratch, "t.zip"), entries)
        with zipfile.ZipFile(tampered) as z:
            doc = z.read("manifest.json")
        with zipfile.ZipFile(os.path.join(self.inbox, "tampered.zip"), "w") as z:
            for name, body in entries:
                z.writestr(name, body.replace(b"downloaded", b"DOWNLOADED"))
            z.writestr("manifest.json", doc)
        third = run_intake("index", self.inbox, "--db", self.db, "--key", key)
        self.assertIn("Indexed 1 archive ", third.stdout)
        self.assertIn("indexed, but failed verification: %s" % os.path.join(self.inbox, "tampered.zip"), third.stdout)
        self.assertEqual(self.query("SELECT verified, count(*) FROM runs GROUP BY verified ORDER BY verified"),
                         [["0", "1"], ["1", "3"]])

    def test_query_is_read_only_and_errors_are_clear(self):
        write_archive(os.path.join(self.inbox, "a.zip"), standard_files())
        self.assertEqual(run_intake("index", self.inbox, "--db", self.db).returncode, 0)
        with open(self.db, "rb") as f:
            before = f.read()
        cases = [
            ("DELETE FROM runs", "attempt to write a readonly database"),
            ("DROP TABLE files", "attempt to write a readonly database"),
            ("SELECT x FROM nowhere", "no such table: nowhere"),
        ]
        for sql, expected in cases:
            with self.subTest(sql=sql):
                done = run_intake("query", "--db", self.db, sql)
                self.assertEqual(done.returncode, 1)
                self.assertIn(expected, done.stderr)
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.query("SELECT count(*) FROM texts"), [["4"]])
        missing = run_intake("query", "--db", os.path.join(self.scratch, "none.db"), "SELECT 1")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no database at", missing.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "none.db")))
        self.assertEqual(run_intake("index", os.path.join(self.scratch, "nothing-here"), "--db", self.db).returncode, 0)

    def test_large_entries_stream_and_text_stops_at_twenty_megabytes(self):
        path = os.path.join(self.inbox, SESSION + ".zip")
        line = b"2026-12-16 16:17:24 scanning C:\\Windows\\System32 file %08d of many\r\n"
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("scanner/Log/huge.log", "w", force_zip64=True) as f:
                for i in range(330000):  # about 22 MB of text
                    f.write(line % i)
                f.write(b"the marker beyond the limit\r\n")
            with z.open("scanner/Sample/big.bin", "w", force_zip64=True) as f:
                block = bytes(range(256)) * 4096
                for _ in range(300):  # 300 MB of binary
                    f.write(block)
        done = subprocess.run(["/usr/bin/python3", "-c",
                               "import resource, subprocess, sys; subprocess.run(sys.argv[1:]); "
                               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
                               "/usr/bin/python3", INTAKE, "index", self.inbox, "--db", self.db],
                              capture_output=True, text=True, check=True)
        self.assertIn("Indexed 1 archive", done.stdout)
        peak_kb = int(done.stdout.splitlines()[-1])
        self.assertLess(peak_kb, 150 * 1024, "peak resident memory %d KB" % peak_kb)
        rows = self.query("SELECT path, kind, text_truncated, size FROM files ORDER BY path")
        self.assertEqual(rows, [["scanner/Log/huge.log", "text", "1", str(330000 * len(line % 0) + 29)],
                                ["scanner/Sample/big.bin", "binary", "0", str(300 * 1024 * 1024)]])
        hits = run_intake("search", "--db", self.db, "file 00000007").stdout
        self.assertIn("scanner/Log/huge.log:8: 2026-12-16 16:17:24 scanning C:\\Windows\\System32 file 00000007", hits)
        hits = run_intake("search", "--db", self.db, "file 00250000").stdout
        self.assertIn("huge.log:250001:", hits)  # line numbers hold across pieces
        self.assertEqual(run_intake("search", "--db", self.db, "marker beyond").stdout, "No hits.\n")

    def test_progress_bar_only_on_a_terminal(self):
        for i in range(3):
            write_archive(os.path.join(self.inbox, "a%d.zip" % i), standard_files("2026.12.16-1617.2%d_%s" % (i, MACHINE)))
        master, slave = pty.openpty()
        done = subprocess.run(["/usr/bin/python3", INTAKE, "index", self.inbox, "--db", self.db],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, check=False)
        os.close(slave)
        terminal = b""
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            terminal += data
        os.close(master)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"3/3", terminal)
        self.assertIn(b"100%", terminal)
        other_db = os.path.join(self.scratch, "other.db")
        piped = run_intake("index", self.inbox, "--db", other_db)
        self.assertEqual(piped.stderr, "")
        self.assertIn("Indexed 3 archives", piped.stdout)
