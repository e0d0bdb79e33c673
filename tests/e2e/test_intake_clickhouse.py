"""tidewell-intake index, search and query on ClickHouse: one server, and a cluster of two shards
(two servers on 127.0.0.1 with one remote_servers section, ZooKeeper for ON CLUSTER DDL), all
started here from Debian's packages and stopped by process ID."""
import os
import shutil
import tempfile
import unittest

from clickhouse_support import CLUSTER, CannotStart, sql, start_clickhouse, stop_all
from harness import BUILD_DIR, TidewellTestCase
from intake_support import MACHINE, SESSION, make_identity, run_intake, seal, standard_files, write_archive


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
            raise unittest.SkipTest("ClickHouse cannot start here: %s" % e)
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
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Indexed 4 archives", done.stdout)
        self.assertIn("broken.zip is not a readable zip archive", done.stdout)
        engines = sql(url, "SELECT name, engine FROM system.tables WHERE database = currentDatabase() ORDER BY name")
        self.assertEqual(engines, "files\tMergeTree\nruns\tMergeTree\nsteps\tMergeTree\ntexts\tMergeTree\n")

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

        # The user's SQL runs with readonly=1: nothing it does can change the data.
        for statement in ["DROP TABLE runs", "INSERT INTO runs (session) VALUES ('x')", "TRUNCATE TABLE texts",
                          "SET readonly = 0"]:
            with self.subTest(statement=statement):
                done = run_intake("query", "--clickhouse", url, statement)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("ClickHouse at %s: Code: 164" % url, done.stderr)
        self.assertEqual(self.count(url, "runs"), 4)

        down = run_intake("query", "--clickhouse", "http://127.0.0.1:9/", "SELECT 1")
        self.assertEqual(down.returncode, 1)
        self.assertIn("cannot reach ClickHouse at http://127.0.0.1:9/", down.stderr)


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
            self.assertEqual(tables.split("\n")[:8], ["files\tDistributed", "files_local\tMergeTree",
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
        self.assertEqual(len(lines), 8)
        self.assertTrue(lines[0].startswith("CREATE TABLE IF NOT EXISTS runs_local ON CLUSTER `tidewell` ("), lines[0])
        self.assertIn("ENGINE = MergeTree ORDER BY (machine, session, archive_sha256);", lines[0])
        self.assertEqual(lines[1], "CREATE TABLE IF NOT EXISTS runs ON CLUSTER `tidewell` AS runs_local ENGINE = "
                                   "Distributed(`tidewell`, `default`, `runs_local`, cityHash64(machine));")
