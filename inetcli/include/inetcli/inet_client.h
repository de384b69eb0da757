// The core-server session: the pooled client connection (CICMGConnObject) shared by the protocol
// sessions, the process-wide pool that hands it out, and CInetClient, the base of every session
// that logs in, opens objects and waits for their replies by yielding its task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "inetcli/inet_object.h"
#include "inetcli/inet_status.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"

class CInetClient;
class CICMGConnObject;
class CInetExplorer;

// The core server is away: its connection was lost, or none could be made. Nothing the client
// did; worth trying again later.
inline bool InetCoreUnavailable(ZPErr code) { return code == kInetErrConnGone || code == kMGPErrUnreachable; }

constexpr uint32_t kPoolTag = 0x4349434B;  // 'CICK'

// ---- records kept with a pooled connection ---------------------------------------------------------
// The keys under which the modules above keep their records with a pooled connection
// (CICMGConnObject::SetRecord). Every key is in this one table: a record read under another
// module's key is read as the wrong type.
enum : int32_t {
    kConnRecVKeys = 710,          // the web session's validation keys (CVKeyTable)
    kConnRecHTTPClients = 711,    // the registry of finished outbound HTTP clients
    kConnRecSessionKeys = 712,    // the web session keys made for the connection
    kConnRecLoginKey = 713,       // the login-in-progress key of the web login
    kConnRecTickets = 714,        // the web session tickets issued for the connection
    kConnRecOAuthVerifier = 715,  // the OAuth grant of the session (OAuthVerifierRecord)
    kConnRecSessionData = 717,    // the HTTPSessionData of the web login
};
constexpr int32_t kConnRecordKeys[] = {kConnRecVKeys,    kConnRecHTTPClients,   kConnRecSessionKeys, kConnRecLoginKey,
                                       kConnRecTickets,  kConnRecOAuthVerifier, kConnRecSessionData};
constexpr bool ConnRecordKeysDistinct() {
    for (size_t i = 0; i < sizeof kConnRecordKeys / sizeof *kConnRecordKeys; i++)
        for (size_t j = 0; j < i; j++)
            if (kConnRecordKeys[i] == kConnRecordKeys[j]) return false;
    return true;
}
static_assert(ConnRecordKeysDistinct(), "two kinds of connection record share a key");

// ---- session events -------------------------------------------------------------------------------
struct InetEvent {
    int32_t code = 0;
    int32_t result = 0;
    uint8_t data[12] = {0};
};
constexpr int32_t kInetNoEvent = 9999;

// ---- unsolicited objects ------------------------------------------------------------------------
// Registrations of sessions waiting for an unsolicited open, and objects the server opened without
// being asked (with or without an owning session).
class COUList {
public:
    struct Entry {
        CInetClient* owner = nullptr;
        int32_t kind = 0;
        int16_t objID = -1;
        CInetObject* object = nullptr;  // a reference is held while stored
        bool registration = false;
        bool autoOpen = false;
    };
    ~COUList();
    ZPErr AddRegistration(CInetClient* owner, int32_t kind, int16_t objID);
    ZPErr AddEntry(CInetClient* owner, int32_t kind, int16_t objID, CInetObject* object, bool autoOpen);
    Entry* FindRegistration(int32_t kind, int16_t objID);
    // The first entry of the owner with that kind and ObjID (-1: any ObjID); null when none.
    Entry* FindOwnerEntry(CInetClient* owner, int32_t kind, int16_t objID);
    void RemoveEntry(Entry* entry);
    void RemoveObject(CInetObject* object);
    bool HasObjectID(int16_t objID) const;
    std::deque<Entry>& Entries() { return fEntries; }

private:
    std::deque<Entry> fEntries;
};

// ---- the login record -----------------------------------------------------------------------------
struct InetLoginInfo {
    ZPTaskID task = nullptr;
    int16_t service = 0;
    int16_t site = 0;
    int32_t isPublic = 0;
    int32_t shareMode = 0;  // 0 may share, 1 private, other: new but shareable later
    uint16_t charset = 0;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* digest = nullptr;
    const char* credential = nullptr;
    int32_t connectKind = 0;
    int16_t build = 0;
    const char* challenge = nullptr;
    const char* response = nullptr;
    uint16_t flags = 0;
    const char* host = nullptr;
    int32_t port = 0;
    int32_t sessionCID = 0;
    int32_t gatewayCID = 0;
    const char* loginTexts[4] = {nullptr, nullptr, nullptr, nullptr};
    CICMGConnObject* previous = nullptr;
    // previous was found by a session key that the caller checked: it is taken as it is while it
    // serves, without the credential match of a shared connection.
    int32_t previousVerified = 0;
};

// ---- the pooled connection ----------------------------------------------------------------------------
class CICMGConnObject : public CMGConnObject {
public:
    explicit CICMGConnObject(int32_t burst);
    ~CICMGConnObject() override;

