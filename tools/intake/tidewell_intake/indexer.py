"""Indexing: find archives under paths, skip those already indexed, verify each one while its
entries stream into the store, and report what happened.

A reader (read_archive: hashing, decrypting, verifying, cutting and compressing text; in a
worker process where the system can fork) turns archives into events that the writer (Writer,
in this process) puts into the store, so reading and writing overlap. The backend (backends.py)
opens the store (known_file, known_run, begin, add_text, add_rows, add_copy, commit, rollback,
close) and makes the reader's Lookup where the reader runs.

An archive is one run whatever file holds it: runs are keyed by the SHA-256 of the zip, and a
sealed copy and its plain copy become two rows of `copies`. A file already indexed (same SHA-256
of the file) is not read again. An archive that cannot be read for any reason is named and
skipped; only a failure of the store itself ends the run.
"""
import hashlib
import multiprocessing
import os
import queue as queue_mod
import sys
import zlib
from dataclasses import dataclass, field

from . import records, runinfo
from .archive import is_archive_name, open_archive, open_regular
from .errors import IntakeError
from .store_error import StoreError
from .verify import check_entry, read_manifest, verify

HASH_CHUNK = 1 << 20
WAIT_FOR_STORE = 3600  # the worker waits for the writer's store (behind another writer, perhaps)
QUEUE_EVENTS = 8      # events in flight between reader and writer: about 8 pieces of text at most
TEXT_LEVEL = 1        # zlib level of stored text: 5x smaller at 150 MB/s (level 6: 7x, at 40 MB/s)


def find_archives(paths):
    """(archive paths, problems): files given by name, and .zip/.p7m files found under folders;
    a path that does not exist or holds no archive is a problem."""
    found, problems = [], []
    for path in paths:
        if os.path.isfile(path):
            found.append(path)
        elif os.path.isdir(path):
            before = len(found)
            for folder, dirs, files in os.walk(path):
                dirs.sort()
                found.extend(os.path.join(folder, f) for f in sorted(files) if is_archive_name(f))
            if len(found) == before:
                problems.append("%s: no .zip or .p7m files in this folder" % path)
        else:
            problems.append("%s: no such file or folder" % path)
    return found, problems


def stream_sha256(f):
    """The SHA-256 of what f holds from where it stands, read in bounded pieces."""
    digest = hashlib.sha256()
    while True:
        data = f.read(HASH_CHUNK)
        if not data:
            return digest.hexdigest()
        digest.update(data)


def zip_sha256(opened, file_sha):
    """The SHA-256 of the zip itself: the file's own for a plain archive, the decrypted bytes' for a
    sealed one (so both copies of a run have the same)."""
    if not opened.sealed:
        return file_sha
    f = opened.zip.fp
    f.seek(0)
    return stream_sha256(f)


def _why(path, e):
    """One line naming the file and what is wrong with it."""
    text = str(e) if str(e) else e.__class__.__name__
    if isinstance(e, IntakeError) and path in text:
        return text
    if isinstance(e, OSError) and e.strerror:
        text = e.strerror
    elif isinstance(e, RecursionError):
        text = "its structure is nested too deeply to read"
    elif isinstance(e, MemoryError):
        text = "too large to read"
    return "%s: %s" % (path, text.splitlines()[0] if text.splitlines() else text)


class Lookup:
    """What the reader asks the index: is this file, this run, this entry's text there already.
    It answers from what is committed, and from the texts this reader sent (which the writer may
    not have committed yet); the writer checks files and runs again."""

    REMEMBER = 100000  # texts remembered at most; then the memory starts afresh

    def __init__(self):
        self.recent = {}

    def remember(self, sha, known):
        if len(self.recent) >= self.REMEMBER:
            self.recent.clear()
        self.recent[sha] = known

    def known_file(self, file_sha):
        return False

    def known_run(self, zip_sha):
        return False

    def known_text(self, sha):
        return None

    def close(self):
        pass


def read_archive(path, key, lookup, compress, emit):
    """Sends the events of one archive file to emit (see Writer.apply), text piece by piece as it
    is cut, so memory holds a piece or two whatever the archive's size."""
    # One open file for the hash and the reading: a file replaced meanwhile cannot be indexed
    # under the other one's hash.
    with open_regular(path) as f:
        file_sha = stream_sha256(f)
        if lookup.known_file(file_sha):
            emit(("already", path))
            return
        _read_opened(path, f, file_sha, key, lookup, compress, emit)


