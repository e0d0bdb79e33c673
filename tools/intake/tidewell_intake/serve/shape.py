"""What the pages show, worked out from the index's rows: a step's outcome, the timeline's bars,
the machines' small charts, a hit's marks in a line, a download's file name."""
import datetime
import re

from ..results import CRASH_FROM, parse_code

OUTCOMES = ("ran", "failed", "crashed", "timed out", "skipped")


def step_outcome(step):
    """One of OUTCOMES for a step row, or "unknown" when the archive does not say whether it ran
    (an older tool's archive without a manifest, whose steps are only its folders)."""
    if step.get("ran") is None:
        return "unknown"
    if not step.get("ran"):
        return "skipped"
    if step.get("timed_out"):
        return "timed out"
    code = step.get("exit_code")
    if code is not None and int(code) >= CRASH_FROM:
        return "crashed"
    try:
        if step.get("result") and parse_code(step["result"]) & 0x80000000:
            return "failed"
    except ValueError:
        return "failed"
    return "ran"


def run_failed(result):
    """True for a failure code, None when there is no result."""
    if not result:
        return None
    try:
        return bool(parse_code(result) & 0x80000000)
    except ValueError:
        return True


def parse_time(text):
    """A datetime of an ISO time text (UTC "Z" or none), or None."""
    if not text:
        return None
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).replace(tzinfo=None)
    except ValueError:
        return None


def timeline(run, steps, width=1000):
    """(bars, axis) of the steps on a time axis width units wide: a bar per step (x, width, outcome,
    the step) and ticks (x, label). A step without times gets a thin bar at the start."""
    times = [t for s in steps for t in (parse_time(s.get("started")), parse_time(s.get("finished"))) if t]
    start = parse_time(run.get("started")) or (min(times) if times else None)
    end = parse_time(run.get("finished")) or (max(times) if times else None)
    if times:
        start = min([start] + times)
        end = max([end] + times)
    span = (end - start).total_seconds() if start and end else 0
    span = span if span > 0 else 1.0
    bars = []
    for s in steps:
        began, ended = parse_time(s.get("started")), parse_time(s.get("finished"))
        if began and start:
            x = (began - start).total_seconds() / span * width
            w = ((ended or began) - began).total_seconds() / span * width
        else:
            x, w = 0.0, 0.0
        bars.append({"x": round(x, 1), "width": round(max(w, 2.0), 1), "outcome": step_outcome(s), "step": s})
    ticks = [(round(i * width / 4, 1), "%gs" % round(span * i / 4, 3)) for i in range(5)]
    return bars, ticks


def day_chart(per_day, last_day, days=30, width=120, height=24):
    """Bars of runs per day over days days up to last_day (an ISO day): (x, y, width, height, day, runs)."""
    end = datetime.date.fromisoformat(last_day)
    top = max(per_day.values()) if per_day else 1
    step = width / days
    bars = []
    for i in range(days):
        day = (end - datetime.timedelta(days=days - 1 - i)).isoformat()
        n = per_day.get(day, 0)
        if n:
            h = max(2.0, height * n / top)
            bars.append((round(i * step, 1), round(height - h, 1), round(step - 1, 1), round(h, 1), day, n))
    return bars


def marked(line, text):
    """The line in pieces (piece, is_hit) with every case-insensitive occurrence of text a hit."""
    if not text:
        return [(line, False)]
    out, at = [], 0
    folded, needle = line.casefold(), text.casefold()
    if len(folded) != len(line):  # casefold changed lengths (ß -> ss): mark nothing rather than wrong
        return [(line, False)]
    while True:
        found = folded.find(needle, at)
        if found < 0 or not needle:
            break
        if found > at:
            out.append((line[at:found], False))
        out.append((line[found:found + len(needle)], True))
        at = found + len(needle)
    if at < len(line):
        out.append((line[at:], False))
    return out


def numbered_lines(pieces):
    """(number, line) of an entry's text pieces [(first_line, content)]."""
    for first_line, content in pieces:
        lines = content.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        for i, line in enumerate(lines):
            yield first_line + i, line.rstrip("\r")


_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_DEVICE = re.compile(r"(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\.|$)", re.I)


def safe_filename(entry_path):
    """A download's file name: the entry's last part in letters, digits, dot, dash and underscore,
    no leading dot, at most 100 characters; "entry.bin" when nothing is left."""
    name = entry_path.replace("\\", "/").rsplit("/", 1)[-1]
    name = _UNSAFE.sub("_", name).lstrip("._")[:100].rstrip(".")
    if _DEVICE.match(name):  # Windows would open the device, not save a file
        name = "_" + name
    return name or "entry.bin"


def size_text(n):
    if n is None:
        return ""
    n = int(n)
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1024 or unit == "GB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return ""
