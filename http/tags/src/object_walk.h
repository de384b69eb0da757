// What the action tags share inside the room: the walk of the current object's listing, the view
// filter of the OPEN and search walks, and the recording of one entry as object information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// A text field of the item (counted or plain), at most max bytes cut at a character boundary;
// *present (when given) tells whether the item has the field at all.
std::string ItemFieldText(const MLItem* item, uint16_t id, size_t max, bool* present);

// The walk's answer when the listing cannot be read.
constexpr ZPErr kWalkFailed = 1081;

// Waits until the current object's listing has come, handing each entry to take: the first 101
// in one pass, then one a pass, with an idle step of the connection before each pass. 0 (also
// when the session is no longer logged in), the failing idle step's code, or kWalkFailed. who
// names the action in the log (null: no log lines).
ZPErr WalkListing(CICHTTP& session, const char* who, const std::function<void(MLItem*)>& take);

// The session's view filter as the OPEN walks want it: kinds filtered, in increasing order, and
// (unless search) conferences, containers, mail, documents and files shown.
void SetActionViewFilter(CICHTTP& session, bool search);

// The entries of one walk: containers, items, deleted and unread ones.
struct EntryCounts {
    uint32_t containers = 0, items = 0, deleted = 0, unread = 0;
    bool countUnread = false;
};
// One entry recorded: a deleted one counted, a container as "container:N", a message, document
// or file as "item:N" (N its number among them), with its object URL of urlForm; other kinds are
// left out.
void RecordEntry(CICHTTP& session, const char* who, MLItem* item, int urlForm, EntryCounts* counts);
