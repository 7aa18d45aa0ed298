"""The transfer summaries as a running server keeps them: downloads counted
per file, uploads one line each, saved at exit and printed sorted by
-summary."""

import io
import os
import subprocess

from conftest import ftp_login, stop_server


def run(storage, *switches):
    return subprocess.run([os.environ["QF_SERVER_BIN"], "--storagepath=%s" % storage, *switches],
                          capture_output=True, text=True, timeout=60)


def rows(storage, which, order=None):
    r = run(storage, "-summary:%s%s" % (which, ":" + order if order else ""))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    return [line.split("\t") for line in lines[2:]]


def test_downloads_and_uploads_are_summarised_and_survive_a_restart(tmp_path, own_server):
    storage = tmp_path / "st"
    storage.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    for name, size in (("a.txt", 10), ("b.txt", 20), ("c.txt", 30)):
        (home / name).write_bytes(b"x" * size)
    (storage / "qfftpserver-users.ini").write_text(
        "".join("[%s]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (u, home) for u in ("ann", "zoe")))
    srv = own_server(storage=storage)
    plan = {"ann": ["a.txt", "a.txt", "b.txt"], "zoe": ["a.txt", "c.txt"]}
    for user, files in plan.items():
        f = ftp_login(srv, user, "pw")
        for name in files:
            f.retrbinary("RETR " + name, lambda _: None)
        f.storbinary("STOR up-%s.bin" % user, io.BytesIO(b"y" * (len(user) * 100)))
        f.quit()
    assert stop_server(srv) == 0  # the lists are written at exit

    by_hits = rows(storage, "downloads")
    assert (by_hits[0][0], by_hits[0][2], os.path.basename(by_hits[0][3])) == ("3", "zoe", "a.txt")  # the latest
    assert sorted((r[0], os.path.basename(r[3])) for r in by_hits) == [("1", "b.txt"), ("1", "c.txt"), ("3", "a.txt")]
    assert [os.path.basename(r[3]) for r in rows(storage, "downloads", "name")] == ["a.txt", "b.txt", "c.txt"]
    assert [os.path.basename(r[3]) for r in rows(storage, "downloads", "name-down")] == ["c.txt", "b.txt", "a.txt"]
    assert [r[0] for r in rows(storage, "downloads", "hits-up")][-1] == "3"
    assert rows(storage, "downloads", "user")[0][2] == "ann"
    assert rows(storage, "downloads", "user-down")[0][2] == "zoe"

    uploads = rows(storage, "uploads", "name")
    assert [(r[0], r[2], os.path.basename(r[3])) for r in uploads] == [
        ("300", "ann", "up-ann.bin"), ("300", "zoe", "up-zoe.bin")]

    # A second run adds to what the first left.
    srv = own_server(storage=storage)
    f = ftp_login(srv, "ann", "pw")
    f.retrbinary("RETR a.txt", lambda _: None)
    f.quit()
    assert stop_server(srv) == 0
    assert rows(storage, "downloads")[0][0] == "4"


def test_a_bad_list_or_order_is_refused(tmp_path):
    storage = tmp_path / "st"
    storage.mkdir()
    for value, said in (("everything", "is not downloads or uploads"), ("downloads:size", "is not an order")):
        r = run(storage, "-summary:" + value)
        assert r.returncode == 1 and said in r.stderr


def test_top_statistics_report_the_accounts_transfers(tmp_path, own_server):
    storage = tmp_path / "st"
    storage.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (home / "f.bin").write_bytes(b"d" * 3072)
    (storage / "qfftpserver-users.ini").write_text(
        "".join("[%s]\r\nPass=pw\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n" % (u, home) for u in ("ann", "zoe", "guest")))
    (storage / "qfftpserver.ini").write_text("[LogThirdParty]\r\nLogThirdPartyUserStats=1\r\n"
                                             "[FtpServer]\r\nStat_AccountToNotInclude=;guest;\r\n")
    (storage / "Top-Day.mdl").write_text("1 %TOPULNAME1 %TOPULKBUL1\r\n2 %TOPULNAME2\r\n3 %TOPULNAME3\r\n"
                                         "DL %TOPDLNAME1 total %DAYTOTALBDL\r\n")
    srv = own_server(storage=storage)
    for user, upload, downloads in (("ann", 2048, 1), ("zoe", 1024, 2), ("guest", 9999, 0)):
        f = ftp_login(srv, user, "pw")
        f.storbinary("STOR %s.bin" % user, io.BytesIO(b"u" * upload))
        for _ in range(downloads):
            f.retrbinary("RETR f.bin", lambda _: None)
        f.quit()
    assert stop_server(srv) == 0

    r = run(storage, "-topstats")
    assert r.returncode == 0, r.stderr
    assert (storage / "Top-Day.top").read_bytes().decode() == "1 ann 2.000\r\n2 zoe\r\n3 -\r\nDL zoe total 9216\r\n"
    report = (storage / "qfftpserver-topstat.ini").read_bytes().decode()
    assert "[All Time-Uploader-1.]\r\nNAME=ann" in report and "guest" not in report
