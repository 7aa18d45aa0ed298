"""The User Manager and Group Manager in a real browser: locked until unlocked,
an account added, its folder and rights set on the Access check list, applied
and then logging in; hostile names shown as text; every page of both managers
renders from the field table."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser_util import Page, browser  # noqa: F401 (fixture)
from conftest import ftp_login
from test_console_accounts import site

HOSTILE = '<img src=x onerror="document.title=\'pwned\'">'

RIGHTS_ROWS = ["// Files", "Read Download Files from Server", "Write Upload Files to Server",
               "Delete Delete Files on Server", "Append Resume Uploaded Files", "// Folders",
               "Make Create Folders on Server", "List View Folders on Server", "Delete Remove Folders on Server",
               "// Sub-Folders", "Sub-Folders Apply Rights to all Folders within Folders"]


def prompt_answer(page, text_part, values):
    page.wait(lambda d: d.find_element(By.ID, "modal").is_displayed() and
              text_part in d.find_element(By.ID, "modal-text").text, "the prompt: " + text_part)
    for name, value in values.items():
        box = page.d.find_element(By.CSS_SELECTOR, "#modal-extra input[name='%s']" % name)
        box.clear()
        box.send_keys(value)
    page.d.find_element(By.CSS_SELECTOR, "#modal-buttons button.primary").click()


def pending_text(page):
    return page.d.find_element(By.CSS_SELECTOR, ".qf-pending").text


def test_add_a_user_set_its_rights_and_apply(own_server, tmp_path, browser):
    srv, con, _, home = site(own_server, tmp_path)
    con.ok("POST", "/api/users", {"name": HOSTILE, "folders": [{"dir": str(home), "rights": "RL"}]})
    con.apply()
    page = Page(browser, con.base)
    page.login("admin", (tmp_path / "st" / "qfftpserver-console-password.txt").read_text().splitlines()[1])
    page.go("users")
    page.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#users-table tr")) == 3, "the two accounts")
    names = [r.find_elements(By.TAG_NAME, "td")[0].text for r in page.d.find_elements(By.CSS_SELECTOR, "#users-table tr")[1:]]
    assert names == ["bob", HOSTILE]
    assert page.d.title != "pwned" and not page.d.find_elements(By.CSS_SELECTOR, "#users-table img")
    add = [b for b in page.d.find_elements(By.CSS_SELECTOR, "#page button") if b.text == "Add"][0]
    assert not add.is_enabled()  # locked until unlocked
    page.click("button.qf-lock")
    page.answer("Do you want to UNLOCK?", "Yes")
    page.wait(lambda d: [b for b in d.find_elements(By.CSS_SELECTOR, "#page button") if b.text == "Add"][0].is_enabled(),
              "Add enabled")
    [b for b in page.d.find_elements(By.CSS_SELECTOR, "#page button") if b.text == "Add"][0].click()
    prompt_answer(page, "New user account", {"name": "carol", "password": "c4rol-pw"})
    page.wait(lambda d: pending_text(page) == "1 unapplied change", "the pending count")
    page.screenshot("user-manager")

    # The Access page of the new account: a folder and its rights from the check list.
    page.go("user-access/carol")
    page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#rights-table tr"), "the rights check list")
    rows = [r.text.replace("\n", " ").strip() for r in page.d.find_elements(By.CSS_SELECTOR, "#rights-table tr")]
    assert rows == RIGHTS_ROWS
    [b for b in page.d.find_elements(By.CSS_SELECTOR, "#page button") if b.text == "Add Folder"][0].click()
    prompt_answer(page, "Folder", {"dir": str(home)})
    page.wait(lambda d: "(home)" in d.find_element(By.ID, "folders-table").text, "the folder listed")

    def right(caption):
        for r in page.d.find_elements(By.CSS_SELECTOR, "#rights-table tr"):
            if r.text.startswith(caption + "\n") or r.text.startswith(caption + " "):
                return r.find_element(By.TAG_NAME, "input")
        raise AssertionError(caption)

    right("Write").click()
    assert "RW---LS-" in page.d.find_element(By.ID, "folders-table").text
    [b for b in page.d.find_elements(By.CSS_SELECTOR, "#page button") if b.text == "Keep Changes"][0].click()
    page.wait(lambda d: con.ok("GET", "/api/users/carol")["folders"] != [], "the folders kept")
    page.screenshot("user-access")

    # Every page of both managers renders its form.
    for pid in ("user-login", "user-restrictions", "user-vfs", "user-bandwidth", "user-quota", "user-p2p", "user-stats",
                "user-banned", "user-contact", "user-messages", "user-misc"):
        page.go(pid)
        page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#page .form label"), pid)
        if pid == "user-login":
            page.screenshot("user-login")
    page.go("user-p2p")
    methods = Select(page.find("#f-ratioMethod"))
    assert [o.text for o in methods.options][0] == "Bytes per Session" and len(methods.options) == 4

    page.click("button.qf-apply")
    page.answer("Apply 1 unapplied change", "Yes")
    page.wait(lambda d: pending_text(page) == "0 unapplied changes", "applied")
    f = ftp_login(srv, "carol", "c4rol-pw")
    assert f.nlst() == ["hello.txt"]
    f.quit()

    page.go("groups")
    page.wait(lambda d: d.find_elements(By.ID, "groups-table"), "the group list")
    page.go("group-p2p")
    page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#page"), "a group page without a group")
    assert "Select a group" in page.d.find_element(By.ID, "page").text
    assert page.d.title != "pwned"
