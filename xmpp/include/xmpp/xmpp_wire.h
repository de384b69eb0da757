// The XMPP stream layer, apart from any socket, task or core-server session: the stream header and
// its answer, the stanza splitter over libxml2's push parser, the stanza header record and the
// reply serialisation. Everything goes out through an XMPPTransport, which the session supplies
// over its TCP connection and the tests and the fuzz target supply as a recording.
//
// A stanza is a complete element at depth 1 of the client's stream (the stream element is depth
// 0), however the bytes were cut; each becomes its own libxml2 document on the stanza queue, with
// the namespaces it declares itself (as if its text had been parsed alone).
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// ---- limits -----------------------------------------------------------------------------------------

// Defaults of the stream's limits, in one place. Past any of them the client gets the stream error
// "policy-violation" and the stream ends.
struct XMPPLimits {
    size_t stanzaMax = 256 * 1024; // bytes of one stanza, and of anything received between two
    int depthMax = 64;             // element depth, the stream element counted as depth 1
    int attributesMax = 64;        // attributes plus namespace declarations of one element
    size_t nameMax = 256;          // longest element or attribute name, prefix included
};

// ---- results ----------------------------------------------------------------------------------------

enum : int {
    kXMPPOK = 0,
    kXMPPStreamClosed = -1,   // the client closed its stream ("</stream:stream>")
    kXMPPStreamFailed = -2,   // a stream error went out (or TLS broke): the connection must close
    kXMPPNoMemory = 1002,
    kXMPPTLSUnavailable = 7106, // StartTLS: no certificate or context; nothing was sent
};

// The namespaces of the stream negotiation.
inline constexpr char kXMPPStreamsNS[] = "http://etherx.jabber.org/streams";
inline constexpr char kXMPPTLSNS[] = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr char kXMPPStreamErrorNS[] = "urn:ietf:params:xml:ns:xmpp-streams";

// ---- transport --------------------------------------------------------------------------------------

// Where the stream layer's output goes. The session implements it over its CTCPConn.
class XMPPTransport {
  public:
    virtual ~XMPPTransport() = default;
    // Sends the bytes; 0 or the connection's status.
    virtual int Send(const char* text, size_t length) = 0;
    // Whether a STARTTLS can be attempted now (a plain connection with a certificate configured).
    virtual bool CanStartTLS() = 0;
    // Sends answer and then runs the server side of the TLS handshake: 0 when the connection is
    // encrypted from here on; kXMPPTLSUnavailable when nothing was sent and the connection stays
    // plain; any other status when the handshake failed after the answer left.
    virtual int StartTLS(std::string_view answer) = 0;
    // Whether a login must wait for TLS: the site refuses logins in clear and this connection is
    // plain and could still be encrypted (STARTTLS). A connection that cannot be encrypted takes
    // logins as before.
    virtual bool LoginNeedsTLS() { return false; }
};

// ---- stanza header ----------------------------------------------------------------------------------

// The attributes of a stanza's root element. Each value is cut to its field's width (the
// terminator included); the record is cleared before it is filled.
struct StanzaHeader {
    char name[10];
    char id[160];
    char nameSpace[160];
    char lang[160];
    char from[160];
    char type[160];
    char to[160];
    char version[160];
};

// Fills header from the element: 0, or -1 when a recognised attribute has no value (the walk goes
// on). Attributes it does not know are logged at level 0.
int GetStanzaHeader(xmlNodePtr root, StanzaHeader* header);
// A new element with the request's name and "id", "from" = the request's "to", "to" = the
// request's "from" (fullJID when that is empty) and "version", each only when not empty. The
// caller owns the element; null when memory is short.
xmlNodePtr BuildReplyHeader(const StanzaHeader& header, const char* fullJID);

// ---- stanza queue -----------------------------------------------------------------------------------

// Parsed stanzas, oldest first; owns the documents until one is taken.
class XMPPStanzaQueue {
  public:
    XMPPStanzaQueue() = default;
    ~XMPPStanzaQueue() { Clear(); }
    XMPPStanzaQueue(const XMPPStanzaQueue&) = delete;
    XMPPStanzaQueue& operator=(const XMPPStanzaQueue&) = delete;

    void Push(xmlDocPtr doc) { fDocs.push_back(doc); }
    // The oldest stanza (the caller owns it now), null when empty.
    xmlDocPtr Take();
    size_t Size() const { return fDocs.size(); }
    bool Empty() const { return fDocs.empty(); }
    void Clear();

  private:
    std::deque<xmlDocPtr> fDocs;
};

// ---- connection -------------------------------------------------------------------------------------

// What the client half and the parser share: the transport and the session's JIDs.
class XMPPConnection {
  public:
    explicit XMPPConnection(XMPPTransport* transport);
    // -1 without a transport; else the transport's status.
    int Send(const char* text, size_t length);
    // Serialises the document (formatted), leaves out the XML declaration and its line end, sends
    // the rest and frees the document: the send status.
    int SendDocument(xmlDocPtr doc);
    XMPPTransport* Transport() const { return fTransport; }

    char bareJID[255];
    char resource[255];
    // The bare JID, "/" and the resource: room for the longest of both.
    char fullJID[sizeof bareJID + sizeof resource];

  protected:
    XMPPTransport* fTransport;
    bool fNoConnection;
};

// ---- the stream parser ------------------------------------------------------------------------------

struct XMPPParserState;

// Answers the client's stream header and cuts the bytes that follow into stanzas. Feed it the
// stream as it comes, in pieces of any size; it keeps no limit-less buffer of its own.
class XMPPMessageParser : public XMPPConnection {
  public:
    // queue and transport must outlive the parser; taskId gives the stream id.
    XMPPMessageParser(uint64_t taskId, XMPPStanzaQueue* queue, XMPPTransport* transport,
                      const XMPPLimits& limits = {});
    ~XMPPMessageParser();
    XMPPMessageParser(const XMPPMessageParser&) = delete;
    XMPPMessageParser& operator=(const XMPPMessageParser&) = delete;

    // Parses the next piece of the stream. kXMPPOK; kXMPPStreamClosed when the client closed its
    // stream (stanzas before the close are queued); kXMPPStreamFailed when a stream error was sent
    // or TLS broke (every later call answers the same); kXMPPNoMemory.
    [[nodiscard]] int ParseMessage(const char* text, size_t length);
    // Answers a stream header element (the client's open tag): the echoed namespaces and the id.
    // 0 or the send status.
    int ProcessStreamHeader(xmlNodePtr header);
    // Sends the open tag of the element (which it frees): the send status.
    int SendStreamHeader(xmlNodePtr element);

    bool StreamOpen() const { return fStreamOpen; }
    const char* StreamId() const { return fStreamId; }
    // The condition of the stream error sent, empty when none.
    const std::string& StreamError() const { return fStreamError; }
    const XMPPLimits& Limits() const { return fLimits; }
    // Ends the stream from the server's side: a stream error of the condition (stream-errors
    // namespace) and the close tag, after the open tag when none went out yet. Once only; every
    // later ParseMessage answers kXMPPStreamFailed.
    void EndWithStreamError(const char* condition) { Fail(condition); }

  private:
    friend struct XMPPParserState;
    // A fresh document parser; with insideStream the stream element is taken as open already.
    bool NewContext(bool insideStream);
    void Fail(const char* condition);

    char fStreamId[16];
    bool fStreamOpen = false;
    bool fHeaderSent = false;
    XMPPStanzaQueue* fQueue;
    uint64_t fTaskId;
    XMPPLimits fLimits;
    XMPPParserState* fState = nullptr;
    std::string fStreamError;
    bool fFailed = false;
};
