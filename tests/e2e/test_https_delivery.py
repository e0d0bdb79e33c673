"""HTTPS delivery of the result archive: one PUT to a real nginx (WebDAV, TLS with certificates
made here by openssl) on 127.0.0.1, directly, through a real squid (open, with a Basic login,
refusing the tunnel) and through relays of our own that cut an upload or put another server
behind the address; every server is started by the tests and stopped by its process ID.

Runs are packed and checked by test_delivery's DeliveryTestCase (archive intact, FTP password
nowhere); every run here also checks that no HTTPS or proxy secret is anywhere the run left a
file (the work and results folders, every entry of every archive) or on the console, and that the
console's last line says what the intake reads from the exit code.
"""
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import intake_support  # noqa: F401  (puts tidewell_intake on the path)
from harness import TIDEWELL_EXE
from https_servers import (Certificate, DroppingRelay, Nginx, RecordingTlsServer, SwitchingRelay,
                           system_proxy)
from squid import Squid
from test_delivery import PACKER, USER, DeliveryTestCase, unused_port
from tidewell_intake import results

HTTPS_PASSWORD = "Hv9-intake-P4ss"
TOKEN = "tok-7f3a9c-intake-B34rer"
PROXY_USER = "proxyuser"
PROXY_PASSWORD = "Px7-proxy-S3cret"
SECRETS = (HTTPS_PASSWORD, TOKEN, PROXY_PASSWORD)

HTTPS_FAILED = 0x80090000
FROM_THE_PROXY = 0x3000
CANNOT_REACH, RESET, UNTRUSTED, PIN_MISMATCH = 12029, 12030, 12045, 12169


def https_reporting(port, path="/upload/", user=USER, password=HTTPS_PASSWORD, token=None, pin=None, drive=None,
                    proxy_login=None):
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
    if proxy_login:
        parts.append("<ProxyUsername>%s</ProxyUsername><ProxyPassword>%s</ProxyPassword>" % proxy_login)
    parts.append("</HTTPS></Reporting>")
    return "".join(parts)


def proxy_arg(proxy, login=None):
    return "-PROXY=%s127.0.0.1:%d" % ("%s:%s@" % login if login else "", proxy.port)


