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
import time
import urllib.error
import urllib.parse
import urllib.request
import tempfile

from . import schema
from .errors import IntakeError
from .indexer import Lookup
from .store_error import StoreError

FLUSH_BYTES = 8 << 20
TIMEOUT = 300
# A query's answer is read up to this size: rows cut by a limit still come in whole blocks, and
# a block of texts is large.
MAX_RESULT_BYTES = 256 << 20
READ_PIECE = 1 << 20
# The server stops a query at max_execution_time but not one that streams its answer; past this
# much more the tool stops reading.
TIMEOUT_GRACE = 5
SHARDING_KEY = "cityHash64(machine)"
# A run row means its texts, files and steps are there; a copy row means its run is. So a run cut
# off part way has no copy, and the next index reads its file and sends it again.
INSERT_ORDER = ("texts", "files", "steps", "runs", "copies")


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

    def execute(self, sql, data=None, most=None, deadline=None, **settings):
        """The response body of sql (in the body, or in the URL with data as the body); with most,
        at most that many bytes of it are read, and with deadline (time.monotonic()) only until then."""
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
                if most is None and deadline is None:
                    return response.read()
                return self._read_bounded(response, most, deadline)
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace").strip()
            raise IntakeError("ClickHouse at %s: %s" % (self.shown, _first_line(text)))
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise IntakeError("cannot reach ClickHouse at %s: %s" % (self.shown, reason))

    def _read_bounded(self, response, most, deadline):
        pieces, size = [], 0
        while True:
            data = response.read(READ_PIECE)
            if not data:
                return b"".join(pieces)
            size += len(data)
            if most is not None and size > most:
                raise IntakeError("the answer of ClickHouse at %s is larger than {:,} MB: ask for fewer rows or "
                                  "columns".format(most >> 20) % self.shown)
            if deadline is not None and time.monotonic() > deadline:
                raise IntakeError("stopped reading the answer of ClickHouse at %s: the query took longer than "
                                  "its --timeout" % self.shown)
            pieces.append(data)

    def rows(self, sql, most=None, deadline=None, **settings):
        """(column names, rows) of a query, read as JSONCompact."""
        data = self.execute(sql, most=most, deadline=deadline, default_format="JSONCompact", **settings)
        if not data.strip():
            return [], []
        try:
            doc = json.loads(data.decode("utf-8"))
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or not isinstance(doc.get("data", []), list):
            raise IntakeError("ClickHouse at %s answered with something other than a table in JSON "
                              "(a query here may not name its own FORMAT)" % self.shown)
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
    """Writes archives into ClickHouse. An archive's rows wait in its own buffer (text spilling to
    a temporary file past FLUSH_BYTES) until the archive has been read whole, so a skipped archive
    sends nothing; whole archives are then gathered into inserts of about FLUSH_BYTES whatever
    their sizes (runs, then copies, last: a run row means all of it is there)."""

    compress_text = False

    def __init__(self, server, cluster=None):
        self.server = server
        self.cluster = cluster
        ensure_tables(server, cluster)
        self.settings = {"insert_distributed_sync": 1} if cluster else {}
        self.buffers = {t: [] for t in INSERT_ORDER}
        self.size = 0
        self.archive = None
        self.files_seen = set()  # this run's copies and runs, written or waiting to be
        self.runs_seen = set()

    def known_file(self, file_sha):
        return file_sha in self.files_seen

    def known_run(self, zip_sha):
        return zip_sha in self.runs_seen

    @staticmethod
    def _line(row):
        return json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"

    def begin(self, copy, session, machine):
        self.archive = _ArchiveBuffer(copy, session, machine)

    def add_text(self, path, chunk, first_line, content, packed=None):
        a = self.archive
        a.texts.write(self._line({
            "archive_sha256": a.copy["archive_sha256"], "session": a.session, "machine": a.machine, "path": path,
            "chunk": chunk, "first_line": first_line, "content": content}))

    def add_rows(self, table, rows):
        cols = schema.columns(table)
        lines = self.archive.rows.setdefault(table, [])
        for row in rows:
            lines.append(self._line({c: row[c] for c in cols}))
            if table == "runs":
                lines_copies = self.archive.rows.setdefault("copies", [])
                lines_copies.append(self._line(dict(self.archive.copy, indexed_at=row["indexed_at"])))

    def add_copy(self, copy):
        import datetime
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        line = self._line(dict(copy, indexed_at=now))
        self.buffers["copies"].append(line)
        self.size += len(line)
        self.files_seen.add(copy["file_sha256"])

    def commit(self):
        a, self.archive = self.archive, None
        text_bytes = a.texts.tell()
        if self.size and self.size + text_bytes > FLUSH_BYTES:
            self.flush()
        a.texts.seek(0)
        if text_bytes >= FLUSH_BYTES:
            # A large archive's text goes out on its own in inserts of about FLUSH_BYTES; its
            # other rows wait with the next ones, so its run row still comes last.
            self._send_spooled("texts", a.texts)
        else:
            self.buffers["texts"].extend(a.texts)
            self.size += text_bytes
        a.texts.close()
        for table, lines in a.rows.items():
            self.buffers[table].extend(lines)
            self.size += sum(len(x) for x in lines)
        self.files_seen.add(a.copy["file_sha256"])
        self.runs_seen.add(a.copy["archive_sha256"])
        if self.size >= FLUSH_BYTES:
            self.flush()

    def rollback(self):
        if self.archive is not None:
            self.archive.texts.close()
            self.archive = None

    def flush(self):
        for table in INSERT_ORDER:
            lines = self.buffers[table]
            if lines:
                self._insert(table, b"".join(lines))
        self.buffers = {t: [] for t in INSERT_ORDER}
        self.size = 0

    def _insert(self, table, data):
        try:
            self.server.execute("INSERT INTO %s FORMAT JSONEachRow" % table, data, **self.settings)
        except IntakeError as e:
            raise StoreError(str(e))

    def _send_spooled(self, table, f):
        part, size = [], 0
        for line in f:
            part.append(line)
            size += len(line)
            if size >= FLUSH_BYTES:
                self._insert(table, b"".join(part))
                part, size = [], 0
        if part:
            self._insert(table, b"".join(part))

    def close(self):
        self.rollback()
        self.flush()


