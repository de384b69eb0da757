#!/usr/bin/env python3
"""Pages in the browser's language, end to end on the core-server stand-in: the site offers English
and French; the login page comes in the language the browser asks for (curl, Python's requests,
html5lib parsing it strictly, headless chromium drawing it with its own Accept-Language), and an
error page says its message in that language, read from the program's own resource files. Bad
Accept-Language headers (8 KB, 200 weighted codes) are answered in the default language.

Usage: http_languages_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import subprocess
import sys
import tempfile
import unittest

import html5lib
import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402

urllib3.disable_warnings()
web_case.take_args()

FRENCH = "fr-FR,fr;q=0.9,en;q=0.5"
ENGLISH = "en-US,en;q=0.8"


def parse(body):
    """The page parsed strictly: any parse error raises."""
    return html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(body)


class Languages(web_case.WebCase):
    PREFIX = "zaruvevu-languages"
    # The site offers English and French.
    SETTINGS = ("field 113 5004 0 text en,fr",)

    def get(self, path, language, accept="text/html,application/xhtml+xml,*/*;q=0.8"):
        headers = {"Host": HOST, "Accept": accept}
        if language is not None:
            headers["Accept-Language"] = language
        return requests.get(self.base + path, headers=headers, verify=False, allow_redirects=False,
                            timeout=30 * SCALE)

    def test_login_page_in_the_language_asked_for(self):
        cases = [  # (Accept-Language, title, heading, lang attribute)
            (FRENCH, "Connexion", "Connexion", "fr"),
            ("fr", "Connexion", "Connexion", "fr"),
            (ENGLISH, "Sign in", "Sign in", "en"),
            ("de-DE,de;q=0.9", "Sign in", "Sign in", "en"),  # not offered: the site's first
            (None, "Sign in", "Sign in", "en"),
        ]
        for language, title, heading, lang in cases:
            with self.subTest(language=language):
                r = self.get("/Login", language)
                self.assertEqual(r.status_code, 200, r.text[:300])
                doc = parse(r.content)
                self.assertEqual(doc.find(".//title").text, title)
                self.assertEqual(doc.find(".//h1").text, heading)
                self.assertEqual(doc.get("lang"), lang)
                form = doc.find(".//form")
                self.assertEqual((form.get("method"), form.get("action")), ("post", "/Login"))

    def test_curl_in_two_languages(self):
        for language, words in ((FRENCH, ("Mot de passe", "Se connecter")), (ENGLISH, ("Password", "Sign in"))):
            rc, out, err = self.curl("-H", "Accept: text/html", "-H", "Accept-Language: " + language,
                                     self.base + "/Login")
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.status(out), 200, out[:300])
            body = out.encode("latin-1").decode("utf-8")
            for w in words:
                self.assertIn(w, body)

    def test_error_page_says_the_message_in_the_language(self):
        french = r"^\S*/no/such/page: \d+\. La page est introuvable\.$"
        english = r"^\S*/no/such/page: \d+\. The page was not found\.$"
        cases = [(FRENCH, french), (ENGLISH, english), ("de", english)]  # not offered: the final fallback
        for language, message in cases:
            with self.subTest(language=language):
                r = self.get("/no/such/page", language)
                self.assertEqual(r.status_code, 404, r.text[:300])
                doc = html5lib.parse(r.content, namespaceHTMLElements=False)
                # The page's reason paragraph (the site's error pages add a link back beside it).
                reasons = ["".join(p.itertext()) for p in doc.iter("p") if p.get("id") == "reason"]
                self.assertEqual(len(reasons), 1, r.text[:600])
                self.assertRegex(reasons[0], message)
        # curl sees the same French text.
        rc, out, err = self.curl("-H", "Accept-Language: fr", self.base + "/no/such/page")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.status(out), 404)
        self.assertRegex(out.encode("latin-1").decode("utf-8"),
                         r"(?i)<p[^>]*>\S*/no/such/page: \d+\. La page est introuvable\.</p>")

    def test_chromium_draws_the_login_page_in_french(self):
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        r = subprocess.run(web_case.browser.command(profile, "--accept-lang=fr-FR,fr",
                            "--host-resolver-rules=MAP %s 127.0.0.1" % HOST, "--dump-dom",
                            "https://%s:%d/Login" % (HOST, self.tls_port)),
                           capture_output=True, text=True, timeout=120 * SCALE)
        self.assertIn("<h1>Connexion</h1>", r.stdout, r.stderr[-2000:])
        self.assertIn("Mot de passe", r.stdout)

    def test_bad_accept_language_gets_the_default_language(self):
        # Header fields past the server's limit are refused (431); shorter bad lists give the
        # default language.
        weighted = ",".join("x%d;q=0.%d" % (i, i % 10) for i in range(200))
        for language in ("a" * 8192, weighted, weighted + ",fr", ";;;,,,q=,", ",".join("z%d" % i for i in range(40))):
            with self.subTest(language=language[:40]):
                r = self.get("/Login", language)
                self.assertIn(r.status_code, (200, 431))
                if r.status_code == 200:
                    self.assertEqual(parse(r.content).find(".//title").text, "Sign in")
                r = self.get("/no/such/page", language)
                self.assertIn(r.status_code, (404, 431))
                if r.status_code == 404:
                    self.assertIn(b"The page was not found.", r.content)
        # The gateway serves on.
        self.assertEqual(parse(self.get("/Login", "fr").content).find(".//title").text, "Connexion")


if __name__ == "__main__":
    unittest.main()
