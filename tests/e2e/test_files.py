"""Navigation and file commands against the rights of an account."""

import os

import pytest

from conftest import ask, ftp_login


@pytest.fixture
def tree(tmp_path):
    """alice: full rights on her folder, read-only on a shared one, nothing elsewhere."""
    root = tmp_path / "ftp"
    (root / "alice" / "sub").mkdir(parents=True)
    (root / "shared").mkdir()
    (root / "alice-public").mkdir()
    (root / "other").mkdir()
    (root / "alice" / "a.txt").write_text("hello\n")
    (root / "shared" / "s.txt").write_text("shared\n")
    os.symlink(root / "other", root / "alice" / "escape")
    storage = tmp_path / "st"
    storage.mkdir()
    (storage / "qfftpserver-users.ini").write_text(
        "[alice]\r\nPass=secret\r\nDir0=%s/alice\r\nAttr0=RWDAMLSK\r\nDir1=%s/shared\r\nAttr1=R----LS-\r\n"
        % (root, root))
    # Deletions are final here, so the test leaves nothing in a Trash.
    (storage / "qfftpserver.ini").write_text("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n")
    return root, storage


def session(srv):
    return ftp_login(srv, "alice", "secret")


def test_commands_follow_the_rights(own_server, tree):
    root, storage = tree
    srv = own_server(storage=storage)
    f = session(srv)
    home = "%s/alice" % root
    cases = [
        ("PWD", '257 "%s" is current directory.' % home),
        ("CWD sub", '250 CWD command successful. "%s/sub" is current directory.' % home),
        ("CDUP", '250 CWD command successful. "%s" is current directory.' % home),
        ("XCWD %s/shared" % root, '250 CWD command successful. "%s/shared" is current directory.' % root),
        ("MKD x", "550 '%s/shared/x': can't create directory. No permission." % root),
        ("DELE s.txt", "550 request FAILED to delete. No permission."),
        ("CWD %s/other" % root, "550 CWD failed. No permission"),
        ("CWD %s/alice-public" % root, "550 CWD failed. No permission"),   # shares a prefix only
        ("CWD %s/alice/escape" % root, "550 CWD failed. No permission"),   # a link leading outside
        ("CWD %s/alice/../other" % root, "550 CWD failed. No permission"),
        ("CWD %s/alice/nope" % root, "550 CWD failed. '%s/alice/nope' : no such file or directory." % root),
        ("CWD %s//alice///sub/" % root, '250 CWD command successful. "%s/sub" is current directory.' % home),
        ("CWD ..", '250 CWD command successful. "%s" is current directory.' % home),
        ("SIZE a.txt", "213 6"),
        ("SIZE sub", "550 No such file or directory."),
        ("MKD new/deep", "257 '%s/new/deep': directory created." % home),
        ("RMD new/deep", "250 '%s/new/deep': directory removed." % home),
        ("RMD nope", "550 '%s/nope': no such directory." % home),
        ("RNTO z", "503 Bad sequence of commands."),
        ("RNFR a.txt", "350 File exists, ready for destination name."),
        ("RNTO A.txt", "250 File '%s/a.txt' renamed to '%s/A.txt'." % (home, home)),
        ("RNTO again", "503 Bad sequence of commands."),
        ("MDTM 20200102030405 A.txt", "253 Date/time changed"),
        ("MDTM A.txt", "213 20200102030405"),
        ("DELE A.txt", "250 request SUCCEED to delete file:'%s/A.txt'." % home),
        ("DELE A.txt", "550 '%s/A.txt': no such file or directory." % home),
        ("MKD", "501 Bad or missing parameters."),
    ]
    for line, reply in cases:
        assert ask(f, line) == reply, line
    f.quit()
    assert not (root / "alice" / "A.txt").exists()
    assert (root / "other").exists() and not (root / "shared" / "x").exists()


def test_relative_mode_shows_paths_below_the_home(own_server, tree):
    root, storage = tree
    (storage / "qfftpserver.ini").write_text("[FtpServer]\r\nShowRelativePath=1\r\nDelete_ToRecycleBin=0\r\n")
    srv = own_server(storage=storage)
    f = session(srv)
    assert ask(f, "PWD") == '257 "/" is current directory.'
    assert ask(f, "CWD /sub") == '250 CWD command successful. "/sub" is current directory.'
    assert ask(f, "CWD ../../..") == '250 CWD command successful. "/" is current directory.'  # never above home
    assert ask(f, "MKD /made") == "257 '/made': directory created."
    assert (root / "alice" / "made").is_dir()
    f.quit()


def test_rename_needs_the_rights_of_both_folders(own_server, tmp_path):
    """RNFR/RNTO across folders: a file target's folder must grant write and
    delete, a folder target's parent make; a folder outside the rights tells
    nothing of what lies in it."""
    root = tmp_path / "ftp"
    rights = {"full": "RWDAMLSK", "wonly": "RW---LS-", "donly": "R-D--LS-", "wd": "RWD--LS-",
              "mk": "----MLS-", "nomk": "RWD--LSK"}
    for name in list(rights) + ["none"]:
        (root / name).mkdir(parents=True)
    (root / "none" / "there.txt").write_text("x")
    os.symlink(root / "none", root / "full" / "escape")
    storage = tmp_path / "st"
    storage.mkdir()
    entries = "".join("Dir%d=%s/%s\r\nAttr%d=%s\r\n" % (i, root, name, i, attr)
                      for i, (name, attr) in enumerate(rights.items()))
    (storage / "qfftpserver-users.ini").write_text("[alice]\r\nPass=secret\r\n" + entries)
    srv = own_server(storage=storage)
    f = ftp_login(srv, "alice", "secret")
    nope = "550 Cannot RNFR. No permission."
    cases = [
        # (source, kind, target, renamed)
        ("full/a", "file", "wonly/a", False),     # no delete right at the target
        ("full/b", "file", "donly/b", False),     # no write right at the target
        ("full/c", "file", "none/c", False),
        ("full/d", "file", "wd/d", True),
        ("full/e", "file", "full/e2", True),      # within one folder
        ("wd/f", "file", "wd/f2", True),
        ("wd/g", "file", "full/g", True),
        ("full/h", "dir", "mk/h", True),
        ("full/i", "dir", "nomk/i", False),       # no make right at the target
        ("full/j", "dir", "none/j", False),
    ]
    for src, kind, dst, renamed in cases:
        s = root / src
        s.mkdir() if kind == "dir" else s.write_text(src)
        assert ask(f, "RNFR %s" % s) == "350 File exists, ready for destination name.", src
        reply = ask(f, "RNTO %s/%s" % (root, dst))
        assert reply.startswith("250 " if renamed else "550 "), (src, dst, reply)
        assert (root / dst).exists() == renamed and s.exists() != renamed, (src, dst)
    # A source without the delete right is refused at RNFR, in any folder.
    (root / "wonly" / "k").write_text("k")
    assert ask(f, "RNFR %s/wonly/k" % root) == nope
    # Through a link into an ungranted folder, existing and missing names answer alike.
    for name in ("there.txt", "missing.txt"):
        assert ask(f, "RNFR %s/full/escape/%s" % (root, name)) == nope, name
    assert ask(f, "RNFR %s/full/missing.txt" % root) == "550 '%s/full/missing.txt': no such file or directory." % root
    f.quit()
