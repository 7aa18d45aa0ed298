"""Run modes, control switches, instance arbitration and shutdown."""

import ftplib
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import (FtpClient, IO_TIMEOUT, _free_port, control, runtime_of, server_log, start_server,
                      stop_server, storage_of, wait_for)

BIN = os.environ.get("QF_SERVER_BIN", "")


def main_log(srv):
    path = os.path.join(storage_of(srv), "qfftpserver.log")
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def greeting(port):
    c = FtpClient("127.0.0.1", port)
    try:
        return c.read_reply()
    finally:
        c.close()


def exited(srv, timeout=IO_TIMEOUT):
    try:
        return srv.process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


@pytest.mark.parametrize("switch, logged, answer", [
    ("-reload", "External Command: 'reload' processed.", "reloading the account files; the new counts go to the log\n"),
    ("-stoplogging", "External Command: 'stop logging' processed.", "file logging is off\n"),
    ("-kickall", "External Command: 'kickall' processed.", "0 session(s) disconnected\n"),
])
def test_perform_switches_reach_the_instance_and_print_its_answer(own_server, switch, logged, answer):
    srv = own_server()
    r = control(srv, switch)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, answer, b"")
    wait_for(lambda: logged in server_log(srv), logged)
    assert greeting(srv.port).startswith("220 ")


def test_stat_switch_renders_the_model_with_the_server_variables(own_server):
    srv = own_server()
    model, top = (os.path.join(storage_of(srv), name) for name in ("stat.mdl", "stat.top"))
    stat_done = "External Command: 'stat' processed."

    def request_stat(times, rc):
        assert control(srv, "-stat").returncode == rc
        wait_for(lambda: server_log(srv).count(stat_done) == times, "stat request %d" % times)

    request_stat(1, 1)
    assert not os.path.exists(top)  # no model, nothing rendered
    with open(model, "wb") as f:
        f.write(b"%SERVERVERSION up %serverTimeUp\r\nby %UNAME\n100%\r\n")
    request_stat(2, 0)
    with open(top, "rb") as f:
        rendered = f.read().decode("latin-1")
    assert re.fullmatch(r"Quillfort FTP Server v\S+ up \d\ddays \d\d:\d\d:\d\d\r\nby UNKNOWN\r\n100%\r\n",
                        rendered), rendered


def test_close_and_open_switch_logins(own_server):
    srv = own_server()
    r = control(srv, "-close")
    assert (r.returncode, r.stdout) == (0, b"online, closed\n")
    wait_for(lambda: "Quillfort FTP Server is PAUSED." in server_log(srv), "closed")
    assert greeting(srv.port) == ("421 FTP-Server is closed, no more connections are allowed. "
                                  "Please try again later.")
    r = control(srv, "/OPEN")
    assert (r.returncode, r.stdout) == (0, b"online, open\n")
    wait_for(lambda: "is RUNNING and ready for new connections." in server_log(srv), "open")
    assert greeting(srv.port) == "220 Quillfort FTP Server"


def test_kickall_disconnects_everyone(own_server):
    srv = own_server()
    c = FtpClient(srv.host, srv.port)
    c.read_reply()
    r = control(srv, "-kickall")
    assert (r.returncode, r.stdout) == (0, b"1 session(s) disconnected\n")
    assert c.wait_closed()
    assert greeting(srv.port).startswith("220 ")


def test_offline_goes_out_after_close_as_it_ends_the_instance(own_server):
    srv = own_server()
    r = control(srv, "-offline", "-close")
    assert (r.returncode, r.stdout) == (0, b"online, closed\noffline, closed; shutting down\n")
    assert exited(srv) == 0  # going offline is a program shutdown
    log = main_log(srv)
    first = log.find("SERVER-STATUS-SET ACTIVE-CLOSED")
    second = log.find("SERVER-STATUS-SET INACTIVE-CLOSED")
    assert 0 <= first < second, log


