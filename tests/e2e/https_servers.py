"""The servers the HTTPS delivery tests talk to, all on 127.0.0.1 and started by the tests:
nginx (WebDAV PUT over TLS, configured by `tidewell-intake server-config`), and small relays and
TLS servers of our own for what no real server does on demand (cutting an upload, switching
servers behind one address). Server programs are stopped by their process ID.
"""
import collections
import contextlib
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from harness import SOURCE_DIR, reg
from test_delivery import USER, unused_port

INTAKE = os.path.join(SOURCE_DIR, "tools", "intake", "tidewell-intake")
# The contract's command that prints a certificate file's key pin (without "sha256//").
CERTIFICATE_PIN_COMMAND = ("openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
                           "openssl dgst -sha256 -binary | openssl enc -base64")


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def stop(process):
    """Ends a server we started, by its process ID."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(10)


class ServerProcess:
    """A server program started with self.command(), listening on self.port, stopped by its
    process ID; its folder self.dir goes with it. A server that does not come up fails the test
    with what self.startup_log() says."""

    def startup_log(self):
        return ""

    def __enter__(self):
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            stop(self.process)
            raise AssertionError("%s did not start on 127.0.0.1:%d (exit %s)\n%s"
                                 % (self.command()[0], self.port, self.process.returncode, self.startup_log()))
        return self

    def __exit__(self, *exc):
        stop(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


def certificate_pin(cert):
    """The key pin of a certificate file, by the openssl command the packer's refusal names."""
    done = subprocess.run(["bash", "-c", CERTIFICATE_PIN_COMMAND, "pin", cert], capture_output=True, text=True,
                          check=True)
    return "sha256//" + done.stdout.strip()


class Certificate:
    """A self-signed certificate for 127.0.0.1 with a key of its own, and that key's pin."""

    def __init__(self, folder, name="server"):
        self.cert = os.path.join(folder, name + ".crt")
        self.key = os.path.join(folder, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        os.chmod(self.key, 0o644)  # nginx's workers run as nobody
        self.pin = certificate_pin(self.cert)


# authorization: the request's Authorization header, "" when it had none.
Request = collections.namedtuple("Request", "method path status authorization")


class Nginx(ServerProcess):
    """nginx taking PUT uploads at /upload/ into self.uploads, configured by the server block that
    `tidewell-intake server-config` prints (Basic login from an htpasswd file, or a bearer token),
    and beside it a second server on fail_port that answers 500 to everything and a third on
    redirect_port that sends every request there (307). keepalive False: nginx closes every
    connection after its answer."""

    def __init__(self, certificate, password, token=None, keepalive=True):
        self.dir = tempfile.mkdtemp(prefix="tidewell-nginx-")
        os.chmod(self.dir, 0o755)  # the workers run as nobody
        self.uploads = os.path.join(self.dir, "inbox")
        for folder in (self.uploads, self.uploads + ".partial"):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        self.port = unused_port()
        self.fail_port = unused_port()
        self.redirect_port = unused_port()
        htpasswd = os.path.join(self.dir, "htpasswd")
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True, capture_output=True,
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
    log_format tidewell '$request_method $uri $status "$http_authorization"';
    access_log {d}/access.log tidewell;
    {keepalive}
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/body; fastcgi_temp_path {d}/body; uwsgi_temp_path {d}/body; scgi_temp_path {d}/body;
{printed}
    server {{
        listen 127.0.0.1:{fail_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ return 500; }}
    }}
    server {{
        listen 127.0.0.1:{redirect_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ return 307 https://127.0.0.1:{fail_port}$request_uri; }}
    }}
}}
""".format(d=self.dir, printed=printed, fail_port=self.fail_port, redirect_port=self.redirect_port,
           cert=certificate.cert, key=certificate.key, keepalive="" if keepalive else "keepalive_timeout 0;"))

    def command(self):
        return ["nginx", "-c", self.conf, "-p", self.dir]

    def startup_log(self):
        return self.read("error.log")

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def requests(self):
        """A Request for each line of the access log."""
        rows = []
        for line in self.read("access.log").splitlines():
            method, path, status, authorization = line.split(" ", 3)
            authorization = authorization[1:-1]
            rows.append(Request(method, path, int(status), "" if authorization == "-" else authorization))
        return rows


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


class LoopbackListener:
    """Accepts connections on 127.0.0.1 in a thread of its own and serves each one in another
    (serve(client)), until the with block ends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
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
            self.connections += 1
            threading.Thread(target=self.serve, args=(client, self.connections), daemon=True).start()


def pipe(client, server, on_record=None):
    """Passes bytes both ways until either side closes. on_record(record) sees each whole TLS
    record the client sends and returns False to cut the connection there (having sent what it
    wanted to)."""
    pending = b""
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
            if on_record is None:
                server.sendall(data)
                continue
            pending += data
            # Forward whole records; look at each one's type and length.
            while len(pending) >= 5:
                length = int.from_bytes(pending[3:5], "big")
                if len(pending) < 5 + length:
                    break
                record, pending = pending[:5 + length], pending[5 + length:]
                if on_record(record) is False:
                    return
                server.sendall(record)


class DroppingRelay(LoopbackListener):
    """A TCP relay in front of nginx that resets connections part way through an upload's body.

    The TLS records the client sends are read by their headers: the first application-data
    record longer than BODY_RECORD bytes is the archive's body (a request's headers, about 360
    bytes, are shorter); half of it goes through, then the client gets a TCP reset and the
    server a plain close. drops: how many uploads to cut (None: all)."""
    BODY_RECORD = 700

    def __init__(self, target_port, drops=None):
        super().__init__()
        self.target_port = target_port
        self.drops = drops
        self.dropped = 0

    def serve(self, client, number):
        server = socket.create_connection(("127.0.0.1", self.target_port))

        def cut_in_the_body(record):
            if record[0] != 23 or len(record) - 5 <= self.BODY_RECORD:
                return True
            if self.drops is not None and self.dropped >= self.drops:
                return True
            self.dropped += 1
            server.sendall(record[:len(record) // 2])
            time.sleep(0.5)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False

        try:
            pipe(client, server, cut_in_the_body)
        except OSError:
            pass
        finally:
            client.close()
            server.close()


class SwitchingRelay(LoopbackListener):
    """A man in the middle: the first connection goes to the real server, every later one to
    another (a server with another key)."""

    def __init__(self, first_port, later_port):
        super().__init__()
        self.first_port, self.later_port = first_port, later_port

    def serve(self, client, number):
        try:
            server = socket.create_connection(("127.0.0.1", self.first_port if number == 1 else self.later_port))
        except OSError:
            client.close()
            return
        try:
            pipe(client, server)
        except OSError:
            pass
        finally:
            client.close()
            server.close()


class RecordingTlsServer(LoopbackListener):
    """A TLS server with its own certificate that answers nothing and keeps every decrypted byte
    it is sent (received) and the number of completed handshakes."""

    def __init__(self, certificate):
        super().__init__()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate.cert, certificate.key)
        self.handshakes = 0
        self.received = b""
        self._lock = threading.Lock()

    def serve(self, client, number):
        client.settimeout(20)
        try:
            with self.context.wrap_socket(client, server_side=True) as tls:
                with self._lock:
                    self.handshakes += 1
                while True:
                    data = tls.recv(65536)
                    if not data:
                        return
                    with self._lock:
                        self.received += data
        except (OSError, ssl.SSLError):
            pass
        finally:
            client.close()