class HttpsTestCase(DeliveryTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tidewell-certs-")
        os.chmod(cls.certs, 0o755)
        cls.certificate = Certificate(cls.certs)
        cls.other = Certificate(cls.certs, "other")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def nginx(self, **options):
        return Nginx(self.certificate, HTTPS_PASSWORD, **options)

    def deliver_https(self, reporting_xml, name="run", args=(), secrets=()):
        run = self.deliver(reporting_xml, name=name, args=args)
        self.assert_nowhere(run, os.path.join(self.scratch, name), SECRETS + tuple(secrets))
        with self.subTest(run=name, check="the last line in the intake's words"):  # a failure here lets the test go on
            self.assertIn(results.result_line(run.exit_code) + "\n", run.output, run)
        return run

    def assert_nowhere(self, run, app, secrets):
        """No secret on the console, in any file the run left (the packed tool and the WREN.xml
        it extracted hold them by design) or in any entry of any archive among them."""
        texts = {"the console": run.output.encode("latin-1")}
        for folder, _, files in os.walk(app):
            for name in files:
                path = os.path.join(folder, name)
                if path == os.path.join(app, "Tidewell.exe") or path == os.path.join(self.work_folder(app), "WREN.xml"):
                    continue
                with open(path, "rb") as f:
                    texts[path] = f.read()
                if zipfile.is_zipfile(path):
                    with zipfile.ZipFile(path) as z:
                        texts.update(("%s:%s" % (path, entry), z.read(entry)) for entry in z.namelist())
        self.assertIn(os.path.join(self.work_folder(app), "Tidewell.log"), texts)
        for secret in secrets:
            for where, data in texts.items():
                for encoded in (secret.encode(), secret.encode("utf-16-le")):
                    self.assertNotIn(encoded, data, "%r is in %s" % (secret, where))

    def assert_uploaded(self, run, server, port):
        with open(os.path.join(server.uploads, run.delivery_name), "rb") as f:
            self.assertEqual(f.read(), run.archive)
        self.assertEqual(os.listdir(server.uploads), [run.delivery_name])
        self.assert_in_order(run.output, ["Sending files via HTTPS...\n\n",
                                          "Uploaded the result to https://127.0.0.1:%d/upload/%s\n\nResult 0x00000000"
                                          % (port, run.delivery_name)])
        self.assertEqual(run.exit_code, 0, run)
        # Only the PUT carries the login; the early checks' HEADs go without.
        requests = server.requests()
        puts = [r for r in requests if r.method == "PUT" and r.path == "/upload/" + run.delivery_name]
        self.assertEqual(puts[-1].status, 201, requests)
        self.assertNotEqual(puts[-1].authorization, "")
        self.assertEqual({r.method for r in requests}, {"HEAD", "PUT"}, requests)
        for request in requests:
            self.assertEqual(request.authorization == "", request.method == "HEAD", requests)

    def assert_failed(self, run, code, line, retried=False):
        """The run ended with 0x8009 and code, the console says line, and there was a retry
        line or none."""
        self.assertEqual(run.exit_code, HTTPS_FAILED | code, run)
        self.assertIn("HTTPS upload failed: %s\n" % line, run.output)
        self.assertEqual("retrying in 10 s" in run.output, retried, run)

    def url(self, port, run):
        return "https://127.0.0.1:%d/upload/%s" % (port, run.delivery_name)


class HttpsUploadTest(HttpsTestCase):
    def test_upload_direct_and_through_squid_to_a_server_that_closes_idle_connections(self):
        with self.nginx() as server:
            # Direct, with two pins of which the second is the server's.
            run = self.deliver_https(https_reporting(server.port, pin=self.other.pin + ";" + self.certificate.pin))
            self.assert_uploaded(run, server, server.port)
            self.assertIn("HTTPS target https://127.0.0.1:%d/upload/ reachable.\n" % server.port, run.output)
            self.assertIn("No proxy for https://127.0.0.1:%d/upload/: direct connection" % server.port, run.log)
            self.assertIn("Copy to a folder: disabled.\n\nFTP upload: disabled.\n\nSending files via HTTPS", run.output)

        # nginx answers and closes: the upload needs a tunnel of its own after the early check's.
        with self.nginx(keepalive=False) as server, Squid() as proxy:
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), name="proxied",
                                     args=[proxy_arg(proxy)])
            self.assert_uploaded(run, server, server.port)
            self.assertIn("Proxy of the run for https://127.0.0.1:%d/upload/: 127.0.0.1:%d"
                          % (server.port, proxy.port), run.log)
            tunnels = proxy.connects(server.port)
            self.assertGreaterEqual(len(tunnels), 2, tunnels)
            self.assertEqual({t.status for t in tunnels}, {200}, tunnels)
            os.remove(os.path.join(server.uploads, run.delivery_name))

            # The same proxy as the user's system setting, with no -PROXY.
            with system_proxy("127.0.0.1:%d" % proxy.port):
                run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), name="system")
            self.assert_uploaded(run, server, server.port)
            self.assertIn("Proxy for https://127.0.0.1:%d/upload/: 127.0.0.1:%d" % (server.port, proxy.port), run.log)
            self.assertGreater(len(proxy.connects(server.port)), len(tunnels), run)

    def test_bearer_token_is_sent_and_kept_secret(self):
        with Nginx(self.certificate, HTTPS_PASSWORD, token=TOKEN) as server:
            run = self.deliver_https(https_reporting(server.port, token=TOKEN, pin=self.certificate.pin))
            self.assert_uploaded(run, server, server.port)

    def test_wrong_password_fails_at_once_with_401(self):
        with self.nginx() as server:
            run = self.deliver_https(https_reporting(server.port, password="not-the-password", pin=self.certificate.pin),
                                     secrets=["not-the-password"])
            self.assert_failed(run, 401, "the server refused %s (HTTP 401)." % self.url(server.port, run))
            self.assertIn("Result 0x80090191: the HTTPS upload failed: the server refused the upload (HTTP 401)",
                          run.output)
            self.assertEqual(os.listdir(server.uploads), [])

    def test_server_error_is_retried_then_fails(self):
        with self.nginx() as server:
            run = self.deliver_https(https_reporting(server.fail_port, pin=self.certificate.pin))
            self.assert_failed(run, 500, "the server refused %s (HTTP 500)." % self.url(server.fail_port, run),
                               retried=True)
            self.assertEqual(run.output.count("HTTPS upload failed (HTTP 500), retrying in 10 s"), 2, run)
            self.assertIn("HTTPS upload failed (HTTP 500), retrying in 10 s (attempt 3 of 3).\n", run.output)
            self.assertEqual([r.method for r in server.requests()].count("PUT"), 3, server.requests())

    def test_a_redirect_is_not_followed(self):
        with self.nginx() as server:
            run = self.deliver_https(https_reporting(server.redirect_port, pin=self.certificate.pin))
            self.assert_failed(run, 307, "the server refused %s (HTTP 307)." % self.url(server.redirect_port, run))
            # The server it points to sees nothing: no login, no archive.
            self.assertEqual([(r.method, r.status) for r in server.requests()], [("HEAD", 307), ("PUT", 307)])

    def test_connection_reset_mid_upload_is_retried_and_leaves_nothing_under_the_name(self):
        with self.nginx() as server:
            # Every attempt cut: nothing ever appears under the final name.
            with DroppingRelay(server.port) as relay:
                run = self.deliver_https(https_reporting(relay.port, pin=self.certificate.pin))
                self.assertGreater(len(run.archive), relay.BODY_RECORD + 100, "the relay would not see the body")
                self.assert_failed(run, RESET, "the connection to %s was reset (error %d)."
                                   % (self.url(relay.port, run), RESET), retried=True)
                self.assertEqual(relay.dropped, 3, run)
                self.assertIn("HTTPS upload failed (error 12030), retrying in 10 s (attempt 2 of 3).\n", run.output)
                self.assertEqual(run.output.count(", retrying in 10 s"), 2, run)
                self.assertEqual(os.listdir(server.uploads), [])
                self.assertIn("client prematurely closed connection", server.read("error.log"))

            # Only the first attempt cut: the second one delivers the whole archive.
            with DroppingRelay(server.port, drops=1) as relay:
                run = self.deliver_https(https_reporting(relay.port, pin=self.certificate.pin), name="second")
                self.assertEqual(relay.dropped, 1, run)
                self.assertIn("HTTPS upload failed (error 12030), retrying in 10 s (attempt 2 of 3).\n", run.output)
                self.assert_uploaded(run, server, relay.port)

    def test_unreachable_server_is_told_early_and_the_archive_stays(self):
        port = unused_port()
        run = self.deliver_https(https_reporting(port, pin=self.certificate.pin))
        self.assert_failed(run, CANNOT_REACH, "cannot reach 127.0.0.1:%d (error %d)." % (port, CANNOT_REACH),
                           retried=True)
        self.assertIn("HTTPS target https://127.0.0.1:%d/upload/ not reachable now (error %d): the result stays in "
                      % (port, CANNOT_REACH), run.output)
        self.assertEqual(run.output.count(", retrying in 10 s"), 2, run)

    def test_a_failed_copy_wins_over_a_failed_upload(self):
        drive = self.missing_drive()
        port = unused_port()
        run = self.deliver_https(https_reporting(port, pin=self.certificate.pin, drive="%s:\\reports" % drive))
        self.assertEqual(run.exit_code, 0x80030003, run)
        self.assertIn("Copy failed: cannot find the folder %s:\\reports.\n" % drive, run.output)
        self.assertIn("HTTPS upload failed: cannot reach 127.0.0.1:%d (error %d).\n" % (port, CANNOT_REACH), run.output)


