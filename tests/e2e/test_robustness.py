"""Hostile or vanishing clients, many clients at once, and stopping by signal.
After each attack the same server process must still be up and serve a new
client."""

import os
import resource
import socket
import struct
import time

import pytest

from conftest import (GREETING, ConnectionClosed, FtpClient, assert_served, connect, ftp_login, server_log,
                      stop_server, wait_for)

NOOP_OK = "200 NOOP command successful."
TURNED_AWAY = "421 Too many open connections on this server, try again later."


def _send_ignoring_close(c, data):
    try:
        c.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may close before everything is sent


def _rst_close(c):
    """Close so that the peer gets a reset instead of an orderly close."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


@pytest.mark.parametrize("chunks", [
    [b"A" * 5000],
    [b"USER " + b"b" * 995] + [b"c" * 1000] * 4,
    [b"NOOP\r\n", b"x" * 5000],
], ids=["one-send", "in-pieces", "after-a-command"])
def test_overlong_line_closes_only_that_connection(server, chunks):
    bystander = connect(server)
    victim = connect(server)
    try:
        for chunk in chunks:
            _send_ignoring_close(victim, chunk)
        assert victim.wait_closed(), "server kept a connection with an endless line open"
        assert bystander.cmd("NOOP") == NOOP_OK
        assert bystander.cmd("SYST") == "215 UNIX Type: L8"
    finally:
        victim.close()
        bystander.close()
    assert_served(server)


@pytest.mark.parametrize("payload", [
    b"\x00\x00\x00\r\n",
    b"NO\x00OP\r\n",
    b"\xff\xff\xff\xff\r\n",
    b"\xff\xf4\xff\xf2\r\n",
    b"\xff\xf4\xff\xf2",
    b"\x80\x81\xfe NOOP \x01\x02\r\n",
    b"\r" * 3000,
    b"\n" * 3000 + b"\r",
    b"\r\n" * 1500,
    b"USER " + b"u" * 4000 + b"\r\n",
    b"PASS " + b"p" * 4000 + b"\r\n",
    b"USER bob\r\nPASS " + b"\xff" * 100 + b"\r\n",
    b"SYST " + b"%s%n%x" * 50 + b"\r\n",
], ids=[
    "nuls", "nul-inside-keyword", "telnet-iac-run", "telnet-prefix-only",
    "telnet-prefix-no-eol", "high-and-control-bytes", "many-cr", "many-lf",
    "many-crlf", "long-user", "long-pass", "binary-password", "format-chars",
])
def test_hostile_input_then_half_close(server, payload):
    c = connect(server)
    try:
        _send_ignoring_close(c, payload)
        # After our end-of-stream the server must finish with us and close.
        c.sock.shutdown(socket.SHUT_WR)
        assert c.wait_closed(), "server did not close after the client's end of stream"
    finally:
        c.close()
    assert_served(server)


def _vanish_partial_command(server):
    c = connect(server)
    c.send(b"NOO")
    c.close()


def _vanish_right_after_connect(server):
    FtpClient(server.host, server.port).close()


def _reset_right_after_connect(server):
    _rst_close(FtpClient(server.host, server.port))


def _reset_while_replies_in_flight(server):
    c = connect(server)
    c.send(b"NOOP\r\n" * 600)          # stays below the line buffer size
    assert c.has_data(10.0)             # replies have started coming back
    _rst_close(c)


def _reset_after_quit(server):
    c = connect(server)
    c.send(b"SYST\r\nQUIT\r\n")
    _rst_close(c)


def _reset_mid_login(server):
    c = connect(server)
    c.send(b"USER bob\r\nPASS x\r\nUSER bob\r\n")
    _rst_close(c)


@pytest.mark.parametrize("vanish", [
    _vanish_partial_command,
    _vanish_right_after_connect,
    _reset_right_after_connect,
    _reset_while_replies_in_flight,
    _reset_after_quit,
    _reset_mid_login,
], ids=lambda f: f.__name__.strip("_"))
def test_vanishing_clients_do_not_hurt_server(server, vanish):
    for _ in range(15):
        vanish(server)
    assert_served(server)


def test_300_clients_at_once(server):
    n = 300
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 200), hard))
    clients = []
    try:
        for _ in range(n):
            clients.append(connect(server))   # greeting checked in connect()
        for c in clients:
            c.send(b"NOOP\r\n")
        replies = [c.read_reply() for c in clients]
        assert replies == [NOOP_OK] * n
    finally:
        for c in clients:
            c.close()
    assert_served(server)


def test_sigterm_with_clients_connected_exits_zero(own_server):
    srv = own_server()
    idle = connect(srv)
    mid_login = connect(srv)
    assert mid_login.cmd("USER bob") == "331 Password required for bob."
    partial = connect(srv)
    partial.send(b"NOO")
    unread = FtpClient(srv.host, srv.port)   # greeting never read
    assert idle.cmd("NOOP") == NOOP_OK      # everyone is connected and served
    clients = [idle, mid_login, partial, unread]
    try:
        rc = stop_server(srv)
        assert rc == 0, "exit code %r (None = hung, killed)\n%s" % (rc, server_log(srv))
        for c in clients:
            assert c.wait_closed()
    finally:
        for c in clients:
            c.close()


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_open_file_limit_turns_new_clients_away_and_keeps_sessions(own_server, tmp_path):
    storage = tmp_path / "st"
    (storage / "home").mkdir(parents=True)
    (storage / "home" / "f.txt").write_text("data\n")
    (storage / "qfftpserver-users.ini").write_text(
        "[bob]\r\nPass=pw\r\nDir0=%s/home\r\nAttr0=RWDAMLSK\r\n" % storage)
    srv = own_server(storage=storage, open_files=64)
    session = ftp_login(srv, "bob", "pw")
    crowd = []
    try:
        greetings = []
        for _ in range(80):
            c = FtpClient(srv.host, srv.port)
            crowd.append(c)
            greetings.append(c.read_reply())
        assert set(greetings) <= {GREETING, TURNED_AWAY}
        assert TURNED_AWAY in greetings and GREETING in greetings
        # At the limit: the loop sleeps, and a logged-in session is still served,
        # its data connections included.
        before = _cpu_seconds(srv.process.pid)
        time.sleep(1.0)
        assert _cpu_seconds(srv.process.pid) - before < 0.5, "the loop spins at the open-file limit"
        assert session.sendcmd("NOOP") == NOOP_OK
        lines = []
        session.retrlines("RETR f.txt", lines.append)
        assert lines == ["data"]
    finally:
        for c in crowd:
            c.close()
    wait_for(lambda: _served_quietly(srv), "a new client served once descriptors are free")
    assert "Open-file limit reached: " in (storage / "qfftpserver.log").read_text(errors="replace")
    session.quit()


def _served_quietly(srv):
    try:
        assert_served(srv)
        return True
    except (AssertionError, ConnectionClosed, OSError):
        return False

