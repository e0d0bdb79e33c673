"""HTTPS delivery of the result archive: one PUT to a real nginx (WebDAV, TLS with a certificate
made here by openssl) on 127.0.0.1, directly or through a real tinyproxy, both started by the
tests with their own configuration files and stopped by process ID.

Runs are packed and checked by test_delivery's DeliveryTestCase (archive intact, FTP password
nowhere); every run here also checks that the HTTPS password and token are nowhere in the log,
on the console or in the archive's Tidewell.log.
"""
import contextlib
import hashlib
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from harness import SOURCE_DIR, TIDEWELL_EXE, reg
from test_delivery import PACKER, USER, DeliveryTestCase, unused_port

HTTPS_PASSWORD = "Hv9-intake-P4ss"
TOKEN = "tok-7f3a9c-intake-B34rer"
HTTPS_FAILED = 0x80090000
ERROR_PIN_MISMATCH = 12169
ERROR_INTERNET_CANNOT_CONNECT = 12029
SECRETS = (HTTPS_PASSWORD, TOKEN)
INTAKE = os.path.join(SOURCE_DIR, "tools", "intake", "tidewell-intake")


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing listens on 127.0.0.1:%d" % port)


def stop(process):
    """Ends a server we started, by its process ID."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(10)


CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


@contextlib.contextmanager
def system_proxy(proxy):
    """The user's static proxy setting, in the one value Wine's WinHTTP reads
    (DefaultConnectionSettings: version, counter 0, flags 2 = proxy, then proxy, bypass and script
    texts with their lengths); removed again afterwards."""
    blob = struct.pack("<III", 0x46, 0, 2)
    for text in (proxy.encode("ascii"), b"", b""):
        blob += struct.pack("<I", len(text)) + text
    blob += bytes(32)
    status, output = reg("add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                         blob.hex(), "/f")
    if status != 0:
        raise AssertionError("cannot set the system proxy: " + output)
    try:
        yield
    finally:
        reg("delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f")


class ServerProcess:
    """A server program started with self.command(), listening on self.port, stopped by its
    process ID; its folder self.dir goes with it."""

    def __enter__(self):
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        return self

    def __exit__(self, *exc):
        stop(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class Certificate:
    """A self-signed certificate for 127.0.0.1 and its pin (SHA-256 of the DER form)."""

    def __init__(self, folder, name="server"):
        self.cert = os.path.join(folder, name + ".crt")
        self.key = os.path.join(folder, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.pin = hashlib.sha256(der).hexdigest()


class Nginx(ServerProcess):
    """nginx taking PUT uploads at /upload/ into self.uploads, configured by the server block that
    `tidewell-intake server-config` prints (Basic login from an htpasswd file, or a bearer token),
    and beside it a second server on fail_port that answers 500 to everything."""

    def __init__(self, certificate, token=None):
        self.dir = tempfile.mkdtemp(prefix="tidewell-nginx-")
        os.chmod(self.dir, 0o755)  # the workers run as nobody
        self.uploads = os.path.join(self.dir, "inbox")
        for folder in (self.uploads, self.uploads + ".partial"):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        self.port = unused_port()
        self.fail_port = unused_port()
        htpasswd = os.path.join(self.dir, "htpasswd")
        hashed = subprocess.run(["openssl", "passwd", "-apr1", HTTPS_PASSWORD], check=True, capture_output=True,
                                text=True).stdout.strip()
        with open(htpasswd, "w") as f:
            f.write("%s:%s\n" % (USER, hashed))
        os.chmod(htpasswd, 0o644)
        login = ["--token", token] if token else ["--user", USER, "--htpasswd", htpasswd]
        printed = subprocess.run(["/usr/bin/python3", INTAKE, "server-config", "--folder", self.uploads, "--cert",
                                  certificate.cert, "--key", certificate.key, "--port", str(self.port), "--address",
                                  "127.0.0.1", *login], check=True, capture_output=True, text=True).stdout
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("""daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
worker_processes 1;
events {{ worker_connections 64; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/body; fastcgi_temp_path {d}/body; uwsgi_temp_path {d}/body; scgi_temp_path {d}/body;
{printed}
    server {{
        listen 127.0.0.1:{fail_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ return 500; }}
    }}
}}
""".format(d=self.dir, printed=printed, fail_port=self.fail_port, cert=certificate.cert, key=certificate.key))

    def command(self):
        return ["nginx", "-c", self.conf, "-p", self.dir]

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read().decode("latin-1")

    def requests(self):
        """(method, path, status) of each request in the access log."""
        rows = []
        for line in self.read("access.log").splitlines():
            request = line.split('"')[1].split()
            rows.append((request[0], request[1], int(line.split('"')[2].split()[0])))
        return rows


class Tinyproxy(ServerProcess):
    """tinyproxy on 127.0.0.1 that lets CONNECT through to one port only; with login (user,
    password) it answers 407 to a client that does not give them."""

    def __init__(self, connect_port, login=None):
        self.dir = tempfile.mkdtemp(prefix="tidewell-tinyproxy-")
        os.chmod(self.dir, 0o777)  # tinyproxy drops to nobody for its log
        self.port = unused_port()
        self.log = os.path.join(self.dir, "tinyproxy.log")
        self.conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(self.conf, "w") as f:
            f.write("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                    "ConnectPort %d\nLogFile \"%s\"\nLogLevel Connect\nMaxClients 20\n"
                    % (self.port, connect_port, self.log))
            if login:
                f.write("BasicAuth %s %s\n" % login)

    def command(self):
        return ["tinyproxy", "-d", "-c", self.conf]

    def read_log(self):
        with open(self.log, "rb") as f:
            return f.read().decode("latin-1")


class LoopbackListener:
    """Accepts connections on 127.0.0.1 in a thread of its own and serves each one in another
    (serve(client)), until the with block ends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.listener.close()
        self._thread.join(10)

    def _accept(self):
        while not self._stop.is_set():
            if not select.select([self.listener], [], [], 0.1)[0]:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()


