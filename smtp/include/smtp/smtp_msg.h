// One outbound delivery: the message object on the queue client's connection (its open reply,
// its object data kept in a packet queue of pool blocks), the recipients of the current batch,
// the delivery bookkeeping block kept with the message on the core server, and the reading of the
// object data into the MAIL FROM address, the batch of one mailer and domain, the size estimate
// and the feed to the MIME encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/ml_item.h"
#include "mgp/mgp_conn.h"
#include "smtp/smtp_cln.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

class CCmdStrm;

// Where a packet queue's walk resumes for the attachment record of that kind (7, or 44 when the
// queue holds no record of kind 7) and index: that record's position, the last packet (the end of
// the data) for the index just past the last record, else the queue's end.
size_t RefillPosition(const std::deque<uint8_t*>& q, int16_t kind, int16_t index);
// Collects the list record of an attachment, which may come in several blocks: the first block
// sets the item up (its name copied to field 9), the others are appended while *filling is set.
// True once the last block is in.
bool CollectListRecord(MLItem* item, int32_t* filling, const uint8_t* packet, uint16_t codePage);
class CDBMCStm;
class CInetMsg;
class CSMTPAtt;
class CSMTPBnc;
class CSMTPRlyAtt;
class CTCPConn;
struct tSMIMEContext;

constexpr int kPacketSize = 1056;

// ---- recipients of a batch ------------------------------------------------------------------------
enum : int32_t {
    kRecipToDeliver = 0,
    kRecipToDeliverFailedBefore = 1,
    kRecipAccepted = 2,
    kRecipAcceptedFailedBefore = 3,
    kRecipDelayed = 4,
    kRecipFailed = 5,
};

struct tRecipientRecord {
    int32_t deliverystate = 0;
    int16_t kind = 0;    // the data type the entry came in (4, 5 or 14)
    int16_t index = 0;
    uint32_t crc = 0;    // bookkeeping CRC of the entry's name
    int32_t error = 0;   // why it was refused (an S/MIME error), else 0
    bool hasAddress = false;
    std::string address;
};

// A name entry of a sender, recipient or forward record.
struct tNameEntry {
    uint16_t flags = 0;      // low byte: address kind; 0x2000 a, 0x4000 r, 0x8000 e
    uint32_t value = 0;      // passed on to name resolution
    uint8_t name[201] = {0}; // length-prefixed
};
constexpr uint16_t kNameAutoBit = 0x2000, kNameDeliverBit = 0x4000, kNameSiteBit = 0x8000;

// The bookkeeping CRC of a length-prefixed name: CRC-16 over the length byte and the characters,
// from 0 (version-1 blocks) or 0xFFFF.
uint16_t BookkeepingCRC(const uint8_t* countedName, bool version1);

class CSMTPRecipientList {
  public:
    // False when no memory was left (nothing is added).
    bool AddRecipientRecord(int32_t deliverystate, int16_t kind, int16_t index, const char* address,
                            const uint8_t* countedName, bool version1, int32_t error);
    void DisposeRecipientRecords();
    tRecipientRecord* FirstRecipientRecord();
    tRecipientRecord* NextRecipientRecord();
    size_t Count() const { return fRecords.size(); }
    tRecipientRecord& operator[](size_t i) { return fRecords[i]; }
    tRecipientRecord* curRecipient = nullptr;

  private:
    std::deque<tRecipientRecord> fRecords;
    size_t fCursor = 0;
};

// A list of recipient CRCs (the low 16 bits compare).
class CRecipList {
  public:
    bool AddCRC(uint32_t crc);
    bool HasCRC(uint32_t crc) const;
    size_t Count() const { return fItems.size(); }
    void Clear() { fItems.clear(); }

  private:
    std::vector<uint32_t> fItems;  // crc + 0x10000
};

// ---- the delivery bookkeeping block ----------------------------------------------------------------
// Big-endian: {version, section count}, then sections {kind, length, entry count, entries of
// {crc 16, counter 16}}; a section's successor starts 8 + length bytes after it.
enum : uint32_t { kISDFailed = 1, kISDResume = 2, kISDDelivered = 4 };

class tISDBlock {
  public:
    std::vector<uint8_t> bytes;

