"""The scanner in real packed payloads, played by our stand-in scanner (window and command-line
versions): its proxy in kv.repos, its launch ticket, the data-sending message, the judging of
its exit code and the collection of only this run's last scan session.

The stand-in appends one record line per start (what it was started with, whether it accepted
the ticket, the proxy it read and the mutex it would hold); the tests check the ticket again
here with a plain RC4 over MD5 of the build's pass phrase.
"""
import glob
import hashlib
import os
import re
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

from harness import TidewellTestCase, read_records, reg, run_tidewell, run_windows, win_path
from payloads import ROOT, SCANNER_GUI_EXE, Payload, collect, plugin

TOOL = "SupportTool.exe"
PASS_PHRASE = os.environ.get("TIDEWELL_TICKET_PASS_PHRASE", "")
KV_MASK = int(os.environ.get("TIDEWELL_KV_MASK_BYTE", "0x5A"), 0)
SENDING = "Sending data to Quill Varen Halcyon Relay Network..."
GUID_RE = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def ticket_time(high_hex, low_hex):
    """The UTC FILETIME inside a ticket: the key is the MD5 of the pass phrase's first 15
    bytes of UTF-16LE (its length in characters taken as bytes)."""
    key = hashlib.md5(PASS_PHRASE.encode("utf-16-le")[:len(PASS_PHRASE)]).digest()
    cipher = (int(high_hex, 16) << 32 | int(low_hex, 16)).to_bytes(8, "little")
    return int.from_bytes(rc4(key, cipher), "little")


def make_ticket(filetime):
    """The ticket text (" %X %X") for a FILETIME, encrypted here as the tool does."""
    key = hashlib.md5(PASS_PHRASE.encode("utf-16-le")[:len(PASS_PHRASE)]).digest()
    value = int.from_bytes(rc4(key, filetime.to_bytes(8, "little")), "little")
    return ["%X" % (value >> 32), "%X" % (value & 0xFFFFFFFF)]


def filetime_now():
    return int((time.time() + 11644473600) * 10000000)


def read_kv(path):
    with open(path, "rb") as f:
        text = bytes(b ^ KV_MASK for b in f.read())
    return {child.tag: child.text or "" for child in ElementTree.fromstring(text)}


def masked_kv(pairs):
    xml = '<?xml version="1.0" encoding="utf-8"?>\r\n<KeyValueRepository>\r\n%s</KeyValueRepository>\r\n' % "".join(
        "\t<%s>%s</%s>\r\n" % (k, v, k) for k, v in sorted(pairs.items()))
    return bytes(b ^ KV_MASK for b in xml.encode("utf-8"))


def reg_value(key, value):
    match = re.search(r"%s\s+REG_SZ\s+(.*?)\r?\n" % value, reg("query", key, "/v", value)[1])
    return match.group(1) if match else None


