"""The command line as a user meets it: help and version, -status, what a
control switch prints, exit codes, and switches the program cannot take."""

import os
import re
import signal
import subprocess

import pytest

from conftest import FtpClient, IO_TIMEOUT, control, runtime_of, start_server, storage_of, wait_for

BIN = os.environ.get("QF_SERVER_BIN", "")
NOT_RUNNING = 3


def run(args, env):
    return subprocess.run([BIN, *args], env=env, capture_output=True, timeout=IO_TIMEOUT * 3)


def private_env(tmp_path):
    """Every place the program could write to points into tmp_path, none of it made yet."""
    return dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(tmp_path / "rt"), XDG_DATA_HOME=str(tmp_path / "home"),
                QFFTPSERVER_COMMON_DATA_DIR=str(tmp_path / "common"), HOME=str(tmp_path / "nohome"))


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["-exit", "--help"], ["--version"], ["--version", "-bogus"]])
def test_help_and_version_print_and_touch_nothing(tmp_path, args):
    r = run(args, private_env(tmp_path))
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    if "--version" in args:
        assert re.fullmatch(r"qfftpserver \(Quillfort FTP Server\) \d+\.\d+\.\d+\n", out)
    else:
        assert out.startswith("Usage: qfftpserver [SWITCH]...\n")
        for switch in ("-p:PORT", "--storagepath=DIR", "-status", "-offline[:now|:wait|:idle]", "--version"):
            assert "\n  %s " % switch in out
        home = tmp_path / "home" / "Quillfort Software" / "Quillfort FTP Server"
        assert "\nStorage directory: %s/\n" % home in out
        assert "\nRuntime directory: %s " % (tmp_path / "rt") in out
    assert os.listdir(tmp_path) == []  # no runtime directory, lock, socket or storage


def test_help_names_the_storage_switch_directory_and_leaves_a_running_instance_alone(own_server, tmp_path):
    srv = own_server()
    wanted = tmp_path / "elsewhere"
    r = control(srv, "--help", "-exit", "--storagepath=%s" % wanted)
    assert r.returncode == 0
    assert "\nStorage directory: %s/\n" % wanted in r.stdout.decode()
    assert not wanted.exists()
    # The next request's connection is the first the instance sees.
    assert control(srv, "-status").returncode == 0
    log = os.path.join(storage_of(srv), "qfftpserver.log")
    wait_for(lambda: "REMOTE CONTROL: Connected" in open(log, encoding="latin-1").read(), "the -status request")
    text = open(log, encoding="latin-1").read()
    assert text.count("REMOTE CONTROL: Connected") == 1
    assert "SERVER-STATUS" not in text and "SERVER-PERFORM" not in text
    assert srv.process.poll() is None


def status_fields(out):
    lines = out.decode().splitlines()
    assert lines[0].startswith("Quillfort FTP Server ")
    return dict(re.match(r"([a-z ]+):\s+(.*)$", l).groups() for l in lines[1:])


def test_status_shows_state_listener_and_sessions(own_server):
    srv = own_server()
    clients = [FtpClient(srv.host, srv.port) for _ in range(2)]
    for c in clients:
        c.read_reply()  # the session is counted before its greeting goes out
    try:
        r = control(srv, "-close", "-status")
        assert r.returncode == 0 and r.stderr == b""
        closed, _, block = r.stdout.partition(b"\n")
        assert closed == b"online, closed"
        fields = status_fields(block)
        assert fields["state"] == "online, closed"
        assert fields["listening"] == "0.0.0.0:%d" % srv.port
        assert fields["sessions"] == "2 online"
        assert re.fullmatch(r"\d+d \d\d:\d\d:\d\d", fields["uptime"])
        assert (fields["bytes up"], fields["bytes down"]) == ("0", "0")
        assert fields["storage"] == storage_of(srv) + "/"
    finally:
        for c in clients:
            c.close()


def test_stat_answers_whether_it_could_write_the_page(own_server):
    srv = own_server()
    model = os.path.join(storage_of(srv), "stat.mdl")
    r = control(srv, "-stat")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == "qfftpserver: -stat: no statistics model %s to make the page from\n" % model
    with open(model, "w") as f:
        f.write("hits\n")
    r = control(srv, "-stat")
    page = os.path.join(storage_of(srv), "stat.top")
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, "statistics page written to %s\n" % page, b"")
    assert open(page).read() == "hits\n"


def test_a_failing_switch_stops_the_ones_after_it(own_server):
    srv = own_server()
    r = control(srv, "-stat", "-exit")  # sent in that order: the instance must survive
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(b"qfftpserver: -stat: ")
    assert control(srv, "-status").returncode == 0


@pytest.mark.parametrize("switches", [["-status"], ["-reload"], ["-exit"], ["-offline:wait"], ["-close", "-open"]])
def test_switches_without_a_running_instance_say_so(tmp_path, switches):
    r = run(switches + ["--storagepath=%s" % (tmp_path / "st")],
            dict(os.environ, QFFTPSERVER_RUNTIME_DIR=str(tmp_path / "rt")))
    assert (r.returncode, r.stdout, r.stderr) == (NOT_RUNNING, b"", b"qfftpserver: no running instance\n")


def test_an_instance_killed_outright_counts_as_not_running(tmp_path):
    srv = start_server(tmp_path)  # not own_server: that one expects a clean exit
    srv.process.send_signal(signal.SIGKILL)
    srv.process.wait(IO_TIMEOUT)
    assert os.path.exists(os.path.join(runtime_of(srv), "QFFTPSERVER-PIPE"))  # left behind
    r = control(srv, "-status")
    assert (r.returncode, r.stderr) == (NOT_RUNNING, b"qfftpserver: no running instance\n")


@pytest.mark.parametrize("arg, error", [
    ("-p:21x", '"-p:21x": the port must be a number from 1 to 65535'),
    ("--port=21", 'unknown switch "--port=21"'),
    ("-offline:later", 'unknown answer in "-offline:later" (use now, wait or idle)'),
])
def test_a_switch_it_cannot_take_is_named_and_nothing_starts(tmp_path, arg, error):
    r = run(["--storagepath=%s" % (tmp_path / "st"), arg], private_env(tmp_path))
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.decode() == "qfftpserver: %s (qfftpserver --help lists the switches)\n" % error
    assert not (tmp_path / "st").exists() and not (tmp_path / "rt").exists()
