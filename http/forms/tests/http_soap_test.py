#!/usr/bin/env python3
"""SOAP calls of the site's action templates end to end on the core-server stand-in: python3-zeep,
given a WSDL this test writes, calls the project's "soap-amount" template over SOAP 1.1 (the
action named by the SOAPAction header) and SOAP 1.2 (named by the path) and gets the number it
sent back; curl posts envelopes typed xsd:int and xsd:string, untyped and empty; bodies with a
document type and external entities, entity expansion and deep nesting are refused with 400 and
nothing connects to the entities' loopback listener; every XML answer passes xmllint. A form's
outbound HTTP request to 127.0.0.1, to a name of the loopback or to a private address is refused,
with the site's allow list empty (the default) and with those hosts on it, and nothing connects.

Usage: http_soap_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import requests
import urllib3
import zeep
import zeep.transports

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import web_case  # noqa: E402
from web_case import HOST, SCALE  # noqa: E402
from soap_amount import NS, WSDL  # noqa: E402  (web_case puts scripts/testlib on the path)

urllib3.disable_warnings()
web_case.take_args()

ENV11 = "http://schemas.xmlsoap.org/soap/envelope/"


def envelope(inner):
    return ('<?xml version="1.0"?><soap:Envelope xmlns:soap="%s" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>%s</soap:Body></soap:Envelope>' % (ENV11, inner))


class Listener:
    """A loopback listener that counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def accepted(self):
        count = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1

    def close(self):
        self.sock.close()


