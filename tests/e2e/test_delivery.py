"""Delivery of the result archive: a copy into a folder, an FTP upload to a real server on
127.0.0.1 (pyftpdlib, run by the test in a thread of its own) and the Explorer window.

Every run is a packed tool whose WREN.xml has no plug-ins and a Reporting section; every
run checks that the archive in Output is intact and that the FTP password is nowhere in
the log or on the console.
"""
import logging
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import zipfile

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

from harness import SOURCE_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell, win_path

PACKER = os.path.join(SOURCE_DIR, "tools", "packer", "tidewell-pack")
WORK = "QuillVaren WrenfieldSafeguard"
USER = "support"
PASSWORD = "Qx7-tidewell-S3cret"
FTP_FAILED = 0x80020000
ERROR_INTERNET_TIMEOUT = 12002
ERROR_INTERNET_EXTENDED_ERROR = 12003
ERROR_INTERNET_LOGIN_FAILURE = 12015
ERROR_INTERNET_CANNOT_CONNECT = 12029
ERROR_INTERNET_CONNECTION_ABORTED = 12030

logging.getLogger("pyftpdlib").setLevel(logging.WARNING)


def computer_name():
    """The name GetComputerNameW gives under Wine: the host name's first label, upper-cased."""
    return socket.gethostname().split(".")[0].upper()[:15]


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DroppingDTPHandler(DTPHandler):
    """Takes the first block of an upload, then closes the data connection and says so."""
    ac_in_buffer_size = 256

    def handle_read(self):
        super().handle_read()
        if self.tot_bytes_received and not self._closed:
            self._resp = ("426 Data connection closed; transfer aborted.", logging.info)
            self.close()

    handle_read_event = handle_read


class DropFirstDTPHandler(DroppingDTPHandler):
    """Drops the first upload's data connection like DroppingDTPHandler, then takes uploads whole."""
    dropped = 0

    def handle_read(self):
        if DropFirstDTPHandler.dropped and not self._closed:
            DTPHandler.handle_read(self)
            return
        super().handle_read()
        if self._closed:
            DropFirstDTPHandler.dropped += 1

    handle_read_event = handle_read


class LoopbackFtpServer:
    """pyftpdlib on 127.0.0.1 with one user, in a thread with its own I/O loop.

    silent: None, "after-greeting" (answers nothing at all) or "after-login" (logs the user
    in, then answers nothing). commands: every (command, argument) the server received.
    """

    def __init__(self, root, perm="elradfmw", dtp_handler=DTPHandler, silent=None, stor_answer=None):
        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, PASSWORD, root, perm=perm)
        self.commands = []
        commands = self.commands

        class Handler(FTPHandler):
            auth_failed_timeout = 0.2

            def pre_process_command(self, line, cmd, arg):
                commands.append((cmd, arg))
                if silent == "after-greeting" or (silent == "after-login" and self.authenticated):
                    return
                if cmd == "STOR" and stor_answer:
                    self.respond(stor_answer)
                    return
                super().pre_process_command(line, cmd, arg)

        Handler.authorizer = authorizer
        Handler.dtp_handler = dtp_handler
        self.server = FTPServer(("127.0.0.1", 0), Handler, ioloop=IOLoop())
        self.port = self.server.address[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            self.server.ioloop.loop(timeout=0.05, blocking=False)
        self.server.close_all()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)

    def made_folders(self):
        return [arg for cmd, arg in self.commands if cmd == "MKD"]


def reporting(drive=None, port=None, remote="", ip="127.0.0.1", password=PASSWORD):
    parts = ["<Reporting>"]
    if drive is not None:
        parts.append("<UploadToDrive>%s</UploadToDrive>" % drive)
    if port is not None:
        parts.append("<FTP><IP>%s</IP><Port>%d</Port><Username>%s</Username><Password>%s</Password>"
                     "<FTPRemotePath>%s</FTPRemotePath></FTP>" % (ip, port, USER, password, remote))
    parts.append("</Reporting>")
    return "".join(parts)


class Delivery:
    """What one run left: its exit code, console, log, the archive in Output and its name."""

    def __init__(self, result, log, archive_path, seconds):
        self.exit_code = result.exit_code
        self.output = result.output
        self.log = log
        self.archive_path = archive_path
        self.archive_name = os.path.basename(archive_path)
        self.delivery_name = computer_name() + "_" + self.archive_name
        self.seconds = seconds
        with open(archive_path, "rb") as f:
            self.archive = f.read()

    def __repr__(self):
        return "exit=0x%08X after %.1f s\n--- console\n%s\n--- log\n%s" % (
            self.exit_code or 0, self.seconds, self.output, self.log)


