"""What the HTTPS attack tests play against the real tool: certificates and their key pins, TLS
servers, relays and proxies of our own on 127.0.0.1 that record every byte they are given, and a
tool packed around a Reporting section (stub, marker and 7z, without the packer's checks, so that
any setting can be tried).
"""
import base64
import hashlib
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import zipfile

from harness import TIDEWELL_EXE, run_windows, win_path
from payloads import STANDIN_EXE, collect, plugin
from test_delivery import WORK, computer_name

MARKER = b"quill varen support tools"
USER = "support"
PASSWORD = "Hv9-attack-P4ss"
PROXY_USER = "proxyuser"
PROXY_PASSWORD = "Px7-attack-Pr0xy"


class Certificate:
    """A self-signed certificate (for 127.0.0.1 unless told otherwise) and its key pin."""

    def __init__(self, folder, name, host="127.0.0.1"):
        self.cert = os.path.join(folder, name + ".crt")
        self.key = os.path.join(folder, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=" + host, "-addext", "subjectAltName=" + ("IP:" if host[0].isdigit() else "DNS:") + host,
                        "-keyout", self.key, "-out", self.cert], check=True, capture_output=True)
        spki = subprocess.run("openssl x509 -in '%s' -pubkey -noout | openssl pkey -pubin -outform der" % self.cert,
                              shell=True, check=True, capture_output=True).stdout
        self.pin = "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()

    def context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context


class LoopbackListener:
    """Accepts connections on 127.0.0.1 on a thread of its own and serves each one on another
    (serve(client, number), numbered from 0) until the with block ends."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._lock = threading.Lock()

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
            with self._lock:
                number = self.connections
                self.connections += 1
            threading.Thread(target=self._serve, args=(client, number), daemon=True).start()

    def _serve(self, client, number):
        try:
            self.serve(client, number)
        except (OSError, ValueError):
            pass
        finally:
            client.close()


def read_head(sock, limit=1 << 20):
    """Bytes up to and including the blank line after an HTTP head (or what came before EOF)."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class Request:
    def __init__(self, head):
        self.raw_head = head
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        self.method, self.path = (lines[0].split() + ["", ""])[:2]
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.body = b""
        self.body_sha256 = None
        self.body_size = 0

    def __repr__(self):
        return "%s %s (%d body bytes)" % (self.method, self.path, self.body_size)


class TlsServer(LoopbackListener):
    """An HTTPS server of our own: answer(server, tls, request, number) decides what each request
    gets; by default a HEAD gets 404 and a PUT has its body read and gets 201. Every request
    that arrived, with its headers and body, is kept in requests."""

    def __init__(self, certificate, answer=None):
        super().__init__()
        self.context = certificate.context()
        self.answer = answer or TlsServer.normal
        self.requests = []

    def serve(self, client, number):
        client.settimeout(90)
        with self.context.wrap_socket(client, server_side=True) as tls:
            buffer = b""
            while True:
                head = buffer + read_head(tls) if b"\r\n\r\n" not in buffer else buffer
                if b"\r\n\r\n" not in head:
                    return
                head, buffer = head.split(b"\r\n\r\n", 1)
                request = Request(head + b"\r\n\r\n")
                request.pending = buffer
                with self._lock:
                    self.requests.append(request)
                if self.answer(self, tls, request, number) is False:
                    return
                buffer, request.pending = request.pending, b""

    @staticmethod
    def read_body(tls, request, send_continue=True, limit=None):
        """Reads the request's body (Content-Length), after a 100 Continue when it asked for one."""
        size = int(request.headers.get("content-length", "0"))
        if send_continue and request.headers.get("expect", "").lower() == "100-continue":
            tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        digest = hashlib.sha256()
        got = request.pending[:size]
        request.pending = request.pending[size:]
        digest.update(got)
        keep = size <= (1 << 20)  # small bodies are kept whole, large ones only hashed
        kept = [got]
        received = len(got)
        want = size if limit is None else min(size, limit)
        while received < want:
            chunk = tls.recv(min(1 << 20, want - received))
            if not chunk:
                break
            received += len(chunk)
            digest.update(chunk)
            if keep:
                kept.append(chunk)
        request.body_size = received
        request.body_sha256 = digest.hexdigest()
        request.body = b"".join(kept) if keep else b""
        return received == size

    @staticmethod
    def normal(server, tls, request, number):
        if request.method == "PUT":
            whole = TlsServer.read_body(tls, request)
            tls.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n" if whole else
                        b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return whole
        tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