class SOAPCalls(web_case.WebCase):
    PREFIX = "zaruvevu-soap"
    # The refusals of outbound requests are logged at level 2.
    CF_TEXT = "[Config]\nSET_NumWorkerThreads = 8\n[Debug]\nDBG_ICHTTP = 2\nDBG_HTTPCln = 2\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="zaruvevu-wsdl-")
        cls.wsdl = os.path.join(cls.folder, "amount.wsdl")
        with open(cls.wsdl, "w", encoding="utf-8") as f:
            f.write(WSDL.format(ns=NS, base="http://127.0.0.1:%d" % cls.port))

    def xmllint(self, data):
        out = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=data, capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode("utf-8", "replace") + data[:300].decode("utf-8", "replace"))

    def client(self, port):
        session = requests.Session()
        session.headers["Host"] = HOST
        transport = zeep.transports.Transport(session=session, timeout=30 * SCALE, operation_timeout=30 * SCALE)
        return zeep.Client(self.wsdl, transport=transport, port_name=port, service_name="AmountService")

    def post(self, body, action="soap-amount", media="text/xml; charset=utf-8", path="/svc"):
        headers = {"Host": HOST, "Content-Type": media}
        if action:
            headers["SOAPAction"] = '"%s"' % action
        return requests.post(self.base + path, data=body, headers=headers, verify=False, allow_redirects=False,
                             timeout=30 * SCALE)

    def test_zeep_gets_its_amount_back(self):
        for port in ("Amount11", "Amount12"):
            client = self.client(port)
            for amount in (42, -7, 2147483647):
                with self.subTest(port=port, amount=amount):
                    self.assertEqual(client.service.GetAmount(amount), amount)
            # The bytes of the answer are a well-formed envelope.
            with client.settings(raw_response=True):
                raw = client.service.GetAmount(42)
            self.assertEqual(raw.status_code, 200, raw.text[:300])
            self.xmllint(raw.content)

    def test_curl_envelopes_by_type(self):
        cases = [
            ('<m:Amount xmlns:m="%s" xsi:type="xsd:int">42</m:Amount>' % NS, "42"),
            ('<m:Amount xmlns:m="%s" xsi:type="xsd:string">42</m:Amount>' % NS, "42"),
            ('<m:Amount xmlns:m="%s">42</m:Amount>' % NS, "42"),
            ('<m:Amount xmlns:m="%s/">17</m:Amount>' % NS, "17"),
            ('<m:Amount xmlns:m="%s" xsi:type="xsd:int"/>' % NS, None),
            ('<m:Other xmlns:m="%s">42</m:Other>' % NS, None),
        ]
        for inner, want in cases:
            with self.subTest(inner=inner):
                out = subprocess.run(["curl", "-sSk", "--max-time", str(int(30 * SCALE)), "-H", "Host: " + HOST,
                                      "-H", "Content-Type: text/xml", "-H", "SOAPAction: soap-amount",
                                      "--data-binary", envelope(inner), "-w", "\n%{http_code}",
                                      self.base + "/svc"], capture_output=True, check=True)
                body, _, code = out.stdout.rpartition(b"\n")
                self.assertEqual(code, b"200", body[:300])
                self.xmllint(body)
                text = body.decode()
                if want:
                    self.assertIn('<m:AmountResult xmlns:m="%s"><m:Amount>%s</m:Amount></m:AmountResult>' % (NS, want),
                                  text)
                else:
                    self.assertIn("<faultstring>No Amount</faultstring>", text)

    def test_hostile_bodies_are_refused_and_nothing_connects(self):
        peer = Listener()
        self.addCleanup(peer.close)
        url = "http://127.0.0.1:%d/entity" % peer.port
        laughs = '<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">'
        for i in range(1, 10):
            laughs += '<!ENTITY a%d "%s">' % (i, ("&a%s;" % ("" if i == 1 else i - 1)) * 10)
        laughs += ']><l>&a9;</l>'
        cases = {
            "external entity": '<!DOCTYPE r [<!ENTITY x SYSTEM "%s">]><r>&x;</r>' % url,
            "file entity": '<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>' + envelope("&x;"),
            "external DTD": '<!DOCTYPE r SYSTEM "%s"><r/>' % url,
            "billion laughs": laughs,
            "deep nesting": "<a>" * 300000,
            "not closed": envelope('<m:Amount xmlns:m="%s">42' % NS)[:-30],
        }
        for name, body in cases.items():
            with self.subTest(name):
                r = self.post(body.encode())
                self.assertEqual(r.status_code, 400, r.text[:300])
                self.assertNotIn("root:", r.text)
                self.assertNotIn("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", r.text)
        # The gateway still answers.
        r = self.post(envelope('<m:Amount xmlns:m="%s">5</m:Amount>' % NS).encode())
        self.assertEqual(r.status_code, 200, r.text[:300])
        self.assertEqual(peer.accepted(), 0)

    def hc_post(self, url):
        form = {"HCMethod": "GET", "HCURL": url}
        return requests.post(self.base + "/Login/__HTTPClient", data=form, auth=("demo", "demo-pass"),
                             headers={"Host": HOST}, verify=False, allow_redirects=False, timeout=60 * SCALE)

    def test_a_forms_request_to_the_gateways_network_is_refused(self):
        peer = Listener()
        self.addCleanup(peer.close)
        url = "http://127.0.0.1:%d/inside" % peer.port
        # Off by default: the site names no host.
        r = self.hc_post(url)
        self.assertEqual(r.status_code, 403, r.text[:300])
        self.assertIn("the site allows no outbound hosts", self.gateway_log())
        # Allowed by name, and refused once the names resolve to the gateway's own network.
        rules = ('# Header-match rules of every site.\\n*: if X-Allow-Trace == "yes" set allowhttptrace 1\\n'
                 '*: if Authorization == "^OAuth" set addauthmodes Browser_OAuth\\n'
                 '*: if Authorization == "." set enablewebdavfeatures All\\n')
        before = self.reloads()
        self.stack.set("rule HeaderMatch|" + rules + "*: set httpclientwhitelist 127.0.0.1,localhost,10.1.2.3\\n")
        self.stack.gw.send_signal(signal.SIGHUP)
        self.stack.wait_for(lambda: self.reloads() > before, 60 * SCALE, "the header-match rules to be reloaded")

        def restore():
            done = self.reloads()
            self.stack.set("rule HeaderMatch|" + rules)
            self.stack.gw.send_signal(signal.SIGHUP)
            self.stack.wait_for(lambda: self.reloads() > done, 60 * SCALE, "the header-match rules to be reloaded")
        self.addCleanup(restore)
        for target in (url, "http://localhost:%d/inside" % peer.port, "http://10.1.2.3:%d/inside" % peer.port):
            with self.subTest(target):
                r = self.hc_post(target)
                self.assertEqual(r.status_code, 403, r.text[:300])
                self.assertNotIn("Location", r.headers)
        self.assertEqual(peer.accepted(), 0)
        log = self.gateway_log()
        for host in ("127.0.0.1", "localhost", "10.1.2.3"):
            self.assertIn('connection to "%s" refused: an address of it is not allowed' % host, log)


if __name__ == "__main__":
    unittest.main()
