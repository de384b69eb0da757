// The destination of COPY and MOVE.
#include "dav_destination.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "data/item_kinds.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "dav_method.h"

// Turns the destination text of a COPY or MOVE into an opened parent folder and, at the end, into
// the answer. Parsing comes first, since it sets the path, name and sameParent that the other
// steps read. Opening then records the parent's ObjID, and the lock and entry lookups add their
// results to the same DAVDestination. Source and destination can be open side by side, so the
// parent has to be made current again before work on it. The finishing step settles pending
// deletions, closes the parent and answers.
bool DAVParseDestination(CICHTTP& s, const char* text, DAVDestination* d) {
    std::string v = text ? text : "";
    size_t slashes = v.find("//");
    std::string rest = slashes == std::string::npos ? v : v.substr(slashes + 2);
    size_t slash = rest.find('/');
    std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    CURLParser& u = d->parser;
    if (u.IURLParser(path.c_str()) < 0) {
        DAVFail(s, 400, kMsgBadRequest, 1007);
        return false;
    }
    // Mapped as the request's own path: the login segment dropped, a personal path kept,
    // anything else of a logged-in user put into the web space.
    const char* first = u.FirstSegment();
    if (u.LoginPath()) u.RemoveSegment(0);
    else if (!(first && first[0] == '~')) u.InsertSegment(0, "__WWW");
    u.SetAbsolute(1);
    const char* last = u.LastSegment();
    bool dots = false;
    for (int32_t i = 0; i < u.SegmentCount(); i++)
        dots = dots || strcmp(u.Segment(i), ".") == 0 || strcmp(u.Segment(i), "..") == 0;
    if (u.SegmentCount() == 0 || !last || !*last || dots) {
        HTTPLog(2, "Destination \"%s\" names no resource", LogEscapeText(v).c_str());
        DAVFail(s, 400, kMsgBadRequest, 1007);
        return false;
    }
    d->name = last;
    // The same parent: every segment but the last alike, without regard to case.
    CURLParser* r = s.pURLParser.get();
    // Only the parents are compared, so "x/a.txt" and "X/b.txt" share one although their last
    // segments differ. Unequal depths rule it out at once.
    d->sameParent = r && r->SegmentCount() == u.SegmentCount();
    for (int32_t i = 0; d->sameParent && i + 1 < u.SegmentCount(); i++)
        d->sameParent = strcasecmp(r->Segment(i), u.Segment(i)) == 0;
    return true;
}

bool DAVDestinationInsideTarget(CICHTTP& s, const DAVDestination& d, bool* same) {
    CURLParser* r = s.pURLParser.get();
    *same = false;
    if (!r || d.parser.SegmentCount() < r->SegmentCount()) return false;
    // Whole segments are compared: for target "a/b", "a/b/c" lies inside, "a/bc" does not, and
    // "a/b" itself also sets same.
    for (int32_t i = 0; i < r->SegmentCount(); i++)
        if (strcasecmp(r->Segment(i), d.parser.Segment(i)) != 0) return false;
    *same = d.parser.SegmentCount() == r->SegmentCount();
    return true;
}

int32_t DAVOpenDestination(CICHTTP& s, DAVDestination* d) {
    // The source's folder is already current here. opened stays false, so DAVCloseDestination
    // leaves that folder alone.
    if (d->sameParent) {
        d->parent = s.CoreCurrentObjID();
        return 0;
    }
    uint8_t path[1024];
    s.MakeSpecialURL(path, sizeof path, &d->parser, 0, d->parser.SegmentCount() - 1);
    ZPErr r = s.CoreOpenPathFresh(path);
    while (!r && !s.CoreObjectIdle()) r = s.CoreWaitForObject();
    // A failed open leaves nothing current of its own.
    if (r) return r;
    // Set before the type check, because DAVCloseDestination does nothing unless opened is true
    // and a parent that is no folder must still be closed.
    d->opened = true;
    d->parent = s.CoreCurrentObjID();
    if (!IsContainerType(s.CoreObjectType())) {
        DAVCloseDestination(s, d);
        return kDAVNotContainer;
    }
    return 0;
}

int32_t DAVDestinationLocks(CICHTTP& s, DAVDestination* d) {
    d->locks.reset(new (std::nothrow) DAVPathLockList(DAVSessionStore().SiteID(s), DAVLockClock, &s));
    if (!d->locks) return kDAVNoMemory;
    return GetObjectLockData(s, d->locks.get(), &d->parser, d->parser.SegmentCount() - 1);
}

bool DAVFindDestinationEntry(CICHTTP& s, DAVDestination* d) {
    DAVStore& store = DAVSessionStore();
    d->index = -1;
    if (!store.FindEntry(s, d->name.c_str(), &d->index)) return false;
    MLItem* e = store.Entry(s, d->parent, d->index);
    if (!e) {
        // The index goes back to -1 so that it never names an entry whose data could not be read.
        d->index = -1;
        return false;
    }
    d->entry = *e;
    return true;
}

void DAVDestinationCurrent(CICHTTP& s, DAVDestination* d) {
    if (d->parent != -1 && s.CoreCurrentObjID() != d->parent) s.CoreSetOpenObject(d->parent);
}

void DAVCloseDestination(CICHTTP& s, DAVDestination* d) {
    if (!d->opened) return;
    // Another object may have become current since the open, so the parent is selected before the
    // close. Clearing opened makes a second call harmless.
    DAVDestinationCurrent(s, d);
    s.CoreCloseObject(-1);
    d->opened = false;
}

bool DAVOverwrite(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("overwrite");
    return !(h && strcasecmp(h->GetValue(), "F") == 0);
}

void DAVFinishAtDestination(CICHTTP& s, DAVDestination* d, const char* method, int32_t r, bool replaced,
                            int32_t failMessage) {
    DAVStore& store = DAVSessionStore();
    if (r) {
        // The deletions are undone while the destination's parent is still open; the close
        // follows.
        if (replaced) store.UndoSessDeletes(s);
        DAVCloseDestination(s, d);
        HTTPLog(2, "%s failed: %d", method, int(r));
        if (r == 1030) return DAVFail(s, 403, kMsgForbidden, 1030);
        return DAVFail(s, 500, failMessage, r);
    }
    // The replaced resource is given up only now that the new one has succeeded. A failing commit
    // is logged and does not change the answer.
    if (replaced && (r = store.CommitSessDeletes(s)) != 0)
        HTTPLog(1, "%s: the replaced resource stays: %d", method, int(r));
    DAVCloseDestination(s, d);
    DAVAnswerEmpty(s, replaced ? 204 : 201);
}
