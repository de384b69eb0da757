// PUT of a calendar resource (".ics" into a calendar) or a contact resource (".vcf" into an address
// book): the body parsed as it arrives, the item it replaces found by its name or by the resource
// name it was stored under (or a new one made), the client's preconditions and locks checked, the
// item filled from the body by the calendar or contact mapping, and its entity tag given back. A
// body that is cut short, does not parse or holds no item stores nothing.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "charset/crc.h"
#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/request_body.h"
#include "http/text_helpers.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"
#include "dav_upload.h"

namespace {

constexpr uint32_t kCalendarAgentVersion = 12147;
constexpr uint8_t kTaskType = 12;
constexpr uint16_t kReadOnly = 0x4;
constexpr int32_t kEvRowAdded = 13, kEvRowChanged = 15;
constexpr size_t kItemNameMax = 63;
constexpr int64_t kChangedRowWaitMicros = 10 * 1000000LL;
// Past this many bytes a calendar or card is no resource a client stores: refused.
constexpr uint64_t kBodyMax = 16u << 20;
constexpr ZPErr kParseFailed = 7199, kBodyTooLarge = 7198;

const char kCalDAVError[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a:error xmlns:a=\"DAV:\" "
    "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><c:%s/></a:error>\r\n";

struct Put {
    const char* label;          // "caldav" or "carddav"
    CVCardParser* parser;
    DAVKindFunction kind;
    uint8_t objectType;         // of a new item (a task's is 12)
    bool calendar;
    std::string whole, search;  // the resource's name, and its stem when an extension came off
    bool exists = false;
    int32_t index = -1;
    MLItem item;
    std::unique_ptr<DAVLockList> locks;
};

// Hands each piece of the body to the parser; the first piece it refuses ends the body.
class ParserTaker : public HTTPBodyTaker {
  public:
    explicit ParserTaker(CVCardParser& p) : fP(p) {}
    ZPErr Take(const char* bytes, size_t length) override {
        fBytes += length;
        if (fBytes > kBodyMax) return kBodyTooLarge;
        HTTPLog(9, "PUT: %zu bytes to the parser", length);
        fResult = fP.vCardParse(bytes, length);
        return fResult ? kParseFailed : 0;
    }
    // 0 when pieces came and every one parsed.
    int32_t Result() const { return fBytes ? fResult : 1; }
    uint64_t Bytes() const { return fBytes; }

  private:
    CVCardParser& fP;
    int32_t fResult = 1;
    uint64_t fBytes = 0;
};

void SendCalDAVError(CICHTTP& s, int32_t status, const char* condition) {
    char body[512];
    const int n = snprintf(body, sizeof body, kCalDAVError, condition);
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.statusCode = status;
    s.HTTPSendHeaders(HTTPHead(status).Type("application/xml; charset=\"utf-8\"").Length(n));
    if (!s.isHeadRequest) s.SndData(body, n);
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
    s.curStep = 0;
}

// The names the item is looked for by: the stem of "name.ics" or "name.vcf" (1 to 254
// characters; not for "._" names), then the whole name.
void TakeResourceName(Put* p, const char* name) {
    p->whole = name;
    p->search = name;
    const char* dot = strrchr(name, '.');
    if (strncmp(name, "._", 2) == 0 || !dot) return;
    const size_t stem = size_t(dot - name);
    if ((strcasecmp(dot + 1, "ics") == 0 || strcasecmp(dot + 1, "vcf") == 0) && stem >= 1 && stem <= 254)
        p->search.assign(name, stem);
}

// The item the resource names: by its search name, by the resource name it was stored under, by
// its whole name.
bool FindExisting(CICHTTP& s, Put* p) {
    DAVStore& store = DAVSessionStore();
    bool found = store.FindEntry(s, p->search.c_str(), &p->index) ||
                 store.FindResource(s, p->whole.c_str(), &p->index) ||
                 (p->search != p->whole && store.FindEntry(s, p->whole.c_str(), &p->index));
    MLItem* e = found ? store.Entry(s, s.CoreCurrentObjID(), p->index) : nullptr;
    if (!e) return false;
    p->item = *e;
    return true;
}

// The refusals and the locks of an item that is there; false when answered.
bool CheckExisting(CICHTTP& s, Put* p) {
    if (DAVIsContainer(&p->item)) {
        DAVFail(s, 405, kMsgUploadFailed, 1033, p->whole.c_str());
        return false;
    }
    if (MLItem::GetStatus(&p->item) & kReadOnly) {
        DAVFail(s, 403, kMsgUploadFailed, 1030);
        return false;
    }
    HTTPLog(8, "PUT (%s): compute lock data for existing item", p->label);
    p->locks = ComputeWebDAVLockData(s, &p->item);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1)) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    if (!EvaluateIfHeader(s, true, &p->item, p->locks.get())) {
        HTTPLog(6, "PUT (%s): WebDAV \"If\" precondition failed", p->label);
        return false;
    }
    if (!CheckLock(s, true, p->locks.get(), nullptr, false, false)) {
        HTTPLog(6, "PUT (%s): Missing or invalid WebDAV lock token", p->label);
        return false;
    }
    return true;
}

