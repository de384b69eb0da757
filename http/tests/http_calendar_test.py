#!/usr/bin/env python3
"""Calendars shown as a month end to end: the demo user's calendar asked for as a month (View=month,
Date=YYYYMMDD) and a calendar whose own view form is the month show six weeks of seven days from
the Sunday of the month's first week, every seeded entry of the view on its days and nowhere else
(repeating entries expanded, copies shared with the linked team calendar shown once); html5lib
parses each page strictly, every entry links as the calendar's listing does, a bad date shows the current month, and
headless chromium builds the same month from the page.

Usage: http_calendar_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import datetime
import os
import sys
import unittest
import urllib.parse
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE
EPOCH = datetime.datetime(1904, 1, 1)


def seed_entries(fixture, calendar):
    """The seeded entries of a calendar (store number of the calendar object): {name: fields}, the
    fields as {field id: value}, from the seed's own lines."""
    names, fields = {}, {}
    with open(fixture, encoding="utf-8") as f:
        for line in f:
            w = line.rstrip("\n").split(" ", 4)
            if w[0] == "object" and len(w) == 5 and w[2] == calendar and w[3] == "MESSAGE":
                names[w[1]] = w[4]
            elif w[0] == "field" and len(w) == 5 and w[1] in names and w[4].split(" ")[0] in ("long", "short"):
                fields.setdefault(w[1], {})[int(w[2])] = int(w[4].split(" ")[1])
    return {names[k]: fields.get(k, {}) for k in names}


def occurrences(entry, first, last):
    """The days from first to last (dates) on which a seeded entry of one of the kinds used below
    starts: once (no repeat type), monthly on its day (3), or weekly on the weekdays of its mask
    (12: bit 0 Sunday), up to its repeat end."""
    start = EPOCH + datetime.timedelta(seconds=entry[1001])
    end = EPOCH + datetime.timedelta(seconds=entry[1004]) if entry.get(1004) else None
    kind = entry.get(1007, 0)
    days = []
    day = first
    while day <= last:
        if day >= start.date() and (end is None or day <= end.date()):
            if kind == 0:
                hit = day == start.date()
            elif kind == 3:
                hit = day.day == start.day
            elif kind == 12:
                hit = bool(entry[1159] & (1 << ((day.isoweekday()) % 7)))
            else:
                raise AssertionError("repeat type %d not expected here" % kind)
            if hit:
                days.append(day)
        day += datetime.timedelta(days=1)
    return days


def view_start(year, month):
    """The first day of a month view: the Sunday on or before the month's first day."""
    first = datetime.date(year, month, 1)
    return first - datetime.timedelta(days=first.isoweekday() % 7)


def month_cells(doc):
    """The day cells of a month page: [(data-day, data-count, [(subject, start, href)])]."""
    cells = []
    for td in doc.findall(".//table[@class='month']//td"):
        entries = []
        for a in td.findall(".//a[@class='entry']"):
            subject = "".join(a.find(".//span[@class='subject']").itertext())
            entries.append((subject, a.find(".//time").get("datetime"), a.get("href")))
        cells.append((int(td.get("data-day")), int(td.get("data-count")), entries))
    return cells


