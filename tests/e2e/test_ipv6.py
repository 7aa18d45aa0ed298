"""IPv6 (RFC 2428): a listener on ::1 and one on :: that serves both families, EPSV and
EPRT over IPv6 with ftplib and curl (FTPS too), EPRT under the FXP rules, and the address
texts in replies, the session list and the log."""

import io
import os
import shutil
import socket
import subprocess

import pytest

from conftest import _free_port, ask, control, ftp_login, server_log, wait_for
from test_ftps import make_certificate

FXP_REFUSAL = ("530 EPRT command only accepts client IP address (::1). The FTP-CLIENT is coming from IP:::1, "
               "but asked for the EPRT command to connect to %s. (FXP is BLOCKED in Management -> Settings -> "
               "Security)")


def start_site(tmp_path, own_server, listen, host, extra=""):
    """A server listening on `listen` (the listener-address setting), reached at host;
    extra: more settings."""
    home = tmp_path / "home"
    home.mkdir()
    data = os.urandom(2_000_000)
    (home / "big.bin").write_bytes(data)
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text(
        "[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\nEnableSITEWHO=1\r\n" % home)
    (st / "qfftpserver.ini").write_text(
        "[FtpServer]\r\nDelete_ToRecycleBin=0\r\nFXP_Block=1\r\n"
        "[Multi-Homed IP]\r\nListen_OnSelectedIP=1\r\nIPs=%s\r\n%s" % (listen, extra))
    return own_server(storage=st, host=host), home, data


@pytest.fixture
def v6_site(tmp_path, own_server):
    return start_site(tmp_path, own_server, "::1", "::1")


@pytest.fixture
def dual_site(tmp_path, own_server):
    return start_site(tmp_path, own_server, "::", "127.0.0.1")


def round_trip(f, home, data):
    """RETR and STOR over f's data mode; both must arrive byte for byte."""
    got = io.BytesIO()
    f.retrbinary("RETR big.bin", got.write)
    assert got.getvalue() == data
    f.storbinary("STOR up.bin", io.BytesIO(data[:700_000]))
    assert (home / "up.bin").read_bytes() == data[:700_000]


# ftplib on an IPv6 session sends EPSV for passive and EPRT for active transfers by itself.
@pytest.mark.parametrize("passive, sent", [(True, "EPSV"), (False, "EPRT |2|::1|")])
def test_ftplib_over_ipv6_lists_and_moves_files_intact(v6_site, passive, sent):
    srv, home, data = v6_site
    f = ftp_login(srv, "bob", "secret", passive=passive)
    assert f.af == socket.AF_INET6
    lines = []
    f.retrlines("LIST", lines.append)
    assert [l for l in lines if l.endswith(" big.bin")], lines
    round_trip(f, home, data)
    f.quit()
    # The log names the session by its IPv6 address.
    wait_for(lambda: "[::1] - " + sent in server_log(srv), sent + " in the log")


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl not installed")
@pytest.mark.parametrize("mode, seen", [
    (["--ftp-pasv"], b"< 229 Entering Extended Passive Mode (|||"),
    (["-P", "-"], b"> EPRT |2|::1|"),  # active on the control connection's own address
])
def test_curl_downloads_over_ipv6(v6_site, tmp_path, mode, seen):
    srv, home, data = v6_site
    out = tmp_path / "got.bin"
    r = subprocess.run(["curl", "-sS", "-v", "-g", "--max-time", "30", "-u", "bob:secret", "-o", str(out)] + mode +
                       ["ftp://[::1]:%d/big.bin" % srv.port], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert seen in r.stderr
    assert out.read_bytes() == data


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl not installed")
def test_ftps_over_ipv6_explicit_and_implicit_passive(tmp_path, own_server):
    cert, key = make_certificate(tmp_path)
    implicit = _free_port("::1")
    srv, home, data = start_site(tmp_path, own_server, "::", "::1",
                                 "[FTPS]\r\nCertificateFile=%s\r\nPrivateKeyFile=%s\r\nImplicitPort=%d\r\n"
                                 % (cert, key, implicit))
    got = tmp_path / "got.bin"
    for mode, url, seen in [
        (["--ssl-reqd"], "ftp://[::1]:%d/big.bin" % srv.port, b"< 229 Entering Extended Passive Mode (|||"),
        ([], "ftps://[::1]:%d/big.bin" % implicit, b"< 229 Entering Extended Passive Mode (|||"),
    ]:
        r = subprocess.run(["curl", "-sS", "-v", "-g", "-k", "--max-time", "30", "-u", "bob:secret", "-o", str(got)] +
                           mode + [url], capture_output=True, timeout=60)
        assert r.returncode == 0, (url, r.stderr)
        assert seen in r.stderr, url
        assert got.read_bytes() == data, url
        got.unlink()


def test_ipv6_refuses_the_ipv4_forms_and_eprt_elsewhere(v6_site):
    srv, home, data = v6_site
    f = ftp_login(srv, "bob", "secret")
    for line, reply in [
        ("PASV", "522 PASV is IPv4 only: use EPSV."),
        ("PORT 127,0,0,1,7,208", "522 PORT is IPv4 only: use EPRT."),
        ("EPSV 1", "522 Network protocol not supported, use (2)"),
        ("EPRT |1|127.0.0.1|2000|", "522 Network protocol not supported, use (2)"),
        ("EPRT |2|::2|2000|", FXP_REFUSAL % "::2"),
        ("EPRT |2|::ffff:127.0.0.1|2000|", FXP_REFUSAL % "127.0.0.1"),
        ("EPRT |2|::1|2000|", "200 EPRT command successful."),
    ]:
        assert ask(f, line) == reply, line
    f.quit()


def test_dual_stack_listener_serves_both_families_with_plain_addresses(dual_site):
    srv, home, data = dual_site
    v4 = ftp_login(srv, "bob", "secret")
    v6 = ftp_login(srv._replace(host="::1"), "bob", "secret")
    assert (v4.af, v6.af) == (socket.AF_INET, socket.AF_INET6)
    round_trip(v4, home, data)  # PASV: an IPv4 client on "::" gets an IPv4 data address
    round_trip(v6, home, data)  # EPSV
    v4.set_pasv(False)
    v6.set_pasv(False)
    round_trip(v4, home, data)  # PORT
    round_trip(v6, home, data)  # EPRT
    assert ask(v4, "EPSV 2") == "522 Network protocol not supported, use (1)"
    assert ask(v6, "PASV") == "522 PASV is IPv4 only: use EPSV."
    # Replies and the session list show each client as it is, never as ::ffff:127.0.0.1.
    assert ask(v4, "STAT").splitlines()[1].startswith("211- (127.0.0.1:")
    assert ask(v6, "STAT").splitlines()[1].startswith("211- ([::1]:")
    assert " - 127.0.0.1 - " in ask(v4, "SITE WHO")
    assert " - ::1 - " in ask(v6, "SITE WHO")
    status = control(srv, "-status")
    assert b"listening:  [::]:%d\n" % srv.port in status.stdout, status.stdout
    v4.quit()
    v6.quit()
    wait_for(lambda: "[127.0.0.1] - PASV" in server_log(srv) and "[::1] - EPSV" in server_log(srv),
             "both sessions in the log")
    assert "::ffff:" not in server_log(srv)
