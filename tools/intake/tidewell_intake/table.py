"""Plain text tables for the console: columns as wide as their widest cell."""
from .visible import visible


def cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return "%.3f" % value
    if isinstance(value, bytes):
        return value.hex()
    return visible(str(value))


def format_table(headers, rows, right=()):
    """The lines of a table; columns named in right are right-aligned (numbers)."""
    headers = [cell(h) for h in headers]
    texts = [[cell(v) for v in row] for row in rows]
    widths = [len(h) for h in headers]
    for row in texts:
        for i, text in enumerate(row):
            widths[i] = max(widths[i], len(text))

    def line(values):
        parts = [v.rjust(w) if h in right else v.ljust(w) for v, w, h in zip(values, widths, headers)]
        return "  ".join(parts).rstrip()

    return [line(headers), line(["-" * w for w in widths])] + [line(r) for r in texts]
