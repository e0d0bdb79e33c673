"""A run that explains itself to the engineer at the machine: crashes and failed starts named,
a line per collection, collected files of one name kept apart, earlier results kept, one run
per folder at a time, unknown options named and --help showing the usage.
"""
import glob
import os
import re
import shutil
import subprocess
import time
import unittest
import zipfile
from xml.sax.saxutils import escape

from harness import (BIN_DIR, RUNEXIT_EXE, WINE_RUN, TidewellTestCase, command_line, read_records, run_tidewell,
                     win_path)
from payloads import ROOT, Payload, collect, plugin

TOOL = "SupportTool.exe"
RESULTS = ROOT + " results"


class RunExplainsTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.payload = Payload(os.path.join(self.scratch, "payload"))
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir)

    def pack(self):
        return self.payload.pack(os.path.join(self.run_dir, TOOL))

    def archive_names(self):
        (archive,) = glob.glob(os.path.join(self.run_dir, ROOT, "Output", "*.zip"))
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            return z.namelist()

    def test_crashes_failed_starts_and_collections_are_told_on_the_console(self):
        self.payload.standin("Tool")
        self.payload.file("Tool/a/x.log", "from a\r\n")
        self.payload.file("Tool/b/x.log", "from b, longer\r\n")
        self.payload.allow_missing = True
        self.payload.config([
            plugin("Crash", 1, "Tool.exe", "Tool", options="--crash"),
            plugin("Missing", 2, "Missing.exe", "Tool"),
            plugin("Logs", 3, "Tool.exe", "Tool",
                   collect_log=collect("log", ["a/x.log", "b/x.log", "none/*.txt"])),
        ])
        result = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=self.pack())
        self.assertEqual(result.exit_code, 0x80050002, result)
        working = win_path(os.path.join(self.run_dir, ROOT, "tool"))
        self.assert_in_order(result.output, [
            "crash crashed (0xC0000005, access violation)\n",
            "missing could not be started: %s\\Missing.exe (system error 2)\n" % working,
            "Collected 2 file(s), %d bytes for logs; nothing matched %s\\none\\*.txt.\n"
            % (len("from a\r\n") + len("from b, longer\r\n"), working),
        ])
        # The judged results stay as they were.
        self.assertIn("Result 0x80050002", result.output)
        log = self.read_log(self.run_dir)
        self.assertIn("Plug-in crash crashed (0xC0000005, access violation)", log)
        # Two files called x.log: the second keeps its folder, so neither is lost on extraction.
        names = self.archive_names()
        self.assertIn("logs/Log/x.log", names)
        self.assertIn("logs/Log/b/x.log", names)

    def test_a_second_run_keeps_the_first_ones_archive_and_a_concurrent_one_is_refused(self):
        self.payload.standin("Tool")
        record = os.path.join(self.scratch, "record.txt")
        self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool", options="--record=" + win_path(record))])
        tool = self.pack()
        first = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
        self.assertEqual(first.exit_code, 0, first)
        (kept,) = os.listdir(os.path.join(self.run_dir, ROOT, "Output"))

        # A run that is still going when a second copy starts in the same folder.
        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(tool), ["-DIRECTCLOSE", '-TOOL="--sleep=8000"']))
        time.sleep(1.1)  # a new second: an archive name of its own
        with open(os.path.join(self.scratch, "running.txt"), "wb") as out:
            running = subprocess.Popen([WINE_RUN, RUNEXIT_EXE, win_path(tool)], cwd=self.run_dir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                deadline = time.time() + 60
                while len(read_records(record, "module=")) < 2 and time.time() < deadline:
                    time.sleep(0.2)
                self.assertEqual(len(read_records(record, "module=")), 2, "the second run's plug-in never started")
                log_before = self.read_log(self.run_dir)
                refused = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
                self.assertEqual(refused.exit_code, 0x80010020, refused)
                self.assertIn("Another copy of the tool is running in this folder", refused.output)
                self.assertIn("Result 0x80010020: initialization failed (another copy is running in this folder)",
                              refused.output)
                self.assertNotIn("Initializing...", refused.output)
                # Nothing of the running copy was touched.
                self.assertTrue(self.read_log(self.run_dir).startswith(log_before))
                running.wait(timeout=120)
            finally:
                if running.poll() is None:
                    running.kill()
        with open(os.path.join(self.scratch, "running.txt"), "rb") as f:
            running_output = f.read().decode("latin-1").replace("\r\n", "\n")
        self.assertIn("Result 0x00000000", running_output)
        self.assertIn("Earlier results kept in %s\n" % win_path(os.path.join(self.run_dir, RESULTS)), running_output)
        self.assertEqual(os.listdir(os.path.join(self.run_dir, RESULTS)), [kept])
        self.assertEqual(len(os.listdir(os.path.join(self.run_dir, ROOT, "Output"))), 1)
        self.assertNotIn(kept, os.listdir(os.path.join(self.run_dir, ROOT, "Output")))
        self.assertEqual(len(read_records(record, "module=")), 2)
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, ROOT + ".lock")))

    def test_earlier_archives_that_cannot_be_moved_stay_in_output_through_the_wipe(self):
        self.payload.standin("Tool")
        self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool")])
        tool = self.pack()
        output = os.path.join(self.run_dir, ROOT, "Output")
        results = os.path.join(self.run_dir, RESULTS)
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)

        def in_the_way():
            with open(results, "w") as f:
                f.write("not a folder")

        # A link in its place is refused before anything is moved (test_entry's LinkedNamesTest).
        cases = (("a file of that name is in the way", in_the_way),)
        for why, block in cases:
            with self.subTest(why=why):
                first = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
                self.assertEqual(first.exit_code, 0, first)
                earlier = set(os.listdir(output))
                shutil.rmtree(results, ignore_errors=True)  # what the case before kept there
                block()
                with open(os.path.join(self.run_dir, ROOT, "stale.txt"), "w") as f:
                    f.write("left by the earlier run")
                time.sleep(1.1)  # a new second: an archive name of its own

                second = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
                self.assertEqual(second.exit_code, 0, second)
                self.assertIn("Earlier results could not be moved to %s (%s): %d archive(s) stay in %s and are "
                              "kept there.\n" % (win_path(results), why, len(earlier), win_path(output)), second.output)
                self.assertNotIn("Earlier results kept in", second.output)
                now = set(os.listdir(output))
                self.assertTrue(earlier < now, (earlier, now))
                self.assertEqual(len(now - earlier), 1)
                # Everything else of the earlier run was wiped as usual, and nothing went elsewhere.
                self.assertFalse(os.path.exists(os.path.join(self.run_dir, ROOT, "stale.txt")))
                self.assertEqual(os.listdir(elsewhere), [])

                # Once the folder can be made, every archive goes there.
                os.remove(results)
                time.sleep(1.1)
                third = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
                self.assertEqual(third.exit_code, 0, third)
                self.assertIn("Earlier results kept in %s\n" % win_path(results), third.output)
                self.assertEqual(set(os.listdir(results)), now)
                self.assertEqual(len(os.listdir(output)), 1)

    def test_an_output_file_comment_windows_refuses_is_named_before_anything_runs(self):
        # The packer refuses such a comment; a tree already extracted beside the program
        # (NOSFX) is how it still reaches the tool.
        record = os.path.join(self.scratch, "record.txt")
        app = os.path.join(self.scratch, "app")
        for comment, shown in (("case/4711", '"/"'), ("a\\b", '"\\"'), ("C:x", '":"'), ("x|y", '"|"'),
                               ("what?", '"?"'), ("a<b", '"<"')):
            with self.subTest(comment=comment):
                shutil.rmtree(app, ignore_errors=True)
                self.payload.standin("Tool")
                self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool", options="--record=" + win_path(record))],
                                    "<Reporting><OutputFileComment>%s</OutputFileComment>"
                                    "<UploadToDrive>reports</UploadToDrive></Reporting>" % escape(comment))
                shutil.copytree(self.payload.root, os.path.join(app, ROOT))
                exe = os.path.join(app, TOOL)
                shutil.copy(os.path.join(BIN_DIR, "Tidewell.exe"), exe)

                result = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=app, exe=exe)
                self.assertEqual(result.exit_code, 0x80030000, result)
                self.assertIn("OutputFileComment in WREN.xml holds %s, a character Windows refuses in a file name: "
                              "no result archive can be made, no plug-in runs and nothing is delivered.\n" % shown,
                              result.output)
                self.assertIn("No result archive was made: nothing is copied, uploaded or shown.\n", result.output)
                # No later stage is blamed for it.
                for symptom in ("Copy to", "Copy failed", "Copied", "seal", "Packing files", "Result archive:",
                                "Running tool"):
                    self.assertNotIn(symptom, result.output)
                self.assertFalse(os.path.exists(record))
                self.assertEqual(os.listdir(os.path.join(app, ROOT, "Output")), [])
                self.assertFalse(os.path.exists(os.path.join(app, "reports")))

    def test_unknown_options_are_named_and_long_help_shows_the_usage(self):
        self.payload.standin("Tool")
        self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool")])
        tool = self.pack()
        result = run_tidewell(["-DIRECTCLOSE", "-Proxi=direct", "-DirectClos", '-TOOL="--print=x"'],
                              cwd=self.run_dir, exe=tool)
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn("Unknown option -Proxi ignored\n", result.output)
        self.assertIn("Unknown option -DirectClos ignored\n", result.output)
        self.assertNotIn("Unknown option -TOOL", result.output)
        self.assertNotIn("Unknown option -DIRECTCLOSE", result.output)

        for option in ("--help", "/help"):
            with self.subTest(option=option):
                shown = run_tidewell([option], cwd=self.run_dir, exe=tool)
                self.assertEqual(shown.exit_code, 0x80000000, shown)
                self.assertIn("\t-DirectClose: End at once when done", shown.output)
                self.assertNotIn("Starting...", shown.output)


if __name__ == "__main__":
    unittest.main()
