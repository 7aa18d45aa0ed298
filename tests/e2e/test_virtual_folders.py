"""Virtual folders: symbolic links to folders and links-file entries shown and
reached as folders, never beyond the rights of the account."""

import ftplib
import io
import os

import pytest

from conftest import ask, ftp_login, server_log, stop_server


@pytest.fixture
def tree(tmp_path):
    """ann owns her home; shared/docs is granted read-only, extra read-write;
    secret is granted nothing and is reachable only through planted links."""
    root = tmp_path / "ftp"
    home = root / "ann"
    (home / "sub").mkdir(parents=True)
    (home / "a.txt").write_text("a\n")
    (root / "shared" / "docs").mkdir(parents=True)
    (root / "shared" / "docs" / "readme.txt").write_text("read me\n")
    (root / "extra").mkdir()
    (root / "extra" / "e.txt").write_text("extra\n")
    (root / "secret").mkdir()
    (root / "secret" / "key.txt").write_text("top secret\n")
    (root / "top.txt").write_text("beside secret\n")
    os.symlink(root / "shared" / "docs", home / "docs")
    os.symlink(root / "secret", home / "hidden")
    os.symlink(root / "secret" / "key.txt", home / "pw")
    storage = tmp_path / "st"
    storage.mkdir()
    links = storage / "links.txt"
    links.write_text("extra | %s/extra\r\nnope|%s/secret\r\nmissing|%s/gone\r\n\r\nno bar here\r\n"
                     % (root, root, root))
    (storage / "qfftpserver.ini").write_text("[FtpServer]\r\nDelete_ToRecycleBin=0\r\n")

    def start(own_server, **keys):
        account = {"Pass": "secret", "Dir0": home, "Attr0": "RWDAMLSK",
                   "Dir1": root / "shared" / "docs", "Attr1": "R----LS-",
                   "Dir2": root / "extra", "Attr2": "RWD--LS-",
                   "AddLinks": 1, "AddLinkFromFile": 1, "LinksFile": links, "AddHomeLink": 1}
        account.update(keys)
        (storage / "qfftpserver-users.ini").write_text(
            "[ann]\r\n" + "".join("%s=%s\r\n" % kv for kv in account.items()))
        return own_server(storage=storage)

    return root, home, start


def session(srv):
    return ftp_login(srv, "ann", "secret")


def listing(f, arg=""):
    lines = []
    f.retrlines(("LIST " + arg).strip(), lines.append)
    shown = {l.split(None, 8)[8]: l[0] for l in lines}  # name (with " -> target") -> type letter
    assert len(shown) == len(lines), lines  # a link shows once, as a virtual folder or as itself
    return shown


def names(f, arg=""):
    return set(f.nlst(*([arg] if arg else [])))


def fetch(f, name):
    got = io.BytesIO()
    try:
        f.retrbinary("RETR " + name, got.write)
    except ftplib.Error as e:
        return str(e)
    return got.getvalue().decode()


def cwd_ok(path):
    return '250 CWD command successful. "%s" is current directory.' % path


def test_granted_links_are_folders_that_can_be_entered_and_read(own_server, tree):
    root, home, start = tree
    f = session(start(own_server))
    # Folder links, links-file entries and the way home are folders of the home;
    # nothing whose target is not granted shows, under any form.
    assert listing(f) == {"docs": "d", "extra": "d", "Home": "l", "sub": "d", "a.txt": "-"}
    assert names(f) == {"docs", "extra", "Home", "sub", "a.txt"}
    assert listing(f, "sub") == {"Home": "l"}
    for line, reply in [
        ("CWD docs", cwd_ok("%s/docs" % home)),
        ("CWD ..", cwd_ok(home)),
        ("CWD extra", cwd_ok("%s/extra" % home)),     # shown below its link, not where it lies
        ("PWD", '257 "%s/extra" is current directory.' % home),
        ("CWD ..", cwd_ok(home)),
        ("CWD %s/extra" % home, cwd_ok("%s/extra" % home)),
        ("CWD %s/sub/Home" % home, cwd_ok(home)),
        ("CWD sub", cwd_ok("%s/sub" % home)),
        ("CWD Home", cwd_ok(home)),
        ("CWD docs", cwd_ok("%s/docs" % home)),
    ]:
        assert ask(f, line) == reply, line
    assert names(f) == {"readme.txt", "Home"}
    assert fetch(f, "readme.txt") == "read me\n"
    assert ask(f, "CWD ..") == cwd_ok(home)
    assert fetch(f, "extra/e.txt") == "extra\n"
    assert fetch(f, "docs/readme.txt") == "read me\n"
    assert ask(f, "SIZE extra/e.txt") == "213 6"
    assert names(f, "extra") == {"e.txt", "Home"}
    assert f.storbinary("STOR extra/up.txt", io.BytesIO(b"up")) == "226 File received ok."
    assert (root / "extra" / "up.txt").read_bytes() == b"up"
    f.quit()


