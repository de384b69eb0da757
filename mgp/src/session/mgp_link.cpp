// The sliding-window link and the byte-stream links.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_legacy_keys.h"
#include "sessions.h"
#include "zp/zp_endian.h"

namespace {

int16_t gZeroWord = 0;

bool ValidWindow(int w) { return w == 2 || w == 4 || w == 8 || w == 16 || w == 32; }

int WireDataLength(const uint8_t* hdr) {
    return hdr[0] == kMGP2StreamId ? (hdr[6] << 8) | hdr[7] : hdr[6];
}

}  // namespace

const int32_t kMGPStreamPacketSizes[5] = {80, 128, 232, 512, 1024};

// ---------------------------------------------------------------------------------------------
// CDLink

uint32_t CDLink::Now() { return uint32_t(ZPTickCount()); }

CDLink::CDLink() {
    transportWriteState = &gZeroWord;
    transportReadState = &gZeroWord;
    ZPTimeoutInit(&statusTimer);
    ZPTimeoutStart(&statusTimer, 60, 1);
    framing.headerLength = kMGP1HeaderLength;
    framing.cipherKind = kMGPCryptLegacy;
    MGPSetLegacyState(framing.txKey, MGPLegacySeed(Now()));
}

CDLink::~CDLink() {
    delete[] txSlots;
    delete[] rxSlots;
}

void CDLink::Trace(int16_t flag, const char* label, const uint8_t* frame, int length) {
    if (!flag) return;
    // The frames traced here are in wire order: an MGP2 length is most significant byte first.
    if (length == -1) length = framing.headerLength == kMGP2HeaderLength ? (frame[6] << 8) | frame[7] : frame[6];
    if (!traceSink) {
        MGPTracePacket(&framing, label, frame, length);
        return;
    }
    char line[160];
    MGPFormatTrace(line, sizeof line, &framing, label, frame, length);
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = 0;
    traceSink(traceArg, line);
}

void CDLink::SetFailure(const char* format, ...) {
    if (failure[0]) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(failure, sizeof failure, format, ap);
    va_end(ap);
}

ZPErr CDLink::Open(MGPWaitFn wait, const tMGPProfile* profile, int listen) {
    int16_t ovr = 0;
    const tMGPKey keys[] = {
        {"MGPWINSZ", kMGPKeyI16, &windowSize, 0},   {"MGPPKTSZ", kMGPKeyI16, &profilePacketSize, 0},
        {"MGP2", kMGPKeyI16, &useMGP2, 0},          {"MGPLKPSZ", kMGPKeyI16, &linkPacketSize, 0},
        {"MGPENCRYPT", kMGPKeyI16, &encrypt, 0},    {"MGPNEWENC", kMGPKeyI16, &newEncryption, 0},
        {"MGPENCROVRD", kMGPKeyI16, &ovr, 0},
    };
    MGPParseProfile(profile, keys, int(sizeof keys / sizeof keys[0]));
    encryptOverride = int16_t(ovr - 1);
    if (ovr) encrypt = int16_t(ovr - 1);
    framing.headerLength = useMGP2 ? kMGP2HeaderLength : kMGP1HeaderLength;
    if (!ValidWindow(windowSize)) windowSize = 4;
    if (profilePacketSize > 1044) profilePacketSize = 1044;
    negotiatedPacketSize = uint32_t(profilePacketSize);
    framing.cipherKind = encrypt ? kMGPCryptLegacy : kMGPCryptNone;
    delete[] txSlots;
    delete[] rxSlots;
    txSlots = new (std::nothrow) tTxSlot[windowSize]();
    rxSlots = new (std::nothrow) tRxSlot[windowSize]();
    if (!txSlots || !rxSlots) return kMGPErrMemory;
    ringCapacity = windowSize;
    tx.count = rx.count = windowSize;
    InitWindows(true);
    ZPErr e = OpenTransport(profile, listen);
    if (e) return e;
    e = Reset(false);
    if (e) return e;
    waitFn = wait;
    return 0;
}

void CDLink::InitWindows(bool full) {
    if (full) {
        tx.next = rx.next = 0;
        for (int i = 0; i < ringCapacity; i++) {
            txSlots[i].state = 0;
            txSlots[i].resends = 0;
            rxSlots[i].state = 0;
            rxSlots[i].reack = 0;
        }
        freeTxSlots = tx.count;
    }
    tx.modulus = (254 / tx.count) * tx.count;
    tx.mask = tx.count - 1;
    rx.modulus = (254 / rx.count) * rx.count;
    rx.mask = rx.count - 1;
}

ZPErr CDLink::Reset(bool full) {
    retryRun = ackRun = 0;
    if (full) FreeRxBuffers();
    if (txSlots) InitWindows(full);
    tx.dead = 0;
    InstallFraming();
    TxActiveTO = TxActiveMin;
    return 0;
}

ZPErr CDLink::InstallFraming() {
    framing.InstallFraming();
    return 0;
}

ZPErr CDLink::FillHandshake(uint8_t* record) {
    ZPStore32(record + 14, MGPLegacyState(framing.txKey));
    return 0;
}

ZPErr CDLink::SetKeys(uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey, int receiveLen) {
    return framing.SetKeys(kind, sendKey, sendLen, receiveKey, receiveLen);
}

bool CDLink::IsIdle() const {
    if (!txSlots) return true;
    for (int i = 0; i < tx.count; i++)
        if (txSlots[i].state != 0) return false;
    return true;
}

void CDLink::ReadDebugKeys(const char* profile) {
    const tMGPKey keys[] = {{"DLRCV", kMGPKeyI16, &DLRCV, 0}, {"DLERRS", kMGPKeyI16, &DLERRS, 0},
                            {"DLSEND", kMGPKeyI16, &DLSEND, 0}};
    MGPParseText(profile, keys, 3);
}

