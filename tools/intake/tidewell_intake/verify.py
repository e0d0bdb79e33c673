"""Verification of a result archive: every entry's CRC, and with a manifest its size and SHA-256,
with no entry missing or extra. An archive without manifest.json (from an older tool) is
checked by CRC only, and the verification says so."""
import hashlib
from dataclasses import dataclass, field
from typing import List, Optional

from . import manifest as manifest_mod
from .archive import (ENTRY_ERRORS, Overlong, apply_true_names, chunks, framing_problems, header_problems)
from .capped import CappedList, more_line

MODE_MANIFEST = "manifest"
MODE_CRC = "crc-only"


@dataclass
class Problem:
    entry: Optional[str]  # None: the archive as a whole
    what: str

    def __str__(self):
        return "%s: %s" % (self.entry, self.what) if self.entry is not None else self.what


@dataclass
class EntryCheck:
    name: str
    size: int                 # bytes read from the entry
    sha256: Optional[str]     # None when its data could not be read to the end
    error: Optional[str] = None


@dataclass
class Verification:
    mode: str
    entries: List[EntryCheck]
    problems: List[Problem] = field(default_factory=CappedList)  # the first MAX_PROBLEMS of them
    manifest: Optional[manifest_mod.Manifest] = None

    @property
    def more_problems(self):
        """How many problems were found beyond those kept."""
        return getattr(self.problems, "dropped", 0)

    @property
    def problem_count(self):
        return len(self.problems) + self.more_problems

    @property
    def ok(self):
        return self.problem_count == 0

    def summary(self):
        if self.mode == MODE_CRC:
            head = "no manifest (archive from an older tool): verified by CRC only"
        else:
            head = "verified against its manifest (CRC, size and SHA-256 of every entry)"
        if self.ok:
            return "%s: %d entries, all good" % (head, len(self.entries))
        count = self.problem_count
        return "%s: {:,} problem%s".format(count) % (head, "" if count == 1 else "s")

    def problem_lines(self):
        """Each kept problem, then how many more there were."""
        lines = [str(p) for p in self.problems]
        more = more_line(self.more_problems)
        return lines + [more] if more else lines


def entry_error(e):
    """Words for the failure zipfile reports while reading an entry's data."""
    text = str(e)
    if isinstance(e, Overlong):
        return text
    if "Bad CRC-32" in text:
        return "CRC-32 does not match its data"
    if isinstance(e, EOFError):
        return "its data ends early (truncated)"
    if e.__class__.__name__ == "error":  # zlib.error
        return "its compressed data is damaged (%s)" % text
    if "encrypted" in text:
        return "it is encrypted with a zip password"
    if e.__class__.__name__ == "LZMAError":
        return "its compressed data is damaged (%s)" % text
    return "its data cannot be read (%s)" % text


def check_entry(z, info, sink=None):
    """Reads one entry to its end: size, SHA-256 and CRC (zipfile checks it at the end)."""
    digest = hashlib.sha256()
    size = 0
    try:
        for data in chunks(z, info):
            digest.update(data)
            size += len(data)
            if sink is not None:
                sink.feed(data)
    except ENTRY_ERRORS as e:
        if sink is not None:
            sink.done(False)
        return EntryCheck(info.filename, size, None, entry_error(e))
    if size != info.file_size:
        # The data ended early yet its CRC held: the headers and the data tell different sizes.
        if sink is not None:
            sink.done(False)
        return EntryCheck(info.filename, size, None,
                          "holds %d bytes, its headers declare %d" % (size, info.file_size))
    if sink is not None:
        sink.done(True)
    return EntryCheck(info.filename, size, digest.hexdigest())


def read_manifest(z, infos):
    """(manifest or None, problems, present) from the archive's manifest.json entry.

    Also gives every entry its true name (see archive.true_name), with the manifest's code page."""
    m, problems, present = _read_manifest(z, infos)
    apply_true_names(z, m.code_page if m is not None else None)
    return m, problems, present


def _read_manifest(z, infos):
    info = next((i for i in infos if i.filename == manifest_mod.NAME), None)
    if info is None:
        return None, [], False
    limit = manifest_mod.MAX_BYTES
    too_large = ["is larger than {:,} bytes, the most this tool reads".format(limit)]
    if info.file_size > limit:
        return None, too_large, True
    pieces = []
    size = 0
    try:
        for data in chunks(z, info):
            size += len(data)
            if size > limit:
                return None, too_large, True
            pieces.append(data)
    except ENTRY_ERRORS as e:
        return None, ["cannot be read: %s" % entry_error(e)], True
    m, problems = manifest_mod.parse(b"".join(pieces))
    return m, problems, True


def compare(names, checks, manifest, manifest_problems, has_manifest):
    """The problems of an archive whose entries (in order) are names, read as checks.

    A pure function of what was read: duplicates, unreadable data, and with a manifest the
    missing, extra and differing entries and the manifest's own problems."""
    problems = CappedList()
    seen = {}
    for name in names:
        seen[name] = seen.get(name, 0) + 1
    for name, count in seen.items():
        if count > 1:
            problems.append(Problem(name, "appears %d times in the archive" % count))
    for check in checks:
        if check.error:
            problems.append(Problem(check.name, check.error))
    if not has_manifest:
        return problems
    if names and names[-1] != manifest_mod.NAME:
        problems.append(Problem(manifest_mod.NAME, "is not the last entry of the archive"))
    problems.extend(Problem(manifest_mod.NAME, p) for p in manifest_problems)
    problems.dropped += getattr(manifest_problems, "dropped", 0)
    if manifest is None:
        return problems
    listed = {f.path: f for f in manifest.files}
    by_name = {}
    for check in checks:
        by_name.setdefault(check.name, check)
    for name, check in by_name.items():
        if name == manifest_mod.NAME:
            continue
        record = listed.get(name)
        if record is None:
            problems.append(Problem(name, "extra entry: not listed in the manifest"))
            continue
        if check.error:
            continue
        if record.size is not None and check.size != record.size:
            problems.append(Problem(name, "size is %d bytes, the manifest says %d" % (check.size, record.size)))
        elif record.sha256 is not None and check.sha256 != record.sha256:
            problems.append(Problem(name, "SHA-256 is %s, the manifest says %s" % (check.sha256, record.sha256)))
    for path in listed:
        if path not in by_name:
            problems.append(Problem(path, "missing: listed in the manifest but not in the archive"))
    return problems


def verify(z, sink_for=None, preread=None):
    """Verifies the open zip z. sink_for(info) may return a sink (feed(bytes), done(ok)) that
    receives each entry's bytes as they are read; preread is what read_manifest gave, if called."""
    infos = z.infolist()
    manifest, manifest_problems, has_manifest = preread or read_manifest(z, infos)
    checks = []
    headers = []
    for info in infos:
        sink = sink_for(info) if sink_for else None
        checks.append(check_entry(z, info, sink))
        headers.extend(Problem(info.filename, p) for p in header_problems(z, info))
    names = [i.filename for i in infos]
    problems = CappedList()
    problems.extend(Problem(None, p) for p in framing_problems(z))
    problems.extend(headers)
    problems.extend(compare(names, checks, manifest, manifest_problems, has_manifest))
    return Verification(MODE_MANIFEST if has_manifest else MODE_CRC, checks, problems, manifest)
