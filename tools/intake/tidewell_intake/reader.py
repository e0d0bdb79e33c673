"""Reading the index for the web view: one interface over the SQLite file and ClickHouse.

Every value reaches the store apart from the statement (SQLite's "?" parameters, ClickHouse's
external data), never inside the statement's text. Nothing here writes.

Runs are listed newest first by (started, archive_sha256), the started of a run without one
counting as "", and paged by that pair (keyset): a page costs the same at the millionth run as
at the first.
"""
import collections
import datetime
import re
import sqlite3
import threading
import zlib

from . import index_sqlite, schema
from .errors import IntakeError
from .store_error import StoreError

RUN_COLUMNS = ["archive_sha256", "archive_path", "sealed", "session", "machine", "computer", "tool_version",
               "started", "finished", "duration", "result", "result_text", "verified", "problems", "entries",
               "bytes", "verification"]
STEP_COLUMNS = [c for c in schema.columns("steps") if c not in ("archive_sha256", "session", "machine")]
FILE_COLUMNS = ["path", "size", "sha256", "kind", "encoding", "text_truncated", "problem", "modified"]
SHA_RE = re.compile(r"^[0-9a-f]{64}$")
FAMILY_RE = re.compile(r"^0x[0-9A-F]{4}$")
DAY_RE = re.compile(r"^\d{4}-\d\d-\d\d$")
# Up to this many candidate pieces are gathered and sorted; more are walked in run order.
GATHER_MOST = 5000
# Up to this many candidate pieces are checked before they are joined to their runs.
FEW_PIECES = 64
# Characters of decompressed text searches keep (each piece as stored and casefolded): about 8
# pieces of a million characters, some 16 MB of ASCII text.
PIECES_KEPT = 8 << 20


class Filters:
    """What the runs page narrows to. Values are checked here; a value of the wrong form is
    dropped and named in problems."""

    def __init__(self, machine="", computer="", result="", since="", until=""):
        self.problems = []
        self.machine = machine.strip()
        self.computer = computer.strip()
        result = result.strip()
        if result and result not in ("success", "failed") and not FAMILY_RE.match(result.upper().replace("0X", "0x")):
            self.problems.append("result: success, failed or a family such as 0x8005")
            result = ""
        self.result = result if result in ("", "success", "failed") else result.upper().replace("0X", "0x")
        self.since = self._day(since, "from")
        self.until = self._day(until, "to")

    def _day(self, value, what):
        value = value.strip()
        if not value:
            return ""
        try:
            if not DAY_RE.match(value):
                raise ValueError
            datetime.date.fromisoformat(value)
        except ValueError:
            self.problems.append("%s: a day as YYYY-MM-DD" % what)
            return ""
        return value

    @property
    def until_next_day(self):
        return (datetime.date.fromisoformat(self.until) + datetime.timedelta(days=1)).isoformat()


def page_key(text):
    """(started, archive_sha256) of a paging key "started|sha", or None."""
    if not text or "|" not in text:
        return None
    started, sha = text.rsplit("|", 1)
    return (started, sha) if SHA_RE.match(sha) else None


def search_key(args):
    """(session, archive_sha256, path, chunk, line) a search page starts at, from the from_* values
    of the URL, or None."""
    sha = args.get("from_run", "")
    if not SHA_RE.fullmatch(sha):  # match() would take a line end after it
        return None
    try:
        chunk, line = int(args.get("from_piece", "")), int(args.get("from_line", ""))
    except ValueError:
        return None
    if not (0 <= chunk < 1 << 31 and 0 <= line < 1 << 62):
        return None
    return args.get("from_session", ""), sha, args.get("from_path", ""), chunk, line


class PieceCache:
    """The pieces of text searches read last, decompressed and casefolded, up to most characters in
    all, by (entry SHA-256, piece, first line): what a piece holds never changes under its key. A
    page of hits goes on where the one before stopped, and one log sent by many runs is one piece."""

    def __init__(self, most):
        self.most = most
        self.held = 0
        self.pieces = collections.OrderedDict()
        self.lock = threading.Lock()

    def get(self, key):
        with self.lock:
            found = self.pieces.get(key)
            if found is not None:
                self.pieces.move_to_end(key)
            return found

    def put(self, key, texts):
        size = len(texts[0])
        if size > self.most:
            return
        with self.lock:
            if key in self.pieces:
                return
            self.pieces[key] = texts
            self.held += size
            while self.held > self.most:
                self.held -= len(self.pieces.popitem(last=False)[1][0])


