"""The embedded index: one SQLite file with the tables of schema.TABLES, except texts.

texts holds the text of each distinct entry (by its SHA-256) once, in pieces, zlib-compressed;
texts_index is a contentless full-text index of it with the trigram tokenizer, so a search finds
any text of three characters or more anywhere (inside words, in Japanese or Chinese runs,
punctuation), like grep. Shorter searches read the stored text instead.
"""
import os
import sqlite3
import time
import zlib
from urllib.parse import quote

from . import schema
from .indexer import Lookup
from .store_error import StoreError

SCHEMA_VERSION = 2
# Archives are written in transactions of about this much text (one savepoint per archive), so
# the full-text index grows in fewer, larger segments.
COMMIT_TEXT_BYTES = 32 << 20
CACHE_KB = 64 * 1024
AUTOMERGE = 16
# A second writer waits this long for the first to finish before it gives up.
WRITE_WAIT_SECONDS = 600
READ_WAIT_SECONDS = 30
# A search checks the pieces holding at most this many of the text's trigrams: enough to be
# selective, few enough to keep the lookup cheap for long texts.
MAX_TRIGRAMS = 12
OLDER = ("%s was made by an older tidewell-intake and cannot be used by this one (texts are now kept "
         "once per distinct entry, compressed, with a trigram index): index into a new file, or delete "
         "it and index again")

TEXTS_DDL = [
    "CREATE TABLE IF NOT EXISTS texts (id INTEGER PRIMARY KEY, sha256 TEXT, chunk INTEGER, "
    "first_line INTEGER, content BLOB)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS texts_index USING fts5(content, content='', "
    "tokenize='trigram', detail=none)",
]


# The web view lists runs newest first and pages by this pair.
RUNS_NEWEST_INDEX = "CREATE INDEX IF NOT EXISTS runs_newest ON runs(coalesce(started, ''), archive_sha256)"


def ddl():
    statements = []
    for table, cols in schema.TABLES.items():
        if table == "texts":
            statements += TEXTS_DDL
            continue
        parts = ["%s %s" % (c, types[0]) for c, types in cols.items()]
        statements.append("CREATE TABLE IF NOT EXISTS %s (%s)" % (table, ", ".join(parts)))
    statements += [
        "CREATE INDEX IF NOT EXISTS copies_run ON copies(archive_sha256)",
        "CREATE INDEX IF NOT EXISTS steps_run ON steps(archive_sha256)",
        "CREATE INDEX IF NOT EXISTS files_run ON files(archive_sha256)",
        "CREATE INDEX IF NOT EXISTS files_sha ON files(sha256)",
        "CREATE INDEX IF NOT EXISTS texts_sha ON texts(sha256, chunk)",
        "CREATE INDEX IF NOT EXISTS runs_session ON runs(session)",
        "CREATE INDEX IF NOT EXISTS runs_machine ON runs(machine)",
        RUNS_NEWEST_INDEX,
    ]
    return statements


def _insert_sql(table):
    cols = schema.columns(table)
    return "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(cols), ", ".join("?" * len(cols)))


def _version(db, path):
    """The schema version of an opened index; an empty file is new (0)."""
    version = db.execute("PRAGMA user_version").fetchone()[0]
    tables = db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
    if tables and version != SCHEMA_VERSION:
        raise StoreError(OLDER % path)
    return version


def _locked(e):
    return "locked" in str(e) or "busy" in str(e)


def _to_wal(db, wait):
    """Switches db to WAL. SQLite answers "locked" at once, without waiting, while another writer
    switches a new file at the same moment (two watchers started together): asked again until wait."""
    deadline = time.monotonic() + wait
    while True:
        try:
            db.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as e:
            if not _locked(e) or time.monotonic() >= deadline:
                raise
        time.sleep(0.05)


