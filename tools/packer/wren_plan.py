"""The run plan of a payload: WREN.xml read as the tool reads it, checked against the folders
and programs the payload holds, and printed without secrets.

The values and their rules come from wren_schema; docs/WREN.md describes them for people.
"""
import re

import wren_schema as schema
from wren_schema import parse_int, read_bool


def parts(path):
    """A relative path as its components, "." and ".." applied; None when it leaves its start
    or is absolute (a drive, a UNC or a leading separator)."""
    if re.match(r"^[A-Za-z]:", path) or path.startswith(("\\", "/")):
        return None
    out = []
    for part in re.split(r"[\\/]", path):
        if part in ("", "."):
            continue
        if part == "..":
            if not out:
                return None
            out.pop()
        else:
            out.append(part)
    return out


LIMIT_ATTRIBUTES = ("newerThanDays", "maxFiles", "maxBytes")


def limit_text(name, value):
    """A limit as the plan shows it: a size in its unit, others as written."""
    size = schema.parse_size(value) if name == "maxBytes" else None
    return "%s=%s" % (name, schema.size_text(size) if size else value)


def program_on_machine(target):
    """Whether the program is named by a full path of the customer's machine (a drive or a
    UNC path) or begins with a %VARIABLE%, which the tool expands: nothing the payload holds."""
    return bool(re.match(r"^([A-Za-z]:[\\/]|[\\/]{2}[^\\/]|%[^%]+%)", target))


class Record:
    """One entry of Plugins, read as the tool reads it (names shown as written)."""

    def __init__(self, node):
        attrs = node.attrs
        self.node, self.name = node, attrs.get("name", "")
        self.order = parse_int(attrs.get("order", "")) or 0
        self.enabled = read_bool(attrs.get("enable", ""), False)
        execute = node.first("Execute")
        execute_attrs = execute.attrs if execute is not None else {}
        self.target = execute.text if execute is not None else ""
        self.path = execute_attrs.get("path", "")
        self.method = execute_attrs.get("method", "").lower() or "executable"
        self.options = execute_attrs.get("options", "")
        self.platforms = schema.platform_list(execute_attrs.get("platform", ""))
        self.logfile = execute_attrs.get("logfile", "")
        limit = execute_attrs.get("timeLimit", "")
        self.time_limit = int(limit) if limit.isascii() and limit.isdigit() else 0
        self.collects = []  # (label, method, path, patterns) of the enabled collect elements
        self.collects_off = []  # labels of the collect elements that are there but off
        self.limits = {}  # label -> [(attribute, value as written)] of the enabled collect elements
        for tag, label in (("CollectLog", "logs"), ("CollectFile", "suspect files")):
            collect = node.first(tag)
            if collect is None:
                continue
            if not read_bool(collect.attrs.get("enable", ""), False):
                self.collects_off.append(label)  # the tool does not read its patterns
                continue
            patterns = [c.text for c in collect.children if c.text]
            self.collects.append((label, collect.attrs.get("method", "").lower() or "executable",
                                  collect.attrs.get("path", ""), patterns))
            self.limits[label] = [(name, collect.attrs[name]) for name in LIMIT_ATTRIBUTES if name in collect.attrs]
        self.origin = None  # where the program comes from, once the payload is looked at

    @property
    def valid(self):
        return bool(self.name and self.order and self.path and self.target)

    @property
    def collects_patterns(self):
        return any(patterns for _, _, _, patterns in self.collects)

    @property
    def starts_program(self):
        return self.method not in schema.NO_PROGRAM_METHODS


class Plan:
    def __init__(self, root):
        self.root = root
        plugins = root.first("Plugins")
        self.shadowed = []  # (record dropped, record kept) of orders taken twice
        by_key = {}
        for node in plugins.children if plugins is not None else []:
            record = Record(node)
            if not record.valid:
                continue
            key = record.order & 0xFFFFFFFF  # read unsigned: negative orders run last
            if key in by_key:
                self.shadowed.append((record, by_key[key]))
            else:
                by_key[key] = record
        self.records = [by_key[key] for key in sorted(by_key)]

    def setting(self, path):
        return self.root.value(path)

    def switch(self, tag, attr="enable", default=False):
        node = self.root.first(tag)
        return read_bool(node.attrs.get(attr, "") if node is not None else "", default)


