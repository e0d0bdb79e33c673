"""Plug-ins of real packed payloads run under the tool's own file name, in order, with their
output captured, their exit codes judged and their logs and files collected into the archive.

The stand-in program PluginStandIn.exe plays every tool; its --record lines show under which
name, in which folder and with which command line each one ran.
"""
import glob
import os
import shutil
import subprocess
import time
import unittest
import zipfile

from harness import (RUNEXIT_EXE, WINE_RUN, TidewellTestCase, command_line, end_process, logged_process_id,
                     read_records, reg, run_tidewell, run_windows, win_path)
from payloads import ROOT, STANDIN_EXE, Payload, collect, plugin

TOOL = "SupportTool.exe"
WER_KEY = "HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" + TOOL


class PluginRunCase(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.use_folder(self.scratch)

    def use_folder(self, folder):
        """Payload, run folder and record file of one run, below folder."""
        self.payload = Payload(os.path.join(folder, "payload"))
        self.run_dir = os.path.join(folder, "run")
        os.makedirs(self.run_dir)
        self.record = os.path.join(folder, "record.txt")

    def win_record(self):
        return win_path(self.record)

    def working(self, folder):
        """The Windows path of a plug-in's working folder during the run."""
        return win_path(os.path.join(self.run_dir, ROOT, folder.lower()))

    def run_packed(self, *args):
        tool = self.payload.pack(os.path.join(self.run_dir, TOOL))
        return run_tidewell(["-DIRECTCLOSE", *args], cwd=self.run_dir, exe=tool)

    def records(self):
        return read_records(self.record, "module=", rest="cmd")

    def archive(self):
        zips = glob.glob(os.path.join(self.run_dir, ROOT, "Output", "*.zip"))
        self.assertEqual(len(zips), 1, zips)
        return zipfile.ZipFile(zips[0])



class RunLoopTest(PluginRunCase):
    def test_plugins_run_in_order_under_the_tools_name_with_captured_output_and_collection(self):
        p = self.payload
        p.allow_missing = True  # Missing.exe is missing on purpose
        rec = self.win_record()
        p.standin("First")
        p.standin("Crasher")
        p.standin("Clean", "Cleaner.exe")
        p.file("Regedit/DebugLogOn.reg",
               "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\TidewellE2E]\r\n\"DebugLog\"=dword:00000001\r\n")
        p.config([
            plugin("Again", 9, "Tool.exe", "First", options="--print=second-run --record=" + rec, logfile="first.log",
                   collect_log=collect("log", ["*.log"])),
            plugin("First", 1, "Tool.exe", "First", logfile="first.log",
                   options="--print=hello --file=out\\made.txt --record=" + rec,
                   collect_log=collect("log", ["*.log"]), collect_file=collect("file", ["out/*"])),
            plugin("Disabled", 2, "Tool.exe", "First", enable=False, options="--record=" + rec),
            plugin("WrongPlatform", 3, "Tool.exe", "First", platform="x86", options="--record=" + rec),
            plugin("Missing", 4, "Missing.exe", "First"),
            plugin("Crasher", 5, "Tool.exe", "Crasher", options="--record=%s --crash" % rec),
            plugin("QuickClean", 6, "Cleaner.exe", "Clean", method="QuickClean",
                   options="--record=%s --exit=-91" % rec),
            plugin("Regedit", 7, "regedit.exe", "Regedit", options="/s DebugLogOn.reg"),
        ])
        reg("delete", "HKCU\\Software\\TidewellE2E", "/f")

        result = self.run_packed('-FIRST="--print=extra"')

        # The missing program is the first failure of the highest kind; a crash and the quick
        # clean's reboot request rank below it.
        self.assertEqual(result.exit_code, 0x80050002, result)
        self.assert_in_order(result.output, [
            "Initializing first...", "Running first... ", "Collecting logs about first...",
            "Collecting suspect files from first...",
            "Initializing missing...", "missing could not be started: ",
            "Initializing crasher...", "Initializing quickclean...", "Initializing regedit...",
            "Initializing again...", "Collecting logs about again..."])
        self.assertNotIn("disabled...", result.output)
        self.assertNotIn("wrongplatform...", result.output)

        records = self.records()
        self.assertEqual([r["cmd"].split('" ', 1)[1].split(" ")[0] for r in records],
                         ["--print=hello", "--record=" + rec, "--record=" + rec, "--print=second-run"])
        for r in records:
            self.assertTrue(r["module"].endswith("\\" + TOOL), r)
        self.assertEqual(records[0]["cwd"].rstrip("\\").lower(), self.working("First").lower())
        self.assertTrue(records[0]["cmd"].startswith('"%s\\%s" ' % (self.working("first"), TOOL)), records[0])
        self.assertTrue(records[0]["cmd"].endswith(" --print=extra"), records[0])
        self.assertEqual(records[2]["module"].lower(), (self.working("clean") + "\\" + TOOL).lower())

        work = os.path.join(self.run_dir, ROOT)
        # Every program is back under its own name.
        for folder, name in (("First", "Tool.exe"), ("Crasher", "Tool.exe"), ("Clean", "Cleaner.exe")):
            self.assertTrue(os.path.exists(os.path.join(work, folder, name)), folder)
            self.assertFalse(os.path.exists(os.path.join(work, folder, TOOL)), folder)
            self.assertTrue(os.path.isdir(os.path.join(work, folder, "DumpFolder")), folder)

        with open(os.path.join(work, "First", "first.log"), "rb") as f:
            captured = f.read().decode("ascii")
        second_command = '"%s\\%s" --print=second-run --record=%s' % (self.working("first"), TOOL, rec)
        self.assertEqual(captured, "hello\r\nextra\r\n\n\n\n###############################\n%s\n"
                         "-------------------------------\n\n\nsecond-run\r\n" % second_command)

        with self.archive() as z:
            names = z.namelist()
            self.assertIn("first/Log/first.log", names)
            self.assertIn("again/Log/first.log", names)
            self.assertIn("first/Sample/made.txt", names)
            self.assertTrue(z.read("first/Sample/made.txt").startswith(b"written by "))
            self.assertEqual(z.read("first/Log/first.log"), b"hello\r\nextra\r\n")

        log = self.read_log(self.run_dir)
        self.assert_in_order(log, [
            "Plug-in first use extra options --print=hello --file=out\\made.txt --record=%s --print=extra" % rec,
            "CreateTaskImpl(): LogFile=%s\\first.log" % self.working("first"),
            "Plug-in disabled disabled",
            "Plug-in wrongplatform doesn't support this platform X64, supported platforms are X86;",
            "launch PluginExecute::Executable failed, last error=2",
            "PluginExecute::Executable error, exit=3221225477(0xC0000005)",
            "PluginExecute::QuickClean requires reboot",
            '"C:\\windows\\regedit.exe" /s DebugLogOn.reg',
            'PluginExecute::Executable regedit.exe found at C:\\windows\\regedit.exe',
        ])
        # Wine refuses the job's security limit: logged, and every task still ran.
        self.assertIn("SetInformationJobObject Error ! Error Code is 1", log)
        self.assertEqual(reg("query", "HKCU\\Software\\TidewellE2E", "/v", "DebugLog")[0], 0)
        reg("delete", "HKCU\\Software\\TidewellE2E", "/f")

    def test_a_file_held_open_by_a_leftover_process_is_skipped_and_the_rest_is_packed(self):
        self.payload.standin("Holder")
        self.payload.config([plugin("Holder", 1, "Tool.exe", "Holder",
                                    options="--file=other.log --hold=held.log,6000",
                                    collect_log=collect("log", ["*.log"]))])
        result = self.run_packed()
        self.assertEqual(result.exit_code, 0, result)
        with self.archive() as z:
            self.assertIn("holder/Log/other.log", z.namelist())
            self.assertNotIn("holder/Log/held.log", z.namelist())
        self.assertIn("FWZipAdd() failed -1 adding %s\\held.log" % self.working("holder"),
                      self.read_log(self.run_dir))


class ProgramSearchTest(PluginRunCase):
    """A program that is not in its plug-in's folder is started by a full path found in the
    system folders or PATH, never from the tool's own folder or the current folder, where anyone
    may have dropped a program of that name."""

    def plant(self, folder, name):
        """A stand-in under name in folder that records when it runs, whatever its arguments."""
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(STANDIN_EXE, os.path.join(folder, name))
        with open(os.path.join(folder, name + ".args"), "w") as f:
            f.write("--record=%s\n--exit=7\n" % self.win_record())

    def test_planted_programs_never_run_and_the_system_regedit_does(self):
        home = os.path.join(self.scratch, "home")      # where the tool lies, as in Downloads
        on_path = os.path.join(self.scratch, "bin")    # a folder of PATH
        for folder in (home, self.run_dir):
            for name in ("regedit.exe", "Absent.exe", "Cleaner.exe", "Scan.exe"):
                self.plant(folder, name)
        os.makedirs(on_path)
        shutil.copyfile(STANDIN_EXE, os.path.join(on_path, "PathTool.exe"))
        p = self.payload
        p.file("Regedit/DebugLogOn.reg",
               "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\TidewellE2E]\r\n\"Searched\"=dword:00000001\r\n")
        p.file("Absent/readme.txt", "no program here\r\n")
        p.allow_missing = True  # the programs are missing from the payload on purpose
        p.file("Clean/readme.txt", "no cleaner here\r\n")
        p.file("Cli/readme.txt", "no scanner here\r\n")
        p.config([
            plugin("Regedit", 1, "regedit.exe", "Regedit", options="/s DebugLogOn.reg"),
            plugin("Absent", 2, "Absent", "Absent", options="--print=absent"),
            plugin("QuickClean", 3, "Cleaner.exe", "Clean", method="QuickClean"),
            plugin("Cli", 4, "Scan.exe", "Cli", method="torvikcli"),
            plugin("Gui", 5, "Scan.exe", "Cli", method="torvikgui"),
            plugin("OnPath", 6, "PathTool", "Absent", options="--record=" + self.win_record()),
        ])
        reg("delete", "HKCU\\Software\\TidewellE2E", "/f")

        tool = self.payload.pack(os.path.join(home, TOOL))
        # PATH names the current folder (relative) and the tool's own folder (absolute) before
        # the folder that really holds PathTool.exe; neither of the first two is searched.
        result = run_windows(win_path(tool), ["-DIRECTCLOSE"], cwd=self.run_dir,
                             env={"WINEPATH": ".;%s;%s" % (win_path(home), win_path(on_path))})

        self.assertEqual(result.exit_code, 0x80050002, result)
        self.assert_in_order(result.output, [
            "Initializing absent...", "absent could not be started: ",
            "Initializing quickclean...", "quickclean could not be started: ",
            "Initializing cli...", "cli could not be started: ",
            # The window version's start error is in its code too, so its line can name it.
            "Initializing gui...", "gui could not be started: %s\\Scan.exe (system error 2)" % self.working("cli")])
        # The log's lines stay in the log.
        self.assertNotIn("launch failed", result.output)
        records = self.records()
        self.assertEqual([r["module"] for r in records], [win_path(os.path.join(on_path, "PathTool.exe"))], records)
        self.assertEqual(reg("query", "HKCU\\Software\\TidewellE2E", "/v", "Searched")[0], 0)
        reg("delete", "HKCU\\Software\\TidewellE2E", "/f")

        log = self.read_log(self.run_dir)
        self.assert_in_order(log, [
            'PluginExecute::Executable %s::"C:\\windows\\regedit.exe" /s DebugLogOn.reg' % self.working("regedit"),
            "PluginExecute::Executable regedit.exe found at C:\\windows\\regedit.exe",
            "PluginExecute::Executable Absent is neither in %s nor in the system folders or PATH"
            % self.working("absent"),
            "launch PluginExecute::Executable failed, last error=2",
            "PluginExecute::QuickClean %s::\"%s\\Cleaner.exe\" " % (self.working("clean"), self.working("clean")),
            "PluginExecute::TorvikCLI %s::\"%s\\Scan.exe\" " % (self.working("cli"), self.working("cli")),
            "PluginExecute::Executable PathTool found at %s" % win_path(os.path.join(on_path, "PathTool.exe")),
        ])


class ExitCodeTableTest(PluginRunCase):
    def run_one(self, method, code, then=True):
        self.payload.standin("Tool")
        plugins = [plugin("Tool", 1, "Tool.exe", "Tool", method=method, options="--exit=%s" % code,
                          collect_log=collect("log", ["*.txt"]))]
        if then:
            plugins.append(plugin("Later", 2, "Tool.exe", "Tool", options="--record=" + self.win_record()))
        self.payload.file("Tool/notes.txt", "collected even after a failure\r\n")
        self.payload.config(plugins)
        return self.run_packed()

    def test_quick_clean_and_updater_exit_codes(self):
        cases = [
            # method, exit code, run result, later plug-in runs, log line
            ("QuickClean", "-91", 0x00000001, True, "PluginExecute::QuickClean requires reboot"),
            ("QuickClean", "-13", 0x00000001, True, "PluginExecute::QuickClean requires re-clean"),
            ("QuickClean", "2", 0x80040002, True, "PluginExecute::QuickClean error, exit=2"),
            ("Updater", "1", 0x80060001, False, "PluginExecute::Updater critical error, exit=1"),
            ("", "0x10004", 0x80040004, True, "PluginExecute::Executable error, exit=65540(0x10004)"),
        ]
        for i, (method, code, expected, later_runs, line) in enumerate(cases):
            with self.subTest(method=method, code=code):
                self.use_folder(os.path.join(self.scratch, "case%d" % i))
                result = self.run_one(method, code)
                self.assertEqual(result.exit_code, expected, result)
                self.assertIn(line, self.read_log(self.run_dir))
                self.assertEqual(bool(self.records()), later_runs)
                self.assertEqual("Initializing later..." in result.output, later_runs, result)
                self.assertEqual("Critical error encountered! Stop." in result.output, not later_runs)
                with self.archive() as z:
                    self.assertIn("tool/Log/notes.txt", z.namelist())

    def test_missing_updater_stops_the_run(self):
        self.payload.allow_missing = True  # the updater is missing on purpose
        self.payload.file("Updater/readme.txt", "no updater here\r\n")
        self.payload.standin("Tool")
        self.payload.config([
            plugin("Updater", 1, "WrenUpdate.exe", "Updater", method="Updater",
                   collect_log=collect("log", ["*.txt"])),
            plugin("Later", 2, "Tool.exe", "Tool", options="--record=" + self.win_record())])
        result = self.run_packed()
        self.assertEqual(result.exit_code, 0x80060002, result)
        self.assertNotIn("launch failed", result.output)
        self.assert_in_order(result.output, ["The updater could not be started (system error 2): the plug-in run stops.",
                                             "Collecting logs about updater...", "Critical error encountered! Stop."])
        self.assertNotIn("Initializing later", result.output)
        self.assertEqual(self.records(), [])
        with self.archive() as z:
            self.assertIn("updater/Log/readme.txt", z.namelist())


class FolderCollectorTest(PluginRunCase):
    def test_command_line_of_1022_characters_runs_and_1023_is_refused(self):
        self.payload.standin("Fc")
        self.payload.file("Fc/found.txt", "found\r\n")
        prefix = '"%s\\%s" ' % (self.working("fc"), TOOL)
        base = "--record=%s --print=" % self.win_record()
        options = [base + "x" * (length - len(prefix) - len(base)) for length in (1022, 1023)]
        self.payload.config([
            plugin("Fits", 1, "Tool.exe", "Fc", method="FolderCollector", options=options[0],
                   collect_log=collect("log", ["*.txt"], method="FolderCollector")),
            plugin("TooLong", 2, "Tool.exe", "Fc", method="FolderCollector", options=options[1])])
        result = self.run_packed()
        self.assertEqual(result.exit_code, 0x80030000, result)
        records = self.records()
        self.assertEqual(len(records), 1)
        self.assertEqual(len(records[0]["cmd"]), 1022)
        log = self.read_log(self.run_dir)
        self.assertEqual(log.count("sizeCmd length exceed 1023"), 1)
        self.assertIn("PluginCollect::FolderCollector Collect %s\\*.txt" % self.working("fc"), log)
        with self.archive() as z:
            self.assertEqual(z.read("fits/Log/found.txt"), b"found\r\n")

    def test_exit_code_passes_through_unjudged(self):
        self.payload.standin("Fc")
        self.payload.config([plugin("Fc", 1, "Tool.exe", "Fc", method="FolderCollector", options="--exit=1")])
        result = self.run_packed()
        # 1 is read as a reboot request, not a failure.
        self.assertEqual(result.exit_code, 1, result)


class CrashDumpSettingsTest(PluginRunCase):
    def setUp(self):
        super().setUp()
        reg("delete", WER_KEY, "/f")
        self.payload.standin("Tool")
        self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool", options="--wer=" + self.win_record())],
                            extra='<WindowsErrorReporting enable="true"/>')

    def tearDown(self):
        reg("delete", WER_KEY, "/f")
        super().tearDown()

    def wer_seen(self):
        with open(self.record, "rb") as f:
            return f.read().decode("utf-8").strip()

    def test_key_is_created_for_the_step_and_removed_after_it(self):
        result = self.run_packed()
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(self.wer_seen(), "wer DumpType=2 DumpFolder=%s\\DumpFolder" % self.working("tool"))
        self.assertEqual(reg("query", WER_KEY)[0], 1)

    def test_earlier_values_and_types_come_back(self):
        reg("add", WER_KEY, "/v", "DumpType", "/t", "REG_DWORD", "/d", "1", "/f")
        reg("add", WER_KEY, "/v", "DumpFolder", "/t", "REG_SZ", "/d", "C:\\keep", "/f")
        reg("add", WER_KEY, "/v", "DumpCount", "/t", "REG_DWORD", "/d", "5", "/f")
        result = self.run_packed()
        self.assertEqual(result.exit_code, 0, result)
        self.assertTrue(self.wer_seen().startswith("wer DumpType=2 DumpFolder="), self.wer_seen())
        status, listing = reg("query", WER_KEY)
        self.assertEqual(status, 0)
        values = {line.split()[0]: line.split(None, 2)[1:] for line in listing.splitlines()
                  if line.startswith("    ")}
        self.assertEqual(values["DumpType"], ["REG_DWORD", "0x1"])
        self.assertEqual(values["DumpFolder"], ["REG_SZ", "C:\\keep"])
        self.assertEqual(values["DumpCount"], ["REG_DWORD", "0x5"])


