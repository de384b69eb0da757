// Streamed download of large forks through two buffers.
#include "inetcli/stream_download.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "inetcli/inet_client.h"

namespace {

int16_t Rd16s(const uint8_t* p, int at) {
    int16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
}

int16_t DefaultFork(uint16_t type) { return type == 6 || type == 35 ? 12 : 6; }

CInetObject* MakeStreamDownload(CInetObject* source) {
    auto* d = new (std::nothrow) CStreamDownload(source->fConn, source->fOwnItem.ObjID, source->LogProc);
    if (!d) return nullptr;
    if (!d->Ready()) {
        d->Release();
        return nullptr;
    }
    d->TakeOver(source);
    return d;
}

}  // namespace

void InstallStreamDownload() { SetStreamDownloadFactory(MakeStreamDownload); }

CStreamDownload::CStreamDownload(CMGConnObject* conn, int16_t parentObjID, InetLogProc log)
    : CInetObject(conn, parentObjID, log) {
    BufA.data.reset(new (std::nothrow) uint8_t[kBufferSize]);
    BufB.data.reset(new (std::nothrow) uint8_t[kBufferSize]);
}

uint64_t CStreamDownload::ForkTotal(uint16_t kind) const {
    switch (kind) {
    case 6: case 70: return ItemInfo.bodySize;
    case 12: return DataForkSize();
    case 13: return ResourceForkSize();
    default: return 0;
    }
}

void CStreamDownload::TakeOver(CInetObject* old) {
    if (auto* conn = ConnValid() ? dynamic_cast<CICMGConnObject*>(fConn) : nullptr) conn->ReplaceObject(old, this);
    std::swap(fItemStore, old->fItemStore);
    std::swap(fListData, old->fListData);
    std::swap(fSchema, old->fSchema);
    std::memcpy(FileInfo, old->FileInfo, sizeof FileInfo);
    ContainerInfo = old->ContainerInfo;
    ItemInfo = old->ItemInfo;
    AclInfo = old->AclInfo;
    MLItem::CopyFrom(&fOwnItem, &old->fOwnItem);
    std::swap(Fields, old->Fields);
    ObjID = old->ObjID;
    old->ObjID = -1;
    fObjType = old->fObjType;
    fObjFlags = old->fObjFlags;
    fObjCodePage = old->fObjCodePage;
    DeletedItemsWanted = old->DeletedItemsWanted;
    State = {kObjFilling, 0, -1};
    DataSeen = true;
    CompleteFields();
    // The old object's holders hold this one now. The registry, its queued replies and the
    // passing holds (the data record that brought the file information, a read waiting on it)
    // are no holders: counting them would leave references on this object nobody gives back.
    int32_t kept = old->fPendingReplies + old->TransientHolds + 1;
    int32_t holders = old->RefCount - kept;
    for (int32_t n = holders; n > 0; n--) AddRef();
    Fork = DefaultFork(fObjType);
    FillingBuf = 1;
    ResumeOffset = 0;
    // Their references on the old object go with it: all but one here, the last by the close.
    for (int32_t n = holders - 1; n > 0; n--) old->Release();
    if (holders == 0) old->AddRef();
    old->DoObjClose(0, 1);
}

void CStreamDownload::DoAbort() {
    State = {kObjAborting, 0, State.extra};
    Log(6, "DoAbort on ObjID %d", ObjID);
    uint8_t rec[kMGPRecvRecord] = {0};
    std::memcpy(rec, &ObjID, 2);
    Send(66, rec);
}

void CStreamDownload::ResumeFill() {
    if (State.state != kObjPaused || (FillingBuf != 0 && FillingBuf != 2)) return;
    Buffer* chosen = nullptr;
    if ((ReadingBuf == 0 || ReadingBuf == 2) && FillingBuf == 0 && !BufA.valid) chosen = &BufA;
    else if ((ReadingBuf == 0 || ReadingBuf == 2) && FillingBuf == 2 && !BufB.valid) chosen = &BufB;
    else if (ReadingBuf == 1 && FillingBuf == 2 && !BufB.valid) chosen = &BufB;
    else if (ReadingBuf == 3 && FillingBuf == 0 && !BufA.valid) chosen = &BufA;
    if (!chosen) return;
    FillingBuf = chosen == &BufA ? 1 : 3;
    uint64_t total = ForkTotal(static_cast<uint16_t>(Fork));
    uint64_t count = total > BytesReceived ? total - BytesReceived : 0;
    ResumeOffset = BytesReceived;
    if (Fork != 6 && Fork != 12 && Fork != 13 && Fork != 70) {
        FillingBuf = 0;
        count = 0;
    }
    if (count == 0) {
        State.state = kObjReady;
        return;
    }
    // Never more than the free buffers hold: a range then ends on its own, without an abort and
    // without the server sending bytes that would be thrown away.
    Buffer& other = chosen == &BufA ? BufB : BufA;
    count = std::min<uint64_t>(count, other.valid ? kBufferSize : 2ull * kBufferSize);
    Log(3, "CStreamDownload: Resuming fill");
    chosen->start = ResumeOffset;
    State.state = kObjFilling;
    Requests++;
    RangeAsked = true;
    RequestData(static_cast<uint16_t>(Fork), ResumeOffset, static_cast<uint16_t>(Fork), ResumeOffset + count);
}

