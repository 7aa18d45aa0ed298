"""Logging in and out: greetings, every login outcome, limits, the idle
time-out, STAT, the SITE sub-commands, and the counters kept per server and
per account."""

import datetime
import ftplib
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import (FtpClient, GREETING, IO_TIMEOUT, read_ini, server_log, start_server, stop_server,
                      wait_for)

BIN = os.environ.get("QF_SERVER_BIN", "")
CLIENT_TIMEOUT = 60  # hang guard for client subprocesses
IDLE_GUARD = 30.0    # hang guard while waiting for the idle time-out

NOOP_OK = "200 NOOP command successful."
NEED_LOGIN = "530 Please login with USER and PASS first."
TYPE_OK = "200 Type set to I."
BAD_LOGIN = "530 Login or Password incorrect."
BAD_HOME = ("530 INFO: ftp-client connection failed. Invalid or Non-Existent Home-Directory "
            "defined for the ftp-account.")
TOO_MANY_ATTEMPTS = "530 Too many USER/PASS attempts. Disconnecting."
PER_IP = "530 No more connection allowed for this IP."
DISABLED = "530 User-Account has been disabled."
ACCOUNT_FULL = ("421 The maximum-number-of-connections for this account has been exceeded. "
                "Please try again later.")
SERVER_FULL = ("421 The FTP-Server is full and the maximum number of users has bee exceeded. "
               "Please try again later.")
CLOSED = "421 FTP-Server is closed, no more connections are allowed. Please try again later."
TIMED_OUT = "421 Control-Connection has been terminated due to time-out."
GOODBYE = "221 Goodbye."
NOT_SUPPORTED = "501 SITE option is not supported."
MISSING = "501 Incorrect or missing parameters."
SALTED = "$pbkdf2-sha256$"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


# --- storage and files ---------------------------------------------------------

def write_ini(path, sections):
    lines = []
    for name, keys in sections.items():
        lines.append("[%s]" % name)
        lines += ["%s=%s" % (k, v) for k, v in keys.items() if v is not None]
        lines.append("")
    path.write_bytes(("\r\n".join(lines) + "\r\n").encode("latin-1"))


def make_storage(root, users, groups=None, settings=None):
    """A storage directory with the given accounts; each account gets an
    existing home directory unless its keys say otherwise."""
    st = root / "st"
    st.mkdir(parents=True)
    sections = {}
    for name, keys in users.items():
        home = root / "homes" / name
        home.mkdir(parents=True)
        row = {"Pass": "secret", "Dir0": str(home), "Attr0": "RWDAMLSK"}
        row.update(keys)
        sections[name] = row
    write_ini(st / "qfftpserver-users.ini", sections)
    write_ini(st / "qfftpserver-groups.ini", groups or {})
    write_ini(st / "qfftpserver.ini", settings or {"FtpServer": {}})
    return st


def storage_of(srv):
    for arg in srv.process.args:
        if arg.startswith("--storagepath="):
            return arg.split("=", 1)[1]
    raise AssertionError("no storage path in %r" % (srv.process.args,))


def section(path, name):
    return read_ini(path).get(name, {})


# --- clients ---------------------------------------------------------------------

@pytest.fixture
def connect_to():
    """Opens raw clients (checking the greeting) and closes them at teardown."""
    made = []

    def make(srv, greeting=GREETING, timeout=IO_TIMEOUT):
        c = FtpClient(srv.host, srv.port, timeout)
        made.append(c)
        if greeting is not None:
            assert c.read_reply() == greeting
        return c

    yield make
    for c in made:
        c.close()


def login(c, name, password="secret"):
    assert c.cmd("USER " + name) == "331 Password required for %s." % name
    return c.cmd("PASS " + password)


def logged_in(c, name, password="secret"):
    assert login(c, name, password) == "230 User %s logged in." % name


def is_logged_in(c):
    reply = c.cmd("TYPE I")
    assert reply in (TYPE_OK, NEED_LOGIN)
    return reply == TYPE_OK


def quit_and_wait(c):
    assert c.cmd("QUIT") == GOODBYE
    assert c.wait_closed()


