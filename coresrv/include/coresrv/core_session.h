// One MGP connection of the core-server stand-in at the message level: the link (the session
// API's accepted session, see core_server.h) frames, enciphers and codes; the session takes the
// decoded records and runs key negotiation on object -9, authentication on object -6, the login
// and the object requests, and counts the frames for the scripted faults.
#pragma once

#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coresrv/core_crypto.h"
#include "coresrv/core_search.h"
#include "coresrv/core_store.h"
#include "coresrv/core_web.h"
#include "data/item_header.h"
#include "mgp/mgp_codec.h"
#include "mgp/mgp_frame.h"

// Scripted faults of the test modes.
struct CoreFault {
    enum Kind { kNone, kDrop, kStall, kReorder, kError } kind = kNone;
    int afterFrames = 0;  // the fault strikes once this many data frames were received
    int code = 0;         // kError: result code given to object requests
    // "drop:N", "stall:N", "reorder:N", "error:N:CODE"; false for anything else.
    static bool Parse(const std::string& text, CoreFault* out);
};

struct CoreConfig {
    uint16_t serverVersion = 13000;
    bool allowLegacy = true;  // honour the handshake's encryption request with the Legacy cipher
    uint32_t offerMask = kMGPCryptNone | kMGPCryptLegacy | kMGPCryptCAST;  // field 1000 of object -9
    uint32_t authFlags = 0;   // field 1010 of object -6 (bit 0: RSA-encrypted password accepted)
    bool deterministic = false;
    CoreRandomSource randomSource = nullptr;  // the generator; null: OpenSSL's
    int timeZoneQuarters = 0;
    int maxLoginAttempts = 3;
    // Connections that have not logged in: closed after loginSeconds; at most maxWaiting of them,
    // and maxWaitingPerAddress from one client address (a newcomer over a limit pushes out the
    // longest-waiting one, so silent sockets cannot lock real clients out). A gateway logs its
    // sessions in from one address, as many at once as it has sessions (1,000 in the seed).
    int loginSeconds = 30;
    int maxWaiting = 2048;
    int maxWaitingPerAddress = 1200;
    int idleSeconds = 600;  // a logged-in connection without input for this long is closed
    // A value sent in chunks is complete when the connection's next message comes, or when the
    // connection has stayed quiet this long after its last chunk (a client that writes and then
    // waits); a connection that ends before leaves the old value.
    int valueQuietMs = 2000;
    CoreFault fault;
    // Told the store number of every object a connection changed (the server passes it on as
    // change notices).
    std::function<void(int64_t storeId)> changed;
    // Told of an object whose own row changed (its status or fields) while what it holds did
    // not: listings that show it get the row, its own listing is not compared again. Without it,
    // changed is told.
    std::function<void(int64_t storeId)> rowChanged;
    // Told of each message filed in a user's folder by a send or an incoming message: the server
    // tells that user's connections with a change notice of the folder, which dates their last
    // delivery.
    std::function<void(const std::string& user, int64_t folder)> delivered;
    // Receives the monitor packets a gateway account sends on its monitor object.
    std::function<void(const std::string& user, const std::string& packet)> monitorPacket;
    // Test control: opens of these store numbers are answered with the code instead (1068, 62,
    // or an error); requests are left unanswered while silent is set; ObjIDs start here.
    std::function<uint16_t(int64_t storeId)> openFault;
    std::function<bool()> silent;
    // Test control: sends (class 26) are answered with this code instead of being delivered.
    std::function<uint16_t()> sendFault;
    // Test control: the code the next copy (class 16), move (15) or upload (10, at the end of a
    // fork) is answered with instead, taken once; 0 when none is armed.
    std::function<uint16_t(int cls)> takeFault;
    int16_t firstObjId = 10;
    // Test control: messages that come in over the gateway link are closed unconfirmed (nothing
    // is filed) while this says so.
    std::function<bool()> leaveUnconfirmed;
    // Test control: asked before each download request of an incoming message's attachment;
    // true holds that request until the session is told to release it (a slow server).
    std::function<bool()> holdDownload;
    // Test control: told of every range of a data stream that a client asks for (data kind, first
    // byte, end), in the order asked.
    std::function<void(int64_t storeId, uint16_t kind, uint64_t from, uint64_t to)> dataRange;
    // What the web server's logins share across connections (tickets, the kept monitor packets);
    // without it tickets are not served.
    std::shared_ptr<CoreWebState> web;
    // The users of the logged-in connections (one entry a connection): all of them for 0, else
    // those that hold that store object open. Who is online and who is present read it.
    std::function<std::vector<std::string>(int64_t storeId)> onlineUsers;
    // Chat conferences: a member joined (what 1), left (2) or said a line (0) in the room of that
    // conference number; the server passes it to every connection (the speaker's own included).
    std::function<void(uint32_t room, const std::string& user, uint32_t cid, int what, const std::string& text)> chat;
    // Receives log lines (without line end) and, with trace set, frame trace lines.
    std::function<void(const std::string&)> log;
    bool trace = false;
    // No line of the connections' own (their logins, opens, ends) and no acknowledgement of a control
    // command (a setup script sends dozens): the server's own lines only.
    bool quiet = false;
};