    bool IsISDEmpty() const { return bytes.size() <= 7; }
    uint32_t GetISDVersion() const;
    bool HasResumeSection() const;
    // Records the CRC in the section of that kind (made when missing); false when it could not.
    bool AddRecipient(uint16_t crc, uint32_t kind);
    bool AddFailedRecipient(uint16_t crc) { return AddRecipient(crc, kISDFailed); }
    bool AddDeliveredRecipient(uint16_t crc) { return AddRecipient(crc, kISDDelivered); }
    // 1: retry the recipient later; 0: fail it now (its retries are used up).
    int UpdateRecipientCount(uint16_t crc, int32_t retryLimit);
    bool DeleteFailedRecipient(uint16_t crc) { return DeleteRecipient(crc, kISDFailed); }
    bool DeleteDeliveredRecipient(uint16_t crc) { return DeleteRecipient(crc, kISDDelivered); }
    // The counter of the CRC's entry in the section of that kind; -1 when there is none.
    int32_t Counter(uint16_t crc, uint32_t kind) const;
    // The byte offset of the section of that kind; 0 when there is none (or the block is unusable).
    size_t FindSection(uint32_t kind) const;
    // True when the block's sections walk within it and no count runs past its section.
    bool Walks() const;
    void Dump(const char* title, uint64_t task) const;

  private:
    bool DeleteRecipient(uint16_t crc, uint32_t kind);
    bool Usable() const;
    size_t FindEntry(size_t section, uint16_t crc) const;
};

// ---- the global signature's files ---------------------------------------------------------------
// The files of the "Global Signature" configuration document, added to every outgoing message at
// the end of its data. The configuration lives above this library and installs its look-ups; with
// none installed a message gets no such files.
struct tSMTPSignatureFile {
    char name[64] = {0};
    uint64_t dataForkSize = 0;
    uint64_t resForkSize = 0;
};
// The number of files; *embedded gets how many of the first ones are the pictures its text shows.
typedef int (*SMTPSignatureFileCount)(int* embedded);
// The file at that position; false when there is none.
typedef bool (*SMTPSignatureFileInfo)(int position, tSMTPSignatureFile* out);
void SetSMTPSignatureFiles(SMTPSignatureFileCount count, SMTPSignatureFileInfo info);
// The number of files the installed look-up names now (0 without one).
int CountSMTPSignatureFiles();
// The fat record (object data of kind 44, one last block) that announces a signature file:
// out gets kPacketSize bytes.
void MakeSignatureFileRecord(int16_t objID, int16_t index, bool embedded, const tSMTPSignatureFile& file,
                             uint8_t* out);

// ---- the message object ------------------------------------------------------------------------
enum : int32_t {
    csmCollatingRecipients = 1,
    csmResolvingDomain = 2,
    csmOpeningConnection = 3,
    csmCountingAttachments = 4,
    csmConversing = 6,
    csmDelayingRecipients = 95,
    csmFailingRecipients = 96,
    csmRescanning = 97,
    csmNextExchanger = 98,
    csmCleaningUp = 99,
};

// Remote capabilities from the EHLO response.
enum : uint32_t {
    kCapETRN = 0x1, kCapPipelining = 0x2, kCap8BitMIME = 0x4, kCapSize = 0x8, kCapChunking = 0x10,
    kCapCheckpoint = 0x20, kCapDSN = 0x40, kCapEnhanced = 0x80, kCapAuthPlain = 0x100, kCapAuthLogin = 0x200,
    kCapAuthCRAM = 0x400, kCapStartTLS = 0x800, kCapXMGP = 0x10000, kCapOneX = 0x10000000,
};

class CSMTPMsg : public CMGServObject {
  public:
    CSMTPMsg(CMGConnObject* conn, SMTPEncoderFactory factory, uint64_t task);
    ~CSMTPMsg() override;

    void HandleReply(int cls, uint8_t* record) override { CMGServObject::HandleReply(cls, record); }
    void RequestFail(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleObjData(uint8_t* record) override;
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override;
    ZPErr RequestMatch(int cls, uint8_t* record) override;
    int32_t ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t srcCP, uint8_t* dst, int32_t* dstLength,
                             uint16_t dstCP) override;