class DeliveryTestCase(TidewellTestCase):
    def deliver(self, reporting_xml, name="run", args=()):
        """Packs a tool with this Reporting section, runs it in its own folder (with args after
        -DIRECTCLOSE), checks what every run must leave whatever the ways did, and returns the
        Delivery."""
        app = os.path.join(self.scratch, name)
        payload = os.path.join(self.scratch, name + "-payload")
        os.makedirs(app)
        os.makedirs(payload)
        with open(os.path.join(payload, "WREN.xml"), "w") as f:
            f.write("<Config><Root>%s</Root><Plugins/><DumpLogFileName enable=\"true\"/>%s</Config>\n"
                    % (WORK, reporting_xml))
        tool = os.path.join(app, "Tidewell.exe")
        packed = subprocess.run(["/usr/bin/python3", PACKER, "--stub", TIDEWELL_EXE, "--payload", payload,
                                 "--output", tool], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                check=False)
        self.assertEqual(packed.returncode, 0, packed.stderr)

        started = time.monotonic()
        result = run_tidewell(["-DIRECTCLOSE", *args], cwd=app, exe=tool)
        seconds = time.monotonic() - started
        log = self.read_log(app)
        output = os.path.join(self.work_folder(app), "Output")
        archives = os.listdir(output)
        self.assertEqual(len(archives), 1, archives)
        run = Delivery(result, log, os.path.join(output, archives[0]), seconds)

        # Result.txt is written once every way is done: a failed copy or upload reads as a failure.
        with open(os.path.join(app, "Result.txt"), "rb") as f:
            value = f.read().decode("utf-16").rsplit("OutputResultValue=", 1)[1]
        self.assertEqual(value, "-1\n" if result.exit_code & 0x80000000 else "0\n", result)

        # The archive stays whole in Output, whatever happened to the ways.
        with zipfile.ZipFile(run.archive_path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["___GeneratedbyWREN___", "Tidewell.log", "manifest.json"])
        self.assertIn("Packing files...\n\nResult archive: %s\n" % win_path(run.archive_path), run.output, run)
        # The password this run was configured with, and the usual one, appear nowhere.
        for password in {PASSWORD, *re.findall(r"<Password>(.*?)</Password>", reporting_xml)}:
            self.assertNotIn(password, run.log)
            self.assertNotIn(password, run.output)
            with zipfile.ZipFile(run.archive_path) as z:
                self.assertNotIn(password.encode(), z.read("Tidewell.log"))
        return run

    def missing_drive(self):
        """A drive letter Wine does not map."""
        used = set(os.listdir(os.path.join(os.environ["WINEPREFIX"], "dosdevices")))
        return next(d for d in "qrstuvwxy" if d + ":" not in used)

    def assert_copied(self, run, folder):
        """The copy holds the archive's bytes under the delivery name; the configured folder
        is lower-cased when the configuration is read."""
        path = os.path.join(folder, run.delivery_name)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), run.archive, path)
        self.assertIn("Copied the result to %s\\%s\n" % (win_path(folder).lower(), run.delivery_name), run.output)

    def assert_explorer_shown(self, run, destination):
        self.assertIn('UploadResult show "C:\\windows\\EXPLORER.EXE" /N,/select,"%s"' % destination, run.log)
        self.assertIn("Showing %s in Explorer.\n" % destination, run.output)
        self.assertNotIn("Error", "\n".join(l for l in run.log.splitlines() if " show " in l))


