"""Command line of tidewell-intake: show, verify, extract, index, watch, serve, search, query,
clickhouse-schema, add-user.

Exit codes: 0 done; 1 the archive failed verification, was refused or could not be read;
2 wrong usage.
"""
import argparse
import functools
import json
import os
import signal
import sys

from . import archive as archive_mod
from . import backends, excerpt, indexer, keys, report, runinfo
from . import extract as extract_mod
from . import verify as verify_mod
from .errors import IntakeError
from .table import format_table
from .visible import visible


class UsageError(Exception):
    pass


def _key(args):
    if not args.key:
        return None
    return keys.load_key(args.key, keys.passphrase_from(args.key_pass_env, args.key))


def _add_key_options(p):
    p.add_argument("--key", metavar="KEY.pem", help="private key that opens sealed archives (.p7m); its "
                   "certificate may be in the same file or beside it (KEY.crt, KEY.cer, KEY.cert.pem)")
    p.add_argument("--key-pass-env", metavar="VAR",
                   help="environment variable holding the key's passphrase (else a prompt on a terminal)")


def _one_line(command):
    """show, verify and extract end in one visible line on any failure, never a traceback."""
    @functools.wraps(command)
    def run(args, out):
        try:
            return command(args, out)
        except IntakeError as e:
            raise IntakeError(visible(str(e)))
        except MemoryError:
            raise IntakeError("%s: out of memory reading it" % visible(args.archive))
        except RecursionError:
            raise IntakeError("%s: nested too deeply to read" % visible(args.archive))
        except Exception as e:  # a damage no check above foresaw still gets its one line
            raise IntakeError("%s cannot be read: %s (%s)" % (visible(args.archive), visible(str(e)),
                                                               e.__class__.__name__))
    return run


def _verification_lines(args, opened, verification):
    seal = report.SEALED + "; " if opened.sealed else ""
    lines = ["%s: %s%s" % (args.archive, seal, verification.summary())]
    return lines + ["  " + p for p in verification.problem_lines()]


def _write(out, lines):
    for line in lines:
        out.write(visible(line) + "\n")


@_one_line
def cmd_show(args, out):
    with archive_mod.open_archive(args.archive, _key(args), follow_links=True) as opened:
        verification = verify_mod.verify(opened.zip)
        run = runinfo.for_archive(opened, verification.manifest)
        if args.json:
            json.dump(report.as_dict(opened, run, verification), out, indent=2)
            out.write("\n")
        else:
            out.write("\n".join(report.as_text(opened, run, verification)) + "\n")
    return 0 if verification.ok else 1


@_one_line
def cmd_verify(args, out):
    with archive_mod.open_archive(args.archive, _key(args), follow_links=True) as opened:
        verification = verify_mod.verify(opened.zip)
        _write(out, _verification_lines(args, opened, verification))
    return 0 if verification.ok else 1


@_one_line
def cmd_extract(args, out):
    with archive_mod.open_archive(args.archive, _key(args), follow_links=True) as opened:
        verification = verify_mod.verify(opened.zip)
        if not verification.ok:
            _write(out, _verification_lines(args, opened, verification) + ["Nothing extracted."])
            return 1
        targets, problems = extract_mod.plan(opened.zip.infolist(), args.dest, args.force)
        if problems:
            _write(out, ["%s: refused, nothing extracted:" % args.archive] + ["  %s" % p for p in problems])
            return 1
        digests = {c.name: c.sha256 for c in verification.entries}
        # Ended by SIGTERM, extract removes what it wrote as on Ctrl-C (only SIGKILL leaves files behind).
        signal.signal(signal.SIGTERM, _interrupt)
        written = extract_mod.write(opened.zip, targets, digests)
        _write(out, _verification_lines(args, opened, verification)
               + ["Extracted %d files into %s" % (written, args.dest)])
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt()


def _add_wait_option(p):
    p.add_argument("--wait", type=float, default=600, metavar="SECONDS",
                   help="SQLite: how long to wait for another index writing to the file (default 600)")


