// LIST-PAGE: a pane's page number, page count and bounds, the links to its neighbouring pages,
// and the placing, sort and grouping of the pane for the listing that follows.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/text_helpers.h"
#include "http/tags/list_paging.h"
#include "http/tags/tag_run.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;
using tagwords::Is;

// What the tag prints. The value kNone marks a tag that changes the pane (place, item, sort or
// group) and prints an empty string.
enum class Output { kNone, kNumber, kCount, kNext, kPrev, kStart, kEnd, kMax };
enum class ItemRequest { kNone, kTo, kFrom };

// The tag's arguments after the later ones overrode the earlier ones.
struct PageArgs {
    // INT32_MIN can stand for "none given" because Number stops at -INT32_MAX, so no "PANE["
    // argument can produce it.
    int32_t pane = INT32_MIN;  // none given
    Output output = Output::kNumber;
    bool haveStart = false, haveEnd = false, haveMax = false;
    int32_t start = 0, end = 0, max = 0;
    bool haveSort = false, haveGroup = false;
    int32_t sort = 0, group = 0;
    ItemRequest item = ItemRequest::kNone;
    std::string name;
    bool byGroup = false, urlOnly = false;
    // The last word that matched no keyword, put as written into the link's <a> element.
    std::string attributes;
};

// The number after "=" (or after the bracket of "PANE["): decimal, kept to the 32-bit range; 0
// for anything that is not a number.
int32_t Number(const char* text) {
    char* end = nullptr;
    long long n = strtoll(text, &end, 10);
    // Text without leading digits leaves end at text. Numbers beyond 64 bits are already held at
    // the long long limits by strtoll, so the range checks below catch them too.
    if (end == text) return 0;
    if (n > INT32_MAX) return INT32_MAX;
    // The lower bound is -INT32_MAX, not INT32_MIN, so that callers can negate the result without
    // overflow.
    if (n < -INT32_MAX) return -INT32_MAX;
    return int32_t(n);
}

// The "=" and what follows it after a keyword of length n; null when no "=" follows.
const char* Assigned(const char* word, size_t n) {
    const char* p = word + n;
    while (*p == ' ') p++;
    return *p == '=' ? p + 1 : nullptr;
}

// An output keyword cancels the placing, sort, group and item request read before it. The pane,
// byGroup, urlOnly and the attributes stay.
void SetOutput(PageArgs* a, Output o) {
    a->output = o;
    a->haveStart = a->haveEnd = a->haveMax = false;
    a->haveSort = a->haveGroup = false;
    a->item = ItemRequest::kNone;
}

// Applies one word to the arguments, so the order of words matters: "START=1 SORT=2" keeps both,
// while in "SORT=2 START=1" the later START= drops the sort.
void ReadWord(PageArgs* a, const char* w) {
    const char* v = nullptr;
    if (Is(w, "UPPER")) a->pane = 0;
    else if (Is(w, "LOWER")) a->pane = 1;
    else if (Begins(w, "PANE[")) a->pane = Number(w + 5);
    else if (Is(w, "NUMBER")) SetOutput(a, Output::kNumber);
    else if (Is(w, "COUNT")) SetOutput(a, Output::kCount);
    else if (Is(w, "NEXT")) SetOutput(a, Output::kNext);
    else if (Is(w, "PREV")) SetOutput(a, Output::kPrev);
    else if (Begins(w, "PAGETOITEM=") || Begins(w, "PAGEFROMITEM=")) {
        const bool from = Begins(w, "PAGEFROMITEM=");
        a->output = Output::kNone;
        // haveMax is left alone, so a MAX= before this word gives the page size for the item
        // search. A MAX= after it cancels the item request instead.
        a->haveSort = a->haveGroup = a->haveStart = a->haveEnd = false;
        a->item = from ? ItemRequest::kFrom : ItemRequest::kTo;
        a->name.assign(strchr(w, '=') + 1);
        if (a->name.size() > 255) a->name.resize(255);
    } else if (Is(w, "PAGEBYGROUP")) a->byGroup = true;
    else if (Is(w, "URL")) a->urlOnly = true;
    else if (Begins(w, "START") || Begins(w, "FIRST") || Begins(w, "END") || Begins(w, "LAST") || Begins(w, "MAX")) {
        const bool start = Begins(w, "START") || Begins(w, "FIRST");
        const bool end = !start && !Begins(w, "MAX");
        // The length passed is that of the keyword matched: 5 for START and FIRST, 3 for END and
        // MAX, 4 for LAST. Without "=" the word asks for the value to be printed.
        v = Assigned(w, start ? 5 : end ? (Begins(w, "END") ? 3 : 4) : 3);
        if (!v) {
            SetOutput(a, start ? Output::kStart : end ? Output::kEnd : Output::kMax);
            return;
        }
        // START=, END= and MAX= keep each other's values, so they can be combined in one tag.
        // Place settles which of them wins.
        a->output = Output::kNone;
        a->haveSort = a->haveGroup = false;
        a->item = ItemRequest::kNone;
        int32_t n = Number(v);
        if (start) a->haveStart = true, a->start = n;
        else if (end) a->haveEnd = true, a->end = n;
        else a->haveMax = true, a->max = n;
    } else if (Begins(w, "SORT") || Begins(w, "GROUP")) {
        const bool sort = Begins(w, "SORT");
        v = Assigned(w, sort ? 4 : 5);
        if (!v) return;
        if (a->output != Output::kNone) a->output = Output::kNone;
        a->item = ItemRequest::kNone;
        if (sort) a->haveSort = true, a->sort = Number(v);
        else a->haveGroup = true, a->group = Number(v);
    } else {
        a->attributes = w;
    }
}