class FtpUploadTest(DeliveryTestCase):
    def test_archive_arrives_byte_for_byte_under_a_remote_path_made_folder_by_folder(self):
        # (remote path, folders there before, folders the server is asked to make, remote file)
        cases = [
            # "reports" exists: the server answers 550 and the walk goes on.
            ("/reports/tidewell/eu", ["reports"], ["/reports", "/reports/tidewell", "/reports/tidewell/eu"],
             "/reports/tidewell/eu/{name}"),
            # A trailing "/" gets no second one; the last step meets the folder it just made.
            ("in/tidewell/", [], ["in", "in/tidewell", "in/tidewell/"], "in/tidewell/{name}"),
            # No remote folder: the file goes into the login folder, nothing to make.
            ("", [], [], "{name}"),
        ]
        for number, (remote, existing, made, remote_file) in enumerate(cases):
            with self.subTest(remote=remote):
                root = os.path.join(self.scratch, "ftproot%d" % number)
                for folder in existing:
                    os.makedirs(os.path.join(root, folder))
                os.makedirs(root, exist_ok=True)
                dest = os.path.join(self.scratch, "share%d" % number)
                with LoopbackFtpServer(root) as server:
                    run = self.deliver(reporting(drive=win_path(dest), port=server.port, remote=remote),
                                       "run%d" % number)
                self.assertEqual(run.exit_code, 0, run)
                remote_file = remote_file.format(name=run.delivery_name)
                self.assertEqual(server.made_folders(), made)
                local = os.path.join(root, *[p for p in remote_file.split("/") if p])
                with open(local, "rb") as f:
                    self.assertEqual(f.read(), run.archive)

                self.assert_in_order(run.output, ["FTP target ftp://127.0.0.1:%d reachable.\n" % server.port,
                                                  "Packing files...", "Sending files via FTP...\n\n"])
                # Sent under a temporary name, renamed once whole.
                self.assertIn(("STOR", remote_file + ".part"), server.commands)
                self.assertIn(("RNTO", remote_file), server.commands)
                self.assertNotIn("retrying", run.output)
                self.assertIn("Uploaded the result to ftp://127.0.0.1:%d/%s\n" % (server.port, remote_file.lstrip("/")),
                              run.output)
                self.assertIn("WrapperAPP::FtpUpload() Report result to ftp://127.0.0.1:%d[" % server.port, run.log)
                self.assertIn("WrapperAPP::FtpUpload() No proxy for ftp://127.0.0.1: direct connection", run.log)
                self.assertNotIn("FtpCreateDirectoryW failed", run.log)
                self.assertNotIn("InternetGetLastResponseInfo", run.log)
                self.assert_copied(run, dest)
                self.assert_explorer_shown(run, win_path(dest).lower() + "\\" + run.delivery_name)

    def test_ftp_failures_give_the_ftp_code_while_the_copy_still_works(self):
        # (name, server settings, run settings, log lines expected, the early check's error
        # (0: reachable), attempts made: transient failures are tried three times)
        closed = unused_port()
        cases = [
            ("wrong-password", {}, {"password": "not-the-password"},
             ["InternetConnect failed %d" % ERROR_INTERNET_LOGIN_FAILURE, "Server's last answer: 530"],
             ERROR_INTERNET_LOGIN_FAILURE, 1),
            ("closed-port", {}, {"port": closed},
             ["InternetConnect failed %d" % ERROR_INTERNET_CANNOT_CONNECT], ERROR_INTERNET_CANNOT_CONNECT, 3),
            ("refused-upload", {"perm": "elr"}, {},
             ["FtpPutFile in/{name}.part failed %d" % ERROR_INTERNET_EXTENDED_ERROR, "Server's last answer: 550"],
             0, 1),
            # Wine's FtpPutFileW fails without an error code after an answer this long: still a failure.
            ("long-refusal", {"stor_answer": "552 quota reached " + "x" * 5000}, {},
             ["FtpPutFile in/{name}.part failed %d" % ERROR_INTERNET_EXTENDED_ERROR, "Server's last answer: 552"],
             0, 1),
            ("dropped-data", {"dtp_handler": DroppingDTPHandler}, {},
             ["FtpPutFile in/{name}.part failed %d" % ERROR_INTERNET_CONNECTION_ABORTED], 0, 3),
        ]
        for name, server_settings, run_settings, expected, check_error, attempts in cases:
            with self.subTest(name):
                root = os.path.join(self.scratch, name + "-root")
                os.makedirs(root)
                dest = os.path.join(self.scratch, name + "-share")
                os.makedirs(dest)
                with LoopbackFtpServer(root, **server_settings) as server:
                    settings = {"port": server.port, "remote": "in"}
                    settings.update(run_settings)
                    # A trailing backslash on the copy folder gets no second one.
                    run = self.deliver(reporting(drive=win_path(dest) + "\\", **settings), name)
                self.assertEqual(run.exit_code, FTP_FAILED, run)
                for line in expected:
                    self.assertIn("WrapperAPP::FtpUpload() " + line.format(name=run.delivery_name), run.log)
                target = "ftp://127.0.0.1:%d" % settings["port"]
                if check_error:
                    check = ("FTP target %s not reachable now (error %d): the result stays in %s and the upload is "
                             "tried at the end.\n" % (target, check_error, win_path(os.path.dirname(run.archive_path))))
                else:
                    check = "FTP target %s reachable.\n" % target
                self.assert_in_order(run.output, [check, "Packing files...", "FTP upload failed: "])
                # The server's own refusal names the cause on the console; a lost connection has none.
                answer = [line.split(": ", 1)[1] for line in expected if line.startswith("Server's last answer")]
                if answer:
                    self.assertRegex(run.output, r'FTP upload failed: .* \(error %d; the server said "%s[^"\n]+"\)\.\n'
                                     % (int(expected[0].split()[-1]), answer[0]))
                else:
                    self.assertNotIn("the server said", run.output)
                self.assertEqual(run.output.count(", retrying in 10 s (attempt "), attempts - 1, run)
                if attempts > 1:
                    self.assertIn("FTP upload failed (error %d), retrying in 10 s (attempt 3 of 3).\n"
                                  % int(expected[0].split()[-1]), run.output)
                self.assertNotIn("Uploaded the result", run.output)
                # Nothing under the final name, and no part file left where the server allows removing it.
                self.assertFalse(os.path.exists(os.path.join(root, "in", run.delivery_name)))
                if server_settings.get("perm") != "elr":
                    self.assertFalse(os.path.exists(os.path.join(root, "in", run.delivery_name + ".part")))
                self.assert_copied(run, dest)
                self.assertNotIn("\\\\" + run.delivery_name, run.log)

    def test_an_upload_dropped_once_arrives_whole_on_the_second_attempt(self):
        root = os.path.join(self.scratch, "root")
        os.makedirs(root)
        DropFirstDTPHandler.dropped = 0
        with LoopbackFtpServer(root, dtp_handler=DropFirstDTPHandler) as server:
            run = self.deliver(reporting(port=server.port, remote="in"), "dropped-once")
        self.assertEqual(run.exit_code, 0, run)
        self.assertEqual(DropFirstDTPHandler.dropped, 1)
        self.assert_in_order(run.output, [
            "FTP upload failed (error %d), retrying in 10 s (attempt 2 of 3).\n" % ERROR_INTERNET_CONNECTION_ABORTED,
            "Uploaded the result to ftp://127.0.0.1:%d/in/%s\n" % (server.port, run.delivery_name)])
        self.assertEqual(os.listdir(os.path.join(root, "in")), [run.delivery_name])
        with open(os.path.join(root, "in", run.delivery_name), "rb") as f:
            self.assertEqual(f.read(), run.archive)

    def test_a_server_that_stops_answering_ends_the_upload_not_the_run(self):
        # Both stalls run side by side: each waits on WinINet's time-outs.
        runs = {}
        servers = {}
        roots = {}

        def one(kind):
            roots[kind] = os.path.join(self.scratch, kind + "-root")
            os.makedirs(roots[kind])
            with LoopbackFtpServer(roots[kind], silent=kind) as server:
                servers[kind] = server
                runs[kind] = self.deliver(reporting(drive=win_path(os.path.join(self.scratch, kind + "-share")),
                                                    port=server.port, remote="in"), kind)

        threads = [threading.Thread(target=lambda k=k: self._record(one, k)) for k in ("after-greeting", "after-login")]
        self.failures_in_threads = []
        for t in threads:
            t.start()
        for t in threads:
            t.join(400)
        self.assertEqual(self.failures_in_threads, [])
        for kind, run in runs.items():
            with self.subTest(kind):
                self.assertEqual(run.exit_code, FTP_FAILED, run)
                self.assert_copied(run, os.path.join(self.scratch, kind + "-share"))
                print("%s: %.1f s" % (kind, run.seconds))
        greeting, login = runs["after-greeting"], runs["after-login"]
        self.assertIn("WrapperAPP::FtpUpload() InternetConnect failed %d" % ERROR_INTERNET_TIMEOUT, greeting.log)
        self.assertIn("WrapperAPP::FtpUpload() Server's last answer: 220 ", greeting.log)
        # The early check, then three attempts 10 s apart, each ended by a time-out.
        self.assertEqual(greeting.output.count(", retrying in 10 s"), 2, greeting)
        self.assertLess(greeting.seconds, 200, greeting)
        # Logged in: the folder and then the upload each wait for their own time-out.
        self.assertIn(("PASS", PASSWORD), servers["after-login"].commands)
        self.assertIn("FtpCreateDirectoryW failed %d" % ERROR_INTERNET_TIMEOUT, login.log)
        self.assertIn("WrapperAPP::FtpUpload() FtpPutFile in/%s.part failed %d" % (login.delivery_name, ERROR_INTERNET_TIMEOUT),
                      login.log)
        self.assertIn("FTP: cannot create the remote folder in; uploading anyway.\n", login.output)
        # Two attempts: a third would start more than 120 s after the first.
        self.assertEqual(login.output.count(", retrying in 10 s"), 1, login)
        self.assertLess(login.seconds, 260, login)

    def _record(self, function, *args):
        try:
            function(*args)
        except BaseException as e:  # reported by the main thread
            self.failures_in_threads.append("%s: %r" % (args, e))


