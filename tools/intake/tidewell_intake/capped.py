"""A list of problems that keeps the first few and counts the rest, so that a hostile archive
with millions of them costs neither memory nor screens."""

# Problems kept per archive; the rest are only counted.
MAX_PROBLEMS = 1000


class CappedList(list):
    def __init__(self, cap=MAX_PROBLEMS):
        super().__init__()
        self.cap = cap
        self.dropped = 0

    def append(self, item):
        if len(self) < self.cap:
            super().append(item)
        else:
            self.dropped += 1

    def extend(self, items):
        for item in items:
            self.append(item)
        self.dropped += getattr(items, "dropped", 0)

    @property
    def total(self):
        return len(self) + self.dropped


def more_line(dropped):
    """'... and 8,412,000 more problems', or None when none were dropped."""
    if not dropped:
        return None
    return "... and {:,} more problem{}".format(dropped, "" if dropped == 1 else "s")
