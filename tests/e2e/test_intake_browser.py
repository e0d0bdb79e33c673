"""tidewell-intake serve in a real browser (headless Chromium) over an index of real archives made
by the tool under wine64: a run with a crash, a time-out, a skipped step and a log holding
markup and script, a sealed copy of it, and a second run that succeeded. Against the SQLite
index and a ClickHouse server started here."""
import glob
import os
import shutil
import tempfile
import unittest
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import start_browser
from clickhouse_support import start_clickhouse, stop_all
from harness import BUILD_DIR, TidewellTestCase, run_tidewell
from intake_support import make_identity, run_intake, seal
from payloads import ROOT, Payload, collect, plugin
from serve_support import HOSTILE_IMG, HOSTILE_SCRIPT, ServeProcess

COLOURS = {"ran": "rgb(51, 170, 136)", "failed": "rgb(221, 102, 34)", "crashed": "rgb(170, 0, 170)",
           "timed out": "rgb(221, 187, 34)", "skipped": "rgb(187, 187, 187)"}
TARGET_BACKGROUND = "rgba(255, 235, 153, 1)"


def real_archive(folder, plugins, standins):
    payload = Payload(os.path.join(folder, "payload"))
    for name in standins:
        payload.standin(name)
    payload.config(plugins)
    run_dir = os.path.join(folder, "run")
    os.makedirs(run_dir)
    result = run_tidewell(["-DIRECTCLOSE"], cwd=run_dir, exe=payload.pack(os.path.join(run_dir, "Support.exe")))
    zips = glob.glob(os.path.join(run_dir, ROOT, "Output", "*.zip"))
    assert len(zips) == 1, result
    return zips[0], result


def make_index_folder(folder):
    """(upload folder, key) holding the archives of two real runs and a sealed copy of the first."""
    up = os.path.join(folder, "up")
    os.makedirs(up)
    hostile_options = '--print=updated %s --print="%s" --exit=0' % (
        '"--print=%s"' % HOSTILE_SCRIPT, HOSTILE_IMG.replace('"', '\\"'))
    bad, _ = real_archive(os.path.join(folder, "bad"), [
        plugin("Updater", 1, "Tool.exe", "Updater", logfile="update.log", options=hostile_options,
               collect_log=collect("log", ["*.log"])),
        plugin("Crasher", 2, "Tool.exe", "Crasher", options="--crash"),
        plugin("Slow", 3, "Tool.exe", "Slow", options="--sleep=30000", time_limit=2),
        plugin("Off", 4, "Tool.exe", "Off", enable=False),
    ], ["Updater", "Crasher", "Slow", "Off"])
    good, _ = real_archive(os.path.join(folder, "good"), [
        plugin("Updater", 1, "Tool.exe", "Updater", logfile="update.log", options="--print=all-good --exit=0",
               collect_log=collect("log", ["*.log"])),
    ], ["Updater"])
    key, cert = make_identity(folder, "support")
    shutil.copy(bad, up)
    shutil.copy(good, up)
    seal(bad, os.path.join(up, os.path.basename(bad) + ".p7m"), [cert])
    return up, key, os.path.basename(bad)[:-4], os.path.basename(good)[:-4]


