"""What WREN.xml may hold, element by element, and how the tool reads each value.

docs/WREN.md is the reference for people; this module is the same reference for the packer:
its checks (check_tree) and its run plan both read from the tables here. Element and attribute
names are case-sensitive, as in the tool; method names and platforms are not.
"""
import difflib
import re
import xml.parsers.expat

WORK_FOLDER = "QuillVaren WrenfieldSafeguard"  # the folder the stub extracts into and runs in
MAX_TIME_LIMIT = 604800  # a week, in seconds
PLUGIN_METHODS = ("executable", "torvikcli", "torvikgui", "foldercollector", "quickclean", "updater", "reboot",
                  "collect")
COLLECT_METHODS = ("executable", "torvik", "foldercollector")
PLATFORMS = ("X86", "X64", "AI64")
# Methods whose step starts no program: the Execute text is never used (the collect step's
# folder is only its working folder and default collect source).
NO_PROGRAM_METHODS = ("reboot", "collect")
# Collection limits as the tool reads them: sizes in binary units, counts and days in digits.
SIZE_UNITS = {"": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}
MAX_SIZE = (1 << 63) - 1  # the tool keeps sizes in 64 bits; the packer keeps clear of the sign bit
MAX_FILES = (1 << 31) - 1
MAX_DAYS = 36500
# Programs that every Windows installation has in its Windows or System32 folder, found there
# when a plug-in's folder does not hold them.
SYSTEM_PROGRAMS = ("cmd.exe", "cscript.exe", "explorer.exe", "ipconfig.exe", "msiexec.exe", "net.exe",
                   "netsh.exe", "notepad.exe", "powershell.exe", "reg.exe", "regedit.exe", "rundll32.exe",
                   "sc.exe", "schtasks.exe", "systeminfo.exe", "taskkill.exe", "tasklist.exe", "wevtutil.exe",
                   "wscript.exe", "xcopy.exe")
# The folder the tool makes in every working folder for crash dumps.
DUMP_FOLDER = "DumpFolder"


class Attr:
    """kind: text, required (non-empty text), bool, order, method, collect-method, platform,
    time-limit, size, count, days. default: what an absent attribute means (for booleans, True or False)."""

    def __init__(self, name, kind="text", default=None):
        self.name, self.kind, self.default = name, kind, default


class Element:
    """text: None (no text is read), "text", "required", "port", "url", "pin", "secret"
    ("pin" and "secret" are text to the schema: the pin's form is server_pin's, and a secret is
    never printed).
    repeat: every occurrence counts (otherwise only the first does)."""

    def __init__(self, name, attrs=(), children=(), text=None, repeat=False, required=False):
        self.name, self.text, self.repeat, self.required = name, text, repeat, required
        self.attrs = {a.name: a for a in attrs}
        self.children = {c.name: c for c in children}


def _switch(name):
    return Element(name, [Attr("enable", "bool", False)])


def _collect(name):
    return Element(name, [Attr("enable", "bool", False), Attr("method", "collect-method"), Attr("path"),
                          Attr("maxBytes", "size"), Attr("maxFiles", "count"), Attr("newerThanDays", "days")],
                   [Element("Log", text="text", repeat=True), Element("File", text="text", repeat=True)])


PLUGIN = Element("Plugin", [Attr("name", "required"), Attr("enable", "bool", False), Attr("order", "order")], [
    Element("Execute", [Attr("path", "required"), Attr("method", "method"), Attr("options"),
                        Attr("platform", "platform"), Attr("logfile"), Attr("timeLimit", "time-limit")],
            text="required", required=True),
    _collect("CollectLog"),
    _collect("CollectFile"),
], repeat=True)

