"""tidewell-intake serve on the SQLite index, over HTTP: the pages, keyset paging and filters,
hostile values escaped under a strict Content-Security-Policy, downloads, URLs that try to reach
files, the login when bound beyond this machine, and the index left untouched."""
import base64
import hashlib
import html
import http.client
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

from clickhouse_support import start_clickhouse, stop_all
from harness import BUILD_DIR, SOURCE_DIR, TidewellTestCase
from intake_support import MACHINE, manifest_for, run_intake, standard_files, write_archive
from serve_support import HOSTILE_SCRIPT, OUTCOMES, ServeProcess, hostile_archive
from tidewell_intake.serve import shape

MAKE_ARCHIVES = os.path.join(SOURCE_DIR, "bench", "make_intake_archives.py")
HOSTILE_SESSION = "2026.12.16-1617.23_" + MACHINE


def search_pages(test, path, lines):
    """[(session, path:line)] of the hits of the search pages from path on, following their
    "Later hits" links until lines hits are seen or there are no more, and the links followed."""
    shown, followed = [], []
    while path and len(shown) < lines:
        body = test.page(path)
        page = []
        for section in body.split('<section class="group">')[1:]:
            session = html.unescape(re.search(r'<h2><a href="[^"]+">([^<]+)</a>', section).group(1))
            page += [(session, html.unescape(t)) for t in re.findall(r'<a class="hit" href="[^"]+">([^<]+)</a>', section)]
        later = re.search(r'<a class="next" href="([^"]+)"', body)
        if later:
            test.assertEqual(len(page), 50, path)
        shown += page
        path = html.unescape(later.group(1)) if later else None
        followed += [path] if path else []
    return shown, followed


def cli_hits(db, text, limit, *options):
    """[(session, path:line)] of the search command's first limit hits."""
    cli = run_intake("search", "--db", db, text, "--limit", str(limit), *options).stdout.splitlines()
    where = [(l.split("  ")[0], l.split("  ")[2].rsplit(": ", 1)[0]) for l in cli if "  " in l]
    return [(session, w.split(":")[0] + ":" + w.split(":")[1]) for session, w in where]


