// MGP links and sessions: the sliding-window link (CDLink), the byte-stream links (CDLSerial,
// CDLStrm for TCP), the sessions with the class-51 handshake (CSessMGP, CSessMdm, CSessTCP) and
// the session owner (CMGP). Callers outside mgp/ use the flat API of mgp_api.h.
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

// Handshake limit (ticks) of the originating modem and TCP sessions; 3600 = 60 s.
extern uint32_t gMGPHandshakeLimit;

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

// Packet sizes of the byte-stream links by index.
extern const int32_t kMGPStreamPacketSizes[5];

class CDLSerial : public CDLink {
  public:
    CDLSerial();
    ~CDLSerial() override;

    ZPErr PollStatus(uint32_t* flags, uint8_t* info) override;
    void Adapt(int32_t cls, int32_t fallback, int32_t fixed, int32_t trace) override;
    void ApplyHandshake(uint8_t* record, bool apply, bool resetFlag, bool trace) override;
    ZPErr PutPacket(const uint8_t* frame, int32_t length) override;
    ZPErr GetPacket(uint8_t** frame) override;
    void ReleasePacket(uint8_t* frame) override;
    ZPErr InstallFraming() override;
    ZPErr FillHandshake(uint8_t* record) override;
    void PrepareHandshake() override;
    void GetPeerName(const void* peer, char* text, size_t size) override;
    ZPErr GetAddressText(int32_t kind, char* text, size_t size) override;
    void AdjustTxActiveTO(bool worse) override;
    ZPErr OpenTransport(const tMGPProfile* profile, int listen) override;
    ZPErr BadPacket() override;

    void SetTransport(CSerIO* t);
    CSerIO* Transport() const { return transport; }
    void ChoosePacketSize();

    CSerIO* transport = nullptr;
    int32_t pollTransport = 0;
    int32_t packetTimeout = 180;
    int32_t sizeIndex = 1;
    int32_t maxSizeIndex = 1;
    int32_t readerState = 4;
    ZPTimeout packetTimer;
    struct tRxBuffer {
        uint8_t frame[kMGPMaxFrame];
        int16_t inUse;
    };
    static constexpr int kBuffers = 36;
    tRxBuffer* buffers = nullptr;
    tRxBuffer* current = nullptr;
    int32_t lastBuffer = 0;
    uint8_t syncBytes[2] = {0, 0};
    uint8_t syncId[2] = {0, 0};
    uint8_t headerRest[6] = {0};
    uint32_t carrierLostAt = 0;
    int16_t CD = 0;
    struct tLineString {
        uint8_t text[12];
        int32_t pos;
    } lineStrings[8] = {};
    uint32_t handshakeState = 0;
    // Set: a header with a foreign id or an over-long length ends the link instead of starting a
    // resynchronisation (a peer that loses a frame boundary on a stream is broken).
    int32_t strictFraming = 0;
    // The reader holds part of a frame (some of its bytes arrived, not all).
    bool MidFrame() const;
    bool ReaderHasInput() const override;

  protected:
    int32_t fReadRequested = 0;  // bytes the outstanding transport read asked for

    uint8_t fPush[kMGP2HeaderLength] = {0};  // header bytes scanned again while resynchronising
    int32_t fPushLen = 0;
    int32_t fPushPos = 0;

    ZPErr ReadInto(void* buffer, int32_t n);
    void RefitHeaderRead(int oldHeader);
    ZPErr ReadByte(uint8_t* out);
    ZPErr ReadBytes(uint8_t* out, int32_t n);
    int MatchLineString(uint8_t byte);
    tRxBuffer* TakeBuffer();
    void TraceHeader(const char* prefix, const uint8_t* hdr);
};

class CDLStrm : public CDLSerial {
  public:
    CDLStrm();
    ZPErr Reset(bool full) override;
    ZPErr PollStatus(uint32_t* flags, uint8_t* info) override;
    ZPErr Idle() override;
    void Adapt(int32_t, int32_t, int32_t, int32_t) override {}
    ZPErr InstallFraming() override;