CONFIG = Element("Config", children=[
    Element("Root", text="required", required=True),
    Element("Plugins", children=[PLUGIN]),
    _switch("GetSupportToken"),
    _switch("WindowsErrorReporting"),
    _switch("DumpLogFileName"),
    Element("Reboot", [Attr("silent", "bool", False), Attr("prompt", "bool", True)]),
    Element("ClientEnvironmentProxy", text="text"),
    Element("Reporting", children=[
        Element("OutputFileComment", text="text"),
        Element("UploadToDrive", text="text"),
        Element("FTP", children=[Element("IP", text="text"), Element("Port", text="port"),
                                 Element("Username", text="text"), Element("Password", text="secret"),
                                 Element("FTPRemotePath", text="text")]),
        Element("SealTo", text="required", repeat=True),
        Element("MaxArchiveBytes", text="size"),
        Element("HTTPS", children=[Element("URL", text="url"), Element("Username", text="text"),
                                   Element("Password", text="secret"), Element("Token", text="secret"),
                                   Element("ServerPin", text="pin"), Element("ProxyUsername", text="text"),
                                   Element("ProxyPassword", text="secret")]),
    ]),
])


def _homes(element, path, found):
    """{element name: [the paths of the elements that may hold it]} for the whole schema."""
    for child in element.children.values():
        found.setdefault(child.name, []).append(path)
        _homes(child, path + [child.name], found)
    return found


HOMES = _homes(CONFIG, ["Config"], {})


# -- the document, with line numbers ------------------------------------------------------------

# White space to the tool's reader: blank, tab, line feed, carriage return.
_WHITE = " \t\n\r"


def _read_run(chunks):
    """One run of character data between tags, comments and CDATA sections, as the tool's reader
    takes it: white space written as itself is dropped at the start and each run of it becomes one
    blank, while a character reference ("&#9;") stays the character it names; then one blank that
    ends the run is dropped. chunks are (text, is a reference)."""
    out, at_start, in_white = [], True, False
    for data, is_reference in chunks:
        if is_reference:
            out.append(data)
            at_start = in_white = False
            continue
        for c in data:
            if c in _WHITE:
                if not at_start and not in_white:
                    out.append(" ")
                in_white = True
            else:
                out.append(c)
                at_start = in_white = False
    text = "".join(out)
    return text[:-1] if text.endswith(" ") else text


class Node:
    """One element of WREN.xml: tag, attributes, children, text (as the tool's reader takes it)
    and the line its start tag is on."""

    def __init__(self, tag, attrs, line, parent):
        self.tag, self.attrs, self.line, self.parent = tag, attrs, line, parent
        self.children = []
        self._runs = [("data", [])]  # ("data", chunks) or ("cdata", [text]), in document order

    def _add(self, data, is_reference):
        if self._runs[-1][0] != "data":
            self._runs.append(("data", []))
        self._runs[-1][1].append((data, is_reference))

    def _cdata(self, data):
        if self._runs[-1][0] != "cdata":
            self._runs.append(("cdata", []))
        self._runs[-1][1].append(data)

    def _break(self):
        """A tag, comment, processing instruction or CDATA section ends the run of data."""
        self._runs.append(("data", []))

    @property
    def text(self):
        return "".join(_read_run(chunks) if kind == "data" else "".join(chunks) for kind, chunks in self._runs)

    def first(self, tag):
        """The first child named tag (the one the tool reads), or None."""
        return next((c for c in self.children if c.tag == tag), None)

    def value(self, path, default=""):
        """The text at a "/"-separated path of first children, or default when absent."""
        node = self
        for tag in path.split("/"):
            node = node.first(tag) if node else None
        return node.text if node else default


def parse(raw):
    """The document in bytes as Nodes (Expat; the caller has checked that it is well-formed and
    holds no document type declaration)."""
    parser = xml.parsers.expat.ParserCreate()
    parser.buffer_text = False  # a reference must reach text() on its own
    stack, top, in_cdata = [], [], [False]

    def start(tag, attrs):
        if stack:
            stack[-1]._break()
        node = Node(tag, attrs, parser.CurrentLineNumber, stack[-1] if stack else None)
        (stack[-1].children if stack else top).append(node)
        stack.append(node)

    def end(tag):
        stack.pop()
        if stack:
            stack[-1]._break()

    def text(data):
        if not stack:
            return
        if in_cdata[0]:
            stack[-1]._cdata(data)
        else:
            stack[-1]._add(data, raw.startswith(b"&#", parser.CurrentByteIndex))

    def cdata(opening):
        in_cdata[0] = opening
        if stack:
            stack[-1]._break()

    def other(*_):
        if stack:
            stack[-1]._break()

    parser.StartElementHandler, parser.EndElementHandler, parser.CharacterDataHandler = start, end, text
    parser.StartCdataSectionHandler = lambda: cdata(True)
    parser.EndCdataSectionHandler = lambda: cdata(False)
    parser.CommentHandler = parser.ProcessingInstructionHandler = other
    parser.Parse(raw, True)
    return top[0]