def finish(srv):
    rc = stop_server(srv)
    assert rc == 0, "server exit code %r\n%s" % (rc, server_log(srv))


def isolated_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["HOME"] = str(tmp_path)
    env["LC_ALL"] = "C"
    return env


def expiry_text(day):
    return "%s %d, %d (%s)" % (MONTHS[day.month - 1], day.day, day.year, day.isoformat())


# --- the shared server -----------------------------------------------------------

TODAY = datetime.date.today()


def expiring(day, clock="00:00:00"):
    return {"ExpireLoginByDateEnabled": 1, "ExpireLoginByDateValue": "%s %s" % (day.isoformat(), clock)}


ACCOUNTS = {
    "alice": {"EnableSITEWHO": 1, "EnableSITECHAT": 1},
    "bob": {"Pass": "pw"},
    "carol": {"Pass": "c4", "EnableSITECHAT": 1},
    "pat": {"AllowChangePassword": 1},
    "nohome": {"Dir0": "/nonexistent/quillfort/nohome"},
    "nodir": {"Dir0": None, "Attr0": None},
    "off": {"Enabled": 0},
    "crewman": {"EnableGroup": 1, "GroupName": "offcrew"},
    "solo": {"EnableMaxUsers": 1, "MaxUsers": 1},
    "oneip": {"EnableMaxConPerIP": 1, "MaxConPerIP": 1},
    "sleepy": {"Timeout": 2},
    "noisy": {"Timeout": 2, "AllowNoop": 0},
    "chatty": {"Timeout": 3},
    "expired": expiring(TODAY - datetime.timedelta(days=1)),
    "endstoday": expiring(TODAY, "23:59:59"),
    "valid": expiring(TODAY + datetime.timedelta(days=1)),
}


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    """One server with many accounts, for the tests that need no settings of their own."""
    root = tmp_path_factory.mktemp("accounts")
    st = make_storage(root, ACCOUNTS, groups={"offcrew": {"Enabled": 0}})
    server = start_server(root / "run", storage=st)
    yield server
    finish(server)


# --- greeting --------------------------------------------------------------------

def test_default_greeting(srv, connect_to):
    c = connect_to(srv, greeting=None)
    assert c.read_raw_reply() == GREETING.encode() + b"\r\n"


def test_custom_replies_for_welcome_disabled_account_and_quit(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {}, "off": {"Enabled": 0}}, settings={
        "FtpServer": {"ServerName": "Test Box"},
        "OnWelcomeUser": {"ReplyMessage": 1, "Line0": "Hello %CLIENTIP", "Line1": "Second line"},
        "OnAccountDisabled": {"ReplyMessage": 1, "Line0": "Closed.", "Line1": "Ask about %CLIENTIP.",
                              "Line2": "Bye."},
        "OnUserQuit": {"ReplyMessage": 1, "Line0": "See you, %CLIENTIP"},
    })
    s = own_server(storage=st)
    c = connect_to(s, greeting=None)
    assert c.read_raw_reply() == b"220-Test Box\r\n220-Hello 127.0.0.1\r\n220 Second line\r\n"
    assert login(c, "off") == "530-Closed.\n530-Ask about 127.0.0.1.\n530 Bye."
    assert c.cmd("NOOP") == NOOP_OK  # nothing else followed the event's reply
    logged_in(c, "alice")
    assert c.cmd("QUIT") == "221 See you, 127.0.0.1"
    assert c.wait_closed()
    # ftplib reads the multi-line welcome as one reply.
    f = ftplib.FTP(timeout=IO_TIMEOUT)
    try:
        assert f.connect(s.host, s.port) == "220-Test Box\n220-Hello 127.0.0.1\n220 Second line"
        assert f.login("alice", "secret") == "230 User alice logged in."
    finally:
        f.close()


# --- PASS outcomes -----------------------------------------------------------------