// The resource text of type 7501 (its default built from the two words), with the count put in
// place of its "%d" and "%%" made "%".
std::string LinkText(CICHTTP& s, int32_t id, const char* format, const char* verb, const char* what, long count) {
    char fallback[64];
    // The format is expanded here once, so "%%d" in it becomes the "%d" that the loop below fills:
    // "[Next %d Items]" with a count of 20 gives "[Next 20 Items]".
    snprintf(fallback, sizeof fallback, format, verb, what);
    char* text = TagScratch(s);
    s.GetResString(7501, id, text, kTagScratchSize, s.outputCharset, fallback);
    std::string out;
    bool placed = false;
    // The text is expanded by hand and not used as a printf format, so other "%" sequences in a
    // resource are copied unchanged, as is a second "%d".
    for (const char* p = text; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            p++;
        } else if (p[0] == '%' && p[1] == 'd' && !placed) {
            out += std::to_string(count);
            placed = true;
            p++;
        } else {
            out += *p;
        }
    }
    if (out.size() > kTagScratchSize - 1) out.resize(kTagScratchSize - 1);
    return out;
}

// The category list of a typed pane: the names of its kinds joined by "=1&".
std::string Categories(uint32_t kinds, int32_t listKind) {
    static const struct {
        uint32_t bit;
        const char* name;
    } containers[] = {{0x100, "Calendars"}, {0x400, "Communities"}, {0x4, "Conferences"}, {0x200, "ContactDBs"},
                      {0x8, "Folder"}, {0x1000, "People"}, {0x800, "Watches"}, {0x2000, "WorkflowInboxes"},
                      {0x4000, "FileStorageFolders"}, {0x8000, "NoSubTypeFolders"}, {0x10000, "SubTypedFolders"},
                      {0x20000, "NoSubTypeConferences"}, {0x40000, "SubTypedConferences"}},
      items[] = {{0x20, "Documents"}, {0x40, "Files"}, {0x10, "Mail"}, {0x80, "Others"}};
    std::string out;
    auto add = [&](const char* name) {
        if (!out.empty()) out += "=1&";
        out += name;
    };
    // Container kinds are named for list kind 17 alone; item kinds are named for either caller's
    // kind. The last name gets no "=1", because Link appends the page range to it: kinds 0x30 give
    // "Documents=1&Mail", then "=21-40".
    if (listKind == 17)
        for (const auto& c : containers)
            if (kinds & c.bit) add(c.name);
    for (const auto& c : items)
        if (kinds & c.bit) add(c.name);
    if (out.size() > kTagScratchSize - 1) out.resize(kTagScratchSize - 1);
    return out;
}

// Appends "&name=" and value percent-encoded, when value is not empty.
void AppendEncoded(std::string* url, const char* name, const char* value) {
    if (!value || !*value) return;
    char encoded[kTagURLSize];
    // The returned end pointer gives the encoded length, which the append below relies on.
    char* end = PercentEncodeN(value, strlen(value), encoded, sizeof encoded, kPercentEncodeDefaultSet, 20000);
    *url += name;
    url->append(encoded, size_t(end - encoded));
}