    void Disconnect(bool noWait) override;
    ZPErr Poll(uint32_t flags) override;
    // Also the keep-alive of a pooled connection and the idle limit of a released one.
    uint32_t MillisUntilDue() override;
    void HandleUnsolicitedOpen(uint8_t* record) override;
    void HandleUnsolicitedOpenEx(uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleConnectError(ZPErr code) override;
    int32_t HandleLogin(uint8_t* record) override;
    void HandleLogoff(uint8_t* record) override;
    void HandleWarnLogoff(uint8_t* record) override;
    void HandleChangeNotice(uint8_t* record) override;
    void HandleCloseNotice(int16_t objID, ZPErr code) override;
    void HandleWrappingObjIDs() override;

    // Sessions.
    void AttachSession(CInetClient* session);
    bool DetachSession(CInetClient* session);
    bool HasSession(CInetClient* session) const;
    CInetClient* HeadSession() const { return fSessions; }
    void PostEventToSessions(int32_t code, int32_t result, const uint8_t* data);
    ZPErr Drain(int32_t ms);

    // Objects.
    CInetObject* FindInetObject(int16_t objID);
    CInetObject* CreateSysProfileObject(InetLogProc log);
    CInetObject* CreatePrefsObject(InetLogProc log);
    CInetObject* GetSysProfileObject() const { return fSysProfile; }
    CInetObject* GetPrefsObject() const { return fPrefs; }
    void ReplaceObject(CInetObject* oldObject, CInetObject* newObject);
    bool FindByIDs(int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high, uint32_t messageLow,
                   uint32_t itemID);
    int16_t FindOpenObjectByName(const char* name);
    // An item was read (count 0) or became unread (count above 0): the first open container whose
    // listing row at index holds it (same item id, or same message id) marks the row and moves
    // its own unread count; with propagate, a container that thereby gains its first or loses
    // its last unread entry is reported the same way to the container that lists it.
    void SetItemUnread(uint32_t messageID, uint32_t messageIDHigh, uint32_t itemID, int32_t index, int propagate,
                       int32_t count);

    // One real close at a time.
    ZPErr BeginClose(CInetObject* object);
    bool IsCloseInProgress(int16_t objID) const;
    bool IsCloseDone(int16_t objID) const;
    int32_t CloseState() const { return fCloseState; }
    int32_t CloseWaiters() const { return fCloseWaiters; }
    int16_t CloseObjID() const { return fCloseObjID; }
    ZPErr TakeCloseResult(int16_t objID);
    void LeaveClose(int16_t objID);

    // Unsolicited objects.
    CInetObject* TakeUnsolicitedObject(CInetClient* session);
    // The unclaimed object (owner as given) with that ObjID, taken off the list with a reference
    // for the taker, its cache hold cancelled and CacheLevel 1; null when none.
    CInetObject* TakeUnsolicitedObjectByID(int16_t objID, CInetClient* owner);
    // The n-th unclaimed object without owner (no reference added); null past the end.
    CInetObject* GetUnsolicitedObject(int32_t n);
    ZPErr RegisterUnsolicited(CInetClient* session, int32_t kind, int16_t objID);
    void UnregisterUnsolicited(CInetClient* session, int32_t kind, int16_t objID);
    int32_t CountUnsolicitedObjects(CInetClient* owner);
    COUList& Unsolicited() { return fUnsolicited; }

    // Server data.
    void SetLoginAddress(const char* text);
    uint32_t GetServerClock() const;
    uint16_t GetLoginCharset() const;
    const FieldValue* GetSysProfileField(int16_t fieldID, int32_t index) const;
    int32_t GetSysProfileNumber(int16_t fieldID) const;
    int32_t GetUserCID();
    int32_t CountBroadcasts(bool unseenOnly) const;
    const char* GetBroadcast(int32_t n, bool unseenOnly, uint32_t* time, bool* seen) const;
    void MarkBroadcastSeen(int32_t n, bool unseenOnly);
    uint32_t ContainerChangeTime(int which) const { return fChangeTimes[which & 3]; }
    // The server's message box: three records of field 8012 on the system profile object (the
    // text, the title, then a record whose 16-bit value is the style; that record's index is the
    // box's id). At most one is pending; a clear asked for while one arrives takes effect when
    // it is whole. GetServerDialog answers only a whole box; AnswerServerDialog writes the answer
    // back as field 8012 (index -1: the box's id) and clears it.
    void AddServerDialogPart(const uint8_t* record, uint32_t length, int32_t index);
    void ClearServerDialog();
    bool GetServerDialog(std::string* text, std::string* title, int32_t* style, int32_t* id) const;
    ZPErr AnswerServerDialog(int16_t answer, int32_t index);

    // Records other modules keep with the connection (a web session and its keys), each under a
    // key of its own and freed by its release routine when the connection goes, last attached
    // first. Setting a key again releases the record it held; a null record just releases it.
    // False when memory runs out (the record is then not attached, and not released).
    using RecordRelease = void (*)(CICMGConnObject* conn, void* record);
    bool SetRecord(int32_t key, void* record, RecordRelease release);
    void* GetRecord(int32_t key) const;

    uint32_t fPoolTag = kPoolTag;
    int16_t fService = 0;
    int16_t fSite = 0;
    bool fPublic = false;
    bool fShareable = false;
    bool fFlaggedForDisconnect = false;
    bool fChallengeLogin = false;  // a challenge-response login: never shared
    // A spare: connected and key-negotiated ahead of a login, its challenge held (see
    // InetClientSetSpareConnections); closed at fSpareUntil (tick count) when no login took it.
    bool fSpare = false;
    uint64_t fSpareUntil = 0;
    uint32_t fIdleDeadline = 0;    // server clock; 0 none
    int32_t fClockOffset = 0;
    ZPErr fLoginError = 0;
    int32_t fCachedObjectLimit = 20;
    std::string fCredential;  // alternative credential of the login
    int32_t fLogins = 0;      // completed logins (one per connection; counted for tests and reports)
    int32_t fKeepAlivesSent = 0;  // keep-alive messages sent on the quiet link (tests and reports)

private:
    // A pooled connection that is logged in sends a keep-alive message every
    // InetClientKeepAliveSeconds(), so that the server does not close it as idle while its session
    // waits for a quiet client (an IMAP4 client may stay quiet for half an hour).
    void KeepAlive();
    uint64_t fKeepAliveDue = 0;  // tick count; 0 until the login
    int32_t Rank(int32_t a, int32_t b) const;
    int32_t FindEntryIndex(const CInetObject* object) const;
    void UnsolicitedOpen(uint8_t* record, int32_t kind);

    CInetClient* fSessions = nullptr;
    CInetObject* fSysProfile = nullptr;
    CInetObject* fPrefs = nullptr;
    int32_t fUserCID = 0;
    bool fDetachLock = false;
    struct Broadcast {
        std::string text;
        uint32_t time;
        bool seen;
    };
    std::vector<Broadcast> fBroadcasts;
    COUList fUnsolicited;
    uint32_t fChangeTimes[4] = {0, 0, 0, 0};  // calendar, 67, MGXIMCOLLECTION, others
    struct ServerDialog {
        int state = 0;  // 0 none, 1 text, 2 title, 3 whole
        bool discard = false;
        std::string text, title;
        int32_t style = 0, id = 0;
    } fDialog;
    struct Record {
        int32_t key;
        void* data;
        RecordRelease release;
    };
    std::vector<Record> fRecords;
    int32_t fCloseState = 0;
    int16_t fCloseObjID = -1;
    int32_t fCloseWaiters = 0;
    ZPErr fCloseResult = 0;
};

// ---- module set-up and pool -------------------------------------------------------------------------
// Loads the connection document at path ("zaruvevu.mg") and sets StreamThreshold to its default of
// 262144 bytes unless InetClientSetStreamThreshold set it. burst: messages each connection receives
// per poll (<= 0 keeps 8).
// The highest number of row maps an object may have (numbers at or above it are refused; 0 or less:
// no limit); the old limit is returned.
int32_t InetClientSetRowMapLimit(int32_t limit);
int32_t InetClientRowMapLimit();
// Bytes of one upload chunk on a link whose messages carry packet data bytes (never above 32767,
// the most a chunk's 15-bit length can say).
int32_t InetUploadChunkSize(int32_t packet);

ZPErr InetClientInit(int32_t sessions, const char* path, int32_t burst, InetLogProc log, bool rowMapLocking);
void InetClientEnd();
// True once a connection document is loaded: logins to the core server can be made.
bool InetClientConfigured();
void InetClientShutdownService(int16_t service);
uint64_t InetClientGetStreamThreshold();
// Overrides StreamThreshold (the "SET_StreamThreshold" setting and tests); 0 restores the default.
void InetClientSetStreamThreshold(uint64_t bytes);
int32_t InetClientServiceConnections(int16_t service);
// Spare connections: connections kept connected to the core server with their key negotiated
// and the server's login challenge held, so that a password login (connect kind 0, no
// alternative credential) needs only the login exchange; the server still checks every
// password. A login takes the spare furthest on and asks for more; the connection rounds
// (PollConnections) make them, never the login's own task: one after a login that found none,
// up to the number kept after one that took a spare. The number kept starts at count and grows
// by one (up to 16) for each login that took a spare still on its way or found none while the
// rounds had yet to make the ones asked for, and shrinks by one (down to count) for each spare
// that closes untaken. A spare no login took within InetClientSpareSeconds is closed (well
// inside the server's limit for connections that have not logged in), one that the server
// closed is let go at the next connection round; a login on a spare that died before the server
// answered it is made again on a new connection. 0 (the default) keeps none; InetClientInit
// (every configuration load) and InetClientShutdownService(0) close the spares held. Returns
// the previous count.
int32_t InetClientSetSpareConnections(int32_t count);
int32_t InetClientSpareConnections();
// The number of spares kept now (InetClientSetSpareConnections above); 0 when spares are off.
int32_t InetClientSparesKept();
// Seconds a spare is kept (default 10); returns the previous value.
int32_t InetClientSetSpareSeconds(int32_t seconds);
// Spares held now (not yet taken, not closing), and of them those holding their challenge.
int32_t InetClientSpareCount();
int32_t InetClientSparesReady();
int32_t InetClientSessionCount();
// How long any wait of the session for the core server may last before it gives 1027 and flags the
// connection for disconnection; default 120 s. Returns the previous value.
int32_t InetClientSetReplyTimeout(int32_t seconds);
int32_t InetClientReplyTimeout();
// How often a logged-in pooled connection sends a keep-alive message (class 48, empty) to the
// server; default 300 s, 0 sends none. Returns the previous value.
int32_t InetClientSetKeepAlive(int32_t seconds);
int32_t InetClientKeepAliveSeconds();

ZPErr InetClientPoolConnect(CInetClient* session, InetLoginInfo* record);
void InetClientPoolRelease(CInetClient* session, int disconnect, int32_t seconds);
CICMGConnObject* InetClientPoolFind(const InetLoginInfo* record);
bool InetClientPoolMatch(const InetLoginInfo* record, CICMGConnObject* conn);
bool InetClientIsConnValid(CICMGConnObject** conn);
bool InetClientConnUnusable(CICMGConnObject* conn);
bool InetClientConnectionExists(const InetLoginInfo* record);
// The live pooled connections (for reports and tests).
std::vector<CICMGConnObject*> InetClientPoolConnections();
ZPErr InetClientConnectDirect(CInetClient* session, InetLoginInfo* record, MGPIdleProc yield, int16_t build);
// The core server changed the object of that unique id (a change notice): the pooled
// connections' open objects holding it answer no later open from their old content; those kept
// open only for such answers (a delayed close) are closed now. Returns the objects so marked.
int32_t InetClientObjectChanged(uint32_t uniqueID);

// ---- open objects ----------------------------------------------------------------------------------
// Calls proc for each CInetObject registered at the connection, in order, until it answers 1;
// returns the number of server objects visited.
typedef int (*InetObjectProc)(CInetObject* object, int32_t state, int32_t error, void* data);
int32_t ForEachInetObject(CICMGConnObject* conn, InetObjectProc proc, void* data);
// The lines of the open-object table (header first), and the dump that prints them.
std::vector<std::string> OpenObjectLines(CICMGConnObject* conn, int32_t* visited);
int32_t DumpOpenObjects(CICMGConnObject* conn);

// ---- calendar runs ---------------------------------------------------------------------------------
// What a calendar run sorts (zero-initialise, then fill what is wanted).
struct MeetingSorterRequest {
    int16_t formID;        // the view that fixes the range; 0: the range is given; unknown forms become 159
    uint32_t baseTime;     // local seconds the range is worked out from; 0: now
    uint32_t rangeStart;   // input without form, output with one
    uint32_t rangeEnd;
    CMeetingSorter* sorter;  // the caller's; null: the session's own
    CMeetingSorter::EntryProc entryProc;
    void* entryContext;
    uint32_t displayMask;  // 0: the form's default
    uint8_t depthLimit;    // levels of linked calendars opened; 0 lists links as entries
    uint16_t options;      // bits 0-2 first weekday (0: preferences); 0x8 range in the first zone; 0x10 base too
    // How an occurrence is cut into pieces (null: at each midnight); given to a sorter made here.
    CMeetingSorter::PieceLengthProc pieceLength;
};

// ---- the session ------------------------------------------------------------------------------------
class CInetClient {
public:
    CInetClient(InetLogProc log, int32_t loginIdleMs);
    virtual ~CInetClient();
    CInetClient(const CInetClient&) = delete;
    CInetClient& operator=(const CInetClient&) = delete;

