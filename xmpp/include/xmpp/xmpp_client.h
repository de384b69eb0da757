// The client half of an XMPP session: the parser over the client's stream, the queue of the
// stanzas it cut and their handlers (login, resource binding, the iq table and the information
// queries). No socket, task or core server here: output goes through the XMPPTransport, and what
// needs the core server goes through an XMPPCoreSession.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xmpp/xmpp_people.h"
#include "xmpp/xmpp_wire.h"

struct MLItem;

// The server's own host names and fixed texts.
inline constexpr char kXMPPDomain[] = "zaruvevu.local";            // every JID of the server ends with it
inline constexpr char kXMPPConferenceHost[] = "conference.zaruvevu.local";
inline constexpr char kXMPPOccupantNick[] = "occupant";            // the one occupant a room lists

// What the core server allows of a login; longer credentials are refused, never cut.
inline constexpr size_t kXMPPUserMax = 63;
inline constexpr size_t kXMPPPasswordMax = 27;
// The status of a login refused without asking the core server (its own refusal's number).
inline constexpr int kXMPPLoginRefused = 1003;

// The namespaces the handlers answer in.
inline constexpr char kNSSASL[] = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr char kNSStanzas[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr char kNSBind[] = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr char kNSSession[] = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr char kNSDiscoInfo[] = "http://jabber.org/protocol/disco#info";
inline constexpr char kNSDiscoItems[] = "http://jabber.org/protocol/disco#items";

// The core-server side as the stanza side sees it. XMPPServerSession implements it over the core
// server; the tests and the fuzz target over a recording.
class XMPPCoreSession {
  public:
    virtual ~XMPPCoreSession() = default;
    // Logs the user in: 0 or a status code. After a refusal the session reports that it is not
    // logged in and ends in the loop's next pass. The texts are not kept.
    virtual int Login(std::string_view user, std::string_view password) = 0;
    // Ends the session in the loop's next pass as after a refused login, without asking the core
    // server (credentials that cannot be passed on).
    virtual void RefuseLogin() = 0;
    virtual uint32_t UserCID() = 0;
    virtual int OpenUserDesktop() = 0;
    virtual int InitializeMyPeople(int notify) = 0;
    virtual int StartIMContainers() = 0;
    virtual int OpenMailbox() = 0;
    virtual int OpenCommunity(const char* resource) = 0;
    // Adds one "item" per community or conference of the user to a disco#items query.
    virtual int AddConferenceItems(xmlNodePtr query) = 0;

    // The people of the session (null when there is no table).
    virtual PeopleTable* People() { return nullptr; }
    // Loads the CID's profile picture into the photo cache: 0 or a status code.
    virtual int LoadProfilePicture(uint32_t) { return 0; }
    // An instant message from the user to the CID: 0 or a status code.
    virtual int SendMessage(const char*, uint32_t, const char*, const char*, const char*) { return 1017; }
    // A line in the live chat: 0.
    virtual int CreateChat(uint32_t, const char*, int) { return 0; }
    virtual bool IsUserLoggedIn(uint32_t) { return false; }
    // Stores the user's status text on the core server: 0 or a status code.
    virtual int SetStatusMessage(const char*) { return 1017; }

    // Lookups in the people table (JIDs compared without regard to case): 0 or null when absent.
    uint32_t GetCIDForJID(const char* jid);
    const char* GetJIDForCID(uint32_t cid);
    PersonRec* FindPersonByJID(const char* jid);
};

// Chat states of a message (0: none).
enum : int { kChatComposing = 4, kChatActive = 5, kChatPaused = 6 };

// The delay stamp of a local time (seconds since 1904) with the zone's UTC offset in seconds:
// "YYYY-MM-DDThh:mm:ss+hh:mm", never more than size - 1 bytes.
void FormatDelayStamp(char* buffer, size_t size, int64_t time, int32_t offset);
// Adds a "delay" element (urn:xmpp:delay) stamped with the local time of the zone: the element,
// null when memory is short.
xmlNodePtr AddDelayElement(xmlNodePtr parent, int64_t time, uint32_t zone);

// Address classes of ClassifyJID.
enum : int { kJIDServer = 1, kJIDNode = 2 };
// 2 when the address contains "@" (a room or a user), 1 for any other, an empty one included.
int ClassifyJID(const char* address);

// A person's JID: the display name with the ten characters of "jid\20escaping" written as a
// backslash and two lower-case hexadecimal digits, then "_CID", the CID and "@" with the IM domain;
// a name with "@" (an Internet address) stops there, escaped, without the rest. Never writes beyond
// size; nothing when buffer is null or size 0.
void MakePersonJID(char* buffer, size_t size, const char* name, size_t length, uint32_t cid);

class XMPPClientSession : public XMPPConnection {
  public:
    // transport must outlive the session; server is not owned (may be null: every login fails).
    XMPPClientSession(uint64_t taskId, XMPPTransport* transport, XMPPCoreSession* server,
                      const XMPPLimits& limits = {});
    ~XMPPClientSession();

    // Hands one piece of the client's stream to the parser (made with the first piece): the
    // parser's result (kXMPPOK, kXMPPStreamClosed, kXMPPStreamFailed), -1 when the parser cannot
    // be made.
    [[nodiscard]] int ProcessInboundBuffer(const char* text, size_t length);
    // Takes at most one queued stanza and hands it to its handler: 0 when the queue was empty,
    // else the handler's result (0 when none ran). Taken() tells whether one was taken.
    int Idle();
    bool Taken() const { return fTaken; }

    // The iq dispatcher: -1 when the root is no iq; else the last handler's result.
    int ProcessXMLInfoRequestMessage(xmlNodePtr root);

    // Login, binding and session (each reached through the dispatcher).
    int XMLProcessSASLAuth(xmlNodePtr auth);
    int XMLProcessIQAuthRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQBindRequest(const StanzaHeader& header, xmlNodePtr bind);
    int XMLProcessIQSessionRequest(const StanzaHeader& header, xmlNodePtr session);

    // The information queries.
    int XMLProcessIQDiscoInfoRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQDiscoItemsRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessLast(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQVersionRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQTimeRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQDelimiterRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLSendGenericResult(const StanzaHeader& header, xmlNodePtr query);
    int XMLSendGenericResult(const char* nameSpace, const StanzaHeader& header, xmlNodePtr query);
    // The error answer "feature-not-implemented" with "unsupported" in the query's namespace: the
    // send status, -1 when no document could be made.
    int SendFeatureNotImplemented(const StanzaHeader& header, xmlNodePtr query);
    // An error answer of the header's stanza with one condition of the stanza namespace: the send
    // status, -1 when no document could be made.
    int SendStanzaError(const StanzaHeader& header, const char* errorType, const char* condition);

    // Roster, groups and presence.
    int XMLProcessIQRosterRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQGroupsRequest(const StanzaHeader& header, xmlNodePtr storage);
    // Private storage: the roster groups; other storage is not kept.
    int XMLProcessIQPrivateRequest(const StanzaHeader& header, xmlNodePtr query);
    int SendPresence(const PersonRec* person);
    // Presence and message stanzas of the client (the root elements).
    int XMLProcessPresenceRequest(xmlNodePtr root);
    int XMLProcessMessage(xmlNodePtr root);
    // A chat message to the client from the sender; date 0: none (no delay element).
    int SendJIDMessage(uint32_t recipientCID, uint32_t senderCID, const char* body, const char* threadText,
                       const PersonRec* sender, int64_t date, uint32_t zone);
    int SendHeadline(uint32_t cid, const MLItem* item);
    // The capabilities element of the client's last presence (null when none).
    xmlNodePtr Capabilities() const { return fCapabilities; }

    XMPPStanzaQueue& Queue() { return fQueue; }
    XMPPMessageParser* Parser() const { return fParser.get(); }
    bool LoggedIn() const { return fLoggedIn; }

    char userName[kXMPPUserMax + 1];
    char password[kXMPPPasswordMax + 1];
    bool resourceBound = false;
    int saslMechanism = 0;
    bool productClient = false;
    uint32_t ownCID = 0;
    bool chatStarted = false;
    char thread[50];
    char lastRecipient[50];

  private:
    // Passes the credentials on: the core server's status (0: logged in). Credentials past the
    // core server's limits are refused without asking it. The password field is wiped once the
    // login has ended, whatever its outcome.
    int LoginWith(std::string_view user, std::string_view secret);
    int RefuseCredentials();
    // The SASL "response" element with an empty "password": the client is asked again.
    int SendPasswordPrompt();

    XMPPStanzaQueue fQueue;
    std::unique_ptr<XMPPMessageParser> fParser;
    uint64_t fTaskId;
    XMPPCoreSession* fServer;
    XMPPLimits fLimits;
    bool fLoggedIn = false;
    bool fTaken = false;
    xmlNodePtr fCapabilities = nullptr;
    std::string fLastStatus;  // the status text last stored
    bool fStatusSet = false;
};
