"""slixmpp's jabber:iq:auth login (its XEP-0078 plugin) as the plugin means it. The plugin of the
Debian package (1.8.3) calls the asynchronous Iq.send() as if it answered at once, and its
requests wait in the queue of stanzas held until a session has started, so it never logs in.
install(client) replaces the plugin's handler of the pre-1.0 stream with the same steps done
asynchronously: the form request, the credentials with the resource, then the session."""
import asyncio
import uuid

from slixmpp import JID
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatcherId


async def _exchange(client, iq, timeout):
    done = asyncio.get_running_loop().create_future()
    client.register_handler(Callback("legacy-auth-%s" % iq["id"], MatcherId(iq["id"]),
                                     lambda stanza: done.done() or done.set_result(stanza), once=True))
    # Sent at once: the stanzas queued for after the session would wait for ever.
    client.send_raw(str(iq))
    return await asyncio.wait_for(done, timeout)


async def _authenticate(client, timeout):
    requested = client.requested_jid
    iq = client.Iq(stype="get", sto=requested.host)
    iq["auth"]["username"] = requested.user
    try:
        form = await _exchange(client, iq, timeout)
        if form["type"] != "result":
            raise RuntimeError("form refused")
        resource = requested.resource or str(uuid.uuid4())
        iq = client.Iq(stype="set")
        iq["auth"]["username"] = requested.user
        iq["auth"]["password"] = client.password
        iq["auth"]["resource"] = resource
        answer = await _exchange(client, iq, timeout)
        if answer["type"] != "result":
            raise RuntimeError("credentials refused")
    except (asyncio.TimeoutError, RuntimeError):
        client.event("failed_auth")
        client.disconnect()
        return
    client.features.add("auth")
    client.authenticated = True
    client.boundjid = JID(requested)
    client.boundjid.resource = resource
    client.event("session_bind", client.boundjid)
    client.sessionstarted = True
    client.event("session_start")


def install(client, timeout=30):
    """Registers the jabber:iq:auth plugin on the client with the login done as above."""
    client.register_plugin("xep_0078")
    plugin = client["xep_0078"]
    client.del_event_handler("legacy_protocol", plugin._handle_legacy_protocol)
    client.add_event_handler("legacy_protocol",
                             lambda _: asyncio.ensure_future(_authenticate(client, timeout)))
