"""Lines of a text piece that show a search hit."""
MAX_WIDTH = 200


def hit_lines(content, text, first_line):
    """(line number, line) of each line holding text, case-insensitively; when none holds it
    whole (the words matched across punctuation or lines), the lines holding all its words, or
    else its first word."""
    needle = text.casefold()
    lines = content.split("\n")
    found = [(first_line + i, line) for i, line in enumerate(lines) if needle in line.casefold()]
    if found:
        return found
    words = [w for w in "".join(c if c.isalnum() else " " for c in needle).split()]
    if not words:
        return []
    found = [(first_line + i, line) for i, line in enumerate(lines)
             if all(w in line.casefold() for w in words)]
    if found:
        return found
    return [(first_line + i, line) for i, line in enumerate(lines) if words[0] in line.casefold()][:1]


def shorten(line, text, width=MAX_WIDTH):
    """The line without its line end, cut to width around the first hit."""
    line = line.rstrip("\r\n").replace("\t", " ")
    if len(line) <= width:
        return line
    at = max(line.casefold().find(text.casefold()), 0)
    start = max(0, min(at - width // 3, len(line) - width))
    cut = line[start:start + width]
    return ("..." if start else "") + cut + ("..." if start + width < len(line) else "")