class ServerIdentityTest(HttpsTestCase):
    def test_wrong_pin_and_untrusted_certificate_send_nothing(self):
        with self.nginx() as server:
            # The pin of another key: no request at all reaches the server, nothing is retried.
            run = self.deliver_https(https_reporting(server.port, pin=self.other.pin))
            self.assert_failed(run, PIN_MISMATCH, "the server's key does not match the pin; nothing was sent to %s "
                               "(its key: %s)." % (self.url(server.port, run), self.certificate.pin))
            self.assertRegex(run.output, r"HTTPS target https://127.0.0.1:%d/upload/ not reachable now \([^\n]*pin"
                             % server.port)
            self.assertEqual(server.requests(), [])

            # No pin: the trust store decides, and it does not know a self-signed certificate.
            run = self.deliver_https(https_reporting(server.port), name="unpinned")
            self.assert_failed(run, UNTRUSTED, "the server's certificate is not trusted; nothing was sent to %s "
                               "(error %d)." % (self.url(server.port, run), UNTRUSTED))
            self.assertEqual(server.requests(), [])
            self.assertEqual(os.listdir(server.uploads), [])

    def test_a_man_in_the_middle_gets_nothing_but_a_handshake(self):
        """The relay passes the early check to the real server and the upload to a server with
        another key, which keeps every byte it can decrypt."""
        with self.nginx() as server, RecordingTlsServer(self.other) as intruder, \
                SwitchingRelay(server.port, intruder.port) as relay:
            run = self.deliver_https(https_reporting(relay.port, pin=self.certificate.pin))
            self.assertGreaterEqual(relay.connections, 2, run)
            self.assertEqual([(r.method, r.authorization) for r in server.requests()], [("HEAD", "")])
        self.assertIn("HTTPS target https://127.0.0.1:%d/upload/ reachable.\n" % relay.port, run.output)
        self.assert_failed(run, PIN_MISMATCH, "the server's key does not match the pin; nothing was sent to %s "
                           "(its key: %s)." % (self.url(relay.port, run), self.other.pin))
        self.assertGreaterEqual(intruder.handshakes, 1, "the upload never reached the intruder")
        # No request line, no Authorization, no byte of the archive.
        self.assertEqual(intruder.received, b"")


