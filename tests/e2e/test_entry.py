"""The run sequence of the real program: work folder, NOSFX, command-line overrides, exit codes."""
import os
import shutil
import subprocess
import time
import unittest

from harness import (RUNEXIT_EXE, TIDEWELL_EXE, WINE_RUN, TidewellTestCase, command_line, read_records,
                     run_tidewell, run_windows, win_path)
from payloads import STANDIN_EXE, config, plugin

MINIMAL_CONFIG = "<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/></Config>\n"
WORK = "QuillVaren WrenfieldSafeguard"


class EntryTest(TidewellTestCase):
    def make_nosfx_tree(self, folder, wren=MINIMAL_CONFIG, standin=None):
        """A program copy with an already extracted work folder beside it (and the stand-in
        program as <standin>/Tool.exe in it)."""
        os.makedirs(os.path.join(folder, WORK), exist_ok=True)
        with open(os.path.join(folder, WORK, "WREN.xml"), "w") as f:
            f.write(wren)
        if standin:
            os.makedirs(os.path.join(folder, WORK, standin), exist_ok=True)
            shutil.copy(STANDIN_EXE, os.path.join(folder, WORK, standin, "Tool.exe"))
        exe = os.path.join(folder, "Tidewell.exe")
        shutil.copy(TIDEWELL_EXE, exe)
        return exe

    def test_work_folder_that_cannot_be_prepared_fails_initialization(self):
        # A plain file where the work folder belongs can be neither wiped nor used.
        with open(self.work_folder(), "w") as f:
            f.write("in the way")
        result = run_tidewell(["-DIRECTCLOSE"], cwd=self.scratch)
        self.assertEqual(result.exit_code, 0x80010000, result)
        self.assertIn("Initialization failed.\nA file is in the way of the work folder %s.\n"
                      % win_path(self.work_folder()), result.output)
        self.assertNotIn("automatically closed", result.output)

    def test_wiping_the_work_folder_never_enters_a_linked_folder(self):
        # A folder link inside the old work folder must be treated as a link: what it points
        # at lies outside the tree and must survive the wipe untouched.
        outside = os.path.join(self.scratch, "precious")
        os.makedirs(os.path.join(outside, "sub"))
        with open(os.path.join(outside, "sub", "keep.txt"), "w") as f:
            f.write("keep me")
        old_tree = os.path.join(self.work_folder(), "old", "deeper")
        os.makedirs(old_tree)
        os.symlink(outside, os.path.join(old_tree, "link-to-precious"))
        with open(os.path.join(self.work_folder(), "stale.log"), "w") as f:
            f.write("from an earlier run")

        run_tidewell(["-DIRECTCLOSE"], cwd=self.scratch)

        with open(os.path.join(outside, "sub", "keep.txt")) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(os.listdir(outside), ["sub"])

    def test_a_work_folder_that_is_a_link_is_refused_and_what_it_points_at_left_alone(self):
        outside = os.path.join(self.scratch, "precious")
        os.makedirs(os.path.join(outside, "Output"))
        for name, text in (("keep.txt", "keep me"), (os.path.join("Output", "2020.01.01-0000.00_X.zip"), "a zip")):
            with open(os.path.join(outside, name), "w") as f:
                f.write(text)
        before = sorted(os.walk(outside))
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        os.symlink(outside, self.work_folder(run_dir))

        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir)
        self.assertEqual(result.exit_code, 0x80010000, result)
        self.assertIn("Initialization failed.\nThe work folder %s is a link to another place: nothing was changed "
                      "there." % win_path(self.work_folder(run_dir)), result.output)
        # Nothing moved out of it, nothing wiped, no log written into it.
        self.assertEqual(sorted(os.walk(outside)), before)
        self.assertEqual(sorted(os.listdir(run_dir)), [WORK])

    def test_nosfx_uses_the_program_folder_and_a_plain_output_file_fails(self):
        app = os.path.join(self.scratch, "app")
        exe = self.make_nosfx_tree(app)
        with open(os.path.join(self.work_folder(app), "Output"), "w") as f:
            f.write("not a folder")
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)

        with open(os.path.join(self.work_folder(app), "Tidewell.log"), "w") as f:
            f.write("an earlier run\n")

        result = run_tidewell(["-nosfx", "-DIRECTCLOSE"], cwd=elsewhere, exe=exe)

        self.assertEqual(result.exit_code, 0x80010000, result)
        self.assertIn("Initialization failed.\nA file is in the way of the output folder %s.\n"
                      % win_path(os.path.join(self.work_folder(app), "Output")), result.output)
        self.assertEqual(os.listdir(elsewhere), [])
        # The run works beside the program from its first line: its log is a fresh one there.
        log = self.read_log(app)
        self.assertNotIn("an earlier run", log)
        self.assertIn("LOG START", log)
        self.assertIn("SetCurrentDirectory to %s\\[" % win_path(app), log)
        self.assertIn("] NOSFX[", log)
        self.assertIn("Wrapper initialize failed", log)
        # The existing tree is used unchanged.
        with open(os.path.join(self.work_folder(app), "Output")) as f:
            self.assertEqual(f.read(), "not a folder")

    def test_nosfx_copies_started_from_different_folders_share_the_program_folders_lock(self):
        app = os.path.join(self.scratch, "app")
        record = os.path.join(self.scratch, "record.txt")
        tool = plugin("Tool", 1, "Tool.exe", "Tool", options="--record=%s --sleep=8000" % win_path(record))
        exe = self.make_nosfx_tree(app, config([tool]), standin="Tool")
        first_dir, second_dir = os.path.join(self.scratch, "from-a"), os.path.join(self.scratch, "from-b")
        os.makedirs(first_dir)
        os.makedirs(second_dir)

        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(exe), ["-NOSFX", "-DIRECTCLOSE"]))
        with open(os.path.join(self.scratch, "first.txt"), "wb") as out:
            first = subprocess.Popen([WINE_RUN, RUNEXIT_EXE, win_path(exe)], cwd=first_dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                deadline = time.time() + 60
                while not read_records(record, "module=") and time.time() < deadline:
                    time.sleep(0.2)
                self.assertEqual(len(read_records(record, "module=")), 1, "the first run's plug-in never started")
                second = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=second_dir, exe=exe)
                self.assertEqual(second.exit_code, 0x80010020, second)
                self.assertIn("Another copy of the tool is running in this folder", second.output)
                first.wait(timeout=120)
            finally:
                if first.poll() is None:
                    first.kill()
        with open(os.path.join(self.scratch, "first.txt"), "rb") as f:
            self.assertIn("Result 0x00000000", f.read().decode("latin-1"))
        self.assertEqual(len(read_records(record, "module=")), 1)
        # Neither start folder got a lock, a log or a work folder of its own.
        self.assertEqual(os.listdir(first_dir), [])
        self.assertEqual(os.listdir(second_dir), [])
        self.assertFalse(os.path.exists(os.path.join(app, WORK + ".lock")))

    def test_the_programs_own_path_is_never_read_as_options(self):
        # Quoted or not (a quote is needed only for a blank), with dashes, slashes and letters
        # beyond ASCII in the folder names.
        cases = [
            (("jean-pierre",), False),
            (("jean-pierre", "T\u00e9l\u00e9chargements"), False),
            (("case-4711", "Support Tools -x"), True),
            (("Zo\u00eb-\u00c6r\u00f8", "a=b -h x"), True),
            (("case-4711", "old -nosfx copy"), True),
        ]
        for index, (parts, quoted) in enumerate(cases):
            with self.subTest(folder=os.path.join(*parts)):
                folder = os.path.join(self.scratch, "c%d" % index, *parts)
                exe = self.make_nosfx_tree(folder)
                program = win_path(exe)
                typed = '"%s"' % program if quoted else program
                run_dir = os.path.join(self.scratch, "run%d" % index)
                os.makedirs(run_dir)

                # Without a payload the run stops and says why; nothing of the path is an option
                # (read as options, the last two folders would give -h and -NOSFX).
                bare = run_windows(program, cwd=run_dir, cmdline=typed + " -DIRECTCLOSE")
                self.assertEqual(bare.exit_code, 0x80010000, bare)
                self.assertIn("Initialization failed.\nNo payload found in %s: " % program, bare.output)

                nosfx = run_windows(program, cwd=run_dir, cmdline=typed + " -NOSFX -DIRECTCLOSE")
                self.assertEqual(nosfx.exit_code, 0, nosfx)
                self.assertNotIn("Unknown option", nosfx.output)
                self.assertNotIn("Usage:", nosfx.output)
                self.assertIn("Finished with exit code = 0[", self.read_log(folder))

    def test_proxy_override_and_finish_line(self):
        for option, shown in (("-proxy=DIRECT", "direct"), ("-proxy=", "direct"),
                              # A login never reaches the log, which travels in the archive.
                              ('-Proxy="socks=jean:S3cr@t@host:1080"', "socks=***@host:1080")):
            with self.subTest(option=option):
                app = os.path.join(self.scratch, "app-%d" % len(option))
                exe = self.make_nosfx_tree(app)
                result = run_tidewell(["/NOSFX", option, "-DirectClose"], cwd=app, exe=exe)
                self.assertEqual(result.exit_code, 0, result)
                self.assertIn("Starting...", result.output)
                self.assertNotIn("automatically closed", result.output)
                log = self.read_log(app)
                self.assertIn("Proxy set to: %s[" % shown, log)
                self.assertNotIn("S3cr", log)
                self.assertIn("Finished with exit code = 0[", log)
                self.assertTrue(os.path.isdir(os.path.join(self.work_folder(app), "Output")))


if __name__ == "__main__":
    unittest.main()
