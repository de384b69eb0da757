// Moving from the item a GET's path names to its neighbour in the container's listing (next,
// previous, the unread ones, the ones of its thread): the neighbour is opened, and the browser is
// sent to its URL when that differs from the item's.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "index_ops.h"
#include "zp/zp_log.h"

namespace {

// A URL element as the URL parser keeps segments: percent-decoded.
std::string DecodedElement(const char* element) {
    std::string out;
    for (const char* p = element; *p; p++) {
        if (p[0] == '%' && isxdigit(static_cast<unsigned char>(p[1])) && isxdigit(static_cast<unsigned char>(p[2]))) {
            char hex[3] = {p[1], p[2], 0};
            out += char(strtol(hex, nullptr, 16));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

void AnswerFailure(CICHTTP& s, ZPErr r) {
    if (r == kStatusForbidden) {
        HTTPLog(1, "Access to \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
                LogEscapeText(s.userID).c_str());
        s.HTTPSendResponse(403, kPageForbidden, s.curHTTPPath, r, nullptr, true);
        return;
    }
    HTTPLog(1, "Unable to open conference/folder: %d", int(r));
    if (r == kStatusNotFound) s.HTTPSendResponse(404, kPageNotFound, s.curHTTPPath, r, nullptr, true);
    else s.HTTPSendResponse(500, kPageNeighbourFailed, s.curHTTPPath, r, nullptr, true);
}

// The entry the element names in the open container, opened first when it names a row of the
// entry's own listing.
ZPErr FindEntry(CICHTTP& s, HTTPItemStore& store, const std::string& element, int16_t* objID, int32_t* index) {
    int16_t child = -1;
    if (!s.ResolvePathObject(element.c_str(), objID, index, &child, nullptr, 1, true)) return kStatusNotFound;
    if (child < 0) return 0;
    if (*index != -1) {
        ZPErr r = s.CoreOpenEntry(*objID, *index);
        if (!r) r = s.CoreWaitForObject();
        s.CoreCloseParent(-1);
        if (r) return kStatusNotFound;
    }
    int32_t rows = store.ListRowCount(s);
    if (rows < 0 || child >= rows) return kStatusNotFound;
    *objID = s.CoreCurrentObjID();
    *index = child;
    return 0;
}

}  // namespace

ZPErr OpenNeighbourItem(CICHTTP& s, int32_t option, HTTPItemStore& store, HTTPURLCommandResult* result) {
    *result = HTTPURLCommandResult::kAnswered;
    CURLParser* u = s.pURLParser.get();
    if (!u || u->SegmentCount() == 0 || option < 1 || option > 6) {
        AnswerFailure(s, kStatusNotFound);
        return kStatusNotFound;
    }
    const std::string element = u->LastSegment();
    static thread_local uint8_t path[4096];
    s.MakeSpecialURL(path, sizeof path, u, 0, u->SegmentCount() - 1);
    ZPErr r = s.CoreOpenPath(path);
    if (r) {
        AnswerFailure(s, r);
        return r;
    }
    int16_t objID = -1;
    int32_t index = -1;
    r = s.CoreWaitForObject();
    if (!r) r = FindEntry(s, store, element, &objID, &index);
    if (!r) {
        r = store.OpenNeighbour(s, objID, index, option);
        if (!r) r = s.CoreWaitForObject();
        // Without such a neighbour (known at once, or when the core server answers the open) the
        // item itself is what is shown.
        if (r == kStatusNoNeighbour) {
            r = s.CoreOpenEntry(objID, index);
            if (!r) r = s.CoreWaitForObject();
        }
    }
    MLItem* item = r ? nullptr : s.CoreObjectItem();
    if (!item) {
        // The container (or whatever the failed open left current) is let go.
        s.CoreCloseObject(-1);
        if (!r) r = kStatusNotFound;
        AnswerFailure(s, r);
        return r;
    }
    // An object the core server found by itself may come without its entry's name: the entry of
    // the container's listing that it was opened from names it.
    if (item->name[0] == 0)
        if (MLItem* entry = store.EntryOf(s, item->ObjID, item->Index)) item = entry;
    // The neighbour's element as the listing links it (its ids, else its name).
    char url[1024];
    if (!MakeObjectURL(s, item, 0, true, url, sizeof url)) url[0] = 0;
    std::string name = DecodedElement(url);
    // A container's element ends with the "/" of its path, which the URL parser keeps apart from
    // the segment: a "/" inside the segment would be sent on as "%2F" and name nothing.
    const bool container = !name.empty() && name.back() == '/';
    if (container) name.pop_back();
    if (name.empty()) {
        s.CoreCloseObject(-1);
        AnswerFailure(s, kStatusNotFound);
        return kStatusNotFound;
    }
    s.CoreCloseParent(-1);
    // The neighbour was opened to learn its name; the page that shows it opens it by its path.
    s.CoreCloseObject(-1);
    if (strcasecmp(name.c_str(), element.c_str()) == 0) {
        *result = HTTPURLCommandResult::kShowTarget;
        return 0;
    }
    u->SetSegment(u->SegmentCount() - 1, name.c_str());
    u->SetTrailingSlash(container ? 1 : 0);
    s.PathFromParser();
    *result = HTTPURLCommandResult::kRedirect;
    return 0;
}