class PayloadIndex:
    """The payload's files and folders, looked up as Windows would: without case. A path at or
    below a refused entry (a link, what cannot be read) counts as present: the refusal names it."""

    def __init__(self, files, folders, case_key, refused=()):
        self.key = case_key
        self.files = {case_key(rel.replace("\\", "/")) for rel in files}
        self.folders = {case_key(rel.replace("\\", "/")) for rel in folders}
        self.refused = {case_key(rel.replace("\\", "/")) for rel in refused}

    def _refused(self, components):
        return any(self.key("/".join(components[:depth])) in self.refused for depth in range(1, len(components) + 1))

    def has_folder(self, components):
        return not components or self.key("/".join(components)) in self.folders or self._refused(components)

    def has_file(self, components):
        return bool(components) and (self.key("/".join(components)) in self.files or self._refused(components))


def is_system_program(target):
    """A bare name (no folder part) of the list; the tool never searches for a name with a folder."""
    name = target.lower()
    return name in schema.SYSTEM_PROGRAMS or ("." not in name and name + ".exe" in schema.SYSTEM_PROGRAMS)


def root_problem(root_text):
    """Why Root does not name the work folder as the tool resolves it, or None. The tool makes
    Root absolute against its current folder, where it made the work folder; Windows compares
    folder names without case and drops dots and spaces that end a name."""
    components = parts(root_text.strip())
    if components:
        components[-1] = components[-1].rstrip(". ")
    if components is None or [c.lower() for c in components] != [schema.WORK_FOLDER.lower()]:
        return ('<Root> is "%s": it must name the work folder "%s", where the tool extracts the payload '
                "and looks for the plug-ins' folders" % (root_text, schema.WORK_FOLDER))
    return None


def locate(record, folder, index):
    """Sets where the record's program comes from; returns why it cannot start, or None."""
    if not record.starts_program:
        return None
    if record.method == "executable" and program_on_machine(record.target):
        # Only the executable method starts its program by the path as written; the others
        # always start it in the plug-in's folder.
        record.origin = "from the customer's machine"
        return None
    if folder is None or not index.has_folder(folder):
        record.origin = "missing: no such folder in the payload"
        return 'plug-in "%s": its folder "%s" (Execute path) is not in the payload' % (record.name, record.path)
    program = parts(record.path + "/" + record.target)  # a folder part is relative to the plug-in's folder
    # A name without an extension is also looked for with ".exe" added.
    names = [program, program[:-1] + [program[-1] + ".exe"]] if program and "." not in program[-1] else [program]
    if program and any(index.has_file(name) for name in names):
        record.origin = "in the payload"
    elif is_system_program(record.target):
        record.origin = "from the system"
    else:
        record.origin = "missing from the payload"
        return ('plug-in "%s": its program "%s" is neither in its folder "%s" nor one that every Windows '
                "has (regedit.exe, cmd.exe, ...: docs/WREN.md lists them)" % (record.name, record.target, record.path))
    return None


def cross_check(plan, index, allow_missing):
    """(errors, warnings) of the plan against the payload. With allow_missing, a plug-in folder
    or program that the payload lacks is only a warning."""
    errors, warnings = [], []
    problem = root_problem(plan.setting("Root"))
    if problem:
        errors.append(problem)
    missing = warnings if allow_missing else errors
    for record in plan.records:
        folder = parts(record.path)
        fault = locate(record, folder, index)
        if fault and record.enabled:
            missing.append(fault)
        if record.enabled and record.method == "collect" and not record.collects_patterns:
            errors.append('plug-in "%s" (line %d): its collect step starts no program and collects nothing: give it '
                          'a <CollectLog> or <CollectFile> with enable="true" and a non-empty pattern'
                          % (record.name, record.node.line))
        if record.enabled and not fault:
            warnings.extend(collect_warnings(record, folder, index))
    for dropped, kept in plan.shadowed:
        locate(dropped, parts(dropped.path), index)  # for the plan, which shows both
        errors.append(same_order_problem(dropped, kept))
    if plan.switch("WindowsErrorReporting") and not any(
            dump_pattern(p) for r in plan.records if r.enabled for _, _, _, ps in r.collects for p in ps):
        warnings.append("crash dumps are on, but no enabled collection packs %s/*.dmp: they stay on the "
                        "customer's machine" % schema.DUMP_FOLDER)
    reporting = plan.root.first("Reporting")
    errors.extend(comment_problems(reporting))
    https = reporting.first("HTTPS") if reporting is not None else None
    if https is not None and https.value("URL"):
        if https.value("Password") and https.value("Token"):
            errors.append("<HTTPS> at line %d has both a <Password> and a <Token>; give one" % https.line)
        if https.value("Password") and not https.value("Username"):
            errors.append("<HTTPS> at line %d has a <Password> but no <Username>" % https.line)
        if https.value("ProxyPassword") and not https.value("ProxyUsername"):
            errors.append("<HTTPS> at line %d has a <ProxyPassword> but no <ProxyUsername>" % https.line)
    return errors, warnings


