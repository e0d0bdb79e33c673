"""The embedded index: one SQLite file with the tables of schema.TABLES, texts as an FTS5 table."""
import os
import sqlite3

from . import schema
from .errors import IntakeError

FTS_INDEXED = ("content",)
# The full-text index keeps which pieces hold a word, not where (detail=none): half the work of
# a positional index. A search finds the pieces holding every word and then reads the lines.
FTS_OPTIONS = "detail=none"
# Archives are written in transactions of about this much text (one savepoint per archive), so
# the full-text index grows in fewer, larger segments.
COMMIT_TEXT_BYTES = 32 << 20
CACHE_KB = 64 * 1024
AUTOMERGE = 16


def ddl():
    statements = []
    for table, cols in schema.TABLES.items():
        if table == "texts":
            parts = [c if c in FTS_INDEXED else c + " UNINDEXED" for c in cols]
            statements.append("CREATE VIRTUAL TABLE IF NOT EXISTS texts USING fts5(%s, %s)"
                              % (", ".join(parts), FTS_OPTIONS))
        else:
            parts = ["%s %s" % (c, types[0]) for c, types in cols.items()]
            statements.append("CREATE TABLE IF NOT EXISTS %s (%s)" % (table, ", ".join(parts)))
    statements += [
        "CREATE INDEX IF NOT EXISTS steps_run ON steps(archive_sha256)",
        "CREATE INDEX IF NOT EXISTS files_run ON files(archive_sha256)",
        "CREATE INDEX IF NOT EXISTS runs_session ON runs(session)",
        "CREATE INDEX IF NOT EXISTS runs_machine ON runs(machine)",
    ]
    return statements


def _insert_sql(table):
    cols = schema.columns(table)
    return "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(cols), ", ".join("?" * len(cols)))


class SqliteStore:
    """Writes archives into the database: each archive whole or not at all (a savepoint), several
    archives to a transaction."""

    def __init__(self, path):
        self.path = path
        try:
            self.db = sqlite3.connect(path, isolation_level=None)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=NORMAL")
            self.db.execute("PRAGMA cache_size=-%d" % CACHE_KB)
            new = self.db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'texts'").fetchone()[0] == 0
            for statement in ddl():
                self.db.execute(statement)
            if new:
                self.db.execute("INSERT INTO texts(texts, rank) VALUES('automerge', %d)" % AUTOMERGE)
        except sqlite3.Error as e:
            raise IntakeError("cannot use the database %s: %s" % (path, e))
        self.sql = {t: _insert_sql(t) for t in schema.TABLES}
        self.text_values = None
        self.text_bytes = 0

    def known_archives(self, shas):
        """The SHA-256 digests among shas that are indexed already."""
        self._commit()
        shas = list(shas)
        if not shas:
            return set()
        sql = "SELECT archive_sha256 FROM runs WHERE archive_sha256 IN (%s)" % ", ".join("?" * len(shas))
        return {row[0] for row in self.db.execute(sql, shas)}

    def begin(self, sha, session, machine):
        if not self.db.in_transaction:
            self.db.execute("BEGIN")
        self.db.execute("SAVEPOINT archive")
        self.text_values = (sha, session, machine)

    def add_text(self, path, chunk, first_line, content):
        sha, session, machine = self.text_values
        self.db.execute(self.sql["texts"], (sha, session, machine, path, chunk, first_line, content))
        self.text_bytes += len(content)

    def add_rows(self, table, rows):
        cols = schema.columns(table)
        self.db.executemany(self.sql[table], ([row[c] for c in cols] for row in rows))

    def commit(self):
        self.db.execute("RELEASE archive")
        if self.text_bytes >= COMMIT_TEXT_BYTES:
            self._commit()

    def rollback(self):
        if self.db.in_transaction:
            self.db.execute("ROLLBACK TO archive")
            self.db.execute("RELEASE archive")

    def _commit(self):
        if self.db.in_transaction:
            self.db.execute("COMMIT")
        self.text_bytes = 0

    def close(self):
        self._commit()
        self.db.close()


def open_readonly(path):
    """The database opened read-only (mode=ro): nothing done through it can change the file."""
    if not os.path.isfile(path):
        raise IntakeError("no database at %s" % path)
    uri = "file:%s?mode=ro" % _uri_path(path)
    try:
        db = sqlite3.connect(uri, uri=True)
        db.execute("PRAGMA query_only=ON")
        return db
    except sqlite3.Error as e:
        raise IntakeError("cannot open the database %s: %s" % (path, e))


def _uri_path(path):
    from urllib.parse import quote
    return quote(os.path.abspath(path).replace(os.sep, "/"))


def fts_words(text):
    """An FTS5 query for pieces holding every word of text, each as the start of a word there
    (quoted, quotes doubled)."""
    words = "".join(c if c.isalnum() else " " for c in text).split()
    return " AND ".join('"%s"*' % w.replace('"', '""') for w in words)


def search(db, text, limit):
    """(session, machine, path, first_line, content) of text pieces holding every word of text,
    as many as limit pieces that hold text itself."""
    query = fts_words(text)
    if not query:
        return
    sql = ("SELECT session, machine, path, first_line, content FROM texts WHERE texts MATCH ? "
           "ORDER BY session, path, chunk")
    needle = text.casefold()
    try:
        for row in db.execute(sql, (query,)):
            if needle in row[4].casefold():
                yield row
                limit -= 1
                if not limit:
                    return
    except sqlite3.Error as e:
        raise IntakeError("search failed: %s" % e)


def query(db, sql):
    """(column names, rows) of the user's read-only SQL."""
    try:
        cursor = db.execute(sql)
        names = [d[0] for d in cursor.description or []]
        return names, cursor.fetchall()
    except sqlite3.Error as e:
        raise IntakeError("query failed: %s" % e)
