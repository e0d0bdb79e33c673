"""tidewell-intake index, search and query on ClickHouse: one server, and a cluster of two shards
(two servers on 127.0.0.1 with one remote_servers section, ZooKeeper for ON CLUSTER DDL), all
started here from Debian's packages and stopped by process ID."""
import http.server
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from clickhouse_support import CLUSTER, CannotStart, sql, start_clickhouse, stop_all
from harness import BUILD_DIR, TidewellTestCase
from intake_support import (INTAKE, MACHINE, SESSION, make_identity, manifest_for, run_intake, seal,
                            standard_files, write_archive)


def machine_guid(i):
    return "%08X-0081-0022-0005-%012X" % (0x411D8200 + i, 0xD55B34600 + i)


def fleet(folder, count):
    """count archives of count machines, each with its own session and a line naming it."""
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        machine = machine_guid(i)
        session = "2026.12.16-1617.%02d_%s" % (i % 60, machine)
        entries = standard_files(session)
        entries.append(("scanner/Log/scan.log", ("scanned machine number %d, it's fine\r\n" % i).encode()))
        write_archive(os.path.join(folder, session + ".zip"), entries, session=session, machine=machine)


class KillingRelay(http.server.ThreadingHTTPServer):
    """Passes requests on to a ClickHouse server until one whose statement starts with kill_at
    comes: then it kills the victim process (SIGKILL, by its process ID) and answers nothing."""

    def __init__(self, target):
        self.target = target.rstrip("/")
        self.kill_at = None
        self.victim = None
        super().__init__(("127.0.0.1", 0), _RelayHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class _RelayHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("query", [""])[0]
        relay = self.server
        if relay.kill_at and query.startswith(relay.kill_at) and relay.victim is not None:
            os.kill(relay.victim.pid, signal.SIGKILL)
            relay.victim.wait()
            self.close_connection = True
            return
        try:
            with urllib.request.urlopen(urllib.request.Request(relay.target + self.path, data=body,
                                                               method="POST"), timeout=120) as r:
                status, answer = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, answer = e.code, e.read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class ClickHouseCase(TidewellTestCase):
    SHARDS = 1

    @classmethod
    def setUpClass(cls):
        root = os.path.join(BUILD_DIR or tempfile.gettempdir(), "e2e-scratch")
        os.makedirs(root, exist_ok=True)
        cls.servers_folder = tempfile.mkdtemp(prefix="clickhouse-%d-" % cls.SHARDS, dir=root)
        try:
            cls.servers = start_clickhouse(cls.servers_folder, cls.SHARDS)
        except CannotStart as e:
            shutil.rmtree(cls.servers_folder, ignore_errors=True)
            raise AssertionError("ClickHouse cannot start here: %s" % e)
        cls.urls = [p.url for p in cls.servers if p.name.startswith("clickhouse")]

    @classmethod
    def tearDownClass(cls):
        stop_all(cls.servers)
        shutil.rmtree(cls.servers_folder, ignore_errors=True)

    def count(self, url, table):
        return int(sql(url, "SELECT count() FROM %s" % table))


class SingleServerTest(ClickHouseCase):
    def test_index_search_and_query_on_one_server(self):
        url = self.urls[0]
        inbox = os.path.join(self.scratch, "inbox")
        fleet(inbox, 3)
        key, cert = make_identity(self.scratch, "support")
        plain = write_archive(os.path.join(self.scratch, SESSION + ".zip"), standard_files())
        seal(plain, os.path.join(inbox, SESSION + ".zip.p7m"), [cert])
        with open(os.path.join(inbox, "broken.zip"), "wb") as f:
            f.write(b"PK\x03\x04 and then nothing")

        done = run_intake("index", inbox, "--clickhouse", url, "--key", key)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)  # broken.zip was skipped
        self.assertIn("Indexed 4 archives", done.stdout)
        self.assertIn("broken.zip is not a readable zip archive", done.stdout)
        engines = sql(url, "SELECT name, engine FROM system.tables WHERE database = currentDatabase() ORDER BY name")
        self.assertEqual(engines, "copies\tMergeTree\nfiles\tMergeTree\nruns\tMergeTree\nsteps\tMergeTree\n"
                                  "texts\tMergeTree\n")

        again = run_intake("index", inbox, "--clickhouse", url, "--key", key)
        self.assertIn("Nothing new indexed.", again.stdout)
        self.assertIn("4 archives were already indexed.", again.stdout)
        self.assertEqual(self.count(url, "runs"), 4)

        done = run_intake("query", "--clickhouse", url,
                          "SELECT session, sealed, verification, verified, result FROM runs WHERE machine = '%s'" % MACHINE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[2].split(), [SESSION, "1", "manifest", "1", "0x80050002"])
        self.assertIn("(1 row)", done.stdout)
        steps = run_intake("query", "--clickhouse", url,
                           "SELECT name, ran, skipped, exit_code FROM steps WHERE session = '%s' ORDER BY step_order"
                           % SESSION).stdout.splitlines()[2:-1]
        self.assertEqual([s.split() for s in steps], [["quickclean", "0", "disabled"], ["updater", "1", "0"],
                                                      ["scanner", "1", "2"]])

        hits = run_intake("search", "--clickhouse", url, "MACHINE NUMBER 2,").stdout
        self.assertEqual(hits, "2026.12.16-1617.02_%s  %s  scanner/Log/scan.log:1: scanned machine number 2, it's fine\n"
                         % (machine_guid(2), machine_guid(2)))
        self.assertEqual(len(run_intake("search", "--clickhouse", url, "geprüft").stdout.splitlines()), 4)
        for hostile in ["it's fine' OR 1=1 --", "\\' OR '1'='1", "number 1\\"]:
            with self.subTest(hostile=hostile):
                done = run_intake("search", "--clickhouse", url, hostile)
                self.assertEqual((done.returncode, done.stdout), (0, "No hits.\n"), done.stderr)
        self.assertEqual(len(run_intake("search", "--clickhouse", url, "it's fine").stdout.splitlines()), 3)

        # Only reading statements are sent, with readonly=1: nothing the user's SQL does changes the data
        # or stops another's query.
        for statement in ["DROP TABLE runs", "INSERT INTO runs (session) VALUES ('x')", "TRUNCATE TABLE texts",
                          "SET readonly = 0", "KILL QUERY WHERE 1", " /* x */ kill query where user = 'default'",
                          "OPTIMIZE TABLE runs", "ALTER TABLE runs DELETE WHERE 1"]:
            with self.subTest(statement=statement):
                done = run_intake("query", "--clickhouse", url, statement)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("query refused: only SELECT, WITH, SHOW, DESCRIBE and EXISTS statements may run here",
                              done.stderr)
        escape = run_intake("query", "--clickhouse", url, "SELECT 1 SETTINGS readonly = 0")
        self.assertEqual(escape.returncode, 1, escape.stdout)
        self.assertIn("ClickHouse at %s: Code: 164" % url, escape.stderr)
        slow = run_intake("query", "--clickhouse", url, "--timeout", "1",
                          "SELECT sum(cityHash64(number)) FROM system.numbers")
        self.assertEqual(slow.returncode, 1, slow.stdout)
        self.assertIn("Code: 159", slow.stderr)  # TIMEOUT_EXCEEDED
        # Table functions would read files, URLs and other servers: readonly=1 refuses them.
        for function in ["file('/etc/passwd', 'TSV', 'x String')", "url('http://127.0.0.1:9/', 'TSV', 'x String')",
                         "remote('127.0.0.1', system.one)", "executable('id', 'TSV', 'x String')", "numbers(3)"]:
            with self.subTest(function=function):
                done = run_intake("query", "--clickhouse", url, "SELECT * FROM " + function)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("Table functions are forbidden in readonly mode", done.stderr)
        # An endless answer streams past max_execution_time: bounded by rows, then by size, one line.
        endless = "SELECT number, 'padding of a wide row to fill the answer' FROM system.numbers"
        cases = [([], 0, "(first 10000 rows shown; raise --limit, or --limit 0 for all)"),
                 (["--limit", "3"], 0, "(first 3 rows shown; raise --limit, or --limit 0 for all)"),
                 (["--limit", "0"], 1, "is larger than 256 MB: ask for fewer rows or columns"),
                 ([], 1, "answered with something other than a table in JSON")]
        for i, (options, code, expected) in enumerate(cases):
            with self.subTest(options=options):
                started = time.monotonic()
                done = run_intake("query", "--clickhouse", url, "--timeout", "10", *options,
                                  endless + (" FORMAT TSV" if i == 3 else ""))
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(expected, done.stdout if code == 0 else done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertLess(time.monotonic() - started, 30)
        for statement in ["SHOW TABLES", "DESCRIBE TABLE copies", "(SELECT 1)", "-- note\nWITH 2 AS x SELECT x"]:
            with self.subTest(statement=statement):
                self.assertEqual(run_intake("query", "--clickhouse", url, statement).returncode, 0)
        self.assertEqual(self.count(url, "runs"), 4)

        down = run_intake("query", "--clickhouse", "http://127.0.0.1:9/", "SELECT 1")
        self.assertEqual(down.returncode, 1)
        self.assertIn("cannot reach ClickHouse at http://127.0.0.1:9/", down.stderr)


    def database(self, name):
        """A URL of the server whose queries go to a database of their own."""
        sql(self.urls[0], "CREATE DATABASE IF NOT EXISTS %s" % name)
        return self.urls[0].rstrip("/") + "/?database=" + name

    def test_search_means_this_text_anywhere(self):
        url = self.database("anywhere")
        inbox = os.path.join(self.scratch, "inbox")
        os.makedirs(inbox)
        logs = [("app/Log/ja.log", "エラーが発生しました (コード 5)\n"), ("app/Log/punct.log", "value -> ok\n!!! attention !!!\n")]
        entries = standard_files() + [(n, t.encode()) for n, t in logs]
        write_archive(os.path.join(inbox, "a.zip"), entries)
        self.assertEqual(run_intake("index", inbox, "--clickhouse", url).returncode, 0)
        for text, expected in [("発生", "app/Log/ja.log:1: エラーが発生しました (コード 5)"),
                               ("->", "app/Log/punct.log:1: value -> ok"), ("!!!", "app/Log/punct.log:2: !!! attention !!!")]:
            with self.subTest(text=text):
                hits = run_intake("search", "--clickhouse", url, "--", text).stdout.splitlines()
                self.assertEqual([h.split("  ", 2)[2] for h in hits], [expected])

    def test_copies_verification_marks_and_limit_zero(self):
        url = self.database("copies")
        inbox = os.path.join(self.scratch, "inbox")
        os.makedirs(inbox)
        key, cert = make_identity(self.scratch, "support")
        plain = write_archive(os.path.join(inbox, SESSION + ".zip"), standard_files())
        seal(plain, os.path.join(inbox, SESSION + ".zip.p7m"), [cert])
        other = "2026.12.17-0901.05_" + machine_guid(7)
        entries = standard_files(other)
        doc = manifest_for(entries, session=other, machine=machine_guid(7))
        entries[0] = (entries[0][0], entries[0][1] + b"one more line\r\n")
        write_archive(os.path.join(inbox, "tampered.zip"), entries, manifest=doc)
        done = run_intake("index", inbox, "--clickhouse", url, "--key", key)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 archive was another copy of a run already indexed", done.stdout)
        self.assertEqual(sql(url, "SELECT count() FROM runs"), "2\n")
        self.assertEqual(sql(url, "SELECT sealed, count() FROM copies GROUP BY sealed ORDER BY sealed"), "0\t2\n1\t1\n")
        hits = run_intake("search", "--clickhouse", url, "downloaded 3").stdout.splitlines()
        self.assertEqual(len(hits), 2, hits)
        self.assertEqual(sorted("[failed verification]" in h for h in hits), [False, True])
        only = run_intake("search", "--clickhouse", url, "downloaded 3", "--verified-only").stdout.splitlines()
        self.assertEqual(only, [h for h in hits if "[failed verification]" not in h])
        self.assertEqual(len(run_intake("search", "--clickhouse", url, "16:17", "--limit", "0").stdout.splitlines()), 6)

    def test_a_skipped_archive_sends_nothing_and_inserts_stay_large(self):
        """In this process, to make reading fail after 8 MB of an archive's text were cut, and to
        count the inserts."""
        from tidewell_intake import index_clickhouse, indexer
        url = self.database("whole")
        inbox = os.path.join(self.scratch, "inbox")
        os.makedirs(inbox)
        big = "".join("%08d some line of a large log to fill the buffer past its size\n" % n for n in range(200000))
        write_archive(os.path.join(inbox, "a-large.zip"), standard_files() + [("app/Log/big.log", big.encode())])
        many = "2026.12.17-0901.05_" + machine_guid(9)
        write_archive(os.path.join(inbox, "b-many.zip"),
                      standard_files(many) + [("app/Log/%05d.log" % i, b"entry %d\n" % i) for i in range(3000)],
                      session=many, machine=machine_guid(9))
        write_archive(os.path.join(inbox, "c-breaks.zip"), [("app/Log/big.log", big.encode() + b"more\n"),
                                                             ("app/Log/boom.log", b"x")],
                      session="2026.12.17-0902.00_" + machine_guid(8), machine=machine_guid(8))
        real_verify = indexer.verify

        def failing_verify(z, sink_for=None, preread=None):
            def sinks(info):
                if info.filename == "app/Log/boom.log":
                    raise RuntimeError("the disk went away")
                return sink_for(info)
            return real_verify(z, sinks, preread)

        inserts = []
        real_execute = index_clickhouse.Server.execute

        def counting_execute(server, statement, data=None, **settings):
            if statement.startswith("INSERT"):
                inserts.append(statement.split()[2])
            return real_execute(server, statement, data, **settings)

        class Args:
            db = None
            clickhouse = url
            cluster = None

        from tidewell_intake import backends
        lines = []
        indexer.verify = failing_verify
        index_clickhouse.Server.execute = counting_execute
        try:
            summary = indexer.index_paths([inbox], backends.Backend(Args), None, lines.append, worker=False)
        finally:
            indexer.verify = real_verify
            index_clickhouse.Server.execute = real_execute
        self.assertEqual((summary.indexed, len(summary.skipped)), (2, 1), lines)
        self.assertIn("c-breaks.zip: the disk went away", lines[0])
        self.assertEqual(sql(url, "SELECT count() FROM texts WHERE archive_sha256 NOT IN (SELECT archive_sha256 FROM runs)"),
                         "0\n")
        self.assertEqual(sql(url, "SELECT count() FROM files"), str(7 + 3006) + "\n")  # each archive with its manifest
        self.assertLessEqual(len(inserts), 9, inserts)  # the large text in two, then each table once


    def test_an_index_killed_between_inserts_is_completed_by_the_next_once(self):
        """Killed as each table's insert arrives: the next run completes every archive, and
        nothing is counted or found twice."""
        inbox = os.path.join(self.scratch, "inbox")
        fleet(inbox, 3)
        for table in ("texts", "files", "steps", "copies", "runs"):
            with self.subTest(killed_at=table):
                url = self.database("killed_" + table)
                relay = KillingRelay(self.urls[0])
                try:
                    relay.kill_at = "INSERT INTO %s " % table
                    relay.victim = subprocess.Popen(
                        ["/usr/bin/python3", INTAKE, "index", inbox, "--clickhouse", relay.url + "/?database=" + url.split("=")[1]],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    relay.victim.wait(300)
                finally:
                    relay.shutdown()
                    relay.server_close()
                self.assertEqual(relay.victim.returncode, -signal.SIGKILL)
                again = run_intake("index", inbox, "--clickhouse", url)
                self.assertEqual((again.returncode, again.stderr), (0, ""), again.stdout)
                self.assertEqual(sql(url, "SELECT count(), uniqExact(archive_sha256) FROM runs"), "3\t3\n")
                self.assertEqual(sql(url, "SELECT count() FROM copies"), "3\n")
                hits = run_intake("search", "--clickhouse", url, "scanned machine number 1,").stdout.splitlines()
                self.assertEqual(len(hits), 1, hits)

class TwoShardClusterTest(ClickHouseCase):
    SHARDS = 2

    def test_runs_spread_over_both_shards_and_every_server_sees_all(self):
        first, second = self.urls
        inbox = os.path.join(self.scratch, "inbox")
        fleet(inbox, 24)
        done = run_intake("index", inbox, "--clickhouse", first, "--cluster", CLUSTER)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Indexed 24 archives", done.stdout)

        for url in self.urls:
            tables = sql(url, "SELECT name, engine FROM system.tables WHERE database = currentDatabase() ORDER BY name")
            self.assertEqual(tables.split("\n")[:10], ["copies\tDistributed", "copies_local\tMergeTree",
                                                       "files\tDistributed", "files_local\tMergeTree",
                                                      "runs\tDistributed", "runs_local\tMergeTree",
                                                      "steps\tDistributed", "steps_local\tMergeTree",
                                                      "texts\tDistributed", "texts_local\tMergeTree"])
        local = [self.count(url, "runs_local") for url in self.urls]
        self.assertEqual(sum(local), 24, local)
        self.assertTrue(all(n > 0 for n in local), local)
        # A machine's rows all lie on one shard.
        for url in self.urls:
            mixed = sql(url, "SELECT count() FROM texts_local WHERE machine NOT IN (SELECT machine FROM runs_local)")
            self.assertEqual(mixed.strip(), "0")

        for url in self.urls:
            with self.subTest(server=url):
                done = run_intake("query", "--clickhouse", url, "--cluster", CLUSTER,
                                  "SELECT count() AS runs, uniqExact(machine) AS machines FROM runs")
                self.assertEqual(done.stdout.splitlines()[2].split(), ["24", "24"], done.stdout + done.stderr)
                hits = run_intake("search", "--clickhouse", url, "--cluster", CLUSTER, "scanned machine number").stdout
                self.assertEqual(len(hits.splitlines()), 24, hits)
                files = run_intake("query", "--clickhouse", url, "--cluster", CLUSTER,
                                   "SELECT count() FROM files WHERE kind = 'text'").stdout
                self.assertEqual(files.splitlines()[2].strip(), str(24 * 5))

        again = run_intake("index", inbox, "--clickhouse", second, "--cluster", CLUSTER)
        self.assertIn("Nothing new indexed.", again.stdout)
        self.assertEqual(sum(self.count(url, "runs_local") for url in self.urls), 24)

        unknown = run_intake("index", inbox, "--clickhouse", first, "--cluster", "nosuchcluster")
        self.assertEqual(unknown.returncode, 1)
        self.assertIn("knows no cluster nosuchcluster in its remote_servers", unknown.stderr)

    def test_schema_printed_for_a_cluster(self):
        done = run_intake("clickhouse-schema", "--cluster", CLUSTER)
        self.assertEqual(done.returncode, 0)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 10)
        self.assertTrue(lines[0].startswith("CREATE TABLE IF NOT EXISTS runs_local ON CLUSTER `tidewell` ("), lines[0])
        self.assertIn("ENGINE = MergeTree ORDER BY (machine, session, archive_sha256);", lines[0])
        self.assertEqual(lines[1], "CREATE TABLE IF NOT EXISTS runs ON CLUSTER `tidewell` AS runs_local ENGINE = "
                                   "Distributed(`tidewell`, `default`, `runs_local`, cityHash64(machine));")
