"""Event actions as the running server performs them: the e-mail, the web
post and the program of an event, against fakes on loopback started here,
and the scheduler's planned actions."""

import base64
import datetime
import email
import email.policy
import io
import os
import re
import socket
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

aiosmtpd = pytest.importorskip("aiosmtpd.controller")
from aiosmtpd.smtp import AuthResult  # noqa: E402

from conftest import (FtpClient, _free_port, connect, control, ftp_login, server_log, stop_server,  # noqa: E402
                      wait_for)

NOOP_OK = "200 NOOP command successful."
BAD_LOGIN = "530 Login or Password incorrect."
CLOSED = "421 FTP-Server is closed, no more connections are allowed. Please try again later."
SENDER = "qf@example.test"
# What every post's address gets appended: the fields a form-mail script reads.
POST_QUERY = ("?cmd=email&email_to=qf%40example%2Etest"
              "&email_subject=%5BQF%20DEBUG%5D%20HTTP%20GET%2FPOST%20Variables")
EXE_DONE = "EVENT-MGR::EXE-Success. Executed ["


# --- storage -------------------------------------------------------------------

def write_ini(path, sections):
    text = ""
    for name, keys in sections.items():
        text += "[%s]\r\n" % name + "".join("%s=%s\r\n" % kv for kv in keys.items())
    path.write_bytes(text.encode("latin-1"))


def write_users(st, home, **more):
    """Account "ann" logs in as "annie", so the account name and the typed login differ."""
    users = {"ann": {"Login": "annie", "Pass": "secret", "Dir0": home, "Attr0": "RWDAMLSK"}}
    users.update(more)
    write_ini(st / "qfftpserver-users.ini", users)


def make_storage(root, settings, **more_users):
    """A storage directory with ann and more_users; returns it and ann's home."""
    home = root / "home"
    home.mkdir()
    st = root / "st"
    st.mkdir()
    write_users(st, home, **more_users)
    write_ini(st / "qfftpserver.ini", settings)
    return st, home


def mail_settings(port, **extra):
    keys = {"SMTPServer": "127.0.0.1", "SMTPPort": port, "SMTPYourEmail": SENDER, "SMTPYourName": "Quill"}
    keys.update(extra)
    return keys


def lines_with(srv, text):
    return [l for l in server_log(srv).splitlines() if text in l]


# --- fakes -----------------------------------------------------------------------

class Mailbox:
    """A mail server on loopback keeping every message it accepted."""

    def __init__(self, logins=None):
        self.messages = []
        self.logins = []
        box = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                box.messages.append(envelope)
                return "250 OK"

        auth = {}
        if logins is not None:
            def authenticator(server, session, envelope, mechanism, data):
                login, password = data.login.decode(), data.password.decode()
                self.logins.append((mechanism, login, password))
                return AuthResult(success=logins.get(login) == password)
            auth = {"authenticator": authenticator, "auth_required": True, "auth_require_tls": False}
        self.port = _free_port()
        self.controller = aiosmtpd.Controller(Handler(), hostname="127.0.0.1", port=self.port, **auth)
        self.controller.start()

    def stop(self):
        self.controller.stop()


