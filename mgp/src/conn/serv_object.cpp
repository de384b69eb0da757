// Reference-counted request objects, server objects, object data and field updates.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "conn_internal.h"
#include "data/item_kinds.h"
#include "data/object_types.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"

using namespace mgp_conn;

// ---- CMGSendReply ---------------------------------------------------------------------------------

CMGSendReply::~CMGSendReply() {
    // While replies are outstanding, the connection's pending entries still refer to this object,
    // so they are cancelled before it goes. The connection is checked first because it may have
    // gone already.
    if (fPendingReplies > 0 && fConn && IsValidConnObject(fConn)) fConn->CancelPendingReplies(this);
}

// A result of 0 says that the connection was there to take the request, not that the request
// succeeded. A refusal arrives later, through HandleReply and RequestFail.
ZPErr CMGSendReply::Send(int cls, uint8_t* record, int extra1, int extra2) {
    if (!fConn || !IsValidConnObject(fConn)) return kConnErrLost;
    fConn->SendRequest(this, record, cls, extra1, extra2);
    return 0;
}

// Expects the result code in the first word of the record, where HandleReply writes it before
// calling.
void CMGSendReply::RequestFail(int, uint8_t* record) {
    static const uint8_t kEmpty[1] = {0};
    ReportError(0, int16_t(ZPLoad16(record)), kEmpty);
}

// message is a counted string, so at most 255 bytes and a terminator go into text; null counts as
// empty.
void CMGSendReply::ReportError(int32_t context, ZPErr code, const uint8_t* message) {
    char text[256];
    size_t n = message ? message[0] : 0;
    if (n) memcpy(text, message + 1, n);
    text[n] = 0;
    ReportText(code, context, text);
}

// Waits up to the given ticks for this object's count of pending replies to change and returns 1
// if it does. The loop does not receive by itself; the change has to come from fIdleProc or from
// elsewhere. It returns 0 at once unless the newest pending entry belongs to this object.
// CloseAfter counts 60 ticks to a second, so 120 ticks are two seconds.
int CMGSendReply::WaitForReply(uint32_t ticks) {
    if (!fConn || !IsValidConnObject(fConn)) return 0;
    tPendingEntry* e = fConn->LastPendingEntry();
    if (!e || !e->object || e->object->GetReplyTarget() != this || fPendingReplies <= 0) return 0;
    int32_t remembered = fPendingReplies;
    uint64_t deadline = ZPTickCount() + ticks;
    for (;;) {
        // A cleared entry or a changed count ends the wait. The count is compared with the
        // remembered value, not with zero, because earlier requests may still be pending.
        if (!e->object || fPendingReplies != remembered) return 1;
        if (fIdleProc) fIdleProc();
        if (ZPTickCount() >= deadline) return 0;
    }
}

// ---- CMGServObject ---------------------------------------------------------------------------------

CMGServObject::CMGServObject(CMGConnObject* conn) : CMGSendReply(conn) {
    MLItem::Init(&fOwnItem);
    if (conn && IsValidConnObject(conn)) conn->AddServObject(this);
    // Room for a full message body from the start; CopyRec enlarges it for longer field records.
    fReader.buffer.resize(kMGPMaxBody);
    fInternalCodePage = kCPUTF8;
}

CMGServObject::~CMGServObject() {
    // With a connection that still exists, the object leaves the registry and closes itself on the
    // server. What it owns is freed in either case.
    if (ConnValid()) {
        fClosePriority = 0;
        fCloseDeadline = 0;
        if (fConn->HasServObject(this)) {
            // Only reachable when someone deleted a registered object directly; unlink without a
            // second release.
            if (fPrev) fPrev->fNext = fNext; else fConn->fRegistry = fNext;
            if (fNext) fNext->fPrev = fPrev;
            fConn->fRegistryCount--;
        }
        SendObjClose();
    }
    delete fItemStore;
    delete fListData;
    delete fSchema;
    delete fPendingItem;
    ZPDisposePtrAndClear(fOwnedBlock);
    DisposeMLItem(&fOwnItem);
}

// fConn can still point to a connection that has been deleted, so a null test is not enough; the
// methods here ask this before they use it.
bool CMGServObject::ConnValid() const { return fConn && IsValidConnObject(fConn); }

ZPErr CMGServObject::SendMsg(int cls, uint8_t* record, bool replyForm) {
    if (!ConnValid()) return kConnErrLost;
    return fConn->Send(cls, record, replyForm);
}

ZPErr CMGServObject::SendMsgIndexed(int cls, uint8_t* record, int length, bool replyForm) {
    if (!ConnValid()) return kConnErrLost;
    return fConn->SendIndexed(cls, record, length, replyForm);
}

// Goes through CMGSendReply::Send rather than SendMsg, so the connection links the reply to this
// object and RequestMatch can take the new ObjID from it.
ZPErr CMGServObject::SendOpen(int16_t objID, int16_t index, uint16_t mode) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(objID));
    ZPStore16(rec + 2, uint16_t(index));
    ZPStore16(rec + 4, uint16_t(mode));
    return CMGSendReply::Send(7, rec, 62, 0);
}

// Closes the object on the server if the session is logged in. The parent forgets this object, a
// child is queued for its own close, and then a class 12 message carries the saved ID. After
// QueueClose the ID is already in fSavedObjID; otherwise it is moved there now.
void CMGServObject::SendObjClose() {
    if (!ConnValid() || fConn->fState != kConnLoggedIn) return;
    if (fParent && fConn->HasServObject(fParent)) fParent->fChild = nullptr;
    if (fChild && fConn->HasServObject(fChild)) {
        // The link is cut before the child is queued, so that neither side follows it again.
        CMGServObject* child = fChild;
        fChild = nullptr;
        child->QueueClose();
    }
    // IDs 1 to 65435 are taken as open objects. The value -1 reads as 65535 here and is passed
    // over, like 0.
    if (ObjID != 0 && static_cast<uint16_t>(ObjID) < 65436) {
        fSavedObjID = static_cast<uint16_t>(ObjID);
        ObjID = -1;
    }
    if (fSavedObjID != 0 && fSavedObjID < 65436) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(static_cast<int16_t>(fSavedObjID)));
        rec[2] = static_cast<uint8_t>(fCloseOption);
        // Marked as used before anything is sent, so a second call, for instance from the
        // destructor after DetachConn, sends no second close.
        fSavedObjID = 65535;
        // Replies still expected are given up first, since the object they belong to is closing.
        if (fPendingReplies > 0) fConn->CancelPendingReplies(this);
        if (fConn->WaitForMGPBuffer() == 0) fConn->Send(12, rec, false);
    }
}

// Leaves the close to the connection instead of sending it now. Priority 1 with deadline 0 makes
// IsCloseDue report it at once. ObjID becomes -1 straight away, so ObjUpdate and SendData send
// nothing more, while the real ID waits in fSavedObjID for SendObjClose.
void CMGServObject::QueueClose() {
    if (fClosePriority != 0 || !ConnValid()) return;
    fClosePriority = 1;
    fCloseDeadline = 0;
    fSavedObjID = static_cast<uint16_t>(ObjID);
    ObjID = -1;
    fConn->AddPendingClose();
}

// Schedules a close; zero or negative seconds queue it at once. If a close is already set, a
// second call can raise its priority but does not move its deadline.
void CMGServObject::CloseAfter(int32_t seconds, int32_t priority) {
    if (!ConnValid()) return;
    if (fClosePriority == 0) {
        if (seconds <= 0) {
            QueueClose();
            return;
        }
        fClosePriority = priority <= 0 ? 1 : priority;
        // Seconds become ticks at 60 each, so 5 seconds add 300. Just the low 32 bits are kept,
        // which is why IsCloseDue compares by distance.
        fCloseDeadline = static_cast<int32_t>(static_cast<uint32_t>(ZPTickCount() + static_cast<uint64_t>(seconds) * 60));
        // Deadline 0 stands for "no deadline", so a sum that lands on 0 is moved to 1.
        if (fCloseDeadline == 0) fCloseDeadline = 1;
        fConn->AddTimedClose(fCloseDeadline);
    } else if (fClosePriority < priority) {
        fClosePriority = priority;
    }
}