class ScannerCase(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.payload = Payload(os.path.join(self.scratch, "payload"))
        self.run_dir = os.path.join(self.scratch, "run")
        os.makedirs(self.run_dir)
        self.record = os.path.join(self.scratch, "record.txt")

    def run_packed(self, *args):
        tool = self.payload.pack(os.path.join(self.run_dir, TOOL))
        return run_tidewell(["-DIRECTCLOSE", *args], cwd=self.run_dir, exe=tool)

    def records(self):
        return read_records(self.record, "scanner|")

    def in_run(self, *parts):
        return os.path.join(self.run_dir, ROOT, *parts)

    def archive_names(self):
        zips = glob.glob(self.in_run("Output", "*.zip"))
        self.assertEqual(len(zips), 1, zips)
        with zipfile.ZipFile(zips[0]) as z:
            return os.path.basename(zips[0]), z.namelist()


class ScannerRunTest(ScannerCase):
    def test_window_version_gets_its_ticket_and_proxy_sends_once_and_only_its_new_session_is_collected(self):
        p = self.payload
        rec = win_path(self.record)
        p.scanner("FW_WREN", "Fernwatch.exe", plan={"record": rec, "wait": "1500", "send": "2500",
                                                    "session": "Scan_Current"})
        # What an earlier scan left behind: an old session and the scanner's own settings.
        p.file("FW_WREN/log/history.log", "2020-01-01 10:00:00,Scan_Old\r\n")
        p.file("FW_WREN/log/Scan_Old/old.log", "old session\r\n")
        p.file("FW_WREN/kv.repos", masked_kv({"ScannerOwn": "kept", "ProxyServerList": "stale"}))
        p.scanner("FW_CLI", "FernwatchCLI.exe", window=False)
        p.config([
            plugin("Fernwatch", 1, "Fernwatch.exe", "FW_WREN", method="torvikgui",
                   collect_log=collect("log", ["*.log"], method="torvik"),
                   collect_file=collect("file", ["sourcing\\*"], method="torvik")),
            plugin("FernwatchCLI", 2, "FernwatchCLI.exe", "FW_CLI", method="torvikcli",
                   options="--record=%s --exit=4 --session=Cli_Session" % rec,
                   collect_log=collect("log", ["*.log"], method="torvik")),
        ], extra="<ClientEnvironmentProxy>proxy.test:8080</ClientEnvironmentProxy>")

        before = filetime_now()
        result = self.run_packed()
        after = filetime_now()

        # The command-line version's exit code 4 asks for a reboot; nothing failed.
        self.assertEqual(result.exit_code, 1, result)
        self.assertEqual(result.output.count(SENDING), 1, result)

        window, cli = self.records()
        self.assertEqual(window["version"], "window")
        self.assertTrue(window["module"].endswith("\\" + TOOL), window)
        self.assertEqual(window["cwd"].lower(), win_path(self.in_run("fw_wren")).lower())
        name, high, low = window["cmd"].split(" ")
        self.assertEqual(name, TOOL)
        self.assertTrue(window["ticket"].startswith("ok "), window)
        # Decrypted here: the same instant the scanner found, taken during the run.
        stamp = ticket_time(high, low)
        self.assertEqual(stamp, int(window["ticket"][3:]))
        self.assertTrue(before - 20000000 <= stamp <= after + 20000000, (before, stamp, after))
        self.assertEqual((window["proxy"], window["bypass"]), ("proxy.test:8080", ""))
        self.assertEqual(cli["version"], "cli")
        self.assertEqual(cli["ticket"], "none")
        self.assertTrue(cli["cmd"].lower().startswith('"%s\\%s" ' % (win_path(self.in_run("fw_cli")).lower(),
                                                                     TOOL.lower())), cli)
        self.assertEqual(cli["proxy"], "proxy.test:8080")

        self.assertEqual(read_kv(self.in_run("FW_WREN", "kv.repos")),
                         {"ScannerOwn": "kept", "ProxyServerList": "proxy.test:8080", "ProxyBypassList": ""})

        archive, names = self.archive_names()
        self.assertEqual(window["mutex"], GUID_RE.search(archive).group(0) + "_fwapp_hrn_file")
        self.assertIn("fernwatch/Log/scan.log", names)
        self.assertIn("fernwatch/Log/detail.log", names)
        self.assertIn("fernwatch/Sample/suspect.bin", names)
        self.assertIn("fernwatchcli/Log/scan.log", names)
        self.assertFalse([n for n in names if "old.log" in n], names)

        log = self.read_log(self.run_dir)
        self.assertIn("PluginInitialize::torvikgui", log)
        self.assertIn("PluginInitialize::torvikcli", log)
        self.assertIn("Create Torvik process", log)
        self.assertIn("TICKET:Origin", log)
        self.assertEqual(reg_value("HKLM\\SOFTWARE\\QuillVaren\\Fernwatch", "ProgramPath"), win_path(
            os.path.join(self.run_dir, TOOL)))

    def test_a_failing_scanner_that_never_sends_and_a_hostile_session_name_collect_nothing(self):
        p = self.payload
        rec = win_path(self.record)
        # The session folder name climbs out of the data folder; the scanner still writes there.
        p.scanner("FW_WREN", "Fernwatch.exe", plan={"record": rec, "exit": "5", "session": "..\\Elsewhere"})
        p.config([plugin("Fernwatch", 1, "Fernwatch.exe", "FW_WREN", method="torvikgui",
                         collect_log=collect("log", ["*.log"], method="torvik"))])

        result = self.run_packed()

        self.assertEqual(result.exit_code, 0x80040005, result)
        self.assertNotIn(SENDING, result.output)
        self.assertTrue(os.path.exists(self.in_run("FW_WREN", "Elsewhere", "scan.log")))
        _, names = self.archive_names()
        self.assertFalse([n for n in names if n.startswith("fernwatch/")], names)
        log = self.read_log(self.run_dir)
        self.assertIn("PluginExecute::TorvikGUI Fernwatch Error Exit=5(0x5)", log)
        self.assertIn("PluginCollect::Torvik session folder name ..\\Elsewhere leaves", log)
        # No proxy configured: the scanner's folder gets no kv.repos.
        self.assertEqual(self.records()[0]["proxy"], "<none>")
        self.assertFalse(os.path.exists(self.in_run("FW_WREN", "kv.repos")))


class SessionLinkTest(ScannerCase):
    """The scanner's data folder lies under the user's writable %TEMP%: a junction or symbolic
    link planted on the way to the session's files would send the collection anywhere. Wine
    shows a Linux symbolic link to a folder as DIRECTORY|REPARSE_POINT, as Windows shows both."""

    def test_nothing_is_collected_through_a_linked_session_or_log_folder_or_a_linked_sub_folder(self):
        secret = os.path.join(self.scratch, "elsewhere")
        os.makedirs(os.path.join(secret, "log"))
        with open(os.path.join(secret, "private.log"), "w") as f:
            f.write("not the scanner's\n")
        data = {name: os.path.join(self.scratch, "temp", name) for name in ("linked_session", "linked_log", "linked_sub")}
        os.makedirs(os.path.join(data["linked_session"], "log"))
        os.symlink(secret, os.path.join(data["linked_session"], "log", "Scan_1"))
        os.makedirs(data["linked_log"])
        os.symlink(os.path.join(secret, "log"), os.path.join(data["linked_log"], "log"))
        os.makedirs(os.path.join(data["linked_sub"], "log", "Scan_1"))
        os.symlink(secret, os.path.join(data["linked_sub"], "log", "Scan_1", "sourcing"))

        p = self.payload
        p.scanner("FW_CLI", "FernwatchCLI.exe", window=False)
        p.config([
            plugin(name, i + 1, "FernwatchCLI.exe", "FW_CLI", method="torvikcli",
                   options="--record=%s --data=%s --session=Scan_1" % (win_path(self.record), win_path(folder)),
                   collect_log=collect("log", ["*.log"], method="torvik", path=win_path(folder)),
                   collect_file=collect("file", ["sourcing\\*"], method="torvik", path=win_path(folder)))
            for i, (name, folder) in enumerate(sorted(data.items()))])

        result = self.run_packed()

        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(len(self.records()), 3)
        # The scanner wrote through every link: the files are there to be taken.
        self.assertTrue(os.path.exists(os.path.join(secret, "scan.log")))
        self.assertTrue(os.path.exists(os.path.join(secret, "log", "Scan_1", "scan.log")))
        self.assertTrue(os.path.exists(os.path.join(secret, "suspect.bin")))
        _, names = self.archive_names()
        # Only the session folder without a link on the way gives its logs, not its linked sub-folder.
        self.assertEqual(sorted(n for n in names if n.startswith("linked_")),
                         ["linked_sub/Log/detail.log", "linked_sub/Log/scan.log"])
        # The configuration keeps collect paths in lower case.
        log = self.read_log(self.run_dir).lower()
        win = {name: win_path(folder).lower() for name, folder in data.items()}
        self.assertIn("plugincollect::torvik %s\\log\\scan_1 is a junction or link, nothing collected from "
                      "%s\\log\\scan_1" % (win["linked_session"], win["linked_session"]), log)
        self.assertIn("plugincollect::torvik %s\\log is a junction or link, nothing collected from "
                      "%s\\log\\scan_1" % (win["linked_log"], win["linked_log"]), log)
        self.assertIn("plugincollect::torvik %s\\log\\scan_1\\sourcing is a junction or link, "
                      "%s\\log\\scan_1\\sourcing\\* not collected" % (win["linked_sub"], win["linked_sub"]), log)
        # Both collect steps of the first two plug-ins, the file step of the third.
        self.assertEqual(log.count("is a junction or link"), 5, log)


class StandInTicketTest(ScannerCase):
    def test_the_stand_in_accepts_only_a_recent_ticket_made_with_the_shared_pass_phrase(self):
        scanner = os.path.join(self.scratch, "Scanner.exe")
        with open(SCANNER_GUI_EXE, "rb") as src, open(scanner, "wb") as dst:
            dst.write(src.read())
        with open(os.path.join(self.scratch, "scanner-plan.txt"), "w") as plan:
            plan.write("record=%s\n" % win_path(self.record))
        minute = 60 * 10000000
        cases = [(make_ticket(filetime_now()), 0, "ok"),
                 (make_ticket(filetime_now() - 10 * minute), 0x7EC, "stale"),
                 (make_ticket(filetime_now() + 10 * minute), 0x7EC, "stale"),
                 (["0", "0"], 0x7EC, "stale"),
                 ([], 0x7EC, "missing")]
        for args, code, verdict in cases:
            result = run_windows(win_path(scanner), args, cwd=self.scratch)
            self.assertEqual(result.exit_code, code, (args, result))
            self.assertEqual(self.records()[-1]["ticket"].split(" ")[0], verdict, args)


class ProxyHandOverTest(ScannerCase):
    def test_direct_on_the_command_line_writes_nothing_and_a_missing_folder_skips_only_that_plugin(self):
        p = self.payload
        p.allow_missing = True  # NoSuchFolder is missing on purpose
        rec = win_path(self.record)
        p.scanner("FW_CLI", "FernwatchCLI.exe", window=False)
        p.config([
            plugin("Absent", 1, "FernwatchCLI.exe", "NoSuchFolder", method="torvikcli"),
            plugin("FernwatchCLI", 2, "FernwatchCLI.exe", "FW_CLI", method="torvikcli", options="--record=" + rec),
        ], extra="<ClientEnvironmentProxy>proxy.test:8080</ClientEnvironmentProxy>")

        result = self.run_packed()
        self.assertEqual(result.exit_code, 0x80050000, result)
        self.assertIn("Failed initializing absent, skipped.", result.output)
        self.assertIn("Failed set proxy to Fernwatch", self.read_log(self.run_dir))
        self.assertEqual([r["proxy"] for r in self.records()], ["proxy.test:8080"])

        os.remove(self.record)
        os.remove(self.in_run("FW_CLI", "kv.repos"))
        tool = os.path.join(self.run_dir, TOOL)
        result = run_tidewell(["-DIRECTCLOSE", "-PROXY=direct"], cwd=self.run_dir, exe=tool)
        # Without a proxy there is nothing to hand over: the folder-less plug-in runs (and fails to start).
        self.assertEqual(result.exit_code & 0xFFFF0000, 0x80050000, result)
        self.assertNotIn("Failed initializing", result.output)
        self.assertEqual([r["proxy"] for r in self.records()], ["<none>"])
        self.assertFalse(os.path.exists(self.in_run("FW_CLI", "kv.repos")))


if __name__ == "__main__":
    unittest.main()
