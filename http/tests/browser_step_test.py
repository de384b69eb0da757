#!/usr/bin/env python3
"""The browser tests' steps (web_case.WebCase.browser_step) in headless Chromium, without a
gateway: a step whose browser is killed under it, or whose page's renderer crashes, runs once more
in a new browser, signed in again by its start, and the test says so on stderr; a second death
fails the test, and so does every other failure of a step (an assertion, a missing element, a
wait that ran out: what a gateway's fault brings) at its first run. Steps that pass share one
browser.

Usage: browser_step_test.py
"""
import contextlib
import io
import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

PAGE = "data:text/html,<title>step</title><p id=here>here</p>"


def kill_browser(driver):
    """SIGKILL to the driver's browser process (the one of its profile that is no helper of its)."""
    profile = driver.capabilities["chrome"]["userDataDir"]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if ("--user-data-dir=" + profile).encode() in argv and not any(a.startswith(b"--type=") for a in argv):
            os.kill(int(entry), signal.SIGKILL)
            return
    raise AssertionError("no browser process of %s" % profile)


class BrowserSteps(web_case.WebCase):
    @classmethod
    def setUpClass(cls):
        # No gateway: the steps load pages of their own.
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-steps")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.runs, self.starts = [], []

    def start(self, driver):
        self.starts.append(driver.session_id)

    def step(self, *deaths, then=None):
        """A step that loads PAGE and, on its n-th run, dies as deaths[n] says ("kill": its
        browser killed, "crash": its renderer crashed, None: lives), then calls then(driver)."""
        def run(driver):
            self.runs.append(driver.session_id)
            death = deaths[len(self.runs) - 1] if len(self.runs) <= len(deaths) else None
            driver.get(PAGE)
            if death == "kill":
                kill_browser(driver)
            elif death == "crash":
                driver.get("chrome://crash")
            from selenium.webdriver.common.by import By
            text = driver.find_element(By.ID, "here").text
            if then:
                then(driver)
            return text
        return run

    def run_step(self, step):
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            result = self.browser_step("the step", step, self.start)
        return result, said.getvalue()

    def test_a_browser_that_dies_under_a_step_is_replaced_and_the_step_runs_again(self):
        for death, line in (("kill", "session deleted as the browser has closed the connection"),
                            ("crash", "tab crashed")):
            with self.subTest(death=death):
                self.runs, self.starts = [], []
                self._step_browser = None
                result, said = self.run_step(self.step(death))
                self.assertEqual(result, "here")
                self.assertEqual(len(self.runs), 2)
                self.assertNotEqual(self.runs[0], self.runs[1])
                self.assertEqual(self.starts, self.runs)  # each browser started (signed in) before its run
                self.assertRegex(said, r"^%s: the step: Chromium died under the step \(.*%s.*\); the step runs "
                                       r"again in a new browser\n$" % (self.id().replace(".", r"\."), line))

    def test_a_second_death_fails(self):
        with contextlib.redirect_stderr(io.StringIO()):
            with self.assertRaises(Exception) as caught:
                self.browser_step("the step", self.step("kill", "kill"), self.start)
        self.assertIn("session deleted as the browser has closed the connection", str(caught.exception))
        self.assertEqual(len(self.runs), 2)

    def test_other_failures_fail_at_once(self):
        from selenium.common.exceptions import NoSuchElementException, TimeoutException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        def assertion(driver):
            self.assertEqual(driver.title, "another page")

        def missing(driver):
            driver.find_element(By.ID, "not-there")

        def wait_runs_out(driver):
            WebDriverWait(driver, 0.5).until(lambda d: d.find_elements(By.ID, "not-there"))

        for then, kind in ((assertion, AssertionError), (missing, NoSuchElementException),
                           (wait_runs_out, TimeoutException)):
            with self.subTest(kind=kind.__name__):
                self.runs = []
                with self.assertRaises(kind):
                    self.run_step(self.step(then=then))
                self.assertEqual(len(self.runs), 1)

    def test_steps_that_pass_share_a_browser(self):
        self.assertEqual(self.run_step(self.step()), ("here", ""))
        self.assertEqual(self.run_step(self.step()), ("here", ""))
        self.assertEqual(len(set(self.runs)), 1)
        self.assertEqual(len(self.starts), 1)


if __name__ == "__main__":
    unittest.main()