    virtual ZPErr Idle() = 0;
    virtual ZPErr IdleConn(int32_t ms);
    virtual ZPErr IdleConnLimitIO(int32_t limit);
    virtual uint32_t GetServerClock();
    virtual void ResetSession();
    virtual void OnConnNotify(int32_t code, void* data) {}
    virtual int32_t GetUserCID();

    // Login and logout.
    ZPErr AuthLogin(InetLoginInfo* record);
    ZPErr ConnectPooled(InetLoginInfo* record);
    ZPErr LoginDirect(InetLoginInfo* record, MGPIdleProc yield, int16_t build);
    ZPErr LoginIdle();
    ZPErr Logout(int disconnect, int32_t seconds);
    bool IsLoggedIn();
    bool UsesConnection(const InetLoginInfo* record);
    ZPErr IdleBackoff(int32_t* counter, int32_t maxMs, int32_t yields, int32_t micros, int32_t step);
    // The pause of a ZPWaitUntil for the server: its wait number pass (from 1) is IdleBackoff's
    // pass of that number with (maxMs, 10, 50, 1).
    ZPErr BackoffPass(uint32_t pass, int32_t maxMs = 5);
    // How a session waits for the core server (every protocol session, for anything it asked):
    // done(&error) is checked first and after every pause, and ends the wait when it answers true
    // (an error it sets is the result). The pause is IdleBackoff(counter, maxMs, 10, 50, 1), which
    // sleeps until the connection has input and runs its receive step, so a reply is seen as soon
    // as it arrives. The wait ends with 1027 when the connection is lost (logged with who), with
    // IdleBackoff's error (a link error, a lost login, a stopping service), or, with replyLimit, with
    // 1027 when the server stays silent past InetClientReplyTimeout(): the connection is then
    // flagged so that no later login is given it. The loop itself is ZPWaitUntil (zp/zp_wait.h).
    ZPErr WaitUntil(const char* who, const std::function<bool(ZPErr*)>& done, int32_t maxMs = 5,
                    bool replyLimit = true);

