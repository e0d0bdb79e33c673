"""tidewell-intake index, search and query on the embedded SQLite index: incremental runs,
unreadable and undecryptable files skipped, text detection, large entries streamed."""
import os
import pty
import shutil
import subprocess
import zipfile

from harness import TidewellTestCase
from intake_support import (INTAKE, MACHINE, SESSION, make_identity, manifest_for, plant_non_regular, run_intake,
                            seal, standard_files, write_archive)
from tidewell_intake import excerpt, textscan
from tidewell_intake.index_sqlite import SqliteStore
from tidewell_intake.store_error import StoreError

OTHER_MACHINE = "0A0B0C0D-0001-0002-0003-0004050607AB"
OTHER_SESSION = "2026.12.17-0901.05_" + OTHER_MACHINE


class HitLinesTest(TidewellTestCase):
    def test_hit_lines_as_folding_each_line_finds_them(self):
        # Hits are found in the piece folded whole; each case is one where a place in the folded
        # piece could be taken for another line or another number than the line folded alone gives.
        cases = [
            ("a\r\nhit one\r\nb\r\nHIT two HiT\r\n", "hit", 10, [(11, "hit one\r"), (13, "HIT two HiT\r")]),
            ("hit\n\n\nlast hit", "HIT", 1, [(1, "hit"), (4, "last hit")]),           # no line end at the end
            ("Straße\nstrasse\nSTRASSE", "ss", 1, [(1, "Straße"), (2, "strasse"), (3, "STRASSE")]),  # ß: ss
            ("ßßßß\nhit\nabc", "hit", 1, [(2, "hit")]),                          # a longer fold before the hit
            ("İİİ\nhit\nabc", "HIT", 1, [(2, "hit")]),
            ("\u212a\nkelvin \u212aelvin", "KELVIN", 1, [(2, "kelvin \u212aelvin")]),  # the Kelvin sign folds to k
            ("ΣΊΣΥΦΟΣ\nσίσυφος", "σίσυφοσ", 1, [(1, "ΣΊΣΥΦΟΣ"), (2, "σίσυφος")]),  # final sigma
            ("first part\nsecond", "part\nsec", 1, [(1, "first part")]),  # across lines: its first word
            ("no-hit here", "hit-no", 1, [(1, "no-hit here")]),                    # all its words, out of order
            ("nothing", "absent", 1, []),
        ]
        for content, text, first, expected in cases:
            with self.subTest(content=content, text=text):
                self.assertEqual(list(excerpt.hit_lines(content, text, first)), expected)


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
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)  # some were skipped
        out = done.stdout
        self.assertIn("Indexed 3 archives", out)
        self.assertIn("skipped: ", out)
        self.assertIn("junk.zip is not a readable zip archive", out)
        self.assertIn("cannot decrypt %s with this key" % os.path.join(self.inbox, "ftp", "not-for-us.zip.p7m"), out)
        self.assertIn("2 skipped (not readable, or nothing there; named above).", out)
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
        self.assertEqual(again.returncode, 1)  # junk.zip and not-for-us are still there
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
            ("DELETE FROM runs", "query refused: writing or changing the database is not allowed here"),
            ("DROP TABLE files", "query refused: writing or changing the database is not allowed here"),
            ("PRAGMA query_only = 0", "query refused: setting a PRAGMA is not allowed here"),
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


def text_archive(path, session, machine, logs, **manifest_args):
    """An archive of standard_files plus the logs (name, text) given, as the tool writes it."""
    entries = standard_files(session) + [(name, text.encode("utf-8")) for name, text in logs]
    return write_archive(path, entries, session=session, machine=machine, **manifest_args)


def _open_store(path, go, results):
    go.wait(10)
    try:
        SqliteStore(path).close()
        results.put("")
    except StoreError as e:
        results.put(str(e))


