"""The HTTPS delivery under attack: men in the middle (relays that switch servers, proxies that
open no tunnel or speak their own TLS), untrusted and misnamed certificates, servers whose answers
would hide a failure, hostile status lines, a server killed mid-upload, and the machine's
environment. Every server, relay and proxy here is our own on 127.0.0.1 and keeps what it was
sent, so that the tests can tell that nothing of the request reached what had not proved itself.
"""
import base64
import contextlib
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import TidewellTestCase, reg
from https_attack_support import (PASSWORD, PROXY_PASSWORD, PROXY_USER, USER, AttackProxy, Certificate, Nginx,
                                  SwitchingRelay, TlsServer, https_xml, read_head, run_tool)

HTTPS_FAILED = 0x80090000
TIMED_OUT, RESET, UNTRUSTED, HANDSHAKE_FAILED, PIN_MISMATCH = 12002, 12030, 12045, 12157, 12169
ROOTS_KEY = r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates"


@contextlib.contextmanager
def trusted_root(folder):
    """A certificate authority of our own in the user's trusted roots of the prefix (the registry
    store's form: a property record holding the DER certificate, under its SHA-1), removed after.
    Yields a function that issues a server certificate for a DNS name from it."""
    ca = os.path.join(folder, "ca")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Tidewell attack test root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca + ".key", "-out", ca + ".crt"],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", ca + ".crt", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    key = ROOTS_KEY + "\\" + hashlib.sha1(der).hexdigest().upper()
    status, output = reg("add", key, "/v", "Blob", "/t", "REG_BINARY", "/d",
                         (struct.pack("<III", 32, 1, len(der)) + der).hex(), "/f")
    if status != 0:
        raise AssertionError("cannot add the test root: " + output)

    def issue(name, dns):
        certificate = Certificate.__new__(Certificate)
        certificate.cert = os.path.join(folder, name + ".crt")
        certificate.key = os.path.join(folder, name + ".key")
        extensions = os.path.join(folder, name + ".ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % dns)
        request = subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dns,
                                  "-keyout", certificate.key], check=True, capture_output=True).stdout
        subprocess.run(["openssl", "x509", "-req", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                        "-days", "2", "-extfile", extensions, "-out", certificate.cert], input=request, check=True,
                       capture_output=True)
        return certificate

    try:
        yield issue
    finally:
        reg("delete", key, "/f")


def reject_put(status):
    """A server that lets the early check through and answers the PUT with status at once."""
    def answer(server, tls, request, number):
        if request.method != "PUT":
            return TlsServer.normal(server, tls, request, number)
        tls.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return False
    return answer


def close_on_put(server, tls, request, number):
    """Takes the early check, then drops the connection of the upload without an answer."""
    return request.method != "PUT" and TlsServer.normal(server, tls, request, number)


def success_before_the_body(server, tls, request, number):
    """Answers the upload 200 before taking any of its body (what no intake would do)."""
    if request.method != "PUT":
        return TlsServer.normal(server, tls, request, number)
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    time.sleep(1)
    return False


def continue_then(status):
    """Asks for the body with 100 Continue, takes a little of it, then refuses it."""
    def answer(server, tls, request, number):
        if request.method != "PUT":
            return TlsServer.normal(server, tls, request, number)
        tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        TlsServer.read_body(tls, request, send_continue=False, limit=100)
        tls.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return False
    return answer


