// The shared steps of the methods that work on a target in an open parent.
#include "dav_method.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"
#include "mime/mime_util.h"
#include "zp/zp_log.h"
#include "data/item_fields.h"

namespace {
// DAVStoreLockText writes this field and DAVLockTextFits measures it. Both have to name the same
// one, or the size check would speak for a different record than the one written.
constexpr uint16_t kLockField = 8089;
// The rights bit of a container whose access list the user may change.
constexpr uint32_t kRightsAdminister = 0x01;
}  // namespace

// A closing slash is dropped first, so "/a/b/" and "/a/b" both give "/a/". The length test keeps a
// bare "/" whole, and a path without any slash also gives "/".
std::string DAVParentPath(CICHTTP& s) {
    std::string p = s.curHTTPPath;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string("/") : p.substr(0, slash + 1);
}

void DAVFail(CICHTTP& s, int32_t status, int32_t message, int32_t code, const char* resource) {
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    // The status and message asked for are only the input here; what goes out is the pair
    // HTTPFailureForResult returns for them and the code.
    const HTTPFailure failure = HTTPFailureForResult(status, message, code, true);
    s.HTTPSendResponse(failure.status, failure.message, resource, code, nullptr, true);
    s.curOp = opDone;
    s.curStep = 0;
}

void DAVAnswerEmpty(CICHTTP& s, int32_t status, const CHTTPHeaderBag* extra) {
    DAVAnswerHead(s, HTTPHead(status).Extra(extra));
}

void DAVAnswerHead(CICHTTP& s, HTTPHead head) {
    s.statusCode = head.status;
    s.HTTPSendHeaders(head.Length(0));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
    // Marks the request as answered: DAVStepReady returns false on opDone, so an event that still
    // arrives cannot run the method again or send a second answer.
    s.curOp = opDone;
    s.curStep = 0;
}

bool DAVStepReady(CICHTTP& s, const char* method, int32_t event, int32_t result, int32_t openMessage) {
    HTTPLog(6, "%s: Event=%d, Result=%d", method, int(event), int(result));
    if (s.curOp == opDone) return false;
    if (result) {
        std::string parent = DAVParentPath(s);
        DAVFail(s, 500, openMessage, result, parent.c_str());
        return false;
    }
    // Events other than list items neither advance the method nor end it; the step just waits for
    // the next one.
    if (event != kDAVEvListItem) return false;
    // The target is looked up by its name once the listing is whole (a folder of thousands of
    // entries is not walked row by row for one of them).
    return s.curStep == kDAVListEnd || s.CoreObjectIdle();
}

bool DAVFindTarget(CICHTTP& s, int32_t* index, MLItem* copy) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return false;
    DAVStore& store = DAVSessionStore();
    bool found = store.FindEntry(s, d->lastSegment, index);
    // The stored form is tried only when it differs from the name as sent, which spares a second
    // identical lookup.
    if (!found && strcmp(d->safeName, d->lastSegment) != 0) found = store.FindEntry(s, d->safeName, index);
    if (!found) return false;
    // The row can be found and its entry still be null. The index is then already set, so callers
    // must go by the return value alone.
    MLItem* e = store.Entry(s, s.CoreCurrentObjID(), *index);
    if (!e) return false;
    *copy = *e;
    return true;
}

bool DAVOpenedTarget(CICHTTP& s, MLItem* copy) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d || !s.pURLParser || s.CoreWaitForObject() != 0) return false;
    const MLItem* own = s.CoreObjectItem();
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* flags = own ? MLItem::FindField(own, kFieldFlags, &kind, &length) : nullptr;
    // The null test comes first because the later ones read the item. The flags need at least two
    // bytes before their second byte is looked at.
    if (!own || IsContainerType(s.CoreObjectType()) || DAVIsContainer(own) || (MLItem::GetStatus(own) & 0x10) ||
        (flags && length >= 2 && (flags[1] & 0x08)))
        return false;
    // The names are set only after every refusal above, so a false return leaves the state's names
    // as they were. A missing last segment becomes an empty name.
    const char* last = s.pURLParser->LastSegment();
    snprintf(d->lastSegment, sizeof d->lastSegment, "%s", last ? last : "");
    DAVStoredName(d->lastSegment, d->safeName, sizeof d->safeName);
    *copy = *own;
    return true;
}

void DAVStepOnOpenedTarget(CICHTTP& s, const std::function<void()>& step) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (d) d->targetOpen = true;
    step();
    if (d) d->targetOpen = false;
}