// NEXT and PREV: the link to the neighbouring page of pane p (number paneNumber) of total entries.
const char* Link(CICHTTP& s, const PageArgs& a, int32_t paneNumber, const HTTPPaneState& p, int32_t total) {
    char* out = TagResult(s);
    out[0] = 0;
    const bool next = a.output == Output::kNext;
    // The sums are done in 64 bits because the end of an unbounded pane can be near INT32_MAX.
    // With entries 21-40 shown and a size of 20, next is 41-60 and previous is 1-20.
    int64_t first = next ? int64_t(p.end) + 1 : int64_t(p.start) - p.max;
    int64_t last = next ? int64_t(p.end) + p.max : int64_t(p.start) - 1;
    const char* what = paneNumber == 0 ? "Folders" : "Items";
    // There is no neighbour when the next page would start after the last entry or the previous
    // one would end before entry 1. The URL form then yields an empty string, the link form a "[No
    // More Items]" kind of text.
    if ((next && total < first) || (!next && last < 1)) {
        if (a.urlOnly) return out;
        // Each pane has four texts: for pane 0, 1 is no previous, 2 previous, 3 no next and 4
        // next; pane 1 uses 5 to 8 in the same order.
        std::string none = LinkText(s, paneNumber * 4 + (next ? 3 : 1), "[No %s %s]", next ? "More" : "Previous", what, 0);
        TagCopyCut(out, kTagResultSize, none.data(), none.size(), "LIST-PAGE");
        return out;
    }
    if (first < 1) first = 1;  // a previous page shorter than the page size: from the first entry
    // With 50 entries, a next page of 41-60 becomes 41-50, and the label then counts 10.
    if (last > total) last = total;
    std::string url = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath + "?";
    char range[96];
    switch (s.listKind) {
        case 1:
            // Both panes are on the page, so the URL repeats the other pane's current range;
            // without it that pane's place would be missing from the link.
            if (paneNumber == 0)
                snprintf(range, sizeof range, "Lower=%d-%d&Upper=%lld-%lld", int(s.lowerPane.start), int(s.lowerPane.end),
                         (long long)first, (long long)last);
            else
                snprintf(range, sizeof range, "Lower=%lld-%lld&Upper=%d-%d", (long long)first, (long long)last,
                         int(s.upperPane.start), int(s.upperPane.end));
            url += range;
            break;
        case 0:  // no kind chosen: the listing shows the pane the page pages
        case 4:
        case 5: {
            const char* name = s.listKind == 4 ? "Upper" : s.listKind == 5 ? "Lower" : paneNumber == 1 ? "Lower" : "Upper";
            snprintf(range, sizeof range, "%s=%lld-%lld", name, (long long)first, (long long)last);
            url += range;
            break;
        }
        case 17:
        case 18:
            snprintf(range, sizeof range, "=%lld-%lld", (long long)first, (long long)last);
            // The two category words form one 32-bit mask, the second supplying bits 0x10000 and
            // up.
            url += Categories(uint32_t(s.listCategories[0]) | uint32_t(s.listCategories[1]) << 16, s.listKind) + range;
            break;
        // Other list kinds have no paging arguments here, so the result stays the empty string set
        // at the top.
        default: return out;
    }
    if (s.currentPane > 1) url += "&Pane=" + std::to_string(s.currentPane);
    AppendEncoded(&url, "&Plugin=", s.settings.plugin);
    AppendEncoded(&url, "&Templates=", s.templateSet);
    if (url.size() > kTagURLSize - 1) url.resize(kTagURLSize - 1);
    if (a.urlOnly) {
        TagCopyCut(out, kTagResultSize, url.data(), url.size(), "LIST-PAGE");
        return out;
    }
    std::string label = LinkText(s, paneNumber * 4 + (next ? 4 : 2), "[%s %%d %s]", next ? "Next" : "Previous", what,
                                 long(last - first + 1));
    // In the attribute the URL's "&" between its arguments (and any markup character of the
    // path) is written as a character reference.
    std::string href(url.size() * 6 + 1, '\0');
    // The buffer allows six bytes for each URL character, the length of "&quot;", plus a
    // terminator. It is then cut to the length actually written.
    href.resize(size_t(HTMLEscapeN(url.data(), url.size(), href.data(), href.size()) - href.data()));
    std::string link = "<a href=\"" + href + "\" " + a.attributes + ">" + label + "</a>";
    TagCopyCut(out, kTagResultSize, link.data(), link.size(), "LIST-PAGE");
    return out;
}

