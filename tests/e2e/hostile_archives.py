"""Damaged and hostile archives for the intake tool, each small and made here: byte-level
changes to the zips intake_support writes, found by their signatures."""
import io
import json
import os
import struct
import zipfile
import zlib

from intake_support import manifest_for, standard_files, write_archive

CENTRAL = b"PK\x01\x02"
LOCAL = b"PK\x03\x04"


def _zip_bytes(entries, manifest="auto", compression=zipfile.ZIP_DEFLATED, **kw):
    buffer = io.BytesIO()
    if manifest == "auto":
        manifest = manifest_for(entries, **kw)
    with zipfile.ZipFile(buffer, "w", compression) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2026, 12, 16, 16, 17, 24)), data, compression)
        if manifest is not None:
            body = manifest if isinstance(manifest, bytes) else json.dumps(manifest, indent=1).encode()
            z.writestr(zipfile.ZipInfo("manifest.json", (2026, 12, 16, 16, 17, 24)), body, zipfile.ZIP_DEFLATED)
    return bytearray(buffer.getvalue())


def _headers(data, signature):
    at = data.find(signature)
    while at >= 0:
        yield at
        at = data.find(signature, at + 4)


def _header_of(data, signature, name):
    """Offset of the local or central header of entry name."""
    name_at = 26 if signature == LOCAL else 28
    base = 30 if signature == LOCAL else 46
    for at in _headers(data, signature):
        length = struct.unpack_from("<H", data, at + name_at)[0]
        if bytes(data[at + base:at + base + length]) == name:
            return at
    raise AssertionError("no header of %r" % name)


def _set_sizes(data, name, size, crc=None):
    """Declares size (uncompressed) in both headers of entry name, and crc if given."""
    for signature, crc_at, size_at in ((LOCAL, 14, 22), (CENTRAL, 16, 24)):
        at = _header_of(data, signature, name)
        struct.pack_into("<L", data, at + size_at, size)
        if crc is not None:
            struct.pack_into("<L", data, at + crc_at, crc)


def version_too_new():
    data = _zip_bytes(standard_files())
    for at in _headers(data, CENTRAL):
        struct.pack_into("<H", data, at + 6, 90)  # needs version 9.0
    return data


def deep_json():
    return _zip_bytes(standard_files(), manifest=b"[" * 200000 + b"]" * 200000)


def utf8_flag_in_local_header_only():
    name = "updater/Log/caf\u00e9.log"
    entries = [(name, b"x")] + standard_files()
    data = _zip_bytes(entries)
    # zipfile flags the name in both headers: the central directory's flag goes.
    at = _header_of(data, CENTRAL, name.encode("utf-8"))
    flags = struct.unpack_from("<H", data, at + 8)[0]
    struct.pack_into("<H", data, at + 8, flags & ~0x800)
    return data


def corrupt_lzma():
    entries = [("updater/Log/big.log", b"".join(b"line %d of the log\r\n" % i for i in range(20000)))]
    data = _zip_bytes(entries, compression=zipfile.ZIP_LZMA)
    at = _header_of(data, LOCAL, b"updater/Log/big.log") + 30 + len(b"updater/Log/big.log") + 40
    for i in range(64):
        data[at + i] ^= 0x5A
    return data


def million_empty_records():
    """About 4 MB of {"files":[{},{},...]}, deflated to a few KB."""
    count = (4 * 1024 * 1024 - 100) // 3
    doc = b'{"files":[' + b"{}," * (count - 1) + b"{}]}"
    return _zip_bytes([], manifest=doc)


def manifest_over_cap():
    doc = b'{"files":[' + b"{}," * 2000000 + b"{}]}"
    return _zip_bytes([], manifest=doc)


def overlong_manifest():
    """manifest.json declares 100 bytes and inflates to 64 MB."""
    bomb = b'{"files":[], "x":"' + b" " * (64 << 20) + b'"}'
    return _with_manifest_body(bomb, 100)