def _read_opened(path, f, file_sha, key, lookup, compress, emit):
    with open_archive(path, key, f) as opened:
        z = opened.zip
        preread = read_manifest(z, z.infolist())
        run = runinfo.for_archive(opened, preread[0])
        copy = records.storable_row({
            "archive_sha256": zip_sha256(opened, file_sha), "file_sha256": file_sha,
            "session": run.session or "", "machine": run.machine or "", "path": path,
            "sealed": int(opened.sealed)})
        if lookup.known_run(copy["archive_sha256"]):
            emit(("copy", copy))
            return
        emit(("begin", copy, copy["session"], copy["machine"]))
        sha = copy["archive_sha256"]

        def add_text(name, chunk, first_line, text):
            packed = zlib.compress(text.encode("utf-8"), TEXT_LEVEL) if compress else None
            emit(("text", records.storable(name), chunk, first_line, text, packed))

        declared = {f.path: f.sha256 for f in preread[0].files if f.sha256} if preread[0] is not None else {}
        texts = records.TextCollector(add_text, declared, lookup.known_text)
        verification = verify(z, texts.sink_for, preread)
        for name in texts.recheck(verification.entries):
            check_entry(z, z.getinfo(name), texts.reread(name))
        emit(("rows", "files", [records.storable_row(r) for r in records.file_rows(sha, run, verification,
                                                                                   texts.sinks)]))
        emit(("rows", "steps", [records.storable_row(r) for r in records.step_rows(sha, run)]))
        emit(("rows", "runs", [records.storable_row(records.run_row(sha, opened, run, verification))]))
        emit(("end", path, len(verification.entries), sum(c.size for c in verification.entries),
              verification.ok, verification.summary()))
        # Only an archive sent whole: a skipped one's texts are not in the store.
        for check in verification.entries:
            sink = texts.sinks.get(check.name)
            if check.sha256 and sink is not None and check.name not in texts.reused:
                lookup.remember(check.sha256, records.KnownText(sink.kind, sink.encoding, sink.truncated))


def read_all(archives, key, lookup, compress, emit):
    """Reads every archive; one that cannot be read ends in a "fail" event naming it."""
    for path in archives:
        try:
            read_archive(path, key, lookup, compress, emit)
        except (StoreError, KeyboardInterrupt, SystemExit, _ParentGone):
            raise
        except BaseException as e:  # any damage: name the file, go on with the next
            emit(("fail", path, _why(path, e)))


@dataclass
class Summary:
    found: int = 0
    indexed: int = 0
    already: int = 0
    copies: int = 0
    skipped: list = field(default_factory=list)     # "path: why"
    unverified: list = field(default_factory=list)  # "path: summary"
    entries: int = 0
    bytes: int = 0

    def lines(self):
        out = []
        if self.indexed:
            out.append("Indexed %d archive%s (%d entries, %.1f MB)." % (
                self.indexed, "" if self.indexed == 1 else "s", self.entries, self.bytes / 1e6))
        else:
            out.append("Nothing new indexed.")
        if self.already:
            out.append("%d archive%s already indexed." % (self.already, " was" if self.already == 1 else "s were"))
        if self.copies:
            out.append("%d archive%s another copy of a run already indexed (recorded in copies)."
                       % (self.copies, " was" if self.copies == 1 else "s were"))
        if self.unverified:
            out.append("%d indexed archive%s failed verification (recorded in runs.verified and runs.problems)."
                       % (len(self.unverified), "" if len(self.unverified) == 1 else "s"))
        if self.skipped:
            out.append("%d skipped (not readable, or nothing there; named above)." % len(self.skipped))
        return out

    @property
    def exit_code(self):
        """1 when any path was missing or empty, or any file could not be read: a typo, or sealed
        files without --key, must not pass for a quiet night."""
        return 1 if self.skipped else 0


