"""Data connections, transfers and listings with real clients."""

import ftplib
import hashlib
import io
import os
import socket
import subprocess
import time

import pytest

from conftest import IO_TIMEOUT, connect, ftp_login, wait_for


@pytest.fixture
def site(tmp_path, own_server):
    home = tmp_path / "ftp" / "alice"
    (home / "sub").mkdir(parents=True)
    (tmp_path / "ftp" / "ro").mkdir()
    (tmp_path / "ftp" / "ro" / "r.txt").write_text("read only\n")
    (tmp_path / "ftp" / "secret").mkdir()
    (tmp_path / "ftp" / "secret" / "s.txt").write_text("no\n")
    data = os.urandom(1_500_000)
    (home / "big.bin").write_bytes(data)
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text(
        "[alice]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\nDir1=%s/ftp/ro\r\nAttr1=R----LS-\r\n" % (home, tmp_path))
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n")
    srv = own_server(storage=st)
    return srv, home, data, tmp_path / "ftp"


def login(srv, passive=True):
    return ftp_login(srv, "alice", "secret", passive)


@pytest.mark.parametrize("passive", [True, False])
def test_download_upload_resume_append(site, passive):
    srv, home, data, _ = site
    f = login(srv, passive)
    got = io.BytesIO()
    assert f.retrbinary("RETR big.bin", got.write) == "226 Transfer ok"
    assert hashlib.sha256(got.getvalue()).digest() == hashlib.sha256(data).digest()
    assert f.storbinary("STOR up.bin", io.BytesIO(data)) == "226 File received ok."
    assert (home / "up.bin").read_bytes() == data
    tail = io.BytesIO()
    f.retrbinary("RETR big.bin", tail.write, rest=len(data) - 10)
    assert tail.getvalue() == data[-10:]
    assert f.storbinary("APPE up.bin", io.BytesIO(b"more")) == "226 File received ok."
    assert f.size("up.bin") == len(data) + 4
    assert f.storbinary("STOR empty.bin", io.BytesIO(b"")) == "226 File received ok."
    assert (home / "empty.bin").read_bytes() == b""
    f.quit()


def test_active_mode_works_when_the_preferred_data_port_is_taken(site):
    srv, home, data, _ = site
    try:
        blocker = socket.create_server((srv.host, srv.port - 1))
    except OSError:
        blocker = None  # taken by someone else already: the same situation
    f = login(srv, passive=False)
    got = io.BytesIO()
    assert f.retrbinary("RETR big.bin", got.write) == "226 Transfer ok"
    assert got.getvalue() == data
    assert f.storbinary("STOR up.bin", io.BytesIO(b"x")) == "226 File received ok."
    f.quit()
    if blocker:
        blocker.close()


def test_listings(site):
    srv, home, _, _ = site
    f = login(srv)
    lines = []
    f.retrlines("LIST", lines.append)
    names = [l.split()[-1] for l in lines]
    assert sorted(names) == ["big.bin", "sub"]
    assert any(l.startswith("d") and l.endswith(" sub") for l in lines)
    assert sorted(f.nlst()) == ["big.bin", "sub"]
    assert f.nlst("sub") == []
    f.quit()


def test_rights_decide_transfers(site):
    srv, home, _, root = site
    f = login(srv)
    for line, reply in [
        ("RETR %s/secret/s.txt" % root, "550 Cannot RETR. No permission."),
        ("RETR nope.bin", "550 'nope.bin' : No Such File."),
    ]:
        with pytest.raises(ftplib.error_perm) as e:
            f.retrbinary(line, lambda b: None)
        assert str(e.value) == reply
    with pytest.raises(ftplib.error_perm) as e:
        f.storbinary("STOR %s/ro/new.txt" % root, io.BytesIO(b"x"))
    assert str(e.value) == "550 Cannot STOR. No permission."
    got = io.BytesIO()
    assert f.retrbinary("RETR %s/ro/r.txt" % root, got.write) == "226 Transfer ok"
    assert not (root / "ro" / "new.txt").exists()
    f.quit()


def test_transfer_commands_need_a_data_address(site):
    srv, _, _, _ = site
    f = login(srv)
    assert f.sendcmd("REST 5") == "350 REST supported. Ready to resume at byte offset 5."
    for line, reply in [("RETR big.bin", "550 Retr failed. No port specified."),
                        ("STOR x", "550 Stor failed. No port specified."),
                        ("LIST", "550 List failed. No port specified."),
                        ("REST -1", "501 Required byte offset parameter bad or missing."),
                        ("PORT 1,2,3", "501 Syntax error in parameters."),
                        ("ABOR", "226 ABOR command successful.")]:
        try:
            got = f.sendcmd(line)
        except ftplib.Error as e:
            got = str(e)
        assert got == reply, line
    f.quit()


