"""The fail2ban filter against the lines a real server writes: refused logins, the
server's own bans and hammer blocks, read from its log file and as syslog lines."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import FtpClient, stop_server

FILTER = pathlib.Path(__file__).resolve().parents[2] / "fail2ban" / "filter.d" / "qfftpserver.conf"
REGEX = shutil.which("fail2ban-regex") or "/usr/bin/fail2ban-regex"
pytestmark = pytest.mark.skipif(not os.access(REGEX, os.X_OK),
                                reason="fail2ban-regex is missing (scripts/install-deps installs fail2ban)")

# A client name made to look like another address's refused login, in the
# server's reply and in the logged command: it must never be taken.
DECOY = "x [000001] [10.9.9.9] - 530 Login or Password incorrect"


def storage(tmp_path, settings):
    st = tmp_path / "st"
    st.mkdir()
    (tmp_path / "home").mkdir()
    (st / "qfftpserver.ini").write_bytes(("[FtpServer]\r\n" + settings.replace("\n", "\r\n")).encode())
    (st / "qfftpserver-users.ini").write_bytes(
        ("[alice]\r\nPass=secret\r\nDir0=%s/home\r\nAttr0=RWDAMLSK\r\n" % tmp_path).encode())
    return st


def failed_logins(srv):
    c = FtpClient(srv.host, srv.port)
    c.read_reply()
    assert c.cmd("USER " + DECOY).startswith("331")
    for password in ("wrong", "wrong again"):
        assert c.cmd("USER alice").startswith("331")
        assert c.cmd("PASS " + password) == "530 Login or Password incorrect."
    assert c.cmd("USER alice").startswith("331")
    assert c.cmd("PASS secret") == "530 Too many USER/PASS attempts. Disconnecting."
    c.wait_closed()
    c.close()
    return 4  # two refused passwords, the refusal at the limit and the ban it adds


def hammering(srv):
    replies = []
    for _ in range(6):
        c = FtpClient(srv.host, srv.port)
        replies.append(c.read_reply())
        c.close()
    refused = replies.count("421 HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be BANNED.")
    assert refused >= 2
    return refused + 1  # each refusal, and the block that starts with the first


def regex(log, *extra):
    r = subprocess.run([REGEX, *extra, str(log), str(FILTER)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def matched_hosts(log):
    return regex(log, "-o", "ip").split()


def as_syslog(lines):
    """The lines as rsyslog writes what the service sends under its ident."""
    return ["Dec 14 16:21:33 ftphost qfftpserver[4242]: " + line for line in lines] + [
        "Dec 14 16:21:34 ftphost otherd[7]: " + lines[-1],  # another program's line never counts
    ]


# Each scenario: the settings, and what the client does, which returns how many lines must match.
@pytest.mark.parametrize("settings, act", [
    ("UserPass_Block=1\nUserPass_Max=2\nUserPass_Ban=1\n", failed_logins),
    ("Hammer_BlockIP=1\nHammer_MaxConnections=3\nHammer_TimeInterval=60\nHammer_DoNotReply=0\n", hammering),
], ids=["refused-logins", "hammering"])
def test_filter_finds_the_client_in_log_file_and_syslog(own_server, tmp_path, settings, act):
    st = storage(tmp_path, settings)
    srv = own_server(storage=st)
    expected = act(srv)
    assert stop_server(srv) == 0  # every line written
    log = st / "qfftpserver.log"
    assert matched_hosts(log) == ["127.0.0.1"] * expected, log.read_text()

    lines = log.read_text().splitlines()
    syslog = tmp_path / "syslog"
    syslog.write_text("\n".join(as_syslog(lines)) + "\n")
    assert matched_hosts(syslog) == ["127.0.0.1"] * expected
    assert "Lines: %d lines, 0 ignored, %d matched" % (len(lines) + 1, expected) in regex(syslog)
