"""The elevated helper qfftpserver-uacadmin, run as the server runs it: arguments
checked before anything is touched, the answer file, the autostart entry, the
service unit in a folder of the test's own, and (where systemd runs) the real
service."""

import os
import pathlib
import pwd
import subprocess

import pytest

IS_ROOT = os.geteuid() == 0
SYSTEMD = pathlib.Path("/proc/1/comm").read_text().strip() == "systemd"


def helper_path():
    binary = os.environ.get("QF_SERVER_BIN")
    if not binary:
        pytest.fail("QF_SERVER_BIN is not set (path to the qfftpserver binary)")
    return pathlib.Path(binary).resolve().parent / "qfftpserver-uacadmin"


def server_path():
    return helper_path().parent / "qfftpserver"


def run(args, env=None, unit_dir=None):
    """The helper with a clean environment: never the machine's unit folder
    unless unit_dir is False, never an elevation the test did not make."""
    base = {k: v for k, v in os.environ.items() if k not in ("PKEXEC_UID", "SUDO_UID", "SUDO_USER", "SUDO_GID")}
    if unit_dir is not False:
        base["QFFTPSERVER_UNIT_DIR"] = str(unit_dir)
    base.update(env or {})
    return subprocess.run([str(helper_path()), *args], env=base, capture_output=True, text=True, timeout=60)


def answer(path):
    return pathlib.Path(path).read_text()


# (arguments, exit code, whether root is asked for before the code can show)
BAD = [
    (["--service-command=is-installed"], 12, False),
    (["--service-command=is-installed", "--output-file=answer"], 13, False),
    (["--service-command=is-installed", "--bogus", "{out}"], 13, False),
    (["--service-command=is-installed", "--service-pass=s3cret", "{out}"], 13, False),
    (["--windows-firewall", "--add-rule=control-port", "--port=0", "{out}"], 15, False),
    (["--windows-firewall", "--add-rule=control-port", "--port=65536", "{out}"], 15, False),
    (["--windows-firewall", "--add-rule=control-port", "--port=12x", "{out}"], 15, False),
    (["--windows-firewall", "--add-rule=data-ports", "--port-start=30100", "--port-end=30000", "{out}"], 15, False),
    (["--windows-firewall", "--add-rule=data-ports", "--port-start=30000", "{out}"], 16, False),
    (["--windows-firewall", "--add-rule=program", "--executable-path=qfftpserver", "{out}"], 17, False),
    (["--windows-firewall", "--add-rule=program", "--executable-path=/nonexistent/qf", "{out}"], 17, True),
    (["--service-install", "--service-logon-type=osuser", "{out}"], 12, False),
    (["--service-install", "--service-logon-type=osuser", "--service-user=no-such-account-qf", "{out}"], 13, True),
    (["--service-command=start", "{out}"], 14, True),
    (["--gdi-new-value=2048", "{out}"], 14, False),
    (["--gdi-new-value=0", "{out}"], 18, False),
]


@pytest.mark.parametrize("args, code, root", BAD, ids=[" ".join(a[:2]) for a, _, _ in BAD])
def test_bad_requests_fail_without_an_answer(tmp_path, args, code, root):
    out = tmp_path / "answer"
    r = run([a.replace("{out}", "--output-file=%s" % out) for a in args], unit_dir=tmp_path / "units")
    assert r.returncode == (code if IS_ROOT or not root else 11), r.stderr
    assert r.stderr.startswith("qfftpserver-uacadmin: ")
    assert "s3cret" not in r.stderr
    assert sorted(os.listdir(tmp_path)) == []  # no answer, no temporary file, no unit


def test_start_at_login_writes_and_removes_the_entry(tmp_path):
    out = tmp_path / "answer"
    home, config = tmp_path / "home", tmp_path / "config"
    home.mkdir()
    for env, entry in [({"HOME": str(home), "XDG_CONFIG_HOME": str(config)}, config / "autostart/qfftpserver.desktop"),
                       ({"HOME": str(home), "XDG_CONFIG_HOME": ""}, home / ".config/autostart/qfftpserver.desktop")]:
        r = run(["--gui-start-at-login=ON", "--output-file=%s" % out], env=env, unit_dir=tmp_path)
        assert r.returncode == 0, r.stderr
        assert answer(out) == "[0]Start at login is on: %s\n" % entry
        text = entry.read_text()
        assert "Exec=%s\n" % server_path() in text
        assert text.startswith("[Desktop Entry]\nType=Application\n")
        assert oct(entry.stat().st_mode & 0o777) == "0o644"

        for said in ("Start at login is off: %s removed" % entry, "Start at login was off already"):
            r = run(["--gui-start-at-login=OFF", "--output-file=%s" % out], env=env, unit_dir=tmp_path)
            assert r.returncode == 0, r.stderr
            assert answer(out) == "[0]%s\n" % said
            assert not entry.exists()