    int32_t writeIndex = 0, rxExpected = 0, rxReleaseIndex = 0, txDoneIndex = 0;
    // Test mode: each queued frame waits until the next one is queued and is written after it.
    int32_t reorderWrites = 0;
    int32_t overtaken = 0;  // the frame after writeIndex went out first

  private:
    ZPErr IdleTxStrm();
    ZPErr SendQueued(int32_t count, size_t bytes);

    std::vector<uint8_t> batch;  // the frames of the send in progress, when it took more than one
};

// The in-process pipe: two ends in one process hand frames to each other through their rings.
class CDLPipe : public CDLink {
  public:
    CDLPipe() { packetSize = 512; }
    ZPErr Idle() override;
    ZPErr OpenTransport(const tMGPProfile*, int) override {
        framing.cipherKind = kMGPCryptNone;
        return 0;
    }
    void Connect(CDLPipe* peer, uint32_t serverVersion);

    CDLPipe* peer = nullptr;
    int32_t takeIndex = 0, releaseIndex = 0;
};

// The UDP link: one frame per datagram, the full window protocol, the session number from the
// handshake as its link id.
class CDLUDP : public CDLink {
  public:
    CDLUDP();
    ~CDLUDP() override;
    ZPErr PollStatus(uint32_t*, uint8_t*) override { return 0; }
    ZPErr Idle() override;
    void ApplyHandshake(uint8_t* record, bool apply, bool resetFlag, bool trace) override;
    ZPErr PutPacket(const uint8_t* frame, int32_t length) override;
    ZPErr GetPacket(uint8_t** frame) override;
    void ReleasePacket(uint8_t* frame) override;
    ZPErr InstallFraming() override;
    ZPErr FillHandshake(uint8_t* record) override;
    void PrepareHandshake() override;
    void GetPeerRecord(const uint8_t* frame, uint8_t* record) override;
    ZPErr SetPeerRecord(const uint8_t* record) override;
    void GetPeerName(const void* peer, char* text, size_t size) override;
    ZPErr GetAddressText(int32_t kind, char* text, size_t size) override;
    void AdjustTxActiveTO(bool) override {}
    ZPErr OpenTransport(const tMGPProfile* profile, int listen) override;
    ZPErr BadPacket() override {
        TxActiveTO = 66;
        return 0;
    }
    void FreeRecvBuffer(int index);
    bool AddressReady() const { return addressState == 3; }
    int Socket() const { return sock; }

    struct tUDPBuffer {
        int32_t index;
        int16_t length;  // -1 free, 0 being filled, else the received byte count
        uint8_t sender[16];
        int32_t socket;
        uint8_t frame[kMGPMaxFrame];
    };
    static constexpr int kBuffers = 36;
    int sock = -1;
    uint8_t peer[16] = {0};
    int replySocket = -1;
    uint8_t linkId[2] = {0, 0};
    int handedSocket = -1;
    uint32_t bindAddress = 0;
    int16_t localPort = 0, remotePort = 810, session = 0;
    char server[101] = {0};
    int32_t tcpSocket = -1;
    char bindText[16] = {0};
    uint32_t serverAddress = 0;
    int32_t transmitErrors = 0, lastTransmitError = 0;
    tUDPBuffer* buffers = nullptr;
    int16_t receiveHint = -1;
    int16_t ownWriteState = 0;
    int32_t addressState = 0;
    tHostLookup* lookup = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Sessions

enum : uint32_t { kSessUp = 0x01, kSessFailed = 0x08, kSessWaiting = 0x20 };

struct tSessInfo {  // the session's part of the link information record
    uint16_t stateCode;
    uint8_t text[81];  // counted string
    int32_t textValid;
};

class CSessMGP : public CDRoot {
  public:
    virtual ZPErr Attach(CDLink* l) {
        link = l;
        debug = 0;
        return 0;
    }
    virtual ZPErr Open(int32_t, const tMGPProfile*, int) { return 0; }
    virtual ZPErr Hangup() { return 0; }
    virtual ZPErr Status(uint32_t* flags, tSessInfo*) {
        *flags = kSessUp;
        return 0;
    }
    virtual ZPErr Idle() { return 0; }
    virtual void ReadDebugKeys(const char* profile);
    virtual ZPErr RecvHandshake(int* done, bool expired);
    virtual ZPErr Adopt(CSerIO**, const tMGPProfile*) { return kMGPErrAddress; }

