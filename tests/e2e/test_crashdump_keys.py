"""Crash-dump settings leave the registry as they found it: the whole Windows Error Reporting tree
and the tool's own tree, exported with Wine's reg.exe before and after a run of two plug-ins
with crash dumps on, are the same, once without any LocalDumps key and once with another
program's key already under it.
"""
import os
import unittest

from harness import TidewellTestCase, reg, run_tidewell, win_path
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

    def tearDown(self):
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


if __name__ == "__main__":
    unittest.main()
