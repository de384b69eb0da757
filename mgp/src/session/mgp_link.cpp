// The sliding-window link.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_legacy_keys.h"
#include "sessions.h"
#include "zp/zp_endian.h"
#include "link_idle.h"

namespace {

bool ValidWindow(int w) { return w == 2 || w == 4 || w == 8 || w == 16 || w == 32; }

// The longest sleep of a send waiting for a free slot; the socket's readiness normally ends it.
constexpr uint32_t kRoomWaitMicros = 20000;

}  // namespace

int16_t gMGPNoTransportState = 0;

// ---------------------------------------------------------------------------------------------
// CDLink

uint32_t CDLink::Now() { return uint32_t(ZPTickCount()); }

CDLink::CDLink() {
    transportWriteState = &gMGPNoTransportState;
    transportReadState = &gMGPNoTransportState;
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

void CDLink::WaitForRoom(uint32_t) {}

ZPErr CDLink::XmitPacket(int cls, int length, const tMGPMsg* record, MGPWaitFn wait, void* waitArg, bool replyForm,
                         bool immediate) {
    if (!txSlots) return kMGPErrConnection;
    ZPTimeout limit;
    ZPTimeoutInit(&limit);
    ZPTimeoutStart(&limit, 9000, 1);
    bool flushed = false;
    for (;;) {
        if (tx.dead) {
            if (DLERRS) mgp_rt::ConsolePrintf("TX: No buffers\n");
            return kMGPErrConnection;
        }
        tTxSlot& s = txSlots[tx.next & tx.mask];
        if (s.state == 0) break;
        if (immediate) {
            // A held window is full: it goes out now, and its slots are free again when the
            // socket took it whole.
            if (!holdOutput || flushed) return kMGPErrWouldBlock;
            flushed = true;
            if (ZPErr e = Idle()) return e;
            continue;
        }
        if (ZPTimeoutExpired(&limit)) {
            tx.dead = 1;
            if (DLERRS) mgp_rt::ConsolePrintf("TX: No buffers\n");
            return kMGPErrConnection;
        }
        ZPErr e = Idle();
        if (e) return e;
        // The idle step made room: the frame goes now, without a pass through the waits.
        if (txSlots[tx.next & tx.mask].state == 0) continue;
        // Still no free slot: the socket has not taken the window yet. The task sleeps until it
        // can write or read again instead of trying the send over and over.
        WaitForRoom(kRoomWaitMicros);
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
    return holdOutput ? 0 : Idle();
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