class CalendarMonth(web_case.WebCase):
    PREFIX = "zaruvevu-calendar"

    def get(self, path):
        return requests.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                            allow_redirects=False, timeout=60 * SCALE)

    def listing(self, path):
        """The rows of a folder's listing page: {name: href}."""
        r = self.get(path)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        return {"".join(a.itertext()): a.get("href") for a in doc.findall(".//tbody/tr/td[@class='name']/a")}

    def month(self, path):
        r = self.get(path)
        self.assertEqual(r.status_code, 200, (path, r.text[:300]))
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        cells = month_cells(doc)
        self.assertEqual([c[0] for c in cells], list(range(42)), path)
        for day, count, entries in cells:
            self.assertEqual(count, len(entries), (path, day))
        return doc, cells

    def check_days(self, cells, first, wanted):
        """Each wanted name shows on exactly the days given, once a day; every entry shown starts on
        its cell's day."""
        for day, _, entries in cells:
            date = first + datetime.timedelta(days=day)
            names = [s for s, _, _ in entries]
            for name, days in wanted.items():
                self.assertEqual(names.count(name), 1 if date in days else 0, (name, date.isoformat(), names))
            for subject, start, _ in entries:
                self.assertEqual(start[:10], date.isoformat(), (subject, day))

    def test_demo_calendar_as_a_month(self):
        entries = seed_entries(web_case.ARGS[3], "330")
        first = view_start(2026, 12)
        last = first + datetime.timedelta(days=41)
        wanted = {n: occurrences(entries[n], first, last) for n in ("Standup", "Monthly review")}
        # What the seed holds for December: the monthly review on the 1st of both months, the
        # standup on Mondays, Wednesdays and Fridays from 2 December.
        self.assertEqual(wanted["Monthly review"], [datetime.date(2026, 12, 1), datetime.date(2027, 1, 1)])
        self.assertEqual(len(wanted["Standup"]), 17)
        path = "/Login/Calendar/?View=month&Date=20261215"
        doc, cells = self.month(path)
        self.check_days(cells, first, wanted)
        self.assertEqual("".join(doc.find(".//h1").itertext()), "Calendar")
        # Each entry links to it as the calendar's listing does.
        listed = self.listing("/Login/Calendar/")
        links = {subject: href for _, _, shown in cells for subject, _, href in shown}
        self.assertEqual(links["Standup"], listed["Standup"])
        self.assertEqual(links["Monthly review"], listed["Monthly review"])

    def test_march_with_all_day_entries_and_the_team_calendar(self):
        entries = seed_entries(web_case.ARGS[3], "330")
        first = view_start(2027, 3)
        last = first + datetime.timedelta(days=41)
        wanted = {n: occurrences(entries[n], first, last) for n in ("Standup", "Monthly review", "Company holiday")}
        # The two-day offsite shows on both its days; the night session runs past midnight into
        # the next day.
        wanted["Team offsite"] = [datetime.date(2027, 3, 22), datetime.date(2027, 3, 23)]
        wanted["Release night"] = [datetime.date(2027, 3, 17), datetime.date(2027, 3, 18)]
        # The team calendar's own meeting on 29 March, shown through the link.
        team = seed_entries(web_case.ARGS[3], "410")
        wanted["Budget call"] = occurrences(team["Budget call"], first, last)
        self.assertEqual(wanted["Budget call"], [datetime.date(2027, 3, 29)])
        _, cells = self.month("/Login/Calendar/?View=month&Date=20270315")
        self.check_days(cells, first, wanted)
        # An entry of the linked calendar links through that calendar's element, which opens it
        # with the entry listed under the same link.
        budget = [h for _, _, shown in cells for s, _, h in shown if s == "Budget call"]
        self.assertEqual(len(budget), 1)
        element, entry = budget[0].rsplit("/", 1)
        self.assertEqual(self.listing("/Login/Calendar/%s/" % element)["Budget call"], entry)

    def test_calendar_whose_view_is_the_month(self):
        # No View argument: the calendar's own view form asks for the month.
        _, cells = self.month("/Login/Web/Calendar%20views/Month%20view/?Date=20261210")
        first = view_start(2026, 12)
        self.check_days(cells, first, {"Meeting in the month view": [datetime.date(2026, 12, 2)]})
        # The week view's calendar lists its entries as a folder.
        r = self.get("/Login/Web/Calendar%20views/Week%20view/")
        self.assertEqual(r.status_code, 200)
        self.assertNotIn("class=\"month\"", r.text)

    def test_bad_dates_show_the_current_month(self):
        _, today = self.month("/Login/Calendar/?View=month")
        for date in ("2026121", "20261301", "20260230", "abcdefgh", "99999999999", "-2026121"):
            with self.subTest(date):
                _, cells = self.month("/Login/Calendar/?View=month&Date=" + urllib.parse.quote(date))
                self.assertEqual(cells, today, date)

    def test_chromium_builds_the_month(self):
        # Chromium, signed in through the login page (a URL's user and password are not sent),
        # draws the month: the entries stand in the cells of their days.
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        driver = self.chromium("--window-size=1000,800")
        wait = WebDriverWait(driver, 30 * SCALE)
        site = "https://%s:%d" % (HOST, self.tls_port)
        driver.get(site + "/Login/")
        driver.find_element(By.ID, "userid").send_keys("demo")
        driver.find_element(By.ID, "password").send_keys("demo-pass")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.ID, "username"))
        driver.get(site + "/Login/Calendar/?View=month&Date=20261215")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "table.month td.day"))
        first = view_start(2026, 12)
        names = {}
        for td in driver.find_elements(By.CSS_SELECTOR, "table.month td.day"):
            date = first + datetime.timedelta(days=int(td.get_attribute("data-day")))
            names[date.isoformat()] = [e.text for e in td.find_elements(By.CSS_SELECTOR, "a.entry span.subject")]
        self.assertEqual(len(names), 42)
        self.assertIn("Monthly review", names["2026-12-01"])
        self.assertIn("Standup", names["2026-12-02"])
        self.assertNotIn("Standup", names["2026-12-03"])
        # The cells are drawn as a grid: a week's days side by side, the next week below.
        boxes = [td.rect for td in driver.find_elements(By.CSS_SELECTOR, "table.month td.day")]
        self.assertLess(boxes[0]["x"], boxes[1]["x"])
        self.assertEqual(boxes[0]["y"], boxes[6]["y"])
        self.assertLess(boxes[0]["y"], boxes[7]["y"])
        self.assertGreaterEqual(web_case.png_colours(driver.get_screenshot_as_png()), 3)


if __name__ == "__main__":
    unittest.main()
