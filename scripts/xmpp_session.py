#!/usr/bin/python3
"""One XMPP session against the running gateway (bash scripts/run.sh), with slixmpp: logs in on
the TLS port, prints the roster with its groups and presence, reads the user's vCard, and, when a
recipient and a text are given, sends that message and prints what comes back within a few
seconds.

Usage: scripts/xmpp_session.py [user] [password] [recipient-name text]
  defaults: demo demo-pass; the recipient is a roster name such as alice.
It runs on Debian's own Python (/usr/bin/python3), where scripts/setup.sh installed slixmpp
(python3-slixmpp); another python3 found first on the PATH (a virtual environment, pyenv) would
not have it.
Environment: ZR_XMPP_PORT (the TLS port, 5623), ZR_RUN_DIR (where coresrv's CA is: build/).
"""
import asyncio
import logging
import os
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "xmpp", "tests"))
try:
    import slixmpp  # noqa: E402
except ImportError:
    sys.exit("xmpp_session.py: slixmpp is missing for %s; bash scripts/setup.sh installs it (python3-slixmpp) "
             "for Debian's /usr/bin/python3" % sys.executable)
import slixmpp_legacy_auth  # noqa: E402

DOMAIN = "zaruvevu.local"
PASSWORDS = {"demo": "demo-pass", "alice": "Wonder1and", "bob": "Builder42", "carol": "Secret-7"}


def print_message(message):
    """A message that came, with the time it was kept since when it waited for the login."""
    delay = message.xml.find("{urn:xmpp:delay}delay")
    kept = " (kept since %s)" % delay.get("stamp") if delay is not None else ""
    print("message from %s: %s%s" % (message["from"], message["body"], kept))


async def session(user, password, recipient, text):
    port = int(os.environ.get("ZR_XMPP_PORT", "5623"))
    ca = os.path.join(os.environ.get("ZR_RUN_DIR", os.path.join(ROOT, "build")), "coresrv-data", "ca.server.pem")
    c = slixmpp.ClientXMPP("%s@%s/example" % (user, DOMAIN), password)
    slixmpp_legacy_auth.install(c)
    c.register_plugin("xep_0054")
    # The gateway's certificate names localhost and 127.0.0.1, not the XMPP domain.
    c.ssl_context = ssl.create_default_context(cafile=ca)
    c.ssl_context.check_hostname = False
    ready = asyncio.get_running_loop().create_future()
    c.add_event_handler("session_start", lambda _: ready.done() or ready.set_result(True))
    c.add_event_handler("failed_auth", lambda _: ready.done() or ready.set_exception(RuntimeError("login refused")))
    c.add_event_handler("message", print_message)
    c.connect(("127.0.0.1", port), use_ssl=True)
    await asyncio.wait_for(ready, 30)
    print("logged in as", c.boundjid)
    await c.get_roster(timeout=30)
    c.send_presence()
    await asyncio.sleep(1)  # the presences of the roster
    names = {}
    for jid in c.client_roster:
        if str(jid) == c.boundjid.bare:
            continue
        item = c.client_roster[jid]
        names[item["name"] or str(jid)] = jid
        shown = [r["status"] or r["show"] or "available" for r in item.resources.values()]
        print("roster: %-12s %-40s %-18s %s" % (item["name"], jid, ",".join(item["groups"]),
                                               shown[0] if shown else "offline"))
    card = await c["xep_0054"].get_vcard(slixmpp.JID(c.boundjid.bare), local=False, timeout=30)
    print("vCard: %s, %s" % (card["vcard_temp"]["FN"], card["vcard_temp"]["TITLE"]))
    if recipient and text:
        to = names.get(recipient, recipient)
        c.send_message(mto=to, mbody=text, mtype="chat")
        print("sent to %s: %s" % (to, text))
        await asyncio.sleep(3)
    c.disconnect()
    await asyncio.sleep(0.5)


def main():
    logging.disable(logging.WARNING)
    user = sys.argv[1] if len(sys.argv) > 1 else "demo"
    password = sys.argv[2] if len(sys.argv) > 2 else PASSWORDS.get(user, "")
    recipient = sys.argv[3] if len(sys.argv) > 3 else ""
    text = " ".join(sys.argv[4:])
    asyncio.run(session(user, password, recipient, text))


if __name__ == "__main__":
    main()
