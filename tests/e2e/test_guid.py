"""The machine GUID as the real program finds it, seen through FINGERPRINT's generated-by file.

The sources are driven through the Wine registry and the cache file in the prefix's local
application-data folder; both are put back as they were after every test. The adapter GUID is
recomputed here from the Linux side's view of the network interfaces with hashlib.
"""
import fcntl
import getpass
import hashlib
import os
import re
import socket
import struct
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, TidewellTestCase, run_tidewell

WINE_RUN = os.environ.get("WINE_RUN", "")
PREFIX = os.environ.get("WINEPREFIX", "")
CACHE_FILE = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), "AppData", "Local",
                          "fernwatch.guid.cache")
PRODUCT_KEYS = ["HKLM\\SOFTWARE\\QuillVaren", "HKLM\\SOFTWARE\\Wow6432Node\\QuillVaren"]
FIRST_SOURCE_32 = "HKLM\\SOFTWARE\\Wow6432Node\\QuillVaren\\VorellaBiz\\CurrentVersion"
ID_RE = re.compile(r"^ID=\d{4}\.\d\d\.\d\d-\d{4}\.\d\d_([0-9A-F-]{36})\r\n")
SIOCGIFADDR = 0x8915


def reg(*args):
    """Runs Wine's reg.exe; returns its exit status (0 success, 1 failure)."""
    with open(os.devnull, "wb") as null:
        return subprocess.run([WINE_RUN, "reg", *args], stdin=subprocess.DEVNULL, stdout=null,
                              stderr=null, check=False).returncode


def adapter_guid_mask():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("TIDEWELL_ADAPTER_GUID_MASK:"):
                return int(line.split("=", 1)[1].strip(), 0)
    raise AssertionError("TIDEWELL_ADAPTER_GUID_MASK missing from the build's cache")


def has_ipv4(interface):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            fcntl.ioctl(s.fileno(), SIOCGIFADDR, struct.pack("256s", interface.encode()[:15]))
            return True
        except OSError:
            return False


def expected_adapter_guid():
    """The GUID of the smallest Ethernet hardware address, addressed interfaces first."""
    addressed, unaddressed = [], []
    for name in sorted(os.listdir("/sys/class/net")):
        with open("/sys/class/net/%s/type" % name) as f:
            kind = int(f.read())
        if kind == 772:  # loopback: not in the adapter list
            continue
        if kind != 1:
            raise unittest.SkipTest("interface %s of type %d: its adapter type is not modelled here" % (name, kind))
        with open("/sys/class/net/%s/address" % name) as f:
            mac = bytes.fromhex(f.read().strip().replace(":", ""))
        if mac[:4] == b"\x00\x50\x56\xc0":
            continue
        seed = int.from_bytes(mac + b"\0\0", "little", signed=True)
        (addressed if has_ipv4(name) else unaddressed).append(seed)
    seed = min(addressed) if addressed else 0
    if seed == 0:
        seed = min(unaddressed) if unaddressed else 0
    if seed == 0:
        return "00000000-0000-0000-0000-000000000000"
    mixed = (seed & 0xFFFFFFFFFFFFFFFF) ^ adapter_guid_mask()
    d = hashlib.sha1(mixed.to_bytes(8, "little")).digest()
    return "%08X-%04X-%04X-%04X-%04X%08X" % (struct.unpack("<I", d[0:4])[0], d[4], d[6], d[8], d[10],
                                              struct.unpack("<I", d[12:16])[0])