// Refusal codes of the login reply. An unknown user id and a wrong password get the same code, so
// that the reply never tells which user ids exist.
enum : uint16_t {
    kCoreErrLoginRefused = 1035,  // user id or password wrong
    kCoreErrNotSupported = 1017,
    kCoreErrBadProof = 1003,      // a challenge answer that does not fit
    kCoreErrBadSearch = 1019,     // a search request that is malformed or too long
    kCoreErrNoRights = 1030,      // a guest login where the store names no public account
    kCoreErrNoLogons = 1053,      // the store is closed to logins for now
    kCoreErrNameTaken = 1033,     // a copy onto a name the target folder holds, without replace; a folder of a taken name
};

// Field of an opened container: the id its next item will have at least (32-bit, kind 14), which
// never goes down (see CoreStore::NextChildId).
constexpr uint16_t kNextChildIdField = 8300;

// Client text for a log line: control characters, backslash and bytes above 126 as \xNN, so that
// no client can end a line or forge one; at most max bytes of the text are shown.
std::string CoreLogText(const std::string& text, size_t max = 200);

// Largest value one field can take, also for one sent in chunks.
constexpr size_t kCoreMaxFieldValue = 16u << 20;

class CoreSession {
public:
    CoreSession(CoreStore* store, const CoreConfig& config, const CoreRSAKey* key, int connectionNumber);
    ~CoreSession();

    // The link: the session sends reply-form records through send (given length as for
    // MGPEncodeReply, -1 computes it) and switches the link keys through keys, exactly after the
    // message with the key material.
    using SendFn = std::function<void(int cls, const tMGPMsg& record, int givenLength)>;
    using KeysFn = std::function<bool(uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey,
                                      int receiveLen)>;
    void AttachMessageLink(SendFn send, KeysFn keys);
    // Requests of the server to the client (request form, no reply marker): the gateway account's
    // opens and sanity messages. Without it they are not sent.
    using RequestFn = std::function<void(int cls, const tMGPMsg& record)>;
    void AttachRequestLink(RequestFn request) { fRequestFn = std::move(request); }

    // The gateway account is told of changes below its desktop: a list item on object -11 whose
    // field 49 is the changed object's unique id. Other connections ignore it.
    // With entries false only the object's own row changed, not what it holds.
    void NotifyChanged(int64_t storeId, bool entries = true);
    // The delivery flags of this connection's deliveries that did not end (the gateway went, or
    // lost the connection, in the middle) come off: the messages are queued as before. The
    // entries let go, for the server to tell the other gateways' connections.
    std::vector<int64_t> DropDeliveryFlags();
    // A chat conference's member joined, left or said a line: the connection's members of that
    // room are told (a line as late forms data, a join or leave as a member event).
    void NotifyChat(uint32_t room, const std::string& user, uint32_t cid, int what, const std::string& text);
    // Test control: an unsolicited message to the client in reply form (monitor commands on -3,
    // logoff warnings), and requests answered with a code instead of their open.
    void SendUnsolicited(int cls, const tMGPMsg& record, int givenLength = -1) { SendReply(cls, record, givenLength); }
    // A new-item notice for a user's device to the gateway link's notification object (-11):
    // the fields, in the order given, as one list item (data type 44) at a fresh Index each time
    // (core_push.cpp).
    void SendPushNotice(const std::vector<CoreField>& fields);
    // Opens a store object for the client without a request (class 60, as a reminder or a chat
    // invitation comes): false when the object is not the user's or nothing is logged in.
    bool SendUnsolicitedOpen(int64_t object);
    // A message box for the user: three records of field 8012 on the system profile (-3), all at
    // the box's id as index: the text, the title, then the style (kind 7). The client's answer
    // comes back as field 8012 (kind 7) at that index and is logged.
    void SendMessageBox(int32_t id, const std::string& title, const std::string& text, int16_t style);
    const std::string& User() const { return fUser; }
    bool IsGateway() const { return fGateway; }
    int16_t MonitorRef() const { return fMonitorRef; }
    int64_t MonitorPackets() const { return fMonitorPackets; }

    // The server's own requests to the gateway account (request form, no reply marker); each
    // false when this is not a logged-in gateway connection. The answers are kept in
    // GatewayAnswers.
    // Class 4 {the user's name as a counted string at 0 (at most 15 bytes), the user's program
    // version at 32}: a user logs in through the gateway; the gateway answers with a session for
    // that user.
    bool RequestUserLogin(const std::string& user, uint16_t guiVersion);
    // Class 5 (empty): the server logs the gateway out; its answer (class 5) ends the connection.
    // With warnKind >= 0 a logoff warning (class 38, the kind byte at 2) goes first.
    bool RequestLogout(int warnKind);
    // Class 7 {ObjID, Index}: the server opens one of the gateway's objects (-4 the monitor).
    bool RequestOpen(int16_t objId, int16_t index);
    // Class 48 (empty): the server's keep-alive; not answered.
    bool RequestSanity();
    // Class 53 {operation code at 0, ...}: 10 the schedule fired (a user id as a counted decimal
    // text at 2, or none), 15 a feed to fetch (the 686-byte feed request from 2). Not answered.
    bool RequestSchedule(const std::string& userId);
    struct FeedRequest {
        std::string url, recipient, user, password;
        uint32_t recipientCid = 0, lastRequest = 0, feedId = 0;
    };
    bool RequestFeed(const FeedRequest& feed);
    // What the gateway answered to the server's requests, in the order they came.
    struct GatewayAnswer {
        int cls = 0;
        uint16_t code = 0;
        int16_t objId = 0;        // 4: the session's ObjID; 7, 63: the ObjID the gateway gave
        uint16_t objType = 0;     // 7, 63: the object type
        uint16_t clientKind = 0;  // 4
        uint32_t clientVersion = 0, userId = 0;
        std::string account;      // 4: the gateway's account name
    };
    const std::vector<GatewayAnswer>& GatewayAnswers() const { return fGatewayAnswers; }
    // Download requests held by the test control (CoreConfig::holdDownload): sent now; the count.
    int ReleaseDownloads();
    int HeldDownloads() const { return int(fHeldDownloads.size()); }