bool CheckNew(CICHTTP& s, Put* p) {
    HTTPLog(6, "PUT (%s): no existing item found, create new object", p->label);
    if (GetObjectLockData(s, nullptr, nullptr, s.pURLParser->SegmentCount() - 1)) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return false;
    }
    if (!EvaluateIfHeader(s, true, nullptr, nullptr)) {
        HTTPLog(6, "PUT (%s): WebDAV \"If\" precondition failed", p->label);
        return false;
    }
    if (!CheckLock(s, true, nullptr, nullptr, false, false)) {
        HTTPLog(6, "PUT (%s): Missing or invalid parent WebDAV lock token", p->label);
        return false;
    }
    return true;
}

bool HasContent(const Put& p) {
    if (!p.calendar) {
        const char* begin = p.parser->Lookup("BEGIN", nullptr);
        return begin && strcasecmp(begin, "VCARD") == 0;
    }
    for (const tVCardItem* item : p.parser->Items())
        if (item->group && strncasecmp(item->group, "VCALENDAR", 9) == 0) return true;
    return false;
}

// The client has gone: nothing to answer.
void Drop(CICHTTP& s) {
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.curOp = opDone;
    s.curStep = 0;
}

// The body into the parser; false when answered (or the client went).
bool ReceiveBody(CICHTTP& s, Put* p) {
    if (DAVExpectsContinue(s) && DAVSendContinue(s) != 0) {
        Drop(s);
        return false;
    }
    ParserTaker taker(*p->parser);
    HTTPBodyOutcome outcome;
    ZPErr r = s.StreamRequestBody(taker, &outcome);
    HTTPLog(6, "curOp: PUT (%s), upload size=%llu, eof=%d", p->label, static_cast<unsigned long long>(taker.Bytes()),
            r == 0 ? 1 : 0);
    if (r == kParseFailed || (r == 0 && taker.Result() != 0)) {
        HTTPLog(2, "PUT (%s): the body does not parse (%d)", p->label, int(taker.Result()));
        DAVAnswerEmpty(s, 412);
        return false;
    }
    if (r == kBodyTooLarge) {
        HTTPLog(2, "PUT (%s): body of more than %llu bytes refused", p->label, static_cast<unsigned long long>(kBodyMax));
        DAVFail(s, 413, kMsgBadRequestBody, 0);
        return false;
    }
    if (r) {
        HTTPLog(2, "PUT (%s): the body ended after %llu bytes: %d (%s)", p->label,
                static_cast<unsigned long long>(taker.Bytes()), int(r), outcome.why);
        // A body cut short by the client's end or silence stores nothing.
        const int32_t status =
            outcome.answer ? outcome.answer : r == kHTTPErrTimeout ? 408 : r == kHTTPErrClosed ? 400 : 500;
        DAVFail(s, status, status == 500 ? int32_t(kMsgUploadFailed) : int32_t(kMsgBadRequestBody), r);
        return false;
    }
    if (p->parser->vCardParse(nullptr, 0) != 0 || !HasContent(*p)) {
        HTTPLog(2, "PUT (%s): no valid content in the body", p->label);
        DAVAnswerEmpty(s, 412);
        return false;
    }
    return true;
}

// The item a calendar body makes, or the refusal of a body that makes none; false when answered.
bool ItemKind(CICHTTP& s, Put* p, uint16_t* form, uint16_t* icon) {
    p->kind(form, icon, *p->parser);
    if (!p->calendar) return true;
    // A scheduling message is no calendar resource; a calendar without an event or a to-do
    // makes no item (nothing is stored for either).
    if (DAVCalendarHasMethod(*p->parser)) {
        HTTPLog(1, "Invalid calendar data in PUT request: METHOD not allowed in CalDAV");
        SendCalDAVError(s, 403, "valid-calendar-object-resource");
        return false;
    }
    if (*form == 0) {
        HTTPLog(2, "PUT (%s): the calendar holds no event or to-do", p->label);
        SendCalDAVError(s, 403, "supported-calendar-component");
        return false;
    }
    return true;
}

