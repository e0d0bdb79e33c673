"""manifest.json, the archive's last entry: every other entry listed once with the size and
SHA-256 of its bytes, and one record per plug-in in run order: what ran, how it ended, what it
collected, and why the others did not run.
"""
import hashlib
import json
import os
import re
import unittest
import zipfile

from harness import TidewellTestCase, run_tidewell
from payloads import Payload, collect, plugin

TOOL = "SupportTool.exe"
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class ManifestTest(TidewellTestCase):
    def test_the_manifest_lists_every_entry_and_every_step(self):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("Tool")
        payload.file("Tool/a.log", "first\r\n")
        payload.file("Tool/b.log", "second log\r\n" * 100)
        payload.file("Updater/readme.txt", "no updater here\r\n")
        payload.allow_missing = True  # the updater is missing on purpose: a critical stop
        payload.config([
            plugin("Crash", 1, "Tool.exe", "Tool", options="--crash"),
            plugin("Tool", 2, "Tool.exe", "Tool", options="--exit=3", collect_log=collect("log", ["*.log"])),
            plugin("Off", 3, "Tool.exe", "Tool", enable=False),
            plugin("Elsewhere", 4, "Tool.exe", "Tool", platform="AI64"),
            plugin("Updater", 5, "WrenUpdate.exe", "Updater", method="Updater",
                   collect_log=collect("log", ["*.txt"])),
            plugin("Later", 6, "Tool.exe", "Tool"),
        ])
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, TOOL)))
        self.assertEqual(result.exit_code, 0x80060002, result)

        output = os.path.join(self.work_folder(run_dir), "Output")
        (archive,) = os.listdir(output)
        with zipfile.ZipFile(os.path.join(output, archive)) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            self.assertEqual(names[-1], "manifest.json")
            manifest = json.loads(z.read("manifest.json").decode("utf-8"))
            # Every other entry exactly once, with the size and hash of its bytes in the zip.
            self.assertEqual([f["path"] for f in manifest["files"]], names[:-1])
            for listed in manifest["files"]:
                data = z.read(listed["path"])
                self.assertEqual(listed["size"], len(data), listed["path"])
                self.assertEqual(listed["sha256"], hashlib.sha256(data).hexdigest(), listed["path"])
                self.assertRegex(listed["modified"], ISO)

        self.assertEqual(manifest["format"], "tidewell-manifest/1")
        self.assertRegex(manifest["tool"]["version"], r"^\d+\.\d+\.\d+\.\d+$")
        self.assertEqual(manifest["session"], archive[:-len(".zip")])
        self.assertTrue(manifest["session"].endswith("_" + manifest["machineGuid"]))
        self.assertEqual(manifest["computer"], "VM")
        self.assertEqual(manifest["result"], "0x80060002")
        self.assertRegex(manifest["started"], ISO)
        self.assertLessEqual(manifest["started"], manifest["finished"])

        steps = {s["name"]: s for s in manifest["steps"]}
        self.assertEqual([s["name"] for s in manifest["steps"]],
                         ["crash", "tool", "off", "elsewhere", "updater", "later"])
        crash = steps["crash"]
        self.assertEqual((crash["ran"], crash["exitCode"], crash["result"]), (True, 0xC0000005, "0x80040005"))
        tool = steps["tool"]
        self.assertEqual((tool["ran"], tool["exitCode"], tool["result"], tool["timedOut"]),
                         (True, 3, "0x80040003", False))
        self.assertEqual(tool["collected"], {"files": 2, "bytes": len("first\r\n") + len("second log\r\n") * 100,
                                             "failed": 0})
        self.assertLessEqual(tool["started"], tool["finished"])
        for name, reason in (("off", "disabled"), ("elsewhere", "platform"), ("later", "critical stop")):
            self.assertEqual((steps[name]["ran"], steps[name]["skipped"]), (False, reason), name)
            self.assertIsNone(steps[name]["exitCode"])
            self.assertIsNone(steps[name]["started"])
        updater = steps["updater"]
        self.assertEqual((updater["ran"], updater["exitCode"], updater["result"]), (True, None, "0x80060002"))
        self.assertEqual(updater["collected"]["files"], 1)
        self.assertEqual(updater["method"], "updater")


if __name__ == "__main__":
    unittest.main()
