// The download of one attachment of an outbound message while it is written to the remote SMTP
// server: the attachment is opened on the core server through the queue client's connection, its
// file header and forks arrive as object data (queued in pool blocks where the connection is
// polled, processed in the delivery task) and go to the message's MIME encoder, which writes the
// part into the SMTP data stream. A range of a fork is asked for only when the stream's send
// buffer has drained, so that at most one range is held per delivery. The files of the global
// signature come from the configuration instead of the core server.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "mgp/mgp_conn.h"
#include "zp/zp_types.h"

class CCmdStrm;
class CInetMsg;
class CSMTPMsg;
struct ZPSemaphore;

// Core-server codes that will not change on another attempt: a download that ends with one fails
// the recipients instead of delaying them.
bool IsPermanentRetrievalError(int32_t code);

// The bytes of a global-signature file (by its position in the "Global Signature" document);
// false when there is none. The configuration lives above this library and installs it.
typedef bool (*SMTPSignatureFileData)(int position, std::string* name, std::string* dataFork, std::string* resFork);
void SetSMTPSignatureFileData(SMTPSignatureFileData data);

class CSMTPAtt : public CMGServObject {
  public:
    // index: the attachment's position in the message; bit 15 set names a file of the global
    // signature (its position in the document follows from the encoder's attachment count).
    // The caller sets *pending to 1 before; the object clears it when the file is complete or
    // the download failed. owner: the delivery (its XMGP packet sender).
    CSMTPAtt(uint64_t task, int16_t msgObjID, int16_t index, uint16_t attObjType, int32_t* pending, CInetMsg* encoder,
             CMGConnObject* conn, CCmdStrm* stream, const char* name, CSMTPMsg* owner);
    ~CSMTPAtt() override;

    void RequestFail(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleObjData(uint8_t* record) override;
    void HandleFieldData(int32_t, int32_t, uint8_t*, int32_t, int) override {}
    ZPErr RequestMatch(int cls, uint8_t* record) override;

    // One step of the download, in every pass of the delivery loop: 1 while it goes on or waits,
    // 0 on a fatal condition (the delivery ends).
    int DoRetrieval();
    // Ends the forks still open in the encoder and lets go of the encoder and the stream.
    void FinishUpAttachments();
    void Stop() { stop = 1; }
    // The stream went away (the connection changed): nothing more is written to it.
    void DropStream() { pCmdStrm = nullptr; }

    int32_t error = 0;
    int32_t virus = 0;
    int32_t fatal = 0;
    int32_t xmgpMode = 0;
    int32_t retrState = 0;  // 0 opened, 1 ready for the next range, 2 first range asked for, 3 filling
    uint64_t dataForkLength = 0, resForkLength = 0;

  private:
    void ProcessObjData(uint8_t* packet);
    void HandleForkData(int16_t kind, uint8_t* packet);
    int SetupFork(int16_t kind);
    void Complete();
    bool Queue(const uint8_t* packet);
    void FeedSignatureFile();

    uint64_t taskID;
    int16_t msgObjID, attIndex;
    uint16_t attObjType;
    int32_t* pInProgress;
    CInetMsg* pEncoder;
    CCmdStrm* pCmdStrm;
    CSMTPMsg* pOwner;
    std::string attName;
    size_t sendBufSize = 0;
    int16_t curFork = 13;
    uint64_t offset = 0, remaining = 0;
    bool forkDone[2] = {false, false};  // [0] data fork, [1] resource fork
    bool forkEndSeen[2] = {false, false};
    bool headerGiven = false;
    int32_t eofCount = 0;
    int32_t stop = 0;
    int32_t stopping = 0;
    std::deque<uint8_t*> packetQ;
    ZPSemaphore* packetSem = nullptr;
};

// The download of a relayed message's text (the relay copy's attachment, one stored line after
// another, each followed by a NUL byte), written straight into the SMTP data stream line by line.
class CSMTPRlyAtt : public CMGServObject {
  public:
    CSMTPRlyAtt(uint64_t task, int16_t msgObjID, int16_t index, uint16_t attObjType, int32_t* pending,
                CCmdStrm* stream, CMGConnObject* conn);
    ~CSMTPRlyAtt() override;

    void RequestFail(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleObjData(uint8_t* record) override;
    ZPErr RequestMatch(int cls, uint8_t* record) override;

    int DoRetrieval();
    void MarkFinished() { closing = 1; }
    void Stop() { stop = 1; }
    void DropStream() { pCmdStrm = nullptr; }

    int32_t error = 0;
    int32_t fatal = 0;
    int32_t retrState = 0;
    uint64_t bytesSent = 0;
    uint64_t totalSize = 0;

  private:
    void ProcessObjData(uint8_t* packet);

    uint64_t taskID;
    uint16_t attObjType;
    int32_t* pInProgress;
    CCmdStrm* pCmdStrm;
    size_t sendBufSize = 0;
    uint64_t chunkSize = 33792;
    uint64_t offset = 0, remaining = 0;
    bool atLineStart = true;
    int32_t stop = 0;
    int32_t closing = 0;
    std::deque<uint8_t*> packetQ;
    ZPSemaphore* packetSem = nullptr;
};