void CDLink::FreeRxBuffers() {
    if (!rxSlots) return;
    for (int i = 0; i < ringCapacity; i++) {
        tRxSlot& s = rxSlots[i];
        if ((s.state == 4 || s.state == 6 || s.state == 7) && s.buffer) ReleasePacket(s.buffer);
        if (s.state == 4 || s.state == 6 || s.state == 7) {
            s.state = 0;
            s.buffer = nullptr;
        }
    }
}

ZPErr CDLink::XmitPacket(int cls, int length, const tMGPMsg* record, MGPWaitFn wait, void* waitArg, bool replyForm,
                         bool immediate) {
    if (!txSlots) return kMGPErrConnection;
    ZPTimeout limit;
    ZPTimeoutInit(&limit);
    ZPTimeoutStart(&limit, 9000, 1);
    for (;;) {
        if (tx.dead) {
            if (DLERRS) mgp_rt::ConsolePrintf("TX: No buffers\n");
            return kMGPErrConnection;
        }
        tTxSlot& s = txSlots[tx.next & tx.mask];
        if (s.state == 0) break;
        if (immediate) return kMGPErrWouldBlock;
        if (ZPTimeoutExpired(&limit)) {
            tx.dead = 1;
            if (DLERRS) mgp_rt::ConsolePrintf("TX: No buffers\n");
            return kMGPErrConnection;
        }
        ZPErr e = Idle();
        if (e) return e;
        if (wait) {
            e = wait(waitArg);
            if (e && e != kMGPWaitContinue) return e;
        }
        if (waitFn) {
            e = waitFn(userData);
            if (e && e != kMGPWaitContinue) return e;
        }
    }
    tTxSlot& s = txSlots[tx.next & tx.mask];
    const int h = framing.headerLength;
    tMGPMsg* body = reinterpret_cast<tMGPMsg*>(s.frame + h);
    int len = 0;
    ZPErr e;
    uint8_t cmd;
    if (cls >= kMGPClassCount && cls < 128 && length >= 0 && length <= kMGPMaxBody) {
        // A class without a codec row travels as the caller's bytes (a peer answers an unknown
        // class in that class).
        cmd = uint8_t(cls | (replyForm ? ReplyMarker : 0));
        std::memcpy(body->b, record->b, size_t(length));
        len = length;
        e = 0;
    } else if (replyForm) {
        cmd = uint8_t(cls | ReplyMarker);
        e = MGPEncodeReply(cls, record, body, length, &len, ClientVersion);
    } else {
        cmd = uint8_t(cls);
        e = MGPEncodeRequest(cls, record, body, &len, ServerVersion);
    }
    if (e) return e;  // nothing queued
    // The 7-byte header has one length byte: a longer message would go out with a wrong length.
    if (h == kMGP1HeaderLength && len > 255) return kMGPErrNoFit;
    s.state = 1;
    workPending = 1;
    s.resends = 0;
    freeTxSlots--;
    s.lastSent = s.firstSent = Now();
    s.writeDone = nullptr;
    s.frameLength = MGPFinishDataFrame(&framing, s.frame, uint8_t(tx.next), cmd, len);
    tx.next = (tx.next + 1) % tx.modulus;
    return Idle();
}

ZPErr CDLink::RecvPacket(int* cls, tMGPMsg* record, int* marked) {
    *cls = 0;
    *marked = 0;
    if (!rxSlots || tx.dead) return kMGPErrConnection;
    ZPErr e = Idle();
    if (e) return e;
    tRxSlot& s = rxSlots[rx.next & rx.mask];
    if (s.state != 4) return 0;
    const uint8_t cmd = s.buffer[3];
    tMGPMsg wire;
    int len = MGPOpenDataFrame(&framing, s.buffer, wire.b);
    if (len < kMGPMaxBody) std::memset(wire.b + len, 0, size_t(kMGPMaxBody - len));
    int c = cmd & 0x7F;
    if (c == 0) {
        // Class 0 is no class (0 is what callers read as "no message"): dropping the frame
        // silently would leave its sender waiting on a link that took it.
        s.state = 6;
        workPending = 1;
        rx.next = (rx.next + 1) % rx.modulus;
        SetFailure("frame of no class (cmd %u)", unsigned(cmd));
        return kMGPErrConnection;
    }
    receivedLength = len;
    *cls = c;
    *marked = (cmd & 0x80) ? 1 : 0;
    ZPErr d = 0;
    std::memcpy(record->b, wire.b, sizeof wire.b);
    if (c != 51) {  // the handshake is delivered in wire order; the session converts it
        if (cmd & 0x80)
            d = MGPDecodeReply(c, &wire, record, len, ServerVersion);
        else
            d = MGPDecodeRequest(c, &wire, record, len, ClientVersion);
    }
    s.state = 6;
    workPending = 1;
    rx.next = (rx.next + 1) % rx.modulus;
    return d;
}

ZPErr CDLink::Idle() {
    if (workPending && *transportWriteState != 1) {
        ZPErr e = IdleTx();
        if (e) return e;
    }
    if (ZPTimeoutExpired(&statusTimer)) {
        ZPTimeoutStart(&statusTimer, 60, 1);
        uint32_t flags = 0;
        ZPErr e = PollStatus(&flags, nullptr);
        if (e) return e;
        workPending = 1;
    }
    return IdleRx();
}

ZPErr CDLink::SendControl(uint8_t cmd, uint8_t seq) {
    uint8_t frame[kMGP2HeaderLength];
    int n = MGPBuildControlFrame(&framing, frame, cmd, seq);
    ZPErr e = PutPacket(frame, n);
    if (!e && DLSEND)
        mgp_rt::ConsolePrintf("> Control: %s [%d]\n", cmd == kMGPCmdAck ? "ACK" : cmd == kMGPCmdNack ? "NACK" : "SYNC",
                              int(seq));
    return e;
}

