"""Writing an archive's entries under a destination folder, safely on Linux and Windows alike.

Every entry name is checked before anything is written: absolute names, "..", drive letters,
links, characters and device names Windows refuses, and names that Windows would take for one
another (case-insensitively, trailing dots and spaces dropped) are refused. An existing file is
overwritten only when asked, and never through a symbolic link.
"""
import errno
import hashlib
import os
import re
import time
from dataclasses import dataclass

from .archive import ENTRY_ERRORS, chunks, is_link
from .errors import IntakeError
from .verify import Problem

# Windows counts the superscript digits 1, 2 and 3 as digits in COM and LPT names too.
DEVICE_NAMES = ({"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
                | {"%s%s" % (port, digit) for port in ("COM", "LPT") for digit in "123456789\u00b9\u00b2\u00b3"})
BAD_CHARACTERS = set('<>:"|?*') | {chr(i) for i in range(32)}
DRIVE_RE = re.compile(r"^[A-Za-z]:")
# Windows and Linux alike refuse a longer file or folder name (in characters and bytes).
MAX_PART = 255
SEPARATORS_RE = re.compile(r"[\\/]")


def name_problems(name):
    """Why an entry name cannot be written on Windows or would escape the destination."""
    if not name:
        return ["empty name"]
    problems = []
    if name[0] in "/\\":
        problems.append("absolute name")
    if DRIVE_RE.match(name):
        problems.append("drive letter")
    parts = SEPARATORS_RE.split(name)
    if parts[-1] == "" and len(parts) > 1:  # a folder entry ends with a separator
        parts = parts[:-1]
    for part in parts[1:] if problems else parts:
        if part == "..":
            problems.append('".." in the path')
        elif part == "" or part.rstrip(". ") == "":
            problems.append("empty or dots-only part %r" % part if part else "empty part (doubled separator)")
        else:
            bad = sorted({c for c in part if c in BAD_CHARACTERS})
            if bad:
                problems.append("characters Windows refuses: %s" % " ".join(
                    repr(c) if c.isprintable() else "0x%02X" % ord(c) for c in bad))
            if len(part) > MAX_PART or len(part.encode("utf-8", "surrogateescape")) > MAX_PART:
                problems.append("a name of %d characters, longer than the %d a file system takes"
                                % (len(part), MAX_PART))
            device = part.split(".")[0].rstrip(" ").upper()
            if device in DEVICE_NAMES:
                problems.append("Windows device name %s" % device)
    return list(dict.fromkeys(problems))


def _upper(text):
    """Upper case character by character, as Windows compares names (no ß -> SS)."""
    return "".join(u if len(u) == 1 else c for c, u in ((c, c.upper()) for c in text))


def windows_key(name):
    """The parts of a name as Windows compares them: case-insensitive, trailing dots and spaces dropped."""
    parts = [p for p in SEPARATORS_RE.split(name) if p != ""]
    return tuple(_upper(p.rstrip(". ")) for p in parts)


def collisions(names):
    """Problems for names Windows would take as the same file, or as both a file and a folder."""
    problems = []
    files = {}
    folders = {}
    for name in names:
        key = windows_key(name)
        if not key:
            continue
        is_folder = name.endswith(("/", "\\"))
        for depth in range(1, len(key)):
            folders.setdefault(key[:depth], name)
        if is_folder:
            folders.setdefault(key, name)
            continue
        if key in files:
            problems.append(Problem(name, "collides on Windows with %s" % files[key]))
        else:
            files[key] = name
    for key, name in files.items():
        if key in folders:
            problems.append(Problem(name, "is a file, but %s needs a folder of that name" % folders[key]))
    return problems


@dataclass
class Target:
    info: object   # zipfile.ZipInfo
    path: str      # where it goes
    folder: bool


def plan(infos, dest, force):
    """(targets, problems): where each entry goes under dest, and every reason to refuse."""
    problems = []
    for info in infos:
        reasons = name_problems(info.filename)
        if is_link(info):
            reasons.append("a symbolic link")
        problems += [Problem(info.filename, "refused: " + r) for r in reasons]
    problems += collisions([i.filename for i in infos])
    if problems:
        return [], problems
    root = os.path.abspath(dest)
    if os.path.lexists(root) and not os.path.isdir(root):
        return [], [Problem(None, "%s exists and is not a folder" % dest)]
    targets = []
    for info in infos:
        parts = [p for p in SEPARATORS_RE.split(info.filename) if p]
        path = os.path.join(root, *parts)
        folder = info.filename.endswith(("/", "\\"))
        problem = _destination_problem(root, parts, folder, force)
        if problem:
            problems.append(Problem(info.filename, problem))
        targets.append(Target(info, path, folder))
    return targets, problems


def _destination_problem(root, parts, folder, force):
    """What stands in the way of writing parts under root, as it is on disk now."""
    here = root
    for i, part in enumerate(parts):
        here = os.path.join(here, part)
        last = i == len(parts) - 1
        if os.path.islink(here):
            return "%s is a symbolic link: refusing to write through it" % here
        if not os.path.lexists(here):
            return None
        if not last and not os.path.isdir(here):
            return "%s is a file where a folder is needed" % here
    if folder:
        return None if os.path.isdir(here) else "%s exists and is not a folder" % here
    if os.path.isdir(here):
        return "%s is a folder" % here
    if not force:
        return "%s exists (give --force to overwrite it)" % here
    return None


def write(z, targets, expected_sha256):
    """Writes the planned entries; expected_sha256 maps names to the digests the verification read.

    On any failure what this call wrote is removed again (files, then the folders it made) and
    the IntakeError says so, and names any file that --force had already replaced."""
    made = _Written()
    try:
        for t in targets:
            _write_one(z, t, expected_sha256, made)
    except ENTRY_ERRORS + (OSError, IntakeError) as e:
        why = str(e) if isinstance(e, IntakeError) else _failure(e)
        raise IntakeError("%s; %s" % (why, made.undo()))
    except KeyboardInterrupt:  # Ctrl-C, or SIGTERM (see cli): the same clean-up, then the interruption
        raise KeyboardInterrupt(made.undo())
    return made.files_count


class _Written:
    def __init__(self):
        self.files = []
        self.folders = []
        self.replaced = []
        self.files_count = 0

    def makedirs(self, path):
        missing = []
        while path and not os.path.lexists(path):
            missing.append(path)
            parent = os.path.dirname(path)
            if parent == path:
                break
            path = parent
        for folder in reversed(missing):
            os.mkdir(folder)
            self.folders.append(folder)

    def undo(self):
        """Removes what was written; the words for what stays."""
        stays = []
        for path in reversed(self.files):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError:
                stays.append(path)
        for path in reversed(self.folders):
            try:
                os.rmdir(path)
            except OSError:
                stays.append(path)
        text = "removed the %d files and %d folders written so far" % (len(self.files), len(self.folders))
        if stays:
            text += "; these could not be removed: " + ", ".join(stays)
        if self.replaced:
            text += "; replaced with --force before the failure: " + ", ".join(self.replaced)
        return text


def _failure(e):
    if isinstance(e, OSError) and e.errno == errno.ENOSPC:
        return "cannot write %s: the disk is full" % e.filename if e.filename else "the disk is full"
    if isinstance(e, OSError):
        where = " %s" % e.filename if e.filename else ""
        return "cannot write%s: %s" % (where, e.strerror or e)
    return "cannot read an entry: %s" % e


def _write_one(z, t, expected_sha256, made):
    if t.folder:
        made.makedirs(t.path)
        return
    made.makedirs(os.path.dirname(t.path))
    if os.path.lexists(t.path):
        os.unlink(t.path)  # planned with --force; never follow what is there
        made.replaced.append(t.path)
    digest = hashlib.sha256()
    fd = os.open(t.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o644)
    made.files.append(t.path)
    try:
        with os.fdopen(fd, "wb") as out:
            for data in chunks(z, t.info):
                digest.update(data)
                out.write(data)
    except OSError as e:
        if e.filename is None:
            e.filename = t.path
        raise
    if expected_sha256.get(t.info.filename) not in (None, digest.hexdigest()):
        raise IntakeError("%s changed while being extracted" % t.info.filename)
    try:
        stamp = time.mktime(t.info.date_time + (0, 0, -1))
        os.utime(t.path, (stamp, stamp))
    except (OverflowError, ValueError, OSError):
        pass  # a date the system cannot hold: the file keeps the time of writing
    made.files_count += 1