class SqliteStoreBehaviourTest(TidewellTestCase):
    """Damaged archives skipped, exit codes, trigram search, copies, verification marks, many
    users at once, query limits and an index from an older version."""

    def setUp(self):
        super().setUp()
        self.inbox = os.path.join(self.scratch, "inbox")
        os.makedirs(self.inbox)
        self.db = os.path.join(self.scratch, "index.db")

    def query(self, sql, *options):
        done = run_intake("query", "--db", self.db, sql, *options)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split() for line in done.stdout.splitlines()[2:-1]]

    def test_damaged_archives_are_named_and_the_rest_indexed(self):
        good = text_archive(os.path.join(self.scratch, "good.zip"), SESSION, MACHINE, [("a/Log/x.log", "fine\n")])
        with open(good, "rb") as f:
            data = f.read()
        damaged = {
            "a-truncated.zip": data[:len(data) // 2],
            "b-empty.zip": b"",
            "c-not-a-zip.zip": b"MZ\x90\x00" + bytes(500),
        }
        for name, body in damaged.items():
            with open(os.path.join(self.inbox, name), "wb") as f:
                f.write(body)
        nested = [("a/Log/x.log", b"nested\n")]
        write_archive(os.path.join(self.inbox, "d-nested-manifest.zip"), nested, manifest=None)
        with zipfile.ZipFile(os.path.join(self.inbox, "d-nested-manifest.zip"), "a") as z:
            z.writestr("manifest.json", "[" * 100000 + "]" * 100000)
        os.makedirs(os.path.join(self.inbox, "e-folder.zip"))  # a folder with an archive's name: walked into
        shutil.copy(good, os.path.join(self.inbox, "z-last-and-good.zip"))
        done = run_intake("index", self.inbox, "--db", self.db)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        for name in ("a-truncated.zip", "b-empty.zip", "c-not-a-zip.zip"):
            self.assertIn("skipped: %s" % os.path.join(self.inbox, name), done.stdout)
        # Too deeply nested to read: skipped, or indexed as failing verification; named either way.
        self.assertIn(os.path.join(self.inbox, "d-nested-manifest.zip"), done.stdout)
        self.assertNotIn("Traceback", done.stdout)
        self.assertEqual(self.query("SELECT count(*) FROM copies WHERE path LIKE '%z-last-and-good.zip'"), [["1"]])

    def test_values_no_column_can_hold_are_stored_escaped_or_refused_and_nothing_aborts(self):
        # A file name that is not UTF-8 (an upload from a Latin-1 system), a manifest with a lone
        # surrogate and a number past 64 bits: neither store can take such values as they are.
        latin = os.fsdecode(os.path.join(os.fsencode(self.inbox), b"Pr\xfcfung.zip"))
        text_archive(latin, SESSION, MACHINE, [("a/Log/x.log", "from the latin-1 file name\n")])
        entries = standard_files(OTHER_SESSION) + [("a/Log/x.log", b"from the surrogate manifest\n")]
        doc = manifest_for(entries, session=OTHER_SESSION, machine=OTHER_MACHINE)
        doc["computer"] = "VM\ud800"
        doc["steps"][0]["name"] = "updater\udfff"
        doc["steps"][0]["collected"]["bytes"] = 10 ** 30  # more than any column holds: a problem
        write_archive(os.path.join(self.inbox, "surrogate.zip"), entries, manifest=doc)
        text_archive(os.path.join(self.inbox, "z-plain.zip"), "2026.12.16-1617.29_" + MACHINE, MACHINE, [])
        done = run_intake("index", self.inbox, "--db", self.db)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        self.assertIn("Indexed 3 archives", done.stdout)
        self.assertEqual(self.query("SELECT path FROM copies WHERE path LIKE '%Pr%'"),
                         [[os.path.join(self.inbox, "Pr\\udcfcfung.zip")]])
        self.assertEqual(self.query("SELECT computer FROM runs WHERE computer != 'VM'"), [["VM\\ud800"]])
        self.assertEqual(self.query("SELECT name, bytes FROM steps WHERE name LIKE 'updater_%'"), [["updater\\udfff"]])
        self.assertEqual(self.query("SELECT verified FROM runs WHERE computer != 'VM'"), [["0"]])
        self.assertIn("steps[0].collected.bytes: expected a whole number from 0 to 2^63-1",
                      run_intake("verify", os.path.join(self.inbox, "surrogate.zip")).stdout)
        for text in ("latin-1 file name", "surrogate manifest"):
            with self.subTest(text=text):
                self.assertIn(text, run_intake("search", "--db", self.db, text).stdout)

    def test_arguments_in_another_encoding_end_in_one_line(self):
        text_archive(os.path.join(self.inbox, "a.zip"), SESSION, MACHINE, [("a/Log/x.log", "geprüft\n")])
        latin_db = os.fsdecode(os.path.join(os.fsencode(self.scratch), b"Pr\xfcfung.db"))
        done = run_intake("index", self.inbox, "--db", latin_db)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        for command in (["search", "--db", latin_db, "geprüft"], ["query", "--db", latin_db, "SELECT count(*) FROM runs"]):
            with self.subTest(command=command[0]):
                done = run_intake(*command)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        latin_text = os.fsdecode("gepr\xfcft".encode("latin-1"))  # typed on a Latin-1 terminal
        cases = [(["search", "--db", latin_db, latin_text], 2, "TEXT holds bytes that are not UTF-8"),
                 (["query", "--db", latin_db, "SELECT '%s'" % latin_text], 2, "SQL holds bytes that are not UTF-8"),
                 (["search", "--db", os.path.join(self.scratch, "x\x1b[2J.db"), "x"], 1, "x\\x1b[2J.db")]
        for args, code, expected in cases:
            with self.subTest(args=args):
                done = run_intake(*args)
                self.assertEqual(done.returncode, code, done.stdout)
                self.assertIn(expected, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("\x1b", done.stderr)

    def test_exit_code_tells_whether_anything_was_not_read(self):
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(keys)
        key, cert = make_identity(keys, "support")
        plain = text_archive(os.path.join(self.scratch, "p.zip"), SESSION, MACHINE, [])
        sealed_only = os.path.join(self.scratch, "sealed")
        os.makedirs(sealed_only)
        seal(plain, os.path.join(sealed_only, "p.zip.p7m"), [cert])
        empty = os.path.join(self.scratch, "empty")
        os.makedirs(empty)
        cases = [
            ([os.path.join(self.scratch, "inbx")], [], 1, "no such file or folder"),
            ([empty], [], 1, "no .zip or .p7m files in this folder"),
            ([sealed_only], [], 1, "is sealed: give the private key with --key"),
            ([sealed_only], ["--key", key], 0, "Indexed 1 archive"),
            ([sealed_only, os.path.join(self.scratch, "typo")], ["--key", key], 1, "typo: no such file or folder"),
        ]
        for paths, options, code, expected in cases:
            with self.subTest(paths=paths, options=options):
                db = os.path.join(self.scratch, "x%d.db" % len(os.listdir(self.scratch)))
                done = run_intake("index", *paths, "--db", db, *options)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(expected, done.stdout)

    def test_links_fifos_and_devices_in_a_folder_are_skipped_not_followed_or_waited_on(self):
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        text_archive(os.path.join(outside, "secret.zip"), SESSION, MACHINE, [("a/Log/x.log", "outside\n")])
        refused = plant_non_regular(self.inbox, outside)
        text_archive(os.path.join(self.inbox, "good.zip"), OTHER_SESSION, OTHER_MACHINE, [("a/Log/x.log", "in\n")])
        done = run_intake("index", self.inbox, "--db", self.db, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        for name, why in refused.items():
            with self.subTest(name=name):
                self.assertIn("skipped: %s: %s" % (os.path.join(self.inbox, name), why), done.stdout)
        self.assertEqual(self.query("SELECT session FROM runs"), [[OTHER_SESSION]])
        # Named by hand, a link is the operator's choice for show and verify, not for index.
        link = os.path.join(self.inbox, "link.zip")
        self.assertEqual(run_intake("verify", link).returncode, 0)
        self.assertIn(refused["fifo.zip"], run_intake("verify", os.path.join(self.inbox, "fifo.zip"), timeout=60).stderr)
        self.assertIn(refused["link.zip"], run_intake("index", link, "--db", self.db).stdout)

    def test_search_finds_text_anywhere_like_grep(self):
        logs = [("app/Log/ja.log", "エラーが発生しました (コード 5)\n2行目: 正常\n"),
                ("app/Log/zh.log", "扫描完成，发现威胁\n"),
                ("app/Log/punct.log", "value -> ok\n!!! attention !!!\nC:\\Windows\\System32\\drivers\\etc\n"),
                ("app/Log/many.log", "".join("line %d hit\n" % i for i in range(30)))]
        text_archive(os.path.join(self.inbox, "a.zip"), SESSION, MACHINE, logs)
        self.assertEqual(run_intake("index", self.inbox, "--db", self.db).returncode, 0)
        cases = [
            ("発生", ["app/Log/ja.log:1: エラーが発生しました (コード 5)"]),        # two characters: scanned
            ("が発生し", ["app/Log/ja.log:1: エラーが発生しました (コード 5)"]),    # inside a run of kana
            ("正常", ["app/Log/ja.log:2: 2行目: 正常"]),
            ("发现威胁", ["app/Log/zh.log:1: 扫描完成，发现威胁"]),
            ("，", ["app/Log/zh.log:1: 扫描完成，发现威胁"]),                      # one character
            ("->", ["app/Log/punct.log:1: value -> ok"]),
            ("!!!", ["app/Log/punct.log:2: !!! attention !!!"]),
            ("\\drivers\\", ["app/Log/punct.log:3: C:\\Windows\\System32\\drivers\\etc"]),
            ("ENTION !", ["app/Log/punct.log:2: !!! attention !!!"]),              # inside a word, any case
            ("tention!", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                done = run_intake("search", "--db", self.db, "--", text)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = [l.split("  ", 2)[2] for l in done.stdout.splitlines() if l != "No hits."]
                self.assertEqual(lines, expected)
        limited = run_intake("search", "--db", self.db, "hit", "--limit", "5").stdout.splitlines()
        self.assertEqual((len(limited), limited[-1]), (6, "(more hits not shown; raise --limit, or --limit 0 for all)"))
        everything = run_intake("search", "--db", self.db, "hit", "--limit", "0").stdout.splitlines()
        self.assertEqual(len(everything), 30)
        self.assertEqual(run_intake("search", "--db", self.db, "hit", "--limit", "-1").returncode, 2)

    def test_copies_of_one_run_and_failed_verification_marks(self):
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(keys)
        key, cert = make_identity(keys, "support")
        plain = text_archive(os.path.join(self.inbox, SESSION + ".zip"), SESSION, MACHINE,
                             [("app/Log/a.log", "shared marker in a good run\n")])
        seal(plain, os.path.join(self.inbox, SESSION + ".zip.p7m"), [cert])
        entries = standard_files(OTHER_SESSION) + [("app/Log/a.log", b"shared marker in a tampered run\n")]
        doc = manifest_for(entries, session=OTHER_SESSION, machine=OTHER_MACHINE)
        entries[-1] = ("app/Log/a.log", b"shared marker in a tampered run!\n")
        write_archive(os.path.join(self.inbox, "tampered.zip"), entries, manifest=doc)
        done = run_intake("index", self.inbox, "--db", self.db, "--key", key)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 archive was another copy of a run already indexed", done.stdout)
        self.assertEqual(self.query("SELECT count(*) FROM runs"), [["2"]])
        self.assertEqual(self.query("SELECT sealed, count(*) FROM copies GROUP BY sealed ORDER BY sealed"),
                         [["0", "2"], ["1", "1"]])
        hits = run_intake("search", "--db", self.db, "shared marker").stdout.splitlines()
        self.assertEqual(hits, [
            "%s  %s  app/Log/a.log:1: shared marker in a good run" % (SESSION, MACHINE),
            "%s  %s  [failed verification] app/Log/a.log:1: shared marker in a tampered run!"
            % (OTHER_SESSION, OTHER_MACHINE)])
        only = run_intake("search", "--db", self.db, "shared marker", "--verified-only").stdout.splitlines()
        self.assertEqual(only, hits[:1])
        # Indexing again: every file is known, sealed or not.
        again = run_intake("index", self.inbox, "--db", self.db, "--key", key)
        self.assertIn("3 archives were already indexed.", again.stdout)

    def test_identical_entries_are_stored_once(self):
        for i in range(3):
            session = "2026.12.16-1617.2%d_%s" % (i, MACHINE)
            text_archive(os.path.join(self.inbox, "a%d.zip" % i), session, MACHINE,
                         [("app/Log/same.log", "the same log everywhere\n" * 100)])
        self.assertEqual(run_intake("index", self.inbox, "--db", self.db).returncode, 0)
        self.assertEqual(self.query("SELECT count(*) FROM texts t JOIN files f ON f.sha256 = t.sha256 "
                                    "WHERE f.path = 'app/Log/same.log' GROUP BY f.path"), [["3"]])
        self.assertEqual(self.query("SELECT count(DISTINCT sha256), count(*) FROM texts"), [["9", "9"]])
        hits = run_intake("search", "--db", self.db, "same log everywhere", "--limit", "0").stdout.splitlines()
        self.assertEqual(len(hits), 300)

    def test_writers_opening_a_new_file_at_the_same_moment_all_wait_their_turn(self):
        # SQLite refuses the switch to WAL at once, without waiting, while another connection makes
        # the switch; it happened about once in twenty starts of two watchers on a new file.
        import multiprocessing
        failed = []
        for i in range(100):
            path = os.path.join(self.scratch, "new%d.db" % i)
            results, go = multiprocessing.Queue(), multiprocessing.Event()
            writers = [multiprocessing.Process(target=_open_store, args=(path, go, results)) for _ in range(3)]
            for w in writers:
                w.start()
            go.set()
            for w in writers:
                w.join(60)
            failed += [r for r in (results.get(timeout=10) for _ in writers) if r]
        self.assertEqual(failed, [])

    def test_two_writers_take_turns_and_a_reader_needs_no_write_access(self):
        first, second = os.path.join(self.scratch, "first"), os.path.join(self.scratch, "second")
        for folder, tag in ((first, "1"), (second, "2")):
            os.makedirs(folder)
            for i in range(12):
                session = "2026.12.16-16%s%d.00_%s" % (tag, i % 10, MACHINE)
                body = "".join("writer %s archive %d line %d %s\n" % (tag, i, n, "x" * 60) for n in range(40000))
                text_archive(os.path.join(folder, "%s-%02d.zip" % (tag, i)), session, MACHINE,
                             [("app/Log/big.log", body)])
        a = subprocess.Popen(["/usr/bin/python3", INTAKE, "index", first, "--db", self.db],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        import time
        time.sleep(1.5)
        b = run_intake("index", second, "--db", self.db)
        out_a, err_a = a.communicate(timeout=600)
        self.assertEqual((a.returncode, err_a), (0, ""), out_a)
        self.assertEqual((b.returncode, b.stderr), (0, ""), b.stdout)
        self.assertEqual(self.query("SELECT count(*) FROM runs"), [["24"]])

        # A writer that does not finish in time: one clear line, nothing written.
        import sqlite3
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            text_archive(os.path.join(second, "late.zip"), OTHER_SESSION, OTHER_MACHINE, [])
            late = run_intake("index", second, "--db", self.db, "--wait", "2")
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(late.returncode, 1, late.stdout)
        self.assertIn("another tidewell-intake is writing to it and did not finish within 2 s", late.stderr)
        self.assertNotIn("Traceback", late.stderr)
        self.assertEqual(self.query("SELECT count(*) FROM runs"), [["24"]])

        # A user who may only read the file and its folder.
        os.chmod(self.scratch, 0o755)
        os.chmod(self.db, 0o644)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", INTAKE]
        for command in (["search", "--db", self.db, "writer 2 archive 11 line 39999"],
                        ["query", "--db", self.db, "SELECT count(*) FROM runs"]):
            with self.subTest(command=command[0]):
                done = subprocess.run(as_nobody + command, capture_output=True, text=True, check=False)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
                self.assertNotIn("No hits", done.stdout)
                self.assertNotIn("(0 rows)", done.stdout)

    def test_query_refuses_files_and_stops_at_its_timeout(self):
        text_archive(os.path.join(self.inbox, "a.zip"), SESSION, MACHINE, [])
        self.assertEqual(run_intake("index", self.inbox, "--db", self.db).returncode, 0)
        made = os.path.join(self.scratch, "made.db")
        cases = [
            ("ATTACH '%s' AS other" % made, "query refused: ATTACH (and VACUUM INTO) is not allowed here"),
            ("VACUUM INTO '%s'" % made, "query refused: ATTACH (and VACUUM INTO) is not allowed here"),
            ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
             "query stopped after 2 s (--timeout)"),
        ]
        import time
        for sql, expected in cases:
            with self.subTest(sql=sql):
                started = time.monotonic()
                done = run_intake("query", "--db", self.db, sql, "--timeout", "2")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(expected, done.stderr)
                self.assertLess(time.monotonic() - started, 20)
        # An endless answer is cut at --limit rows, and a column name cannot steer the terminal.
        endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS \"\x1b[2Jx\" FROM c"
        wide = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
                "SELECT x, zeroblob(1000000) FROM c")
        done = run_intake("query", "--db", self.db, wide)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertEqual(done.stderr, "tidewell-intake: the answer is larger than 256 MB: ask for fewer rows or columns\n")
        for options, shown in (([], 10000), (["--limit", "3"], 3)):
            with self.subTest(options=options):
                done = run_intake("query", "--db", self.db, endless, *options)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout[-200:])
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], "\\x1b[2Jx")
                self.assertEqual(lines[2 + shown - 1:], [str(shown),
                                                         "(first %d rows shown; raise --limit, or --limit 0 for all)"
                                                         % shown])
        self.assertFalse(os.path.exists(made))
        self.assertEqual(self.query("PRAGMA table_info(copies)")[0][1], "archive_sha256")
        self.assertEqual(self.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                                    "SELECT sum(x) FROM c"), [["15"]])

    def test_an_index_from_the_older_version_is_named_not_crashed_on(self):
        import sqlite3
        db = sqlite3.connect(self.db)
        db.execute("CREATE TABLE runs (archive_sha256 TEXT PRIMARY KEY)")
        db.execute("CREATE VIRTUAL TABLE texts USING fts5(content, detail=none)")
        db.commit()
        db.close()
        text_archive(os.path.join(self.inbox, "a.zip"), SESSION, MACHINE, [])
        for command in (["index", self.inbox], ["search", "x"], ["query", "SELECT 1"]):
            with self.subTest(command=command[0]):
                done = run_intake(*command, "--db", self.db)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("was made by an older tidewell-intake and cannot be used by this one", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
