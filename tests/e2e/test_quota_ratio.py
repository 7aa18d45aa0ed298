"""Disk quotas, upload/download ratios, free files and banned file masks."""

import ftplib
import io
import os
import re
import socket
import threading

import pytest

from conftest import IO_TIMEOUT, control, ftp_login, wait_for

QUOTA_EXCEEDED = "452-Maximum disk-quota for user-account has been exceeded. Transfer Aborted."
NO_CREDIT = "550-Private P2P: You do not have enough credits to download this file. Upload files to increase your credit."


def make_site(tmp_path, own_server, account, settings=""):
    home = tmp_path / "home"
    home.mkdir()
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_bytes(
        ("[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\n%s" % (home, account)).encode())
    (st / "qfftpserver.ini").write_bytes(("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n" + settings).encode())
    return own_server(storage=st), home, st


def login(srv):
    return ftp_login(srv, "bob", "secret")


def refused(call):
    with pytest.raises(ftplib.Error) as e:
        call()
    return str(e.value)


def users_file_gets(st, line):
    """The account file is written when the session is gone, just after QUIT's reply."""
    wait_for(lambda: line in (st / "qfftpserver-users.ini").read_bytes().decode(), line.strip())
    return True


def stored(f, name, data):
    return f.storbinary("STOR " + name, io.BytesIO(data))


def cut_upload(f, name, data):
    """The reply to an upload the server cuts short; the cut may land while the client still sends."""
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR " + name)
    try:
        conn.sendall(data)
    except OSError:
        pass
    conn.close()
    return f.getmultiline()


def test_upload_past_the_quota_is_refused_and_writes_nothing(own_server, tmp_path):
    srv, home, st = make_site(tmp_path, own_server, "QuotaEnabled=1\r\nQuotaMax=10000\r\nQuotaCurrent=10000\r\n")
    (home / "old.bin").write_bytes(b"o" * 1500)
    f = login(srv)
    reply = refused(lambda: stored(f, "big.bin", os.urandom(5000)))
    assert reply.splitlines() == [
        QUOTA_EXCEEDED,
        "452 INFO: Disk Quota: Current Status is 10 KiBytes (Max:10 KiBytes) Available:0 Bytes"]
    assert not (home / "big.bin").exists()
    # deleting gives room back; what fits is taken, and the status line says where the account stands
    f.delete("old.bin")
    assert stored(f, "small.bin", b"x" * 1000).splitlines() == [
        "226-INFO: Disk Quota: Current Status is 9500 Bytes (Max:10 KiBytes) Available:500 Bytes",
        "226 File received ok."]
    # replacing a file counts only the new one
    assert stored(f, "small.bin", b"n" * 1500).splitlines()[0] == \
        "226-INFO: Disk Quota: Current Status is 10 KiBytes (Max:10 KiBytes) Available:0 Bytes"
    f.quit()
    assert users_file_gets(st, "QuotaCurrent=10000\r\n")


def test_partial_upload_past_the_quota_is_deleted_and_uncounted(own_server, tmp_path):
    srv, home, st = make_site(tmp_path, own_server, "QuotaEnabled=1\r\nQuotaMax=10000\r\n",
                              "PartialUploadDelete=1\r\n")
    f = login(srv)
    assert cut_upload(f, "big.bin", os.urandom(30000)).splitlines()[0] == QUOTA_EXCEEDED
    assert not (home / "big.bin").exists()
    assert stored(f, "a.bin", b"a" * 100).splitlines()[0] == \
        "226-INFO: Disk Quota: Current Status is 100 Bytes (Max:10 KiBytes) Available:10 KiBytes"
    f.quit()


def test_quota_cut_in_a_large_upload_keeps_exactly_the_allowed_prefix(own_server, tmp_path):
    # Large unthrottled uploads move whole batches at once: the cut must still fall on
    # the chunk the quota refused, with every byte before it in place and counted.
    srv, home, st = make_site(tmp_path, own_server, "QuotaEnabled=1\r\nQuotaMax=300000\r\n",
                              "PartialUploadDelete=0\r\n")
    data = os.urandom(3_000_000)
    f = login(srv)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR big.bin")
    try:
        conn.sendall(data)  # the server closes the data connection at the cut
    except OSError:
        pass
    conn.close()
    assert f.getmultiline().splitlines()[0] == QUOTA_EXCEEDED
    kept = (home / "big.bin").read_bytes()
    assert 0 < len(kept) <= 300_000 and kept == data[:len(kept)]
    f.quit()
    assert users_file_gets(st, "QuotaCurrent=%d\r\n" % len(kept))