// START=, END= and MAX=: the pane placed on the numbers given.
void Place(const PageArgs& a, HTTPPaneState* p) {
    // Negative sizes count by their magnitude. The negation cannot overflow, since Number does not
    // return INT32_MIN.
    auto magnitude = [](int32_t n) { return n < 0 ? -n : n; };
    if (a.haveStart) {
        p->start = a.start;
        // After START=, a MAX= takes precedence over END=: START=21 MAX=20 ends at 40 whatever
        // END= says.
        if (a.haveMax) {
            p->max = magnitude(a.max);
            p->end = int32_t(std::min<int64_t>(int64_t(p->start) + p->max - 1, INT32_MAX));
        } else if (a.haveEnd) {
            p->end = a.end;
            // START=21 END=40 gives a size of 20. An end before the start gives size 0, not a
            // negative one.
            p->max = int32_t(std::max<int64_t>(0, std::min<int64_t>(int64_t(p->end) - p->start + 1, INT32_MAX)));
        } else {
            p->end = int32_t(std::min<int64_t>(int64_t(p->start) + p->max - 1, INT32_MAX));
        }
    } else if (a.haveEnd) {
        p->end = a.end;
        if (a.haveMax) p->max = magnitude(a.max);
        // The page is laid backwards from its end: with size 20, END=40 starts at 21, and END=10
        // starts at 1.
        p->start = p->end > p->max ? p->end - p->max + 1 : 1;
    } else if (a.haveMax) {
        p->max = magnitude(a.max);
        p->end = int32_t(std::min<int64_t>(int64_t(p->start) + p->max - 1, INT32_MAX));
    }
}

}  // namespace

// Reads all words first, then either prints one value or link for the pane, or changes the pane
// and returns an empty string. The pane belongs to the session, so the changes remain for the
// listing that follows. Null is returned when the wait for the listing fails.
const char* RunListPageTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    PageArgs a;
    while (const char* w = GetTagArg(s, r, cursor, nullptr)) ReadWord(&a, w);
    const int32_t paneNumber = a.pane != INT32_MIN ? a.pane : HTTPPagedPane(s.currentPane, s.listKind);
    HTTPPaneState& p = s.Pane(paneNumber == 1);
    // The values in force after this tag: those given, otherwise the pane's own. The kSortNone
    // decision at the end needs both, even if the tag sets one.
    const int32_t sort = a.haveSort ? a.sort : p.sort, group = a.haveGroup ? a.group : p.group;
    if (!TagPrepareListing(s)) return nullptr;
    // The totals need the listing prepared just above. PAGEBYGROUP counts the pane's rows in place
    // of its visible entries.
    const int32_t total = a.byGroup ? s.CorePaneRowCount(paneNumber == 1 ? 1 : 0) : s.listCounts.Visible(paneNumber);
    char* out = TagResult(s);
    out[0] = 0;
    // The page the request asked for, kept inside the listing.
    if (a.output != Output::kNone) HTTPBoundPane(&p, total);
    switch (a.output) {
        case Output::kNumber:
            // Start 41 with size 20 is page 3. A size of 0 or less counts as one single page and
            // avoids a division by zero.
            snprintf(out, kTagResultSize, "%u", unsigned(p.max <= 0 ? 1 : (p.start - 1) / p.max + 1));
            return out;
        case Output::kCount:
            // A partly filled last page counts: 41 entries at 20 a page make 3. An empty listing
            // with a positive size gives 0.
            snprintf(out, kTagResultSize, "%u", unsigned(p.max <= 0 ? 1 : total / p.max + (total % p.max ? 1 : 0)));
            return out;
        case Output::kNext:
        case Output::kPrev: return Link(s, a, paneNumber, p, total);
        case Output::kStart: snprintf(out, kTagResultSize, "%u", unsigned(p.start)); return out;
        case Output::kEnd: snprintf(out, kTagResultSize, "%u", unsigned(p.end)); return out;
        case Output::kMax: snprintf(out, kTagResultSize, "%u", unsigned(p.max)); return out;
        case Output::kNone: break;
    }
    // Finding an item's page needs a bounded, nonzero size. Otherwise the request is dropped and
    // the pane keeps its place, because the else branch below requires that no item was asked for.
    if (a.item != ItemRequest::kNone && (a.haveMax ? a.max != 0 : (p.max != 0 && p.max != kPaneUnbounded))) {
        // PageToItem receives the size with its sign, while the pane stores the magnitude.
        const int32_t size = a.haveMax ? a.max : p.max;
        if (a.haveMax) p.max = a.max < 0 ? -a.max : a.max;
        p.start = p.end = 0;
        std::string name = a.name;
        while (!name.empty() && name.back() == '/') name.pop_back();
        // The search takes the last path component: "/Folder/Inbox/" becomes "Inbox".
        if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
        s.PageToItem(&p, paneNumber, name.c_str(), a.item == ItemRequest::kFrom, size, a.byGroup);
    } else if (a.item == ItemRequest::kNone) {
        Place(a, &p);
    }
    if (a.haveSort || a.haveGroup) {
        // The flag is set when neither sort nor group remains in force: SORT=0 sets it on a pane
        // without grouping, but clears it on a pane grouped by 5.
        if (sort == 0 && group == 0) p.sortFlags |= HTTPPaneState::kSortNone;
        else p.sortFlags &= uint16_t(~HTTPPaneState::kSortNone);
        if (a.haveSort) p.sort = a.sort;
        if (a.haveGroup) p.group = a.group;
    }
    return out;
}
