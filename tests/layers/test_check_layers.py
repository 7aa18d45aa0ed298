"""The layer check: the tree passes, and a planted wrong include fails it."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_the_tree_keeps_the_order():
    r = run_check(ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("folder, include, allowed", [
    ("ftp", "platform/event_loop.h", True),
    ("accounts", "config/QLFTypesSettings.h", True),
    ("app", "console/page.h", True),
    ("listing", "monitor/QLFTypesOnlineUser.h", True),
    ("ftp", "ftp/qftp_types.h", True),
    ("ftp", "accounts/QLFTypesAuth.h", False),      # the engine knows no accounts
    ("config", "accounts/QLFTypesAuth.h", False),   # upward
    ("monitor", "events/QLFTypesEvents.h", False),  # siblings stay apart
    ("platform", "ftp/qftp_types.h", False),
    ("service", "app/QLFMain.h", False),
    ("events", "nowhere/x.h", False),               # unknown folder
])
def test_planted_include(tmp_path, folder, include, allowed):
    src = tmp_path / folder / "planted.cpp"
    src.parent.mkdir()
    src.write_text(f'// planted\n#include <string>\n  #include "{include}"\n')
    r = run_check(tmp_path)
    assert (r.returncode == 0) == allowed, r.stdout + r.stderr
    if not allowed:
        assert f"{folder}/planted.cpp:3:" in r.stdout


def test_includes_in_nested_folders_and_headers_count(tmp_path):
    src = tmp_path / "ftp" / "deep" / "x.h"
    src.parent.mkdir(parents=True)
    src.write_text('#include "monitor/QLFLogTypes.h"\n')
    r = run_check(tmp_path)
    assert r.returncode == 1 and "ftp/deep/x.h:1: ftp/ may not include monitor/" in r.stdout