    // Connection and objects.
    bool IsConnValid();
    // Sleeps the session's task until the client's socket (invalid: none) or the core-server
    // connection has input, a task wake, or ms pass; input already received on the core-server
    // connection ends it after a plain yield. For sessions that serve both sides from one loop.
    void WaitForInput(ZPSocket client, uint32_t ms);
    void SetConnection(CICMGConnObject* conn);
    // Forgets the connection without releasing it (the pool and the connection itself use it).
    void DropConnection() {
        fConn = nullptr;
        fNextSession = fPrevSession = nullptr;
    }
    CICMGConnObject* Connection() const { return fConn; }
    CInetObject* GetInetObject(int16_t objID);
    int16_t GetCurrentObjID();
    int16_t PushObjID();
    CInetObject* PopObjID();
    ZPErr RemoveObjID(int16_t objID, int32_t count);
    void ReplaceObject(CInetObject* oldObject, CInetObject* newObject);
    int32_t StackDepth() const { return static_cast<int32_t>(fStack.size()); }

    // Events.
    void PostEvent(int32_t code, int32_t result, const uint8_t* data);
    // The oldest event; code 9999 when the queue is empty.
    InetEvent GetEvent();
    size_t EventCount() const { return fEvents.size(); }

    // Opening.
    ZPErr WaitForOpen();
    ZPErr OpenObjectPriv(int16_t objID, int16_t index, bool noCache, bool second, const uint16_t* option = nullptr,
                         const uint16_t* extra = nullptr);
    ZPErr OpenObject(int16_t objID, int16_t index, bool forceNew);
    ZPErr OpenTypedFolder(int16_t type);
    ZPErr OpenDesktop();
    ZPErr ObjOpenPath(const uint8_t* elements, const uint16_t* option, const uint8_t* optionBytes);
    ZPErr OpenPathSpecial(int pathType, const char* path, const uint16_t* option, const uint8_t* optionBytes);
    // The opens made while this is on want the object's item, not its file (no streamed download).
    void OpenForItemOnly(bool on) { fItemOnlyOpens = on; }
    bool ShareObject(CInetObject* object);
    // Makes an open object current (pushing the current one) and focuses it; *referenced tells
    // whether a reference was added because the session's stack held none.
    ZPErr SetOpenInetObj(int16_t objID, bool* referenced);
    // Asks that changes of an open object's listing be reported as they arrive (events 13 for a
    // new row, 15 for a changed one, with {ObjID, Index, type} as the event data) / stops that.
    ZPErr RequestAsyncRiveruz(int16_t objID);
    ZPErr CancelAsyncUpdateRequest(int16_t objID);

    // Special opens (inet_special.cpp). Each leaves the new object current on success.
    ZPErr OpenACL(int16_t objID, int16_t index, uint16_t options);
    ZPErr OpenRulesFolder(int16_t objID, int16_t index);
    ZPErr OpenGetInfo(int16_t objID, int16_t index);
    ZPErr OpenHistory(int16_t objID, int16_t index);
    ZPErr OpenCreatePicker(int16_t objID, int16_t index, const int16_t values[4]);
    ZPErr OpenMGXIMFolder(const uint32_t* clientIDs, int32_t count);
    ZPErr OpenResource(const char* packageName);
    ZPErr OpenResumePriv(int16_t source, int16_t index, uint32_t clientID, const char* userName, int16_t kind);
    ZPErr OpenResume(int16_t objID, int16_t index, int16_t kind);
    ZPErr OpenResumeByName(const char* userName, int16_t kind);
    ZPErr OpenResumeByCID(uint32_t clientID, int16_t kind);
    ZPErr OpenUserInfo(uint32_t clientID, const char* userName);
    ZPErr OpenUserDesktop(const char* userName);
    // Opens the system profile, or shares the one this connection has open already.
    ZPErr OpenSystemProfile();
    ZPErr OpenUnsolicited(int16_t objID);
    // The ObjID of the unclaimed unsolicited object of form 53 (taken over with take), or -1.
    int16_t FindUnsolicitedFormObject(bool take);

    // Requests to open objects (send results); the who-is queries open (or share) a user list.
    ZPErr RefillListing(int16_t objID, const uint16_t* optionA, const uint16_t* optionB);
    ZPErr FillCalendar(int16_t objID, uint32_t first, uint32_t last);
    ZPErr GetDeletedItems(int16_t objID);
    ZPErr SetObjectOpenAttrs(int16_t objID, uint16_t attributes);
    ZPErr Select(int16_t objID, int16_t first, int16_t second, int16_t third);
    ZPErr ListUsers(int16_t objID, int16_t first, int16_t second, const uint8_t* name);
    ZPErr WhosOnline(const char* name, int32_t kind);
    ZPErr WhosPresent(int16_t objID, const char* name, int32_t kind);
    ZPErr Invite(int16_t objID, const char* name);
    ZPErr CloseObject(int32_t seconds);

