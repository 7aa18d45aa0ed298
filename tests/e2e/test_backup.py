"""The configuration backup and its restore, from the command line: the four
files round-trip byte for byte, a hostile archive changes nothing, and a
running instance takes restored accounts by reloading."""

import ftplib
import hashlib
import os
import subprocess
import zipfile

import pytest

pytestmark = pytest.mark.filterwarnings("ignore:Duplicate name")

from conftest import control, ftp_login, runtime_of, wait_for

FILES = ["qfftpserver.ini", "qfftpserver-users.ini", "qfftpserver-groups.ini", "qfftpserver-ui.ini"]


def run(storage, *switches, runtime=None):
    # No runtime: one of its own, where no instance runs (not the machine's, where one may).
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime or str(storage) + "-rt")
    return subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % storage, *switches],
                          capture_output=True, text=True, timeout=120, env=env)


def digests(storage):
    return {f: hashlib.sha256((storage / f).read_bytes()).hexdigest() for f in FILES if (storage / f).exists()}


def users_file(home, *names):
    return "".join("[%s]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (n, home) for n in names).encode()


@pytest.fixture
def storage(tmp_path):
    st = tmp_path / "st"
    st.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (st / "qfftpserver.ini").write_bytes(b"[FtpServer]\r\nServerName=Backup Test\r\nMaxUser=17\r\n")
    (st / "qfftpserver-users.ini").write_bytes(users_file(home, "ann"))
    (st / "qfftpserver-groups.ini").write_bytes(b"[staff]\r\nDir0=/srv\r\n")
    (st / "qfftpserver-ui.ini").write_bytes(b"[Window]\r\nx=10\r\n")
    return st


def test_backup_then_restore_round_trips_the_four_files(tmp_path, storage):
    before = digests(storage)
    made = run(storage, "-backup:%s" % (tmp_path / "out" / "deep"))
    assert made.returncode == 0, made.stderr
    archive = made.stdout.strip()
    assert os.path.dirname(archive) == str(tmp_path / "out" / "deep")
    assert os.path.basename(archive).startswith("qfftpserver-BACKUP-") and archive.endswith(".zip")
    assert sorted(zipfile.ZipFile(archive).namelist()) == sorted(FILES)
    assert os.stat(archive).st_mode & 0o077 == 0

    for f in FILES:
        (storage / f).write_bytes(b"[changed]\r\n")
    changed = digests(storage)
    restored = run(storage, "-restore:%s" % archive)
    assert restored.returncode == 0, restored.stderr
    assert digests(storage) == before
    kept = list((storage / "backups").iterdir())
    assert len(kept) == 1 and "BEFORE-RESTORE" in kept[0].name
    with zipfile.ZipFile(kept[0]) as z:
        assert {f: hashlib.sha256(z.read(f)).hexdigest() for f in FILES} == changed


def hostile(path, kind):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        if kind == "parent":
            z.writestr("../qfftpserver.ini", "[x]\r\n")
        elif kind == "folder":
            z.writestr("sub/qfftpserver-users.ini", "[x]\r\n")
        elif kind == "unknown":
            z.writestr("qfftpserver.ini", "[x]\r\n")
            z.writestr("authorized_keys", "ssh-ed25519 AAAA")
        elif kind == "twice":  # the reader's consistency check turns it away
            z.writestr("qfftpserver-users.ini", "[x]\r\n")
            z.writestr("qfftpserver-users.ini", "[y]\r\n")
        elif kind == "huge":
            with z.open("qfftpserver-users.ini", "w") as f:  # inflates past the bound; small on disk
                block = b"\0" * (1 << 20)
                for _ in range(257):
                    f.write(block)
        elif kind == "empty":
            pass
    if kind == "not-a-zip":
        path.write_bytes(b"PK\x03\x04 but nothing more")


@pytest.mark.parametrize("kind, said", [
    ("parent", 'holds "../qfftpserver.ini", which is not one of the backup\'s files'),
    ("folder", 'holds "sub/qfftpserver-users.ini", which is not one of the backup\'s files'),
    ("unknown", 'holds "authorized_keys", which is not one of the backup\'s files'),
    ("twice", "is not a readable ZIP archive (File already exists)"),
    ("huge", 'inflates to more than'),
    ("empty", "a backup holds 1 to 4"),
    ("not-a-zip", "is not a readable ZIP archive"),
])
def test_a_hostile_archive_is_refused_and_nothing_changes(tmp_path, storage, kind, said):
    archive = tmp_path / ("%s.zip" % kind)
    hostile(archive, kind)
    before = digests(storage)
    r = run(storage, "-restore:%s" % archive)
    assert r.returncode == 1
    assert "the archive is refused, nothing was changed" in r.stderr and said in r.stderr, r.stderr
    assert digests(storage) == before
    assert not (storage / "backups").exists()
    assert not (tmp_path / "qfftpserver.ini").exists()
    assert sorted(p.name for p in storage.iterdir() if not p.name.endswith(".log")) == sorted(FILES)


def test_a_running_instance_takes_restored_accounts_but_not_settings(tmp_path, storage, own_server):
    archive = tmp_path / "accounts.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("qfftpserver-users.ini", users_file(tmp_path / "home", "ann", "bob"))
    srv = own_server(storage=storage)
    runtime = runtime_of(srv)

    settings = tmp_path / "settings.zip"
    with zipfile.ZipFile(settings, "w") as z:
        z.writestr("qfftpserver.ini", "[FtpServer]\r\nMaxUser=1\r\n")
    r = run(storage, "-restore:%s" % settings, runtime=runtime)
    assert r.returncode == 1 and "an instance is running" in r.stderr

    r = run(storage, "-restore:%s" % archive, runtime=runtime)
    assert r.returncode == 0, r.stderr
    assert "reloading the account files" in r.stdout

    def bob_logs_in():  # the reload reads the files off the loop
        try:
            ftp_login(srv, "bob", "secret").quit()
            return True
        except ftplib.error_perm:
            return False
    wait_for(bob_logs_in, "the restored account")
    assert control(srv, "-status").returncode == 0
