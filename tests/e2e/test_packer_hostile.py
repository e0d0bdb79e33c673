"""The packer on payloads that someone else may have put together: every refusal is one line
that names the real cause, never a traceback, and nothing outside the payload folder is read.

The tests run as root, who reads any file whatever its mode. The cases that need a file or
folder the packer cannot read run the packer as root without the capabilities that bypass file
permissions (setpriv --bounding-set=-dac_override,-dac_read_search, util-linux): a mode-000 file
then really fails to open.
"""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import unittest

from harness import TIDEWELL_EXE, TidewellTestCase, run_tidewell
from payloads import PACKER, ROOT

CONFIG = ("<Config><Root>%s</Root><Plugins/><Reporting><UploadToDrive>r</UploadToDrive>%%s</Reporting></Config>\n"
          % ROOT)
# Text that shows up in a refusal or the plan when the packer reads the file that holds it.
OUTSIDE_MARK = "OutsideSecret7f3a"
NO_FILE_PERMISSIONS = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("ascii") if isinstance(data, str) else data)


def run_packer(args, as_user=False, env=None):
    return subprocess.run([*(NO_FILE_PERMISSIONS if as_user else []), "/usr/bin/python3", PACKER, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False, timeout=300,
                          env=dict(os.environ, **(env or {})))


class HostilePayloadCase(TidewellTestCase):
    def setUp(self):
        super().setUp()
        # What lies outside every payload: a configuration and a certificate that name themselves.
        self.outside = os.path.join(self.scratch, "outside")
        write(os.path.join(self.outside, "WREN.xml"),
              CONFIG.replace("<Plugins/>", "<Plugins/><%s/>" % OUTSIDE_MARK) % "")
        write(os.path.join(self.outside, "certs", "support.pem"),
              "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % OUTSIDE_MARK)
        self.output = os.path.join(self.scratch, "out", "Tidewell.exe")
        os.makedirs(os.path.dirname(self.output))

    def payload(self, name, config=CONFIG % ""):
        root = os.path.join(self.scratch, name)
        if config is not None:
            write(os.path.join(root, "WREN.xml"), config)
        else:
            os.makedirs(root)
        return root

    def pack(self, payload, as_user=False, stub=TIDEWELL_EXE, output=None, env=None):
        return run_packer(["--stub", stub, "--payload", payload, "--output", output or self.output], as_user, env)


class RefusalTest(HostilePayloadCase):
    def assert_one_line(self, result, words):
        self.assertEqual(result.returncode, 1, result)
        self.assertNotIn("Traceback", result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("tidewell-pack: error: "), lines[0])
        self.assertIn(words, lines[0])
        self.assertNotIn(OUTSIDE_MARK, result.stdout + result.stderr)

    def test_each_hostile_payload_ends_in_one_line_naming_its_cause_and_nothing_outside_is_read(self):
        outside = self.outside
        doctype = (CONFIG % "").replace("<Config>", "%s\n<Config>", 1)

        def unreadable_config(p):
            os.chmod(os.path.join(p, "WREN.xml"), 0)

        def unreadable_file(p):
            write(os.path.join(p, "FW", "a.txt"), "a")
            os.chmod(os.path.join(p, "FW", "a.txt"), 0)

        def unreadable_folder(p):
            write(os.path.join(p, "FW", "locked", "a.txt"), "a")
            os.chmod(os.path.join(p, "FW", "locked"), 0)

        def unsearchable_folder(p):
            write(os.path.join(p, "FW", "listed", "a.txt"), "a")
            os.chmod(os.path.join(p, "FW", "listed"), 0o600)  # names can be listed, not opened

        def config_is(maker):
            def make(p):
                os.remove(os.path.join(p, "WREN.xml"))
                maker(os.path.join(p, "WREN.xml"))
            return make

        def fifo(p):
            os.makedirs(os.path.join(p, "FW"))
            os.mkfifo(os.path.join(p, "FW", "pipe"))

        def linked_plugin_folder(p):
            write(os.path.join(outside, "Tool", "Tool.exe"), "MZ")
            os.symlink(os.path.join(outside, "Tool"), os.path.join(p, "Tool"))

        mounts = []  # unmounted after their case, before anything removes the scratch folder

        def mounted_folder(p):
            mounts.append(os.path.join(p, "FW", "mounted"))
            os.makedirs(mounts[-1])
            subprocess.run(["mount", "--bind", outside, mounts[-1]], check=True, stdin=subprocess.DEVNULL,
                           capture_output=True)

        def linked_certificate_folder(p):
            os.symlink(os.path.join(outside, "certs"), os.path.join(p, "certs"))

        def linked_certificate(p):
            os.symlink(os.path.join(outside, "certs", "support.pem"), os.path.join(p, "team.pem"))

        def unreadable_certificate(p):
            write(os.path.join(p, "team.pem"), "x")
            os.chmod(os.path.join(p, "team.pem"), 0)

        plugin = ('<Plugins><Plugin name="Tool" enable="true" order="1"><Execute path="Tool">Tool.exe</Execute>'
                  '</Plugin></Plugins>')
        cases = (
            # (what, WREN.xml, change to the payload, run without file permissions, words of the line)
            ("WREN.xml unreadable", CONFIG % "", unreadable_config, True,
             "WREN.xml cannot be read (Permission denied)"),
            ("a file unreadable", CONFIG % "", unreadable_file, True,
             'payload file "FW/a.txt" cannot be read (Permission denied)'),
            ("a folder unreadable", CONFIG % "", unreadable_folder, True,
             'payload folder "FW/locked" cannot be read (Permission denied): nothing in it can be checked or packed'),
            ("a folder listed but not opened", CONFIG % "", unsearchable_folder, True,
             'payload entry "FW/listed/a.txt" cannot be read (Permission denied)'),
            ("the payload folder unreadable", CONFIG % "", lambda p: os.chmod(p, 0), True,
             "cannot be read (Permission denied)"),
            ("WREN.xml a FIFO", CONFIG % "", config_is(os.mkfifo), False, "WREN.xml is a FIFO, not a file"),
            ("WREN.xml a folder", CONFIG % "", config_is(os.mkdir), False, "WREN.xml is a folder, not a file"),
            ("a FIFO in the payload", CONFIG % "", fifo, False,
             "payload holds a FIFO, which is neither file nor folder: FW/pipe"),
            ("WREN.xml a link to a file outside", CONFIG % "",
             config_is(lambda path: os.symlink(os.path.join(outside, "WREN.xml"), path)), False,
             "WREN.xml is a symbolic link to %s/WREN.xml: the packer reads only the payload's own files" % outside),
            ("a plug-in folder linked outside", CONFIG.replace("<Plugins/>", plugin) % "", linked_plugin_folder, False,
             "payload holds a symbolic link: Tool"),
            ("a folder mounted from outside", CONFIG % "", mounted_folder, False,
             "payload holds a mount point, whose content lies outside the payload: FW/mounted"),
            ("SealTo through a linked folder", CONFIG % "<SealTo>certs/support.pem</SealTo>",
             linked_certificate_folder, False, "payload holds a symbolic link: certs"),
            ("SealTo naming a link", CONFIG % "<SealTo>Team.pem</SealTo>", linked_certificate, False,
             "payload holds a symbolic link: team.pem"),
            ("SealTo unreadable", CONFIG % "<SealTo>team.pem</SealTo>", unreadable_certificate, True,
             'payload file "team.pem" cannot be read (Permission denied)'),
            # Any document type declaration, whatever it declares, stops the check where it begins.
            *(("DOCTYPE " + what, doctype % declaration, None, False,
               "WREN.xml: the document type declaration <!DOCTYPE Config> at line 1 is refused, and nothing of it "
               "is read") for what, declaration in (
                ("alone", "<!DOCTYPE Config>"),
                ("with an internal entity", '<!DOCTYPE Config [<!ENTITY r "%s">]>' % ROOT),
                ("with an external entity", '<!DOCTYPE Config [<!ENTITY e SYSTEM "file://%s/WREN.xml">]>' % outside),
                ("with a parameter entity", '<!DOCTYPE Config [<!ENTITY %% p SYSTEM "%s/WREN.xml"> %%p;]>' % outside),
                ("with an external subset", '<!DOCTYPE Config SYSTEM "%s/WREN.xml">' % outside),
                ("with a public identifier", '<!DOCTYPE Config PUBLIC "-//Q//W//EN" "http://127.0.0.1:9/w.dtd">'),
                ("with a default attribute", '<!DOCTYPE Config [<!ATTLIST Plugin enable CDATA "true">]>'),
                ("with recursive entities", '<!DOCTYPE Config [<!ENTITY a "&b;"><!ENTITY b "&a;">]>'),
                ("with nested entities", "<!DOCTYPE Config [<!ENTITY a \"aaaaaaaaaa\">%s]>" % "".join(
                    '<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8))),
            )),
            # Read past the declaration, these would end in Expat's own error instead.
            *(("an entity used in " + what, doctype.replace(old, new) % declaration, None, False,
               "WREN.xml: the document type declaration <!DOCTYPE Config> at line 1 is refused") for what, old, new,
              declaration in (
                ("Root", "<Root>%s</Root>" % ROOT, "<Root>&r;</Root>", '<!DOCTYPE Config [<!ENTITY r "%s">]>' % ROOT),
                ("Root, a billion times over", "<Root>%s</Root>" % ROOT, "<Root>&i;</Root>",
                 "<!DOCTYPE Config [<!ENTITY a \"aaaaaaaaaa\">%s]>" % "".join(
                     '<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8))),
                ("an attribute, external", "<Plugins/>", '<Plugins/><WindowsErrorReporting enable="&e;"/>',
                 '<!DOCTYPE Config [<!ENTITY e SYSTEM "%s/WREN.xml">]>' % outside),
            )),
        )
        for index, (what, config, change, as_user, words) in enumerate(cases):
            with self.subTest(case=what):
                payload = self.payload("case-%d" % index, config)
                if change:
                    change(payload)
                try:
                    for result in (self.pack(payload, as_user),
                                   run_packer(["--plan", "--payload", payload], as_user)):
                        self.assert_one_line(result, words)
                    self.assertFalse(os.listdir(os.path.dirname(self.output)))
                finally:
                    while mounts:
                        subprocess.run(["umount", "-l", mounts.pop()], check=False, capture_output=True)
                    subprocess.run(["chmod", "-R", "u+rwx", payload], check=False, capture_output=True)
                    if os.path.exists(self.output):
                        os.remove(self.output)

    def test_a_stub_or_output_the_packer_cannot_use_is_named_in_one_line(self):
        payload = self.payload("payload")
        stub = os.path.join(self.scratch, "stub", "Tidewell.exe")
        os.makedirs(os.path.dirname(stub))
        shutil.copyfile(TIDEWELL_EXE, stub)
        os.chmod(stub, 0)
        closed = os.path.join(self.scratch, "closed")
        os.makedirs(closed)
        os.chmod(closed, 0o555)
        small = os.path.join(self.scratch, "small")
        os.makedirs(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        try:
            self.check_stub_and_output_cases(payload, stub, closed, small)
        finally:  # before tearDown removes the scratch folder
            subprocess.run(["umount", "-l", small], check=False, capture_output=True)

    def check_stub_and_output_cases(self, payload, stub, closed, small):
        noisy = self.payload("noisy")
        write(os.path.join(noisy, "FW", "noise.bin"), os.urandom(3 << 20))
        cases = (
            ("stub unreadable", payload, dict(stub=stub, as_user=True),
             "stub %s cannot be read (Permission denied)" % stub),
            ("output folder closed", payload, dict(output=os.path.join(closed, "T.exe"), as_user=True),
             "cannot write in the folder of the output %s/T.exe (Permission denied)" % closed),
            # 7zz writes the archive in the temporary folder first.
            ("temporary folder full", noisy, dict(env={"TMPDIR": small}), "No space left on device"),
        )
        for what, payload, options, words in cases:
            with self.subTest(case=what):
                result = self.pack(payload, **options)
                self.assertEqual(result.returncode, 1, result)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("tidewell-pack: error: ", result.stderr)
                self.assertIn(words, result.stderr)
                self.assertFalse(os.listdir(os.path.dirname(self.output)))
                self.assertFalse(os.listdir(closed))


class ArchiveTest(HostilePayloadCase):
    def test_a_link_that_appears_after_the_checks_is_packed_as_a_link_never_followed(self):
        """Someone who swaps a checked file or folder for a link before 7zz reads it gets the
        link's target name packed, not what it points at. The packer's own archive step is called
        on such a folder, as it would meet it after the checks."""
        loader = importlib.machinery.SourceFileLoader("tidewell_pack", PACKER)
        packer = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(packer)
        payload = self.payload("payload")
        os.symlink(os.path.join(self.outside, "WREN.xml"), os.path.join(payload, "notes.txt"))
        os.symlink(os.path.join(self.outside, "certs"), os.path.join(payload, "certs"))
        archive = os.path.join(self.scratch, "payload.7z")
        packer.make_archive("7zz", payload, archive, [], "LZMA2", self.scratch)
        listing = subprocess.run(["7zz", "l", "-slt", archive], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("certs/support.pem", listing)
        content = subprocess.run(["7zz", "x", "-so", archive], capture_output=True, check=True).stdout
        self.assertNotIn(OUTSIDE_MARK.encode(), content)
        self.assertIn(self.outside.encode(), content)  # the links' targets, as text


class WarningTest(HostilePayloadCase):
    def test_a_hard_link_to_a_file_outside_is_named_and_packed(self):
        payload = self.payload("payload")
        os.link(os.path.join(self.outside, "certs", "support.pem"), os.path.join(payload, "notes.txt"))
        # Two names inside the payload share nothing with the outside.
        write(os.path.join(payload, "FW", "a.log"), "a")
        os.link(os.path.join(payload, "FW", "a.log"), os.path.join(payload, "FW", "b.log"))
        result = self.pack(payload)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr.splitlines(), [
            'tidewell-pack: warning: payload file "notes.txt" is a hard link with 1 more name outside the payload: '
            "its content may belong to another file; check that it should go out with the tool"])
        # Each name is packed with the content it has now, and the tool extracts it as a file of its own.
        cwd = os.path.join(self.scratch, "run")
        os.makedirs(cwd)
        run = run_tidewell(["-DIRECTCLOSE"], cwd=cwd, exe=self.output)
        self.assertIn("Preparing components...", run.output)
        self.assertNotIn("Initialization failed.", run.output)
        work = os.path.join(cwd, ROOT)
        for name, content in (("notes.txt", OUTSIDE_MARK), (os.path.join("FW", "a.log"), "a"),
                              (os.path.join("FW", "b.log"), "a")):
            with open(os.path.join(work, name)) as f:
                self.assertIn(content, f.read())

    def test_a_payload_over_a_gigabyte_says_how_much_disk_a_run_takes(self):
        for size, warned in ((10 ** 9, False), (1_250_000_000, True)):
            with self.subTest(size=size):
                payload = self.payload("payload-%d" % size)
                with open(os.path.join(payload, "big.bin"), "wb") as f:
                    f.truncate(size - os.path.getsize(os.path.join(payload, "WREN.xml")) + (1 if warned else 0))
                result = run_packer(["--plan", "--payload", payload])
                self.assertEqual(result.returncode, 0, result)
                words = "tidewell-pack: warning: the payload unpacks to 1.3 GB (1250000001 bytes): every run needs "
                if warned:
                    self.assertIn(words + "that much free on the customer's drive beside the tool, and while it "
                                  "extracts them also room for a copy of the packed payload", result.stderr)
                else:
                    self.assertNotIn("unpacks to", result.stderr)


if __name__ == "__main__":
    unittest.main()
