"""Reading the payload folder: what it holds, and the bytes of its files, never anything outside it.

The walk never follows a symbolic link, and every file is opened with O_NOFOLLOW and O_NONBLOCK
and checked to be a regular file once open: a link or FIFO put in place after the listing is
refused, not followed or waited on. Every entry that cannot be read is named here, so that 7zz
is never the first to find out.
"""
import errno
import os
import re
import stat

CONFIG_NAME = "WREN.xml"
# Above this many bytes of files the packer says how much disk a run takes.
LARGE_PAYLOAD_BYTES = 10 ** 9

_OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)


def kind(mode):
    """What a file of this mode is, in words, for one that is not a plain file."""
    for test, words in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
                        (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                        (stat.S_ISBLK, "a block device")):
        if test(mode):
            return words
    return "neither file nor folder"


class NotAFile(OSError):
    """The path was a regular file when listed but is something else when opened."""


def open_file(path):
    """A regular file opened for reading in binary; OSError for anything else (ELOOP for a link,
    NotAFile for a FIFO, folder, device or socket)."""
    fd = os.open(path, _OPEN_FLAGS)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotAFile(errno.EINVAL, "it is %s" % kind(mode))
    except BaseException:
        os.close(fd)
        raise
    return os.fdopen(fd, "rb")


def why(error):
    """The reason of an OSError in words ("Permission denied", "it is a FIFO")."""
    if error.errno == errno.ELOOP:
        return "it is a symbolic link"
    return error.strerror or str(error)


def read_config(payload):
    """(the bytes of the payload's top-level WREN.xml, None) or (None, why it cannot be read).
    A link is never followed: its target is named, not read."""
    path = os.path.join(payload, CONFIG_NAME)
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None, "payload folder %s has no %s at its top level" % (payload, CONFIG_NAME)
    except OSError as e:
        return None, "%s cannot be read (%s)" % (path, why(e))
    if stat.S_ISLNK(mode):
        try:
            target = " to " + os.readlink(path)
        except OSError:
            target = ""
        return None, ("%s is a symbolic link%s: the packer reads only the payload's own files; put the file "
                      "itself there" % (path, target))
    if not stat.S_ISREG(mode):
        return None, "%s is %s, not a file; the packer does not read it" % (path, kind(mode))
    try:
        with open_file(path) as f:
            return f.read(), None
    except OSError as e:
        return None, "%s cannot be read (%s)" % (path, why(e))


def pe_headers(f):
    """(machine, certificate table size) of the Windows executable open as f, or None for any other
    file."""
    head = f.read(64)
    if len(head) < 64 or head[:2] != b"MZ":
        return None
    f.seek(int.from_bytes(head[60:64], "little"))
    pe = f.read(24 + 240)  # signature, file header, optional header
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return None
    machine = int.from_bytes(pe[4:6], "little")
    # The security entry is the fifth data directory (8 bytes each); the directories begin at
    # 96 (PE32) or 112 (PE32+) in the optional header, behind 24 bytes of signature and file header.
    magic = int.from_bytes(pe[24:26], "little")
    entry = 24 + (112 if magic == 0x20B else 96) + 4 * 8
    cert_size = int.from_bytes(pe[entry + 4:entry + 8], "little") if len(pe) >= entry + 8 else 0
    return machine, cert_size


class Listing:
    """The payload relative to its folder: executables, other files and folders that can be packed;
    refused entries (links, what is neither file nor folder, what cannot be read), each with its
    problem; warnings; and the bytes the files take once unpacked."""

    def __init__(self):
        self.executables, self.others, self.folders = [], [], []
        self.problems, self.warnings, self.refused = [], [], []
        self.unpacked_bytes = 0
        self.unreadable = False  # the payload folder itself cannot be listed

    def find(self, parts, case_key):
        """(the file that the path parts name, looked up as Windows would, or None; whether an entry
        on the way was refused, so that its own problem already names it)."""
        files = self.executables + self.others
        wanted = "/".join(parts)
        if wanted in files:
            return wanted, False
        found = next((rel for rel in files if case_key(rel) == case_key(wanted)), None)
        refused = {case_key(rel) for rel in self.refused}
        blocked = any(case_key("/".join(parts[:depth])) in refused for depth in range(1, len(parts) + 1))
        return found, blocked


