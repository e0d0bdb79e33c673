"""The real program shows its usage for every spelling of the help option."""
import os
import re
import unittest

from harness import BUILD_DIR, TidewellTestCase, run_tidewell

USAGE_FIRST = 'Usage: Tidewell [-Proxy="[protocol=][username[:password]@]proxy_address:port"] [-AutoReboot]'


class UsageTest(TidewellTestCase):
    def test_help_spellings_print_usage_and_end_early(self):
        for option in ("-?", "/HELP", "-h", "/H"):
            with self.subTest(option=option):
                result = run_tidewell([option], cwd=self.scratch)
                self.assertEqual(result.exit_code, 0x80000000, result)
                self.assertIn(USAGE_FIRST, result.output)
                self.assertIn("\t-AutoReboot: If reboot is required to complete some operations,",
                              result.output)
                self.assertNotIn("Starting...", result.output)

    def test_banner_lines_are_54_characters(self):
        result = run_tidewell(["-h"], cwd=self.scratch)
        banner = result.output.split("\n")[:6]
        self.assertEqual([len(line) for line in banner], [54] * 6, banner)
        # The version is the build's (TIDEWELL_VERSION, 1.2.61.1081 unless set otherwise).
        with open(os.path.join(BUILD_DIR, "generated", "TidewellVersion.h")) as f:
            version = re.search(r'#define TIDEWELL_VERSION_TEXT "([^"]+)"', f.read()).group(1)
        self.assertEqual(banner[2], ("|          Wrenfield Safeguard " + version).ljust(53) + "|")


if __name__ == "__main__":
    unittest.main()