def trickle_answer(server, tls, request, number):
    """Takes the upload, says 201 and then sends its answer's body four bytes a second: never
    slow enough for a low-speed limit, never done."""
    if request.method != "PUT":
        return TlsServer.normal(server, tls, request, number)
    TlsServer.read_body(tls, request)
    tls.sendall(b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n")
    deadline = time.monotonic() + 400
    while time.monotonic() < deadline:
        tls.sendall(b"4\r\nwait\r\n")
        time.sleep(1)
    return False


HOSTILE = b"\x1b[2J\x1b]0;owned\x07\r\x08EVIL"


def hostile_answer(server, tls, request, number):
    """A 403 whose reason phrase and headers hold escape sequences and a huge header."""
    if request.method == "PUT":
        TlsServer.read_body(tls, request)
    tls.sendall(b"HTTP/1.1 403 " + HOSTILE + b"\r\nX-Evil: " + HOSTILE + b"\r\nX-Big: " + b"A" * 90000 +
                b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    return False


class HttpsAttackTestCase(TidewellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tidewell-attack-certs-")
        os.chmod(cls.certs, 0o755)  # nginx's workers read the key as nobody
        cls.good = Certificate(cls.certs, "good")
        cls.other = Certificate(cls.certs, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def run_https(self, name, reporting_xml, **options):
        """Runs a packed tool; whatever happened, no password of the run is written anywhere."""
        run = run_tool(self.scratch, name, reporting_xml, **options)
        written = run.everything_written()
        for secret in (PASSWORD, PROXY_PASSWORD):
            self.assertNotIn(secret, written, run)
        self.assertNotIn("\x1b", run.output, run)
        return run

    def assert_failed(self, run, low, retried):
        self.assertEqual(run.exit_code, HTTPS_FAILED | low, run)
        self.assertIn("OutputResultValue=-1", run.result_txt)
        self.assertEqual(run.output.count("retrying in 10 s"), 2 if retried else 0, run)

    def url(self, port, host="127.0.0.1"):
        return "https://%s:%d/upload/" % (host, port)


class ServerIdentityTest(HttpsAttackTestCase):
    def test_without_a_pin_only_a_certificate_the_system_trusts_for_the_name_gets_a_request(self):
        # Wine's Schannel accepts any certificate: the tool's own check is what refuses these.
        with TlsServer(self.good) as server:
            run = self.run_https("self-signed", https_xml(self.url(server.port)))
            self.assert_failed(run, UNTRUSTED, retried=False)
            self.assertIn("HTTPS target %s not reachable now (the server's certificate is not trusted (error 12045))"
                          % self.url(server.port), run.output)
            self.assertIn("HTTPS upload failed: the server's certificate is not trusted; nothing was sent to %s%s "
                          "(error 12045).\n" % (self.url(server.port), run.delivery_name), run.output)
            self.assertGreaterEqual(server.connections, 2)  # two handshakes, and not one request
            self.assertEqual(server.requests, [])

        with trusted_root(self.certs) as issue:
            misnamed, named = issue("misnamed", "wrong.example"), issue("named", "localhost")
            with TlsServer(misnamed) as server:
                run = self.run_https("misnamed", https_xml(self.url(server.port, "localhost")))
                self.assert_failed(run, UNTRUSTED, retried=False)
                self.assertIn("not trusted for localhost: 0x800B010F", run.log)  # CERT_E_CN_NO_MATCH
                self.assertEqual(server.requests, [])
            with TlsServer(named) as server:
                run = self.run_https("named", https_xml(self.url(server.port, "localhost")))
                self.assertEqual(run.exit_code, 0, run)
                self.assertEqual(server.requests[-1].body_sha256, run.archive_sha256())

    def test_a_relay_that_switches_servers_gets_no_request(self):
        pin = self.good.pin
        with TlsServer(self.good) as good, TlsServer(self.other) as other:
            # The early check meets the pinned server, the upload another one.
            with SwitchingRelay([good.port, other.port]) as relay:
                run = self.run_https("switch", https_xml(self.url(relay.port), pin=pin))
                self.assert_failed(run, PIN_MISMATCH, retried=False)
                self.assertIn("HTTPS target %s reachable." % self.url(relay.port), run.output)
                self.assertIn("its key: %s)." % self.other.pin, run.output)
            # The switch comes with the retry after a dropped upload.
            with TlsServer(self.good, answer=close_on_put) as dropping:
                with SwitchingRelay([dropping.port, dropping.port, other.port]) as relay:
                    run = self.run_https("switch-on-retry", https_xml(self.url(relay.port), pin=pin))
                    self.assertEqual(run.exit_code, HTTPS_FAILED | PIN_MISMATCH, run)
                    self.assertIn("HTTPS upload failed (error 12030), retrying in 10 s (attempt 2 of 3).", run.output)
            self.assertGreaterEqual(other.connections, 2)
            self.assertEqual(other.requests, [])

            # A pin list that holds a wrong key beside the right one.
            run = self.run_https("pin-list", https_xml(self.url(good.port), pin=self.other.pin + ";" + pin))
            self.assertEqual(run.exit_code, 0, run)
            self.assertEqual(good.requests[-1].body_sha256, run.archive_sha256())


def own_tls(proxy, client, head, number):
    """Says the tunnel is open and then plays the server itself, with a key of its own."""
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    tls = proxy.certificate.context().wrap_socket(client, server_side=True)
    proxy.record(b"[decrypted]")
    proxy.record(read_head(tls))


def plain_after_200(proxy, client, head, number):
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    proxy.drain(client, 0.5)
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    proxy.drain(client, 1)


def answer_connect(status_line):
    def behave(proxy, client, head, number):
        client.sendall(status_line)
        proxy.drain(client, 1)
    return behave


def reset_after_200(proxy, client, head, number):
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def login_then_tunnel(proxy, client, head, number):
    """Asks for a Basic login, then opens the tunnel it was asked for."""
    while b"proxy-authorization:" not in head.lower():
        client.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="p"\r\n'
                       b"Content-Length: 0\r\n\r\n")
        head = read_head(client)
        if not head:
            return
        proxy.record(head)
        proxy.heads.append(head)
    proxy.tunnel(client, head)


class ProxyAttackTest(HttpsAttackTestCase):
    def assert_no_request_byte(self, proxy):
        """What a capture on the proxy's side would show: CONNECT lines and handshakes only."""
        for secret in (b"\r\nAuthorization:", PASSWORD.encode(), base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()),
                       b"PUT ", b"HEAD /", b"PK\x03\x04"):
            self.assertNotIn(secret, proxy.received)

    def test_a_proxy_that_plays_the_server_gets_nothing_but_the_connect(self):
        with TlsServer(self.good) as server:
            for pin, low in ((self.good.pin, PIN_MISMATCH), (None, UNTRUSTED)):
                with self.subTest(pin=pin), AttackProxy(own_tls) as proxy:
                    proxy.certificate = self.other
                    run = self.run_https("own-tls-%s" % bool(pin), https_xml(self.url(server.port), pin=pin),
                                         args=["-PROXY=127.0.0.1:%d" % proxy.port])
                    self.assert_failed(run, low, retried=False)
                    self.assertEqual(proxy.received.count(b"[decrypted]"), 2, proxy.received)  # check and upload
                    self.assertNotIn(b"[decrypted]HEAD", proxy.received)
                    self.assertNotIn(b"[decrypted]PUT", proxy.received)
                    self.assert_no_request_byte(proxy)
            self.assertEqual(server.requests, [])

    def test_a_proxy_that_opens_no_real_tunnel_gets_no_request_byte(self):
        cases = [
            # CONNECT answered 200, then plain HTTP or a reset where the server's handshake should be.
            ("plain", plain_after_200, HANDSHAKE_FAILED, True),
            ("reset", reset_after_200, HANDSHAKE_FAILED, True),
            # A redirect or a refusal with a body is the proxy's answer, never followed.
            ("redirect", answer_connect(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/x\r\n"
                                        b"Content-Length: 5\r\n\r\nhello"), 0x3000 + 302, False),
            ("hostile", answer_connect(b"HTTP/1.1 403 " + HOSTILE + b"\r\nX-Evil: " + HOSTILE +
                                       b"\r\nContent-Length: 20\r\n\r\n" + HOSTILE + b"0123456"), 0x3000 + 403, False),
        ]
        with TlsServer(self.good) as server:
            for name, behave, low, retried in cases:
                with self.subTest(proxy=name), AttackProxy(behave) as proxy:
                    run = self.run_https(name, https_xml(self.url(server.port), pin=self.good.pin),
                                         args=["-PROXY=127.0.0.1:%d" % proxy.port])
                    self.assert_failed(run, low, retried)
                    self.assertEqual(proxy.received.count(b"CONNECT 127.0.0.1:%d HTTP/1.1" % server.port),
                                     4 if retried else 2)
                    self.assert_no_request_byte(proxy)
                    self.assertNotIn("EVIL", run.output)
            self.assertEqual(server.requests, [])

    def test_the_proxy_login_reaches_the_proxy_alone_and_is_written_nowhere(self):
        login = (PROXY_USER, PROXY_PASSWORD)
        proxy_basic = b"Proxy-Authorization: Basic " + base64.b64encode(("%s:%s" % login).encode())
        with TlsServer(self.good) as server:
            for source in ("command line", "WREN.xml"):
                with self.subTest(login=source), AttackProxy(login_then_tunnel) as proxy:
                    if source == "command line":
                        run = self.run_https("cmd", https_xml(self.url(server.port), pin=self.good.pin),
                                             args=["-PROXY=%s:%s@127.0.0.1:%d" % (login + (proxy.port,))])
                    else:
                        run = self.run_https("xml", https_xml(self.url(server.port), pin=self.good.pin,
                                                              proxy_login=login),
                                             args=["-PROXY=127.0.0.1:%d" % proxy.port])
                    self.assertEqual(run.exit_code, 0, run)
                    # Each tunnel: first without a login, then with it, never with the server's.
                    self.assertEqual([proxy_basic in head for head in proxy.heads], [False, True, False, True])
                    self.assert_no_request_byte(proxy)
                    for request in server.requests[-2:]:
                        self.assertNotIn("proxy-authorization", request.headers)
                    self.assertIn("Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode(),
                                  server.requests[-1].headers["authorization"])

    def test_no_environment_variable_changes_the_proxy_or_the_trust(self):
        recorder = AttackProxy(lambda proxy, client, head, number: proxy.drain(client, 1))
        with TlsServer(self.good) as server, recorder:
            proxy_url = "http://127.0.0.1:%d" % recorder.port
            env = {name: proxy_url for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy")}
            env.update(NO_PROXY="", no_proxy="", CURL_CA_BUNDLE=self.good.cert, SSL_CERT_FILE=self.good.cert)
            run = self.run_https("env-pinned", https_xml(self.url(server.port), pin=self.good.pin), env=env)
            self.assertEqual(run.exit_code, 0, run)
            self.assertIn("No proxy for %s: direct connection" % self.url(server.port), run.log)
            # A CA file named by the environment does not make the self-signed server trusted.
            run = self.run_https("env-unpinned", https_xml(self.url(server.port)), env=env)
            self.assert_failed(run, UNTRUSTED, retried=False)
        self.assertEqual(recorder.received, b"")


class HiddenFailureTest(HttpsAttackTestCase):
    def test_a_success_answered_before_the_body_left_is_a_failure(self):
        with TlsServer(self.good, answer=success_before_the_body) as server:
            run = self.run_https("early-200", https_xml(self.url(server.port), pin=self.good.pin))
            self.assert_failed(run, RESET, retried=True)
            self.assertNotIn("Uploaded the result", run.output)
            self.assertIn("HTTP 200 after 0 of %d bytes of the body" % os.path.getsize(run.archive_path), run.log)

    def test_refusals_and_hostile_answers_end_as_failures_named_in_plain_words(self):
        cases = [
            (continue_then(b"401 Unauthorized"), 401),
            (continue_then(b"413 Request Entity Too Large"), 413),
            (reject_put(b"307 Temporary Redirect\r\nLocation: https://127.0.0.1:9/x"), 307),
            (hostile_answer, 403),
        ]
        for answer, status in cases:
            with self.subTest(status=status), TlsServer(self.good, answer=answer) as server:
                run = self.run_https("status-%d" % status, https_xml(self.url(server.port), pin=self.good.pin))
                self.assert_failed(run, status, retried=False)
                self.assertIn("HTTPS upload failed: the server refused %s%s (HTTP %d).\n"
                              % (self.url(server.port), run.delivery_name, status), run.output)
                self.assertNotIn("EVIL", run.output)
                self.assertEqual([r.method for r in server.requests], ["HEAD", "PUT"])


class StalledServerTest(HttpsAttackTestCase):
    def test_an_answer_that_never_ends_is_cut_at_the_stall_limit(self):
        with TlsServer(self.good, answer=trickle_answer) as server:
            run = self.run_https("trickle", https_xml(self.url(server.port), pin=self.good.pin))
        self.assertEqual(run.exit_code, HTTPS_FAILED | TIMED_OUT, run)
        self.assertIn("the answer took more than 60 s after the body", run.log)
        # Two attempts of 60 s each after the body: a third would start past the two minutes.
        self.assertEqual(run.output.count("retrying in 10 s"), 1, run)
        self.assertIn("HTTPS upload failed: no answer from %s%s in time (error 12002).\n"
                      % (self.url(server.port), run.delivery_name), run.output)
        self.assertLess(run.seconds, 200, run)


class KilledServerTest(HttpsAttackTestCase):
    def test_a_server_killed_mid_upload_gets_the_whole_archive_on_the_retry(self):
        big = os.path.join(self.scratch, "big.bin")
        with open(big, "wb") as f:  # incompressible, so the archive is as large
            for _ in range(200):
                f.write(os.urandom(1 << 20))
        with Nginx(self.good) as server:
            killed = []

            def kill_when_half_there():
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline:
                    if server.partial_bytes() > 50_000_000:
                        server.kill()
                        killed.append(server.partial_bytes())
                        time.sleep(3)
                        server.start()
                        return
                    time.sleep(0.05)

            threading.Thread(target=kill_when_half_there, daemon=True).start()
            run = self.run_https("killed", https_xml(self.url(server.port), pin=self.good.pin), collected=big)
            self.assertTrue(killed, run)
            self.assertEqual(run.exit_code, 0, run)
            self.assertIn("HTTPS upload failed (error 12030), retrying in 10 s (attempt 2 of 3).", run.output)
            self.assertEqual(os.listdir(server.uploads), [run.delivery_name])
            with open(os.path.join(server.uploads, run.delivery_name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), run.archive_sha256())


if __name__ == "__main__":
    unittest.main()