// Undoes a timed close and nothing else. A close from QueueClose has deadline 0 and has already
// given up its ObjID, so it stays. TimedCloseDone matches the AddTimedClose made when the close
// was set.
void CMGServObject::CancelClose() {
    if (fClosePriority > 0 && fCloseDeadline != 0 && ConnValid()) {
        fConn->TimedCloseDone();
        fClosePriority = 0;
        fCloseDeadline = 0;
    }
}

int32_t CMGServObject::GetCloseDeadline() { return (fClosePriority > 0 && ConnValid()) ? fCloseDeadline : 0; }

// Returns the priority of a close that is due, which is 1 after QueueClose, and 0 while nothing is
// set or the deadline lies ahead.
int32_t CMGServObject::IsCloseDue() {
    if (fClosePriority == 0) return 0;
    // 0 means no deadline; the tick count wraps, so compare by distance.
    if (fCloseDeadline != 0 && !ZPCountBefore32(uint32_t(fCloseDeadline), static_cast<uint32_t>(ZPTickCount())))
        return 0;
    return fClosePriority;
}

// Counts and rows are cleared together, because row positions are worked out from the counts.
void CMGServObject::ResetListSections() {
    memset(fSections, 0, sizeof fSections);
    memset(fOmitted, 0, sizeof fOmitted);
    if (fListData) fListData->Clear();
}

void CMGServObject::DetachConn() {
    if (!ConnValid()) {
        fConn = nullptr;
        return;
    }
    // Removal from the registry gives up a reference. The extra one taken here keeps the object
    // alive for the rest of this method. The close is sent while fConn is still set, and the
    // pointer is dropped last.
    AddRef();
    fConn->RemoveServObject(this);
    SendObjClose();
    fClosePriority = 0;
    fCloseDeadline = 0;
    fConn = nullptr;
}

// ---- replies --------------------------------------------------------------------------------------

void CMGServObject::HandleReply(int cls, uint8_t* record) {
    // A class 8 record has an object ID in its first word, not a result code, so it counts as a
    // success.
    ZPErr code = cls == 8 ? 0 : int16_t(ZPLoad16(record));
    // These two codes do not stop the reply from being processed. They can still reach RequestFail
    // at the end, after the object has taken its fields.
    if (code != 0 && code != kConnErrAlreadyOpen && code != 1094) {
        if (code == kConnErrNotLoggedIn && ConnValid()) fConn->fState = kConnClosed;
    } else {
        switch (cls) {
        case 8: {
            uint16_t type = static_cast<uint16_t>(int16_t(ZPLoad16(record + 2)));
            if (type == 1) {
                ZPStore16(record + 14, uint16_t(static_cast<int16_t>(int16_t(ZPLoad16(record + 14)) & 0x7FFF)));
            } else if (type == 44) {
                // The flag that marks item data as announcing an object nobody asked for (the
                // high bit of the type block's eighth byte); an answer to our own request is not.
                // The short field header puts the type block at 16, the long one at 24.
                const uint8_t* p = record + 10;
                if (ZPGetBE16(p) == 2 && ZPGetBE16(p + 2) == 18) record[16 + 7] &= 0x7F;
                else if (ZPGetBE16(p) == 0 && ZPGetBE16(p + 2) == 2 && ZPGetBE32(p + 8) == 18) record[24 + 7] &= 0x7F;
            }
            // A new object or item was announced: the object that holds it gets the data first,
            // then this one notes where it came from and asks to open it.
            if (type == 1 || type == 44) {
                int16_t id = static_cast<int16_t>(int16_t(ZPLoad16(record)));
                if (ConnValid()) {
                    if (CMGServObject* o = fConn->FindServObject(id)) o->HandleObjData(record);
                }
                OpenedBy(id, int16_t(ZPLoad16(record + 4)));
                SendOpen(id, static_cast<int16_t>(int16_t(ZPLoad16(record + 4))), 0);
            }
            break;
        }
        case 13:
        case 24:
            // After a create (13) or a class 24 request, this object asks for the class 8 record,
            // whose case above opens the new item.
            if (ConnValid()) fConn->SendRequestFirst(this, 8, 0, 0);
            break;
        case 25: {
            // Servers above version 5800 name the parent in the reply; for older ones object 2 is
            // used.
            int16_t parent = (ConnValid() && fConn->GetServerVersion() > 5800) ? static_cast<int16_t>(int16_t(ZPLoad16(record + 2))) : 2;
            int16_t index = static_cast<int16_t>(int16_t(ZPLoad16(record + 4)));
            OpenedBy(parent, index);
            SendOpen(parent, index, 0);
            break;
        }
        // The low four bits of the word at 8 choose the form of the lookup reply. With 0 it is
        // passed on as a type 10 record; CMGServObject::HandleObjData then finds the same zero
        // bits and adds no row.
        case 30: {
            int sub = int16_t(ZPLoad16(record + 8)) & 0xF;
            if (sub == 0) {
                alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
                ZPStore16(rec, uint16_t(ObjID));
                ZPStore16(rec + 2, uint16_t(10));
                memcpy(rec + 8, record + 6, 4);
                HandleObjData(rec);
            } else if (sub == 1 || sub == 2) {
                // Form 2 takes the ID from the reply in any case, form 1 just when SendNameLookup
                // asked for no positive ID.
                if (sub == 2 || fRequestedObjID <= 0) ObjID = int16_t(ZPLoad16(record + 2));
                GetSchema();
                TakeNameEntry(record, true);
            }
            break;
        }
        case 62:
            if (ConnValid()) {
                // The word at 4 names an object that is open already. That object is told, and
                // this request ends as a failure with kConnErrAlreadyOpen.
                if (CMGServObject* o = fConn->FindServObject(static_cast<int16_t>(int16_t(ZPLoad16(record + 4)))))
                    o->DuplicateOpenNotice();
            }
            if (code == 0) code = kConnErrAlreadyOpen;
            break;
        case 9:
        case 10:
        case 17:
            break;
        default:
            code = RequestMatch(cls, record);
        }
    }
    if (code != 0) {
        // RequestFail reads the code from the record, and code may have changed since the record
        // arrived.
        ZPStore16(record, uint16_t(static_cast<int16_t>(code)));
        RequestFail(cls, record);
    }
}

