"""A real headless Chromium (Debian's) driven by Selenium, logged in to a server's console."""

import os
import shutil

import pytest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - reported by the fixture
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
WAIT = 20  # seconds: a bound on waiting, never a speed requirement


def new_browser():
    if webdriver is None or not os.path.exists(CHROMIUM) or not shutil.which(DRIVER):
        pytest.skip("Chromium, chromium-driver or python3-selenium is missing (scripts/install-deps installs them)")
    o = Options()
    o.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900",
              "--no-first-run", "--disable-extensions", "--disable-background-networking"]:
        o.add_argument(a)
    return webdriver.Chrome(service=Service(DRIVER), options=o)


class Page:
    """The console in a browser: log in, go to a page, wait for things."""

    def __init__(self, driver, base):
        self.d = driver
        self.base = base

    def wait(self, cond, what, timeout=WAIT):
        try:
            # A page redraws its lists: an element found a moment ago may be gone; look again.
            return WebDriverWait(self.d, timeout, ignored_exceptions=(StaleElementReferenceException,
                                                                      NoSuchElementException)).until(cond)
        except Exception:
            pytest.fail("timed out waiting for " + what + "\nbrowser log: %s" % self.d.get_log("browser"))

    def find(self, css):
        return self.wait(EC.presence_of_element_located((By.CSS_SELECTOR, css)), css)

    def click(self, css):
        self.wait(EC.element_to_be_clickable((By.CSS_SELECTOR, css)), css).click()

    def login(self, name, password):
        self.d.get(self.base + "/")
        self.find("#login-name").send_keys(name)
        self.find("#login-password").send_keys(password)
        self.click("#login-button")
        self.wait(lambda d: d.find_element(By.ID, "app").is_displayed(), "the console after login")

    def go(self, page_id):
        self.d.get(self.base + "/#/" + page_id)
        self.wait(lambda d: page_id in d.current_url and d.find_element(By.ID, "page").find_elements(By.XPATH, "./*"),
                  "page " + page_id)

    def answer(self, text_part, button):
        """The page's question containing text_part, answered with the button of that caption."""
        self.wait(lambda d: d.find_element(By.ID, "modal").is_displayed() and
                  text_part in d.find_element(By.ID, "modal-text").text, "the question: " + text_part)
        for b in self.d.find_elements(By.CSS_SELECTOR, "#modal-buttons button"):
            if b.text == button:
                b.click()
                return
        pytest.fail("no button %r in the question" % button)

    def screenshot(self, name):
        """Into $QF_SCREENSHOTS_DIR when set (make screenshots sets it to docs/)."""
        where = os.environ.get("QF_SCREENSHOTS_DIR")
        if where:
            os.makedirs(where, exist_ok=True)
            self.d.save_screenshot(os.path.join(where, name + ".png"))


@pytest.fixture
def browser():
    d = new_browser()
    yield d
    d.quit()
