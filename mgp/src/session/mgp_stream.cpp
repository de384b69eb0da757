// The byte-stream link over a reliable stream.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_legacy_keys.h"
#include "sessions.h"
#include "zp/zp_endian.h"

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
    ZPErr e = IdleStep();
    if (e) return e;
    // The receive step lets the transport finish a write left part done (GetPacket runs its idle
    // work): the slots of that write are free now, and frames held behind it may go. Without this
    // second look a sender whose window is full would wait for a socket event that never comes,
    // the socket having taken everything.
    if (freeTxSlots < tx.count && *transportWriteState == 0) return IdleTxStrm();
    return 0;
}

ZPErr CDLStrm::IdleStep() {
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

