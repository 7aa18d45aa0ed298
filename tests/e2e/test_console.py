"""The web console's API: who may call it, what it shows and does to sessions, the live
stream, metrics, TLS, and the switches that manage its administrators."""

import ftplib
import json
import os
import socket
import subprocess
import urllib.request

import pytest

from conftest import IO_TIMEOUT, _free_port, control, server_log, wait_for
from console_util import Console, start_console_site
from test_ftps import make_certificate


@pytest.fixture
def site(own_server, tmp_path):
    srv, base, password, st = start_console_site(own_server, tmp_path)
    c = Console(base)
    c.login("admin", password)
    return srv, c, password, st


def test_calls_need_a_login_and_state_changes_need_the_csrf_token(site):
    srv, c, password, _ = site
    anon = Console(c.base)
    assert anon.call("GET", "/api/state")[0] == 401
    assert anon.call("POST", "/api/server", {"action": "close"})[0] == 401
    for name, pw, status in [("admin", "wrong", 401), ("nobody", password, 401), ("ad\x01min", password, 400),
                             ("", password, 400)]:
        assert anon.call("POST", "/api/login", {"name": name, "password": pw}, csrf=False)[0] == status, name
    assert anon.call("POST", "/api/login", raw=b"{not json", headers={"Content-Type": "application/json"})[0] == 400

    assert c.call("POST", "/api/server", {"action": "close"}, csrf=False)[0] == 403
    status, _, _ = c.call("POST", "/api/server", {"action": "close"}, headers={"X-CSRF-Token": "0" * 64}, csrf=False)
    assert status == 403
    assert c.post("/api/server", {"action": "close"})["state"] == "online, closed"
    assert c.post("/api/server", {"action": "open"})["state"] == "online, open"
    assert c.call("GET", "/api/nothing")[0] == 404
    assert c.call("GET", "/api/server")[0] == 405

    c.post("/api/logout")
    assert c.call("GET", "/api/state")[0] == 401


def test_pages_carry_a_strict_policy_and_the_cookie_stays_out_of_scripts(site):
    _, c, password, _ = site
    status, body, headers = c.call("GET", "/")
    assert status == 200 and "<script src=\"/app.js\"" in body
    csp = headers["Content-Security-Policy"]
    assert "script-src 'self'" in csp and "unsafe-inline" not in csp and "frame-ancestors 'none'" in csp
    assert headers["X-Content-Type-Options"] == "nosniff"
    _, _, headers = Console(c.base).call("POST", "/api/login", {"name": "admin", "password": password}, csrf=False)
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Secure" not in cookie


def test_a_token_made_by_the_switch_works_for_scripts_without_a_session(site):
    srv, c, _, st = site
    r = control(srv, "--storagepath=%s" % st, "-console-token:ci")
    assert r.returncode == 0, r.stderr
    token = r.stdout.decode().strip()
    script = Console(c.base)
    auth = {"Authorization": "Bearer " + token}
    status, state, _ = script.call("GET", "/api/state", headers=auth)
    assert status == 200 and state["active"] is True
    assert script.call("POST", "/api/server", {"action": "close"}, headers=auth)[0] == 200
    assert script.call("GET", "/api/state", headers={"Authorization": "Bearer " + token[:-1] + "x"})[0] == 401
    # Only the token's hash is kept.
    assert token not in (st / "qfftpserver-console.ini").read_text()


def test_kick_with_ban_tells_the_client_and_refuses_its_address(site):
    srv, c, _, _ = site
    f = ftplib.FTP(source_address=("127.0.0.2", 0))
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    sessions = c.get("/api/sessions")
    [s] = [x for x in sessions["items"] if x["ip"] == "127.0.0.2"]
    assert s["user"] == "bob"
    got = c.post("/api/sessions/%s/kick" % s["id"].strip("[]"), {"ban": True})
    assert got["banned"] == "127.0.0.2"
    with pytest.raises(ftplib.error_temp, match="421 ftp-client connection was closed by administrator."):
        f.sendcmd("NOOP")
    wait_for(lambda: "[127.0.0.2] was added to the ban-ip-list." in server_log(srv), "the ban line")
    g = ftplib.FTP(source_address=("127.0.0.2", 0))
    with pytest.raises((ftplib.Error, OSError, EOFError)):
        g.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
        g.login("bob", "secret")
    g.close()
    assert c.call("POST", "/api/sessions/999999/kick", {"ban": False})[0] == 404