@pytest.mark.skipif(not IS_ROOT, reason="acting for another account needs root")
def test_an_elevated_helper_acts_for_the_account_that_asked(tmp_path):
    nobody = pwd.getpwnam("nobody")
    out = tmp_path / "answer"
    os.chmod(tmp_path, 0o777)  # where nobody may write its answer
    r = run(["--service-command=is-installed", "--output-file=%s" % out], env={"PKEXEC_UID": str(nobody.pw_uid)},
            unit_dir=tmp_path / "units")
    assert r.returncode == 1, r.stderr
    st = out.stat()
    assert (st.st_uid, oct(st.st_mode & 0o777)) == (nobody.pw_uid, "0o600")  # the caller reads and removes it

    # Its autostart entry goes to its own home, never to the environment root was given.
    if os.path.exists(nobody.pw_dir):
        pytest.skip("nobody has a home folder here")
    r = run(["--gui-start-at-login=ON", "--output-file=%s" % out],
            env={"SUDO_UID": str(nobody.pw_uid), "XDG_CONFIG_HOME": str(tmp_path / "config")},
            unit_dir=tmp_path / "units")
    assert r.returncode == 14, r.stderr
    assert not (tmp_path / "config").exists()


@pytest.mark.skipif(not IS_ROOT, reason="installing the unit needs root")
def test_unit_install_query_credentials_and_removal(tmp_path):
    units, out = tmp_path / "units", tmp_path / "answer"
    units.mkdir()
    unit = units / "qfftpserver.service"

    def ask(*args):
        r = run([*args, "--output-file=%s" % out], unit_dir=units)
        return r.returncode, (answer(out) if r.returncode in (0, 1) else r.stderr)

    assert ask("--service-command=is-installed") == (1, "[1]The service is not installed\n")
    # The unit is written, but the helper never claims systemctl enabled it.
    code, said = ask("--service-install", "--service-logon-type=localsystemaccount")
    assert code == 14
    assert "systemctl was not run" in said
    text = unit.read_text()
    assert "\nExecStart=%s -service\n" % server_path() in text
    assert "\nUser=" not in text
    assert "\nNoNewPrivileges=yes\n" in text
    assert oct(unit.stat().st_mode & 0o777) == "0o644"
    assert ask("--service-command=is-installed") == (0, "[0]The service is installed: %s\n" % unit)
    assert ask("--service-command=is-running")[0] == 1
    assert ask("--service-command=is-stopped")[0] == 0

    # An account's password arrives in the answer file and goes nowhere.
    out.write_text("--service-pass=s3cret\n")
    code, said = ask("--service-change-credentials", "--service-logon-type=osuser", "--service-user=root",
                     "--input-from-output-file")
    assert code == 14 and "s3cret" not in said
    text = unit.read_text()
    assert "\nUser=root\nGroup=root\n" in text
    assert "s3cret" not in text and "s3cret" not in out.read_text()

    code, said = ask("--service-uninstall")
    assert code == 14 and "systemctl was not run" in said
    assert not unit.exists()
    assert ask("--service-command=is-installed") == (1, "[1]The service is not installed\n")
    assert ask("--service-uninstall") == (0, "[0]The service was not installed\n")


def test_account_and_rule_answers(tmp_path):
    out = tmp_path / "answer"
    cases = [
        (["--service-can-user-logon-as-service", "--service-user=root"], 0,
         "[0]The account root can run the service\n"),
        (["--service-user=no-such-account-qf", "--service-toggle-user-logon-as-service=ON"], 1,
         "[1]There is no account no-such-account-qf\n"),
    ]
    if IS_ROOT:  # the firewall is root's; these rules open nothing themselves
        rule = "[0]The firewall opens ports, not programs: the control-port and data-ports rules cover it\n"
        cases += [(["--windows-firewall", "--add-rule=service"], 0, rule),
                  (["--windows-firewall", "--add-rule=program", "--executable-path=%s" % server_path()], 0, rule)]
    for args, code, said in cases:
        r = run([*args, "--output-file=%s" % out], unit_dir=tmp_path / "units")
        assert (r.returncode, answer(out)) == (code, said), r.stderr


@pytest.mark.skipif(not (SYSTEMD and IS_ROOT), reason="needs systemd as PID 1 and root (PID 1 is %s)"
                    % pathlib.Path("/proc/1/comm").read_text().strip())
def test_real_service_install_start_stop_remove(tmp_path):
    state = pathlib.Path("/var/lib/qfftpserver")
    if pathlib.Path("/etc/systemd/system/qfftpserver.service").exists() or state.exists():
        pytest.skip("this machine has its own qfftpserver service")
    out = tmp_path / "answer"

    def ask(*args):
        r = run([*args, "--output-file=%s" % out], unit_dir=False)
        return r.returncode, (answer(out) if r.returncode in (0, 1) else r.stderr)

    try:
        assert ask("--service-install", "--service-logon-type=localsystemaccount")[0] == 0
        assert ask("--service-command=is-installed")[0] == 0
        state.mkdir(mode=0o700)
        (state / "qfftpserver.ini").write_text("[FtpServer]\r\nPort=2199\r\n")
        for name in ("qfftpserver-ui.ini", "qfftpserver-users.ini"):
            (state / name).write_text("")
        assert ask("--service-command=start")[0] == 0
        assert ask("--service-command=is-running")[0] == 0
        assert ask("--service-command=stop")[0] == 0
        assert ask("--service-command=is-stopped")[0] == 0
    finally:
        assert ask("--service-uninstall")[0] == 0
        subprocess.run(["rm", "-rf", str(state)], check=False)
    assert ask("--service-command=is-installed")[0] == 1
