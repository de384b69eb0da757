// What the listing's files share inside the room.
#pragma once

#include <cstdint>

#include "http/get_request.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/pages/list_pages.h"

namespace listing {

// The list mode as the listing reads it: 0 (none chosen) is mode 1.
inline int32_t ModeOf(const CICHTTP& s) { return s.listKind == 0 ? 1 : s.listKind; }

// Whether the listing has ended: a template ended it (list mode 2) or the request is over.
inline bool Ended(const CICHTTP& s) { return s.listKind == 2 || s.curOp == opDone; }

// The kinds of a phase's walk (mode 1: 0 its folders, 1 its items).
struct Kinds {
    bool byKind = false;
    uint16_t mask = 0, mask2 = 0;
    uint16_t state = 0;  // further walk bits (the explore tree's)
};
Kinds KindsOf(CICHTTP& s, int32_t mode, int32_t phase);

// The view of pane (0 the upper, 1 the lower) with kinds as the session's walk: the pane's show
// options, filter mode, list filters, sort and grouping (the row map's, http/list_view.h) and the
// kinds; the walk before the listing's first view is kept to be given back.
void ApplyView(CICHTTP& s, HTTPGetState* g, int32_t pane, const Kinds& kinds);

// A page placed on a named entry of pane ("PTI_", "PFI_"), as the view is walked now.
void PlacePane(CICHTTP& s, int32_t pane);
// The page of pane: its end from its size, kept inside the listing, and as the walk's window.
void PagePane(CICHTTP& s, int32_t pane);

// Template number sent with a copy of the container's own item; a section template that does not
// exist is passed over.
ZPErr SendSection(CICHTTP& s, int32_t number);
// A row: number with item and the held row template (loaded for the row when none is held).
ZPErr SendRow(CICHTTP& s, int32_t number, MLItem* item);

// "Expand" and "Collapse" arguments of the request carried out on the listing's threads.
void ExpandAndCollapse(CICHTTP& s);

// The end of the listing: the container and what else the request opened are closed, the
// request's state goes, the request is over.
void End(CICHTTP& s);
// The client went away before the answer ended: what the request opened is closed, its state goes.
void Abandon(CICHTTP& s);

}  // namespace listing
