"""The packer's checks of WREN.xml against docs/WREN.md and the payload, and its run plan."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN_DIR, BUILD_DIR, SOURCE_DIR, TidewellTestCase, run_tidewell
from payloads import PACKER, Payload, plugin

# One line per element, so that a case's line number is the line it changes.
BASE = """<?xml version="1.0" encoding="us-ascii"?>
<Config>
  <Root>QuillVaren WrenfieldSafeguard</Root>
  <Plugins>
    <Plugin name="Tool" enable="true" order="1">
      <Execute path="Tool" method="executable" platform="X86;X64" timeLimit="60">Tool.exe</Execute>
      <CollectLog enable="true"><Log>*.log</Log></CollectLog>
    </Plugin>
  </Plugins>
  <WindowsErrorReporting enable="false"/>
  <Reporting><UploadToDrive>reports</UploadToDrive></Reporting>
</Config>
"""


def run_packer(*args):
    return subprocess.run(["/usr/bin/python3", PACKER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=False)


class PackerPlanCase(TidewellTestCase):
    def payload_with(self, config, name="payload"):
        """A payload holding the stand-in as Tool/Tool.exe and config as its WREN.xml."""
        payload = Payload(os.path.join(self.scratch, name))
        payload.standin("Tool")
        payload.file("WREN.xml", config)
        return payload

    def pack(self, payload, *extra):
        output = os.path.join(self.scratch, "tool.exe")
        if os.path.exists(output):
            os.remove(output)
        stub = os.path.join(BIN_DIR, "Tidewell.exe")
        return run_packer("--stub", stub, "--payload", payload.root, "--output", output, *extra), output


class RefusalTest(PackerPlanCase):
    def test_hurried_mistakes_are_refused_with_their_line_and_a_suggestion(self):
        cases = (
            ("misspelt Execute", '<Execute path="Tool" method="executable" platform="X86;X64" timeLimit="60">'
             'Tool.exe</Execute>', '<Excute path="Tool">Tool.exe</Excute>',
             "unknown element <Excute> at line 6; did you mean <Execute>?"),
            ("CollectLogs", '<CollectLog enable="true"><Log>*.log</Log></CollectLog>',
             '<CollectLogs enable="true"><Log>*.log</Log></CollectLogs>',
             "unknown element <CollectLogs> at line 7; did you mean <CollectLog>?"),
            ("enabled=", 'enable="true" order', 'enabled="true" order',
             "unknown attribute enabled= of <Plugin> at line 5; did you mean enable=?"),
            ("enable=yes", 'enable="true" order', 'enable="yes" order',
             'plug-in "Tool": enable="yes" is not a boolean (<Plugin> at line 5); allowed values: true, false'),
            ("enable=True", '<WindowsErrorReporting enable="false"/>', '<WindowsErrorReporting enable="True"/>',
             'enable="True" is not a boolean (<WindowsErrorReporting> at line 10); did you mean "true"?'),
            ("WindowsErrorReport", "<WindowsErrorReporting ", "<WindowsErrorReport ",
             "unknown element <WindowsErrorReport> at line 10; did you mean <WindowsErrorReporting>?"),
            ("UploadToDrvie", "<UploadToDrive>reports</UploadToDrive>", "<UploadToDrvie>reports</UploadToDrvie>",
             "unknown element <UploadToDrvie> at line 11; did you mean <UploadToDrive>?"),
            ("UploadToDrive outside Reporting", "<Reporting><UploadToDrive>reports</UploadToDrive></Reporting>",
             "<UploadToDrive>reports</UploadToDrive>",
             "unknown element <UploadToDrive> at line 11; <UploadToDrive> belongs in <Reporting>"),
            ("element in lower case", "<Root>QuillVaren WrenfieldSafeguard</Root>",
             "<root>QuillVaren WrenfieldSafeguard</root>", "unknown element <root> at line 3; did you mean <Root>?"),
            ("method", 'method="executable"', 'method="TorvikGIU"',
             'plug-in "Tool": method="TorvikGIU" is not a method (<Execute> at line 6); did you mean "torvikgui"?'),
            ("collect method", '<CollectLog enable="true">', '<CollectLog enable="true" method="scanner">',
             'plug-in "Tool": method="scanner" is not a method (<CollectLog> at line 7); allowed values: executable, torvik, '
             "foldercollector"),
            ("platform", 'platform="X86;X64"', 'platform="X86;x68"',
             'plug-in "Tool": platform="X86;x68" names the unknown platform X68 (<Execute> at line 6); '
             "did you mean X86?"),
            ("order 0", 'order="1"', 'order="0"', 'plug-in "Tool": order="0" is not a non-zero whole number within 32 bits'),
            ("order out of 32 bits", 'order="1"', 'order="4294967295"', 'plug-in "Tool": order="4294967295" is not a non-zero'),
            ("no program", ">Tool.exe</Execute>", "></Execute>",
             'plug-in "Tool": the text of <Execute> at line 6 is empty'),
            ("time limit", 'timeLimit="60"', 'timeLimit="1w"',
             'plug-in "Tool": timeLimit="1w" is not a whole number of seconds from 0 to 604800'),
            ("FTP port", "<Reporting>", "<Reporting><FTP><IP>h</IP><Port>70000</Port></FTP>",
             "the text of <Port> at line 11 is not a port number from 0 to 65535"),
            ("HTTPS address", "<Reporting>", "<Reporting><HTTPS><URL>http://h/in</URL></HTTPS>",
             "the text of <URL> at line 11 is not an https:// address"),
            ("server pin", "<Reporting>", "<Reporting><HTTPS><URL>https://h/</URL><ServerPin>ab12</ServerPin></HTTPS>",
             'Reporting/HTTPS/ServerPin at line 11: "ab12" does not begin with sha256//'),
            ("password and token", "<Reporting>",
             "<Reporting><HTTPS><URL>https://h/</URL><Username>u</Username><Password>p</Password>"
             "<Token>t</Token></HTTPS>", "<HTTPS> at line 11 has both a <Password> and a <Token>"),
            ("seal to a missing certificate", "<Reporting>", "<Reporting><SealTo>certs/support.pem</SealTo>",
             '<SealTo> at line 11 names "certs/support.pem", which is not a file of the payload'),
            *(("comment holding %s" % shown, "<Reporting>",
               "<Reporting><OutputFileComment>case %s 7</OutputFileComment>" % written,
               "<OutputFileComment> at line 11 holds %s, which Windows does not allow in a file name: the archive, "
               "named <session>_case %s 7.zip, could not be made" % (shown, character))
              for character, written, shown in (("/", "/", '"/"'), ("\\", "\\", '"\\"'), (":", ":", '":"'),
                                                ("<", "&lt;", '"<"'), (">", "&gt;", '">"'), ('"', "&quot;", '"""'),
                                                ("|", "|", '"|"'), ("?", "?", '"?"'), ("*", "*", '"*"'))),
            ("comment holding several", "<Reporting>", "<Reporting><OutputFileComment>a:b/c?d:</OutputFileComment>",
             '<OutputFileComment> at line 11 holds "/", ":", "?", which Windows does not allow'),
            # White space written as itself is collapsed; written as a reference, the tool keeps it.
            ("comment holding a tab by reference", "<Reporting>",
             "<Reporting><OutputFileComment>case&#9;7 &#10;</OutputFileComment>",
             "<OutputFileComment> at line 11 holds \\x09, \\x0a, which Windows does not allow in a file name: the "
             "archive, named <session>_case\\x097 \\x0a.zip, could not be made"),
            ("comment not ASCII", "<Reporting>", "<Reporting><OutputFileComment>caf&#233;</OutputFileComment>",
             "<OutputFileComment> at line 11 is not ASCII: the tool reads WREN.xml one byte per character"),
            ("comment too long for any path", "<Reporting>",
             "<Reporting><OutputFileComment>%s</OutputFileComment>" % ("c" * 151),
             "<OutputFileComment> at line 11 has 151 characters: the archive's path would pass the 259 characters "
             "Windows allows even with the tool started at a drive's root; at most 150 fit"),
            ("comment with # for an HTTPS upload", "<Reporting>",
             "<Reporting><OutputFileComment>ticket#12 100%</OutputFileComment><HTTPS><URL>https://h/in/</URL></HTTPS>",
             '<OutputFileComment> at line 11 holds "#", "%": the HTTPS upload sends the archive\'s name in its URL'),
            # Expat would read order="&one;" as 1; the tool reads "&one;", which is no number.
            ("DTD with entities", "<Config>\n", '<!DOCTYPE Config [<!ENTITY one "1">]><Config>\n',
             "the document type declaration <!DOCTYPE Config> at line 2 is refused, and nothing of it is read"),
            ("another Root", "WrenfieldSafeguard</Root>", "Wrenfield</Root>",
             '<Root> is "QuillVaren Wrenfield": it must name the work folder "QuillVaren WrenfieldSafeguard"'),
            ("absolute Root", "<Root>", "<Root>C:\\",
             '<Root> is "C:\\QuillVaren WrenfieldSafeguard": it must name the work folder'),
            ("no Root", "<Root>QuillVaren WrenfieldSafeguard</Root>", "", "<Config> at line 2 has no <Root>"),
            ("missing folder", 'path="Tool"', 'path="Tols"',
             'plug-in "Tool": its folder "Tols" (Execute path) is not in the payload'),
            ("missing program", ">Tool.exe<", ">Tool2.exe<",
             'plug-in "Tool": its program "Tool2.exe" is neither in its folder "Tool" nor one that every '
             "Windows has"),
        )
        for index, (what, old, new, message) in enumerate(cases):
            with self.subTest(case=what):
                self.assertIn(old, BASE)
                payload = self.payload_with(BASE.replace(old, new, 1), "case-%d" % index)
                result, output = self.pack(payload)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn("tidewell-pack: error: WREN.xml: " + message, result.stderr)
                self.assertFalse(os.path.exists(output))
                # The plan refuses the same payload.
                self.assertEqual(run_packer("--plan", "--payload", payload.root).returncode, 1)

    def test_every_mistake_is_reported_at_once(self):
        config = BASE.replace("<Execute ", "<Excute ").replace("</Execute>", "</Excute>").replace(
            '<WindowsErrorReporting enable="false"/>', '<WindowsErrorReporting enable="on"/>')
        result, _ = self.pack(self.payload_with(config))
        self.assertEqual(result.returncode, 1, result)
        errors = [line for line in result.stderr.splitlines() if line.startswith("tidewell-pack: error:")]
        self.assertEqual(len(errors), 3, result.stderr)  # Excute, no Execute, enable="on"

    def test_values_the_tool_reads_as_meant_pack_cleanly(self):
        cases = (
            ("as written", "", ""),
            ("Root in another case and with a separator", "<Root>QuillVaren WrenfieldSafeguard</Root>",
             "<Root>./quillvaren wrenfieldsafeguard\\</Root>"),
            ("folder and program in another case", 'path="Tool"', 'path="TOOL"'),
            ("method in another case", 'method="executable"', 'method="FolderCollector"'),
            ("platforms in lower case with blanks", 'platform="X86;X64"', 'platform="x86; ai64;"'),
            ("negative order", 'order="1"', 'order=" -3 "'),
            ("a program of the system", ">Tool.exe<", ">REGEDIT.EXE<"),
            ("disabled plug-in with a missing program", 'enable="true" order="1">',
             'enable="false" order="1"><Execute path="Gone">Gone.exe</Execute></Plugin><Plugin name="B" '
             'enable="true" order="2">'),
            ("reboot needs no program or folder",
             '<Execute path="Tool" method="executable" platform="X86;X64" timeLimit="60">Tool.exe</Execute>\n'
             '      <CollectLog enable="true"><Log>*.log</Log></CollectLog>',
             '<Execute path="Nowhere" method="Reboot">None</Execute>'),
            # (SealTo needs a real certificate: the sealing tests pack those.)
            ("comment a person would write", "<Reporting>",
             "<Reporting><OutputFileComment>case 23839 (ACME) #7 +100% [x]; y=z, ~a.</OutputFileComment>"),
            ("comment of the most characters that fit", "<Reporting>",
             "<Reporting><OutputFileComment>%s</OutputFileComment>" % ("c" * 150)),
            ("comment spelling a device", "<Reporting>", "<Reporting><OutputFileComment>CON</OutputFileComment>"),
            ("HTTPS with a token and pin", "<Reporting>",
             "<Reporting><HTTPS><URL>https://h/in</URL><Token>t</Token><ServerPin>sha256//%so=</ServerPin></HTTPS>"
             % ("q" * 42)),
        )
        for index, (what, old, new) in enumerate(cases):
            with self.subTest(case=what):
                self.assertIn(old, BASE)
                config = BASE.replace(old, new, 1) if old else BASE
                result, output = self.pack(self.payload_with(config, "case-%d" % index))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("warning", result.stderr)
                self.assertTrue(os.path.exists(output))

    def test_allow_missing_warns_and_packs(self):
        payload = self.payload_with(BASE.replace(">Tool.exe<", ">Missing.exe<"))
        result, output = self.pack(payload, "--allow-missing")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('tidewell-pack: warning: WREN.xml: plug-in "Tool": its program "Missing.exe" is neither',
                      result.stderr)
        self.assertTrue(os.path.exists(output))
        plan = run_packer("--plan", "--allow-missing", "--payload", payload.root)
        self.assertIn("program: Missing.exe in Tool (missing from the payload)", plan.stdout)


