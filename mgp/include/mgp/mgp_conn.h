// The connection to the core server: settings and profiles, the connection object with its login
// and encryption states, request/reply dispatch with the pending-reply ring, reference-counted
// request objects and server objects with their object and form data.
//
// The connection talks to its MGP session through CMGPSessionLink only, so the session layer can be
// swapped (a real link, or a scripted peer in tests). Records are host-order message records of
// kMGPMaxBody bytes (the codec converts them to and from the wire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mgp/mgp_codec.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/ml_data.h"
#include "data/schema.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_codepage.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"

// ---- status codes -----------------------------------------------------------------------------
enum : ZPErr {
    kConnErrNoMemory = 1002,
    kConnErrBadProofText = 1003,
    kConnErrNotLoggedIn = 1010,
    kConnErrSessionExists = 1013,
    kConnErrTooLarge = 1019,
    kConnErrLost = 1027,
    kConnErrNoSession = 1072,
    kConnErrPlatform = 1073,
    kConnErrLoginFlags = 1076,
    kConnErrAlreadyOpen = 1084,
    kConnErrCipher = 1109,
    kConnErrPasswordRefused = 1111,
    kConnErrSettingsMemory = 1201,
    kConnErrProfile = 1202,
    kConnErrScript = 1203,
    kConnErrNoConnType = 1204,
    kConnErrLinkNotClosed = 1205,
    kConnErrUnmatched = 1208,
    kConnErrNoReplyClass = 1212,
    kConnErrSuspended = 1214,
};

// Cipher bits of the link.
constexpr uint32_t kMGPCipherNone = 0x80000000u;
constexpr uint32_t kMGPCipherLegacy = 0x40000000u;
constexpr uint32_t kMGPCipherCAST = 0x8000u;

// Connection states.
enum : int32_t {
    kConnClosed = 0,
    kConnLoggedIn = 1,
    kConnOpening = 2,
    kConnKeyNegotiation = 3,
    kConnAuthentication = 4,
    kConnLoginSent = 5,
    kConnReconnectWait = 8,
    kConnFailed = 10,
    kConnSuspended = 11,
};

constexpr int kMGPRecvRecord = 1104;  // receive buffer of one message record

// ---- the session as the connection sees it ------------------------------------------------------
struct tMGPStatusRec {
    int16_t progress = 0;
    char text[256] = {0};
};

// Status flag bits.
constexpr uint32_t kMGPStatConnected = 1u;
constexpr uint32_t kMGPStatMaySend = 2u;
constexpr uint32_t kMGPStatFailed = 8u;

class CMGPSessionLink {
public:
    virtual ~CMGPSessionLink() = default;
    virtual ZPErr Poll() = 0;
    // rec null: the flags alone.
    virtual ZPErr Status(uint32_t* flags, tMGPStatusRec* rec) = 0;
    virtual uint32_t ServerVersion() = 0;
    virtual ZPErr Close() = 0;
    virtual ZPErr Send(int cls, const uint8_t* record, bool replyForm) = 0;
    virtual ZPErr SendLength(int cls, const uint8_t* record, int length, bool replyForm) = 0;
    // Next message: *cls 0 and result 0 when nothing waits. record holds kMGPRecvRecord bytes.
    virtual ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) = 0;
    virtual uint32_t GetCipher() = 0;
    virtual ZPErr SetKeys(uint32_t cipher, const uint8_t* tx, int txLength, const uint8_t* rx, int rxLength) = 0;
    virtual int GetPacketSize() = 0;
    // MGPENCROVRD less 1; -1 without the key.
    virtual int GetEncryptOverride() = 0;
    // The running task sleeps until input arrives for this session, a task wake, or micros pass;
    // input already received ends it after a plain yield. Without a socket to watch: a timed sleep.
    // also: more sockets (of the caller's own) whose input ends the wait too.
    virtual void WaitInput(uint32_t micros, const int64_t* also = nullptr, int alsoCount = 0);
    // Receive has nothing to do until the session's socket has its next event (false when the
    // session cannot tell). Asking takes the socket's input event: receive after a false answer.
    virtual bool Quiet() { return false; }
    // The server ended its stream and all of it was received: nothing more can come.
    virtual bool InputEnded() { return false; }
    // While held, sends queue their frames and the window goes out in one write (MGPHoldOutput);
    // releasing writes what is queued. Sessions that cannot hold ignore it.
    virtual ZPErr HoldOutput(bool) { return 0; }
    // The server's address as text ("host:port"; an IPv6 host in brackets) into text (size bytes
    // with its NUL); 1027 with an empty text when the session has no address to tell.
    virtual ZPErr ServerAddressText(char* text, size_t size) {
        if (size) text[0] = 0;
        return 1027;
    }
};