// Takes the ID, type, flags and code page from an open reply, whose layout depends on its class.
// It returns the result word of the record, or kConnErrNoReplyClass for a class without a case
// here if that word was 0.
ZPErr CMGServObject::RequestMatch(int cls, uint8_t* record) {
    ZPErr result = int16_t(ZPLoad16(record));
    uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
    // Two layouts share this code through their offsets. The long replies (63, 68 and 69) carry
    // the same fields 8 bytes further on: the ID at 12 instead of 4, the type at 10 instead of 2.
    auto openFields = [&](int idOff, int typeOff, int flagsOff, int cpOff, int countOff, int acl1Off, int acl2Off,
                          bool backlinkRows) {
        ObjID = static_cast<int16_t>(int16_t(ZPLoad16(record + idOff)));
        fOwnItem.OpenObjID = ObjID;
        fObjType = record[typeOff];
        fOwnItem.ObjType = record[typeOff];
        if (record[typeOff + 1]) fOwnItem.SubType = record[typeOff + 1];
        fObjFlags = ZPLoad32(record + flagsOff);
        fObjCodePage = version > 5311 ? static_cast<uint16_t>(int16_t(ZPLoad16(record + cpOff))) : 0;
        bool itemType = fObjType == kObjTypeConfItem || fObjType == kObjTypeMessage ||
                        fObjType == kObjTypeForm || fObjType == kObjTypeFormDoc ||
                        fObjType == kObjTypeDocument;
        bool listType = itemType || fObjType == kObjTypeACL || fObjType == kObjTypeBacklink;
        GetSchema();
        if (!fListData && listType) {
            // The list is created with the open reply for types that have rows, and space is
            // reserved from the counts in the reply. The counts are read as unsigned, so values
            // above 32767 do not turn negative.
            fListData = new (std::nothrow) CMessageListData(209, GetSchema());
            if (!fListData) return;
            int rows = 16;
            if (itemType) {
                // A count of 40 reserves 41 rows, or 57 when flag 0x20 is set and the object is
                // not a document.
                rows = static_cast<uint16_t>(int16_t(ZPLoad16(record + countOff))) + 1;
                if ((fObjFlags & 0x20) && fObjType != kObjTypeDocument) rows += 16;
            } else if (fObjType == kObjTypeACL) {
                rows = static_cast<uint16_t>(int16_t(ZPLoad16(record + acl1Off))) + static_cast<uint16_t>(int16_t(ZPLoad16(record + acl2Off))) + 16;
                if (fObjFlags & 0x01) rows += 16;
            } else if (!backlinkRows) {
                rows = 0;
            }
            if (rows > 0) fListData->Reserve(rows);
        }
    };
    switch (cls) {
    case 7:
    case 60:
        openFields(4, 2, 30, 34, 8, 10, 12, true);
        break;
    case 63:
    case 68:
    case 69:
        openFields(12, 10, 38, 42, 16, 18, 20, false);
        // In the long layout the words at 4 and 2 fill the own item's ObjID and Index, while
        // OpenObjID holds the ID of the opened object.
        fOwnItem.ObjID = static_cast<int16_t>(int16_t(ZPLoad16(record + 4)));
        fOwnItem.Index = static_cast<int16_t>(int16_t(ZPLoad16(record + 2)));
        break;
    case 41:
        ObjID = static_cast<int16_t>(int16_t(ZPLoad16(record + 2)));
        fObjType = 9;
        fOwnItem.ObjType = 9;
        fObjCodePage = version > 5311 && ConnValid() ? fConn->ServerCodePage() : 0;
        GetSchema();
        break;
    case 30:
    case 59:
        fObjType = 7;
        fOwnItem.ObjType = 7;
        ObjID = static_cast<int16_t>(int16_t(ZPLoad16(record + 2)));
        fOwnItem.OpenObjID = ObjID;
        fObjCodePage = version > 5311 && ConnValid() ? fConn->ServerCodePage() : 0;
        GetSchema();
        if (int16_t(ZPLoad16(record + 8)) & 0xF) TakeNameEntry(record, false);
        break;
    case 10:
    case 11:
        break;
    case 21:
    case 27:
        ObjID = static_cast<int16_t>(int16_t(ZPLoad16(record + 2)));
        fOwnItem.OpenObjID = ObjID;
        fObjType = 6;
        fOwnItem.ObjType = 6;
        break;
    default:
        if (result == 0) result = kConnErrNoReplyClass;
    }
    // Servers up to 5311 send no code page, and some replies leave it unset; 10000 takes its place
    // before the own item's charset is set.
    if (fObjCodePage == 0) fObjCodePage = 10000;
    MLItem::SetCharset(&fOwnItem, fObjCodePage, false);
    if (ConnValid()) fConn->NoteObjID(ObjID);
    return result;
}

// A name-lookup entry (class 30 or 59 reply) as object data: data type 55 with an item header
// for the long form, else a directory entry (data type 10).
void CMGServObject::TakeNameEntry(uint8_t* reply, bool resetSections) {
    alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    // Bit 0x80 marks the long form, which has a full item header. The short form holds a name
    // alone.
    if (int16_t(ZPLoad16(reply + 6)) & 0x80) {
        ZPStore16(rec + 2, uint16_t(55));
        // The record is made to look like a list of one entry; the high bit is carried over from
        // the reply.
        ZPStore16(rec + 8, uint16_t(static_cast<int16_t>(1 | (int16_t(ZPLoad16(reply + 8)) & 0x8000))));
        tMGPItemHeader h{};
        memcpy(&h.flags, reply + 10, 2);
        memcpy(&h.value1, reply + 12, 4);
        memcpy(&h.value2, reply + 16, 4);
        memcpy(&h.dataLength, reply + 20, 2);
        memcpy(&h.value3, reply + 22, 2);
        const uint8_t* name = reply + 24;
        // The data behind the name stays inside the reply.
        int32_t room = kMGPMaxBody - (25 + name[0]);
        if (h.dataLength > room) h.dataLength = static_cast<uint16_t>(std::max(room, 0));
        PackItemHeader(&h, name, name + 1 + name[0], rec + 10);
    } else {
        ZPStore16(rec + 2, uint16_t(10));
        memcpy(rec + 8, reply + 6, 4);
        int n = std::min<int>(reply[9], kMGPItemNameMax);
        rec[11] = static_cast<uint8_t>(n);
        memcpy(rec + 12, reply + 10, static_cast<size_t>(n));
    }
    // Must come before HandleObjData, which adds the entry to whatever is listed. HandleReply asks
    // for the reset, so a new lookup result replaces the old one; RequestMatch does not.
    if (resetSections) ResetListSections();
    HandleObjData(rec);
}

// ---- object data ----------------------------------------------------------------------------------

namespace {

// Maps a data type to its section of the list. Rows stand in section order, so the number decides
// which counts lie before a row. Types 57 to 66 take sections 6 to 15, and types without a section
// of their own share 16.
int SectionOf(uint16_t type) {
    switch (type) {
    case 3: case 8: case 34: return 0;
    case 4: case 29: return 1;
    case 5: case 30: return 2;
    case 14: case 19: return 3;
    case 23: return 4;
    case 10: case 11: case 33: case 55: case 56: return 5;
    default:
        if (type >= 57 && type <= 66) return 6 + (type - 57);
        return 16;
    }
}

// Largest payload an object-data record can carry behind its 10-byte head.
constexpr int32_t kMaxPayload = kMGPMaxBody - 10;

}  // namespace

int32_t CMGServObject::ListEnd() const {
    int32_t end = 0;
    for (int32_t n : fSections) end += n;
    return end;
}

// The row behind the last one held in fListData. ListEnd also counts the rows that were left out:
// with 12 counted and 3 omitted, the next row is 9.
int32_t CMGServObject::ListEndRow() const {
    int32_t end = ListEnd();
    for (int32_t n : fOmitted) end -= n;
    return end;
}

// Built on the first call from the type bytes of the own item and kept from then on. ObjType and
// SubType must be set before that call, since later changes do not reach the schema.
CSchema* CMGServObject::GetSchema() {
    if (!fSchema) {
        uint8_t block[16];
        memcpy(block, fOwnItem.typeBlock, sizeof block);
        block[0] = fOwnItem.ObjType;
        if (fOwnItem.SubType) block[1] = fOwnItem.SubType;
        fSchema = CreateListSchema(block);
    }
    return fSchema;
}

// rowRoom matters just for the call that creates the list. Null means there was no memory, and the
// callers then skip the rows.
CMessageListData* CMGServObject::NeedListData(int32_t rowRoom) {
    if (!fListData) fListData = new (std::nothrow) CMessageListData(rowRoom, GetSchema());
    return fListData;
}

void CMGServObject::StoreItem(MLItem* item) {
    if (fItemStore) fItemStore->SetItem(item->Index, item);
}

// Searches from the last row back. The first row with this UID decides: RowMatchesUID gets it and
// its answer is returned, so a listed row can still give false.
bool CMGServObject::FindRowByUID(uint32_t uid) {
    if (!fListData) return false;
    MLItem scratch;
    for (int32_t r = fListData->RowCount() - 1; r >= 0; r--) {
        const MLItem* row = fListData->PeekItem(r, &scratch);
        if (row && row->UID == uid) return RowMatchesUID(fListData->GetItem(r));
    }
    return false;
}

