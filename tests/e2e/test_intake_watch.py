"""tidewell-intake watch: archives indexed as they land in an upload folder (one by one, a hundred
at once, under a temporary name renamed when whole, still growing, damaged), and a SIGTERM in
the middle of a batch; the index ends complete with nothing twice."""
import os
import shutil
import sqlite3
import subprocess
import time

from clickhouse_support import start_clickhouse, stop_all
from harness import SOURCE_DIR, TidewellTestCase
from intake_support import manifest_for, plant_non_regular, run_intake, standard_files, write_archive
from watch_support import WatchProcess

MAKE_ARCHIVES = os.path.join(SOURCE_DIR, "bench", "make_intake_archives.py")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_archives(folder, count):
    subprocess.run(["/usr/bin/python3", MAKE_ARCHIVES, folder, str(count), "--distinct"], check=True,
                   stdout=subprocess.DEVNULL)
    return sorted(os.listdir(folder))


class WatchTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.up = os.path.join(self.scratch, "upload")
        self.made = os.path.join(self.scratch, "made")
        os.makedirs(self.up)
        self.db = os.path.join(self.scratch, "index.db")
        self.watchers = []

    def tearDown(self):
        for w in self.watchers:
            w.close()
        super().tearDown()

    def watch(self, *extra):
        w = WatchProcess([self.up], "--db", self.db, *extra)
        self.watchers.append(w)
        return w

    def sessions_in_index(self):
        db = sqlite3.connect(self.db)
        try:
            return [r[0] for r in db.execute("SELECT session FROM runs ORDER BY session")]
        finally:
            db.close()

    def assert_index_holds(self, names):
        sessions = self.sessions_in_index()
        self.assertEqual(sessions, sorted(n[:-4] for n in names))  # each once

    def test_archives_copied_one_by_one_and_those_there_before_it_started(self):
        names = make_archives(self.made, 4)
        shutil.copy(os.path.join(self.made, names[0]), self.up)  # came while nothing watched
        w = self.watch()
        first = w.wait_lines(1)[0]
        self.assertIn(names[0], first)
        self.assertTrue(first.endswith("indexed, verified"), first)
        for i, name in enumerate(names[1:], start=2):
            shutil.copy(os.path.join(self.made, name), self.up)
            line = w.wait_lines(i)[-1]
            fields = line.split("  ")
            self.assertEqual(fields[1:], [os.path.join(self.up, name), name[:-4], "indexed, verified"])
            self.assertRegex(fields[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        code, err = w.terminate()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(w.lines), 4, w.lines)
        self.assert_index_holds(names)

    def test_a_hundred_at_once_each_indexed_once(self):
        names = make_archives(self.made, 100)
        w = self.watch()
        time.sleep(1)
        for name in names:  # plain copies: each file grows while watch already sees it
            shutil.copy(os.path.join(self.made, name), self.up)
        lines = w.wait_lines(100, timeout=300)
        time.sleep(2)
        self.assertEqual(len(w.lines), 100, w.lines[100:])
        self.assertTrue(all(l.endswith("indexed, verified") for l in lines), [l for l in lines if "verified" not in l])
        self.assertEqual(w.terminate()[0], 0)
        self.assert_index_holds(names)

    def test_temporary_names_wait_until_renamed_and_a_growing_file_until_whole(self):
        names = make_archives(self.made, 2)
        w = self.watch()
        data = read(os.path.join(self.made, names[0]))
        part = os.path.join(self.up, names[0] + ".part")
        hidden = os.path.join(self.up, "." + names[1])
        with open(part, "wb") as f:
            f.write(data)
        shutil.copy(os.path.join(self.made, names[1]), hidden)
        time.sleep(2.5)
        self.assertEqual(w.lines, [])
        os.rename(part, os.path.join(self.up, names[0]))
        self.assertTrue(w.wait_lines(1)[0].endswith("indexed, verified"))
        # Under its final name but written in pieces, slower than the settle time would allow if
        # a pause counted as the end: it is read whole (a failure to read it would be retried).
        growing = os.path.join(self.up, names[1])
        whole = read(hidden)
        with open(growing, "wb") as f:
            for at in range(0, len(whole), len(whole) // 4 + 1):
                f.write(whole[at:at + len(whole) // 4 + 1])
                f.flush()
                time.sleep(0.2)
        line = w.wait_lines(2)[1]
        self.assertTrue(line.endswith("indexed, verified"), line)
        time.sleep(1.5)
        self.assertEqual(len(w.lines), 2, w.lines)
        w.terminate()
        self.assert_index_holds(names)

    def test_a_damaged_file_is_reported_once_and_read_again_when_replaced(self):
        names = make_archives(self.made, 1)
        w = self.watch()
        bad = os.path.join(self.up, "damaged.zip")
        data = read(os.path.join(self.made, names[0]))
        with open(bad, "wb") as f:
            f.write(data[:len(data) // 2])
        line = w.wait_lines(1)[0]
        self.assertIn("damaged.zip", line)
        self.assertIn("  failed: ", line)
        time.sleep(3)  # never retried while it stays the same
        os.utime(bad)  # a touch without a change of content: tried again, once
        time.sleep(2)
        self.assertLessEqual(len(w.lines), 2, w.lines)
        with open(bad + ".part", "wb") as f:
            f.write(data)
        os.replace(bad + ".part", bad)
        w.wait_lines(len(w.lines) + 1)
        self.assertTrue(w.lines[-1].endswith("indexed, verified"), w.lines)
        w.terminate()
        self.assertEqual(self.sessions_in_index(), [names[0][:-4]])

    def test_links_fifos_and_devices_are_refused_with_one_line_and_never_followed(self):
        # An archive outside the upload folder, reachable only through a link in it.
        outside = os.path.join(self.scratch, "outside")
        names = make_archives(outside, 2)
        before, later = os.path.join(self.up, "before"), os.path.join(self.up, "later")
        os.makedirs(before)
        refused = {os.path.join(before, n): why for n, why in plant_non_regular(before, outside).items()}
        w = self.watch()
        time.sleep(1)
        os.makedirs(later)  # the same, arriving while it watches
        refused.update({os.path.join(later, n): why for n, why in plant_non_regular(later, outside).items()})
        good = os.path.join(self.up, names[1])
        shutil.copy(os.path.join(outside, names[1]), good)
        w.wait_lines(len(refused) + 1, timeout=60)
        time.sleep(2)  # nothing comes again
        code, err = w.terminate()
        self.assertEqual((code, err), (0, ""))
        by_path = {line.split("  ")[1]: line for line in w.lines}
        self.assertEqual(sorted(by_path), sorted([*refused, good]), w.lines)
        self.assertEqual(len(w.lines), len(by_path), w.lines)
        for path, why in refused.items():
            with self.subTest(path=path):
                self.assertTrue(by_path[path].endswith("  -  failed: " + why), by_path[path])
        self.assertTrue(by_path[good].endswith("indexed, verified"), by_path[good])
        self.assert_index_holds([names[1]])  # nothing read from outside

    def test_the_line_says_how_far_an_archive_could_be_verified(self):
        cases = [  # name, manifest ("lies": one entry's SHA-256 is wrong), the line's end
            ("whole.zip", "auto", "  indexed, verified"),
            ("old-tool.zip", None, "  indexed, verified by CRC only (no manifest)"),
            ("lying.zip", "lies", "  indexed, failed verification: verified against its manifest (CRC, size and "
                                  "SHA-256 of every entry): 1 problem"),
        ]
        w = self.watch()
        for i, (name, manifest, end) in enumerate(cases):
            with self.subTest(name=name):
                session = "2026.12.16-1617.2%d_411D82FA-0081-0022-0005-000D55B34678" % i
                entries = standard_files(session)
                if manifest == "lies":
                    manifest = manifest_for(entries, session=session)
                    manifest["files"][0]["sha256"] = "0" * 64
                write_archive(os.path.join(self.up, name), entries, manifest, session=session)
                line = w.wait_lines(i + 1)[i]
                self.assertTrue(line.endswith(end), line)
        w.terminate()

    def test_hostile_names_and_sessions_print_as_one_visible_line(self):
        w = self.watch()
        session = "2026.12.16-1617.23_X\x1b[2J\nfake line"
        path = os.path.join(self.up, "evil\x1b]0;t\x07.zip")
        write_archive(path, standard_files(session), session=session)
        line = w.wait_lines(1)[0]
        w.terminate()
        self.assertEqual(len(w.lines), 1, w.lines)
        self.assertNotIn("\x1b", line)
        self.assertIn("evil\\x1b]0;t\\x07.zip", line)
        self.assertIn("\\nfake line", line)

    def test_sigterm_in_the_middle_then_a_restart_completes_the_index(self):
        names = make_archives(self.made, 100)
        for name in names:
            shutil.copy(os.path.join(self.made, name), self.up)
        w = self.watch()
        w.wait_lines(5, timeout=120)
        code, err = w.terminate()
        self.assertEqual((code, err), (0, ""))
        done = len(w.lines)
        self.assertLess(done, 100)
        # What it printed is committed, whole; what it did not is not there at all.
        self.assertEqual(len(self.sessions_in_index()), done)
        again = self.watch()
        lines = again.wait_lines(100, timeout=300)
        self.assertEqual(sum(l.endswith("already indexed") for l in lines), done)
        self.assertEqual(sum(l.endswith("indexed, verified") for l in lines), 100 - done)
        again.terminate()
        self.assert_index_holds(names)
        # The index is sound after the stop: a search finds text of an archive indexed after it.
        found = run_intake("search", "--db", self.db, names[-1][:-4].split("_")[1])
        self.assertEqual(found.returncode, 0, found.stderr)

    def test_two_watchers_on_one_folder_and_index_write_each_archive_once(self):
        names = make_archives(self.made, 60)
        first, second = self.watch(), self.watch()
        time.sleep(1.5)
        for name in names:
            os.rename(os.path.join(self.made, name), os.path.join(self.up, name))
        lines = first.wait_lines(60, timeout=300) + second.wait_lines(60, timeout=300)
        self.assertEqual([w.terminate() for w in (first, second)], [(0, ""), (0, "")])
        self.assertEqual(sum(l.endswith("indexed, verified") for l in lines), 60)
        self.assertEqual(sum(l.endswith("already indexed") for l in lines), 60)
        self.assert_index_holds(names)

    def test_into_clickhouse(self):
        names = make_archives(self.made, 5)
        servers = start_clickhouse(os.path.join(self.scratch, "clickhouse"))
        try:
            url = servers[0].url
            w = WatchProcess([self.up], "--clickhouse", url)
            self.watchers.append(w)
            time.sleep(1)
            for name in names:
                shutil.copy(os.path.join(self.made, name), self.up)
            lines = w.wait_lines(5, timeout=120)
            self.assertTrue(all(l.endswith("indexed, verified") for l in lines), lines)
            self.assertEqual(w.terminate(), (0, ""))
            done = run_intake("query", "--clickhouse", url, "SELECT session FROM runs ORDER BY session")
            self.assertEqual([l.strip() for l in done.stdout.splitlines()[2:-1]], [n[:-4] for n in names])
        finally:
            stop_all(servers)

    def test_usage_errors(self):
        cases = [
            (["watch", os.path.join(self.scratch, "nowhere"), "--db", self.db], "not a folder"),
            (["watch", self.up], "--db"),
            (["watch", self.up, "--db", self.db, "--cluster", "c"], "--cluster goes with --clickhouse"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run_intake(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
