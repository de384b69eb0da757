"""Headless Chromium for the end-to-end tests: one place for the flags every test passes, the
sandbox turned off only where Chromium cannot start with it (as root), and the Selenium driver.

    browser.command(profile, "--dump-dom", url)       # argv for subprocess.run
    driver = browser.driver(profile, ["--window-size=800,600"], load_timeout=60)
    driver = browser.driver(profile, record=True)        # documents() then gives the pages' bytes
    for url, status, kind, body in browser.documents(driver): ...
    if browser.gone(error): ...                          # Chromium died under a command
"""
import base64
import json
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


def driver(profile, extra=(), load_timeout=60, record=False):
    """A Selenium driver of headless Chromium with the caller's flags; the caller quits it. With
    record, the browser's network events are kept, for documents()."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary() or BINARY
    for a in flags(profile, extra):
        opts.add_argument(a)
    if record:
        opts.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    d = webdriver.Chrome(service=Service(DRIVER), options=opts)
    d.set_page_load_timeout(load_timeout)
    if record:
        # The bodies stay readable once the domain is on in the driver's own session.
        d.execute_cdp_cmd("Network.enable", {"maxTotalBufferSize": 64 << 20, "maxResourceBufferSize": 16 << 20})
    return d


# What chromedriver answers when the browser, or the renderer of its page, died under a command or
# while it started: a process of Chromium's killed or crashed (on a loaded machine, out of memory
# or time), which no answer of a web server's brings about.
GONE = ("session deleted because of page crash", "session deleted as the browser has closed the connection",
        "tab crashed", "chrome not reachable", "not connected to DevTools", "DevToolsActivePort file doesn't exist",
        "Chrome failed to start")


def gone(error):
    """The line of chromedriver's that says the browser died, where error says so; else None. An
    error of the connection to chromedriver itself (its process gone) says so too."""
    import urllib3
    from selenium.common.exceptions import WebDriverException
    if isinstance(error, WebDriverException):
        text = error.msg or ""
        for line in text.splitlines():
            if any(g in line for g in GONE):
                return line.strip()
        return None
    if isinstance(error, (urllib3.exceptions.MaxRetryError, urllib3.exceptions.ProtocolError)):
        return "chromedriver cannot be reached: %s" % (str(error).splitlines() or [""])[0]
    return None


def documents(d):
    """The pages (documents, frames included) the recorded driver d loaded since the last call,
    in order: (url, status, media type, the bytes the server sent), read from the browser itself, so that the
    answer to a form's post is there as well as a page fetched by its link. A page the browser has
    left already (one that moved on by its refresh) may have no bytes any more: None."""
    from selenium.common.exceptions import WebDriverException
    out = []
    for entry in d.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.responseReceived":
            continue
        params = message["params"]
        if params.get("type") != "Document" or not params["response"]["url"].startswith("http"):
            continue  # the browser's own pages (its new tab) are no server's
        try:
            body = d.execute_cdp_cmd("Network.getResponseBody", {"requestId": params["requestId"]})
        except WebDriverException:
            # A page the browser left at once (by its refresh) keeps no body.
            data = None
        else:
            data = base64.b64decode(body["body"]) if body.get("base64Encoded") else body["body"].encode("utf-8")
        response = params["response"]
        out.append((response["url"], response["status"], response.get("mimeType", ""), data))
    return out
