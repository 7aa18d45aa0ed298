"""Real FTP clients against the server: Python's ftplib, curl and lftp."""

import ftplib
import os
import re
import shutil
import subprocess

import pytest

from conftest import GREETING, ask, assert_served, ftp_login, server_log, wait_for

CLIENT_TIMEOUT = 60  # hang guard for client subprocesses


def _isolated_env(tmp_path):
    # Keep user config (~/.netrc, ~/.lftprc, proxies) out of the picture.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = str(tmp_path)
    env["LC_ALL"] = "C"
    return env


@pytest.fixture
def ftp(server):
    f = ftplib.FTP(timeout=10)
    welcome = f.connect(server.host, server.port)
    assert welcome == GREETING
    yield f
    f.close()


def test_ftplib_welcome_and_commands(ftp):
    assert ftp.getwelcome() == GREETING
    assert ftp.sendcmd("NOOP") == "200 NOOP command successful."
    assert ftp.sendcmd("SYST") == "215 UNIX Type: L8"
    with pytest.raises(ftplib.error_perm, match=r"^530 Please login with USER and PASS first\.$"):
        ftp.pwd()


@pytest.mark.parametrize("user, passwd", [("bob", "x"), ("anonymous", "guest@example.com")])
def test_ftplib_login_refused(ftp, user, passwd):
    with pytest.raises(ftplib.error_perm, match=r"^530 Login or Password incorrect\.$"):
        ftp.login(user, passwd)
    assert ftp.sendcmd("NOOP") == "200 NOOP command successful."
    assert ftp.quit() == "221 Goodbye."


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl not installed")
@pytest.mark.parametrize("extra", [[], ["-u", "bob:x"]], ids=["anonymous", "bob"])
def test_curl_access_denied(server, tmp_path, extra):
    r = subprocess.run(
        ["curl", "-s", "--max-time", "30"] + extra + ["ftp://%s:%d/" % (server.host, server.port)],
        capture_output=True, env=_isolated_env(tmp_path), timeout=CLIENT_TIMEOUT)
    assert r.returncode == 67, (r.returncode, r.stderr)  # 67: login denied
    assert r.stdout == b""
    assert_served(server)


@pytest.mark.skipif(shutil.which("lftp") is None, reason="lftp not installed")
def test_lftp_reports_login_failure(server, tmp_path):
    r = subprocess.run(
        ["lftp", "-e", "set net:max-retries 1; set net:timeout 5; quote NOOP; bye",
         "-u", "bob,x", "ftp://%s:%d" % (server.host, server.port)],
        capture_output=True, env=_isolated_env(tmp_path), stdin=subprocess.DEVNULL,
        timeout=CLIENT_TIMEOUT)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    assert r.returncode != 0, out
    assert "Login failed" in out and "530" in out, out
    assert_served(server)


def _seeded_password(srv):
    def shown():
        m = re.search(r'user "ftpuser", password "([^"]+)"', server_log(srv))
        return m and m.group(1)
    wait_for(shown, "the example configuration's password on the console")
    return shown()


def _tree(base):
    return sorted((str(p.relative_to(base)), p.read_bytes() if p.is_file() else None) for p in base.rglob("*"))


@pytest.mark.skipif(shutil.which("lftp") is None, reason="lftp not installed")
@pytest.mark.parametrize("mode", ["example", "physical"])
def test_lftp_walks_up_and_mirrors_both_ways(own_server, tmp_path, mode):
    """The example configuration shows the home as "/"; an existing one with
    physical paths keeps them, and lftp, which walks an absolute path from "/"
    one folder at a time, still gets back to the home."""
    storage = tmp_path / "st"
    storage.mkdir()
    if mode == "example":
        srv = own_server(storage=storage, args=["-seed-example"])
        user, password, home = "ftpuser", _seeded_password(srv), storage / "example-ftp" / "ftpuser"
    else:
        home = tmp_path / "srv" / "ftp" / "alice"
        home.mkdir(parents=True)
        (storage / "qfftpserver-users.ini").write_text(
            "[alice]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
        srv = own_server(storage=storage)
        user, password = "alice", "secret"
    local = tmp_path / "local"
    (local / "up" / "sub" / "deeper").mkdir(parents=True)
    (local / "x").write_text("x\n")
    for name, text in [("a.txt", "a\n"), ("sub/b.txt", "b\n"), ("sub/deeper/c.txt", "c\n")]:
        (local / "up" / name).write_text(text)
    # The example's FTPS certificate is self-signed: lftp takes it as its printed hint says.
    script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; set ssl:verify-certificate no; "
              "mkdir d; cd d; put %s -o x; cd ..; rm d/x; rmdir d; "
              "mirror -R %s up; mirror up %s; cd up/sub/deeper; cd ../..; cls -1; bye"
              % (local / "x", local / "up", local / "down"))
    r = subprocess.run(["lftp", "-u", "%s,%s" % (user, password), "-e", script,
                        "ftp://%s:%d" % (srv.host, srv.port)],
                       capture_output=True, env=_isolated_env(tmp_path), stdin=subprocess.DEVNULL,
                       timeout=CLIENT_TIMEOUT)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    assert r.returncode == 0, out
    assert r.stdout.decode().split() == ["a.txt", "sub/"], out
    assert not (home / "d").exists()
    assert _tree(home / "up") == _tree(local / "up") == _tree(local / "down")
    shown = ask(ftp_login(srv, user, password), "PWD")
    assert shown == '257 "%s" is current directory.' % ("/" if mode == "example" else home)
    # A new installation shows every account its home as "/"; an existing one is left as it was.
    settings = (storage / "qfftpserver.ini").read_text()
    assert ("ShowRelativePath=1" in settings) == (mode == "example")