class WebHook:
    """A web server on loopback keeping every post; /missing answers 404 and
    /busy 503, anything else 200."""

    STATUS = {"/missing": 404, "/busy": 503}

    def __init__(self):
        self.posts = []
        hook = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                hook.posts.append((self.path, self.headers, body))
                self.send_response(hook.STATUS.get(self.path.split("?")[0], 200))
                self.end_headers()
                self.wfile.write(b"thanks")

            def log_message(self, *args):
                pass

        self.server = HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def paths(self):
        return [p for p, _, _ in self.posts]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SilentListener:
    """Accepts connections and never says a word, like a mail server that hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = []  # (monotonic time, socket)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append((time.monotonic(), conn))

    def stop(self):
        self.stopping = True
        self.thread.join()
        for _, conn in self.accepted:
            conn.close()
        self.sock.close()


class Recorder:
    """A program that notes its working folder and each argument it got, one
    call per file in its own folder."""

    SCRIPT = ('#!/bin/sh\n'
              'here=$(dirname "$0")\n'
              '{ printf "%s\\n" "$(pwd)"; for a in "$@"; do printf "[%s]\\n" "$a"; done; } > "$here/call.tmp"\n'
              'mv "$here/call.tmp" "$here/call-$(date +%s%N).txt"\n')

    def __init__(self, folder):
        folder.mkdir()
        self.folder = folder
        self.path = folder / "record.sh"
        self.path.write_text(self.SCRIPT)
        self.path.chmod(0o755)

    def calls(self):
        """(working folder, arguments) of each run, oldest first."""
        out = []
        for name in sorted(n for n in os.listdir(self.folder) if n.startswith("call-")):
            text = (self.folder / name).read_text()
            cwd, _, rest = text.partition("\n")
            out.append((cwd, re.findall(r"^\[(.*)\]$", rest, re.M)))
        return out


@pytest.fixture
def start_mailbox():
    started = []

    def start(**kwargs):
        started.append(Mailbox(**kwargs))
        return started[-1]

    yield start
    for box in started:
        box.stop()


@pytest.fixture
def mailbox(start_mailbox):
    return start_mailbox()


@pytest.fixture
def web_hook():
    hook = WebHook()
    yield hook
    hook.stop()


@pytest.fixture
def silent_mail_server():
    listener = SilentListener()
    yield listener
    listener.stop()


@pytest.fixture
def recorder(tmp_path):
    return Recorder(tmp_path / "prog")


# --- one event, all of its actions ----------------------------------------------------

def log_in(srv, home):
    f = ftp_login(srv, "annie", "secret")
    f.quit()


def fail_login(srv, home):
    c = connect(srv)
    assert c.cmd("USER annie") == "331 Password required for annie."
    assert c.cmd("PASS wrong") == BAD_LOGIN
    c.close()


def disabled_login(srv, home):
    c = connect(srv)
    assert c.cmd("USER carl") == "331 Password required for carl."
    assert c.cmd("PASS secret") == "530-Account carl is off\n530 Ask the admin"
    assert c.cmd("NOOP") == NOOP_OK  # nothing else followed the event's reply
    c.close()


def upload(srv, home):
    f = ftp_login(srv, "annie", "secret")
    f.storbinary("STOR new file.txt", io.BytesIO(b"hello"))
    f.quit()


def download(srv, home):
    (home / "report.bin").write_bytes(b"r" * 1234)
    f = ftp_login(srv, "annie", "secret")
    f.retrbinary("RETR report.bin", lambda data: None)
    f.quit()


# The same section for each event: every action names the variables.
ACTIONS = {
    "SMTP_Enabled": 1,
    "SMTP_TO": "to.%CLIENTLOGIN@example.test",
    "SMTP_CC": "cc.%CLIENTLOGIN@example.test",
    "SMTP_BCC": "bcc.%CLIENTLOGIN@example.test",
    "SMTP_Subject": "[%UNAME] %CLIENTLOGIN from %UIP: %FILENAME (%FILESIZE)",
    "SMTP_Body000": "Hello %CLIENTLOGIN,",
    "SMTP_Body001": "file %FILENAME of %FILESIZE bytes",
    "HTTP_Form_POST_Enabled": 1,
    "ExecuteAction": 1,
    "ExecuteParams": '%UNAME %CLIENTLOGIN "%FILENAME" %FILESIZE %FILEFULLNAME "two words"',
}


@pytest.mark.parametrize("event, act, uname, login, filename, size", [
    ("OnUserLoggedIn", log_in, "ann", "annie", "", "-1"),
    ("OnUserAndPass", fail_login, "UNKNOWN", "annie", "", "-1"),
    ("OnAccountDisabled", disabled_login, "UNKNOWN", "carl", "", "-1"),
    ("OnFileUploaded", upload, "ann", "annie", "new file.txt", "5"),
    ("OnFileDownloaded", download, "ann", "annie", "report.bin", "1234"),
], ids=["login", "failed-login", "disabled-account", "upload", "download"])
def test_event_sends_mail_posts_and_runs_program_with_its_values(
        own_server, tmp_path, mailbox, web_hook, recorder, event, act, uname, login, filename, size):
    section = dict(ACTIONS, HTTP_Form_POST_URL=web_hook.url("/hook"), ExecutePath=recorder.path)
    if event == "OnAccountDisabled":
        section.update(ReplyMessage=1, Line0="Account %CLIENTLOGIN is off", Line1="Ask the admin")
    st, home = make_storage(tmp_path, {"FtpServer": {}, "SMTP": mail_settings(mailbox.port), event: section},
                            carl={"Enabled": 0, "Pass": "secret", "Dir0": tmp_path, "Attr0": "RL"})
    srv = own_server(storage=st)
    act(srv, home)
    fullname = str(home / filename) if filename else ""

    wait_for(lambda: mailbox.messages, "the e-mail")
    (mail,) = mailbox.messages
    assert mail.mail_from == SENDER
    assert sorted(mail.rcpt_tos) == sorted("%s.%s@example.test" % (kind, login) for kind in ("to", "cc", "bcc"))
    msg = email.message_from_bytes(mail.content, policy=email.policy.default)
    assert msg["To"] == "to.%s@example.test" % login
    assert msg["Cc"] == "cc.%s@example.test" % login
    assert msg["Bcc"] is None  # blind copies stay blind
    assert msg["Subject"] == "[%s] %s from 127.0.0.1: %s (%s)" % (uname, login, filename, size)
    assert msg.get_content().splitlines() == ["Hello %s," % login, "file %s of %s bytes" % (filename, size)]

    wait_for(lambda: web_hook.posts, "the web post")
    ((path, headers, body),) = web_hook.posts
    assert path == "/hook" + POST_QUERY
    assert headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert headers["User-Agent"] == "Mozilla/4.0 (compatible; QFFTP)"
    # Only letters and digits go as they are; the rest is %XX in upper case.
    assert re.fullmatch(rb"(?:[A-Za-z0-9=&]|%[0-9A-F]{2})+", body)
    assert b"&%25CLIENTIP=127%2E0%2E0%2E1&" in body
    fields = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True)
    assert fields[-1] == ("Submit", "Submit")
    values = dict(fields)
    assert {k: values[k] for k in ("%UNAME", "%CLIENTLOGIN", "%UIP", "%FILENAME", "%FILESIZE")} == {
        "%UNAME": uname, "%CLIENTLOGIN": login, "%UIP": "127.0.0.1", "%FILENAME": filename, "%FILESIZE": size}

    wait_for(lambda: lines_with(srv, EXE_DONE), "the program to finish")
    assert recorder.calls() == [(str(recorder.folder), [uname, login, filename, size, fullname, "two words"])]
    assert lines_with(srv, "EVENT-MGR::SMTP-INFO: Email message sent To:[to.%s@example.test]" % login)
    assert lines_with(srv, "EVENT-MGR::HTTP-CLIENT-INFO: Post was OK.")


def test_hostile_login_name_reaches_the_program_as_one_literal_argument(own_server, tmp_path, recorder):
    marks = [tmp_path / ("mark%d" % i) for i in range(4)]
    # Each piece would leave a mark if a shell ever saw the name; %UIP would be
    # expanded if the parameters were expanded before being split.
    name = 'a;touch %s $(touch %s) `touch %s` "q" \'r\' ~ |tee %s & %%UIP' % tuple(marks)
    st, _ = make_storage(tmp_path, {"FtpServer": {}, "OnUserAndPass": {
        "ExecuteAction": 1, "ExecutePath": recorder.path, "ExecuteParams": "%CLIENTLOGIN %UIP"}})
    srv = own_server(storage=st)
    c = connect(srv)
    assert c.cmd("USER " + name) == "331 Password required for %s." % name
    assert c.cmd("PASS x") == BAD_LOGIN
    wait_for(lambda: lines_with(srv, EXE_DONE), "the program to finish")
    assert recorder.calls() == [(str(recorder.folder), [name, "127.0.0.1"])]
    assert not [m for m in marks if m.exists()]


@pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")
def test_mail_password_reaches_the_mail_server_and_never_the_log(own_server, tmp_path, start_mailbox):
    writer = os.environ.get("QF_SETTINGS_WRITER_BIN")
    if not writer:
        pytest.skip("QF_SETTINGS_WRITER_BIN is not set (stores the encrypted mail password)")
    password = "Pw-4-mail!x"
    box = start_mailbox(logins={"mailer": password})
    st, home = make_storage(tmp_path, {
        "FtpServer": {}, "SMTP": mail_settings(box.port, SMTPLoginName="mailer"),
        "OnUserLoggedIn": {"SMTP_Enabled": 1, "SMTP_TO": "ops@example.test", "SMTP_Subject": "login"}})
    subprocess.run([writer, str(st), "--mail-password"], input=password + "\n", text=True, check=True,
                   capture_output=True, timeout=30)
    assert password not in (st / "qfftpserver.ini").read_bytes().decode("latin-1")
    srv = own_server(storage=st)
    log_in(srv, home)
    wait_for(lambda: box.messages, "the e-mail")
    assert [(login, pw) for _, login, pw in box.logins] == [("mailer", password)]
    wait_for(lambda: lines_with(srv, "Email message sent To:[ops@example.test]"), "the mail's outcome")
    stop_server(srv)  # the log file is complete once the server is gone
    # Neither the password nor its encoded forms on the wire may be logged.
    secrets = [password] + [base64.b64encode(s.encode()).decode()
                            for s in (password, "\0mailer\0" + password, "mailer\0mailer\0" + password)]
    for log in (server_log(srv), (st / "qfftpserver.log").read_bytes().decode("utf-8", "replace")):
        # The credentials go with AUTH or on a line of their own: masked either way.
        auth = re.search(r"EVENT-MGR::SMTP-INFO: COMMAND> AUTH (PLAIN|LOGIN)( \*\*\*\*)?\r?$", log, re.M)
        assert auth and (auth.group(2) or "EVENT-MGR::SMTP-INFO: COMMAND> ****" in log)
        assert [s for s in secrets if s in log] == []


def test_a_hanging_mail_server_never_blocks_the_ftp_service(own_server, tmp_path, silent_mail_server):
    st, home = make_storage(tmp_path, {
        "FtpServer": {}, "EventActions": {"MailTimeoutSeconds": 3}, "SMTP": mail_settings(silent_mail_server.port),
        "OnUserLoggedIn": {"SMTP_Enabled": 1, "SMTP_TO": "ops@example.test", "SMTP_Subject": "login"}})
    srv = own_server(storage=st)
    bystander = connect(srv)
    log_in(srv, home)
    wait_for(lambda: silent_mail_server.accepted, "the mail's connection")
    stuck_since = silent_mail_server.accepted[0][0]
    rounds = []
    for _ in range(20):
        start = time.monotonic()
        assert bystander.cmd("NOOP") == NOOP_OK
        rounds.append(time.monotonic() - start)
    assert max(rounds) < 1.0, rounds
    # Measured while the mail still waited for its first word.
    assert not lines_with(srv, "EVENT-MGR::SMTP-ERROR")
    timed_out = re.compile(r"EVENT-MGR::SMTP-ERROR: .*timed? ?out", re.I)
    # Well before the 30 s default: the setting counts.
    wait_for(lambda: timed_out.search(server_log(srv)), "the mail's time-out")
    assert time.monotonic() - stuck_since > 2.5
    assert lines_with(srv, "EVENT-MGR::SMTP-ERROR: iSMTPCompleteErrorCode:[")
    assert bystander.cmd("NOOP") == NOOP_OK
    bystander.close()


@pytest.fixture
def refusing_port():
    """A port bound but not listening: connecting to it is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