class SqliteStore:
    """Writes archives into the database: each archive whole or not at all (a savepoint), several
    archives to a transaction."""

    compress_text = True

    def __init__(self, path, wait=WRITE_WAIT_SECONDS):
        self.path = path
        self.wait = wait
        try:
            self.db = sqlite3.connect(path, isolation_level=None, timeout=wait)
            _to_wal(self.db, wait)
            self.db.execute("PRAGMA synchronous=NORMAL")
            self.db.execute("PRAGMA cache_size=-%d" % CACHE_KB)
            self.db.execute("BEGIN IMMEDIATE")
            if _version(self.db, path) == 0:
                for statement in ddl():
                    self.db.execute(statement)
                self.db.execute("INSERT INTO texts_index(texts_index, rank) VALUES('automerge', %d)" % AUTOMERGE)
                self.db.execute("PRAGMA user_version=%d" % SCHEMA_VERSION)
            else:
                self.db.execute(RUNS_NEWEST_INDEX)  # an index made before the web view
            self.db.execute("COMMIT")
        except sqlite3.Error as e:
            raise self._error("cannot use the database %s" % path, e)
        self.sql = {t: _insert_sql(t) for t in schema.TABLES if t != "texts"}
        self.text_bytes = 0
        self.text_ids = {}

    def _error(self, what, e):
        if _locked(e):
            return StoreError("%s: another tidewell-intake is writing to it and did not finish within %d s; "
                              "try again when it has (or raise --wait)" % (what, self.wait))
        return StoreError("%s: %s" % (what, e))

    def known_file(self, file_sha):
        return self.db.execute("SELECT 1 FROM copies WHERE file_sha256 = ?", (file_sha,)).fetchone() is not None

    def known_run(self, zip_sha):
        return self.db.execute("SELECT 1 FROM runs WHERE archive_sha256 = ?", (zip_sha,)).fetchone() is not None

    def _write(self, sql, values=()):
        try:
            return self.db.execute(sql, values)
        except sqlite3.Error as e:
            raise self._error("cannot write to the database %s" % self.path, e)

    def _begin(self):
        if not self.db.in_transaction:
            self._write("BEGIN IMMEDIATE")

    def reserve(self):
        """Takes the write lock now: what is checked before the next archive is written (is this
        file, this run there) then cannot change under it by another writer."""
        self._begin()

    def begin(self, copy, session, machine):
        self._begin()
        self._write("SAVEPOINT archive")
        self.text_ids = {}
        self.copy = copy

    def add_text(self, path, chunk, first_line, content, packed):
        row = self._write("INSERT INTO texts (chunk, first_line, content) VALUES (?, ?, ?)",
                          (chunk, first_line, packed))
        self._write("INSERT INTO texts_index (rowid, content) VALUES (?, ?)", (row.lastrowid, content))
        self.text_ids.setdefault(path, []).append(row.lastrowid)
        self.text_bytes += len(content)

    def add_rows(self, table, rows):
        cols = schema.columns(table)
        rows = list(rows)
        try:
            self.db.executemany(self.sql[table], ([row[c] for c in cols] for row in rows))
        except sqlite3.Error as e:
            raise self._error("cannot write to the database %s" % self.path, e)
        if table == "files":
            self._key_texts(rows)
        elif table == "runs":
            self._add_copy(self.copy, rows[0]["indexed_at"])

    def _key_texts(self, rows):
        """Texts are written before their entry's SHA-256 is known; key them by it now. The text of
        an entry that could not be read to its end is dropped."""
        for row in rows:
            ids = self.text_ids.get(row["path"])
            if not ids:
                continue
            if row["sha256"]:
                self.db.executemany("UPDATE texts SET sha256 = ? WHERE id = ?", ((row["sha256"], i) for i in ids))
            else:
                self.db.executemany("DELETE FROM texts WHERE id = ?", ((i,) for i in ids))

    def add_copy(self, copy):
        self._begin()
        self._add_copy(copy, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()))

    def _add_copy(self, copy, indexed_at):
        row = dict(copy, indexed_at=indexed_at)
        self._write("INSERT OR IGNORE INTO copies (%s) VALUES (%s)" % (
            ", ".join(schema.columns("copies")), ", ".join("?" * len(row))),
            [row[c] for c in schema.columns("copies")])

    def commit(self):
        self._write("RELEASE archive")
        if self.text_bytes >= COMMIT_TEXT_BYTES:
            self._commit()

    def rollback(self):
        if self.db.in_transaction:
            self.db.execute("ROLLBACK TO archive")
            self.db.execute("RELEASE archive")

    def flush(self):
        """Commits what is written so far, so readers see it now."""
        self._commit()

    def _commit(self):
        if self.db.in_transaction:
            self._write("COMMIT")
        self.text_bytes = 0

    def close(self):
        try:
            self._commit()
        finally:
            self.db.close()


