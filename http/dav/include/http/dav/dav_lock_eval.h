// The lock checks a WebDAV method runs before it changes anything, in this order: the target's
// locks (ComputeWebDAVLockData), the locks along the request's URL (GetObjectLockData; once more
// along the destination for COPY and MOVE), the If header as a precondition (EvaluateIfHeader,
// 412) and the tokens of the locks the change passes through (CheckLock, 423 or 409). A check that
// refuses has answered the client and ended the request; the method then stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/dav/dav_locks.h"

class CICHTTP;
class CURLParser;
struct MLItem;

// The lock clock of every list (data: the session).
uint32_t DAVLockClock(void* session);
// An empty list of the core server's site with the lock clock.
std::unique_ptr<DAVLockList> NewDAVLockList(CICHTTP& s);

// The lock text of an item's lock-data field (8089), as a listing row or the session's own copy
// keeps it; false when the item has none.
bool DAVItemLockText(const MLItem* item, std::string* text);
// The locks of an item: null when it has none (or its text was written for another item); a text
// that does not read gives a list marked unreadable (locked, no token opens it).
std::unique_ptr<DAVLockList> ComputeWebDAVLockData(CICHTTP& s, const MLItem* item);

// The locks along a URL: into list (null: the request's own, made when missing) for the URL of
// parser (null: the request's). Each segment's entry is read from its container's listing: the
// current object's for the segment at currentHolds (-1: none), each other container opened by
// its path. 0, or 1002 when memory ran out (what was built stays).
int32_t GetObjectLockData(CICHTTP& s, DAVPathLockList* list = nullptr, CURLParser* parser = nullptr,
                          int32_t currentHolds = -1);
// The request's own path list; null before GetObjectLockData made it.
DAVPathLockList* DAVRequestPathLocks(CICHTTP& s);
// The locks of the members of a collection at any depth (the request's own list, replaced): the
// collection is the entry at row index of the current container (-1: the open object itself),
// the request's target. One list per locked member, its path the member's href. Nothing for an item that
// is no collection. 0, or why the members could not be read (the list is then incomplete).
int32_t DAVCollectMemberLocks(CICHTTP& s, const MLItem& collection, int32_t index);
// The lists DAVCollectMemberLocks made for the request (none before it ran).
std::vector<DAVLockList*> DAVMemberLocks(CICHTTP& s);

// The If header as a precondition of the request (item and own: the target and its locks, null
// when it does not exist). False answered 412 and the request done, unless tokenOut is given (a
// refresh: the header's state token into it, the answer left to the caller).
// destination: the locks along a COPY's or MOVE's destination, whose tokens the header may name.
bool EvaluateIfHeader(CICHTTP& s, bool matchTarget, const MLItem* item, DAVLockList* own,
                      std::string* tokenOut = nullptr, const DAVPathLockList* destination = nullptr);
// Whether the request holds a token of every lock it would pass through (see DAVLockScope);
// false answered 409 (a token of another user, or of a lock that is gone) or 423 (the roots of
// the locks without a token) and the request done.
bool CheckLock(CICHTTP& s, bool targetCounted, DAVLockList* own, DAVPathLockList* destination, bool singleLock,
               bool skipSource);

// The lock root of what the request creates or locks: the login prefix and the request's path.
std::string DAVLockRootPath(CICHTTP& s);
// The same as an absolute URL (the site's scheme and host first), as answers name locked resources.
std::string DAVLockTargetHref(CICHTTP& s);
// The XML error body of a WebDAV precondition ("<a:error xmlns:a=\"DAV:\">...").
std::string DAVErrorBody(const std::string& inner);
// Answers status with an XML body (of type, or by the request's type: "text/xml" after a text
// body, else "application/xml"), with a Lock-Token header when given, and ends the request.
void DAVSendXMLAnswer(CICHTTP& s, int32_t status, const std::string& body, const char* lockToken = nullptr,
                      const char* type = nullptr);

// The DAV:lockdiscovery element of an item into out: for the request's target (target set) the
// locks of the elements of the request's path that reach it; for a member of the target's
// listing (href: its href, the root of its own locks) its own locks and those of the path that
// reach into the listing. "<a:lockdiscovery/>" when none.
void WriteLockDiscovery(CICHTTP& s, std::string* out, const MLItem* item, bool target, const std::string& href);
// One DAV:activelock of an entry (its token made of lockObjectID, its root root).
void WriteActiveLock(CICHTTP& s, std::string* out, const DAVLockEntry& entry, uint32_t now, uint64_t lockObjectID,
                     const std::string& root);
