"""The packed tool drops its appended 7z payload into the work folder and extracts it; the
packer builds that tool and refuses bad input."""
import os
import random
import re
import shutil
import subprocess
import unittest

from harness import BIN_DIR, SOURCE_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell, win_path

STANDIN = os.path.join(BIN_DIR, "PluginStandIn.exe")

PACKER = os.path.join(SOURCE_DIR, "tools", "packer", "tidewell-pack")
MARKER = b"quill varen support tools"
MINIMAL_CONFIG = b"<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/></Config>\n"
INIT_FAILED = 0x80010000
WORK = "QuillVaren WrenfieldSafeguard"
EXTRACT_ERROR = ("unzipSfxPayload Extract7z(QuillVaren WrenfieldSafeguard\\Real.7z \xa1\xf7 "
                 "QuillVaren WrenfieldSafeguard) Error=")
# Files the run itself adds to the work folder.
RUN_FILES = {"Tidewell.log", "Output", "___GeneratedbyWREN___", "manifest.json"}


def pack(payload, output, *extra, stub=TIDEWELL_EXE):
    return subprocess.run(["/usr/bin/python3", PACKER, "--stub", stub, "--payload", payload,
                           "--output", output, *extra],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_payload(root):
    """A payload like the shipped one: config, an executable, a solid run of text and data,
    nested and empty folders, an empty file and non-ASCII names."""
    rng = random.Random(7)
    write(os.path.join(root, "WREN.xml"), MINIMAL_CONFIG)
    with open(os.path.join(BIN_DIR, "RunExit.exe"), "rb") as f:
        write(os.path.join(root, "FW_WREN", "plugin", "scanner.exe"), f.read())
    words = [b"scan", b"update", b"quarantine", b"error", b"ok", b"signature", b"0x80040000"]
    log = b"".join(b"%06d %s %s\r\n" % (i, rng.choice(words), rng.choice(words)) for i in range(20000))
    write(os.path.join(root, "FW_WREN", "plugin", "deep", "er", "scan.log"), log)
    write(os.path.join(root, "FW_WREN", "data.bin"), rng.randbytes(70000) * 2)
    write(os.path.join(root, "internal", "empty.txt"), b"")
    write(os.path.join(root, "internal", "na\u00efve \u2603 \u00fcber.txt"), "\u00e9t\u00e9\n".encode("utf-8"))
    for i in range(30):
        write(os.path.join(root, "internal", "small", "f%02d.ini" % i), b"[s]\nkey=%d\n" % i)
    os.makedirs(os.path.join(root, "Updater", "empty"))
    readonly = os.path.join(root, "Updater", "readonly.cfg")
    write(readonly, b"[locked]\n")
    os.chmod(readonly, 0o444)


def tree(root, skip_top=()):
    """{relative path: bytes, or None for a folder} below root."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in skip_top]
            files = [f for f in files if f not in skip_top]
        for d in dirs:
            found[os.path.normpath(os.path.join(rel_folder, d))] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.normpath(os.path.join(rel_folder, name))] = f.read()
    return found


def split_tool(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(MARKER)
    return data[:at], data[at + len(MARKER):]


def assemble(path, stub, archive, marker_at=None):
    """Writes stub, zero padding up to marker_at, the marker and the archive."""
    pad = b"" if marker_at is None else b"\0" * (marker_at - len(stub))
    write(path, stub + pad + MARKER + archive)


def archive_methods(archive_path):
    listing = subprocess.run(["7zz", "l", "-slt", archive_path], capture_output=True, text=True,
                             check=True).stdout
    return {line.split(" = ", 1)[1] for line in listing.splitlines() if line.startswith("Method = ")}


class PayloadTestCase(TidewellTestCase):
    def packed_tool(self, *extra):
        payload = os.path.join(self.scratch, "payload")
        if not os.path.isdir(payload):
            make_payload(payload)
        tool = os.path.join(self.scratch, "tool-%s.exe" % "-".join(extra or ("default",)))
        result = pack(payload, tool, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return payload, tool

    def run_in(self, name, tool):
        cwd = os.path.join(self.scratch, name)
        os.makedirs(cwd)
        return cwd, run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)

    def assert_extracted(self, payload, cwd, result):
        self.assertNotEqual(result.exit_code, INIT_FAILED, result)
        self.assertNotIn("Initialization failed.", result.output)
        self.assertIn("Preparing components...\n", result.output)
        work = os.path.join(cwd, WORK)
        self.assertFalse(os.path.exists(os.path.join(work, "Real.7z")))
        self.assertEqual(tree(work, skip_top=RUN_FILES), tree(payload))
        # Stored attributes are applied: Wine shows a read-only file without write bits.
        self.assertEqual(os.stat(os.path.join(work, "Updater", "readonly.cfg")).st_mode & 0o222, 0)
        self.assertNotEqual(os.stat(os.path.join(work, "WREN.xml")).st_mode & 0o200, 0)

    def assert_init_failed(self, cwd, result, log_pattern, reason=None):
        """reason: the start of the line under "Initialization failed." that says why."""
        self.assertEqual(result.exit_code, INIT_FAILED, result)
        self.assertIn("Initialization failed.\n", result.output)
        if reason is not None:
            self.assertIn("Initialization failed.\n" + reason, result.output)
        log = self.read_log(cwd)
        self.assertRegex(log, log_pattern)
        self.assertIn("Wrapper initialize failed", log)
        return log


class ExtractionTest(PayloadTestCase):
    def test_each_coder_extracts_the_payload_byte_for_byte(self):
        for coder, expected_methods in (("LZMA2", ("LZMA2", "BCJ2")), ("LZMA", ("LZMA:", "BCJ2"))):
            with self.subTest(coder=coder):
                payload, tool = self.packed_tool("--coder", coder)
                archive = os.path.join(self.scratch, "payload-%s.7z" % coder)
                write(archive, split_tool(tool)[1])
                methods = " ".join(archive_methods(archive))
                for method in expected_methods:
                    self.assertIn(method, methods)
                if coder == "LZMA":
                    self.assertNotIn("LZMA2", methods)

                cwd, result = self.run_in("run-" + coder, tool)
                self.assert_extracted(payload, cwd, result)

    def test_marker_straddling_two_reads_is_found(self):
        payload, tool = self.packed_tool()
        stub, archive = split_tool(tool)
        # Reads end at 4096, 8168, 12240, ... (4096 - 24 bytes each after the first).
        k = -(-(len(stub) + 12 - 4096) // 4072)
        marker_at = 4096 + k * 4072 - 12
        straddling = os.path.join(self.scratch, "straddling.exe")
        assemble(straddling, stub, archive, marker_at)
        cwd, result = self.run_in("run", straddling)
        self.assert_extracted(payload, cwd, result)

    def test_a_rerun_replaces_what_an_earlier_run_left(self):
        payload, tool = self.packed_tool()
        cwd, first = self.run_in("run", tool)
        self.assert_extracted(payload, cwd, first)
        # The read-only file of the first run must not block the second.
        write(os.path.join(cwd, WORK, "leftover", "old.txt"), b"old")
        write(os.path.join(cwd, WORK, "WREN.xml"), b"<stale/>")
        second = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
        self.assert_extracted(payload, cwd, second)


class ExtractionFailureTest(PayloadTestCase):
    def test_bad_payloads_end_the_run_as_initialization_failure(self):
        payload, tool = self.packed_tool()
        stub, archive = split_tool(tool)
        corrupted = bytearray(archive)
        for i in range(200, 260):  # inside the first packed stream, well before the header
            corrupted[i] ^= 0x5A
        no_payload = "No payload found in %s: this copy of the tool carries nothing to run.\n"
        damaged = "The payload is damaged ("
        cases = (
            ("no-marker", stub, None, None, "Cannot find sfx signature", no_payload),
            ("past-16MiB", stub, archive, (16 << 20) + 4096, "Cannot find sfx signature", no_payload),
            ("truncated", stub, archive[:len(archive) // 2], None, re.escape(EXTRACT_ERROR) + r"6\[",
             damaged + "7z error 6): the tool's file was cut short or changed; use a fresh copy.\n"),
            ("corrupted", stub, bytes(corrupted), None, re.escape(EXTRACT_ERROR) + r"(1|3)\[", damaged),
        )
        for name, stub_part, archive_part, marker_at, log_pattern, reason in cases:
            with self.subTest(case=name):
                bad = os.path.join(self.scratch, name + ".exe")
                if archive_part is None:
                    write(bad, stub_part)
                else:
                    assemble(bad, stub_part, archive_part, marker_at)
                cwd, result = self.run_in(name, bad)
                self.assert_init_failed(cwd, result, log_pattern, reason.replace("%s", win_path(bad)))
                work = os.path.join(cwd, WORK)
                self.assertNotIn("WREN.xml", os.listdir(work))
                # Whatever was copied out stays for inspection.
                self.assertTrue(os.path.exists(os.path.join(work, "Real.7z")))

    def hostile_tool(self, case, entries):
        """A tool whose archive holds WREN.xml and then entries, in that order: names given
        as they are (7zz a -si), ("folder", NAME) for a folder entry, ("rename", OLD, NEW)."""
        stub, _ = split_tool(self.packed_tool()[1])
        os.makedirs(case)
        archive = os.path.join(case, "hostile.7z")
        write(os.path.join(case, "WREN.xml"), MINIMAL_CONFIG)
        subprocess.run(["7zz", "a", archive, "WREN.xml"], cwd=case, capture_output=True, check=True)
        for entry in entries:
            if isinstance(entry, str):
                command, data = ["7zz", "a", "-si" + entry, archive], b"payload bytes\n"
            elif entry[0] == "folder":
                os.makedirs(os.path.join(case, entry[1]))
                command, data = ["7zz", "a", archive, entry[1]], None
            else:
                command, data = ["7zz", "rn", archive, entry[1], entry[2]], None
            subprocess.run(command, cwd=case, input=data, capture_output=True, check=True,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        tool = os.path.join(case, "hostile.exe")
        with open(archive, "rb") as f:
            assemble(tool, stub, f.read())
        return tool

    def assert_refused_before_writing(self, cwd, result, log_pattern, reason="The payload holds "):
        self.assert_init_failed(cwd, result, log_pattern, reason)
        self.assertIn(EXTRACT_ERROR + "20", self.read_log(cwd))
        self.assertEqual(set(os.listdir(cwd)), {WORK})
        self.assertEqual(set(os.listdir(os.path.join(cwd, WORK))), {"Tidewell.log", "Real.7z"})

    def test_hostile_entry_names_write_nothing_outside_the_work_folder(self):
        prefix_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        for index, hostile in enumerate(("../x", "C:\\x", "\\\\server\\share\\x")):
            with self.subTest(name=hostile):
                case = os.path.join(self.scratch, "hostile-%d" % index)
                tool = self.hostile_tool(case, [hostile])
                cwd = os.path.join(case, "run")
                os.makedirs(cwd)
                outside_before = tree(case, skip_top=("run",))
                c_before = set(os.listdir(prefix_c))

                result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
                self.assert_refused_before_writing(cwd, result, "unsafe name \"" + re.escape(hostile) + "\"",
                                                   'The payload holds a name Windows refuses: "%s" (' % hostile)
                self.assertEqual(tree(case, skip_top=("run",)), outside_before)
                self.assertEqual(set(os.listdir(prefix_c)), c_before)

    def test_every_unsafe_name_is_logged_before_the_archive_is_refused(self):
        case = os.path.join(self.scratch, "many-bad")
        tool = self.hostile_tool(case, ["a/ok.txt", "b?.txt", "c/COM\u00b2", "d\te", "f/g.", "h/ok.txt"])
        cwd = os.path.join(case, "run")
        os.makedirs(cwd)
        result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
        self.assert_refused_before_writing(cwd, result, "unsafe name")
        unsafe = re.findall(r'Extract7z: entry \d+ has an unsafe name "([^"]*)" \(([^)]*)\)', self.read_log(cwd))
        self.assertEqual(unsafe, [("b?.txt", 'a character Windows does not allow in a name: "?"'),
                                  ("c/COM\\u00b2", "a device name"),
                                  ("d\\x09e", r"a character Windows does not allow in a name: \x09"),
                                  ("f/g.", "a trailing dot or space, which Windows drops")])

    def test_names_windows_would_change_or_open_as_one_file_refuse_the_payload(self):
        """Written as they stand, these reach a device, a stream, or a file that another entry
        also writes; the whole payload is refused before anything is written."""
        def unsafe(name, why):
            return r'entry \d+ has an unsafe name "%s" \(%s' % (re.escape(name), why)

        def clash(name, earlier):
            return (r'entry \d+ "%s" and entry \d+ "%s" are one file to Windows'
                    % (re.escape(name), re.escape(earlier)))

        # The console's line for the first two, as the person at the machine reads it.
        reasons = {
            "device in a folder": 'The payload holds a name Windows refuses: "FW_WREN/nul.txt" (a device name).\n',
            "letter case": 'The payload holds names Windows takes for one file: "d/A.TXT" and "d/a.txt".\n',
        }
        cases = (
            ("device in a folder", ["FW_WREN/nul.txt"], unsafe("FW_WREN/nul.txt", "a device name")),
            ("device at the top", ["COM1.log"], unsafe("COM1.log", "a device name")),
            ("device as a folder", ["d/Con/x.txt"], unsafe("d/Con/x.txt", "a device name")),
            ("stream", ["FW_WREN/a.txt:hidden"], unsafe("FW_WREN/a.txt:hidden", "a colon")),
            ("data stream", ["FW_WREN/b::$DATA"], unsafe("FW_WREN/b::$DATA", "a colon")),
            ("trailing dot", ["d/a.txt", "d/a.txt."], unsafe("d/a.txt.", "a trailing dot")),
            ("trailing space in a folder", ["d /x"], unsafe("d /x", "a trailing dot or space")),
            ("letter case", ["d/a.txt", "d/A.TXT"], clash("d/A.TXT", "d/a.txt")),
            ("one name twice", ["d/a.txt", "d/b.txt", ("rename", "d/b.txt", "d/a.txt")],
             clash("d/a.txt", "d/a.txt")),
            ("folder and file", [("folder", "A"), "a"], clash("a", "A")),
            ("folders in two cases", ["Logs/x.log", "LOGS/y.log"], clash("LOGS/y.log", "Logs/x.log")),
            # Windows refuses these characters in any name; Wine would write some of them.
            *(("character %s" % c, ["d/a%sb.txt" % c],
               unsafe("d/a%sb.txt" % c, 'a character Windows does not allow in a name: "%s"' % re.escape(c)))
              for c in '?<>|"*'),
            ("a tab", ["d/a\tb.txt"], unsafe("d/a\\x09b.txt", r"a character Windows does not allow in a name: \\x09")),
            ("a control character in a folder", ["d\x01/x.txt"], unsafe("d\\x01/x.txt", "a character Windows")),
            # The superscript digits one to three make device names too, as do the console's names.
            ("superscript device", ["FW_WREN/COM\u00b9.txt"], unsafe("FW_WREN/COM\\u00b9.txt", "a device name")),
            ("superscript device as a folder", ["lpt\u00b3/x.txt"], unsafe("lpt\\u00b3/x.txt", "a device name")),
            ("console input", ["d/CONIN$"], unsafe("d/CONIN$", "a device name")),
            ("console output", ["conout$.log"], unsafe("conout$.log", "a device name")),
        )
        for index, (what, entries, log_pattern) in enumerate(cases):
            with self.subTest(case=what):
                case = os.path.join(self.scratch, "case-%d" % index)
                tool = self.hostile_tool(case, entries)
                cwd = os.path.join(case, "run")
                os.makedirs(cwd)
                result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
                self.assert_refused_before_writing(cwd, result, log_pattern,
                                                   reasons.get(what, "The payload holds "))


class BrokenConfigTest(PayloadTestCase):
    def test_payload_whose_config_is_not_well_formed_ends_as_initialization_failure(self):
        """The packer refuses these files, so the archive is appended by hand; the tool must
        refuse them as well, before anything is read from them."""
        with open(TIDEWELL_EXE, "rb") as f:
            stub = f.read()
        cases = (
            ("mismatched end tag", b"<Config><Root>Elsewhere</Rot><Plugins/></Config>\n", "0x7["),
            ("content after the root", MINIMAL_CONFIG.rstrip() + b"<Other/>\n", "0x9["),
        )
        for name, config, expat_error in cases:
            with self.subTest(case=name):
                case = os.path.join(self.scratch, name.replace(" ", "-"))
                write(os.path.join(case, "payload", "WREN.xml"), config)
                refused = pack(os.path.join(case, "payload"), os.path.join(case, "packed.exe"))
                self.assertEqual(refused.returncode, 1, refused)
                self.assertIn("not well-formed XML", refused.stderr)

                archive = os.path.join(case, "payload.7z")
                subprocess.run(["7zz", "a", archive, "WREN.xml"], cwd=os.path.join(case, "payload"),
                               capture_output=True, check=True)
                tool = os.path.join(case, "tool.exe")
                with open(archive, "rb") as f:
                    assemble(tool, stub, f.read())
                cwd = os.path.join(case, "run")
                os.makedirs(cwd)
                result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
                log = self.assert_init_failed(
                    cwd, result, r"\[\*\] WrapperConfig::LoadConfig\(\) failed\[",
                    "The run configuration %s cannot be read: it is not well-formed XML"
                    % win_path(os.path.join(cwd, WORK, "WREN.xml")))
                self.assertIn("XmlParser::Read() Error: " + expat_error, log)
                # Nothing was taken from the file: no folder named by it, no output folder.
                self.assertEqual(sorted(os.listdir(cwd)), [WORK])
                self.assertFalse(os.path.exists(os.path.join(cwd, WORK, "Output")))

    def test_a_document_type_in_the_config_is_refused_before_any_value_is_used(self):
        """The packer's Expat expands a declared entity, the tool's reader would not: with
        <Root>&r;</Root> the plan said one thing and the tool ran a program planted under a folder
        called "&r;". Both refuse any document type; here the archive is appended by hand."""
        with open(TIDEWELL_EXE, "rb") as f:
            stub = f.read()
        with open(STANDIN, "rb") as f:
            standin = f.read()
        record = os.path.join(self.scratch, "record.txt")
        body = ('<Config><Root>%s</Root><Plugins><Plugin name="Tool" enable="true" order="1">'
                '<Execute path="Tools" options="--record=%s">RunMe.exe</Execute></Plugin></Plugins></Config>\n')
        cases = (
            ("internal subset with an entity used in Root", 2,
             '<?xml version="1.0"?>\n<!DOCTYPE Config [<!ENTITY r "QuillVaren WrenfieldSafeguard">]>\n' +
             body % ("&r;", win_path(record))),
            ("external entity", 1,
             '<!DOCTYPE Config [<!ENTITY x SYSTEM "file:///etc/hostname">]>\n' + body % ("&x;", win_path(record))),
            ("external document type", 3,
             '<?xml version="1.0"?>\n<!-- ours -->\n<!DOCTYPE Config SYSTEM "http://127.0.0.1:9/wren.dtd">\n' +
             body % (WORK, win_path(record))),
        )
        for what, line, config in cases:
            with self.subTest(case=what):
                case = os.path.join(self.scratch, what.replace(" ", "-"))
                write(os.path.join(case, "payload", "WREN.xml"), config.encode("ascii"))
                write(os.path.join(case, "payload", "Tools", "RunMe.exe"), standin)
                refused = pack(os.path.join(case, "payload"), os.path.join(case, "packed.exe"))
                self.assertEqual(refused.returncode, 1, refused)
                self.assertIn("document type declaration", refused.stderr)

                archive = os.path.join(case, "payload.7z")
                subprocess.run(["7zz", "a", archive, "WREN.xml", "Tools"], cwd=os.path.join(case, "payload"),
                               capture_output=True, check=True)
                tool = os.path.join(case, "tool.exe")
                with open(archive, "rb") as f:
                    assemble(tool, stub, f.read())
                cwd = os.path.join(case, "run")
                # What the tool ran when it took "&r;" as a folder name: a program planted there.
                planted = os.path.join(cwd, "&r;", "Tools", "RunMe.exe")
                write(planted, standin)
                result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
                config_path = win_path(os.path.join(cwd, WORK, "WREN.xml"))
                self.assertEqual(result.exit_code, INIT_FAILED, result)
                self.assertIn("Initialization failed.\nThe run configuration %s declares a document type (<!DOCTYPE> "
                              "at line %d), which WREN.xml never has: nothing of it was used.\n" % (config_path, line),
                              result.output)
                self.assertIn("Result 0x80010000: initialization failed\n", result.output)
                log = self.read_log(cwd)
                self.assertIn("declares a document type at line %d" % line, log)
                # Nothing ran and nothing was made outside the work folder or from the file.
                self.assertFalse(os.path.exists(record))
                self.assertEqual(sorted(os.listdir(cwd)), ["&r;", WORK])
                self.assertEqual(os.listdir(os.path.join(cwd, "&r;")), ["Tools"])
                self.assertFalse(os.path.exists(os.path.join(cwd, WORK, "Output")))


def archive_entries(archive_path):
    """[(path, is_folder)] of a 7z archive, in archive order."""
    listing = subprocess.run(["7zz", "l", "-slt", archive_path], capture_output=True, text=True,
                             check=True).stdout
    entries = []
    for record in listing.split("----------\n", 1)[1].split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in record.splitlines() if " = " in line)
        if "Path" in fields:
            entries.append((fields["Path"], fields.get("Attributes", "").startswith("D")))
    return entries


def make_7z(payload, archive, *options):
    """A 7z archive of the payload folder's contents, LZMA2 with compressed headers."""
    subprocess.run(["7zz", "a", "-t7z", "-mhc=on", "-m0=LZMA2", "-mf=off", *options, archive, "."],
                   cwd=payload, capture_output=True, check=True)


class ManyFilesTest(PayloadTestCase):
    """Several thousand small files: the writers share them while their blocks decode."""

    def make_small_files(self, root, count, folders):
        rng = random.Random(count)
        write(os.path.join(root, "WREN.xml"), MINIMAL_CONFIG)
        words = [b"scan", b"clean", b"quarantine", b"0x80040000", b"HKLM\\Software", b"\r\n"]
        names = []
        for i in range(count):
            name = os.path.join("FW_WREN", "db%d" % (i % folders), "item%04d.dat" % i)
            kind = i % 7
            if kind == 0:
                body = b""
            elif kind == 1:
                body = rng.randbytes(rng.randint(1, 5000))
            else:
                body = b" ".join(rng.choice(words) for _ in range(rng.randint(1, 400)))
            write(os.path.join(root, name), body)
            names.append(name)
        return names

    def tool_for(self, archive):
        with open(TIDEWELL_EXE, "rb") as stub, open(archive, "rb") as data:
            tool = archive[:-3] + ".exe"
            assemble(tool, stub.read(), data.read())
        return tool

    def assert_all_present_are_whole(self, payload, work):
        for rel, data in tree(work, skip_top=RUN_FILES | {"Real.7z"}).items():
            if data is not None:
                with open(os.path.join(payload, rel), "rb") as f:
                    self.assertEqual(data, f.read(), rel)

    def test_thousands_of_small_files_in_several_blocks_extract_byte_for_byte(self):
        payload = os.path.join(self.scratch, "payload")
        self.make_small_files(payload, 3000, 4)
        archive = os.path.join(self.scratch, "many.7z")
        # A new solid block every 1000 files (about 1.4 MB each); a dictionary far smaller than
        # a block, so the pages of a block that every file has taken are given back while it
        # decodes, and the next block starts before the last files of the one before are written.
        make_7z(payload, archive, "-ms=1000f", "-md=64k")
        listing = subprocess.run(["7zz", "l", "-slt", archive], capture_output=True, text=True,
                                 check=True).stdout
        self.assertGreaterEqual(int(re.search(r"^Blocks = (\d+)", listing, re.M).group(1)), 3)

        cwd, result = self.run_in("run", self.tool_for(archive))
        self.assertNotEqual(result.exit_code, INIT_FAILED, result)
        work = os.path.join(cwd, WORK)
        self.assertFalse(os.path.exists(os.path.join(work, "Real.7z")))
        self.assertEqual(tree(work, skip_top=RUN_FILES), tree(payload))

    def test_a_corrupt_byte_mid_block_fails_its_entry_on_the_crc_check(self):
        payload = os.path.join(self.scratch, "payload")
        self.make_small_files(payload, 600, 3)
        # Random bytes are stored as they are inside the LZMA2 stream: one flipped byte there
        # decodes without complaint and only the file's CRC can tell.
        noise = random.Random(5).randbytes(65536)
        write(os.path.join(payload, "FW_WREN", "db1", "item0300.dat"), noise)
        archive = os.path.join(self.scratch, "corrupt.7z")
        make_7z(payload, archive, "-ms=on")
        order = [path for path, is_folder in archive_entries(archive) if not is_folder]
        corrupt = "FW_WREN/db1/item0300.dat"
        at = order.index(corrupt)
        self.assertGreater(at, 100)
        self.assertGreater(len(order) - at, 100)
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        spot = data.find(noise[30000:30064])
        self.assertGreater(spot, 0)
        data[spot + 10] ^= 0x01
        write(archive, bytes(data))

        cwd, result = self.run_in("run", self.tool_for(archive))
        log = self.assert_init_failed(cwd, result, re.escape(EXTRACT_ERROR) + r"3\[",
                                      'The payload is damaged ("%s" fails its CRC check)' % corrupt)
        self.assertRegex(log, re.escape(corrupt) + " fails its CRC check")
        work = os.path.join(cwd, WORK)
        written = [p for p in order if os.path.exists(os.path.join(work, p))]
        self.assertNotIn(corrupt, written)
        # Everything before it in the archive is written and every file written is whole. How
        # many later files the other writer finished before it saw the failure depends on
        # timing; that the failure stopped the rest does not.
        self.assertEqual(written[:at], order[:at])
        self.assertLess(len(written), len(order) - 1)
        self.assert_all_present_are_whole(payload, work)

    def test_a_path_past_the_win32_limit_stops_the_run_with_code_11_as_on_windows(self):
        """The tool is not long-path aware: on Windows a whole path of 260 characters or more
        cannot be created, opened or wiped. A file created inside its folder's open handle would
        escape that limit, so the tool refuses it as the whole path would (code 11, error 3).
        One archive, run in two folders whose names differ by one character."""
        payload = os.path.join(self.scratch, "payload")
        self.make_small_files(payload, 2000, 4)
        archive = os.path.join(self.scratch, "deep.7z")
        make_7z(payload, archive, "-ms=on")
        order = [path for path, is_folder in archive_entries(archive) if not is_folder]
        moved = order[len(order) // 2]
        with open(os.path.join(payload, moved), "rb") as f:
            moved_bytes = f.read()

        fits_cwd = os.path.join(self.scratch, "r" * 40)
        long_cwd = fits_cwd + "r"
        # The whole path: the run folder, the work folder, then the entry's own name.
        base = len(win_path(fits_cwd)) + 1 + len(WORK) + 1
        leaf = "q" * 36 + ".dat"
        folder_chars = 259 - base - len("FW_WREN/") - 1 - len(leaf)
        if folder_chars < 1:
            self.skipTest("the scratch folder's path is too long for this test")
        deep = "FW_WREN/" + "p" * folder_chars + "/" + leaf
        # The deep file's folder stays within what CreateDirectoryW takes on Windows (248).
        self.assertLess(base + 1 + len(deep) - len(leaf) - 1, 248)
        subprocess.run(["7zz", "rn", archive, moved, deep], capture_output=True, check=True)
        order[order.index(moved)] = deep
        tool = self.tool_for(archive)

        os.makedirs(fits_cwd)
        fits = run_tidewell(["-DIRECTCLOSE"], cwd=fits_cwd, exe=tool)
        self.assertNotEqual(fits.exit_code, INIT_FAILED, fits)
        work = os.path.join(fits_cwd, WORK)
        self.assertEqual(len(win_path(os.path.join(work, deep))), 259)
        with open(os.path.join(work, deep), "rb") as f:
            self.assertEqual(f.read(), moved_bytes)
        self.assertEqual([p for p in order if os.path.isfile(os.path.join(work, p))], order)

        os.makedirs(long_cwd)
        too_long = run_tidewell(["-DIRECTCLOSE"], cwd=long_cwd, exe=tool)
        log = self.assert_init_failed(long_cwd, too_long, re.escape(EXTRACT_ERROR) + r"11\[")
        self.assertRegex(log, r"cannot create [^\n]*" + re.escape(deep) + r" \(3\)")
        work = os.path.join(long_cwd, WORK)
        self.assertEqual(len(win_path(os.path.join(work, deep))), 260)
        self.assertFalse(os.path.exists(os.path.join(work, deep)))
        self.assertTrue(os.path.isdir(os.path.dirname(os.path.join(work, deep))))
        # As extracting entry after entry: everything before it, every file whole, and the
        # failure stopped the rest (how many later files the other writer finished first
        # depends on timing).
        at = order.index(deep)
        written = [p for p in order if os.path.isfile(os.path.join(work, p))]
        self.assertEqual(written[:at], order[:at])
        self.assertLess(len(written), len(order) - 1)
        self.assert_all_present_are_whole(payload, work)


class NoRoomTest(PayloadTestCase):
    """A disk without room for the payload, played by a small tmpfs mounted for the test."""

    def small_disk(self, name, size):
        folder = os.path.join(self.scratch, name)
        os.makedirs(folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False, capture_output=True)
        return folder

    def test_a_full_disk_is_named_as_no_room(self):
        payload = os.path.join(self.scratch, "payload")
        write(os.path.join(payload, "WREN.xml"), MINIMAL_CONFIG)
        write(os.path.join(payload, "FW_WREN", "noise.bin"), random.Random(3).randbytes(3 << 20))
        archive = os.path.join(self.scratch, "big.7z")
        make_7z(payload, archive, "-ms=on")
        tool = ManyFilesTest.tool_for(self, archive)
        # Too small for the copy of the payload; big enough for the copy but not its files.
        for size, full_file in (("1m", os.path.join(WORK, "Real.7z")),
                                ("5m", os.path.join(WORK, "FW_WREN", "noise.bin"))):
            with self.subTest(size=size):
                cwd = self.small_disk("disk-" + size, size)
                result = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=tool)
                self.assertEqual(result.exit_code, INIT_FAILED, result)
                self.assertIn("Initialization failed.\nNo room on the disk for %s (system error 112).\n"
                              % win_path(os.path.join(cwd, full_file)), result.output)


class PackerTest(TidewellTestCase):
    def setUp(self):
        super().setUp()
        self.payload = os.path.join(self.scratch, "payload")
        make_payload(self.payload)
        self.output = os.path.join(self.scratch, "tool.exe")

    def test_reports_what_it_packed(self):
        result = pack(self.payload, self.output)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("37 files (1 executables), 8 folders", result.stdout)
        self.assertIn("solid +, 2 block(s), headers compressed", result.stdout)
        self.assertRegex(result.stdout, r"block \d: 1 files, \d+ bytes unpacked, BCJ2 LZMA2")
        # What a run takes on the customer's disk: the files, and the copy of all behind the marker.
        files = int(re.search(r"payload  .* (\d+) bytes\n", result.stdout).group(1))
        copied = os.path.getsize(self.output) - os.path.getsize(TIDEWELL_EXE) - len(MARKER)
        self.assertIn("disk     a run takes at least %.1f MB beside the tool: %.1f MB of files and, while they are "
                      "extracted, %.1f MB for a copy of the archive" % ((files + copied) / 1e6, files / 1e6, copied / 1e6),
                      result.stdout)
        stub, archive = split_tool(self.output)
        with open(TIDEWELL_EXE, "rb") as f:
            self.assertEqual(stub, f.read())
        self.assertTrue(archive.startswith(b"7z\xbc\xaf\x27\x1c"))

    def test_refuses_bad_input_and_writes_nothing(self):
        broken = os.path.join(self.scratch, "broken")
        write(os.path.join(broken, "WREN.xml"), b"<Config><Root>x</Config>")
        bom = os.path.join(self.scratch, "bom")
        write(os.path.join(bom, "WREN.xml"), b"\xef\xbb\xbf" + MINIMAL_CONFIG)
        utf16 = os.path.join(self.scratch, "utf16")
        write(os.path.join(utf16, "WREN.xml"), b"\xff\xfe" + MINIMAL_CONFIG.decode("ascii").encode("utf-16-le"))
        unknown_encoding = os.path.join(self.scratch, "unknown-encoding")
        write(os.path.join(unknown_encoding, "WREN.xml"),
              b'<?xml version="1.0" encoding="windows-1252"?><Config/>')
        no_config = os.path.join(self.scratch, "no-config")
        write(os.path.join(no_config, "FW_WREN", "a.txt"), b"a")
        stub_copy = os.path.join(self.scratch, "Tidewell.exe")
        shutil.copy(TIDEWELL_EXE, stub_copy)
        already_packed = os.path.join(self.scratch, "packed.exe")
        self.assertEqual(pack(self.payload, already_packed).returncode, 0)
        linked = os.path.join(self.scratch, "linked")
        write(os.path.join(linked, "WREN.xml"), MINIMAL_CONFIG)
        os.symlink("/etc", os.path.join(linked, "etc"))
        limits = {}
        for limit in ("604801", "-1", "1.5", "soon", ""):
            limits[limit] = os.path.join(self.scratch, "limit" + limit)
            write(os.path.join(limits[limit], "WREN.xml"),
                  ('<Config><Plugins><Plugin name="Slow" enable="true" order="1"><Execute path="S" '
                   'timeLimit="%s">s.exe</Execute></Plugin></Plugins></Config>' % limit).encode("ascii"))

        cases = (
            ("missing folder", os.path.join(self.scratch, "nope"), self.output, TIDEWELL_EXE,
             "does not exist"),
            ("missing WREN.xml", no_config, self.output, TIDEWELL_EXE, "has no WREN.xml"),
            ("broken WREN.xml", broken, self.output, TIDEWELL_EXE, "not well-formed XML"),
            # Python's Expat would read it; the tool's Expat does not know the encoding.
            ("WREN.xml in an encoding the tool cannot read", unknown_encoding, self.output, TIDEWELL_EXE,
             "unknown encoding windows-1252"),
            ("output over the stub", self.payload, stub_copy, stub_copy, "would overwrite the stub"),
            ("stub already packed", self.payload, self.output, already_packed, "already holds"),
            ("UTF-16 WREN.xml", utf16, self.output, TIDEWELL_EXE, "is UTF-16"),
            # Expat reads past it; the tool's reader does not, and the run would fail to initialize.
            ("WREN.xml with a byte-order mark", bom, self.output, TIDEWELL_EXE, "begins with a UTF-8 byte-order mark"),
            ("output in a missing folder", self.payload, os.path.join(self.scratch, "no", "tool.exe"),
             TIDEWELL_EXE, "does not exist"),
            ("symbolic link", linked, self.output, TIDEWELL_EXE, "symbolic link: etc"),
            *(("timeLimit=%r" % limit, folder, self.output, TIDEWELL_EXE,
               'plug-in "Slow": timeLimit="%s" is not a whole number of seconds from 0 to 604800' % limit)
              for limit, folder in limits.items()),
        )
        for what, payload, output, stub, message in cases:
            with self.subTest(case=what):
                result = pack(payload, output, stub=stub)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("tidewell-pack: error:", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.output))
        with open(stub_copy, "rb") as a, open(TIDEWELL_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_refuses_names_windows_would_change_or_open_as_one_file(self):
        """Linux keeps these names apart or as written; Windows would not, and the tool would
        refuse the payload at every run."""
        cases = (
            ("device in a folder", ["FW_WREN/nul.txt"], '"FW_WREN/nul.txt" is a device name'),
            ("device at the top", ["COM1.log"], '"COM1.log" is a device name'),
            ("device as a folder", ["d/lpt9/x.txt"], '"d/lpt9" is a device name'),
            ("stream", ["FW_WREN/a.txt:hidden"], '"FW_WREN/a.txt:hidden" holds a colon'),
            ("trailing dot", ["d/a.txt", "d/a.txt."], '"d/a.txt." ends in a dot or space'),
            ("trailing space in a folder", ["d /x"], '"d " ends in a dot or space'),
            ("letter case", ["d/a.txt", "d/A.TXT"], '"d/A.TXT" and "d/a.txt" are one file to Windows'),
            ("non-ASCII letter case", ["\u00e4.txt", "\u00c4.txt"],
             '"\u00c4.txt" and "\u00e4.txt" are one file to Windows'),
            ("folder and file", ["A/x", "a"], '"A" and "a" are one file to Windows'),
            ("folders in two cases", ["Logs/x.log", "LOGS/y.log"], '"LOGS" and "Logs" are one file to Windows'),
            ("a config of another case", ["wren.xml"], '"WREN.xml" and "wren.xml" are one file to Windows'),
            *(("character %s" % c, ["d/a%sb.txt" % c], '"d/a%sb.txt" holds "%s", which Windows does not allow in a name'
               % (c, c)) for c in '?<>|"*'),
            ("a tab", ["d/a\tb.txt"], '"d/a\\x09b.txt" holds \\x09 (tab), which Windows does not allow in a name'),
            ("a control character in a folder", ["d/x\x01y/z.txt"], '"d/x\\x01y" holds \\x01, which Windows'),
            ("a line feed", ["a\nb"], '"a\\x0ab" holds \\x0a (line feed)'),
            *(("device %s" % name, ["d/" + name], '"d/%s" is a device name on Windows' % name)
              for name in ("COM\u00b9", "com\u00b2.log", "LPT\u00b3.txt", "lpt\u00b9", "CONIN$", "conout$.txt")),
            ("superscript device as a folder", ["COM\u00b3/x.txt"], '"COM\u00b3" is a device name on Windows'),
            # Started at a drive's root the tool extracts below C:\QuillVaren WrenfieldSafeguard\ (33
            # characters); Windows takes whole paths of 259 characters, folders of 247.
            ("a path no start folder leaves room for", ["%s/%s/%s" % ("a" * 100, "b" * 100, "c" * 25)],
             '"%s/%s/%s" has a path of 227 characters' % ("a" * 100, "b" * 100, "c" * 25)),
            ("a folder no start folder leaves room for", ["%s/%s/x" % ("a" * 100, "e" * 114)],
             'payload entry "%s/%s" has a path of 215 characters' % ("a" * 100, "e" * 114)),
            ("a short name beside a long one", ["d/LONGFI~1.TXT", "d/longfilename.txt"],
             '"d/LONGFI~1.TXT" has the shape of a short (8.3) name, which Windows may give "d/longfilename.txt"'),
        )
        for index, (what, files, message) in enumerate(cases):
            with self.subTest(case=what):
                payload = os.path.join(self.scratch, "names-%d" % index)
                write(os.path.join(payload, "WREN.xml"), MINIMAL_CONFIG)
                for name in files:
                    write(os.path.join(payload, name), b"x\n")
                result = pack(payload, self.output)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("tidewell-pack: error: payload entr", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.output))

        # Names close to those that Windows keeps as they are.
        near = os.path.join(self.scratch, "near")
        write(os.path.join(near, "WREN.xml"), MINIMAL_CONFIG)
        for name in ("COM0.txt", "LPT10", "console.log", "nullx/a", "a.txt", "a.txt2", "e", "\u00e9",
                     "stra\u00dfe", "STRASSE", "x..y", ".hidden", "COM\u2074", "LPT\u00b9\u00b9", "CONIN", "CONOUT",
                     "a+b=c;d,e[f]~g#h%i", "del\x7f", "short/DATA~1.BIN", "short/readme.txt",
                     "%s/%s/%s" % ("a" * 100, "b" * 100, "c" * 24), "%s/%s/x" % ("a" * 100, "e" * 113)):
            write(os.path.join(near, name), b"x\n")
        result = pack(near, self.output)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_every_name_problem_is_named_in_one_pass(self):
        """One refusal lists every bad name, each once (the files below a bad folder are not
        named again), with the configuration's own mistakes beside them."""
        payload = os.path.join(self.scratch, "many")
        write(os.path.join(payload, "WREN.xml"), MINIMAL_CONFIG.replace(b"<Plugins/>", b"<Plugins/><Rebot/>"))
        names = ["a?.txt", "b|c/x.log", "b|c/y.log", "d/CON.txt", "d/e*f", "g/h\tI", "j./k", "j./l",
                 "Same.txt", "same.TXT", "LPT\u00b2.bin"]
        for name in names:
            write(os.path.join(payload, name), b"x\n")
        write(os.path.join(payload.encode(), b"bad\xffname"), b"x\n")
        result = pack(payload, self.output)
        self.assertEqual(result.returncode, 1, result)
        errors = [line for line in result.stderr.splitlines() if line.startswith("tidewell-pack: error:")]
        expected = ['"a?.txt" holds "?"', '"b|c" holds "|"', '"d/CON.txt" is a device name',
                    '"d/e*f" holds "*"', '"g/h\\x09I" holds \\x09 (tab)', '"j." ends in a dot or space',
                    '"Same.txt" and "same.TXT" are one file to Windows', '"LPT\u00b2.bin" is a device name',
                    '"bad\\xffname" is not UTF-8 text', "unknown element <Rebot> at line 1"]
        for words in expected:
            self.assertEqual(len([e for e in errors if words in e]), 1, (words, errors))
        self.assertEqual(len(errors), len(expected), errors)
        self.assertFalse(os.path.exists(self.output))
        plan = subprocess.run(["/usr/bin/python3", PACKER, "--plan", "--payload", payload],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        self.assertEqual(plan.returncode, 1)
        self.assertEqual(sorted(l for l in plan.stderr.splitlines() if l.startswith("tidewell-pack: error:")),
                         sorted(errors))

    def test_built_programs_never_hold_the_marker_in_one_piece(self):
        i686 = os.path.join(SOURCE_DIR, "build", "i686", "bin", "Tidewell.exe")
        for exe in (TIDEWELL_EXE, i686):
            # Both are built before the tests run (scripts/build.sh); a missing one is a failure.
            self.assertTrue(os.path.exists(exe), exe + " missing: scripts/build.sh builds both targets")
            with open(exe, "rb") as f:
                self.assertNotIn(MARKER, f.read(), exe)


if __name__ == "__main__":
    unittest.main()
