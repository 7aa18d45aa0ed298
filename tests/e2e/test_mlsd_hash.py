"""MLSD and MLST (RFC 3659) with facts from the account's rights; HASH and RANG
(draft-bryan-ftp-hash) under RETR's rights."""

import ftplib
import hashlib
import os
import shutil
import subprocess
import time
import zlib

import pytest

from conftest import assert_served, ask, connect, ftp_login


def make_site(tmp_path, own_server, settings=""):
    """bob: full rights on his home; docs is a virtual folder (a link to a folder
    granted read and list); nolist may be entered but not listed; drop takes
    uploads but gives nothing back."""
    root = tmp_path / "ftp"
    home = root / "bob"
    for d in ("sub", "nolist", "drop"):
        (home / d).mkdir(parents=True)
    (root / "docs").mkdir()
    (root / "docs" / "readme.txt").write_text("read me\n")
    data = bytes(range(256)) * 40 + b"tail"
    (home / "a.txt").write_bytes(data)
    (home / "nolist" / "n.txt").write_text("n\n")
    (home / "drop" / "w.txt").write_text("write only\n")
    os.symlink(root / "docs", home / "docs")
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text(
        "[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\nDir1=%s\r\nAttr1=R----LS-\r\n"
        "Dir2=%s\r\nAttr2=R-------\r\nDir3=%s\r\nAttr3=-W---LS-\r\n"
        % (home, root / "docs", home / "nolist", home / "drop"))
    (st / "qfftpserver.ini").write_text("[FtpServer]\r\nShowRelativePath=1\r\nDelete_ToRecycleBin=0\r\n" + settings)
    return own_server(storage=st), home, data


@pytest.fixture
def site(tmp_path, own_server):
    return make_site(tmp_path, own_server)


def facts_of(path):
    s = os.stat(path)
    return {"modify": time.strftime("%Y%m%d%H%M%S", time.gmtime(s.st_mtime)),
            "unique": "%x.%x" % (s.st_dev, s.st_ino), "unix.mode": "0%03o" % (s.st_mode & 0o7777)}