PIECES = PieceCache(PIECES_KEPT)


class SqliteReader:
    def __init__(self, path):
        self.path = path

    def _db(self):
        # One connection per request: waitress serves requests on several threads.
        return index_sqlite.open_readonly(self.path)

    def _rows(self, sql, params=()):
        db = self._db()
        try:
            cursor = db.execute(sql, params)
            names = [d[0] for d in cursor.description]
            return [dict(zip(names, row)) for row in cursor.fetchall()]
        except sqlite3.Error as e:
            raise StoreError("cannot read the database %s: %s" % (self.path, e))
        finally:
            db.close()

    def runs(self, filters, after=None, limit=50):
        where, params = [], []
        for column, value in (("machine", filters.machine), ("computer", filters.computer)):
            if value:
                where.append("%s = ?" % column)
                params.append(value)
        if filters.result == "success":
            where.append("substr(result, 3, 1) IN ('0','1','2','3','4','5','6','7')")
        elif filters.result == "failed":
            where.append("(result IS NULL OR substr(result, 3, 1) NOT IN ('0','1','2','3','4','5','6','7'))")
        elif filters.result:
            where.append("substr(result, 1, 6) = ?")
            params.append(filters.result)
        if filters.since:
            where.append("coalesce(started, '') >= ?")
            params.append(filters.since)
        if filters.until:
            where.append("coalesce(started, '') < ?")
            params.append(filters.until_next_day)
        if after:
            where.append("(coalesce(started, ''), archive_sha256) < (?, ?)")
            params += list(after)
        sql = ("SELECT %s FROM runs %s ORDER BY coalesce(started, '') DESC, archive_sha256 DESC LIMIT ?"
               % (", ".join(RUN_COLUMNS), "WHERE " + " AND ".join(where) if where else ""))
        return self._rows(sql, params + [limit])

    def run(self, sha):
        rows = self._rows("SELECT %s FROM runs WHERE archive_sha256 = ?" % ", ".join(RUN_COLUMNS), (sha,))
        return rows[0] if rows else None

    def steps(self, sha):
        return self._rows("SELECT %s FROM steps WHERE archive_sha256 = ? ORDER BY step_order, rowid"
                          % ", ".join(STEP_COLUMNS), (sha,))

    def files(self, sha):
        return self._rows("SELECT %s FROM files WHERE archive_sha256 = ? ORDER BY path" % ", ".join(FILE_COLUMNS),
                          (sha,))

    def copies(self, sha):
        return self._rows("SELECT path, sealed, indexed_at FROM copies WHERE archive_sha256 = ? ORDER BY indexed_at",
                          (sha,))

    def verifications(self, shas):
        """{archive_sha256: how it was verified} of the runs named (a search page's few)."""
        if not shas:
            return {}
        rows = self._rows("SELECT archive_sha256, verification FROM runs WHERE archive_sha256 IN (%s)"
                          % ", ".join("?" * len(shas)), tuple(shas))
        return {r["archive_sha256"]: r["verification"] for r in rows}

    def file(self, sha, path):
        rows = self._rows("SELECT %s FROM files WHERE archive_sha256 = ? AND path = ?" % ", ".join(FILE_COLUMNS),
                          (sha, path))
        return rows[0] if rows else None

    def text(self, sha, path):
        """[(first_line, content)] of an entry's text pieces, in order."""
        entry = self.file(sha, path)
        if entry is None or not entry["sha256"]:
            return []
        rows = self._rows("SELECT first_line, content FROM texts WHERE id IN (SELECT min(id) FROM texts "
                          "WHERE sha256 = ? GROUP BY chunk) ORDER BY chunk", (entry["sha256"],))
        try:
            return [(r["first_line"], zlib.decompress(r["content"]).decode("utf-8")) for r in rows]
        except (zlib.error, UnicodeDecodeError) as e:
            raise StoreError("the text of %s in %s cannot be read: %s" % (path, self.path, e))

    def search(self, text, limit, verified_only=False, start=None):
        """Yields (archive_sha256, session, machine, path, chunk, first_line, content, verified,
        folded) of the first limit text pieces holding text, case-insensitively (folded: the
        content casefolded, as the check made it), in the order of the search command (session,
        then run, path, piece), from the piece start (session, archive_sha256, path, chunk) on when
        given. A piece is read and decompressed only when the caller asks for it: a page stops
        asking once it is full.

        When the index holds few candidate pieces they are checked first, and only those holding
        text are joined to the runs that hold them: a piece many runs share is read once, and one
        that only seemed to hold text costs no walk through every run. Few candidate rows are
        gathered and sorted, as the search command does; when there are many (a common word:
        every run holds it), runs are walked in session order instead and the walk stops at limit,
        rather than sorting every hit of the index for one page."""
        match = index_sqlite.trigrams(text)
        needle = text.casefold()
        db = self._db()
        try:
            if match:
                pieces = "t.id IN (SELECT rowid FROM texts_index WHERE texts_index MATCH ?)"
                params = [match]
            else:
                pieces, params = "1", []
            holds = {}  # whether a piece holds text, for every piece met
            few = db.execute("SELECT t.id, t.sha256, t.chunk, t.first_line FROM texts t WHERE %s LIMIT %d"
                             % (pieces, FEW_PIECES + 1), params).fetchall()
            if len(few) <= FEW_PIECES:
                # Checked while they fit the pieces kept, so that none is read twice; past that
                # they are checked as the rows come (what is known so far is kept).
                budget = PIECES_KEPT // 2
                for text_id, text_sha, chunk, first_line in few:
                    texts = self._piece(db, text_id, text_sha, chunk, first_line)
                    holds[text_id] = needle in texts[1]
                    budget -= len(texts[0])
                    if budget < 0:
                        break
                else:
                    if not any(holds.values()):
                        return
                    pieces = "t.id IN (SELECT value FROM json_each(?))"
                    params = [_json_list(i for i, held in holds.items() if held)]
            yield from self._search_rows(db, pieces, params, needle, holds, limit, verified_only, start)
        except (sqlite3.Error, zlib.error, UnicodeDecodeError) as e:
            raise StoreError("search failed: %s" % e)
        finally:
            db.close()

    @staticmethod
    def _piece(db, text_id, text_sha, chunk, first_line):
        """(content, content casefolded) of a piece of text."""
        texts = PIECES.get((text_sha, chunk, first_line))
        if texts is None:
            packed = db.execute("SELECT content FROM texts WHERE id = ?", (text_id,)).fetchone()[0]
            content = zlib.decompress(packed).decode("utf-8")
            texts = (content, content.casefold())
            PIECES.put((text_sha, chunk, first_line), texts)
        return texts

    def _search_rows(self, db, pieces, params, needle, holds, limit, verified_only, start):
        verified = " AND r.verified = 1" if verified_only else ""
        # Every entry row belongs to a run, so without the verified filter the runs need not be
        # joined to count the candidates (their random look-ups were most of the probe's time).
        if verified_only:
            probe = ("SELECT count(*) FROM (SELECT 1 FROM texts t JOIN files f ON f.sha256 = t.sha256 JOIN runs r "
                     "ON r.archive_sha256 = f.archive_sha256 WHERE %s%s LIMIT %d)" % (pieces, verified, GATHER_MOST))
        else:
            probe = ("SELECT count(*) FROM (SELECT 1 FROM texts t JOIN files f ON f.sha256 = t.sha256 WHERE %s "
                     "LIMIT %d)" % (pieces, GATHER_MOST))
        many = db.execute(probe, params).fetchone()[0] >= GATHER_MOST
        where = pieces
        if start:
            # The session alone first, so that the walk starts in runs_session at the key.
            where += " AND r.session >= ? AND (r.session, r.archive_sha256, f.path, t.chunk) >= (?, ?, ?, ?)"
            params = params + [start[0]] + list(start)
        columns = "r.archive_sha256, r.session, r.machine, f.path, t.chunk, t.first_line, t.id, r.verified, t.sha256"
        order = "ORDER BY r.session, r.archive_sha256, f.path, t.chunk, t.id"
        if many:
            sql = ("SELECT %s FROM runs r INDEXED BY runs_session CROSS JOIN files f CROSS JOIN texts t WHERE "
                   "f.archive_sha256 = r.archive_sha256 AND t.sha256 = f.sha256 AND %s%s %s"
                   % (columns, where, verified, order))
        else:
            sql = ("SELECT %s FROM texts t JOIN files f ON f.sha256 = t.sha256 JOIN runs r ON r.archive_sha256 = "
                   "f.archive_sha256 WHERE %s%s %s" % (columns, where, verified, order))
        last, found = None, 0
        for sha, session, machine, path, chunk, first_line, text_id, ok, text_sha in db.execute(sql, params):
            if (sha, path, chunk) == last:  # the same piece stored twice (rows in a row): shown once
                continue
            last = (sha, path, chunk)
            if holds.get(text_id) is False:
                continue
            texts = self._piece(db, text_id, text_sha, chunk, first_line)
            if text_id not in holds:
                holds[text_id] = needle in texts[1]
                if not holds[text_id]:
                    continue
            yield sha, session, machine, path, chunk, first_line, texts[0], bool(ok), texts[1]
            found += 1
            if found >= limit:
                break

    def machines(self, limit):
        # SQLite takes the bare columns from the row holding max().
        return self._rows("SELECT machine, count(*) AS runs, max(coalesce(started, '')) AS last_started, computer, "
                          "result, result_text, archive_sha256 FROM runs GROUP BY machine ORDER BY machine LIMIT ?",
                          (limit,))

    def runs_per_day(self, machines, since):
        """{machine: {day: runs}} from the day since on."""
        if not machines:
            return {}
        rows = self._rows("SELECT machine, substr(started, 1, 10) AS day, count(*) AS n FROM runs "
                          "WHERE machine IN (SELECT value FROM json_each(?)) AND started >= ? GROUP BY machine, day",
                          (_json_list(machines), since))
        out = {}
        for r in rows:
            out.setdefault(r["machine"], {})[r["day"]] = r["n"]
        return out


