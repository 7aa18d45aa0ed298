"""Server variables as the running server expands them: the message files a
session is sent."""

import pytest

from conftest import connect


def write_ini(path, sections):
    text = ""
    for name, keys in sections.items():
        text += "[%s]\r\n" % name + "".join("%s=%s\r\n" % kv for kv in keys.items())
    path.write_bytes(text.encode("latin-1"))


def storage(root, users, settings=None):
    st = root / "st"
    st.mkdir()
    write_ini(st / "qfftpserver-users.ini", users)
    write_ini(st / "qfftpserver.ini", settings or {"FtpServer": {}})
    return st


@pytest.mark.parametrize("account, server, relative", [
    ({"RelativePath": 1}, {}, True),
    ({}, {"ShowRelativePath": 1}, True),
    ({}, {}, False),
], ids=["account-relative", "server-relative", "physical"])
def test_message_files_show_the_folders_as_the_client_sees_them(own_server, tmp_path, account, server, relative):
    home = tmp_path / "ftp" / "ann"
    (home / "sub").mkdir(parents=True)
    (home / "motd.txt").write_text("Home %UHOME, here %UCURRENTDIR\r\n")
    (home / "sub" / ".message").write_text("Now %UCURRENTDIR below %uhome\r\n")
    ann = {"Pass": "secret", "Dir0": home, "Attr0": "RWDAMLSK", "ShowLoginMsg": 1, "LoginMsgFile": "motd.txt",
           "ShowChangeDirMsg": 1, "ChgDirMsgFile": ".message"}
    ann.update(account)
    srv = own_server(storage=storage(tmp_path, {"ann": ann}, {"FtpServer": server}))
    shown_home, shown_sub = ("/", "/sub") if relative else (str(home), str(home / "sub"))
    c = connect(srv)
    try:
        assert c.cmd("USER ann") == "331 Password required for ann."
        assert c.cmd("PASS secret") == "230-Home %s, here %s\n230 User ann logged in." % (shown_home, shown_home)
        assert c.cmd("CWD sub") == ('250-Now %s below %s\n250 CWD command successful. "%s" is current directory.'
                                    % (shown_sub, shown_home, shown_sub))
    finally:
        c.close()
