// The byte-stream link over a serial-style transport.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/epoll.h>

#include "../mgp_rt.h"
#include "mgp/mgp_legacy_keys.h"
#include "sessions.h"
#include "zp/zp_endian.h"
#include "link_idle.h"
#include "mgp/mgp_net.h"

namespace {

int WireDataLength(const uint8_t* hdr) {
    return hdr[0] == kMGP2StreamId ? (hdr[6] << 8) | hdr[7] : hdr[6];
}

}  // namespace

const int32_t kMGPStreamPacketSizes[5] = {80, 128, 232, 512, 1024};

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
    transportWriteState = t ? t->writeBusy : &gMGPNoTransportState;
    transportReadState = t ? t->readBusy : &gMGPNoTransportState;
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

void CDLSerial::WaitForRoom(uint32_t micros) {
    auto* tcp = dynamic_cast<CSerTCP*>(transport);
    // Bytes already read ahead raise no socket event: the caller's next idle step takes them.
    if (!tcp || tcp->InputHeld() || InputPending()) return;
    int fds[2];
    int n = tcp->Descriptors(fds, 2);
    if (n == 0) return;
    ZPSocket sockets[2];
    uint32_t interests[2];
    for (int i = 0; i < n; i++) {
        sockets[i] = fds[i];
        interests[i] = CSocketMonitor::kInputEvents | uint32_t(EPOLLOUT);
    }
    gSocketMonitor.Wait(sockets, interests, n, micros);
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

// What a step of the frame reader asks of its loop: go on at once, see to the read it started, or
// return.
enum class CDLSerial::tReadNext { kAgain, kRead, kReturn };

// A frame header read: a body to read next, a frame without body complete, or (a foreign id or an
// over-long length) the link ended when framing is strict, else a resynchronisation from the
// header's bytes. *e the read's error (kRead) or the value to return (kReturn).
CDLSerial::tReadNext CDLSerial::HeaderRead(ZPErr* e) {
    const int h = framing.headerLength;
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
        *e = kMGPErrConnection;
        return tReadNext::kReturn;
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
        return tReadNext::kAgain;
    }
    if (len == 0) {
        readerState = 2;
        return tReadNext::kAgain;
    }
    readerState = 2;
    *e = ReadInto(current->frame + h, len);
    if (!*e && *transportReadState == 1) {
        ZPTimeoutStart(&packetTimer, uint32_t(packetTimeout), 1);
        *e = 0;
        return tReadNext::kReturn;
    }
    return tReadNext::kRead;
}

// One byte of a resynchronisation: the first (state 5) and second (state 6) byte of a link id
// looked for, the rest of the header read once both match. *e the read's error; false when
// strict framing finds a foreign id (the link ends).
bool CDLSerial::ReadSyncByte(ZPErr* e) {
    if (readerState == 5) {
        if (syncBytes[0] == kMGP1StreamId || syncBytes[0] == kMGP2StreamId) {
            readerState = 6;
            *e = ReadByte(&syncBytes[1]);
        } else if (strictFraming) {
            // Strict: the stream starts with a frame, it is not searched for one.
            SetFailure("malformed frame (bad link id %02X)", syncBytes[0]);
            return false;
        } else {
            *e = ReadByte(&syncBytes[0]);
        }
        return true;
    }
    if (strictFraming && syncBytes[1] != syncBytes[0]) {
        SetFailure("malformed frame (bad link id %02X %02X)", syncBytes[0], syncBytes[1]);
        return false;
    }
    if (syncBytes[1] == syncBytes[0]) {
        readerState = 7;
        *e = ReadBytes(headerRest, syncBytes[0] == kMGP2StreamId ? 6 : 5);
    } else if (syncBytes[1] == kMGP1StreamId || syncBytes[1] == kMGP2StreamId) {
        // The unequal partner may itself open the id of the next frame.
        syncBytes[0] = syncBytes[1];
        *e = ReadByte(&syncBytes[1]);
    } else {
        readerState = 5;
        *e = ReadByte(&syncBytes[0]);
    }
    return true;
}

// A link id and the rest of its header found: the framing of that version installed and the
// header read as a frame's. False when no receive buffer is free.
bool CDLSerial::TakeSyncedHeader() {
    syncId[0] = syncBytes[0];
    syncId[1] = syncBytes[1];
    current = TakeBuffer();
    if (!current) return false;
    const int nh = syncBytes[0] == kMGP2StreamId ? kMGP2HeaderLength : kMGP1HeaderLength;
    current->frame[0] = syncBytes[0];
    current->frame[1] = syncBytes[1];
    std::memcpy(current->frame + 2, headerRest, size_t(nh - 2));
    readerState = 1;
    framing.headerLength = nh;
    if (DLRCV) mgp_rt::ConsolePrintf("MGP: Sync to MGP%d\n", nh == kMGP2HeaderLength ? 2 : 1);
    InstallFraming();
    return true;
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
                const tReadNext next = HeaderRead(&e);
                if (next == tReadNext::kAgain) continue;
                if (next == tReadNext::kReturn) return e;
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
            case 6:
                if (!ReadSyncByte(&e)) return kMGPErrConnection;
                break;
            case 7:
                if (!TakeSyncedHeader()) return kMGPErrWouldBlock;
                continue;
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