typedef void (*MGPIdleProc)();

// Opens a session; installed by the session layer (or a test). Without one, connects fail with 1204.
typedef ZPErr (*MGPSessionOpenProc)(CMGPSessionLink** session, int32_t connType, const char* profile,
                                    const char* settings, const char* script, const char* script2,
                                    const char* fourth, MGPIdleProc linkWait);
MGPSessionOpenProc SetMGPSessionOpener(MGPSessionOpenProc proc);
// The opener over the MGP session API (null when the session layer is not built in); used when
// none is installed.
MGPSessionOpenProc DefaultMGPSessionOpener();

// Profile text lookup: KEY = value lines. Copies the value (at most max characters) as a counted
// string into out (max + 1 bytes); a missing key gives an empty string. Returns the length.
int ConnProfileString(const char* text, const char* key, uint8_t* out, int max);

// (preferred, acceptable) cipher masks of an encryption kind.
void ConnCipherMasks(int kind, uint32_t* preferred, uint32_t* acceptable);
uint32_t LowestCommonBit(uint32_t a, uint32_t b);
bool IsConnFatalError(ZPErr code);

// ---- login proofs -----------------------------------------------------------------------------
// Counted strings in, NUL-terminated hexadecimal text out.
// MD5 (user id bytes, upper-cased password); digest gets a counted string of 32 characters.
void MakeMD5Digest(const uint8_t* userID, const uint8_t* password, uint8_t* digest, uint16_t charset);
// SHA-512 (upper-cased user id, password bytes): 128 characters, NUL-terminated, into out (size >= 129).
void MakeSHA512Digest(const uint8_t* userID, const uint8_t* password, uint16_t charset, char* out, size_t size);
// HMAC-MD5 keyed with the digest's characters over the challenge text: 32 characters and a NUL.
void MakeMD5Proof(const uint8_t* digest, const char* challenge, char* proof);
void MakeSHA512Proof(const uint8_t* digest, const char* challenge, char* proof, size_t size);
// The 128-byte password block of method 7 before encryption: counted password, XOR with the first
// min(challenge length, 128) challenge bytes, random fill from max(m, password length + 1).
void BuildPasswordBlock(const uint8_t* password, const char* challenge, size_t challengeLength, uint8_t block[128],
                        bool (*random)(void*, size_t));
// RSA keys for the link negotiation: components set and read as big-endian bytes, raw operations
// without padding.
struct tRSAKey;
enum : int { kRSAPublicExponent = 0, kRSAPrivateExponent = 1, kRSAModulus = 2, kRSAPrimeP = 3, kRSAPrimeQ = 4 };
tRSAKey* NewRSAKey();
// A new key pair of the given size; null on failure.
tRSAKey* GenerateRSAKey(int bits, uint32_t publicExponent);
// 0, or -1 for an unknown selector or no memory.
int SetRSAComponent(tRSAKey* key, int selector, const uint8_t* bytes, int length);
// Writes the component and sets *capacity to its length; -1 when the capacity is too small, the
// selector unknown or the component not set.
int GetRSAComponent(const tRSAKey* key, int selector, uint8_t* buffer, uint16_t* capacity);
// length bytes (the modulus size) in, as many out; bytes written or -1 (also for input not below
// the modulus).
int RSAPublicRaw(int length, const uint8_t* in, uint8_t* out, const tRSAKey* key);
int RSAPrivateRaw(int length, const uint8_t* in, uint8_t* out, const tRSAKey* key);
void FreeRSAKey(tRSAKey* key);