# -- values as the tool reads them --------------------------------------------------------------

def parse_int(text):
    """The tool's integer rule: blanks, an optional sign, decimal digits, blanks, within 32 bits
    signed. None for anything else (the tool then reads 0)."""
    m = re.fullmatch(r"[ \t\n\v\f\r]*([+-]?)([0-9]+)[ \t\n\v\f\r]*", text)
    if not m:
        return None
    value = int(m.group(2)) * (-1 if m.group(1) == "-" else 1)
    return value if -2 ** 31 <= value < 2 ** 31 else None


def parse_size(text):
    """A size as the tool reads it: decimal digits, optionally blanks and KB, MB or GB in any case
    (binary units), more than 0 and within MAX_SIZE bytes; None for anything else (the tool then
    sets no limit)."""
    m = re.fullmatch(r"([0-9]+) *([KkMmGg][Bb])?", text)
    if not m:
        return None
    value = int(m.group(1)) * SIZE_UNITS[(m.group(2) or "").upper()]
    return value if 0 < value <= MAX_SIZE else None


def parse_count(text, most):
    """Decimal digits from 1 to most, nothing else; None otherwise."""
    if not (text.isascii() and text.isdigit()):
        return None
    value = int(text)
    return value if 0 < value <= most else None


def size_text(value):
    """A size in the largest binary unit that keeps one decimal: "500 MB", "41.2 GB", "312 bytes"."""
    for unit in ("GB", "MB", "KB"):
        if value >= SIZE_UNITS[unit]:
            shown = "%.1f" % (value / SIZE_UNITS[unit])
            return (shown[:-2] if shown.endswith(".0") else shown) + " " + unit
    return "%d byte%s" % (value, "" if value == 1 else "s")


SIZE_RULE = ("; a size is decimal digits, optionally followed by KB, MB or GB (any case, 1 KB = 1024 bytes), "
             "more than 0 and at most %d bytes: 500MB, 2 GB, 1048576" % MAX_SIZE)


def read_bool(text, default):
    """With default false only "true" is true; with default true only "false" is false."""
    return text != "false" if default else text == "true"


def platform_list(text):
    """The platforms of an Execute platform attribute, upper-cased; empty for every platform."""
    return [p.strip().upper() for p in text.split(";") if p.strip()]


def suggest(word, candidates, show=lambda c: c):
    """"; did you mean X?" for a near miss of word among candidates, or ""."""
    folded = {c.lower(): c for c in candidates}
    match = [folded[word.lower()]] if word.lower() in folded else difflib.get_close_matches(word, candidates, 1)
    if not match:
        match = [folded[m] for m in difflib.get_close_matches(word.lower(), list(folded), 1)]
    return "; did you mean %s?" % show(match[0]) if match else ""


def _allowed(value, names, show='"{}"'.format, note=""):
    """The hint for a value that is not one of names: a near miss, then every allowed value."""
    near = suggest(value, names, show)
    return "%s%sllowed values: %s%s" % (near, " A" if near else "; a", ", ".join(names), note)