class ProxyTest(HttpsTestCase):
    def test_proxy_login_from_the_command_line_or_wren_xml(self):
        login = (PROXY_USER, PROXY_PASSWORD)
        with self.nginx() as server, Squid(login=login) as proxy:
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin),
                                     args=[proxy_arg(proxy, login)])
            self.assert_uploaded(run, server, server.port)
            self.assertIn((200, PROXY_USER), [(t.status, t.user) for t in proxy.connects(server.port)])
            os.remove(os.path.join(server.uploads, run.delivery_name))

            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin, proxy_login=login),
                                     name="configured", args=[proxy_arg(proxy)])
            self.assert_uploaded(run, server, server.port)
            os.remove(os.path.join(server.uploads, run.delivery_name))

            # Both given: the -PROXY login wins over a wrong one in WREN.xml.
            stale = (PROXY_USER, "Stale-proxy-S3cret")
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin, proxy_login=stale),
                                     name="both", args=[proxy_arg(proxy, login)], secrets=[stale[1]])
            self.assert_uploaded(run, server, server.port)

    def test_proxy_that_wants_a_login_gets_none_or_a_wrong_one(self):
        with self.nginx() as server, Squid(login=(PROXY_USER, PROXY_PASSWORD)) as proxy:
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), args=[proxy_arg(proxy)])
            self.assert_failed(run, FROM_THE_PROXY | 407, "the proxy 127.0.0.1:%d wants a login (HTTP 407 from the "
                               "proxy)." % proxy.port)
            self.assertEqual(run.exit_code, 0x80093197)
            # One refused CONNECT for the early check, one for the upload: no retry.
            self.assertEqual([t.status for t in proxy.connects(server.port)], [407, 407])

            wrong = (PROXY_USER, "Wrong-proxy-S3cret")
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), name="wrong",
                                     args=[proxy_arg(proxy, wrong)], secrets=[wrong[1]])
            self.assert_failed(run, FROM_THE_PROXY | 407, "the proxy 127.0.0.1:%d refused the login (HTTP 407 from "
                               "the proxy)." % proxy.port)
            self.assertEqual(server.requests(), [])

    def test_proxy_refusing_the_tunnel_is_not_retried_and_a_failing_one_is(self):
        with self.nginx() as server, Squid(deny_connect_port=server.port) as proxy:
            run = self.deliver_https(https_reporting(server.port, pin=self.certificate.pin), args=[proxy_arg(proxy)])
            self.assert_failed(run, FROM_THE_PROXY | 403, "the proxy 127.0.0.1:%d refused the tunnel to %s (HTTP 403 "
                               "from the proxy)." % (proxy.port, self.url(server.port, run)))
            self.assertEqual(run.exit_code, 0x80093193)
            self.assertEqual([t.status for t in proxy.connects(server.port)], [403, 403])
            self.assertEqual(server.requests(), [])

        # Nothing listens behind the proxy: squid answers 503, which is tried again.
        port = unused_port()
        with Squid() as proxy:
            run = self.deliver_https(https_reporting(port, pin=self.certificate.pin), name="down",
                                     args=[proxy_arg(proxy)])
        self.assert_failed(run, FROM_THE_PROXY | 503, "the proxy 127.0.0.1:%d refused the tunnel to %s (HTTP 503 "
                           "from the proxy)." % (proxy.port, self.url(port, run)), retried=True)
        self.assertEqual(run.output.count("HTTPS upload failed (HTTP 503 from the proxy), retrying in 10 s"), 2, run)


BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


class PackerHttpsCheckTest(DeliveryTestCase):
    HOST_COMMAND = ("openssl s_client -connect intake.example:8443 -servername intake.example </dev/null 2>/dev/null "
                    "| openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                    "| openssl enc -base64")
    FILE_COMMAND = ("openssl x509 -in CERT.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                    "-sha256 -binary | openssl enc -base64")

    def pack(self, https_xml, plan=False, extra=""):
        payload = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(payload, "WREN.xml"), "w") as f:
            f.write("<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/>%s<Reporting>%s</Reporting></Config>\n"
                    % (extra, https_xml))
        output = payload + ".exe"  # beside the payload: the packer refuses an output inside it
        command = ["--plan", "--payload", payload] if plan else ["--stub", TIDEWELL_EXE, "--payload", payload,
                                                                 "--output", output]
        result = subprocess.run(["/usr/bin/python3", PACKER, *command], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, check=False)
        return result, os.path.exists(output)

    def assert_refused(self, https_xml, message):
        result, written = self.pack(https_xml)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("tidewell-pack: error: " + message, result.stderr)
        self.assertNotIn("user:pw", result.stderr)
        self.assertFalse(written)
        return result.stderr

    def test_refuses_a_url_that_is_not_https_with_a_host(self):
        bad_urls = ("http://intake.example/upload/", "ftp://intake.example/", "https:///upload/",
                    "intake.example/upload/", "", "https://user:pw@intake.example/", "https://intake.example:99999/",
                    "https://intake.example:/")
        for url in bad_urls:
            with self.subTest(url=url):
                # The schema refuses what is plainly no https:// address; the rest is the URL check's.
                self.assert_refused("<HTTPS><URL>%s</URL></HTTPS>" % url,
                                    "WREN.xml: the text of <URL> at line 1 is not an https:// address"
                                    if url and not url.lower().startswith("https://")
                                    # A login in the URL is never printed.
                                    else 'WREN.xml: Reporting/HTTPS/URL "%s" is not an https:// folder URL with a host'
                                    % url.replace("user:pw@", "***@"))

    def test_server_pin_takes_only_key_pins_libcurl_can_match(self):
        pin, second = self.pins()
        hexadecimal = "0123456789abcdef" * 4
        url = "<HTTPS><URL>https://intake.example:8443/up/</URL><ServerPin>%s</ServerPin></HTTPS>"
        refused = "WREN.xml: Reporting/HTTPS/ServerPin at line 1: "
        cases = [
            # The certificate's SHA-256 in hexadecimal, the form the tool took before.
            (hexadecimal, '"%s" is the SHA-256 of a whole certificate in hexadecimal' % hexadecimal),
            (hexadecimal.upper(), "is the SHA-256 of a whole certificate"),
            (":".join(hexadecimal[i:i + 2] for i in range(0, 64, 2)), "is the SHA-256 of a whole certificate"),
            ("sha256//" + pin[8:-2] + "-_", "holds characters that base64 does not use"),
            ("sha256//" + pin[8:30] + " " + pin[31:], "holds characters that base64 does not use"),
            ("sha256//" + pin[8:-1], "has 43 base64 characters; a SHA-256 takes 44"),
            ("sha256//" + pin[8:] + "AAAA", "has 48 base64 characters; a SHA-256 takes 44"),
            ("sha256//" + pin[8:-2] + "==", "decodes to 31 bytes; a SHA-256 has 32"),
            # Decodes to the same 32 bytes, but libcurl compares the text openssl would write.
            ("sha256//" + pin[8:-2] + BASE64[BASE64.index(pin[-2]) ^ 1] + "=",
             "is not base64 as openssl writes it (%s)" % pin[8:]),
            ("SHA256//" + pin[8:], "must begin with sha256// in lower case"),
            ("sha1//" + pin[8:], "does not begin with sha256//"),
            (pin[8:], "does not begin with sha256//"),
            (pin + ";;" + second, "entry 2 is empty"),
            (pin + ";", "entry 2 is empty"),
            (";" + pin, "entry 1 is empty"),
            # A line break between two pins is a blank to the tool's reader.
            (pin + ";\n    " + second, 'entry 2 " %s" begins or ends with a blank' % second),
            (pin + ";" + second[:-1], "entry 2 \"%s\" has 43 base64 characters" % second[:-1]),
        ]
        for text, message in cases:
            with self.subTest(pin=text):
                stderr = self.assert_refused(url % text, refused)
                self.assertIn(message, stderr)
                # Every refusal tells how to get the pin, with the URL's host and port.
                self.assertIn(self.HOST_COMMAND, stderr)
                self.assertIn("(for a certificate file: %s)" % self.FILE_COMMAND, stderr)
        # Without a usable URL the command names no host.
        stderr = self.assert_refused("<HTTPS><URL>https:///up/</URL><ServerPin>%s</ServerPin></HTTPS>" % hexadecimal,
                                     refused)
        self.assertIn("openssl s_client -connect HOST:PORT -servername HOST ", stderr)

        for good in (pin, pin + ";" + second, second + ";" + pin + ";" + second):
            with self.subTest(good=good):
                result, written = self.pack(url % good)
                self.assertEqual(result.returncode, 0, result)
                self.assertTrue(written)
                # The plan shows the pins as given (base64 is case-sensitive).
                plan, _ = self.pack(url % good, plan=True)
                self.assertIn(", server pin %s\n" % good, plan.stdout)

    def pins(self):
        """Two key pins made by the certificate command a refusal prints, on real certificates."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        pins = []
        for name in ("a", "b"):
            cert = Certificate(folder, name)
            command = self.FILE_COMMAND.replace("CERT.pem", cert.cert)
            printed = subprocess.run(["bash", "-c", command], capture_output=True, text=True, check=True).stdout
            pins.append("sha256//" + printed.strip())
            self.assertEqual(pins[-1], cert.pin)
        self.assertTrue(all(len(p) == 52 for p in pins), pins)
        return pins

    def test_proxy_login_is_taken_and_its_password_never_shown(self):
        pin = self.pins()[0]
        https = ("<HTTPS><URL>https://intake.example/up/</URL><ServerPin>%s</ServerPin>"
                 "<ProxyUsername>corp\\jdoe</ProxyUsername><ProxyPassword>proxy-s3cret</ProxyPassword></HTTPS>" % pin)
        packed, written = self.pack(https)
        self.assertEqual(packed.returncode, 0, packed)
        self.assertTrue(written)
        plan, _ = self.pack(https, plan=True)
        self.assertIn("proxy login *** (password set)", plan.stdout)
        # A login in the scanner's proxy setting is hidden too.
        proxied = ("<ClientEnvironmentProxy>http=corp:proxy-s3cret@10.0.0.1:8080;"
                   "https=corp:proxy;s3cret@10.0.0.2:8080</ClientEnvironmentProxy>")
        plan_with_proxy, _ = self.pack(https, plan=True, extra=proxied)
        self.assertIn("scanner proxy: http=***@10.0.0.2:8080", plan_with_proxy.stdout)
        for result in (packed, plan, plan_with_proxy):
            self.assertNotIn("s3cret", result.stdout + result.stderr)
            self.assertNotIn("jdoe", result.stdout + result.stderr)

        self.assert_refused(https.replace("<ProxyUsername>corp\\jdoe</ProxyUsername>", ""),
                            "WREN.xml: <HTTPS> at line 1 has a <ProxyPassword> but no <ProxyUsername>")


if __name__ == "__main__":
    unittest.main()
