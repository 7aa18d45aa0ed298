"""The console in a real browser: current activity following a client and its transfer,
kick with ban, the live log watch, a hostile account name shown as text."""

import ftplib
import io
import threading

import pytest
from selenium.webdriver.common.by import By

from browser_util import Page, browser  # noqa: F401 (fixture)
from conftest import IO_TIMEOUT, server_log, wait_for
from console_util import start_console_site

HOSTILE = '<img src=x onerror="document.title=\'pwned\'">'


@pytest.fixture
def site(own_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "big.bin").write_bytes(b"x" * 3_000_000)
    users = ("[bob]\r\nPass=secret\r\nDir0=%s\r\nAttr0=RWDAMLSK\r\nMaxSpeedEnabled=1\r\nMaxSpeedSnd=300000\r\n"
             "MaxSpeedRcv=300000\r\n" % home)
    return start_console_site(own_server, tmp_path, users=users)


def session_row(page, user):
    rows = page.d.find_elements(By.CSS_SELECTOR, "#sessions tbody tr")
    return next((r for r in rows if r.find_element(By.CSS_SELECTOR, "td.user").text == user), None)


def test_activity_follows_a_client_its_transfer_and_a_kick_with_ban(site, browser):
    srv, base, password, _ = site
    page = Page(browser, base)
    page.login("admin", password)
    page.go("activity")
    page.screenshot("server-monitor")

    f = ftplib.FTP(source_address=("127.0.0.2", 0))
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    page.wait(lambda d: session_row(page, "bob"), "bob in current activity")

    # A throttled download: its progress cell must move while it runs.
    done = threading.Event()

    def download():
        try:
            f.retrbinary("RETR big.bin", lambda b: None)
        except (ftplib.Error, OSError, EOFError):
            pass
        done.set()

    t = threading.Thread(target=download, daemon=True)
    t.start()
    seen = set()

    def progressed(d):
        row = session_row(page, "bob")
        if row is None:
            return False
        cell = row.find_element(By.CSS_SELECTOR, "td.progress").get_attribute("data-bytes")
        if cell and int(cell) > 0:
            seen.add(int(cell))
        return len(seen) >= 2

    page.wait(progressed, "the transfer's progress to move")
    done.wait(IO_TIMEOUT * 3)

    # The list is redrawn every second: a row found a moment ago may be gone, so look again.
    page.wait(lambda d: session_row(page, "bob").click() or True, "selecting bob's row")
    page.click("#kick")
    page.answer("disconnect session", "Yes")
    page.answer("BAN-IP: Would you like to add this IP-Address to the BAN-LIST", "Yes")
    with pytest.raises((ftplib.Error, EOFError, OSError)) as e:
        f.sendcmd("NOOP")
        f.sendcmd("NOOP")
    wait_for(lambda: "421 ftp-client connection was closed by administrator." in server_log(srv), "the 421 reply")
    wait_for(lambda: "[127.0.0.2] was added to the ban-ip-list." in server_log(srv), "the ban rule")
    assert "421" in str(e.value) or isinstance(e.value, (EOFError, OSError))
    page.wait(lambda d: session_row(page, "bob") is None, "the session gone from the list")


def test_log_watch_shows_new_lines_live(site, browser):
    srv, base, password, _ = site
    page = Page(browser, base)
    page.login("admin", password)
    page.go("logwatch")
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    f.quit()
    page.wait(lambda d: "USER bob" in d.find_element(By.ID, "logview").text, "the new log line")
    page.screenshot("log-watch")
    page.click("#log-pause")
    assert browser.find_element(By.ID, "log-pause").text == "Resume Updates"


def test_hostile_names_are_shown_as_text(own_server, tmp_path, browser):
    home = tmp_path / "home"
    home.mkdir()
    (home / (HOSTILE.replace("/", "_") + ".txt")).write_bytes(b"x")
    srv, base, password, _ = start_console_site(own_server, tmp_path, users="[bob]\r\nPass=secret\r\nDir0=%s\r\n"
                                                "Attr0=RWDAMLSK\r\n" % home)
    f = ftplib.FTP()
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    f.sendcmd("SITE MSG " + HOSTILE)  # it reaches the log and the chat as it is
    page = Page(browser, base)
    page.login("admin", password)
    page.go("logwatch")
    page.wait(lambda d: HOSTILE in d.find_element(By.ID, "logview").text, "the hostile text in the log")
    page.go("chat")
    page.wait(lambda d: HOSTILE in d.find_element(By.ID, "chat-messages").text, "the hostile text in the chat")
    assert browser.title != "pwned"
    assert not browser.find_elements(By.CSS_SELECTOR, "#page img")
    f.quit()
