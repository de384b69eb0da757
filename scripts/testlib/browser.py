"""Headless Chromium for the end-to-end tests: one place for the flags every test passes, the
sandbox turned off only where Chromium cannot start with it (as root), and the Selenium driver.

    browser.command(profile, "--dump-dom", url)       # argv for subprocess.run
    driver = browser.driver(profile, ["--window-size=800,600"], load_timeout=60)
"""
import os
import shutil

BINARY = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
COMMON = ("--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--ignore-certificate-errors")


def binary():
    """The Chromium to run, or None where none is installed."""
    if os.path.exists(BINARY):
        return BINARY
    return shutil.which("chromium") or shutil.which("chromium-browser")


def sandbox_flags():
    """Chromium refuses to start as root with its sandbox on; any other user keeps it."""
    return ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []


def flags(profile, extra=(), headless="--headless=new"):
    """The flags of a headless run on its own profile folder, then the caller's."""
    return [headless] + sandbox_flags() + list(COMMON) + ["--user-data-dir=" + profile] + list(extra)


def command(profile, *extra, headless="--headless"):
    """argv of a one-shot headless run (--dump-dom, --screenshot=...) ending with the caller's
    arguments, the URL last."""
    return [binary() or "chromium"] + flags(profile, extra, headless)


def driver(profile, extra=(), load_timeout=60):
    """A Selenium driver of headless Chromium with the caller's flags; the caller quits it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary() or BINARY
    for a in flags(profile, extra):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service(DRIVER), options=opts)
    d.set_page_load_timeout(load_timeout)
    return d