def test_offline_waiting_for_transfers_lets_a_download_finish(own_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data = os.urandom(32 * 1024 * 1024)  # far more than the socket buffers hold
    (home / "big.bin").write_bytes(data)
    st = tmp_path / "st"
    st.mkdir()
    (st / "qfftpserver-users.ini").write_text("[alice]\r\nPass=secret\r\nDir0=%s\r\nAttr0=R----LS-\r\n" % home)
    srv = own_server(storage=st)
    idle = FtpClient(srv.host, srv.port)
    idle.read_reply()
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("alice", "secret")
    f.voidcmd("TYPE I")
    conn = f.transfercmd("RETR big.bin")  # unread, so the transfer is still running below

    for wrong in ("-offline:later", "-offline:"):
        bad = control(srv, wrong)
        assert bad.returncode == 2 and wrong.encode() in bad.stderr
    r = control(srv, "-offline:wait")
    assert (r.returncode, r.stdout) == (0, b"online, closed; shutting down once the running transfers end\n")
    assert idle.read_reply() == "214 Quillfort FTP Server is shutting down, you have been disconnected. Bye."
    assert idle.wait_closed()

    got = bytearray()
    while chunk := conn.recv(1 << 20):
        got += chunk
    conn.close()
    assert got == data
    assert f.voidresp() == "226 Transfer ok"
    assert f.sock.recv(100) == b""  # closed once its transfer ended
    assert exited(srv) == 0
    assert "Not just yet: Wait for all data-transfers" in (st / "qfftpserver.log").read_text("latin-1")


def test_exit_switch_ends_the_instance(own_server):
    srv = own_server()
    c = FtpClient(srv.host, srv.port)
    c.read_reply()
    r = control(srv, "-exit")
    assert (r.returncode, r.stdout) == (0, b"1 session(s) disconnected; shutting down\n")
    assert c.read_reply() == "421 Quillfort FTP Server is shutting down, you have been disconnected. Bye"
    assert exited(srv) == 0


def test_restart_switch_relaunches_with_the_same_parameters(own_server):
    srv = own_server()
    assert control(srv, "-restart").returncode == 0
    assert exited(srv) == 0
    wait_for(lambda: _accepts(srv.port), "the relaunched instance")
    assert greeting(srv.port).startswith("220 ")
    assert control(srv, "-exit").returncode == 0
    wait_for(lambda: not _accepts(srv.port), "the relaunched instance to end")


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_tells_clients_logs_its_name_and_exits(own_server, sig):
    srv = own_server()
    clients = []
    for _ in range(3):
        c = FtpClient(srv.host, srv.port)
        c.read_reply()
        clients.append(c)
    started = time.monotonic()
    srv.process.send_signal(sig)
    for c in clients:
        assert c.read_reply() == "421 Quillfort FTP Server is shutting down, you have been disconnected. Bye"
        assert c.wait_closed()
    assert exited(srv, timeout=IO_TIMEOUT) == 0
    assert time.monotonic() - started < IO_TIMEOUT  # a hang guard
    assert "SERVER-INFO: %s received (session end). Shutting down..." % sig.name in main_log(srv)


def test_port_in_use_leaves_the_server_inactive_but_running(own_server, tmp_path):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        storage = tmp_path / "st"
        storage.mkdir()
        (storage / "qfftpserver.ini").write_bytes(b"[FtpServer]\r\nPort=%d\r\n" % port)
        env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(tmp_path / "rt"))
        log_path = tmp_path / "out.log"
        with open(log_path, "wb") as log:
            p = subprocess.Popen([BIN, "--storagepath=%s" % storage], env=env, stdout=log,
                                 stderr=subprocess.STDOUT)
        try:
            text = "Unable to start a listener on tcp/ip port %d as another process" % port
            wait_for(lambda: text in log_path.read_text(errors="replace"), "the listener error")
            assert p.poll() is None
            r = subprocess.run([BIN, "-exit"], env=env, capture_output=True, timeout=IO_TIMEOUT * 3)
            assert r.returncode == 0
            assert p.wait(IO_TIMEOUT) == 0
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    finally:
        blocker.close()


def test_second_desktop_instance_says_so_and_brings_the_first_to_front(own_server, tmp_path):
    srv = own_server()
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime_of(srv))
    r = subprocess.run([BIN, "-p:%d" % _free_port(), "--storagepath=%s" % (tmp_path / "second")],
                       env=env, capture_output=True, timeout=IO_TIMEOUT * 3)
    assert r.returncode == 1
    assert r.stderr.decode() == ("qfftpserver: Quillfort FTP Server is already running (runtime directory %s); "
                                 "-status shows it, -exit ends it\n" % runtime_of(srv))
    wait_for(lambda: "asked to come to the front" in server_log(srv), "bring to front")


def service_storage(path):
    path.mkdir(parents=True, exist_ok=True)
    for name in ("qfftpserver-ui.ini", "qfftpserver-users.ini"):
        (path / name).write_bytes(b"")
    (path / "qfftpserver.ini").write_bytes(b"[FtpServer]\r\n")
    return path


def test_service_start_while_a_desktop_runs_ends(own_server, tmp_path):
    srv = own_server()
    storage = service_storage(tmp_path / "svc")
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=runtime_of(srv))
    r = subprocess.run([BIN, "-service", "-p:%d" % _free_port(), "--storagepath=%s" % storage],
                       env=env, capture_output=True, timeout=IO_TIMEOUT * 3)
    assert r.returncode == 0
    wait_for(lambda: "asked to come to the front" in server_log(srv), "bring to front")


FAKE_HELPER = """#!/bin/sh
# Stands in for the elevated helper: answers yes and starts the service instance.
for a in "$@"; do
  case "$a" in --output-file=*) out="${a#--output-file=}";; esac
done
echo "$@" >> "$QF_TEST_HELPER_LOG"
setsid "$QF_TEST_BIN" -service -p:$QF_TEST_SERVICE_PORT --storagepath="$QF_TEST_SERVICE_STORAGE" \\
    > "$QF_TEST_SERVICE_OUT" 2>&1 < /dev/null &
echo $! > "$QF_TEST_SERVICE_PID"
printf '[0]OK\\r\\n' > "$out"
exit 0
"""