void CStreamDownload::HandleObjData(uint8_t* record) {
    uint16_t kind = static_cast<uint16_t>(Rd16s(record, 2));
    Log(6, "CStreamDownload::HandleObjData: ObjID=%d; ObjDataType=%d; Index: %d", Rd16s(record, 0), kind,
        Rd16s(record, 4));
    if (kind == 24) {
        DataSeen = true;
        // The server answers in order: an end of data before any byte of the range asked for
        // ends an earlier request (one the object made before the download took it over).
        if (RangeAsked && BytesReceived == ResumeOffset && State.state == kObjFilling) return;
        RangeAsked = false;
        if (FillingBuf != 1 && FillingBuf != 3) return;
        FillingBuf = FillingBuf == 1 ? 2 : 0;
        // The server's range has ended; the rest of the fork comes with the next request.
        if (State.state == kObjFilling) {
            State.state = BytesReceived >= ForkTotal(static_cast<uint16_t>(Fork)) ? kObjReady : kObjPaused;
        }
        ResumeFill();
        return;
    }
    if (kind != 6 && kind != 12 && kind != 13 && kind != 70) {
        CInetObject::HandleObjData(record);
        return;
    }
    uint16_t word = static_cast<uint16_t>(Rd16s(record, 8));
    bool last = (word & 0x8000) != 0;
    uint64_t n = std::min<uint32_t>(word & 0x7FFF, kMGPMaxBody - 10);
    if (State.state == kObjAborting) {
        Log(3, "CStreamDownload: Wasted run-on packet");
        return;
    }
    if (kind != static_cast<uint16_t>(Fork)) {
        if (last) return;
        Log(2, "CStreamDownload: Aborting due to fork mismatch (%d/%d)", Fork, kind);
        DoAbort();
        return;
    }
    if (FillingBuf != 1 && FillingBuf != 3) return;
    Buffer& fill = FillingBuf == 1 ? BufA : BufB;
    Buffer& other = FillingBuf == 1 ? BufB : BufA;
    bool otherFree = !other.valid;
    uint64_t total = ForkTotal(kind);
    // Data past the announced size is cut there.
    if (BytesReceived >= total) n = 0;
    else n = std::min<uint64_t>(n, total - BytesReceived);
    const uint8_t* src = record + 10;
    uint64_t fit = std::min<uint64_t>(n, kBufferSize - fill.length);
    std::memcpy(fill.data.get() + fill.length, src, fit);
    fill.length += fit;
    if (fit) fill.valid = true;
    BytesReceived += fit;
    uint64_t left = n - fit;
    if (left && otherFree) {
        FillingBuf = FillingBuf == 1 ? 3 : 1;
        other.start = BytesReceived;
        uint64_t more = std::min<uint64_t>(left, kBufferSize - other.length);
        std::memcpy(other.data.get() + other.length, src + fit, more);
        other.length += more;
        other.valid = true;
        BytesReceived += more;
        left -= more;
    }
    if (BytesReceived >= total) {
        last = true;
    } else {
        // The last record of a range is not the end of the fork.
        last = false;
        if (left) {
            Log(3, "CStreamDownload: Aborting, out of space");
            FillingBuf = FillingBuf == 1 ? 2 : 0;
            DoAbort();
        }
    }
    if (last) {
        FillingBuf = 0;
        State.state = kObjReady;
    }
}

ZPErr CStreamDownload::RequestMatch(int cls, uint8_t* record) {
    if (cls == 66) {
        if (State.state == kObjAborting) {
            Log(3, "CStreamDownload: Abort completed");
            State.state = kObjPaused;
            ResumeFill();
        }
        return 0;
    }
    ZPErr r = CMGServObject::RequestMatch(cls, record);
    if (r == 0) {
        Fork = DefaultFork(fObjType);
        ResumeOffset = 0;
        FillingBuf = 1;
    }
    return r;
}

void CStreamDownload::Restart(uint16_t kind, uint64_t position) {
    Fork = static_cast<int16_t>(kind);
    ReadingBuf = FillingBuf = 0;
    BufA.Clear();
    BufB.Clear();
    BytesReceived = ResumeOffset = position;
    if (State.state == kObjFilling) DoAbort();
    else if (State.state != kObjAborting) {
        if (State.state != kObjError) State.state = kObjPaused;
        ResumeFill();
    }
}

