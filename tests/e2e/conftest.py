"""Fixtures for the end-to-end tests: the real server binary on a loopback
port, and a raw control-connection client.

The binary comes from the QF_SERVER_BIN environment variable. All timeouts
here are hang guards only; no test relies on anything being fast.
"""

import collections
import ftplib
import os
import pathlib
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

HOST = "127.0.0.1"
GREETING = "220 Quillfort FTP Server"
IO_TIMEOUT = 10.0        # one socket operation
START_TIMEOUT = 20.0     # sanitizer builds start slowly
STOP_TIMEOUT = 10.0      # SIGTERM until exit
START_ATTEMPTS = 5       # fresh port each time, in case another process grabbed it

Server = collections.namedtuple("Server", "host port process")


class ConnectionClosed(Exception):
    """The server closed (or reset) the control connection."""


class FtpClient:
    """Raw control connection: send bytes, read whole replies."""

    def __init__(self, host, port, timeout=IO_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self._buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def _read_line(self):
        while b"\n" not in self._buf:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError as e:
                raise ConnectionClosed("connection reset") from e
            if not chunk:
                raise ConnectionClosed("connection closed; unread: %r" % self._buf)
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line

    def read_raw_reply(self):
        """One reply exactly as sent, line ends included."""
        first = self._read_line() + b"\n"
        raw = first
        if len(first) >= 4 and first[3:4] == b"-":
            end = first[:3] + b" "
            while True:
                line = self._read_line() + b"\n"
                raw += line
                if line.startswith(end):
                    break
        return raw

    def read_reply(self):
        """One reply as text, lines joined with "\\n", line ends removed."""
        raw = self.read_raw_reply().decode("latin-1")
        return "\n".join(l.rstrip("\r") for l in raw.split("\n")[:-1])

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.read_reply()

    def has_data(self, wait):
        """True if something (data or close) arrives within `wait` seconds."""
        if self._buf:
            return True
        ready, _, _ = select.select([self.sock], [], [], wait)
        return bool(ready)

    def wait_closed(self):
        """Discard input until the server closes; False if it never does."""
        self._buf = b""
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline:
            try:
                if not self.sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
            except socket.timeout:
                return False
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect(server, timeout=IO_TIMEOUT):
    """Connect a raw client and check the greeting."""
    c = FtpClient(server.host, server.port, timeout)
    try:
        greeting = c.read_reply()
    except BaseException:
        c.close()
        raise
    assert greeting == GREETING
    return c


def assert_served(server):
    """The server is alive and serves a brand-new client."""
    assert server.process.poll() is None, "server died: exit %r\n%s" % (
        server.process.returncode, server_log(server))
    c = connect(server)
    try:
        assert c.cmd("NOOP") == "200 NOOP command successful."
    finally:
        c.close()


def server_log(server):
    try:
        with open(server.process.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return "<no log>"


def _free_port(host=HOST):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _wait_ready(proc, host, port):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1.0):
                # Still running: it is our process that answered, not a
                # stranger that grabbed the port first.
                return proc.poll() is None
        except OSError:
            time.sleep(0.05)
    return False


def _limit_open_files(n):
    if n is None:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def start_server(workdir, storage=None, args=(), env_extra=None, port_param=True, storage_arg=True,
                 open_files=None, host=HOST):
    """Start the server. storage: a prepared storage directory (default: a
    fresh one); storage_arg False leaves the choice of it to the server;
    port_param False leaves the port to the stored settings; open_files
    lowers the process's open-file limit; host is where the server is
    reached (its settings must have it listen there)."""
    binary = os.environ.get("QF_SERVER_BIN")
    if not binary:
        pytest.fail("QF_SERVER_BIN is not set (path to the qfftpserver binary)")
    binary = os.path.abspath(binary)
    assert os.access(binary, os.X_OK), "not executable: %s" % binary
    workdir.mkdir(parents=True, exist_ok=True)
    failures = []
    for attempt in range(START_ATTEMPTS):
        port = _free_port(host) if port_param else stored_port(storage)
        runtime = workdir / ("runtime%d" % attempt)
        store = storage or workdir / ("storage%d" % attempt)
        runtime.mkdir()
        os.makedirs(store, exist_ok=True)
        log_path = workdir / ("server%d.log" % attempt)
        env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(runtime))
        env.update(env_extra or {})
        cmd = [binary] + (["--storagepath=%s" % store] if storage_arg else []) + list(args)
        if port_param:
            cmd.insert(1, "-p:%d" % port)
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=_limit_open_files(open_files))
        proc.log_path = str(log_path)
        if _wait_ready(proc, host, port):
            return Server(host, port, proc)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            pytest.fail("server never accepted a connection on port %d\n%s"
                        % (port, server_log(Server(host, port, proc))))
        failures.append("port %d: exit %d: %s" % (
            port, proc.returncode, server_log(Server(host, port, proc)).strip()))
        if proc.returncode == 0 or not port_param:
            break
    pytest.fail("server did not start:\n" + "\n".join(failures))


