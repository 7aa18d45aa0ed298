"""Protocol extensions clients expect: EPSV and EPRT (RFC 2428), FEAT, OPTS UTF8 and LANG, MFMT
and SITE UTIME."""

import ftplib
import io
import os
import shutil
import socket
import subprocess

import pytest

from conftest import IO_TIMEOUT, ftp_login


@pytest.fixture
def site(tmp_path, own_server):
    home = tmp_path / "home"
    settings = "[FtpServer]\r\nDelete_ToRecycleBin=0\r\nFXP_Block=1\r\n"
    home.mkdir()
    data = os.urandom(3_000_000)
    (home / "big.bin").write_bytes(data)
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text("[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    (st / "qfftpserver.ini").write_text(settings)
    return own_server(storage=st), home, data


def epsv_client(srv):
    """ftplib speaks EPSV only on IPv6 sessions: this one asks for it on IPv4."""
    f = ftp_login(srv, "bob", "secret")
    f.af = socket.AF_INET6  # makepasv() then sends EPSV and connects to the control address
    return f


def test_epsv_carries_transfers_both_ways(site):
    srv, home, data = site
    f = epsv_client(srv)
    got = io.BytesIO()
    f.retrbinary("RETR big.bin", got.write)
    assert got.getvalue() == data
    f.storbinary("STOR up.bin", io.BytesIO(data[:1_000_000]))
    assert (home / "up.bin").read_bytes() == data[:1_000_000]
    assert [n for n in f.nlst() if n.endswith("up.bin")]
    f.quit()


def test_eprt_connects_to_the_clients_listener(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(IO_TIMEOUT)
        assert f.sendcmd("EPRT |1|127.0.0.1|%d|" % listener.getsockname()[1]) == "200 EPRT command successful."
        f.voidcmd("TYPE I")
        f.putcmd("RETR big.bin")
        assert f.getresp().startswith("150")
        conn, _ = listener.accept()
        with conn:
            got = b""
            while chunk := conn.recv(1 << 16):
                got += chunk
    assert f.voidresp().startswith("226")
    assert got == data
    f.quit()


def test_eprt_elsewhere_is_refused_like_port_and_epsv_all_leaves_only_epsv(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    with pytest.raises(ftplib.error_perm) as e:
        f.sendcmd("EPRT |1|10.9.8.7|2000|")
    assert str(e.value).startswith("530 EPRT command only accepts client IP address (127.0.0.1).")
    assert f.sendcmd("EPSV ALL") == "200 EPSV ALL command successful."
    for line in ("PASV", "PORT 127,0,0,1,7,208", "EPRT |1|127.0.0.1|2000|"):
        with pytest.raises(ftplib.error_perm) as e:
            f.sendcmd(line)
        assert str(e.value) == "503 EPSV ALL was given: use EPSV."
    f.af = socket.AF_INET6
    got = io.BytesIO()
    f.retrbinary("RETR big.bin", got.write)
    assert got.getvalue() == data
    f.quit()


def test_feat_and_the_options_lftp_sends_before_login(site):
    srv, home, data = site
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    assert f.sendcmd("OPTS UTF8 ON") == "200 UTF8 set to on."
    assert f.sendcmd("LANG EN") == "200 Responses in English."
    f.login("bob", "secret")
    features = f.sendcmd("FEAT").splitlines()
    for feature in (" EPRT", " EPSV", " UTF8", " LANG EN", " MDTM", " MFMT", " SIZE", " REST STREAM", " TVFS",
                    " MLST type*;size*;modify*;perm*;unique*;unix.mode*;"):
        assert feature in features, features
    f.quit()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl not installed")
def test_curl_uses_epsv(site, tmp_path):
    srv, home, data = site
    out = tmp_path / "got.bin"
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", "30", "-u", "bob:secret", "-o", str(out),
                        "ftp://%s:%d/big.bin" % (srv.host, srv.port)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"< 229 Entering Extended Passive Mode" in r.stderr
    assert out.read_bytes() == data


def test_mfmt_and_both_site_utime_forms_set_the_modification_time(site):
    srv, home, data = site
    (home / "a b.txt").write_bytes(b"x")
    f = ftp_login(srv, "bob", "secret")
    cases = [
        ("MFMT 20200102030405 big.bin", "213 Modify=20200102030405; big.bin", "big.bin", "20200102030405"),
        ("MFMT 20200102030406.123 big.bin", "213 Modify=20200102030406; big.bin", "big.bin", "20200102030406"),
        ("SITE UTIME 20190101000000 a b.txt", "200 Date/time changed.", "a b.txt", "20190101000000"),
        ("SITE UTIME a b.txt 20180101000000 20180202000000 20180101000000 UTC", "200 Date/time changed.",
         "a b.txt", "20180202000000"),
    ]
    for line, reply, name, stamp in cases:
        assert f.sendcmd(line) == reply, line
        assert f.sendcmd("MDTM " + name) == "213 " + stamp, line
    for line, code in (("MFMT 2020 big.bin", "501"), ("MFMT 20200102030405", "501"),
                       ("MFMT 20200102030405 missing.bin", "550"), ("SITE UTIME big.bin", "501")):
        with pytest.raises(ftplib.error_perm) as e:
            f.sendcmd(line)
        assert str(e.value).startswith(code), line
    f.quit()