ZPErr CDLink::IdleTx() {
    if (!txSlots || tx.dead) return kMGPErrConnection;
    if (*transportWriteState) *transportWriteState = 0;
    // Acknowledgements first.
    for (int i = 0; i < rx.count; i++) {
        tRxSlot& s = rxSlots[(rx.next + i) & rx.mask];
        ZPErr e;
        if (s.state == 6) {
            e = SendControl(kMGPCmdAck, s.buffer[2]);
            if (e == kMGPErrLinkAgain) return 0;
            if (e) return e;
            ReleasePacket(s.buffer);
            s.buffer = nullptr;
            s.state = 0;
            return 0;
        }
        if (s.state == 7) {
            e = SendControl(kMGPCmdNack, s.buffer[2]);
            if (e == kMGPErrLinkAgain) return 0;
            if (e) return e;
            ReleasePacket(s.buffer);
            s.buffer = nullptr;
            s.state = 3;
            return 0;
        }
        if (s.reack) {
            e = SendControl(kMGPCmdAck, uint8_t(s.reackSeq));
            if (e == kMGPErrLinkAgain) return 0;
            if (e) return e;
            s.reack = 0;
            return 0;
        }
    }
    for (int want : {3, 1}) {
        for (int i = 0; i < tx.count; i++) {
            tTxSlot& s = txSlots[(tx.next + i) & tx.mask];
            if (s.state != want) continue;
            Trace(want == 3 ? DLERRS : DLSEND, want == 3 ? "> Retry:" : "> Send:", s.frame, -1);
            ZPErr e = PutPacket(s.frame, s.frameLength);
            if (e == kMGPErrLinkAgain) return 0;
            if (e) return e;
            s.state = 2;
            if (want == 3) {
                if (++retryRun >= 2) {
                    AdjustTxActiveTO(true);
                    retryRun = ackRun = 0;
                }
            } else {
                s.lastSent = Now();
            }
            return 0;
        }
    }
    workPending = 0;
    uint32_t now = Now();
    for (int i = 0; i < tx.count; i++) {
        tTxSlot& s = txSlots[i];
        if (s.state != 2 || int32_t(now - s.lastSent) <= TxActiveTO) continue;
        if (now - s.firstSent > 9000) {
            if (DLERRS) mgp_rt::ConsolePrintf("Tx: Max send time exceeded\n");
            tx.dead = 1;
            return kMGPErrConnection;
        }
        s.lastSent = now;
        s.resends++;
        statistics[1]++;
        s.state = 3;
        workPending = 1;
        if (TxActiveTO < 1800) {
            TxActiveTO += TxActiveTO <= 16 ? 2 : TxActiveTO < 60 ? TxActiveTO / 4 : 10;
            if (DLERRS) mgp_rt::ConsolePrintf("+ TxActiveTO to %u after resend #%ld\n", unsigned(TxActiveTO), long(s.resends));
        }
    }
    return 0;
}

ZPErr CDLink::IdleRx() {
    uint8_t* f = nullptr;
    ZPErr e = GetPacket(&f);
    if (e) return e;
    if (!f) return 0;
    uint8_t hdr[8];
    std::memcpy(hdr, f, 8);
    const int seq = hdr[2];
    const int idx = seq & rx.mask;
    const uint8_t cmd = hdr[3];
    if (cmd == kMGPCmdAck || cmd == kMGPCmdNack || cmd == kMGPCmdSync) {
        if (!MGPVerifyFrame(&framing, f)) {
            if (DLERRS) mgp_rt::ConsolePrintf("Bad ACK/NACK CRC\n");
            BadPacket();
            ReleasePacket(f);
            return 0;
        }
        tTxSlot& s = txSlots[seq & tx.mask];
        if (cmd == kMGPCmdAck) {
            if (s.frame[2] == seq && (s.state == 2 || s.state == 3)) {
                if (s.resends == 0) {
                    int32_t rtt = int32_t(Now() - s.lastSent);
                    if (TxActiveMin < rtt && rtt < 1800) {
                        if (rtt > TxActiveTO + TxActiveTO / 8) {
                            TxActiveTO += TxActiveTO <= 16 ? 2 : TxActiveTO / 4;
                            if (DLERRS) mgp_rt::ConsolePrintf("+ TxActiveTO to %u RT: %ld\n", unsigned(TxActiveTO), long(rtt));
                        } else if (rtt + TxActiveTO / 4 < TxActiveTO) {
                            TxActiveTO -= TxActiveTO <= 7 ? 1 : TxActiveTO >= 120 ? 20 : TxActiveTO / 8;
                            if (DLERRS) mgp_rt::ConsolePrintf("- TxActiveTO to %u RT: %ld\n", unsigned(TxActiveTO), long(rtt));
                        }
                    }
                }
                Trace(DLRCV, "< ACK:", f, -1);
                s.state = 0;
                statistics[0]++;
                if (++ackRun >= 40) {
                    AdjustTxActiveTO(false);
                    ackRun = retryRun = 0;
                }
                freeTxSlots++;
            } else {
                Trace(DLRCV, "< *ACK:", f, -1);
            }
        } else if (cmd == kMGPCmdNack) {
            if (s.frame[2] == seq && s.state == 2) {
                Trace(DLERRS, "< NACK:", f, -1);
                s.state = 3;
                workPending = 1;
                s.resends++;
                statistics[2]++;
            }
        } else {
            Trace(DLRCV, "< SYNC:", f, -1);
            Reset(true);
            tx.next = 0;
        }
        ReleasePacket(f);
        return 0;
    }
    Trace(DLRCV, "< Packet:", f, -1);
    int d = rx.next - seq;
    bool outOfSeq = (d > 0 && d <= rx.modulus - rx.count) || (d <= 0 && d <= -rx.count);
    bool duplicate = false;
    if (outOfSeq) {
        if (DLERRS) mgp_rt::ConsolePrintf("* OutofSeq [%d vs. %d] SeqChk [%d]", seq, rx.next, d);
        statistics[5]++;
    } else if (rxSlots[idx].state != 0 && rxSlots[idx].state != 3) {
        duplicate = true;
        if (DLERRS) mgp_rt::ConsolePrintf("* Duplicate [%d]", seq);
        statistics[6]++;
    }
    bool good = MGPVerifyFrame(&framing, f);
    if (outOfSeq || duplicate) {
        if (!good) {
            if (DLERRS) mgp_rt::ConsolePrintf("Bad CRC [%d]\n", seq);
            BadPacket();
        } else {
            if (DLERRS) mgp_rt::ConsolePrintf(" - Discard\n");
            if (!duplicate) {
                rxSlots[idx].reackSeq = seq;
                rxSlots[idx].reack = 1;
                workPending = 1;
            }
        }
        ReleasePacket(f);
        return 0;
    }
    tRxSlot& r = rxSlots[idx];
    r.buffer = f;
    if (good) {
        r.state = 4;
        r.length = MGPFrameDataLength(framing.headerLength, f);
        statistics[3]++;
        return 0;
    }
    if (DLERRS) mgp_rt::ConsolePrintf("Bad CRC [%d]\n", seq);
    r.state = 7;
    workPending = 1;
    statistics[4]++;
    BadPacket();
    return 0;
}

