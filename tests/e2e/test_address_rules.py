"""Address rules at connect and per account, and anti-hammering."""

import pytest

from conftest import FtpClient, IO_TIMEOUT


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


def test_hammering_blocks_the_address(own_server, tmp_path):
    st = storage_with(tmp_path, "[FtpServer]\nHammer_BlockIP=1\nHammer_MaxConnections=3\nHammer_TimeInterval=60\n"
                                "Hammer_DoNotReply=0\n")
    srv = own_server(storage=st, port_param=True)
    replies = []
    for _ in range(6):
        c = FtpClient(srv.host, srv.port)
        replies.append(c.read_reply())
        c.close()
    assert "421 HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be BANNED." in replies
    assert replies[0].startswith("220 ")
    ini = (st / "qfftpserver.ini").read_bytes().decode("latin-1")
    assert "=!127.0.0.1\r\n" in ini
