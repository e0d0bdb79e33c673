"""The index's tables, one definition for SQLite and ClickHouse alike.

runs: one row per run's archive (keyed by the SHA-256 of the zip, so a sealed copy and its plain
copy are one run); copies: every file that held it (keyed by the SHA-256 of the file as received);
steps: its steps; files: its entries; texts: the text of its text entries in pieces (with the
number of each piece's first line), searched by full text. The SQLite index keeps texts its own
way (index_sqlite.py): once per distinct entry, compressed.
"""
from collections import OrderedDict

# column -> (SQLite type, ClickHouse type)
TABLES = OrderedDict([
    ("runs", OrderedDict([
        ("archive_sha256", ("TEXT PRIMARY KEY", "String")),
        ("archive_path", ("TEXT", "String")),
        ("sealed", ("INTEGER", "UInt8")),
        ("session", ("TEXT", "String")),
        ("machine", ("TEXT", "String")),
        ("computer", ("TEXT", "Nullable(String)")),
        ("tool_version", ("TEXT", "Nullable(String)")),
        ("started", ("TEXT", "Nullable(String)")),
        ("finished", ("TEXT", "Nullable(String)")),
        ("duration", ("REAL", "Nullable(Float64)")),
        ("result", ("TEXT", "Nullable(String)")),
        ("result_text", ("TEXT", "Nullable(String)")),
        ("has_manifest", ("INTEGER", "UInt8")),
        ("verification", ("TEXT", "String")),
        ("verified", ("INTEGER", "UInt8")),
        ("problems", ("TEXT", "String")),
        ("entries", ("INTEGER", "UInt32")),
        ("bytes", ("INTEGER", "UInt64")),
        ("indexed_at", ("TEXT", "String")),
    ])),
    ("copies", OrderedDict([
        ("archive_sha256", ("TEXT", "String")),
        ("file_sha256", ("TEXT PRIMARY KEY", "String")),
        ("session", ("TEXT", "String")),
        ("machine", ("TEXT", "String")),
        ("path", ("TEXT", "String")),
        ("sealed", ("INTEGER", "UInt8")),
        ("indexed_at", ("TEXT", "String")),
    ])),
    ("steps", OrderedDict([
        ("archive_sha256", ("TEXT", "String")),
        ("session", ("TEXT", "String")),
        ("machine", ("TEXT", "String")),
        ("name", ("TEXT", "String")),
        ("step_order", ("INTEGER", "Nullable(Int64)")),
        ("method", ("TEXT", "Nullable(String)")),
        ("ran", ("INTEGER", "Nullable(UInt8)")),
        ("skipped", ("TEXT", "Nullable(String)")),
        ("exit_code", ("INTEGER", "Nullable(UInt32)")),
        ("result", ("TEXT", "Nullable(String)")),
        ("timed_out", ("INTEGER", "Nullable(UInt8)")),
        ("started", ("TEXT", "Nullable(String)")),
        ("finished", ("TEXT", "Nullable(String)")),
        ("duration", ("REAL", "Nullable(Float64)")),
        ("files", ("INTEGER", "Nullable(UInt64)")),
        ("bytes", ("INTEGER", "Nullable(UInt64)")),
        ("failed", ("INTEGER", "Nullable(UInt64)")),
    ])),
    ("files", OrderedDict([
        ("archive_sha256", ("TEXT", "String")),
        ("session", ("TEXT", "String")),
        ("machine", ("TEXT", "String")),
        ("path", ("TEXT", "String")),
        ("size", ("INTEGER", "UInt64")),
        ("sha256", ("TEXT", "Nullable(String)")),
        ("modified", ("TEXT", "Nullable(String)")),
        ("kind", ("TEXT", "String")),
        ("encoding", ("TEXT", "Nullable(String)")),
        ("text_truncated", ("INTEGER", "UInt8")),
        ("problem", ("TEXT", "Nullable(String)")),
    ])),
    ("texts", OrderedDict([
        ("archive_sha256", ("TEXT", "String")),
        ("session", ("TEXT", "String")),
        ("machine", ("TEXT", "String")),
        ("path", ("TEXT", "String")),
        ("chunk", ("INTEGER", "UInt32")),
        ("first_line", ("INTEGER", "UInt64")),
        ("content", ("TEXT", "String")),
    ])),
])

# ClickHouse sorting keys.
ORDER_BY = {
    "runs": "(machine, session, archive_sha256)",
    "copies": "(machine, session, archive_sha256, file_sha256)",
    "steps": "(machine, session, archive_sha256)",
    "files": "(machine, session, archive_sha256, path)",
    "texts": "(machine, session, archive_sha256, path, chunk)",
}


def columns(table):
    return list(TABLES[table])