void CDLink::AdjustTxActiveTO(bool worse) {
    int32_t old = TxActiveTO;
    if (worse) {
        if (TxActiveTO < 1800) TxActiveTO += 3;
    } else {
        TxActiveTO -= 3;
        if (TxActiveTO < TxActiveMin) TxActiveTO = TxActiveMin;
    }
    if (TxActiveTO != old && DLERRS) mgp_rt::ConsolePrintf("%c TxActiveTO to %u\n", worse ? '+' : '-', unsigned(TxActiveTO));
}

void CDLink::ApplyHandshake(uint8_t* record, bool apply, bool, bool trace) {
    int16_t window = int16_t(ZPLoad16(record + 12));
    int16_t pkt = int16_t(ZPLoad16(record + 10));
    if (window == 0) window = 4;
    if (!ValidWindow(window)) window = 8;
    if (window > windowSize) window = windowSize;
    if (pkt == 0) pkt = 232;
    if (pkt > 1044 || pkt < 0) pkt = 1044;
    ZPStore16(record + 12, uint16_t(window));
    ZPStore16(record + 10, uint16_t(pkt));
    if (!apply) {
        ZPStore32(record + 16, MGPLegacyState(framing.txKey));
        return;
    }
    const uint8_t flags = record[8];
    framing.headerLength = (flags & 0x40) ? kMGP2HeaderLength : kMGP1HeaderLength;
    if (window > ringCapacity) window = int16_t(ringCapacity);
    tx.count = rx.count = window;
    negotiatedPacketSize = uint32_t(pkt);
    if (freeTxSlots > window) freeTxSlots = window;
    ServerVersion = uint32_t(int32_t(int16_t(ZPLoad16(record + 14))));
    if (trace)
        mgp_rt::ConsolePrintf("MGP: Win=%d Pkt=%d Prot=MGP%d Enc=%d Serv=%d\n", int(window), int(pkt), (flags & 0x40) ? 2 : 1,
                              (flags & 0x80) ? 1 : 0, int(ServerVersion));
    framing.cipherKind = (flags & 0x80) ? kMGPCryptLegacy : kMGPCryptNone;
    MGPSetLegacyState(framing.rxKey, ZPLoad32(record + 16));
}

ZPErr CDLink::GetLinkInfo(uint32_t* flags, uint8_t* info) {
    if (!txSlots || tx.dead) {
        *flags = 0x08;
        if (info) std::memset(info, 0, kMGPLinkInfoSize);
        return 0;
    }
    ZPTimeoutStart(&statusTimer, 60, 1);
    ZPErr e = PollStatus(flags, nullptr);
    if (e) return e;
    workPending = 1;
    *flags |= 0x01;
    if (txSlots[tx.next & tx.mask].state == 0 && txSlots[(tx.next + 1) & tx.mask].state == 0) *flags |= 0x02;
    if (!info) return 0;
    std::memset(info, 0, kMGPLinkInfoSize);
    ZPStore16(info + 4, 18);
    ZPStore16(info + 6, 100);
    ZPStore16(info + 8, uint16_t(freeTxSlots));
    std::memcpy(info + 101, statistics, sizeof statistics);
    e = PollStatus(flags, info);
    GetAddressText(3, reinterpret_cast<char*>(info + 133), 81);
    GetAddressText(1, reinterpret_cast<char*>(info + 214), 81);
    return e;
}

// ---------------------------------------------------------------------------------------------
// CDLSerial

CDLSerial::CDLSerial() {
    TxActiveMin = 300;
    TxActiveTO = 300;
    MGPSetLegacyState(framing.txKey, kMGPLegacyInitialState);
    MGPSetLegacyState(framing.rxKey, kMGPLegacyInitialState);
    handshakeState = MGPLegacySeed(Now());
    buffers = new tRxBuffer[kBuffers]();
    packetSize = uint32_t(kMGPStreamPacketSizes[sizeIndex]);
    ZPTimeoutInit(&packetTimer);
}

CDLSerial::~CDLSerial() {
    FreeRxBuffers();
    delete[] buffers;
}

void CDLSerial::SetTransport(CSerIO* t) {
    transport = t;
    transportWriteState = t ? t->writeBusy : &gZeroWord;
    transportReadState = t ? t->readBusy : &gZeroWord;
}

CDLSerial::tRxBuffer* CDLSerial::TakeBuffer() {
    for (int i = 1; i <= kBuffers; i++) {
        int k = (lastBuffer + i) % kBuffers;
        if (!buffers[k].inUse) {
            buffers[k].inUse = 1;
            lastBuffer = k;
            return &buffers[k];
        }
    }
    return nullptr;
}

void CDLSerial::ReleasePacket(uint8_t* frame) {
    if (!frame) return;
    for (int i = 0; i < kBuffers; i++)
        if (buffers[i].frame == frame) buffers[i].inUse = 0;
}

void CDLSerial::TraceHeader(const char* prefix, const uint8_t* hdr) {
    if (!DLERRS) return;
    unsigned len = hdr[0] == kMGP2StreamId ? ZPLoad16(hdr + 6) : hdr[6];
    mgp_rt::ConsolePrintf("%sHdr: Id=%X Sq=%d Cm=%d Ck=%X L=%X\n", prefix, unsigned(ZPLoad16(hdr)), int(hdr[2]), int(hdr[3]),
                          unsigned(ZPLoad16(hdr + 4)), len);
}

