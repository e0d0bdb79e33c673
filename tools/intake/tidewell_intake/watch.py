"""watch: index archives as they arrive in upload folders.

Events come from inotify (watchdog); a full scan at start finds what arrived while nothing was
watching. A file is read only once it has stopped changing for a moment (the upload server may
still be writing it), and only under its final name: dot-files and names that are not .zip/.p7m
(".part" and other temporary names) wait until they are renamed. Each archive gets one line on
standard output. A file that cannot be indexed is remembered with its size and time and tried
again only when it changes (so is one indexed), so a damaged upload is reported once, not in a loop.
"""
import os
import queue as queue_mod
import signal
import stat
import time
from dataclasses import dataclass, field

from . import indexer
from .archive import is_archive_name
from .verify import MODE_CRC
from .visible import visible

SETTLE_SECONDS = 1.0
TICK_SECONDS = 0.2
BATCH_SECONDS = 2.0  # archives that arrived together are committed together, at least this often


def is_whole_name(path):
    """An archive under its final name: temporary names (a leading dot, .part, .tmp) are not."""
    name = os.path.basename(path)
    return bool(name) and not name.startswith(".") and is_archive_name(name)


def _signature(path):
    """(size, mtime_ns, file type) of what path names itself (a link is not followed), None when it
    is gone. Anything but a regular file is refused when read: it gets its line once, like a damaged file."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_size, st.st_mtime_ns, stat.S_IFMT(st.st_mode)


@dataclass
class Pending:
    """Files seen but not yet read: path -> (signature, since when it has not changed)."""
    settle: float = SETTLE_SECONDS
    files: dict = field(default_factory=dict)

    def add(self, path, now):
        if path not in self.files:
            self.files[path] = (_signature(path), now)

    def ready(self, now):
        """Paths whose size and time have stayed the same for settle seconds, in arrival order;
        those gone are dropped, those still changing wait."""
        out = []
        for path, (sig, since) in list(self.files.items()):
            current = _signature(path)
            if current is None:
                del self.files[path]
            elif current != sig:
                self.files[path] = (current, now)
            elif now - since >= self.settle:
                del self.files[path]
                out.append((path, current))
        return out


def outcome_line(when, path, session, result):
    """The line printed for one archive: time, file, session, result; every value made visible."""
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))
    return "  ".join(visible(v) for v in (stamp, path, session or "-", result))


def index_one(path, store, lookup, key, compress):
    """(session, result words, failed) of indexing one archive into store (whole or not at all;
    store.flush() commits). A store failure is raised; anything wrong with the file is the result."""
    summary = indexer.Summary(found=1)
    seen = {}

    def apply(event):
        kind = event[0]
        if kind == "begin":
            seen["session"] = event[2]
        elif kind == "copy":
            seen["session"] = event[1]["session"]
        elif kind == "end":
            seen["verified"], seen["summary"] = event[4], event[5]
        elif kind == "rows" and event[1] == "runs":
            seen["mode"] = event[2][0].get("verification")
        writer.apply(event)

    writer = indexer.Writer(store, lambda line: None, summary, lambda: None)
    try:
        indexer.read_all([path], key, lookup, compress, apply)
    except BaseException:
        writer.abandon()
        raise
    session = seen.get("session")
    if summary.skipped:
        reason = summary.skipped[0]
        prefix = path + ": "
        return session, "failed: " + (reason[len(prefix):] if reason.startswith(prefix) else reason), True
    if summary.indexed:
        if seen.get("verified") and seen.get("mode") == MODE_CRC:
            # Without a manifest only the CRCs could be checked: anyone may have made it.
            return session, "indexed, verified by CRC only (no manifest)", False
        if seen.get("verified"):
            return session, "indexed, verified", False
        return session, "indexed, failed verification: %s" % seen.get("summary", ""), False
    if summary.copies:
        return session, "another copy of a run already indexed (recorded)", False
    return session, "already indexed", False


class Watcher:
    """Feeds paths from watchdog's thread to the indexing loop in the main thread."""

    def __init__(self, folders, backend, key, say, settle=SETTLE_SECONDS):
        self.folders = folders
        self.backend = backend
        self.key = key
        self.say = say
        self.events = queue_mod.Queue()
        self.pending = Pending(settle)
        self.handled = {}  # path -> signature of the version indexed or found failing
        self.stopping = False

    def stop(self, *_):
        self.stopping = True

    def _offer(self, path):
        try:
            is_folder = stat.S_ISDIR(os.lstat(path).st_mode)  # a link to a folder elsewhere is not walked
        except OSError:
            return
        if is_folder:
            self._scan(path)
        elif is_whole_name(path):
            self.events.put(path)

    def _scan(self, folder):
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if is_whole_name(name):
                    self.events.put(os.path.join(root, name))

    def _handler(self):
        from watchdog.events import FileSystemEventHandler
        watcher = self

        class Handler(FileSystemEventHandler):
            def on_any_event(self, event):
                if event.event_type == "moved":
                    watcher._offer(event.dest_path)
                elif event.event_type in ("created", "modified", "closed") and not event.is_directory:
                    watcher._offer(event.src_path)
                elif event.event_type == "created":
                    watcher._offer(event.src_path)
        return Handler()

    def run(self):
        from watchdog.observers import Observer
        observer = Observer()
        handler = self._handler()
        for folder in self.folders:
            observer.schedule(handler, folder, recursive=True)
        observer.start()
        store = lookup = None
        try:
            for folder in self.folders:  # after watching starts, so nothing falls between the two
                self._scan(folder)
            store = self.backend.open()
            lookup = self.backend.lookup()
            while not self.stopping:
                self._drain()
                self._index_batch(self.pending.ready(time.time()), store, lookup)
        finally:
            observer.stop()
            observer.join()
            if lookup is not None:
                lookup.close()
            if store is not None:
                store.close()
        return 0

    def _drain(self):
        now = time.time()
        try:
            path = self.events.get(timeout=TICK_SECONDS)
            while True:
                self.pending.add(path, now)
                path = self.events.get_nowait()
        except queue_mod.Empty:
            pass

    def _index_batch(self, ready, store, lookup):
        """Indexes the files that settled together in one transaction (fewer, larger commits, as
        index makes them), then prints their lines: a line printed is an archive committed."""
        lines = []
        began = time.monotonic()
        for path, sig in ready:
            if self.stopping:
                break
            if self.handled.get(path) == sig:
                continue
            reserve = getattr(store, "reserve", None)
            if reserve is not None:  # another writer (a second watch, an index) may have taken it meanwhile
                reserve()
            session, result, failed = index_one(path, store, lookup, self.key, self.backend.compress_text)
            if failed and _signature(path) != sig:
                # Changed while it was read: still arriving; read it again once it settles.
                self.pending.add(path, time.time())
                continue
            self.handled[path] = sig
            lines.append(outcome_line(time.time(), path, session, result))
            if time.monotonic() - began >= BATCH_SECONDS:
                self._commit(store, lines)
                lines, began = [], time.monotonic()
        self._commit(store, lines)

    def _commit(self, store, lines):
        if lines:
            store.flush()
            for line in lines:
                self.say(line)


def watch(folders, backend, key, say, settle=SETTLE_SECONDS):
    """Indexes what arrives under folders until SIGTERM or SIGINT; the archive in hand is finished."""
    watcher = Watcher(folders, backend, key, say, settle)
    signal.signal(signal.SIGTERM, watcher.stop)
    signal.signal(signal.SIGINT, watcher.stop)
    return watcher.run()
