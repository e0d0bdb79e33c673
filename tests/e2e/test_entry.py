"""The run sequence of the real program: work folder, NOSFX, command-line overrides, exit codes."""
import os
import shutil
import unittest

from harness import TIDEWELL_EXE, TidewellTestCase, run_tidewell

MINIMAL_CONFIG = "<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/></Config>\n"


class EntryTest(TidewellTestCase):
    def make_nosfx_tree(self, folder):
        """A program copy with an already extracted work folder beside it."""
        os.makedirs(os.path.join(folder, "QuillVaren WrenfieldSafeguard"), exist_ok=True)
        with open(os.path.join(folder, "QuillVaren WrenfieldSafeguard", "WREN.xml"), "w") as f:
            f.write(MINIMAL_CONFIG)
        exe = os.path.join(folder, "Tidewell.exe")
        shutil.copy(TIDEWELL_EXE, exe)
        return exe

    def test_work_folder_that_cannot_be_prepared_fails_initialization(self):
        # A plain file where the work folder belongs can be neither wiped nor used.
        with open(self.work_folder(), "w") as f:
            f.write("in the way")
        result = run_tidewell(["-DIRECTCLOSE"], cwd=self.scratch)
        self.assertEqual(result.exit_code, 0x80010000, result)
        self.assertIn("Initialization failed.", result.output)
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
        self.assertIn("Initialization failed.", result.output)
        self.assertEqual(os.listdir(elsewhere), [])
        # The log was created (and its start lines lost) under the first directory; after the
        # change of directory its lines are appended to the log beside the program.
        log = self.read_log(app)
        self.assertTrue(log.startswith("an earlier run\n"), log)
        self.assertNotIn("LOG START", log)
        self.assertIn("] NOSFX[", log)
        self.assertIn("Wrapper initialize failed", log)
        # The existing tree is used unchanged.
        with open(os.path.join(self.work_folder(app), "Output")) as f:
            self.assertEqual(f.read(), "not a folder")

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