class SqliteLookup(Lookup):
    """The reader's own connection (read-only, opened where it is used: in the worker)."""

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.db = None

    def _db(self):
        if self.db is None:
            self.db = open_readonly(self.path)
        return self.db

    def _one(self, sql, value):
        try:
            return self._db().execute(sql, (value,)).fetchone()
        except sqlite3.Error as e:
            raise StoreError("cannot read the database %s: %s" % (self.path, e))

    def known_file(self, file_sha):
        return self._one("SELECT 1 FROM copies WHERE file_sha256 = ?", file_sha) is not None

    def known_run(self, zip_sha):
        return self._one("SELECT 1 FROM runs WHERE archive_sha256 = ?", zip_sha) is not None

    def known_text(self, sha):
        from .records import KnownText
        if sha in self.recent:
            return self.recent[sha]
        row = self._one("SELECT kind, encoding, text_truncated FROM files WHERE sha256 = ? LIMIT 1", sha)
        return KnownText(row[0], row[1], bool(row[2])) if row else None

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None


def open_readonly(path):
    """The database opened read-only (mode=ro): nothing done through it can change the file. When
    the user cannot write beside it (no -shm file can be made for its write-ahead log), it is
    opened as immutable: what is committed and checkpointed is read, as on a read-only share."""
    if not os.path.isfile(path):
        raise StoreError("no database at %s" % path)
    last = None
    for option in ("mode=ro", "immutable=1"):
        try:
            db = sqlite3.connect("file:%s?%s" % (_uri_path(path), option), uri=True, timeout=READ_WAIT_SECONDS)
        except sqlite3.Error as e:
            last = e
            continue
        try:
            db.execute("PRAGMA query_only=ON")
            _version(db, path)
            return db
        except sqlite3.Error as e:
            db.close()
            last = e
        except StoreError:
            db.close()
            raise
    raise StoreError("cannot open the database %s: %s" % (path, last))


def _uri_path(path):
    # A name that is not UTF-8 keeps its bytes (quote takes them as they are).
    return quote(os.fsencode(os.path.abspath(path)).replace(os.sep.encode(), b"/"))


def trigrams(text):
    """An FTS5 query for the pieces holding every trigram of text (at most MAX_TRIGRAMS of them,
    spread over it), or "" when text is shorter than three characters."""
    grams = []
    for i in range(len(text) - 2):
        gram = text[i:i + 3].casefold()
        if gram not in grams:
            grams.append(gram)
    if len(grams) > MAX_TRIGRAMS:
        step = (len(grams) - 1) / (MAX_TRIGRAMS - 1)
        grams = [grams[round(i * step)] for i in range(MAX_TRIGRAMS)]
    return " AND ".join('"%s"' % g.replace('"', '""') for g in grams)


def search(db, text, limit, verified_only=False):
    """(session, machine, path, first_line, content, verified) of the text pieces holding text
    (case-insensitively), as many as limit (None: all). Texts of three characters or more are
    found through the trigram index; shorter ones by reading every stored piece."""
    match = trigrams(text)
    where = "t.id IN (SELECT rowid FROM texts_index WHERE texts_index MATCH ?)" if match else "1"
    sql = ("SELECT r.session, r.machine, f.path, t.first_line, min(t.id), r.verified FROM texts t "
           "JOIN files f ON f.sha256 = t.sha256 JOIN runs r ON r.archive_sha256 = f.archive_sha256 "
           "WHERE %s%s GROUP BY r.archive_sha256, f.path, t.chunk ORDER BY r.session, f.path, t.chunk"
           % (where, " AND r.verified = 1" if verified_only else ""))
    needle = text.casefold()
    holds = {}
    last = (None, None)
    try:
        for session, machine, path, first_line, text_id, verified in db.execute(sql, (match,) if match else ()):
            if text_id not in holds:
                content = zlib.decompress(db.execute("SELECT content FROM texts WHERE id = ?",
                                                     (text_id,)).fetchone()[0]).decode("utf-8")
                holds[text_id] = needle in content.casefold()
                last = (text_id, content)
            if not holds[text_id]:
                continue
            if last[0] != text_id:
                last = (text_id, zlib.decompress(db.execute("SELECT content FROM texts WHERE id = ?",
                                                            (text_id,)).fetchone()[0]).decode("utf-8"))
            yield session, machine, path, first_line, last[1], bool(verified)
            if limit is not None:
                limit -= 1
                if limit <= 0:
                    return
    except (sqlite3.Error, zlib.error) as e:
        raise StoreError("search failed: %s" % e)


