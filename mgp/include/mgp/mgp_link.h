// The sliding-window link (CDLink), the base of every MGP link: its frames, windows, checks and
// cipher keys, and the virtual operations through which a subclass carries frames. A link that
// lives in another folder (the IMAP4 message link) derives from it; everything else outside mgp/
// uses the flat API of mgp_api.h. The concrete links, the sessions and the session owner are
// mgp/'s own (src/session/sessions.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mgp/mgp_codec.h"
#include "mgp/mgp_frame.h"
#include "mgp/mgp_net.h"
#include "mgp/mgp_profile.h"
#include "zp/zp_clock.h"

typedef ZPErr (*MGPWaitFn)(void* arg);
constexpr ZPErr kMGPWaitContinue = 0x8000;

enum : ZPErr {
    kMGPErrLinkAgain = 1105,   // transport write cannot be done now; retried on the next Idle
    kMGPErrNoResponse = 1004,
    kMGPErrCarrier = 1061,
};

struct tTxSlot {
    int32_t state;  // 0 free, 1 queued, 2 sent, 3 to be resent
    uint32_t lastSent;
    uint32_t firstSent;
    int32_t resends;
    int32_t frameLength;
    int16_t* writeDone;
    uint8_t frame[kMGPMaxFrame];
};
struct tRxSlot {
    int32_t state;  // 0 empty, 4 received, 6 delivered, 7 bad check, 3 NACK sent
    int32_t reackSeq;
    int32_t reack;
    int32_t length;
    uint8_t* buffer;
};
struct tRing {
    int32_t count = 0;
    int32_t mask = 0;
    int32_t modulus = 0;
    int32_t next = 0;  // TX: next sequence number to assign; RX: next to deliver (expected)
    int32_t dead = 0;
};

// Offsets of the 295-byte link information record.
constexpr int kMGPLinkInfoSize = 295;

class CDLink : public CDRoot {
  public:
    CDLink();
    ~CDLink() override;

    virtual ZPErr Open(MGPWaitFn waitFn, const tMGPProfile* profile, int listen);
    virtual ZPErr XmitPacket(int cls, int length, const tMGPMsg* record, MGPWaitFn waitFn, void* waitArg,
                             bool replyForm, bool immediate);
    virtual ZPErr RecvPacket(int* cls, tMGPMsg* record, int* marked);
    virtual ZPErr Reset(bool full);
    virtual ZPErr PollStatus(uint32_t* flags, uint8_t* info) { return 0; }
    virtual ZPErr Idle();
    // Frames queued or being written that the transport has not finished with.
    bool OutputPending() const { return txSlots && freeTxSlots < tx.count; }
    // Input waits inside the link, whatever the socket says: a received frame for RecvPacket, or
    // bytes the transport has already read that the reader has not taken up (a send can finish a
    // read the reader started).
    bool InputPending() const {
        return rxSlots && !tx.dead && (rxSlots[rx.next & rx.mask].state == 4 || ReaderHasInput());
    }
    virtual bool ReaderHasInput() const { return false; }
    // Nothing for Idle to do until the transport has its next event: no frame to send, acknowledge
    // or resend, no input held, receive not held back, no status check due.
    virtual bool Settled() const {
        return !workPending && !holdReceive && !OutputPending() && !InputPending() && !ZPTimeoutExpired(&statusTimer);
    }
    virtual void Adapt(int32_t, int32_t, int32_t, int32_t) {}
    virtual void ApplyHandshake(uint8_t* record, bool apply, bool resetFlag, bool trace);
    virtual ZPErr PutPacket(const uint8_t*, int32_t) { return kMGPErrUnsupported; }
    virtual ZPErr GetPacket(uint8_t** frame) {
        *frame = nullptr;
        return kMGPErrUnsupported;
    }
    virtual void ReleasePacket(uint8_t*) {}
    virtual ZPErr InstallFraming();
    virtual ZPErr FillHandshake(uint8_t* record);
    virtual void PrepareHandshake() {}
    virtual void GetPeerName(const void*, char* text, size_t size) {
        if (size) text[0] = 0;
    }
    virtual ZPErr GetAddressText(int32_t, char* text, size_t size) {
        if (size) text[0] = 0;
        return kMGPErrUnsupported;
    }
    virtual void AdjustTxActiveTO(bool worse);
    virtual ZPErr OpenTransport(const tMGPProfile*, int) { return 0; }
    virtual ZPErr BadPacket() { return kMGPErrUnsupported; }
    // A send that finds every slot of the window taken waits here until the transport can move
    // (room to write, input such as acknowledgements) or micros pass; the base does not wait.
    virtual void WaitForRoom(uint32_t micros);