@pytest.mark.parametrize("user, password, reply", [
    ("alice", "secret", "230 User alice logged in."),                # 0
    ("alice", "wrong", BAD_LOGIN),                                   # 1
    ("ALICE", "secret", BAD_LOGIN),                                  # 1: names match exactly
    ("nobody", "secret", BAD_LOGIN),                                 # 1
    ("off", "wrong", BAD_LOGIN),                                     # 1 before 7
    ("nohome", "secret", BAD_HOME),                                  # 2: directory missing
    ("nodir", "secret", BAD_HOME),                                   # 2: no directory at all
    ("off", "secret", DISABLED),                                     # 7: account disabled
    ("crewman", "secret", DISABLED),                                 # 7: group disabled
], ids=["ok", "wrong-password", "name-case", "unknown", "disabled-wrong-password",
        "missing-home", "no-home", "disabled", "group-disabled"])
def test_pass_outcome_keeps_the_connection(srv, connect_to, user, password, reply):
    c = connect_to(srv)
    assert login(c, user, password) == reply
    # Exactly one reply, the connection stays, and the state matches the outcome.
    assert c.cmd("NOOP") == NOOP_OK
    assert is_logged_in(c) == reply.startswith("230 ")
    if not reply.startswith("230 "):
        logged_in(c, "alice")  # a refused login may be retried on the same connection


@pytest.mark.skip(reason="address rules (per-account IP access lists) are not built yet")
def test_pass_refused_by_address_rules_disconnects():
    pass


def test_account_session_limit_disconnects_the_extra_login(srv, connect_to):
    first = connect_to(srv)
    logged_in(first, "solo")
    second = connect_to(srv)
    assert login(second, "solo") == ACCOUNT_FULL
    assert second.wait_closed()
    assert first.cmd("NOOP") == NOOP_OK
    quit_and_wait(first)
    logged_in(connect_to(srv), "solo")  # the ended session no longer counts


def test_address_session_limit_refuses_but_keeps_the_connection(srv, connect_to):
    first = connect_to(srv)
    logged_in(first, "oneip")
    second = connect_to(srv)
    assert login(second, "oneip") == PER_IP
    assert second.cmd("NOOP") == NOOP_OK
    assert not is_logged_in(second)
    quit_and_wait(first)
    logged_in(second, "oneip")


@pytest.mark.parametrize("settings, limited, banned", [
    ({"UserPass_Block": 1, "UserPass_Max": 2}, True, False),
    ({"UserPass_Block": 1, "UserPass_Max": 2, "UserPass_Ban": 1}, True, True),
    ({"UserPass_Max": 2, "UserPass_Ban": 1}, False, False),
], ids=["limit", "limit-and-ban", "no-limit"])
def test_login_attempt_limit(own_server, tmp_path, connect_to, settings, limited, banned):
    st = make_storage(tmp_path, {"alice": {}}, settings={"FtpServer": settings})
    s = own_server(storage=st)
    c = connect_to(s)
    # The counter starts at 1 and grows with every failure; it must not exceed 2.
    assert login(c, "alice", "wrong") == BAD_LOGIN
    assert login(c, "alice", "wrong") == BAD_LOGIN
    if not limited:
        for _ in range(3):
            assert login(c, "alice", "wrong") == BAD_LOGIN
        logged_in(c, "alice")
        assert "BannedIP" not in read_ini(st / "qfftpserver.ini")
        return
    # Even the right password is refused now.
    assert login(c, "alice", "secret") == TOO_MANY_ATTEMPTS
    assert c.wait_closed()
    ini = st / "qfftpserver.ini"
    if banned:
        wait_for(lambda: "-127.0.0.1" in section(ini, "BannedIP").values(), "the ban entry")
        assert list(section(ini, "BannedIP").items()) == [("IP0", "-127.0.0.1")]
    else:
        assert "BannedIP" not in read_ini(ini)
        logged_in(connect_to(s), "alice")  # a new connection counts from the start


# --- anonymous ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def anon_srv(tmp_path_factory):
    root = tmp_path_factory.mktemp("anon")
    st = make_storage(root, {
        "alice": {},
        "Guest": {"EnableLogin": 0, "EnablePass": 0, "EnableSITEWHO": 1, "AllowChangePassword": 1},
    })
    server = start_server(root / "run", storage=st)
    yield server
    finish(server)


