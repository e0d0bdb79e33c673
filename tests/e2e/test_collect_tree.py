"""Collections a support engineer can aim: patterns that recurse into log trees, limits that
leave files out (and say so on the console and in the manifest), steps that only collect, and
programs installed on the customer's machine named by a full or %VARIABLE% path.

The runs use -NOSFX on a prepared work folder, so that file times set here reach the tool as they are.
"""
import json
import os
import shutil
import threading
import time
import unittest
import zipfile

from harness import TIDEWELL_EXE, TidewellTestCase, read_records, run_tidewell, win_path
from payloads import ROOT, STANDIN_EXE, collect, config, plugin

DAY = 86400


class CollectTreeTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.exe = os.path.join(self.scratch, "Tidewell.exe")
        shutil.copyfile(TIDEWELL_EXE, self.exe)
        self.work = self.work_folder()
        os.makedirs(self.work)

    def file(self, path, data, age_days=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("ascii"))
        if age_days is not None:
            when = time.time() - age_days * DAY
            os.utime(path, (when, when))
        return path

    def run_config(self, plugins, extra=""):
        with open(os.path.join(self.work, "WREN.xml"), "w") as f:
            f.write(config(plugins, extra))
        return run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=self.scratch, exe=self.exe)

    def archive(self):
        output = os.path.join(self.work, "Output")
        (name,) = [n for n in os.listdir(output) if n.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(output, name)) as z:
            self.assertIsNone(z.testzip())
            manifest = json.loads(z.read("manifest.json").decode("utf-8"))
            return z.namelist(), manifest

    def archive_bytes(self):
        output = os.path.join(self.work, "Output")
        (name,) = [n for n in os.listdir(output) if n.endswith(".zip")]
        with zipfile.ZipFile(os.path.join(output, name)) as z:
            return b"".join(z.read(n) for n in z.namelist())

    def step(self, manifest, name):
        (step,) = [s for s in manifest["steps"] if s["name"] == name]
        return step

    def test_patterns_recurse_keep_folders_and_never_follow_a_link(self):
        logs = os.path.join(self.work, "app", "Logs")
        self.file(os.path.join(logs, "x.log"), "top\r\n")
        self.file(os.path.join(logs, "a", "y.log"), "one down\r\n")
        self.file(os.path.join(logs, "a", "b", "c", "deep.log"), "three down\r\n")
        self.file(os.path.join(logs, "a", "b", "c", "deep.txt"), "not a log\r\n")
        self.file(os.path.join(logs, "sub.log", "in.log"), "a folder named like a log\r\n")
        # Windows opens the console for this name: its read would wait for the keyboard.
        self.file(os.path.join(logs, "a", "CON.log"), "a device name\r\n")
        # A link inside the tree to a folder outside it (Wine shows it as a reparse point).
        outside = os.path.join(self.scratch, "outside")
        self.file(os.path.join(outside, "secret.log"), "never collected\r\n")
        os.symlink(outside, os.path.join(logs, "a", "elsewhere"))
        # And one to a file outside: Wine shows it as a plain file, the open reaches the target.
        os.symlink(os.path.join(outside, "secret.log"), os.path.join(logs, "a", "planted.log"))

        result = self.run_config([
            plugin("Tree", 1, "None", "app", method="collect", collect_log=collect("log", ["Logs/**/*.log"])),
            plugin("Star", 2, "None", "app", method="collect", collect_log=collect("log", ["Logs/*/*.log"])),
            plugin("Flat", 3, "None", "app", method="collect",
                   collect_log=collect("log", ["Logs/*", "nothing/**/*.log"])),
            # Two patterns that find one file: it is packed once.
            plugin("Twice", 4, "None", "app", method="collect",
                   collect_log=collect("log", ["Logs/*.log", "Logs/**/*.log"])),
        ])
        self.assertEqual(result.exit_code, 0, result)
        names, manifest = self.archive()
        tree = sorted(n for n in names if n.startswith("tree/"))
        self.assertEqual(tree, ["tree/Log/a/b/c/deep.log", "tree/Log/a/y.log", "tree/Log/sub.log/in.log",
                                "tree/Log/x.log"])
        self.assertEqual(sorted(n for n in names if n.startswith("twice/")), [n.replace("tree/", "twice/") for n in tree])
        self.assertEqual(sorted(n for n in names if n.startswith("star/")),
                         ["star/Log/a/y.log", "star/Log/sub.log/in.log"])
        # "*" meets the sub-folders a, sub.log: they are not files, and not an error.
        self.assertEqual([n for n in names if n.startswith("flat/")], ["flat/Log/x.log"])
        self.assertFalse([n for n in names if "secret" in n or "planted" in n], names)
        self.assertNotIn(b"never collected", self.archive_bytes())
        self.assertEqual(self.step(manifest, "flat")["collected"], {"files": 1, "bytes": 5, "failed": 0})
        app = win_path(os.path.join(self.work, "app"))
        self.assertIn("Collected 1 file(s), 5 bytes for flat; nothing matched %s\\nothing\\**\\*.log.\n" % app,
                      result.output)
        self.assertNotIn("could not be added", result.output)
        # What the walk and the open would not read is counted on the step's line.
        self.assertIn("Collected 4 file(s), 54 bytes for tree, 3 skipped (links, device names, paths too long; "
                      "the log names them).\n", result.output)
        log = self.read_log(self.scratch)
        self.assertIn("%s\\Logs\\a\\elsewhere is a junction or link, not followed" % app, log)
        self.assertIn("%s\\Logs\\a\\CON.log is a device name to Windows, skipped" % app, log)
        self.assertIn("%s\\Logs\\a\\planted.log leads to %s: a link, not followed"
                      % (app, win_path(os.path.join(outside, "secret.log"))), log)
        self.assertNotIn("FWZipAdd() failed", log)

    def test_limits_leave_the_oldest_files_out_and_say_so(self):
        logs = os.path.join(self.scratch, "applogs")
        self.file(os.path.join(logs, "new1.log"), b"1" * 2048, age_days=1)
        self.file(os.path.join(logs, "old.log"), b"o" * 1024, age_days=10)
        self.file(os.path.join(logs, "deeper", "new2.log"), b"2" * 2048, age_days=2)
        self.file(os.path.join(logs, "small.log"), b"s" * 512, age_days=3)
        path = win_path(logs)
        patterns = ["*.log", "deeper/*.log"]

        def limited(name, order, **limits):
            return plugin(name, order, "None", "app", method="collect",
                          collect_log=collect("log", patterns, path=path, **limits))

        os.makedirs(os.path.join(self.work, "app"))
        result = self.run_config([
            # Newest first: new1 (2 KB) fits 3 KB, new2 does not, small still does, old does not.
            limited("Bytes", 1, maxBytes="3 kb"),
            limited("Files", 2, maxFiles="2"),
            # 6.5 KB of the run's 10 KB are taken: new1 and small fit the rest, new2 does not.
            limited("Age", 3, newerThanDays="5"),
            limited("Unreadable", 4, maxBytes="lots"),
        ], extra="<Reporting><MaxArchiveBytes>10KB</MaxArchiveBytes></Reporting>")
        self.assertEqual(result.exit_code, 0, result)
        self.assert_in_order(result.output, [
            "Left out 2 file(s), 3.0 KB for bytes: over maxBytes=3 KB\n",
            "Collected 2 file(s), 2560 bytes for bytes.\n",
            "Left out 2 file(s), 1.5 KB for files: over maxFiles=2\n",
            "Left out 1 file(s), 1.0 KB for age: older than newerThanDays=5\n",
            "Left out 1 file(s), 2.0 KB for age: over MaxArchiveBytes=10 KB\n",
            "Collected 2 file(s), 2560 bytes for age.\n",
            # 1 KB of the cap is left: an unreadable maxBytes is off, the cap still holds.
            "Left out 3 file(s), 5.0 KB for unreadable: over MaxArchiveBytes=10 KB\n",
            "Collected 1 file(s), 512 bytes for unreadable.\n",
        ])
        names, manifest = self.archive()

        def entries(prefix):
            return sorted(n for n in names if n.startswith(prefix))

        self.assertEqual(entries("bytes/"), ["bytes/Log/new1.log", "bytes/Log/small.log"])
        self.assertEqual(entries("files/"), ["files/Log/new1.log", "files/Log/new2.log"])
        self.assertEqual(entries("age/"), ["age/Log/new1.log", "age/Log/small.log"])
        (record,) = self.step(manifest, "bytes")["leftOut"]
        record["names"].sort()
        self.assertEqual(record, {"collection": "Log", "limit": "maxBytes=3 KB", "files": 2, "bytes": 3072,
                                  "names": ["bytes/Log/new2.log", "bytes/Log/old.log"], "namesOmitted": 0})
        self.assertEqual([(r["limit"], r["files"]) for r in self.step(manifest, "files")["leftOut"]],
                         [("maxFiles=2", 2)])
        self.assertEqual([(r["limit"], r["names"]) for r in self.step(manifest, "age")["leftOut"]], [
            ("newerThanDays=5", ["age/Log/old.log"]), ("MaxArchiveBytes=10 KB", ["age/Log/new2.log"])])
        log = self.read_log(self.scratch).lower()
        self.assertIn('collectlog maxbytes="lots" is not a size', log)
        self.assertIn(("%s\\deeper\\new2.log left out (over maxBytes=3 KB): bytes/Log/new2.log" % path).lower(), log)

    def test_a_log_that_grows_while_it_is_packed_stays_within_the_limits(self):
        logs = os.path.join(self.scratch, "live")
        # Read first, and long enough to write by: the other log grows meanwhile.
        self.file(os.path.join(logs, "a", "slow.log"), os.urandom(24 << 20), age_days=1)
        grow = self.file(os.path.join(logs, "b", "grow.log"), b"g" * 1000)
        output = os.path.join(self.work, "Output")
        growth = os.urandom(30 << 20)  # made beforehand: appending it must outrun the packing

        def grow_once_packing_began():
            deadline = time.time() + 120
            while time.time() < deadline:
                if any(os.path.getsize(os.path.join(output, n)) > (1 << 20)
                       for n in (os.listdir(output) if os.path.isdir(output) else [])):
                    break
                time.sleep(0.01)
            with open(grow, "ab") as f:
                f.write(growth)

        writer = threading.Thread(target=grow_once_packing_began)
        writer.start()
        os.makedirs(os.path.join(self.work, "app"))
        result = self.run_config([plugin("Live", 1, "None", "app", method="collect",
                                         collect_log=collect("log", ["a/*.log", "b/*.log"], path=win_path(logs),
                                                             maxBytes="25MB"))],
                                 extra="<Reporting><MaxArchiveBytes>26MB</MaxArchiveBytes></Reporting>")
        writer.join()
        self.assertEqual(result.exit_code, 0, result)
        self.assertGreater(os.path.getsize(grow), 30 << 20)
        self.assertIn("Collected 2 file(s), %d bytes for live.\n" % ((24 << 20) + 1000), result.output)
        names, manifest = self.archive()
        (entry,) = [e for e in manifest["files"] if e["path"] == "live/Log/grow.log"]
        self.assertEqual(entry["size"], 1000)
        self.assertIn("grow.log grew after it was chosen; the entry keeps its first 1000 bytes", self.read_log(self.scratch))

    def test_many_files_left_out_name_two_hundred_in_the_manifest(self):
        logs = os.path.join(self.scratch, "many")
        for i in range(230):
            self.file(os.path.join(logs, "f%03d.log" % i), b"x", age_days=1 + i / 1000)
        os.makedirs(os.path.join(self.work, "app"))
        result = self.run_config([plugin("Many", 1, "None", "app", method="collect",
                                         collect_file=collect("file", ["*.log"], path=win_path(logs), maxFiles=5))])
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn("Left out 225 file(s), 225 B for many: over maxFiles=5\n", result.output)
        names, manifest = self.archive()
        self.assertEqual(sorted(n for n in names if n.startswith("many/")), ["many/Sample/f%03d.log" % i for i in range(5)])
        (record,) = self.step(manifest, "many")["leftOut"]
        self.assertEqual((record["collection"], record["files"], record["bytes"], len(record["names"]),
                          record["namesOmitted"]), ("Sample", 225, 225, 200, 25))
        # The log names as many, then counts the rest: it must not grow with the folder.
        log = self.read_log(self.scratch)
        self.assertEqual(log.count(" left out (over maxFiles=5): many/Sample/"), 200)
        self.assertEqual(log.count("Pack() 25 more file(s) left out (over maxFiles=5), not named"), 1)

    def test_a_collect_only_step_starts_nothing(self):
        self.file(os.path.join(self.work, "gather", "found.log"), "collected\r\n")
        result = self.run_config([plugin("Gather", 1, "None", "gather", method="Collect",
                                         collect_log=collect("log", ["*.log"]))])
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn("Collecting only for gather: no program is started.\n", result.output)
        self.assertNotIn("Running gather", result.output)
        names, manifest = self.archive()
        self.assertIn("gather/Log/found.log", names)
        step = self.step(manifest, "gather")
        self.assertEqual((step["method"], step["ran"], step["exitCode"], step["result"], step["leftOut"]),
                         ("collect", True, None, "0x00000000", []))
        self.assertTrue(step["started"] and step["finished"])

    def test_a_program_installed_on_the_machine_runs_by_full_and_variable_path(self):
        # A stand-in outside the work folder: on the Z: drive, and under C:\Program Files.
        installed = os.path.join(self.scratch, "Installed Diag", "diag.exe")
        os.makedirs(os.path.dirname(installed))
        shutil.copyfile(STANDIN_EXE, installed)
        program_files = os.path.join(os.environ["WINEPREFIX"], "drive_c", "Program Files", "TidewellDiag-%d" % os.getpid())
        os.makedirs(program_files, exist_ok=True)
        self.addCleanup(shutil.rmtree, program_files, True)
        shutil.copyfile(STANDIN_EXE, os.path.join(program_files, "diag.exe"))
        record = os.path.join(self.scratch, "record.txt")
        os.makedirs(os.path.join(self.work, "case"))
        variable = "%%ProgramFiles%%\\%s\\diag.exe" % os.path.basename(program_files)
        result = self.run_config([
            plugin("Full", 1, win_path(installed), "case", options="--record=%s" % win_path(record)),
            plugin("Variable", 2, variable, "case", options="--record=%s --exit=0" % win_path(record)),
            plugin("Absent", 3, "%ProgramFiles%\\NoSuchDiag\\diag.exe", "case"),
            plugin("Unset", 4, "%TidewellNoSuchVariable%\\diag.exe", "case"),
        ])
        self.assertEqual(result.exit_code, 0x80050002, result)
        records = read_records(record, "module=", rest="cmd")
        self.assertEqual([r["module"].lower() for r in records],
                         [win_path(installed).lower(),
                          "c:\\program files\\%s\\diag.exe" % os.path.basename(program_files).lower()])
        self.assertIn("absent could not be started: C:\\Program Files\\NoSuchDiag\\diag.exe (system error 2)\n",
                      result.output)
        # A variable that is not set is named: the path alone points at the plug-in's folder.
        self.assertIn("unset could not be started: %s\\case\\%%TidewellNoSuchVariable%%\\diag.exe (system error 2; "
                      "%%TidewellNoSuchVariable%% is not set)\n" % win_path(self.work), result.output)
        # Never renamed: the program keeps its own name where it lies.
        self.assertTrue(os.path.exists(installed))


if __name__ == "__main__":
    unittest.main()
