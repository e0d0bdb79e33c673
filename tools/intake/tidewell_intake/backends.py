"""Where the index lives: the SQLite file of --db, or the ClickHouse server of --clickhouse
(one server, or with --cluster a cluster's shards)."""
from . import index_sqlite


class Backend:
    """How index reaches the store: open() the writer's store, lookup() the reader's view of it
    (made where the reader runs), compress_text whether the store keeps text compressed."""

    def __init__(self, args):
        self.db = args.db
        self.clickhouse = args.clickhouse
        self.cluster = args.cluster
        self.compress_text = bool(args.db)
        self.wait = getattr(args, "wait", index_sqlite.WRITE_WAIT_SECONDS)

    def open(self):
        if self.db:
            return index_sqlite.SqliteStore(self.db, self.wait)
        from . import index_clickhouse
        return index_clickhouse.ClickHouseStore(index_clickhouse.Server(self.clickhouse), self.cluster)

    def lookup(self):
        if self.db:
            return index_sqlite.SqliteLookup(self.db)
        from . import index_clickhouse
        return index_clickhouse.ClickHouseLookup(index_clickhouse.Server(self.clickhouse))


def search(args, text, limit, verified_only=False):
    """(session, machine, path, first_line, content, verified) of the pieces holding text; limit
    None for all."""
    if args.db:
        db = index_sqlite.open_readonly(args.db)
        return index_sqlite.search(db, text, limit, verified_only)
    from . import index_clickhouse
    return index_clickhouse.search(index_clickhouse.Server(args.clickhouse), args.cluster, text, limit,
                                   verified_only)


def query(args, sql, timeout, limit=None):
    """(column names, rows, more): at most limit rows (None: all), more tells there were others."""
    if args.db:
        return index_sqlite.query(index_sqlite.open_readonly(args.db), sql, timeout, limit)
    from . import index_clickhouse
    return index_clickhouse.query(index_clickhouse.Server(args.clickhouse), args.cluster, sql, timeout, limit)
