"""What an archive tells about its run: from manifest.json, or for an archive of an older tool
(no manifest) what its generated-by file and entry names give."""
import datetime
import re
from dataclasses import dataclass, field
from typing import List, Optional

from .archive import ENTRY_ERRORS, read_small
from .manifest import Manifest, Step
from .results import parse_code

GENERATED_BY = "___GeneratedbyWREN___"
SESSION_RE = re.compile(r"(\d{4})\.(\d\d)\.(\d\d)-(\d\d)(\d\d)\.(\d\d)_"
                        r"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})")


@dataclass
class RunInfo:
    has_manifest: bool
    session: Optional[str] = None
    machine: Optional[str] = None
    computer: Optional[str] = None
    tool_version: Optional[str] = None
    started: Optional[str] = None    # ISO text; UTC ("Z") from a manifest, local time otherwise
    finished: Optional[str] = None
    duration: Optional[float] = None
    result: Optional[int] = None
    steps: List[Step] = field(default_factory=list)


def from_manifest(m: Manifest):
    try:
        result = parse_code(m.result) if m.result else None
    except ValueError:
        result = None
    steps = sorted(m.steps, key=lambda s: (s.order if s.order is not None else 1 << 31))
    return RunInfo(True, m.session, m.machine, m.computer, m.tool_version, m.started, m.finished,
                   m.duration, result, steps)


def session_parts(text):
    """(session, machine GUID, local start as ISO text, text before the session) found in text."""
    match = SESSION_RE.search(text or "")
    if not match:
        return None
    y, mo, d, h, mi, s = (int(g) for g in match.groups()[:6])
    try:
        started = datetime.datetime(y, mo, d, h, mi, s).isoformat()
    except ValueError:
        started = None
    return match.group(0), match.group(7).upper(), started, text[:match.start()]


def from_entries(archive_name, generated_by, infos):
    """RunInfo of an archive without manifest: the session from the generated-by file
    ("ID=<archive name>") or else the file name, the computer from a delivered copy's name
    ("<computer>_<archive name>"), and one step per plug-in folder with what it collected."""
    info = RunInfo(False)
    ident = None
    if generated_by is not None:
        text = generated_by.decode("latin-1")
        if text.startswith("ID="):
            ident = text[3:].strip()
    parts = session_parts(ident) or session_parts(archive_name)
    if parts:
        info.session, info.machine, info.started, _ = parts
    named = session_parts(archive_name)
    if named and named[3].endswith("_") and len(named[3]) > 1:
        info.computer = named[3][:-1]
    folders = {}
    for entry in infos:
        head, sep, _ = entry.filename.partition("/")
        if not sep or entry.is_dir():
            continue
        step = folders.setdefault(head, Step(name=head, files=0, bytes=0))
        step.files += 1
        step.bytes += entry.file_size
    info.steps = list(folders.values())
    return info


def for_archive(opened, manifest):
    """RunInfo of an open archive: from its manifest when it could be parsed, else from its entries."""
    if manifest is not None:
        return from_manifest(manifest)
    infos = opened.zip.infolist()
    generated = next((i for i in infos if i.filename == GENERATED_BY), None)
    data = None
    if generated is not None:
        try:
            data = read_small(opened.zip, generated, 4096)
        except ENTRY_ERRORS:
            data = None
    return from_entries(opened.name, data, infos)