    // A data frame arrived (the handshake counts): what the scripted fault makes of it.
    enum class FrameAction { kDispatch, kIgnore, kEnd };
    FrameAction FrameReceived();
    // The scripted reorder is in force: the link lets each frame overtake the one before it.
    bool ReorderSends() const;
    // The keystream state the handshake answer announces (the fixed sequence in deterministic mode).
    // Without a random source the session ends (Ended() turns true).
    uint32_t HandshakeState();
    // The link answered the class-51 handshake with this packet size: the session goes on with key
    // negotiation, authentication or the login, by server version.
    void HandshakeAnswered(int packetSize);
    // One decoded record (host order); classes without a codec row carry their raw bytes.
    // false: the connection ends.
    bool Dispatch(int cls, bool replyForm, const tMGPMsg& record, int length);
    // The link or the server ends the connection; logged once, the first reason stays.
    bool Fail(const std::string& why) { return End(why); }
    void Log(const std::string& line);

    // A value sent in chunks is being collected; StorePendingValue stores it now.
    bool HasPendingValue() const { return fPending.active; }
    void StorePendingValue() {
        if (fPending.active) CommitPending();
    }

    // Data forks too large to go out in one turn follow an open in pieces, so that the link keeps
    // taking requests (an abort of the transfer among them) while they go out.
    // A large listing goes out the same way, and every reply made meanwhile waits behind it.
    bool HasOutgoingData() const { return !fForks.empty() || !fDeferred.empty(); }
    // Sends up to budget bytes of what waits: first the listings going out and the replies behind
    // them, in order; then the first fork still going out, after whose last byte the rest of its
    // open (the other data streams, the end of data) follows.
    void SendMoreData(size_t budget);

    const std::string& Reason() const { return fReason; }
    bool Stalled() const { return fStalled; }
    bool LoggedIn() const { return fState == kLoggedIn; }
    // The connection holds this store object open.
    bool HoldsOpen(int64_t storeId) const;
    bool Ended() const { return fState == kClosed; }

private:
    // ObjIDs below 10 name well-known objects (1 the user's desktop, 6 the preferences' parent):
    // objects opened on the connection are numbered from 10.
    static constexpr int16_t kFirstObjId = 10;
    static constexpr int16_t kDesktopObjId = 1;
    enum State { kHandshake, kNegotiating, kAuthenticating, kLoginWait, kLoggedIn, kClosed };
    struct OpenObject {
        OpenObject(int64_t storeNumber = 0, uint16_t objectType = 0) : storeId(storeNumber), type(objectType) {}
        int64_t storeId = 0;  // 0: the system profile, which lives in no folder
        uint16_t type = 0;
        // A container's listing as this connection knows it: the store number of each row (0 for
        // a row whose entry has gone), so that row numbers stay put while the folder changes.
        std::shared_ptr<std::vector<int64_t>> rows;
        std::shared_ptr<CoreSearch> search;  // the view filter's search request, when one came
        // Set once the connection was sent list updates of the container: from then on its row
        // numbers are those of rows (before, the listing in store order, as the connection's own
        // writes leave it).
        bool live = false;
        int64_t aclOf = 0;  // an access-list view: the entry whose list it shows
        // A container's search form (the fields 1202-1231 it was given, kept by the connection
        // until the search runs), or a search's hit list: rows from anywhere below the container,
        // a snapshot that no list update changes.
        int64_t searchOf = 0;
        std::shared_ptr<std::map<uint16_t, CoreField>> searchFields;
        // The change-password form (form 53 or 139) instead, its fields kept in searchFields until
        // its close changes the password or refuses.
        uint16_t passwordForm = 0;
        bool hits = false;
        bool foreign = false;  // another user's profile or what it holds: read, never written
        // The data fork being fetched in ranges, kept open while the object is, so that the next
        // range goes on from the last one.
        std::shared_ptr<CoreStore::ForkCursor> forkCursor;
        // Before the listing is live: its ids in store order as last read, kept while the store's
        // listing stamp of the container stays and no held entry comes due (a loop over the rows
        // by number, such as a copy of a whole folder, reads the folder once, not once a row).
        // The removals (store number, name) sent as deleted rows of the listing: asked again,
        // the container sends only those noted since.
        std::set<std::pair<int64_t, std::string>> removedSent;
        std::shared_ptr<const std::vector<int64_t>> storeRows;
        uint64_t storeRowsStamp = 0;
        uint32_t storeRowsUntil = 0;
    };
    // A long value sent as a field update plus data chunks: collected here, stored whole once
    // its last chunk is in (the session's next message is not one of its chunks).
    struct PendingValue {
        bool active = false;
        int16_t objId = 0;
        int64_t storeId = 0;
        uint16_t field = 0;
        int16_t index = 0;
        uint16_t kind = 0;
        uint32_t head = 0;  // chunk offsets count from the field body's start: the value begins here
        bool data = false;  // a data stream (body, style, ...) rather than a field
        std::string value;
    };
    // A file's fork sent in upload chunks: written to the store in pieces as it comes (see
    // CoreStore::BeginUpload) and put in place whole with its last chunk, or when the file
    // object is closed. Every object open for an upload has its own: the sessions that share a
    // connection upload files side by side, their chunks interleaved.
    struct Upload {
        int16_t objId = 0;
        int64_t storeId = 0;
        uint16_t fork = 0;
        int64_t number = 0;  // the store's upload
        uint64_t size = 0;   // bytes received
        std::string piece;   // bytes not yet written to the store
    };
    // An upload refused part-way: the rest of its chunks, up to the one with the end mark, are
    // dropped, so that no tail of a refused file is stored as a file of its own.
    struct RefusedUpload {
        uint16_t fork = 0;
        uint64_t dropped = 0;  // bytes of its chunks dropped so far
    };