def same_order_problem(dropped, kept):
    spelled = ("" if dropped.node.attrs.get("order") == kept.node.attrs.get("order") else
               ' (order="%s" and order="%s" are one number to the tool)'
               % (kept.node.attrs.get("order"), dropped.node.attrs.get("order")))
    return ('plug-ins "%s" (line %d) and "%s" (line %d) have the same order %d%s: the tool would run only "%s" and '
            'drop "%s"; give each plug-in an order of its own' % (kept.name, kept.node.line, dropped.name,
                                                                dropped.node.line, kept.order, spelled, kept.name,
                                                                dropped.name))


# The archive is Output\<session>_<comment>.zip below the work folder, where <session> is
# "YYYY.MM.DD-hhmm.ss_" and the machine GUID; sealed, Output also holds <name>.zip.p7m.part, and
# the copy and the upload carry "<computer name>_" before the name.
SESSION_CHARS = 19 + 36
LONGEST_SUFFIX = ".zip.p7m.part"
# The tool is not long-path aware: a whole path has at most 259 characters. Started at a drive's
# root ("C:\"), the longest archive path the tool makes is this much plus the comment.
SHORTEST_ARCHIVE_PATH = len("C:\\" + schema.WORK_FOLDER + "\\Output\\") + SESSION_CHARS + 1 + len(LONGEST_SUFFIX)
MAX_COMMENT_CHARS = 259 - SHORTEST_ARCHIVE_PATH
# What no Windows file name may hold: a slash or backslash would make the comment a folder.
NAME_RESERVED = '<>:"/\\|?*'


def comment_problems(reporting):
    """Why the first OutputFileComment (the one the tool reads) would give an archive name
    that Windows cannot create, or deliveries that do not carry it: a list."""
    comment = reporting.first("OutputFileComment") if reporting is not None else None
    if comment is None or not comment.text:
        return []
    text, problems = comment.text, []
    where = "<OutputFileComment> at line %d" % comment.line

    def shown(c):
        return '"%s"' % c if 0x20 <= ord(c) < 0x7F else "\\x%02x" % ord(c)
    bad = sorted({c for c in text if c in NAME_RESERVED or ord(c) < 0x20}, key=ord)
    if bad:
        problems.append("%s holds %s, which Windows does not allow in a file name: the archive, named "
                        "<session>_%s.zip, could not be made, and nothing would be delivered"
                        % (where, ", ".join(shown(c) for c in bad),
                           "".join(c if ord(c) >= 0x20 else shown(c) for c in text)))
    if not text.isascii():
        problems.append("%s is not ASCII: the tool reads %s one byte per character and names the archive in "
                        "the system's code page, so the archive's name would not be the one written"
                        % (where, "WREN.xml"))
    https = reporting.first("HTTPS")
    url_bad = sorted({c for c in text if c in "#%"})
    if https is not None and https.value("URL") and url_bad:
        problems.append("%s holds %s: the HTTPS upload sends the archive's name in its URL, where # ends the "
                        "name and %% begins an escape" % (where, ", ".join(shown(c) for c in url_bad)))
    if len(text) > MAX_COMMENT_CHARS:
        problems.append("%s has %d characters: the archive's path would pass the 259 characters Windows allows "
                        "even with the tool started at a drive's root; at most %d fit"
                        % (where, len(text), MAX_COMMENT_CHARS))
    return problems


def fixed_part(folders):
    """The leading folder parts of a pattern that hold no wildcard: where its matches begin."""
    fixed = []
    for part in folders:
        if "*" in part or "?" in part:
            break
        fixed.append(part)
    return fixed


