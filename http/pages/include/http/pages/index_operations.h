// Changing one list item with a plain GET ("?Delete=1", "?Unread=0", "?NewName=Minutes" ...) and
// moving to an item's neighbour ("?Next=1", "?PrevInThread=1" ...). The URL names the item: its
// folder's path and, as the last segment, the item's element (its ids, "__OBJID_<n>" or its
// name). An index operation answers the request itself, normally 204; navigation opens the
// neighbour and sends the browser to its URL.
#pragma once

#include <cstdint>

#include "http/get_request.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The core server's operations on the items of an open container, as the index operations and
// navigation use them. The session's own operations by default; a test scripts its own.
class HTTPItemStore {
  public:
    virtual ~HTTPItemStore() = default;
    // The list item of row index of the current object (-1: the object's own item); null when none.
    virtual MLItem* ListItemAt(CICHTTP& s, int32_t index);
    // Row index of the listing of open object objID; null when there is none.
    virtual MLItem* EntryOf(CICHTTP& s, int16_t objID, int32_t index);
    // The rows of the current object's listing (-1: it has none) and whether a row holds an item.
    virtual int32_t ListRowCount(CICHTTP& s);
    virtual bool RowHasItem(CICHTTP& s, int32_t row);
    // Whether the current object is a container opened as a calendar.
    virtual bool CalendarOpen(CICHTTP& s);
    virtual ZPErr Delete(CICHTTP& s, int32_t index);
    virtual ZPErr Undelete(CICHTTP& s, int32_t index);
    virtual ZPErr Watch(CICHTTP& s, int16_t objID, int32_t index, int32_t state);
    virtual ZPErr SendItem(CICHTTP& s, int16_t objID, int32_t index);
    virtual ZPErr Unread(CICHTTP& s, int16_t objID, int32_t index, int32_t state);
    virtual ZPErr Unsend(CICHTTP& s, int16_t objID, int32_t index, uint32_t messageLow, uint32_t messageHigh);
    virtual ZPErr Approve(CICHTTP& s, int16_t objID, int32_t index, int32_t approve);
    virtual ZPErr SetListField(CICHTTP& s, int16_t objID, int32_t index, int16_t fieldID, int16_t type,
                               const void* value, uint32_t length);
    virtual ZPErr SetName(CICHTTP& s, const char* name, int32_t index);
    virtual ZPErr SetSubject(CICHTTP& s, const char* subject, int32_t index);
    virtual ZPErr Reorder(CICHTTP& s, int32_t index, int32_t position);
    // Asks the core server to run the rules (a, b) on an entry of the current object.
    virtual ZPErr RunRules(CICHTTP& s, int32_t index, uint32_t first, uint32_t second);
    // The object the core server opened for the session makes it current.
    virtual ZPErr TakeOpenedObject(CICHTTP& s);
    // Gives up waiting for an object the core server would open for the session.
    virtual void CancelOpenedObject(CICHTTP& s, int16_t objID);
    // Opens the neighbour (option 1..6) of entry index of container objID as the current object.
    virtual ZPErr OpenNeighbour(CICHTTP& s, int16_t objID, int32_t index, int32_t option);
};

// The session's own operations.
HTTPItemStore& HTTPSessionItemStore();

// An index operation (code: the text hash of the upper-cased argument name; value: its value,
// null when it had none) on the item the request's path names. The status: 0 when it was carried
// out; a refusal or failure otherwise. *result says how the request goes on.
ZPErr DoIndexOperation(CICHTTP& s, uint32_t code, const char* value, HTTPItemStore& store,
                       HTTPURLCommandResult* result);
// Opens the neighbour (1 next, 2 previous, 3 next unread, 4 previous unread, 5 next in thread, 6
// previous in thread) of the item the request's path names. When the neighbour's URL differs from
// the item's element, curHTTPPath becomes its path and *result kRedirect; when it is the item
// itself, kShowTarget; a failure is answered (kAnswered).
ZPErr OpenNeighbourItem(CICHTTP& s, int32_t option, HTTPItemStore& store, HTTPURLCommandResult* result);

// The rules of the folder the GET opened (the current object) run by "Action=RunRule": the
// arguments "Type" (10 without it) and "Index" (0) choose them and are taken off. The answer: a
// 302 to an object the rules opened for the session, 204 when they opened none, or the refusal.
void HTTPRunFolderRules(CICHTTP& s, HTTPItemStore& store);

// Installs the two into the GET of the server (as the program's start-up does).
void HTTPInstallPagesRoom();