def _json_list(values):
    import json
    return json.dumps(list(values))


class ClickHouseReader:
    """Values go to the server as external data (a table sent beside the query, in its own part
    of the request): the Debian server (18.16) has no {name:Type} query parameters, and no value
    is ever put into a statement's text. Scalars come from the one-row table p, as
    (SELECT name FROM p); lists are tables of their own, read with GLOBAL IN."""

    def __init__(self, url, cluster=None):
        from . import index_clickhouse
        self.server = index_clickhouse.Server(url)
        self.cluster = cluster  # the tables of a cluster have the same names (Distributed)

    def _rows(self, sql, params=None, lists=None):
        tables = {}
        if params:
            tables["p"] = ([(name, "String") for name in params], [[str(v) for v in params.values()]])
        for name, values in (lists or {}).items():
            tables[name] = ([("v", "String")], [[v] for v in values])
        try:
            names, rows = external_query(self.server, sql, tables)
        except IntakeError as e:
            raise StoreError(str(e))
        return [dict(zip(names, row)) for row in rows]

    def runs(self, filters, after=None, limit=50):
        where, params = [], {}
        for column, value in (("machine", filters.machine), ("computer", filters.computer)):
            if value:
                where.append("%s = (SELECT %s FROM p)" % (column, column))
                params[column] = value
        if filters.result == "success":
            where.append("substring(ifNull(result, ''), 3, 1) IN ('0','1','2','3','4','5','6','7')")
        elif filters.result == "failed":
            where.append("substring(ifNull(result, ''), 3, 1) NOT IN ('0','1','2','3','4','5','6','7')")
        elif filters.result:
            where.append("substring(ifNull(result, ''), 1, 6) = (SELECT family FROM p)")
            params["family"] = filters.result
        if filters.since:
            where.append("ifNull(started, '') >= (SELECT since FROM p)")
            params["since"] = filters.since
        if filters.until:
            where.append("ifNull(started, '') < (SELECT until FROM p)")
            params["until"] = filters.until_next_day
        if after:
            where.append("(ifNull(started, '') < (SELECT after_started FROM p) OR (ifNull(started, '') = "
                         "(SELECT after_started FROM p) AND archive_sha256 < (SELECT after_sha FROM p)))")
            params["after_started"], params["after_sha"] = after
        sql = ("SELECT %s FROM runs %s ORDER BY ifNull(started, '') DESC, archive_sha256 DESC "
               "LIMIT 1 BY archive_sha256 LIMIT %d"
               % (", ".join(RUN_COLUMNS), "WHERE " + " AND ".join(where) if where else "", int(limit)))
        return self._rows(sql, params)

    def run(self, sha):
        rows = self._rows("SELECT %s FROM runs WHERE archive_sha256 = (SELECT sha FROM p) LIMIT 1"
                          % ", ".join(RUN_COLUMNS), {"sha": sha})
        return rows[0] if rows else None

    def steps(self, sha):
        return self._rows("SELECT %s FROM steps WHERE archive_sha256 = (SELECT sha FROM p) ORDER BY step_order, name "
                          "LIMIT 1 BY step_order, name" % ", ".join(STEP_COLUMNS), {"sha": sha})

    def files(self, sha):
        return self._rows("SELECT %s FROM files WHERE archive_sha256 = (SELECT sha FROM p) ORDER BY path "
                          "LIMIT 1 BY path" % ", ".join(FILE_COLUMNS), {"sha": sha})

    def copies(self, sha):
        return self._rows("SELECT path, sealed, indexed_at FROM copies WHERE archive_sha256 = (SELECT sha FROM p) "
                          "ORDER BY indexed_at LIMIT 1 BY file_sha256", {"sha": sha})

    def verifications(self, shas):
        if not shas:
            return {}
        rows = self._rows("SELECT archive_sha256, any(verification) AS verification FROM runs WHERE archive_sha256 "
                          "GLOBAL IN (SELECT v FROM shas) GROUP BY archive_sha256", lists={"shas": sorted(shas)})
        return {r["archive_sha256"]: r["verification"] for r in rows}

    def file(self, sha, path):
        rows = self._rows("SELECT %s FROM files WHERE archive_sha256 = (SELECT sha FROM p) AND path = "
                          "(SELECT path FROM p) LIMIT 1" % ", ".join(FILE_COLUMNS), {"sha": sha, "path": path})
        return rows[0] if rows else None

    def text(self, sha, path):
        rows = self._rows("SELECT first_line, content FROM texts WHERE archive_sha256 = (SELECT sha FROM p) AND "
                          "path = (SELECT path FROM p) ORDER BY chunk LIMIT 1 BY chunk", {"sha": sha, "path": path})
        return [(int(r["first_line"]), r["content"]) for r in rows]

    def search(self, text, limit, verified_only=False, start=None):
        runs = "SELECT archive_sha256 FROM runs" + (" WHERE verified = 1" if verified_only else "")
        params = {"text": text}
        after = ""
        if start:
            # Spelled out: the Debian server (18.16) does not compare tuples.
            after = (" AND (session > (SELECT s FROM p) OR session = (SELECT s FROM p) AND (archive_sha256 > "
                     "(SELECT r FROM p) OR archive_sha256 = (SELECT r FROM p) AND (path > (SELECT f FROM p) OR "
                     "path = (SELECT f FROM p) AND chunk >= toUInt32((SELECT c FROM p)))))")
            params.update({"s": start[0], "r": start[1], "f": start[2], "c": int(start[3])})
        rows = self._rows(
            "SELECT archive_sha256, session, machine, path, chunk, first_line, content FROM texts "
            "WHERE positionCaseInsensitiveUTF8(content, (SELECT text FROM p)) > 0 AND archive_sha256 GLOBAL IN (%s)%s "
            "ORDER BY session, archive_sha256, path, chunk LIMIT 1 BY archive_sha256, path, chunk LIMIT %d"
            % (runs, after, int(limit)), params)
        shas = sorted({r["archive_sha256"] for r in rows})
        failed = set()
        if shas and not verified_only:
            bad = self._rows("SELECT DISTINCT archive_sha256 FROM runs WHERE verified = 0 AND "
                             "archive_sha256 GLOBAL IN (SELECT v FROM shas)", lists={"shas": shas})
            failed = {b["archive_sha256"] for b in bad}
        return [(r["archive_sha256"], r["session"], r["machine"], r["path"], int(r["chunk"]), int(r["first_line"]),
                 r["content"], r["archive_sha256"] not in failed, None) for r in rows]

    def machines(self, limit):
        return self._rows("SELECT machine, count() AS runs, max(ifNull(started, '')) AS last_started, "
                          "argMax(computer, ifNull(started, '')) AS computer, argMax(result, ifNull(started, '')) "
                          "AS result, argMax(result_text, ifNull(started, '')) AS result_text, "
                          "argMax(archive_sha256, ifNull(started, '')) AS archive_sha256 FROM runs "
                          "GROUP BY machine ORDER BY machine LIMIT %d" % int(limit))

    def runs_per_day(self, machines, since):
        if not machines:
            return {}
        rows = self._rows("SELECT machine, substring(started, 1, 10) AS day, count() AS n FROM runs "
                          "WHERE machine GLOBAL IN (SELECT v FROM machines) AND ifNull(started, '') >= "
                          "(SELECT since FROM p) GROUP BY machine, day", {"since": since}, {"machines": machines})
        out = {}
        for r in rows:
            out.setdefault(r["machine"], {})[r["day"]] = int(r["n"])
        return out