def test_log_tail_pages_and_the_stream_pushes_new_lines(site):
    srv, c, _, _ = site
    last = c.get("/api/log")["last"]
    req = urllib.request.Request(c.base + "/api/stream?topics=log,stats")
    stream = c.opener.open(req, timeout=IO_TIMEOUT)
    assert stream.headers["Content-Type"] == "text/event-stream"
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    f.quit()
    seen, event = [], ""
    while not any("USER bob" in t for t in seen):
        line = stream.readline().decode()
        assert line, "the stream ended"
        if line.startswith("event: "):
            event = line[7:].strip()
        elif line.startswith("data: ") and event == "log":
            seen += [x["text"] for x in json.loads(line[6:])["lines"]]
    stream.close()
    newer = c.get("/api/log?after=%d" % last)["lines"]
    assert any("USER bob" in x["text"] for x in newer)
    assert all(x["seq"] > last for x in newer)
    assert len(c.get("/api/log?limit=2")["lines"]) == 2


def test_metrics_are_off_until_enabled_and_need_authentication(own_server, tmp_path):
    srv, base, password, _ = start_console_site(own_server, tmp_path, console="MetricsEnabled=1\r\n")
    assert Console(base).call("GET", "/metrics")[0] == 401
    c = Console(base)
    c.login("admin", password)
    status, text, headers = c.call("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    for name in ["qfftpserver_sessions", "qfftpserver_logins_total", "qfftpserver_refusals_total",
                 "qfftpserver_bytes_downloaded_total", "qfftpserver_loop_lag_seconds"]:
        assert "\n# TYPE %s " % name in "\n" + text, name


def test_metrics_off_by_default(site):
    _, c, _, _ = site
    assert c.call("GET", "/metrics")[0] == 404


def test_an_address_beyond_loopback_needs_tls(own_server, tmp_path):
    st = tmp_path / "st"
    st.mkdir()
    port = _free_port()
    (st / "qfftpserver.ini").write_text("[Console]\r\nAddress=0.0.0.0\r\nPort=%d\r\n" % port)
    srv = own_server(storage=st)
    wait_for(lambda: "needs TLS" in server_log(srv), "the refusal")
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0

    cert, key = make_certificate(tmp_path)
    st2 = tmp_path / "st2"
    st2.mkdir()
    port2 = _free_port()
    (st2 / "qfftpserver.ini").write_text("[Console]\r\nAddress=0.0.0.0\r\nPort=%d\r\nCertificateFile=%s\r\n"
                                         "PrivateKeyFile=%s\r\n" % (port2, cert, key))
    own_server(storage=st2)
    r = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:%d/api/state" % port2],
                       capture_output=True, timeout=IO_TIMEOUT * 2)
    assert r.stdout.decode() == "401"
    r = subprocess.run(["curl", "-sk", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json", "-d",
                        '{"name":"admin","password":"%s"}' % (st2 / "qfftpserver-console-password.txt").read_text()
                        .splitlines()[1], "https://127.0.0.1:%d/api/login" % port2],
                       capture_output=True, timeout=IO_TIMEOUT * 2)
    assert "Secure" in r.stdout.decode()


def test_password_switch_replaces_the_first_password(site):
    srv, c, password, st = site
    r = subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % st, "-console-password"],
                       input=b"a-new-long-password\n", capture_output=True, timeout=IO_TIMEOUT * 3,
                       env=dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(st) + "-rt"))
    assert r.returncode == 0, r.stderr
    assert not (st / "qfftpserver-console-password.txt").exists()
    fresh = Console(c.base)
    assert fresh.call("POST", "/api/login", {"name": "admin", "password": password}, csrf=False)[0] == 401
    fresh.login("admin", "a-new-long-password")
    short = subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % st, "-console-password"],
                           input=b"short\n", capture_output=True, timeout=IO_TIMEOUT * 3,
                           env=dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(st) + "-rt"))
    assert short.returncode != 0 and b"at least 8" in short.stderr


def test_failed_console_logins_count_toward_anti_hammering(own_server, tmp_path):
    srv, base, password, _ = start_console_site(
        own_server, tmp_path, settings="Hammer_BlockIP=1\r\nHammer_MaxConnections=3\r\nHammer_TimeInterval=60\r\n")
    anon = Console(base)
    codes = [anon.call("POST", "/api/login", {"name": "admin", "password": "bad"}, csrf=False)[0] for _ in range(6)]
    assert codes[0] == 401 and codes[-1] == 429, codes
    # The right password is refused as well while the address is blocked.
    assert anon.call("POST", "/api/login", {"name": "admin", "password": password}, csrf=False)[0] == 429