# What the user's query may do: read tables, call functions, recurse (bounded by the time limit),
# and read pragmas (PRAGMA name, or name(table), but never set one).
_ALLOWED = {sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_FUNCTION, sqlite3.SQLITE_RECURSIVE}
_ACTION_NAMES = {sqlite3.SQLITE_ATTACH: "ATTACH (and VACUUM INTO)", sqlite3.SQLITE_DETACH: "DETACH",
                 sqlite3.SQLITE_PRAGMA: "setting a PRAGMA", sqlite3.SQLITE_TRANSACTION: "transactions"}
_PRAGMAS_OF_A_TABLE = {"table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list"}
_PRAGMAS_THAT_ACT = {"optimize", "wal_checkpoint", "incremental_vacuum", "shrink_memory", "query_only"}
PROGRESS_STEPS = 10000
# A query's answer is kept up to this size (a row of texts holds a piece of compressed text).
MAX_RESULT_BYTES = 256 << 20
FETCH_ROWS = 1000


def authorize(action, arg1, arg2, database, trigger, refused):
    """sqlite3 authorizer: reading only; the first refused action is noted in refused."""
    if action in _ALLOWED:
        return sqlite3.SQLITE_OK
    if action == sqlite3.SQLITE_PRAGMA and arg1:
        name = arg1.lower()
        if name in _PRAGMAS_OF_A_TABLE or (arg2 is None and name not in _PRAGMAS_THAT_ACT):
            return sqlite3.SQLITE_OK
    if not refused:
        refused.append(_ACTION_NAMES.get(action, "writing or changing the database"))
    return sqlite3.SQLITE_DENY


def query(db, sql, timeout, limit=None):
    """(column names, rows, more) of the user's SQL: reading only (an authorizer refuses ATTACH, VACUUM
    INTO, writes and pragmas that set), and stopped after timeout seconds; at most limit rows (None:
    all), more tells there were others."""
    refused = []
    db.set_authorizer(lambda *a: authorize(*a, refused))
    deadline = time.monotonic() + timeout
    db.set_progress_handler(lambda: 1 if time.monotonic() > deadline else 0, PROGRESS_STEPS)
    try:
        cursor = db.execute(sql)
        names = [d[0] for d in cursor.description or []]
        rows, size = [], 0
        while limit is None or len(rows) <= limit:
            batch = cursor.fetchmany(min(FETCH_ROWS, limit + 1 - len(rows)) if limit is not None else FETCH_ROWS)
            if not batch:
                break
            rows += batch
            size += sum(len(v) if isinstance(v, (str, bytes)) else 8 for row in batch for v in row)
            if size > MAX_RESULT_BYTES:
                raise StoreError("the answer is larger than {:,} MB: ask for fewer rows or columns"
                                 .format(MAX_RESULT_BYTES >> 20))
        if limit is not None and len(rows) > limit:
            return names, rows[:limit], True
        return names, rows, False
    except sqlite3.Error as e:
        if refused:
            raise StoreError("query refused: %s is not allowed here; queries only read the index" % refused[0])
        if "interrupted" in str(e) and time.monotonic() > deadline:
            raise StoreError("query stopped after %g s (--timeout)" % timeout)
        raise StoreError("query failed: %s" % e)
    finally:
        db.set_progress_handler(None, 0)
        db.set_authorizer(None)
