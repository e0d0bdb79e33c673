"""Crash-dump settings leave the registry as they found it: the whole Windows Error Reporting tree
and the tool's own tree, exported with Wine's reg.exe before and after a run of two plug-ins
with crash dumps on, are the same, once without any LocalDumps key and once with another
program's key already under it, and after two copies of the tool in different folders ran their
steps at the same time.
"""
import os
import subprocess
import time
import unittest

from harness import (EXIT_RE, RUNEXIT_EXE, WINE_RUN, TidewellTestCase, command_line, reg, run_tidewell,
                     win_path)
from payloads import Payload, plugin

TOOL = "SupportTool.exe"
WER_TREE = "HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting"
OWN_TREE = "HKLM\\Software\\QuillVaren"
OTHER_KEY = WER_TREE + "\\LocalDumps\\Other.exe"


class CrashDumpKeysTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        # Whatever the shared prefix holds under the tree is set aside and put back afterwards.
        self.saved = os.path.join(self.scratch, "saved-wer.reg")
        self.had_tree = self.export(WER_TREE, self.saved) is not None
        reg("delete", WER_TREE, "/f")
        # Every run creates this key and value first thing; in a fresh prefix the test makes them.
        reg("add", OWN_TREE + "\\Fernwatch", "/v", "ProgramPath", "/d", "Tidewell.exe", "/f")
        self.copies = []

    def tearDown(self):
        for copy in self.copies:
            self.stop_copy(*copy)
        reg("delete", WER_TREE, "/f")
        if self.had_tree:
            reg("import", win_path(self.saved))
        super().tearDown()

    def export(self, key, path):
        """The key's whole tree as reg.exe exports it (text), or None when the key is missing."""
        if os.path.exists(path):
            os.remove(path)
        status, _ = reg("export", key, win_path(path), "/y")
        if status != 0:
            return None
        with open(path, "rb") as f:
            text = f.read().decode("utf-16")
        # Every run records how it was started; that value is meant to change.
        return "\n".join(line for line in text.splitlines() if not line.startswith('"ProgramPath"='))

    def trees(self, name):
        return [self.export(key, os.path.join(self.scratch, "%s-%d.reg" % (name, i)))
                for i, key in enumerate((WER_TREE, OWN_TREE))]

    def run_two_steps(self):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("One")
        payload.standin("Two")
        record = win_path(os.path.join(self.scratch, "wer-seen.txt"))
        payload.config([plugin("One", 1, "Tool.exe", "One", options="--wer=" + record),
                        plugin("Two", 2, "Tool.exe", "Two", options="--wer=" + record)],
                       extra='<WindowsErrorReporting enable="true"/>')
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, TOOL)))
        self.assertEqual(result.exit_code, 0, result)
        # The settings really were on during both steps.
        with open(os.path.join(self.scratch, "wer-seen.txt"), "rb") as f:
            self.assertEqual(f.read().decode("utf-8").count("DumpType=2"), 2)

    def test_without_any_local_dumps_key_nothing_is_left(self):
        before = self.trees("before")
        self.assertIsNone(before[0])
        self.run_two_steps()
        self.assertEqual(self.trees("after"), before)

    def test_another_programs_key_and_its_parents_stay_as_they_were(self):
        reg("add", OTHER_KEY, "/v", "DumpType", "/t", "REG_DWORD", "/d", "1", "/f")
        reg("add", OTHER_KEY, "/v", "DumpFolder", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\other", "/f")
        before = self.trees("before")
        self.assertIn("Other.exe", before[0])
        self.run_two_steps()
        self.assertEqual(self.trees("after"), before)

    def start_copy(self, name):
        """Starts a copy of the tool named name.exe in a folder of its own; its one plug-in notes the
        crash-dump key it sees, then waits for the file go-<name> before it ends."""
        payload = Payload(os.path.join(self.scratch, "payload-" + name))
        payload.standin("One")
        seen = os.path.join(self.scratch, "seen-%s.txt" % name)
        go = os.path.join(self.scratch, "go-" + name)
        payload.config([plugin("One", 1, "Tool.exe", "One",
                               options="--wer=%s --await=%s" % (win_path(seen), win_path(go)))],
                       extra='<WindowsErrorReporting enable="true"/>')
        run_dir = os.path.join(self.scratch, "run-" + name)
        os.makedirs(run_dir)
        tool = payload.pack(os.path.join(run_dir, name + ".exe"))
        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(tool), ["-DIRECTCLOSE"]))
        out = open(os.path.join(self.scratch, "console-%s.txt" % name), "w+b")
        process = subprocess.Popen([WINE_RUN, RUNEXIT_EXE, win_path(tool)], cwd=run_dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.copies.append((process, out, go))
        deadline = time.time() + 90
        while time.time() < deadline:
            if os.path.exists(seen):
                with open(seen, "rb") as f:
                    self.assertIn(b"wer DumpType=2", f.read())
                return process, out, go
            time.sleep(0.2)
        self.fail("the step of %s did not start" % name)

    def stop_copy(self, process, out, go):
        if process.poll() is None:
            open(go, "w").close()
        try:
            process.wait(timeout=90)
        finally:
            if process.poll() is None:
                process.kill()
            out.close()

    def end_copy(self, copy):
        process, out, go = copy
        self.stop_copy(process, out, go)
        with open(out.name, "rb") as f:
            text = f.read().decode("latin-1").rstrip()
        match = EXIT_RE.search(text.splitlines()[-1]) if text else None
        self.assertTrue(match and int(match.group(1), 16) == 0, text)

    def test_two_copies_at_once_in_different_folders_leave_nothing_behind(self):
        # The first copy creates the keys above its own; the second finds them. Whichever ends
        # last removes them.
        for first_ends_first in (True, False):
            with self.subTest(first_ends_first=first_ends_first):
                before = self.trees("before")
                self.assertIsNone(before[0])
                first = self.start_copy("First%d" % first_ends_first)
                second = self.start_copy("Second%d" % first_ends_first)
                self.end_copy(first if first_ends_first else second)
                status, listing = reg("query", WER_TREE + "\\LocalDumps")
                self.assertEqual(status, 0)
                self.assertIn(("Second" if first_ends_first else "First") + "%d.exe" % first_ends_first, listing)
                self.end_copy(second if first_ends_first else first)
                self.assertEqual(self.trees("after"), before)


if __name__ == "__main__":
    unittest.main()
