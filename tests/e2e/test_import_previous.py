"""An earlier installation's files: found where earlier versions kept them,
announced (not copied) at a first start, copied by -import-previous."""

import os
import subprocess

from conftest import connect, ftp_login, server_log, stop_server

SUB = os.path.join("Quillfort Software", "Quillfort FTP Server")


def earlier(root, names=("qfftpserver.ini", "qfftpserver-users.ini", "qfftpserver-groups.ini"), home=None):
    root.mkdir(parents=True, exist_ok=True)
    main, users, groups = (root / n for n in names)
    main.write_text("[FtpServer]\r\nServerName=Old Box\r\n")
    users.write_text("[ann]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RL\r\n[bob]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RL\r\n"
                     % (home, home))
    groups.write_text("[staff]\r\nEnabled=1\r\n")


def run(storage, env, *switches):
    return subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % storage, *switches],
                          capture_output=True, text=True, timeout=60, env=env)


def test_a_first_start_tells_and_the_switch_copies(tmp_path, own_server):
    home = tmp_path / "home"
    home.mkdir()
    xdg = tmp_path / "xdg"
    earlier(xdg / SUB / "2012", home=home)
    env = dict(os.environ, XDG_DATA_HOME=str(xdg))
    storage = tmp_path / "st"
    storage.mkdir()

    srv = own_server(storage=storage, env_extra={"XDG_DATA_HOME": str(xdg)})
    log = server_log(srv)
    assert "An earlier installation was found and not imported" in log
    assert "Users\tqfftpserver-users.ini\t# Accounts:2" in log and "Version: 2012" in log
    c = connect(srv)
    assert c.cmd("USER ann").startswith("331") and c.cmd("PASS pw").startswith("530")
    c.close()
    assert stop_server(srv) == 0

    r = run(storage, env, "-import-previous")
    assert r.returncode == 0, r.stderr
    assert "Quillfort FTP Server Version: 2012" in r.stdout and "NOTE: This will copy the files" in r.stdout
    srv = own_server(storage=storage, env_extra={"XDG_DATA_HOME": str(xdg)})
    assert "An earlier installation" not in server_log(srv)  # no longer a first start
    f = ftp_login(srv, "bob", "pw")
    assert f.getwelcome() == "220 Old Box"
    f.quit()


def test_a_named_folder_takes_the_classic_names_and_nothing_found_is_said(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    old = tmp_path / "old"
    earlier(old, names=("ftpsrv.ini", "users.ini", "groups.ini"), home=home)
    storage = tmp_path / "st"
    storage.mkdir()
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"))
    r = run(storage, env, "-import-previous:%s" % old)
    assert r.returncode == 0, r.stderr
    assert "Version: User-Defined Location" in r.stdout and "User-Interface" not in r.stdout
    assert (storage / "qfftpserver-users.ini").read_text() == (old / "users.ini").read_text()

    (tmp_path / "st2").mkdir()
    r = run(tmp_path / "st2", env, "-import-previous:%s" % (tmp_path / "nowhere"))
    assert r.returncode == 1
    assert "No settings, users or groups were for a previous version on this computer." in r.stderr
