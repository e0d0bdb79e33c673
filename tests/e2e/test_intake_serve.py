"""tidewell-intake serve on the SQLite index, over HTTP: the pages, keyset paging and filters,
hostile values escaped under a strict Content-Security-Policy, downloads, URLs that try to reach
files, the login when bound beyond this machine, and the index left untouched."""
import hashlib
import html
import os
import re
import shutil
import subprocess
import time
import urllib.parse

from clickhouse_support import start_clickhouse, stop_all
from harness import BUILD_DIR, SOURCE_DIR, TidewellTestCase
from intake_support import MACHINE, run_intake, standard_files, write_archive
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
        done = run_intake("add-user", users, "support", "--password-env", "PW", env={"PW": "correct horse"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("correct horse", open(users).read())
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
