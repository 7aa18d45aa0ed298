"""A server with its web console on a free loopback port, and a small client for its JSON API."""

import http.cookiejar
import json
import urllib.error
import urllib.request

from conftest import _free_port, wait_for


def start_console_site(own_server, tmp_path, settings="", users="", console=""):
    """A server whose console listens on its own free port. settings: more [FtpServer] lines;
    users: the users file; console: more [Console] lines. Returns (srv, base url, password, storage)."""
    st = tmp_path / "st"
    st.mkdir(exist_ok=True)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    (st / "qfftpserver-users.ini").write_text(
        users or "[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % home)
    port = _free_port()
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\n%s[Console]\r\nPort=%d\r\n%s" % (settings, port, console))
    srv = own_server(storage=st)
    note = st / "qfftpserver-console-password.txt"
    wait_for(note.exists, "the first administrator's password")
    password = note.read_text().splitlines()[1]
    return srv, "http://127.0.0.1:%d" % port, password, st


class Console:
    """One administrator's browser-like session: a cookie jar and the CSRF token."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = ""

    def call(self, method, path, body=None, csrf=True, headers=None, raw=None):
        """(status, parsed JSON or text, response headers)."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if csrf and self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with self.opener.open(req, timeout=30) as r:
                status, text, hdrs = r.status, r.read().decode("utf-8", "replace"), r.headers
        except urllib.error.HTTPError as e:
            status, text, hdrs = e.code, e.read().decode("utf-8", "replace"), e.headers
        try:
            return status, json.loads(text), hdrs
        except ValueError:
            return status, text, hdrs

    def login(self, name, password):
        status, body, _ = self.call("POST", "/api/login", {"name": name, "password": password}, csrf=False)
        assert status == 200, (status, body)
        self.csrf = body["csrf"]
        return body

    def get(self, path):
        status, body, _ = self.call("GET", path)
        assert status == 200, (path, status, body)
        return body

    def post(self, path, body=None, expect=200):
        status, got, _ = self.call("POST", path, body if body is not None else {})
        assert status == expect, (path, status, got)
        return got