    // Finding, waiting and filling.
    ZPErr WaitForObject(int16_t objID);
    ZPErr WaitForObjectData(int16_t objID, uint16_t dataType);
    ZPErr FillObject(int16_t objID);
    ZPErr FindObjectByIDs(int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high,
                          uint32_t messageLow, uint32_t itemID);
    // The open object or listed entry whose identifiers match (message id low and high, item id,
    // thread id, or a user's client id), of the item kind (0 any) and not excluded by the filter
    // flags (IsItemExcluded): the current object first, then, unless currentOnly, every open object
    // of the connection. *index is -1 for an open object itself.
    bool FindObjectByIDsEx(int16_t* objID, int32_t* index, int kind, uint32_t filter, uint32_t siteID,
                           uint32_t messageID, uint32_t itemID, uint32_t threadID, uint32_t clientID,
                           bool currentOnly);
    // A listed entry of that name (its name block or field 8010, letters in any case; an entry
    // that is not deleted or hidden is preferred) in the current object, then, unless
    // currentOnly, in every other open object of the connection.
    bool FindObjectByName(const char* name, int16_t* objID, int32_t* index, uint32_t filter, bool currentOnly);
    // The open object that was opened from entry index of parent: true and its ObjID.
    bool FindOpenObject(int16_t* objID, int16_t parent, int32_t index);
    // Closes the object below the current one on the session's stack (kept cached for delay
    // seconds), leaving the current one current. 1015 when there is none.
    ZPErr CloseParentObject(int32_t delay);

    void Log(int level, const char* format, ...) ZP_PRINTF(3, 4);