// Raw RSA public operation (no padding) with big-endian exponent and modulus; false on failure.
bool RSAPublicRawBytes(const uint8_t* e, int eLength, const uint8_t* n, int nLength, const uint8_t* in, int length,
                       uint8_t* out);

// Work for the connection rounds that came from outside them (a close queued, a connection to
// dispose of, a deadline moved): the round task is woken and its next round does not count as
// quiet (see SetConnectionRoundTask).
void WakeConnectionRound();

// ---- reference-counted request objects -----------------------------------------------------------
class CMGConnObject;

class CRefCount {
public:
    CRefCount() = default;
    virtual ~CRefCount() = default;
    virtual void AddRef() { RefCount++; }
    virtual void Release() {
        if (--RefCount <= 0) delete this;
    }
    int32_t RefCount = 0;

    CRefCount(const CRefCount&) = delete;
    CRefCount& operator=(const CRefCount&) = delete;
};

class CMGSendReply : public CRefCount {
public:
    explicit CMGSendReply(CMGConnObject* conn) : fConn(conn) {}
    ~CMGSendReply() override;

    virtual void HandleReply(int cls, uint8_t* record) = 0;
    virtual ZPErr Send(int cls, uint8_t* record, int extra1 = 0, int extra2 = 0);
    virtual void RequestFail(int cls, uint8_t* record);
    virtual void ReportError(int32_t context, ZPErr code, const uint8_t* message);
    virtual CMGSendReply* GetReplyTarget() { return this; }

    // 1 when the last queued request of this object was answered or failed within ticks, else 0.
    int WaitForReply(uint32_t ticks);

    int32_t fPendingReplies = 0;
    CMGConnObject* fConn = nullptr;
    MGPIdleProc fIdleProc = nullptr;
    int16_t fRequestedObjID = 0;
};


// ---- server objects ---------------------------------------------------------------------------
constexpr int kListSections = 17;

class CMGServObject : public CMGSendReply {
public:
    explicit CMGServObject(CMGConnObject* conn);
    ~CMGServObject() override;