// Stores an item by the rule for its kind. Kinds 33 and 56 replace the row with the same UID, if
// there is one; kind 11, and kind 55 in a user list, go to the row given by the item's Index; the
// rest go to position.
void CMGServObject::PlaceListItem(MLItem* item, int32_t position, uint16_t kind) {
    if (!fListData) return;
    if (kind == 33 || kind == 56) {
        MLItem scratch;
        for (int32_t r = 0; r < fListData->RowCount(); r++) {
            const MLItem* row = fListData->PeekItem(r, &scratch);
            if (row && row->UID == item->UID) {
                if (fListData->SetItem(r, item) == 0) ListRowStored(item, false);
                return;
            }
        }
    } else if ((kind == 55 && fObjType == kObjTypeUserList) || kind == 11) {
        if (fListData->SetItem(item->Index, item) == 0) ListRowStored(item, false);
        return;
    }
    // Asked before SetItem, because afterwards the row would be present in any case.
    bool replaced = fListData->RowPresent(item->Index);
    if (fListData->SetItem(position, item) == 0) ListRowStored(item, replaced);
}

// Walks the entries of one list record and inserts each at the end of its section. Entries that
// are filtered out or cannot be turned into an item are not counted.
void CMGServObject::AddListRows(uint8_t* record, uint16_t dataType) {
    if (!NeedListData(209)) return;
    int section = SectionOf(dataType);
    // Rows before the section (less those left out of the list data).
    int before = 0;
    for (int i = 0; i < section; i++) before += fSections[i] - fOmitted[i];
    // The high bit is not part of the count.
    int count = int16_t(ZPLoad16(record + 8)) & 0x7FFF;
    const uint8_t* pos = record + 10;
    const uint8_t* end = record + kMGPMaxBody;
    uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
    uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
    // One buffer per thread for all entries; each is turned into an item before the next
    // overwrites it.
    static thread_local uint8_t data[kMGPMaxBody];
    for (int i = 0; i < count; i++) {
        tMGPItemHeader h{};
        const uint8_t* next = UnpackItemHeaderData(&h, pos, end, data, sizeof data);
        if (!next) break;  // an entry that runs past the payload ends the walk
        pos = next;
        uint16_t state = static_cast<uint16_t>(h.value1 >> 16);
        // An entry of these types with the low four state bits at zero adds nothing.
        if ((dataType == 55 || dataType == 56) && (state & 0xF) == 0) continue;
        // From version 11200 on, a type 55 entry without state bit 0x80 does not become a row by
        // itself, except in a user list. The version then decides: below 12100 it is added if
        // FindRowByUID returns false; from there on it is added unless KeepRowsByUID says
        // otherwise.
        bool add = version < 11200 || dataType != 55 || fObjType == kObjTypeUserList || (state & 0x80);
        if (!add) {
            if (version < 12100) {
                add = !FindRowByUID(h.value2);
            } else if (KeepRowsByUID()) {
                // Called for its effect alone: RowMatchesUID sees the listed row, and no row is
                // added.
                FindRowByUID(h.value2);
            } else {
                add = true;
            }
        }
        if (!add) continue;
        // If the sections before hold 3 rows and this one holds 4, with none left out, the new row
        // goes to position 7.
        int32_t position = before + fSections[section] - fOmitted[section];
        MLItem item;
        if (!MLItem::InitFromObjInfo(&item, &h, ObjID, fSections[section], static_cast<uint8_t>(dataType), data,
                                     namesCP, fNameConversion))
            continue;
        if (dataType == 56) {
            // An entry for a row already listed replaces that row in place: shifting the rows first
            // would leave a copy of the row at the position behind.
            bool done = false;
            MLItem scratch;
            for (int32_t r = 0; r < fListData->RowCount() && !done; r++) {
                const MLItem* row = fListData->PeekItem(r, &scratch);
                if (row && row->UID == item.UID) {
                    if (fListData->SetItem(r, &item) == 0) ListRowStored(&item, false);
                    done = true;
                }
            }
            if (done) continue;
        }
        if (fOmitItemRows && dataType == 5 && IsContainerType(fObjType)) {
            // Left out: counted in its section, so that the rows after it keep their numbers.
            fSections[section]++;
            fOmitted[section]++;
            ListRowStored(&item, false);
            continue;
        }
        // The section grows after the insertion has worked, so the counts keep matching the rows
        // and later positions stay right.
        if (fListData->InsertItem(position, &item) != 0) continue;
        fSections[section]++;
        ListRowStored(&item, false);
    }
}

// Keeps the first 40 bytes of the header in fObjHeader and then rewrites bytes 32 to 39 from the
// values that follow the item header, in host byte order.
void CMGServObject::AddObjectHeader(uint8_t* record) {
    memcpy(fObjHeader, record + 8, 40);
    fSections[0]++;
    const uint8_t* end = record + kMGPMaxBody;
    const uint8_t* pos = record + 16;
    tMGPItemHeader h{};
    static thread_local uint8_t data[kMGPMaxBody];
    // A text object has no item header here, so its values start directly at 16.
    if (fObjType != kObjTypeText) {
        pos = UnpackItemHeaderData(&h, pos, end, data, sizeof data);
        if (!pos || end - pos < 8) {
            Trace(1, "ObjData: object header of ObjID %d runs past the record", static_cast<int>(ObjID));
            return;
        }
    }
    uint32_t value = ZPGetBE32(pos);
    memcpy(fObjHeader + 32, &value, 4);
    memcpy(fObjHeader + 36, pos + 4, 2);
    uint16_t cp;
    uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
    // Newer servers gave the code page in the open reply. Older ones give it here, and the own
    // item's charset is set from it.
    if (version > 5311) {
        cp = fObjCodePage;
    } else {
        cp = ZPGetBE16(pos + 6);
        MLItem::SetCharset(&fOwnItem, cp, !fNameConversion);
    }
    memcpy(fObjHeader + 38, &cp, 2);
    if (fListData) {
        MLItem item;
        uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
        // The row was counted above, so its place is one before the end.
        if (MLItem::InitFromObjInfo(&item, &h, ObjID, 0, 34, data, namesCP, fNameConversion))
            PlaceListItem(&item, ListEndRow() - 1, 34);
    }
}

void CMGServObject::AddNamedRow(uint8_t* record, uint16_t dataType) {
    if (!NeedListData(209)) return;
    // The same sections that SectionOf gives for 19, 29 and 30. The count is raised first, so the
    // position below subtracts one.
    fSections[dataType == 19 ? 3 : dataType == 29 ? 1 : 2]++;
    int32_t position = ListEndRow() - 1;
    uint32_t version = ConnValid() ? fConn->GetServerVersion() : 0;
    tMGPItemHeader h{};
    h.flags = static_cast<uint16_t>(int16_t(ZPLoad16(record + 8)));
    // The UID is read from servers of version 10808 or later; with older ones it stays 0.
    h.value2 = version >= 10808 ? ZPLoad32(record + 38) : 0;
    int n = std::min<int>(record[10], kMGPItemNameMax);
    h.name[0] = static_cast<uint8_t>(n);
    memcpy(h.name + 1, record + 11, static_cast<size_t>(n));
    MLItem item;
    uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
    if (!MLItem::InitFromObjInfo(&item, &h, ObjID, int16_t(ZPLoad16(record + 4)), static_cast<uint8_t>(dataType), nullptr, namesCP,
                                 fNameConversion))
        return;
    MLItem::SetFieldLong(&item, 8029, static_cast<int32_t>(ZPLoad32(record + 34)));
    PlaceListItem(&item, position, dataType);
}

