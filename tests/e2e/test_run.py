"""The whole run of the demo payload (the shipped configuration, plug-in for plug-in, played by
our stand-in programs), checked with independent readers: exit code, console, archive, result
file, the delivered copy, the log and the registry afterwards; then the runs that follow it in
the same folder.
"""
import os
import re
import subprocess
import unittest
import zipfile

from harness import BIN_DIR, SOURCE_DIR, TidewellTestCase, reg, run_tidewell, win_path
from payloads import ROOT, Payload

TOOL = "SupportTool.exe"
ASSEMBLE = os.path.join(SOURCE_DIR, "scripts", "assemble-demo-payload.py")
DEBUG_KEY = "HKCU\\Software\\QuillVaren\\Fernwatch\\Debug"
FERNWATCH_KEY = "HKLM\\SOFTWARE\\QuillVaren\\Fernwatch"
WER_KEY = "HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" + TOOL
ARCHIVE_RE = re.compile(r"^\d{4}\.\d\d\.\d\d-\d{4}\.\d\d_[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}_demo\.zip$")

PROGRESS = [
    "Wrenfield Safeguard 1.2.", "Starting...", "Initializing...",
    "Initializing updater...", "Running updater... ", "Collecting logs about updater...",
    "Initializing enabletorviklog...", "Running enabletorviklog... ",
    "Initializing torvik...", "Running torvik... ", "Sending data to Quill Varen Halcyon Relay Network...",
    "Collecting logs about torvik...", "Collecting suspect files from torvik...",
    "Initializing reboot...", "Running reboot... ",
    "Initializing torvikdebuglog...", "Running torvikdebuglog... ", "Collecting logs about torvikdebuglog...",
    "Result archive: ", "Copied the result to Z:\\", "Result 0x00000000: success",
]
LOG_LINES = [
    "Proxy set to: direct", "[I] PluginMgr::Init", "[O] PluginMgr::Init",
    "Plug-in quickclean disabled", "Execute plug-in updater", "PluginExecute::Updater",
    "Execute plug-in enabletorviklog", '\\regedit.exe" /s DebugLogOn.reg',
    "Execute plug-in torvik", "PluginExecute::TorvikGUI", "PluginCollect::Torvik",
    "Execute plug-in reboot", "No Reboot Needed, RebootWindows", "Execute plug-in torvikdebuglog", '\\regedit.exe" /s DebugLogOff.reg',
    "Plug-in scout disabled",
]


def reg_values(key):
    status, listing = reg("query", key)
    if status != 0:
        return None
    return {line.split()[0]: line.split(None, 2)[1:] for line in listing.splitlines() if line.startswith("    ")}


class WholeRunTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        for key in (WER_KEY, DEBUG_KEY):
            reg("delete", key, "/f")
        reg("delete", FERNWATCH_KEY, "/v", "reboot", "/f")
        payload = os.path.join(self.scratch, "payload")
        subprocess.run(["/usr/bin/python3", ASSEMBLE, BIN_DIR, payload], check=True, stdin=subprocess.DEVNULL)
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir)
        self.tool = Payload(payload).pack(os.path.join(self.run_dir, TOOL))
        self.work = os.path.join(self.run_dir, ROOT)

    def tearDown(self):
        reg("delete", DEBUG_KEY, "/f")
        super().tearDown()

    def run_tool(self, *args, cwd=None):
        return run_tidewell(["-DIRECTCLOSE", *args], cwd=cwd or self.run_dir, exe=self.tool)

    def archives(self):
        return sorted(os.listdir(os.path.join(self.work, "Output")))

    def test_the_demo_payload_runs_end_to_end_and_delivers(self):
        result = self.run_tool()
        self.assertEqual(result.exit_code, 0, result)
        self.assert_in_order(result.output, PROGRESS)
        self.assertNotIn("quickclean...", result.output)
        self.assertNotIn("scout...", result.output)
        self.assertEqual(result.output.count("Sending data"), 1)

        archives = self.archives()
        self.assertEqual(len(archives), 1)
        self.assertRegex(archives[0], ARCHIVE_RE)
        archive = os.path.join(self.work, "Output", archives[0])
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            for expected in ("updater/Log/WrenUpdate.log", "torvik/Log/report.xml", "torvik/Log/scan.log",
                             "torvik/Sample/suspect.bin", "torvikdebuglog/Log/components.ini",
                             "___GeneratedbyWREN___", "Tidewell.log"):
                self.assertIn(expected, names)
            self.assertTrue(z.read("___GeneratedbyWREN___").startswith(b"ID=" + archives[0][:-4].encode()))
            packed_log = z.read("Tidewell.log").decode("latin-1")

        # The copy is the archive byte for byte, named after the computer.
        copies = os.listdir(os.path.join(self.run_dir, "reports"))
        self.assertEqual(copies, ["VM_" + archives[0]])
        # The configured folder is relative; the console names the copy by its full path.
        self.assertIn("Copied the result to %s\\reports\\VM_%s\n" % (win_path(self.run_dir), archives[0]),
                      result.output)
        with open(archive, "rb") as a, open(os.path.join(self.run_dir, "reports", copies[0]), "rb") as c:
            self.assertEqual(a.read(), c.read())

        with open(os.path.join(self.run_dir, "Result.txt"), "rb") as f:
            expected = "OutputResultPath=%s\\Output\\%s\nOutputResultValue=0\n" % (win_path(self.work), archives[0])
            self.assertEqual(f.read(), b"\xff\xfe" + expected.encode("utf-16-le"))

        log = self.read_log(self.run_dir)
        self.assert_in_order(log, LOG_LINES)
        self.assert_in_order(packed_log, LOG_LINES)
        self.assertIn("Finished with exit code = 0", log)

        # The registry afterwards: the debug switch turned back off, no crash-dump key, the
        # scanner's reboot record (0) consumed, and the program recorded as it was started.
        self.assertEqual(reg_values(DEBUG_KEY)["LogLevel"], ["REG_DWORD", "0x0"])
        self.assertIsNone(reg_values(WER_KEY))
        fernwatch = reg_values(FERNWATCH_KEY)
        self.assertNotIn("reboot", fernwatch)
        self.assertEqual(fernwatch["ProgramPath"], ["REG_SZ", win_path(self.tool)])

    def test_later_runs_in_the_same_folder_wipe_reuse_and_take_command_line_options(self):
        first = self.run_tool()
        self.assertEqual(first.exit_code, 0, first)
        marker = os.path.join(self.work, "left-by-hand.txt")
        with open(marker, "w") as f:
            f.write("x")

        # NOSFX from another folder: the tree beside the program is used as it is.
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)
        reused = self.run_tool("-NOSFX", cwd=elsewhere)
        self.assertEqual(reused.exit_code, 0, reused)
        self.assertNotIn("Preparing components", reused.output)
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(os.path.join(elsewhere, ROOT)))
        self.assertEqual(len(self.archives()), 2)

        # A plain run wipes everything earlier runs left, and takes the proxy and a plug-in's
        # extra options from the command line.
        third = self.run_tool("-PROXY=127.0.0.1:3128", '-UPDATER="--file=extra.log"')
        self.assertEqual(third.exit_code, 0, third)
        self.assertFalse(os.path.exists(marker))
        archives = self.archives()
        self.assertEqual(len(archives), 1)
        log = self.read_log(self.run_dir)
        self.assertIn("Proxy set to: 127.0.0.1:3128", log)
        self.assertIn("Plug-in updater use extra options -silent -nogui -components:all -verbose "
                      "--file=WrenUpdate.log --sleep=300 --file=extra.log", log)
        with zipfile.ZipFile(os.path.join(self.work, "Output", archives[0])) as z:
            self.assertIn("updater/Log/extra.log", z.namelist())
        with open(os.path.join(self.work, "FW_WREN", "scanner-record.txt"), "rb") as f:
            self.assertIn("proxy=127.0.0.1:3128", f.read().decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
