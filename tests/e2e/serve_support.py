"""A `tidewell-intake serve` process started by a test on a free port, stopped by process ID,
and archives with steps of every outcome and hostile text for its pages."""
import base64
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

from intake_support import INTAKE, MACHINE, manifest_for, step, write_archive

START_TIMEOUT = 30
HOSTILE_SCRIPT = "<script>document.title='pwned'</script>"
HOSTILE_IMG = '"><img src=x onerror="document.title=\'pwned\'">'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServeProcess:
    def __init__(self, folder, *args, host="127.0.0.1"):
        self.port = free_port()
        self.host = host
        self.log = open(os.path.join(folder, "serve-%d.log" % self.port), "w+")
        self.proc = subprocess.Popen(["/usr/bin/python3", INTAKE, "serve", *args, "--bind", "%s:%d" % (host, self.port)],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("serve ended at its start (exit %s): %s" % (self.proc.returncode, self.output()))
            try:
                with socket.create_connection((host, self.port), timeout=1):
                    break
            except OSError:
                if time.time() > deadline:
                    self.stop()
                    raise AssertionError("serve did not answer within %d s: %s" % (START_TIMEOUT, self.output()))
                time.sleep(0.1)

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def get(self, path, login=None):
        """(status, headers, body as text or bytes) of a GET."""
        request = urllib.request.Request(self.url + path)
        if login:
            request.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % login).encode()).decode())
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                status, headers, body = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, body = e.code, e.headers, e.read()
        if (headers.get("Content-Type") or "").startswith("text/"):
            body = body.decode("utf-8")
        return status, headers, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


OUTCOME_STEPS = [
    step("updater", 1, files=2, size=100),
    step("scanner", 2, exit_code=0xC0000005, result="0x80040005", started="2026-12-16T16:17:25.600Z",
         finished="2026-12-16T16:17:26.000Z"),
    step("slow", 3, exit_code=0x102, result="0x80040102", timed_out=True, started="2026-12-16T16:17:26.100Z",
         finished="2026-12-16T16:17:29.000Z"),
    step("quickclean", 4, ran=False, skipped="disabled"),
    step("checker", 5, exit_code=2, result="0x80040002", started="2026-12-16T16:17:29.100Z",
         finished="2026-12-16T16:17:30.000Z"),
]
OUTCOMES = {"updater": "ran", "scanner": "crashed", "slow": "timed out", "quickclean": "skipped", "checker": "failed"}


def hostile_archive(path, session):
    """An archive whose computer name, log lines and entry names carry markup and script."""
    log = ("line one\r\n" + HOSTILE_SCRIPT + "\r\n" + HOSTILE_IMG + "\r\nneedle-in-the-log here\r\n").encode()
    entries = [
        ("updater/Log/<b>bold</b>.log", log),
        ("updater/Sample/../../evil\".bin", bytes(range(256))),
        ("Tidewell.log", b"Session ID:" + session.encode() + b"\r\n"),
    ]
    manifest = manifest_for(entries, session=session, machine=MACHINE, steps=OUTCOME_STEPS)
    manifest["steps"][0]["leftOut"] = [{"collection": "Log", "limit": "maxFiles=5", "files": 3, "bytes": 3000,
                                        "names": ["updater/Log/<i>old</i>.log", "updater/Log/b.log"],
                                        "namesOmitted": 1}]
    manifest["computer"] = HOSTILE_SCRIPT
    manifest["tool"]["version"] = HOSTILE_IMG
    return write_archive(path, entries, manifest)
