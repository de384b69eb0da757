// The client half: the parser made with the first piece, the stanza queue and its one-a-pass step.
#include <cstring>
#include <new>

#include "xmpp/xmpp_client.h"
#include "xmpp_log.h"
#include "zp/zp_log.h"

XMPPClientSession::XMPPClientSession(uint64_t taskId, XMPPTransport* transport, XMPPServerSession* server,
                                     const XMPPLimits& limits)
    : XMPPConnection(transport), fTaskId(taskId), fServer(server), fLimits(limits) {
    userName[0] = password[0] = thread[0] = lastRecipient[0] = 0;
}

XMPPClientSession::~XMPPClientSession() {
    // The parser goes first: it pushes into the queue.
    fParser.reset();
    fQueue.Clear();
    memset(password, 0, sizeof password);
}

int XMPPClientSession::ProcessInboundBuffer(const char* text, size_t length) {
    XMPPLog(6, "XMPPClientSession::ProcessInboundBuffer, len=%zu", length);
    if (!fParser) {
        fParser.reset(new (std::nothrow) XMPPMessageParser(fTaskId, &fQueue, fTransport, fLimits));
        if (!fParser) return -1;
    }
    return fParser->ParseMessage(text, length);
}

bool XMPPClientSession::Idle() {
    xmlDocPtr doc = fQueue.Take();
    if (!doc) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (XMPPLogOn(2))
        XMPPLog(2, "Unhandled stanza %s", LogEscapeText(root ? reinterpret_cast<const char*>(root->name) : "").c_str());
    xmlFreeDoc(doc);
    return true;
}
