"""Opening a result archive, plain (.zip) or sealed (.p7m), and reading its entries as streams."""
import contextlib
import os
import stat
import tempfile
import zipfile
import zlib
from dataclasses import dataclass

from . import envelope
from .errors import IntakeError

CHUNK = 1 << 20
SEALED_SUFFIX = ".p7m"
ARCHIVE_SUFFIXES = (".zip", SEALED_SUFFIX)
# Errors zipfile raises for damaged entry data.
ENTRY_ERRORS = (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError, OSError)
FILE_ATTRIBUTE_REPARSE_POINT = 0x400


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


@contextlib.contextmanager
def open_archive(path, key=None):
    """Yields an OpenArchive; a sealed archive is decrypted into a temporary file first."""
    if not is_sealed(path):
        with _open_zip(path, path) as z:
            yield OpenArchive(path, False, z)
        return
    if key is None:
        raise IntakeError("%s is sealed: give the private key with --key" % path)
    with tempfile.TemporaryFile(prefix="tidewell-intake-") as plain:
        envelope.decrypt(path, key, plain)
        with _open_zip(plain, path) as z:
            yield OpenArchive(path, True, z)


@contextlib.contextmanager
def _open_zip(source, shown):
    try:
        z = zipfile.ZipFile(source)
    except FileNotFoundError:
        raise IntakeError("%s: no such file" % shown)
    except IsADirectoryError:
        raise IntakeError("%s is a folder, not an archive" % shown)
    except OSError as e:
        raise IntakeError("cannot read %s: %s" % (shown, e.strerror or e))
    except (zipfile.BadZipFile, ValueError, EOFError) as e:
        raise IntakeError("%s is not a readable zip archive (%s); it may be truncated" % (shown, e))
    with z:
        yield z


def chunks(z, info):
    """The uncompressed bytes of an entry, piece by piece; zipfile checks the CRC at the end."""
    with z.open(info) as f:
        while True:
            data = f.read(CHUNK)
            if not data:
                return
            yield data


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
