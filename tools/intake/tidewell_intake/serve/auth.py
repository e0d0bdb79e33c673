"""The login of a web view bound to another address than 127.0.0.1: a shared file of users and
password hashes (werkzeug's generate_password_hash: scrypt or PBKDF2), checked on every request.
A wrong login waits FAILED_WAIT seconds before its answer, so guessing is slow. That wait holds
one of the server's threads: Throttle keeps guessers from holding them all (and from making the
server hash passwords for them without end), and a login once found right is remembered, so the
pages of a user who is logged in cost no hashing."""
import hashlib
import hmac
import io
import os
import stat
import threading
import time

from werkzeug.security import check_password_hash, generate_password_hash

from ..archive import open_regular
from ..errors import IntakeError

FAILED_WAIT = 1.0
# Compared against when the user is unknown, so an unknown name costs the same as a wrong password.
_DUMMY = generate_password_hash("not a password")


def load_users(path):
    """{user: hash} of a file of "user:hash" lines (# comments and empty lines skipped). A file
    that others may read (the hashes can be guessed at offline) or that anyone but its owner and
    group may write (a user of their own) is refused, as is anything but a regular file."""
    users = {}
    try:
        raw = open_regular(path, follow_links=True)
    except IntakeError as e:
        raise IntakeError("cannot read the users file: %s" % e)
    try:
        with raw:
            mode = os.fstat(raw.fileno()).st_mode
            if mode & (stat.S_IROTH | stat.S_IWOTH | stat.S_IWGRP):
                raise IntakeError("the users file %s may be %s by others: chmod 600 (or 640) it" % (
                    path, "written" if mode & (stat.S_IWOTH | stat.S_IWGRP) else "read"))
            f = io.TextIOWrapper(raw, encoding="utf-8")
            for number, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                user, sep, hashed = line.partition(":")
                if not sep or not user or not hashed.startswith(("scrypt:", "pbkdf2:")):
                    raise IntakeError("%s line %d: not user:hash (a hash of generate_password_hash, scrypt "
                                      "or pbkdf2)" % (path, number))
                users[user] = hashed
    except OSError as e:
        raise IntakeError("cannot read the users file %s: %s" % (path, e.strerror or e))
    except UnicodeDecodeError:
        raise IntakeError("the users file %s is not UTF-8 text" % path)
    if not users:
        raise IntakeError("the users file %s holds no user" % path)
    return users


def user_line(user, password):
    if ":" in user or not user.strip() or user != user.strip():
        raise IntakeError("a user name has no colon and no spaces around it")
    return "%s:%s\n" % (user, generate_password_hash(password))


def check(users, authorization):
    """True when the request's Basic login is one of users."""
    if authorization is None or authorization.type != "basic":
        return False
    name = authorization.username or ""
    hashed = users.get(name)
    ok = check_password_hash(hashed or _DUMMY, authorization.password or "")
    return bool(hashed) and ok


class Remembered:
    """Logins found right, kept as keyed digests (the passwords themselves are not kept)."""
    MOST = 1000

    def __init__(self):
        self._key = os.urandom(32)
        self._known = set()
        self._lock = threading.Lock()

    def _digest(self, authorization):
        text = "%s\0%s" % (authorization.username or "", authorization.password or "")
        return hmac.new(self._key, text.encode("utf-8", "surrogatepass"), hashlib.sha256).digest()

    def knows(self, authorization):
        if authorization is None or authorization.type != "basic":
            return False
        with self._lock:
            return self._digest(authorization) in self._known

    def add(self, authorization):
        with self._lock:
            if len(self._known) >= self.MOST:
                self._known.clear()
            self._known.add(self._digest(authorization))


class Throttle:
    """Logins being checked or slowed down: at most per_address from one client address and
    overall from all of them together; past that a login is answered at once, unchecked."""

    def __init__(self, overall, per_address=1):
        self.overall = max(1, overall)
        self.per_address = per_address
        self._busy = {}
        self._lock = threading.Lock()

    def enter(self, address):
        with self._lock:
            if sum(self._busy.values()) >= self.overall or self._busy.get(address, 0) >= self.per_address:
                return False
            self._busy[address] = self._busy.get(address, 0) + 1
            return True

    def leave(self, address):
        with self._lock:
            left = self._busy.get(address, 1) - 1
            if left > 0:
                self._busy[address] = left
            else:
                self._busy.pop(address, None)


def slow_down():
    time.sleep(FAILED_WAIT)
