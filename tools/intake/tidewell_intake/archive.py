"""Opening a result archive, plain (.zip) or sealed (.p7m), and reading its entries as streams."""
import contextlib
import errno
import fcntl
import lzma
import os
import stat
import struct
import tempfile
import zipfile
import zlib
from dataclasses import dataclass

from . import envelope
from .errors import IntakeError

CHUNK = 1 << 20
SEALED_SUFFIX = ".p7m"
ARCHIVE_SUFFIXES = (".zip", SEALED_SUFFIX)
# Errors zipfile raises for damaged entry data (ValueError: a local name that is not UTF-8
# although its flag says so).
ENTRY_ERRORS = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, struct.error, EOFError, NotImplementedError,
                RuntimeError, OSError, ValueError)
# ... and for a damaged central directory.
OPEN_ERRORS = (zipfile.BadZipFile, ValueError, EOFError, NotImplementedError, struct.error, OverflowError)
FILE_ATTRIBUTE_REPARSE_POINT = 0x400
UTF8_FLAG = 0x800
DATA_DESCRIPTOR_FLAG = 0x08
UNICODE_PATH_FIELD = 0x7075
LOCAL_HEADER = struct.Struct("<4s5H3L2H")
ZIP64_MARK = 0xFFFFFFFF


@dataclass
class OpenArchive:
    path: str          # the file as given
    sealed: bool
    zip: zipfile.ZipFile

    @property
    def name(self):
        """The archive's file name without .p7m (for a sealed one) and without .zip."""
        base = os.path.basename(self.path)
        if self.sealed and base.lower().endswith(SEALED_SUFFIX):
            base = base[:-len(SEALED_SUFFIX)]
        return base[:-4] if base.lower().endswith(".zip") else base


def is_sealed(path):
    return path.lower().endswith(SEALED_SUFFIX)


def is_archive_name(path):
    return path.lower().endswith(ARCHIVE_SUFFIXES)


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"),
          (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket"))


def open_regular(path, follow_links=False):
    """path opened for reading when it is a regular file, else IntakeError. An upload folder is
    written by others: a link there may point anywhere, and a FIFO or a device would block the
    reader for ever, so the file is opened without following a link and without waiting (then
    checked on the open descriptor, so nothing can be swapped in between)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY | (0 if follow_links else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        raise IntakeError("%s: no such file" % path)
    except OSError as e:
        if e.errno == errno.ELOOP and not follow_links:
            raise IntakeError("%s: a symbolic link, not a regular file (links are not followed)" % path)
        if e.errno == errno.ENXIO:
            raise IntakeError("%s: a socket or device, not a regular file" % path)
        raise IntakeError("cannot read %s: %s" % (path, e.strerror or e))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in _KINDS if test(mode)), "not a file")
            raise IntakeError("%s: %s, not a regular file" % (path, kind))
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


@contextlib.contextmanager
def open_archive(path, key=None, f=None, follow_links=False):
    """Yields an OpenArchive; a sealed archive is decrypted into a temporary file first. f, when
    given, is path already opened (open_regular), read from its start; else path is opened here."""
    if f is None:
        with open_regular(path, follow_links) as own:
            with open_archive(path, key, own) as opened:
                yield opened
        return
    f.seek(0)
    if not is_sealed(path):
        with _open_zip(f, path) as z:
            yield OpenArchive(path, False, z)
        return
    if key is None:
        raise IntakeError("%s is sealed: give the private key with --key" % path)
    with tempfile.TemporaryFile(prefix="tidewell-intake-") as plain:
        envelope.decrypt(path, key, plain, f)
        with _open_zip(plain, path) as z:
            yield OpenArchive(path, True, z)


@contextlib.contextmanager
def _open_zip(source, shown):
    try:
        z = zipfile.ZipFile(source)
    except OSError as e:
        raise IntakeError("cannot read %s: %s" % (shown, e.strerror or e))
    except NotImplementedError as e:
        raise IntakeError("%s needs a zip reader this tool is not (%s)" % (shown, e))
    except OPEN_ERRORS as e:
        raise IntakeError("%s is not a readable zip archive (%s); it may be truncated" % (shown, e))
    with z:
        yield z


class Overlong(zipfile.BadZipFile):
    """An entry whose data inflates past the size its headers declare."""


def chunks(z, info):
    """The uncompressed bytes of an entry, piece by piece; zipfile checks the CRC at the end.

    Never more than the declared size comes out (zipfile stops there, a piece at a time): data
    that inflates further raises Overlong."""
    with z.open(info) as f:
        while True:
            try:
                data = f.read(CHUNK)
            except zipfile.BadZipFile:
                if _inflates_on(f):
                    raise Overlong("it inflates past the %d bytes its headers declare" % info.file_size)
                raise
            if not data:
                if _inflates_on(f):
                    raise Overlong("it inflates past the %d bytes its headers declare" % info.file_size)
                return
            yield data


def _inflates_on(f):
    """True when the compressed data of the entry open as f still gives bytes past the declared
    end. zipfile stops at the declared size without looking further (its internals are read here:
    it offers no other way)."""
    decompressor = getattr(f, "_decompressor", None)
    if decompressor is None or not hasattr(decompressor, "eof") or decompressor.eof:
        return False
    try:
        tail = getattr(decompressor, "unconsumed_tail", b"")
        if not tail and getattr(f, "_compress_left", 0) > 0:
            tail = f._fileobj.read(min(f._compress_left, CHUNK))
        return bool(tail) and bool(decompressor.decompress(tail, 1))
    except (AttributeError, EOFError, OSError, ValueError, zlib.error, lzma.LZMAError):
        return False


def unicode_path(info):
    """The name in an entry's Info-ZIP Unicode Path field when its CRC matches the stored name, else None."""
    if info.flag_bits & UTF8_FLAG:
        return None
    extra = info.extra or b""
    at = 0
    while at + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, at)
        data = extra[at + 4:at + 4 + size]
        at += 4 + size
        if ident != UNICODE_PATH_FIELD or len(data) < 5 or data[0] != 1:
            continue
        # A field whose CRC no longer matches belongs to a name someone changed: the stored name wins.
        if struct.unpack_from("<L", data, 1)[0] != zlib.crc32(stored_name(info)):
            return None
        try:
            return data[5:].decode("utf-8")
        except UnicodeDecodeError:
            return None
    return None