    // Opens the queued message for delivery (class 63, options 0x84); the reply comes through
    // RequestMatch or RequestFail.
    ZPErr OpenQueued();
    // Ends the delivery task's wait: the open's answer or the message's end of data came.
    void WakeDelivery() const;
    void ProcessObjData(uint8_t* packet);
    // Processes the queued packets from the cursor on until the state leaves `whileState` or the
    // queue ends; the number processed.
    size_t ProcessQueue(int32_t whileState);
    // Processes the packet at the cursor (the next after pCurPacket); false when none is left.
    bool ProcessNextPacket();
    void RefillQueue(int16_t kind, int16_t index, int32_t a, int32_t b);
    ZPErr SendPacket(int cls, const uint8_t* packet, int16_t index);
    void ParseEhloKeyword(const char* keyword);
    uint16_t GetServerCharset() const;
    void StopRetrieval();
    // Ends the running download (its forks closed in the encoder) and hands it to the connection
    // for closing.
    void CloseDownloads();
    // Writes the bookkeeping block back to the message on the core server.
    ZPErr SendISD();
    // The bookkeeping rule: should the entry be delivered in this pass?
    bool NeedsDelivery(const tNameEntry& entry, bool* failedBefore) const;
    size_t QueuedPackets() const { return packetQ.size(); }
    // The queued packet at that position (arrival order), or null.
    const uint8_t* QueuedPacket(size_t i) const { return i < packetQ.size() ? packetQ[i] : nullptr; }
    // Clean-up before the object data is collated again for the next batch: the batch's records go,
    // the seen recipients stay.
    void StartNextBatch();
    // Calendar cancellations: the attendees of the message's calendar data that are not its
    // recipients get the message as a cancellation (queued as its recipients, the subject
    // "Canceled: ..." and no body or attachments); the number queued. Then the attendees that took
    // it leave the calendar data, which is stored back on the message (field 1160).
    int32_t CollectCancellations();
    int32_t RemoveCancelledAttendees();
    void UpdateCalFormData();

    // Fields (public: the delivery driver and the tests read them).
    SMTPEncoderFactory msgFactory = nullptr;
    CCmdStrm* pCmdStrm = nullptr;
    uint64_t taskID = 0;
    int32_t eofQueued = 0;
    int32_t acceptCalFormData = 1;
    int32_t packetError = 0;
    uint8_t* pCurPacket = nullptr;
    tQueuedSMTPMsg entry;
    int32_t requestDone = 0;
    int32_t requestResult = 0;
    uint16_t senderExtra = 0;
    uint16_t openFlags = 0;
    int16_t msgObjID = -1;
    tISDBlock dIntServData;
    std::vector<uint8_t> calFormData;
    uint64_t origMsgDataSize = 0;
    uint16_t senderFlags = 0;
    int32_t senderRefused = 0;
    int32_t refusedCount = 0;
    int32_t state = csmCollatingRecipients;
    int32_t subState = 0;
    int32_t batchMailerType = -1;
    char batchDomain[256] = {0};
    int32_t openReplyKind = 0;
    uint8_t openReply[kPacketSize] = {0};
    int32_t hasResumeSection = 0;
    uint32_t remoteCaps = 0;
    uint32_t remoteMaxSize = 0;
    uint16_t recipRecordCount = 0;
    uint16_t recipCountQueued = 0;
    uint16_t openRecipCount = 0;
    int64_t msgDataSize = 0;
    uint64_t estimatedSize = 0;
    uint16_t formID = 0;
    tSMIMEContext* pSMIME = nullptr;
    int32_t smimeAction = 0;
    int32_t smimeError = 0;
    int32_t isdVersion = 2;
    char smimePassword[81] = {0};
    int32_t deliverUnlisted = 1;
    int32_t collectingRecips = 0;
    int32_t needRequeue = 0;
    // The end of the current batch's data has gone to its exchanger: the batch is the
    // exchanger's to take or refuse, and a stop waits for its answer.
    int32_t dataEndSent = 0;
    int32_t xmgpMode = 0;
    // An attachment that is not a file (a message, a form, a document): another server of the
    // product gets such a message as text, not in frames.
    int32_t nonFileAttachments = 0;
    uint16_t recipSeq = 0;
    CSMTPRecipientList recipients;
    CSMTPRecipientList infoRecipients;
    CRecipList seenCRCs;
    CRecipList addressCRCs;
    int32_t cancelCount = 0;
    int32_t cancelsComputed = 0;
    int32_t calDataStored = 0;
    int32_t deferredCount = 0;
    int32_t forwardSeen = 0;
    std::vector<uint8_t> seenBitmap;
    char senderAddress[256] = {0};
    char senderName[129] = {0};
    char senderSite[65] = {0};
    char certAddress[256] = {0};
    uint16_t attCount = 0;
    uint16_t attRecordKind = 7;
    uint16_t attObjType = 0;
    int32_t attPending = 0;
    int32_t attPassStarted = 0;  // the encoder's pass over its files has begun
    int32_t itemFilling = 0;
    int32_t resumePending = 1;
    MLItem msgItem;
    CInetMsg* pRFCMsg = nullptr;
    int32_t closing = 0;
    std::string statusText;
    // Why the message or a recipient was refused here (an address that cannot go on the
    // envelope, an S/MIME failure); the failure report takes it.
    std::vector<std::string> reports;
    // Bounce lines the failure report will carry (address line, reason).
    std::vector<std::pair<std::string, std::string>> bounceTexts;
    // Bookkeeping CRCs that two different names of this message share, and the names accepted
    // so far (a duplicate is the same name, never only the same CRC).
    std::set<uint16_t> collidingCRCs;
    std::unordered_set<std::string> seenNames;

