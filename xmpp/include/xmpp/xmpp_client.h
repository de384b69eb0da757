// The client half of an XMPP session: the parser over the client's stream and the queue of the
// stanzas it cut. No socket, task or core server here: output goes through the XMPPTransport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "xmpp/xmpp_wire.h"

class XMPPServerSession;

class XMPPClientSession : public XMPPConnection {
  public:
    // transport must outlive the session; server is not owned (may be null).
    XMPPClientSession(uint64_t taskId, XMPPTransport* transport, XMPPServerSession* server,
                      const XMPPLimits& limits = {});
    ~XMPPClientSession();

    // Hands one piece of the client's stream to the parser (made with the first piece): the
    // parser's result (kXMPPOK, kXMPPStreamClosed, kXMPPStreamFailed), -1 when the parser cannot
    // be made.
    [[nodiscard]] int ProcessInboundBuffer(const char* text, size_t length);
    // Takes at most one queued stanza and hands it on; true when it took one. Until stanzas have
    // handlers, each is logged by name and released.
    bool Idle();

    XMPPStanzaQueue& Queue() { return fQueue; }
    XMPPMessageParser* Parser() const { return fParser.get(); }

    char userName[63];
    char password[27];
    bool resourceBound = false;
    int saslMechanism = 0;
    bool productClient = false;
    uint32_t ownCID = 0;
    bool chatStarted = false;
    char thread[50];
    char lastRecipient[50];

  private:
    XMPPStanzaQueue fQueue;
    std::unique_ptr<XMPPMessageParser> fParser;
    uint64_t fTaskId;
    XMPPServerSession* fServer;
    XMPPLimits fLimits;
};