@pytest.mark.parametrize("user, password, account", [
    ("anonymous", "me@example.com", "Guest"),
    ("ftp", "x", "Guest"),
    ("alice", "wrong", "Guest"),   # no full match: the anonymous account takes it
    ("alice", "secret", "alice"),
])
def test_anonymous_account_takes_logins_without_a_full_match(anon_srv, connect_to, user, password, account):
    c = connect_to(anon_srv)
    assert login(c, user, password) == "230 User %s logged in." % account
    assert c.cmd("STAT").split("\n")[0] == "211- Server Status for User:%s on %s :" % (
        account, socket.gethostname())


def test_anonymous_session_name_shows_the_name_given(anon_srv, connect_to):
    c = connect_to(anon_srv)
    assert login(c, "anonymous", "me@example.com") == "230 User Guest logged in."
    who = c.cmd("SITE WHO").split("\n")
    assert [l for l in who if l.startswith("200-Guest - ")], who
    # No login password: the password cannot be changed.
    assert c.cmd("SITE PSWD a b") == "530 Password was not changed. The ftp-account does not have permission."
    log_path = os.path.join(storage_of(anon_srv), "qfftpserver.log")

    def logged_line():
        with open(log_path, "rb") as f:
            text = f.read().decode("latin-1")
        return any(" - anonymous [Guest] [" in l and
                   l.endswith("INFO: logged in anonymously with login/password: anonymous/me@example.com")
                   for l in text.splitlines())
    wait_for(logged_line, "the login line naming 'anonymous [Guest]' in the main log")


# --- server-wide refusals ----------------------------------------------------------

def test_max_users_refuses_at_user(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {}, "vip": {"By-Pass_MaxUser": 1}},
                      settings={"FtpServer": {"MaxUser": 1}})
    s = own_server(storage=st)
    connect_to(s)  # the one allowed client
    full = connect_to(s)  # connecting itself is allowed
    assert full.cmd("USER alice") == SERVER_FULL
    assert full.wait_closed()
    logged_in(connect_to(s), "vip")  # the account may pass the limit
    stranger = connect_to(s)  # a name without an account is not checked at USER
    assert login(stranger, "nobody", "x") == BAD_LOGIN


def test_auto_start_opens_logins_closed_at_the_last_run(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {}}, settings={"FtpServer": {"Closed": 1}})
    s = own_server(storage=st)
    logged_in(connect_to(s), "alice")
    wait_for(lambda: section(st / "qfftpserver.ini", "FtpServer").get("Closed") == "0", "Closed=0 stored")


def test_close_switch_refuses_new_clients_but_keeps_sessions(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {}})
    s = own_server(storage=st)
    c = connect_to(s)
    logged_in(c, "alice")
    runtime = os.path.join(os.path.dirname(s.process.log_path),
                           "runtime" + os.path.basename(s.process.log_path)[len("server"):-len(".log")])
    r = subprocess.run([BIN, "-close"], env=dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime),
                       capture_output=True, timeout=IO_TIMEOUT * 3)
    assert r.returncode == 0
    wait_for(lambda: "Quillfort FTP Server is PAUSED." in server_log(s), "logins closed")
    ini = st / "qfftpserver.ini"
    wait_for(lambda: section(ini, "FtpServer").get("Closed") == "1", "Closed=1 stored")
    late = connect_to(s, greeting=None)
    assert late.read_reply() == CLOSED
    assert late.wait_closed()
    assert c.cmd("NOOP") == NOOP_OK
    assert is_logged_in(c)


@pytest.mark.parametrize("user, refused_on", [
    ("expired", TODAY - datetime.timedelta(days=1)),
    ("endstoday", TODAY),
    ("valid", None),
])
def test_account_expiry_is_checked_at_user(srv, connect_to, user, refused_on):
    c = connect_to(srv)
    if refused_on is None:
        logged_in(c, user)
        return
    assert c.cmd("USER " + user) == (
        "421 INFO: ftp-client connection failed. Account expired on %s." % expiry_text(refused_on))
    assert c.wait_closed()


# --- session commands ----------------------------------------------------------------

def test_rein_then_another_login(srv, connect_to):
    c = connect_to(srv)
    logged_in(c, "alice")
    assert c.cmd("REIN") == "220 System ready for new user."
    assert not is_logged_in(c)
    logged_in(c, "bob", "pw")
    assert c.cmd("STAT").split("\n")[0].startswith("211- Server Status for User:bob on ")