def _store_options(p):
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--db", metavar="FILE", help="SQLite database (the embedded index)")
    where.add_argument("--clickhouse", metavar="URL", help="ClickHouse server, HTTP interface (http://host:8123/)")
    p.add_argument("--cluster", metavar="NAME", help="with --clickhouse: the cluster (remote_servers) to spread over")


def _check_store_options(args):
    if args.cluster and not args.clickhouse:
        raise UsageError("--cluster goes with --clickhouse")


def cmd_index(args, out):
    _check_store_options(args)
    key = _key(args)
    bar = indexer.progress_bar()

    def say(line):
        if bar:
            from tqdm import tqdm
            tqdm.write(visible(line), file=out)
        else:
            out.write(visible(line) + "\n")
            out.flush()

    summary = indexer.index_paths(args.paths, backends.Backend(args), key, say, bar)
    for line in summary.lines():
        out.write(visible(line) + "\n")
    return summary.exit_code


def cmd_watch(args, out):
    _check_store_options(args)
    from . import watch
    missing = [f for f in args.folders if not os.path.isdir(f)]
    if missing:
        raise UsageError("not a folder: %s" % visible(missing[0]))
    if args.settle < 0:
        raise UsageError("--settle is a number of seconds")
    key = _key(args)

    def say(line):
        out.write(line + "\n")
        out.flush()

    return watch.watch(args.folders, backends.Backend(args), key, say, args.settle)


def parse_bind(text):
    """(host, port) of HOST:PORT ([IPv6]:PORT); UsageError when it is not one."""
    host, sep, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise UsageError("--bind is HOST:PORT, such as 127.0.0.1:8080")
    return host, int(port)


def is_loopback(host):
    import ipaddress
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def local_hosts(host, port):
    """The Host headers a browser sends for this machine's own addresses and host:port."""
    names = {host, "127.0.0.1", "localhost", "[::1]", "[%s]" % host}
    return {("%s:%d" % (n, port)).lower() for n in names}