class BrowserPages:
    """The page tests, on whichever store setUpClass filled."""

    @classmethod
    def start(cls, store_args):
        cls.server = ServeProcess(cls.folder, *store_args, "--key", cls.key)
        cls.browser = start_browser()

    @classmethod
    def finish(cls):
        for name in ("browser",):
            if getattr(cls, name, None) is not None:
                cls.browser.quit()
        if getattr(cls, "server", None) is not None:
            cls.server.stop()

    def open(self, path):
        self.browser.get(self.server.url + path)
        self.browser.get_log("browser")  # what came before this page does not count

    def wait_for_url(self, part):
        WebDriverWait(self.browser, 20).until(lambda d: part in d.current_url)

    def console(self):
        return [e["message"] for e in self.browser.get_log("browser")]

    def run_rows(self):
        return [a.text for a in self.browser.find_elements(By.CSS_SELECTOR, "table.runs tr.run td:first-child a")]

    def test_runs_page_lists_the_runs_and_filters(self):
        self.open("/runs")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "table.runs tr.run")
        self.assertEqual(len(rows), 2)
        self.assertIn("0x8004", self.browser.page_source + "")  # the crash's family is named in the filter
        select = self.browser.find_element(By.CSS_SELECTOR, "select[name=result]")
        select.find_element(By.CSS_SELECTOR, "option[value=failed]").click()
        self.browser.find_element(By.CSS_SELECTOR, "form.filters button").click()
        self.wait_for_url("result=failed")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "table.runs tr.run")
        self.assertEqual(len(rows), 1)
        self.assertIn("failed", rows[0].find_element(By.CSS_SELECTOR, ".result").get_attribute("class"))
        self.open("/runs?result=success")
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "table.runs tr.run")), 1)

    def test_timeline_has_a_bar_per_step_in_its_outcome_colour(self):
        self.open("/runs?result=failed")
        self.browser.find_element(By.CSS_SELECTOR, "table.runs tr.run td:first-child a").click()
        self.wait_for_url("/run/")
        bars = self.browser.find_elements(By.CSS_SELECTOR, "svg.timeline rect.bar")
        steps = self.browser.find_elements(By.CSS_SELECTOR, "table.steps tbody tr")
        self.assertEqual(len(bars), len(steps))
        outcomes = {}
        for bar in bars:
            name = bar.find_element(By.TAG_NAME, "title").get_attribute("textContent").split(":")[0]
            outcomes[name.lower()] = bar.get_attribute("data-outcome")
            self.assertEqual(bar.value_of_css_property("fill"), COLOURS[bar.get_attribute("data-outcome")], name)
        self.assertEqual(outcomes, {"updater": "ran", "crasher": "crashed", "slow": "timed out", "off": "skipped"})
        self.assertIn("3221225477 (0xC0000005)", self.browser.find_element(By.CSS_SELECTOR, "table.steps").text)
        copies = self.browser.find_element(By.XPATH, "//dt[text()='Delivery']/following-sibling::dd[1]").text
        self.assertIn("(sealed)", copies)
        self.assertEqual(self.console(), [])

    def test_a_search_hit_opens_the_entry_at_its_line_highlighted(self):
        self.open("/runs")
        box = self.browser.find_element(By.CSS_SELECTOR, "nav input[name=q]")
        box.send_keys("all-good")
        box.submit()
        self.wait_for_url("/search?")
        links = self.browser.find_elements(By.CSS_SELECTOR, "a.hit")
        self.assertGreaterEqual(len(links), 1)
        number = links[0].text.rsplit(":", 1)[1]
        links[0].click()
        self.wait_for_url("#L")
        self.assertTrue(self.browser.current_url.endswith("#L" + number), self.browser.current_url)
        row = self.browser.find_element(By.ID, "L" + number)
        self.assertEqual(row.value_of_css_property("background-color"), TARGET_BACKGROUND)
        self.assertEqual(row.find_element(By.TAG_NAME, "mark").text, "all-good")

    def test_markup_in_a_log_shows_as_text_and_runs_nothing(self):
        self.open("/search?q=" + urllib.parse.quote("document.title"))
        self.browser.find_element(By.CSS_SELECTOR, "a.hit").click()
        self.wait_for_url("#L")
        text = self.browser.find_element(By.CSS_SELECTOR, "table.lines").text
        self.assertIn(HOSTILE_SCRIPT, text)
        self.assertIn("onerror=", text)
        self.assertNotIn("pwned", self.browser.title)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main img, main script"), [])
        self.assertEqual([m for m in self.console() if "pwned" in m or "Refused" in m], [])

    def test_machines_page(self):
        self.open("/machines")
        rows = self.browser.find_elements(By.CSS_SELECTOR, "tr.machine")
        self.assertEqual(len(rows), 1)  # both runs on this Wine prefix's machine
        self.assertEqual(rows[0].find_elements(By.TAG_NAME, "td")[2].text, "2")
        self.assertEqual(len(rows[0].find_elements(By.CSS_SELECTOR, "svg.chart rect")), 1)


class SqliteBrowserTest(BrowserPages, TidewellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="browser-", dir=BUILD_DIR or None)
        up, cls.key, cls.bad, cls.good = make_index_folder(cls.folder)
        cls.db = os.path.join(cls.folder, "index.db")
        done = run_intake("index", up, "--db", cls.db, "--key", cls.key)
        assert done.returncode == 0, done.stdout + done.stderr
        try:
            cls.start(["--db", cls.db])
        except BaseException:
            cls.finish()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.finish()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_a_login_is_required_when_bound_elsewhere(self):
        users = os.path.join(self.scratch, "users")
        run_intake("add-user", users, "support", "--password-env", "PW", env={"PW": "correct horse"})
        server = ServeProcess(self.scratch, "--db", self.db, "--allow-remote", "--users", users, host="127.0.0.2")
        try:
            self.browser.get(server.url + "/runs")
            self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "table.runs"), [])
            self.browser.get("http://support:correct%%20horse@127.0.0.2:%d/runs" % server.port)
            self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "table.runs tr.run")), 2)
        finally:
            server.stop()


class ClickHouseBrowserTest(BrowserPages, TidewellTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="browser-ch-", dir=BUILD_DIR or None)
        cls.servers = []
        try:
            up, cls.key, cls.bad, cls.good = make_index_folder(cls.folder)
            cls.servers = start_clickhouse(os.path.join(cls.folder, "clickhouse"))
            url = cls.servers[0].url
            done = run_intake("index", up, "--clickhouse", url, "--key", cls.key)
            assert done.returncode == 0, done.stdout + done.stderr
            cls.start(["--clickhouse", url])
        except BaseException:
            cls.finish()
            stop_all(cls.servers)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.finish()
        stop_all(cls.servers)
        shutil.rmtree(cls.folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