// Takes field data of one item, in one block or several; the high bit of the count word marks the
// last. Index -1 is the object's own item, and 0 or more is an item of fItemStore. A single block
// is applied at once, while several are collected in fPendingItem and stored at the end.
void CMGServObject::HandleItemData(uint8_t* record, int32_t payload) {
    // Reading the data into fOwnItem can change these, so they are saved here and put back by
    // restoreOwn.
    int32_t ownIndex = fOwnItem.Index;
    int16_t ownObjID = fOwnItem.ObjID;
    int16_t index = int16_t(ZPLoad16(record + 4));
    bool last = (int16_t(ZPLoad16(record + 8)) & 0x8000) != 0;
    // Noted before the pending item is created below; otherwise the first block would be taken for
    // a follow-up.
    bool pendingAtEntry = fPendingItem != nullptr;
    auto restoreOwn = [&] {
        fOwnItem.OpenObjID = ObjID;
        fOwnItem.Index = ownIndex;
        fOwnItem.ObjID = ownObjID;
    };
    size_t limit = 0;
    // Field data is limited to what a store record has left after 148 bytes, and to no less than
    // 1.
    if (index >= 0 && fItemStore) limit = static_cast<size_t>(std::max(fItemStore->recordSize - 148, 1));
    if (!last && !fPendingItem) {
        fPendingItem = new (std::nothrow) MLItem;
        fPendingShort = false;
        if (fPendingItem && limit) MLItem::SetFieldDataLimit(fPendingItem, limit);
    }
    if (!pendingAtEntry) {
        MLItem scratch;
        MLItem* target = fPendingItem ? fPendingItem : index == -1 ? &fOwnItem : &scratch;
        bool stored = false;
        // An item already in the store is the starting point, so fields that this data does not
        // mention keep their values.
        if (index >= 0 && fItemStore && fItemStore->CopyItem(index, target) == 0) {
            stored = true;
            // Set again, because CopyItem has just written over the target.
            if (target == fPendingItem) MLItem::SetFieldDataLimit(target, limit);
        }
        if (MLItem::InitFromObjData(target, record, payload, fObjCodePage, !stored && index != -1, !fPendingItem)) {
            if (!fPendingItem) {
                if (index >= 0) StoreItem(target);
                else restoreOwn();
            }
        } else if (fPendingItem) {
            fPendingShort = true;
        }
        return;
    }
    // A further block of the pending item.
    if (!MLItem::AppendFieldData(fPendingItem, record, payload, fNameConversion)) fPendingShort = true;
    if (!last) return;
    if (fPendingShort) {
        // Some field data could not be kept: the item is stored, but never as complete.
        Trace(1, "ObjData: item %d of ObjID %d kept without all its field data", static_cast<int>(index),
              static_cast<int>(ObjID));
        fPendingItem->complete = false;
    }
    if (index >= 0) {
        StoreItem(fPendingItem);
    } else {
        // The object's own item assembled from several blocks becomes the own item.
        if (index == -1) MLItem::CopyFrom(&fOwnItem, fPendingItem);
        restoreOwn();
    }
    delete fPendingItem;
    fPendingItem = nullptr;
    fPendingShort = false;
}

// Sorts a record by its data type at 2: list rows, field records, item data or a single field. The
// word at 8 is a count or length in its low 15 bits, and in field and item data its high bit marks
// the last block.
void CMGServObject::HandleObjData(uint8_t* record) {
    uint16_t dataType = static_cast<uint16_t>(int16_t(ZPLoad16(record + 2)));
    uint16_t countWord = static_cast<uint16_t>(int16_t(ZPLoad16(record + 8)));
    int32_t payload = countWord & 0x7FFF;
    if ((dataType == 20 || dataType == 44 || dataType >= 1000) && payload > kMaxPayload) {
        // No message body holds more; the record is malformed and none of it is taken.
        Trace(1, "ObjData: type %d of ObjID %d claims %d bytes", static_cast<int>(dataType),
              static_cast<int>(int16_t(ZPLoad16(record))), static_cast<int>(payload));
        if (dataType == 20) {
            // The error makes NextFieldRecord return 0 from now on, so the blocks that follow are
            // not read as if they continued the stream.
            fReader.error = kConnErrTooLarge;
        } else if (dataType == 44 && fPendingItem) {
            // With one block refused the item can no longer be completed, so what was collected is
            // dropped.
            delete fPendingItem;
            fPendingItem = nullptr;
        }
        return;
    }
    switch (dataType) {
    case 3:
        AddObjectHeader(record);
        break;
    case 4: case 5: case 14: case 34:
        AddListRows(record, dataType);
        break;
    case 10:
        if ((int16_t(ZPLoad16(record + 10)) & 0xF) && NeedListData(201)) {
            // Taken before the count goes up, so this is the first free row and needs no
            // subtraction.
            int32_t position = ListEndRow();
            fSections[5]++;
            MLItem item;
            uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
            if (MLItem::InitFromDirEntry(&item, record, namesCP, true, fNameConversion))
                PlaceListItem(&item, position, 10);
        }
        break;
    case 11:
    case 33:
        if (NeedListData(200)) {
            MLItem item;
            uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
            bool made =
                MLItem::InitFromUserEntry(&item, record + 8, ObjID, int16_t(ZPLoad16(record + 4)), 55, namesCP, fNameConversion);
            // An entry that replaces a listed row (same UID) adds no row to the section, so the
            // section counts keep matching the rows.
            bool replaces = false;
            if (made && dataType == 33) {
                MLItem scratch;
                for (int32_t r = 0; r < fListData->RowCount() && !replaces; r++) {
                    const MLItem* row = fListData->PeekItem(r, &scratch);
                    replaces = row && row->UID == item.UID;
                }
            }
            int32_t position = ListEndRow();
            if (!replaces) fSections[5]++;
            if (made) PlaceListItem(&item, position, dataType);
        }
        break;
    case 19:
    case 29:
    case 30:
        AddNamedRow(record, dataType);
        break;
    case 23:
        if (NeedListData(209)) {
            int32_t position = ListEndRow();
            uint16_t namesCP = ConnValid() ? fConn->ServerCodePage() : 10000;
            MLItem item;
            MLItem::SetCharset(&item, namesCP, true);
            const uint8_t* name = record + 8;
            if (fNameConversion) {
                uint64_t outLength = 255;
                uint16_t s = namesCP, d = fInternalCodePage;
                CharsetConvert(name + 1, name[0], &s, item.name + 1, &outLength, &d, static_cast<LineEndMode>(0), 3,
                               static_cast<NormalizationForm>(0));
                item.name[0] = static_cast<uint8_t>(std::min<uint64_t>(outLength, 255));
            } else {
                memcpy(item.name, name, size_t(name[0]) + 1);
            }
            uint16_t word = static_cast<uint16_t>(int16_t(ZPLoad16(record + 4)));
            // The item gets the old count as its index, so the first row of the section is 0.
            item.Index = fSections[4]++;
            item.ObjID = ObjID;
            item.ObjType = 23;
            // A word of 0x8005 gives SubType 5 and sets flag 8.
            item.SubType = static_cast<uint8_t>(word & 0xFF);
            if (word & 0x8000) item.flags |= 8;
            PlaceListItem(&item, position, 23);
        }
        break;
    case 20: {
        // A block can hold several field records or part of one. The loop hands out those that are
        // complete; a part stays in fReader for the next block.
        StartFieldBlock(int16_t(ZPLoad16(record + 4)), record + 10, payload, (countWord & 0x8000) != 0);
        int done = 0;
        while (NextFieldRecord(&done)) {
            DecodeFieldRecord(fReader.buffer.data(), fReader.fieldID, fReader.index, fReader.recLen, done);
        }
        break;
    }
    case 24:
        // The stream has ended inside a record. It is traced and not delivered.
        if (fReader.gathered > 0)
            Trace(2, "CopyRec %ld At EOF still has %ld/%ld bytes left", static_cast<long>(fReader.recID),
                  static_cast<long>(fReader.gathered), static_cast<long>(fReader.recLen));
        break;
    case 44:
        HandleItemData(record, payload);
        break;
    default:
        if (dataType >= 55 && dataType <= 66) {
            AddListRows(record, dataType);
        } else if (dataType >= 1000) {
            // The data type itself is the field ID, and the record is one complete field, so the
            // last flag is 1.
            DecodeFieldRecord(record + 10, dataType, int16_t(ZPLoad16(record + 4)), static_cast<uint32_t>(payload), 1);
        }
    }
}

