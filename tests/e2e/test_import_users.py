"""Bulk import of user accounts from a CSV file (-import-users:FILE.csv) into
the storage directory: the report, the refusals with their line, and
accounts that log in afterwards."""

import os
import subprocess

from conftest import ftp_login, runtime_of, wait_for


def run(storage, *switches):
    return subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % storage, *switches],
                          capture_output=True, text=True, timeout=120)


def test_imported_accounts_log_in_and_bad_records_are_reported(tmp_path, own_server):
    storage = tmp_path / "st"
    storage.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (home / "hello.txt").write_text("hi")
    csv = tmp_path / "users.csv"
    csv.write_bytes(("\ufeffACCOUNTNAME,Pass,ACCESSRIGHTS_PACKED,Enabled,Info_Name\r\n"
                     "ann,\"pw, with comma\",%s;RL,1,\"Ann \"\"A\"\" Smith\"\r\n"
                     "bob,bobpw,%s;RL,TRUE,Bob\r\n"
                     "\r\n"
                     "cat,catpw,%s;RL,yes,Cat\r\n"
                     "dan,danpw,%s;RL\r\n"
                     "ann,again,%s;RL,1,Ann\r\n"
                     "[x],xpw,%s;RL,1,X\r\n" % ((home,) * 6)).encode())
    r = run(storage, "-import-users:%s" % csv)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "COMPLETE: Lines:[7]. Records:[5] Added:[2] Modified:[0] Errors:[4]" in r.stdout
    for line in ("Value:[yes] does not match the field-type:[BOOLEAN] for the field-name:[Enabled]",
                 "ERROR: The number of fields in record #5 does not match the header-record-count:[5]",
                 "ERROR: Record #6: the account [ann] appears earlier in the file",
                 "ERROR: Record #7: the account name [[x]] is empty or holds"):
        assert line in r.stderr, r.stderr
    stored = (storage / "qfftpserver-users.ini").read_text()
    assert "pw, with comma" not in stored and "bobpw" not in stored

    srv = own_server(storage=storage)
    for user, password in (("ann", "pw, with comma"), ("bob", "bobpw")):
        f = ftp_login(srv, user, password)
        assert f.nlst() == ["hello.txt"]
        f.quit()


def test_a_header_outside_the_definition_imports_nothing(tmp_path):
    storage = tmp_path / "st"
    storage.mkdir()
    csv = tmp_path / "users.csv"
    csv.write_text("Name,Password\nann,pw\n")
    r = run(storage, "-import-users:%s" % csv)
    assert r.returncode == 1
    assert r.stderr.splitlines() == ["ERROR: Invalid Field-Name:[Name]", "ERROR: Invalid Field-Name:[Password]",
                                     "ERROR: Mandatory field not present:[ACCOUNTNAME]"]
    assert not (storage / "qfftpserver-users.ini").exists()


def test_a_running_instance_imports_and_serves_the_accounts_at_once(tmp_path, own_server):
    storage = tmp_path / "st"
    storage.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (storage / "qfftpserver-users.ini").write_text("[ann]\r\nPass=old\r\nDir0=%s\r\nAttr0=RL\r\n" % home)
    srv = own_server(storage=storage)
    csv = tmp_path / "Mixed Case.csv"
    csv.write_text('ACCOUNTNAME,Pass,ACCESSRIGHTS_PACKED\nann,"new pw",%s;RL\nbob,bobpw,%s;RL\n' % (home, home))
    r = subprocess.run([os.environ["QF_SERVER_BIN"], "-import-users:%s" % csv], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime_of(srv)))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Records:[2] Added:[1] Modified:[1] Errors:[0]" in r.stdout

    def logs_in(user, password):
        try:
            ftp_login(srv, user, password).quit()
            return True
        except Exception:
            return False
    wait_for(lambda: logs_in("bob", "bobpw") and logs_in("ann", "new pw"), "the imported accounts")
    assert not logs_in("ann", "old")
    assert "bobpw" not in (storage / "qfftpserver-users.ini").read_text()