def test_second_pass_is_a_bad_sequence(srv, connect_to):
    c = connect_to(srv)
    logged_in(c, "alice")
    assert c.cmd("PASS secret") == "503 Bad sequence of commands."
    assert c.cmd("USER bob") == "331 Password required for bob."
    assert c.cmd("PASS pw") == "503 Bad sequence of commands."
    assert is_logged_in(c)
    assert c.cmd("STAT").split("\n")[0].startswith("211- Server Status for User:alice on ")


@pytest.mark.parametrize("logged", [True, False], ids=["logged-in", "not-logged-in"])
def test_quit_says_goodbye_and_closes(srv, connect_to, logged):
    c = connect_to(srv)
    if logged:
        logged_in(c, "alice")
    assert c.cmd("QUIT") == GOODBYE
    assert c.wait_closed()


@pytest.mark.parametrize("user, noop_every", [
    ("sleepy", None),   # silent
    ("noisy", 0.25),    # NOOP does not count as activity for this account
], ids=["silent", "noop-not-allowed"])
def test_idle_time_out(srv, connect_to, user, noop_every):
    c = connect_to(srv, timeout=IDLE_GUARD)
    logged_in(c, user)
    if noop_every is None:
        assert c.read_reply() == TIMED_OUT
    else:
        deadline = time.monotonic() + IDLE_GUARD
        reply = NOOP_OK
        while reply == NOOP_OK and time.monotonic() < deadline:
            time.sleep(noop_every)
            reply = c.cmd("NOOP")
        assert reply == TIMED_OUT
    assert c.wait_closed()


def test_noop_keeps_an_allowed_session_alive(srv, connect_to):
    c = connect_to(srv)
    logged_in(c, "chatty")  # time-out 3 s; NOOP allowed
    end = time.monotonic() + 5
    while time.monotonic() < end:
        assert c.cmd("NOOP") == NOOP_OK
        time.sleep(0.25)
    assert is_logged_in(c)


# --- STAT ----------------------------------------------------------------------------

@pytest.mark.parametrize("settings, server_addr", [
    ({"PASV_Mode": 0, "PASV_ModeIP": "10.1.2.3"}, "127.0.0.1"),
    ({"PASV_Mode": 1, "PASV_ModeIP": "10.1.2.3"}, "10.1.2.3"),
], ids=["connection-address", "fixed-passive-address"])
def test_stat_lines(own_server, tmp_path, connect_to, settings, server_addr):
    st = make_storage(tmp_path, {"alice": {}}, settings={"FtpServer": settings})
    s = own_server(storage=st)
    c = connect_to(s)
    logged_in(c, "alice")
    assert c.cmd("STAT").split("\n") == [
        "211- Server Status for User:alice on %s :" % socket.gethostname(),
        "211- (127.0.0.1:%d <-> %s:%d)" % (c.sock.getsockname()[1], server_addr, s.port),
        "211-",
        "211- Uploaded : 0 Kbytes",
        "211- Downloaded : 0 Kbytes",
        "211- ",
        "211 End of STAT",
    ]


def test_stat_reply_ends_without_an_empty_line(srv, connect_to):
    # An empty line after the reply would be read as a broken reply by clients.
    c = connect_to(srv)
    logged_in(c, "alice")
    c.send("STAT\r\n")
    assert c.read_raw_reply().endswith(b"\r\n211 End of STAT\r\n")
    c.send("NOOP\r\n")
    assert c.read_reply() == NOOP_OK


# --- SITE ------------------------------------------------------------------------------

def zone_reply():
    minutes = time.localtime().tm_gmtoff // 60
    return "210 UTC%s%d" % ("+" if minutes >= 0 else "", minutes)


