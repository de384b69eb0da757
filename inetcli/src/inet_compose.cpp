// Composing messages: replies, forwards and new attachments open a new current object; body,
// alternate body, style and document-edit data are kept locally and sent in chunks; data and
// fields are cleared; and the message is sent.
#include <algorithm>
#include <cstring>

#include "inet_write_util.h"
#include "inetcli/inet_client.h"
#include "zp/zp_mem.h"

using namespace inetwrite;

// The common steps of opening a new current object: a proxy below the current one, the request,
// the wait with one retry, and the parent current again when the open failed.
ZPErr CInetClient::OpenNewItem(const char* who, const std::function<ZPErr(CInetObject*)>& send) {
    int16_t pushed = -1;
    CInetObject* proxy = NewProxy(-1, true, &pushed);
    if (!proxy) return kInetErrNoMemory;
    ZPErr r = 0;
    for (int pass = 0; pass < 2; pass++) {
        CInetObject* cur = GetInetObject(-1);
        if (!cur) break;
        ZPErr sent = send(cur);
        if (sent > 0) {
            CloseObject(-1);
            r = sent;
            break;
        }
        r = WaitForOpen();
        if (r != -1 || !GetInetObject(-1)) break;
        if (pass == 1) {
            CloseObject(-1);
            r = kInetErrOpenFailed;
        }
    }
    if (r) Log(6, "%s: open failed, reason %d", who, r);
    if (IsConnValid() && !GetInetObject(-1) && pushed != -1) PopObjID();
    return r;
}

ZPErr CInetClient::ReplyMessage(int16_t objID, int16_t index, int16_t formID, int16_t type) {
    Log(5, "ReplyMessage: %d/%d (FormID=%d, Type=%d)", objID, index, formID, type);
    return ReplyForwardMessage(true, objID, index, formID, type);
}

ZPErr CInetClient::ForwardMessage(int16_t objID, int16_t index, int16_t option) {
    Log(5, "ForwardMessage: %d/%d (Option=%d)", objID, index, option);
    return ReplyForwardMessage(false, objID, index, 0, option);
}

