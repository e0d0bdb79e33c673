"""manifest.json of a result archive: parsed strictly, every problem named.

The manifest is a UTF-8 JSON object (format "tidewell-manifest/1") describing the run, its steps
and every other entry of the archive with its size and SHA-256. Unknown extra fields are allowed;
a missing or mistyped required field is a problem, named by its place ("steps[1].exitCode").
"""
import datetime
import json
import re
from dataclasses import dataclass, field
from typing import List, Optional

from .capped import CappedList
from .results import CODE_RE

NAME = "manifest.json"
FORMAT = "tidewell-manifest/1"
SKIP_REASONS = ("disabled", "platform", "initialize failed", "critical stop", "duplicate order")
SHA256_RE = re.compile(r"^[0-9a-f]{64}$")
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
# Most bytes of manifest.json read: a record takes about 200 bytes, so some 20,000 entries. It
# also bounds the memory parsing takes, whatever the JSON holds.
MAX_BYTES = 4 * 1024 * 1024


@dataclass
class Step:
    name: Optional[str] = None
    order: Optional[int] = None
    method: Optional[str] = None
    ran: Optional[bool] = None
    skipped: Optional[str] = None
    started: Optional[str] = None
    finished: Optional[str] = None
    exit_code: Optional[int] = None
    result: Optional[str] = None
    timed_out: Optional[bool] = None
    files: Optional[int] = None
    bytes: Optional[int] = None
    failed: Optional[int] = None

    @property
    def duration(self):
        return duration_seconds(self.started, self.finished)


@dataclass
class FileRecord:
    path: str
    size: Optional[int]
    sha256: Optional[str]
    modified: Optional[str] = None


@dataclass
class Manifest:
    tool_version: Optional[str] = None
    session: Optional[str] = None
    machine: Optional[str] = None
    computer: Optional[str] = None
    started: Optional[str] = None
    finished: Optional[str] = None
    result: Optional[str] = None
    code_page: Optional[int] = None  # of the entry names stored without the UTF-8 flag
    steps: List[Step] = field(default_factory=list)
    files: List[FileRecord] = field(default_factory=list)

    @property
    def duration(self):
        return duration_seconds(self.started, self.finished)


def parse_time(text):
    """A manifest time ("2026-12-16T16:17:23.123Z") as an aware UTC datetime."""
    if not isinstance(text, str) or not TIME_RE.match(text):
        raise ValueError("not a UTC time of the form 2026-12-16T16:17:23.123Z: %r" % (text,))
    whole, _, fraction = text[:-1].partition(".")
    moment = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return moment + datetime.timedelta(microseconds=int((fraction + "000000")[:6]) if fraction else 0)


def duration_seconds(started, finished):
    """Seconds between two manifest times, or None when either is missing or malformed."""
    try:
        return (parse_time(finished) - parse_time(started)).total_seconds()
    except ValueError:
        return None


# Field checks: each returns None when the value is acceptable, else what was expected.
def _string(value):
    return None if isinstance(value, str) and value else "a non-empty string"


def _order(value):
    # The tool writes an order as it reads it from WREN.xml: negative orders are allowed.
    ok = isinstance(value, int) and not isinstance(value, bool) and -2 ** 31 <= value < 2 ** 31
    return None if ok else "a whole number of 32 bits"


def _count(value):
    # The index keeps counts as signed 64-bit integers (SQLite's INTEGER).
    ok = isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** 63
    return None if ok else "a whole number from 0 to 2^63-1"


def _boolean(value):
    return None if isinstance(value, bool) else "true or false"


def _time(value):
    return None if isinstance(value, str) and TIME_RE.match(value) else "a UTC time such as 2026-12-16T16:17:23.123Z"


def _code(value):
    return None if isinstance(value, str) and CODE_RE.match(value) else 'a result code such as "0x00000000"'


def _exit_code(value):
    ok = isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 0xFFFFFFFF
    return None if ok else "an unsigned 32-bit exit code"


def _code_page(value):
    ok = isinstance(value, int) and not isinstance(value, bool) and 0 < value <= 0xFFFF
    return None if ok else "a Windows code page number such as 1252"


def _sha256(value):
    return None if isinstance(value, str) and SHA256_RE.match(value) else "64 lower-case hexadecimal digits"


def _nullable(check):
    def nullable(value):
        if value is None:
            return None
        problem = check(value)
        return problem and problem + " or null"
    return nullable