ZPErr CDLSerial::ReadInto(void* buffer, int32_t n) { return ReadBytes(static_cast<uint8_t*>(buffer), n); }

int CDLSerial::MatchLineString(uint8_t byte) {
    for (int i = 0; i < 8; i++) {
        tLineString& l = lineStrings[i];
        int len = l.text[0];
        if (!len) continue;
        for (int pass = 0; pass < 2; pass++) {
            if (byte == l.text[l.pos]) {
                if (l.pos == len) return 1500 + i;
                l.pos++;
                break;
            }
            if (l.pos == 1) break;
            l.pos = 1;
        }
    }
    return 0;
}

ZPErr CDLSerial::GetPacket(uint8_t** frame) {
    *frame = nullptr;
    if (!transport) return kMGPErrConnection;
    if (strictFraming && failure[0]) return kMGPErrConnection;
    if (holdReceive) return 0;
    if (pollTransport) {
        ZPErr e = transport->Idle();
        if (e) {
            if (MidFrame())
                SetFailure("peer vanished in the middle of a frame");
            else if (e == kMGPErrConnection)
                SetFailure("peer closed the connection");  // reset rather than closed in order
            else
                SetFailure("transport error %d", int(e));
            return e;
        }
    }
    // Bytes of a header that did not start a frame are scanned again for the id bytes, so
    // stray bytes between frames cost nothing but themselves.
    for (;;) {
        if (*transportReadState == 1) {
            if (readerState == 2 && !reliableTransport && ZPTimeoutExpired(&packetTimer)) {
                readerState = 3;
                if (current) current->inUse = 0;
                if (current) TraceHeader("CDLSerial: Packet timeout: ", current->frame);
            } else if (readerState != 3) {
                return 0;
            }
        }
        const int h = framing.headerLength;
        ZPErr e = 0;
        switch (readerState) {
            case 0:
                current = TakeBuffer();
                if (!current) return kMGPErrWouldBlock;
                readerState = 1;
                e = ReadInto(current->frame, h);
                break;
            case 1: {
                const uint8_t* hdr = current->frame;
                int len = WireDataLength(hdr);
                if (strictFraming && (hdr[0] != framing.linkId[0] || hdr[1] != framing.linkId[1] || len > kMGPMaxData)) {
                    // The id is the one of the framing in force (the handshake's, then the agreed one).
                    current->inUse = 0;
                    current = nullptr;
                    readerState = 0;
                    if (hdr[0] != framing.linkId[0] || hdr[1] != framing.linkId[1])
                        SetFailure("malformed frame (bad link id %02X %02X)", hdr[0], hdr[1]);
                    else
                        SetFailure("over-long body (%d bytes)", len);
                    return kMGPErrConnection;
                }
                if (!strictFraming && (hdr[0] != syncId[0] || hdr[1] != syncId[1] || len > kMGPMaxData)) {
                    current->inUse = 0;
                    TraceHeader("* ", hdr);
                    const bool idGood = hdr[0] == syncId[0] && hdr[1] == syncId[1];
                    int from = idGood ? 1 : 0;
                    fPushLen = h - from;
                    std::memcpy(fPush, hdr + from, size_t(fPushLen));
                    fPushPos = 0;
                    readerState = 4;
                    continue;
                }
                if (len == 0) {
                    readerState = 2;
                    continue;
                }
                readerState = 2;
                e = ReadInto(current->frame + h, len);
                if (!e && *transportReadState == 1) {
                    ZPTimeoutStart(&packetTimer, uint32_t(packetTimeout), 1);
                    return 0;
                }
                break;
            }
            case 2:
                *frame = current->frame;
                current = nullptr;
                readerState = 0;
                return 0;
            case 3:
                if (*transportWriteState) return 0;
                transport->CancelIO(true, false);
                readerState = 4;
                continue;
            case 4:
                if (DLERRS) mgp_rt::ConsolePrintf("* RESYNC\n");
                readerState = 5;
                e = ReadByte(&syncBytes[0]);
                break;
            case 5:
                if (syncBytes[0] == kMGP1StreamId || syncBytes[0] == kMGP2StreamId) {
                    readerState = 6;
                    e = ReadByte(&syncBytes[1]);
                } else if (strictFraming) {
                    // Strict: the stream starts with a frame, it is not searched for one.
                    SetFailure("malformed frame (bad link id %02X)", syncBytes[0]);
                    return kMGPErrConnection;
                } else {
                    e = ReadByte(&syncBytes[0]);
                }
                break;
            case 6:
                if (strictFraming && syncBytes[1] != syncBytes[0]) {
                    SetFailure("malformed frame (bad link id %02X %02X)", syncBytes[0], syncBytes[1]);
                    return kMGPErrConnection;
                }
                if (syncBytes[1] == syncBytes[0]) {
                    readerState = 7;
                    e = ReadBytes(headerRest, syncBytes[0] == kMGP2StreamId ? 6 : 5);
                } else if (syncBytes[1] == kMGP1StreamId || syncBytes[1] == kMGP2StreamId) {
                    // The unequal partner may itself open the id of the next frame.
                    syncBytes[0] = syncBytes[1];
                    e = ReadByte(&syncBytes[1]);
                } else {
                    readerState = 5;
                    e = ReadByte(&syncBytes[0]);
                }
                break;
            case 7: {
                syncId[0] = syncBytes[0];
                syncId[1] = syncBytes[1];
                current = TakeBuffer();
                if (!current) return kMGPErrWouldBlock;
                const int nh = syncBytes[0] == kMGP2StreamId ? kMGP2HeaderLength : kMGP1HeaderLength;
                current->frame[0] = syncBytes[0];
                current->frame[1] = syncBytes[1];
                std::memcpy(current->frame + 2, headerRest, size_t(nh - 2));
                readerState = 1;
                framing.headerLength = nh;
                if (DLRCV) mgp_rt::ConsolePrintf("MGP: Sync to MGP%d\n", nh == kMGP2HeaderLength ? 2 : 1);
                InstallFraming();
                continue;
            }
            case 8:
                readerState = 9;
                e = ReadByte(&syncBytes[0]);
                break;
            case 9: {
                int m = MatchLineString(syncBytes[0]);
                if (!m) {
                    readerState = 8;
                    continue;
                }
                if (m == 1500 || m == 1501) {
                    syncBytes[0] = syncBytes[1] = m == 1500 ? kMGP1StreamId : kMGP2StreamId;
                    readerState = 6;
                    continue;
                }
                return m <= 1503 ? 1502 : 1504;
            }
            default: readerState = 4; continue;
        }
        if (e) {
            if (DLERRS) mgp_rt::ConsolePrintf("* Read error %d\n", int(e));
            receiveErrors++;
            lastReceiveError = e;
            return e;
        }
        if (*transportReadState == 1) return 0;
    }
}