// The item made (a new one) or opened, current; false when answered.
bool OpenTarget(CICHTTP& s, Put* p, uint16_t form, uint16_t icon, int16_t parent, std::string* name) {
    DAVStore& store = DAVSessionStore();
    const uint8_t type = form == kDAVTaskForm ? kTaskType : p->objectType;
    if (p->exists && p->item.ObjType != type) {
        HTTPLog(2, "PUT (%s): the item is of object type %d, not %d", p->label, int(p->item.ObjType), int(type));
        DAVAnswerEmpty(s, 412);
        return false;
    }
    store.RequestUpdates(s, parent);
    ZPErr r;
    *name = p->whole;
    if (!p->exists) {
        if (name->size() > kItemNameMax) {
            char made[80];
            snprintf(made, sizeof made, "%s %u", p->calendar ? "New Event" : "New Contact",
                     CalcCRC32(p->whole.data(), p->whole.size()));
            *name = made;
        }
        r = store.CreateItem(s, type, name->c_str(), form, icon);
        if (r) HTTPLog(3, "PUT (%s): Error %d creating file", p->label, int(r));
        if (!r && form == kDAVTaskForm) (void)store.SetItemName(s, name->c_str(), -1);
    } else {
        r = store.OpenItem(s, parent, p->index);
    }
    if (r) {
        store.CancelUpdates(s, parent);
        if (s.CoreCurrentObjID() != parent) s.CoreSetOpenObject(parent);
        if (r == 1030) DAVFail(s, 403, kMsgForbidden, 1030);
        else DAVFail(s, 500, kMsgUploadFailed, r);
        return false;
    }
    HTTPLog(6, "PUT: File \"%s\" %s, ObjID=%d Parent index=%d", LogEscapeText(name->c_str()).c_str(),
            p->exists ? "opened" : "created", int(s.CoreCurrentObjID()), int(p->index));
    return true;
}

// The item's row in the parent once the core server has the whole item (the folder current
// again): 0 with p->index set, or why it did not come.
ZPErr AwaitRow(CICHTTP& s, Put* p, int16_t parent, const std::string& name, const std::string& listedAs) {
    DAVStore& store = DAVSessionStore();
    if (s.CoreCurrentObjID() != parent) s.CoreSetOpenObject(parent);
    ZPErr r = store.ConfirmSent(s);
    auto any = [](const MLItem*) { return true; };
    if (!r && p->exists) {
        // The replaced item's row once its change has come: the row listed before the PUT still
        // carries the old version's tag until then.
        char before[64];
        MakeItemETag(&p->item, before, sizeof before);
        auto changed = [&before](const MLItem* e) {
            char now[64];
            return strcmp(MakeItemETag(e, now, sizeof now), before) != 0;
        };
        r = DAVAwaitRow(s, parent, kEvRowChanged, nullptr, nullptr, changed, &p->index, kChangedRowWaitMicros);
        // A core server whose dates tell versions apart only by the second may list the new
        // version with the old tag: its row is taken as it is.
        if (r == kInetErrConnGone && DAVSessionStore().Entry(s, parent, p->index)) {
            HTTPLog(3, "PUT (%s): the replaced item's row kept its tag", p->label);
            r = 0;
        }
    } else if (!r && (store.FindEntry(s, listedAs.c_str(), &p->index) || store.FindEntry(s, name.c_str(), &p->index) ||
                      store.FindResource(s, p->whole.c_str(), &p->index))) {
        // Listed already: a task or a contact is listed when it is made (under the name the
        // mapping gave it), and its row has taken in what was written once the core server
        // confirmed it.
    } else if (!r) {
        // The new row by its name, or by the resource name once the mapping renamed it.
        const std::string whole = p->whole;
        auto ours = [&](const MLItem* e) {
            return strcasecmp(MLItemNameText(e).c_str(), name.c_str()) == 0 ||
                   strcasecmp(MLItemNameText(e).c_str(), listedAs.c_str()) == 0 ||
                   MLItemFieldText(e, p->calendar ? 1165 : 1105) == whole;
        };
        p->index = -1;
        r = DAVAwaitRow(s, parent, kEvRowAdded, nullptr, ours, any, &p->index);
    }
    store.CancelUpdates(s, parent);
    return r;
}

