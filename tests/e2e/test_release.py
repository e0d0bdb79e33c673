"""The program as a Windows administrator sees it, read back by an independent reader (pefile):
the version information and the application manifest of both builds against the version the
program prints and logs, and the shipped build's symbols kept in a separate file."""
import os
import re
import struct
import unittest
import xml.etree.ElementTree as ET
import zlib

import pefile

from harness import SOURCE_DIR, TIDEWELL_EXE, TidewellTestCase, run_tidewell

SHIPPED_EXE = os.path.join(SOURCE_DIR, "build", "i686", "bin", "Tidewell.exe")
SYMBOLS_FILE = SHIPPED_EXE + ".debug"
WORK = "QuillVaren WrenfieldSafeguard"
RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
MANIFEST_ARCH = {0x014C: "x86", 0x8664: "amd64"}


def builds():
    if not os.path.isfile(SHIPPED_EXE):
        raise AssertionError("the shipped build is missing: %s (scripts/build.sh builds it)" % SHIPPED_EXE)
    return {"shipped i686": SHIPPED_EXE, "test x86_64": TIDEWELL_EXE}


def version_strings(pe):
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            return {k.decode(): v.decode() for k, v in info.StringTable[0].entries.items()}
    return {}


def manifest(pe):
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_MANIFEST:
            entry = kind.directory.entries[0]
            assert entry.id == 1, "the manifest must be resource 1 to be used for the process"
            data = entry.directory.entries[0].data.struct
            return ET.fromstring(pe.get_data(data.OffsetToData, data.Size))
    return None


def section_names(path):
    """Section names with the long ones ("/4") looked up in the COFF string table."""
    pe = pefile.PE(path, fast_load=True)
    with open(path, "rb") as f:
        data = f.read()
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    names = {}
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        if name.startswith("/"):
            at = strings + int(name[1:])
            name = data[at:data.index(b"\0", at)].decode()
        names[name] = section
    return pe, data, names


class VersionAndManifestTest(TidewellTestCase):
    def printed_version(self):
        """The banner and the log's start line of a real run (-h ends it at once)."""
        os.makedirs(os.path.join(self.scratch, WORK))
        result = run_tidewell(["-h"], cwd=self.scratch)
        banner = result.output.split("\n")[:6]
        for line in banner:
            self.assertEqual(len(line), 54, banner)
        title = re.fullmatch(r"\|          Wrenfield Safeguard (\d+)\.(\d+)\.(\d+)\.(\d+) +\|", banner[2])
        self.assertIsNotNone(title, banner)
        major, minor, build, revision = title.groups()
        self.assertIn("===== [%s.%s.0.%s][%s\\Tidewell.log] LOG START =====" % (major, build, revision, WORK),
                      self.read_log())
        return "%s.%s.%s.%s" % (major, minor, build, revision), banner[4].strip("| ")

    def test_version_information_names_the_version_the_program_prints_and_logs(self):
        version, notice = self.printed_version()
        numbers = [int(n) for n in version.split(".")]
        for name, path in builds().items():
            with self.subTest(build=name):
                pe = pefile.PE(path)
                self.assertEqual(version_strings(pe), {
                    "CompanyName": "QuillVaren",
                    "FileDescription": "Wrenfield Safeguard support tool",
                    "FileVersion": version,
                    "InternalName": "Tidewell",
                    "LegalCopyright": notice,
                    "OriginalFilename": "Tidewell.exe",
                    "ProductName": "Wrenfield Safeguard",
                    "ProductVersion": version,
                })
                fixed = pe.VS_FIXEDFILEINFO[0]
                for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS),
                               (fixed.ProductVersionMS, fixed.ProductVersionLS)):
                    self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], numbers)
                self.assertEqual(fixed.FileType, 1)  # VFT_APP

    def test_manifest_runs_as_invoker_on_windows_7_to_11_and_leaves_paths_and_console_alone(self):
        version, _ = self.printed_version()
        for name, path in builds().items():
            with self.subTest(build=name):
                pe = pefile.PE(path)
                root = manifest(pe)
                self.assertIsNotNone(root, "no application manifest")
                identity = root.find(ASM_V1 + "assemblyIdentity")
                self.assertEqual(identity.get("version"), version)
                self.assertEqual(identity.get("processorArchitecture"), MANIFEST_ARCH[pe.FILE_HEADER.Machine])

                levels = root.findall(".//%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                                      % (ASM_V3, ASM_V3, ASM_V3, ASM_V3))
                self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels], [("asInvoker", "false")])

                supported = [e.get("Id") for e in root.findall(".//%scompatibility/%sapplication/%ssupportedOS"
                                                               % (COMPAT, COMPAT, COMPAT))]
                self.assertEqual(sorted(supported), sorted(SUPPORTED_OS))

                # Settings that would change paths (longPathAware), the ANSI code page
                # (activeCodePage), scaling or the heap live in windowsSettings; a dependency
                # would pull in another Common Controls. None of it belongs here.
                tags = {e.tag.split("}")[-1] for e in root.iter()}
                for unwanted in ("windowsSettings", "longPathAware", "activeCodePage", "dpiAware",
                                 "dpiAwareness", "heapType", "dependency"):
                    self.assertNotIn(unwanted, tags)


class SymbolsTest(unittest.TestCase):
    def test_shipped_build_is_stripped_and_its_symbols_file_matches_it(self):
        builds()
        pe, data, names = section_names(SHIPPED_EXE)
        self.assertEqual([n for n in names if n.startswith(".debug")], [])
        self.assertEqual(pe.FILE_HEADER.NumberOfSymbols, 0)

        # The debug link: the symbols file's name, zero padding to four bytes, its CRC-32.
        link = names[".gnu_debuglink"].get_data()
        file_name = link[:link.index(b"\0")]
        self.assertEqual(file_name, b"Tidewell.exe.debug")
        crc_at = (len(file_name) + 4) & ~3
        (crc,) = struct.unpack_from("<I", link, crc_at)
        with open(SYMBOLS_FILE, "rb") as f:
            symbols = f.read()
        self.assertEqual(crc, zlib.crc32(symbols))

        sym_pe, _, sym_names = section_names(SYMBOLS_FILE)
        for needed in (".debug_info", ".debug_line", ".debug_abbrev"):
            self.assertIn(needed, sym_names)
        self.assertGreater(sym_pe.FILE_HEADER.NumberOfSymbols, 0)
        # The same link of the same program: its time stamp, image base and the place and
        # size of every section the program kept.
        self.assertEqual(sym_pe.FILE_HEADER.TimeDateStamp, pe.FILE_HEADER.TimeDateStamp)
        self.assertEqual(sym_pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.ImageBase)
        for name in (".text", ".data", ".rdata", ".rsrc"):
            self.assertEqual((sym_names[name].VirtualAddress, sym_names[name].Misc_VirtualSize),
                             (names[name].VirtualAddress, names[name].Misc_VirtualSize), name)
        # Our own code is described: line tables name our sources, symbols our functions.
        self.assertIn(b"TidewellWrap.cpp", symbols)
        self.assertIn(b"RunTidewell", symbols)
        self.assertNotIn(b"RunTidewell", data)

    def test_test_build_keeps_its_symbols(self):
        pe, data, names = section_names(TIDEWELL_EXE)
        self.assertGreater(pe.FILE_HEADER.NumberOfSymbols, 0)
        self.assertNotIn(".gnu_debuglink", names)
        self.assertIn(b"RunTidewell", data)


if __name__ == "__main__":
    unittest.main()