// Each decoded field arrives here with its ID, index, value, length and last flag. This version
// ignores it.
void CMGServObject::HandleFieldData(int32_t, int32_t, uint8_t*, int32_t, int) {}

// Keeps a pointer into the caller's record and no copy, so the block must be read out before that
// record is reused. The default index changes just between records, so one that spans two blocks
// keeps the index it began with.
void CMGServObject::StartFieldBlock(int32_t index, const uint8_t* data, int32_t length, bool last) {
    if (fReader.gathered == 0) fReader.defaultIndex = index;
    fReader.in = data;
    fReader.inCount = length;
    fReader.lastBlock = last;
}

// A positive limit counts kilobytes, a negative one megabytes: 5 gives 5120 bytes and -2 gives
// 2097152. The result 0 means no limit, as it does for the types listed here.
int64_t CMGServObject::SizeLimit() const {
    switch (fObjType) {
    case 0: case 1: case 2: case 10: case 19: case 24: case 25: case 26: case 27: case 28: case 30:
        return 0;
    default:
        break;
    }
    int16_t s = fOwnItem.sizeLimit;
    if (s > 0) return static_cast<int64_t>(s) * 1024;
    return -static_cast<int64_t>(s) * 1048576;
}

// Makes room for a record before its data is copied. One shorter than the buffer passes at once,
// so the limits come into play from the buffer size up. The buffer grows and does not shrink.
int CMGServObject::CopyRec() {
    FieldReader& r = fReader;
    if (r.recLen < r.buffer.size()) return 0;
    int64_t limit = SizeLimit();
    // No record is ever taken beyond the absolute cap, whatever the object's own limit says.
    if (static_cast<int32_t>(r.recLen) < 0 || r.recLen > kMaxFieldRecord || (limit && r.recLen > limit)) {
        Trace(0, "CopyRec: Bad RecLen: %ld ObjSize: %ld", static_cast<long>(r.recLen),
              static_cast<long>(limit ? limit : kMaxFieldRecord));
        r.error = kConnErrTooLarge;
        return -1;
    }
    try {
        r.buffer.resize(r.recLen);
    } catch (const std::bad_alloc&) {
        r.error = kConnErrNoMemory;
        Trace(1, "CopyRec ZPSetHandleSize rc = %d", static_cast<int>(r.error));
        return -1;
    }
    return 0;
}

// Delivers the next complete field record from the current block, or 0 when the block runs out or
// an error is set. All progress is kept in fReader, so a header or a value can be split between
// blocks at any byte. gathered counts the header and value bytes together.
int CMGServObject::NextFieldRecord(int* done) {
    FieldReader& r = fReader;
    *done = 0;
    for (;;) {
        if (r.error) return 0;
        while (r.gathered < 4) {
            if (r.inCount <= 0) return 0;
            r.header[r.gathered++] = *r.in++;
            r.inCount--;
            if (r.gathered == 4) {
                r.recID = static_cast<int16_t>(ZPGetBE16(r.header));
                r.recLen = ZPGetBE16(r.header + 2);
                // A short header is a 16-bit ID and a 16-bit length: the bytes 00 05 00 03 mean
                // field 5 with 3 bytes. ID 0 announces a long header of 12 bytes, with the field
                // ID at 2, the index at 4 and a 32-bit length at 8.
                r.headerSize = r.recID == 0 ? 12 : 4;
                r.sized = false;
                Trace(5, "RecID %ld RecLen %ld", static_cast<long>(r.recID), static_cast<long>(r.recLen));
            }
        }
        while (r.gathered < r.headerSize) {
            if (r.inCount <= 0) return 0;
            r.header[r.gathered++] = *r.in++;
            r.inCount--;
        }
        // Done once per record, when its header is complete; a later block goes straight on with
        // the value.
        if (!r.sized) {
            if (r.recID == 0) {
                r.fieldID = ZPGetBE16(r.header + 2);
                r.index = static_cast<int32_t>(ZPGetBE32(r.header + 4));
                r.recLen = ZPGetBE32(r.header + 8);
            } else {
                r.fieldID = r.recID;
                r.index = r.defaultIndex;
            }
            if (CopyRec() != 0) return 0;
            r.sized = true;
        }
        // For a record of 100 bytes behind a 4-byte header with gathered at 64, have is 60 and
        // need is 40. If the block holds 10 more, gathered becomes 74 and the call returns 0 until
        // the next block.
        uint32_t have = r.gathered - r.headerSize;
        uint32_t need = r.recLen - have;
        uint32_t take = std::min<uint32_t>(need, static_cast<uint32_t>(std::max(r.inCount, 0)));
        if (take) memcpy(r.buffer.data() + have, r.in, take);
        r.in += take;
        r.inCount -= static_cast<int32_t>(take);
        r.gathered += take;
        if (take < need) return 0;
        r.gathered = 0;
        r.sized = false;
        // Record 50 is not delivered. It sets the index for the short-header records after it,
        // from a 2- or 4-byte value.
        if (r.recID == 50) {
            if (r.recLen == 2) r.defaultIndex = static_cast<int16_t>(ZPGetBE16(r.buffer.data()));
            else if (r.recLen == 4) r.defaultIndex = static_cast<int32_t>(ZPGetBE32(r.buffer.data()));
            continue;
        }
        if (r.lastBlock && r.inCount <= 0) *done = 1;
        if (r.recLen > 0) return 1;
        // An empty record stops the reading as an error, and calls after it return 0 while the
        // error stands.
        r.error = kConnErrTooLarge;
        return 0;
    }
}

// Returns how many source bytes were used. *dstLength holds the room on entry and the bytes
// written on return; the two can differ, and SendData relies on both.
int32_t CMGServObject::ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t srcCP, uint8_t* dst,
                                        int32_t* dstLength, uint16_t dstCP) {
    uint64_t dlen = static_cast<uint64_t>(std::max(*dstLength, 0));
    uint16_t s = srcCP, d = dstCP;
    uint64_t used = 0;
    if (srcLength > 0 && dlen > 0)
        used = CharsetConvert(src, static_cast<uint64_t>(srcLength), &s, dst, &dlen, &d,
                              static_cast<LineEndMode>(5), 3, static_cast<NormalizationForm>(-1));
    if (used > 0) {
        *dstLength = static_cast<int32_t>(dlen);
        return static_cast<int32_t>(used);
    }
    // If the conversion used nothing, the bytes are copied unconverted, as many as fit.
    int32_t n = std::min(std::max(*dstLength, 0), std::max(srcLength, 0));
    if (n) memcpy(dst, src, n);
    *dstLength = n;
    return n;
}

