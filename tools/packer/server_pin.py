"""Reporting/HTTPS/ServerPin: the server keys the tool's HTTPS upload accepts.

The tool hands the text to libcurl as it is (CURLOPT_PINNEDPUBLICKEY), and libcurl compares each
entry with the base64 text of the SHA-256 of the key it was shown, character for character. So
only the exact form can ever match: "sha256//" (lower case) and 44 characters of standard base64
with its padding, entries separated by ";" and nothing else (a blank before an entry, which the
tool's reader makes of a line break, hides the entry from libcurl).
"""
import base64
import binascii
import re

PREFIX = "sha256//"
BASE64_CHARS = re.compile(r"[A-Za-z0-9+/=]*")
# The form the tool took before it pinned keys: the SHA-256 of the whole certificate in
# hexadecimal, as sha256sum or openssl's fingerprint (with colons) prints it.
OLD_FORM = re.compile(r"[0-9A-Fa-f]{64}|[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}")

KEY_TO_PIN = ("openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
              "| openssl enc -base64")


def server_command(host, port):
    """The command that prints the pin of the key a server shows."""
    connect = "[%s]" % host if ":" in host else host
    return ("openssl s_client -connect %s:%s -servername %s </dev/null 2>/dev/null | %s"
            % (connect, port, host, KEY_TO_PIN))


def certificate_command(cert="CERT.pem"):
    """The command that prints the pin of a certificate file's key."""
    return KEY_TO_PIN.replace("openssl x509 ", "openssl x509 -in %s " % cert, 1)


def how_to_get(host, port):
    return ("a pin is sha256// and the base64 of the SHA-256 of the server key (its DER SubjectPublicKeyInfo), "
            "several separated by ';'; this prints the server's: %s (for a certificate file: %s)"
            % (server_command(host or "HOST", port or "PORT"), certificate_command()))


def entry_problem(entry):
    """Why one ";"-separated entry can never match a key, or None."""
    if not entry:
        return "is empty (a ';' at an end or two in a row)"
    shown = '"%s"' % entry
    if entry != entry.strip():
        return "%s begins or ends with a blank (libcurl would never match it)" % shown
    if not entry.startswith(PREFIX):
        if entry.lower().startswith(PREFIX):
            return "%s must begin with sha256// in lower case" % shown
        return "%s does not begin with sha256//" % shown
    encoded = entry[len(PREFIX):]
    if not BASE64_CHARS.fullmatch(encoded):
        return ("%s holds characters that base64 does not use (only A-Z a-z 0-9 + / and = at the end)"
                % shown)
    if len(encoded) != 44:
        return "%s has %d base64 characters; a SHA-256 takes 44, with one = at the end" % (shown, len(encoded))
    try:
        digest = base64.b64decode(encoded, validate=True)
    except binascii.Error:
        return "%s is not valid base64" % shown
    if len(digest) != 32:
        return "%s decodes to %d bytes; a SHA-256 has 32" % (shown, len(digest))
    if base64.b64encode(digest).decode() != encoded:
        # Spare bits set: it decodes, but openssl and libcurl write these 32 bytes otherwise.
        return "%s is not base64 as openssl writes it (%s)" % (shown, base64.b64encode(digest).decode())
    return None


def pin_problems(text, host=None, port=None):
    """The refusals of a ServerPin text (empty: no problem), one per faulty entry, the last one
    telling how to get a pin. host, port: the URL's, for the openssl command."""
    if not text:
        return []
    if OLD_FORM.fullmatch(text.strip()):
        return ['"%s" is the SHA-256 of a whole certificate in hexadecimal, a form the tool no longer takes: it '
                "pins the server's key; %s" % (text.strip(), how_to_get(host, port))]
    entries = text.split(";")
    problems = [("entry %d %s" % (number, problem) if len(entries) > 1 else problem)
                for number, problem in ((n, entry_problem(e)) for n, e in enumerate(entries, 1)) if problem]
    if problems:
        problems[-1] += "; " + how_to_get(host, port)
    return problems
