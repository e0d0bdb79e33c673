"""Lines of a text piece that show a search hit."""
MAX_WIDTH = 200


def hit_lines(content, text, first_line, folded=None):
    """Yields (line number, line) of each line holding text, case-insensitively; when none holds
    it whole (the words matched across punctuation or lines), the lines holding all its words, or
    else its first word. folded: content.casefold() when the caller has it already."""
    needle = text.casefold()
    if folded is None:
        folded = content.casefold()
    if "\n" not in needle and len(folded) == len(content):
        # Every character folded to one, so a place in folded is the same place in content: find
        # the hits in the whole piece at once instead of folding it line by line.
        number, counted, at, found = first_line, 0, folded.find(needle), False
        while at >= 0:
            begin = content.rfind("\n", 0, at) + 1
            number += content.count("\n", counted, begin)
            counted = begin
            end = content.find("\n", at)
            if end < 0:
                end = len(content)
            yield number, content[begin:end]
            found = True
            if end == len(content):
                break
            at = folded.find(needle, end + 1)
        if found:
            return
    lines = content.split("\n")
    found = False
    for i, line in enumerate(lines):
        if needle in line.casefold():
            found = True
            yield first_line + i, line
    if found:
        return
    words = [w for w in "".join(c if c.isalnum() else " " for c in needle).split()]
    if not words:
        return
    for i, line in enumerate(lines):
        if all(w in line.casefold() for w in words):
            found = True
            yield first_line + i, line
    if found:
        return
    for i, line in enumerate(lines):
        if words[0] in line.casefold():
            yield first_line + i, line
            return


def shorten(line, text, width=MAX_WIDTH):
    """The line without its line end, cut to width around the first hit."""
    line = line.rstrip("\r\n").replace("\t", " ")
    if len(line) <= width:
        return line
    at = max(line.casefold().find(text.casefold()), 0)
    start = max(0, min(at - width // 3, len(line) - width))
    cut = line[start:start + width]
    return ("..." if start else "") + cut + ("..." if start + width < len(line) else "")
