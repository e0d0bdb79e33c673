"""An archive whose closing fails (no room for the central directory) makes the run a failure,
and Result.txt, written after the close, says so.

The "disk" fills at the exact byte: the tool runs with a file-size limit (RLIMIT_FSIZE, with
SIGXFSZ ignored so a write beyond it fails instead of ending the process) set just above where
the central directory starts. A first run without the limit shows where that is. The payload
holds one incompressible file, collected by a plug-in that starts no program, so the archive is
the largest file the run writes and only its central directory crosses the limit.
"""
import os
import resource
import signal
import struct
import subprocess
import tempfile
import unittest

from harness import EXIT_RE, RUNEXIT_EXE, TIDEWELL_EXE, WINE_RUN, TidewellTestCase, command_line, reg, win_path
from payloads import Payload, collect, plugin

TOOL = "SupportTool.exe"
ARCHIVE_FAILED = 0x80030000


def central_directory_offset(path):
    """Where the zip's central directory begins (from its end record, the last 22 bytes)."""
    with open(path, "rb") as f:
        f.seek(-22, os.SEEK_END)
        end = f.read(22)
    assert end[:4] == b"PK\x05\x06", "no end record without a comment"
    return struct.unpack("<I", end[16:20])[0]


class ArchiveCloseTest(TidewellTestCase):
    def run_limited(self, tool, run_dir, limit=None):
        """Runs the tool like harness.run_tidewell; with limit, no file it writes may grow past it."""
        def restrict():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        env = dict(os.environ, RUNEXIT_CMDLINE=command_line(win_path(tool), ["-DIRECTCLOSE"]))
        with tempfile.TemporaryFile() as out:
            subprocess.run([WINE_RUN, RUNEXIT_EXE, win_path(tool)], cwd=run_dir, env=env, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, preexec_fn=restrict if limit else None,
                           timeout=300, check=False)
            out.seek(0)
            text = out.read().decode("latin-1").replace("\r\n", "\n")
        match = EXIT_RE.search(text.rstrip("\n").split("\n")[-1])
        return (int(match.group(1), 16) if match else None), text

    def result_file(self, run_dir):
        with open(os.path.join(run_dir, "Result.txt"), "rb") as f:
            return f.read().decode("utf-16")

    def archive(self, run_dir):
        output = os.path.join(self.work_folder(run_dir), "Output")
        (name,) = os.listdir(output)
        return os.path.join(output, name)

    def test_a_failed_close_is_a_failure_in_the_exit_code_and_in_result_txt(self):
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.file("Data/big.bin", os.urandom(1536 * 1024))
        payload.config([plugin("Data", 1, "None", "Data", method="reboot", collect_log=collect("log", ["big.bin"]))])
        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        tool = payload.pack(os.path.join(run_dir, TOOL))
        # The Wine server must already run without the limit: it writes the registry files.
        reg("query", "HKLM\\Software")

        code, output = self.run_limited(tool, run_dir)
        self.assertEqual(code, 0, output)
        self.assertIn("OutputResultValue=0", self.result_file(run_dir))
        start = central_directory_offset(self.archive(run_dir))
        self.assertGreater(start, os.path.getsize(tool) - os.path.getsize(TIDEWELL_EXE) + 1024)

        # The same run again in the same folder: everything up to the central directory fits.
        os.remove(os.path.join(run_dir, "Result.txt"))
        code, output = self.run_limited(tool, run_dir, limit=start + 100)
        self.assertEqual(code, ARCHIVE_FAILED, output)
        self.assertIn("Result 0x80030000", output)
        log = self.read_log(run_dir)
        self.assertRegex(log, r"Error -?\d+ closing archive ")
        self.assertNotIn("FWZipAdd() failed", log)
        self.assertIn("OutputResultValue=-1", self.result_file(run_dir))


if __name__ == "__main__":
    unittest.main()
