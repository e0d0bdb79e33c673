"""The index on ClickHouse, through its HTTP interface (urllib only).

One server: MergeTree tables. A cluster (--cluster NAME, a cluster the server's remote_servers
names): MergeTree tables NAME_local on every server (ON CLUSTER DDL, which needs the servers'
distributed DDL, that is ZooKeeper) and Distributed tables over the shards, sharded by the
machine GUID; index writes through them with insert_distributed_sync=1, search and query read
them. Tables are created on first use.

Values never reach SQL unquoted: rows go as JSONEachRow, strings in queries through quote().
Only the user's own query is sent as given, with readonly=1.
"""
import base64
import json
import re
import urllib.error
import urllib.parse
import urllib.request

from . import schema
from .errors import IntakeError

FLUSH_BYTES = 8 << 20
TIMEOUT = 300
SHARDING_KEY = "cityHash64(machine)"
INSERT_ORDER = ("texts", "files", "steps", "runs")  # runs last: a run row means all of it is there


def quote(value):
    """A ClickHouse string literal."""
    escaped = (value.replace("\\", "\\\\").replace("'", "\\'").replace("\0", "\\0")
               .replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t"))
    return "'%s'" % escaped


def quote_name(name):
    """A ClickHouse identifier in back quotes."""
    return "`%s`" % name.replace("\\", "\\\\").replace("`", "\\`")


def local_name(table):
    return table + "_local"


def ddl(cluster=None, database="default"):
    """The statements that create the tables: MergeTree ones, or with a cluster the local
    MergeTree tables on every server and the Distributed tables over them."""
    statements = []
    for table, cols in schema.TABLES.items():
        body = ", ".join("%s %s" % (quote_name(c), types[1]) for c, types in cols.items())
        engine = "ENGINE = MergeTree ORDER BY %s" % schema.ORDER_BY[table]
        if not cluster:
            statements.append("CREATE TABLE IF NOT EXISTS %s (%s) %s" % (table, body, engine))
            continue
        on = "ON CLUSTER %s" % quote_name(cluster)
        statements.append("CREATE TABLE IF NOT EXISTS %s %s (%s) %s" % (local_name(table), on, body, engine))
        statements.append("CREATE TABLE IF NOT EXISTS %s %s AS %s ENGINE = Distributed(%s, %s, %s, %s)" % (
            table, on, local_name(table), quote_name(cluster), quote_name(database), quote_name(local_name(table)),
            SHARDING_KEY))
    return statements


class Server:
    """One ClickHouse server's HTTP interface. A user and password may be part of the URL;
    they are sent as a header and never shown."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url if "://" in url else "http://" + url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise IntakeError("not an HTTP URL of a ClickHouse server: %s" % self._shown(parts))
        self.auth = None
        if parts.username is not None:
            pair = "%s:%s" % (urllib.parse.unquote(parts.username), urllib.parse.unquote(parts.password or ""))
            self.auth = "Basic " + base64.b64encode(pair.encode()).decode()
        netloc = parts.hostname + (":%d" % parts.port if parts.port else "")
        self.params = dict(urllib.parse.parse_qsl(parts.query))
        self.base = urllib.parse.urlunsplit((parts.scheme, netloc, parts.path or "/", "", ""))
        self.shown = self.base

    @staticmethod
    def _shown(parts):
        return urllib.parse.urlunsplit((parts.scheme, parts.hostname or "", parts.path, "", ""))

    def execute(self, sql, data=None, **settings):
        """The response body of sql (in the body, or in the URL with data as the body)."""
        params = dict(self.params)
        params.update({k: str(v) for k, v in settings.items()})
        if data is not None:
            params["query"] = sql
            body = data
        else:
            body = sql.encode("utf-8")
        request = urllib.request.Request(self.base + "?" + urllib.parse.urlencode(params), data=body, method="POST")
        if self.auth:
            request.add_header("Authorization", self.auth)
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
                return response.read()
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace").strip()
            raise IntakeError("ClickHouse at %s: %s" % (self.shown, _first_line(text)))
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise IntakeError("cannot reach ClickHouse at %s: %s" % (self.shown, reason))

    def rows(self, sql, **settings):
        """(column names, rows) of a query, read as JSONCompact."""
        data = self.execute(sql, default_format="JSONCompact", **settings)
        if not data.strip():
            return [], []
        try:
            doc = json.loads(data.decode("utf-8"))
        except ValueError:
            raise IntakeError("ClickHouse at %s answered with something other than JSON" % self.shown)
        return [m["name"] for m in doc.get("meta", [])], doc.get("data", [])


def _first_line(text):
    text = re.sub(r", e\.what\(\) = \S+$", "", text.splitlines()[0] if text else "no answer")
    return text


def ensure_tables(server, cluster):
    """Creates the tables when this server lacks any of them."""
    names = list(schema.TABLES) + ([local_name(t) for t in schema.TABLES] if cluster else [])
    if cluster:
        _, found = server.rows("SELECT count() FROM system.clusters WHERE cluster = %s" % quote(cluster))
        if not found or not int(found[0][0]):
            raise IntakeError("ClickHouse at %s knows no cluster %s in its remote_servers" % (server.shown, cluster))
    _, rows = server.rows("SELECT name FROM system.tables WHERE database = currentDatabase() AND name IN (%s)"
                          % ", ".join(quote(n) for n in names))
    if len(rows) == len(names):
        return
    _, db = server.rows("SELECT currentDatabase()")
    for statement in ddl(cluster, db[0][0]):
        try:
            server.execute(statement)
        except IntakeError as e:
            if "DDL background thread is not initialized" in str(e) or "distributed_ddl" in str(e):
                raise IntakeError("%s; ON CLUSTER needs the servers' distributed DDL (a <zookeeper> and "
                                  "<distributed_ddl> section in their configuration)" % e)
            raise


class ClickHouseStore:
    """Writes archives into ClickHouse. Rows are gathered as JSONEachRow and sent in inserts of
    about FLUSH_BYTES (runs last), so memory stays bounded whatever the number of archives."""

    def __init__(self, server, cluster=None):
        self.server = server
        self.cluster = cluster
        ensure_tables(server, cluster)
        self.settings = {"insert_distributed_sync": 1} if cluster else {}
        self.buffers = {t: [] for t in INSERT_ORDER}
        self.size = 0
        self.current = None
        self.pending = {}

    def known_archives(self, shas):
        """The SHA-256 digests among shas that are indexed already (sent rows included)."""
        if not shas:
            return set()
        self.flush()
        _, rows = self.server.rows("SELECT DISTINCT archive_sha256 FROM runs WHERE archive_sha256 IN (%s)"
                                   % ", ".join(quote(s) for s in shas))
        return {r[0] for r in rows}

    def begin(self, sha, session, machine):
        self.current = (sha, session, machine)
        self.pending = {t: [] for t in INSERT_ORDER}

    def _line(self, row):
        return json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"

    def add_text(self, path, chunk, first_line, content):
        sha, session, machine = self.current
        self.pending["texts"].append(self._line({
            "archive_sha256": sha, "session": session, "machine": machine, "path": path, "chunk": chunk,
            "first_line": first_line, "content": content}))
        self.size += len(self.pending["texts"][-1])
        if self.size >= FLUSH_BYTES:
            self._send({"texts": self.pending["texts"]})  # a large entry: send its text as it comes
            self.pending["texts"] = []

    def add_rows(self, table, rows):
        cols = schema.columns(table)
        for row in rows:
            line = self._line({c: row[c] for c in cols})
            self.pending[table].append(line)
            self.size += len(line)

    def commit(self):
        for table, lines in self.pending.items():
            self.buffers[table].extend(lines)
        self.pending = {}
        if self.size >= FLUSH_BYTES:
            self.flush()

    def rollback(self):
        self.size -= sum(len(x) for lines in self.pending.values() for x in lines)
        self.pending = {}

    def flush(self):
        self._send(self.buffers)
        self.buffers = {t: [] for t in INSERT_ORDER}
        self.size = sum(len(x) for lines in self.pending.values() for x in lines)

    def _send(self, buffers):
        for table in INSERT_ORDER:
            lines = buffers.get(table)
            if lines:
                self.server.execute("INSERT INTO %s FORMAT JSONEachRow" % table, b"".join(lines), **self.settings)
        self.size -= sum(len(x) for lines in buffers.values() for x in lines)

    def close(self):
        self.flush()


def search(server, cluster, text, limit):
    """(session, machine, path, first_line, content) of text pieces holding text, case-insensitively."""
    ensure_tables(server, cluster)
    sql = ("SELECT session, machine, path, first_line, content FROM texts "
           "WHERE positionCaseInsensitiveUTF8(content, %s) > 0 ORDER BY session, path, chunk LIMIT %d"
           % (quote(text), int(limit)))
    _, rows = server.rows(sql)
    return [(r[0], r[1], r[2], int(r[3]), r[4]) for r in rows]


def query(server, cluster, sql):
    """(column names, rows) of the user's SQL, sent with readonly=1."""
    ensure_tables(server, cluster)
    return server.rows(sql, readonly=1)
