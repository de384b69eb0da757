#!/usr/bin/env python3
"""The XMPP road end to end, started the way the README starts it (bash scripts/run.sh on a
temporary folder and free ports): slixmpp logs in as demo on the plain port and as alice on the
TLS port, each gets the seed's roster with its groups and presence, and they chat both ways with
every body arriving once; a message sent while alice is away reaches her next login with a delay
stamp. demo lists the conferences of the conference host, enters one by presence without an error
and sees its occupant; a tune reaches "Now Playing" escaped; demo's vCard photo decodes to the
seed's picture. A wrong password is refused and stanzas before a login get not-authorized. After
SIGTERM and the run command again the store passes its integrity check, the bookmarks stored
before are there, and no crash file was left.

Bad input on the way: the run command started a second time on the same folder says so and stops,
the running sessions untouched; a client dropping in the middle of a stanza leaves nothing behind
and the others chatting; coresrv killed while demo and alice chat ends both streams with a stream
error, and both log in again and chat once coresrv is back.

Usage: xmpp_e2e_test.py <source dir> <build dir>
"""
import asyncio
import io
import os
import re
import signal
import socket
import subprocess
import ssl
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE_ARG, BUILD_ARG = sys.argv[1:3]
# The run command's road of the mail test: one run command on its own folder and ports.
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE_ARG), "app", "tests"))
import mail_e2e_test as road  # noqa: E402  (takes the two arguments)

