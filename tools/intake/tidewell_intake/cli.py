"""Command line of tidewell-intake: show, verify, extract, index, search, query, clickhouse-schema.

Exit codes: 0 done; 1 the archive failed verification, was refused or could not be read;
2 wrong usage.
"""
import argparse
import json
import sys

from . import archive as archive_mod
from . import extract as extract_mod
from . import keys, report, runinfo, verify as verify_mod
from .errors import IntakeError


def _key(args):
    if not args.key:
        return None
    return keys.load_key(args.key, keys.passphrase_from(args.key_pass_env, args.key))


def _add_key_options(p):
    p.add_argument("--key", metavar="KEY.pem", help="private key that opens sealed archives (.p7m); its "
                   "certificate may be in the same file or beside it (KEY.crt, KEY.cer, KEY.cert.pem)")
    p.add_argument("--key-pass-env", metavar="VAR",
                   help="environment variable holding the key's passphrase (else a prompt on a terminal)")


def run_info(opened, verification):
    if verification.manifest is not None:
        return runinfo.from_manifest(verification.manifest)
    infos = opened.zip.infolist()
    generated = next((i for i in infos if i.filename == runinfo.GENERATED_BY), None)
    data = archive_mod.read_small(opened.zip, generated, 4096) if generated else None
    return runinfo.from_entries(opened.name, data, infos)


def read_generated_by(z, info):
    try:
        return archive_mod.read_small(z, info, 4096)
    except archive_mod.ENTRY_ERRORS:
        return None


def cmd_show(args, out):
    with archive_mod.open_archive(args.archive, _key(args)) as opened:
        verification = verify_mod.verify(opened.zip)
        run = run_info(opened, verification)
        if args.json:
            json.dump(report.as_dict(opened, run, verification), out, indent=2)
            out.write("\n")
        else:
            out.write("\n".join(report.as_text(opened, run, verification)) + "\n")
    return 0


def cmd_verify(args, out):
    with archive_mod.open_archive(args.archive, _key(args)) as opened:
        verification = verify_mod.verify(opened.zip)
    out.write("%s: %s\n" % (args.archive, verification.summary()))
    for problem in verification.problems:
        out.write("  %s\n" % problem)
    return 0 if verification.ok else 1


def cmd_extract(args, out):
    with archive_mod.open_archive(args.archive, _key(args)) as opened:
        verification = verify_mod.verify(opened.zip)
        if not verification.ok:
            out.write("%s: %s\n" % (args.archive, verification.summary()))
            for problem in verification.problems:
                out.write("  %s\n" % problem)
            out.write("Nothing extracted.\n")
            return 1
        targets, problems = extract_mod.plan(opened.zip.infolist(), args.dest, args.force)
        if problems:
            out.write("%s: refused, nothing extracted:\n" % args.archive)
            for problem in problems:
                out.write("  %s\n" % problem)
            return 1
        digests = {c.name: c.sha256 for c in verification.entries}
        written = extract_mod.write(opened.zip, targets, digests)
    out.write("%s: %s\n" % (args.archive, verification.summary()))
    out.write("Extracted %d files into %s\n" % (written, args.dest))
    return 0


def parser():
    p = argparse.ArgumentParser(prog="tidewell-intake",
                                description="Open, verify, extract, index and search Tidewell result archives.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser("show", help="the run, its steps and the verification of one archive")
    s.add_argument("archive", metavar="ARCHIVE")
    _add_key_options(s)
    s.add_argument("--json", action="store_true", help="print JSON")
    s.set_defaults(func=cmd_show)

    s = sub.add_parser("verify", help="check every entry (exit 0 only when all are good)")
    s.add_argument("archive", metavar="ARCHIVE")
    _add_key_options(s)
    s.set_defaults(func=cmd_verify)

    s = sub.add_parser("extract", help="verify, then write the entries under DEST")
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("dest", metavar="DEST")
    _add_key_options(s)
    s.add_argument("--force", action="store_true", help="overwrite existing files")
    s.set_defaults(func=cmd_extract)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    out = sys.stdout
    try:
        return args.func(args, out)
    except IntakeError as e:
        out.flush()
        sys.stderr.write("tidewell-intake: %s\n" % e)
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("tidewell-intake: interrupted\n")
        return 130
