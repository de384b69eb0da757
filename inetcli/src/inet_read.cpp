// Reading what the server sent for an object (bodies, forks, style and document-edit data), sending
// changed data back in chunks, and the recipient counts of a message being written.
#include <algorithm>
#include <cstring>

#include "inetcli/inet_client.h"
#include "data/object_types.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_link.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"

namespace {

constexpr uint32_t kRequestBody = 1056;

bool InFillState(int32_t state) {
    return state == kObjOpening || state == kObjFilling || state == kObjAborting ||
           (state >= kObjSending && state <= kObjSelecting);
}

}  // namespace

ZPHandle CInetObject::GetDataSize(uint16_t kind, uint64_t** counter) {
    uint64_t* c = nullptr;
    ZPHandle h = 0;
    switch (kind) {
    case kDataBody: h = BodyHandle; c = &FillPos; break;
    case kDataDataFork: h = DataForkHandle; c = &FillPos; break;
    case kDataResFork: h = ResourceForkHandle; c = &FillPos2; break;
    case kDataAltBody: h = AltBodyHandle; c = &FillPos2; break;
    case kDataStyle: h = StyleHandle; break;
    case kDataDocEdit: h = DocEditHandle; break;
    default: break;
    }
    if (counter) *counter = c;
    return h;
}

// Where the received bytes of a kind end. A kind with an announced total fills a block sized for
// it and counts what came; without one the data is appended and the block holds just what came
// (its counter does not move then, so it cannot tell the end). A counter is never trusted beyond
// the block it counts into.
uint64_t CInetObject::ReceivedEnd(uint16_t kind) {
    uint64_t* counter = nullptr;
    ZPHandle h = GetDataSize(kind, &counter);
    if (!h) return 0;
    uint64_t size = ZPGetHandleSize64(h);
    uint64_t announced = 0;
    switch (kind) {
    case kDataBody: case kDataAltBody: announced = ItemInfo.bodySize; break;
    case kDataDataFork: announced = DataForkSize(); break;
    case kDataResFork: announced = ResourceForkSize(); break;
    default: break;
    }
    return (counter && announced > 0) ? std::min(*counter, size) : size;
}

uint64_t CInetObject::GetDataRemaining(uint16_t kind, uint64_t position) {
    uint64_t end = ReceivedEnd(kind);
    return position < end ? end - position : 0;
}

int32_t CInetObject::ReadData(uint16_t kind, uint8_t* buffer, uint64_t* lengthInOut, uint64_t* positionInOut,
                              int32_t wait, CInetClient* session) {
    uint64_t wanted = (buffer && lengthInOut) ? *lengthInOut : 0;
    uint64_t position = positionInOut ? *positionInOut : 0;
    uint64_t copy = 0;
    int32_t result = 0;
    int32_t counter = 0;
    uint64_t deadline = 0, seen = 0;
    for (;;) {
        uint64_t available = GetDataRemaining(kind, position);
        if (available > wanted) {
            copy = wanted;
            result = 0;
            break;
        }
        if (State.state == kObjReady) {
            copy = available;
            result = available ? 0 : 3;
            break;
        }
        if (!InFillState(State.state)) {
            result = 1;
            break;
        }
        result = 2;
        if (wait != 1 || !session) break;
        // The wait is bounded: a server that sends nothing more within the reply limit ends it.
        uint64_t now = ZPTickCount();
        if (deadline == 0 || available != seen) {
            deadline = now + uint64_t(InetClientReplyTimeout()) * 60;
            seen = available;
        } else if (now >= deadline) {
            Log(1, "ReadData: no data from the server within %d s", InetClientReplyTimeout());
            if (session->IsConnValid()) session->Connection()->fFlaggedForDisconnect = true;
            result = kInetErrConnGone;
            break;
        }
        AddRef();
        TransientHolds++;
        ZPErr r = session->IdleBackoff(&counter, 5, 10, 50, 1);
        bool alone = RefCount == 1;
        // A large file's information handed the object to a streamed download during the wait:
        // the read goes on there (this object holds none of the file's bytes).
        CInetObject* taker = StreamTaker;
        if (taker) taker->AddRef();
        TransientHolds--;
        Release();
        if (taker) {
            int32_t t = taker->ReadData(kind, buffer, lengthInOut, positionInOut, wait, session);
            taker->Release();
            return t;
        }
        if (alone) {  // every holder let the object go during the wait
            if (lengthInOut) *lengthInOut = 0;
            return 1;
        }
        if (r) break;
    }
    if (copy > 0) {
        uint64_t* fill = nullptr;
        ZPHandle h = GetDataSize(kind, &fill);
        uint8_t state = 0;
        auto* p = h ? static_cast<uint8_t*>(ZPLockHandle(h, &state)) : nullptr;
        if (!p) {
            copy = 0;
            result = 1;
        } else {
            memcpy(buffer, p + position, copy);
            ZPUnlockHandle(h, state);
        }
    }
    if (lengthInOut) *lengthInOut = copy;
    if (positionInOut) *positionInOut = position + copy;
    return result;
}