def credit_site(tmp_path, own_server):
    """A quota far away and a byte credit, both counting uploads; partial uploads are kept."""
    return make_site(tmp_path, own_server,
                     "QuotaEnabled=1\r\nQuotaMax=100000000\r\nRatioEnabled=1\r\nRatioMethod=2\r\n"
                     "RatioCredit=0\r\n", "PartialUploadDelete=0\r\n")


def stop_upload(srv, f, stop):
    if stop == "ABOR":
        f.putcmd("ABOR")
        replies = []
        while not replies or not replies[-1].startswith("226 ABOR"):
            replies.append(f.getmultiline())
        assert any(r.startswith("426") for r in replies), replies
    else:
        assert control(srv, "-kickall").returncode == 0


def counted_prefix(f, stop, home, st, data):
    """Ends the session; what is on disk must be a prefix of data, counted exactly by quota and credit."""
    if stop == "ABOR":
        f.quit()
    else:
        f.close()
    kept = (home / "big.bin").read_bytes()
    assert kept == data[:len(kept)]
    assert users_file_gets(st, "QuotaCurrent=%d\r\n" % len(kept))
    assert users_file_gets(st, "RatioCredit=%d\r\n" % len(kept))
    return kept


@pytest.mark.parametrize("stop", ["ABOR", "kickall"])
def test_upload_stopped_midway_keeps_a_prefix_and_counts_exactly_it(own_server, tmp_path, stop):
    # However far the upload got, what is on disk is a prefix of what was sent, and
    # the quota and the byte credit both count exactly that.
    srv, home, st = credit_site(tmp_path, own_server)
    data = os.urandom(4_000_000)
    f = login(srv)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR big.bin")
    conn.sendall(data[:2_000_000])
    stop_upload(srv, f, stop)
    try:
        conn.sendall(data[2_000_000:])
    except OSError:
        pass
    conn.close()
    counted_prefix(f, stop, home, st, data)


def kib_uploaded(srv):
    """File data received since the instance started, as -status reports it (KiB)."""
    out = control(srv, "-status").stdout.decode()
    return int(re.search(r"^bytes up:\s+(\d+)", out, re.M).group(1))


@pytest.mark.parametrize("stop", ["ABOR", "kickall"])
def test_upload_on_a_transfer_pump_stopped_midway_keeps_a_counted_prefix(own_server, tmp_path, stop):
    # A long upload moves on a pump thread once its first 256 KiB are in. The stop comes
    # while the pump holds it and the client is still sending: what it wrote and what the
    # quota and the credit count must still be the same prefix.
    srv, home, st = credit_site(tmp_path, own_server)
    data = os.urandom(48_000_000)
    f = login(srv)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("STOR big.bin")
    conn.sendall(data[:4_000_000])
    wait_for(lambda: kib_uploaded(srv) >= 3000, "the server to count the first megabytes")

    def rest():
        try:
            conn.sendall(data[4_000_000:])
        except OSError:
            pass
    sender = threading.Thread(target=rest)
    sender.start()
    stop_upload(srv, f, stop)
    try:
        conn.shutdown(socket.SHUT_RDWR)  # the sender may be blocked on a connection nobody reads
    except OSError:
        pass  # closed by the server already
    sender.join()
    conn.close()
    assert len(counted_prefix(f, stop, home, st, data)) >= 3000 * 1024


def test_ratio_account_must_upload_before_it_may_download(own_server, tmp_path):
    srv, home, st = make_site(
        tmp_path, own_server, "RatioEnabled=1\r\nRatioMethod=2\r\nRatioUp=2\r\nRatioDown=1\r\nRatioCredit=0\r\n",
        "[FreeFiles]\r\nFiles=*.nfo\r\n")
    (home / "want.bin").write_bytes(os.urandom(1501))
    (home / "read.nfo").write_bytes(b"free for all\n")
    f = login(srv)
    assert refused(lambda: f.retrbinary("RETR want.bin", lambda b: None)).splitlines() == [
        NO_CREDIT,
        "550-INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 0 bytes  for ftp-account.",
        "550-You need to Upload : 3002 byte(s).",
        "550 Cannot RETR. No permission."]
    got = io.BytesIO()
    assert f.retrbinary("RETR read.nfo", got.write).splitlines()[-1] == "226 Transfer ok"
    assert got.getvalue() == b"free for all\n"

    assert stored(f, "up.bin", os.urandom(3000)).splitlines() == [
        "226-INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 1 Kbytes for ftp-account.",
        "226 File received ok."]
    assert refused(lambda: f.retrbinary("RETR want.bin", lambda b: None)).splitlines()[2] == \
        "550-You need to Upload : 2 byte(s)."
    stored(f, "up2.bin", b"zzzz")
    got = io.BytesIO()
    assert f.retrbinary("RETR want.bin", got.write).splitlines() == [
        "226-INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 1 bytes  for ftp-account.",
        "226 Transfer ok"]
    assert got.getvalue() == (home / "want.bin").read_bytes()
    f.quit()
    assert users_file_gets(st, "RatioCredit=1\r\n")


