// What the WebDAV method handlers share: the room's methods (a row each: the server's row of the
// method and the handler that carries it on once its first step has opened the target), the
// hrefs of items and the sync token of a collection (the lock checks are dav_lock_eval.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_methods.h"

class CICHTTP;
struct MLItem;

// Core-server events the handlers see.
enum : int32_t { kDAVEvListItem = 12, kDAVEvHeader = 21, kDAVEvBodyData = 25, kDAVEvSetUp = 26, kDAVNoEvent = 9999 };
// The listing step of the open container, and its value at the end of the listing.
enum : int32_t { kDAVListStep = 4, kDAVListEnd = 6 };

// A method's handler: called with each core-server event once the first step has opened its
// object. It ends the request by answering and setting curOp to opDone.
using DAVStep = void (*)(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
// A method of the room: its row of the server's method table (method, operation code, what
// decoding does for it, the WebDAV features it needs, where Allow names it, its first step) and
// its handler. A new method is a row of DAVMethods and the file of its handler.
struct DAVMethodRow {
    HTTPOpRow row;
    DAVStep step = nullptr;
};
// The room's methods, in the order Allow names them.
const std::vector<DAVMethodRow>& DAVMethods();
// The handler of an operation code (from the rows); null when the method is not carried out.
DAVStep DAVMethodStep(int32_t op);

// The fixed absolute URI every sync token begins with.
extern const char kDAVSyncTokenBase[];

// True for "DAV:", and for the CalDAV and CardDAV namespaces when the features enable them.
bool IsDAVNamespace(const char* uri, uint32_t features);

// True for a container (object types 0, 1, 2, 10, 19, 24 to 28 and 30).
bool DAVIsContainer(const MLItem* item);
// The item's modification date (server seconds); 0 when it has none.
uint32_t DAVModificationDate(const MLItem* item);
// The field of a row whose own date tells something else (a file's, its upload): the core
// server's stamp of the row's last change of any kind (a rename, a move or copy in, a property
// set), a long of server seconds.
constexpr uint16_t kDAVChangeStampField = 8140;
// When a row last changed in its collection, what sync tokens compare: a removed entry's
// removal date (field 46), a present row's change stamp, else (either missing) its modification
// date.
uint32_t DAVChangeDate(const MLItem* row);
// The item's name (field 8010) as stored.
std::string DAVItemName(const MLItem* item);

// The form of a listing row: its form id, or the form field (8121) the row carries when the row
// names none (the core server lists its rows so); 0 for none.
uint16_t DAVItemForm(const MLItem* item);

// The href of a member of the collection whose href is collectionHref (ending in "/"): its name
// percent-encoded (every byte that is not plain ASCII, and the reserved characters) with "/"
// added for a container; a stored DAV resource name (field 1165) replaces the last segment; with
// the resource-extension flag calendar items end in ".ics" and contacts in ".vcf".
std::string GetDAVItemHref(CICHTTP& session, const MLItem* item, const std::string& collectionHref,
                           bool resourceExtensions);

// The sync token of the current object's listing: the base URI, the collection's scope, the count
// of present rows, the newest change date (DAVChangeDate) and change marks of the rows (their
// index, change date, size, sequence and presence), so that two changes within one second give
// two tokens. "" for a non-container.
std::string MakeSyncToken(CICHTTP& session, const MLItem* item);
// The same over rows given (the listing's rows).
std::string MakeSyncTokenOf(const MLItem* rows, size_t count);
// What a collection's sync token records: the present rows, the newest change date, the
// change mark of all rows, and the rows of the newest date: their item ids while they are few
// (hasIDs), else their change mark (edge), so that a later change in that same second is told
// from the rows the token saw. A change of a row dates it later than it was.
struct DAVSyncPoint {
    uint32_t present = 0, newest = 0, mark = 0, edge = 0;
    bool hasIDs = false;
    std::vector<uint32_t> ids;  // sorted
};
// The most item ids a token names; past them it carries the edge mark.
constexpr size_t kDAVSyncTokenIDs = 64;
DAVSyncPoint DAVSyncPointOf(const MLItem* rows, size_t count);
// The id a token knows a row by: a removed entry's note apart from the entry it was (a rename
// leaves both in one listing, and a removal may share the date of the entry's last change).
uint32_t DAVSyncRowID(const MLItem* row);
// The change mark of the rows of one modification date.
uint32_t DAVSyncEdgeOf(const MLItem* rows, size_t count, uint32_t date);
// The sync token of a collection (scope: DAVSyncScope of it) over its rows, and its reading: false
// for a text that is no token of this server or is one of another collection.
std::string MakeSyncTokenOf(const MLItem* rows, size_t count, uint32_t scope);
uint32_t DAVSyncScope(const MLItem* collection);
bool ReadSyncToken(const char* token, uint32_t scope, DAVSyncPoint* out);

// The WebDAV compliance classes of the "DAV" header for the site's features ("" when WebDAV is
// off): class 1 and 3, class 2 when locks are carried out, access-control, calendar-access and
// addressbook with their features. Given an object, the last three need an object of their kind.
std::string DAVComplianceClasses(uint32_t features, const MLItem* object);
// True for an object whose access list DAV clients may read (a conference, a mailbox or a
// calendar), a calendar container, an address book (contacts or mailing list container).
bool DAVIsACLCapable(const MLItem* item);
bool DAVIsCalendar(const MLItem* item);
bool DAVIsAddressBook(const MLItem* item);
