"""Builds real payloads of plug-ins and packs them into the tool with our packer.

A payload folder holds WREN.xml and one sub-folder per plug-in; the stand-in program
PluginStandIn.exe plays the plug-ins' tools (its arguments choose what it does).
"""
import os
import shutil
import subprocess
from xml.sax.saxutils import escape, quoteattr

from harness import BIN_DIR, SOURCE_DIR, TIDEWELL_EXE

PACKER = os.path.join(SOURCE_DIR, "tools", "packer", "tidewell-pack")
STANDIN_EXE = os.path.join(BIN_DIR, "PluginStandIn.exe")
SCANNER_GUI_EXE = os.path.join(BIN_DIR, "StandInScannerGUI.exe")
SCANNER_CLI_EXE = os.path.join(BIN_DIR, "StandInScannerCLI.exe")
# The whole run with the reboot request and the restart notice printed instead of made.
HOOKED_EXE = os.path.join(BIN_DIR, "TidewellHooked.exe")
ROOT = "QuillVaren WrenfieldSafeguard"


def collect(kind, patterns, enable=True, method="", path="", **limits):
    """A CollectLog ("Log") or CollectFile ("File") element; limits are its maxBytes, maxFiles
    and newerThanDays attributes."""
    element, child = ("CollectLog", "Log") if kind == "log" else ("CollectFile", "File")
    attrs = 'enable="%s"' % ("true" if enable else "false")
    if method:
        attrs += " method=%s" % quoteattr(method)
    if path:
        attrs += " path=%s" % quoteattr(path)
    for name, value in limits.items():
        attrs += " %s=%s" % (name, quoteattr(str(value)))
    inner = "".join("<%s>%s</%s>" % (child, escape(p), child) for p in patterns)
    return "<%s %s>%s</%s>" % (element, attrs, inner, element)


def plugin(name, order, target, path, options="", method="", enable=True, platform="", logfile="",
           collect_log=None, collect_file=None, time_limit=None):
    execute = "path=%s options=%s" % (quoteattr(path), quoteattr(options))
    if time_limit is not None:
        execute += ' timeLimit="%s"' % time_limit
    if method:
        execute += " method=%s" % quoteattr(method)
    if platform:
        execute += " platform=%s" % quoteattr(platform)
    if logfile:
        execute += " logfile=%s" % quoteattr(logfile)
    return ('<Plugin name=%s enable="%s" order="%d"><Execute %s>%s</Execute>%s%s</Plugin>'
            % (quoteattr(name), "true" if enable else "false", order, execute, escape(target),
               collect_log or "", collect_file or ""))


def config(plugins, extra="", silent=False, prompt=False):
    return ('<?xml version="1.0" encoding="us-ascii"?>\n<Config><Root>%s</Root><Plugins>%s</Plugins>'
            '<DumpLogFileName enable="true"/><Reboot silent="%s" prompt="%s"/>%s</Config>\n'
            % (ROOT, "".join(plugins), "true" if silent else "false", "true" if prompt else "false", extra))


class Payload:
    """A payload folder being put together under root."""

    def __init__(self, root):
        self.root = root
        # Set by tests whose configuration names a missing folder or program on purpose.
        self.allow_missing = False
        os.makedirs(root, exist_ok=True)

    def standin(self, folder, name="Tool.exe"):
        """Places the stand-in program as folder/name."""
        os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        shutil.copyfile(STANDIN_EXE, os.path.join(self.root, folder, name))

    def scanner(self, folder, name, window=True, plan=None):
        """Places the stand-in scanner (window or command-line version) as folder/name, with the
        scanner-plan.txt lines of plan (a dict) beside it."""
        os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        shutil.copyfile(SCANNER_GUI_EXE if window else SCANNER_CLI_EXE, os.path.join(self.root, folder, name))
        if plan:
            self.file(os.path.join(folder, "scanner-plan.txt"),
                      "".join("%s=%s\r\n" % item for item in plan.items()))

    def file(self, relative, data):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("ascii"))

    def config(self, plugins, extra="", **reboot):
        self.file("WREN.xml", config(plugins, extra, **reboot))

    def pack(self, output, stub=None):
        """Packs the payload behind the built tool (or another stub); returns output."""
        done = subprocess.run(["/usr/bin/python3", PACKER, "--stub", stub or TIDEWELL_EXE, "--payload", self.root,
                               "--output", output, *(["--allow-missing"] if self.allow_missing else [])], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=False)
        if done.returncode != 0:
            raise AssertionError("packing failed: %s%s" % (done.stdout, done.stderr))
        return output
