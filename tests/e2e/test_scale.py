"""A server with tens of thousands of accounts: logins, statistics written
behind the loop, a reload with sessions online, and a normal stop."""

import os
import signal


from conftest import ftp_login, server_log, stop_server, wait_for

# The sanitized build runs the same paths on fewer accounts.
ACCOUNTS = 500 if os.environ.get("QF_SANITIZED") == "1" else 20000
GROUPS = 20


def _generate(root):
    st = root / "st"
    st.mkdir()
    homes = root / "homes"
    for g in range(GROUPS):
        (homes / ("g%02d" % g)).mkdir(parents=True)
    users = []
    for i in range(ACCOUNTS):
        g = i % GROUPS
        users.append("[user%05d]\r\nPass=pw%05d\r\nGroupName=g%02d\r\nEnableGroup=1\r\n"
                     "Dir0=%s/g%02d\r\nAttr0=RWDAMLSK\r\n" % (i, i, g, homes, g))
    (st / "qfftpserver-users.ini").write_text("\r\n".join(users))
    (st / "qfftpserver-groups.ini").write_text("\r\n".join("[g%02d]\r\n" % g for g in range(GROUPS)))
    return st


def _stats(users_file, name):
    text = users_file.read_text()
    start = text.index("[%s]" % name)
    end = text.find("\n[", start + 1)
    keys = dict(line.split("=", 1) for line in text[start:end].splitlines()[1:] if "=" in line)
    return keys


def _login_count(users_file, name):
    return float(_stats(users_file, name).get("Stat_Login", "0"))


def _name(i):
    return "user%05d" % i


def test_many_accounts_login_reload_and_stop(own_server, tmp_path):
    st = _generate(tmp_path)
    users = st / "qfftpserver-users.ini"
    first, third, half, last = (_name(i) for i in (0, ACCOUNTS // 3, ACCOUNTS // 2, ACCOUNTS - 1))
    srv = own_server(storage=st)
    assert "INFO: User Accounts:%d" % ACCOUNTS in server_log(srv)
    for name in (first, third, last):
        f = ftp_login(srv, name, "pw" + name[4:])
        assert f.pwd()
        f.quit()
    wait_for(lambda: _login_count(users, last) == 1, "the statistics written behind the loop")
    # A reload while a session is online: the session goes on, on the new lists.
    online = ftp_login(srv, half, "pw" + half[4:])
    srv.process.send_signal(signal.SIGHUP)
    wait_for(lambda: server_log(srv).count("INFO: User Accounts:%d" % ACCOUNTS) == 2, "the reload")
    assert online.sendcmd("NOOP").startswith("200")
    online.mkd("made-after-reload")
    online.quit()
    again = ftp_login(srv, third, "pw" + third[4:])
    again.quit()
    assert stop_server(srv) == 0
    names = (first, third, half, last, _name(1))
    assert [_login_count(users, n) for n in names] == [1, 2, 1, 1, 0]
    assert _stats(users, half)["Pass"].startswith("$pbkdf2-sha256$")
    assert (tmp_path / "homes" / ("g%02d" % (ACCOUNTS // 2 % GROUPS)) / "made-after-reload").is_dir()