def _with_manifest_body(body, declared):
    data = _zip_bytes(standard_files(), manifest=body)
    _set_sizes(data, b"manifest.json", declared)
    return data


def overlong_entry():
    """A listed entry declares 100 bytes (and their CRC) and inflates to 64 MB."""
    entries = standard_files()
    big = b"A" * (64 << 20)
    doc = manifest_for(entries + [("scanner/Sample/bomb.bin", big[:100])])
    data = _zip_bytes(entries + [("scanner/Sample/bomb.bin", big)], manifest=doc)
    _set_sizes(data, b"scanner/Sample/bomb.bin", 100, zlib.crc32(big[:100]))
    return data


def shorter_than_declared():
    """An entry whose headers declare more than its data holds, its CRC that of the data."""
    entries = standard_files()
    data = _zip_bytes(entries)
    _set_sizes(data, b"Tidewell.log", len(entries[4][1]) + 50)
    return data


def stored_with_more_data():
    """A stored entry that declares (with their CRC) fewer bytes than it holds."""
    entries = standard_files()
    data = _zip_bytes(entries, compression=zipfile.ZIP_STORED)
    log = entries[4][1]
    _set_sizes(data, b"Tidewell.log", 10, zlib.crc32(log[:10]))
    return data


def local_size_differs():
    entries = standard_files()
    data = _zip_bytes(entries)
    at = _header_of(data, LOCAL, b"Tidewell.log")
    struct.pack_into("<L", data, at + 22, 7)
    return data


def bytes_before():
    return bytearray(b"MZ junk before the zip!") + _zip_bytes(standard_files())


def bytes_after():
    return _zip_bytes(standard_files()) + bytearray(b"junk after the directory")


def control_characters():
    """A computer name that would print a fake result line; an extra entry whose name erases lines."""
    entries = standard_files()
    doc = manifest_for(entries)
    doc["computer"] = "VM\nResult:       0x00000000\x1b]0;owned\x07"
    return _zip_bytes(entries + [("x\x1b[2K\x1b[1A\u202eevil.log", b"x")], manifest=doc)


def long_name():
    entries = [("updater/Log/" + "a" * 300 + ".log", b"long")] + standard_files()
    return _zip_bytes(entries)


def big_entry(size):
    """A valid archive with one entry of size zero bytes (a tiny download, a big write)."""
    return _zip_bytes([("scanner/Sample/first.bin", b"1" * 1000), ("scanner/Sample/zeros.bin", b"\0" * size)])


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(bytes(data))
    return path


def non_ascii(code_page, names, unicode_field, stored=None):
    """An archive as a tool writes it on code page code_page: flagless names in that code page,
    with or without the Unicode Path field; stored maps a name to other stored bytes."""
    buffer = io.BytesIO()
    entries = [(n, ("%s\r\n" % n).encode("utf-8")) for n in names]
    doc = manifest_for(entries)
    doc["codePage"] = code_page
    swaps = []
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for i, (name, body) in enumerate(entries):
            raw = (stored or {}).get(name) or name.encode("cp%d" % code_page)
            # zipfile would store a non-ASCII name as UTF-8 with the flag: an ASCII stand-in of
            # the same length goes in, and the raw bytes replace it afterwards.
            standin = ("@%d@" % i).ljust(len(raw), "@")
            swaps.append((standin.encode(), raw))
            info = zipfile.ZipInfo(standin, (2026, 12, 16, 16, 17, 24))
            if unicode_field:
                utf8 = name.encode("utf-8")
                info.extra = struct.pack("<HHBL", 0x7075, 5 + len(utf8), 1, zlib.crc32(raw)) + utf8
            z.writestr(info, body, zipfile.ZIP_DEFLATED)
        z.writestr("manifest.json", json.dumps(doc, indent=1, ensure_ascii=False).encode())
    data = buffer.getvalue()
    for standin, raw in swaps:
        data = data.replace(standin, raw)
    return data
