"""The scanner's reboot record and the end of the run: the reboot plug-in reads and removes the
record in the real registry and reboots at once when it asked for it; after a run without
failure the tool reboots (AUTOREBOOT), shows the restart notice (prompt) or leaves it to the
user.

The payloads are packed behind TidewellHooked.exe, the whole run of the tool with the reboot
request and the message box printed instead of made: a real reboot ends the Wine prefix, and
Wine has no display for the box.
"""
import os
import unittest

from harness import TidewellTestCase, reg, run_tidewell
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

    def run_payload(self, scanner_plan, *args, extra_plugins=(), **reboot):
        """A scanner (command-line stand-in) that may write the record, then the reboot plug-in."""
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.scanner("FW_CLI", "Scanner.exe", window=False)
        payload.config([
            plugin("Scanner", 1, "Scanner.exe", "FW_CLI", method="torvikcli", options=scanner_plan),
            plugin("Reboot", 2, "None", "FW_CLI", method="reboot"),
            *extra_plugins,
        ], **reboot)
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir, exist_ok=True)
        tool = payload.pack(os.path.join(self.run_dir, TOOL), stub=HOOKED_EXE)
        return run_tidewell(["-DIRECTCLOSE", *args], cwd=self.run_dir, exe=tool)

    def record_present(self):
        return reg("query", KEY, "/v", "reboot")[0] == 0

    def test_a_record_of_one_reboots_at_once_and_again_at_the_end_with_autoreboot(self):
        result = self.run_payload("--reboot=1", "-AUTOREBOOT")
        self.assertEqual(result.exit_code, 1, result)
        self.assertEqual(result.output.count(REBOOT_CALL), 2, result)
        self.assertNotIn("[hooked] MessageBox", result.output)
        self.assertFalse(self.record_present())
        log = self.read_log(self.run_dir)
        for line in ["PluginExecuteReboot Open Fernwatch key success", "Reboot Needed, RebootWindows",
                     "Reboot required", "Automatically reboot", "Finished with exit code = 1"]:
            self.assertIn(line, log)
        # The program goes on to its end after asking for the reboot.
        self.assertLess(log.index("Reboot Needed, RebootWindows"), log.index("Automatically reboot"))

    def test_without_autoreboot_the_notice_follows_the_reboot_settings(self):
        cases = [
            ({"prompt": True}, [REBOOT_CALL, NOTICE]),
            ({"prompt": True, "silent": True}, [REBOOT_CALL]),
            ({}, [REBOOT_CALL]),  # the shipped settings: neither silent nor prompt
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                result = self.run_payload("--reboot=1", **settings)
                self.assertEqual(result.exit_code, 1, result)
                hooked = [line for line in result.output.splitlines() if line.startswith("[hooked]")]
                self.assertEqual(hooked, expected, result)
                self.assertIn("Reboot required", self.read_log(self.run_dir))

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

    def test_no_end_of_run_reboot_or_notice_after_any_failure(self):
        missing = plugin("Missing", 3, "Missing.exe", "FW_CLI")
        result = self.run_payload("--reboot=1", "-AUTOREBOOT", extra_plugins=[missing], prompt=True)
        self.assertEqual(result.exit_code, 0x80050002, result)
        # The reboot plug-in's own request happens; the end of the run adds nothing.
        hooked = [line for line in result.output.splitlines() if line.startswith("[hooked]")]
        self.assertEqual(hooked, [REBOOT_CALL], result)
        log = self.read_log(self.run_dir)
        self.assertNotIn("Reboot required", log)
        self.assertNotIn("Automatically reboot", log)


if __name__ == "__main__":
    unittest.main()