def dump_pattern(pattern):
    return (parts(pattern) or [""])[0].lower() == schema.DUMP_FOLDER.lower()


def collect_warnings(record, folder, index):
    """Collection patterns whose folder is neither in the payload nor a system or %variable%
    path: only a program that makes it at run time could fill it."""
    warnings = []
    for label, method, path, patterns in record.collects:
        if path:
            if "%" in path or parts(path) is None:
                continue  # a variable or a full path of the machine
            base = parts(path)
            if not base or base[0].lower() != schema.WORK_FOLDER.lower():
                warnings.append('plug-in "%s": the %s path "%s" is relative to the folder the tool is started '
                                "in, not to the payload" % (record.name, label, path))
                continue
            base = base[1:]
        else:
            base = folder
        if method == "torvik" or base is None:
            continue  # the scanner's session folder is found at run time
        for pattern in patterns:
            if dump_pattern(pattern):
                continue
            full = parts("/".join(base + [pattern]))
            if full is not None:
                full = fixed_part(full[:-1])
            if full is None or index.has_folder(full):
                continue  # in the payload, or above the work folder: not the payload's to hold
            warnings.append('plug-in "%s": the folder of the %s pattern "%s" is not in the payload nor a '
                            "system or %%variable%% path; only a program that makes it at run time fills it"
                            % (record.name, label, pattern))
    return warnings


# -- printing -----------------------------------------------------------------------------------

def program_line(record):
    if not record.starts_program:
        return "none (the %s step starts no program)" % record.method
    if record.origin == "from the customer's machine":
        return "%s (from the customer's machine), working folder %s" % (record.target, record.path)
    return "%s in %s (%s)" % (record.target, record.path, record.origin or "not looked for")


def without_login(url):
    """url with a user name and password in it, and its query, replaced by "***": the plan and
    the refusals name the URL, never a secret (a token can hide in either). Everything after the
    scheme up to the last "@" goes, wherever the "@" stands and whatever separators the URL
    (right or wrong) has: a login is never half shown."""
    url = re.sub(r"([?#]).*", r"\1***", url)
    if "@" not in url:
        return url
    scheme = re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:[\\/]+", url)
    start = scheme.end() if scheme else 0
    return url[:start] + "***" + url[url.rindex("@"):]


def delivery_lines(plan):
    lines = []
    copy = plan.setting("Reporting/UploadToDrive")
    lines.append("copy to a folder: " + ((copy + (" (relative to the folder the tool is started in)"
                                                  if parts(copy) is not None else "")) if copy else "off"))
    ip = plan.setting("Reporting/FTP/IP")
    if ip:
        port = parse_int(plan.setting("Reporting/FTP/Port")) or 0
        lines.append("FTP upload: ftp://%s:%d/%s as %s, password %s"
                     % (without_login(ip), port, plan.setting("Reporting/FTP/FTPRemotePath"),
                        plan.setting("Reporting/FTP/Username") or "(no user)",
                        "set" if plan.setting("Reporting/FTP/Password") else "not set"))
    else:
        lines.append("FTP upload: off")
    url = plan.setting("Reporting/HTTPS/URL")
    if url:
        secret = ("token set" if plan.setting("Reporting/HTTPS/Token") else
                  "password set" if plan.setting("Reporting/HTTPS/Password") else "no password or token")
        user = plan.setting("Reporting/HTTPS/Username")
        # Pins as given: base64 is case-sensitive.
        pin = plan.setting("Reporting/HTTPS/ServerPin")
        proxy_user = plan.setting("Reporting/HTTPS/ProxyUsername")
        # A proxy login is a secret as a whole, as the tool's log treats it.
        proxy_login = (", proxy login *** (password %s)" % ("set" if plan.setting(
            "Reporting/HTTPS/ProxyPassword") else "not set") if proxy_user else "")
        lines.append("HTTPS upload: %s%s, %s, %s%s" % (without_login(url), " as " + user if user else "", secret,
                                                     "server pin " + pin if pin else "no server pin", proxy_login))
    else:
        lines.append("HTTPS upload: off")
    reporting = plan.root.first("Reporting")
    seals = [c.text for c in reporting.children if c.tag == "SealTo"] if reporting is not None else []
    lines.append("sealed to: " + (", ".join(seals) if seals else "(not sealed)"))
    comment = plan.setting("Reporting/OutputFileComment")
    lines.append("archive name comment: " + (comment or "(none)"))
    cap = schema.parse_size(plan.setting("Reporting/MaxArchiveBytes"))
    lines.append("collection cap of the run: " + ("at most %s of collected files together (MaxArchiveBytes), "
                                                  "newest first" % schema.size_text(cap) if cap else "off"))
    return lines