ZPErr CDLSerial::ReadByte(uint8_t* out) { return ReadBytes(out, 1); }

ZPErr CDLSerial::ReadBytes(uint8_t* out, int32_t n) {
    int32_t k = 0;
    while (k < n && fPushPos < fPushLen) out[k++] = fPush[fPushPos++];
    fReadRequested = n - k;
    if (k == n) return 0;
    return transport->ReadAsync(out + k, n - k);
}

// A read the reader asked for has completed and waits to be taken up. States 0, 4 and 8 are about
// to ask the transport for new bytes, so they hold nothing yet.
bool CDLSerial::ReaderHasInput() const {
    if (!transport || *transportReadState == 1) return false;
    return readerState != 0 && readerState != 4 && readerState != 8;
}

bool CDLSerial::MidFrame() const {
    if (!transport) return false;
    const bool pending = *transportReadState == 1;
    switch (readerState) {
        case 1: return !pending || transport->ReadRemaining() < fReadRequested;  // part of a header
        case 2: return true;                                                      // header, not all of the body
        case 6:
        case 7: return true;  // the id byte(s) of a frame
        default: return false;
    }
}

ZPErr CDLSerial::PutPacket(const uint8_t* frame, int32_t length) {
    if (!transport) return kMGPErrConnection;
    return transport->Write(frame, length);
}

ZPErr CDLSerial::InstallFraming() {
    CDLink::InstallFraming();
    if (framing.headerLength == kMGP2HeaderLength) {
        framing.linkId[0] = framing.linkId[1] = kMGP2StreamId;
        framing.check = CalcLinkCRC;
    } else {
        framing.linkId[0] = framing.linkId[1] = kMGP1StreamId;
        framing.check = CalcCS;
    }
    return 0;
}

ZPErr CDLSerial::FillHandshake(uint8_t* record) {
    ZPStore32(record + 14, handshakeState);
    return 0;
}

void CDLSerial::PrepareHandshake() {
    framing.cipherKind = kMGPCryptLegacy;
    InstallFraming();
    TxActiveTO = 66;
}

void CDLSerial::GetPeerName(const void* peer, char* text, size_t size) {
    if (size) text[0] = 0;
    if (transport) transport->GetPeerName(peer, text, size);
}

ZPErr CDLSerial::GetAddressText(int32_t kind, char* text, size_t size) {
    if (size) text[0] = 0;
    if (!transport) return kMGPErrConnection;
    return transport->GetAddrStr(kind, text, size);
}

void CDLSerial::ChoosePacketSize() {
    if (linkPacketSize) {
        sizeIndex = 4;
        for (int i = 0; i < 5; i++)
            if (kMGPStreamPacketSizes[i] >= linkPacketSize) {
                sizeIndex = i;
                break;
            }
    }
    maxSizeIndex = sizeIndex;
    packetSize = uint32_t(kMGPStreamPacketSizes[sizeIndex]);
}

void CDLSerial::Adapt(int32_t cls, int32_t fallback, int32_t fixed, int32_t trace) {
    if (!fixed && cls < 0) cls = fallback;
    if (cls >= 0) {
        speedClass = cls;
        if (cls == 3 || cls == 4) sizeIndex = 2;
        if (cls >= 5) sizeIndex = 3;
    } else {
        speedClass = fallback;
    }
    ChoosePacketSize();
    if (speedClass == 0) TxActiveMin = 1000;
    if (speedClass == 1) TxActiveMin = 500;
    TxActiveTO = TxActiveMin;
    if (trace) mgp_rt::ConsolePrintf("MGP: Adapt CS=%d Pkt=%d TO=%d\n", int(speedClass), int(packetSize), int(TxActiveTO));
}

void CDLSerial::AdjustTxActiveTO(bool worse) {
    if (worse && sizeIndex > 0) {
        sizeIndex--;
        if (DLERRS) mgp_rt::ConsolePrintf("--Packet Size: %d\n", kMGPStreamPacketSizes[sizeIndex]);
    } else if (!worse && sizeIndex < maxSizeIndex) {
        sizeIndex++;
        if (DLERRS) mgp_rt::ConsolePrintf("++Packet Size: %d\n", kMGPStreamPacketSizes[sizeIndex]);
    }
    packetSize = uint32_t(kMGPStreamPacketSizes[sizeIndex]);
    CDLink::AdjustTxActiveTO(worse);
}

void CDLSerial::ApplyHandshake(uint8_t* record, bool apply, bool resetFlag, bool trace) {
    const int oldHeader = framing.headerLength;
    CDLink::ApplyHandshake(record, apply, resetFlag, trace);
    if (!apply) {
        ZPStore32(record + 16, handshakeState);
        return;
    }
    MGPSetLegacyState(framing.txKey, handshakeState);
    int16_t hint = int16_t(ZPLoad16(record + 20));
    if (hint && hint != linkPacketSize) {
        linkPacketSize = hint;
        ChoosePacketSize();
    }
    int16_t pkt = int16_t(ZPLoad16(record + 10));
    while (maxSizeIndex > 0 && pkt < kMGPStreamPacketSizes[maxSizeIndex]) maxSizeIndex--;
    if (sizeIndex > maxSizeIndex) sizeIndex = maxSizeIndex;
    packetSize = uint32_t(kMGPStreamPacketSizes[sizeIndex]);
    Reset(resetFlag);
    if (readerState == 1 && current && framing.headerLength != oldHeader) RefitHeaderRead(oldHeader);
}