def _attr_problem(attr, value):
    """(problem, hint) for a value the tool would not take as meant, or None."""
    if attr.kind == "required" and not value.strip():
        return "is empty", "; the tool drops a plug-in without it"
    if attr.kind == "bool" and value not in ("true", "false"):
        meaning = '"false" as false' if attr.default else '"true" as true'
        return "is not a boolean", _allowed(value, ("true", "false"), note=" (the tool takes only %s)" % meaning)
    if attr.kind == "order":
        number = parse_int(value)
        if number is None or number == 0:
            return ("is not a non-zero whole number within 32 bits",
                    "; the tool drops a plug-in whose order is 0 or not a number")
    if attr.kind in ("method", "collect-method") and value:
        names = PLUGIN_METHODS if attr.kind == "method" else COLLECT_METHODS
        if value.lower() not in names:
            return "is not a method", _allowed(value.lower(), names)
    if attr.kind == "platform":
        for platform in platform_list(value):
            if platform not in PLATFORMS:
                return ("names the unknown platform %s" % platform,
                        _allowed(platform, PLATFORMS, str, ", separated by ;"))
    if attr.kind == "size" and parse_size(value) is None:
        return "is not a size", SIZE_RULE
    if attr.kind == "count" and parse_count(value, MAX_FILES) is None:
        return "is not a whole number of files from 1 to %d" % MAX_FILES, " (decimal digits only)"
    if attr.kind == "days" and parse_count(value, MAX_DAYS) is None:
        return "is not a whole number of days from 1 to %d" % MAX_DAYS, " (decimal digits only)"
    if attr.kind == "time-limit" and not (value.isascii() and value.isdigit() and int(value) <= MAX_TIME_LIMIT):
        return "is not a whole number of seconds from 0 to %d" % MAX_TIME_LIMIT, ""
    return None


def _text_problem(kind, text):
    if kind == "required" and not text:
        return "is empty", ""
    if kind == "port" and text and not (parse_int(text) is not None and 0 <= parse_int(text) <= 65535):
        return "is not a port number from 0 to 65535", ""
    if kind == "size" and parse_size(text) is None:
        return "is not a size", SIZE_RULE
    if kind == "url" and text and not text.lower().startswith("https://"):
        return "is not an https:// address", ""
    return None


def plugin_label(node):
    """'plug-in "Name": ' for a node inside a Plugins entry, else ""."""
    while node is not None and not (node.parent is not None and node.parent.tag == "Plugins"):
        node = node.parent
    return 'plug-in "%s": ' % node.attrs.get("name", "") if node is not None else ""


def check_tree(root):
    """(errors, warnings) of the document against the schema."""
    errors, warnings = [], []
    if root.tag != CONFIG.name:
        errors.append("the root element is <%s> at line %d, not <Config>%s"
                      % (root.tag, root.line, suggest(root.tag, [CONFIG.name], "<{}>".format)))
        return errors, warnings
    _check(root, CONFIG, errors, warnings)
    return errors, warnings


def _check(node, spec, errors, warnings):
    where = "<%s> at line %d" % (node.tag, node.line)
    for name, value in node.attrs.items():
        attr = spec.attrs.get(name)
        if attr is None:
            errors.append("unknown attribute %s= of %s%s"
                          % (name, where, suggest(name, list(spec.attrs), "{}=".format)))
            continue
        problem = _attr_problem(attr, value)
        if problem:
            errors.append('%s%s="%s" %s (%s)%s' % (plugin_label(node), name, value, problem[0], where, problem[1]))
    for attr in spec.attrs.values():
        if attr.kind in ("required", "order") and attr.name not in node.attrs:
            errors.append("%s%s has no %s attribute; the tool drops a plug-in without it"
                          % (plugin_label(node), where, attr.name))
    if spec.text:
        problem = _text_problem(spec.text, node.text)
        if problem:
            errors.append("%sthe text of %s %s%s" % (plugin_label(node), where, problem[0], problem[1]))
    seen = {}
    for child in node.children:
        child_spec = spec.children.get(child.tag)
        if child_spec is None:
            homes = [path for path in HOMES.get(child.tag, []) if path[-1] != node.tag]
            hint = ("; <%s> belongs in <%s>" % (child.tag, homes[0][-1]) if homes
                    else suggest(child.tag, list(spec.children), "<{}>".format))
            errors.append("unknown element <%s> at line %d%s" % (child.tag, child.line, hint))
            continue
        if not child_spec.repeat and child.tag in seen:
            warnings.append("%s<%s> at line %d is ignored: the tool reads only the first one, at line %d"
                            % (plugin_label(child), child.tag, child.line, seen[child.tag]))
            continue
        seen[child.tag] = child.line
        _check(child, child_spec, errors, warnings)
    for child_spec in spec.children.values():
        if child_spec.required and child_spec.name not in seen:
            errors.append("%s%s has no <%s>" % (plugin_label(node), where, child_spec.name))
