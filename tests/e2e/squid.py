"""squid, the proxy corporate networks run, as a test's own CONNECT proxy on 127.0.0.1.

Started in the foreground (-N) with a configuration of its own: its own port, no disk cache,
pid file, logs and core dumps in a temporary folder, and a service name of its own (-n), which
names its shared-memory segments, so that two instances never meet. squid refuses to work as root:
started by root it works as nobody (in a folder open to it), otherwise as the current user. It is
stopped by its process ID.
"""
import collections
import getpass
import glob
import os
import subprocess
import tempfile
import time

from https_servers import ServerProcess
from test_delivery import unused_port

BASIC_AUTH_HELPER = "/usr/lib/squid/basic_ncsa_auth"

LogLine = collections.namedtuple("LogLine", "method url status user")


class Squid(ServerProcess):
    """login (user, password): a Basic proxy login is required (basic_ncsa_auth, an apr1 hash).
    deny_connect_port: a CONNECT to that port is refused (403)."""

    def __init__(self, login=None, deny_connect_port=None):
        self.dir = tempfile.mkdtemp(prefix="tidewell-squid-")
        self.port = unused_port()
        self.name = "tidewell%d" % self.port
        as_root = os.geteuid() == 0
        if as_root:
            os.chmod(self.dir, 0o777)  # squid works as nobody and writes its logs here
        lines = [
            "http_port 127.0.0.1:%d" % self.port,
            "cache_effective_user %s" % ("nobody" if as_root else getpass.getuser()),
            "pid_filename %s/squid.pid" % self.dir,
            # Every request on its own line, written at once: tunnel, status and login.
            "logformat tidewell %ts.%03tu %>a %rm %ru %>Hs %un",
            "access_log stdio:%s/access.log logformat=tidewell" % self.dir,
            "buffered_logs off",
            "cache_log %s/cache.log" % self.dir,
            "cache_store_log none",
            "coredump_dir %s" % self.dir,
            "netdb_filename none",
            "cache deny all",
            "visible_hostname tidewell-test-proxy",
            "shutdown_lifetime 0 seconds",
            "acl CONNECT method CONNECT",
        ]
        if deny_connect_port is not None:
            lines += ["acl denied_port port %d" % deny_connect_port, "http_access deny CONNECT denied_port"]
        if login:
            passwords = os.path.join(self.dir, "passwords")
            hashed = subprocess.run(["openssl", "passwd", "-apr1", login[1]], check=True, capture_output=True,
                                    text=True).stdout.strip()
            with open(passwords, "w") as f:
                f.write("%s:%s\n" % (login[0], hashed))
            os.chmod(passwords, 0o644)
            lines += ["auth_param basic program %s %s" % (BASIC_AUTH_HELPER, passwords),
                      "auth_param basic children 2 startup=1",
                      "auth_param basic realm Tidewell test proxy",
                      "acl logged_on proxy_auth REQUIRED",
                      "http_access allow logged_on"]
        lines += ["http_access allow localhost", "http_access deny all"]
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf, 0o644)

    def command(self):
        return ["squid", "-N", "-f", self.conf, "-n", self.name]

    def startup_log(self):
        return self._read("cache.log")

    def __exit__(self, *exc):
        super().__exit__(*exc)
        # A squid that did not end cleanly leaves its segments behind; the name is ours alone.
        for segment in glob.glob("/dev/shm/%s-*" % self.name):
            os.remove(segment)

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log(self, settle=1.0):
        """A LogLine per request squid finished (a tunnel is logged when it closes, so this waits
        settle seconds first). user "-": no login was given or accepted."""
        time.sleep(settle)
        rows = []
        for line in self._read("access.log").splitlines():
            fields = line.split()
            rows.append(LogLine(fields[2], fields[3], int(fields[4]), fields[5]))
        return rows

    def connects(self, port):
        """The CONNECT lines for 127.0.0.1:port."""
        return [line for line in self.log() if line.method == "CONNECT" and line.url == "127.0.0.1:%d" % port]
