// PROPFIND: the multistatus of a resource and, at Depth 1, of the members of a collection. The
// target's own response is written at once; at Depth 0 the answer goes out whole with its
// length, at Depth 1 the head goes out first and every member follows in its own call as the
// listing brings it, so a large folder is never held in memory as a whole.
#include <strings.h>

#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/view_filter.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_propfind.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "mime/vcal.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"

namespace {

constexpr uint8_t kContactsSubtype = 7;

void Finish(CICHTTP& s) {
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    s.curOp = opDone;
    s.curStep = 0;
    if (HTTPDAVState* d = HTTPDAVStateOf(s)) d->streaming = false;
}

void Fail(CICHTTP& s, int32_t status, int32_t message, int32_t code, const char* resource = nullptr) {
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    const HTTPFailure failure = HTTPFailureForResult(status, message, code, true);
    s.HTTPSendResponse(failure.status, failure.message, resource, code, nullptr, true);
    Finish(s);
}

std::string AnswerType(CICHTTP& s) { return DAVAnswerType(s); }

// The multistatus start tag: the fixed prefixes and one generated prefix for every other
// namespace of a named property (namespace map 1 of the request, which the writer uses too).
// False when the propfind body's selector is refused.
bool StartTag(CICHTTP& s, std::string* out) {
    const uint32_t features = s.settings.enableWebDAVFeatures;
    *out += "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\"";
    if (features & kDAVCalDAV) *out += " xmlns:c=\"urn:ietf:params:xml:ns:caldav\"";
    if (features & kDAVCardDAV) *out += " xmlns:d=\"urn:ietf:params:xml:ns:carddav\"";
    DAVXMLDocument* request = DAVRequestDocument(s);
    DAVXMLElement* propfind = request ? request->FindElement("propfind", kDAVNamespace) : nullptr;
    if (propfind) {
        DAVXMLElement* selector = propfind->FirstChild();
        if (!selector || !(selector->Is("allprop", kDAVNamespace) || selector->Is("propname", kDAVNamespace) ||
                           selector->Is("prop", kDAVNamespace)))
            return false;
        if (selector->Is("prop", kDAVNamespace) && !DAVDeclarePropNamespaces(s, selector, out)) return false;
    }
    *out += ">";
    return true;
}

// True when a member is left out of the listing (each with its log line).
bool LeftOut(CICHTTP& s, HTTPDAVState* d, const MLItem* item, const MLItem* collection) {
    if (!s.fViewFilter.ShowsItem(item)) return true;
    if (item->FormID == 106 && d->macAddressBookClient) {
        HTTPLog(8, "PROPFIND: skipping mail list (ObjID %d, Index %d) because of User-Agent", int(item->ObjID),
                int(item->Index));
        return true;
    }
    if (DAVIsCalendar(item) && (MLItem::GetStatus(item) & 0x2)) {
        HTTPLog(8, "PROPFIND: skipping unapproved list item (ObjID %d, Index %d)", int(item->ObjID), int(item->Index));
        return true;
    }
    // A message of an address book that is no card (no contact form, no stored card name) would
    // be offered as a vCard that GET does not give.
    if (collection && DAVIsAddressBook(collection) && IsMessageType(item->ObjType) && DAVItemForm(item) != 105 &&
        DAVItemForm(item) != 106 && MLItemFieldText(item, 1105).empty()) {
        HTTPLog(8, "PROPFIND: skipping item that is no card (ObjID %d, Index %d)", int(item->ObjID), int(item->Index));
        return true;
    }
    if (DAVIsAddressBook(item) && collection && collection->SubType == kContactsSubtype &&
        IsContainerType(collection->ObjType)) {
        const HTTPHeaderPair* ua = s.reqHeaders.Find("user-agent");
        if (!ua || !strstr(ua->GetValue(), "iOS/")) {
            HTTPLog(8, "PROPFIND: skipping nested contact db (ObjID %d, Index %d)", int(item->ObjID), int(item->Index));
            return true;
        }
    }
    return false;
}

// The entry that lists the open object in its parent (it carries the object's stored fields, the
// dead properties among them), copied into *entry; false when the parent's listing is not here.
bool ListedEntry(CICHTTP& s, const MLItem* own, MLItem* entry) {
    if (own->ObjID < 0 || own->ObjID == s.CoreCurrentObjID()) return false;
    CRecordDataStore* store = s.GetObjectListData(own->ObjID);
    if (!store) return false;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* row = store->GetItem(r);
        if (row && row->Index == own->Index && row->ObjID == own->ObjID) return store->CopyItem(r, entry) == 0;
    }
    return false;
}

