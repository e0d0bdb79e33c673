"""Text of archive entries for full-text search, taken from a stream of bytes.

The encoding is told from the first bytes: a byte-order mark (UTF-8, UTF-16 LE/BE), or a clear
pattern of NUL bytes in every other position (UTF-16 without a mark). Other bytes with NULs or
many control characters are binary and skipped. Text that is not valid UTF-8 is read as
Windows-1252, the code page of most Windows logs. The text is cut into pieces at line ends
(about CHUNK_CHARS each) as it arrives, and at most MAX_CHARS characters of an entry are kept.
"""
import codecs

SAMPLE = 4096
CHUNK_CHARS = 1 << 20
MAX_CHARS = 20 * (1 << 20)
BOMS = ((codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be"))
CONTROL = bytes(sorted(set(range(32)) - {9, 10, 12, 13, 27}))

KIND_TEXT = "text"
KIND_BINARY = "binary"
KIND_EMPTY = "empty"


def detect(sample, complete):
    """(encoding or None for binary, bytes of a byte-order mark to drop) for the first bytes of
    an entry; complete tells that sample is the whole entry."""
    for bom, encoding in BOMS:
        if sample.startswith(bom):
            return encoding, len(bom)
    pairs = len(sample) // 2
    if pairs >= 2:
        even_nul = sample[0:2 * pairs:2].count(0)
        odd_nul = sample[1:2 * pairs:2].count(0)
        if odd_nul >= 0.9 * pairs and even_nul <= 0.1 * pairs:
            return "utf-16-le", 0
        if even_nul >= 0.9 * pairs and odd_nul <= 0.1 * pairs:
            return "utf-16-be", 0
    if b"\0" in sample:
        return None, 0
    if len(sample) - len(sample.translate(None, CONTROL)) > 0.05 * max(len(sample), 1):
        return None, 0
    try:
        codecs.getincrementaldecoder("utf-8")().decode(sample, final=complete)
        return "utf-8", 0
    except UnicodeDecodeError:
        return "cp1252", 0


class TextSink:
    """Receives an entry's bytes (feed, done) and hands its text on as pieces:
    emit(chunk number, number of its first line, text)."""

    def __init__(self, emit):
        self.emit = emit
        self.kind = KIND_EMPTY
        self.encoding = None
        self.truncated = False
        self._head = b""
        self._decoder = None
        self._pending = []
        self._pending_chars = 0
        self._kept = 0
        self._chunk = 0
        self._line = 1
        self._full = False

    def feed(self, data):
        if self.kind == KIND_BINARY or self._full:
            return
        if self._decoder is None:
            self._head += data
            if len(self._head) < SAMPLE:
                return
            self._start(False)
            data, self._head = self._head, b""
            if self.kind == KIND_BINARY:
                return
        self._take(self._decoder.decode(data))

    def done(self, ok):
        if self._decoder is None and self._head:
            self._start(True)
            data, self._head = self._head, b""
            if self.kind == KIND_BINARY:
                return
            self._take(self._decoder.decode(data))
        if self._decoder is not None and not self._full:
            self._take(self._decoder.decode(b"", final=True))
        self._flush(everything=True)

    def _start(self, complete):
        encoding, skip = detect(self._head[:SAMPLE], complete)
        if encoding is None:
            self.kind = KIND_BINARY
            self._head = b""
            return
        self.kind = KIND_TEXT
        self.encoding = encoding
        self._decoder = codecs.getincrementaldecoder(encoding)(errors="replace")
        self._head = self._head[skip:]

    def _take(self, text):
        if not text:
            return
        room = MAX_CHARS - self._kept
        if len(text) >= room:
            text = text[:room]
            self.truncated = self._full = True
        self._kept += len(text)
        self._pending.append(text)
        self._pending_chars += len(text)
        if self._pending_chars >= CHUNK_CHARS:
            self._flush(everything=self._full)

    def _flush(self, everything):
        if not self._pending:
            return
        text = "".join(self._pending)
        self._pending, self._pending_chars = [], 0
        if not everything:
            cut = text.rfind("\n") + 1
            if cut > 0:  # keep the unfinished last line for the next piece
                text, rest = text[:cut], text[cut:]
                if rest:
                    self._pending, self._pending_chars = [rest], len(rest)
        self.emit(self._chunk, self._line, text)
        self._chunk += 1
        self._line += text.count("\n")