class _Checker:
    """Collects the problems of one manifest while values are taken out of it."""

    def __init__(self):
        self.problems = CappedList()

    def note(self, text, *args):
        """Adds a problem; its words are made only while problems are still kept (millions may come)."""
        if len(self.problems) >= self.problems.cap:
            self.problems.dropped += 1
        else:
            self.problems.append(text % args if args else text)

    def take(self, obj, key, check, where, required=True):
        if key not in obj:
            if required:
                self.note("%s%s: missing", where, key)
            return None
        value = obj[key]
        expected = check(value)
        if expected:
            self.note("%s%s: expected %s, found %s", where, key, expected, _shown(value))
            return None
        return value

    def obj(self, obj, key, where, kind=dict):
        value = obj.get(key)
        if key not in obj:
            self.note("%s%s: missing", where, key)
        elif not isinstance(value, kind):
            self.note("%s%s: expected %s, found %s", where, key, "an object" if kind is dict else "a list", _shown(value))
            return None
        return value


def _shown(value):
    try:
        text = json.dumps(value)
    except RecursionError:
        return "a deeply nested value"
    return text if len(text) <= 40 else text[:37] + "..."


def parse(data):
    """(Manifest or None, problems) for the bytes of manifest.json."""
    try:
        doc = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        return None, ["manifest.json is not UTF-8 (%s)" % e.reason]
    except ValueError as e:
        return None, ["manifest.json is not valid JSON (%s)" % e]
    except RecursionError:
        return None, ["manifest.json is not valid JSON (nested too deeply)"]
    if not isinstance(doc, dict):
        return None, ["manifest.json is not a JSON object"]
    c = _Checker()
    fmt = doc.get("format")
    if "format" not in doc:
        c.note("format: missing")
    elif fmt != FORMAT:
        c.note("format: expected %r, found %s", FORMAT, _shown(fmt))
    m = Manifest()
    tool = c.obj(doc, "tool", "")
    if tool is not None:
        m.tool_version = c.take(tool, "version", _string, "tool.")
    m.session = c.take(doc, "session", _string, "")
    m.machine = c.take(doc, "machineGuid", _string, "")
    m.computer = c.take(doc, "computer", _string, "")
    m.started = c.take(doc, "started", _time, "")
    m.finished = c.take(doc, "finished", _time, "")
    m.result = c.take(doc, "result", _code, "")
    m.code_page = c.take(doc, "codePage", _code_page, "", required=False)  # older tools wrote none
    for i, item in enumerate(c.obj(doc, "steps", "", list) or []):
        step = _parse_step(c, item, "steps[%d]." % i)
        if step:
            m.steps.append(step)
    seen = set()
    for i, item in enumerate(c.obj(doc, "files", "", list) or []):
        record = _parse_file(c, item, "files[%d]." % i)
        if record is None:
            continue
        if record.path in seen:
            c.note("files[%d].path: %s is listed more than once", i, record.path)
            continue
        if record.path == NAME:
            c.note("files[%d].path: the manifest lists itself", i)
            continue
        seen.add(record.path)
        m.files.append(record)
    return m, c.problems


def _parse_step(c, item, where):
    if not isinstance(item, dict):
        c.note("%s: expected an object, found %s", where[:-1], _shown(item))
        return None
    s = Step()
    s.name = c.take(item, "name", _string, where)
    s.order = c.take(item, "order", _order, where)
    s.method = c.take(item, "method", _string, where)
    s.ran = c.take(item, "ran", _boolean, where)
    if s.ran is False:
        reason = c.take(item, "skipped", _string, where)
        if reason is not None and reason not in SKIP_REASONS:
            c.note("%sskipped: expected one of %s, found %s", where, ", ".join(SKIP_REASONS), _shown(reason))
        else:
            s.skipped = reason
    elif s.ran is True and "skipped" in item:
        c.note("%sskipped: present although the step ran", where)
    s.started = c.take(item, "started", _nullable(_time), where)
    s.finished = c.take(item, "finished", _nullable(_time), where)
    s.exit_code = c.take(item, "exitCode", _nullable(_exit_code), where)
    s.result = c.take(item, "result", _nullable(_code), where)
    s.timed_out = c.take(item, "timedOut", _boolean, where)
    collected = c.obj(item, "collected", where)
    if collected is not None:
        where += "collected."
        s.files = c.take(collected, "files", _count, where)
        s.bytes = c.take(collected, "bytes", _count, where)
        s.failed = c.take(collected, "failed", _count, where)
    return s


def _parse_file(c, item, where):
    if not isinstance(item, dict):
        c.note("%s: expected an object, found %s", where[:-1], _shown(item))
        return None
    path = c.take(item, "path", _string, where)
    size = c.take(item, "size", _count, where)
    sha = c.take(item, "sha256", _sha256, where)
    modified = c.take(item, "modified", _nullable(_time), where)
    # A record with a usable path stays, so that its entry is not also called extra; what is
    # missing from it is already a problem.
    return FileRecord(path, size, sha, modified) if path is not None else None
