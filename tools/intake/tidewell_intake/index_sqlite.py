"""The embedded index: one SQLite file with the tables of schema.TABLES, texts as an FTS5 table."""
import os
import sqlite3

from . import schema
from .errors import IntakeError

FTS_INDEXED = ("content",)


def ddl():
    statements = []
    for table, cols in schema.TABLES.items():
        if table == "texts":
            parts = [c if c in FTS_INDEXED else c + " UNINDEXED" for c in cols]
            statements.append("CREATE VIRTUAL TABLE IF NOT EXISTS texts USING fts5(%s)" % ", ".join(parts))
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
    """Writes archives into the database, one transaction per archive."""

    def __init__(self, path):
        self.path = path
        try:
            self.db = sqlite3.connect(path, isolation_level=None)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=NORMAL")
            for statement in ddl():
                self.db.execute(statement)
        except sqlite3.Error as e:
            raise IntakeError("cannot use the database %s: %s" % (path, e))
        self.sql = {t: _insert_sql(t) for t in schema.TABLES}
        self.text_values = None

    def known_archives(self, shas):
        """The SHA-256 digests among shas that are indexed already."""
        shas = list(shas)
        if not shas:
            return set()
        sql = "SELECT archive_sha256 FROM runs WHERE archive_sha256 IN (%s)" % ", ".join("?" * len(shas))
        return {row[0] for row in self.db.execute(sql, shas)}

    def begin(self, sha, session, machine):
        self.db.execute("BEGIN")
        self.text_values = (sha, session, machine)

    def add_text(self, path, chunk, first_line, content):
        sha, session, machine = self.text_values
        self.db.execute(self.sql["texts"], (sha, session, machine, path, chunk, first_line, content))

    def add_rows(self, table, rows):
        cols = schema.columns(table)
        self.db.executemany(self.sql[table], ([row[c] for c in cols] for row in rows))

    def commit(self):
        self.db.execute("COMMIT")

    def rollback(self):
        if self.db.in_transaction:
            self.db.execute("ROLLBACK")

    def close(self):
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


def fts_phrase(text):
    """TEXT as one FTS5 phrase: its words in this order, quotes doubled."""
    return '"%s"' % text.replace('"', '""')


def search(db, text, limit):
    """(session, machine, path, first_line, content) of text pieces whose words match text."""
    sql = ("SELECT session, machine, path, first_line, content FROM texts WHERE texts MATCH ? "
           "ORDER BY session, path, chunk LIMIT ?")
    try:
        return db.execute(sql, (fts_phrase(text), limit))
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