class PlanTest(PackerPlanCase):
    def test_demo_payload_plan(self):
        demo = os.path.join(self.scratch, "demo")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "scripts", "assemble-demo-payload.py"),
                        BIN_DIR, demo], check=True, capture_output=True)
        result = run_packer("--plan", "--payload", demo)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        plan = result.stdout
        self.assertEqual(re.findall(r"^  order (\d+)  (\w+)  (\w+)$", plan, re.M),
                         [("2", "QuickClean", "disabled"), ("3", "Updater", "enabled"),
                          ("4", "EnableTorvikLog", "enabled"), ("5", "Torvik", "enabled"),
                          ("6", "Reboot", "enabled"), ("7", "TorvikDebugLog", "enabled"),
                          ("8", "Scout", "disabled")])
        for line in ("program: WrenUpdate.exe in Updater (in the payload)",
                     "options -silent -nogui -components:all -verbose --file=WrenUpdate.log --sleep=300; "
                     "output to (not captured); time limit none",
                     "program: regedit.exe in FW_WREN (from the system)",
                     "program: WREN.bin in FW_WREN (in the payload)",
                     "logs: *.xml, *.log from %temp%\\QuillVaren\\WREN (method torvik)",
                     "program: none (the reboot step starts no program)",
                     "logs: *.log, DumpFolder/*.dmp, ../internal/components.ini from its folder (method executable)",
                     "crash dumps: on, keyed by the tool's file name for payload programs",
                     "collected by TorvikDebugLog (DumpFolder/*.dmp)",
                     "copy to a folder: Reports (relative to the folder the tool is started in)",
                     "FTP upload: off", "reboot: silent no, prompt no"):
            self.assertIn(line, plan)

        # Packing prints the same plan, shorter.
        output = os.path.join(self.scratch, "demo.exe")
        packed = run_packer("--stub", os.path.join(BIN_DIR, "Tidewell.exe"), "--payload", demo, "--output", output)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        self.assertIn("order 3 Updater: WrenUpdate.exe in Updater (in the payload), collects logs", packed.stdout)
        self.assertIn("order 2 QuickClean: disabled", packed.stdout)
        self.assertIn("keyed by demo.exe for payload programs", packed.stdout)

    def test_plan_never_shows_secrets(self):
        config = BASE.replace("<Reporting>", "<Reporting><FTP><IP>ftp.example</IP><Port>21</Port>"
                              "<Username>support</Username><Password>ftp-s3cret</Password></FTP>"
                              "<HTTPS><URL>https://in.example/drop</URL><Username>u</Username>"
                              "<Password>https-s3cret</Password><ProxyUsername>proxy-s3cret-user</ProxyUsername>"
                              "<ProxyPassword>proxy-s3cret</ProxyPassword></HTTPS>")
        payload = self.payload_with(config)
        plan = run_packer("--plan", "--payload", payload.root)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertIn("FTP upload: ftp://ftp.example:21/ as support, password set", plan.stdout)
        self.assertIn("HTTPS upload: https://in.example/drop as u, password set, no server pin, "
                      "proxy login *** (password set)", plan.stdout)
        packed, _ = self.pack(payload)
        for text in (plan.stdout + plan.stderr, packed.stdout + packed.stderr):
            self.assertNotIn("s3cret", text)

        # A login or a token written into the address is refused, and shown neither in the plan
        # (which still prints) nor in the refusal.
        for url in ("https://u:url-s3cret@in.example/drop", "https://in.example/drop?token=url-s3cret",
                    "https://in.example/drop#url-s3cret"):
            with self.subTest(url=url):
                payload = self.payload_with(config.replace("https://in.example/drop", url), "url-%d" % len(url))
                plan = run_packer("--plan", "--payload", payload.root)
                self.assertEqual(plan.returncode, 1, plan.stderr)
                self.assertIn("HTTPS upload: https://", plan.stdout)
                self.assertIn("is not an https:// folder URL with a host", plan.stderr)
                packed, _ = self.pack(payload)
                self.assertEqual(packed.returncode, 1, packed.stderr)
                for text in (plan.stdout + plan.stderr, packed.stdout + packed.stderr):
                    self.assertNotIn("s3cret", text)

    def test_plan_order_and_warnings_match_the_run(self):
        """Orders are read unsigned: negative ones run last. Two plug-ins of one order (as the
        tool reads the number) are refused: the tool would drop the second without a trace. The
        plan shows both; the packed tool runs the plug-ins in the plan's order."""
        payload = Payload(os.path.join(self.scratch, "payload"))
        payload.standin("Tool")
        plugins = [plugin("Last", -1, "Tool.exe", "Tool", options="--print=ran-last"),
                   plugin("Five", 5, "Tool.exe", "Tool", options="--print=ran-five"),
                   plugin("Two", 2, "Tool.exe", "Tool", options="--print=ran-two"),
                   plugin("Shadow", 5, "Tool.exe", "Tool", options="--print=ran-shadow").replace(
                       'order="5"', 'order=" +05"'),
                   plugin("Reports", 6, "Tool.exe", "Tool", collect_log="<CollectLog enable=\"true\">"
                          "<Log>report/*.log</Log></CollectLog>")]
        payload.config(plugins)
        refusal = ('plug-ins "Five" (line 2) and "Shadow" (line 2) have the same order 5 (order="5" and '
                   'order=" +05" are one number to the tool): the tool would run only "Five" and drop "Shadow"; '
                   "give each plug-in an order of its own")
        plan = run_packer("--plan", "--payload", payload.root)
        self.assertEqual(plan.returncode, 1, plan.stderr)
        self.assertEqual(re.findall(r"^  order (-?\d+)  (\w+)  (\w+)", plan.stdout, re.M),
                         [("2", "Two", "enabled"), ("5", "Five", "enabled"), ("5", "Shadow", "REFUSED"),
                          ("6", "Reports", "enabled"), ("-1", "Last", "enabled")])
        self.assertIn('  order 5  Shadow  REFUSED: the same order as "Five"; the tool would drop it and never run it\n'
                      "      method executable, every platform\n"
                      "      program: Tool.exe in Tool (in the payload)\n"
                      "      options --print=ran-shadow;", plan.stdout)
        self.assertIn("tidewell-pack: error: WREN.xml: " + refusal, plan.stderr)
        self.assertIn('plug-in "Reports": the folder of the logs pattern "report/*.log" is not in the payload',
                      plan.stderr)
        packed, output = self.pack(payload)
        self.assertEqual(packed.returncode, 1, packed)
        self.assertIn("tidewell-pack: error: WREN.xml: " + refusal, packed.stderr)
        self.assertFalse(os.path.exists(output))

        # A disabled plug-in takes its order all the same.
        payload.config(plugins[:3] + [plugins[3].replace('enable="true"', 'enable="false"')] + plugins[4:])
        self.assertIn(refusal, run_packer("--plan", "--payload", payload.root).stderr)

        del plugins[3]
        payload.config(plugins)
        plan = run_packer("--plan", "--payload", payload.root)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertEqual(re.findall(r"^  order (-?\d+)  (\w+)", plan.stdout, re.M),
                         [("2", "Two"), ("5", "Five"), ("6", "Reports"), ("-1", "Last")])

        run_dir = os.path.join(self.scratch, "run")
        os.makedirs(run_dir)
        result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, "Tool.exe")))
        self.assertEqual(re.findall(r"ran-(\w+)", result.output), ["two", "five", "last"], result)


