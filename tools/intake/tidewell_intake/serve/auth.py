"""The login of a web view bound to another address than 127.0.0.1: a shared file of users and
password hashes (werkzeug's generate_password_hash: scrypt or PBKDF2), checked on every request.
A wrong login waits FAILED_WAIT seconds before its answer, so guessing is slow."""
import time

from werkzeug.security import check_password_hash, generate_password_hash

from ..errors import IntakeError

FAILED_WAIT = 1.0
# Compared against when the user is unknown, so an unknown name costs the same as a wrong password.
_DUMMY = generate_password_hash("not a password")


def load_users(path):
    """{user: hash} of a file of "user:hash" lines (# comments and empty lines skipped)."""
    users = {}
    try:
        with open(path, encoding="utf-8") as f:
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


def slow_down():
    time.sleep(FAILED_WAIT)