def test_links_not_granted_reach_nothing_under_any_spelling(own_server, tree):
    root, home, start = tree
    srv = start(own_server)
    f = session(srv)
    refused = "550 CWD failed. No permission"
    for line, reply in [
        ("CWD hidden", refused),
        ("CWD hidden/", refused),
        ("CWD %s/hidden" % home, refused),
        ("CWD %s/secret" % root, refused),
        ("CWD nope", refused),
        ("CWD missing", "550 CWD failed. 'missing' : no such file or directory."),
        ("CWD hidden/..", cwd_ok(home)),      # ".." as the client sees it, never the target's parent
        ("CWD hidden/../../secret", refused),
        ("SIZE hidden/../../top.txt", "550 No such file or directory."),
        ("SIZE hidden/key.txt", "550 No such file or directory."),
        ("SIZE pw", "550 No such file or directory."),
        ("MDTM %s/secret/key.txt" % root, "550 '%s/secret/key.txt' : no such file or directory." % root),
        ("MKD hidden/x", "550 'hidden/x': can't create directory. No permission."),  # the link's target is not granted
        ("DELE pw", "550 request FAILED to delete. No permission."),
    ]:
        assert ask(f, line) == reply, line
    for name in ["hidden/key.txt", "pw", "%s/hidden/key.txt" % home, "%s/secret/key.txt" % root,
                 "nope/key.txt", "Home/hidden/key.txt"]:
        assert fetch(f, name) == "550 Cannot RETR. No permission.", name
    for arg in ["hidden", "%s/secret" % root, "nope", "pw"]:
        assert listing(f, arg) == {}, arg
    assert "hidden" not in names(f) and "nope" not in names(f) and "pw" not in names(f)
    f.quit()
    assert (root / "secret" / "key.txt").read_text() == "top secret\n"
    assert not (root / "secret" / "x").exists()
    stop_server(srv)
    log = server_log(srv)
    assert ("ACCESS-RIGHTS for VFS: A VFS-Entry was found, but no ACCESS-RIGHT was defined for the FTP-USER. "
            "Link-Name:[nope] Link-Path:[%s/secret/] FTP-USER:[ann]" % os.path.realpath(root)) in log
    assert ("VFS: No access-rights have been defined for VFS-Name:[missing] with VFS-Path:[%s/gone] "
            "under Account-Name:[ann] with the VFS-LinkFile:[%s]" % (root, root.parent / "st" / "links.txt")) in log


def test_virtual_folders_are_neither_removed_nor_renamed(own_server, tree):
    root, home, start = tree
    f = session(start(own_server))
    for line, reply in [
        ("RMD docs", "550 'docs': can't remove directory. No permission."),
        ("RMD extra", "550 'extra': can't remove directory. No permission."),
        ("RMD Home", "550 'Home': can't remove directory. No permission."),
        ("RNFR docs", "550 Cannot RNFR. No permission."),
        ("RNFR extra/", "550 Cannot RNFR. No permission."),
        ("RNFR a.txt", "350 File exists, ready for destination name."),
        ("RNTO extra", "550 File '%s/a.txt' can't be renamed." % home),
        ("MKD sub/extra", "257 '%s/sub/extra': directory created." % home),   # a real folder of that name
        ("RMD sub/extra", "250 '%s/sub/extra': directory removed." % home),
    ]:
        assert ask(f, line) == reply, line
    f.quit()
    assert os.path.islink(home / "docs") and (root / "extra" / "e.txt").exists() and (home / "a.txt").exists()


def test_uploads_never_follow_a_planted_link_outside_the_rights(own_server, tree):
    root, home, start = tree
    os.symlink(root / "secret" / "new.txt", home / "dangling")
    f = session(start(own_server))
    for name in ["pw", "dangling", "hidden/key.txt", "docs/new.txt"]:
        with pytest.raises(ftplib.error_perm):
            f.storbinary("STOR " + name, io.BytesIO(b"overwritten"))
        with pytest.raises(ftplib.error_perm):
            f.storbinary("APPE " + name, io.BytesIO(b"appended"))
    f.quit()
    assert (root / "secret" / "key.txt").read_text() == "top secret\n"
    assert not (root / "secret" / "new.txt").exists() and not (root / "shared" / "docs" / "new.txt").exists()


def test_links_shown_as_links_in_every_folder(own_server, tree):
    root, home, start = tree
    real = os.path.realpath(root)
    f = session(start(own_server, TreatLinksAs=1))
    links = {"docs -> %s/shared/docs/" % real: "l", "extra -> %s/extra/" % real: "l", "Home": "l"}
    assert listing(f) == dict(links, sub="d", **{"a.txt": "-"})
    assert listing(f, "sub") == links
    for line, reply in [
        ("CWD sub", cwd_ok("%s/sub" % home)),
        ("CWD docs", cwd_ok("%s/shared/docs" % real)),   # a link leads to where it points
        ("CWD Home", cwd_ok(home)),
        ("CWD hidden", "550 CWD failed. No permission"),
        ("CWD sub/hidden", "550 CWD failed. 'sub/hidden' : no such file or directory."),  # never a link
    ]:
        assert ask(f, line) == reply, line
    f.quit()


def test_relative_paths_show_virtual_folders_below_the_home(own_server, tree):
    root, home, start = tree
    f = session(start(own_server, RelativePath=1))
    for line, reply in [
        ("CWD extra", cwd_ok("/extra")),
        ("CWD ..", cwd_ok("/")),
        ("CWD /extra/../docs", cwd_ok("/docs")),
        ("CWD /sub", cwd_ok("/sub")),
        ("CWD Home", cwd_ok("/")),
        ("CWD /hidden", "550 CWD failed. No permission"),
        ("CWD ../../..", cwd_ok("/")),
    ]:
        assert ask(f, line) == reply, line
    assert fetch(f, "/extra/e.txt") == "extra\n"
    f.quit()
