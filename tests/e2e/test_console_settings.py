"""The console's Management API against the real program: the settings pages
read and saved, a save applied to the running server (the user limit, the
control port and its reload question, anti-hammering switched off), the IP
deny/access list, the event entries, the scheduler's entries, the test e-mail
and the top statistics; and what the console refuses."""

import json
import socket
import threading

import pytest

from conftest import (IO_TIMEOUT, ConnectionClosed, Server, _free_port, assert_served, connect, server_log,
                      stored_port, wait_for)
from console_util import Console, start_console_site

SERVER_FULL = ("421 The FTP-Server is full and the maximum number of users has bee exceeded. "
               "Please try again later.")
RELOAD_QUESTION = ("Quillfort FTP Server needs to reload in order for the changes to take effect, this will "
                   "disconnect any ftp-clients. Can we reload Quillfort FTP Server now?")
PAGE_IDS = ["settings", "settings-general", "settings-options", "settings-advanced", "settings-caching",
            "settings-reporting", "settings-scheduler", "settings-dynip", "settings-visual", "settings-multiip",
            "settings-service", "settings-nat", "settings-freefiles", "settings-smtp", "security",
            "security-overview", "security-options", "security-attacks", "security-ipaccess", "events",
            "events-email", "events-web", "events-exe", "events-other", "logging", "logging-overview",
            "logging-settings", "logging-events", "logging-options", "summary"]


class Management(Console):
    """The console's client with the calls of the Management pages."""

    def ok(self, method, path, body=None, status=200):
        got, answer, _ = self.call(method, path, body)
        assert got == status, (method, path, body, got, answer)
        return answer

    def settings(self):
        """Every shown value by property."""
        return {k["property"]: k["value"] for p in self.ok("GET", "/api/settings")["pages"] for k in p["keys"]}

    def save(self, values, answers=None):
        body = {"values": values}
        if answers is not None:
            body["answers"] = answers
        return self.ok("PUT", "/api/settings", body)


