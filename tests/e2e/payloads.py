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
ROOT = "QuillVaren WrenfieldSafeguard"


def collect(kind, patterns, enable=True, method="", path=""):
    """A CollectLog ("Log") or CollectFile ("File") element."""
    element, child = ("CollectLog", "Log") if kind == "log" else ("CollectFile", "File")
    attrs = 'enable="%s"' % ("true" if enable else "false")
    if method:
        attrs += " method=%s" % quoteattr(method)
    if path:
        attrs += " path=%s" % quoteattr(path)
    inner = "".join("<%s>%s</%s>" % (child, escape(p), child) for p in patterns)
    return "<%s %s>%s</%s>" % (element, attrs, inner, element)


def plugin(name, order, target, path, options="", method="", enable=True, platform="", logfile="",
           collect_log=None, collect_file=None):
    execute = "path=%s options=%s" % (quoteattr(path), quoteattr(options))
    if method:
        execute += " method=%s" % quoteattr(method)
    if platform:
        execute += " platform=%s" % quoteattr(platform)
    if logfile:
        execute += " logfile=%s" % quoteattr(logfile)
    return ('<Plugin name=%s enable="%s" order="%d"><Execute %s>%s</Execute>%s%s</Plugin>'
            % (quoteattr(name), "true" if enable else "false", order, execute, escape(target),
               collect_log or "", collect_file or ""))


def config(plugins, extra=""):
    return ('<?xml version="1.0" encoding="us-ascii"?>\n<Config><Root>%s</Root><Plugins>%s</Plugins>'
            '<DumpLogFileName enable="true"/><Reboot silent="false" prompt="false"/>%s</Config>\n'
            % (ROOT, "".join(plugins), extra))


class Payload:
    """A payload folder being put together under root."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)

    def standin(self, folder, name="Tool.exe"):
        """Places the stand-in program as folder/name."""
        os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        shutil.copyfile(STANDIN_EXE, os.path.join(self.root, folder, name))

    def file(self, relative, data):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("ascii"))

    def config(self, plugins, extra=""):
        self.file("WREN.xml", config(plugins, extra))

    def pack(self, output):
        """Packs the payload behind the built tool; returns output."""
        done = subprocess.run(["/usr/bin/python3", PACKER, "--stub", TIDEWELL_EXE, "--payload", self.root,
                               "--output", output], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=False)
        if done.returncode != 0:
            raise AssertionError("packing failed: %s%s" % (done.stdout, done.stderr))
        return output
