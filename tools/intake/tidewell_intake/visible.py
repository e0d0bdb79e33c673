"""Text from an archive made safe to print on a terminal.

Names, computer names and log lines come from whoever made the archive: a newline in one could
print a line that looks like ours, an escape sequence could erase or rewrite lines, and a bidi
override could reorder what is read. Every value printed goes through visible(), which shows
such characters escaped ("\\n", "\\x1b", "\\u202e") and leaves everything else as it is.
"""
import re

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
# C0, DEL and C1; the bidi embeddings, overrides, isolates and marks; the line and paragraph
# separators some terminals break on; lone surrogates (undecodable bytes), which cannot be printed.
_HIDDEN_RE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")


def _escape(match):
    c = match.group(0)
    named = _NAMED.get(c)
    if named:
        return named
    code = ord(c)
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


def visible(value):
    """value as text with every control character escaped; None stays None, other types become str."""
    if value is None:
        return None
    text = value if isinstance(value, str) else str(value)
    return _HIDDEN_RE.sub(_escape, text)


# On a web page line breaks and tabs are only white space; the rest hides or reorders text there too.
_HIDDEN_IN_PAGE_RE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e"
                                "\u2066-\u2069\ud800-\udfff]")


def visible_in_page(value):
    """value with the characters visible() escapes escaped, except line breaks and tabs."""
    return _HIDDEN_IN_PAGE_RE.sub(_escape, value)
