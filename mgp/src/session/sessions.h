// MGP links and sessions: the byte-stream links (CDLSerial, CDLStrm for TCP), the pipe and UDP
// links, the sessions with the class-51 handshake (CSessMGP, CSessMdm, CSessTCP) and the session
// owner (CMGP), all over the link base of mgp_link.h. Only mgp/ and its tests use them; callers
// outside use the flat API of mgp_api.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mgp/mgp_link.h"

// Handshake limit (ticks) of the originating modem and TCP sessions; 3600 = 60 s.
extern uint32_t gMGPHandshakeLimit;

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
    void WaitForRoom(uint32_t micros) override;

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
    enum class tReadNext;
    tReadNext HeaderRead(ZPErr* e);
    bool ReadSyncByte(ZPErr* e);
    bool TakeSyncedHeader();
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
    // A stream link acknowledges and resends nothing: its work is in its slots alone (the slot
    // of a frame already handed out is released by the next Idle, before it reads). Its status
    // check polls the transport (its read and write in progress) and asks whether the peer closed
    // or failed: with the transport quiet as well (MGPQuiet asks both), all of that waits for an
    // event of the transport's socket. Only a carrier watch makes the check due by time. A frame
    // half received has its time limit running.
    bool Settled() const override {
        return !holdReceive && !OutputPending() && !InputPending() && !MidFrame() &&
               (!CD || !ZPTimeoutExpired(&statusTimer));
    }

    int32_t writeIndex = 0, rxExpected = 0, rxReleaseIndex = 0, txDoneIndex = 0;
    // Test mode: each queued frame waits until the next one is queued and is written after it.
    int32_t reorderWrites = 0;
    int32_t overtaken = 0;  // the frame after writeIndex went out first

  private:
    ZPErr IdleStep();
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
