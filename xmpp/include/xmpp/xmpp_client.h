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
#include "xmpp/xmpp_profile.h"
#include "xmpp/xmpp_replies.h"
#include "xmpp/xmpp_wire.h"

struct MLItem;
struct FieldList;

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
    // server (credentials that cannot be passed on; user: the name as far as it was read).
    virtual void RefuseLogin(std::string_view user) = 0;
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

    // Starts a directory search (options: 2 communities, 4 users, 6 both): 0 or a status code.
    // The hits are then walked with GetListingItem and the result closed with CloseListing.
    virtual int RunDirectorySearch(const char*, uint32_t) { return 1017; }
    // The first (next false) or next item of the current listing; null at the end.
    virtual MLItem* GetListingItem(bool) { return nullptr; }
    // Closes the current object (a search result, the bookmarks folder).
    virtual void CloseListing() {}
    // The user's bookmarks folder made current: 0 or a status code.
    virtual int OpenBookmarksFolder() { return 1017; }
    // A bookmark (name, URL) in the current folder: 0 or the creation's status.
    virtual int CreateBookmark(const char*, const char*) { return 1017; }
    // The listed bookmark deleted and made again with the name and URL: the creation's status.
    virtual int ReplaceBookmark(const MLItem*, const char*, const char*) { return 1017; }
    // The listed bookmark deleted: 0 or a status code.
    virtual int DeleteBookmark(const MLItem*) { return 1017; }
    // A message of that name and text posted to the user's "Now Playing" conference: the
    // creation's status; 1027 when not logged in, -1 when there is no such conference.
    virtual int PostNowPlaying(const char*, const char*) { return 1027; }
    // Reads the profile of the CID (another user) into the record: 0 or a status code.
    virtual int LoadProfile(ProfileRec*, uint32_t) { return 1017; }
    // Reads the user's own profile (kept by the session): 0 or a status code.
    virtual int LoadOwnProfile() { return 1017; }
    // Adds the own profile's elements to a vCard: 0, 1015 without a loaded profile.
    virtual int AddOwnProfileToVCard(xmlNodePtr) { return 1015; }
    // Stores the fields on the own profile: 0 or a status code.
    virtual int SendVCardBag(const FieldList*) { return -1; }
    // A card's photo (Base64 text): 0.
    virtual int StoreVCardPhoto(const char*, size_t) { return 0; }

    // Lookups in the people table (JIDs compared without regard to case): 0 or null when absent.
    uint32_t GetCIDForJID(const char* jid);
    const char* GetJIDForCID(uint32_t cid);
    PersonRec* FindPersonByJID(const char* jid);
};

// The text of a now-playing post: title, artist and source escaped for HTML, the link written only
// when it is an http or https URL; never more than 1023 bytes, never cut inside a character, an
// entity or a tag.
std::string MakeTuneText(const std::string& title, const std::string& artist, const std::string& source,
                         const std::string& link);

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
    // An error answer of the header's stanza with one condition of the stanza namespace, as the
    // reply table names it (and the text, when given, as its "text" element): the send status, -1
    // when no document could be made.
    int SendStanzaError(const StanzaHeader& header, XMPPStanzaError error, const char* text = nullptr);

    // Roster, groups and presence.
    int XMLProcessIQRosterRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQGroupsRequest(const StanzaHeader& header, xmlNodePtr storage);
    // Private storage: bookmarks kept in the bookmarks folder, the roster groups and delimiter;
    // preferences and notes are answered empty and not kept.
    int XMLProcessIQPrivateRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessBookmarksRequest(const StanzaHeader& header, xmlNodePtr query);
    int XMLProcessIQPrefsRequest(const StanzaHeader& header, xmlNodePtr storage);
    int XMLProcessNotesRequest(const StanzaHeader& header, xmlNodePtr storage);
    int XMLProcessIQPrivacyRequest(const StanzaHeader& header, xmlNodePtr query);
    // A tune published by presence, posted to "Now Playing": the status code.
    int XMLProcessTune(const StanzaHeader& header, xmlNodePtr tune);
    // File transfers are refused: -1, and the send status of the refusal.
    int XMLProcessIQSIRequest(const StanzaHeader& header, xmlNodePtr si);
    int XMLProcessIQIBBRequest(const StanzaHeader& header, xmlNodePtr element);
    // The directory search form and its results: 0.
    int XMLProcessIQSearchRequest(const StanzaHeader& header, xmlNodePtr query);
    // vCards of the user and of the people of the session: 0, -1 when no answer could be built.
    int XMLProcessIQVCardRequest(const StanzaHeader& header, xmlNodePtr vcard);
    // The card of the CID (0: the user's own): 0, 1008 or -1.
    int SendVCard(const StanzaHeader& header, uint32_t cid);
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

    // Ends the client's stream with a stream error of the condition (nothing before the client's
    // header was read: there is no stream to end yet).
    void EndStream(const char* condition);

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
    // A login in clear that must wait for TLS is refused before any credentials are read.
    bool LoginNeedsTLS() const { return fTransport && fTransport->LoginNeedsTLS(); }
    // Passes the credentials on: the core server's status (0: logged in). Credentials past the
    // core server's limits are refused without asking it. The password field is wiped once the
    // login has ended, whatever its outcome.
    int LoginWith(std::string_view user, std::string_view secret);
    int RefuseCredentials(std::string_view user);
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
