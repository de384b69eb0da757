#!/usr/bin/env python3
"""REQUEST-TIME end to end: the listing templates are replaced by a head that prints the request's
milestones (its head decoded, its login begun and made, its folder opened, the folder's listing
ready, its templates loaded, a form's body) and the time so far. A listing fetched with requests
shows each milestone that the request passed as a number, its own steps in the order in which a
request passes them (the listing read and the templates loaded side by side), and "N/A" for a
form's body, which a listing does not build; the next request, on the same kept-alive connection,
has its own milestones again. Only the order is checked, never how long a
step took.

Usage: http_tags_timing_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import sys
import unittest
import warnings

import html5lib
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402

web_case.take_args()
warnings.filterwarnings("ignore", message="Unverified HTTPS request")

HOST = web_case.HOST
SCALE = web_case.SCALE

# The milestones a listing request passes.
PASSED = ["HEADER", "LOGIN.START", "LOGIN", "OPEN.START", "OPEN", "TEMPLATE.START", "TEMPLATE.END", "SEARCH"]
NOT_PASSED = ["BODY.SETUPSTART", "BODY.SETUPEND", "BODY.STYLEDONE", "BODY"]

HEAD = ("<X-MG-WHITESPACE STRIP><!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Times</title></head><body><dl>\n"
        + "".join('<dt>%s</dt><dd id="%s"><X-MG-REQUEST-TIME %s></dd>\n' % (k, k, k) for k in PASSED + NOT_PASSED)
        + '<dt>now</dt><dd id="now"><X-MG-REQUEST-TIME></dd>\n</dl><table><tbody>\n')
ROW = "<X-MG-WHITESPACE STRIP><tr><td><X-MG-ITEM Name></td></tr>\n"
FOOT = "</tbody></table></body></html>\n"


class RequestTimes(web_case.WebCase):
    PREFIX = "zaruvevu-timing"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.put_listing(HEAD, ROW, FOOT)


    def times(self, s, path):
        r = s.get(self.base + path, auth=("demo", "demo-pass"), headers={"Host": HOST}, verify=False,
                  allow_redirects=False, timeout=60 * SCALE)
        self.assertEqual(r.status_code, 200, r.text[:300])
        doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(r.content)
        shown = {dd.get("id"): (dd.text or "") for dd in doc.iter("dd")}
        self.assertEqual(set(shown), set(PASSED + NOT_PASSED + ["now"]), r.text[:600])
        return shown

    def check(self, shown, path):
        for k in PASSED + ["now"]:
            self.assertRegex(shown[k], r"^\d+$", "%s of %s: %r" % (k, path, shown))
        for k in NOT_PASSED:
            self.assertEqual(shown[k], "N/A", "%s of %s: %r" % (k, path, shown))
        # The request's own steps come one after another; once the folder is open, its listing is
        # read while its templates load (the listing's templates are loaded as its sections come,
        # and NUMITEMS or LIST-PAGE may count the listing first), so these two go on side by side.
        for order in (["HEADER", "LOGIN.START", "LOGIN", "OPEN.START", "OPEN", "TEMPLATE.START", "TEMPLATE.END", "now"],
                      ["OPEN", "SEARCH", "now"]):
            values = [int(shown[k]) for k in order]
            for i in range(1, len(values)):
                self.assertLessEqual(values[i - 1], values[i],
                                     "%s before %s in %s: %r" % (order[i - 1], order[i], path, shown))

    def test_a_listing_passes_its_milestones_in_order(self):
        for path in ("/Login/Mailbox/", "/Login/DAV/", "/Login/DAV/Level%201/"):
            with requests.Session() as s:
                self.check(self.times(s, path), path)

    def test_each_request_of_a_connection_has_its_own(self):
        with requests.Session() as s:
            for path in ("/Login/DAV/", "/Login/Mailbox/", "/Login/DAV/"):
                self.check(self.times(s, path), path)


if __name__ == "__main__":
    unittest.main()