@pytest.mark.parametrize("user, password, line, reply", [
    ("alice", "secret", "SITE CHMOD 777 somefile", "200 CHMOD command successful."),
    ("bob", "pw", "site chmod 644 x", "200 CHMOD command successful."),
    ("bob", "pw", "SITE CHMOD", "200 CHMOD command successful."),
    ("bob", "pw", "SITE WHO", NOT_SUPPORTED),
    ("bob", "pw", "SITE whoami", NOT_SUPPORTED),          # the first three letters decide
    ("bob", "pw", "SITE CHAT alice hello", NOT_SUPPORTED),
    ("alice", "secret", "SITE CHAT", MISSING),
    ("alice", "secret", "SITE CHAT carol", MISSING),
    ("alice", "secret", "SITE CHAT carol    ", MISSING),
    ("alice", "secret", "SITE CHAT nobody hello", '501 Message not sent : User "nobody" not found/not connected.'),
    ("alice", "secret", "SITE MSG hello admin", "200 Your message sent to Quillfort FTP Server administrator."),
    ("bob", "pw", "SITE msg  x", "200 Your message sent to Quillfort FTP Server administrator."),
    ("alice", "secret", "SITE MSG", MISSING),
    ("alice", "secret", "SITE MSG    ", MISSING),
    ("bob", "pw", "SITE PSWD", "432 Password was not changed. New password does not contain enough characters. (too short)"),
    ("bob", "pw", "SITE PSWD pw", "432 Password was not changed. New password does not contain enough characters. (too short)"),
    ("bob", "pw", "SITE PSWD pw newpass", "530 Password was not changed. The ftp-account does not have permission."),
    ("pat", "secret", "SITE PSWD wrong newpass", "431 Password was not changed. Current password does not match."),
    ("alice", "secret", "SITE ZONE", None),
    ("alice", "secret", "site zone", None),
    ("alice", "secret", "SITE FOO", "500 Unknown command."),
    ("alice", "secret", "SITE", "501 Bad or missing parameters."),
])
def test_site_replies(srv, connect_to, user, password, line, reply):
    c = connect_to(srv)
    logged_in(c, user, password)
    assert c.cmd(line) == (reply or zone_reply())
    assert c.cmd("NOOP") == NOOP_OK


def test_site_before_login(srv, connect_to):
    c = connect_to(srv)
    assert c.cmd("SITE WHO") == NEED_LOGIN
    assert c.cmd("USER alice") == "331 Password required for alice."
    assert c.cmd("SITE WHO") == NEED_LOGIN


def test_site_who_lists_every_session(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {"EnableSITEWHO": 1}, "carol": {}})
    s = own_server(storage=st)
    alice = connect_to(s)
    logged_in(alice, "alice")
    carol = connect_to(s)
    logged_in(carol, "carol")
    connect_to(s)  # not logged in
    lines = alice.cmd("SITE WHO").split("\n")
    assert lines[:2] == ["200-SITE WHO Result : 3 Clients", "200-ID - Login Time - IP/Hostname - Action - Speed"]
    assert lines[-1] == "200 End of SITE WHO"
    rows = [l.split(" - ") for l in lines[2:-1]]
    assert [(r[0], r[2], r[3], r[4]) for r in rows] == [
        ("200-alice", "127.0.0.1", "Logged", "0.00 kbps"),
        ("200-carol", "127.0.0.1", "Logged", "0.00 kbps"),
        ("200-127.0.0.1", "127.0.0.1", "Logging", "0.00 kbps"),
    ]
    assert all(any(ch.isdigit() for ch in r[1]) for r in rows), rows  # the connection time


def test_site_chat_between_sessions(srv, connect_to):
    alice = connect_to(srv)
    logged_in(alice, "alice")
    carols = [connect_to(srv), connect_to(srv)]
    for c in carols:
        logged_in(c, "carol", "c4")
    bob = connect_to(srv)
    logged_in(bob, "bob", "pw")

    assert alice.cmd("SITE CHAT carol  hello   there ") == '200 You sent message : "hello   there" to carol'
    for c in carols:  # every session of the account gets it, before its next reply
        assert c.read_reply() == "214 alice sent you : hello   there"
        assert c.cmd("NOOP") == NOOP_OK
    assert alice.cmd("SITE CHAT CAROL hi") == '200 You sent message : "hi" to CAROL'
    for c in carols:
        assert c.read_reply() == "214 alice sent you : hi"
    assert carols[0].cmd("SITE CHAT alice back") == '200 You sent message : "back" to alice'
    assert alice.read_reply() == "214 carol sent you : back"
    # bob may not chat, so nothing reaches him.
    assert alice.cmd("SITE CHAT bob hi") == '501 Message not sent : User "bob" not found/not connected.'
    assert bob.cmd("NOOP") == NOOP_OK
    for c in [alice] + carols:
        assert c.cmd("NOOP") == NOOP_OK


