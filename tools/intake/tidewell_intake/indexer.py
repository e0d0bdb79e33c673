"""Indexing: find archives under paths, skip those already indexed (same SHA-256 of the file),
verify each one while its entries stream into the store, and report what happened.

A store offers known_archives(shas), begin(sha, session, machine), add_text(...), add_rows(table, rows),
commit() and rollback(). An archive that cannot be read or decrypted is named and skipped.
"""
import hashlib
import os
import sys
import zipfile
from dataclasses import dataclass, field

from . import records, runinfo
from .archive import is_archive_name, open_archive
from .errors import IntakeError
from .verify import read_manifest, verify

HASH_CHUNK = 1 << 20
BATCH = 256  # archives whose digests are looked up in the store at once
# What reading a damaged or unusual file can raise besides IntakeError: such a file is skipped.
UNREADABLE = (IntakeError, OSError, zipfile.BadZipFile, ValueError, EOFError, RuntimeError, NotImplementedError)


def find_archives(paths):
    """(archive paths, problems): files given by name, and .zip/.p7m files found under folders."""
    found, problems = [], []
    for path in paths:
        if os.path.isfile(path):
            found.append(path)
        elif os.path.isdir(path):
            for folder, dirs, files in os.walk(path):
                dirs.sort()
                found.extend(os.path.join(folder, f) for f in sorted(files) if is_archive_name(f))
        else:
            problems.append("%s: no such file or folder" % path)
    return found, problems


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            data = f.read(HASH_CHUNK)
            if not data:
                return digest.hexdigest()
            digest.update(data)


@dataclass
class Summary:
    found: int = 0
    indexed: int = 0
    already: int = 0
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
        if self.unverified:
            out.append("%d indexed archive%s failed verification (recorded in runs.verified and runs.problems)."
                       % (len(self.unverified), "" if len(self.unverified) == 1 else "s"))
        if self.skipped:
            out.append("%d file%s skipped (not readable)." % (len(self.skipped), "" if len(self.skipped) == 1 else "s"))
        return out


def index_archive(path, sha, store, key):
    """Verifies one archive into the store in one transaction; returns its Verification."""
    with open_archive(path, key) as opened:
        z = opened.zip
        preread = read_manifest(z, z.infolist())
        run = runinfo.for_archive(opened, preread[0])
        store.begin(sha, run.session or "", run.machine or "")
        try:
            texts = records.TextCollector(store.add_text)
            verification = verify(z, texts.sink_for, preread)
            store.add_rows("files", records.file_rows(sha, run, verification, texts.sinks))
            store.add_rows("steps", records.step_rows(sha, run))
            store.add_rows("runs", [records.run_row(sha, opened, run, verification)])
            store.commit()
        except BaseException:
            store.rollback()
            raise
    return verification


def _index_batch(batch, store, key, say, summary, tick):
    known = store.known_archives({sha for _, sha in batch})
    for path, sha in batch:
        tick()
        if sha in known:
            summary.already += 1
            continue
        known.add(sha)  # the same file twice in one batch
        try:
            verification = index_archive(path, sha, store, key)
        except UNREADABLE as e:
            summary.skipped.append(str(e) if isinstance(e, IntakeError) else "%s: %s" % (path, e))
            say("skipped: %s" % summary.skipped[-1])
            continue
        summary.indexed += 1
        summary.entries += len(verification.entries)
        summary.bytes += sum(c.size for c in verification.entries)
        if not verification.ok:
            summary.unverified.append("%s: %s" % (path, verification.summary()))
            say("indexed, but failed verification: %s" % summary.unverified[-1])


def index_paths(paths, store, key, say, progress=None):
    """Indexes every archive under paths into store. say(line) reports a skipped or failing file;
    progress(total), if given, makes a progress bar (update(n), close())."""
    archives, problems = find_archives(paths)
    summary = Summary(found=len(archives))
    for problem in problems:
        say(problem)
        summary.skipped.append(problem)
    bar = progress(len(archives)) if progress else None
    tick = (lambda: bar.update(1)) if bar else (lambda: None)
    try:
        batch = []
        for path in archives:
            try:
                batch.append((path, file_sha256(path)))
            except OSError as e:
                tick()
                summary.skipped.append("%s: %s" % (path, e.strerror or e))
                say("skipped %s" % summary.skipped[-1])
            if len(batch) == BATCH:
                _index_batch(batch, store, key, say, summary, tick)
                batch = []
        _index_batch(batch, store, key, say, summary, tick)
    finally:
        if bar:
            bar.close()
    return summary


def progress_bar():
    """A progress bar maker on standard error, or None when that is not a terminal."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return lambda total: tqdm(total=total, unit="archive", file=sys.stderr, dynamic_ncols=True)