class CopyTest(DeliveryTestCase):
    def test_copy_destinations(self):
        # The copy folder is lower-cased when the configuration is read.
        with self.subTest("missing folders are made"):
            dest = os.path.join(self.scratch, "share", "new", "deeper")
            run = self.deliver(reporting(drive=win_path(dest)), "made")
            self.assertEqual(run.exit_code, 0, run)
            self.assert_copied(run, dest)
            self.assertIn("UploadResult Report through FTP disabled", run.log)
            self.assertIn("FTP upload: disabled.\n", run.output)
            self.assert_explorer_shown(run, win_path(dest).lower() + "\\" + run.delivery_name)

        with self.subTest("missing drive"):
            drive = self.missing_drive()
            run = self.deliver(reporting(drive="%s:\\Reports" % drive.upper()), "nodrive")
            self.assertEqual(run.exit_code, 0x80030003, run)
            self.assertIn("UploadResult Cannot find path %s:\\reports[" % drive, run.log)
            self.assertIn("Copy failed: cannot find the folder %s:\\reports.\n" % drive, run.output)
            # No copy, nothing to show.
            self.assertNotIn("UploadResult show", run.log)
            self.assertNotIn("Explorer", run.output)

        with self.subTest("the program's own folder"):
            app = os.path.join(self.scratch, "own")
            run = self.deliver(reporting(drive=win_path(app).upper()), "own")
            self.assertEqual(run.exit_code, 0, run)
            self.assert_copied(run, app)
            self.assertIn("UploadResult wsRemoteFilePathFullFolder == wsModuleFolder == %s[" % win_path(app).lower(),
                          run.log)
            self.assertNotIn("UploadResult show", run.log)
            self.assertNotIn("Explorer", run.output)

        with self.subTest("no way configured"):
            run = self.deliver(reporting(), "none")
            self.assertEqual(run.exit_code, 0, run)
            self.assertIn("UploadResult Report through network drive disabled", run.log)
            self.assertIn("UploadResult Report through FTP disabled", run.log)
            self.assertIn("Copy to a folder: disabled.\n\nFTP upload: disabled.\n", run.output)
            self.assertNotIn("UploadResult show", run.log)

    def test_both_ways_failing_give_the_copy_code(self):
        drive = self.missing_drive()
        run = self.deliver(reporting(drive="%s:\\reports" % drive, port=unused_port()))
        self.assertEqual(run.exit_code, 0x80030003, run)
        self.assertIn("UploadResult Cannot find path %s:\\reports[" % drive, run.log)
        self.assertIn("WrapperAPP::FtpUpload() InternetConnect failed %d" % ERROR_INTERNET_CANNOT_CONNECT, run.log)

    def test_full_and_read_only_destinations(self):
        # (name, mount options, the system error the copy ends with under Wine)
        cases = [("full", "size=64k", 112),        # ERROR_DISK_FULL
                 ("read-only", "size=64k,ro", 5)]  # ERROR_ACCESS_DENIED
        for name, options, error in cases:
            with self.subTest(name):
                mount_point = os.path.join(self.scratch, name + "-fs")
                os.makedirs(mount_point)
                mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tidewell-test", mount_point],
                                         capture_output=True, text=True, check=False)
                if mounted.returncode != 0:
                    self.skipTest("cannot mount a small file system here: %s" % mounted.stderr.strip())
                try:
                    if name == "full":
                        fd = os.open(os.path.join(mount_point, "filler"), os.O_WRONLY | os.O_CREAT)
                        try:
                            while os.write(fd, b"\0" * 4096):
                                pass
                        except OSError:  # no space left: the file system is full
                            pass
                        finally:
                            os.close(fd)
                    run = self.deliver(reporting(drive=win_path(mount_point)), name)
                    left = os.listdir(mount_point)
                finally:
                    subprocess.run(["umount", "-l", mount_point], check=False)
                self.assertEqual(run.exit_code, 0x80030000 | error, run)
                # An incomplete copy never stays behind under the delivery name.
                self.assertNotIn(run.delivery_name, left)
                self.assertIn("UploadResult Error %d copy %s\\Output\\%s to %s\\%s[" % (
                    error, WORK, run.archive_name, win_path(mount_point).lower(), run.delivery_name), run.log)
                self.assertIn("Copy to %s\\%s failed (error %d).\n" % (
                    win_path(mount_point).lower(), run.delivery_name, error), run.output)


if __name__ == "__main__":
    unittest.main()
