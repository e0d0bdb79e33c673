"""Rows of the index for one archive, as dicts keyed by the columns of schema.TABLES."""
import datetime
import re

from .manifest import NAME as MANIFEST_NAME
from .results import describe_result
from .textscan import KIND_BINARY, TextSink

KIND_MANIFEST = "manifest"
# A lone surrogate has no UTF-8 form, so neither SQLite nor ClickHouse can take it: a manifest
# may hold one ("\\ud800"), and a file name that is not UTF-8 is read with one per odd byte.
_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def storable(value):
    """value with every lone surrogate written out as visible() shows it ("\\udcff"); other values as they are."""
    if not isinstance(value, str):
        return value
    return _SURROGATE_RE.sub(lambda m: "\\u%04x" % ord(m.group(0)), value)


def storable_row(row):
    return {column: storable(value) for column, value in row.items()}


def _flag(value):
    return None if value is None else int(bool(value))


def run_row(sha, opened, run, verification):
    return {
        "archive_sha256": sha,
        "archive_path": opened.path,
        "sealed": int(opened.sealed),
        "session": run.session or "",
        "machine": run.machine or "",
        "computer": run.computer,
        "tool_version": run.tool_version,
        "started": run.started,
        "finished": run.finished,
        "duration": run.duration,
        "result": None if run.result is None else "0x%08X" % run.result,
        "result_text": None if run.result is None else describe_result(run.result).split(": ", 1)[1],
        "has_manifest": int(run.has_manifest),
        "verification": verification.mode,
        "verified": int(verification.ok),
        "problems": "\n".join(verification.problem_lines()),
        "entries": len(verification.entries),
        "bytes": sum(c.size for c in verification.entries),
        "indexed_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S"),
    }


def step_rows(sha, run):
    for s in run.steps:
        yield {
            "archive_sha256": sha, "session": run.session or "", "machine": run.machine or "",
            "name": s.name or "", "step_order": s.order, "method": s.method, "ran": _flag(s.ran),
            "skipped": s.skipped, "exit_code": s.exit_code, "result": s.result, "timed_out": _flag(s.timed_out),
            "started": s.started, "finished": s.finished, "duration": s.duration,
            "files": s.files, "bytes": s.bytes, "failed": s.failed,
        }


def file_rows(sha, run, verification, sinks):
    modified = {}
    if verification.manifest is not None:
        modified = {f.path: f.modified for f in verification.manifest.files}
    for check in verification.entries:
        sink = sinks.get(check.name)
        yield {
            "archive_sha256": sha, "session": run.session or "", "machine": run.machine or "",
            "path": check.name, "size": check.size, "sha256": check.sha256, "modified": modified.get(check.name),
            "kind": sink.kind if sink else (KIND_MANIFEST if check.name == MANIFEST_NAME else KIND_BINARY), "encoding": sink.encoding if sink else None,
            "text_truncated": int(bool(sink and sink.truncated)), "problem": check.error,
        }


class KnownText:
    """An entry whose text is in the index already (the same SHA-256): what its first copy was."""

    def __init__(self, kind, encoding, truncated):
        self.kind = kind
        self.encoding = encoding
        self.truncated = truncated


class TextCollector:
    """Makes a TextSink per entry whose text goes to add_text(path, chunk, first_line, content).

    An entry whose SHA-256 (as the manifest declares it) is in the index already, or earlier in
    this archive, is not read for text again: known_text(sha) gives a KnownText or None. When the
    entry then turns out to differ from the manifest, recheck() names it for a second reading."""

    def __init__(self, add_text, declared=None, known_text=None):
        self.add_text = add_text
        self.sinks = {}
        self.declared = declared or {}
        self.known_text = known_text
        self.reused = {}
        self.by_sha = {}

    def sink_for(self, info):
        # The manifest's text is in the tables already; searching it would only repeat every path.
        if info.is_dir() or info.filename in self.sinks or info.filename == MANIFEST_NAME:
            return None
        name = info.filename
        sha = self.declared.get(name)
        if sha and self.known_text:
            earlier = self.by_sha.get(sha)
            known = KnownText(earlier.kind, earlier.encoding, earlier.truncated) if earlier else self.known_text(sha)
            if known is not None:
                self.reused[name] = sha
                self.sinks[name] = known
                return None
        return self._sink(name)

    def _sink(self, name):
        sink = TextSink(lambda chunk, line, text: self.add_text(name, chunk, line, text))
        self.sinks[name] = sink
        if self.declared.get(name):
            self.by_sha.setdefault(self.declared[name], sink)
        return sink

    def recheck(self, checks):
        """The entries whose text was taken as known but whose data is not what the manifest said."""
        by_name = {c.name: c for c in checks}
        return [name for name, sha in self.reused.items()
                if name in by_name and by_name[name].sha256 is not None and by_name[name].sha256 != sha]

    def reread(self, name):
        """A fresh sink for an entry that recheck() named."""
        del self.reused[name]
        return self._sink(name)