class ShapeTest(TidewellTestCase):
    def test_step_outcomes(self):
        cases = [
            ({"ran": 0, "skipped": "disabled"}, "skipped"),
            ({"ran": 1, "timed_out": 1, "exit_code": 0x102, "result": "0x80040102"}, "timed out"),
            ({"ran": 1, "exit_code": 0xC0000005, "result": "0x80040005"}, "crashed"),
            ({"ran": 1, "exit_code": 0xC0000409, "result": None}, "crashed"),
            ({"ran": 1, "exit_code": 2, "result": "0x80040002"}, "failed"),
            ({"ran": 1, "exit_code": None, "result": "0x80050002"}, "failed"),  # could not start
            ({"ran": 1, "exit_code": 0, "result": "0x00000000"}, "ran"),
            ({"ran": 1, "exit_code": 1, "result": "0x00000000"}, "ran"),  # judged a success
            ({"ran": 1, "exit_code": 0, "result": "garbage"}, "failed"),
            ({"ran": None, "exit_code": None, "result": None}, "unknown"),  # no manifest says
        ]
        for row, outcome in cases:
            with self.subTest(row=row):
                self.assertEqual(shape.step_outcome(row), outcome)

    def test_download_names(self):
        cases = [
            ("scanner/Sample/suspect.bin", "suspect.bin"),
            ("a/../../etc/passwd", "passwd"),
            ("x\\..\\..\\boot.ini", "boot.ini"),
            ('evil".bin', "evil_.bin"),
            ("name\r\nSet-Cookie: a=b", "name_Set-Cookie_a_b"),
            ("..", "entry.bin"),
            (".hidden", "hidden"),
            ("дамп.dmp", "dmp"),
            ("a" * 300, "a" * 100),
            ("updater/Sample/CON", "_CON"),
            ("nul.txt", "_nul.txt"),
            ("Com1.log", "_Com1.log"),
            ("LPT9", "_LPT9"),
            ("console.log", "console.log"),
            ("trailing...", "trailing"),
            ("ä" * 5, "entry.bin"),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                self.assertEqual(shape.safe_filename(path), name)

    def test_hits_marked_in_a_line(self):
        self.assertEqual(shape.marked("Error: error ERROR", "error"),
                         [("Error", True), (": ", False), ("error", True), (" ", False), ("ERROR", True)])
        self.assertEqual(shape.marked("nothing", "x"), [("nothing", False)])
        self.assertEqual(shape.marked("Straße", "ss"), [("Straße", False)])


class ServeTest(TidewellTestCase):
    """The pages served from the SQLite index; what they should show is asked of that index."""

    @classmethod
    def serve_args(cls, up):
        return ["--db", cls.db]

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.folder = tempfile.mkdtemp(prefix="serve-", dir=BUILD_DIR or None)
        up = os.path.join(cls.folder, "up")
        subprocess.run(["/usr/bin/python3", MAKE_ARCHIVES, up, "120", "--distinct"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.hostile = hostile_archive(os.path.join(up, "hostile.zip"), HOSTILE_SESSION)
        cls.db = os.path.join(cls.folder, "index.db")
        done = run_intake("index", up, "--db", cls.db)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.before = cls.digest()
        cls.server = ServeProcess(cls.folder, *cls.serve_args(up))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def digest(cls):
        with open(cls.db, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def query(self, sql):
        done = run_intake("query", "--db", self.db, sql, "--limit", "0")
        self.assertEqual(done.returncode, 0, done.stderr)
        return [l.strip() for l in done.stdout.splitlines()[2:-1]]

    def page(self, path, status=200):
        code, headers, body = self.server.get(path)
        self.assertEqual(code, status, body)
        if code == 200:
            self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
            self.assertNotIn("unsafe-inline", headers["Content-Security-Policy"])
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        return body

    def hostile_sha(self):
        return self.query("SELECT archive_sha256 FROM runs WHERE session = '%s'" % HOSTILE_SESSION)[0]

    def test_runs_page_pages_by_key_through_all_runs_newest_first(self):
        expected = self.query("SELECT archive_sha256 FROM runs ORDER BY coalesce(started, '') DESC, "
                              "archive_sha256 DESC")
        self.assertEqual(len(expected), 121)
        seen, path, pages = [], "/runs", 0
        while path:
            body = self.page(path)
            seen += re.findall(r'href="/run/([0-9a-f]{64})"', body)
            more = re.search(r'class="next" href="([^"]+)"', body)
            path = html.unescape(more.group(1)) if more else None
            pages += 1
        self.assertEqual(seen, expected)
        self.assertEqual(pages, 3)

    def test_runs_filters(self):
        machine = self.query("SELECT machine FROM runs ORDER BY machine LIMIT 1")[0]
        cases = [
            ("machine=" + machine, "machine = '%s'" % machine),
            ("result=failed", "substr(result, 3, 1) NOT IN ('0','1','2','3','4','5','6','7')"),
            ("result=success", "substr(result, 3, 1) IN ('0','1','2','3','4','5','6','7')"),
            ("result=0x8005", "result LIKE '0x8005%'"),
            ("result=0x8004", "result LIKE '0x8004%'"),
            ("from=2026-12-16&to=2026-12-16", "started >= '2026-12-16' AND started < '2026-12-17'"),
            ("to=2026-12-15", "started < '2026-12-16'"),
            ("from=2026-12-17", "started >= '2026-12-17'"),
            ("computer=" + urllib.parse.quote(HOSTILE_SCRIPT), "computer = '%s'" % HOSTILE_SCRIPT.replace("'", "''")),
        ]
        for args, where in cases:
            with self.subTest(args=args):
                expected = self.query("SELECT archive_sha256 FROM runs WHERE %s ORDER BY coalesce(started, '') DESC, "
                                      "archive_sha256 DESC LIMIT 50" % where)
                body = self.page("/runs?" + args)
                self.assertEqual(re.findall(r'href="/run/([0-9a-f]{64})"', body), expected)
        body = self.page("/runs?from=yesterday&result=%27%20OR%201%3D1")
        self.assertIn("a day as YYYY-MM-DD", body)
        self.assertIn("result: success, failed or a family", body)

    def test_run_page_shows_each_step_with_its_outcome(self):
        body = self.page("/run/" + self.hostile_sha())
        bars = re.findall(r'<rect class="bar [^"]+" data-outcome="([^"]+)"[^>]*><title>([^:<]+):', body)
        self.assertEqual([(name, outcome) for outcome, name in bars], list(OUTCOMES.items()))
        self.assertIn("3221225477 (0xC0000005)", body)
        left = body[body.index("<h2>Left out by limits</h2>"):]
        self.assertIn("<tr><td>updater</td><td>Log</td><td>maxFiles=5</td><td>3</td><td>2.9 KB</td>", left)
        self.assertIn("<div>updater/Log/&lt;i&gt;old&lt;/i&gt;.log</div><div>updater/Log/b.log</div><div>and 1 more</div>",
                      left)
        # Another run's archive holds no record.
        other = self.query("SELECT archive_sha256 FROM runs WHERE session <> '%s' LIMIT 1" % HOSTILE_SESSION)[0]
        self.assertIn("Nothing was left out.", self.page("/run/" + other))

    def test_hostile_values_are_text(self):
        sha = self.hostile_sha()
        pages = ["/run/" + sha, "/runs?machine=" + MACHINE, "/machines", "/search?q=" + urllib.parse.quote("<script>"),
                 "/run/%s/entry?path=%s" % (sha, urllib.parse.quote("updater/Log/<b>bold</b>.log"))]
        for path in pages:
            with self.subTest(path=path):
                body = self.page(path)
                self.assertNotIn("<script>document", body)
                self.assertNotIn("<img src=x", body)
                self.assertNotIn("<b>bold", body)
                self.assertIn("&lt;script&gt;", body)

    def test_entry_lines_have_anchors_and_the_hit_marked(self):
        sha = self.hostile_sha()
        body = self.page("/run/%s/entry?path=%s&hit=needle" % (sha, urllib.parse.quote("updater/Log/<b>bold</b>.log")))
        self.assertIn('<tr id="L4"><td class="n"><a href="#L4">4</a></td><td class="t"><mark>needle</mark>-in-the-log here</td></tr>',
                      body)

    def test_search_groups_hits_by_run_and_links_to_the_line(self):
        body = self.page("/search?q=needle-in-the")
        links = re.findall(r'<a class="hit" href="([^"]+)">', body)
        self.assertEqual(len(links), 1)
        self.assertNotIn('class="next"', body)
        target = html.unescape(links[0])
        self.assertTrue(target.endswith("#L4"), target)
        self.assertIn('<tr id="L4"><td class="n"><a href="#L4">4</a></td><td class="t"><mark>needle-in-the</mark>-log',
                      self.page(target.split("#")[0]))

    def test_search_pages_continue_by_key_as_the_search_command_goes_on(self):
        # Pages of 50 lines, each from the first line the one before did not show (most often in the
        # middle of a piece, sometimes of a run): together the hits of the search command, in its
        # order, each under its run, none lost or twice; the verified-only choice goes along.
        for options, path in [([], "/search?q=Definition"), (["--verified-only"], "/search?q=Definition&verified=1")]:
            with self.subTest(options=options):
                expected = cli_hits(self.db, "Definition", 200, *options)
                self.assertEqual(len(expected), 200)
                shown, followed = search_pages(self, path, 200)
                self.assertEqual(shown, expected)
                for link in followed:
                    self.assertEqual("verified=1" in link, bool(options), link)

    def test_search_keys_from_the_url_are_only_values(self):
        first = self.page("/search?q=Definition")
        later = html.unescape(re.search(r'<a class="next" href="([^"]+)"', first).group(1))
        run = re.search(r"from_run=([0-9a-f]{64})", later).group(1)
        cases = [
            ("from_run=nothex&from_piece=0&from_line=0", "first"),
            ("from_run=%s&from_piece=-1&from_line=0" % run, "first"),
            ("from_run=%s&from_piece=x&from_line=0" % run, "first"),
            ("from_run=%s%%0A&from_piece=0&from_line=0" % run, "first"),
            ("from_session=%s&from_run=%s&from_path=%s&from_piece=0&from_line=0"
             % (urllib.parse.quote("' OR 1=1 --"), run, urllib.parse.quote('") OR ("')), "some"),
            ("from_session=%%EF%%BF%%BF&from_run=%s&from_path=x&from_piece=0&from_line=0" % run, "none"),
        ]
        hits = lambda body: re.findall(r'<a class="hit" href="([^"]+)">', body)
        for query, expected in cases:
            with self.subTest(query=query):
                body = self.page("/search?q=Definition&" + query)
                if expected == "first":
                    self.assertEqual(hits(body), hits(first))
                elif expected == "none":
                    self.assertIn("No hits after these.", body)
                else:
                    self.assertTrue(hits(body))

    def test_search_text_is_only_text(self):
        # Quotes, SQL and full-text query syntax are searched for as they are, as the search command
        # does; a NUL is never in a text.
        for q in ["' OR 1=1 --", '"NEAR(a b)"', "*", "col:val", "\\", '"', "%", "_", "needle-in-the-log"]:
            with self.subTest(q=q):
                cli = run_intake("search", "--db", self.db, q, "--limit", "51")
                self.assertEqual(cli.returncode, 0, cli.stderr)
                expected = len([l for l in cli.stdout.splitlines() if "  " in l])
                body = self.page("/search?q=" + urllib.parse.quote(q, safe=""))
                self.assertEqual(body.count('class="hit"'), min(expected, 50))
                self.assertEqual('class="next"' in body, expected > 50)
        self.assertIn("No hits.", self.page("/search?q=nul%00byte"))

    def test_binary_entries_download_as_attachments_with_safe_names(self):
        sha = self.hostile_sha()
        code, headers, body = self.server.get("/run/%s/download?path=%s" % (
            sha, urllib.parse.quote('updater/Sample/../../evil".bin')))
        self.assertEqual(code, 200)
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="evil_.bin"')
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(body, bytes(range(256)))

    def test_urls_never_reach_files(self):
        sha = self.hostile_sha()
        for path in ["/static/../../../../etc/passwd", "/static/%2e%2e%2fapp.py", "/static/app.py",
                     "/run/%s/entry?path=/etc/passwd" % sha, "/run/%s/download?path=../../../etc/passwd" % sha,
                     "/run/%s/download?path=%s" % (sha, urllib.parse.quote(self.db)),
                     "/run/../../etc/passwd", "/run/" + "0" * 64, "/run/%s%%00" % sha]:
            with self.subTest(path=path):
                code, _, body = self.server.get(path)
                self.assertEqual(code, 404, body)
        self.assertEqual(self.server.get("/static/style.css")[0], 200)

    def test_other_host_names_are_refused_without_a_login(self):
        import http.client
        for host, status in [("evil.example:%d" % self.server.port, 421), ("127.0.0.1", 421),
                             ("localhost:%d" % self.server.port, 200), ("127.0.0.1:%d" % self.server.port, 200)]:
            with self.subTest(host=host):
                c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
                c.request("GET", "/runs", headers={"Host": host})
                response = c.getresponse()
                response.read()
                c.close()
                self.assertEqual(response.status, status)

    def test_every_answer_carries_the_security_headers(self):
        import socket
        sha = self.hostile_sha()
        binary = "updater/Sample/../../evil\".bin"
        host = "Host: 127.0.0.1:%d\r\nConnection: close\r\n" % self.server.port
        cases = [
            ("GET /runs HTTP/1.1\r\n{host}\r\n", "200"),
            ("GET /static/style.css HTTP/1.1\r\n{host}\r\n", "200"),
            ("GET /run/%s/download?path=%s HTTP/1.1\r\n{host}\r\n" % (sha, urllib.parse.quote(binary)), "200"),
            ("HEAD /runs HTTP/1.1\r\n{host}\r\n", "200"),
            ("OPTIONS /runs HTTP/1.1\r\n{host}\r\n", "200"),
            ("GET /nowhere HTTP/1.1\r\n{host}\r\n", "404"),
            ("POST /runs HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", "405"),
            ("GET /runs HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "421"),
            # Answered by waitress itself: the application never sees it.
            ("GET /runs HTTP/1.1\r\n{host}Content-Length: many\r\n\r\n", "400"),
        ]
        for request, status in cases:
            with self.subTest(request=request.split("\r\n")[0], status=status):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as c:
                    c.sendall(request.replace("{host}", host).encode())
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        piece = c.recv(65536)
                        self.assertTrue(piece, answer)
                        answer += piece
                head = answer.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                self.assertEqual(head[0].split()[1], status, head)
                headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in head[1:]}
                self.assertIn("default-src 'none'", headers.get("content-security-policy", ""), head)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff", head)
                self.assertEqual(headers.get("x-frame-options"), "DENY", head)
                self.assertEqual(headers.get("cache-control"), "no-store", head)

    def test_machines_page(self):
        body = self.page("/machines")
        rows = re.findall(r'<tr class="machine">', body)
        self.assertEqual(len(rows), int(self.query("SELECT count(DISTINCT machine) FROM runs")[0]))
        self.assertIn("<svg class=\"chart\"", body)
        self.assertRegex(body, r"<rect x=\"[\d.]+\" y=\"[\d.]+\" width=\"[\d.]+\" height=\"[\d.]+\"><title>2026-12-\d\d: 1</title>")

    def test_pages_do_not_write_the_index(self):
        for path in ["/runs", "/machines", "/search?q=update", "/run/" + self.hostile_sha()]:
            self.page(path)
        self.assertEqual(self.digest(), self.before)


class ClickHouseServeTest(ServeTest):
    """The same pages served from a ClickHouse server holding the same archives."""

    @classmethod
    def serve_args(cls, up):
        cls.servers = start_clickhouse(os.path.join(cls.folder, "clickhouse"))
        url = cls.servers[0].url
        done = run_intake("index", up, "--clickhouse", url)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.count = cls.rows(url)
        return ["--clickhouse", url]

    @classmethod
    def rows(cls, url):
        done = run_intake("query", "--clickhouse", url, "SELECT (SELECT count() FROM runs) + (SELECT count() FROM texts)")
        return done.stdout.splitlines()[2]

    @classmethod
    def setUpClass(cls):
        cls.servers = []
        try:
            super().setUpClass()
        except BaseException:
            stop_all(cls.servers)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        stop_all(cls.servers)

    def test_pages_do_not_write_the_index(self):
        for path in ["/runs", "/machines", "/search?q=update", "/run/" + self.hostile_sha()]:
            self.page(path)
        self.assertEqual(self.rows(self.servers[0].url), self.count)


class SharedLogSearchTest(TidewellTestCase):
    """Runs that delivered the same logs (copies of one archive, each with its own session): few
    pieces of text, every one held by every run."""

    def page(self, path):
        code, _, body = self.server.get(path)
        self.assertEqual(code, 200, body)
        return body

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.folder = tempfile.mkdtemp(prefix="serve-shared-", dir=BUILD_DIR or None)
        up = os.path.join(cls.folder, "up")
        subprocess.run(["/usr/bin/python3", MAKE_ARCHIVES, up, "60"], check=True, stdout=subprocess.DEVNULL)
        cls.db = os.path.join(cls.folder, "index.db")
        done = run_intake("index", up, "--db", cls.db)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.server = ServeProcess(cls.folder, "--db", cls.db)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_search_pages_hold_the_search_commands_hits(self):
        # "cache cache": one log holds it, another only every three letters of it (the index's
        # candidate, not a hit); "Definition": lines of every log, pages ending inside pieces.
        for text, options in [("cache cache", []), ("Definition", []), ("Definition", ["--verified-only"])]:
            with self.subTest(text=text, options=options):
                expected = cli_hits(self.db, text, 160, *options)
                self.assertGreater(len(expected), 60)
                path = "/search?" + urllib.parse.urlencode([("q", text)] + ([("verified", "1")] if options else []))
                shown, _ = search_pages(self, path, 160)
                self.assertEqual(shown[:160], expected)


class DownloadTest(TidewellTestCase):
    def test_an_archive_changed_or_gone_since_indexing_gives_no_wrong_bytes(self):
        path = os.path.join(self.scratch, "a.zip")
        entries = standard_files()
        write_archive(path, entries)
        db = os.path.join(self.scratch, "i.db")
        self.assertEqual(run_intake("index", path, "--db", db).returncode, 0)
        server = ServeProcess(self.scratch, "--db", db)
        try:
            sha = run_intake("query", "--db", db, "SELECT archive_sha256 FROM runs").stdout.splitlines()[2].strip()
            url = "/run/%s/download?path=scanner/Sample/suspect.bin" % sha
            self.assertEqual(server.get(url)[2], dict(entries)["scanner/Sample/suspect.bin"])
            # Same names and sizes, other bytes: refused (a larger entry would end short of its
            # length: its last piece is held back until the whole has been checked).
            changed = [(n, bytes(len(d)) if n.endswith(".bin") else d) for n, d in entries]
            write_archive(path, changed)
            code, _, body = server.get(url)
            self.assertEqual(code, 410)
            self.assertNotIn(bytes(2048), body if isinstance(body, bytes) else body.encode())
            os.remove(path)
            self.assertEqual(server.get(url)[0], 410)
            # Put back as a FIFO or a link: neither is opened (a FIFO held the page's thread for ever).
            os.mkfifo(path)
            self.assertEqual(server.get(url)[0], 410)
            self.assertIn("Not known: ", server.get("/run/" + sha)[2])
            os.remove(path)
            write_archive(path + ".elsewhere", entries)
            os.symlink(path + ".elsewhere", path)
            self.assertEqual(server.get(url)[0], 410)
        finally:
            server.stop()

    def test_what_limits_left_out_is_shown_only_from_the_archive_indexed(self):
        path = os.path.join(self.scratch, "a.zip")
        entries = standard_files()

        def archive(left_out_name):
            manifest = manifest_for(entries)
            manifest["steps"][0]["leftOut"] = [{"collection": "Log", "limit": "maxFiles=5", "files": 1,
                                                "bytes": 10, "names": [left_out_name], "namesOmitted": 0}]
            write_archive(path, entries, manifest)

        archive("updater/Log/indexed.log")
        db = os.path.join(self.scratch, "i.db")
        self.assertEqual(run_intake("index", path, "--db", db).returncode, 0)
        server = ServeProcess(self.scratch, "--db", db)
        try:
            sha = run_intake("query", "--db", db, "SELECT archive_sha256 FROM runs").stdout.splitlines()[2].strip()
            self.assertIn("updater/Log/indexed.log", server.get("/run/" + sha)[2])
            archive("updater/Log/planted.log")  # same entries, another manifest
            page = server.get("/run/" + sha)[2]
            self.assertNotIn("planted.log", page)
            self.assertIn("Not known: the archive file no longer holds what was indexed", page)
        finally:
            server.stop()


class VerificationMarksTest(TidewellTestCase):
    def test_an_archive_checked_by_crc_only_or_failing_is_never_marked_verified(self):
        # session -> (manifest: "auto", none, or one whose SHA-256 of an entry lies; mark on the pages)
        cases = {
            "2026.12.16-1617.21_" + MACHINE: ("auto", '<span class="verified">verified</span>'),
            "2026.12.16-1617.22_" + MACHINE: (None, '<span class="crc-only">CRC only: no manifest</span>'),
            "2026.12.16-1617.23_" + MACHINE: ("lies", '<span class="unverified">failed verification</span>'),
        }
        up = os.path.join(self.scratch, "up")
        os.makedirs(up)
        for session, (manifest, _) in cases.items():
            entries = standard_files(session)
            if manifest == "lies":
                manifest = manifest_for(entries, session=session)
                manifest["files"][0]["sha256"] = "0" * 64
            write_archive(os.path.join(up, session + ".zip"), entries, manifest, session=session)
        db = os.path.join(self.scratch, "i.db")
        run_intake("index", up, "--db", db)
        server = ServeProcess(self.scratch, "--db", db)
        try:
            _, _, runs = server.get("/runs")
            for session, (manifest, mark) in cases.items():
                with self.subTest(session=session):
                    sha = run_intake("query", "--db", db, "SELECT archive_sha256 FROM runs WHERE session = '%s'"
                                     % session).stdout.splitlines()[2].strip()
                    row = runs.split('href="/run/%s"' % sha)[1].split("</tr>")[0]
                    self.assertIn(mark, row)
                    page = server.get("/run/" + sha)[2]
                    self.assertIn(mark, page)
                    entry = server.get("/run/%s/entry?path=Tidewell.log" % sha)[2]
                    found = server.get("/search?" + urllib.parse.urlencode({"q": session}))[2]
                    self.assertIn(mark if manifest != "auto" else 'href="/run/%s"' % sha, found)
                    if manifest == "auto":
                        self.assertNotIn("CRC only", found)
                        self.assertNotIn("failed verification", found)
                    if manifest is None:  # nor is any of its entries, and its steps' outcomes are not known
                        self.assertNotIn('class="verified"', page)
                        self.assertNotIn("data-outcome=\"skipped\"", page)
                        self.assertNotIn("<td>skipped", page)
                        self.assertIn('data-outcome="unknown"', page)
                        self.assertIn("only its CRCs were checked", entry)
                    if manifest == "lies":
                        self.assertIn("The archive failed verification.", entry)
        finally:
            server.stop()


class HiddenCharactersTest(TidewellTestCase):
    def test_control_and_bidi_characters_show_escaped_on_every_page(self):
        # A right-to-left override makes "report\u202egpj.exe" read "reportexe.jpg"; an escape
        # sequence or a NUL hides what follows in some views.
        name = "updater/Log/report\u202egpj.exe\x1b[2J.log"
        entries = standard_files() + [(name, "line \u2066one\x01 \x9b here\tand\r\n".encode("utf-8"))]
        manifest = manifest_for(entries)
        manifest["computer"] = "PC\u202e\x07"
        manifest["tool"]["version"] = "1.2\u200f"
        manifest["steps"][0]["name"] = "upd\u2067ater"
        path = write_archive(os.path.join(self.scratch, "a.zip"), entries, manifest)
        db = os.path.join(self.scratch, "i.db")
        self.assertEqual(run_intake("index", path, "--db", db).returncode, 0)
        server = ServeProcess(self.scratch, "--db", db)
        try:
            sha = run_intake("query", "--db", db, "SELECT archive_sha256 FROM runs").stdout.splitlines()[2].strip()
            pages = {"/runs": ["PC\\u202e\\x07", "1.2\\u200f"],
                     "/machines": ["PC\\u202e\\x07"],
                     "/run/" + sha: ["PC\\u202e\\x07", "report\\u202egpj.exe\\x1b[2J.log", "upd\\u2067ater"],
                     "/run/%s/entry?path=%s" % (sha, urllib.parse.quote(name)): [
                         "line \\u2066one\\x01 \\x9b here\tand", "report\\u202egpj.exe\\x1b[2J.log"],
                     "/search?q=here": ["\\u2066one\\x01 \\x9b <mark>here</mark>"]}
            for page, shown in pages.items():
                with self.subTest(page=page):
                    code, _, body = server.get(page)
                    self.assertEqual(code, 200)
                    self.assertIsNone(re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e"
                                                "\u2066-\u2069]", body))
                    for text in shown:
                        self.assertIn(text, body)
        finally:
            server.stop()


class LongEntryTest(TidewellTestCase):
    def test_a_long_log_is_shown_a_window_at_a_time_around_the_line_asked_for(self):
        log = "".join("line %06d%s\r\n" % (n, " needle" if n == 12345 else "") for n in range(1, 20001))
        entries = [("updater/Log/long.log", log.encode())] + standard_files()[1:]
        path = write_archive(os.path.join(self.scratch, "a.zip"), entries)
        db = os.path.join(self.scratch, "i.db")
        self.assertEqual(run_intake("index", path, "--db", db).returncode, 0)
        server = ServeProcess(self.scratch, "--db", db)
        try:
            code, _, body = server.get("/search?q=needle")
            link = html.unescape(re.search(r'<a class="hit" href="([^"]+)"', body).group(1))
            self.assertTrue(link.endswith("&at=12345#L12345"), link)
            sha = re.search(r"/run/([0-9a-f]{64})", link).group(1)
            for path, first, last in [("/run/%s/entry?path=updater/Log/long.log" % sha, 1, 5000),
                                      (link.split("#")[0], 11345, 16344)]:
                with self.subTest(path=path):
                    code, _, body = server.get(path)
                    numbers = [int(n) for n in re.findall(r'<tr id="L(\d+)">', body)]
                    self.assertEqual((numbers[0], numbers[-1], len(numbers)), (first, last, 5000))
                    self.assertIn('class="later"', body)
            self.assertIn("<mark>needle</mark>", body)
            self.assertIn('class="earlier"', body)
        finally:
            server.stop()


class LoginTest(TidewellTestCase):
    def test_another_address_needs_allow_remote_and_users(self):
        db = os.path.join(self.scratch, "i.db")
        write_archive(os.path.join(self.scratch, "a.zip"), standard_files())
        run_intake("index", os.path.join(self.scratch, "a.zip"), "--db", db)
        users = os.path.join(self.scratch, "users")
        for args in (["--bind", "0.0.0.0:8080"], ["--bind", "0.0.0.0:8080", "--allow-remote"],
                     ["--bind", "0.0.0.0:8080", "--users", users]):
            with self.subTest(args=args):
                done = run_intake("serve", "--db", db, *args, timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertIn("needs --allow-remote and --users FILE", done.stderr)
        victim = os.path.join(self.scratch, "victim")
        with open(victim, "w") as f:
            f.write("untouched\n")
        os.symlink(victim, users + ".new")  # planted where add-user writes its new file
        done = run_intake("add-user", users, "support", "--password-env", "PW", env={"PW": "correct horse"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("correct horse", open(users).read())
        self.assertEqual(open(victim).read(), "untouched\n")
        self.assertFalse(os.path.islink(users))
        self.assertEqual(os.stat(users).st_mode & 0o777, 0o600)
        server = ServeProcess(self.scratch, "--db", db, "--allow-remote", "--users", users, host="127.0.0.2")
        try:
            for path in ["/runs", "/machines", "/static/style.css", "/search?q=x", "/nowhere"]:
                with self.subTest(path=path):
                    code, headers, _ = server.get(path)
                    self.assertEqual(code, 401)
                    self.assertIn("Basic", headers["WWW-Authenticate"])
            for login in [("support", "wrong"), ("nobody", "correct horse"), ("support", "")]:
                with self.subTest(login=login):
                    began = time.monotonic()
                    self.assertEqual(server.get("/runs", login)[0], 401)
                    self.assertGreaterEqual(time.monotonic() - began, 1.0)
            self.assertEqual(server.get("/runs", ("support", "correct horse"))[0], 200)
        finally:
            server.stop()

    def test_a_users_file_others_could_read_or_change_and_other_start_errors_are_refused(self):
        db = os.path.join(self.scratch, "i.db")
        write_archive(os.path.join(self.scratch, "a.zip"), standard_files())
        run_intake("index", os.path.join(self.scratch, "a.zip"), "--db", db)
        good = os.path.join(self.scratch, "users")
        run_intake("add-user", good, "support", "--password-env", "PW", env={"PW": "correct horse"})
        line = open(good).read()

        def users_file(name, text, mode):
            path = os.path.join(self.scratch, name)
            with open(path, "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
            os.chmod(path, mode)
            return path

        fifo = os.path.join(self.scratch, "fifo")
        os.mkfifo(fifo, 0o600)
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        bind = ["--bind", "127.0.0.1:%d" % taken.getsockname()[1]]
        cases = [
            (["--users", users_file("world", line, 0o644)], 1, "may be read by others: chmod 600"),
            (["--users", users_file("group-writes", line, 0o660)], 1, "may be written by others"),
            (["--users", users_file("bad", "support correct horse\n", 0o600)], 1, "line 1: not user:hash"),
            (["--users", users_file("latin1", b"s\xe9:scrypt:x\n", 0o600)], 1, "is not UTF-8 text"),
            (["--users", os.path.join(self.scratch, "none")], 1, "cannot read the users file"),
            (["--users", fifo], 1, "fifo: a FIFO, not a regular file"),
            (["--users", self.scratch], 1, ": a folder, not a regular file"),
            (["--threads", "0"], 2, "--threads is a number of 1 or more"),
            ([], 1, "cannot serve on 127.0.0.1:%d: Address already in use" % taken.getsockname()[1]),
        ]
        try:
            for args, code, message in cases:
                with self.subTest(args=args):
                    done = run_intake("serve", "--db", db, *bind, *args, timeout=30)
                    self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(done.stdout, "")  # never "Serving" when it does not
                    self.assertNotIn("correct horse", done.stderr)
        finally:
            taken.close()

    def test_guessing_from_one_address_does_not_stall_the_others(self):
        db = os.path.join(self.scratch, "i.db")
        write_archive(os.path.join(self.scratch, "a.zip"), standard_files())
        run_intake("index", os.path.join(self.scratch, "a.zip"), "--db", db)
        users = os.path.join(self.scratch, "users")
        for user in ("support", "second"):
            run_intake("add-user", users, user, "--password-env", "PW", env={"PW": "correct horse"})
        server = ServeProcess(self.scratch, "--db", db, "--allow-remote", "--users", users, "--threads", "4",
                              host="127.0.0.2")

        def get(login, source="127.0.0.1"):
            """(status, seconds) of /runs asked from the source address."""
            connection = http.client.HTTPConnection(server.host, server.port, timeout=60, source_address=(source, 0))
            began = time.monotonic()
            try:
                token = base64.b64encode(("%s:%s" % login).encode()).decode()
                connection.request("GET", "/runs", headers={"Authorization": "Basic " + token})
                response = connection.getresponse()
                response.read()
                return response.status, time.monotonic() - began
            finally:
                connection.close()

        guesses = []
        stop = time.monotonic() + 6

        def guess():
            while time.monotonic() < stop:
                guesses.append(get(("support", "guess%d" % len(guesses)), "127.0.0.3"))

        try:
            self.assertEqual(get(("support", "correct horse"))[0], 200)
            guessers = [threading.Thread(target=guess) for _ in range(12)]
            for t in guessers:
                t.start()
            time.sleep(1.5)
            during = [get(("support", "correct horse")), get(("second", "correct horse")),
                      get(("support", "correct horse"))]
            for t in guessers:
                t.join()
            self.assertEqual([code for code, _ in during], [200, 200, 200])
            self.assertLess(max(took for _, took in during), 1.5, during)  # 3-4 s when guesses hold the threads
            self.assertEqual({code for code, _ in guesses}, {401, 429})
            self.assertTrue(all(took >= 1.0 for code, took in guesses if code == 401))
            # One guess a second from that address: the others were not even checked.
            self.assertLessEqual(sum(code == 401 for code, _ in guesses), 7)
            self.assertEqual(get(("support", "wrong"))[0], 401)  # the wait ends with the guessing
        finally:
            server.stop()