ZPErr CInetObject::UpdateDataChunk(uint16_t kind, const uint8_t* data, uint64_t length, uint64_t offset) {
    if (!ConnValid()) return kInetErrConnGone;
    auto* conn = dynamic_cast<CICMGConnObject*>(fConn);
    uint64_t chunk = 232;
    if (fConn->fSession) {
        int packet = fConn->fSession->GetPacketSize();
        if (packet > 12) chunk = uint64_t(packet - 12);
    }
    // One chunk never passes the request body behind its 12 header bytes.
    chunk = std::min<uint64_t>(chunk, kRequestBody - 12);
    int32_t pace = std::max<int32_t>(fConn->fMessagesPerReceive, 1);

    uint64_t* counter = nullptr;
    ZPHandle h = GetDataSize(kind, &counter);
    bool endKnown = counter || h;
    uint64_t end = h ? ReceivedEnd(kind) : counter ? *counter : 0;
    uint8_t* own = nullptr;
    uint8_t lockState = 0;
    if (h && ZPGetHandleSize64(h) >= end) {
        if (ZPGetHandleSize64(h) < offset + length && ZPSetHandleSize64(h, offset + length) != 0) return 1002;
        own = static_cast<uint8_t*>(ZPLockHandle(h, &lockState));
    }
    int cls = 9;
    ZPErr result = 0;
    int32_t sent = 0;
    // TEXT, FILE, ARCHIVE and MGFILE objects take appended data as an upload.
    bool fileType = IsFileType(fObjType);
    uint8_t record[kRequestBody];
    while (length > 0 && result == 0) {
        uint64_t n = std::min(chunk, length);
        if (endKnown) {
            if (cls == 9 && offset < end && offset + n > end) n = end - offset;
            else if (offset >= end) cls = 10;
        }
        memset(record, 0, sizeof record);
        ZPStore16(record, uint16_t(ObjID));
        ZPStore16(record + 2, kind);
        ZPStore16(record + 4, uint16_t(0xFFFF));
        if (cls == 9 || !fileType) {
            ZPStore32(record + 6, uint32_t(offset));
            ZPStore16(record + 10, uint16_t(n));
            memcpy(record + 12, data, n);
        } else {
            ZPStore16(record + 6, uint16_t(n | (n == length ? 0x8000 : 0)));
            memcpy(record + 8, data, n);
            fOwnItem.size += n;
            if (kind == kDataDataFork) {
                FillPos += n;
                memcpy(FileInfo + kFileInfoDataFork, &FillPos, 8);
                MLItem::SetFieldLong(&fOwnItem, 12, int32_t(uint32_t(FillPos)));
            } else if (kind == kDataResFork) {
                FillPos2 += n;
                memcpy(FileInfo + kFileInfoResourceFork, &FillPos2, 8);
                MLItem::SetFieldLong(&fOwnItem, 13, int32_t(uint32_t(FillPos2)));
            }
        }
        if (own) memcpy(own + offset, data, n);
        length -= n;
        if (cls == 10) end += n;
        data += n;
        offset += n;
        result = SendMsg(cls, record, false);
        if (result == 0 && length > 0 && ++sent % pace == 0) {
            // Let the link send what is queued before more chunks follow.
            ZPErr r = conn ? conn->Drain(0) : 0;
            if (!ConnValid()) {
                Log(1, "UpdateDataChunk: Conn obj went NULL waiting for free buffer");
                result = kInetErrConnGone;
            } else if (r) {
                result = r;
            }
        }
    }
    if (own) ZPUnlockHandle(h, lockState);
    if (counter) *counter = end;
    return result;
}

int32_t CInetObject::GetRecipientCount(int16_t kind) {
    // Kinds filed together are counted together.
    int16_t other = kind;
    switch (kind) {
    case 4: other = 29; break;
    case 29: other = 4; break;
    case 5: other = 30; break;
    case 30: other = 5; break;
    case 14: other = 19; break;
    case 19: other = 14; break;
    default: break;
    }
    // A backlink list files its kind-30 entries as kind 55.
    if (kind == 30 && fObjType == kObjTypeBacklink) kind = other = 55;
    if (!fListData) return 0;
    int32_t n = 0;
    for (int32_t r = 0; r < fListData->RowCount(); r++) {
        MLItem* item = fListData->GetItem(r);
        if (item && (item->ObjType == uint8_t(kind) || item->ObjType == uint8_t(other))) n++;
    }
    return n;
}