    // Walking listings (inet_listing.cpp). Results: 0 an item, 1 failure, 2 still busy and no wait
    // asked (wait 1 waits), 3 the end. Items are copies in the session's scratch item.
    int32_t GetFirstMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store);
    int32_t GetNextMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store);
    int32_t GetNextMLItemPtrUsingRowMap(CRecordDataStore* store, MLItem** out);
    // The same walks backwards: GetLastMLItemPtr places the walk at the end and gives the last
    // visible item.
    int32_t GetLastMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store);
    int32_t GetPrevMLItemPtr(MLItem** out, int32_t wait, CRecordDataStore* store);
    int32_t GetPrevMLItemPtrUsingRowMap(CRecordDataStore* store, MLItem** out);
    MLItem* GetNthMLItemPtr(int32_t n);
    int32_t CountVisibleItems(int32_t* out, int32_t wait, CRecordDataStore* store, int32_t rowMap);
    MLItem* GetListItemAt(int32_t index);
    MLItem* GetObjectListItem(int16_t objID, int32_t index);
    // Filters of an object's row maps (0 or 13000, 1 or 13100, 2 and up): status codes.
    ZPErr GetObjectViewFilter(int16_t objID, ViewFilter* out, int32_t rowMap);
    // Drops every row map (sorted and filtered view) of an open object; its listing stays and is
    // shown unsorted and unfiltered until a view is set again.
    ZPErr ResetRowMaps(int16_t objID);
    ZPErr SetObjectViewFilter(int16_t objID, const ViewFilter* filter, int32_t rowMap);
    ZPErr GetCurrentViewFilter(ViewFilter* out, int32_t rowMap) { return GetObjectViewFilter(-1, out, rowMap); }
    ZPErr SetCurrentViewFilter(const ViewFilter* filter, int32_t rowMap) {
        return SetObjectViewFilter(-1, filter, rowMap);
    }
    int32_t GetObjectLastDisplayIndex(int16_t objID, int32_t* out, int32_t rowMap);
    // The rows of the current object's row map of a pane (0 the upper, 1 the lower, 13000 and
    // 13100 as well), groups included, once its listing has come; its listing's rows when it
    // has no such row map; 0 without a current object or when the wait fails.
    int32_t GetPaneRowCount(int32_t pane);

    // Closing at the server (inet_close.cpp): waits until the other sessions have let the object go
    // and no other close of the connection runs, then shares one close and its result with every
    // session that asked.
    ZPErr CloseObjectRequest(int16_t objID);
    bool IsCloseRequested(int16_t objID);
    // CloseObjectRequest for the open container, message or document opened from (parent, index);
    // 0 when there is none.
    ZPErr CloseItemRequest(int16_t parent, int32_t index);
    // Prints the table of the connection's open objects; the number of server objects visited.
    int32_t DumpOpenObjects();

    // Explorer views (inet_explorer.cpp). A path is a list of elements (length byte, text, zero
    // byte; a zero length ends it): "#hex" an item id, "@n" an Index, "&..." message ids, or a name.
    ZPErr OpenExplorerView(const uint16_t* kindOverride, int32_t selector);
    ZPErr OpenExplorerPath(const uint8_t* path, const uint16_t* kindOverride, int32_t selector);
    ZPErr CloseExplorerPath(const uint8_t* path, int32_t delay);
    CInetExplorer* RootExplorer();

    // Calendar runs (inet_calendar.cpp). The session keeps the sorter of its last run.
    ZPErr RunMeetingSorter(MeetingSorterRequest* request);
    ZPErr RunMeetingSorterRange(uint32_t start, uint32_t end);
    ZPErr RunMeetingSorterForm(int16_t formID, uint32_t base, int firstWeekday, uint32_t* start, uint32_t* end);
    bool IsCalendarOpen(bool alsoVoiceGreetings);
    bool IsVoiceGreetingsOpen();
    CMeetingSorter* Sorter() const { return fSorter.get(); }
    std::unique_ptr<CMeetingSorter> fSorter;

    // Reading object data (inet_readops.cpp). Kinds 6, 12, 13, 32, 42, 70, each with a read
    // position the session keeps across objects. Results as CInetObject::ReadData.
    int32_t ReadObjectData(uint16_t kind, uint8_t* buffer, uint64_t* length, int32_t wait);
    int32_t ReadObjectDataEx(uint16_t kind, uint8_t* buffer, uint64_t* length, uint64_t position, int32_t wait);
    int32_t ReadObjectDataFresh(uint16_t kind, uint8_t* buffer, uint64_t* length, int32_t wait);
    uint64_t GetObjectDataRemaining(uint16_t kind);
    uint64_t GetObjectDataPosition(uint16_t kind);
    uint64_t GetObjectDataRemainingFrom(uint16_t kind, uint64_t position);
    // A field of an object's forms data; for a few ids absent there a value built from the item
    // and header into out (index 0 only). Null when neither.
    const FieldValue* GetFormFieldValue(int16_t objID, int16_t fieldID, int32_t index, FieldValue* out);
    const FieldValue* GetCurrentFormField(int16_t fieldID, int32_t index, FieldValue* out) {
        return GetFormFieldValue(-1, fieldID, index, out);
    }
    const FieldValue* FindLateField(int16_t objID, int16_t fieldID, int32_t index);
    const FieldValue* FindCurrentLateField(int16_t fieldID, int32_t index) { return FindLateField(-1, fieldID, index); }
    // Place of a recipient in the combined recipient order; -1 when unknown.
    int32_t GetRecipientPosition(int16_t objID, int16_t kind, int32_t index);
    int32_t GetCurrentRecipientPosition(int16_t kind, int32_t index) { return GetRecipientPosition(-1, kind, index); }
    // The user's system profile.
    virtual const FieldList* GetSysProfileFields();
    virtual const FieldValue* GetSysProfileField(int16_t fieldID, int32_t index);
    virtual const uint8_t* GetSysProfileString(int16_t fieldID);
    virtual const uint8_t* GetSysProfileData(int16_t fieldID, uint64_t* length);
    virtual int32_t GetSysProfileNumber(int16_t fieldID);
    // The session resource packages the core server listed for the login (profile field 7041,
    // one value per package: the name in 64 bytes, NUL-filled, then the version, 32-bit
    // big-endian), in the listed order; none when the connection is not valid. A value too short
    // for both, or a package without a name, is left out.
    struct ResourcePackage {
        char name[64];
        uint32_t version;
    };
    std::vector<ResourcePackage> GetSessResourcePackages();
    const FieldList* GetPooledSysProfileFields(CICMGConnObject* conn);
    const FieldValue* GetPooledSysProfileField(CICMGConnObject* conn, int16_t fieldID, int32_t index);
    const uint8_t* GetPooledSysProfileString(CICMGConnObject* conn, int16_t fieldID);
    const uint8_t* GetPooledSysProfileData(CICMGConnObject* conn, int16_t fieldID, uint64_t* length);
    int32_t GetPooledSysProfileNumber(CICMGConnObject* conn, int16_t fieldID);

    // Object accessors (inet_accessors.cpp): ObjID -1 the current object, -3 the system profile;
    // the default when no object is found.
    bool IsObjectSetUp(int16_t objID);
    bool IsObjectIdle(int16_t objID);
    bool HasObjectData(int16_t objID);
    bool IsStreamDownload(int16_t objID);
    uint16_t GetObjectType(int16_t objID);
    MLItem* GetObjectItem(int16_t objID);
    CRecordDataStore* GetObjectListData(int16_t objID);
    CMessageListData* GetObjectAttachmentList(int16_t objID);
    // The fields the message rows of the containers this session opens from now on keep, for a
    // session that reads only some of them of large mailboxes (rows of other kinds keep all of
    // theirs, and so do the rows of what is open already); null or none: every field.
    void KeepMessageRowFields(const uint16_t* ids, size_t count);
    // The listings of the containers opened under KeepMessageRowFields take the rows they lent out
    // as items back into their compact form (CRecordDataStore::Settle): only where the session
    // holds no pointer to a row of them, between its commands.
    void SettleListings();
    FieldList* GetObjectFormFields(int16_t objID);
    FieldList* GetObjectLateFields(int16_t objID);
    const uint8_t* GetObjectHeader(int16_t objID);
    const uint8_t* GetFileInfo(int16_t objID);
    const tContainerInfo* GetContainerInfo(int16_t objID);
    // The message box the core server sent, when one is pending whole: its text, title, style
    // and id (each out may be null). False when none is pending or the connection is not valid.
    bool GetMessageBox(std::string* text, std::string* title, int32_t* style, int32_t* id);
    // Answers a message box of the core server: the answer goes to the system profile as field
    // 8012 at the box's number (-1: the box shown last), and the box is cleared. 1027 without a
    // valid connection.
    ZPErr AnswerMessageBox(int16_t answer, int32_t box);
    const tItemInfo* GetItemInfo(int16_t objID);
    ZPHandle GetBodyData(int16_t objID);
    uint64_t GetBodyLength(int16_t objID);
    ZPHandle GetStyleData(int16_t objID);
    ZPHandle GetDocEditData(int16_t objID);
    ZPHandle GetDataFork(int16_t objID);
    ZPHandle GetResourceFork(int16_t objID);
    ZPHandle GetAltBodyData(int16_t objID);
    uint64_t GetAltBodyLength(int16_t objID);
    CSchema* GetObjectSchema(int16_t objID);
    uint32_t GetObjectRights(int16_t objID);
    // Times kept for an open object, on the server clock (seconds since 1904): the last change
    // notice that named it, the last record taken for it, and the last entry that joined its
    // listing after the fill; the number of its records taken. Each 0 when the object is not open
    // or the connection is not valid.
    uint32_t GetObjectLastDelivery(int16_t objID);
    uint32_t GetObjectLastUpdate(int16_t objID);
    uint32_t GetObjectLastNew(int16_t objID);
    int32_t GetObjectProgress(int16_t objID);
    int32_t GetRecipientCount(int16_t objID, int16_t kind);
    int32_t GetCurrentRecipientCount(int16_t kind) { return GetRecipientCount(-1, kind); }
    // The core server's index of the current object's recipient or attachment entry of a kind: 4
    // and 29 count from 1; 5 and 30 follow the kind-4 entries; 34 follows kinds 4 and 5; 14 and 19
    // follow kinds 4, 5 and 34; kind 8 index 0 is 0; -1 for anything else.
    int32_t GetRecipientServerIndex(int16_t kind, int32_t index);
    // Bytes of an object's style data and document-edit data held so far.
    uint64_t GetStyleDataSize(int16_t objID);
    uint64_t GetDocEditDataSize(int16_t objID);
    CInetObject* SetNoCacheOnClose(int16_t objID);
    ZPErr GetMGSerObjState(int32_t* state, int16_t objID);
    ZPErr SetMGSetObjState(int32_t state, int32_t error, int16_t objID);
    ZPErr SetMGSerObjCloseOptions(uint32_t options);
    ZPErr FocusObject();
    // Connection accessors.
    CICMGConnObject* GetConnObject();
    const uint8_t* GetLoginInfo();
    bool IsAdminLogin();
    const FieldList* GetPrefsFields();
    const FieldValue* GetPrefsField(int16_t fieldID, int32_t index);
    uint16_t GetConnCharset();
    uint16_t GetServerCharset();
    // Waits until the preferences object has its data: 0, its error, 1027 or 1015.
    ZPErr WaitForPrefsFill(int32_t maxMs);

    ZPTimeout fDataReadTimer;  // paces the focus message of reads that find no data yet
    // ---- changing the store: field writes, creates, deletes, moves, uploads, composing, chat,
    // administration and raw requests (inet_setfield.cpp, inet_write.cpp, inet_compose.cpp,
    // inet_admin.cpp, inet_navigate.cpp, inet_namval.cpp).
    ZPErr SetListField(int16_t objID, int16_t index, int16_t fieldID, int16_t type, const void* value,
                       uint64_t length, bool force);
    ZPErr SetFormField(int16_t objID, int16_t fieldID, int32_t index, int16_t type, const void* value,
                       uint64_t length, bool force);
    ZPErr SetFieldDataBlock(int16_t objID, int16_t index, uint16_t dataType, const FieldList* values, bool force);
    ZPErr SendListInfo(int16_t objID, int32_t index);
    ZPErr SendEnvInfo(int16_t objID);
    ZPErr ApproveItem(int16_t objID, int16_t index, int32_t approve);
    ZPErr CreateObject(uint8_t type, const char* name, uint16_t formID, uint16_t formWord2, uint16_t containerWord,
                       uint16_t positionWord, const uint16_t* threeWords, uint8_t option);
    ZPErr DeleteObject(int16_t index);
    ZPErr DeleteUser(int32_t clientID, const char* name);
    ZPErr SessDeleteObject(int16_t index);
    ZPErr SessDeleteFiles(const char* name);
    ZPErr DeleteAllSessDeletedObjects();
    ZPErr UnDeleteAllSessDeletedObjects(int32_t* count);
    ZPErr UndeleteObject(int16_t index);
    ZPErr SetItemName(const char* name, int16_t index);
    ZPErr SetItemSubject(const char* text, int16_t index);
    // newItem, when given, receives the copy's item id (0 when the server does not report it).
    ZPErr CopyObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex, int16_t option,
                     uint32_t* newItem = nullptr);
    ZPErr MoveObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex);
    ZPErr LinkObject(int16_t srcObjID, int16_t srcIndex, int16_t dstObjID, int16_t dstIndex);
    ZPErr ReorderObject(int16_t index, int16_t position);
    ZPErr NewUploadedFile(const char* name, const uint8_t* fileInfo, uint16_t mode, uint16_t value);
    ZPErr NewUploadedFileTyped(const char* name, uint32_t fileType, uint32_t creator, uint16_t mode);
    ZPErr UploadFile(const uint8_t* data, uint64_t length, int16_t fork, bool end);
    // Bytes of one chunk of UploadFile on this session's link (0 without a connection): data
    // handed over in whole chunks travels in full frames only.
    int32_t UploadChunkSize();
    ZPErr CountListItems(uint32_t* count, uint64_t* bytes);
    ZPErr CountListContainers(uint32_t* count, uint64_t* bytes);
    ZPErr CountListMessages(uint32_t* count, uint64_t* bytes);
    static bool IsDirectReplyType(int16_t type) { return type == 7 || type == 8 || type == 11; }
    ZPErr ReplyMessage(int16_t objID, int16_t index, int16_t formID, int16_t type);
    ZPErr ForwardMessage(int16_t objID, int16_t index, int16_t option);
    ZPErr ReplyForwardMessage(bool reply, int16_t objID, int16_t index, int16_t formID, int16_t typeOrOption);
    ZPErr NewAttachment(const char* name, const uint8_t* fileInfo, uint16_t option, uint16_t second);
    // option: as NewAttachment's (2 an embedded attachment).
    ZPErr NewAttachmentTyped(const char* name, uint32_t fileType, uint32_t creator, uint16_t option = 0);
    ZPErr AddBodyText(const void* text, uint64_t length, uint64_t offset);
    ZPErr AddAlternateBody(const void* bytes, uint64_t length, uint64_t offset);
    ZPErr SetStyleData(const void* bytes, uint64_t length, uint64_t offset);
    ZPErr SetDocEditData(const void* bytes, uint64_t length, uint64_t offset);
    ZPErr ClearObjectData(int16_t objID, uint16_t kind, uint64_t offset);
    ZPErr ClearBodyText();
    ZPErr ClearField(int16_t objID, int16_t fieldID, int32_t index);
    ZPErr Send(int16_t index, uint16_t options, uint32_t value1, uint32_t value2);
    ZPErr ChatMessage(const char* text, uint32_t length);
    ZPErr StyledChatMessage(const char* text, uint32_t length, ZPHandle style);
    ZPErr ChatCommand(int16_t command, int32_t value);
    bool HasAdminRights();
    ZPErr AdminCommand(int16_t command);
    ZPErr LogoffUserAt(int16_t index, int16_t objID);
    ZPErr LogoffUser(const char* userID);
    ZPErr AuditUser(int32_t clientID);
    ZPErr Broadcast(const char* text);
    ZPErr SetRights(int16_t index, uint32_t rights);
    // Waits until the core server has taken everything this session sent it before: updates that
    // have no answer of their own (flags, read marks, list information) are stored, or refused, by
    // then. One round trip, whatever was sent before. 0; the answer's error, else the first refusal
    // of an update that came since the last confirm (whichever task read it); or 1027 when the
    // connection went or the server stayed silent past the reply limit (inet_namval.cpp).
    ZPErr ConfirmSent();
    ZPErr ResolveCID(int32_t clientID, char* name, size_t nameSize, char* second, size_t secondSize, int16_t openMode,
                     int16_t openKind);
    ZPErr UpdateRecipientPriv(int16_t kind, int16_t index, uint8_t mode, uint8_t* record, int32_t clientID,
                              const uint8_t* raw, uint32_t rawLength);
    ZPErr UpdateRecipientName(int16_t kind, const char* name, int16_t index);
    ZPErr ReplaceRecipientName(int16_t kind, int16_t index, const char* name);
    ZPErr UpdateRecipient(int16_t kind, int16_t index, int32_t clientID);
    // Recipients, chat commands, access lists, history (inet_recipient_ops.cpp).
    ZPErr UpdateRecipientRecord(int16_t kind, uint8_t* record, int16_t index);
    // Adds the recipient an unpacked item header names (its flags and name) to the current
    // message as an entry of the kind (4 To, 5 Cc, 14 Bcc) at index (a large index: at the end).
    ZPErr UpdateRecipientItem(int16_t kind, const tMGPItemHeader* header, int16_t index);
    ZPErr ReplaceRecipient(int16_t kind, int16_t index, int32_t clientID);
    ZPErr AddRecipientCIDList(int16_t kind, int16_t index, const uint8_t* ids, uint32_t length);
    ZPErr AddMGXIMRecipient(int16_t kind, int16_t index, int16_t srcObjID, int16_t srcIndex, int16_t objID);
    ZPErr AddMGXIMRecipients(int16_t kind, int16_t index, const uint32_t* clientIDs, int32_t count, int16_t objID);
    ZPErr DeleteRecipient(int16_t kind, int32_t index);
    ZPErr DeleteAllRecipients(int16_t kind);
    ZPErr DeleteAllAddressees();
    ZPErr MGXChatCommand(int32_t command, int16_t objID);
    ZPErr SendACLHeader();
    ZPErr AddHistoryRecord(const uint8_t record[38], int16_t index, int16_t objID);
    ZPErr ReplaceDocEdit(ZPHandle* handle);
    // Users, user lists and chat invitations (inet_user_ops.cpp).
    ZPErr CreateUser(int16_t type, const char* name);
    ZPErr RefreshUserList(int16_t objID, int16_t first, int16_t second, const char* name);
    // A new user list (filter word first, search type second, a key of at most 41 bytes or none)
    // opened as the current object; 0 or an error code.
    ZPErr OpenUserList(int16_t first, int16_t second, const char* name);
    ZPErr AcceptChat(int16_t objID);
    ZPErr NameValidate(int16_t index, const char* key, int16_t nameType, uint32_t options, uint8_t value1,
                       int32_t value2);
    ZPErr DirSearch(const char* key, uint32_t options, int32_t groups);
    ZPErr DirSearchByCID(int32_t clientID, uint32_t options, int32_t groups);
    ZPErr GetServerLoginTicket(char* buffer, size_t size);
    virtual ZPErr GetSitePublishingURL(char* buffer, size_t size, int16_t objID);
    // The search form of the focused container, opened as the current object; DoSearch runs it,
    // and the hit list arrives as an object opened for the session (event 52), which
    // GetOpenUnsolicitedObject makes the current object.
    ZPErr OpenSearchForm();
    ZPErr DoSearch();
    ZPErr GetOpenUnsolicitedObject();
    ZPErr SendMGP(int16_t objID, int cls, const uint8_t* data, int32_t length);
    ZPErr SendMGP(CMGServObject* object, int cls, const uint8_t* data, int32_t length);
    ZPErr SendMGP(int cls, const uint8_t* data, int32_t length);
    ZPErr Unread(int16_t objID, int16_t index, int16_t state);
    ZPErr WatchObject(int16_t objID, int16_t index, int16_t state);
    ZPErr OpenAttachment(int16_t objID, int16_t attIndex);
    ZPErr GetNextPrevIndex(int16_t objID, int32_t* index, int16_t openOption, int32_t pane, int32_t wrap);
    // What GetNextPrevIndex answers for next (5) and previous (6) in thread, pane -1 and the
    // default wrap, for every listing row of the object at once: next[i] and prev[i] for row i of
    // its listing (both empty and the code returned when the object or its listing is missing).
    // One walk of the row maps, where asking row by row walks them once a row.
    ZPErr GetThreadNeighbours(int16_t objID, std::vector<ZPErr>* next, std::vector<ZPErr>* prev);
    ZPErr OpenNextPrev(int16_t objID, int32_t index, int16_t openOption, int32_t pane);
    ZPErr UpdateWInfo(const int16_t* rect);
    ZPErr Unsend(int16_t objID, uint16_t indexWord, uint32_t messageLow, uint32_t messageHigh);
    ZPErr MoveCopyObject(int cls, const uint8_t* record);
    ZPErr SetListInfo(int16_t objID, int16_t index, const uint8_t* info);
    ZPErr SendCurrentListInfo(int16_t index);
    ZPErr ClearCurrentObjectData(uint16_t kind, uint64_t offset);
    ZPErr ClearCurrentField(int16_t fieldID, int32_t index);
    ZPErr OpenCurrentAttachment(int16_t attIndex);
    ZPErr SubscribeItem(int16_t first, int16_t second, const char* name);
    ZPErr SendItem(int16_t objID, int16_t index, uint16_t options, uint32_t value1, uint32_t value2);
    uint16_t GetObjectFormID(int16_t objID);
    uint16_t GetCurrentFormID();
    void SetObjectCharset(uint16_t codePage);
    bool IsSpecialDocumentObject(int16_t objID);
    bool CanCacheObject(bool clear);

    ViewFilter fViewFilter;
    int32_t fDisplayPos = -1;
    int32_t fServerPos = -1;
    MLItem fScratchItem;
    // The fields message rows of containers opened by this session keep (null: all).
    std::shared_ptr<const std::vector<uint16_t>> fMessageRowFields;

    ZPTaskID fTask = nullptr;
    int32_t fDefaultIdleSeconds = 0;
    int32_t fContainerCloseDelay = 0;
    int32_t fListCloseDelay = 0;
    int32_t fItemCloseDelay = 0;
    int32_t fUnsolicitedKeep = 300;
    char fLoginAddress[28] = {0};
    InetLogProc fLog = nullptr;
    int32_t fLoginIdleMs = 0;
    CInetClient* fNextSession = nullptr;
    CInetClient* fPrevSession = nullptr;
    CInetObject* fCurrent = nullptr;
    bool fWaitingForOpen = false;
    bool fItemOnlyOpens = false;
    int64_t fReadPositions[7] = {0};