// The reader asked for a header in the handshake's form (a peer may send its request with the
// 7-byte header and agree on the 8-byte one): the read is fitted to the agreed form, keeping
// what has arrived.
void CDLSerial::RefitHeaderRead(int oldHeader) {
    const int32_t got = oldHeader - (*transportReadState == 1 ? transport->ReadRemaining() : 0);
    transport->CancelIO(true, false);
    const int h = framing.headerLength;
    if (got > h) {
        fPushLen = got - h;  // a byte beyond the shorter header is the start of the data
        std::memcpy(fPush, current->frame + h, size_t(fPushLen));
        fPushPos = 0;
    } else if (got < h) {
        ReadBytes(current->frame + got, h - got);
    }
}

ZPErr CDLSerial::OpenTransport(const tMGPProfile* profile, int) {
    packetSize = uint32_t(kMGPStreamPacketSizes[sizeIndex]);
    CD = 0;
    for (auto& l : lineStrings) {
        l.text[0] = 0;
        l.pos = 1;
    }
    tMGPKey keys[9] = {{"CD", kMGPKeyI16, &CD, 0}};
    static const char* names[8] = {"L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"};
    for (int i = 0; i < 8; i++) keys[i + 1] = {names[i], kMGPKeyCounted, lineStrings[i].text, 11};
    MGPParseProfile(profile, keys, 9);
    if (lineStrings[0].text[0]) readerState = 8;
    return 0;
}

ZPErr CDLSerial::BadPacket() {
    readerState = 3;
    return 0;
}

ZPErr CDLSerial::PollStatus(uint32_t* flags, uint8_t* info) {
    if (!transport) return kMGPErrConnection;
    if (pollTransport) {
        ZPErr e = transport->Idle();
        if (e) return e;
    }
    *flags |= kSerOpen;
    ZPErr result = transport->GetStatus(flags, nullptr);
    if (result && (*flags & kSerClosed))
        SetFailure(MidFrame() ? "peer vanished in the middle of a frame" : "peer closed the connection");
    else if (result)
        SetFailure("transport error %d", int(result));
    if (CD) {
        if (*flags & kSerOpen) {
            carrierLostAt = 0;
        } else if (!carrierLostAt) {
            carrierLostAt = Now() ? Now() : 1;
            if (DLERRS) mgp_rt::ConsolePrintf("* CD Loss\n");
        } else if (Now() - carrierLostAt > 120) {
            return kMGPErrCarrier;
        }
    }
    if (!info) return result;
    static const int32_t rates[9] = {30, 120, 240, 480, 960, 1920, 3840, 1440, 5760};
    static const int32_t eff[5] = {84, 90, 94, 97, 98};
    ZPStore16(info + 6, uint16_t(speedClass));
    ZPStore16(info + 10, 0);
    if (speedClass >= 0 && speedClass <= 8) {
        ZPStore32(info + 12, uint32_t(rates[speedClass]));
        ZPStore32(info + 16, uint32_t(rates[speedClass] * eff[sizeIndex] / 100));
    } else {
        ZPStore32(info + 12, uint32_t(-1));
        ZPStore32(info + 16, uint32_t(-1));
    }
    info[20] = 0;
    std::memcpy(info + 101, statistics, sizeof statistics);
    ZPStore32(info + 129, 1);
    return result;
}

// ---------------------------------------------------------------------------------------------
// CDLStrm

CDLStrm::CDLStrm() {
    packetTimeout = 3600;
    sizeIndex = maxSizeIndex = 4;
    packetSize = 1024;
    windowSize = 32;
    profilePacketSize = 1024;
}

ZPErr CDLStrm::Reset(bool full) {
    if (full) writeIndex = rxExpected = rxReleaseIndex = txDoneIndex = 0;
    return CDLink::Reset(full);
}

ZPErr CDLStrm::InstallFraming() {
    CDLSerial::InstallFraming();
    framing.check = CalcCS4;
    return 0;
}

ZPErr CDLStrm::PollStatus(uint32_t* flags, uint8_t* info) {
    ZPErr e = CDLSerial::PollStatus(flags, info);
    if (info) ZPStore32(info + 129, 0);
    return e;
}

// The frames queued from writeIndex on (count of them, bytes in all) go out in one send: a
// window's frames cost one system call, not one each.
ZPErr CDLStrm::SendQueued(int32_t count, size_t bytes) {
    batch.resize(bytes);
    size_t at = 0;
    for (int32_t i = 0; i < count; i++) {
        tTxSlot& q = txSlots[(writeIndex + i) & tx.mask];
        Trace(DLSEND, "> Send:", q.frame, -1);
        std::memcpy(batch.data() + at, q.frame, size_t(q.frameLength));
        at += size_t(q.frameLength);
    }
    int16_t* done = nullptr;
    ZPErr e = transport->WriteAsync(batch.data(), int32_t(bytes), &done);
    if (e) {
        if (e == kMGPErrConnection) SetFailure("peer closed the connection");
        else SetFailure("transport error %d", int(e));
        return e;
    }
    const uint32_t now = Now();
    for (int32_t i = 0; i < count; i++) {
        tTxSlot& q = txSlots[(writeIndex + i) & tx.mask];
        q.state = 2;
        q.writeDone = done;  // all of them are written when the one send is
        q.lastSent = now;
    }
    writeIndex = (writeIndex + count) % tx.modulus;
    return 0;
}

