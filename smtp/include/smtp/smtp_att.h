// The download of one attachment of an outbound message while it is written to the remote SMTP
// server: the attachment is opened on the core server through the queue client's connection, its
// file header and forks arrive as object data (queued in pool blocks where the connection is
// polled, processed in the delivery task) and go to the message's MIME encoder, which writes the
// part into the SMTP data stream. A range of a fork is asked for only when the stream's send
// buffer has drained, so that at most one range is held per delivery. The files of the global
// signature come from the configuration instead of the core server.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "data/ml_item.h"
#include "mgp/mgp_conn.h"
#include "mime/line_cap.h"
#include "smtp/smtp_cln.h"
#include "zp/zp_types.h"
#include "data/object_types.h"

class CDocBuf;


class CCmdStrm;
class CIMMIME;
class CInetMsg;
class CSMTPMsg;
struct ZPSemaphore;

// Core-server codes that will not change on another attempt: a download that ends with one fails
// the recipients instead of delaying them.
bool IsPermanentRetrievalError(int32_t code);

// A file item (object types 6 and 35), as opposed to messages, forms and documents.
inline bool IsFileObjectType(int objType) { return objType == kObjTypeFile || objType == kObjTypeMGFile; }

// The bytes of a global-signature file (by its position in the "Global Signature" document);
// false when there is none. The configuration lives above this library and installs it.
typedef bool (*SMTPSignatureFileData)(int position, std::string* name, std::string* dataFork, std::string* resFork);
void SetSMTPSignatureFileData(SMTPSignatureFileData data);

// Told at every look a download takes at the stream before a range of the core server's data:
// the bytes the send buffer held then and whether the range was asked for. Null (the default)
// for none; a diagnostic or a test installs one.
typedef void (*SMTPRangeObserver)(size_t sendBytesHeld, bool asked);
void SetSMTPRangeObserver(SMTPRangeObserver observer);

// What the attachment and relayed-text downloads share: the open query and the replies to it and
// to the range requests, a refusal's code kept for the owner, the packet queue in pool blocks and
// the wait for the send buffer before a range is asked for.
class CSMTPDownload : public CMGServObject {
  public:
    ~CSMTPDownload() override;

    void RequestFail(int cls, uint8_t* record) final;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) final;
    ZPErr RequestMatch(int cls, uint8_t* record) final;

    void Stop() { stop = 1; }
    // The stream went away (the connection changed): nothing more is written to it.
    void DropStream() { pCmdStrm = nullptr; }
    // Range requests sent so far (each one only once the stream's send buffer had drained).
    uint32_t rangesAsked = 0;
    // The wakes sent to the delivery task so far (an answer or data of the core server came). A
    // wake that finds the task busy rather than asleep is not kept for its next sleep: the task
    // takes the count before a step and sleeps after it only while the count is unchanged.
    uint32_t Wakes() const { return wakes.load(std::memory_order_acquire); }
    // One step of the download, in every pass of the delivery loop: 1 while it goes on or waits,
    // 0 on a fatal condition (the delivery ends).
    virtual int DoRetrieval() = 0;

    int32_t error = 0;
    int32_t fatal = 0;
    int32_t retrState = 0;

  protected:
    // who: the class name of the log lines; level: the level of their reply lines.
    CSMTPDownload(const char* who, int level, uint64_t task, int32_t* pending, CCmdStrm* stream, CMGConnObject* conn);
    // The open query (class 68) of the attachment at index of the message msgObjID.
    void SendOpenQuery(int16_t msgObjID, int16_t index);
    // The open reply was taken over (object id and type): what the subclass keeps of it.
    virtual void Opened(const uint8_t* record) = 0;
    virtual void ProcessObjData(uint8_t* packet) = 0;
    // The checks before a packet is queued or processed: false (with the log line) when it is to
    // be ignored. tag names the caller in the line of a stopped download.
    bool Taking(const char* tag) const;
    // A copy of the packet queued for the delivery task; false (and fatal) when it could not be.
    bool Keep(const uint8_t* packet, const char* prefix);
    // Ends the delivery task's wait for the download: an answer or data of the core server came.
    void WakeDelivery() const;
    // Runs the queued packets; false when the download cannot go on (Failed() was called or the
    // fatal flag is set).
    bool RunQueue();
    // Asks for the next range of the fork kind from offset when the stream's send buffer has
    // drained: 2 asked, 1 waiting for the buffer, 0 failed. slack: a rest of less than a range
    // and slack is asked for whole.
    int AskForRange(uint16_t kind, uint64_t offset, uint64_t remaining, uint64_t slack, int eofLevel);
    // The stream or the link failed: the owner learns 1027; 0 for DoRetrieval.
    int Failed();
    // The core server may stream a large fork after the open whole, as fast as the link takes it:
    // called with the file header (on the task that polls the connection), this stops that
    // stream when the fork is longer than one range, so that the rest comes in ranges at the
    // pace of the SMTP connection.
    void StopOpenStream(uint64_t forkLength);
    // Called with every packet before it is kept: false for a packet that answers the stop
    // instead of belonging to the open. The stop meets either the stream, which then ends short
    // with the open's end of data, or an open that was already complete (the whole fork came
    // before its end of data), which the core server answers with the object's fields and an
    // end of data of their own: those are dropped.
    bool BelongsToOpen(const uint8_t* packet);

    const char* who;
    int replyLevel;
    uint64_t taskID;
    int32_t* pInProgress;
    CCmdStrm* pCmdStrm;
    size_t sendBufSize = 0;
    int32_t stop = 0;
    int32_t closing = 0;  // finished or being destroyed
    // The stop of the open's stream: 0 not sent, 1 sent (the open's data goes on), 2 the open
    // was complete before the stop came (its answer is dropped up to its end of data), 3 done.
    int32_t stopState = 0;
    uint64_t openForkLength = 0, openForkBytes = 0;
    std::deque<uint8_t*> packetQ;
    ZPSemaphore* packetSem = nullptr;
    mutable std::atomic<uint32_t> wakes{0};
};

