// An index operation on the item a GET's path names: the refusals, the container opened and the
// item found in it, the operation of its table row, the container closed and the answer.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "index_ops.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

constexpr size_t kElementMax = 26;      // characters of the item element that are used
constexpr int32_t kCloseDefault = 1200;  // "Close=-1": seconds the container stays cached

// The item the path names: its element, and its place once found.
struct ItemPath {
    std::string element;
    int32_t childIndex = -1;
};

ZPErr Refusal(CICHTTP& s, IndexCall& c) { return IndexRequestRefusal(s, &c.errorPage); }

// Steps 3 and 4: form-operation segments dropped from the end, the last segment taken as the
// item's element (an element of ids with a child index after its last '.' is put back as the
// container, the index kept).
bool TakeItemElement(CICHTTP& s, ItemPath* p) {
    CURLParser& u = *s.pURLParser;
    while (u.SegmentCount() > 0 && IsTrailingOpSegment(u.LastSegment(), s.settings.urlSpaceVersion))
        u.RemoveSegment(u.SegmentCount() - 1);
    if (u.SegmentCount() == 0) return false;
    p->element.assign(u.LastSegment(), strnlen(u.LastSegment(), kElementMax));
    u.RemoveSegment(u.SegmentCount() - 1);
    ObjIDPathIDs ids;
    size_t dots = std::count(p->element.begin(), p->element.end(), '.');
    if (dots >= 2 && ParseObjIDPathElement(p->element.c_str(), &ids, nullptr)) {
        size_t last = p->element.rfind('.');
        p->childIndex = atoi(p->element.c_str() + last + 1);
        p->element.resize(last);
        u.AppendSegment(p->element.c_str());
    }
    return true;
}

// Step 5: "__OBJID_<n>" names an open object of the connection, made current; an index may
// follow the number, read from the separator on (only a sign or a blank there yields one).
ZPErr OpenObjectElement(CICHTTP& s, IndexCall& c, const std::string& element) {
    const char* p = element.c_str() + 8;
    char* end = nullptr;
    c.objID = int16_t(strtol(p, &end, 10));
    c.index = *end ? int32_t(strtol(end, nullptr, 10)) : -1;
    return s.CoreSetOpenObject(c.objID);
}

// Step 6: the container (the desktop when only the item was named) opened and its listing
// awaited; the deleted items are asked for when the operation works on them.
ZPErr OpenContainer(CICHTTP& s, bool deletedItems, bool* opened) {
    static thread_local uint8_t path[4096];
    CURLParser& u = *s.pURLParser;
    path[0] = 0;
    if (u.SegmentCount() > 0) s.MakeSpecialURL(path, sizeof path, &u, 0, u.SegmentCount());
    ZPErr r = s.CoreOpenPath(path);
    if (r) return r;
    *opened = true;
    if (deletedItems && (r = s.CoreGetDeletedItems())) return r;
    return s.CoreWaitForObject();
}

// Step 8: an entry named with a child index is opened itself, and the child index chooses a row
// of its listing.
ZPErr OpenChild(CICHTTP& s, HTTPItemStore& store, int16_t* objID, int32_t* index, int32_t child) {
    ZPErr r = kStatusNotFound;
    if (*objID == -1) {
        *objID = s.CoreCurrentObjID();
        if (*objID != -1) r = 0;
    }
    if (*index == -1) {
        r = 0;
    } else {
        r = s.CoreOpenEntry(*objID, *index);
        if (!r) r = s.CoreWaitForObject();
        s.CoreCloseParent(-1);
    }
    if (r) return r;
    int32_t rows = store.ListRowCount(s);
    if (rows < 0 || child >= rows) return kStatusNotFound;
    *objID = s.CoreCurrentObjID();
    *index = child;
    return 0;
}

// Step 11: the container closed ("Close=<seconds>" keeps it that long, -1 meaning 1200; a trash
// can is let go at once).
void CloseContainer(CICHTTP& s, HTTPItemStore& store) {
    int32_t seconds = -1;
    if (URLArg* a = s.pURLArgs ? s.pURLArgs->Find("Close") : nullptr) {
        seconds = a->value ? atoi(a->value) : 0;
        if (seconds == -1) seconds = kCloseDefault;
        s.pURLArgs->Remove("Close");
    } else if (MLItem* own = store.ListItemAt(s, -1); own && own->SubType == kSubTypeTrashcan) {
        seconds = 0;
    }
    s.CoreCloseObject(seconds);
}

