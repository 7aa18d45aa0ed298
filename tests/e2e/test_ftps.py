"""FTPS (RFC 4217) with real clients: ftplib's FTP_TLS, curl --ssl-reqd and lftp, explicit and
implicit; the refusals that keep a session's login and data protected."""

import ftplib
import io
import os
import shutil
import signal
import socket
import ssl
import subprocess

import pytest

from conftest import IO_TIMEOUT, _free_port, ask, server_log, wait_for

USERS = ("[bob]\r\nPass=secret\r\nDir0={home}\r\nAttr0=RWDAMLSK\r\n"
         "[carol]\r\nPass=secret\r\nRequireTLS=1\r\nDir0={home}\r\nAttr0=RWDAMLSK\r\n"
         "[anonymous]\r\nEnableLogin=0\r\nEnablePass=0\r\nDir0={home}\r\nAttr0=RL\r\n")


def make_certificate(where, name="server"):
    cert, key = where / (name + "-cert.pem"), where / (name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=" + name],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


class Site:
    def __init__(self, srv, home, data, cert, key, implicit_port):
        self.srv, self.home, self.data, self.cert, self.key, self.implicit_port = \
            srv, home, data, cert, key, implicit_port


@pytest.fixture
def ftps_site(tmp_path, own_server):
    """A server with FTPS, an implicit listener and the given [FTPS] extras."""
    def make(extra="", key_mode=0o600):
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        data = os.urandom(3_000_000)
        (home / "big.bin").write_bytes(data)
        cert, key = make_certificate(tmp_path)
        os.chmod(key, key_mode)
        implicit = _free_port()
        st = tmp_path / "st"
        st.mkdir(exist_ok=True)
        (st / "qfftpserver-users.ini").write_text(USERS.format(home=home))
        (st / "qfftpserver.ini").write_text(
            "[FtpServer]\r\nDelete_ToRecycleBin=0\r\n[FTPS]\r\nCertificateFile=%s\r\nPrivateKeyFile=%s\r\n"
            "ImplicitPort=%d\r\n%s" % (cert, key, implicit, extra))
        return Site(own_server(storage=st), home, data, cert, key, implicit)
    return make


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate
    return ctx


CONTEXT = client_context()  # one for all sessions: a session may only be offered within its context


def next_reply(f):
    try:
        return f.getresp()
    except ftplib.Error as e:
        return str(e)


def refused_transfer(f, line):
    """The final reply of a transfer whose data connection the server refuses."""
    try:
        f.retrbinary(line, lambda b: None)
    except ftplib.error_perm as e:
        return str(e)
    except (ssl.SSLError, OSError):
        return next_reply(f)
    return "served"


class ReusingFTP_TLS(ftplib.FTP_TLS):
    """ftplib does not resume the control connection's session on data connections (as FileZilla,
    lftp and curl do); this passes it, or another connection's when told to."""
    data_session_from = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            source = self.data_session_from or self
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=source.sock.session)
        return conn, size


def tls_login(site, user="bob", cls=ReusingFTP_TLS, protect=True):
    f = cls(context=CONTEXT, timeout=IO_TIMEOUT)
    f.connect(site.srv.host, site.srv.port)
    f.auth()
    f.login(user, "secret")
    if protect:
        f.prot_p()
    return f


def assert_downloads_big(f, site):
    got = io.BytesIO()
    f.retrbinary("RETR big.bin", got.write)
    assert got.getvalue() == site.data


def test_ftplib_moves_files_both_ways_and_lists_over_protected_data(ftps_site):
    site = ftps_site()
    f = tls_login(site)
    assert f.sock.version() in ("TLSv1.2", "TLSv1.3")
    assert_downloads_big(f, site)
    # A resumed download brings exactly the rest.
    rest = io.BytesIO()
    f.retrbinary("RETR big.bin", rest.write, rest=2_000_000)
    assert rest.getvalue() == site.data[2_000_000:]
    up = os.urandom(2_500_000)
    f.storbinary("STOR up.bin", io.BytesIO(up))
    assert (site.home / "up.bin").read_bytes() == up
    name = "ünïcødé файл.bin"
    f.encoding = "utf-8"
    assert ask(f, "OPTS UTF8 ON").startswith("200")
    f.storbinary("STOR " + name, io.BytesIO(b"accented"))
    assert (site.home / name).read_bytes() == b"accented"
    assert name in f.nlst()
    lines = []
    f.retrlines("LIST", lines.append)
    assert any(line.endswith(" big.bin") for line in lines)
    facts = dict(f.mlsd())
    assert facts["big.bin"]["size"] == str(len(site.data)) and facts["big.bin"]["type"] == "file"
    f.quit()


def test_active_data_connections_are_tls_too(ftps_site):
    site = ftps_site()
    f = tls_login(site)
    f.set_pasv(False)  # the server connects, and is still the TLS server
    assert_downloads_big(f, site)
    up = os.urandom(1_200_000)
    f.storbinary("STOR active.bin", io.BytesIO(up))
    assert (site.home / "active.bin").read_bytes() == up
    f.quit()


