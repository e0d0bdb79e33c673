"""A `tidewell-intake watch` process started by a test, its output lines collected as they come."""
import signal
import subprocess
import threading
import time

from intake_support import INTAKE


class WatchProcess:
    def __init__(self, folders, *store_args, settle="0.5"):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["/usr/bin/python3", INTAKE, "watch", *folders, *store_args, "--settle", settle],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_lines(self, count, timeout=60):
        """The first count lines; fails when they do not come in time."""
        deadline = time.time() + timeout
        with self.cond:
            while len(self.lines) < count:
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and len(self.lines) < count):
                    raise AssertionError("watch printed %d of %d lines (exit %s): %s\n%s" % (
                        len(self.lines), count, self.proc.poll(), self.lines, self.stderr_so_far()))
                self.cond.wait(min(left, 0.5))
            return list(self.lines[:count])

    def stderr_so_far(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read()

    def terminate(self, timeout=60):
        """SIGTERM by process ID; (exit code, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("watch did not stop within %d s of SIGTERM" % timeout)
        time.sleep(0.1)  # the reader thread takes the last lines
        return self.proc.returncode, self.proc.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
