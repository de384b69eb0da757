// The listing counts and the pane paging tags of listing pages.
//
// NUMITEMS prints one count of the listing of the object the page shows: by a keyword, an entry
// count of the container, a counter of the listing's statistics (counted once a request and
// shared by every NUMITEMS and LIST-PAGE of the page), or a walk of the listing through a pane's
// view. LIST-PAGE prints a pane's page number, page count, Start, End or Max, or a link to its
// next or previous page; or places the pane (on numbers or on a named entry) and sets its sort
// and group for the listing that follows.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;

const char* RunNumItemsTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunListPageTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);

// Before a tag reads the listing: waits for a listing that was still filling when the page began
// (noting when it came), then counts its statistics and the panes' visible entries, once a
// request. False when the wait failed.
bool TagPrepareListing(CICHTTP& session);