def test_abor_and_a_client_that_drops_a_protected_transfer_leave_the_session_usable(ftps_site):
    site = ftps_site()
    big = os.urandom(64 << 20)
    (site.home / "huge.bin").write_bytes(big)
    f = tls_login(site)
    # ABOR in the middle of a download: the data connection goes, the control stays protected.
    conn = f.transfercmd("RETR huge.bin")
    assert len(conn.recv(65536)) > 0
    f.putcmd("ABOR")
    conn.close()
    replies = [next_reply(f)]
    if not replies[0].startswith("226 ABOR"):
        replies.append(next_reply(f))
    assert replies[-1] == "226 ABOR command successful.", replies
    # A client that closes its end of an upload without TLS's close_notify.
    conn = f.transfercmd("STOR cut.bin")
    conn.sendall(os.urandom(300_000))
    conn.close()
    assert next_reply(f)[:3] in ("226", "426")
    assert_downloads_big(f, site)
    f.quit()


def test_curl_downloads_uploads_and_resumes_over_tls(ftps_site, tmp_path):
    site = ftps_site()
    url = "ftp://127.0.0.1:%d/" % site.srv.port
    base = ["curl", "-s", "-S", "--ssl-reqd", "-k", "-u", "bob:secret", "--max-time", str(IO_TIMEOUT * 3)]
    got = tmp_path / "got.bin"
    subprocess.run(base + [url + "big.bin", "-o", str(got)], check=True)
    assert got.read_bytes() == site.data
    # Resume: a cut download, then "-C -" fetches the rest.
    got.write_bytes(site.data[:1_234_567])
    subprocess.run(base + ["-C", "-", url + "big.bin", "-o", str(got)], check=True)
    assert got.read_bytes() == site.data
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(1_500_000))
    subprocess.run(base + ["-T", str(src), url + "sent.bin"], check=True)
    assert (site.home / "sent.bin").read_bytes() == src.read_bytes()
    (site.home / "sent.bin").write_bytes(src.read_bytes()[:700_000])
    subprocess.run(base + ["-C", "-", "-T", str(src), url + "sent.bin"], check=True)
    assert (site.home / "sent.bin").read_bytes() == src.read_bytes()
    # Implicit FTPS: TLS from the first byte on its own port.
    subprocess.run(["curl", "-s", "-S", "-k", "-u", "bob:secret", "--max-time", str(IO_TIMEOUT * 3),
                    "ftps://127.0.0.1:%d/big.bin" % site.implicit_port, "-o", str(got)], check=True)
    assert got.read_bytes() == site.data


@pytest.mark.skipif(shutil.which("lftp") is None, reason="lftp not installed")
def test_lftp_mirrors_both_ways_with_tls_forced(ftps_site, tmp_path):
    site = ftps_site()
    (site.home / "tree" / "sub").mkdir(parents=True)
    (site.home / "tree" / "a.bin").write_bytes(os.urandom(700_000))
    (site.home / "tree" / "sub" / "b.txt").write_bytes(b"hello\n" * 1000)
    down, up = tmp_path / "down", tmp_path / "up"
    (up / "deep").mkdir(parents=True)
    (up / "deep" / "c.bin").write_bytes(os.urandom(900_000))
    script = ("set ssl:verify-certificate no; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
              "set net:max-retries 1; set net:timeout %d; open -u bob,secret -p %d 127.0.0.1; "
              "mirror tree %s; mirror -R %s uploaded; quit" % (IO_TIMEOUT, site.srv.port, down, up))
    r = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=IO_TIMEOUT * 6)
    assert r.returncode == 0, r.stderr.decode() + server_log(site.srv)
    assert (down / "a.bin").read_bytes() == (site.home / "tree" / "a.bin").read_bytes()
    assert (down / "sub" / "b.txt").read_bytes() == (site.home / "tree" / "sub" / "b.txt").read_bytes()
    assert (site.home / "uploaded" / "deep" / "c.bin").read_bytes() == (up / "deep" / "c.bin").read_bytes()
    log = server_log(site.srv)
    assert "AUTH TLS" in log and "PROT P" in log


@pytest.mark.parametrize("settings,replies", [
    # The server's rule: every login but the anonymous account's (which takes any name).
    ("RequireTLSForLogins=1\r\n", {"bob": "530", "carol": "530", "anonymous": "331", "nobody-here": "331"}),
    ("RequireTLSForLogins=1\r\nRequireTLSForAnonymous=1\r\n",
     {"bob": "530", "anonymous": "530", "nobody-here": "530"}),
    # The account's own switch.
    ("", {"carol": "530", "bob": "331", "anonymous": "331"}),
])
def test_tls_required_refuses_clear_logins(ftps_site, settings, replies):
    site = ftps_site(settings)
    plain = ftplib.FTP()
    plain.connect(site.srv.host, site.srv.port, timeout=IO_TIMEOUT)
    got = {}
    for name in replies:
        got[name] = ask(plain, "USER " + name)
        assert got[name].startswith(replies[name]), (name, got[name])
        if replies[name] == "530":
            assert got[name] == "530 TLS is required: use AUTH TLS before USER."
    plain.close()
    f = tls_login(site, user="carol" if "carol" in replies else "bob", protect=False)
    # A session that had to log in protected moves data protected too.
    assert ask(f, "PASV").startswith("227")
    assert ask(f, "RETR big.bin").startswith("521")
    f.prot_p()
    assert_downloads_big(f, site)
    f.quit()