// A mapping that failed: a new item goes again.
void Undo(CICHTTP& s, Put* p, int16_t parent, const std::string& name, ZPErr r) {
    DAVStore& store = DAVSessionStore();
    if (s.CoreCurrentObjID() != parent) {
        if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
        s.CoreSetOpenObject(parent);
    }
    if (!p->exists && s.CoreCurrentObjID() == parent) {
        int32_t index = -1;
        if (store.ConfirmSent(s) == 0 &&
            (store.FindEntry(s, name.c_str(), &index) || store.FindResource(s, p->whole.c_str(), &index))) {
            (void)store.DeleteObject(s, index);
            (void)store.UndoSessDeletes(s);
        }
    }
    store.CancelUpdates(s, parent);
    DAVFail(s, 500, kMsgCreateFailed, r);
}

}  // namespace

ZPErr PUTCalCardDAV(CICHTTP& s, const char* label, CVCardParser* parser, DAVKindFunction kind, uint8_t objectType,
                    int32_t event, int32_t result, MLItem*) {
    char method[24];
    snprintf(method, sizeof method, "PUT (%s)", label);
    if (!DAVStepReady(s, method, event, result, kMsgOpenFailed)) return result;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !parser || !s.pURLParser) {
        DAVFail(s, 500, kMsgNoResources, kDAVNoMemory);
        return kDAVNoMemory;
    }
    if (!d->lastSegment[0]) {
        HTTPLog(1, "PUT (%s): Request failed, filename gone missing?!?!", label);
        DAVFail(s, 500, kMsgOperationFailed, 0);
        return 0;
    }
    Put p;
    p.label = label;
    p.parser = parser;
    p.kind = kind;
    p.objectType = objectType;
    p.calendar = strcmp(label, "caldav") == 0;
    TakeResourceName(&p, d->lastSegment);
    const int16_t parent = s.CoreCurrentObjID();
    p.exists = FindExisting(s, &p);
    if (!s.CheckIfMatch(p.exists ? &p.item : nullptr)) {
        HTTPLog(6, "PUT (%s): If-Match / If-None-Match precondition failed", label);
        DAVAnswerEmpty(s, 412);
        return 0;
    }
    if (p.exists ? !CheckExisting(s, &p) : !CheckNew(s, &p)) return 0;
    if (!ReceiveBody(s, &p)) return 0;
    uint16_t form = 0, icon = 0;
    if (!ItemKind(s, &p, &form, &icon)) return 0;
    std::string name;
    if (!OpenTarget(s, &p, form, icon, parent, &name)) return 0;
    MLItem entry = p.exists ? p.item : (s.CoreObjectItem() ? *s.CoreObjectItem() : MLItem());
    const bool calendarForm = form == kDAVEventForm || form == kDAVTaskForm;
    ZPErr r = calendarForm ? PopulateCalendarObject(s, &entry, !p.exists, p.whole.c_str())
                           : PopulateContactObject(s, &entry, !p.exists, p.whole.c_str());
    if (r) {
        HTTPLog(1, "PUT (%s): the item was not filled: %d", label, int(r));
        Undo(s, &p, parent, name, r);
        return r;
    }
    if ((r = AwaitRow(s, &p, parent, name, MLItemNameText(&entry))) != 0) {
        HTTPLog(1, "PUT (%s): the item's row did not come: %d", label, int(r));
        DAVFail(s, 500, kMsgCreateFailed, r);
        return r;
    }
    HTTPLog(9, "PUTCalCardDAV: got update");
    // The core server tells the gateway of no change to a user's own entries: an object of the
    // replaced entry that this or another connection keeps open after a read (a GET's) would
    // answer the next read with the old text. It is read afresh from now on.
    if (p.exists) InetClientObjectChanged(uint32_t(MLItem::GetFieldLong(&p.item, 49)));
    DAVAnswerWithETag(s, p.exists ? 204 : 201, DAVSessionStore().Entry(s, parent, p.index), nullptr);
    (void)DAVSessionStore().IdleStep(s);
    return 0;
}

void DoCalDAVPUT(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (event == kDAVEvListItem && !result && s.curOp != opDone &&
        DAVSessionStore().ServerVersion(s) < kCalendarAgentVersion) {
        const HTTPHeaderPair* ua = s.reqHeaders.Find("user-agent");
        if (ua && ua->GetValue() && strstr(ua->GetValue(), "CalendarAgent/")) {
            HTTPLog(2, "PUT (caldav): this core server cannot keep the calendar of \"%s\"",
                    LogEscapeText(ua->GetValue()).c_str());
            return DAVFail(s, 403, kMsgNotSupported, 0);
        }
    }
    PUTCalCardDAV(s, "caldav", d ? d->calendarParser.get() : nullptr, GetCalendarFormID, 4, event, result, item);
}

void DoCardDAVPUT(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    PUTCalCardDAV(s, "carddav", d ? d->cardParser.get() : nullptr, GetContactFormID, 17, event, result, item);
}