    void HandleReply(int cls, uint8_t* record) override;
    virtual void HandleObjData(uint8_t* record);
    virtual void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last);
    virtual ZPErr RequestMatch(int cls, uint8_t* record);
    virtual void HandleRequest(int cls, uint8_t* record) {}
    virtual int32_t SendData(const uint8_t* data, int32_t length, int32_t offset, uint16_t dataType, int16_t index,
                             bool convert);
    virtual void ObjUpdate(uint16_t dataType, int16_t index, const void* data, int32_t length, uint16_t fieldType);
    virtual void DuplicateOpenNotice() {}
    virtual void ClosingNotice(int reason) {}
    virtual void OpenedBy(int16_t objID, int32_t index) {}
    virtual void PeriodicTask() {}
    virtual void DisconnectNotice() {}
    virtual int WantsPeriodicTask() { return 0; }
    virtual int32_t ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t srcCP, uint8_t* dst,
                                     int32_t* dstLength, uint16_t dstCP);
    // Told after a row was stored in the list data, with the item stored (the row holds a copy).
    virtual void ListRowStored(MLItem* item, bool replaced) {}
    // Asked for a row whose UID equals an incoming entry's: true when the entry is taken care of.
    virtual bool RowMatchesUID(MLItem* row) { return false; }
    // True when incoming entries of data type 55 are matched against the rows instead of added.
    virtual bool KeepRowsByUID() { return false; }
    // Stores an item built from item data (into the item store at its Index).
    virtual void StoreItem(MLItem* item);
    // The list's schema, made on first use from the own item's type block.
    virtual CSchema* GetSchema();

    // The last row (from the end) whose UID is uid decides: RowMatchesUID of it; false without one.
    bool FindRowByUID(uint32_t uid);
    // Stores a built row into the list data at position by kind (UID replacement for 33 and 56,
    // own Index for 11 and for 55 in a user list).
    void PlaceListItem(MLItem* item, int32_t position, uint16_t kind);
    // The list data, made with the schema and the given row room when there is none yet.
    CMessageListData* NeedListData(int32_t rowRoom);

    ZPErr SendMsg(int cls, uint8_t* record, bool replyForm);
    // Sends exactly length body bytes (the connection's SendIndexed); 1027 without a connection.
    ZPErr SendMsgIndexed(int cls, uint8_t* record, int length, bool replyForm);
    ZPErr SendOpen(int16_t objID, int16_t index, uint16_t mode);
    ZPErr SendOpenEx(const uint8_t* record116);
    ZPErr SendOpenById(uint16_t first, uint16_t second, uint16_t third, uint16_t fourth);
    ZPErr SendReplyForward(uint16_t a, uint16_t b, uint16_t c);
    virtual ZPErr SendCreateObject(uint8_t byte0, uint16_t w26, uint16_t w28, const uint8_t* name, uint16_t w30,
                                   const uint16_t* threeWords, const uint8_t* block10, uint16_t w46, uint16_t w48,
                                   uint8_t byte1);
    ZPErr SendNameLookup(const uint8_t* record211);
    ZPErr RequestData(uint16_t startKind, uint64_t startOffset, uint16_t endKind, uint64_t endOffset);
    ZPErr RequestAllData();
    ZPErr CloseWithNotice();
    void ResetObject();
    void SendObjClose();
    void QueueClose();
    void CloseAfter(int32_t seconds, int32_t priority);
    void CancelClose();
    int32_t GetCloseDeadline();
    int32_t IsCloseDue();
    void ResetListSections();
    void DetachConn();
    bool ConnValid() const;

    // Field-record reader.
    void StartFieldBlock(int32_t index, const uint8_t* data, int32_t length, bool last);
    int NextFieldRecord(int* done);
    void DecodeFieldRecord(uint8_t* body, int32_t fieldID, int32_t index, uint32_t recLen, int last);
    int64_t SizeLimit() const;

    int16_t ObjID = -1;
    uint16_t fObjType = 65535;
    uint32_t fObjFlags = 0;
    bool fRemoveOnServerClose = true;
    CMGServObject* fChild = nullptr;
    CMGServObject* fParent = nullptr;
    CMGServObject* fNext = nullptr;
    CMGServObject* fPrev = nullptr;
    MLItem fOwnItem;
    uint8_t fObjHeader[40] = {0};
    CRecordDataStore* fItemStore = nullptr;  // owned; made by subclasses
    CMessageListData* fListData = nullptr;
    CSchema* fSchema = nullptr;
    MLItem* fPendingItem = nullptr;  // item data arriving in several blocks
    void* fOwnedBlock = nullptr;     // a ZPNewPtr block the object frees when it goes
    uint32_t fCloseOption = 0;
    bool fNameConversion = true;
    uint16_t fObjCodePage = 0;
    uint16_t fInternalCodePage = kCPUTF8;
    int32_t fSections[kListSections] = {0};
    // A container whose listing keeps its entries in the item store too may leave the rows of its
    // items (data type 5) out of its list data: they are counted in their section, not stored.
    bool fOmitItemRows = false;
    int32_t fOmitted[kListSections] = {0};
    int32_t fClosePriority = 0;
    int32_t fCloseDeadline = 0;
    uint16_t fSavedObjID = 65535;

    // Field-record reader state.
    struct FieldReader {
        const uint8_t* in = nullptr;
        int32_t inCount = 0;
        uint8_t header[12] = {0};
        int32_t defaultIndex = 0;
        uint32_t gathered = 0;  // header and body bytes of the current record
        std::vector<uint8_t> buffer;
        ZPErr error = 0;
        bool lastBlock = false;
        int16_t recID = 0;
        uint32_t recLen = 0;
        int32_t fieldID = 0;
        int32_t index = 0;
        uint32_t headerSize = 4;
        bool sized = false;  // the buffer has room for the current body
    } fReader;