@pytest.mark.parametrize("address, logged, reaches_hook", [
    ("http://127.0.0.1:{hook}/missing",
     "EVENT-MGR::HTTP-CLIENT-ERROR: ERROR: Post failed to:[http://127.0.0.1:{hook}/missing{query}] "
     "with StatusCode:[404] ReasonPhrase:[Not Found]", True),
    ("http://127.0.0.1:{hook}/busy",
     "EVENT-MGR::HTTP-CLIENT-ERROR: ERROR: Post failed to:[http://127.0.0.1:{hook}/busy{query}] "
     "with StatusCode:[503] ReasonPhrase:[Service Unavailable]", True),
    ("http://poster:hookpw@127.0.0.1:{hook}/missing",
     "EVENT-MGR::HTTP-CLIENT-ERROR: ERROR: Post failed to:[http://poster:*****@127.0.0.1:{hook}/missing{query}] "
     "with StatusCode:[404]", True),
    ("http://127.0.0.1:{refused}/hook",
     "EVENT-MGR::HTTP-CLIENT-ERROR: ERROR: Post failed to:[http://127.0.0.1:{refused}/hook{query}] "
     "with ErrorCode:[7]", False),
    ("ftp://127.0.0.1:{hook}/hook",
     "The URL specified for the event is malformed and does not contain http:// or https://: "
     "[ftp://127.0.0.1:{hook}/hook]", False),
    ("127.0.0.1:{hook}/hook",
     "The URL specified for the event is malformed and does not contain http:// or https://: "
     "[127.0.0.1:{hook}/hook]", False),
], ids=["404", "503", "credentials-masked", "refused", "ftp-scheme", "no-scheme"])
def test_failed_web_posts_are_logged(own_server, tmp_path, web_hook, refusing_port, address, logged, reaches_hook):
    def fill(text):
        return text.format(hook=web_hook.port, refused=refusing_port, query=POST_QUERY)
    # The quit's post is a good one: once it arrives, the login's had its turn.
    st, home = make_storage(tmp_path, {
        "FtpServer": {}, "SMTP": {"SMTPYourEmail": SENDER},
        "OnUserLoggedIn": {"HTTP_Form_POST_Enabled": 1, "HTTP_Form_POST_URL": fill(address)},
        "OnUserQuit": {"HTTP_Form_POST_Enabled": 1, "HTTP_Form_POST_URL": web_hook.url("/after")}})
    srv = own_server(storage=st)
    log_in(srv, home)
    wait_for(lambda: "/after" + POST_QUERY in web_hook.paths(), "the post after the failed one")
    wait_for(lambda: lines_with(srv, fill(logged)), "the log line: " + fill(logged))
    failed = [p for p in web_hook.paths() if not p.startswith("/after")]
    assert failed == ([urllib.parse.urlsplit(fill(address)).path + POST_QUERY] if reaches_hook else [])
    if "hookpw" in address:
        headers = web_hook.posts[0][1]
        assert headers["Authorization"] == "Basic " + base64.b64encode(b"poster:hookpw").decode()
        assert "hookpw" not in server_log(srv)