def test_data_connection_must_resume_its_own_control_sessions_tls(ftps_site):
    site = ftps_site()
    # Python's ftplib does not resume: its data connections are refused, after the 150.
    f = tls_login(site, cls=ftplib.FTP_TLS)
    assert refused_transfer(f, "RETR big.bin") == (
        "522 Data connection refused: the data connection did not resume the control connection's TLS session.")
    f.close()
    # A data connection that presents another session's ticket: a stolen passive port.
    owner, thief = tls_login(site), tls_login(site)
    owner.retrbinary("RETR big.bin", lambda b: None)  # the owner's ticket is at hand
    thief.data_session_from = owner
    assert refused_transfer(thief, "RETR big.bin").startswith("522 ")
    # Both sessions go on with their own.
    thief.data_session_from = None
    assert_downloads_big(thief, site)
    owner.quit()
    thief.quit()


def test_prot_p_data_connection_in_clear_is_refused(ftps_site):
    site = ftps_site()
    f = tls_login(site)
    host, port = f.makepasv()
    f.putcmd("RETR big.bin")
    with socket.create_connection((host, port), timeout=IO_TIMEOUT) as conn:
        assert f.getresp().startswith("150")
        conn.sendall(b"this is not a TLS client hello\r\n" * 4)
        conn.recv(100)  # whatever comes, then the close
    assert next_reply(f).startswith("522")
    assert_downloads_big(f, site)
    f.quit()


def test_security_commands_in_the_wrong_state(ftps_site):
    site = ftps_site()
    plain = ftplib.FTP()
    plain.connect(site.srv.host, site.srv.port, timeout=IO_TIMEOUT)
    table = [("PBSZ 0", "503"), ("PROT P", "503"), ("CCC", "533"), ("AUTH KERBEROS_V4", "504")]
    for line, code in table:
        assert ask(plain, line).startswith(code), line
    plain.close()
    f = ftplib.FTP_TLS(context=CONTEXT, timeout=IO_TIMEOUT)
    f.connect(site.srv.host, site.srv.port)
    f.auth()
    assert ask(f, "PROT P").startswith("503")  # PBSZ first
    assert ask(f, "AUTH TLS").startswith("503")
    f.login("bob", "secret")
    assert ask(f, "PBSZ 0") == "200 PBSZ=0"
    for line, code in [("PROT S", "536"), ("PROT Q", "504"), ("CCC", "534"), ("PROT C", "200")]:
        assert ask(f, line).startswith(code), line
    f.quit()


def test_commands_sent_along_with_auth_in_clear_are_not_run(ftps_site):
    site = ftps_site()
    with socket.create_connection((site.srv.host, site.srv.port), timeout=IO_TIMEOUT) as s:
        s.recv(1000)
        s.sendall(b"AUTH TLS\r\nUSER bob\r\nPASS secret\r\nDELE big.bin\r\n")
        reply = b""
        while not reply.endswith(b"\r\n"):
            reply += s.recv(1000)
        assert reply.startswith(b"234")
        tls = CONTEXT.wrap_socket(s)
        tls.sendall(b"NOOP\r\n")
        assert tls.recv(1000).startswith(b"200")
        tls.sendall(b"PWD\r\n")
        assert tls.recv(1000).startswith(b"530")  # not logged in: the clear USER/PASS were dropped
    assert (site.home / "big.bin").exists()


def test_open_key_file_is_refused_and_a_reload_picks_up_new_certificates(ftps_site, tmp_path):
    site = ftps_site(key_mode=0o640)
    wait_for(lambda: "FTPS is off" in server_log(site.srv), "the refusal in the log")
    log = server_log(site.srv)
    assert "open to group or others" in log and "BEGIN" not in log
    plain = ftplib.FTP()
    plain.connect(site.srv.host, site.srv.port, timeout=IO_TIMEOUT)
    assert ask(plain, "AUTH TLS").startswith("502")
    plain.close()
    # Fixed on disk: SIGHUP reloads the files.
    os.chmod(site.key, 0o600)
    site.srv.process.send_signal(signal.SIGHUP)
    wait_for(lambda: "FTPS certificate reloaded" in server_log(site.srv), "the reload")
    f = tls_login(site)
    first = f.sock.getpeercert(binary_form=True)
    # A renewed certificate serves new connections; the open session goes on.
    new_cert, new_key = make_certificate(tmp_path, "renewed")
    shutil.copy(new_cert, site.cert)
    shutil.copy(new_key, site.key)
    before = server_log(site.srv).count("FTPS certificate reloaded")
    site.srv.process.send_signal(signal.SIGHUP)
    wait_for(lambda: server_log(site.srv).count("FTPS certificate reloaded") > before, "the second reload")
    g = tls_login(site)
    assert g.sock.getpeercert(binary_form=True) != first
    for s in (f, g):
        assert_downloads_big(s, site)
        s.quit()