    ZPErr SetKeys(uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey, int receiveLen);
    ZPErr GetLinkInfo(uint32_t* flags, uint8_t* info);
    bool IsIdle() const;
    void ReadDebugKeys(const char* profile);
    void FreeRxBuffers();
    void SetServerVersion(uint32_t v) { ServerVersion = v; }
    uint32_t GetServerVersion() const { return ServerVersion; }
    void SetClientVersion(uint32_t v) { ClientVersion = v; }
    uint32_t GetClientVersion() const { return ClientVersion; }

    // Fields the sessions and the API reach.
    int16_t* transportWriteState = nullptr;
    int16_t* transportReadState = nullptr;
    uint32_t packetSize = 512;
    uint8_t ReplyMarker = 0;
    int16_t windowSize = 8;
    int16_t profilePacketSize = 512;
    int16_t useMGP2 = 1;
    int16_t linkPacketSize = 0;
    int16_t encrypt = 1;
    int16_t newEncryption = 1;
    int16_t encryptOverride = 0;
    uint32_t negotiatedPacketSize = 512;
    uint32_t reliableTransport = 0;
    tMGPFraming framing;
    MGPWaitFn waitFn = nullptr;
    int16_t DLRCV = 0, DLERRS = 0, DLSEND = 0;
    int32_t TxActiveMin = 20;
    int32_t TxActiveTO = 20;
    int32_t retryRun = 0, ackRun = 0;
    int32_t speedClass = 2;
    int32_t receiveErrors = 0, lastReceiveError = 0;
    int32_t statistics[7] = {0};
    tRing tx, rx;
    int32_t ringCapacity = 0;
    tTxSlot* txSlots = nullptr;
    tRxSlot* rxSlots = nullptr;
    int32_t freeTxSlots = 0;
    uint32_t ServerVersion = 0;
    uint32_t ClientVersion = 0;
    int32_t workPending = 1;
    ZPTimeout statusTimer;
    void* userData = nullptr;
    void* owner = nullptr;
    // Set while a handshake answer goes out: no frame is parsed until the agreed form is in force.
    int32_t holdReceive = 0;
    // Set while a burst is sent: XmitPacket queues frames without writing them, and the next
    // Idle writes the queued window in one go.
    int32_t holdOutput = 0;
    // Body length of the message RecvPacket delivered last.
    int32_t receivedLength = 0;
    // Why the link failed, as a short text (empty while it has not); the first reason stays.
    char failure[96] = {0};
    // Frame trace lines go here (without the line end) instead of the console when set.
    void (*traceSink)(void* arg, const char* line) = nullptr;
    void* traceArg = nullptr;
    void SetFailure(const char* format, ...) ZP_PRINTF(2, 3);

    ZPErr IdleTx();
    ZPErr IdleRx();
    virtual void GetPeerRecord(const uint8_t*, uint8_t*) {}
    virtual ZPErr SetPeerRecord(const uint8_t*) { return 0; }

  protected:
    void InitWindows(bool full);
    ZPErr SendControl(uint8_t cmd, uint8_t seq);
    void Trace(int16_t flag, const char* label, const uint8_t* frame, int length);
    static uint32_t Now();
};