def dump_line(plan, tool_name):
    if not plan.switch("WindowsErrorReporting"):
        return "crash dumps: off"
    collectors = ["%s (%s)" % (r.name, p) for r in plan.records if r.enabled
                  for _, _, _, ps in r.collects for p in ps if dump_pattern(p)]
    return ("crash dumps: on, keyed by %s for payload programs; dumps go to each working folder's %s, "
            "collected by %s" % (tool_name, schema.DUMP_FOLDER, ", ".join(collectors) or "no plug-in"))


def yes(value):
    return "yes" if value else "no"


def other_lines(plan):
    proxy = plan.setting("ClientEnvironmentProxy")
    return ["reboot: silent %s, prompt %s" % (yes(plan.switch("Reboot", "silent")),
                                             yes(plan.switch("Reboot", "prompt", True))),
            "support page: %s; result file Result.txt: %s"
            % (yes(plan.switch("GetSupportToken")), yes(plan.switch("DumpLogFileName"))),
            "scanner proxy: " + (without_proxy_login(proxy) or "(none)")]


def without_proxy_login(proxy):
    """A proxy text ("user:password@host:port", or a list "http=...;https=...") with everything
    up to its last "@" shown as "***": a password may hold ";", "=" and "@" alike, so no part of
    it is kept apart from the list's first scheme name."""
    if "@" not in proxy:
        return proxy
    head = re.match(r"^[A-Za-z]+=", proxy)
    start = head.end() if head else 0
    return proxy[:start] + "***" + proxy[proxy.rindex("@"):]


def full_plan(plan, config_path, tool_name="the tool's file name"):
    lines = ["Run plan of %s (work folder %s)" % (config_path, plan.setting("Root")),
             "Plug-ins, in run order:"]
    if not plan.records:
        lines.append("  (none)")
    for r in plan.records:
        lines.extend(record_lines(r, "enabled" if r.enabled else "disabled"))
        for dropped, kept in plan.shadowed:
            if kept is r:
                lines.extend(record_lines(dropped, 'REFUSED: the same order as "%s"; the tool would drop it '
                                                   "and never run it" % kept.name))
    lines.append(dump_line(plan, tool_name))
    lines.append("Delivery:")
    lines.extend("  " + line for line in delivery_lines(plan))
    lines.extend(other_lines(plan))
    return lines


def record_lines(r, state):
    lines = ["  order %d  %s  %s" % (r.order, r.name, state)]
    lines.append("      method %s, %s" % (r.method, "platforms " + ", ".join(r.platforms)
                                          if r.platforms else "every platform"))
    lines.append("      program: " + program_line(r))
    if r.starts_program:
        lines.append("      options %s; output to %s; time limit %s"
                     % (r.options or "(none)", r.logfile or "(not captured)",
                        "%d s" % r.time_limit if r.time_limit else "none"))
    for label, method, path, patterns in r.collects:
        limits = r.limits.get(label)
        lines.append("      %s: %s from %s (method %s)%s" % (label, ", ".join(patterns) or "(no pattern)",
                                                            path or "its folder", method,
                                                            "; limits " + ", ".join(limit_text(*limit) for limit
                                                                                    in limits) if limits else ""))
    lines.extend("      %s: off" % label for label in r.collects_off)
    if not r.collects and not r.collects_off:
        lines.append("      collects nothing")
    return lines


def short_plan(plan, tool_name):
    lines = []
    for r in plan.records:
        what = program_line(r) + (", collects " + " and ".join(c[0] for c in r.collects) if r.collects else "")
        lines.append("order %d %s: %s" % (r.order, r.name, what if r.enabled else "disabled"))
    lines.append(dump_line(plan, tool_name))
    lines.append("; ".join(d for d in delivery_lines(plan) if not d.endswith(("off", "(none)", "(not sealed)"))))
    lines.extend(other_lines(plan)[:1])
    return [line for line in lines if line]