def test_mlsd_lists_files_folders_and_virtual_folders_with_their_facts(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    got = dict(f.mlsd())
    assert set(got) == {".", "a.txt", "sub", "docs", "nolist", "drop"}  # the home's parent is not granted
    expected = {
        ".": dict(facts_of(home), type="cdir", perm="celmp"),
        "a.txt": dict(facts_of(home / "a.txt"), type="file", size=str(len(data)), perm="adfrw"),
        "sub": dict(facts_of(home / "sub"), type="dir", perm="cdeflmp"),
        "docs": dict(facts_of(home / "docs"), type="dir", perm="el"),  # the target's facts and rights
        "nolist": dict(facts_of(home / "nolist"), type="dir", perm="e"),
        "drop": dict(facts_of(home / "drop"), type="dir", perm="cel"),
    }
    assert got == expected
    # OPTS MLST narrows what every line says.
    got = dict(f.mlsd("sub/..", facts=["type", "size"]))
    assert got["a.txt"] == {"type": "file", "size": str(len(data))}
    assert got["sub"] == {"type": "dir"}
    f.quit()


def test_mlst_answers_for_one_path_on_the_control_connection(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    reply = f.sendcmd("MLST a.txt").split("\n")
    assert reply[0] == "250-Listing a.txt" and reply[2] == "250 End", reply
    line = reply[1]
    assert line.startswith(" ") and line.endswith("; /a.txt"), line
    fact_list = dict(kv.split("=", 1) for kv in line.strip().split("; ")[0].rstrip(";").split(";"))
    assert fact_list == dict(facts_of(home / "a.txt"), type="file", size=str(len(data)), perm="adfrw")
    assert f.sendcmd("MLST").split("\n")[1].startswith(" type=cdir;")
    assert f.sendcmd("MLST sub").split("\n")[1].startswith(" type=dir;")
    assert f.sendcmd("MLST docs/readme.txt").split("\n")[1].endswith("; /docs/readme.txt")
    for name in ("missing.txt", "nolist/n.txt", "nolist"):  # LIST of these shows nothing either
        assert ask(f, "MLST " + name).startswith("550 "), name
    f.quit()


def test_a_folder_the_account_cannot_list_is_refused_as_list_refuses_it(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    seen = {}
    for command in ("LIST nolist", "MLSD nolist"):
        lines = []
        seen[command] = (f.retrlines(command, lines.append), lines)
    assert seen["LIST nolist"] == seen["MLSD nolist"] == ("226 Transfer ok", [])
    f.quit()


@pytest.mark.skipif(shutil.which("lftp") is None, reason="lftp not installed")
def test_lftp_reads_mlsd_for_cls_and_mirror(site, tmp_path):
    srv, home, data = site
    (home / "sub" / "deep").mkdir()
    (home / "sub" / "deep" / "d.txt").write_text("deep\n")
    (home / "sub" / "s.txt").write_text("s\n")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=str(tmp_path), LC_ALL="C")
    script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; set ftp:use-mlsd yes; "
              "cls -1 --sort=name; cls -l sub; mirror sub %s; bye" % (tmp_path / "down"))
    r = subprocess.run(["lftp", "-d", "-u", "bob,secret", "-e", script, "ftp://%s:%d" % (srv.host, srv.port)],
                       capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    assert r.returncode == 0, out
    assert "---> MLSD" in out and "---> LIST" not in out, out
    lines = r.stdout.decode().splitlines()
    assert lines[:6] == ["a.txt", "docs/", "drop/", "nolist/", "sub/"] + [lines[5]], out
    assert lines[5].startswith("d") and lines[5].endswith(" sub/deep/"), out  # cls -l: a long line per entry
    assert lines[6].startswith("-") and lines[6].endswith(" sub/s.txt"), out
    assert (tmp_path / "down" / "deep" / "d.txt").read_text() == "deep\n"
    assert (tmp_path / "down" / "s.txt").read_text() == "s\n"


HASHES = [("SHA-256", lambda b: hashlib.sha256(b).hexdigest()), ("SHA-1", lambda b: hashlib.sha1(b).hexdigest()),
          ("MD5", lambda b: hashlib.md5(b).hexdigest()), ("CRC32", lambda b: "%08x" % zlib.crc32(b))]


def test_hash_of_a_file_in_each_algorithm(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    assert " HASH SHA-256*;SHA-1;MD5;CRC32" in f.sendcmd("FEAT").split("\n")
    for name, digest in HASHES:
        assert f.sendcmd("OPTS HASH " + name.lower()) == "200 " + name
        assert f.sendcmd("HASH a.txt") == "213 %s 0-%d %s a.txt" % (name, len(data) - 1, digest(data))
        assert f.sendcmd("HASH /docs/readme.txt").split()[3] == digest(b"read me\n")  # through a virtual folder
    assert " HASH SHA-256;SHA-1;MD5;CRC32*" in f.sendcmd("FEAT").split("\n")
    f.quit()


def test_rang_sets_the_range_of_the_next_hash_only(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    assert f.sendcmd("RANG 100 1099") == "350 Restarting at 100. End byte range at 1099."
    assert f.sendcmd("HASH a.txt") == "213 SHA-256 100-1099 %s a.txt" % hashlib.sha256(data[100:1100]).hexdigest()
    assert f.sendcmd("HASH a.txt") == "213 SHA-256 0-%d %s a.txt" % (len(data) - 1, hashlib.sha256(data).hexdigest())
    f.quit()


def test_hostile_ranges_and_names_are_refused(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    for line in ("RANG", "RANG 5", "RANG -1 10", "RANG 10 5", "RANG x y", "RANG 1 2 3", "RANG 1.5 7",
                 "RANG 0 " + "9" * 40, "RANG 0 9223372036854775807", "RANG 0\t-0"):
        assert ask(f, line).startswith("501 "), line
    assert f.sendcmd("RANG 0 %d" % len(data)).startswith("350 ")  # one byte past the end
    assert ask(f, "HASH a.txt") == "556 Range 0-%d lies beyond the end of 'a.txt' (%d bytes)." % (len(data), len(data))
    for line, code in (("HASH", "501"), ("HASH missing.txt", "550"), ("HASH sub", "550"),
                       ("HASH ../../../../../../etc/passwd", "550"), ("OPTS HASH SHA-512", "501")):
        assert ask(f, line).startswith(code + " "), line
    assert f.sendcmd("NOOP") == "200 NOOP command successful."
    f.quit()


def test_hash_needs_the_read_right_retr_needs(site):
    srv, home, data = site
    f = ftp_login(srv, "bob", "secret")
    assert ask(f, "HASH drop/w.txt") == "550 Cannot HASH. No permission."
    assert ask(f, "RETR drop/w.txt").startswith("550 ")
    assert ask(f, "HASH nolist/n.txt").startswith("213 SHA-256 0-1 ")  # read without list is still read
    f.quit()


@pytest.mark.parametrize("limit", [1, 0])
def test_hash_size_bound_from_the_settings(tmp_path, own_server, limit):
    srv, home, data = make_site(tmp_path, own_server, "HashMaxSizeMB=%d\r\n" % limit)
    big = os.urandom((1 << 20) + 1)
    (home / "big.bin").write_bytes(big)
    f = ftp_login(srv, "bob", "secret")
    if limit == 0:
        assert "HASH" not in f.sendcmd("FEAT")
        assert ask(f, "HASH a.txt") == "502 HASH is turned off on this server."
    else:
        assert ask(f, "HASH big.bin").startswith("556 'big.bin': %d bytes to hash" % len(big))
        f.sendcmd("RANG 1 %d" % (1 << 20))
        assert f.sendcmd("HASH big.bin").split()[3] == hashlib.sha256(big[1:]).hexdigest()
    f.quit()


def test_commands_behind_a_hash_wait_and_a_session_may_leave_during_one(site):
    srv, home, data = site
    (home / "big.bin").write_bytes(bytes(64 << 20))
    c = connect(srv)
    c.cmd("USER bob")
    assert c.cmd("PASS secret").startswith("230")
    c.send("HASH big.bin\r\nOPTS HASH MD5\r\nHASH a.txt\r\nNOOP\r\n")
    zeros = bytes(64 << 20)
    assert c.read_reply() == "213 SHA-256 0-%d %s big.bin" % (len(zeros) - 1, hashlib.sha256(zeros).hexdigest())
    assert c.read_reply() == "200 MD5"
    assert c.read_reply() == "213 MD5 0-%d %s a.txt" % (len(data) - 1, hashlib.md5(data).hexdigest())
    assert c.read_reply() == "200 NOOP command successful."
    # Gone while its file is hashed: the server drops the work and goes on.
    c.send("HASH big.bin\r\nNOOP\r\n")
    c.close()
    assert_served(srv)
