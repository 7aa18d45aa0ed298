"""The console's User Manager and Group Manager over its JSON API: edits wait in
the administrator's working copy until applied, sessions of deleted accounts
and of accounts that lose their home folder are closed with the reply that
says why, names from outside stay text, the lists page, CSV import and the
backup download."""

import ftplib
import http.cookiejar
import io
import json
import urllib.error
import urllib.parse
import urllib.request
import zipfile

import pytest

from conftest import _free_port, connect, ftp_login, server_log, wait_for

CLOSED = "421 FTP-Account has been closed by the administrator. You have been disconnected."
NO_HOME = "421 FTP-Account access-rights change. No access to ftp-account home-directory. You have been disconnected."


class Console:
    """One administrator's browser-like session: a cookie jar and the CSRF token."""

    def __init__(self, base):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.csrf = ""

    def call(self, method, path, body=None, raw=None, csrf=True, content_type=None):
        """(status, JSON or bytes, headers)."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if content_type:
            req.add_header("Content-Type", content_type)
        if csrf and self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        try:
            with self.opener.open(req, timeout=60) as r:
                status, payload, headers = r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            status, payload, headers = e.code, e.read(), e.headers
        if headers.get("Content-Type", "").startswith("application/json"):
            return status, json.loads(payload.decode()), headers
        return status, payload, headers

    def ok(self, method, path, body=None, expect=200, **kw):
        status, got, _ = self.call(method, path, body, **kw)
        assert status == expect, (method, path, status, got)
        return got

    def user(self, name):
        return self.ok("GET", "/api/users/" + urllib.parse.quote(name, safe=""))

    def apply(self):
        return self.ok("POST", "/api/accounts/apply", {})


def site(own_server, tmp_path, users=None, settings=""):
    """A server with its console on a free port, an administrator logged in to it, and a home folder."""
    st = tmp_path / "st"
    st.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (home / "hello.txt").write_text("hi")
    if users is None:
        users = "[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home
    (st / "qfftpserver-users.ini").write_text(users)
    port = _free_port()
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\n%s[Console]\r\nPort=%d\r\n" % (settings, port))
    srv = own_server(storage=st)
    note = st / "qfftpserver-console-password.txt"
    wait_for(note.exists, "the first administrator's password")
    con = Console("http://127.0.0.1:%d" % port)
    status, me, _ = con.call("POST", "/api/login", {"name": "admin", "password": note.read_text().splitlines()[1]},
                             csrf=False)
    assert status == 200, me
    con.csrf = me["csrf"]
    return srv, con, st, home


def section(path, name):
    """The keys of one section of an account file."""
    keys, inside = {}, False
    for line in path.read_text().splitlines():
        if line.startswith("["):
            inside = line.strip() == "[%s]" % name
        elif inside and "=" in line:
            k, _, v = line.partition("=")
            keys[k.strip()] = v.strip()
    return keys


def logged_in_raw(srv, user, password):
    c = connect(srv)
    assert c.cmd("USER " + user).startswith("331")
    assert c.cmd("PASS " + password).startswith("230")
    return c


def test_a_user_made_in_the_console_logs_in_once_applied(own_server, tmp_path):
    srv, con, st, home = site(own_server, tmp_path)
    made = con.ok("POST", "/api/users", {"name": "carol", "password": "c4rol-pw",
                                         "folders": [{"dir": str(home), "rights": "RL"}]})
    assert made["pending"] == 1
    assert con.ok("GET", "/api/accounts/pending")["users"] == [{"name": "carol", "origin": "", "state": "created"}]
    shown = con.user("carol")
    assert shown["password"] == "set" and shown["state"] == "created"
    assert shown["folders"] == [{"dir": str(home) + "/", "rights": "R----L--"}]
    # The working copy is not the live list: no login yet, nothing in the file.
    with pytest.raises(ftplib.error_perm):
        ftp_login(srv, "carol", "c4rol-pw")

    assert con.apply()["applied"] == 1
    assert con.ok("GET", "/api/accounts/pending")["pending"] == 0
    f = ftp_login(srv, "carol", "c4rol-pw")
    assert f.nlst() == ["hello.txt"]
    with pytest.raises(ftplib.error_perm):
        f.storbinary("STOR up.txt", io.BytesIO(b"x"))  # no W right
    f.quit()
    users = st / "qfftpserver-users.ini"
    wait_for(lambda: "[carol]" in users.read_text(), "the users file written behind the loop")
    text = users.read_text()
    assert "c4rol-pw" not in text and "$pbkdf2-sha256$" in text
    # Neither the stored hash nor anything like it comes back.
    status, raw, _ = con.call("GET", "/api/users/carol")
    assert "pbkdf2" not in json.dumps(raw)


def test_a_password_set_in_the_console_follows_the_case_option(own_server, tmp_path):
    srv, con, _, home = site(own_server, tmp_path, settings="PassWord_Insensitive=1\r\n")
    con.ok("POST", "/api/users", {"name": "dee", "password": "MiXeD-Case",
                                  "folders": [{"dir": str(home), "rights": "RL"}]})
    con.ok("PUT", "/api/users/bob", {"password": "NeW-BoB"})
    con.apply()
    for user, typed in (("dee", "mixed-case"), ("dee", "MIXED-CASE"), ("bob", "new-bob")):
        ftp_login(srv, user, typed).quit()
    with pytest.raises(ftplib.error_perm):
        ftp_login(srv, "bob", "secret")


def test_deleting_an_account_closes_its_session_once_applied(own_server, tmp_path):
    srv, con, st, _ = site(own_server, tmp_path)
    c = logged_in_raw(srv, "bob", "secret")
    con.ok("DELETE", "/api/users/bob")
    assert con.call("GET", "/api/users/bob")[0] == 404
    assert c.cmd("NOOP").startswith("200")  # nothing happens before apply
    assert con.apply()["disconnected"] == 1
    assert c.read_reply() == CLOSED
    assert c.wait_closed()
    c.close()
    with pytest.raises(ftplib.error_perm):
        ftp_login(srv, "bob", "secret")
    wait_for(lambda: "[bob]" not in (st / "qfftpserver-users.ini").read_text(), "bob gone from the users file")
    assert srv.process.poll() is None, server_log(srv)


def test_rights_that_no_longer_reach_the_home_folder_close_the_session(own_server, tmp_path):
    srv, con, st, home = site(own_server, tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    c = logged_in_raw(srv, "bob", "secret")
    # A change that keeps the home folder reachable leaves the session alone.
    con.ok("PUT", "/api/users/bob", {"folders": [{"dir": str(home), "rights": "RL"}, {"dir": str(elsewhere), "rights": "RL"}],
                                     "timeout": 900})
    assert con.apply()["disconnected"] == 0
    assert c.cmd("NOOP").startswith("200")
    assert c.cmd("STOR x").startswith(("425", "550", "503"))  # W is gone for this session
    con.ok("PUT", "/api/users/bob", {"folders": [{"dir": str(elsewhere), "rights": "RL"}]})
    assert con.apply()["disconnected"] == 1
    assert c.read_reply() == NO_HOME
    assert c.wait_closed()
    c.close()
    # The file holds the account as applied, its shorter folder list ended where it now ends.
    wait_for(lambda: section(st / "qfftpserver-users.ini", "bob").get("Dir0") == str(elsewhere) + "/",
             "bob's keys written in place")
    bob = section(st / "qfftpserver-users.ini", "bob")
    assert (bob.get("Dir1", ""), bob["Attr0"], bob["Timeout"]) == ("", "R----L--", "900")


def test_names_from_outside(own_server, tmp_path):
    _, con, st, home = site(own_server, tmp_path)
    hostile = "<script>alert('x')<\\script>\"quoted\" & <b> %41"
    con.ok("POST", "/api/users", {"name": hostile, "folders": [{"dir": str(home), "rights": "RL"}],
                                  "contactNotes": "<img src=x onerror=alert(1)>"})
    status, page, headers = con.call("GET", "/api/users?q=script")
    assert headers["Content-Type"].startswith("application/json")
    assert [i["name"] for i in page["items"]] == [hostile]
    shown = con.user(hostile)
    assert shown["name"] == hostile and shown["contactNotes"] == "<img src=x onerror=alert(1)>"
    con.apply()
    wait_for(lambda: "[%s]" % hostile in (st / "qfftpserver-users.ini").read_text(), "the hostile name stored")
    assert con.user(hostile)["state"] == ""

    refused = ["bad\x01name", "tab\tname", "line\nbreak", "del\x7f", "[bracket]", "close]", " lead", "trail ",
               "", "a/b", "..", "x" * 129]
    for name in refused:
        status, got, _ = con.call("POST", "/api/users", {"name": name})
        assert status == 400 and got["error"].startswith("the name"), (name, status, got)
    status, got, _ = con.call("POST", "/api/users/bob/rename", {"to": "ren\x02"})
    assert status == 400, got
    status, got, _ = con.call("POST", "/api/groups", {"name": "g\x1b"})
    assert status == 400, got
    # Other field values from outside are checked as well.
    for body in ({"timeout": "600"}, {"folders": [{"dir": "relative", "rights": "R"}]}, {"login": "a\rb"},
                 {"nosuchfield": 1}, {"statLogins": 5}, {"ratioUp": 0}):
        status, got, _ = con.call("PUT", "/api/users/bob", body)
        assert status == 400, (body, got)
    assert con.ok("GET", "/api/accounts/pending")["pending"] == 0


def test_the_api_needs_a_login_and_its_token(own_server, tmp_path):
    _, con, _, _ = site(own_server, tmp_path)
    stranger = Console(con.base)
    for method, path in (("GET", "/api/users"), ("GET", "/api/users/bob"), ("POST", "/api/accounts/apply"),
                         ("GET", "/api/backup"), ("DELETE", "/api/users/bob")):
        assert stranger.call(method, path, {} if method != "GET" else None)[0] == 401, path
    for method, path, body in (("POST", "/api/users", {"name": "eve"}), ("DELETE", "/api/users/bob", None),
                               ("PUT", "/api/users/bob", {"enabled": False}), ("POST", "/api/accounts/apply", {}),
                               ("POST", "/api/users/import", None)):
        status, _, _ = con.call(method, path, body, csrf=False)
        assert status == 403, (method, path)
    assert con.ok("GET", "/api/accounts/pending")["pending"] == 0


def test_the_list_pages_over_the_working_copy(own_server, tmp_path):
    home = tmp_path / "h"
    users = "".join("[u%03d]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RL\r\n" % (i, home) for i in range(100))
    _, con, _, _ = site(own_server, tmp_path, users=users)
    names = []
    for offset in range(0, 100, 30):
        page = con.ok("GET", "/api/users?offset=%d&limit=30" % offset)
        assert page["total"] == 100 and page["offset"] == offset
        assert len(page["items"]) == min(30, 100 - offset)
        names += [i["name"] for i in page["items"]]
    assert names == ["u%03d" % i for i in range(100)]
    assert con.ok("GET", "/api/users?offset=100&limit=30")["items"] == []
    found = con.ok("GET", "/api/users?q=U05&limit=4")
    assert found["total"] == 10 and [i["name"] for i in found["items"]] == ["u050", "u051", "u052", "u053"]
    assert con.ok("GET", "/api/users?limit=100000")["items"].__len__() == 100  # capped at the page size

    con.ok("POST", "/api/users", {"name": "zed"})
    con.ok("DELETE", "/api/users/u010")
    con.ok("POST", "/api/users/u020/rename", {"to": "renamed"})
    page = con.ok("GET", "/api/users?offset=95&limit=10")
    assert page["total"] == 100
    assert [(i["name"], i["state"]) for i in page["items"]] == [
        ("u096", ""), ("u097", ""), ("u098", ""), ("u099", ""), ("zed", "created")]
    assert "u010" not in [i["name"] for i in con.ok("GET", "/api/users?limit=500")["items"]]
    assert con.ok("GET", "/api/users?offset=19&limit=2")["items"][0]["name"] == "renamed"
    assert con.ok("GET", "/api/users?q=u02&limit=20")["total"] == 9
    con.ok("POST", "/api/accounts/discard", {})
    assert con.ok("GET", "/api/users?q=zed")["total"] == 0


def test_clone_rename_and_groups(own_server, tmp_path):
    srv, con, st, home = site(own_server, tmp_path)
    con.ok("POST", "/api/users/bob/clone", {"to": "carol"})
    assert con.call("POST", "/api/users/bob/clone", {"to": "CAROL"})[0] == 409
    con.ok("POST", "/api/users/carol/rename", {"to": "dave"})
    assert con.user("dave")["login"] == "dave"
    assert con.call("GET", "/api/users/carol")[0] == 404
    crew_home = tmp_path / "crew"
    crew_home.mkdir()
    (crew_home / "crew.txt").write_text("c")
    con.ok("POST", "/api/groups", {"name": "crew", "folders": [{"dir": str(crew_home), "rights": "RLS"}]})
    con.ok("POST", "/api/users", {"name": "erin", "password": "erin-pw", "groupEnabled": True, "group": "crew"})
    assert con.apply()["applied"] == 3
    f = ftp_login(srv, "dave", "secret")  # the clone keeps the password
    assert f.nlst() == ["hello.txt"]
    f.quit()
    f = ftp_login(srv, "erin", "erin-pw")
    assert f.nlst() == ["crew.txt"]
    f.quit()
    # A renamed group keeps its members.
    con.ok("POST", "/api/groups/crew/rename", {"to": "team"})
    assert [g["name"] for g in con.ok("GET", "/api/groups")["items"]] == ["team"]
    con.apply()
    assert con.user("erin")["group"] == "team"
    f = ftp_login(srv, "erin", "erin-pw")
    assert f.nlst() == ["crew.txt"]
    f.quit()
    wait_for(lambda: "[team]" in (st / "qfftpserver-groups.ini").read_text(), "the groups file")


def test_csv_import_and_backup_download(own_server, tmp_path):
    srv, con, st, home = site(own_server, tmp_path)
    con.ok("POST", "/api/users", {"name": "ANN"})  # waits in the working copy while the import makes "ann"
    csv = ("ACCOUNTNAME,Pass,ACCESSRIGHTS_PACKED\r\n"
           "ann,ann-pw,%s;RL\r\n"
           "[x],xpw,%s;RL\r\n"
           "cat,cat-pw,%s;RL\r\n" % (home, home, home)).encode()
    got = con.ok("POST", "/api/users/import", raw=csv, content_type="text/csv")
    assert got["ok"] is False  # one record was refused
    assert any("Added:[2]" in l for l in got["report"]), got
    assert any("the account name [[x]]" in l for l in got["report"]), got
    wait_for(lambda: ("ann", "") in [(i["name"], i["state"]) for i in con.ok("GET", "/api/users?q=ann")["items"]],
             "the imported accounts in the live list")
    f = ftp_login(srv, "ann", "ann-pw")
    assert f.nlst() == ["hello.txt"]
    f.quit()
    assert "ann-pw" not in (st / "qfftpserver-users.ini").read_text()
    # The unapplied "ANN" no longer fits: nothing of the apply is made.
    status, got, _ = con.call("POST", "/api/accounts/apply", {})
    assert status == 409 and "[ANN] was added meanwhile" in got["error"], got
    assert con.ok("GET", "/api/accounts/pending")["pending"] == 1
    con.ok("POST", "/api/accounts/discard", {})
    assert con.call("POST", "/api/users/import", raw=b"", content_type="text/csv")[0] == 400

    status, data, headers = con.call("GET", "/api/backup")
    assert status == 200 and headers["Content-Type"] == "application/zip"
    assert headers["Content-Disposition"].startswith('attachment; filename="qfftpserver-BACKUP-')
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert "qfftpserver-users.ini" in z.namelist()
        assert b"[ann]" in z.read("qfftpserver-users.ini")