class DroppingRelay(LoopbackListener):
    """A TCP relay in front of nginx that cuts connections part way through an upload's body.

    The TLS records the client sends are read by their headers: the first application-data
    record longer than BODY_RECORD bytes is the archive's body (a request's headers, about 360
    bytes, are shorter); half of it goes through, then both sides are closed. drops: how many
    uploads to cut (None: all)."""
    BODY_RECORD = 700

    def __init__(self, target_port, drops=None):
        super().__init__()
        self.target_port = target_port
        self.drops = drops
        self.dropped = 0

    def _should_drop(self):
        return self.drops is None or self.dropped < self.drops

    def serve(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        pending = b""
        try:
            while True:
                ready = select.select([client, server], [], [], 30)[0]
                if not ready:
                    return
                if server in ready:
                    data = server.recv(65536)
                    if not data:
                        return
                    client.sendall(data)
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        return
                    pending += data
                    # Forward whole records; look at each one's type and length.
                    while len(pending) >= 5:
                        length = int.from_bytes(pending[3:5], "big")
                        if len(pending) < 5 + length:
                            break
                        record, pending = pending[:5 + length], pending[5 + length:]
                        if record[0] == 23 and length > self.BODY_RECORD and self._should_drop():
                            self.dropped += 1
                            server.sendall(record[:len(record) // 2])
                            time.sleep(0.5)
                            return
                        server.sendall(record)
        finally:
            client.close()
            server.close()


class RefusingProxy(LoopbackListener):
    """A proxy that answers every request, CONNECT included, with status and opens no tunnel,
    keeping every byte it was sent (as a packet capture would) in received."""

    def __init__(self, status="503 Service Unavailable"):
        super().__init__()
        self.status = status
        self.received = b""
        self._lock = threading.Lock()

    def serve(self, client):
        # Answers once the request's head is in, then keeps reading whatever else comes (a body
        # sent in the clear would show here) until the client is done.
        head, answered = b"", False
        try:
            while select.select([client], [], [], 5)[0]:
                data = client.recv(65536)
                if not data:
                    break
                with self._lock:
                    self.received += data
                head += data
                if not answered and b"\r\n\r\n" in head:
                    client.sendall(("HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % self.status).encode())
                    answered = True
        except OSError:
            pass
        finally:
            client.close()


def https_reporting(port, path="/upload/", user=USER, password=HTTPS_PASSWORD, token=None, pin=None, drive=None):
    parts = ["<Reporting>"]
    if drive:
        parts.append("<UploadToDrive>%s</UploadToDrive>" % drive)
    parts.append("<HTTPS><URL>https://127.0.0.1:%d%s</URL>" % (port, path))
    if token:
        parts.append("<Token>%s</Token>" % token)
    else:
        parts.append("<Username>%s</Username><Password>%s</Password>" % (user, password))
    if pin:
        parts.append("<ServerPin>%s</ServerPin>" % pin)
    parts.append("</HTTPS></Reporting>")
    return "".join(parts)


class HttpsDeliveryTest(DeliveryTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tidewell-certs-")
        os.chmod(cls.certs, 0o755)
        cls.certificate = Certificate(cls.certs)
        cls.other = Certificate(cls.certs, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def deliver_https(self, reporting_xml, name="run", args=()):
        run = self.deliver(reporting_xml, name=name, args=args)
        for secret in SECRETS:
            self.assertNotIn(secret, run.log)
            self.assertNotIn(secret, run.output)
            with zipfile.ZipFile(run.archive_path) as z:
                self.assertNotIn(secret.encode(), z.read("Tidewell.log"))
        return run

    def assert_uploaded(self, run, server, port):
        with open(os.path.join(server.uploads, run.delivery_name), "rb") as f:
            self.assertEqual(f.read(), run.archive)
        self.assertEqual(os.listdir(server.uploads), [run.delivery_name])
        self.assert_in_order(run.output, ["Sending files via HTTPS...\n\n",
                                          "Uploaded the result to https://127.0.0.1:%d/upload/%s\n\nResult 0x00000000"
                                          % (port, run.delivery_name)])
        self.assertEqual(run.exit_code, 0, run)

    def test_upload_with_matching_pin_direct_and_through_the_proxy(self):
        with Nginx(self.certificate) as server:
            # Direct, pinned, early check included; the probe carries no credentials.
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin))
            self.assert_uploaded(run, server, server.port)
            self.assertIn("HTTPS target https://127.0.0.1:%d/upload/ reachable.\n" % server.port, run.output)
            self.assertIn("No proxy for https://127.0.0.1:%d/upload/: direct connection" % server.port, run.log)
            self.assertIn("Copy to a folder: disabled.\n\nFTP upload: disabled.\n\nSending files via HTTPS", run.output)
            self.assertEqual([r[0] for r in server.requests()], ["HEAD", "HEAD", "PUT"], server.requests())
            self.assertEqual(server.requests()[-1][2], 201)
            os.remove(os.path.join(server.uploads, run.delivery_name))

            # The proxy named on the command line: tinyproxy logs the tunnel to the server.
            with Tinyproxy(server.port) as proxy:
                run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), name="proxied",
                                         args=["-PROXY=127.0.0.1:%d" % proxy.port])
                self.assert_uploaded(run, server, server.port)
                self.assertIn("CONNECT 127.0.0.1:%d" % server.port, proxy.read_log())
                self.assertIn("Proxy of the run for https://127.0.0.1:%d/upload/: 127.0.0.1:%d"
                              % (server.port, proxy.port), run.log)
                os.remove(os.path.join(server.uploads, run.delivery_name))

                # The same proxy as the user's system setting, with no -PROXY.
                tunnel = "CONNECT 127.0.0.1:%d" % server.port
                tunnels_before = proxy.read_log().count(tunnel)
                with system_proxy("127.0.0.1:%d" % proxy.port):
                    run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), name="system")
                self.assert_uploaded(run, server, server.port)
                self.assertIn("Proxy for https://127.0.0.1:%d/upload/: 127.0.0.1:%d" % (server.port, proxy.port),
                              run.log)
                self.assertGreater(proxy.read_log().count(tunnel), tunnels_before, run)

    def test_bearer_token_is_sent_and_kept_secret(self):
        with Nginx(self.certificate, token=TOKEN) as server:
            run = self.deliver_https(https_reporting(server.port, token=TOKEN, pin=self.certificate.pin))
            self.assert_uploaded(run, server, server.port)

    def test_certificate_refused_before_anything_is_sent(self):
        with Nginx(self.certificate) as server:
            # A pin of another certificate: no PUT reaches the server, nothing is retried.
            run = self.deliver_https(https_reporting(server.port, pin=self.other.pin))
            self.assertEqual(run.exit_code, HTTPS_FAILED | ERROR_PIN_MISMATCH, run)
            self.assertIn("HTTPS upload failed: the server's certificate does not match the pin; nothing was sent to "
                          "https://127.0.0.1:%d/upload/%s (error %d).\n" % (server.port, run.delivery_name,
                                                                            ERROR_PIN_MISMATCH), run.output)
            self.assertIn("not reachable now (the certificate does not match the pin)", run.output)
            self.assertNotIn("retrying", run.output)
            self.assertNotIn("PUT", [r[0] for r in server.requests()])
            self.assertEqual(os.listdir(server.uploads), [])

            # No pin: the trust store decides, and it does not know a self-signed certificate.
            run = self.deliver_https(https_reporting(server.port), name="unpinned")
            self.assertEqual(run.exit_code & 0xFFFF0000, HTTPS_FAILED, run)
            self.assertNotIn("retrying", run.output)
            self.assertNotIn("PUT", [r[0] for r in server.requests()])
            self.assertIn("Result 0x%08X: the HTTPS upload failed (error %d)" % (run.exit_code, run.exit_code & 0xFFFF),
                          run.output)

    def test_wrong_password_fails_at_once_with_401(self):
        with Nginx(self.certificate) as server:
            run = self.deliver_https(https_reporting(server.port, password="not-the-password", pin=self.certificate.pin))
            self.assertEqual(run.exit_code, HTTPS_FAILED | 401, run)
            self.assertIn("HTTPS upload failed: the server refused https://127.0.0.1:%d/upload/%s (HTTP 401).\n"
                          % (server.port, run.delivery_name), run.output)
            self.assertIn("Result 0x80090191: the HTTPS upload failed (HTTP 401)", run.output)
            self.assertNotIn("retrying", run.output)
            self.assertNotIn("not-the-password", run.log + run.output)
            self.assertEqual(os.listdir(server.uploads), [])

    def test_server_error_is_retried_then_fails(self):
        with Nginx(self.certificate) as server:
            run = self.deliver_https(https_reporting(server.fail_port, pin=self.certificate.pin))
            self.assertEqual(run.exit_code, HTTPS_FAILED | 500, run)
            self.assertEqual(run.output.count("HTTPS upload failed (HTTP 500), retrying in 10 s"), 2, run)
            self.assertIn("(HTTP 500).\n", run.output)
            self.assertEqual([r[0] for r in server.requests()].count("PUT"), 3, server.requests())

    def test_connection_dropped_mid_upload(self):
        with Nginx(self.certificate) as server:
            # Every attempt cut: nothing ever appears under the final name.
            with DroppingRelay(server.port) as relay:
                run = self.deliver_https(https_reporting(relay.port, pin=self.certificate.pin))
                self.assertGreater(len(run.archive), relay.BODY_RECORD + 100, "the relay would not see the body")
                self.assertEqual(run.exit_code & 0xFFFF0000, HTTPS_FAILED, run)
                self.assertEqual(relay.dropped, 3, run)
                self.assertEqual(run.output.count(", retrying in 10 s"), 2, run)
                self.assertEqual(os.listdir(server.uploads), [])
                self.assertIn("client prematurely closed connection", server.read("error.log"))

            # Only the first attempt cut: the second one delivers the whole archive.
            with DroppingRelay(server.port, drops=1) as relay:
                run = self.deliver_https(https_reporting(relay.port, pin=self.certificate.pin), name="second")
                self.assertEqual(relay.dropped, 1, run)
                self.assertIn("retrying in 10 s (attempt 2 of 3)", run.output)
                self.assert_uploaded(run, server, relay.port)

    def test_unreachable_server_is_told_early_and_the_archive_stays(self):
        port = unused_port()
        run = self.deliver_https(https_reporting(port, pin=self.certificate.pin))
        self.assertEqual(run.exit_code, HTTPS_FAILED | ERROR_INTERNET_CANNOT_CONNECT, run)
        self.assertIn("HTTPS target https://127.0.0.1:%d/upload/ not reachable now (error %d): the result stays in "
                      % (port, ERROR_INTERNET_CANNOT_CONNECT), run.output)
        self.assertEqual(run.output.count(", retrying in 10 s"), 2, run)

    def test_a_failed_copy_wins_over_a_failed_upload(self):
        drive = self.missing_drive()
        port = unused_port()
        run = self.deliver_https(https_reporting(port, pin=self.certificate.pin, drive="%s:\\reports" % drive))
        self.assertEqual(run.exit_code, 0x80030003, run)
        self.assertIn("Copy failed: cannot find the folder %s:\\reports.\n" % drive, run.output)
        self.assertIn("HTTPS upload failed: cannot send https://127.0.0.1:%d/upload/%s (error %d).\n"
                      % (port, run.delivery_name, ERROR_INTERNET_CANNOT_CONNECT), run.output)

    def test_a_proxy_that_opens_no_tunnel_gets_no_credentials_and_no_archive(self):
        # No pin: only the server's certificate, which never comes, proves the server.
        with Nginx(self.certificate) as server, RefusingProxy() as proxy:
            run = self.deliver_https(https_reporting(server.port), args=["-PROXY=127.0.0.1:%d" % proxy.port])
            self.assertEqual(server.requests(), [])
        self.assertEqual(run.exit_code, HTTPS_FAILED | 503, run)
        self.assertIn("HTTPS upload failed: the proxy opened no tunnel to https://127.0.0.1:%d/upload/%s; nothing "
                      "was sent (HTTP 503).\n" % (server.port, run.delivery_name), run.output)
        self.assertIn("not reachable now (HTTP 503 from the proxy, which opened no tunnel)", run.output)
        self.assertIn(b"CONNECT 127.0.0.1:%d" % server.port, proxy.received)
        self.assertNotIn(b"Authorization", proxy.received)
        self.assertNotIn(b"PUT", proxy.received)
        self.assertNotIn(b"PK\x03\x04", proxy.received)

    def test_a_proxy_that_wants_a_login_is_named(self):
        with Nginx(self.certificate) as server, Tinyproxy(server.port, login=("proxyuser", "proxypass")) as proxy:
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin),
                                     args=["-PROXY=127.0.0.1:%d" % proxy.port])
            self.assertEqual(run.exit_code, HTTPS_FAILED | 407, run)
            self.assertIn("HTTPS upload failed: the proxy asks for a login (407).\n", run.output)
            self.assertIn("not reachable now (HTTP 407: the proxy asks for a login)", run.output)
            self.assertNotIn("retrying", run.output)
            self.assertEqual(server.requests(), [])


