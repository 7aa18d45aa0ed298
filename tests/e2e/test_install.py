"""make install's rules (cmake --install) into a staging folder: what lands where,
with which modes, and that the installed helper finds the installed unit."""

import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def build_dir():
    binary = os.environ.get("QF_SERVER_BIN")
    if not binary:
        pytest.fail("QF_SERVER_BIN is not set (path to the qfftpserver binary)")
    build = pathlib.Path(binary).resolve().parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip("QF_SERVER_BIN is not in a CMake build folder")
    return build


def install(prefix, destdir):
    cmake = shutil.which("cmake") or "/usr/bin/cmake"
    r = subprocess.run([cmake, "--install", str(build_dir()), "--prefix", prefix],
                       env=dict(os.environ, DESTDIR=str(destdir)), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


def mode(path):
    return oct(path.stat().st_mode & 0o777)


# Debian's layout: the unit in /lib/systemd/system for /usr, below the prefix otherwise;
# examples under share/doc; the fail2ban filter where fail2ban reads it.
@pytest.mark.parametrize("prefix, unit_dir", [("/usr/local", "usr/local/lib/systemd/system"),
                                              ("/usr", "lib/systemd/system")])
def test_install_puts_every_file_in_place(tmp_path, prefix, unit_dir):
    dest = tmp_path / "stage"
    install(prefix, dest)
    root = dest / prefix.lstrip("/")
    expected = {
        root / "bin/qfftpserver": ("0o755", None),
        root / "bin/qfftpserver-uacadmin": ("0o755", None),
        root / "share/qfftpserver/qfftpserver.service": ("0o644", "service/qfftpserver.service"),
        dest / unit_dir / "qfftpserver.service": ("0o644", "service/qfftpserver.service"),
        root / "share/doc/qfftpserver/examples/qfftpserver.ini.example": ("0o644", "service/qfftpserver.ini.example"),
        root / "share/doc/qfftpserver/examples/jail.qfftpserver.conf":
            ("0o644", "fail2ban/jail.d/qfftpserver.conf.example"),
        dest / "etc/fail2ban/filter.d/qfftpserver.conf": ("0o644", "fail2ban/filter.d/qfftpserver.conf"),
    }
    installed = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file())
    assert installed == sorted(str(p.relative_to(dest)) for p in expected)
    for path, (want_mode, source) in expected.items():
        assert mode(path) == want_mode, path
        if source:
            assert path.read_bytes() == (SOURCE / source).read_bytes(), path


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a unit needs root")
def test_installed_helper_uses_the_installed_unit(tmp_path):
    dest = tmp_path / "stage"
    install("/usr/local", dest)
    root = dest / "usr/local"
    template = root / "share/qfftpserver/qfftpserver.service"
    template.write_text(template.read_text().replace("[Install]", "# edited where it was installed\n[Install]"))
    units, out = tmp_path / "units", tmp_path / "answer"
    units.mkdir()
    r = subprocess.run([str(root / "bin/qfftpserver-uacadmin"), "--service-install",
                        "--service-logon-type=localsystemaccount", "--output-file=%s" % out],
                       env=dict(os.environ, QFFTPSERVER_UNIT_DIR=str(units)), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 14, r.stderr  # written; systemctl is not run for a test's unit folder
    text = (units / "qfftpserver.service").read_text()
    assert "# edited where it was installed\n" in text
    assert "\nExecStart=%s -service\n" % (root / "bin/qfftpserver") in text