class CSMTPAttMsg;

class CSMTPAtt : public CSMTPDownload {
  public:
    // index: the attachment's position in the message; bit 15 set names a file of the global
    // signature (its position in the document follows from the encoder's attachment count).
    // The caller sets *pending to 1 before; the object clears it when the file is complete or
    // the download failed. owner: the delivery (its XMGP packet sender; none inside an attached
    // message).
    CSMTPAtt(uint64_t task, int16_t msgObjID, int16_t index, uint16_t attObjType, int32_t* pending, CInetMsg* encoder,
             CMGConnObject* conn, CCmdStrm* stream, const char* name, CSMTPMsg* owner);
    ~CSMTPAtt() override;

    void HandleObjData(uint8_t* record) override;
    void HandleFieldData(int32_t, int32_t, uint8_t*, int32_t, int) override {}

    int DoRetrieval() override;
    // Ends the forks still open in the encoder and lets go of the encoder and the stream.
    void FinishUpAttachments();

    int32_t virus = 0;
    // The scan's text when the virus was found in a file of an attached message (whose own
    // encoder holds it); empty when this download's encoder found it.
    std::string virusText;
    int32_t xmgpMode = 0;
    uint64_t dataForkLength = 0, resForkLength = 0;

  private:
    // XMGP: one record of the file passed on to the remote server as a frame.
    void SendFileFrame(const uint8_t* record, int16_t type);
    bool signatureDue = false;
    // A form item (a contact): its own record and its fields, written at its end of data.
    MLItem formItem;
    bool formItemStarted = false;
    // A calendar item's text (its body, or its alternate body and what follows it): the
    // DESCRIPTION of the calendar file.
    std::string itemText;
    bool altBodySeen = false;
    void TakeFormRecord(const uint8_t* packet, int16_t type);
    void WriteFormItem();
    void WriteCalendarItem(CIMMIME* encoder, int32_t form);
    void Opened(const uint8_t* record) override;
    void ProcessObjData(uint8_t* packet) override;
    void HandleForkData(int16_t kind, uint8_t* packet);
    int SetupFork(int16_t kind);
    void Complete();
    void FeedSignatureFile();
    // Hands the attached-message object, when there is one, to the connection for closing.
    void DropAttachedMessage();
    void BeginAttachedMessage();

    int16_t msgObjID, attIndex;
    uint16_t attObjType;
    CInetMsg* pEncoder;
    CSMTPMsg* pOwner;
    std::string attName;
    int16_t curFork = 13;
    uint64_t offset = 0, remaining = 0;
    bool forkDone[2] = {false, false};  // [0] data fork, [1] resource fork
    bool forkEndSeen[2] = {false, false};
    bool headerGiven = false;
    int32_t eofCount = 0;
    int32_t eofSeen = 0, waitForEOF = 0;
    // The open reply, which an attached message's own encoder reads first.
    uint8_t openReply[1056] = {0};
    CSMTPAttMsg* pAttMsg = nullptr;
    bool attMsgTried = false;
};