class _ArchiveBuffer:
    """One archive's rows until it has been read whole."""

    def __init__(self, copy, session, machine):
        self.copy = copy
        self.session = session
        self.machine = machine
        self.texts = tempfile.SpooledTemporaryFile(max_size=FLUSH_BYTES, prefix="tidewell-intake-")
        self.rows = {}


class ClickHouseLookup(Lookup):
    def __init__(self, server):
        super().__init__()
        self.server = server

    def _has(self, table, column, value):
        try:
            _, rows = self.server.rows("SELECT count() FROM %s WHERE %s = %s" % (table, column, quote(value)))
        except IntakeError as e:
            raise StoreError(str(e))
        return bool(rows) and int(rows[0][0]) > 0

    def known_file(self, file_sha):
        # Sealed runs indexed before copies were kept are keyed by their file's SHA-256; a plain one
        # is found by known_run (the same SHA-256) and gets its copy row then.
        return self._has("copies", "file_sha256", file_sha) or self._has_sealed_run(file_sha)

    def _has_sealed_run(self, file_sha):
        try:
            _, rows = self.server.rows("SELECT count() FROM runs WHERE archive_sha256 = %s AND sealed = 1"
                                       % quote(file_sha))
        except IntakeError as e:
            raise StoreError(str(e))
        return bool(rows) and int(rows[0][0]) > 0

    def known_run(self, zip_sha):
        return self._has("runs", "archive_sha256", zip_sha)


def search(server, cluster, text, limit, verified_only=False):
    """(session, machine, path, first_line, content, verified) of text pieces holding text,
    case-insensitively, of runs that are there whole (texts of an archive whose sending broke off
    have no run and are left out; sent again whole, its pieces are there twice and shown once)."""
    ensure_tables(server, cluster)
    runs = "SELECT archive_sha256 FROM runs" + (" WHERE verified = 1" if verified_only else "")
    sql = ("SELECT session, machine, path, first_line, content, archive_sha256 FROM texts "
           "WHERE positionCaseInsensitiveUTF8(content, %s) > 0 AND archive_sha256 GLOBAL IN (%s) "
           "ORDER BY session, path, chunk LIMIT 1 BY archive_sha256, path, chunk%s"
           % (quote(text), runs, "" if limit is None else " LIMIT %d" % int(limit)))
    _, rows = server.rows(sql)
    failed = set()
    shas = sorted({r[5] for r in rows})
    if shas and not verified_only:
        _, bad = server.rows("SELECT DISTINCT archive_sha256 FROM runs WHERE verified = 0 AND archive_sha256 IN (%s)"
                             % ", ".join(quote(x) for x in shas))
        failed = {b[0] for b in bad}
    return [(r[0], r[1], r[2], int(r[3]), r[4], r[5] not in failed) for r in rows]


READING = ("SELECT", "WITH", "SHOW", "DESCRIBE", "DESC", "EXISTS")


def first_word(sql):
    """The statement's first keyword, past comments and opening parentheses."""
    text = sql
    while True:
        text = text.lstrip()
        if text.startswith("--"):
            text = text.split("\n", 1)[1] if "\n" in text else ""
        elif text.startswith("/*"):
            end = text.find("*/")
            text = text[end + 2:] if end >= 0 else ""
        elif text.startswith("("):
            text = text[1:]
        else:
            break
    match = re.match(r"[A-Za-z]+", text)
    return match.group(0).upper() if match else ""


def query(server, cluster, sql, timeout=30, limit=None):
    """(column names, rows, more) of the user's SQL: reading statements only, sent with readonly=1
    and stopped after timeout seconds; at most limit rows (None: all), more tells there were others."""
    word = first_word(sql)
    if word not in READING:
        raise StoreError("query refused: only %s statements may run here (this one is %s)"
                         % (", ".join(READING[:4]) + " and EXISTS", word or "empty"))
    ensure_tables(server, cluster)
    settings = {"max_execution_time": max(1, int(round(timeout)))}
    if limit is not None:
        # The server stops after the block holding the row past the limit: enough to tell there are more.
        settings.update(max_result_rows=limit + 1, result_overflow_mode="break")
    settings["readonly"] = 1  # last: it refuses any setting after it
    try:
        names, rows = server.rows(sql, most=MAX_RESULT_BYTES, deadline=time.monotonic() + timeout + TIMEOUT_GRACE,
                                  **settings)
    except IntakeError as e:
        raise StoreError(str(e))
    if limit is not None and len(rows) > limit:
        return names, rows[:limit], True
    return names, rows, False