    // The delivery run (the connection to the mail exchanger and the conversation on it).
    CTCPConn* pTCPConn = nullptr;
    CDBMCStm* pDocBuf = nullptr;
    CSMTPBnc* pBounce = nullptr;
    // The running download of an attachment or of relayed text.
    CSMTPAtt* pAtt = nullptr;
    CSMTPRlyAtt* pRlyAtt = nullptr;
    int32_t dnsRecord = -1;
    ZPIPAddr exchangerAddr{};
    std::string exchangerName;
    bool haveExchangerName = false;
    char lastCommand[1024] = {0};
    int32_t remoteIsSameProduct = 0;
    size_t curRecipIndex = 0;
    size_t curInfoIndex = 0;
    bool offeringInfo = false;
    int32_t runStatus = 0;
    bool tlsActive = false, tlsRequired = false, tlsRefused = false, tempFailureSeen = false;
    bool useStartTLS = false;
    // A TLS handshake failed on this batch: the next connection does not offer STARTTLS.
    bool tlsFailedOnce = false;
    int32_t textFormat = 0;
    int32_t lineLength = 75;
    std::string replyLines;
    // The failure report's body as the entries were added (kept until the report is written).
    std::string bounceBody;
    bool bounceHeaderDone = false;

  private:
    bool QueuePacket(const uint8_t* packet);
    void AddGlobalSignatures(const uint8_t* eof);
    void Collate(uint8_t* packet);
    void TakeSender(uint8_t* packet);
    void TakeRecipients(uint8_t* packet);
    // One entry of a recipient record (the i-th): false when no more entries may be taken.
    bool TakeRecipient(const tNameEntry& e, uint16_t i, int16_t kind, int16_t pIndex);
    // False when the address cannot be delivered to (then *address is what the failed entry
    // records); else its mailer kind, domain and local part.
    bool UsableRecipient(const std::string& name, bool siteBit, std::string* address, int* remote, char* domain,
                         size_t domainSize, char* local, size_t localSize);
    // True when the address goes with this batch (the first sets its mailer and domain); an
    // address for another exchanger is deferred to a later pass.
    bool JoinsBatch(int32_t mailer, const char* domain, const std::string& address);
    // The recipient's certificate for an encrypted message: false when it has none usable (the
    // recipient fails with a report).
    bool TakeSMIMERecipient(const std::string& name, bool siteBit, const std::string& address, const tNameEntry& e,
                            int16_t kind, int16_t pIndex);
    void TakeForward(uint8_t* packet);
    void TakeISD(uint8_t* packet);
    void EndOfRecipients(uint8_t* packet);
    void CountAttachment(uint8_t* packet);
    void NoteAttachmentType(int objType);
    void FeedPacket(uint8_t* packet);
    // Sub-state 20: the record of the relay copy's text attachment starts its download.
    void RelayedTextRecord(uint8_t* packet);
    void EncoderError(ZPErr rc);
    // The message announced in frames at its own record (open, ids, the record itself).
    ZPErr AnnounceInFrames(uint8_t* packet);
    // After a frame was sent: a failure ends the batch as an encoder failure does; the end of the
    // data waits for the reply.
    void FrameSent(ZPErr rc, int16_t type);
    // The list record of an attachment into msgItem: true once its last block is in.
    bool CollectItem(const uint8_t* packet);
    bool MakeEnvelopeAddress(const char* address, char* out, size_t size);
    bool RecipientIsSender(const char* address) const;
    bool MarkSeen(uint16_t seq);
    bool IsSeen(uint16_t seq) const;
    void NoteCollisions();
    bool ReadEntry(const uint8_t*& pos, const uint8_t* end, tNameEntry* out);

    ZPSemaphore* packetSem = nullptr;
    std::deque<uint8_t*> packetQ;
    size_t cursor = 0;  // next packet ProcessQueue takes
    size_t collisionsNoted = SIZE_MAX;  // queue length the CRC collisions were computed for
};

// The size estimate of one attachment for SIZE=: TEXT files count their bytes, others as Base64
// lines of 64 characters (66 with the line end) plus the last line.
uint64_t AttachmentSizeEstimate(int16_t sizeValue, const char* fileType);
// The size announced with SIZE=: the body estimate by text format over the line length, the form's
// allowance, 20 bytes a recipient, the attachments' estimate and 200.
uint64_t MessageSizeEstimate(uint64_t dataSize, int32_t lineLength, int32_t textFormat, uint16_t formID,
                             uint32_t recipients, uint64_t attachments);
// The estimate's encoder line length, clamped to 40..502 as the encoder clamps it.
int32_t ClampEncoderLineLength(int32_t length);
