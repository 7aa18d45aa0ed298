"""Every top page of the console opens in a real browser with its sub-pages; `make screenshots`
keeps a picture of each in docs/."""

import ftplib

from selenium.webdriver.common.by import By

from browser_util import Page, browser  # noqa: F401 (fixture)
from conftest import IO_TIMEOUT
from console_util import start_console_site

TOP_PAGES = [
    ("Management", "management", ["Settings", "Security", "Events Manager", "Logging", "Summary / Stats"]),
    ("Server Monitor", "server-monitor", ["Statistics", "Log Watch", "Current Activity", "Download Summary",
                                          "Upload Summary", "User Watch", "User Chat"]),
    ("User Manager", "user-manager", ["Login", "Access", "Restrictions", "Virtual Folders", "Bandwidth",
                                      "Disk Quota", "P2P", "Stats", "Additional"]),
    ("Group Manager", "group-manager", ["Access", "Restrictions", "Virtual Folders", "Bandwidth", "Disk Quota",
                                        "P2P", "Stats", "Additional"]),
]


def test_each_top_page_opens_with_its_sub_pages(own_server, tmp_path, browser):
    srv, base, password, _ = start_console_site(own_server, tmp_path)
    f = ftplib.FTP()  # something to show
    f.connect(srv.host, srv.port, timeout=IO_TIMEOUT)
    f.login("bob", "secret")
    page = Page(browser, base)
    page.login("admin", password)
    for caption, shot, subs in TOP_PAGES:
        tab = next(a for a in browser.find_elements(By.CSS_SELECTOR, "#top-tabs a") if a.text == caption)
        tab.click()
        page.wait(lambda d: d.find_element(By.ID, "crumb").text.startswith(caption), caption)
        page.wait(lambda d: d.find_element(By.ID, "page").find_elements(By.XPATH, "./*"), caption + " drawn")
        shown = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "#sub-tabs a")]
        missing = [s for s in subs if s not in shown]
        assert not missing, (caption, missing, shown)
        if caption == "Server Monitor":  # the chart with a few seconds in it
            page.go("statistics")
            page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "svg.chart path"), "the chart")
        page.screenshot(shot)
    f.quit()
