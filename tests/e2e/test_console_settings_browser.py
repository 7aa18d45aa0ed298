"""The Management pages in a real browser: a form drawn from the server's
table, the control port saved after the page's reload question, the
recommended data-port range filled in after its own question and dropped by
Cancel, and values from outside shown as text."""

from selenium.webdriver.common.by import By

from browser_util import Page, browser  # noqa: F401 (fixture)
from conftest import Server, _free_port, assert_served
from console_util import Console, start_console_site

RELOAD_QUESTION = ("Quillfort FTP Server needs to reload in order for the changes to take effect, this will "
                   "disconnect any ftp-clients. Can we reload Quillfort FTP Server now?")

RANGE_ADVICE = "We recommended that you set-up Quillfort FTP Server to use the range of 30000 to 30100"
HOSTILE = '<img src=x onerror="document.title=\'pwned\'">'


def site(own_server, tmp_path, browser):
    srv, base, password, st = start_console_site(own_server, tmp_path)
    api = Console(base)
    api.login("admin", password)
    page = Page(browser, base)
    page.login("admin", password)
    return srv, api, page


def shown(api):
    _, body, _ = api.call("GET", "/api/settings")
    return {k["property"]: k["value"] for p in body["pages"] for k in p["keys"]}


def value(page, property):
    return page.find("#set-" + property).get_attribute("value")


def result(page, words):
    """The save's result once it holds words (read in one step: the page is drawn again after a save)."""
    text = lambda d: d.execute_script("var e = document.getElementById('save-result'); return e ? e.textContent : ''")
    page.wait(lambda d: words in text(d), "the save's result: " + words)
    return text(page.d)


def test_a_new_port_is_saved_after_the_reload_question(own_server, tmp_path, browser):
    srv, api, page = site(own_server, tmp_path, browser)
    page.go("settings-general")
    assert value(page, "SystemControlPort") == str(srv.port)
    new_port = _free_port()
    field = page.find("#set-SystemControlPort")
    field.clear()
    field.send_keys(str(new_port))
    page.find("#set-SystemServerName").click()  # leaving the field takes the change
    page.click("#settings-save")
    page.answer("Can we reload Quillfort FTP Server now?", "OK")
    said = result(page, "listens on port %d" % new_port)
    assert "Asked: " + RELOAD_QUESTION + " Answer: OK" in said
    assert_served(Server(srv.host, new_port, srv.process))
    page.screenshot("management-settings-general")


def test_the_recommended_range_fills_the_fields_and_cancel_drops_it(own_server, tmp_path, browser):
    srv, api, page = site(own_server, tmp_path, browser)
    status, _, _ = api.call("PUT", "/api/settings",
                            {"values": {"PassivePortRangeStart": 40000, "PassivePortRangeEnd": 40050}})
    assert status == 200
    page.go("settings-nat")
    assert (value(page, "PassivePortRangeStart"), value(page, "PassivePortRangeEnd")) == ("40000", "40050")
    page.click("#recommended-range")
    page.answer(RANGE_ADVICE, "OK")
    assert (value(page, "PassivePortRangeStart"), value(page, "PassivePortRangeEnd")) == ("30000", "30100")
    page.click("#settings-cancel")
    page.wait(lambda d: d.find_element(By.ID, "set-PassivePortRangeStart").get_attribute("value") == "40000",
              "the stored range shown again")
    assert shown(api)["PassivePortRangeStart"] == 40000

    page.click("#recommended-range")
    page.answer(RANGE_ADVICE, "OK")
    page.click("#settings-save")
    said = result(page, "Saved: ")
    assert "PassivePortRangeStart" in said and "PassivePortRangeEnd" in said
    assert (shown(api)["PassivePortRangeStart"], shown(api)["PassivePortRangeEnd"]) == (30000, 30100)
    page.screenshot("management-settings-nat")


def test_values_from_outside_are_only_text(own_server, tmp_path, browser):
    srv, api, page = site(own_server, tmp_path, browser)
    status, _, _ = api.call("PUT", "/api/settings", {"values": {
        "SystemServerName": HOSTILE, "LogOptions_IPLogging_IPList": [HOSTILE], "SystemSMTPYourEmail": HOSTILE}})
    assert status == 200
    for page_id, property in [("settings-general", "SystemServerName"),
                              ("logging-options", "LogOptions_IPLogging_IPList"),
                              ("settings-smtp", "SystemSMTPYourEmail")]:
        page.go(page_id)
        assert value(page, property) == HOSTILE
        assert not page.d.find_elements(By.CSS_SELECTOR, "#page img")
    # The test mail's first line names the address: still text.
    page.click("#test-mail")
    page.wait(lambda d: "not sent" in d.find_element(By.ID, "mail-transcript").text, "the transcript")
    assert not page.d.find_elements(By.CSS_SELECTOR, "#page img")
    assert page.d.title != "pwned"


def test_an_event_set_up_in_its_editor(own_server, tmp_path, browser):
    srv, api, page = site(own_server, tmp_path, browser)
    page.go("events-other")
    page.click("#events-list tr[data-id='OnUserQuit']")
    page.find("#ev-reply-on").click()
    lines = page.find("#ev-reply-lines")
    lines.clear()
    lines.send_keys("See you soon")
    page.click("#event-save")
    state = "var r = document.querySelector(\"#events-list tr[data-id='OnUserQuit']\"); return r ? r.cells[2].textContent : ''"
    page.wait(lambda d: d.execute_script(state) == "set up", "the event set up")
    _, event, _ = api.call("GET", "/api/events/OnUserQuit")
    assert event["reply"] == {"on": True, "code": "221", "default": "Goodbye.", "lines": ["See you soon"]}
    page.screenshot("management-events")