def cmd_serve(args, out):
    _check_store_options(args)
    host, port = parse_bind(args.bind)
    if args.threads < 1:
        raise UsageError("--threads is a number of 1 or more")
    if not is_loopback(host) and not (args.allow_remote and args.users):
        raise UsageError("serving on %s (not this machine only) needs --allow-remote and --users FILE"
                         % visible(host))
    from . import reader
    from .serve import app as app_mod, auth
    users = auth.load_users(args.users) if args.users else None
    store = reader.open_reader(args)
    hosts = None if users else local_hosts(host, port)
    app = app_mod.create_app(store, users, _key(args), hosts, login_slots=args.threads // 2)
    app_mod.headed_server_errors()
    import logging
    logging.basicConfig(level=logging.WARNING, format="tidewell-intake serve: %(message)s")
    logging.getLogger("waitress.queue").setLevel(logging.ERROR)  # a line per queued request under load
    from waitress import create_server
    try:
        server = create_server(app, host=host, port=port, threads=args.threads, ident="tidewell-intake")
    except OSError as e:
        raise IntakeError("cannot serve on %s:%d: %s" % (host, port, e.strerror or e))
    out.write("Serving the index on http://%s:%d/%s\n" % (
        "[%s]" % host if ":" in host else host, port, " (login required)" if users else ""))
    out.flush()
    server.run()
    return 0


def cmd_add_user(args, out):
    from .serve import auth
    import getpass
    if args.password_env:
        password = os.environ.get(args.password_env)
        if not password:
            raise UsageError("the environment variable %s is empty or not set" % args.password_env)
    else:
        password = getpass.getpass("Password for %s: " % args.user)
        if password != getpass.getpass("Again: "):
            raise IntakeError("the two passwords differ")
    if len(password) < 8:
        raise UsageError("a password has 8 characters or more")
    line = auth.user_line(args.user, password)
    kept, had = [], False
    if os.path.exists(args.users):
        with open(args.users, encoding="utf-8") as f:
            for l in f:
                if l.partition(":")[0] == args.user:
                    had = True
                else:
                    kept.append(l)
    # Made anew, never opened through what is there: in a folder others can write, a link named
    # like it would make this write wherever the link points.
    try:
        os.unlink(args.users + ".new")
    except FileNotFoundError:
        pass
    fd = os.open(args.users + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.writelines(kept + [line])
    os.replace(args.users + ".new", args.users)
    out.write("%s %s in %s\n" % (visible(args.user), "changed" if had else "added", visible(args.users)))
    return 0


def _check_text(text, what):
    """Text given on the command line in another encoding than the system's cannot be searched for."""
    if any("\ud800" <= c <= "\udfff" for c in text):
        raise UsageError("%s holds bytes that are not UTF-8 (the terminal's encoding differs from the "
                         "system's?): %s" % (what, visible(text)))


def cmd_search(args, out):
    _check_store_options(args)
    if not args.text.strip():
        raise UsageError("give the text to search for")
    _check_text(args.text, "TEXT")
    if args.limit < 0:
        raise UsageError("--limit is a number of lines, 0 for all")
    limit = args.limit or None
    shown = 0
    more = False
    for session, machine, path, first_line, content, verified in backends.search(
            args, args.text, limit, args.verified_only):
        mark = "" if verified else "[failed verification] "
        for number, line in excerpt.hit_lines(content, args.text, first_line):
            if shown == limit:
                more = True
                break
            out.write(visible("%s  %s  %s%s:%d: %s" % (session, machine, mark, path, number,
                                                       excerpt.shorten(line, args.text))) + "\n")
            shown += 1
        if more:
            break
    if not shown:
        out.write("No hits.\n")
    elif more:
        out.write("(more hits not shown; raise --limit, or --limit 0 for all)\n")
    return 0


def cmd_query(args, out):
    _check_store_options(args)
    if args.timeout <= 0:
        raise UsageError("--timeout is a number of seconds above 0")
    _check_text(args.sql, "SQL")
    if args.limit < 0:
        raise UsageError("--limit is a number of rows, 0 for all")
    names, rows, more = backends.query(args, args.sql, args.timeout, args.limit or None)
    for line in format_table(names, rows):
        out.write(line + "\n")
    if more:
        out.write("(first %d rows shown; raise --limit, or --limit 0 for all)\n" % len(rows))
    else:
        out.write("(%d row%s)\n" % (len(rows), "" if len(rows) == 1 else "s"))
    return 0


def cmd_clickhouse_schema(args, out):
    from . import index_clickhouse
    for statement in index_clickhouse.ddl(args.cluster, args.database):
        out.write(statement + ";\n")
    return 0


def cmd_server_config(args, out):
    from . import server_config
    if (args.htpasswd is None) == (args.token is None):
        raise UsageError("give --user with --htpasswd, or --token")
    if args.htpasswd is not None and not args.user:
        raise UsageError("--htpasswd needs --user")
    out.write(server_config.instructions(args.folder, args.cert, args.port, args.user, args.htpasswd, args.token,
                                         args.location))
    out.write(server_config.server_block(args.folder, args.cert, args.key, args.port, args.htpasswd, args.token,
                                         args.location, args.address))
    return 0


def parser():
    p = argparse.ArgumentParser(prog="tidewell-intake",
                                description="Open, verify, extract, index and search Tidewell result archives.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser("show", help="the run, its steps and the verification of one archive")
    s.add_argument("archive", metavar="ARCHIVE")
    _add_key_options(s)
    s.add_argument("--json", action="store_true", help="print JSON")
    s.set_defaults(func=cmd_show)

    s = sub.add_parser("verify", help="check every entry (exit 0 only when all are good)")
    s.add_argument("archive", metavar="ARCHIVE")
    _add_key_options(s)
    s.set_defaults(func=cmd_verify)

    s = sub.add_parser("extract", help="verify, then write the entries under DEST")
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("dest", metavar="DEST")
    _add_key_options(s)
    s.add_argument("--force", action="store_true", help="overwrite existing files")
    s.set_defaults(func=cmd_extract)

    s = sub.add_parser("index", help="verify archives under the paths and add them to the index")
    s.add_argument("paths", nargs="+", metavar="PATH")
    _store_options(s)
    _add_key_options(s)
    _add_wait_option(s)
    s.set_defaults(func=cmd_index)

    s = sub.add_parser("watch", help="index archives as they arrive in the folders, until stopped")
    s.add_argument("folders", nargs="+", metavar="DIR")
    _store_options(s)
    _add_key_options(s)
    s.add_argument("--settle", type=float, default=1.0, metavar="SECONDS",
                   help="a file is read once it has not changed for this long (default 1)")
    _add_wait_option(s)
    s.set_defaults(func=cmd_watch)

    s = sub.add_parser("serve", help="a web view of the index (read-only)")
    _store_options(s)
    s.add_argument("--bind", default="127.0.0.1:8080", metavar="HOST:PORT",
                   help="where to listen (default 127.0.0.1:8080: this machine only)")
    s.add_argument("--allow-remote", action="store_true", help="allow another address than this machine's own")
    s.add_argument("--users", metavar="FILE", help="users and password hashes (add-user); every page asks for a login")
    s.add_argument("--threads", type=int, default=8, help="requests served at once (default 8)")
    _add_key_options(s)
    s.set_defaults(func=cmd_serve)

    s = sub.add_parser("add-user", help="add a user to serve's users file, or change its password")
    s.add_argument("users", metavar="FILE")
    s.add_argument("user", metavar="USER")
    s.add_argument("--password-env", metavar="VAR", help="environment variable holding the password (else a prompt)")
    s.set_defaults(func=cmd_add_user)

    s = sub.add_parser("search", help="full-text search of the indexed text entries")
    _store_options(s)
    s.add_argument("text", metavar="TEXT")
    s.add_argument("--limit", type=int, default=100, help="at most this many hit lines (default 100; 0: all)")
    s.add_argument("--verified-only", action="store_true", help="only hits from archives that passed verification")
    s.set_defaults(func=cmd_search)

    s = sub.add_parser("query", help="read-only SQL over the index, printed as a table")
    _store_options(s)
    s.add_argument("sql", metavar="SQL")
    s.add_argument("--timeout", type=float, default=30, help="stop the query after this many seconds (default 30)")
    s.add_argument("--limit", type=int, default=10000, help="at most this many rows (default 10000; 0: all)")
    s.set_defaults(func=cmd_query)

    s = sub.add_parser("clickhouse-schema", help="print the ClickHouse tables' DDL")
    s.add_argument("--cluster", metavar="NAME", help="the cluster: local tables on each server and Distributed ones")
    s.add_argument("--database", default="default", help="database of the local tables (default: default)")
    s.set_defaults(func=cmd_clickhouse_schema)

    s = sub.add_parser("server-config", help="print an nginx configuration that takes the tools' HTTPS uploads")
    s.add_argument("--folder", required=True, help="where the uploads land")
    s.add_argument("--cert", required=True, help="the server's certificate (PEM); its pin is printed too")
    s.add_argument("--key", required=True, help="the certificate's private key (PEM)")
    s.add_argument("--port", type=int, default=443, help="the HTTPS port (default 443)")
    s.add_argument("--address", help="listen on this local address only (default: all)")
    s.add_argument("--user", help="the tools' login name (Basic, with --htpasswd)")
    s.add_argument("--htpasswd", metavar="FILE", help="nginx's password file holding the user")
    s.add_argument("--token", help="a bearer token instead of a login")
    s.add_argument("--location", default="/upload/", help="the URL path of the folder (default /upload/)")
    s.set_defaults(func=cmd_server_config)
    return p


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    out = sys.stdout
    try:
        return args.func(args, out)
    except UsageError as e:
        p.error(str(e))
    except IntakeError as e:
        out.flush()
        sys.stderr.write("tidewell-intake: %s\n" % visible(str(e)))
        return 1
    except Exception as e:  # nothing foreseen: still one line, never a traceback
        out.flush()
        sys.stderr.write("tidewell-intake: %s failed: %s (%s)\n" % (args.command, visible(str(e)),
                                                                     e.__class__.__name__))
        return 1
    except KeyboardInterrupt as e:
        out.flush()
        sys.stderr.write("tidewell-intake: interrupted%s\n" % ("; " + visible(str(e)) if str(e) else ""))
        return 130