sys.path.insert(0, os.path.join(road.SOURCE, "xmpp", "tests"))
sys.path.insert(0, os.path.join(road.SOURCE, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
import slixmpp_legacy_auth  # noqa: E402
import xmpp_client  # noqa: E402

SCALE = road.SCALE
DOMAIN = "zaruvevu.local"
CONFERENCES = "conference.zaruvevu.local"
STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"
DELAY = "{urn:xmpp:delay}delay"
# The places of the XMPP listeners after ZR_PORT_BASE (scripts/run.sh).
XMPP, XMPP_TLS = 13, 14
NOW_PLAYING, DEMO_PICTURE = 30105, 30034


def child(e, name):
    for c in e:
        if c.tag in (name, "{jabber:client}" + name):
            return c
    return None


class Client:
    """A slixmpp client logged in by jabber:iq:auth, recording every stanza it receives."""

    def __init__(self, run, user, password, tls, resource="e2e"):
        import slixmpp
        self.run, self.tls = run, tls
        self.xmpp = slixmpp.ClientXMPP("%s@%s/%s" % (user, DOMAIN, resource), password)
        slixmpp_legacy_auth.install(self.xmpp)
        self.xmpp.register_plugin("xep_0054")
        self.xmpp.ssl_context = ssl.create_default_context(
            cafile=os.path.join(run.folder, "coresrv-data", "ca.server.pem"))
        self.xmpp.ssl_context.check_hostname = False
        self.received = []
        self.started = asyncio.Event()
        self.gone = asyncio.Event()
        self.failed = False
        self.stream_errors = []
        self.xmpp.add_filter("in", self._record)
        self.xmpp.add_event_handler("session_start", lambda _: self.started.set())
        self.xmpp.add_event_handler("failed_auth", self._failed)
        self.xmpp.add_event_handler("disconnected", lambda _: self.gone.set())
        self.xmpp.add_event_handler("stream_error", lambda e: self.stream_errors.append(e["condition"]))

    def _record(self, stanza):
        try:
            self.received.append(ET.fromstring(str(stanza)))
        except ET.ParseError:
            # A stream error prints with the stream's prefix undeclared; it is kept by its own
            # event (stream_errors), and a parse error here would drop it in slixmpp's reader.
            pass
        return stanza

    def _failed(self, _):
        self.failed = True
        self.started.set()

    async def start(self):
        port = self.run.port(XMPP_TLS if self.tls else XMPP)
        if self.tls:
            self.xmpp.connect(("127.0.0.1", port), use_ssl=True)
        else:
            self.xmpp.connect(("127.0.0.1", port), use_ssl=False, disable_starttls=True)
        started = asyncio.ensure_future(self.started.wait())
        gone = asyncio.ensure_future(self.gone.wait())
        # A connection closed before the login ends the wait as well (a refused attempt).
        await asyncio.wait_for(asyncio.wait((started, gone), return_when=asyncio.FIRST_COMPLETED), 60 * SCALE)
        for f in (started, gone):
            f.cancel()
        return self.started.is_set() and not self.failed

    async def stop(self):
        self.xmpp.disconnect()
        await asyncio.wait_for(self.gone.wait(), 30 * SCALE)

    def of(self, tag, pred=lambda e: True):
        return [e for e in self.received if e.tag.split("}")[-1] == tag and pred(e)]

    def messages(self, body):
        return [m for m in self.of("message") if child(m, "body") is not None and child(m, "body").text == body]

    async def wait(self, pred, what):
        deadline = asyncio.get_running_loop().time() + 60 * SCALE
        while not pred():
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("no %s; got %s" % (what, [ET.tostring(e)[:300] for e in self.received[-6:]]))
            await asyncio.sleep(0.05)

    async def iq(self, xml, itype="get", ito=None):
        from slixmpp.exceptions import IqError
        iq = self.xmpp.Iq(stype=itype)
        if ito:
            iq["to"] = ito
        iq.append(ET.fromstring(xml))
        try:
            return (await iq.send(timeout=30 * SCALE)).xml
        except IqError as e:
            return e.iq.xml


def raw_exchange(port, text, until=rb"</stream:stream>|<failure|not-authorized[^>]*>.*?</(iq|message|presence)>"):
    """Sends the text on a plain connection and answers what came back until the pattern."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30 * SCALE)
    try:
        s.sendall(text.encode())
        data = b""
        while not re.search(until, data, re.S):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")
    finally:
        s.close()


HEADER = ("<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
          "xmlns='jabber:client' to='%s' version='1.0'>" % DOMAIN)


class XMPPRoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-xmpp-e2e")
        self.run = road.Road(self.tmp.name, name="xmpp")
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.run.stop)
        self.run.start()
        for place in (XMPP, XMPP_TLS):
            road.wait_for(lambda: harness.listening(self.run.port(place)), 60, "the XMPP listener %d" % place)

    def test_the_xmpp_road_as_a_new_user_takes_it(self):
        # alice follows demo, so that each has the other on the roster.
        answer = harness.control(os.path.join(self.run.folder, "coresrv.ctl"), "person alice demo")
        self.assertTrue(answer.startswith("ok"), answer)
        xmpp_client.run(self.scenario())
        self.refusals()
        # A stop and the run command again: the store is sound, the bookmark kept, no crash file.
        self.run.stop()
        self.assertEqual(self.run.query("PRAGMA integrity_check"), [("ok",)])
        self.run.start()
        road.wait_for(lambda: harness.listening(self.run.port(XMPP)), 60, "the XMPP listener again")
        core = xmpp_client.run(self.after_restart())
        self.run.stop()
        core.wait(60 * SCALE)
        self.assertEqual(self.run.query("PRAGMA integrity_check"), [("ok",)])
        self.assertEqual(road.crash_files(self.run.folder), [])
        self.assertEqual(self.run.sanitizer_reports(), [])

    async def scenario(self):
        demo = Client(self.run, "demo", "demo-pass", tls=False)
        self.assertTrue(await demo.start(), "demo's login")
        await demo.xmpp.get_roster(timeout=30 * SCALE)
        roster = demo.xmpp.client_roster
        people = {roster[j]["name"]: (str(j), sorted(roster[j]["groups"])) for j in roster
                  if str(j) != demo.xmpp.boundjid.bare and roster[j]["name"]}
        self.assertEqual(sorted(people), ["alice", "bob", "carol"], people)
        self.assertTrue(all(groups == ["My People"] for _, groups in people.values()), people)
        alice_jid = people["alice"][0]
        await demo.wait(lambda: len(demo.of("presence")) >= 3, "the presence burst")

        alice = Client(self.run, "alice", "Wonder1and", tls=True)
        self.assertTrue(await alice.start(), "alice's login on the TLS port")
        await alice.xmpp.get_roster(timeout=30 * SCALE)
        aroster = alice.xmpp.client_roster
        demo_jid = [str(j) for j in aroster if aroster[j]["name"] == "demo"]
        self.assertEqual(len(demo_jid), 1, list(aroster))
        demo_jid = demo_jid[0]

        # Chats both ways, every body once.
        for i in range(3):
            demo.xmpp.send_message(mto=alice_jid, mbody="to alice %d" % i, mtype="chat")
            await alice.wait(lambda: alice.messages("to alice %d" % i), "demo's message %d" % i)
            alice.xmpp.send_message(mto=demo_jid, mbody="to demo %d" % i, mtype="chat")
            await demo.wait(lambda: demo.messages("to demo %d" % i), "alice's message %d" % i)
        demo.xmpp.send_message(mto=alice_jid, mbody="last", mtype="chat")
        await alice.wait(lambda: alice.messages("last"), "the last message")
        for i in range(3):
            self.assertEqual(len(alice.messages("to alice %d" % i)), 1)
            self.assertEqual(len(demo.messages("to demo %d" % i)), 1)
            self.assertEqual(demo.messages("to alice %d" % i), [])

        # The run command a second time on the same folder: it says so and stops, and the
        # sessions of the first one go on.
        await asyncio.get_running_loop().run_in_executor(None, self.second_run_command)
        # A client of demo's that drops in the middle of a message to alice: nothing of it
        # arrives or is stored, and the others chat on.
        await asyncio.get_running_loop().run_in_executor(None, self.drop_mid_stanza, alice_jid)
        demo.xmpp.send_message(mto=alice_jid, mbody="after the drop", mtype="chat")
        await alice.wait(lambda: alice.messages("after the drop"), "the message after the drop")
        self.assertEqual(len(alice.messages("after the drop")), 1)
        self.assertEqual([m for m in alice.of("message") if "cut off" in ET.tostring(m).decode()], [])
        self.assertEqual(self.stored_count(b"cut off"), 0)
        # (The chat that followed is in the store: the query finds what was written.)
        self.assertGreater(self.stored_count(b"after the drop"), 0)

        # The README's example session as a new user runs it: the script itself (its first line
        # names Debian's python3, which has slixmpp), on this run command's TLS port.
        out = await asyncio.get_running_loop().run_in_executor(None, self.readme_session, "Lunch at noon?")
        self.assertIn("logged in as demo@%s/example" % DOMAIN, out)
        shown = [l.split() for l in out.splitlines() if l.startswith("roster: ")]
        self.assertIn(["roster:", "alice", alice_jid, "My", "People"], [l[:5] for l in shown], out)
        self.assertIn("sent to %s: Lunch at noon?" % alice_jid, out)
        await alice.wait(lambda: alice.messages("Lunch at noon?"), "the README session's message")
        self.assertEqual(len(alice.messages("Lunch at noon?")), 1)

        # The conferences of the conference host; one entered by presence shows its occupant.
        items = await demo.iq("<query xmlns='http://jabber.org/protocol/disco#items'/>", ito=CONFERENCES)
        rooms = [i.get("jid") for i in items.iter("{http://jabber.org/protocol/disco#items}item")]
        self.assertTrue(rooms, ET.tostring(items))
        room = rooms[0]
        demo.xmpp.send_presence(pto=room + "/demo")
        occupants = await demo.iq("<query xmlns='http://jabber.org/protocol/disco#items'/>", ito=room)
        self.assertEqual([i.get("jid") for i in occupants.iter("{http://jabber.org/protocol/disco#items}item")],
                         [room + "/occupant"])
        self.assertEqual(demo.of("presence", lambda e: e.get("type") == "error"), [])

        # A tune with markup reaches "Now Playing" escaped.
        demo.xmpp.send_raw("<presence id='tune1'><tune xmlns='http://jabber.org/protocol/tune'>"
                           "<title>&lt;script&gt;x&lt;/script&gt;</title><artist>Band</artist></tune></presence>")
        await demo.wait(lambda: [p for p in demo.received if p.get("id") == "tune1"], "the tune's answer")
        posts = self.run.query("SELECT o.id FROM objects o WHERE o.parent = ? AND o.name = ?", NOW_PLAYING,
                               "<script>x</script> -- Band")
        self.assertEqual(len(posts), 1)
        body = bytes(self.run.query("SELECT bytes FROM data WHERE object = ? AND kind = 6", posts[0][0])[0][0])
        self.assertIn(b"&lt;script&gt;x&lt;/script&gt;", body)
        self.assertNotIn(b"<script", body)

        # demo's photo is the seed's picture.
        from PIL import Image
        import slixmpp
        card = await demo.xmpp["xep_0054"].get_vcard(slixmpp.JID(demo.xmpp.boundjid.bare), local=False,
                                                    timeout=30 * SCALE)
        import base64
        photo = base64.b64decode(card.xml.find(".//{vcard-temp}BINVAL").text)
        # Beside the resume's fields, the address the directory gives demo.
        self.assertEqual([e.text for e in card.xml.iterfind(".//{vcard-temp}EMAIL/{vcard-temp}USERID")],
                         ["d.emo@demo.example"])
        seed = bytes(self.run.query("SELECT bytes FROM data WHERE object = ? AND kind = 12", DEMO_PICTURE)[0][0])
        with Image.open(io.BytesIO(photo)) as a, Image.open(io.BytesIO(seed)) as b:
            self.assertEqual(a.format, "JPEG")
            self.assertEqual(a.tobytes(), b.tobytes())
        # A bookmark to find after the restart.
        stored = await demo.iq("<query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'>"
                               "<url url='https://e2e.example/' name='E2E'/></storage></query>", "set")
        self.assertEqual(stored.get("type"), "result")

        # A message while alice is away reaches her next login, with its delay stamp.
        await alice.stop()
        demo.xmpp.send_message(mto=alice_jid, mbody="While you were out", mtype="chat")
        await demo.iq("<ping xmlns='urn:xmpp:ping'/>")  # answered after the message was taken
        back = Client(self.run, "alice", "Wonder1and", tls=True, resource="again")
        self.assertTrue(await back.start())
        await back.xmpp.get_roster(timeout=30 * SCALE)
        await back.wait(lambda: back.messages("While you were out"), "the message kept for alice")
        kept = back.messages("While you were out")
        self.assertEqual(len(kept), 1)
        self.assertIsNotNone(kept[0].find(DELAY), ET.tostring(kept[0]))
        await back.stop()
        await demo.stop()

    def stored_count(self, text):
        """Bodies and fields in coresrv's store that hold the text."""
        return (self.run.query("SELECT COUNT(*) FROM data WHERE instr(bytes, ?) > 0", text)[0][0]
                + self.run.query("SELECT COUNT(*) FROM fields WHERE instr(value, ?) > 0", text)[0][0])

    def readme_session(self, text):
        """scripts/xmpp_session.py demo demo-pass alice <text>, as the README shows it: its output."""
        env = dict(os.environ, ZR_XMPP_PORT=str(self.run.port(XMPP_TLS)), ZR_RUN_DIR=self.run.folder)
        r = subprocess.run([os.path.join(road.SOURCE, "scripts", "xmpp_session.py"), "demo", "demo-pass", "alice", text],
                           env=env, capture_output=True, text=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def second_run_command(self):
        second = road.Road(self.run.folder, core_port=self.run.core_port, base=self.run.base, name="second")
        proc = second.launch()
        try:
            proc.wait(120 * SCALE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("the second run command did not give up")
        finally:
            second.log_file.close()
        out = second.log()
        self.assertNotEqual(proc.returncode, 0, out)
        self.assertIn("the run command is already running in %s" % self.run.folder, out)
        self.assertNotIn("starting the gateway", out)
        self.assertTrue(os.path.exists(os.path.join(self.run.folder, "coresrv.port")))

    def drop_mid_stanza(self, to):
        """demo logs in on a raw connection (SASL PLAIN, a bound resource), sends half a message
        to the JID and drops the connection."""
        import base64
        s = socket.create_connection(("127.0.0.1", self.run.port(XMPP)), timeout=30 * SCALE)
        try:
            def until(pattern):
                data = b""
                while not re.search(pattern, data, re.S):
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError("closed while waiting for %r: %r" % (pattern, data[-300:]))
                    data += chunk
                return data
            s.sendall(HEADER.encode())
            until(rb"<stream:stream [^>]*>")
            token = base64.b64encode(b"\0demo\0demo-pass").decode()
            s.sendall(("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % token).encode())
            self.assertIn(b"<success", until(rb"<success|<failure"))
            s.sendall(b"<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                      b"<resource>drop</resource></bind></iq>")
            self.assertIn(b"demo@%s/drop" % DOMAIN.encode(), until(rb"</iq>"))
            s.sendall(("<message to='%s' type='chat' id='cut'><body>cut off here, never end" % to).encode())
        finally:
            s.close()

    def refusals(self):
        port = self.run.port(XMPP)
        # A wrong password.
        import base64
        token = base64.b64encode(b"\0demo\0wrong-pass").decode()
        out = raw_exchange(port, HEADER + "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>"
                           % token, until=rb"<failure.*?</failure>|<success")
        self.assertIn("<failure", out)
        self.assertNotIn("<success", out)
        # Stanzas before a login.
        out = raw_exchange(port, HEADER + "<message to='alice@%s' id='m1'><body>hi</body></message>" % DOMAIN,
                           until=rb"not-authorized")
        self.assertIn("not-authorized", out)
        out = raw_exchange(port, HEADER + "<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>",
                           until=rb"not-authorized")
        self.assertIn("not-authorized", out)

    async def after_restart(self):
        """The bookmark kept across the restart; then coresrv killed while demo and alice chat, and
        back: answers the coresrv started again, for the caller to stop."""
        demo = Client(self.run, "demo", "demo-pass", tls=True)
        self.assertTrue(await demo.start())
        got = await demo.iq("<query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'/></query>")
        urls = [u.get("url") for u in got.iter("{storage:bookmarks}url")]
        self.assertEqual(urls, ["https://e2e.example/"])

        alice = Client(self.run, "alice", "Wonder1and", tls=False)
        self.assertTrue(await alice.start())
        await self.chat(demo, alice, "before the kill")
        core = road.process_of(os.path.join(self.run.folder, "coresrv-data"))
        self.assertEqual(len(core), 1, core)
        pid, argv = core[0]
        os.kill(pid, signal.SIGKILL)
        # Both streams end with a stream error, not a bare close.
        for c in (demo, alice):
            await asyncio.wait_for(c.gone.wait(), 60 * SCALE)
            self.assertEqual(c.stream_errors, ["internal-server-error"], self.run.log()[-3000:])

        def ended():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split()[2] == "Z"
            except OSError:
                return True
        road.wait_for(ended, 30, "coresrv to end")
        # coresrv again on its port and store: both log in again and chat.
        log = open(os.path.join(self.run.folder, "coresrv-again.log"), "wb")
        self.addCleanup(log.close)
        again = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)

        def stop_again():
            if again.poll() is None:
                again.terminate()
                again.wait(60)
        self.addCleanup(stop_again)
        demo = await self.login_again("demo", "demo-pass", tls=True)
        alice = await self.login_again("alice", "Wonder1and", tls=False)
        await self.chat(demo, alice, "after coresrv returned")
        self.assertEqual(demo.stream_errors + alice.stream_errors, [])
        await alice.stop()
        await demo.stop()
        return again

    async def chat(self, demo, alice, text):
        """One message each way between logged-in demo and alice, each arriving once."""
        for c in (demo, alice):
            await c.xmpp.get_roster(timeout=30 * SCALE)
        alice_jid = next(str(j) for j in demo.xmpp.client_roster if demo.xmpp.client_roster[j]["name"] == "alice")
        demo_jid = next(str(j) for j in alice.xmpp.client_roster if alice.xmpp.client_roster[j]["name"] == "demo")
        demo.xmpp.send_message(mto=alice_jid, mbody="to alice, " + text, mtype="chat")
        await alice.wait(lambda: alice.messages("to alice, " + text), "demo's message " + text)
        alice.xmpp.send_message(mto=demo_jid, mbody="to demo, " + text, mtype="chat")
        await demo.wait(lambda: demo.messages("to demo, " + text), "alice's message " + text)
        await demo.iq("<ping xmlns='urn:xmpp:ping'/>")
        await alice.iq("<ping xmlns='urn:xmpp:ping'/>")
        self.assertEqual(len(alice.messages("to alice, " + text)), 1)
        self.assertEqual(len(demo.messages("to demo, " + text)), 1)

    async def login_again(self, user, password, tls):
        """A login of the user, tried again while the gateway has no core server yet."""
        deadline = asyncio.get_running_loop().time() + 120 * SCALE
        while True:
            c = Client(self.run, user, password, tls=tls, resource="back")
            if await c.start():
                return c
            await asyncio.wait_for(c.gone.wait(), 30 * SCALE)
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("no login of %s after coresrv returned" % user)
            await asyncio.sleep(0.5)


if __name__ == "__main__":
    unittest.main()
