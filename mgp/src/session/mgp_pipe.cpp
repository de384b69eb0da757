// Two links joined in memory.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "../mgp_rt.h"
#include "mgp/mgp_legacy_keys.h"
#include "sessions.h"
#include "zp/zp_endian.h"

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
