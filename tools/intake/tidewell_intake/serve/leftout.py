"""What limits left out of a run's collections. The index does not keep it; it is read from the
manifest of the archive file the index names, when that file is still at hand."""
import hashlib
import json
import os

from .. import archive as archive_mod
from ..errors import IntakeError
from ..manifest import NAME as MANIFEST_NAME

MAX_MANIFEST = 64 << 20
MAX_NAMES = 200
SEALED_MOST = 64 << 20


def records(manifest):
    """[(step name, record)] of the manifest's leftOut records that have the expected shape;
    a record's names are cut to MAX_NAMES."""
    out = []
    steps = manifest.get("steps") if isinstance(manifest, dict) else None
    for step in steps if isinstance(steps, list) else []:
        if not isinstance(step, dict) or not isinstance(step.get("leftOut"), list):
            continue
        for record in step["leftOut"]:
            if not isinstance(record, dict):
                continue
            names = record.get("names") if isinstance(record.get("names"), list) else []
            out.append((str(step.get("name", "")), {
                "collection": str(record.get("collection", "")),
                "limit": str(record.get("limit", "")),
                "files": record.get("files") if isinstance(record.get("files"), int) else None,
                "bytes": record.get("bytes") if isinstance(record.get("bytes"), int) else None,
                "names": [str(n) for n in names[:MAX_NAMES]],
                "omitted": record.get("namesOmitted") if isinstance(record.get("namesOmitted"), int) else 0,
            }))
    return out


def left_out(archive_path, key, manifest_sha256):
    """records() of the archive's manifest; IntakeError when it cannot be read, or when its bytes
    are not those indexed (manifest_sha256: the file was replaced since). A sealed archive is
    decrypted whole to reach its manifest: one past SEALED_MOST is not, for a page view."""
    with archive_mod.open_regular(archive_path) as f:
        size = os.fstat(f.fileno()).st_size
        if archive_mod.is_sealed(archive_path) and size > SEALED_MOST:
            raise IntakeError("the sealed archive is too large to open for a page (%d MB)" % (size >> 20))
        with archive_mod.open_archive(archive_path, key, f) as opened:
            try:
                info = opened.zip.getinfo(MANIFEST_NAME)
            except KeyError:
                return []
            data = archive_mod.read_small(opened.zip, info, MAX_MANIFEST)
    if data is None:
        raise IntakeError("the manifest is too large to read here")
    if hashlib.sha256(data).hexdigest() != manifest_sha256:
        raise IntakeError("the archive file no longer holds what was indexed")
    try:
        return records(json.loads(data.decode("utf-8")))
    except (ValueError, UnicodeDecodeError, RecursionError):
        raise IntakeError("the manifest cannot be read")
