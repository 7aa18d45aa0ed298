"""The program takes its configuration from its storage directory."""

import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from conftest import FtpClient, IO_TIMEOUT, _free_port as free_port, wait_for


def write_ini(path, text):
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("latin-1"))


def read_ini(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def greeting(server):
    c = FtpClient(server.host, server.port)
    try:
        return c.read_reply()
    finally:
        c.close()


def test_port_and_name_come_from_the_settings_file(own_server, tmp_path):
    storage = tmp_path / "st"
    storage.mkdir()
    port = free_port()
    write_ini(storage / "qfftpserver.ini", "[FtpServer]\nPort=%d\nServerName=  Test Server \n" % port)
    srv = own_server(storage=storage, port_param=False)
    assert srv.port == port
    assert greeting(srv) == "220 Test Server"


def test_port_switch_is_stored(own_server, tmp_path):
    storage = tmp_path / "st"
    srv = own_server(storage=storage)
    assert greeting(srv) == "220 Quillfort FTP Server"
    # Settings are written behind the loop: they land within a moment.
    wait_for(lambda: "Port=%d\r\n" % srv.port in read_ini(storage / "qfftpserver.ini"), "the stored port")


def test_override_file_moves_the_storage_directory(own_server, tmp_path):
    common = tmp_path / "common"
    over = tmp_path / "elsewhere"
    over.mkdir()
    folder = common / "Quillfort Software" / "Quillfort FTP Server"
    folder.mkdir(parents=True)
    (folder / "qfftpserver-storagepath.txt").write_text("Storage=%s\r\n" % over)
    env = {"QFFTPSERVER_COMMON_DATA_DIR": str(common), "XDG_DATA_HOME": str(tmp_path / "home")}
    srv = own_server(storage_arg=False, env_extra=env)
    assert greeting(srv).startswith("220 ")
    wait_for(lambda: "Port=%d" % srv.port in read_ini(over / "qfftpserver.ini"), "the stored port")
    assert not (tmp_path / "home" / "Quillfort Software" / "Quillfort FTP Server" / "qfftpserver.ini").exists()


def test_unwritable_storage_is_refused_with_the_failing_files(tmp_path):
    storage = tmp_path / "st"
    (storage / "qfftpserver-users.ini").mkdir(parents=True)  # a directory where a file must go
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(tmp_path))
    r = subprocess.run([os.environ["QF_SERVER_BIN"], "-p:%d" % free_port(), "--storagepath=%s" % storage],
                       env=env, capture_output=True, timeout=IO_TIMEOUT * 3)
    assert r.returncode != 0
    err = r.stderr.decode("latin-1")
    assert "Insufficent OS-RIGHTS" in err
    assert "%s/qfftpserver-users.ini (Is a directory)" % storage in err


def test_kill_during_settings_writes_leaves_a_loadable_file(own_server, tmp_path):
    writer = os.environ.get("QF_SETTINGS_WRITER_BIN")
    if not writer:
        pytest.skip("QF_SETTINGS_WRITER_BIN is not set")
    storage = tmp_path / "st"
    storage.mkdir()
    for delay in (0.0, 0.01, 0.05, 0.13, 0.3):
        p = subprocess.Popen([writer, str(storage)], stdout=subprocess.PIPE)
        assert p.stdout.readline() == b"ready\n"
        time.sleep(delay)  # where the kill lands does not matter: every moment must be safe
        p.send_signal(signal.SIGKILL)
        p.wait()
        text = read_ini(storage / "qfftpserver.ini")
        assert text.startswith("[FtpServer]\r\n") and text.endswith("\r\n\r\n"), text[-200:]
        assert "ServerName=Writer " in text
        assert text.count("file;49.bin") == 1
    # The server itself loads what was left and serves under the stored name.
    text = read_ini(storage / "qfftpserver.ini")
    name = [l for l in text.splitlines() if l.startswith("ServerName=")][0].split("=", 1)[1]
    text = re.sub(r"(?m)^Port=\d+", "Port=%d" % free_port(), text)  # a port that is surely free
    write_ini(storage / "qfftpserver.ini", text.replace("\r\n", "\n"))
    srv = own_server(storage=storage, port_param=False)
    assert greeting(srv) == "220 " + name


def test_unwritable_log_directory_turns_file_logging_off_once(own_server, tmp_path):
    storage = tmp_path / "st"
    storage.mkdir()
    (storage / "blocker").write_text("a file where the log directory must go")
    write_ini(storage / "qfftpserver.ini", "[LogFile]\nLogPath=%s/blocker/main.log\n" % storage)
    srv = own_server(storage=storage)
    c = FtpClient(srv.host, srv.port)
    try:
        assert c.read_reply() == "220 Quillfort FTP Server"
        assert c.cmd("NOOP") == "200 NOOP command successful."
    finally:
        c.close()
    assert "LoggingToFile=0\r\n" in read_ini(storage / "qfftpserver.ini")
    with open(srv.process.log_path, "rb") as f:
        out = f.read().decode("latin-1")
    assert out.count("Unable to write data to file-log.") == 1, out


def test_debug_switch_names_the_trace_file_in_both_logs(own_server, tmp_path):
    storage = tmp_path / "st"
    srv = own_server(storage=storage, args=["-debug"])
    traces = [n for n in os.listdir(storage) if n.startswith("qfftpserver-debug-")]
    assert len(traces) == 1, traces
    line = "INFO: Debug logging is being sent to filename:[%s]" % (storage / traces[0])
    for log in (pathlib.Path(srv.process.log_path), storage / "qfftpserver.log"):
        wait_for(lambda: line in log.read_bytes().decode("latin-1"), "the trace file's name in %s" % log)


def test_first_run_seeds_an_example_configuration_once(own_server, tmp_path):
    storage = tmp_path / "st"
    srv = own_server(storage=storage, args=["-seed-example"])
    wait_for_text = lambda: open(srv.process.log_path, "rb").read().decode("latin-1")
    deadline = time.monotonic() + IO_TIMEOUT
    while "shown only now" not in wait_for_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    m = re.search(r'user "ftpuser", password "([^"]+)"', wait_for_text())
    assert m, wait_for_text()
    password = m.group(1)
    import ftplib
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    assert f.login("ftpuser", password).startswith("230 ")
    f.quit()
    g = ftplib.FTP()
    g.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    assert g.login("anonymous", "guest@example.com").startswith("230 ")
    g.quit()
    users = read_ini(storage / "qfftpserver-users.ini")
    assert password not in users and "$pbkdf2-sha256$" in users
    # An existing configuration is never touched again.
    from conftest import stop_server
    assert stop_server(srv) == 0
    users = read_ini(storage / "qfftpserver-users.ini")  # with the statistics of the sessions above
    again = own_server(storage=storage, args=["-seed-example"])
    time.sleep(0.3)  # a second seeding would print at start; give it the chance to show
    assert "shown only now" not in open(again.process.log_path, "rb").read().decode("latin-1")
    assert read_ini(storage / "qfftpserver-users.ini") == users