ZPErr CDLStrm::IdleTxStrm() {
    if (!txSlots) return kMGPErrConnection;
    for (;;) {
        if (freeTxSlots >= tx.count || *transportWriteState != 0) return 0;
        bool progressed = false;
        tTxSlot& w = txSlots[writeIndex & tx.mask];
        int32_t queued = 0;
        size_t bytes = 0;
        if (w.state == 1 && !reorderWrites) {
            while (queued < tx.count) {
                const tTxSlot& q = txSlots[(writeIndex + queued) & tx.mask];
                if (q.state != 1) break;
                bytes += size_t(q.frameLength);
                queued++;
            }
        }
        if (queued > 1) {
            if (!transport) return kMGPErrConnection;
            ZPErr e = SendQueued(queued, bytes);
            if (e) return e;
            progressed = true;
        } else if (w.state == 1) {
            if (!transport) return kMGPErrConnection;
            tTxSlot* out = &w;
            int32_t step = 1;
            if (reorderWrites) {
                tTxSlot& n = txSlots[(writeIndex + 1) & tx.mask];
                if (overtaken) {
                    step = 2;  // the held frame follows the one that overtook it
                } else if (n.state == 1 && &n != &w) {
                    out = &n;
                    step = 0;
                } else {
                    out = nullptr;  // held until the next frame is queued
                }
            }
            if (out) {
                Trace(DLSEND, "> Send:", out->frame, -1);
                ZPErr e = transport->WriteAsync(out->frame, out->frameLength, &out->writeDone);
                if (e) {
                    if (e == kMGPErrConnection) SetFailure("peer closed the connection");  // reset while we send
                    else SetFailure("transport error %d", int(e));
                    return e;
                }
                out->state = 2;
                out->lastSent = Now();
                overtaken = reorderWrites && step == 0;
                writeIndex = (writeIndex + step) % tx.modulus;
                progressed = true;
            }
        }
        tTxSlot& d = txSlots[txDoneIndex & tx.mask];
        if (d.state == 2) {
            if (!d.writeDone && DLERRS) mgp_rt::ConsolePrintf("CDLStrm(IdleTxStrm): Bad 'Writing' flag pointer!\n");
            if (!d.writeDone || *d.writeDone != 1) {
                d.state = 0;
                txDoneIndex = (txDoneIndex + 1) % tx.modulus;
                freeTxSlots++;
                progressed = true;
            }
        }
        if (!progressed) return 0;
    }
}

ZPErr CDLStrm::Idle() {
    ZPErr e = IdleTxStrm();
    if (e) return e;
    if (ZPTimeoutExpired(&statusTimer)) {
        ZPTimeoutStart(&statusTimer, 60, 1);
        uint32_t flags = 0;
        e = PollStatus(&flags, nullptr);
        if (e) return e;
    }
    if (!rxSlots) return kMGPErrConnection;
    tRxSlot& rel = rxSlots[rxReleaseIndex & rx.mask];
    if (rel.state == 6) {
        ReleasePacket(rel.buffer);
        rel.buffer = nullptr;
        rel.state = 0;
        rxReleaseIndex = (rxReleaseIndex + 1) % rx.modulus;
    }
    tRxSlot& slot = rxSlots[rxExpected & rx.mask];
    if (slot.state != 0) return 0;
    uint8_t* f = nullptr;
    e = GetPacket(&f);
    if (e == kMGPErrWouldBlock) return 0;
    if (e) return e;
    if (!f) return 0;
    const uint8_t cmd = f[3], seq = f[2];
    char why[96];
    why[0] = 0;
    if (cmd < 4) {
        std::snprintf(why, sizeof why, "MGP: Illegal packet in protocol (%lu).\n", (unsigned long)cmd);
        SetFailure("illegal control frame in a stream link (cmd %u)", unsigned(cmd));
    } else if (seq != rxExpected) {
        std::snprintf(why, sizeof why, "MGP: Packet out of sequence (#%lu, expected #%lu).\n", (unsigned long)seq,
                      (unsigned long)rxExpected);
        SetFailure("frame out of sequence (#%u, expected #%u)", unsigned(seq), unsigned(rxExpected));
    } else {
        Trace(DLRCV, "< Packet:", f, -1);
        if (MGPVerifyFrame(&framing, f)) {
            slot.buffer = f;
            slot.state = 4;
            slot.length = MGPFrameDataLength(framing.headerLength, f);
            statistics[3]++;
            rxExpected = (rxExpected + 1) % rx.modulus;
            return 0;
        }
        std::snprintf(why, sizeof why, "Bad CRC [%d]\n", int(seq));
        SetFailure("bad frame check (#%u)", unsigned(seq));
    }
    if (reliableTransport || DLERRS) {
        mgp_rt::ConsolePrintf("%s", why);
        mgp_rt::ConsolePrintf("  %02X %02X %02X %02X %02X %02X %02X %02X\n", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
    }
    ReleasePacket(f);
    return reliableTransport ? ZPErr(kMGPErrConnection) : ZPErr(kMGPErrNoResponse);
}

// ---------------------------------------------------------------------------------------------
// CDLPipe

void CDLPipe::Connect(CDLPipe* other, uint32_t serverVersion) {
    peer = other;
    ServerVersion = serverVersion;
}

ZPErr CDLPipe::Idle() {
    if (!peer || !peer->txSlots || !rxSlots) return 0;
    tTxSlot& t = peer->txSlots[takeIndex % peer->tx.count];
    tRxSlot& r = rxSlots[takeIndex % rx.count];
    if (t.state == 1 && r.state == 0) {
        r.state = 4;
        r.buffer = t.frame;
        r.length = peer->framing.headerLength == kMGP2HeaderLength ? (t.frame[6] << 8) | t.frame[7] : t.frame[6];
        takeIndex = (takeIndex + 1) % peer->tx.modulus;
    }
    const int ri = releaseIndex % rx.count;
    if (rxSlots[ri].state == 6) {
        peer->txSlots[ri % peer->tx.count].state = 0;
        rxSlots[ri].state = 0;
        rxSlots[ri].buffer = nullptr;
        peer->freeTxSlots++;
        releaseIndex = (releaseIndex + 1) % rx.modulus;
    }
    return 0;
}