# --- the scheduler -------------------------------------------------------------------

SCHEDULED = "SCHEDULER: Executing action defined in scheduler: "


def status(srv):
    """The -status report as {label: value}."""
    out = control(srv, "-status").stdout.decode()
    return dict((k.strip(), v.strip()) for k, _, v in (l.partition(":") for l in out.splitlines()[1:]))


def plain_login(srv, login):
    c = connect(srv)
    c.cmd("USER " + login)
    reply = c.cmd("PASS secret")
    return c, reply


@pytest.mark.skipif(os.environ.get("QF_SANITIZED") == "1", reason="waits for the next minute; the plain build covers it")
def test_scheduler_runs_the_minutes_entries_in_order_slow(own_server, tmp_path):
    """The slow one: waits for the planned minute, up to 75 s."""
    now = datetime.datetime.now()
    minute = now.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)
    if (minute - now).total_seconds() < 15:  # room for the setup below
        minute += datetime.timedelta(minutes=1)
    day = minute.date()
    weekday = minute.isoweekday() % 7 + 1  # 1 Sunday .. 7 Saturday
    at = minute.strftime("%H:%M:00")

    def entry(date, rule, action):
        return "%s,%s,%d,%d" % (date.isoformat(), at, rule, action)

    long_ago = datetime.date(2020, 2, 29)  # a daily entry's date does not count
    tomorrow = day + datetime.timedelta(days=1)
    entries = [
        entry(long_ago, 0, 0),                    # Open
        entry(tomorrow, 8, 4),                    # not today: would end the server
        entry(long_ago, 0, 8),                    # ResetStats
        entry(long_ago, 0, 9),                    # ReloadSettings
        entry(day, weekday % 7 + 1, 4),           # another weekday: would end the server
        entry(long_ago, 0, 3),                    # GoOffline
        entry(long_ago, weekday, 2),              # GoOnline, today's weekday
        entry(day, 8, 1),                         # Close, today's date
    ]
    st, home = make_storage(tmp_path, {"FtpServer": {}, "Scheduler": dict(
        {"EnableScheduler": 1}, **{"Schedule%d" % i: e for i, e in enumerate(entries)})})
    srv = own_server(storage=st)

    f = ftp_login(srv, "annie", "secret")
    f.storbinary("STOR up.bin", io.BytesIO(b"u" * 10240))
    f.quit()
    assert status(srv)["bytes up"] == "10240"
    # An account added now counts only once the files are read again.
    write_users(st, home, zed={"Pass": "secret", "Dir0": home, "Attr0": "RWDAMLSK"})
    assert plain_login(srv, "zed")[1] == BAD_LOGIN
    held, reply = plain_login(srv, "annie")
    assert reply == "230 User ann logged in."
    assert control(srv, "-close").returncode == 0
    late = FtpClient(srv.host, srv.port)
    assert late.read_reply() == CLOSED
    assert datetime.datetime.now() < minute - datetime.timedelta(seconds=1), "the setup ran into the planned minute"

    wait_for(lambda: SCHEDULED + "Close FTP-Server." in server_log(srv), "the planned minute's last entry",
             timeout=(minute - datetime.datetime.now()).total_seconds() + 15)
    done = [l.split(SCHEDULED, 1)[1] for l in lines_with(srv, SCHEDULED)]
    assert done == ["Open FTP-Server.", "Reset Stats.", "Reload Settings.", "Go Offline.", "Go Online.",
                    "Close FTP-Server."]
    # Going offline ended the session that was open all along.
    assert held.read_reply() == "421 Quillfort FTP Server is shutting down, you have been disconnected. Bye"
    assert held.wait_closed()
    # Listening again, logins closed.
    late = FtpClient(srv.host, srv.port)
    assert late.read_reply() == CLOSED
    assert late.wait_closed()
    state = status(srv)
    assert (state["state"], state["bytes up"]) == ("online, closed", "0")
    wait_for(lambda: lines_with(srv, "INFO: User Accounts:2"), "the accounts read again")
    assert control(srv, "-open").returncode == 0
    c, reply = plain_login(srv, "zed")
    assert reply == "230 User zed logged in."
    c.close()
