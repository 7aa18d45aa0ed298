"""The mail settings from the command line: the test message (-test-mail)
against loopback mail servers, one requiring STARTTLS (the certificate is
checked, a trusted one is the only way through) and one requiring AUTH with
the password set by -set-mail-password."""

import os
import ssl
import subprocess
import threading

import pytest

aiosmtpd = pytest.importorskip("aiosmtpd.controller")

from aiosmtpd.smtp import AuthResult  # noqa: E402

from conftest import _free_port, control, runtime_of  # noqa: E402


def write_ini(path, sections):
    text = ""
    for name, keys in sections.items():
        text += "[%s]\r\n" % name + "".join("%s=%s\r\n" % kv for kv in keys.items())
    path.write_bytes(text.encode("latin-1"))


@pytest.fixture
def tls_mail_server(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(str(cert), str(key))
    received = []
    done = threading.Event()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            received.append((session.ssl is not None, envelope.rcpt_tos, envelope.content.decode()))
            done.set()
            return "250 OK"

    port = _free_port()
    controller = aiosmtpd.Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx,
                                     require_starttls=True)
    controller.start()
    yield port, str(cert), received
    controller.stop()


@pytest.mark.parametrize("trusted", [True, False], ids=["trusted-certificate", "unknown-certificate"])
def test_starttls_mail_needs_a_certificate_it_trusts(tmp_path, tls_mail_server, trusted):
    port, cert, received = tls_mail_server
    storage = tmp_path / "st"
    storage.mkdir()
    write_ini(storage / "qfftpserver.ini", {"SMTP": {
        "SMTPServer": "127.0.0.1", "SMTPPort": port, "SMTPYourEmail": "ftp@example.test",
        "SMTPYourName": "Quill", "SMTPStartTLS": 2, "SMTPCAFile": cert if trusted else ""}})
    run = subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % storage, "-test-mail"],
                         capture_output=True, text=True, timeout=60)
    out = run.stdout
    assert "> STARTTLS" in out and "Encrypt:YES" in out
    if trusted:
        assert run.returncode == 0, out
        assert "Email message sent To:[ftp@example.test] with the Subject:[Test from Quillfort FTP Server 2014]" in out
        assert received and received[0][0] is True and received[0][1] == ["ftp@example.test"]
        body = received[0][2].split("\r\n\r\n", 1)[1]
        assert body == ('This is a test message sent from Quillfort FTP Server 2014 to "Quill" at\r\n'
                        '<ftp@example.test>\r\n')  # wrapped at 76 characters
    else:
        assert run.returncode == 1, out
        assert "certificate" in out and out.rstrip().endswith("ERROR!")
        assert not received


def test_mail_password_set_from_standard_input_is_stored_encrypted_and_used(tmp_path, own_server):
    logins = []

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, data):
        logins.append((data.login, data.password))
        return AuthResult(success=(data.login, data.password) == (b"bob", b"s3cret pass"))

    port = _free_port()
    controller = aiosmtpd.Controller(Handler(), hostname="127.0.0.1", port=port, authenticator=authenticate,
                                     auth_require_tls=False)
    controller.start()
    try:
        storage = tmp_path / "st"
        storage.mkdir()
        write_ini(storage / "qfftpserver.ini", {"SMTP": {
            "SMTPServer": "127.0.0.1", "SMTPPort": port, "SMTPYourEmail": "ftp@example.test",
            "SMTPLoginName": "bob", "SMTPStartTLS": 0}})
        binary = os.environ["QF_SERVER_BIN"]
        set_pw = subprocess.run([binary, "--storagepath=%s" % storage, "-set-mail-password"],
                                input=b"s3cret pass\n", capture_output=True, timeout=60)
        assert set_pw.returncode == 0, set_pw.stderr
        assert b"s3cret" not in (storage / "qfftpserver.ini").read_bytes()

        run = subprocess.run([binary, "--storagepath=%s" % storage, "-test-mail"], capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, run.stdout
        assert logins == [(b"bob", b"s3cret pass")]
        assert "Pass:***********" in run.stdout and "COMMAND> AUTH PLAIN" in run.stdout
        assert "s3cret" not in run.stdout

        # A running instance would write its settings over the new password: refused.
        srv = own_server(storage=storage)
        refused = subprocess.run([binary, "--storagepath=%s" % storage, "-set-mail-password"], input=b"other\n",
                                 capture_output=True, timeout=60,
                                 env=dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime_of(srv)))
        assert refused.returncode == 1 and b"an instance is running" in refused.stderr
        assert control(srv, "-status").returncode == 0
    finally:
        controller.stop()
