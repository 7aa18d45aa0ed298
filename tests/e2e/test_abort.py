"""ABOR of a transfer whose data connection is not there yet."""

import os
import socket

import pytest

from conftest import IO_TIMEOUT, connect


@pytest.fixture
def site(tmp_path, own_server):
    home = tmp_path / "home"
    home.mkdir()
    (home / "big.bin").write_bytes(os.urandom(4_000_000))
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text("[alice]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n[Console]\r\nEnabled=0\r\n")
    return own_server(storage=st), home


def logged_in(srv):
    c = connect(srv)
    assert c.cmd("USER alice").startswith("331")
    assert c.cmd("PASS secret").startswith("230")
    assert c.cmd("TYPE I").startswith("200")
    return c


FAILED = {"STOR up.bin": "426 Connection closed; Transfer Aborted.",
          "RETR big.bin": "426 Cannot retrieve. Failed. Aborting"}


@pytest.mark.parametrize("command", list(FAILED))
def test_abor_in_the_same_packet_as_an_active_transfer_ends_it(site, command):
    # The ABOR is read in the pass that starts the connection to the PORT address, before
    # that connection is known to be up.
    srv, home = site
    c = logged_in(srv)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(IO_TIMEOUT)
        port = listener.getsockname()[1]
        assert c.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith("200")
        c.send(command + "\r\nABOR\r\n")
        assert c.read_reply().startswith("150 ")
        assert c.read_reply() == FAILED[command]
        assert c.read_reply() == "226 ABOR command successful."
    assert c.cmd("NOOP") == "200 NOOP command successful."
    if command.startswith("STOR"):
        assert not (home / "up.bin").exists() or (home / "up.bin").stat().st_size == 0
    c.close()


@pytest.mark.parametrize("command", list(FAILED))
def test_abor_before_the_client_reaches_the_passive_port_ends_the_transfer(site, command):
    srv, home = site
    c = logged_in(srv)
    reply = c.cmd("PASV")
    nums = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
    c.send(command + "\r\nABOR\r\n")
    assert c.read_reply() == FAILED[command]
    assert c.read_reply() == "226 ABOR command successful."
    # The listener went with the transfer: nothing starts there later, and the next
    # transfer asks for a new data address.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", nums[4] * 256 + nums[5]), timeout=IO_TIMEOUT).close()
    assert c.cmd(command).startswith("550 ")
    assert not (home / "up.bin").exists()
    c.close()