class InterruptedRunTest(PluginRunCase):
    """The tool ended while its plug-in runs, then started again in the same folder."""

    def tearDown(self):
        reg("delete", WER_KEY, "/f")
        super().tearDown()

    def setUp(self):
        super().setUp()
        reg("delete", WER_KEY, "/f")
        self.payload.standin("Tool")
        self.payload.file("Tool/notes.txt", "collected\r\n")
        self.payload.config([plugin("Tool", 1, "Tool.exe", "Tool", options="--record=" + self.win_record(),
                                    collect_log=collect("log", ["*.txt"]))],
                            extra='<WindowsErrorReporting enable="true"/>')

    def wait_for(self, condition, what, seconds=90):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.2)
        self.fail("timed out waiting for " + what)

    def test_a_killed_run_is_wiped_and_its_crash_dump_setting_removed_by_the_next(self):
        tool = self.payload.pack(os.path.join(self.run_dir, TOOL))
        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(tool), ["-DIRECTCLOSE", '-TOOL="--sleep=120000"']))
        with open(os.path.join(self.scratch, "first-run.txt"), "wb") as out:
            first = subprocess.Popen([WINE_RUN, RUNEXIT_EXE, win_path(tool)], cwd=self.run_dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                self.wait_for(lambda: self.records(), "the plug-in to start")
                log = self.read_log(self.run_dir)
                tool_pid = logged_process_id(log)
                plugin_pid = int(self.records()[0]["pid"])
                self.assertEqual(reg("query", WER_KEY, "/v", "DumpType")[0], 0)
                for pid in (tool_pid, plugin_pid):
                    end_process(pid)
                first.wait(timeout=60)
            finally:
                if first.poll() is None:
                    first.kill()
        # The killed run left its setting behind, and its unfinished archive.
        self.assertEqual(reg("query", WER_KEY, "/v", "DumpType")[0], 0)
        output = os.path.join(self.run_dir, ROOT, "Output")
        left = set(os.listdir(output))
        os.remove(self.record)

        time.sleep(1.1)  # a new second, so the second archive has a name of its own
        result = run_tidewell(["-DIRECTCLOSE"], cwd=self.run_dir, exe=tool)
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(len(self.records()), 1)
        self.assertEqual(reg("query", WER_KEY)[0], 1)
        self.assertEqual(reg("query", "HKLM\\SOFTWARE\\QuillVaren\\Fernwatch\\PendingCrashDumps\\" + TOOL)[0], 1)
        zips = os.listdir(output)
        self.assertEqual(len(zips), 1)
        self.assertFalse(left & set(zips), "the first run's archive survived")
        log = self.read_log(self.run_dir)
        self.assertNotIn("[%04x:" % tool_pid, log)
        self.assertIn("RecoverWer() removed %s left by an interrupted run" % WER_KEY[5:], log)
        with self.archive() as z:
            self.assertIsNone(z.testzip())
            self.assertIn("tool/Log/notes.txt", z.namelist())


if __name__ == "__main__":
    unittest.main()
