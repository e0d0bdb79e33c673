"""What `show` prints: the run, its steps and the verification, as text or as JSON."""
from .results import CRASH_FROM, describe_result, result_line
from .table import format_table
from .verify import MODE_CRC
from .visible import visible

# A seal keeps an archive from other eyes; it says nothing of who made it, since the recipient
# certificate ships in every payload and anyone can seal with it.
SEALED = "sealed (confidential; not proof of origin)"


def exit_code_text(code):
    if code is None:
        return None
    return str(code) if code < 0x10000 else "0x%08X" % code


# Result kinds of a step whose program never ran: it could not be started (a critical one for
# the updater, a folder collector's own kind for the collector).
NOT_STARTED_KINDS = (0x8005, 0x8006, 0x8003)


def never_started(step):
    """A step past its initialize whose program never ran: no exit code and a start failure."""
    if not step.ran or step.exit_code is not None or step.result is None:
        return False
    return int(step.result, 16) >> 16 in NOT_STARTED_KINDS


def step_state(step):
    if step.ran is None:
        return "unknown"
    if never_started(step):
        return "could not be started"
    if step.ran:
        if step.timed_out:
            return "ran, timed out"
        if step.exit_code is not None and step.exit_code >= CRASH_FROM:
            return "crashed"
        return "ran"
    return "skipped (%s)" % step.skipped if step.skipped else "skipped"


def duration_text(seconds):
    return None if seconds is None else "%.3f s" % seconds


def as_dict(archive, run, verification):
    """The JSON form of show."""
    return {
        "archive": archive.path,
        "sealed": archive.sealed,
        "manifest": run.has_manifest,
        "session": run.session,
        "machineGuid": run.machine,
        "computer": run.computer,
        "toolVersion": run.tool_version,
        "started": run.started,
        "finished": run.finished,
        "durationSeconds": run.duration,
        "result": None if run.result is None else {
            "code": "0x%08X" % run.result, "words": describe_result(run.result).split(": ", 1)[1],
            "line": result_line(run.result)},
        "steps": [{
            "name": s.name, "order": s.order, "method": s.method, "ran": s.ran, "skipped": s.skipped,
            "timedOut": s.timed_out, "exitCode": s.exit_code, "result": s.result,
            "started": s.started, "finished": s.finished, "durationSeconds": s.duration,
            "files": s.files, "bytes": s.bytes, "failed": s.failed} for s in run.steps],
        "verification": {
            "mode": verification.mode, "ok": verification.ok, "summary": verification.summary(),
            "entries": len(verification.entries),
            "problems": [{"entry": p.entry, "problem": p.what} for p in verification.problems],
            "moreProblems": verification.more_problems},
    }


def as_text(archive, run, verification):
    """The lines of show."""
    unknown = "unknown (no manifest)" if not run.has_manifest else "missing from the manifest"

    def value(v):
        return unknown if v is None else v

    lines = [
        "Archive:      %s%s" % (archive.path, ", " + SEALED if archive.sealed else ""),
        "Session:      %s" % value(run.session),
        "Machine GUID: %s" % value(run.machine),
        "Computer:     %s" % value(run.computer),
        "Tool version: %s" % value(run.tool_version),
        "Started:      %s%s" % (value(run.started), "" if run.has_manifest or not run.started
                                 else " (local time, from the session name)"),
        "Duration:     %s" % value(duration_text(run.duration)),
        "Result:       %s" % ("0x%08X" % run.result if run.result is not None else unknown),
    ]
    if run.result is not None:
        lines.append("              %s" % result_line(run.result))
    lines.append("")
    if run.steps:
        if run.has_manifest:
            headers = ["Step", "State", "Exit code", "Result", "Duration", "Files", "Bytes", "Failed"]
            rows = [[s.name, step_state(s), exit_code_text(s.exit_code), s.result,
                     duration_text(s.duration), s.files, s.bytes, s.failed] for s in run.steps]
        else:
            lines.append("Steps: not recorded (no manifest); what each plug-in folder holds:")
            headers = ["Step", "Files", "Bytes"]
            rows = [[s.name, s.files, s.bytes] for s in run.steps]
        lines += format_table(headers, rows, right=("Exit code", "Duration", "Files", "Bytes", "Failed"))
    else:
        lines.append("Steps: none recorded")
    lines.append("")
    lines.append("Verification: %s" % ("CRC only (no manifest)" if verification.mode == MODE_CRC else "manifest"))
    lines.append("  " + verification.summary())
    lines += ["  " + p for p in verification.problem_lines()]
    # Every value in these lines comes from the archive: none may break a line or steer the terminal.
    return [visible(line) for line in lines]
