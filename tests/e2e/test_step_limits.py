"""Bounded steps: a plug-in with a time limit is ended with every program it started when the
limit passes, its collection and the later plug-ins still run, and programs an earlier step
left running stay; a long step says every minute that it still runs.
"""
import os
import time
import unittest
import zipfile

from harness import TidewellTestCase, reg, run_tidewell, win_path
from payloads import ROOT, Payload, collect, plugin

TOOL = "SupportTool.exe"
TIMED_OUT = 0x800705B4
WER_KEY = "HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" + TOOL


class StepLimitTest(TidewellTestCase):
    def run_payload(self, plugins, extra=""):
        payload = Payload(os.path.join(self.scratch, "payload"))
        for folder in {p[1] for p in plugins}:
            payload.standin(folder)
        payload.file("Slow/notes.txt", "collected\r\n")
        payload.config([plugin(name, order, "Tool.exe", folder, **settings)
                        for order, (name, folder, settings) in enumerate(plugins, 1)], extra)
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir)
        tool = payload.pack(os.path.join(self.run_dir, TOOL))
        started = time.monotonic()
        return started, run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)

    def marker(self, name):
        return os.path.join(self.scratch, name + ".txt")

    def test_a_step_past_its_limit_is_ended_with_its_child_and_the_run_goes_on(self):
        early, child, parent = self.marker("early"), self.marker("child"), self.marker("parent")
        reg("delete", WER_KEY, "/f")
        started, result = self.run_payload([
            # Leaves a program behind on purpose: it writes its file 12 s after the run began.
            ("Early", "Early", {"options": "--child=--sleep=12000;--file=" + win_path(early)}),
            ("Slow", "Slow", {"options": "--child=--sleep=8000;--file=%s --sleep=30000 --file=%s"
                                         % (win_path(child), win_path(parent)),
                              "time_limit": 5, "collect_log": collect("log", ["notes.txt"])}),
            ("Next", "Next", {"options": "--print=next-step-ran"}),
        ], extra='<WindowsErrorReporting enable="true"/>')
        elapsed = time.monotonic() - started
        self.assertEqual(result.exit_code, TIMED_OUT, result)
        self.assertLess(elapsed, 25, result)
        self.assert_in_order(result.output, [
            "Running slow...", "slow did not finish within 5 seconds and was stopped.\n",
            "Collecting logs about slow...", "Running next...", "next-step-ran",
            "Result 0x800705B4"])
        log = self.read_log(self.run_dir)
        self.assertIn("slow did not finish within 5 seconds: ending it with every program it started", log)
        # The crash-dump settings were put back, the step's collection ran.
        self.assertEqual(reg("query", WER_KEY)[0], 1)
        output = os.path.join(self.work_folder(self.run_dir), "Output")
        with zipfile.ZipFile(os.path.join(output, os.listdir(output)[0])) as z:
            self.assertIn("slow/Log/notes.txt", z.namelist())

        # Past the moment each would have written: the step's programs were ended, the earlier
        # step's program was not.
        time.sleep(max(0.0, started + 16 - time.monotonic()))
        self.assertFalse(os.path.exists(child), "the timed-out step's child wrote its file")
        self.assertFalse(os.path.exists(parent), "the timed-out program wrote its file")
        self.assertTrue(os.path.exists(early), "an earlier step's program was ended")

    def test_a_program_that_could_not_start_is_not_hidden_by_a_later_time_out(self):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.allow_missing = True
        payload.standin("Slow")
        payload.file("Gone/readme.txt", "the program is missing on purpose\r\n")
        payload.config([plugin("Gone", 1, "Missing.exe", "Gone"),
                        plugin("Slow", 2, "Tool.exe", "Slow", options="--sleep=30000", time_limit=2)])
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, TOOL)))
        self.assertEqual(result.exit_code, 0x80050002, result)
        self.assert_in_order(result.output, ["gone could not be started: ", "slow did not finish within 2 seconds",
                                             "Result 0x80050002: a tool could not be started"])
        with open(os.path.join(run_dir, "Result.txt"), "rb") as f:
            self.assertTrue(f.read().decode("utf-16").endswith("OutputResultValue=-1\n"))

    def test_a_long_step_says_every_minute_that_it_still_runs(self):
        started, result = self.run_payload([("Slow", "Slow", {"options": "--sleep=65000"})])
        self.assertEqual(result.exit_code, 0, result)
        self.assert_in_order(result.output, ["Running slow...", "Still running slow... (1 min)\n",
                                             "Result 0x00000000"])
        self.assertNotIn("(2 min)", result.output)
        self.assertIn("[-] Still running slow... (1 min)", self.read_log(self.run_dir))


if __name__ == "__main__":
    unittest.main()