class Writer:
    """Applies the reader's events to the store, one archive at a time, each whole or not at all."""

    def __init__(self, store, say, summary, tick):
        self.store = store
        self.say = say
        self.summary = summary
        self.tick = tick
        self.current = None   # path of the archive being written
        self.ignoring = False  # the rest of an archive found to be in the store already

    def apply(self, event):
        kind = event[0]
        if kind == "already":
            self.summary.already += 1
            self.tick()
        elif kind == "copy":
            if self.store.known_file(event[1]["file_sha256"]):  # the same file twice in one run
                self.summary.already += 1
                self.tick()
            else:
                self._copy(event[1])
        elif kind == "begin":
            _, copy, session, machine = event
            if self.store.known_file(copy["file_sha256"]):
                self.summary.already += 1
                self.ignoring = True
            elif self.store.known_run(copy["archive_sha256"]):
                self.ignoring = True
                self._copy(copy)
            else:
                self.store.begin(copy, session, machine)
                self.current = copy["path"]
        elif self.ignoring:
            if kind in ("end", "fail"):
                self.ignoring = False
                self.tick()
        elif kind == "text":
            self.store.add_text(*event[1:])
        elif kind == "rows":
            self.store.add_rows(event[1], event[2])
        elif kind == "end":
            _, path, entries, size, ok, summary = event
            self.store.commit()
            self.current = None
            self.summary.indexed += 1
            self.summary.entries += entries
            self.summary.bytes += size
            if not ok:
                self.summary.unverified.append("%s: %s" % (path, summary))
                self.say("indexed, but failed verification: %s" % self.summary.unverified[-1])
            self.tick()
        elif kind == "fail":
            if self.current is not None:
                self.store.rollback()
                self.current = None
            self.summary.skipped.append(event[2])
            self.say("skipped: %s" % event[2])
            self.tick()

    def _copy(self, copy):
        self.store.add_copy(copy)
        self.summary.copies += 1
        if not self.ignoring:
            self.tick()

    def abandon(self):
        if self.current is not None:
            self.store.rollback()
            self.current = None


class _ParentGone(Exception):
    pass


def _worker(archives, key, ready, lookup_factory, compress, queue):
    parent = os.getppid()

    def put(event):
        # A writer killed outright leaves no one to read: stop instead of waiting for ever.
        while True:
            try:
                queue.put(event, timeout=1)
                return
            except queue_mod.Full:
                if os.getppid() != parent:
                    raise _ParentGone()

    waited = 0
    while not ready.wait(1):
        waited += 1
        if os.getppid() != parent or waited >= WAIT_FOR_STORE:
            return
    lookup = lookup_factory()
    try:
        read_all(archives, key, lookup, compress, put)
        put(("done",))
    except _ParentGone:
        queue.cancel_join_thread()  # what is still buffered for the pipe has no reader
    except BaseException as e:
        try:
            put(("fatal", str(e) or e.__class__.__name__))
        except _ParentGone:
            queue.cancel_join_thread()
    finally:
        lookup.close()


def _can_fork():
    return "fork" in multiprocessing.get_all_start_methods()


def index_paths(paths, backend, key, say, progress=None, worker=True):
    """Indexes every archive under paths into backend's store (backend.open(), backend.lookup(),
    backend.compress_text). say(line) reports a skipped or failing file; progress(total), if
    given, makes a progress bar (update(n), close()).

    The worker is forked before the store is opened (a database connection must not be shared
    with a child process) and starts reading once the store is ready."""
    archives, problems = find_archives(paths)
    summary = Summary(found=len(archives))
    for problem in problems:
        say("skipped: %s" % problem)
        summary.skipped.append(problem)
    bar = progress(len(archives)) if progress else None
    tick = (lambda: bar.update(1)) if bar else (lambda: None)
    process = queue = None
    try:
        if worker and _can_fork() and len(archives) > 1:
            context = multiprocessing.get_context("fork")
            queue = context.Queue(QUEUE_EVENTS)
            ready = context.Event()
            process = context.Process(target=_worker, daemon=True, args=(
                archives, key, ready, backend.lookup, backend.compress_text, queue))
            process.start()
            store = backend.open()
            ready.set()
        else:
            store = backend.open()
        writer = Writer(store, say, summary, tick)
        try:
            if process is not None:
                _consume(process, queue, writer)
            else:
                lookup = backend.lookup()
                try:
                    read_all(archives, key, lookup, backend.compress_text, writer.apply)
                finally:
                    lookup.close()
        except BaseException:
            writer.abandon()
            raise
        finally:
            store.close()
    finally:
        if process is not None and process.is_alive():
            process.terminate()
            process.join()
        if bar:
            bar.close()
    return summary


def _consume(process, queue, writer):
    while True:
        try:
            event = queue.get(timeout=1)
        except queue_mod.Empty:
            if not process.is_alive():
                raise StoreError("the process reading the archives ended unexpectedly (exit code %s)"
                                 % process.exitcode)
            continue
        if event[0] == "done":
            break
        if event[0] == "fatal":
            raise StoreError(event[1])
        writer.apply(event)
    process.join()


def progress_bar():
    """A progress bar maker on standard error, or None when that is not a terminal."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return lambda total: tqdm(total=total, unit="archive", file=sys.stderr, dynamic_ncols=True)
