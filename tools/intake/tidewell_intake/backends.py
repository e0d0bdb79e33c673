"""Where the index lives: the SQLite file of --db, or the ClickHouse server of --clickhouse
(one server, or with --cluster a cluster's shards)."""
from . import index_sqlite


def open_store(args):
    if args.db:
        return index_sqlite.SqliteStore(args.db)
    from . import index_clickhouse
    return index_clickhouse.ClickHouseStore(index_clickhouse.Server(args.clickhouse), args.cluster)


def search(args, text, limit):
    if args.db:
        db = index_sqlite.open_readonly(args.db)
        return index_sqlite.search(db, text, limit)
    from . import index_clickhouse
    return index_clickhouse.search(index_clickhouse.Server(args.clickhouse), args.cluster, text, limit)


def query(args, sql):
    if args.db:
        return index_sqlite.query(index_sqlite.open_readonly(args.db), sql)
    from . import index_clickhouse
    return index_clickhouse.query(index_clickhouse.Server(args.clickhouse), args.cluster, sql)