def test_site_chat_text_never_starts_a_new_reply_line(srv, connect_to):
    alice = connect_to(srv)
    logged_in(alice, "alice")
    carol = connect_to(srv)
    logged_in(carol, "carol", "c4")
    alice.send(b"SITE CHAT carol one\rtwo\r\r three\r\n")
    sent = alice.read_raw_reply()
    got = carol.read_raw_reply()
    assert sent.startswith(b'200 You sent message : "one') and sent.endswith(b'three" to carol\r\n'), sent
    assert got.startswith(b"214 alice sent you : one") and got.endswith(b"three\r\n"), got
    for raw in (sent, got):
        assert raw.count(b"\r") == 1 and raw.count(b"\n") == 1, raw
    assert alice.cmd("NOOP") == NOOP_OK
    assert carol.cmd("NOOP") == NOOP_OK


# --- passwords -----------------------------------------------------------------------

def test_site_pswd_changes_the_stored_password(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"pat": {"Pass": "Orchid-1", "AllowChangePassword": 1}})
    users = st / "qfftpserver-users.ini"
    s = own_server(storage=st)
    c = connect_to(s)
    logged_in(c, "pat", "Orchid-1")
    assert c.cmd("SITE PSWD Orchid-1 Tulip-2") == "230 Password has been changed for the ftp-account."
    # The users file is written behind the loop: its new state shows a moment after the reply.
    wait_for(lambda: section(users, "pat")["Pass"].startswith(SALTED), "the stored password hash")
    text = users.read_bytes().decode("latin-1")
    assert "Tulip-2" not in text and "Orchid-1" not in text
    assert login(connect_to(s), "pat", "Orchid-1") == BAD_LOGIN
    logged_in(connect_to(s), "pat", "Tulip-2")
    # Quotes around either password are dropped.
    assert c.cmd('SITE PSWD "Tulip-2" "Violet-3"') == "230 Password has been changed for the ftp-account."
    assert "Violet-3" not in users.read_bytes().decode("latin-1")
    finish(s)
    s2 = own_server(storage=st)
    assert login(connect_to(s2), "pat", "Tulip-2") == BAD_LOGIN
    logged_in(connect_to(s2), "pat", "Violet-3")


def test_plain_password_is_hashed_at_the_first_login(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, {"alice": {"Pass": "Orchid-1"}})
    users = st / "qfftpserver-users.ini"
    s = own_server(storage=st)
    assert login(connect_to(s), "alice", "wrong") == BAD_LOGIN
    assert section(users, "alice")["Pass"] == "Orchid-1"
    logged_in(connect_to(s), "alice", "Orchid-1")
    # Written behind the loop: it lands within a moment.
    wait_for(lambda: section(users, "alice")["Pass"].startswith(SALTED), "the hashed password in the users file")
    stored = section(users, "alice")["Pass"]
    assert "Orchid-1" not in users.read_bytes().decode("latin-1")
    logged_in(connect_to(s), "alice", "Orchid-1")
    finish(s)
    s2 = own_server(storage=st)
    logged_in(connect_to(s2), "alice", "Orchid-1")
    assert section(users, "alice")["Pass"] == stored  # a hash is not hashed again


# --- counters ------------------------------------------------------------------------

COUNTER_ACCOUNTS = {
    "alice": {},
    "off": {"Enabled": 0},
    "nohome": {"Dir0": "/nonexistent/quillfort/nohome"},
    "Guest": {"EnableLogin": 0, "EnablePass": 0},
}


def stats(st):
    return {k: float(v) for k, v in section(st / "qfftpserver.ini", "Stats").items()
            if k.startswith("Connections")}