private:
    struct StepTexts;
    CInetObject* NewProxy(int16_t parent, bool parentIsPushed, int16_t* pushed);
    ZPErr ReceiveStep(const StepTexts& texts);
    bool ConnOrLog(const char* who);
    // The object an operation names (-1 the current one): 1027, 1015 or 1005 logged with who.
    ZPErr NamedObject(const char* who, int16_t objID, CInetObject** out);
    ZPErr ResolveSource(int16_t objID);
    int32_t ExplorerStep(bool first, MLItem** out, int32_t wait);
    ZPErr WalkExplorerPath(const char* who, const uint8_t* path, bool close, int32_t delay,
                           const uint16_t* kindOverride, int32_t selector);
    ZPErr SpecialOpen(const char* who, bool parentIsPushed, bool retry, const std::function<void(CInetObject*)>& prepare,
                      const std::function<ZPErr(CInetObject*)>& send);
    ZPErr AwaitUnsolicited(const char* who, const tReqData& kept, ZPErr result);
    ZPErr ObjectRequest(const char* who, int16_t objID, const std::function<ZPErr(CInetObject*)>& send);
    ZPErr WhosQuery(const char* who, int16_t objID, const char* name, int32_t kind, int16_t second);
    // followUnsolicited false hands a 1068 answer back at once instead of asking again and waiting.
    ZPErr OpenRoad(int16_t objID, const char* who, bool noCache, bool keepRecord, int16_t pushed,
                   const std::function<ZPErr(CInetObject*)>& send, bool followUnsolicited = true);

    ZPErr OpenNewItem(const char* who, const std::function<ZPErr(CInetObject*)>& send);
    ZPErr WriteData(const char* who, int kind, const void* bytes, uint64_t length, uint64_t offset);
    CICMGConnObject* fConn = nullptr;
    std::vector<int16_t> fStack;
    std::deque<InetEvent> fEvents;
};