ZPErr DAVStoreLockText(CICHTTP& s, int16_t objID, int32_t index, const std::string& text) {
    DAVStore& store = DAVSessionStore();
    // Each of the three calls runs only if the one before returned 0, so the first error is the
    // one logged and returned.
    ZPErr r = store.SetListField(s, objID, index, int16_t(kLockField), 0, text.data(), text.size());
    if (r == 0) r = store.ConfirmSent(s);
    if (r == 0) r = store.ObjectError(s, objID);
    if (r) HTTPLog(1, "WebDAV: the lock data of entry %d could not be stored: %d", int(index), int(r));
    return r;
}

bool DAVFieldFitsRow(CICHTTP& s, const MLItem* entry, uint16_t field, uint16_t kind, size_t length) {
    if (!entry) return true;
    // A field record: id, length, kind and the value (a counted text with its count byte).
    auto record = [](size_t n, uint16_t k) { return 6 + n + (k == 0 && n <= 255 ? 1 : 0); };
    uint16_t oldKind = 0;
    uint32_t oldLength = 0;
    const uint8_t* old = MLItem::FindField(entry, field, &oldKind, &oldLength);
    size_t row = MLItem::GetFieldDataLength(entry) + 22;  // the type block's record besides
    // The old record is taken off because the new value replaces it. The sizes are unsigned, and
    // the min stops the subtraction at 0 instead of wrapping to a huge row.
    if (old) row -= std::min<size_t>(row, record(oldLength, 0));
    // An empty value adds no record. For fields of 400 bytes in which a text of 100 gives way to
    // one of 150, the row is 400 + 22 - 107 + 157 = 472.
    row += length == 0 ? 0 : record(length, kind);
    return row <= DAVSessionStore().ListingRowRoom(s);
}

bool DAVLockTextFits(CICHTTP& s, const MLItem* entry, const std::string& text) {
    return DAVFieldFitsRow(s, entry, kLockField, 0, text.size());
}

bool DAVMayAdminister(CICHTTP& s) { return s.CoreIsAdministrator() || (s.CoreObjectRights() & kRightsAdminister); }

ZPErr DAVStoreElementText(CICHTTP& s, DAVPathLockList* path, int32_t element, const std::string& text, bool ownerOK,
                          bool* mayChange) {
    DAVLockList* l = path ? path->GetAt(element) : nullptr;
    CURLParser* parser = s.pURLParser.get();
    // The level serves as an index into the URL's segments below, so it must lie from 0 to
    // SegmentCount() - 1.
    if (!l || !parser || l->Level() < 0 || l->Level() >= parser->SegmentCount()) return kDAVNotFound;
    uint8_t where[1024];
    s.MakeSpecialURL(where, sizeof where, parser, 0, l->Level());
    ZPErr r = s.CoreOpenPath(where);
    if (r) return r;
    while (!r && !s.CoreObjectIdle()) r = s.CoreWaitForObject();
    int32_t index = -1;
    if (!r && !DAVSessionStore().FindEntry(s, parser->Segment(l->Level()), &index)) r = kDAVNotFound;
    // The rights are those of the current object, so they must be read while this container is
    // open.
    if (!r && mayChange) *mayChange = DAVMayAdminister(s);
    // If neither condition holds, nothing is written and the result is still 0; the caller learns
    // of it from *mayChange.
    if (!r && (ownerOK || (mayChange && *mayChange))) r = DAVStoreLockText(s, s.CoreCurrentObjID(), index, text);
    // Reached on success and on every error after the open, so the container does not stay open.
    s.CoreCloseObject(-1);
    return r;
}

bool DAVExpectsContinue(CICHTTP& s) { return s.ExpectsContinue(); }

ZPErr DAVSendContinue(CICHTTP& s) { return s.SendContinue(); }

void DAVAnswerWithETag(CICHTTP& s, int32_t status, const MLItem* row, const char* location) {
    char etag[64] = "";
    // Without a row the tag stays empty, and neither branch below sends one.
    if (row) MakeItemETag(row, etag, sizeof etag);
    HTTPLog(9, "PUT: etag %s", etag);
    HTTPHead head(status);
    // Handed on by address, so it has to live until DAVAnswerHead returns, which is after the
    // headers are sent.
    CHTTPHeaderBag extra;
    // The head writes the tag itself where the site's WebDAV behaviours ask for tags.
    if (etag[0] && (s.webDAVBehaviours & 0x4)) head.ETag(etag);
    else if (etag[0]) extra.Set("ETag", (std::string("\"") + etag + "\"").c_str());
    if (location) extra.Set("Location", location);
    DAVAnswerHead(s, head.Extra(&extra));
}