def stored_name(info):
    """The bytes of an entry's name field as the central directory holds them."""
    if info.flag_bits & UTF8_FLAG:
        return info.orig_filename.encode("utf-8", "surrogateescape")
    return info.orig_filename.encode("cp437")


def true_name(info, code_page=None):
    """An entry's name: UTF-8 when flagged, else its Unicode Path field, else the stored name in
    code_page (the tool's ANSI code page, from its manifest), else as zipfile read it (cp437)."""
    if info.flag_bits & UTF8_FLAG:
        return info.filename
    name = unicode_path(info)
    if name is None and code_page:
        try:
            name = stored_name(info).decode("cp%d" % code_page)
        except (LookupError, UnicodeDecodeError):
            name = None
    return info.filename if name is None else name


def apply_true_names(z, code_page=None):
    """Renames z's entries to their true names; zipfile still finds each by its stored name."""
    for info in z.infolist():
        info.filename = true_name(info, code_page)
    z.NameToInfo = {info.filename: info for info in z.infolist()}


def framing_problems(z):
    """Bytes before the first entry or after the end of the central directory, in words."""
    problems = []
    infos = z.infolist()
    first = min((i.header_offset for i in infos), default=z.start_dir)
    if first > 0:
        problems.append("%d bytes before the first entry" % first)
    try:
        z.fp.seek(0, os.SEEK_END)
        size = z.fp.tell()
        end = zipfile._EndRecData(z.fp)
    except OSError:
        return problems
    if end:
        last = end[zipfile._ECD_LOCATION] + zipfile.sizeEndCentDir + end[zipfile._ECD_COMMENT_SIZE]
        if size > last:
            problems.append("%d bytes after the end of the central directory" % (size - last))
    return problems


def header_problems(z, info):
    """Where an entry's local header disagrees with the central directory: sizes and UTF-8 flag."""
    try:
        z.fp.seek(info.header_offset)
        raw = z.fp.read(LOCAL_HEADER.size)
    except OSError:
        return []
    if len(raw) < LOCAL_HEADER.size:
        return []  # reading the entry says what is wrong
    sig, _, flags, _, _, _, _, packed, size, _, _ = LOCAL_HEADER.unpack(raw)
    if sig != zipfile.stringFileHeader:
        return []
    problems = []
    if info.compress_type == zipfile.ZIP_STORED and not info.flag_bits & 0x1 \
            and info.compress_size != info.file_size:
        problems.append("it is stored, yet declares %d bytes packed and %d unpacked"
                        % (info.compress_size, info.file_size))
    if (flags ^ info.flag_bits) & UTF8_FLAG:
        problems.append("the UTF-8 flag of its name is set in one of its headers only")
    if not flags & DATA_DESCRIPTOR_FLAG and ZIP64_MARK not in (packed, size) \
            and (packed, size) != (info.compress_size, info.file_size):
        problems.append("its local header declares %d bytes (%d packed), the central directory %d (%d packed)"
                        % (size, packed, info.file_size, info.compress_size))
    return problems


def is_link(info):
    """True for an entry whose external attributes mark a symbolic link (Unix) or reparse point."""
    unix_mode = info.external_attr >> 16
    if info.create_system == 3 and stat.S_ISLNK(unix_mode):
        return True
    return bool(info.external_attr & FILE_ATTRIBUTE_REPARSE_POINT) and info.create_system == 0


def read_small(z, info, limit):
    """An entry's bytes when it is at most limit bytes long, else None."""
    if info.file_size > limit:
        return None
    data = b"".join(chunks(z, info))
    return data if len(data) <= limit else None