def runtime_of(srv):
    """The runtime directory start_server gave srv."""
    return os.path.join(os.path.dirname(srv.process.log_path),
                        "runtime" + os.path.basename(srv.process.log_path)[len("server"):-len(".log")])


def storage_of(srv):
    """The storage directory start_server made for srv."""
    return os.path.join(os.path.dirname(srv.process.log_path),
                        "storage" + os.path.basename(srv.process.log_path)[len("server"):-len(".log")])


def control(srv, *switches, runtime=None, user=None, binary=None, cwd=None):
    """A control invocation against the instance of srv (srv None: a runtime must be given),
    optionally as another account."""
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime or runtime_of(srv))
    pre = None
    if user is not None:
        def pre():
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    return subprocess.run([binary or os.environ["QF_SERVER_BIN"], *switches], env=env, capture_output=True,
                          timeout=IO_TIMEOUT * 3, preexec_fn=pre, cwd=cwd)


def _reachable_by_all(path):
    """Every directory from / down to path lets any account pass."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


@pytest.fixture
def shared_tmp():
    """A new folder of mode 0755 that every account can reach, for what another
    account must run or open; the test is skipped when no such place exists (a
    checkout in a private folder cannot lend its own)."""
    made = None
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        if os.path.isdir(base) and _reachable_by_all(base):
            try:
                made = tempfile.mkdtemp(prefix="qf-shared-", dir=base)
            except OSError:
                continue
            os.chmod(made, 0o755)
            break
    if made is None:
        pytest.skip("no folder that every account can reach")
    yield made
    shutil.rmtree(made, ignore_errors=True)


def read_ini(path):
    """{section: {key: value}} of an INI file as the server writes it (names and values trimmed)."""
    sections, cur = {}, None
    for line in pathlib.Path(path).read_bytes().decode("latin-1").splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            cur = sections.setdefault(line[1:-1], {})
        elif cur is not None and "=" in line:
            key, _, value = line.partition("=")
            cur[key.strip()] = value.strip()
    return sections


def stored_port(storage):
    """The control port written in a storage directory's settings file."""
    with open(os.path.join(storage, "qfftpserver.ini"), "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            key, _, value = line.partition("=")
            if key.strip().lower() == "port":
                return int(value)
    return 21


def stop_server(server):
    """SIGTERM, wait; returns the exit code, or None if it had to be killed."""
    proc = server.process
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def _finish(server):
    rc = stop_server(server)
    assert rc == 0, "server exit code %r after SIGTERM (None = hung, killed)\n%s" % (
        rc, server_log(server))


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """One server shared by the whole run; must exit 0 on SIGTERM at the end."""
    srv = start_server(tmp_path_factory.mktemp("server"))
    yield srv
    _finish(srv)


@pytest.fixture
def own_server(tmp_path):
    """A server process private to one test (stopped at teardown if still up)."""
    started = []

    def make(**kwargs):
        srv = start_server(tmp_path / ("srv%d" % len(started)), **kwargs)
        started.append(srv)
        return srv

    yield make
    for srv in started:
        _finish(srv)


@pytest.fixture
def client(server):
    """A raw client on the shared server, already past the greeting."""
    c = connect(server)
    yield c
    c.close()


def ftp_login(server, user, password, passive=True):
    """An ftplib session logged in to server."""
    f = ftplib.FTP()
    f.connect(server.host, server.port, timeout=IO_TIMEOUT)
    f.login(user, password)
    f.set_pasv(passive)
    return f


def ask(f, line):
    """The reply to one command line, a refusal as its text."""
    try:
        return f.sendcmd(line)
    except ftplib.Error as e:
        return str(e)


def wait_for(pred, what, timeout=IO_TIMEOUT * 2):
    """Polls pred until it holds; a bounded wait for what the server does after a reply."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    pytest.fail("timed out waiting for " + what)
