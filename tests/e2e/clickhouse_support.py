"""Debian's clickhouse-server (and ZooKeeper for a cluster's ON CLUSTER DDL) started by a test on
127.0.0.1, each in a folder of its own, and stopped by process ID.

    servers = start_clickhouse(folder, shards=2)   # a two-shard cluster named "tidewell"
    ...
    stop_all(servers)
"""
import os
import signal
import socket
import subprocess
import time
import urllib.request

CLICKHOUSE = "/usr/sbin/clickhouse-server"
JAVA = "/usr/bin/java"
ZOOKEEPER_JARS = ("/usr/share/java/zookeeper.jar", "/usr/share/java/slf4j-simple.jar")
CLUSTER = "tidewell"
START_TIMEOUT = 60
STOP_GRACE = 30


class CannotStart(Exception):
    """The server cannot start on this machine: the test fails with this reason."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    def __init__(self, name, args, folder):
        self.name = name
        self.folder = folder
        self.log = open(os.path.join(folder, "console.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=folder, start_new_session=True)

    def console(self):
        with open(os.path.join(self.folder, "console.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def stop(self):
        """SIGTERM to its process ID, SIGKILL once STOP_GRACE seconds have passed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_GRACE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def _wait(check, proc, what):
    deadline = time.time() + START_TIMEOUT
    while time.time() < deadline:
        if proc.proc.poll() is not None:
            raise CannotStart("%s ended at its start (exit %s): %s" % (what, proc.proc.returncode, proc.console()))
        if check():
            return
        time.sleep(0.2)
    proc.stop()
    raise CannotStart("%s did not answer within %d s" % (what, START_TIMEOUT))


def start_zookeeper(folder):
    if not os.path.exists(JAVA) or not all(os.path.exists(j) for j in ZOOKEEPER_JARS):
        raise CannotStart("ZooKeeper (Debian package zookeeper) is not installed")
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    port = free_port()
    config = os.path.join(folder, "zoo.cfg")
    with open(config, "w") as f:
        f.write("tickTime=2000\ndataDir=%s\nclientPort=%d\nclientPortAddress=127.0.0.1\n"
                "admin.enableServer=false\n4lw.commands.whitelist=srvr\n" % (os.path.join(folder, "data"), port))
    proc = Process("zookeeper", [JAVA, "-Xmx256m", "-cp", ":".join(ZOOKEEPER_JARS),
                                 "org.apache.zookeeper.server.ZooKeeperServerMain", config], folder)
    proc.port = port

    def ready():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"srvr")  # answers "not currently serving" until the server runs
                return s.recv(64).startswith(b"Zookeeper version")
        except OSError:
            return False

    _wait(ready, proc, "ZooKeeper")
    return proc


def _config(folder, ports, shard_tcp_ports, zookeeper_port, users):
    cluster = "".join("<shard><replica><host>127.0.0.1</host><port>%d</port></replica></shard>" % p
                      for p in shard_tcp_ports)
    zookeeper = ""
    if zookeeper_port:
        zookeeper = ("<zookeeper><node><host>127.0.0.1</host><port>%d</port></node></zookeeper>"
                     "<distributed_ddl><path>/clickhouse/tidewell/ddl</path></distributed_ddl>" % zookeeper_port)
    return """<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>{f}/server.log</log><errorlog>{f}/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>{http}</http_port>
  <tcp_port>{tcp}</tcp_port>
  <interserver_http_port>{inter}</interserver_http_port>
  <interserver_http_host>127.0.0.1</interserver_http_host>
  <path>{f}/data/</path>
  <tmp_path>{f}/tmp/</tmp_path>
  <format_schema_path>{f}/format_schemas/</format_schema_path>
  <users_config>{users}</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>268435456</mark_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <remote_servers><{cluster}>{shards}</{cluster}></remote_servers>
  {zookeeper}
</yandex>
""".format(f=folder, http=ports["http"], tcp=ports["tcp"], inter=ports["interserver"], users=users,
           cluster=CLUSTER, shards=cluster, zookeeper=zookeeper)


USERS = """<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
"""


def start_clickhouse(folder, shards=1):
    """Starts shards servers (a cluster named CLUSTER over them, with ZooKeeper when more than
    one); returns the processes, each with .url. Raises CannotStart when that is not possible."""
    if not os.path.exists(CLICKHOUSE):
        raise CannotStart("clickhouse-server (Debian package) is not installed")
    started = []
    try:
        zookeeper_port = None
        if shards > 1:
            zk = start_zookeeper(os.path.join(folder, "zookeeper"))
            started.append(zk)
            zookeeper_port = zk.port
        users = os.path.join(folder, "users.xml")
        os.makedirs(folder, exist_ok=True)
        with open(users, "w") as f:
            f.write(USERS)
        ports = [{"http": free_port(), "tcp": free_port(), "interserver": free_port()} for _ in range(shards)]
        servers = []
        for i in range(shards):
            own = os.path.join(folder, "server%d" % (i + 1))
            os.makedirs(own, exist_ok=True)
            config = os.path.join(own, "config.xml")
            with open(config, "w") as f:
                f.write(_config(own, ports[i], [p["tcp"] for p in ports], zookeeper_port, users))
            proc = Process("clickhouse%d" % (i + 1), [CLICKHOUSE, "--config-file=" + config], own)
            proc.url = "http://127.0.0.1:%d/" % ports[i]["http"]
            started.append(proc)
            servers.append(proc)
        for proc in servers:
            _wait(lambda: _answers(proc.url), proc, "clickhouse-server")
        return started
    except BaseException:
        stop_all(started)
        raise


def _answers(url):
    try:
        with urllib.request.urlopen(url + "?query=SELECT%201", timeout=2) as r:
            return r.read().strip() == b"1"
    except OSError:
        return False


def stop_all(processes):
    """Stops the servers first (all signalled at once), ZooKeeper last."""
    servers = [p for p in processes if p.name != "zookeeper"]
    for p in servers:
        if p.proc.poll() is None:
            p.proc.send_signal(signal.SIGTERM)
    for p in servers + [p for p in processes if p.name == "zookeeper"]:
        p.stop()


def sql(url, query):
    """The text answer of a query (tests read the tables directly, not through the tool)."""
    request = urllib.request.Request(url, data=query.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=60) as r:
        return r.read().decode()