uint64_t CStreamDownload::GetDataRemaining(uint16_t kind, uint64_t position) {
    if (kind != static_cast<uint16_t>(Fork) || position >= BytesReceived) return 0;
    auto within = [&](const Buffer& a, const Buffer& b) -> uint64_t {
        uint64_t n = a.start + a.length - position;
        if (b.valid && b.start == a.start + a.length) n += b.length;
        return n;
    };
    if (BufA.valid && position >= BufA.start && position < BufA.start + BufA.length) return within(BufA, BufB);
    if (BufB.valid && position >= BufB.start && position < BufB.start + BufB.length) return within(BufB, BufA);
    return 0;
}

int32_t CStreamDownload::ReadData(uint16_t kind, uint8_t* buffer, uint64_t* lengthInOut, uint64_t* positionInOut,
                                  int32_t wait, CInetClient* session) {
    uint64_t wanted = lengthInOut ? *lengthInOut : 0;
    if (!buffer && wanted > 0) return 1;
    uint64_t position = positionInOut ? *positionInOut : 0;
    uint64_t copied = 0;
    int32_t result = 0;
    int32_t counter = 0;
    uint64_t deadline = 0, seen = 0;
    if (kind != static_cast<uint16_t>(Fork) || (position > BytesReceived && State.state != kObjReady)) {
        Restart(kind, position);
        if (State.state == kObjError) return 1;
    }
    for (;;) {
        uint64_t left = BytesReceived > position ? BytesReceived - position : 0;
        Buffer* reading = nullptr;
        if (ReadingBuf == 0 && BufA.valid && BufA.length) ReadingBuf = 1;
        if (ReadingBuf == 2 && BufB.valid && BufB.length) ReadingBuf = 3;
        if (ReadingBuf == 1) reading = &BufA;
        else if (ReadingBuf == 3) reading = &BufB;
        if (!reading && position < BytesReceived && GetDataRemaining(kind, position) == 0) {
            // The bytes asked for were given up already: fetch them again.
            Restart(kind, position);
            if (State.state == kObjError) return 1;
            continue;
        }
        bool filling = reading && ((reading == &BufA && FillingBuf == 1) || (reading == &BufB && FillingBuf == 3));
        if (reading) {
            if (position < reading->start) {
                Restart(kind, position);
                if (State.state == kObjError) return 1;
                continue;
            }
            if (position >= reading->start + reading->length && !filling) {
                reading->Clear();
                ReadingBuf = ReadingBuf == 1 ? 2 : 0;
                if (State.state == kObjPaused) ResumeFill();
                if (left || copied < wanted) continue;
                break;
            }
            if (position <= reading->start + reading->length) reading->readPos = position - reading->start;
        }
        uint64_t avail = reading ? reading->length - reading->readPos : 0;
        bool copy = false;
        result = 0;
        // The decision looks at everything received from the position on; a copy takes what the
        // reading buffer holds and the next pass goes on in the other buffer.
        if (reading && avail > 0 && left >= wanted - copied) {
            copy = true;
        } else if (State.state == kObjReady) {
            if (reading && avail > 0) copy = true;
            else if (copied == 0) result = wanted ? 3 : 0;
        } else if ((State.state == kObjFilling || State.state == kObjPaused) && reading && avail > 0) {
            // A paused fill resumes only once a buffer is given up: what the reading buffer
            // holds is read now, or the reader and the fill would wait for each other.
            copy = true;
        } else if (State.state == kObjFilling || State.state == kObjPaused || State.state == kObjAborting) {
            if (State.state == kObjPaused) ResumeFill();
            if (copied > 0) break;
            result = 2;
            if (wait != 1 || !session) break;
            // A server that sends nothing more within the reply limit ends the wait.
            uint64_t now = ZPTickCount();
            if (deadline == 0 || BytesReceived != seen) {
                deadline = now + uint64_t(InetClientReplyTimeout()) * 60;
                seen = BytesReceived;
            } else if (now >= deadline) {
                Log(1, "CStreamDownload: no data from the server within %d s", InetClientReplyTimeout());
                if (session->IsConnValid()) session->Connection()->fFlaggedForDisconnect = true;
                result = kInetErrConnGone;
                break;
            }
            if (session->IdleBackoff(&counter, 5, 10, 50, 1)) break;
            continue;
        } else {
            result = 1;
        }
        if (!copy) break;
        counter = 0;
        uint64_t n = std::min(avail, wanted - copied);
        bool giveUp = n == avail && !filling;
        std::memcpy(buffer + copied, reading->data.get() + reading->readPos, n);
        reading->readPos += n;
        copied += n;
        position += n;
        if (giveUp) {
            reading->Clear();
            ReadingBuf = ReadingBuf == 1 ? 2 : 0;
            if (State.state == kObjPaused) ResumeFill();
        }
        if (copied >= wanted) break;
    }
    if (lengthInOut) *lengthInOut = copied;
    if (positionInOut) *positionInOut = position;
    if (copied > 0) result = 0;
    return result;
}