def test_file_ratio_counts_whole_files(own_server, tmp_path):
    srv, home, _ = make_site(tmp_path, own_server,
                             "RatioEnabled=1\r\nRatioMethod=1\r\nRatioUp=3\r\nRatioDown=1\r\n")
    (home / "a.bin").write_bytes(b"a" * 10)
    f = login(srv)
    assert refused(lambda: f.retrbinary("RETR a.bin", lambda b: None)).splitlines()[2] == \
        "550-You need to Upload : 3 file(s)."
    for i in range(3):
        stored(f, "u%d.bin" % i, b"u")
    assert f.retrbinary("RETR a.bin", lambda b: None).splitlines()[0] == \
        "226-INFO: Private P2P: Using P2P-Ratio of 3 to 1. Credit is 0 Files  for current connection."
    assert refused(lambda: f.retrbinary("RETR a.bin", lambda b: None)).startswith("550-Private P2P")
    f.quit()


@pytest.mark.parametrize("command, first", [
    ("STOR", "550-This File-Type has been banned on ftp-server."),
    ("APPE", "550-file type is banned on Quillfort FTP Server by the administrator."),
])
def test_banned_mask_refuses_the_upload(own_server, tmp_path, command, first):
    srv, home, _ = make_site(tmp_path, own_server, "BannedFile0=-*.exe\r\n")
    f = login(srv)
    lines = refused(lambda: f.storbinary(command + " tool.EXE", io.BytesIO(b"MZ"))).splitlines()
    assert lines[0] == first and lines[-1].startswith("550 ")
    assert not (home / "tool.EXE").exists()
    assert stored(f, "tool.txt", b"fine").endswith("226 File received ok.")
    f.quit()


def test_byte_credit_is_charged_exactly_for_a_large_download(own_server, tmp_path):
    srv, home, st = make_site(tmp_path, own_server,
                              "RatioEnabled=1\r\nRatioMethod=2\r\nRatioCredit=2000000\r\n")
    (home / "big.bin").write_bytes(os.urandom(1_500_000))
    f = login(srv)
    got = io.BytesIO()
    f.retrbinary("RETR big.bin", got.write)
    assert len(got.getvalue()) == 1_500_000
    f.quit()
    assert users_file_gets(st, "RatioCredit=500000\r\n")


def test_upload_credit_counts_only_bytes_written(own_server, tmp_path):
    srv, home, st = make_site(tmp_path, own_server, "RatioEnabled=1\r\nRatioMethod=2\r\nRatioCredit=0\r\n")
    f = login(srv)
    f.voidcmd("TYPE I")
    # An offset far past the end is cut back to the file's end: only the byte sent counts.
    f.sendcmd("REST 1000000000000")
    assert stored(f, "x.bin", b"z").splitlines()[0] == \
        "226-INFO: Private P2P: Using P2P-Ratio of 1 to 1. Credit is 1 bytes  for ftp-account."
    assert stored(f, "empty.bin", b"").splitlines()[0] == \
        "226-INFO: Private P2P: Using P2P-Ratio of 1 to 1. Credit is 1 bytes  for ftp-account."
    f.quit()


def test_download_cut_short_by_the_client_is_a_failure_throughout(own_server, tmp_path):
    srv, home, st = make_site(tmp_path, own_server,
                              "RatioEnabled=1\r\nRatioMethod=3\r\nRatioCredit=5\r\n")
    (home / "big.bin").write_bytes(os.urandom(32 * 1024 * 1024))
    f = login(srv)
    f.voidcmd("TYPE I")
    conn = f.transfercmd("RETR big.bin")
    conn.recv(65536)
    conn.shutdown(socket.SHUT_WR)  # a polite close in the middle of the file
    while conn.recv(1 << 20):
        pass
    conn.close()
    lines = refused(f.voidresp).splitlines()
    assert all(line.startswith("426") for line in lines), lines
    f.quit()
    assert users_file_gets(st, "RatioCredit=5\r\n")  # not charged