private:
    bool fPendingShort = false;  // a block of the pending item could not be kept
    int CopyRec();
    void AddListRows(uint8_t* record, uint16_t dataType);
    void AddNamedRow(uint8_t* record, uint16_t dataType);
    void AddObjectHeader(uint8_t* record);
    void HandleItemData(uint8_t* record, int32_t payload);
    void TakeNameEntry(uint8_t* reply, bool resetSections);
    int32_t ListEnd() const;
    // The rows the list data holds before the end of the listing (ListEnd less the rows left out).
    int32_t ListEndRow() const;
};

// ---- the connection -------------------------------------------------------------------------------
struct tPendingEntry {
    CMGSendReply* object = nullptr;
    int16_t count = 0;
    int32_t classes[3] = {0, 0, 0};
};

struct tConOpts {
    int32_t connType = 0;
    std::string profile;   // ConnConfig
    std::string settings;  // pDocCfg
    std::string script, script2, fourth;
    int16_t reconnectAttempts = 0;
    int16_t reconnectDelay = 0;
    uint8_t userID[64] = {0};
    uint8_t password[28] = {0};
    int16_t loginOption = 0;
    uint8_t credentialDigest[129] = {0};
    uint8_t loginAddress[64] = {0};
    std::string token;
    bool hasToken = false;
    uint32_t secondaryID = 0;
    uint8_t secondaryDigest[132] = {0};
    std::string extra[4];  // fields 1013-1016
    bool hasExtra[4] = {false, false, false, false};
    ZPErr lastError = 0;
};

class CMGConnObject {
public:
    CMGConnObject();
    virtual ~CMGConnObject();

    // Hooks and operations in the order of the table.
    virtual void Disconnect(bool noWait);
    virtual bool IsLoggedIn();
    virtual ZPErr Poll(uint32_t flags);
    virtual ZPErr Send(int cls, uint8_t* record, bool replyForm);
    virtual ZPErr SendIndexed(int cls, uint8_t* record, int length, bool replyForm);
    virtual void SendRequest(CMGSendReply* object, uint8_t* record, int cls, int extra1, int extra2);
    virtual void SendRequestFirst(CMGSendReply* object, int cls, int extra1, int extra2);
    virtual void HandleUnsolicitedOpen(uint8_t* record);
    virtual void HandleUnsolicitedOpenEx(uint8_t* record);
    virtual void HandleUnsolicitedDownload(uint8_t* record);
    virtual ZPErr SetClientInfo(int16_t kind, int16_t charset, uint16_t flags, MGPIdleProc idle, MGPIdleProc linkWait);
    virtual void ReportError(int32_t context, ZPErr code, const uint8_t* message);
    virtual void HandleConnectError(ZPErr code) {}
    virtual ZPErr MGPReply(int cls, uint8_t* record);
    virtual void HandleServerRequest(int cls, uint8_t* record) {}
    // Default: a reply that carries a refusal code is refused, never taken as a login.
    virtual int32_t HandleLogin(uint8_t* record) { return *reinterpret_cast<int16_t*>(record); }
    virtual int32_t HandleResume(int32_t code) { return code; }
    virtual void HandleLogoff(uint8_t* record) {}
    virtual void HandleWarnLogoff(uint8_t* record) {}
    virtual void HandleDisconnected() {}
    virtual void HandleChangeNotice(uint8_t* record) {}
    virtual void HandleUnsolicitedObject(uint8_t* record) {}
    virtual void HandleObjData(uint8_t* record) {}
    virtual bool AcceptServerKey(const uint8_t* expected, const uint8_t* computed) { return true; }
    virtual void ReportProgress(int32_t state, int32_t code, int32_t attempts, int32_t seconds, const char* text) {}
    virtual void HandleCloseNotice(int16_t objID, ZPErr code) {}
    virtual void AddServObject(CMGServObject* object);
    virtual bool RemoveServObject(CMGServObject* object);
    virtual void HandleWrappingObjIDs() { fDisposeRequested = true; }
    virtual void HandleUnmatchedReply(int cls) {}
    virtual ZPErr SendVia(CMGPSessionLink* session, int cls, uint8_t* record, bool replyForm);
    virtual ZPErr SendIndexedVia(CMGPSessionLink* session, int cls, uint8_t* record, int length, bool replyForm);
    // A hook nothing calls; owners may give it a meaning.
    virtual void SpareHook(void* pointer) {}
    // Milliseconds until the connection's next timed work that no input brings (a lingering
    // close's deadline, a reconnect); kNoTimedWork when none. 0: due now.
    static constexpr uint32_t kNoTimedWork = UINT32_MAX;
    virtual uint32_t MillisUntilDue();

