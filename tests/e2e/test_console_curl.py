"""The README's curl examples against a real server: what an administrator's script does."""

import ftplib
import json
import subprocess

from conftest import IO_TIMEOUT, control
from console_util import start_console_site


def curl(*args):
    r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *args], capture_output=True, timeout=IO_TIMEOUT * 3)
    body, _, code = r.stdout.decode().rpartition("\n")
    return int(code), (json.loads(body) if body.startswith(("{", "[")) else body)


def test_readme_examples_with_a_login_and_with_a_token(own_server, tmp_path):
    srv, c, password, st = start_console_site(own_server, tmp_path)
    jar = str(tmp_path / "jar")
    code, me = curl("-c", jar, "-H", "Content-Type: application/json",
                    "-d", json.dumps({"name": "admin", "password": password}), c + "/api/login")
    assert code == 200 and me["name"] == "admin"
    csrf = me["csrf"]
    code, state = curl("-b", jar, c + "/api/state")
    assert code == 200 and state["active"] is True and state["info"]["listeningPort"] == str(srv.port)

    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    code, page = curl("-b", jar, c + "/api/sessions?offset=0&limit=100")
    assert code == 200 and page["total"] == 1 and page["items"][0]["user"] == "bob"
    sid = page["items"][0]["id"].strip("[]")
    assert curl("-b", jar, "-d", '{"ban":false}', c + "/api/sessions/%s/kick" % sid)[0] == 403  # no CSRF token
    code, got = curl("-b", jar, "-H", "X-CSRF-Token: " + csrf, "-d", '{"ban":false}',
                     c + "/api/sessions/%s/kick" % sid)
    assert code == 200 and got["kicked"] == "[%s]" % sid
    code, got = curl("-b", jar, "-H", "X-CSRF-Token: " + csrf, "-d", '{"action":"close"}', c + "/api/server")
    assert code == 200 and got["state"] == "online, closed"

    token = control(srv, "--storagepath=%s" % st, "-console-token:backup-script").stdout.decode().strip()
    code, log = curl("-H", "Authorization: Bearer " + token, c + "/api/log?after=0&limit=100")
    assert code == 200 and any("USER bob" in l["text"] for l in log["lines"])
    assert curl(c + "/api/log?after=0&limit=100")[0] == 401
    code = subprocess.run(["curl", "-s", "-o", str(tmp_path / "b.zip"), "-w", "%{http_code}", "-H",
                           "Authorization: Bearer " + token, c + "/api/backup"],
                          capture_output=True, timeout=IO_TIMEOUT * 3).stdout.decode()
    assert code == "200" and (tmp_path / "b.zip").read_bytes()[:2] == b"PK"
