"""The web view's pages over a reader (reader.py). Every value shown comes from customers'
machines: the templates escape everything (Jinja2 autoescape), the pages hold no inline script
or style (Content-Security-Policy), and the only files served are the package's own, read at
start; no part of a URL names a file. Nothing here writes to the store."""
import datetime
import hashlib
import itertools
import logging
import os
import urllib.parse
import zipfile
import zlib

from flask import Flask, Response, abort, redirect, render_template, request, url_for
from markupsafe import Markup

from .. import archive as archive_mod
from .. import excerpt
from ..errors import IntakeError
from ..reader import SHA_RE, Filters, page_key, search_key
from ..store_error import StoreError
from ..visible import visible_in_page
from . import auth, leftout, shape

PAGE_RUNS = 50
SEARCH_LINES = 50     # hit lines a page, the later ones a page each by the key of the first not shown
PIECES_FOUND = 8  # pieces whose first hit lines a page keeps, for runs that share a log
SEARCH_PIECES = SEARCH_LINES + 1  # each piece found holds one hit line at least; one more tells there are more
MACHINES = 2000
CHART_DAYS = 30
# An entry's page shows this many lines (a log may hold millions), from ENTRY_BEFORE before the one asked for.
ENTRY_LINES = 5000
ENTRY_BEFORE = 1000
MAX_SEARCH = 1000
DOWNLOAD_PIECE = 1 << 20

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; img-src 'self'; script-src 'self'; "
                               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Cache-Control": "no-store",
}
STATIC_TYPES = {".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8"}
log = logging.getLogger("tidewell-intake.serve")


def _shown(value):
    """Every value a template prints: control and bidi characters shown escaped, as on the console
    (a right-to-left override in a name would show "exe.txt" for "txt.exe"). Markup is what a
    macro made of values already shown."""
    if isinstance(value, str) and not isinstance(value, Markup):
        return visible_in_page(value)
    return value


def headed_server_errors():
    """waitress answers a request it cannot parse (a bad Content-Length, headers too large) itself,
    before the application sees it: those answers get the headers of every other one."""
    from waitress.channel import HTTPChannel
    from waitress.task import ErrorTask

    class HeadedErrorTask(ErrorTask):
        def execute(self):
            self.response_headers.extend(HEADERS.items())
            super().execute()

    HTTPChannel.error_task_class = HeadedErrorTask


def _static_files():
    """{name: (bytes, type)} of the package's static folder, read once."""
    folder = os.path.join(os.path.dirname(__file__), "static")
    files = {}
    for name in os.listdir(folder):
        kind = STATIC_TYPES.get(os.path.splitext(name)[1])
        if kind:
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = (f.read(), kind)
    return files


