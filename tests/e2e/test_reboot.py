"""The scanner's reboot record and the end of the run: the reboot plug-in reads the record in the
real registry; the forced reboot it asks for comes at the very end of the run, after every later
plug-in, the archive, Result.txt and the delivery, whatever the result, and the record goes only
once that reboot is requested (a run ended before keeps it for the next). A
plain reboot request (the scanner's exit code 4) leads after a run without failure to a reboot
(AUTOREBOOT), the restart notice (prompt) or nothing.

The payloads are packed behind TidewellHooked.exe, the whole run of the tool with the reboot
request and the message box printed instead of made: a real reboot ends the Wine prefix, and
Wine has no display for the box.
"""
import os
import subprocess
import time
import unittest
import zipfile

from harness import (RUNEXIT_EXE, WINE_RUN, TidewellTestCase, command_line, end_process, logged_process_id, reg,
                     run_tidewell, win_path)
from payloads import HOOKED_EXE, Payload, plugin

TOOL = "SupportTool.exe"
KEY = "HKLM\\Software\\QuillVaren\\Fernwatch"
REBOOT_CALL = "[hooked] ExitWindowsEx flags=6 reason=0"
NOTICE = "[hooked] MessageBox caption=Warning text=Please restart your system to complete operations! type=0"


class RebootTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        reg("delete", KEY, "/v", "reboot", "/f")

    def tearDown(self):
        # Never leave a record behind: a later run of the real tool would reboot the prefix.
        reg("delete", KEY, "/v", "reboot", "/f")
        super().tearDown()

    def run_payload(self, scanner_plan, *args, extra_plugins=(), extra="", allow_missing=False, **reboot):
        """A scanner (command-line stand-in) that may write the record, then the reboot plug-in."""
        tool = self.pack_payload(scanner_plan, extra_plugins, extra, allow_missing, **reboot)
        return run_tidewell(["-DIRECTCLOSE", *args], cwd=self.run_dir, exe=tool)

    def pack_payload(self, scanner_plan, extra_plugins=(), extra="", allow_missing=False, **reboot):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.allow_missing = allow_missing
        payload.scanner("FW_CLI", "Scanner.exe", window=False)
        payload.standin("Later", "Later.exe")
        payload.config([
            plugin("Scanner", 1, "Scanner.exe", "FW_CLI", method="torvikcli", options=scanner_plan),
            plugin("Reboot", 2, "None", "FW_CLI", method="reboot"),
            *extra_plugins,
        ], extra, **reboot)
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir, exist_ok=True)
        return payload.pack(os.path.join(self.run_dir, TOOL), stub=HOOKED_EXE)

    def record_present(self):
        return reg("query", KEY, "/v", "reboot")[0] == 0

    def hooked(self, result):
        return [line for line in result.output.splitlines() if line.startswith("[hooked]")]

    def test_a_record_of_one_reboots_once_at_the_very_end_after_the_delivery(self):
        later = plugin("Later", 3, "Later.exe", "Later", options="--print=later-step-ran")
        result = self.run_payload("--reboot=1", "-AUTOREBOOT", extra_plugins=[later], prompt=True,
                                  extra="<Reporting><UploadToDrive>reports</UploadToDrive></Reporting>")
        self.assertEqual(result.exit_code, 1, result)
        # One forced reboot, no notice, and only once everything else is done.
        self.assertEqual(self.hooked(result), [REBOOT_CALL], result)
        self.assert_in_order(result.output, ["Running reboot...", "later-step-ran", "Copied the result to ",
                                             "Result 0x00000001", REBOOT_CALL])
        self.assertFalse(self.record_present())

        log = self.read_log(self.run_dir)
        self.assert_in_order(log, ["the reboot record stays until the reboot is requested",
                                   "Reboot Needed, RebootWindows",
                                   "Reboot requested by reboot: deferred until the result is delivered",
                                   "UploadResult", "Reboot requested by reboot: rebooting now",
                                   "Reboot record removed: the reboot is requested",
                                   "Finished with exit code = 1"])
        self.assertNotIn("Automatically reboot", log)
        # What the shutdown used to cut off: a complete archive with the later plug-in's part and
        # the log, a result file, the delivered copy.
        output = os.path.join(self.work_folder(self.run_dir), "Output")
        (archive,) = os.listdir(output)
        with zipfile.ZipFile(os.path.join(output, archive)) as z:
            self.assertIsNone(z.testzip())
            self.assertIn("Tidewell.log", z.namelist())
        with open(os.path.join(self.run_dir, "Result.txt"), "rb") as f:
            self.assertIn("OutputResultValue=1", f.read().decode("utf-16"))
        self.assertEqual(len(os.listdir(os.path.join(self.run_dir, "reports"))), 1)

    def test_a_run_killed_in_the_closing_pause_leaves_the_record_and_the_next_run_reboots(self):
        tool = self.pack_payload("--reboot=1")
        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(tool), []))  # with the 15-second pause
        console = os.path.join(self.scratch, "first-run.txt")
        with open(console, "wb") as out:
            first = subprocess.Popen([WINE_RUN, RUNEXIT_EXE, win_path(tool)], cwd=self.run_dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                deadline = time.time() + 90
                while time.time() < deadline:
                    with open(console, "rb") as f:
                        if b"automatically closed in 15 seconds" in f.read():
                            break
                    time.sleep(0.2)
                else:
                    self.fail("the run never reached its closing pause")
                # The reboot step has run and everything is delivered: only the pause is left.
                self.assertTrue(self.record_present())
                end_process(logged_process_id(self.read_log(self.run_dir)))
                first.wait(timeout=60)
            finally:
                if first.poll() is None:
                    first.kill()
        with open(console, "rb") as f:
            self.assertNotIn(REBOOT_CALL, f.read().decode("latin-1"))
        self.assertTrue(self.record_present(), "the killed run lost the reboot the scanner asked for")

        # The next run's scanner asks for nothing; the record left over still is a reboot to make.
        result = self.run_payload("--exit=0")
        self.assertEqual(result.exit_code, 1, result)
        self.assertEqual(self.hooked(result), [REBOOT_CALL], result)
        self.assertFalse(self.record_present())

    def test_a_plain_reboot_request_follows_the_reboot_settings(self):
        # The command-line scanner's exit code 4 asks for a reboot without forcing one.
        cases = [
            ((), {"prompt": True}, [NOTICE]),
            ((), {"prompt": True, "silent": True}, []),
            ((), {}, []),  # the shipped settings: neither silent nor prompt
            (("-AUTOREBOOT",), {"prompt": True}, [REBOOT_CALL]),
        ]
        for args, settings, expected in cases:
            with self.subTest(args=args, settings=settings):
                result = self.run_payload("--exit=4", *args, **settings)
                self.assertEqual(result.exit_code, 1, result)
                self.assertEqual(self.hooked(result), expected, result)
                log = self.read_log(self.run_dir)
                self.assertIn("Reboot required", log)
                self.assertNotIn("Reboot requested by", log)

    def test_a_record_of_zero_or_none_asks_for_nothing(self):
        result = self.run_payload("--reboot=0", "-AUTOREBOOT", prompt=True)
        self.assertEqual(result.exit_code, 0, result)
        self.assertNotIn("[hooked]", result.output)
        self.assertFalse(self.record_present())
        self.assertIn("No Reboot Needed, RebootWindows", self.read_log(self.run_dir))

        result = self.run_payload("--exit=0", "-AUTOREBOOT", prompt=True)
        self.assertEqual(result.exit_code, 0, result)
        self.assertNotIn("[hooked]", result.output)
        log = self.read_log(self.run_dir)
        self.assertIn("Failed to query reboot value, GetLastError=2", log)
        self.assertNotIn("Reboot required", log)

    def test_after_a_failure_only_the_forced_reboot_happens(self):
        missing = plugin("Missing", 3, "Missing.exe", "FW_CLI")
        result = self.run_payload("--reboot=1", "-AUTOREBOOT", extra_plugins=[missing], allow_missing=True, prompt=True)
        self.assertEqual(result.exit_code, 0x80050002, result)
        # The forced reboot comes whatever the result; the end-of-run decision adds nothing.
        self.assertEqual(self.hooked(result), [REBOOT_CALL], result)
        self.assert_in_order(result.output, ["Result 0x80050002", REBOOT_CALL])
        log = self.read_log(self.run_dir)
        self.assertNotIn("Reboot required", log)
        self.assertNotIn("Automatically reboot", log)

    def test_a_plain_request_after_a_failure_neither_reboots_nor_asks(self):
        missing = plugin("Missing", 3, "Missing.exe", "FW_CLI")
        result = self.run_payload("--exit=4", "-AUTOREBOOT", extra_plugins=[missing], allow_missing=True, prompt=True)
        self.assertEqual(result.exit_code, 0x80050002, result)
        self.assertEqual(self.hooked(result), [], result)
        self.assertNotIn("Reboot required", self.read_log(self.run_dir))


if __name__ == "__main__":
    unittest.main()
