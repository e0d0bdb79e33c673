"""Run result codes in the words the tool prints on its last console line.

Mirrors DescribeResult in tidewellwrap/app/ResultText.cpp: the table is chosen by the upper 16
bits, and some kinds add a detail from the lower 16 bits.
"""
import re

# Exit codes from here on are NTSTATUS errors: the program died of an exception.
CRASH_FROM = 0xC0000000

# Whole codes with words of their own, looked up before the table below. Adjust here only.
STEP_TIMED_OUT = 0x800705B4
FOLDER_BUSY = 0x80010020
LINK_REFUSED = 0x800102A9
TOOL_CHANGED = 0x80010241
CODE_WORDS = {
    STEP_TIMED_OUT: "a step did not finish within its time limit",
    FOLDER_BUSY: "initialization failed (another copy is running in this folder)",
    LINK_REFUSED: "initialization failed (a link stands where the tool works; nothing was changed)",
    TOOL_CHANGED: "initialization failed (the tool was changed after it was signed)",
}

REBOOT_REQUESTED = 0x00000001
# upper 16 bits -> (words, detail format of the low 16 bits, detail also when low is 0)
_KINDS = {
    0x0000: ("success", None, False),
    0x8000: ("ended early", None, False),
    0x8001: ("initialization failed", None, False),
    0x8002: ("the FTP upload failed", None, False),
    0x8003: ("the archive, its copy or a folder collector failed", " (system error %u)", False),
    0x8004: ("a tool ended with a failure", " (exit code 0x%04X in its low 16 bits)", True),
    0x8005: ("a tool could not be started", " (system error %u)", False),
    0x8006: ("critical failure, the plug-in run stopped", " (code 0x%04X in its low 16 bits)", True),
    0x8008: ("the archive could not be sealed", " (system error %u)", False),
    0x8009: ("the HTTPS upload failed", None, False),
}

CODE_RE = re.compile(r"^0x[0-9A-F]{8}$")

# The HTTPS upload's low 16 bits (mirrors delivery/HttpsOutcome.cpp): an HTTP status of the
# server (1..599), the proxy's answer to the CONNECT (0x3000 + its status), or a network failure
# numbered as WinINet numbers it. Only the first two are HTTP statuses.
PROXY_STATUS_BASE = 0x3000
HTTPS_ERRORS = {
    12002: "no answer in time",
    12004: "the upload could not be made",
    12005: "the URL or the server pin is not valid",
    12007: "the server's or the proxy's name is unknown",
    12029: "the server or the proxy could not be reached",
    12030: "the connection was reset",
    12045: "the server's certificate is not trusted",
    12157: "the TLS handshake failed",
    12169: "the server's key does not match the pin",
}


def https_detail(low):
    """': the proxy wants a login (HTTP 407 from the proxy)', ': the connection was reset
    (error 12030)', ...: what the tool adds to "the HTTPS upload failed"."""
    if not low:
        return ""
    if PROXY_STATUS_BASE <= low < PROXY_STATUS_BASE + 600:
        status = low - PROXY_STATUS_BASE
        words = "the proxy wants a login" if status == 407 else "the proxy refused the tunnel"
        return ": %s (HTTP %u from the proxy)" % (words, status)
    if low < 600:
        words = "the server could not take the upload" if low >= 500 else "the server refused the upload"
        return ": %s (HTTP %u)" % (words, low)
    return ": %s (error %u)" % (HTTPS_ERRORS.get(low, "the upload could not be made"), low)


def describe_result(code):
    """'0x80050002: a tool could not be started (system error 2)' for a 32-bit code."""
    code &= 0xFFFFFFFF
    if code in CODE_WORDS:
        return "0x%08X: %s" % (code, CODE_WORDS[code])
    low = code & 0xFFFF
    words, detail, always = _KINDS.get(code >> 16, ("failed", None, False))
    if code == REBOOT_REQUESTED:
        words = "success; a plug-in asked for a reboot"
    text = words + (detail % low if detail and (low or always) else "")
    if code >> 16 == 0x8009:
        text += https_detail(low)
    return "0x%08X: %s" % (code, text)


def result_line(code):
    """The tool's last console line for a run that ended with code."""
    return "Result " + describe_result(code)


def parse_code(text):
    """The integer of a "0x%08X" text; ValueError for anything else."""
    if not isinstance(text, str) or not CODE_RE.match(text):
        raise ValueError("not a result code of the form 0x%%08X: %r" % (text,))
    return int(text, 16)
