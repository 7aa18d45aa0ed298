"""Killed at any moment, the server leaves files it can start from: settings, users with their
statistics, and the transfer summaries each hold a whole old or a whole new content. The
server is killed (SIGKILL) again and again while clients log in and out, move files and
switch its state, sometimes in the middle of the saves of an orderly stop; after each kill
the files are read as the server reads them and compared with what came before."""

import ftplib
import io
import os
import random
import re
import signal
import threading
import time

from conftest import IO_TIMEOUT, control, start_server

USERS = 12
KILLS = int(os.environ.get("QF_CRASH_KILLS", "50"))


def sections(path):
    """{section: {key: value}}, checking that every line is whole: a section header, a key and
    value, or empty (a torn write shows as a line that is neither, or a missing final line end)."""
    raw = path.read_bytes()
    assert raw == b"" or raw.endswith(b"\n"), "%s ends inside a line: %r" % (path.name, raw[-80:])
    out, cur = {}, None
    for n, line in enumerate(raw.decode("latin-1").splitlines(), 1):
        if not line.strip() or line.startswith(";"):
            continue
        if line.startswith("[") and line.rstrip().endswith("]"):
            cur = out.setdefault(line.strip()[1:-1], {})
            continue
        assert "=" in line and cur is not None, "%s line %d is not whole: %r" % (path.name, n, line)
        k, _, v = line.partition("=")
        cur[k] = v
    return out


SUMMARY_LINE = re.compile(r"^[^|]*\|\d+\|[^|]*\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def summary_records(path):
    if not path.exists():
        return {}
    raw = path.read_bytes()
    assert raw == b"" or raw.endswith(b"\n"), "%s ends inside a line" % path.name
    recs = {}
    for line in raw.decode("utf-8", "replace").splitlines():
        if not line or line.startswith(("[", ";")) or "=" in line.split("|")[0]:
            continue
        assert SUMMARY_LINE.match(line), "%s has a broken record: %r" % (path.name, line)
        recs[line.split("|")[0]] = int(line.split("|")[1])
    return recs


TEMP_FILE = re.compile(r"\.tmp\d+-\d+$")


def stale_temp_files(folder):
    """The temporary files of interrupted saves in the folder."""
    return {p.name for p in folder.iterdir() if TEMP_FILE.search(p.name)}


def client_work(srv, stop, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        name = "u%d" % rnd.randrange(USERS)
        try:
            f = ftplib.FTP()
            f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
            f.login(name, "pw")
            data = os.urandom(rnd.randrange(1, 20000))
            f.storbinary("STOR f%d.bin" % rnd.randrange(3), io.BytesIO(data))
            f.retrbinary("RETR f0.bin", lambda b: None)
            f.quit()  # the account's statistics are saved at logout
        except (ftplib.Error, OSError, EOFError):
            time.sleep(0.01)  # the server is gone or restarting


def state_work(srv, stop):
    # Closed and open again: each switch is a settings write.
    while not stop.is_set():
        for sw in ("-close", "-open"):
            try:
                control(srv, sw)
            except Exception:  # the server went away under the switch
                pass


def test_files_survive_kills_at_any_moment(tmp_path):
    st = tmp_path / "st"
    st.mkdir()
    users = []
    for i in range(USERS):
        home = tmp_path / ("home%d" % i)
        home.mkdir()
        (home / "f0.bin").write_bytes(b"seed")
        users.append("[u%d]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (i, home))
    (st / "qfftpserver-users.ini").write_text("".join(users))
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\nServerName=Crash Test\r\n[Console]\r\nEnabled=0\r\n")

    rnd = random.Random(20261214)
    logins = {}
    downloads = {}
    kills = run = swept = 0
    while kills < KILLS:
        run += 1
        kill = run  # names this round in messages and seeds
        left = stale_temp_files(st)
        srv = start_server(tmp_path / ("run%d" % run), storage=st)
        # What the killed run left half-written is gone once the next one has started.
        assert not (left & stale_temp_files(st)), (kill, left)
        swept += len(left)
        stop = threading.Event()
        workers = [threading.Thread(target=client_work, args=(srv, stop, kill * 10 + w), daemon=True)
                   for w in range(3)] + [threading.Thread(target=state_work, args=(srv, stop), daemon=True)]
        for w in workers:
            w.start()
        time.sleep(rnd.uniform(0.05, 0.6))
        way = rnd.random()
        if way < 0.15:
            # Now and then an orderly stop, so that there are summaries for the kills to hit.
            srv.process.send_signal(signal.SIGTERM)
            assert srv.process.wait(IO_TIMEOUT * 2) == 0
        else:
            if way < 0.55:
                # Into the saves of an orderly stop: settings, statistics, summaries.
                srv.process.send_signal(signal.SIGTERM)
                time.sleep(rnd.uniform(0.0, 0.05))
            srv.process.send_signal(signal.SIGKILL)
            srv.process.wait()
            kills += 1
        stop.set()
        for w in workers:
            w.join(IO_TIMEOUT)

        settings = sections(st / "qfftpserver.ini")
        assert settings["FtpServer"]["ServerName"] == "Crash Test", kill
        accounts = sections(st / "qfftpserver-users.ini")
        for i in range(USERS):
            a = accounts.get("u%d" % i)
            assert a and a["Pass"] and a["Dir0"], (kill, i, a)
            n = float(a.get("Stat_Login", "0"))
            # A kill may lose the last second's logins, never give counts back that were on disk.
            assert n >= logins.get(i, 0), (kill, i, n, logins.get(i))
            logins[i] = n
        recs = summary_records(st / "qfftpserver-common-downloads.ini")
        for path, count in downloads.items():
            assert recs.get(path, count) >= count, (kill, path)
        downloads.update(recs)
        summary_records(st / "qfftpserver-common-uploads.ini")
    assert sum(logins.values()) > 0, "no login ever reached the disk: the test measured nothing"
    print("kills:", kills, "rounds:", run, "logins on disk:", sum(logins.values()), "download records:",
          len(downloads), "temporary files swept:", swept)
