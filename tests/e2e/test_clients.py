"""Real FTP clients against the server: Python's ftplib, curl and lftp."""

import ftplib
import os
import shutil
import subprocess

import pytest

from conftest import GREETING, assert_served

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