class SwitchingRelay(LoopbackListener):
    """A man in the middle at the TCP level: connection number n goes to ports[n], and every
    later one to the last port."""

    def __init__(self, ports):
        super().__init__()
        self.ports = ports

    def serve(self, client, number):
        server = socket.create_connection(("127.0.0.1", self.ports[min(number, len(self.ports) - 1)]))
        try:
            pipe(client, server)
        finally:
            server.close()


def pipe(client, server, record=None, seconds=90):
    """Passes bytes both ways until either side closes or nothing moves for seconds."""
    while True:
        ready = select.select([client, server], [], [], seconds)[0]
        if not ready:
            return
        for source, sink in ((client, server), (server, client)):
            if source in ready:
                data = source.recv(65536)
                if not data:
                    return
                if record and source is client:
                    record(data)
                sink.sendall(data)


class AttackProxy(LoopbackListener):
    """An HTTP proxy of our own: behave(proxy, client, head, number) answers the CONNECT head;
    every byte a client sent is kept in received (as a capture would see it)."""

    def __init__(self, behave):
        super().__init__()
        self.behave = behave
        self.received = b""
        self.heads = []

    def record(self, data):
        with self._lock:
            self.received += data

    def serve(self, client, number):
        client.settimeout(120)
        head = read_head(client)
        self.record(head)
        self.heads.append(head)
        if head:
            self.behave(self, client, head, number)

    def drain(self, client, seconds=5):
        """Keeps whatever else the client sends until it stops."""
        try:
            while select.select([client], [], [], seconds)[0]:
                data = client.recv(65536)
                if not data:
                    return
                self.record(data)
        except OSError:
            pass

    def tunnel(self, client, head):
        """Opens the tunnel the CONNECT asked for and passes bytes both ways."""
        target = head.split(b" ")[1].decode()
        host, port = target.rsplit(":", 1)
        server = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            pipe(client, server, self.record)
        finally:
            server.close()


def pack_tool(folder, reporting_xml, collected=None):
    """A tool in folder/Tidewell.exe whose WREN.xml has this Reporting section and no plug-in, or
    one that collects the file collected (a Linux path) into the archive."""
    payload = os.path.join(folder, "payload")
    os.makedirs(payload)
    plugins = ""
    if collected:
        os.makedirs(os.path.join(payload, "Collect"))
        shutil.copyfile(STANDIN_EXE, os.path.join(payload, "Collect", "Tool.exe"))
        plugins = plugin("Collect", 1, "Tool.exe", "Collect", collect_log=collect(
            "log", [os.path.basename(collected)], path=win_path(os.path.dirname(collected))))
    with open(os.path.join(payload, "WREN.xml"), "w") as f:
        f.write('<Config><Root>%s</Root><Plugins>%s</Plugins><DumpLogFileName enable="true"/>%s</Config>\n'
                % (WORK, plugins, reporting_xml))
    archive = os.path.join(folder, "payload.7z")
    subprocess.run(["7zz", "a", "-t7z", "-m0=LZMA2", "-mhc=on", "-bd", "-y", archive, "."], cwd=payload,
                   check=True, capture_output=True)
    tool = os.path.join(folder, "Tidewell.exe")
    with open(tool, "wb") as out:
        for part in (TIDEWELL_EXE, None, archive):
            if part is None:
                out.write(MARKER)
                continue
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    shutil.rmtree(payload)
    os.remove(archive)
    return tool


def https_xml(url, user=USER, password=PASSWORD, token=None, pin=None, proxy_login=None, extra=""):
    parts = ["<Reporting><HTTPS><URL>%s</URL>" % url]
    if token:
        parts.append("<Token>%s</Token>" % token)
    elif user:
        parts.append("<Username>%s</Username><Password>%s</Password>" % (user, password))
    if pin:
        parts.append("<ServerPin>%s</ServerPin>" % pin)
    if proxy_login:
        parts.append("<ProxyUsername>%s</ProxyUsername><ProxyPassword>%s</ProxyPassword>" % proxy_login)
    parts.append("</HTTPS>%s</Reporting>" % extra)
    return "".join(parts)