class MachineGUIDTest(TidewellTestCase):
    @classmethod
    def setUpClass(cls):
        # Sibling products' keys are moved aside for the whole class and put back at its end.
        cls.saved_dir = tempfile.mkdtemp(dir=BUILD_DIR or None)
        cls.saved_keys = []
        for i, key in enumerate(PRODUCT_KEYS):
            saved = None
            if reg("query", key) == 0:
                saved = os.path.join(cls.saved_dir, "saved-%d.reg" % i)
                if reg("export", key, saved, "/y") != 0:
                    raise RuntimeError("cannot save %s" % key)
                reg("delete", key, "/f")
            cls.saved_keys.append((key, saved))

    @classmethod
    def tearDownClass(cls):
        for key, saved in cls.saved_keys:
            if saved:
                reg("import", saved)
        shutil.rmtree(cls.saved_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.added_keys = []
        self.saved_cache = None
        if os.path.exists(CACHE_FILE):
            with open(CACHE_FILE, "rb") as f:
                self.saved_cache = f.read()
            os.remove(CACHE_FILE)

    def tearDown(self):
        for key in self.added_keys:
            reg("delete", key, "/f")
        if os.path.exists(CACHE_FILE):
            os.remove(CACHE_FILE)
        if self.saved_cache is not None:
            with open(CACHE_FILE, "wb") as f:
                f.write(self.saved_cache)
        super().tearDown()

    def fingerprint(self):
        result = run_tidewell(["-FINGERPRINT"], cwd=self.scratch)
        self.assertEqual(result.exit_code, 0x80000000, result)
        with open(os.path.join(self.scratch, "___GeneratedbyWREN___"), "rb") as f:
            text = f.read().decode("latin-1")
        match = ID_RE.match(text)
        self.assertIsNotNone(match, text)
        return match.group(1), text, result

    def cache(self):
        if not os.path.exists(CACHE_FILE):
            return None
        with open(CACHE_FILE, "rb") as f:
            return f.read().decode("latin-1")

    def test_fingerprint_names_the_run_and_the_host_before_anything_is_extracted(self):
        guid, text, result = self.fingerprint()
        lines = text.split("\r\n")
        self.assertEqual(len(lines), 3, text)       # ID, IP, and the end after the last line end
        self.assertEqual(lines[2], "")
        self.assertRegex(lines[1], r"^IP=\S+( \[\d+\.\d+\.\d+\.\d+(; \d+\.\d+\.\d+\.\d+)*\])?$")
        self.assertEqual(lines[1].split(" ")[0], "IP=" + socket.gethostname())
        self.assertIn("Starting...", result.output)
        self.assertNotIn("Initializing", result.output)
        # Nothing extracted, no work folder: only the generated-by file was written here.
        self.assertEqual(os.listdir(self.scratch), ["___GeneratedbyWREN___"])
        self.assertEqual(guid, expected_adapter_guid())

    def test_adapter_guid_matches_an_independent_sha1_and_is_cached(self):
        expected = expected_adapter_guid()
        guid, _, _ = self.fingerprint()
        self.assertEqual(guid, expected)
        for group in guid.split("-")[1:4]:
            self.assertTrue(group.startswith("00"), guid)
        self.assertEqual(self.cache(), None if expected.startswith("00000000-0000") else expected)

    def test_sibling_value_in_the_32_bit_view_only_wins_and_is_cached(self):
        sibling = "ABCDEF01-2345-6789-ABCD-EF0123456789"
        self.added_keys.append(PRODUCT_KEYS[1])
        self.assertEqual(reg("add", FIRST_SOURCE_32, "/v", "GUID", "/t", "REG_SZ", "/d", sibling, "/f"), 0)
        guid, _, _ = self.fingerprint()
        self.assertEqual(guid, sibling)
        self.assertEqual(self.cache(), sibling)

    def test_no_file_writing_leaves_no_cache_file(self):
        with open(os.path.join(self.scratch, "commonsetting.dat"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?><Settings><NoFileWriting>TRUE</NoFileWriting></Settings>')
        guid, _, _ = self.fingerprint()
        self.assertEqual(guid, expected_adapter_guid())
        self.assertIsNone(self.cache())

    def test_lower_case_placeholder_in_the_cache_is_replaced(self):
        with open(CACHE_FILE, "wb") as f:
            f.write(b"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx and more")
        guid, _, _ = self.fingerprint()
        self.assertEqual(guid, expected_adapter_guid())
        # Deleted and written anew: the trailing bytes are gone with the old file.
        self.assertEqual(self.cache(), None if guid.startswith("00000000-0000") else guid)


if __name__ == "__main__":
    unittest.main()
