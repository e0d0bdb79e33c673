"""Helpers for the intake tool's tests: result archives built in Python as the tool writes them
(manifest.json last), tampered copies, keys and sealed envelopes made with openssl, and a run of
tools/intake/tidewell-intake itself."""
import hashlib
import json
import os
import stat
import subprocess
import sys
import zipfile

from harness import SOURCE_DIR

INTAKE = os.path.join(SOURCE_DIR, "tools", "intake", "tidewell-intake")
sys.path.insert(0, os.path.dirname(INTAKE))

MACHINE = "411D82FA-0081-0022-0005-000D55B34678"
SESSION = "2026.12.16-1617.23_" + MACHINE
LOG = b"2026-12-16 16:17:24 updater started\r\n2026-12-16 16:17:25 downloaded 3 definition files\r\n"


def standard_files(session=SESSION):
    """The entries of a small archive: two plug-ins' logs, a sample, the generated-by file, the log."""
    return [
        ("updater/Log/WrenUpdate.log", LOG),
        ("updater/Log/details.txt", b"\xff\xfe" + "Zustand: geprüft\r\n".encode("utf-16-le")),
        ("scanner/Sample/suspect.bin", bytes(range(256)) * 8),
        ("___GeneratedbyWREN___", ("ID=%s\r\n" % session).encode()),
        ("Tidewell.log", b"[0170:0174] 12/16 16:17:23:368-005 [.] Session ID:" + session.encode() + b"\r\n"),
    ]


def step(name, order, ran=True, skipped=None, exit_code=0, result="0x00000000", files=0, size=0,
         started="2026-12-16T16:17:24.001Z", finished="2026-12-16T16:17:25.500Z", timed_out=False):
    s = {"name": name, "order": order, "method": "executable", "ran": ran,
         "started": started if ran else None, "finished": finished if ran else None,
         "exitCode": exit_code if ran else None, "result": result if ran else None, "timedOut": timed_out,
         "collected": {"files": files, "bytes": size, "failed": 0}}
    if not ran:
        s["skipped"] = skipped
    return s


def manifest_for(entries, session=SESSION, machine=MACHINE, result="0x80050002", steps=None):
    return {
        "format": "tidewell-manifest/1",
        "tool": {"version": "1.2.61.1081"},
        "session": session,
        "machineGuid": machine,
        "computer": "VM",
        "started": "2026-12-16T16:17:23.123Z",
        "finished": "2026-12-16T16:17:30.456Z",
        "result": result,
        "steps": steps if steps is not None else [
            step("updater", 1, files=2, size=sum(len(d) for n, d in entries if n.startswith("updater/"))),
            step("quickclean", 0, ran=False, skipped="disabled"),
            step("scanner", 2, exit_code=2, result="0x80050002", files=1, size=2048),
        ],
        "files": [{"path": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                   "modified": "2026-12-16T16:17:25.000Z"} for name, data in entries],
    }


def write_archive(path, entries, manifest="auto", **manifest_args):
    """A zip of entries (name, bytes) with manifest.json last: "auto" makes it from the entries,
    a dict is written as given, None writes none (an older tool's archive)."""
    if manifest == "auto":
        manifest = manifest_for(entries, **manifest_args)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2026, 12, 16, 16, 17, 24)), data, zipfile.ZIP_DEFLATED)
        if manifest is not None:
            z.writestr("manifest.json", json.dumps(manifest, indent=1).encode())
    return path


def run_intake(*args, env=None, cwd=None, timeout=600):
    """Runs the intake tool; returns the finished process (text stdout and stderr)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(["/usr/bin/python3", INTAKE, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=full_env, cwd=cwd, timeout=timeout, check=False)


def openssl(*args, cwd=None):
    done = subprocess.run(["openssl", *args], capture_output=True, cwd=cwd, stdin=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), done.stderr.decode()))


def make_identity(folder, name, passphrase=None):
    """A throw-away RSA 2048 key and self-signed certificate: (key path, certificate path)."""
    key = os.path.join(folder, name + ".pem")
    cert = os.path.join(folder, name + ".crt")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-subj", "/CN=intake test %s" % name, "-days", "2")
    if passphrase:
        openssl("pkey", "-in", key, "-out", key + ".enc", "-aes256", "-passout", "pass:" + passphrase)
        os.replace(key + ".enc", key)
    return key, cert


def seal(zip_path, out_path, certs, stream=False):
    """Seals a zip as the tool does: CMS EnvelopedData, AES-256-CBC, one recipient per certificate."""
    args = ["cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", zip_path, "-out", out_path]
    if stream:
        args.append("-stream")
    for cert in certs:
        args += ["-recip", cert]
    openssl(*args)
    return out_path


def plant_non_regular(folder, outside):
    """Things named like archives in an upload folder that are not regular files in it: links to an
    archive outside (outside, a folder holding one), a FIFO (opening it would wait for a writer),
    a device that never ends. {name: the reason the intake gives}."""
    os.symlink(os.path.join(outside, os.listdir(outside)[0]), os.path.join(folder, "link.zip"))
    os.symlink(outside, os.path.join(folder, "linked-folder"))
    os.mkfifo(os.path.join(folder, "fifo.zip"))
    os.mknod(os.path.join(folder, "zero.zip"), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    os.makedirs(os.path.join(folder, "folder.zip"))
    return {"link.zip": "a symbolic link, not a regular file (links are not followed)",
            "fifo.zip": "a FIFO, not a regular file",
            "zero.zip": "a device, not a regular file"}
