"""The plumbing of the slixmpp tests: the gateway with its XMPP listener on the core-server
stand-in, one slixmpp client logged in by jabber:iq:auth that records every stanza it receives,
and the event loop a test's scenario runs in."""
import asyncio
import logging
import os
import ssl
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402
from gateway_harness import free_port  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slixmpp_legacy_auth  # noqa: E402

DOMAIN = "zaruvevu.local"
STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"


def start_stack(prefix, zaruvevu, write_mg, coresrv, fixture, scale, settings=()):
    """coresrv, then the gateway serving XMPP (plain and secure listeners on free ports, the web
    server off) with the further configuration lines `settings`; (folder, stack, plain port,
    secure port) once both listen."""
    tmp = tempfile.TemporaryDirectory(prefix=prefix)
    stack = harness.Stack(tmp.name, zaruvevu, write_mg, coresrv, fixture, scale)
    stack.start_core()
    stack.set("listener XMPP.mode 2")
    stack.set("listener XMPP.certificate server")
    stack.set("service HTTP off")
    stack.set_ports(harness.Stack.IMAP4_OTHER_PORTS + ("IMAP4",))
    plain, secure = free_port(), free_port()
    stack.set("listener XMPP.plain_port %d" % plain)
    stack.set("listener XMPP.secure_port %d" % secure)
    stack.set("service XMPP on")
    for line in settings:
        stack.set(line)
    stack.start_gateway("[Config]\nSET_NumWorkerThreads = 8\nConsole = 1\nLogging = 1\n[Debug]\nDBG_ICXMPP = 2\n")
    stack.wait_listening(plain, "the XMPP listener")
    stack.wait_listening(secure, "the secure XMPP listener")
    return tmp, stack, plain, secure


class Client:
    """One slixmpp client logged in by jabber:iq:auth on the plain port, with the plugins named,
    recording every stanza it receives."""

    def __init__(self, user, password, stack, port, scale, resource="slixmpp", plugins=()):
        import slixmpp
        self.port = port
        self.scale = scale
        self.xmpp = slixmpp.ClientXMPP("%s@%s/%s" % (user, DOMAIN, resource), password)
        slixmpp_legacy_auth.install(self.xmpp)
        for plugin in plugins:
            self.xmpp.register_plugin(plugin)
        self.xmpp.ssl_context = ssl.create_default_context(cafile=stack.ca_file)
        self.xmpp.ssl_context.check_hostname = False
        self.received = []
        self.started = asyncio.Event()
        self.gone = asyncio.Event()
        self.failed = False
        self.xmpp.add_filter("in", self._record)
        self.xmpp.add_event_handler("session_start", lambda _: self.started.set())
        self.xmpp.add_event_handler("failed_auth", self._failed)
        self.xmpp.add_event_handler("disconnected", lambda _: self.gone.set())

    def _record(self, stanza):
        self.received.append(ET.fromstring(str(stanza)))
        return stanza

    def _failed(self, _):
        self.failed = True
        self.started.set()

    async def start(self):
        self.xmpp.connect(("127.0.0.1", self.port), use_ssl=False, disable_starttls=True)
        await asyncio.wait_for(self.started.wait(), 60 * self.scale)
        if self.failed:
            raise AssertionError("login refused")

    async def stop(self):
        self.xmpp.disconnect()
        await asyncio.wait_for(self.gone.wait(), 30 * self.scale)

    async def wait(self, pred, what):
        deadline = asyncio.get_running_loop().time() + 60 * self.scale
        while not pred():
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("no %s; got %s" % (what, [ET.tostring(e)[:300] for e in self.received[-6:]]))
            await asyncio.sleep(0.05)


def run(coro):
    """Runs a scenario in a fresh event loop, with slixmpp's warnings quiet; the tasks it left are
    cancelled before the loop closes."""
    logging.disable(logging.WARNING)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        return loop.run_until_complete(coro)
    finally:
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