    ZPErr Connect();
    ZPErr ConnectEx(int32_t authMethod, const char* text1001, const char* text1002, const char* text1009);
    // A connection made ahead of its login (fHoldChallenge set before Connect) goes through the
    // handshake and the key negotiation and then keeps the server's login challenge unanswered
    // (fChallengeHeld) until this call, made once the user id and password are in ConOpts (and
    // the client information set): it answers the challenge and sends the login, as a connect
    // without the hold would have. A call before the challenge came only lifts the hold, so that
    // the login follows it as usual. 1027 when the connection has failed or its challenge object
    // is gone.
    ZPErr AnswerHeldChallenge();
    bool fHoldChallenge = false;
    bool fChallengeHeld = false;
    ZPErr LoadSettingsText(const char* settings, const char* profile, int32_t connType);
    ZPErr LoadSettings(class CResFile* document, const char* documentFolder, const char* profile, int32_t connType);
    ZPErr LoadProfile(const uint8_t* name, const char* settingsFolder);
    uint32_t GetServerVersion();
    // The core server's address ("host:port", at most 1023 characters) while the connection has a
    // link: 0 and the text, else 1027 and an empty text.
    ZPErr GetServerAddressText(std::string* text);
    // The code page of names on this connection (the server's, from the login reply; 10000 before).
    uint16_t ServerCodePage() const;
    void NoteObjID(int32_t id);
    ZPErr MGPReceive();
    // The first refusal of a field update (class 9) that came since the last take: an update waits
    // for no answer of its own, so the refusal is kept here for the round trip that confirms what
    // was sent, whichever task read it; 0 when none came.
    ZPErr TakeUpdateRefusal() {
        ZPErr code = fUpdateRefusal;
        fUpdateRefusal = 0;
        return code;
    }
    // Field updates sent so far, and how many of them a round trip has confirmed (stored or
    // refused): a session that lets the connection go with updates unconfirmed takes their
    // answers first, so that a refusal is not left for the next session of the connection.
    uint64_t UpdatesSent() const { return fUpdatesSent; }
    void NoteUpdatesConfirmed(uint64_t sent) {
        if (sent > fUpdatesConfirmed) fUpdatesConfirmed = sent;
    }
    bool UpdatesUnconfirmed() const { return fUpdatesSent != fUpdatesConfirmed; }
    // Waits for input on the connection (CMGPSessionLink::WaitInput); a timed sleep without a session.
    void WaitInput(uint32_t micros, const int64_t* also = nullptr, int alsoCount = 0);
    // One step of a disconnect's wait for the server: a bounded wait for the link's input in a
    // task, the idle procedure elsewhere.
    void AwaitLinkProgress();
    ZPErr WaitForMGPBuffer();
    void CancelPendingReplies(CMGSendReply* object);
    tPendingEntry* LastPendingEntry();
    void FailPendingReplies(ZPErr code);
    ZPErr CloseWithNotice(CMGServObject* object);
    CMGServObject* FindServObject(int32_t id);
    bool HasServObject(CMGServObject* object);
    // Calls proc (object, data) for each registered object, the successor taken before each call;
    // stops after a call that answers 1. Returns the number of calls.
    int32_t ForEachServObject(int (*proc)(CMGServObject* object, void* data), void* data);
    // Moves a registered object to the front of the registry; null when it is not registered.
    CMGServObject* MoveServObjectToFront(CMGServObject* object);
    // The object's HandleObjData with the record; -1 without an object.
    int32_t DeliverObjData(CMGServObject* object, uint8_t* record);
    // Data an owner hangs on the connection, freed with ZPDisposePtr unless its dispose callback
    // takes it (and clears the pointer). SetClientData disposes the data held before and takes the
    // caller's pointer over (clearing the caller's variable).
    typedef void (*ClientDataDisposer)(void** data, CMGConnObject* conn);
    void SetClientData(void** data, ClientDataDisposer dispose);
    void* GetClientData() const { return fClientData; }
    void* TakeClientData();
    void DisposeClientData();
    void AddPendingClose() {
        fPendingCloses++;
        WakeConnectionRound();
    }
    void PendingCloseDone() { if (fPendingCloses > 0) fPendingCloses--; }
    void AddTimedClose(int32_t deadline);
    void TimedCloseDone() { if (fTimedCloses > 0) fTimedCloses--; }
    void GetCipherMasks(uint32_t* preferred, uint32_t* acceptable);
    bool IsCipherActive(int kind);
    bool IsPasswordLoginAllowed();
    void SendLogin();
    ZPErr SendLoginField(const void* data, int32_t length, uint16_t fieldID, uint16_t kind);
    ZPErr SendLoginText(std::string* text, bool* present, uint16_t fieldID, uint16_t kind);
    void SendLoginAddress(const uint8_t* address, bool force);
    ZPErr Suspend(const uint8_t* loginReply);
    ZPErr Resume(bool force);
    void DropServObjects(bool drop);

