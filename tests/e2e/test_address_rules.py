"""Address rules at connect and per account, and anti-hammering."""

import os

import pytest

from conftest import FtpClient, IO_TIMEOUT, wait_for


def storage_with(tmp_path, settings, users=""):
    st = tmp_path / "st"
    st.mkdir()
    (tmp_path / "home").mkdir()
    (st / "qfftpserver.ini").write_bytes(settings.replace("\n", "\r\n").encode())
    (st / "qfftpserver-users.ini").write_bytes(
        ("[alice]\r\nPass=secret\r\nDir0=%s/home\r\nAttr0=RWDAMLSK\r\n" % tmp_path + users).encode())
    return st


@pytest.mark.parametrize("block, reply", [
    ("0", None),
    ("1", "421 You have been BANNED from this ftp-server."),
])
def test_banned_address_is_refused(own_server, tmp_path, block, reply):
    srv = own_server(storage=storage_with(tmp_path, "[FtpServer]\nIP_Block=%s\n[BannedIP]\nIP0=-127.0.0.*\n" % block))
    c = FtpClient(srv.host, srv.port)
    if reply:
        assert c.read_reply() == reply
    assert c.wait_closed()
    c.close()


def test_account_rules_refuse_the_login(own_server, tmp_path):
    srv = own_server(storage=storage_with(tmp_path, "[FtpServer]\n", "IP0=-127.0.0.1\r\n"))
    c = FtpClient(srv.host, srv.port)
    c.read_reply()
    assert c.cmd("USER alice").startswith("331")
    assert c.cmd("PASS secret") == "530 Not logged in, access denied."
    assert c.wait_closed()


LISTEN_ON_V6 = "[Multi-Homed IP]\nListen_OnSelectedIP=1\nIPs=::1\n"


@pytest.mark.parametrize("listen, host", [("", "127.0.0.1"), (LISTEN_ON_V6, "::1")])
def test_hammering_blocks_the_address(own_server, tmp_path, listen, host):
    st = storage_with(tmp_path, "[FtpServer]\nHammer_BlockIP=1\nHammer_MaxConnections=3\nHammer_TimeInterval=60\n"
                                "Hammer_DoNotReply=0\n" + listen)
    srv = own_server(storage=st, port_param=True, host=host)
    replies = []
    for _ in range(6):
        c = FtpClient(srv.host, srv.port)
        replies.append(c.read_reply())
        c.close()
    assert "421 HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be BANNED." in replies
    assert replies[0].startswith("220 ")
    ini = st / "qfftpserver.ini"
    wait_for(lambda: "=!%s\r\n" % host in ini.read_bytes().decode("latin-1"), "the ban entry")


@pytest.mark.parametrize("host, rules, admitted", [
    ("127.0.0.1", "IP0=+10.*\n", False),                      # an allow rule exists and none matches
    ("127.0.0.1", "IP0=+127.0.0.*\nIP1=-10.*\n", True),
    ("127.0.0.1", "IP0=-127.0.0.*\nIP1=+127.0.0.1\n", True),  # the exact rule beats the wildcard
    ("127.0.0.1", "IP0=+127.0.0.1\nIP1=-127.0.0.1\n", False),  # equal rules: the deny wins
    ("127.0.0.1", "IP0=-127.0.0.[2-9]\n", True),
    ("::1", "IP0=-::1\n", False),
    ("::1", "IP0=-0:0:0:0:0:0:0:1\n", False),  # any form of the address
    ("::1", "IP0=-127.0.0.*\nIP1=-::2\n", True),  # IPv4 rules never match an IPv6 client
    ("::1", "IP0=-*\n", False),  # but for "*" alone: every address
    ("::1", "IP0=-*\nIP1=+::1\n", True),
])
def test_address_rules_admit_and_refuse(own_server, tmp_path, host, rules, admitted):
    listen = LISTEN_ON_V6 if ":" in host else ""
    srv = own_server(storage=storage_with(tmp_path, "[FtpServer]\nIP_Block=1\n" + listen + "[BannedIP]\n" + rules),
                     host=host)
    c = FtpClient(srv.host, srv.port)
    reply = c.read_reply()
    if admitted:
        assert reply.startswith("220 ")
        assert c.cmd("USER alice").startswith("331")
    else:
        assert reply == "421 You have been BANNED from this ftp-server."
        assert c.wait_closed()
    c.close()


def test_one_connection_per_address(own_server, tmp_path):
    srv = own_server(storage=storage_with(tmp_path, "[FtpServer]\nSameIPconnection=1\n"))
    first = FtpClient(srv.host, srv.port)
    first.read_reply()
    second = FtpClient(srv.host, srv.port)  # not logged in yet: the first does not count
    assert second.read_reply().startswith("220 ")
    second.close()
    first.cmd("USER alice")
    assert first.cmd("PASS secret").startswith("230")
    third = FtpClient(srv.host, srv.port)
    assert third.read_reply() == ("421 The server has been set to refuse multiple connections from a single-IP. "
                                  "Please try again later.")
    assert third.wait_closed()
    first.cmd("QUIT")
    first.close()


@pytest.mark.skipif(os.environ.get("QF_SANITIZED") == "1", reason="waits a minute; the plain build covers it")
def test_hammering_block_ends_after_its_time(own_server, tmp_path):
    st = storage_with(tmp_path, "[FtpServer]\nHammer_BlockIP=1\nHammer_MaxConnections=2\nHammer_TimeInterval=600\n"
                                "Hammer_TimeToBlock=1\nHammer_DoNotReply=0\n")
    srv = own_server(storage=st)
    replies = []
    for _ in range(3):
        c = FtpClient(srv.host, srv.port)
        replies.append(c.read_reply())
        c.close()
    assert replies[2].startswith("421 HAMMERING")
    ini = st / "qfftpserver.ini"
    wait_for(lambda: "=!127.0.0.1\r\n" in ini.read_bytes().decode("latin-1"), "the ban entry")
    # Any attempt now would restart the block; watch the stored block entry instead.
    wait_for(lambda: "=!127.0.0.1" not in ini.read_bytes().decode("latin-1"), "the end of the block",
             timeout=60 + IO_TIMEOUT * 3)
    c = FtpClient(srv.host, srv.port)
    assert c.read_reply().startswith("220 ")
    c.close()
