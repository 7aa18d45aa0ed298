"""Control-connection dialogue before login: replies, login refusal, and how
received bytes are cut into command lines."""

import pytest

from conftest import FtpClient, GREETING

NOOP_OK = "200 NOOP command successful."
SYST_OK = "215 UNIX Type: L8"
NEED_LOGIN = "530 Please login with USER and PASS first."
UNKNOWN = "500 Unknown command."
LOGIN_BAD = "530 Login or Password incorrect."


def test_greeting_is_one_crlf_terminated_line(server):
    c = FtpClient(server.host, server.port)
    try:
        assert c.read_raw_reply() == GREETING.encode() + b"\r\n"
    finally:
        c.close()


@pytest.mark.parametrize("line, reply", [
    ("NOOP", NOOP_OK),
    ("noop", NOOP_OK),
    ("NoOp", NOOP_OK),
    ("SYST", SYST_OK),
    ("syst", SYST_OK),
    ("USER bob", "331 Password required for bob."),
    ("user alice", "331 Password required for alice."),
    ("PASS x", "503 Login with USER first."),
    ("FOO bar", UNKNOWN),
    ("FOO", UNKNOWN),
    ("  NOOP", UNKNOWN),
    ("NOOPX", UNKNOWN),
])
def test_commands_allowed_before_login(client, line, reply):
    assert client.cmd(line) == reply


@pytest.mark.parametrize("line", [
    "LIST", "NLST", "RETR a.txt", "STOR a.txt", "CWD /", "pwd", "XPWD",
    "TYPE I", "PASV", "PORT 127,0,0,1,4,1", "MKD d", "DELE a.txt",
    "RNFR a", "SIZE a", "FEAT", "HELP", "STAT", "SITE HELP", "ABOR", "REIN",
])
def test_other_known_commands_need_login(client, line):
    assert client.cmd(line) == NEED_LOGIN
    # The session is still usable afterwards.
    assert client.cmd("NOOP") == NOOP_OK


def test_login_is_refused_and_user_starts_over(client):
    assert client.cmd("USER bob") == "331 Password required for bob."
    assert client.cmd("PASS x") == LOGIN_BAD
    # Still not logged in.
    assert client.cmd("PWD") == NEED_LOGIN
    assert client.cmd("USER bob") == "331 Password required for bob."
    assert client.cmd("PASS secret") == LOGIN_BAD
    assert client.cmd("NOOP") == NOOP_OK


def test_quit_says_goodbye_and_closes(client):
    assert client.cmd("QUIT") == "221 Goodbye."
    assert client.wait_closed()


def test_quit_after_failed_login(client):
    client.cmd("USER bob")
    assert client.cmd("PASS x") == LOGIN_BAD
    assert client.cmd("quit") == "221 Goodbye."
    assert client.wait_closed()


def test_telnet_interrupt_prefix_is_dispatched_as_abor(client):
    client.send(b"\xff\xf4\xff\xf2ABOR\r\n")
    assert client.read_reply() == NEED_LOGIN


# Each case: chunks sent one after another, then the replies expected in order.
# A trailing SYST proves nothing extra (a duplicate or a stray reply) was queued.
@pytest.mark.parametrize("chunks, replies", [
    ([b"NO", b"OP\r\n"], [NOOP_OK]),
    ([b"N", b"O", b"O", b"P", b"\r", b"\n"], [NOOP_OK]),
    ([b"NOOP\r"], [NOOP_OK]),
    ([b"NOOP\r", b"\n"], [NOOP_OK]),
    ([b"NOOP\r\nSYST\r\nNOOP\r\n"], [NOOP_OK, SYST_OK, NOOP_OK]),
    ([b"NOOP\r\nSY", b"ST\r\n"], [NOOP_OK, SYST_OK]),
    ([b"NOOP\n", b"SYST\r\n"], [NOOP_OK, SYST_OK]),
    ([b"\r\n", b"NOOP\r\n"], [NOOP_OK]),
    ([b"   \t \r\n", b"NOOP\r\n"], [NOOP_OK]),
    ([b"\r\n\r\n  \r\nNOOP\r\n"], [NOOP_OK]),
    ([b"FOO bar\r\nNOOP\r\n"], [UNKNOWN, NOOP_OK]),
], ids=[
    "split-in-two", "byte-by-byte", "ended-by-cr", "cr-then-lf",
    "three-in-one-send", "second-split", "lone-lf-then-crlf",
    "empty-line", "blank-line", "blank-lines-in-batch", "unknown-then-noop",
])
def test_line_assembly(client, chunks, replies):
    for chunk in chunks:
        client.send(chunk)
    got = [client.read_reply() for _ in replies]
    assert got == replies
    assert client.cmd("SYST") == SYST_OK


def test_lone_lf_ends_a_line(client):
    # netcat and scripts end lines with LF alone; they are answered at once.
    client.send(b"NOOP\n")
    assert client.read_reply() == NOOP_OK
    assert client.cmd("\x01\x02\x03") == UNKNOWN


def test_many_pipelined_commands_answered_in_order(client):
    cmds = ["NOOP", "SYST", "FOO", "PWD"] * 1250   # far more than one line buffer
    client.send("".join(c + "\r\n" for c in cmds))
    expect = {"NOOP": NOOP_OK, "SYST": SYST_OK, "FOO": UNKNOWN, "PWD": NEED_LOGIN}
    got = [client.read_reply() for _ in cmds]
    assert got == [expect[c] for c in cmds]
    assert client.cmd("SYST") == SYST_OK