    ZPErr SendHandshake();

    int32_t debug = 1;
    CDLink* link = nullptr;
};

class CSessUDP : public CSessMGP {
  public:
    ZPErr Open(int32_t type, const tMGPProfile* profile, int listen) override;
    ZPErr Hangup() override {
        state = 0;
        return 0;
    }
    ZPErr Status(uint32_t* flags, tSessInfo* info) override;
    ZPErr Idle() override;
    ZPErr RecvHandshake(int* done, bool expired) override;

    int32_t state = 0;
    char server[32] = {0};
    char network[32] = {0};
    int16_t agent = 0;
    int16_t sessionFlag = 0;
    int32_t listenFlag = 0;
};

class CSessMdm : public CSessMGP {
  public:
    ~CSessMdm() override;
    ZPErr Open(int32_t type, const tMGPProfile* profile, int listen) override;
    ZPErr Hangup() override;
    ZPErr Status(uint32_t* flags, tSessInfo* info) override;
    ZPErr Idle() override;
    void ReadDebugKeys(const char* profile) override;
    ZPErr Adopt(CSerIO** holder, const tMGPProfile* profile) override;

    // Response classification of one collected line (numeric codes, or the response words).
    static int ClassifyResponse(const char* line);
    // One received byte against the WAITFOR patterns: the number of the completed pattern, or 0.
    int MatchWaitFor(uint8_t byte);

    CSerTCP* transport = nullptr;
    int32_t phase = 0;
    int16_t originate = 1;
    int16_t modemNumber = 0;
    int16_t dtrHangup = 0, autoSpeed = 1, cdSpeed = 0, cd = 0, tone = 1, speaker = -1, connDelay = 0;
    int16_t mgto = 66, msto = 120, mlto = 3600, mdelay = 0;
    int16_t hwHandshake = 0;
    char phone[132] = {0};
    char modemStrings[13][62] = {};
    int32_t subState = 0;
    char response[152] = {0};  // the next command, or the response line being collected
    uint8_t received = 0;
    int32_t modemDebug = 0;
    int32_t savedPhase = 0;
    ZPTimeout timer;
    int32_t carrierSpeed = -1, connectSpeed = 2;
    char* script = nullptr;
    const char* scriptPos = nullptr;
    char patterns[5][21] = {};
    int32_t matchPos[5] = {0};
    int32_t caseInsensitive = 1;
    int32_t waitforTimeout = 120;

  protected:
    void WireTransport();
    void ReadKeys(const tMGPProfile* profile);
    ZPErr Act();
    ZPErr HandleResponse(int code);
    ZPErr ConnectSteps();
    void Delay(int32_t ticks);
    void AwaitResponse();
    void Command(const char* text);
    ZPErr ScriptStep();
};

class CSessTCP : public CSessMdm {
  public:
    ZPErr Open(int32_t type, const tMGPProfile* profile, int listen) override;
    ZPErr Hangup() override;
    ZPErr Status(uint32_t* flags, tSessInfo* info) override;
    ZPErr Idle() override;
};

// ---------------------------------------------------------------------------------------------
// Session owner

class CMGP : public CDRoot {
  public:
    CMGP();
    ~CMGP() override;
    ZPErr Poll();
    ZPErr Status(uint32_t* flags, uint8_t* info);
    void SetDebug(const char* profile);
    ZPErr Close();

    CSessMGP* session = nullptr;
    CDLink* link = nullptr;
    uint64_t guard = 0;
    int32_t state = 1;
    ZPTimeout closeTimer;
};