    // The handler of a request class with the gates it passes first; null for a class not served.
    struct ClassRoute;
    static const ClassRoute* RouteFor(int cls);
    void StartAfterHandshake();
    // Web logins and the web server's requests (core_web.cpp).
    uint16_t CheckDigestLogin(int method, const std::string& user, const std::string& password, std::string* why);
    std::string TicketUser(const std::string& ticket, std::string* why);
    void AddWebProfileFields(std::vector<CoreField>& fields, const std::set<uint16_t>& present);
    bool HandleWebUpdate(int16_t objId, uint16_t field, const tMGPMsg& rec, int length);
    void SendUserRows(int16_t objId, const std::vector<std::string>& users);
    bool HandleListUsers(const tMGPMsg& rec, int length);
    bool HandleWhosQuery(const tMGPMsg& rec, int length);
    std::string fKernel;           // system-profile field 7023: the digest kernel or a secret
    std::string fClientLoginType;  // 7027 as the session stored it (two bytes), empty when not
    bool HandleObjUpdate(const tMGPMsg& rec, int length);
    bool HandleChunk(const tMGPMsg& rec, int length);
    void CommitPending();
    void DropPending(const std::string& why);
    bool Reachable(int64_t storeId, int64_t desktop);
    // Whether a link of this user's may open a calendar: one outside every desktop or on the
    // user's own, else one whose access list names the user or "All Users" with some right.
    bool MayOpenLinked(int64_t source);
    bool HandleLogin(const tMGPMsg& rec);
    std::string LoginField(uint16_t id) const;
    uint16_t CheckLoginProof(int method, const std::string& user, const std::string& password, const CoreUser& u,
                             std::string* webWhy, const char** why);
    uint16_t CheckChallengeAnswer(int method, const CoreUser& u, const char** why);
    uint16_t CheckEncryptedPassword(const CoreUser& u);
    void FillLoginAnswer(tMGPMsg& r, uint16_t code, uint16_t clientFlags);
    void AcceptLogin(tMGPMsg& r, const CoreUser& u, bool guest, int method, uint16_t clientFlags);
    bool HandleOpen(int cls, const tMGPMsg& rec);
    // An open message's recipients as its second listing (data types 4, 5, 34 and 14).
    void SendRecipients(int16_t objId, int64_t storeId);
    // The store number of the address-book entry that a message's recipient number (from 1, in
    // the order SendRecipients sends them) names, else 0.
    int64_t RecipientEntry(int64_t message, int16_t number);
    bool HandleDataRange(const tMGPMsg& rec);
    // The deleted items of an open container (a data range with option bits 0x4 and 0x10): what
    // it lost (CoreStore::Removed), each on a new row at the end of the listing with the deleted
    // bit (0x10) and the date of its removal as its expiry (field 46).
    void SendRemovedRows(int16_t objId, OpenObject& open);
    bool HandleProfileOpen();
    // Access-control list (class 55) and history (57) views of a listed entry (core_special.cpp).
    bool HandleSpecialOpen(int cls, const tMGPMsg& rec);
    void SendHistoryRows(int16_t id, int64_t entry);
    void OpenHistoryView(const CoreObject& entry, int16_t parentObj, int16_t index);
    void OpenAccessListView(int cls, int replyClass, const CoreObject& entry, int16_t parentObj, int16_t index);
    bool HandleDirSearch(const tMGPMsg& rec, int length);
    bool HandleListInfoUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length);
    bool HandleEnvelopeHeader(int16_t objId);
    bool RenameEntry(int16_t objId, int16_t index, const std::string& name);
    static bool NamesARow(const OpenObject& open, uint16_t field, int32_t index);
    bool HandleRightsUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length);
    bool HandleUnreadUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length);
    void MarkRead(int64_t storeId);
    bool HandleUserInfo(const tMGPMsg& rec, int length);
    bool HandleUserDesktop(const tMGPMsg& rec);
    bool HandleKeyField(uint16_t field, uint16_t kind, const std::string& value, const tMGPMsg& rec);
    bool HandleCreate(const tMGPMsg& rec);
    bool HandleNewItem(int cls, const tMGPMsg& rec);
    bool HandleUploadChunk(const tMGPMsg& rec, int length);
    int64_t WritableObject(int cls, int16_t objId);
    bool HandleDataChunk(const tMGPMsg& rec, int length);
    bool HandleDataReplace(const tMGPMsg& rec, int length);
    // The upload of objId (its fork stored whole, or dropped); nothing when it has none.
    void CommitUpload(int16_t objId, const std::string& why);
    bool StoreUploadPiece(Upload& u);
    void DropUpload(int16_t objId);
    void RefuseUpload(int16_t objId, uint16_t word);
    bool HandleDelete(const tMGPMsg& rec);
    bool HandleUndelete(int16_t objId, int16_t index);
    bool HandleMoveCopy(int cls, const tMGPMsg& rec);
    bool HandleReplyForward(int cls, const tMGPMsg& rec);
    // A reply's recipients as its reply type asks (core_compose.cpp): the original's sender, and
    // for a reply to all its other recipients but the user.
    void AddressReply(const CoreObject& original, int64_t reply, bool all);
    // Files as folder clients see them (core_session_files.cpp): item fields written through a
    // container's row reach the entry at that row; a copy onto a taken name; uploads that make a
    // new version; the rights and version bits of a container's open reply.
    static bool IsItemField(uint16_t field);
    static constexpr size_t kRowItemFieldMax = 4096;  // longer item fields stay out of listing rows
    int64_t ItemFieldTarget(int16_t objId, uint16_t field, int32_t index, uint16_t* refusal);
    bool CopyNameTaken(const CoreObject& source, int64_t target, uint16_t option);
    bool NameListed(int64_t container, const std::string& name);
    void BeginVersionUpload(int16_t objId, int64_t storeId, int64_t parent, uint16_t flags);
    void EndVersionUpload(int16_t objId, bool stored);
    uint16_t TakeFault(int cls);
    void ContainerWords(int64_t storeId, uint32_t* rights, uint16_t* listRights, uint16_t* flagBits);
    // Sending a message (class 26) and name/value resolution (class 30) (core_compose.cpp).
    bool HandleSend(const tMGPMsg& rec);
    bool HandleNameValue(const tMGPMsg& rec);
    // Instant messaging and presence (core_im.cpp): a new instant message from its form (an open
    // with the pseudo ObjID -7), its participants by client id, its envelope texts, its send into
    // both conversation folders, the read of one copy reading the other, and field blocks (the
    // presence on the system profile, a form's fields on an object).
    bool HandleNewFromForm(int16_t form);
    bool HandleIMRecipients(int16_t objId, const std::string& ids);
    bool HandleEnvelopeText(int16_t objId, uint16_t type, const tMGPMsg& rec, int length);
    void KeepDraftField(int16_t objId, CoreField field);
    std::optional<CoreField> DraftField(int16_t objId, uint16_t id);
    bool HandleMessageSubject(int16_t objId, const tMGPMsg& rec, int length);
    bool SendInstantMessage(int16_t objId);
    // Marks the other copy of an instant message read and a conversation folder left without
    // unread messages no longer unread; what changed is added to changed (objects) and rows
    // (folders' rows), for the caller to tell once its writes are committed.
    void ReadInstantMessage(int64_t storeId, std::vector<int64_t>* changed, std::vector<int64_t>* rows);
    void DropDraft(int16_t objId);
    bool HandleFieldBlock(int16_t objId, const tMGPMsg& rec, int length);
    std::set<int16_t> fIMDrafts;  // ObjIDs of the instant messages being written
    std::map<int16_t, uint32_t> fChats;  // ObjIDs of the joined chat conferences: their room numbers
    bool JoinChat(int cls, const CoreObject& o, int16_t parentObj, int16_t index);
    bool HandleChatRequest(const tMGPMsg& rec, int length);
    void LeaveChat(int16_t objId);
    bool PostNowPlaying(int16_t objId, const CoreObject& m);
    bool ConferenceOnDesktop(const std::string& name);
    // Opens a store object on this connection: the open reply in class cls and its content.
    void OpenStoreObject(int cls, const CoreObject& o, int16_t parentObj, int16_t index);
    // The store object an (ObjID, Index) pair names: the open object itself for -1, else its
    // Index-th child; -1 when none or not the user's.
    int64_t ObjectAt(int16_t objId, int16_t index);
    // An open container's entries in store order as the store lists them now (storeRows, read
    // again once its listing stamp moves or a held entry comes due).
    const std::vector<int64_t>& StoreRows(OpenObject& open);
    bool Mine(int64_t storeId);
    // Whether the object is a calendar entry (an event or a task of the calendar forms).
    bool IsCalendarEntry(int64_t storeId);
    void Changed(int64_t storeId);
    // Changed, for a field written on the object objId: a client field written on an entry opened
    // itself also reaches this connection's own listings that show the entry (they did not see it).
    void FieldChanged(int16_t objId, int64_t storeId, uint16_t field, int32_t index);
    // The object's own row changed, not what it holds (see CoreConfig::rowChanged).
    void RowChanged(int64_t storeId);
    // A message filed for a user (not the gateway's outbound queue): CoreConfig::delivered.
    void Delivered(const std::string& user, int64_t folder);
    uint16_t FinishWriting(int16_t objId);
    bool HandlePathOpen(const tMGPMsg& rec, int length);
    // One name of a path open inside the object at (0 when there is none), in any letter case.
    // "WWW" in the gateway's configuration folder is its web folder (the web-publishing area of
    // web addresses); there, after the site, the language names the site's own tree, and a
    // folder of the language's own (its template folder) is found there first. *webStep (0 at the
    // path's start) follows a path through that area.
    int64_t PathChild(int64_t at, const std::string& name, int* webStep);
    int64_t fPathLanguage = 0;  // the language folder a web path just passed (PathChild)
    // The gateway's configuration folder when a path open took it for a user without one of their
    // own (0: none): only its web folder is reached through it.
    int64_t fWebOnlyConfig = 0;
    std::optional<int64_t> PublishedPagesOf(std::string owner);
    int64_t PathStep(int64_t at, bool byName, const std::string& name, int32_t position, int* webStep, int64_t* lastLink,
                     bool* throughLink);
    // "@N" below a message, document or file: its N-th attachment as its listing shows it (-1
    // when it has no such attachment); 0 for any other element or below a container.
    int64_t AttachmentAt(int64_t item, const std::string& element);
    // The store object a class-7 open names, -1 when none: well-known parents first (1 with a
    // folder type as index: the typed folder; 6 with -1: the preferences form), then open objects.
    int64_t ResolveOpen(int cls, int16_t parentObj, int16_t index, const std::string& name, bool* linked);
    // The entry after (or, with previous, before) row index of the open container parentObj, in
    // the rows the connection knows; with unreadOnly the next unread one, with sameThread the next
    // of the row's thread (field 38). 0 when there is none.
    // The store id of the entry next to row index of an open listing (0: none); *row its row there.
    int64_t RelativeEntry(int16_t parentObj, int16_t index, bool previous, bool unreadOnly, bool sameThread,
                          int16_t* row);
    bool OpenNeighbour(int16_t parentObj, uint16_t option, uint16_t optionBytes, int16_t* index, int64_t* at);
    bool AnswerAlreadyOpen(int64_t storeId);
    void SendOpenReply(int cls, int16_t id, const CoreObject& o, int16_t parentObj, int16_t index);
    std::string ProfileRecords();
    // pre, when given, is the row's fields and status read already with its siblings' (ChildRows),
    // and calendarParent whether the row's container is a calendar (-1: not known yet).
    // dated, when not 0, is the row's date instead of the entry's own.
    std::string RowRecords(const CoreObject& o, size_t position, uint16_t statusOr = 0,
                           const CoreStore::ChildRow* pre = nullptr, int calendarParent = -1, uint32_t dated = 0);
    // The listing rows of a container as the open's search selects them.
    std::vector<int64_t> ListingRows(int64_t container, const CoreSearch* search);
    // heldUntil, when given, receives the earliest time an entry left out as held comes back
    // (UINT32_MAX when none was left out).
    std::vector<CoreObject> ListingObjects(int64_t container, const CoreSearch* search, uint32_t* heldUntil = nullptr);
    std::string fSiteId;  // the site number as text, read once
    CoreSearchItem SearchItem(const CoreObject& o);
    // List updates of the open containers of this connection after a change of storeId.
    // A change the connection made itself is not reported back to it (it knows), only the rows
    // of a live listing are kept in step.
    // With entries false the object's own listing is left as it is (only its row changed).
    // quiet: an open listing that is only kept in step, not told (the one a change of the
    // connection's own went through, whose client changed its rows itself).
    void SendListUpdates(int64_t storeId, bool send, bool entries = true, int16_t quiet = 0);
    bool fOwnChange = false;
    // Set while the connection's own listings already hold its change (a copy's new row).
    bool fOwnListsCurrent = false;
    // flagLast: the slice's last record carries the last-record flag (false for a slice that
    // more of the same stream follows).
    void SendData(int16_t objId, uint16_t kind, std::string_view bytes, size_t from, size_t to,
                  bool flagLast = true);
    // The data streams that follow a file's fork at its open, then the end of data.
    void SendOpenTail(int16_t objId, int64_t storeId);
    // A fork going out after its open; dropped by the object's close or the client's abort.
    struct OutgoingFork {
        int16_t objId = 0;
        int64_t storeId = 0;
        uint16_t kind = 12;
        uint64_t position = 0, total = 0;
        // Held from the first piece to the last, so that each piece goes on from the one before.
        std::unique_ptr<CoreStore::ForkCursor> cursor;
    };
    std::vector<OutgoingFork> fForks;
    // The rows' list information of a large listing, going out after its open a budget at a
    // time; a close of the object drops what has not gone out.
    struct ListingCursor {
        std::vector<CoreObject> kids;
        std::vector<CoreStore::ChildRow> pre;
        int calendar = 0;
        size_t next = 0;
    };
    // What waits to go out, in order: records (replies made while a listing was going out) and
    // listings. While anything waits, every reply joins the end.
    struct Deferred {
        int cls = 0;
        int length = 0;
        tMGPMsg record{};
        int16_t objId = 0;
        std::unique_ptr<ListingCursor> listing;
    };
    std::list<Deferred> fDeferred;
    bool fPumping = false;  // the front of fDeferred is going out: its records are sent at once
    // The list information of rows from cursor.next on, until budget bytes have gone; true when
    // the listing has gone whole.
    bool SendListingRows(int16_t objId, const std::vector<CoreObject>& kids, ListingCursor& cursor, size_t* budget);
    // What waits goes out, in order, until budget bytes have gone.
    void PumpDeferred(size_t* budget);
    // Everything waiting goes out now (a logout's answer must follow it).
    void FlushDeferred();
    // What waits for objId goes (its listing and its data), the other replies stay.
    void DropDeferred(int16_t objId);
    // Drops the fork going out for objId; false when there was none.
    bool DropFork(int16_t objId);
    void SendObjectContent(int16_t objId, const OpenObject& o);
    void SendObjectHeader(int16_t objId, const CoreObject& o, bool ownItemFirst);
    void OpenRADWindows(int16_t formObj, int64_t form);
    // A container's rows (containers given as data type 4, the others as 5, then each row's list
    // information); container: the folder they are the children of, none for a hit list.
    void SendListing(int16_t objId, const std::vector<CoreObject>& kids, const CoreObject* container);
    // What web pages ask beyond reading folders (core_pages.cpp).
    void AddLoginInfo(tMGPMsg& r);
    bool OpenSearchForm(int cls);
    // A form document that lives on the connection only: its open reply, header, own item and end.
    int16_t OpenConnectionForm(int cls, OpenObject oo, uint16_t form, const std::string& name);
    bool OpenPasswordForm(int16_t form);
    uint16_t ChangePassword(int16_t objId);
    bool IsSearchForm(int16_t objId) const;
    bool SearchFormField(int16_t objId, const tMGPMsg& rec, int length);
    bool RunSearchForm(int16_t objId);
    void SendItemHeader(int16_t objId, uint8_t type, int64_t number, const std::string& name);
    // Field records in chunks of the packet size; data type 20 unless given.
    void SendFieldStream(int16_t objId, int16_t index, const std::string& records, uint16_t dataType = 20);
    void SendEndOfData(int16_t objId);
    // Rows of item headers with their list information (a directory or user list): sent from
    // rows[first] on as data type 55 records of as many rows as fit one record.
    struct ItemRow {
        tMGPItemHeader head;
        std::string data;
    };
    void SendItemRows(int16_t objId, const std::vector<ItemRow>& rows, size_t first);
    size_t MaxPayload() const;
    void SendNegotiationOffer();
    void SendChallenge();
    void SendReply(int cls, const tMGPMsg& rec, int givenLength = -1);
    void SendResult(int cls, uint16_t code);
    // The object a data write's answer (classes 10 and 14) names in its second word: the client
    // hands the answer to that object, so a refused upload fails the file and not whatever the
    // client waits for next.
    int16_t fWriteReplyObjId = 0;
    bool End(const std::string& why);
    std::string FieldRecord(uint16_t id, uint16_t kind, const std::string& value, int32_t index = -1);
    int16_t NewObjId(const OpenObject& o);

    // Messages coming in over the gateway's link (core_inbound.cpp): announced under a transient
    // id (class 63), written as object data (class 8) with their attachments and nested messages
    // on objects the gateway numbers in answer to the server's download requests (class 22), and
    // filed whole at their end of data, or not at all.
    struct InNode {
        CoreNewItem item;         // what is filed (its children come from kids)
        std::list<InNode> kids;  // attachments and nested messages in order (references stay put)
        std::vector<uint8_t> nameTypes;  // the name type of each recipient of item.recipients
        std::string form;                // a form-data stream (kind 20) being collected
        uint64_t forkLimit[2] = {0, 0};  // stated data and resource fork sizes (0: none stated)
        int16_t objId = 0;               // the ObjID its object data comes with
        uint16_t reqId = 0;              // and the request id
        bool ended = false;              // its end of attachment came
        bool dataEnded = false;          // its end of data (24) came (a nested message)
        int32_t traces = 0;
    };
    struct Inbound {
        InNode root;
        uint16_t requestNumber = 0;
        uint64_t bytes = 0;       // data held, against kCoreMaxInbound
        std::string failure;      // set: closed unconfirmed at its end, nothing filed
        uint16_t failCode = 0;
        std::vector<CoreField> feedState;  // a collector's feed-state block (core_collect.cpp)
    };
    struct InTarget {
        int16_t message = 0;  // the transient id
        InNode* node = nullptr;
    };
    bool HandleAnnouncement(const tMGPMsg& rec);
    bool HandleInboundData(const tMGPMsg& rec, int length);
    bool IsInboundAnswer(int cls, const tMGPMsg& rec, bool replyForm);
    bool HandleInboundAnswer(int cls, const tMGPMsg& rec);
    bool InboundItem(Inbound& in, InNode& node, const tMGPMsg& rec, int length);
    bool InboundTakes(Inbound& in, size_t n);
    bool InboundStreamPiece(Inbound& in, InNode& node, uint16_t kind, const tMGPMsg& rec, int length);
    bool InboundFormData(Inbound& in, InNode& node, const tMGPMsg& rec, int length);
    bool InboundField(Inbound& in, InNode& node, uint16_t kind, const tMGPMsg& rec, int length);
    bool InboundAttachment(int16_t tid, Inbound& in, InNode& node, const tMGPMsg& rec, int length);
    void FailInbound(Inbound& in, uint16_t code, const std::string& why);
    void EndInbound(int16_t tid);
    void CloseInbound(int16_t tid, uint16_t code);
    void ForgetInboundObjects(InNode& node);
    // A collector's feed-state block (request code 8112) on a message under way; the feed state
    // and the filed copies kept once the message is filed (core_collect.cpp).
    bool InboundFeedState(Inbound& in, const tMGPMsg& rec, int length);
    uint16_t fPushNotices = 0;  // notices sent: the next one's Index
    void KeepCollected(const Inbound& in, const std::vector<std::string>& users, const std::vector<int64_t>& filed);
    std::vector<int64_t> DeliveryFolders(const InNode& root, std::vector<std::string>* names);
    std::map<int16_t, Inbound> fInbound;        // by transient id
    std::map<int16_t, InTarget> fInObjects;     // attachment objects by the ObjID the gateway gave
    std::map<uint16_t, InTarget> fDownloadsDue;  // download requests by request id
    std::map<int16_t, int> fConfirmsDue, fClosesDue;  // answers due, by transient id
    std::set<int16_t> fUnknownIds;              // unknown ids already told about
    uint16_t fNextRequestId = 0;

    // The gateway's mailbox as its outbound queue (core_outbound.cpp).
    bool InGatewayMailbox(int64_t storeId);
    // A message attached (at any depth) to a message of the gateway's mailbox.
    bool AttachedInGatewayMailbox(int64_t storeId);
    uint16_t QueuedOpen(int64_t storeId);
    bool HandleRequeue(const tMGPMsg& rec);
    bool Unflag(int64_t entry);
    // Whether another connection's delivery has the entry (flagged, and not by this connection).
    bool DeliveredElsewhere(int64_t entry);
    bool ClearBookkeeping(int16_t objId);
    bool HandleObjectWrite(const tMGPMsg& rec, int length);
    bool SetSender(const tMGPMsg& rec);
    std::map<int16_t, std::string> fBookkeeping;  // kind-36 blocks being written, by ObjID

    void StartGateway();
    bool GatewayRequest(int cls, const tMGPMsg& record, const std::string& what);
    bool HandleGatewayReply(int cls, const tMGPMsg& rec, bool replyForm);
    bool HandleGatewayLoginAnswer(const tMGPMsg& rec, bool replyForm);
    std::vector<GatewayAnswer> fGatewayAnswers;
    int fLoginsDue = 0;        // answers due to the server's class-4 requests
    bool fLogoutDue = false;   // the server's logout (class 5) waits for its answer
    std::vector<tMGPMsg> fHeldDownloads;
    // A delivery's history entry (class 10, data type 21) on an opened queued message.
    bool HandleHistoryEntry(const tMGPMsg& rec, int length);
    bool LooksLikeAnswer(int cls, const tMGPMsg& rec);
    SendFn fSendFn;
    RequestFn fRequestFn;
    bool fGateway = false;
    // The service the client named in its login's flag word (its low five bits; 14 web sessions).
    uint16_t fLoginService = 0;
    int16_t fGatewayDesktop = 0, fGatewayMailbox = 0, fMonitorRef = 0;
    int fAwaiting[2] = {0, 0};  // answers due to the server's class-7 and class-63 requests
    int64_t fMonitorPackets = 0;
    KeysFn fKeysFn;
    CoreStore* fStore;
    CoreConfig fConfig;
    const CoreRSAKey* fKey;
    int fNumber;
    CoreRandom fRandom;
    State fState = kHandshake;
    std::string fReason;
    bool fStalled = false;
    int fFramesIn = 0;
    int fPacketSize = 1024;
    int fLoginAttempts = 0;
    // Key negotiation.
    std::vector<uint8_t> fClientRandom;
    uint32_t fChosenCipher = 0;
    bool fNegotiated = false;
    // Authentication.
    std::string fChallenge;
    std::map<uint16_t, std::string> fLoginFields;  // fields sent to object -6 (value after the kind)
    uint32_t fAnswerFlags = 0;
    std::string fUser;
    // Objects open on this connection.
    std::map<int16_t, OpenObject> fObjects;
    PendingValue fPending;
    std::map<int16_t, Upload> fUploads;                // by ObjID
    std::map<int16_t, RefusedUpload> fRefusedUploads;  // by ObjID
    // Messages being written on this connection (made, not closed yet), by ObjID.
    struct Writing {
        int64_t storeId = 0;
        bool failed = false;  // a write was refused: the close removes the message
        // An instant message's participants, subject and writer's text: kept here until its
        // send files the copies (the draft itself is dropped then), not written to the draft.
        std::vector<CoreField> kept;
    };
    std::map<int16_t, Writing> fWriting;
    // Queued messages this connection flagged as being delivered and has not unflagged or
    // deleted: the flag goes when the connection ends, so that the next delivery takes them.
    std::set<int64_t> fDeliveries;
    std::set<int64_t> fAwaitingData;  // new files this connection made, their data not stored yet
    // Files opened for an upload that continues a stored data fork: the ObjID and the bytes kept.
    std::map<int16_t, uint64_t> fRestarts;
    // The open objects this connection has written fields of: a form item's row reaches this
    // connection's own open listings when it is closed (its writer waits for the changed row).
    std::set<int16_t> fWrittenItems;
    // Files made by an upload with flags 4 or 8: the ObjID and the store number; their rows carry
    // 0x400 (upload under way) until the file is closed.
    std::map<int16_t, int64_t> fVersionUploads;
    int16_t fFocus = 0;  // the object the client last focused (class 18): where creates go
    int16_t fNextObjId = kFirstObjId;
    int16_t fOwnObjId = 0;
};