def console_site(own_server, tmp_path, settings=""):
    """A server with accounts bob and alice and its console on a port of its own, logged in."""
    home = tmp_path / "home"
    users = "".join("[%s]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (u, home) for u in ("bob", "alice"))
    srv, base, password, st = start_console_site(own_server, tmp_path, settings=settings, users=users,
                                                 console="Address=127.0.0.1\r\n")
    con = Management(base)
    con.login("admin", password)
    return srv, st, con


def ini_text(st):
    return (st / "qfftpserver.ini").read_bytes().decode("latin-1")


def refuses_connections(host, port):
    try:
        socket.create_connection((host, port), timeout=IO_TIMEOUT).close()
        return False
    except ConnectionRefusedError:
        return True


def logged_in(srv, user="bob"):
    c = connect(srv)
    assert c.cmd("USER " + user).startswith("331")
    assert c.cmd("PASS secret").startswith("230")
    return c


# --- reading and saving -------------------------------------------------------------------------

def test_pages_show_every_setting_with_secrets_hidden(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    pages = con.ok("GET", "/api/settings")["pages"]
    assert [p["id"] for p in pages] == PAGE_IDS
    general = next(p for p in pages if p["id"] == "settings-general")
    port = next(k for k in general["keys"] if k["property"] == "SystemControlPort")
    assert (port["value"], port["kind"], port["min"], port["max"]) == (srv.port, "int", 1, 65535)
    shown = con.settings()
    assert shown["SystemSMTPLoginPass"] == "not set"

    answer = con.save({"SystemSMTPLoginPass": "Zx9-mail-secret", "SystemServerName": "Console Test"})
    assert sorted(answer["changed"]) == ["SystemSMTPLoginPass", "SystemServerName"]
    status, shown_json, _ = con.call("GET", "/api/settings")
    raw = json.dumps(shown_json).encode()
    assert status == 200 and b"Zx9-mail-secret" not in raw
    shown = con.settings()
    assert (shown["SystemSMTPLoginPass"], shown["SystemServerName"]) == ("set", "Console Test")
    # The key the secrets are stored under never leaves the server either.
    wait_for(lambda: "SMTPLoginPass=[0x" in ini_text(st), "the password stored encrypted")
    key = next(l.split("=", 1)[1] for l in ini_text(st).splitlines() if l.startswith("LastData1="))
    assert key and key.encode() not in raw and b"Zx9-mail-secret" not in (st / "qfftpserver.ini").read_bytes()
    # Saving what is there already changes nothing.
    assert con.save({"SystemServerName": "Console Test"})["changed"] == []
    # The page module the browser loads offers every page the server lists.
    status, script, _ = con.call("GET", "/pages-management.js")
    assert status == 200
    for page in PAGE_IDS:
        assert "'%s'" % page in script, page


def test_a_lower_user_limit_refuses_the_next_login_at_once(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    first = connect(srv)
    logged_in(srv, "alice").close()  # no limit yet
    answer = con.save({"SystemMaxNumberOfUsers": 1})
    assert answer["changed"] == ["SystemMaxNumberOfUsers"]
    assert "At most 1 users from now on." in answer["messages"]
    # The limit counts connected clients, the one asking included.
    second = connect(srv)
    assert second.cmd("USER alice") == SERVER_FULL
    assert second.wait_closed()
    first.close()
    wait_for(lambda: "MaxUser=1" in ini_text(st), "MaxUser=1 stored")


def test_a_new_control_port_asks_to_reload_and_the_answer_decides(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    stored_only = _free_port()
    answer = con.save({"SystemControlPort": stored_only})
    # No answer sent: the preselected one (Cancel) is used, and said.
    assert answer["asked"] == [{"question": RELOAD_QUESTION, "answer": "Cancel", "preselected": True}]
    assert any("listens on port %d" % srv.port in m for m in answer["messages"]), answer
    assert_served(srv)
    assert refuses_connections(srv.host, stored_only)
    wait_for(lambda: stored_port(st) == stored_only, "the new port stored")
    assert "QUESTION: %s ANSWER (preselected): Cancel" % RELOAD_QUESTION in server_log(srv)

    client = logged_in(srv)
    new_port = _free_port()
    answer = con.save({"SystemControlPort": new_port}, {"reloadForPort": True})
    assert answer["asked"] == [{"question": RELOAD_QUESTION, "answer": "OK", "preselected": False}]
    assert "The server reloaded and listens on port %d." % new_port in answer["messages"]
    assert client.wait_closed()  # the reload disconnects everyone, as the question says
    assert_served(Server(srv.host, new_port, srv.process))
    assert refuses_connections(srv.host, srv.port)
    wait_for(lambda: stored_port(st) == new_port, "the port stored")


def test_switching_anti_hammering_off_lifts_its_blocks(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    con.ok("POST", "/api/security/ip-access", {"entry": "!203.0.113.5"})
    con.ok("POST", "/api/security/ip-access", {"entry": "-198.51.100.7"})
    assert con.save({"AdvancedAntiHammerEnable": True})["changed"] == ["AdvancedAntiHammerEnable"]
    answer = con.save({"AdvancedAntiHammerEnable": False})
    assert "Anti-hammering is off: its watch list and its blocks are gone." in answer["messages"]
    # The deny rule an administrator wrote stays.
    assert con.ok("GET", "/api/security/ip-access")["entries"] == ["-198.51.100.7"]


def test_the_log_file_follows_its_switch_and_its_name(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    answer = con.save({"LogOptions_LogFile_IsLoggingOn": False})
    assert "File logging is off." in answer["messages"]
    assert con.ok("GET", "/api/settings")["status"]["logFileOpen"] is False
    elsewhere = tmp_path / "logs" / "ftp.log"
    answer = con.save({"LogOptions_LogFile_IsLoggingOn": True, "LogOptions_PathToLogFile": str(elsewhere)})
    assert "Logging to %s." % elsewhere in answer["messages"]
    status = con.ok("GET", "/api/settings")["status"]
    assert (status["logFileOpen"], status["logFile"]) == (True, str(elsewhere))
    assert_served(srv)
    wait_for(lambda: elsewhere.exists() and b"NOOP" in elsewhere.read_bytes(), "lines in the new log file")
    assert con.settings()["LogOptions_LogFile_IsLoggingOn"] is True


def test_what_the_console_refuses(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    cases = [
        # (what, method, path, body, send the CSRF token, status, words of the error)
        ("no CSRF token", "PUT", "/api/settings", {"values": {"SystemMaxNumberOfUsers": 1}}, False, 403, "CSRF"),
        ("an unknown property", "PUT", "/api/settings",
         {"values": {"SystemMaxNumberOfUsers": 1, "NoSuchSetting": 5}}, True, 400, "NoSuchSetting"),
        ("a value out of range", "PUT", "/api/settings",
         {"values": {"SystemMaxNumberOfUsers": 1, "SystemControlPort": 70000}}, True, 400, "SystemControlPort"),
        ("a setting kept by the program", "PUT", "/api/settings", {"values": {"InternalEntropyKey": "00"}}, True,
         400, "InternalEntropyKey"),
        ("a reversed data-port range", "PUT", "/api/settings",
         {"values": {"PassivePortRangeStart": 40000, "PassivePortRangeEnd": 39000}}, True, 400, "data-port range"),
        ("an unknown question", "PUT", "/api/settings", {"values": {}, "answers": {"formatDisk": True}}, True, 400,
         "formatDisk"),
        ("no values", "PUT", "/api/settings", {"SystemMaxNumberOfUsers": 1}, True, 400, "values"),
        ("an IP entry without its sign", "POST", "/api/security/ip-access", {"entry": "203.0.113.9"}, True, 400,
         "203.0.113.9"),
        ("an unknown event", "PUT", "/api/events/OnNothing", {"email": {"on": False}}, True, 404, "OnNothing"),
        ("a scheduler entry without a date", "POST", "/api/scheduler", {"action": 1, "day": 8, "time": "10:00"},
         True, 400, "date"),
        ("a mail setting of another page", "POST", "/api/mail/test", {"values": {"SystemControlPort": 25}}, True,
         400, "SystemControlPort"),
    ]
    for what, method, path, body, csrf, status, words in cases:
        got, answer, _ = con.call(method, path, body, csrf)
        assert got == status, (what, got, answer)
        assert words in answer["error"], (what, answer)
    # A refused save wrote nothing, not even its valid values.
    assert con.settings()["SystemMaxNumberOfUsers"] == 0
    # Without a login nothing is read or changed.
    stranger = Console(con.base)
    for method, path, body in [("GET", "/api/settings", None),
                               ("PUT", "/api/settings", {"values": {"SystemMaxNumberOfUsers": 1}}),
                               ("POST", "/api/security/ip-access", {"entry": "-127.0.0.1"})]:
        assert stranger.call(method, path, body)[0] == 401, path
    assert_served(srv)


# --- the lists ------------------------------------------------------------------------------------

def test_a_deny_rule_refuses_connections_until_it_is_removed(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    assert con.ok("POST", "/api/security/ip-access", {"entry": "-127.0.0.1"})["entries"] == ["-127.0.0.1"]
    assert con.call("POST", "/api/security/ip-access", {"entry": "-127.0.0.1"})[0] == 409
    c = None
    try:
        c = connect(srv)
        pytest.fail("a denied address was greeted")
    except (ConnectionClosed, AssertionError, OSError):
        pass
    finally:
        if c:
            c.close()
    assert con.ok("DELETE", "/api/security/ip-access", {"entry": "-127.0.0.1"})["entries"] == []
    assert_served(srv)
    assert con.call("DELETE", "/api/security/ip-access", {"entry": "-127.0.0.1"})[0] == 404


def test_an_event_reply_set_up_changed_and_reset(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    events = con.ok("GET", "/api/events")["events"]
    assert len(events) == 31
    quit_event = next(e for e in events if e["id"] == "OnUserQuit")
    assert (quit_event["configured"], quit_event["reply"]["default"]) == (False, "Goodbye.")

    shown = con.ok("POST", "/api/events", {"id": "OnUserQuit", "reply": {"on": True, "lines": ["See you soon"]}},
                   status=201)
    assert shown["configured"] and shown["reply"]["lines"] == ["See you soon"]
    assert con.call("POST", "/api/events", {"id": "OnUserQuit"})[0] == 409  # set up already: changed instead
    assert logged_in(srv).cmd("QUIT") == "221 See you soon"

    con.ok("PUT", "/api/events/OnUserQuit", {"reply": {"lines": ["Bye for now"]},
                                             "web": {"password": "hook-Pa55"}})
    assert logged_in(srv).cmd("QUIT") == "221 Bye for now"
    status, shown, _ = con.call("GET", "/api/events/OnUserQuit")
    assert status == 200 and "hook-Pa55" not in json.dumps(shown) and shown["web"]["password"] == "set"
    wait_for(lambda: "Line0=Bye for now" in ini_text(st), "the reply stored")

    assert con.ok("DELETE", "/api/events/OnUserQuit")["configured"] is False
    assert logged_in(srv).cmd("QUIT") == "221 Goodbye."


def test_scheduler_entries_added_changed_and_removed(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    listed = con.ok("POST", "/api/scheduler", {"action": 1, "day": 0, "time": "03:00"}, status=201)
    assert [(e["actionText"], e["dayText"], e["time"]) for e in listed["entries"]] == [
        ("Close FTP-Server", "Every day", "03:00")]
    assert {"value": 8, "text": "On a date"} in listed["days"]
    con.ok("POST", "/api/scheduler", {"action": 0, "day": 8, "time": "04:30", "date": "2031-05-06"}, status=201)
    con.ok("PUT", "/api/scheduler/0", {"action": 2, "day": 2, "time": "05:15"})
    wait_for(lambda: "Schedule0=1970-01-01,05:15:00,2,2" in ini_text(st)
             and "Schedule1=2031-05-06,04:30:00,8,0" in ini_text(st), "both entries stored")
    con.ok("DELETE", "/api/scheduler/0")
    con.ok("DELETE", "/api/scheduler/0")
    assert con.ok("GET", "/api/scheduler")["entries"] == []
    # Removing the last entries is stored too.
    wait_for(lambda: "Schedule0=" not in ini_text(st) and "Schedule1=" not in ini_text(st), "the entries gone")
    assert con.call("DELETE", "/api/scheduler/0")[0] == 404


# --- slow work answered later -----------------------------------------------------------------

class OneMessageMailServer:
    """Takes one SMTP session on loopback and keeps what it was sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(IO_TIMEOUT * 2)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(IO_TIMEOUT)
            f = conn.makefile("rb")
            conn.sendall(b"220 fake mail server\r\n")
            for line in f:
                self.received += line
                verb = line[:4].upper()
                if verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    for body in f:
                        self.received += body
                        if body == b".\r\n":
                            break
                    conn.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def close(self):
        self.sock.close()
        self.thread.join(IO_TIMEOUT)


def test_test_mail_uses_the_page_values_and_answers_with_the_transcript(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    mail = OneMessageMailServer()
    try:
        answer = con.ok("POST", "/api/mail/test", {"values": {
            "SystemSMTPServer": "127.0.0.1", "SystemSMTPPort": mail.port, "SystemSMTPStartTLS": 0,
            "SystemSMTPYourEmail": "qf@example.test", "SystemSMTPYourName": "Quill"}})
    finally:
        mail.close()
    assert answer["sent"] is True, answer
    assert answer["transcript"][0] == "== BEGIN TEST ==" and "== END TEST ==" in answer["transcript"]
    assert "Port:%d" % mail.port in answer["transcript"]
    assert b"Subject: Test from Quillfort FTP Server" in mail.received
    assert b"qf@example.test" in mail.received
    # Tested, not saved.
    assert con.settings()["SystemSMTPServer"] == ""

    # Nowhere to send to: the transcript says so, and the console answers all the same.
    answer = con.ok("POST", "/api/mail/test", {"values": {"SystemSMTPServer": ""}})
    assert answer["sent"] is False and "ERROR!" in answer["transcript"]


def test_top_statistics_built_on_request(own_server, tmp_path):
    srv, st, con = console_site(own_server, tmp_path)
    assert con.ok("POST", "/api/stats/top/run")["started"] is True
    wait_for(lambda: "STATS/HISTORY: Update is Complete." in server_log(srv), "the run to end")
    addresses = con.ok("GET", "/api/network/addresses")
    assert isinstance(addresses["addresses"], list) and addresses["toBind"] == ["0.0.0.0"]