def error_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("tidewell-pack: error:")]


# Seven lines of BASE's Plugin (lines 5 to 8) for a step with another Execute and CollectLog.
TOOL_STEP = ('<Execute path="Tool" method="executable" platform="X86;X64" timeLimit="60">Tool.exe</Execute>\n'
             '      <CollectLog enable="true"><Log>*.log</Log></CollectLog>')
COLLECT = '<CollectLog enable="true">'
SIZES = ("500MB", "500 mb", "2GB", "2 Gb", "1048576", "1 kb", "8589934591GB")
BAD_SIZES = ("500 M", "0", "0KB", "-1", "+5MB", "1.5GB", "5TB", " 5MB", "5MB ", "5 MB B", "9223372036854775808",
             "18446744073709551616", "8589934592GB", "")


class SameVerdictTest(PackerPlanCase):
    """One table drives packing and --plan: the same exit status and the same refusal lines, and
    neither shows a secret."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="plan-keys-", dir=BUILD_DIR or None)
        for name, key in (("rsa", "rsa:2048"), ("small", "rsa:1024"),
                          ("ec", "ec -pkeyopt ec_paramgen_curve:P-256")):
            subprocess.run(["openssl", "req", "-x509", "-newkey", *key.split(), "-nodes", "-keyout",
                            os.path.join(cls.keys, name + ".key"), "-out", os.path.join(cls.keys, name + ".pem"),
                            "-subj", "/CN=" + name, "-days", "400"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def key_file(self, name):
        with open(os.path.join(self.keys, name), "rb") as f:
            return f.read()

    def verdicts(self, config, files=None, name="payload"):
        payload = self.payload_with(config, name)
        for rel, data in (files or {}).items():
            payload.file(rel, data)
        plan = run_packer("--plan", "--payload", payload.root)
        packed, output = self.pack(payload)
        for result in (plan, packed):
            self.assertNotIn("s3cret", result.stdout + result.stderr)
        self.assertEqual(plan.returncode, packed.returncode, (plan, packed))
        self.assertEqual(error_lines(plan), error_lines(packed))
        self.assertEqual(os.path.exists(output), packed.returncode == 0)
        return plan, packed

    def test_refused_alike(self):
        certs = {"certs/key.pem": "rsa.key", "certs/small.pem": "small.pem", "certs/ec.pem": "ec.pem"}
        cases = (
            ("a private key as SealTo", "<Reporting>", "<Reporting><SealTo>certs/key.pem</SealTo>",
             ('payload file "certs/key.pem" holds a private key (-----BEGIN PRIVATE KEY-----); the tool carries no '
              "private keys", 'WREN.xml: SealTo "certs/key.pem" is not a certificate (PEM or DER)')),
            ("an EC certificate as SealTo", "<Reporting>", "<Reporting><SealTo>certs/ec.pem</SealTo>",
             ('WREN.xml: SealTo "certs/ec.pem" holds an EC key (1.2.840.10045.2.1), not RSA',)),
            ("a 1024-bit certificate as SealTo", "<Reporting>", "<Reporting><SealTo>certs/small.pem</SealTo>",
             ('WREN.xml: SealTo "certs/small.pem" has an RSA key of 1024 bits; at least 2048 are needed',)),
            ("an upper-case pin", "<Reporting>",
             "<Reporting><HTTPS><URL>https://h/in/</URL><ServerPin>SHA256//%so=</ServerPin></HTTPS>" % ("q" * 42),
             ('WREN.xml: Reporting/HTTPS/ServerPin at line 11: "SHA256//%so=" must begin with sha256// in lower '
              "case" % ("q" * 42),)),
            *(("URL %s" % url, "<Reporting>", "<Reporting><HTTPS><URL>%s</URL></HTTPS>" % url,
               ('WREN.xml: Reporting/HTTPS/URL "%s" is not an https:// folder URL with a host' % shown,))
              for url, shown in (("https://h:99999/in/", "https://h:99999/in/"), ("https://h:0/in/", "https://h:0/in/"),
                                 ("https://h:44x/in/", "https://h:44x/in/"), ("https://h:/in/", "https://h:/in/"),
                                 ("https://h :443/in/", "https://h :443/in/"),
                                 ("https://support:s3cret@h/in/", "https://***@h/in/"),
                                 ("https://s3cret@h/in/", "https://***@h/in/"),
                                 ("https://h/in/?key=s3cret", "https://h/in/?***"))),
            # Without the slashes: refused by its form, and the login is still not shown.
            ("URL with a login and no slashes", "<Reporting>",
             "<Reporting><HTTPS><URL>https:support:s3cret@h/in/</URL></HTTPS>",
             ("WREN.xml: the text of <URL> at line 11 is not an https:// address",
              'WREN.xml: Reporting/HTTPS/URL "***@h/in/" is not an https:// folder URL')),
            *(("maxBytes=%r" % size, COLLECT, '<CollectLog enable="true" maxBytes="%s">' % size,
               ('WREN.xml: plug-in "Tool": maxBytes="%s" is not a size (<CollectLog> at line 7); a size is decimal '
                "digits, optionally followed by KB, MB or GB (any case, 1 KB = 1024 bytes), more than 0 and at most "
                "9223372036854775807 bytes" % size,)) for size in BAD_SIZES),
            *(("MaxArchiveBytes %r" % size, "<Reporting>", "<Reporting><MaxArchiveBytes>%s</MaxArchiveBytes>" % size,
               ("WREN.xml: the text of <MaxArchiveBytes> at line 11 is not a size; a size is decimal digits",))
              for size in ("500 M", "0", "1.5GB", "5TB", "")),
            *(("maxFiles=%r" % count, COLLECT, '<CollectLog enable="true" maxFiles="%s">' % count,
               ('WREN.xml: plug-in "Tool": maxFiles="%s" is not a whole number of files from 1 to 2147483647 '
                "(<CollectLog> at line 7) (decimal digits only)" % count,))
              for count in ("0", "-1", "ten", "1e3", "2147483648")),
            *(("newerThanDays=%r" % days, COLLECT, '<CollectLog enable="true" newerThanDays="%s">' % days,
               ('WREN.xml: plug-in "Tool": newerThanDays="%s" is not a whole number of days from 1 to 36500 '
                "(<CollectLog> at line 7)" % days,)) for days in ("0", "40000", "36501", "7d", " 7")),
            ("a limit on CollectFile", COLLECT,
             '<CollectFile enable="true" maxBytes="1 TB"><File>x</File></CollectFile>' + COLLECT,
             ('WREN.xml: plug-in "Tool": maxBytes="1 TB" is not a size (<CollectFile> at line 7)',)),
            *(("collect-only step %s" % what, TOOL_STEP,
               '<Execute path="Logs" method="collect">None</Execute>' + collect,
               ('WREN.xml: plug-in "Tool" (line 5): its collect step starts no program and collects nothing: give it '
                'a <CollectLog> or <CollectFile> with enable="true" and a non-empty pattern',))
              for what, collect in (("without a collection", ""),
                                    ("with an empty pattern", '<CollectLog enable="true" path="C:\\Logs"><Log> </Log>'
                                                              "</CollectLog>"),
                                    ("with its collection off", '<CollectLog enable="false" path="C:\\Logs"><Log>*.log'
                                                                "</Log></CollectLog>"))),
            ("collect step without its text", TOOL_STEP,
             '<Execute path="Logs" method="collect"></Execute><CollectLog enable="true"><Log>*.log</Log></CollectLog>',
             ('WREN.xml: plug-in "Tool": the text of <Execute> at line 6 is empty',)),
            # Only the executable method starts a program by the path written.
            ("a full path for the updater", 'method="executable" platform="X86;X64" timeLimit="60">Tool.exe<',
             'method="updater" platform="X86;X64" timeLimit="60">C:\\Diag\\Tool.exe<',
             ('WREN.xml: plug-in "Tool": its program "C:\\Diag\\Tool.exe" is neither in its folder',)),
        )
        for index, (what, old, new, messages) in enumerate(cases):
            with self.subTest(case=what):
                self.assertIn(old, BASE)
                config = BASE.replace(old, new, 1)
                files = {rel: self.key_file(name) for rel, name in certs.items() if rel in new}
                plan, packed = self.verdicts(config, files, "case-%d" % index)
                self.assertEqual(packed.returncode, 1, packed)
                errors = "\n".join(error_lines(packed))
                for message in messages:
                    self.assertIn("tidewell-pack: error: " + message, errors)

    def test_accepted_alike(self):
        cases = (
            *(("maxBytes=%r" % size, COLLECT, '<CollectLog enable="true" maxBytes="%s">' % size) for size in SIZES),
            ("every limit at its bounds", COLLECT,
             '<CollectLog enable="true" maxFiles="2147483647" newerThanDays="36500" maxBytes="1">'),
            ("the least limits", COLLECT, '<CollectLog enable="true" maxFiles="1" newerThanDays="1">'),
            ("limits on a collection that is off", COLLECT, '<CollectLog enable="false" maxBytes="1GB">'),
            ("MaxArchiveBytes", "<Reporting>", "<Reporting><MaxArchiveBytes> 2 GB </MaxArchiveBytes>"),
            ("a collect step of a folder of the machine", TOOL_STEP,
             '<Execute path="AppLogs" method="Collect">None</Execute><CollectLog enable="true" '
             'path="%ProgramData%\\App" maxBytes="500 MB"><Log>Logs/**/*.log</Log></CollectLog>'),
            ("a collect step of suspect files only", TOOL_STEP,
             '<Execute path="AppLogs" method="COLLECT">None</Execute><CollectFile enable="true" path="C:\\App">'
             "<File>dumps/*/*.dmp</File></CollectFile>"),
            *(("program %s" % program, ">Tool.exe<", ">%s<" % program)
              for program in ("C:\\Program Files\\Diag\\diag.exe", "c:/diag/diag.exe", "\\\\server\\share\\x.exe",
                              "%ProgramFiles%\\Diag\\diag.exe", "%SystemRoot%\\System32\\msinfo32.exe")),
            # The tool makes the working folder of a program of the machine.
            ("program of the machine in a folder the payload lacks", TOOL_STEP,
             '<Execute path="Diag">C:\\Diag\\diag.exe</Execute>'),
            ("a proxy login without a password", "<Reporting>",
             "<ClientEnvironmentProxy>http=s3cret@proxy:8080</ClientEnvironmentProxy><Reporting>"),
            ("a proxy password with = and ;", "<Reporting>",
             "<ClientEnvironmentProxy>user:s3cret=;x@proxy:8080</ClientEnvironmentProxy><Reporting>"),
            ("an HTTPS proxy login", "<Reporting>",
             "<Reporting><HTTPS><URL>https://h/in/</URL><ProxyUsername>u</ProxyUsername>"
             "<ProxyPassword>s3cret</ProxyPassword></HTTPS>"),
            ("an FTP server with a login in it", "<Reporting>",
             "<Reporting><FTP><IP>user:s3cret@ftp.example</IP><Port>21</Port></FTP>"),
        )
        for index, (what, old, new) in enumerate(cases):
            with self.subTest(case=what):
                self.assertIn(old, BASE)
                plan, packed = self.verdicts(BASE.replace(old, new, 1), name="case-%d" % index)
                self.assertEqual(packed.returncode, 0, packed.stderr)
                self.assertNotIn("warning", packed.stderr)

    def test_plan_shows_limits_and_programs_of_the_machine(self):
        config = BASE.replace(TOOL_STEP, '<Execute path="Tool" timeLimit="900" options="/all">%ProgramFiles%\\Diag\\'
                              'diag.exe</Execute>\n      <CollectLog enable="true" path="%ProgramData%\\App" '
                              'maxBytes="500mb" maxFiles="200" newerThanDays="14"><Log>Logs/**/*.log</Log></CollectLog>'
                              '</Plugin><Plugin name="Tree" enable="true" order="2"><Execute path="Tree" '
                              'method="collect">None</Execute><CollectLog enable="true" maxBytes="1536 KB">'
                              "<Log>Logs/**/*.log</Log></CollectLog>").replace(
            "<Reporting>", "<Reporting><MaxArchiveBytes>2GB</MaxArchiveBytes>")
        payload = self.payload_with(config)
        payload.file("Tree/Logs/a/b/c.log", "x")
        plan = run_packer("--plan", "--payload", payload.root)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertEqual(plan.stderr, "")
        for line in ("      program: %ProgramFiles%\\Diag\\diag.exe (from the customer's machine), working folder "
                     "Tool\n"
                     "      options /all; output to (not captured); time limit 900 s\n"
                     "      logs: Logs/**/*.log from %ProgramData%\\App (method executable); limits newerThanDays=14, "
                     "maxFiles=200, maxBytes=500 MB\n",
                     "  order 2  Tree  enabled\n      method collect, every platform\n"
                     "      program: none (the collect step starts no program)\n"
                     "      logs: Logs/**/*.log from its folder (method executable); limits maxBytes=1.5 MB\n",
                     "  collection cap of the run: at most 2 GB of collected files together (MaxArchiveBytes), newest "
                     "first\n"):
            self.assertIn(line, plan.stdout)
        self.assertNotIn("missing", plan.stdout)
        packed, _ = self.pack(payload)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        self.assertIn("order 1 Tool: %ProgramFiles%\\Diag\\diag.exe (from the customer's machine), working folder "
                      "Tool, collects logs", packed.stdout)

        # The pattern's folder below its fixed part need not be in the payload; the fixed part must.
        shutil.rmtree(os.path.join(payload.root, "Tree", "Logs"))
        plan = run_packer("--plan", "--payload", payload.root)
        self.assertIn('warning: WREN.xml: plug-in "Tree": the folder of the logs pattern "Logs/**/*.log" is not in '
                      "the payload", plan.stderr)


class OutputTest(PackerPlanCase):
    def test_output_inside_the_payload_is_refused(self):
        payload = self.payload_with(BASE)
        os.makedirs(os.path.join(self.scratch, "elsewhere"))
        os.symlink(payload.root, os.path.join(self.scratch, "link"))
        stub = os.path.join(BIN_DIR, "Tidewell.exe")
        for output in (os.path.join(payload.root, "tool.exe"), os.path.join(payload.root, "Tool", "new.exe"),
                       os.path.join(self.scratch, "elsewhere", "..", "payload", "tool.exe"),
                       os.path.join(self.scratch, "link", "tool.exe"),
                       os.path.relpath(os.path.join(payload.root, "tool.exe"))):
            with self.subTest(output=output):
                result = run_packer("--stub", stub, "--payload", payload.root, "--output", output)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(error_lines(result), [
                    "tidewell-pack: error: the output %s lies inside the payload folder %s: the next pack of that "
                    "folder would carry this tool inside the new one; write it outside the payload"
                    % (output, payload.root)])
                self.assertFalse(os.path.exists(output))
                self.assertEqual(sorted(os.listdir(payload.root)), ["Tool", "WREN.xml"])
        # Beside the payload, under a name that begins like it, is fine.
        result = run_packer("--stub", stub, "--payload", payload.root, "--output", payload.root + ".exe")
        self.assertEqual(result.returncode, 0, result.stderr)


class DocsTest(PackerPlanCase):
    def test_the_minimal_configuration_of_the_reference_packs_as_it_stands(self):
        with open(os.path.join(SOURCE_DIR, "docs", "WREN.md"), encoding="utf-8") as f:
            blocks = re.findall(r"```xml\n(.*?)```", f.read(), re.S)
        self.assertTrue(blocks)
        payload = Payload(os.path.join(self.scratch, "minimal"))
        payload.file("WREN.xml", blocks[0])
        result, output = self.pack(payload)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(os.path.exists(output))

        # The customer case packs with its payload: an empty working folder and the team's certificate.
        case = Payload(os.path.join(self.scratch, "case-4711"))
        case.file("WREN.xml", blocks[1])
        os.makedirs(os.path.join(case.root, "Diag", "diag out"))
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(keys)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(keys, "support.key"), "-out", os.path.join(keys, "support.pem"),
                        "-subj", "/CN=support", "-days", "400"], check=True, capture_output=True)
        with open(os.path.join(keys, "support.pem"), "rb") as f:
            case.file("certs/support.pem", f.read())
        plan = run_packer("--plan", "--payload", case.root)
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertEqual(plan.stderr, "")
        for line in ("program: %ProgramFiles%\\Contoso\\Diag\\cdiag.exe (from the customer's machine), working "
                     "folder Diag",
                     "options /report \"diag out\" /verbose; output to diag-console.txt; time limit 900 s",
                     "limits newerThanDays=14, maxFiles=2000, maxBytes=500 MB", "token set",
                     "collection cap of the run: at most 2 GB of collected files together"):
            self.assertIn(line, plan.stdout)
        self.assertNotIn("PASTE-THE-CASE-TOKEN", plan.stdout)
        result, output = self.pack(case)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