    // Fields (public: owners fill ConOpts directly, tests look at the rest).
    CMGConnObject* fNextConn = nullptr;
    CMGConnObject* fPrevConn = nullptr;
    CMGServObject* fRegistry = nullptr;
    tConOpts ConOpts;
    int32_t fRegistryCount = 0;
    int32_t fServiceCount = 0;
    int32_t fLingerLimit = 0;
    bool fDropOnDisconnect = false, fDropOnConnect = true, fDropOnDestroy = false;
    bool fDisposeRequested = false;
    bool fDisconnecting = false;
    std::vector<tPendingEntry> fRing;
    int32_t fHead = 0, fTail = 0;
    MGPIdleProc fIdleProc = nullptr;
    MGPIdleProc fLinkWaitProc = nullptr;
    int32_t fReconnectDeadline = 0;
    int32_t fLastSeconds = -1;
    int16_t fAttemptsLeft = 0;
    int16_t fLastProgress = -1;
    int16_t fClientKind = 0, fClientCharset = 0;
    uint16_t fClientFlags = 0;
    ZPErr fFailureCode = 0;
    int32_t fAwaitedCloseID = -1;
    int32_t fReceiveBlock = 0;
    bool fResuming = false, fSuspending = false;
    int32_t fLastObjID = 0;
    int32_t fMessagesPerReceive = 8;
    CMGPSessionLink* fSession = nullptr;
    int32_t fState = kConnClosed;
    uint8_t fLoginReply[110] = {0};
    int32_t fAuthMethod = 0;
    uint32_t fOfferedAuthFlags = 0;
    std::string fConnText[3];
    bool fHasConnText[3] = {false, false, false};
    int32_t fPendingCloses = 0, fTimedCloses = 0, fEarliestDeadline = 0;
    char fLastStatusText[256] = {0};
    std::string fSettingsFolder;  // folder of the settings document (profile and script files)
    std::string fDefaultFolder;   // the file layer's default place
    void* fClientData = nullptr;
    ClientDataDisposer fClientDataDisposer = nullptr;

private:
    ZPErr OpenSession();
    void PollConnect();
    bool ScheduleReconnect();
    ZPErr ClosePass();
    void SendQueuedCloses(CMGSendReply* requester);
    void IdlePass();
    void PushEntry(CMGSendReply* object, int cls, int extra1, int extra2, bool atHead);
    bool MatchPendingReply(int cls, uint8_t* record);
    void RouteServerRequest(int cls, uint8_t* record);
    ZPErr HandleLoginReply(uint8_t* record);
    ZPErr ErrorExit(uint8_t* record, const uint8_t* message);
    ZPErr CodeTest(uint8_t* record) { return *reinterpret_cast<int16_t*>(record) ? ErrorExit(record, nullptr) : 0; }
    ZPErr fUpdateRefusal = 0;
    uint64_t fUpdatesSent = 0, fUpdatesConfirmed = 0;
};