def mount_points():
    """The folders where a file system is mounted, from /proc/self/mountinfo (empty when it cannot
    be read). A bind mount of a folder of the same file system shows nowhere else."""
    points = set()
    try:
        with open("/proc/self/mountinfo", "rb") as f:
            for line in f:
                fields = line.split(b" ")
                if len(fields) > 4:
                    # Blanks, tabs, line feeds and backslashes in a path are written as octal escapes.
                    point = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), fields[4])
                    points.add(os.fsdecode(point))
    except OSError:
        pass
    return points


def scan(payload, shown):
    """Lists the payload folder without following any link (a Listing). shown turns a name into
    message text. The top-level WREN.xml is listed when it is a readable file, and otherwise left
    to read_config to name."""
    listing = Listing()
    links = {}  # (device, inode) -> [count of names seen here, names outside, first name]
    try:
        os.listdir(payload)
        device = os.stat(payload).st_dev
    except OSError as e:
        listing.unreadable = True
        listing.problems.append("payload folder %s cannot be read (%s)" % (payload, why(e)))
        return listing

    real_payload = os.path.realpath(payload)
    mounted = mount_points()

    def refuse(rel, problem):
        listing.refused.append(rel)
        if rel != CONFIG_NAME:
            listing.problems.append(problem)

    def visit(folder):
        try:
            names = sorted(os.listdir(os.path.join(payload, folder)))
        except OSError as e:
            refuse(folder, 'payload folder "%s" cannot be read (%s): nothing in it can be checked or packed'
                   % (shown(folder), why(e)))
            return
        for name in names:
            rel = os.path.join(folder, name) if folder else name
            full = os.path.join(payload, rel)
            try:
                status = os.lstat(full)
            except OSError as e:
                refuse(rel, 'payload entry "%s" cannot be read (%s)' % (shown(rel), why(e)))
                continue
            if stat.S_ISLNK(status.st_mode):
                # What it points at is no part of the payload; the tool would get only its target's name.
                refuse(rel, "payload holds a symbolic link: %s" % shown(rel))
            elif stat.S_ISDIR(status.st_mode) and (status.st_dev != device
                                                   or os.path.join(real_payload, rel) in mounted):
                # A folder mounted here (a bind mount is Linux's junction) brings in what lies elsewhere.
                refuse(rel, "payload holds a mount point, whose content lies outside the payload: %s"
                       % shown(rel))
            elif stat.S_ISDIR(status.st_mode):
                listing.folders.append(rel)
                visit(rel)
            elif not stat.S_ISREG(status.st_mode):
                refuse(rel, "payload holds %s, which is neither file nor folder: %s" % (kind(status.st_mode),
                                                                                      shown(rel)))
            else:
                try:
                    with open_file(full) as f:
                        executable = pe_headers(f) is not None
                except OSError as e:
                    refuse(rel, 'payload file "%s" cannot be read (%s)' % (shown(rel), why(e)))
                    continue
                (listing.executables if executable else listing.others).append(rel)
                listing.unpacked_bytes += status.st_size
                if status.st_nlink > 1:
                    seen = links.setdefault((status.st_dev, status.st_ino), [0, status.st_nlink, rel])
                    seen[0] += 1

    visit("")
    for count, names, first in links.values():
        if names > count:
            listing.warnings.append(
                'payload file "%s" is a hard link with %d more name%s outside the payload: its content may belong to '
                "another file; check that it should go out with the tool" % (shown(first), names - count,
                                                                             "" if names - count == 1 else "s"))
    return listing


def size_texts(*counts):
    """Byte counts in one decimal unit, the one that suits the largest, as the tool shows sizes:
    "1.2 GB", "350.0 MB", "812 bytes"."""
    largest = max(counts)
    if largest >= 10 ** 9:
        return ["%.1f GB" % (count / 1e9) for count in counts]
    if largest >= 10 ** 6:
        return ["%.1f MB" % (count / 1e6) for count in counts]
    return ["%d bytes" % count for count in counts]
