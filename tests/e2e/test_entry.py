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
RESULTS = WORK + " results"
LOCK = WORK + ".lock"
LINK_REFUSED = 0x800102A9
LINK_REFUSED_RESULT = ("Result 0x800102A9: initialization failed (a link stands where the tool works; nothing was "
                       "changed)")


def snapshot(path):
    """What a path holds, links left as links: {relative path: bytes, link target or None for a folder}."""
    if os.path.islink(path):
        return {".": ("link", os.readlink(path))}
    if os.path.isfile(path):
        with open(path, "rb") as f:
            return {".": f.read()}
    found = {}
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, path)
            if os.path.islink(full):
                found[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[rel] = None
            else:
                with open(full, "rb") as f:
                    found[rel] = f.read()
    return found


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


class LinkedNamesTest(TidewellTestCase):
    """Links planted in the start folder under the names a run deletes, moves into, locks or
    writes. Nothing they lead to may be deleted, moved, created or written. Symbolic links here;
    a junction, which needs no right on Windows, shows the same way."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.scratch, "precious")
        for i in range(6):
            with open(self.make(os.path.join(self.folder, "2020.01.0%d-0000.00_X.zip" % (i + 1))), "w") as f:
                f.write("an archive of somebody else's")
        with open(self.make(os.path.join(self.folder, "Output", "keep.txt")), "w") as f:
            f.write("keep me")
        self.file = os.path.join(self.scratch, "precious.txt")
        with open(self.file, "w") as f:
            f.write("keep me too")
        self.nowhere = os.path.join(self.folder, "never-created.txt")
        self.run_dir = os.path.join(self.scratch, "run")

    @staticmethod
    def make(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def earlier_work_folder(self):
        """What an earlier run left: its log, a plug-in's file and its archive in Output."""
        work = self.work_folder(self.run_dir)
        for rel, text in (("Tidewell.log", "an earlier log"), ("FW_WREN/readme.txt", "from the payload"),
                          ("Output/2020.02.01-0000.00_X.zip", "the earlier run's archive")):
            with open(self.make(os.path.join(work, rel)), "w") as f:
                f.write(text)

    def plant(self, name, target):
        link = os.path.join(self.run_dir, name)
        if os.path.isdir(link) and not os.path.islink(link):
            shutil.rmtree(link)
        elif os.path.lexists(link):
            os.remove(link)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
        return link

    def assert_left_as_it_was(self, link, target, before):
        self.assertTrue(os.path.islink(link), link)
        self.assertEqual(os.readlink(link), target)
        if target == self.nowhere:
            self.assertFalse(os.path.lexists(target))
        self.assertEqual(snapshot(self.folder), before[0])
        self.assertEqual(snapshot(self.file), before[1])

    def test_a_link_named_like_the_work_folder_results_folder_lock_or_log_is_refused_and_left_alone(self):
        log = os.path.join(WORK, "Tidewell.log")
        cases = (
            # what, name, target, an earlier work folder there, -NOSFX
            ("The work folder", WORK, "folder", False, False),
            ("The results folder", RESULTS, "folder", True, False),
            ("The lock file", LOCK, "file", True, False),
            ("The lock file", LOCK, "folder", True, False),
            ("The lock file", LOCK, "nowhere", True, False),
            ("The lock file", LOCK, "file", True, True),
            ("The log file", log, "file", True, False),
            ("The log file", log, "nowhere", True, False),
            ("The log file", log, "file", True, True),
        )
        for what, name, target_kind, earlier, nosfx in cases:
            target = {"folder": self.folder, "file": self.file, "nowhere": self.nowhere}[target_kind]
            with self.subTest(what=what, target=target_kind, nosfx=nosfx):
                shutil.rmtree(self.run_dir, ignore_errors=True)
                os.makedirs(self.run_dir)
                if earlier:
                    self.earlier_work_folder()
                link = self.plant(name, target)
                before = (snapshot(self.folder), snapshot(self.file))
                around = snapshot(self.run_dir)
                exe, cwd = TIDEWELL_EXE, self.run_dir
                if nosfx:
                    # The lock and the log lie where the run works: beside the program.
                    exe = os.path.join(self.run_dir, "Tidewell.exe")
                    shutil.copy(TIDEWELL_EXE, exe)
                    around = snapshot(self.run_dir)
                    cwd = os.path.join(self.scratch, "elsewhere")
                    os.makedirs(cwd, exist_ok=True)

                result = run_tidewell(["-NOSFX", "-DIRECTCLOSE"] if nosfx else ["-DIRECTCLOSE"], cwd=cwd, exe=exe)
                self.assert_left_as_it_was(link, target, before)
                self.assertEqual(result.exit_code, LINK_REFUSED, result)
                self.assertIn("Initialization failed.\n%s %s is a link to another place: nothing was changed there. "
                              "Remove the link and start again.\n" % (what, win_path(link)), result.output)
                self.assertIn(LINK_REFUSED_RESULT, result.output)
                # Nothing else was touched: no lock, no log, nothing moved or wiped.
                self.assertEqual(snapshot(self.run_dir), around)

    def test_the_wipe_never_deletes_through_a_link_inside_an_earlier_work_folder(self):
        # Windows deletes such a link itself. Wine follows a symbolic link to a file whatever
        # the flags, so there the tool cannot remove it without deleting what it leads to: it
        # stops, and extracts nothing through it either.
        cases = (
            ("a file of a plug-in's folder", "FW_WREN/notes.txt", "file"),
            ("an earlier archive in Output", "Output/2020.01.09-0000.00_X.zip", "file"),
            ("the Output folder", "Output", "folder"),
            ("a folder deep in the tree", "old/deeper/link-to-precious", "folder"),
        )
        for what, rel, target_kind in cases:
            target = self.file if target_kind == "file" else self.folder
            with self.subTest(case=what):
                shutil.rmtree(self.run_dir, ignore_errors=True)
                os.makedirs(self.run_dir)
                self.earlier_work_folder()
                link = self.plant(os.path.join(WORK, rel), target)
                before = (snapshot(self.folder), snapshot(self.file))

                result = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir)
                self.assert_left_as_it_was(link, target, before)
                self.assertEqual(result.exit_code, LINK_REFUSED, result)
                self.assertIn("Initialization failed.\nThe work folder %s holds a link to another place, %s, that the "
                              "tool cannot remove without changing what it leads to: what it leads to was left alone. "
                              "Remove the link and start again.\n"
                              % (win_path(self.work_folder(self.run_dir)), win_path(link)), result.output)
                # Nothing was moved out through the link either.
                results = os.path.join(self.run_dir, RESULTS)
                self.assertEqual(os.listdir(results) if os.path.isdir(results) else [],
                                 ["2020.02.01-0000.00_X.zip"] if rel != "Output" else [])

    def test_the_result_file_and_the_fingerprint_are_never_written_through_a_link(self):
        app = os.path.join(self.scratch, "app")
        os.makedirs(os.path.join(app, WORK))
        with open(os.path.join(app, WORK, "WREN.xml"), "w") as f:
            f.write(config([]))  # DumpLogFileName on: Result.txt beside the program
        exe = os.path.join(app, "Tidewell.exe")
        shutil.copy(TIDEWELL_EXE, exe)
        before = (snapshot(self.folder), snapshot(self.file))

        self.run_dir = app
        link = self.plant("Result.txt", self.file)
        result = run_tidewell(["-NOSFX", "-DIRECTCLOSE"], cwd=app, exe=exe)
        self.assertEqual(result.exit_code, 0, result)
        self.assert_left_as_it_was(link, self.file, before)
        self.assertIn("%s is a link to another place: left alone, no result is written there"
                      % win_path(link), self.read_log(app))

        link = self.plant("___GeneratedbyWREN___", self.file)
        result = run_tidewell(["-FINGERPRINT"], cwd=app, exe=exe)
        self.assertEqual(result.exit_code, 0x80000000, result)
        self.assert_left_as_it_was(link, self.file, before)


if __name__ == "__main__":
    unittest.main()