class Run:
    """What one run of a packed tool left: exit code, console, log, Result.txt, the archive."""

    def __init__(self, folder, result, seconds):
        self.folder = folder
        self.exit_code = result.exit_code
        self.output = result.output
        self.seconds = seconds
        work = os.path.join(folder, WORK)
        with open(os.path.join(work, "Tidewell.log"), "rb") as f:
            self.log = f.read().decode("latin-1")
        output = os.path.join(work, "Output")
        names = os.listdir(output)
        self.archive_path = os.path.join(output, names[0]) if names else None
        self.delivery_name = computer_name() + "_" + names[0] if names else None
        result_file = os.path.join(folder, "Result.txt")
        self.result_txt = ""
        if os.path.exists(result_file):
            with open(result_file, "rb") as f:
                self.result_txt = f.read().decode("utf-16")

    def archive_sha256(self):
        digest = hashlib.sha256()
        with open(self.archive_path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        return digest.hexdigest()

    def everything_written(self):
        """Console, log, Result.txt and every entry of the archive, as one text."""
        texts = [self.output, self.log, self.result_txt]
        if self.archive_path:
            with zipfile.ZipFile(self.archive_path) as z:
                for name in z.namelist():
                    texts.append(z.read(name).decode("latin-1"))
        return "\n".join(texts)

    def __repr__(self):
        return "exit=0x%08X after %.1f s\n--- console\n%s\n--- log\n%s" % (
            self.exit_code or 0, self.seconds, self.output, self.log)


def run_tool(scratch, name, reporting_xml, args=(), env=None, timeout=600, collected=None):
    folder = os.path.join(scratch, name)
    os.makedirs(folder)
    tool = pack_tool(folder, reporting_xml, collected)
    started = time.monotonic()
    result = run_windows(win_path(tool), ["-DIRECTCLOSE", *args], cwd=folder, timeout=timeout, env=env)
    return Run(folder, result, time.monotonic() - started)


class Nginx:
    """nginx on 127.0.0.1 taking PUT uploads (Basic login) into self.uploads, as the intake runs
    it: the body goes to a temporary file first and is renamed into the folder once whole.
    Started again on the same port by start() after kill()."""

    def __init__(self, certificate):
        self.dir = tempfile.mkdtemp(prefix="tidewell-nginx-")
        os.chmod(self.dir, 0o755)  # the workers run as nobody
        self.uploads = os.path.join(self.dir, "inbox")
        self.partial = os.path.join(self.dir, "partial")
        for folder in (self.uploads, self.partial):
            os.makedirs(folder)
            os.chmod(folder, 0o777)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True, capture_output=True,
                                text=True).stdout.strip()
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write("%s:%s\n" % (USER, hashed))
        os.chmod(os.path.join(self.dir, "htpasswd"), 0o644)
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("""daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
worker_processes 1;
events {{ worker_connections 64; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/partial;
    proxy_temp_path {d}/partial; fastcgi_temp_path {d}/partial; uwsgi_temp_path {d}/partial; scgi_temp_path {d}/partial;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        client_max_body_size 0;
        location /upload/ {{
            alias {d}/inbox/;
            auth_basic "intake";
            auth_basic_user_file {d}/htpasswd;
            dav_methods PUT;
            dav_access user:rw;
            limit_except PUT {{ deny all; }}
        }}
    }}
}}
""".format(d=self.dir, port=self.port, cert=certificate.cert, key=certificate.key))
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["nginx", "-c", self.conf, "-p", self.dir], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("nginx does not listen on 127.0.0.1:%d" % self.port)

    def kill(self):
        """Ends nginx at once, master and worker, as a crash or power cut would."""
        workers = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True,
                                 text=True).stdout.split()
        for pid in [self.process.pid] + [int(w) for w in workers]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait(10)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def partial_bytes(self):
        return sum(os.path.getsize(os.path.join(self.partial, n)) for n in os.listdir(self.partial))