// Turns one record from big-endian to host order in place and passes it to HandleFieldData. The
// handler gets a pointer to the 2-byte type with the value behind it, and a length that counts the
// value alone.
void CMGServObject::DecodeFieldRecord(uint8_t* body, int32_t fieldID, int32_t index, uint32_t recLen, int last) {
    // Too short to hold a type, so it is passed on as it came.
    if (recLen < 2) {
        HandleFieldData(fieldID, index, body, static_cast<int32_t>(recLen), last);
        return;
    }
    uint32_t vlen = recLen - 2;
    uint16_t type = ZPGetBE16(body);
    memcpy(body, &type, 2);
    uint8_t* v = body + 2;
    // A number that would reach past the value is left unswapped, so a short record causes no
    // access beyond its end.
    auto swap16 = [&](uint32_t off) {
        if (off + 2 <= vlen) {
            uint16_t x = ZPGetBE16(v + off);
            memcpy(v + off, &x, 2);
        }
    };
    auto swap32 = [&](uint32_t off) {
        if (off + 4 <= vlen) {
            uint32_t x = ZPGetBE32(v + off);
            memcpy(v + off, &x, 4);
        }
    };
    switch (type) {
    case 0: case 80: case 100: case 107: {
        const uint8_t* text = v;
        int32_t tlen = static_cast<int32_t>(vlen);
        uint16_t outType = type;
        if (type == 0) {
            // The text is the whole value behind the length byte: the byte itself stops at 255,
            // longer texts go on past it.
            tlen = vlen ? static_cast<int32_t>(vlen) - 1 : 0;
            text = v + 1;
            // Type 0 text loses its length byte, so the handler sees it as type 100.
            outType = 100;
        }
        uint8_t fixed[2 + 1052];
        std::vector<uint8_t> big;
        uint8_t* out = fixed;
        int32_t cap = 1052;
        // The output gets twice the source length. Up to 526 bytes fit the fixed buffer (2 * 526 =
        // 1052); from 527 on the vector is used.
        if (2 * tlen > 1052) {
            try {
                big.resize(2 * static_cast<size_t>(tlen) + 2 + 2);
            } catch (const std::bad_alloc&) {
                return;  // the record is dropped
            }
            out = big.data();
            cap = 2 * tlen + 2;
        }
        memcpy(out, &outType, 2);
        int32_t dlen = cap;
        ConvertFieldText(text, tlen, fObjCodePage ? fObjCodePage : 10000, out + 2, &dlen, fInternalCodePage);
        HandleFieldData(fieldID, index, out, dlen, last);
        return;
    }
    case 6: case 7: case 132: case 133: swap16(0); break;
    case 14: case 113: case 114: swap32(0); break;
    case 117:
        // Six 16-bit numbers followed by one 32-bit number at 12; ObjUpdate writes the same
        // layout.
        for (uint32_t o = 0; o < 12; o += 2) swap16(o);
        swap32(12);
        break;
    case 121:
        swap32(2);
        for (uint32_t o = 8; o < 16; o += 2) swap16(o);
        break;
    case 124: swap32(0); swap32(4); break;
    case 101: case 118: case 122: case 111: case 115: break;
    default:
        Trace(2, "Form data type %d not handled", static_cast<int>(type));
    }
    HandleFieldData(fieldID, index, body, static_cast<int32_t>(vlen), last);
}

// ---- updates --------------------------------------------------------------------------------------

namespace {
// Reads the caller's integer by its length, with sign extension; memcpy allows an unaligned
// pointer. A length other than 1, 2 or 4 gives 0 and clears ok.
int32_t ReadCallerInt(const void* data, int32_t length, bool* ok) {
    *ok = true;
    switch (length) {
    case 1: return *static_cast<const int8_t*>(data);
    case 2: { int16_t x; memcpy(&x, data, 2); return x; }
    case 4: { int32_t x; memcpy(&x, data, 4); return x; }
    default:
        *ok = false;
        return 0;
    }
}
}  // namespace

// Sends one field value as an update record. amt, stored at 8, counts the 2 type bytes at 10 and
// the value from 12 on. A value too long for the record goes out as its start alone, and SendData
// sends the rest from offset amt.
void CMGServObject::ObjUpdate(uint16_t dataType, int16_t index, const void* data, int32_t length, uint16_t fieldType) {
    if (ObjID == -1) return;
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    ZPStore16(rec + 2, uint16_t(static_cast<int16_t>(dataType)));
    ZPStore16(rec + 4, uint16_t(index));
    uint8_t* v = rec + 12;  // value behind the 16-bit field type at 10
    int32_t amt = 0;
    bool follow = false, convert = false;
    uint16_t sendType = fieldType;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    switch (fieldType) {
    case 0:
    case 107:
        sendType = 0;
        // Type, length byte and text must fit inline. Five letters that convert to one byte each
        // give a length byte of 5 and amt 8.
        if (length + 3 < kUpdateInline) {
            int32_t dlen = kUpdateInline - 3;
            int32_t used =
                ConvertFieldText(bytes, length, fInternalCodePage, v + 1, &dlen, fObjCodePage ? fObjCodePage : 10000);
            v[0] = static_cast<uint8_t>(std::min(dlen, 255));
            amt = dlen + 3;
            if (used < length) {
                // The converted text outgrew the record: all of it follows in chunks instead of
                // being cut here.
                v[0] = static_cast<uint8_t>(std::min(length, 255));
                amt = 3;
                follow = true;
            } else if (amt > kUpdateInline) {
                amt = 3;
                follow = true;
            }
        } else {
            v[0] = static_cast<uint8_t>(std::min(length, 255));
            // Type and length byte alone; the text follows from offset 3.
            amt = 3;
            follow = true;
        }
        convert = true;
        break;
    case 6: case 7: case 132: case 133: {
        bool ok;
        int32_t x = ReadCallerInt(data, length, &ok);
        if (!ok) Trace(2, "FormLong invalid datalength %ld", static_cast<long>(length));
        ZPPutBE16(v, static_cast<uint16_t>(x));
        amt = 4;
        break;
    }
    case 14: {
        bool ok;
        int32_t x = ReadCallerInt(data, length, &ok);
        if (!ok) Trace(2, "FormLong invalid datalength %ld", static_cast<long>(length));
        // A small number is sent in the short form: 300 goes as type 7 with amt 4, while 70000
        // stays type 14 with amt 6.
        if (x >= -32768 && x <= 32767) {
            sendType = 7;
            ZPPutBE16(v, static_cast<uint16_t>(x));
            amt = 4;
        } else {
            ZPPutBE32(v, static_cast<uint32_t>(x));
            amt = 6;
        }
        break;
    }
    case 101: case 118: case 122:
        // Servers before 5533 are not sent values above 65000 bytes; the failure is reported and
        // no update goes out.
        if (length > 65000 && ConnValid() && fConn->GetServerVersion() < 5533) {
            static const uint8_t kEmpty[1] = {0};
            CMGSendReply::ReportError(0, 1213, kEmpty);
            return;
        }
        if (length + 2 < kUpdateInline) {
            if (length > 0) memcpy(v, data, length);
            amt = length + 2;
        } else {
            amt = 2;
            follow = true;
        }
        break;
    case 110:
        amt = 2;
        break;
    case 117:
        // The layout reads 16 bytes from the caller, so anything shorter sends nothing.
        if (length < 16) return;
        for (int o = 0; o < 12; o += 2) { uint16_t x; memcpy(&x, bytes + o, 2); ZPPutBE16(v + o, x); }
        { uint32_t x; memcpy(&x, bytes + 12, 4); ZPPutBE32(v + 12, x); }
        amt = 18;
        break;
    case 121:
        if (length < 16) return;
        // Bytes 0, 1, 6 and 7 are copied as they are; the numbers between and after them are
        // swapped, as DecodeFieldRecord does on the way in.
        v[0] = bytes[0];
        v[1] = bytes[1];
        { uint32_t x; memcpy(&x, bytes + 2, 4); ZPPutBE32(v + 2, x); }
        v[6] = bytes[6];
        v[7] = bytes[7];
        for (int o = 8; o < 16; o += 2) { uint16_t x; memcpy(&x, bytes + o, 2); ZPPutBE16(v + o, x); }
        amt = 18;
        break;
    default:
        Trace(2, "unimplemented field type");
        return;
    }
    ZPStore16(rec + 8, uint16_t(static_cast<int16_t>(amt)));
    Trace(5, "ObjUpdate: ObjDataType:%d Index:%d FldType:%d Amt:%d bytes:%x %x %x %x", dataType, index, sendType,
          amt, v[0], v[1], v[2], v[3]);
    ZPPutBE16(rec + 10, sendType);
    // The update record goes first, since the chunks of SendData continue the value that it
    // begins.
    SendMsg(kMGPClassFieldUpdate, rec, false);
    if (follow) SendData(bytes, length, amt, dataType, index, convert);
}