ZPErr CInetClient::ReplyForwardMessage(bool reply, int16_t objID, int16_t index, int16_t formID,
                                       int16_t typeOrOption) {
    if (!IsConnValid()) {
        Log(1, "ReplyForwardMessage: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* source = GetInetObject(objID);
    if (!source) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    int16_t container = source->ObjID;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(container));
    ZPStore16(rec + 2, uint16_t(index));
    ZPStore16(rec + 4, uint16_t(typeOrOption));
    ZPStore16(rec + 6, uint16_t(formID));
    if (reply && IsDirectReplyType(typeOrOption)) {
        // Calendar replies go out at once and open nothing.
        Connection()->Send(25, rec, false);
        return 0;
    }
    return OpenNewItem(reply ? "ReplyMessage" : "ForwardMessage", [&](CInetObject* p) -> ZPErr {
        fConn->SetLoginAddress(fLoginAddress);
        // The new message's open reply may come in the open class as well as in the request's.
        uint8_t copy[kMGPRecvRecord];
        memcpy(copy, rec, sizeof copy);
        if (!reply) ZPStore16(copy + 6, 0);
        return p->CMGSendReply::Send(reply ? 25 : 24, copy, 7, 0);
    });
}

ZPErr CInetClient::NewAttachment(const char* name, const uint8_t* fileInfo, uint16_t option, uint16_t second) {
    if (!IsConnValid()) {
        Log(1, "NewAttachment: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* parent = GetInetObject(-1);
    if (!parent) return kInetErrNoCurrent;
    Log(5, "NewAttachment: %s", name ? name : "");
    const int cls = IsContainerType(parent->fObjType) ? 21 : 27;
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, option);
    ZPStore16(rec + 2, uint16_t(parent->ObjID));
    ZPStore16(rec + 4, uint16_t(-1));
    if (fileInfo) {
        memcpy(rec + 6, fileInfo, 58);
    } else {
        uint32_t now = GetServerClock();
        ZPStore32(rec + 6 + 50, now);
        ZPStore32(rec + 6 + 54, now);
    }
    ZPStore16(rec + 64, second);
    const uint8_t* from = nullptr;
    size_t n = 0;
    if (name) {
        n = std::min<size_t>(strlen(name), 255);
        from = reinterpret_cast<const uint8_t*>(name);
    } else if (fileInfo) {
        n = std::min<size_t>(fileInfo[10], 23);
        from = fileInfo + 11;
    }
    rec[128] = uint8_t(n);
    if (n) memcpy(rec + 129, from, n);
    return OpenNewItem("NewAttachment", [&](CInetObject* p) -> ZPErr {
        uint8_t copy[kMGPRecvRecord];
        memcpy(copy, rec, sizeof copy);
        return p->CMGSendReply::Send(cls, copy);
    });
}

ZPErr CInetClient::NewAttachmentTyped(const char* name, uint32_t fileType, uint32_t creator, uint16_t option) {
    Log(5, "NewAttachment: %s, %08lx, %08lx", name ? name : "", static_cast<unsigned long>(fileType),
        static_cast<unsigned long>(creator));
    uint8_t info[58] = {0};
    ZPStore32(info, fileType);
    ZPStore32(info + 4, creator);
    size_t n = name ? std::min<size_t>(strlen(name), 23) : 0;
    info[10] = uint8_t(n);
    if (n) memcpy(info + 11, name, n);
    uint32_t now = GetServerClock();
    ZPStore32(info + 50, now);
    ZPStore32(info + 54, now);
    return NewAttachment(name, info, option, 0);
}

// Body (6) and alternate body (70) grow by a tenth at least and count what was written; style (32)
// and document-edit data (42) are exactly what was last written.
ZPErr CInetClient::WriteData(const char* who, int kind, const void* bytes, uint64_t length, uint64_t offset) {
    if (!IsConnValid()) {
        Log(1, "%s: Invalid conn obj", who);
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    if (!bytes && length) return kBadArgument;
    if (o->State.state == kObjFilling) {
        // The server is still sending the object's own data (a forward's original body): had it
        // come after these bytes, it would land behind them in the local copy.
        ZPErr w = WaitForObject(o->ObjID);
        if (w) return w;
        o = GetInetObject(-1);
        if (!o) return kInetErrNoCurrent;
    }
    ZPHandle* h = kind == kDataBody      ? &o->BodyHandle
                  : kind == kDataAltBody ? &o->AltBodyHandle
                  : kind == kDataStyle   ? &o->StyleHandle
                                         : &o->DocEditHandle;
    const uint64_t end = offset + length;
    bool ok = true;
    if (!*h) *h = ZPNewHandle64(end);
    if (!*h) {
        ok = false;
    } else if (kind == kDataBody || kind == kDataAltBody) {
        uint64_t size = ZPGetHandleSize64(*h);
        if (size < end) ok = ZPSetHandleSize64(*h, std::max(end, size * 11 / 10)) == 0;
    } else {
        ok = ZPSetHandleSize64(*h, end) == 0;
    }
    if (ok && length) {
        uint8_t state = 0;
        auto* p = static_cast<uint8_t*>(ZPLockHandle(*h, &state));
        if (p) memcpy(p + offset, bytes, size_t(length));
        else ok = false;
        ZPUnlockHandle(*h, state);
    }
    if (ok) {
        if (kind == kDataBody)
            o->FillPos = end;
        else if (kind == kDataAltBody)
            o->FillPos2 = end;
    }
    if (length) o->SendData(static_cast<const uint8_t*>(bytes), int32_t(length), int32_t(offset), uint16_t(kind), 0, false);
    if (!ok) return kBadValue;
    return IdleConn(0);
}

ZPErr CInetClient::AddBodyText(const void* text, uint64_t length, uint64_t offset) {
    Log(6, "AddBodyText: nBody=%lu, curOfs=%lu", static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
    return WriteData("AddBodyText", 6, text, length, offset);
}

ZPErr CInetClient::AddAlternateBody(const void* bytes, uint64_t length, uint64_t offset) {
    Log(6, "AddAlternateBody: nAltBody=%lu, curOfs=%lu", static_cast<unsigned long>(length),
        static_cast<unsigned long>(offset));
    return WriteData("AddAlternateBody", 70, bytes, length, offset);
}

ZPErr CInetClient::SetStyleData(const void* bytes, uint64_t length, uint64_t offset) {
    Log(6, "SetStyleData: len=%lu", static_cast<unsigned long>(length));
    return WriteData("SetStyleData", 32, bytes, length, offset);
}

ZPErr CInetClient::SetDocEditData(const void* bytes, uint64_t length, uint64_t offset) {
    Log(6, "SetDocEditData: len=%lu", static_cast<unsigned long>(length));
    return WriteData("SetDocEditData", 42, bytes, length, offset);
}

ZPErr CInetClient::ClearObjectData(int16_t objID, uint16_t kind, uint64_t offset) {
    if (!IsConnValid()) {
        Log(1, "ClearObjectData: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    Log(6, "ClearObjectData ObjID = %d, ObjType = %d", o->ObjID, kind);
    ZPHandle* h = kind == kDataBody       ? &o->BodyHandle
                  : kind == kDataAltBody  ? &o->AltBodyHandle
                  : kind == kDataStyle    ? &o->StyleHandle
                  : kind == kDataDocEdit  ? &o->DocEditHandle
                  : kind == kDataDataFork ? &o->DataForkHandle
                  : kind == kDataResFork  ? &o->ResourceForkHandle
                                          : nullptr;
    uint64_t* count = kind == kDataBody ? &o->FillPos : kind == kDataAltBody ? &o->FillPos2 : nullptr;
    if (h && *h && count) {
        uint64_t size = ZPGetHandleSize64(*h);
        if (size > offset * 2) {
            ZPSetHandleSize64(*h, offset * 2);
        } else if (size <= offset) {
            // Nothing beyond the offset is held: no request.
            return ZPSetHandleSize64(*h, offset) == 0 ? 0 : kBadValue;
        }
        if (*count > offset) *count = offset;
    } else if (h && *h) {
        ZPSetHandleSize64(*h, offset);
    } else if (kind == 20 || kind == 41) {
        ClearFieldList(kind == 20 ? &o->Fields : &o->LateFields);
        offset = 0;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, kind);
    ZPStore32(rec + 4, uint32_t(offset));
    ZPStore32(rec + 10, uint32_t(-1));
    return SendMGP(o, 11, rec, 14);
}

ZPErr CInetClient::ClearBodyText() {
    Log(6, "ClearBodyText");
    return ClearObjectData(-1, kDataBody, 0);
}

ZPErr CInetClient::ClearField(int16_t objID, int16_t fieldID, int32_t index) {
    if (!IsConnValid()) {
        Log(1, "ClearField: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(objID);
    if (!o) return objID == -1 ? kInetErrNoCurrent : kInetErrNoObject;
    Log(6, "ClearField ObjID=%d, FieldID=%d, Index=%ld", o->ObjID, fieldID, static_cast<long>(index));
    if (index > 32767 && Connection()->GetServerVersion() < 10250) {
        Log(1, "ClearField ObjID %d: Can't clear field (%d) index (%d) > 32767 with pre-8.1 server", o->ObjID, fieldID,
            index);
        return kRefused;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, uint16_t(fieldID));
    if (index < 32767) ZPStore16(rec + 4, uint16_t(index));
    else ZPStore32(rec + 14, uint32_t(index));
    ZPErr r = SendMGP(o, 11, rec, 18);
    if (r == 0) RemoveFieldValue(&o->Fields, fieldID, index, true);
    return r;
}

ZPErr CInetClient::Send(int16_t index, uint16_t options, uint32_t value1, uint32_t value2) {
    if (!IsConnValid()) {
        Log(1, "Send: Invalid conn obj");
        return kInetErrConnGone;
    }
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    Log(6, "Send: ObjID=%u", unsigned(uint16_t(o->ObjID)));
    o->State = {kObjSending, 0, -1};
    if (index == -1 && (options & ~0x10) == 0) {
        MLItem::SetStatus(&o->fOwnItem, uint16_t(MLItem::GetStatus(&o->fOwnItem) | 0x20));
        o->fObjFlags &= ~0x20u;
    }
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(o->ObjID));
    ZPStore16(rec + 2, uint16_t(index));
    ZPStore16(rec + 4, options);
    ZPStore32(rec + 6, value1);
    ZPStore32(rec + 10, value2);
    o->CMGSendReply::Send(26, rec);
    return 0;
}
