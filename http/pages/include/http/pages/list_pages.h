// Container listing pages from the site's numbered list templates: a header, a row per visible
// entry and a footer, with the section templates of the two-pane listing (list mode 1):
//
//   -1 header, -10 page header part, -11 before the first folder row, -13 each folder row (the
//   parent ".." row first), -12 before every fifth, ninth ... folder row, -14 after the folders
//   when there were any, -15 after the folders always, -16 before the first item row, -17 each
//   item row, -18 after the items when there were any, -2 footer.
//
// The one-pane modes use n, n - 1 and n - 2: the upper pane -200, the lower -210, both in one
// pane -205 (the fallback of the other two), the explore tree -230.
//
// A listing is walked through the view its panes ask for (kinds, show options, filter mode, list
// filters, sort and grouping) and paged through the walk's window; rows go out in batches of
// five (four in the folder grid), each batch a call, so that long listings stream.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The list mode's first template (the header): -1 (-3 in a voice-greetings folder) for mode 1
// and any mode it does not know, -230 explore, -200 upper and typed upper pane, -210 lower and
// typed lower pane (-220 in a voice-greetings folder), -205 combined.
int32_t HTTPListHeaderTemplate(int32_t listMode, bool voiceGreetings);

// Prepares the listing of the open container (its templates, view, parent row and page) and sends
// its header; page: the listing is the whole response (its head goes first).
void DoListContainer(CICHTTP& session, bool page);
// One list event of the listing (event 12: item, or the end at request step 6), and the rows
// that follow it in the same batch. The event's result; 1081 when the walk failed.
ZPErr DoListConference(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

// The sort of the open listing's view: sort column (negative descending, 0 the view's stored
// sort), group column, sort flags (0x10 no order, 0x20/0x40 the list's own order; low bits 2
// store it on the core server, 1 for this listing), the container's type record, the view's field
// base (13000 the upper pane, 13100 the lower) and the pane (-1 by the base).
ZPErr ApplyViewSort(CICHTTP& session, int32_t sort, int32_t group, uint16_t flags, const uint8_t* typeRecord,
                    int32_t base, int32_t pane);
// Expands (collapse false) or collapses the thread of the listing's item that element names: 0,
// or 1081 when it names none or nothing changed.
ZPErr ExpandListThread(CICHTTP& session, const char* element, bool collapse);

// The listing as the operation of request code 11 and as the GET's page of a logged-in folder
// when the site has templates.
void HTTPInstallListingPages();