def test_server_counters_are_stored_and_survive_a_restart(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, COUNTER_ACCOUNTS)
    s = own_server(storage=st)
    a, b = connect_to(s), connect_to(s)
    logged_in(a, "alice")
    logged_in(b, "alice")
    quit_and_wait(a)
    quit_and_wait(b)
    for user, reply in [("off", DISABLED), ("nohome", BAD_HOME), ("anonymous", "230 User Guest logged in.")]:
        c = connect_to(s)
        assert login(c, user, "me@example.com" if user == "anonymous" else "secret") == reply
        quit_and_wait(c)
    finish(s)
    # Each start also makes one connection: start_server's readiness probe.
    assert stats(st) == {"ConnectionsMax": 2, "ConnectionsTotal": 5 + 1, "ConnectionsAnonymous": 1,
                         "ConnectionsAccepted": 3, "ConnectionsRefused": 2}
    s2 = own_server(storage=st)
    c = connect_to(s2)
    logged_in(c, "alice")
    quit_and_wait(c)
    finish(s2)
    assert stats(st) == {"ConnectionsMax": 2, "ConnectionsTotal": 6 + 2, "ConnectionsAnonymous": 1,
                         "ConnectionsAccepted": 4, "ConnectionsRefused": 2}


def test_account_counters_are_stored_and_survive_a_restart(own_server, tmp_path, connect_to):
    st = make_storage(tmp_path, COUNTER_ACCOUNTS)
    users = st / "qfftpserver-users.ini"

    def logins(name):
        value = section(users, name).get("Stat_Login")
        return float(value) if value else 0

    s = own_server(storage=st)
    for _ in range(2):
        c = connect_to(s)
        logged_in(c, "alice")
        quit_and_wait(c)
    c = connect_to(s)
    assert login(c, "anonymous", "me@example.com") == "230 User Guest logged in."
    quit_and_wait(c)
    assert login(connect_to(s), "off") == DISABLED  # a refused login counts nowhere
    wait_for(lambda: logins("alice") == 2 and logins("Guest") == 1, "the account counters in the users file")
    alice = section(users, "alice")
    assert alice["Stat_LastIP"] == "127.0.0.1"
    assert alice.get("Stat_LastLogin")
    finish(s)
    assert logins("alice") == 2 and logins("off") == 0
    s2 = own_server(storage=st)
    c = connect_to(s2)
    logged_in(c, "alice")
    quit_and_wait(c)
    wait_for(lambda: logins("alice") == 3, "the counter to grow after the restart")
    finish(s2)
    assert logins("alice") == 3 and logins("Guest") == 1


# --- real clients ----------------------------------------------------------------------

def test_ftplib_login(srv):
    f = ftplib.FTP(timeout=IO_TIMEOUT)
    try:
        assert f.connect(srv.host, srv.port) == GREETING
        assert f.login("alice", "secret") == "230 User alice logged in."
        assert f.sendcmd("NOOP") == NOOP_OK
        with pytest.raises(ftplib.error_perm, match=r"^503 Bad sequence of commands\.$"):
            f.sendcmd("PASS secret")
        assert f.quit() == GOODBYE
    finally:
        f.close()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl not installed")
def test_curl_login(srv, tmp_path):
    r = subprocess.run(
        ["curl", "-sS", "-v", "--max-time", "30", "-I", "-u", "alice:secret", "-Q", "NOOP",
         "ftp://%s:%d/" % (srv.host, srv.port)],
        capture_output=True, env=isolated_env(tmp_path), timeout=CLIENT_TIMEOUT)
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 0, err
    assert "< 230 User alice logged in." in err, err
    assert "< 200 NOOP command successful." in err, err


@pytest.mark.skipif(shutil.which("lftp") is None, reason="lftp not installed")
def test_lftp_login(srv, tmp_path):
    r = subprocess.run(
        ["lftp", "-d", "-e", "set net:max-retries 1; set net:timeout 5; quote NOOP; bye",
         "-u", "alice,secret", "ftp://%s:%d" % (srv.host, srv.port)],
        capture_output=True, env=isolated_env(tmp_path), stdin=subprocess.DEVNULL, timeout=CLIENT_TIMEOUT)
    out, err = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    assert r.returncode == 0, out + err
    assert "<--- 230 User alice logged in." in err, err
    assert NOOP_OK in out, out
