// The list-view state of a request: which panes of a container listing are shown, the rows, the
// order and the filter mode of each, and which kinds of entries a typed listing shows. The request's
// URL arguments set it (CICHTTP::ProcessPaneArguments); the listing renderers and the page tags read
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CICHTTP;
struct ViewFilter;

// One pane of a listing (the upper pane: containers; the lower pane: items).
struct HTTPPaneState {
    int32_t start = 1;      // first row shown, from 1; in the item forms an offset to the item's position
    int32_t end = 32767;    // last row shown; 32767 to the end of the list
    int32_t max = 32767;    // page size; 32767 no limit
    uint16_t flags = 0;     // kPageGrouped, kPageToItem, kPageFromItem
    int32_t sort = 0;       // column n ascending (n > 0) or -n descending; 0 the view's stored order
    int32_t group = 0;      // group column, the same way; 0 no grouping
    int32_t filterMode = 0; // the pane's list filter mode; 0 disabled
    uint16_t sortFlags = 0; // kSortHere, kSortCommit, kSortNone, kSortOwnDescending, kSortOwnAscending
    char item[256] = {};    // the item a page is placed on (item forms)
    int32_t rowCounter = 0; // rows the listing has sent of the pane
    // The pane's filter texts (empty: none): the item filter's column expression and author ids,
    // the group filter's column expression and author ids.
    std::string columnFilter, authorFilter, columnGroupFilter, authorGroupFilter;

    static constexpr uint16_t kPageGrouped = 0x1, kPageToItem = 0x2, kPageFromItem = 0x4;
    static constexpr uint16_t kSortHere = 0x1, kSortCommit = 0x2, kSortNone = 0x10, kSortOwnDescending = 0x20,
                              kSortOwnAscending = 0x40;
};

// The list-view fields of a session; every field returns to these values at each request.
struct HTTPListViewRecord {
    HTTPPaneState upperPane, lowerPane;
    // The pane the unqualified arguments address: 1 the lower pane, any other the upper; -1 unset.
    int32_t currentPane = -1;
    // The listing's layout: 0 not chosen, 1 both panes, 3 explore (tree), 4 upper pane only, 5 lower
    // pane only, 6 both in one pane, 17 the upper pane's containers of the chosen kinds, 18 the lower
    // pane's items of the chosen kinds.
    int32_t listKind = 0;
    // The kinds a typed listing shows. First word: 0x4 conferences, 0x8 folders, 0x10 mail, 0x20
    // documents, 0x40 files, 0x80 other items, 0x100 calendars, 0x200 contact databases, 0x400
    // communities, 0x800 watches, 0x1000 people, 0x2000 workflow inboxes, 0x4000 file storage
    // folders, 0x8000 folders without a subtype; second word: 0x1 folders with a subtype, 0x2
    // conferences without one, 0x4 conferences with one, 0x8 chats, 0x10 the activity stream.
    uint16_t listCategories[2] = {0, 0};

    HTTPPaneState& Pane(bool lower) { return lower ? lowerPane : upperPane; }
};

// The list filters of a pane put into the view a listing is walked through: its column and author
// filters as the view's item filter, its group filters as the view's group filter, each only when
// one of its texts is set; a text that does not read installs nothing of its filter (false). The
// room of the page producers installs it; without one no filter is applied.
typedef bool (*HTTPPaneFilterInstaller)(CICHTTP& session, const HTTPPaneState& pane, ViewFilter* view);
void HTTPSetPaneFilterInstaller(HTTPPaneFilterInstaller installer);
HTTPPaneFilterInstaller HTTPGetPaneFilterInstaller();

// Puts what the request's list-view state asks of pane (0 the upper, 1 the lower) into the view
// of the current container's listing: the kinds of a one-pane or typed listing, the show
// options, the pane's filter mode and list filters, and its sort and grouping (kept where its sort
// flags say). The view becomes the pane's row map's and the session's walk of the listing. False
// when the request asks for none of it: the walk is left alone, and a pane's row map that an
// earlier listing of the (cached) container left with another view shows everything again.
// applied: the pane's sort, group and sort flags as they were applied (also when nothing was).
bool HTTPApplyListView(CICHTTP& session, int32_t pane, int32_t applied[3]);
// Whether the pane's sort is still the one applied.
bool HTTPSameListSort(const HTTPPaneState& pane, const int32_t applied[3]);

// Reads a paging text into a pane's rows: "first-last" (either at least 1 to be taken; "GR" before
// it marks the page grouped), or "PTI_" / "PFI_" with an item name (quoted, or up to the next "_";
// a backslash takes the next character as it is), then optionally "_OF" and a signed offset, "_GR"
// and a page size. False, with nothing changed, for any other text or a missing argument.
bool DecodePagingArgument(const char* text, int32_t* start, int32_t* end, int32_t* max, char* item, size_t itemSize,
                          uint16_t* flags);
