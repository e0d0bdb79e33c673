"""Runs the real Tidewell.exe (and other programs of ours) under wine64 for end-to-end tests.

Paths come from the environment that ctest sets (tests/CMakeLists.txt); run a test by hand with
    ctest --test-dir build/x86_64 -R e2e_NAME --output-on-failure
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ.get("TIDEWELL_BIN_DIR", "")
BUILD_DIR = os.environ.get("TIDEWELL_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("TIDEWELL_SOURCE_DIR", "")
WINE_RUN = os.environ.get("WINE_RUN", "")
TIDEWELL_EXE = os.path.join(BIN_DIR, "Tidewell.exe")
RUNEXIT_EXE = os.path.join(BIN_DIR, "RunExit.exe")

EXIT_RE = re.compile(r"EXITCODE=0x([0-9A-Fa-f]{8})\s*$")


def win_path(linux_path):
    """The Z: drive form under which Wine sees a Linux path."""
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


class RunResult:
    def __init__(self, exit_code, output):
        self.exit_code = exit_code  # the whole 32-bit Windows exit code, or None
        self.output = output        # console text with CR LF turned into LF

    def __repr__(self):
        code = "None" if self.exit_code is None else "0x%08X" % self.exit_code
        return "RunResult(exit=%s)\n%s" % (code, self.output)


def command_line(program, args):
    """The Windows command line a user would type: arguments are taken verbatim."""
    quoted = '"%s"' % program if " " in program else program
    return " ".join([quoted, *args])


def run_windows(program, args=(), cwd=None, timeout=300, env=None, cmdline=None):
    """Runs a Windows program under wine64 and returns its whole exit code and console text.

    The arguments reach the program verbatim, quotes included (see command_line); cmdline, when
    given, is the whole command line instead, program included, exactly as typed.
    Output goes through a file, never a pipe: Wine's helper processes would hold a pipe open.
    """
    cwd = cwd or os.getcwd()
    with tempfile.TemporaryFile(mode="w+b") as out:
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        full_env["RUNEXIT_CMDLINE"] = cmdline if cmdline is not None else command_line(program, args)
        subprocess.run([WINE_RUN, RUNEXIT_EXE, program], cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=out, stderr=subprocess.STDOUT, timeout=timeout, env=full_env, check=False)
        out.seek(0)
        text = out.read().decode("latin-1").replace("\r\n", "\n")
    code = None
    lines = text.rstrip("\n").split("\n")
    if lines and EXIT_RE.search(lines[-1]):
        code = int(EXIT_RE.search(lines[-1]).group(1), 16)
        text = "\n".join(lines[:-1]).rstrip("\n") + "\n"
    return RunResult(code, text)


def reg(*args):
    """Runs Wine's reg.exe with the arguments; returns (status, output): 0 success, 1 failure.

    The output goes through a temporary file, never a pipe (see run_windows)."""
    with tempfile.TemporaryFile(mode="w+b") as out:
        status = subprocess.run([WINE_RUN, "reg", *args], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, check=False).returncode
        out.seek(0)
        return status, out.read().decode("latin-1")


def logged_process_id(log):
    """The tool's process ID from the first line of its log (the prefix names it in hexadecimal)."""
    return int(re.search(r"^\[([0-9a-f]{4,8}):", log, re.M).group(1), 16)


def end_process(pid):
    """Ends a Windows process of the prefix at once, as a power cut or the task manager would."""
    subprocess.run([WINE_RUN, "taskkill", "/F", "/PID", str(pid)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def read_records(path, prefix, rest=None):
    """The "key=value|key=value" lines of a stand-in's record file that begin with prefix, as
    dicts. The field named rest takes the rest of the line, "|" included (a command line)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").splitlines()
    records = []
    for line in lines:
        if not line.startswith(prefix):
            continue
        fields = line.split("|")
        record = {}
        for i, field in enumerate(fields):
            key, sep, value = field.partition("=")
            if not sep:  # a tag such as "scanner"
                continue
            if key == rest:
                record[key] = "|".join([value] + fields[i + 1:])
                break
            record[key] = value
        records.append(record)
    return records


def run_tidewell(args=(), cwd=None, exe=None, timeout=300):
    """Runs Tidewell.exe (or a packed copy of it) with the given arguments in cwd."""
    exe = exe or TIDEWELL_EXE
    return run_windows(win_path(exe), args, cwd=cwd, timeout=timeout)


class TidewellTestCase(unittest.TestCase):
    """Gives each test a fresh scratch folder under the build tree (Wine sees it as Z:)."""

    def setUp(self):
        root = os.path.join(BUILD_DIR or tempfile.gettempdir(), "e2e-scratch")
        os.makedirs(root, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=root)

    def tearDown(self):
        if not getattr(self, "_outcome", None) or self._test_passed():
            shutil.rmtree(self.scratch, ignore_errors=True)

    def _test_passed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return True
        failures = [t for t, _ in getattr(result, "failures", []) + getattr(result, "errors", [])]
        return self not in failures

    def work_folder(self, cwd=None):
        return os.path.join(cwd or self.scratch, "QuillVaren WrenfieldSafeguard")

    def assert_in_order(self, text, lines):
        """Each line occurs in text after the one before it."""
        at = 0
        for line in lines:
            found = text.find(line, at)
            self.assertGreaterEqual(found, 0, "%r missing after position %d in:\n%s" % (line, at, text))
            at = found + len(line)

    def read_log(self, cwd=None):
        path = os.path.join(self.work_folder(cwd), "Tidewell.log")
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