// Sends the rest of a value in class 10 chunks, each with its offset in the whole value, and
// returns the bytes sent after conversion. For 10000 unconverted bytes at offset 2 and a packet of
// 4000, the chunks start at 2, 4002 and 8002.
int32_t CMGServObject::SendData(const uint8_t* data, int32_t length, int32_t offset, uint16_t dataType, int16_t index,
                                bool convert) {
    if (!ConnValid() || !fConn->fSession || ObjID == -1) return 0;
    int32_t total = 0;
    ZPErr rxErr = 0;
    int32_t packet = fConn->fSession->GetPacketSize();
    // A chunk sits behind a 12-byte head and must stay within the message body.
    if (packet <= 0 || packet > kMGPMaxBody - 12) packet = kMGPMaxBody - 12;
    while (length > 0 && rxErr == 0) {
        int32_t chunk = std::min(length, packet);
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(ObjID));
        ZPStore16(rec + 2, uint16_t(static_cast<int16_t>(dataType)));
        ZPStore16(rec + 4, uint16_t(index));
        ZPStore32(rec + 6, static_cast<uint32_t>(offset));
        int32_t used = chunk, size = chunk;
        if (convert) {
            // A chunk of UTF-8 text ends before a character that it would cut in two; the rest of
            // the character starts the next chunk instead of becoming a SUB here.
            int32_t take = chunk;
            if (fInternalCodePage == kCPUTF8 && chunk < length) {
                // If the cut falls after the second byte of a three-byte character, back ends at 2
                // and both bytes wait for the next chunk.
                int32_t back = 0;
                while (back < 3 && take - back > 0 && (data[take - back] & 0xC0) == 0x80) back++;
                if (take - back > 0 && (data[take - back] & 0xC0) != 0x80) take -= back;
            }
            // The converted text may take more room than its source: it gets the whole packet, and
            // what did not fit goes in the next chunk (a chunk-sized room could end up too small for
            // even one character, which would then go out unconverted).
            size = packet;
            used = ConvertFieldText(data, take, fInternalCodePage, rec + 12, &size, fObjCodePage ? fObjCodePage : 10000);
            if (used <= 0) break;
        } else {
            memcpy(rec + 12, data, chunk);
        }
        ZPStore16(rec + 10, uint16_t(static_cast<int16_t>(size)));
        // Wait for room on the link rather than piling chunks up behind a full window.
        if (fConn->WaitForMGPBuffer() != 0) break;
        fConn->Send(10, rec, false);
        // The source moves on by the bytes read and the offset by the bytes written, which differ
        // when conversion changes the length.
        data += used;
        length -= used;
        offset += size;
        total += size;
        // Only a failed link ends the value: the result of a reply taken in between (to an
        // earlier request) is that request's business, and stopping here would cut the value.
        ZPErr rc = fConn->MGPReceive();
        if (rc && (fConn->fState == kConnFailed || fConn->fState == kConnClosed)) rxErr = rc;
        if (fIdleProc) fIdleProc();
        // The receive or the idle procedure may have ended the connection, so it is checked before
        // the loop uses it again.
        if (!ConnValid()) return 0;
    }
    return total;
}

// ---- further requests -----------------------------------------------------------------------------

void DisposeMLItem(MLItem* item) {
    // Clears what the item holds but does not free the item, so it also suits a member such as
    // fOwnItem.
    if (item) MLItem::Clear(item);
}

// The caller supplies all 116 bytes of the request. The reply to class 63 has the long layout in
// RequestMatch.
ZPErr CMGServObject::SendOpenEx(const uint8_t* record116) {
    uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, record116, 116);
    return CMGSendReply::Send(63, rec, 62, 0);
}

// The arguments are not sent in order: fourth goes to 4 and third to 6. When the reply arrives,
// HandleReply goes on to open the object it names.
ZPErr CMGServObject::SendOpenById(uint16_t first, uint16_t second, uint16_t third, uint16_t fourth) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(static_cast<int16_t>(first)));
    ZPStore16(rec + 2, uint16_t(static_cast<int16_t>(second)));
    ZPStore16(rec + 4, uint16_t(static_cast<int16_t>(fourth)));
    ZPStore16(rec + 6, uint16_t(static_cast<int16_t>(third)));
    return CMGSendReply::Send(25, rec, 0, 0);
}

ZPErr CMGServObject::SendReplyForward(uint16_t a, uint16_t b, uint16_t c) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(static_cast<int16_t>(a)));
    ZPStore16(rec + 2, uint16_t(static_cast<int16_t>(b)));
    ZPStore16(rec + 4, uint16_t(static_cast<int16_t>(c)));
    return CMGSendReply::Send(24, rec, 0, 0);
}

ZPErr CMGServObject::SendCreateObject(uint8_t byte0, uint16_t w26, uint16_t w28, const uint8_t* name, uint16_t w30,
                                      const uint16_t* threeWords, const uint8_t* block10, uint16_t w46, uint16_t w48,
                                      uint8_t byte1) {
    uint8_t rec[kMGPRecvRecord] = {0};
    rec[0] = byte0;
    rec[1] = byte1;
    int n = name ? name[0] : 0;
    // The first name field ends before the word at 26, so it holds 23 characters. A longer name is
    // sent again at 50 with up to 63: a 30-character name puts 23 here and all 30 there.
    rec[2] = static_cast<uint8_t>(std::min(n, 23));
    if (n) memcpy(rec + 3, name + 1, rec[2]);
    ZPStore16(rec + 26, uint16_t(static_cast<int16_t>(w26)));
    ZPStore16(rec + 28, uint16_t(static_cast<int16_t>(w28)));
    ZPStore16(rec + 30, uint16_t(static_cast<int16_t>(w30)));
    if (block10) memcpy(rec + 32, block10, 10);
    if (threeWords) {
        // The third word goes first and the first one second; threeWords[1] is not sent.
        ZPStore16(rec + 42, uint16_t(static_cast<int16_t>(threeWords[2])));
        ZPStore16(rec + 44, uint16_t(static_cast<int16_t>(threeWords[0])));
    }
    ZPStore16(rec + 46, uint16_t(static_cast<int16_t>(w46)));
    ZPStore16(rec + 48, uint16_t(static_cast<int16_t>(w48)));
    if (n > 23) {
        rec[50] = static_cast<uint8_t>(std::min(n, 63));
        memcpy(rec + 51, name + 1, rec[50]);
    }
    return CMGSendReply::Send(13, rec, 0, 0);
}

ZPErr CMGServObject::SendNameLookup(const uint8_t* record211) {
    uint8_t rec[kMGPRecvRecord] = {0};
    memcpy(rec, record211, 211);
    // Remembered for the reply: with a positive value here, form 1 of the class 30 reply leaves
    // ObjID alone.
    fRequestedObjID = int16_t(ZPLoad16(rec));
    return CMGSendReply::Send(30, rec, 0, 0);
}

// Asks for the data between two positions, each given as an offset and a kind. The 1 at offset 2
// sets this apart from RequestAllData, which leaves that word 0.
ZPErr CMGServObject::RequestData(uint16_t startKind, uint64_t startOffset, uint16_t endKind, uint64_t endOffset) {
    if (!ConnValid()) return kConnErrLost;
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    ZPStore16(rec + 2, uint16_t(1));
    memcpy(rec + 4, &startOffset, 8);
    ZPStore16(rec + 12, uint16_t(static_cast<int16_t>(startKind)));
    // Offset 14 is not aligned for a 64-bit store, hence memcpy.
    memcpy(rec + 14, &endOffset, 8);
    ZPStore16(rec + 22, uint16_t(static_cast<int16_t>(endKind)));
    return fConn->Send(66, rec, false);
}

ZPErr CMGServObject::RequestAllData() {
    if (!ConnValid()) return kConnErrLost;
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(ObjID));
    return fConn->Send(66, rec, false);
}

ZPErr CMGServObject::CloseWithNotice() {
    if (!ConnValid()) return kConnErrLost;
    return fConn->CloseWithNotice(this);
}

// Forgets the server's ID without sending a close, and drops the replies still expected for it.
void CMGServObject::ResetObject() {
    ObjID = -1;
    fObjFlags = 0;
    if (fPendingReplies > 0 && ConnValid()) fConn->CancelPendingReplies(this);
}