def test_desktop_takes_over_from_the_service_and_hands_it_back(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    binary = bindir / "qfftpserver"
    shutil.copy(BIN, binary)
    helper = bindir / "qfftpserver-uacadmin"
    helper.write_text(FAKE_HELPER)
    helper.chmod(0o755)
    runtime = tmp_path / "rt"
    svc_storage = service_storage(tmp_path / "svc")
    svc_port, desk_port = _free_port(), _free_port()
    env = dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(runtime),
               QF_TEST_BIN=str(binary), QF_TEST_SERVICE_PORT=str(svc_port),
               QF_TEST_SERVICE_STORAGE=str(svc_storage), QF_TEST_SERVICE_OUT=str(tmp_path / "svc2.out"),
               QF_TEST_SERVICE_PID=str(tmp_path / "svc2.pid"), QF_TEST_HELPER_LOG=str(tmp_path / "helper.log"))
    service = subprocess.Popen([str(binary), "-service", "-p:%d" % svc_port, "--storagepath=%s" % svc_storage],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop = None
    try:
        wait_for(lambda: _accepts(svc_port), "the service")
        desktop = subprocess.Popen([str(binary), "-p:%d" % desk_port, "--storagepath=%s" % (tmp_path / "desk")],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert service.wait(IO_TIMEOUT * 2) == 0  # the service hands the engine over
        wait_for(lambda: _accepts(desk_port), "the desktop instance")
        desktop.send_signal(signal.SIGTERM)
        assert desktop.wait(IO_TIMEOUT * 3) == 0
        # The desktop asked the helper to start the service and waited for it.
        assert "--service-command=start" in (tmp_path / "helper.log").read_text()
        wait_for(lambda: _accepts(svc_port), "the restarted service")
    finally:
        for p in (service, desktop):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        pid_file = tmp_path / "svc2.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
            wait_for(lambda: not _accepts(svc_port), "the restarted service to end")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another account")
def test_other_accounts_cannot_control_the_instance(own_server, shared_tmp):
    # The other account runs its own copy from, and reaches the socket in, a folder
    # it can enter: the checkout and the test folders may be private to root.
    binary = os.path.join(shared_tmp, "qfftpserver")
    shutil.copy(BIN, binary)
    os.chmod(binary, 0o755)
    runtime = os.path.join(shared_tmp, "rt")
    srv = own_server(env_extra={"QFFTPSERVER_RUNTIME_DIR": runtime})
    os.chmod(runtime, 0o755)  # let the other account reach the socket; the server itself must refuse it
    os.chmod(os.path.join(runtime, "QFFTPSERVER-PIPE"), 0o666)
    r = control(srv, "-exit", runtime=runtime, user=65534, binary=binary, cwd=shared_tmp)
    assert r.returncode == 1, r.stderr
    assert b"refused this connection" in r.stderr
    wait_for(lambda: "REMOTE CONTROL: Refused connection from uid:[65534]" in main_log(srv), "the refusal")
    assert srv.process.poll() is None
    assert "External Command: 'exit' processed." not in main_log(srv)
    assert greeting(srv.port).startswith("220 ")


USERS = "[alice]\r\nPass=secret\r\nDir0=%(root)s/alice\r\nAttr0=RWDAMLSK\r\n\r\n" \
        "[bob]\r\nPass=pw\r\nGroup=crew\r\nDir0=%(root)s/bob\r\nAttr0=R----LS-\r\n\r\n"


def test_reload_by_switch_and_sighup_reads_the_account_files_again(own_server, tmp_path):
    storage = tmp_path / "st"
    storage.mkdir()
    root = tmp_path / "ftp"
    (storage / "qfftpserver-users.ini").write_text(USERS % {"root": root})
    (storage / "qfftpserver-groups.ini").write_text("[crew]\r\nDir0=%s/crew\r\n" % root)
    srv = own_server(storage=storage)
    wait_for(lambda: "INFO: User Accounts:2" in server_log(srv), "the first load")
    assert "INFO: Group Accounts:1" in server_log(srv)

    with open(storage / "qfftpserver-users.ini", "a") as f:
        f.write("[carol]\r\nPass=x\r\nDir0=%s/carol\r\n" % root)
    assert control(srv, "-reload").returncode == 0
    wait_for(lambda: "INFO: User Accounts:3" in server_log(srv), "the reload by switch")
    assert any(n.startswith("qfftpserver-users.ini.") and n.endswith(".bak") for n in os.listdir(storage))

    with open(storage / "qfftpserver-groups.ini", "a") as f:
        f.write("[crew2]\r\nDir0=%s/crew2\r\n" % root)
    srv.process.send_signal(signal.SIGHUP)
    wait_for(lambda: "INFO: Group Accounts:2" in server_log(srv), "the reload by SIGHUP")
    assert greeting(srv.port).startswith("220 ")