// Process-wide connection library.
ZPErr ConnLibStartup(int32_t idleInterval);
void ConnLibShutdown();
ZPErr PollConnections(uint32_t flags);
// The last round of PollConnections found nothing to do on any connection: each was logged in
// with nothing to send, close or receive, and no input came during the round. A task running the
// rounds may then sleep until the next input event that no session's task takes (see
// SetConnectionRoundTask), instead of going round again soon.
bool ConnectionsQuiet();
// The least MillisUntilDue of every connection (CMGConnObject::kNoTimedWork when none): how
// long a quiet round may sleep before a connection has timed work.
uint32_t ConnectionsNextDueMillis();
// The task that runs the rounds: it is woken by input that comes for a connection while no task
// waits on its socket (no task: none is woken).
void SetConnectionRoundTask(ZPTaskID task);
// Work of a layer above that belongs to the rounds rather than to a session's task (the client
// pool's spare connections): run at the end of every outermost PollConnections. Returns the
// previous hook; null runs none.
using ConnectionRoundHook = void (*)();
ConnectionRoundHook SetConnectionRoundHook(ConnectionRoundHook hook);
void DestroyConnections();
void DestroyConnObject(CMGConnObject* conn, CMGConnObject** variable);
bool IsValidConnObject(const void* pointer);
CMGConnObject* FindFailedConnection();

// The connection's own objects of the login.
class CEncryptionServObject : public CMGServObject {
public:
    explicit CEncryptionServObject(CMGConnObject* conn);
    ~CEncryptionServObject() override;
    void HandleReply(int cls, uint8_t* record) override;
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override;
    bool EncryptWithServerKey(uint8_t* out, const uint8_t* in, int length);
    uint32_t PickCipher(uint32_t offer);

    CMGPSessionLink* fSession = nullptr;
    uint32_t fChosenCipher = 0;
    int32_t fExponentLength = 0;
    uint8_t fExponent[128] = {0};
    int32_t fModulusLength = 0;
    uint8_t fModulus[128] = {0};
    int32_t fKeyLength = 0;
    uint8_t fKeyMaterial[128] = {0};
    uint8_t fClientRandom[128] = {0};
    bool fSecretSent = false;
    bool fHaveChoice = false;

private:
    void AnswerServer();
};

class CAuthServObject : public CMGServObject {
public:
    CAuthServObject(CMGConnObject* conn, int32_t authMethod, uint16_t credentialCharset, uint32_t serverVersion);
    ~CAuthServObject() override;
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override;
    // Answers the challenge and sends the login in one write; a failure ends the connection.
    ZPErr AnswerChallenge();

    char fChallenge[256] = {0};
    int32_t fAuthMethod = 0;
    uint32_t fAnswerFlags = 0;
    uint32_t fOfferedFlags = 0;
    uint16_t fCredentialCharset = 0;
    uint32_t fServerVersion = 0;

private:
    ZPErr Answer();
};

// Frees the item's field data and re-initialises it (as MLItem::Clear).
void DisposeMLItem(MLItem* item);

// Random bytes for the login (RAND_bytes); tests may replace it to pin the fill.
typedef bool (*MGPRandomProc)(void* buffer, size_t length);
MGPRandomProc SetMGPRandomProc(MGPRandomProc proc);