class PackerHttpsCheckTest(DeliveryTestCase):
    def pack(self, https_xml):
        payload = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(payload, "WREN.xml"), "w") as f:
            f.write("<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/><Reporting>%s</Reporting></Config>\n"
                    % https_xml)
        output = os.path.join(payload, "tool.exe")
        result = subprocess.run(["/usr/bin/python3", PACKER, "--stub", TIDEWELL_EXE, "--payload", payload, "--output",
                                 output], stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        return result, os.path.exists(output)

    def test_refuses_a_url_that_is_not_https_with_a_host_and_a_malformed_pin(self):
        pin = "0123456789abcdef" * 4
        bad_urls = ("http://intake.example/upload/", "ftp://intake.example/", "https:///upload/",
                    "intake.example/upload/", "", "https://user:pw@intake.example/", "https://intake.example:99999/",
                    "https://intake.example:/")
        bad_pins = (pin.upper(), pin[:-1], pin + "0", "g" + pin[1:], "sha256:" + pin)
        # The schema refuses what is plainly no https:// address; the rest is the URL check's.
        cases = [("<HTTPS><URL>%s</URL></HTTPS>" % url,
                  "WREN.xml: the text of <URL> at line 1 is not an https:// address"
                  if url and not url.lower().startswith("https://")
                  # A login in the URL is never printed.
                  else 'WREN.xml: Reporting/HTTPS/URL "%s" is not an https:// folder URL with a host'
                  % url.replace("user:pw@", "***@"))
                 for url in bad_urls]
        # The schema refuses what is no 64-digit hexadecimal number; upper case is the pin check's.
        cases += [("<HTTPS><URL>https://intake.example/up/</URL><ServerPin>%s</ServerPin></HTTPS>" % bad,
                   'WREN.xml: Reporting/HTTPS/ServerPin "%s" is not a SHA-256 in 64 lower-case hexadecimal characters' % bad
                   if bad == pin.upper()
                   else "WREN.xml: the text of <ServerPin> at line 1 is not a SHA-256 digest (64 hexadecimal digits)")
                  for bad in bad_pins]
        for https_xml, message in cases:
            with self.subTest(https=https_xml):
                result, written = self.pack(https_xml)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("tidewell-pack: error: " + message, result.stderr)
                self.assertNotIn("user:pw", result.stderr)
                self.assertFalse(written)
        for good in ("<HTTPS><URL>https://intake.example/upload/</URL><ServerPin>%s</ServerPin></HTTPS>" % pin,
                     "<HTTPS><URL>HTTPS://10.0.0.5:8443</URL><Token>t</Token></HTTPS>", ""):
            with self.subTest(good=good):
                result, written = self.pack(good)
                self.assertEqual(result.returncode, 0, result)
                self.assertTrue(written)


if __name__ == "__main__":
    unittest.main()