def test_curl_downloads_and_uploads(site, tmp_path):
    srv, home, data, _ = site
    out = tmp_path / "got.bin"
    url = "ftp://127.0.0.1:%d/big.bin" % srv.port
    r = subprocess.run(["curl", "-s", "-u", "alice:secret", "-o", str(out), url], timeout=IO_TIMEOUT * 3)
    assert r.returncode == 0 and out.read_bytes() == data
    r = subprocess.run(["curl", "-s", "-u", "alice:secret", "-T", str(out),
                        "ftp://127.0.0.1:%d/curl.bin" % srv.port], timeout=IO_TIMEOUT * 3)
    assert r.returncode == 0 and (home / "curl.bin").read_bytes() == data


def test_throttled_account_keeps_to_its_limits(own_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data = os.urandom(400_000)
    (home / "f.bin").write_bytes(data)
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text(
        "[slow]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\nMaxSpeedEnabled=1\r\nMaxSpeedRcv=100000\r\n"
        "MaxSpeedSnd=100000\r\n" % home)
    srv = own_server(storage=st)
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("slow", "pw")
    # 100,000 bytes per second: four seconds' budgets, the first spent at once.
    started = time.monotonic()
    got = io.BytesIO()
    f.retrbinary("RETR f.bin", got.write)
    assert time.monotonic() - started >= 2.5
    assert got.getvalue() == data
    started = time.monotonic()
    f.storbinary("STOR up.bin", io.BytesIO(data))
    assert time.monotonic() - started >= 2.5
    assert (home / "up.bin").read_bytes() == data
    f.quit()


def test_passive_ports_go_round_the_range(own_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text("[bob]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    low = 20000 + os.getpid() % 10000  # below the ephemeral ports, away from other servers' ranges
    (st / "qfftpserver.ini").write_text(
        "[FtpServer]\r\nPASV_LowPort=%d\r\nPASV_HighPort=%d\r\n" % (low, low + 2))
    srv = own_server(storage=st)
    f = ftp_login(srv, "bob", "pw")
    # Each PASV takes the port after the last one given, and the range wraps.
    ports = [f.makepasv()[1] for _ in range(4)]
    assert ports == [low, low + 1, low + 2, low]
    # A port that another program holds is passed over.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", low + 1))
        taken.listen(1)
        assert f.makepasv()[1] == low + 2
    f.quit()


@pytest.mark.parametrize("change", ["shrink", "grow"])
def test_download_of_a_file_that_changes_meanwhile(site, change):
    srv, home, _, _ = site
    path = home / "moving.bin"
    size = 64 << 20
    with open(path, "wb") as out:
        out.truncate(size)
    f = login(srv)
    conn = f.transfercmd("RETR moving.bin")
    got = len(conn.recv(1 << 20, socket.MSG_WAITALL))
    # The server has handed at most its batch and the socket buffers to the system.
    with open(path, "r+b") as io_:
        io_.truncate(2 << 20 if change == "shrink" else 2 * size)
    while True:
        block = conn.recv(1 << 20)
        if not block:
            break
        got += len(block)
    conn.close()
    if change == "shrink":
        # Cut short of the size the transfer announced: a failure, and the server lives on.
        with pytest.raises(ftplib.error_temp, match="^426"):
            f.voidresp()
        assert got < size
    else:
        # The file as it was when the transfer began.
        assert f.voidresp() == "226 Transfer ok"
        assert got == size
    assert f.size("moving.bin") == (2 << 20 if change == "shrink" else 2 * size)
    f.quit()


def _pasv_port(reply):
    nums = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
    return nums[4] * 256 + nums[5]


def _listening(port):
    with open("/proc/net/tcp") as table:
        for row in table.read().splitlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def test_listener_of_a_pasv_right_after_a_finished_download_stays_open(site):
    srv, home, _, _ = site
    (home / "tiny.txt").write_bytes(b"x" * 100)
    c = connect(srv)
    assert c.cmd("USER alice").startswith("331")
    assert c.cmd("PASS secret").startswith("230")
    port = _pasv_port(c.cmd("PASV"))
    data = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    # The server gives up its listener once it has accepted the data connection.
    wait_for(lambda: not _listening(port), "the data connection accepted")
    # One packet: the download is served and its close queued while ABOR and PASV
    # are read in the same pass.
    c.send("RETR tiny.txt\r\nABOR\r\nPASV\r\n")
    replies = [c.read_reply()]
    while not replies[-1].startswith("227"):
        replies.append(c.read_reply())
    assert replies[0].startswith("150")
    data.close()
    data = socket.create_connection(("127.0.0.1", _pasv_port(replies[-1])), timeout=IO_TIMEOUT)
    assert c.cmd("RETR tiny.txt").startswith("150")
    got = b""
    while True:
        block = data.recv(65536)
        if not block:
            break
        got += block
    assert got == b"x" * 100
    assert c.read_reply() == "226 Transfer ok"
    c.close()