void Start(CICHTTP& s, HTTPDAVState* d, MLItem* item) {
    // The locks along the path first: reading them opens the containers above the target.
    if (int32_t r = (s.settings.enableWebDAVFeatures & kDAVLocking) ? GetObjectLockData(s) : 0) {
        HTTPLog(1, "PROPFIND: Error computing open item lock data %d", int(r));
        return Fail(s, 500, kMsgNoResources, r);
    }
    // An entry's open is answered before its row and file information have all come: its size,
    // dates and type are read once the object is whole (a file just put read as 0 bytes).
    if (!IsContainerType(s.CoreObjectType()))
        if (int32_t r = s.CoreWaitForObject()) return Fail(s, 500, kMsgOpenFailed, r, s.curHTTPPath);
    MLItem* own = s.CoreObjectItem();
    if (!own) own = item;
    if (!own) return Fail(s, 500, kMsgNoResources, kDAVMissing);
    MLItem entry;
    if (ListedEntry(s, own, &entry)) own = &entry;
    std::string type = AnswerType(s);
    std::string body;
    if (!StartTag(s, &body)) return Fail(s, 500, kMsgNoResources, kDAVMissing);
    int32_t r = WriteDAVProperties(s, &body, own, nullptr, true);
    if (r) return Fail(s, 500, kMsgNoResources, r);

    const HTTPHeaderPair* depth = s.reqHeaders.Find("depth");
    bool listed = DAVIsContainer(own) && depth && strcmp(depth->GetValue(), "1") == 0 &&
                  s.settings.webDAVObjectFilter != 0;
    CHTTPHeaderBag extra;
    std::string classes = DAVComplianceClasses(s.settings.enableWebDAVFeatures, nullptr);
    if (!classes.empty()) extra.Set("DAV", classes.c_str());
    s.statusCode = 207;
    if (listed) {
        HTTPLog(8, "PROPFIND: list container (del=%d, hidden=%d, old=%d)", 0, 1, 0);
        s.HTTPSendHeaders(HTTPHead(207).Type(type.c_str()).Length(-1).Extra(&extra));
        s.SndData(body.data(), int64_t(body.size()));
        // The client has the head and the folder's own answer while the listing loads.
        s.SndData(nullptr, 0);
        d->collectionHref = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
        if (d->collectionHref.empty() || d->collectionHref.back() != '/') d->collectionHref += '/';
        d->streaming = true;
        SetDAVListFilter(s);
        s.curStep = kDAVListStep;
        return;
    }
    body += "</a:multistatus>";
    s.HTTPSendHeaders(HTTPHead(207).Type(type.c_str()).Length(int64_t(body.size())).Extra(&extra));
    s.SndData(body.data(), int64_t(body.size()));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    Finish(s);
}

void Member(CICHTTP& s, HTTPDAVState* d, MLItem* item) {
    if (!item || s.curStep == kDAVListEnd) {
        s.SndText("</a:multistatus>");
        s.SndData(nullptr, -1);
        s.responseState = 2;
        return Finish(s);
    }
    if (LeftOut(s, d, item, s.CoreObjectItem())) return;
    HTTPLog(8, "PROPFIND: Sending data for list item (ObjID %d, Index %d)", int(item->ObjID), int(item->Index));
    std::string href = GetDAVItemHref(s, item, d->collectionHref, d->generalClient);
    std::string response;
    int32_t r = WriteDAVProperties(s, &response, item, href.c_str(), false);
    if (r == kDAVMissing) return;
    if (r) {
        // The answer has begun: the client sees a multistatus that breaks off.
        HTTPLog(1, "PROPFIND: writing the properties of item (ObjID %d, Index %d) failed: %d", int(item->ObjID),
                int(item->Index), int(r));
        return Fail(s, 500, kMsgNoResources, r);
    }
    s.SndData(response.data(), int64_t(response.size()));
}

}  // namespace

void SetDAVListFilter(CICHTTP& s) {
    ViewFilter& f = s.fViewFilter;
    f.Reset();
    f.ShowFlags = uint16_t((f.ShowFlags | ViewFilter::kKinds | ViewFilter::kHidden) &
                           ~(ViewFilter::kDeleted | ViewFilter::kOldVersions | ViewFilter::kLocalDeleted |
                             ViewFilter::kUnreadOnly));
    const uint32_t kinds = s.settings.webDAVObjectFilter;
    static const struct {
        uint32_t kind;
        bool second;
        uint16_t bit;
    } kBits[] = {{0x1, false, 0x4},       {0x2, false, 0x8},       {0x4, false, 0x10},      {0x8, false, 0x20},
                 {0x10, false, 0x40},     {0x10000, false, 0x100}, {0x20000, false, 0x200}, {0x40000, false, 0x400},
                 {0x200000, false, 0x4000}, {0x800000, false, 0x8000}, {0x400000, true, 0x1},
                 {0x2000000, true, 0x2},  {0x1000000, true, 0x4}};
    for (const auto& b : kBits) {
        if (!(kinds & b.kind)) continue;
        if (b.second) f.KindMask2 = uint16_t(f.KindMask2 | b.bit);
        else f.KindMask = uint16_t(f.KindMask | b.bit);
    }
}

void DoPROPFIND(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    HTTPLog(6, "PROPFIND: Event=%d, Result=%d", int(event), int(result));
    if (s.curOp == opDone) return;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return Fail(s, 500, kMsgNoResources, kDAVNoMemory);
    if (result) return Fail(s, 500, kMsgOpenFailed, result, s.curHTTPPath);
    // The answer starts once the target is open and set up (or its first data came). Other
    // events of the connection reach the request as well, before that too (the list updates
    // that another session of the user asked for are posted to every session): the target is
    // not open then, and an answer started on one would be that of whatever object was current.
    if (!d->streaming) {
        if (event == kDAVEvSetUp || event == kDAVEvBodyData) Start(s, d, item);
        return;
    }
    if (event == kDAVEvListItem) Member(s, d, item);
}