// The download of a relayed message's text (the relay copy's attachment, one stored line after
// another, each followed by a NUL byte), written straight into the SMTP data stream line by line
// as it was received: the text keeps the transparency dots of its first transfer.
class CSMTPRlyAtt : public CSMTPDownload {
  public:
    CSMTPRlyAtt(uint64_t task, int16_t msgObjID, int16_t index, uint16_t attObjType, int32_t* pending,
                CCmdStrm* stream, CMGConnObject* conn);
    ~CSMTPRlyAtt() override;

    void HandleObjData(uint8_t* record) override;

    int DoRetrieval() override;
    void MarkFinished() { closing = 1; }
    // The text's last line had no NUL after it: the end of the data needs a line end first.
    bool LineOpen() const { return !atLineStart; }

    uint64_t bytesSent = 0;
    uint64_t totalSize = 0;
    // When the text is signed: the encoder's signing stage, which takes the text in place of the
    // data stream (and writes it there with the signature once the body is known).
    CDocBuf* signOut = nullptr;

  private:
    // Text for the data stream, or for the signing stage when there is one.
    bool Put(const void* data, size_t length, bool lineEnd);
    void Opened(const uint8_t* record) override;
    void ProcessObjData(uint8_t* packet) override;
    // One stored line, or its start (whole false): sent, a lone "." made harmless.
    bool SendText(const uint8_t* text, size_t length, bool whole);

    uint16_t attObjType;
    uint64_t offset = 0, remaining = 0;
    bool atLineStart = true;
    bool heldDot = false;  // a line's start of one "." not yet sent
    CMailLineCap cap_;
};

// Closes a download object: handed to its connection for closing while that is logged in, else
// taken off it; the caller's reference goes.
void CloseDownloadObject(CMGServObject* o);

class CDocBuf;

// An attached message (or an item written as one) inside an outgoing message: its object data,
// passed on by the attachment download that opened it, is written by an encoder of its own as a
// nested message on the outgoing message's output, and its own files are fetched by further
// attachment downloads, so that attached messages nest to any depth. It is no server object of
// its own: the attachment download that opened the item owns the open.
class CSMTPAttMsg {
  public:
    // objID: the opened item (the parent of its own attachments' opens).
    CSMTPAttMsg(uint64_t task, int16_t objID, int16_t index, CDocBuf* output, CMGConnObject* conn, CCmdStrm* stream,
                SMTPEncoderFactory factory);
    ~CSMTPAttMsg();

    // The item's open reply, which the encoder reads first.
    void SetOpenReply(int32_t kind, const uint8_t* reply);
    // One packet of the item's object data, kept until RunAttachedMessage.
    void HandleObjData(const uint8_t* record);
    // Writes the message once its data is complete: 0 when it was written whole, -1 after an
    // encoder failure, 1027 when the link or the stream was lost, 1002 on a packet or memory
    // failure, 1999 when the scan found a virus in one of its files (at any depth; VirusText
    // tells), or an attachment's error code.
    int32_t RunAttachedMessage();
    const std::string& VirusText() const { return virusText; }
    // The queue's cursor on the attachment record of that kind and index (the end of the data
    // past the last).
    void RefillQueue(int16_t kind, int16_t index);
    void StopRetrieval();

    int32_t state = 4;      // 4 counting, 6 writing, 95 and 96 failed
    int32_t subState = 17;  // 17 writing, 18 a download to start, 19 downloading, 23 written

  private:
    bool MakeEncoder();
    uint16_t CodePage() const { return pConn ? pConn->ServerCodePage() : 10000; }
    void ProcessObjData(uint8_t* packet);
    void CountAttachment(uint8_t* packet);
    void WritePacket(uint8_t* packet);
    // Collects a list record of an attachment; true once its last block is in.
    bool CollectItem(const uint8_t* packet);
    void EndDownload();

    uint64_t taskID;
    int16_t objID, msgIndex;
    CDocBuf* pOutput;
    CMGConnObject* pConn;
    CCmdStrm* pCmdStrm;
    SMTPEncoderFactory encoderFactory;
    int32_t openReplyKind = 0;
    uint8_t openReply[1056] = {0};
    CInetMsg* pRFCMsg = nullptr;
    uint16_t attRecordKind = 7;
    uint16_t attCount = 0;
    int32_t attPending = 0;
    bool attPassStarted = false;
    CSMTPAtt* pAtt = nullptr;
    MLItem* msgItem = nullptr;
    int32_t itemFilling = 0;
    std::deque<uint8_t*> packetQ;
    size_t cursor = 0;
    bool closing = false;
    bool packetLost = false;
    std::string virusText;
};