def create_app(reader, users=None, key=None, hosts=None, login_slots=4):
    """The Flask application; users ({name: hash}) makes every page ask for a login; key opens
    sealed archives for downloads; hosts, when given, are the only Host headers answered;
    login_slots of the server's threads at most check or slow down logins not yet known right."""
    app = Flask(__name__, static_folder=None)
    app.jinja_env.autoescape = True
    app.jinja_env.finalize = _shown
    static = _static_files()
    remembered = auth.Remembered()
    throttle = auth.Throttle(login_slots)

    @app.before_request
    def login():
        # Without a login, a web page elsewhere could point a name of its own at 127.0.0.1 (DNS
        # rebinding) and read these pages through the user's browser: only our own names are answered.
        if hosts is not None and request.host.lower() not in hosts:
            return Response("Unknown host.\n", 421, {"Content-Type": "text/plain; charset=utf-8"})
        if users is None:
            return None
        login = request.authorization
        if login is not None:
            if remembered.knows(login):
                return None
            address = request.remote_addr or ""
            if not throttle.enter(address):
                return Response("Too many logins at once; try again in a moment.\n", 429,
                                {"Retry-After": "2", "Content-Type": "text/plain; charset=utf-8"})
            try:
                if auth.check(users, login):
                    remembered.add(login)
                    return None
                auth.slow_down()
            finally:
                throttle.leave(address)
        return Response("A login is needed.\n", 401, {"WWW-Authenticate": 'Basic realm="tidewell-intake"',
                                                     "Content-Type": "text/plain; charset=utf-8"})

    @app.after_request
    def headers(response):
        for name, value in HEADERS.items():
            response.headers[name] = value
        return response

    @app.errorhandler(StoreError)
    def store_failed(e):
        log.error("store: %s", e)
        return render_template("error.html", message="The index cannot be read: %s" % e), 503

    @app.template_filter("size")
    def size_filter(n):
        return shape.size_text(n)

    @app.template_filter("seconds")
    def seconds_filter(value):
        return "" if value is None else "%.1f s" % float(value)

    @app.route("/static/<name>")
    def static_file(name):
        found = static.get(name)
        if found is None:
            abort(404)
        return Response(found[0], 200, {"Content-Type": found[1]})

    @app.route("/")
    def home():
        return redirect(url_for("runs"))

    @app.route("/runs")
    def runs():
        filters = Filters(*(request.args.get(k, "") for k in ("machine", "computer", "result", "from", "to")))
        after = page_key(request.args.get("after", ""))
        rows = reader.runs(filters, after, PAGE_RUNS + 1)
        more = len(rows) > PAGE_RUNS
        rows = rows[:PAGE_RUNS]
        for r in rows:
            r["failed"] = shape.run_failed(r["result"])
        next_args = None
        if more:
            last = rows[-1]
            next_args = {k: v for k, v in request.args.items() if k != "after" and v}
            next_args["after"] = "%s|%s" % (last["started"] or "", last["archive_sha256"])
        return render_template("runs.html", runs=rows, filters=filters, args=request.args, next_args=next_args,
                               first_page=after is None)

    def _run_or_404(sha):
        if not SHA_RE.match(sha):
            abort(404)
        run = reader.run(sha)
        if run is None:
            abort(404)
        return run

    @app.route("/run/<sha>")
    def run(sha):
        r = _run_or_404(sha)
        steps = reader.steps(sha)
        files = reader.files(sha)
        bars, ticks = shape.timeline(r, steps)
        by_step = {}
        for f in files:
            by_step.setdefault(f["path"].split("/", 1)[0] if "/" in f["path"] else "", []).append(f)
        step_names = {s["name"] for s in steps}
        other = [f for f in files if ("/" not in f["path"]) or f["path"].split("/", 1)[0] not in step_names]
        left_out = _left_out(r, next((f["sha256"] for f in files if f["path"] == leftout.MANIFEST_NAME), None))
        return render_template("run.html", run=r, bars=bars, ticks=ticks, steps=steps, by_step=by_step,
                               other_files=other, copies=reader.copies(sha), failed=shape.run_failed(r["result"]),
                               outcomes=shape.OUTCOMES, left_out=left_out,
                               outcome_of=shape.step_outcome)

    def _left_out(r, manifest_sha256):
        """What limits left out, from the archive's manifest when the archive is at hand and still
        the one indexed."""
        if not manifest_sha256:
            return "Not known: the archive has no manifest."
        try:
            return leftout.left_out(r["archive_path"], key, manifest_sha256)
        except IntakeError as e:
            return "Not known: %s" % e
        except Exception as e:  # a damaged archive file: zipfile raises many kinds
            return "Not known: the archive file cannot be read (%s)" % e.__class__.__name__

    @app.route("/run/<sha>/entry")
    def entry(sha):
        r = _run_or_404(sha)
        path = request.args.get("path", "")
        f = reader.file(sha, path)
        if f is None:
            abort(404)
        hit = request.args.get("hit", "")[:MAX_SEARCH]
        try:
            at = max(1, int(request.args.get("at", "1")))
        except ValueError:
            at = 1
        start = max(1, at - ENTRY_BEFORE)
        lines, more = None, False
        if f["kind"] == "text":
            lines = []
            for n, line in shape.numbered_lines(reader.text(sha, path)):
                if n < start:
                    continue
                if n >= start + ENTRY_LINES:
                    more = True
                    break
                lines.append((n, shape.marked(line, hit)))
        earlier = max(1, start - ENTRY_LINES + ENTRY_BEFORE) if start > 1 else None
        later = start + ENTRY_LINES + ENTRY_BEFORE if more else None
        return render_template("entry.html", run=r, file=f, lines=lines, hit=hit, earlier=earlier, later=later,
                               later_first=start + ENTRY_LINES)

    @app.route("/run/<sha>/download")
    def download(sha):
        r = _run_or_404(sha)
        path = request.args.get("path", "")
        f = reader.file(sha, path)
        if f is None or not f["sha256"]:
            abort(404)
        try:
            # Opened now, so that a missing or unreadable archive is an answer, not a broken download.
            pieces = _entry_pieces(r, f)
            first = next(pieces, b"")
        except (IntakeError, KeyError, OSError, RuntimeError, ValueError, EOFError, zlib.error,
                zipfile.BadZipFile) as e:
            log.warning("download of %r from %r: %s", f["path"], r["archive_path"], e)
            abort(410, "the archive is no longer readable here")
        name = shape.safe_filename(path)
        return Response(itertools.chain([first], pieces), 200, {
            "Content-Type": "application/octet-stream", "Content-Length": str(int(f["size"])),
            "Content-Disposition": 'attachment; filename="%s"' % name})

    def _entry_pieces(r, f):
        """The entry's bytes in pieces, read from the archive file the index names (never a name from
        the URL), so memory holds one piece whatever its size. Bytes that turn out not to be what was
        indexed end the download short of its Content-Length, which the browser reports as failed."""
        with archive_mod.open_archive(r["archive_path"], key) as opened:
            info = opened.zip.getinfo(f["path"])
            if info.file_size != int(f["size"]):
                raise ValueError("the archive file no longer holds what was indexed")
            digest = hashlib.sha256()
            held = b""  # the last piece goes out only once the whole entry has been checked
            with opened.zip.open(info) as entry_file:
                while True:
                    piece = entry_file.read(DOWNLOAD_PIECE)
                    if not piece:
                        break
                    digest.update(piece)
                    if held:
                        yield held
                    held = piece
            if digest.hexdigest() != f["sha256"]:
                log.warning("download of %r from %r: its bytes differ from those indexed", f["path"],
                            r["archive_path"])
                raise ValueError("the archive file no longer holds what was indexed")
            yield held

    @app.route("/search")
    def search():
        text = request.args.get("q", "")
        verified_only = bool(request.args.get("verified"))
        start = search_key(request.args)
        groups, later, problem = [], None, None
        if len(text) > MAX_SEARCH:
            problem = "The search text is longer than %d characters." % MAX_SEARCH
        elif text.strip() and "\x00" not in text:  # text holding a NUL is stored as binary: never a hit
            groups, key = _search_page(text, verified_only, start)
            # An archive without a manifest passes verification on its CRCs alone: said so beside its hits.
            how = reader.verifications(sorted({g["sha"] for g in groups}))
            for g in groups:
                g["crc_only"] = how.get(g["sha"]) == "crc-only"
            if key:
                later = {"q": text, "from_session": key[0], "from_run": key[1], "from_path": key[2],
                         "from_piece": key[3], "from_line": key[4]}
                if verified_only:
                    later["verified"] = "1"
        return render_template("search.html", q=text, verified_only=verified_only, groups=groups, later=later,
                               first_page=start is None, problem=problem)

    def _search_page(text, verified_only, start):
        """(groups of hits by run, the key of the first hit after them or None): SEARCH_LINES hit
        lines from start (session, run, path, piece, line) on."""
        groups, shown, key = [], 0, None
        hit = "&hit=" + urllib.parse.quote_plus(text)
        pieces = reader.search(text, SEARCH_PIECES, verified_only, start[:4] if start else None)
        last, count = None, 0
        # Runs that delivered the same log bring the same piece: its first lines found once a page
        # (no page shows more of one piece than SEARCH_LINES + 1 tells).
        found = {}
        try:
            for sha, session, machine, path, chunk, first_line, content, verified, folded in pieces:
                count += 1
                last = (session, sha, path, chunk)
                skip_to = start[4] if start and last == start[:4] else 0
                if not groups or groups[-1]["sha"] != sha:
                    groups.append({"sha": sha, "session": session, "machine": machine, "verified": verified,
                                   "hits": [], "entry": url_for("entry", sha=sha)})
                group = groups[-1]
                # One link per piece, the line's number added to it: url_for per hit took a quarter of a page.
                link = group["entry"] + "?path=" + urllib.parse.quote_plus(path) + hit
                if skip_to:
                    lines = excerpt.hit_lines(content, text, first_line, folded)
                else:
                    lines = found.get((first_line, content))
                    if lines is None:
                        if len(found) >= PIECES_FOUND:
                            found.clear()
                        lines = found[(first_line, content)] = list(itertools.islice(
                            excerpt.hit_lines(content, text, first_line, folded), SEARCH_LINES + 1))
                for number, line in lines:
                    if number < skip_to:
                        continue
                    if shown >= SEARCH_LINES:
                        key = last + (number,)
                        break
                    group["hits"].append((path, number, "%s&at=%d#L%d" % (link, number, number),
                                          shape.marked(excerpt.shorten(line, text), text)))
                    shown += 1
                if key:
                    break
        finally:
            close = getattr(pieces, "close", None)
            if close:
                close()
        if key is None and count >= SEARCH_PIECES:
            key = last[:3] + (last[3] + 1, 0)  # pieces without a line of their own filled the page
        return [g for g in groups if g["hits"]], key

    @app.route("/machines")
    def machines():
        rows = reader.machines(MACHINES + 1)
        more = len(rows) > MACHINES
        rows = rows[:MACHINES]
        last_day = max((r["last_started"] or "")[:10] for r in rows) if rows else ""
        charts = {}
        if shape.parse_time(last_day):
            since = (datetime.date.fromisoformat(last_day) - datetime.timedelta(days=CHART_DAYS - 1)).isoformat()
            per_day = reader.runs_per_day([r["machine"] for r in rows], since)
            charts = {m: shape.day_chart(d, last_day, CHART_DAYS) for m, d in per_day.items()}
        for r in rows:
            r["failed"] = shape.run_failed(r["result"])
        return render_template("machines.html", machines=rows, charts=charts, more=more, last_day=last_day,
                               days=CHART_DAYS)

    return app