// Step 12: the answer of a status.

}  // namespace

// Step 1: a read-only site, an anonymous session and a request without its validation key are
// refused before anything is opened. An accepted key serves this one operation.
ZPErr IndexRequestRefusal(CICHTTP& s, int32_t* errorPage) {
    if (s.siteReadOnly) {
        HTTPLog(2, "DoIndexOperaiton: Rejected, read only site");
        return kStatusForbidden;
    }
    if (!s.isUserLogin) {
        HTTPLog(2, "DoIndexOperaiton: Rejected operation, not logged in");
        return kStatusNotLoggedIn;
    }
    if (s.settings.requireValidationKeys) {
        // 0: the request brought no accepted key; -2: its key was used already.
        if (s.vkeyState == 0 || s.vkeyState == -2) {
            HTTPLog(2, "DoIndexOperaiton: Rejected operation due to lack of validation key");
            *errorPage = kPageValidationKey;
            return kStatusNoValidationKey;
        }
        s.vkeyState = -2;
    }
    return 0;
}

void AnswerIndexStatus(CICHTTP& s, ZPErr status, int32_t errorPage) {
    switch (status) {
        case 0: s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true); break;
        case kStatusNotFound: s.HTTPSendResponse(404, errorPage, s.curHTTPPath, status, nullptr, true); break;
        case kStatusNotLoggedIn: s.HTTPSendResponse(401, kPageLoginRequired, s.curHTTPPath, status, nullptr, true); break;
        // An item the login may not change, or one the operation does not apply to (a date on
        // what is no calendar entry), is refused: neither is a failure of the server.
        case kStatusAdminFolder:
        case kStatusForbidden:
        case kStatusNotSupported:
        case kStatusNoValidationKey: s.HTTPSendResponse(403, errorPage, s.curHTTPPath, status, nullptr, true); break;
        default: s.HTTPSendResponse(500, errorPage, s.curHTTPPath, status, nullptr, true); break;
    }
}

ZPErr DoIndexOperation(CICHTTP& s, uint32_t code, const char* value, HTTPItemStore& store,
                       HTTPURLCommandResult* result) {
    *result = HTTPURLCommandResult::kAnswered;
    IndexCall c(s, store);
    c.code = code;
    c.value = value;
    const IndexOperationRow* row = FindIndexOperation(code);
    ZPErr r = Refusal(s, c);
    if (!r && (!row || !s.pURLParser)) r = kStatusNotSupported;
    if (r) {
        AnswerIndexStatus(s, r, c.errorPage);
        return r;
    }
    ReadIndexNumbers(value, &c.first, &c.second);
    ItemPath p;
    bool named = TakeItemElement(s, &p);
    bool opened = false;
    bool found = false;
    if (named && strncasecmp(p.element.c_str(), "__OBJID_", 8) == 0) {
        r = OpenObjectElement(s, c, p.element);
        // An ObjID the connection has not open names nothing: not a failure of the server.
        if (r && r != kStatusForbidden && r != kStatusAdminFolder) r = kStatusNotFound;
        found = !r;
    } else if (!named && s.pURLParser->SegmentCount() == 0) {
        r = kStatusNotFound;
    } else {
        r = OpenContainer(s, row->deletedItems, &opened);
        int16_t attIdx = -1;
        if (!r && p.childIndex < 0) {
            found = s.ResolvePathObject(p.element.c_str(), &c.objID, &c.index, &attIdx, nullptr,
                                        row->deletedItems ? 0 : 1, true);
            p.childIndex = found ? attIdx : -1;
        } else if (!r) {
            found = true;
        }
        if (found && p.childIndex >= 0) {
            r = OpenChild(s, store, &c.objID, &c.index, p.childIndex);
            found = !r;
        }
    }
    if (!r && found && c.objID != -1) c.item = store.ListItemAt(s, c.index);
    if (!r && !c.item) r = kStatusNotFound;
    if (!r) {
        c.errorPage = row->errorPage;
        r = row->run(c);
    }
    if (c.answered) return r;
    // Whatever was opened for the request is closed again, on the roads that failed as well.
    if ((opened || found) && !c.skipClose) CloseContainer(s, store);
    if (!r && c.showItem) {
        s.pURLParser->AppendSegment(p.element.c_str());
        s.PathFromParser();
        *result = HTTPURLCommandResult::kShowTarget;
        return 0;
    }
    AnswerIndexStatus(s, r, c.errorPage);
    return r;
}