def tsv_field(value):
    """A value in ClickHouse's TabSeparated form (backslash, tab, newline, carriage return escaped)."""
    return (value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")
            .replace("\0", "\\0"))


def external_query(server, sql, tables, timeout=60):
    """(column names, rows) of sql, run read-only, with tables {name: ([(column, type)], rows)}
    sent as external data (multipart/form-data)."""
    import json
    import urllib.error
    import urllib.parse
    import urllib.request
    import uuid
    from .index_clickhouse import _first_line
    params = dict(server.params)
    params.update({"query": sql, "default_format": "JSONCompact", "readonly": "2",
                   "output_format_json_quote_64bit_integers": "0"})
    boundary = "tidewell-" + uuid.uuid4().hex
    parts = []
    for name, (columns, rows) in tables.items():
        params[name + "_structure"] = ", ".join("%s %s" % c for c in columns)
        params[name + "_format"] = "TabSeparated"
        data = "".join("\t".join(tsv_field(v) for v in row) + "\n" for row in rows).encode("utf-8")
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n" % (boundary.encode(), name.encode(),
                                                                            name.encode()) + data + b"\r\n")
    body = b"".join(parts) + b"--%s--\r\n" % boundary.encode() if parts else b""
    request = urllib.request.Request(server.base + "?" + urllib.parse.urlencode(params), data=body, method="POST")
    if parts:
        request.add_header("Content-Type", "multipart/form-data; boundary=" + boundary)
    if server.auth:
        request.add_header("Authorization", server.auth)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            data = response.read()
    except urllib.error.HTTPError as e:
        raise IntakeError("ClickHouse at %s: %s" % (server.shown, _first_line(e.read().decode("utf-8", "replace"))))
    except (urllib.error.URLError, OSError) as e:
        raise IntakeError("cannot reach ClickHouse at %s: %s" % (server.shown, getattr(e, "reason", e)))
    if not data.strip():
        return [], []
    try:
        doc = json.loads(data.decode("utf-8"))
        return [m["name"] for m in doc["meta"]], doc["data"]
    except (ValueError, KeyError, TypeError):
        raise IntakeError("ClickHouse at %s answered with something other than a table in JSON" % server.shown)


def open_reader(args):
    if args.db:
        index_sqlite.open_readonly(args.db).close()  # fails now, not at the first page
        return SqliteReader(args.db)
    return ClickHouseReader(args.clickhouse, args.cluster)
