// The walk over a special path's elements after its first ones: plain names collected and sent in
// one path request when an element needs an open object (items by ids, per-object keywords,
// listing places, client ids, and with name resolution every name), attachment chains inside
// items, lists of users present, and the final open of what is left.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "special_path_state.h"
#include "zp/zp_log.h"

namespace {

// One element's own state, for W1 to W7.
struct Step {
    // Stays on the element itself while the cursor may move ahead of it: plain names advance the
    // cursor before their keyword is handled, but W7 still counts from here.
    size_t at = 0;                 // the element
    // Makes W7 step over two elements instead of one, so the keyword is not classified a second
    // time as an element of its own.
    bool keywordConsumed = false;  // the keyword after it was handled with it
    bool done = false;             // a file was reached: the rest of the path is ignored
};

// The number appears only in KeywordAfterName's log line for a missing parent; kinds without one
// log as 0. It does not select the operation.
int32_t ChildOpNumber(ElementKind k) {
    switch (k) {
        case ElementKind::kACL: return 4;
        case ElementKind::kRules: return 5;
        case ElementKind::kResume: return 7;
        case ElementKind::kHistory: return 3;
        default: return 0;
    }
}

// "." and a signed decimal number, repeated to the end; an empty text counts.
bool IsAttachmentChain(const char* p) {
    // ".2.-1" passes in two rounds, while "." alone, ".x" and "2" fail. Accepting the empty text
    // lets an item id with no attachment part through.
    while (*p) {
        if (*p++ != '.') return false;
        if (*p == '-') p++;
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        while (isdigit(static_cast<unsigned char>(*p))) p++;
    }
    return true;
}

// W2: the element's kind from its text.
ElementKind Classify(PathOpenState& st, const std::string& e) {
    // The keyword tests come before the id parse and the name fallback, so a keyword text is never
    // looked up as a name. Errors are reported through st.status; WalkElement checks it before it
    // uses the returned kind.
    const bool legacy = st.Legacy();
    if (e.compare(0, 9, "__OPENNDX") == 0 || (legacy && e.compare(0, 9, "OPENINDEX") == 0)) {
        // A place no listing has (past the 16-bit rows, or no number) names nothing.
        long n = strtol(e.c_str() + 9, nullptr, 10);
        // "__OPENNDX12" gives index 12. Rows are passed on as 16-bit values, so 40000 is refused
        // here instead of being narrowed to another row.
        if (n < 0 || n > INT16_MAX) st.status = kPathErrNotFound;
        st.index = int32_t(n);
        return ElementKind::kOpenIndex;
    }
    if (st.IsWord(e, "__ACL", "PERMISSIONS")) return ElementKind::kACL;
    if (e == "__SUBSCRIBERS") return ElementKind::kSubscribers;
    if (e == "__RULES") return ElementKind::kRules;
    if (e == "__GETINFO") return ElementKind::kGetInfo;
    if (e == "__WHOSONLINE") return ElementKind::kWhosOnline;
    if (e == "__BUDDYLIST") return ElementKind::kBuddyList;
    if (e == "__LISTSUBSCRIBERS") return ElementKind::kListSubscribers;
    if (e == "__RESUME") {
        // W1 has already set index to -1 and cid to 0, so Resolve has nothing to search for and
        // the resume is opened on the current object.
        st.resumeOption = 3;
        return ElementKind::kResume;
    }
    // ReadOpenUserSuffix returns false both for "not such an element" and for "malformed"; only
    // the second sets this value, and only then does classification stop.
    ZPErr bad = 0;
    if (ReadOpenUserSuffix(st, e, &bad)) return ElementKind::kResume;
    if (bad) {
        st.status = bad;
        return ElementKind::kNone;
    }
    // The trial parse goes into a local, so st.ids keeps its reset state when the text turns out
    // not to be an id or has something other than an attachment chain behind it.
    ObjIDPathIDs ids;
    const char* end = nullptr;
    if (ParseObjIDPathElement(e.c_str(), &ids, &end) && IsAttachmentChain(end)) {
        DecodeObjIDElement(e.c_str(), &st.ids, "URL Element");
        // Only the last number counts: in an element ending ".2.-1" the last dot is followed by
        // -1, so the item is marked. A marked item must be the last element, which WalkElement
        // enforces on its next pass.
        size_t dot = e.rfind('.');
        if (dot != std::string::npos && strtol(e.c_str() + dot + 1, nullptr, 10) == -1) st.itemMarker = true;
        st.attachmentIndex = st.ids.attIdx;
        return st.ids.attIdx == -1 ? ElementKind::kItem : ElementKind::kItemAttachment;
    }
    if (st.resolveNames) {
        int n = 0, f = 0;
        char tail = 0;
        // The trailing %c detects extra text: "/1:5" converts two values and matches, "/1:5x"
        // converts three and is treated as a name.
        if (sscanf(e.c_str(), "/%d:%d%c", &n, &f, &tail) == 2) {
            // The refusal needs all four conditions together: first number 1, a folder outside the
            // non-admin set, an operation number up to 89 and a session that is no administrator.
            // The status ends the walk before the folder is opened.
            if (n == 1 && !IsNonAdminTypedFolder(f) && st.s.curOp <= 89 && !st.core.IsAdministrator(st.s)) {
                HTTPLog(4, "OpenPathSpecial: Rejected non admin attempt to open \"/%d:%d\" (1029)", n, f);
                st.status = kPathErrAdminOnly;
            }
            return ElementKind::kSystemFolder;
        }
        // With name resolution on, each such name is looked up in its parent's listing instead of
        // being collected into one path request.
        return ElementKind::kName;
    }
    // A plain element costs no request yet; WalkElement moves the cursor past it and leaves rest
    // behind, which is what collects it.
    return ElementKind::kPlain;
}

// The item id argument "MGItemID" of the path's last element, decoded in place of the element.
bool ClassifyItemArgument(PathOpenState& st, ElementKind* kind) {
    // Reached only when no element follows. A missing or undecodable argument returns false, and
    // the caller then classifies the element's own text.
    URLArg* a = st.s.pURLArgs ? st.s.pURLArgs->Find("MGItemID") : nullptr;
    if (!a || !a->value) return false;
    if (!DecodeObjIDElement(a->value, &st.ids, "MGItemID")) {
        HTTPLog(7, "Failed to decode MGItemID '%s'", LogEscapeText(a->value).c_str());
        return false;
    }
    st.attachmentIndex = st.ids.attIdx;
    *kind = st.ids.attIdx == -1 ? ElementKind::kItem : ElementKind::kItemAttachment;
    // Marked regardless of the id's text, so that with notify set to 1 the item takes the notify
    // branch in ResolveItem or OpenListedEntry.
    st.itemMarker = true;
    return true;
}

// Opens elements [first, end) relative to the current object, or as an absolute path when
// nothing is open yet (which then is the base).
ZPErr OpenCollected(PathOpenState& st, size_t first, size_t end, const char* what) {
    // The range is half open: first 0 and end 2 send elements 0 and 1 as one path.
    std::vector<uint8_t> path = st.PathOf(first, end);
    ZPErr r;
    if (st.baseOpened) {
        r = st.core.OpenRelPath(st.s, 1, path.data(), kOpenAttrDefault);
        HTTPLog(6, "OpenPathSpecial: Opened %s relative path, ObjID=%d, rc=%d", what, int(st.core.CurrentObjID(st.s)),
                int(r));
        // Either way one object of the pair is released: the current one after a failure, the
        // former parent after a success. closeTime is handed over once and then reset, so later
        // closes pass -1.
        if (r) st.core.CloseObject(st.s, -1);
        else st.core.CloseParent(st.s, st.closeTime), st.closeTime = -1;
    } else {
        r = st.core.OpenPath(st.s, 1, path.data(), kOpenAttrDefault);
        HTTPLog(6, "OpenPathSpecial: Opened %s path, ObjID=%d, rc=%d", what, int(st.core.CurrentObjID(st.s)), int(r));
        // Set even when the open failed; the non-zero result ends the walk, so no relative open
        // follows from it.
        st.baseOpened = true;
    }
    return r;
}

// W3a: the users online, or the users present in what was collected before the element.
void UserLists(PathOpenState& st, ElementKind kind) {
    const bool buddies = kind == ElementKind::kBuddyList;
    HTTPPathCore& c = st.core;
    // Runs only while no base is open. For "A", "B", "__WHOSONLINE" with rest 0 and cursor 2, "A"
    // and "B" are opened and asked for those present; with nothing collected the list is the one
    // for everybody online.
    if (st.rest < st.cursor) {
        std::vector<uint8_t> path = st.PathOf(st.rest, st.cursor);
        st.status = c.OpenPath(st.s, 1, path.data(), kOpenAttrDefault);
        HTTPLog(6, "OpenPathSpecial: Opened %s parent path, ObjID=%d, rc=%d", buddies ? "Local Buddy List" : "WhosPresent",
                int(c.CurrentObjID(st.s)), int(st.status));
        if (!st.status) {
            st.status = c.WhosPresent(st.s, buddies ? 768 : 128);
            HTTPLog(6, "OpenPathSpecial: Opened %s, ObjID=%d, rc=%d", buddies ? "Local Buddy List" : "WhosPresent",
                    int(c.CurrentObjID(st.s)), int(st.status));
            // If the list fails, the object opened for it is closed again; if it succeeds, that
            // object is closed as the parent and the list remains current.
            if (st.status) c.CloseObject(st.s, -1);
            else c.CloseParent(st.s, -1);
        }
    } else {
        st.status = c.WhosOnline(st.s, buddies ? 768 : 0);
        HTTPLog(6, "OpenPathSpecial: Opened %s, ObjID=%d, rc=%d", buddies ? "Buddy List" : "WhosOnline",
                int(c.CurrentObjID(st.s)), int(st.status));
    }
    if (st.status) return;
    // Moved only on success. The list now counts as the base, so whatever follows is opened
    // relative to it.
    st.cursor = st.rest = st.cursor + 1;
    st.baseOpened = true;
}

// W3b: a system-folder element opened with what was collected before it.
void SystemFolder(PathOpenState& st) {
    // The end lies one past the cursor, so the folder element itself goes out as the last part of
    // the collected path.
    st.status = OpenCollected(st, st.rest, st.cursor + 1, "system folder");
    if (!st.status) st.cursor = st.rest = st.cursor + 1;
}

// W3c: a keyword after collected names: history, access list and rules as the core server's
// path suffixes, a resume opened from the named object.
void KeywordAfterName(PathOpenState& st) {
    // WalkElement has already moved the cursor past the name, so here it stands on the keyword and
    // the name is the last collected element.
    const ElementKind k = st.childOp;
    // Returning with status 0 leaves the name collected. The next pass classifies the keyword as
    // its own element, and OpenParent then opens the name for it.
    if (k == ElementKind::kSubscribers || k == ElementKind::kListSubscribers) return;  // classified next
    // PathOf reads from elements, so the keyword is overwritten for the duration of the request.
    // Each exit below has to put the text back.
    const std::string saved = st.elements[st.cursor];
    size_t end = st.cursor + 1;
    // For "Folder", "__ACL" with rest 0 and cursor 1, the request carries "Folder" and "\A". A
    // resume has no suffix here: the range ends before the keyword and OpenResume runs on the
    // object that was opened.
    if (k == ElementKind::kHistory) st.elements[st.cursor] = "\\H";
    else if (k == ElementKind::kACL) st.elements[st.cursor] = "\\A";
    else if (k == ElementKind::kRules) st.elements[st.cursor] = "\\R";
    else if (k == ElementKind::kResume) end = st.cursor;
    if (st.baseOpened && st.rest == st.cursor) {
        HTTPLog(4, "OpenPathSpecial: Unable to open parent component for op %d (1015)", int(ChildOpNumber(k)));
        st.elements[st.cursor] = saved;
        st.status = kPathErrNoParent;
        return;
    }
    st.status = OpenCollected(st, st.rest, end, "component");
    st.elements[st.cursor] = saved;
    if (!st.status && k == ElementKind::kResume) {
        st.status = st.core.OpenResume(st.s, st.core.CurrentObjID(st.s), -1, 3);
        HTTPLog(6, "OpenPathSpecial: Opened component resume, ObjID=%d, rc=%d", int(st.core.CurrentObjID(st.s)),
                int(st.status));
        // After success the named object is closed as the resume's parent; after failure it is
        // closed itself, so it does not stay open behind an error.
        if (st.status) st.core.CloseObject(st.s, -1);
        else st.core.CloseParent(st.s, -1);
    }
    // Passes the keyword, so name and keyword are both used up and nothing remains collected.
    if (!st.status) st.cursor = st.rest = st.cursor + 1;
}

// W4.1: the collected part before the element opened (the desktop when nothing is open yet).
ZPErr OpenParent(PathOpenState& st) {
    HTTPPathCore& c = st.core;
    // Names are waiting between rest and cursor. With a base they are opened relative to it,
    // otherwise they become the base as an absolute path.
    if (st.rest < st.cursor) {
        std::vector<uint8_t> path = st.PathOf(st.rest, st.cursor);
        if (st.baseOpened) {
            ZPErr r = c.OpenRelPath(st.s, 1, path.data(), kOpenAttrDefault);
            HTTPLog(6, "OpenPathSpecial: Opened acumulated relative path, ObjID=%d, rc=%d", int(c.CurrentObjID(st.s)), int(r));
            // Closes with -1 and leaves closeTime untouched, because OnEntry still needs it for
            // the close that follows the element's own open.
            if (r) c.CloseObject(st.s, -1);
            else c.CloseParent(st.s, -1);
            return r;
        }
        st.baseOpened = true;
        ZPErr r = c.OpenPath(st.s, 1, path.data(), kOpenAttrDefault);
        HTTPLog(6, "OpenPathSpecial: Opened accumulated path, ObjID=%d, rc=%d", int(c.CurrentObjID(st.s)), int(r));
        return r;
    }
    // Nothing was collected and an object is open, so that object already is the parent.
    if (st.baseOpened) return 0;
    st.baseOpened = true;
    // The cached desktop is tried first. Only kPathErrNotOpen leads to a real open; another error
    // is returned as it is, without a second attempt.
    ZPErr r = c.OpenDesktop(st.s, true);
    if (r != kPathErrNotOpen) {
        HTTPLog(4, "OpenPathSpecial: Opened cached desktop, ObjID=%d, rc=%d", int(c.CurrentObjID(st.s)), int(r));
        return r;
    }
    r = c.OpenDesktop(st.s, false);
    HTTPLog(6, "OpenPathSpecial: Opened desktop, ObjID=%d, rc=%d", int(c.CurrentObjID(st.s)), int(r));
    return r;
}

// W4.2 for items named by ids: found in the parent's listing, else opened by their SysID or
// message id as the core server's path.
ZPErr ResolveItem(PathOpenState& st, ElementKind kind) {
    HTTPPathCore& c = st.core;
    // Access bit 1 is requested in all cases; bit 2 is added unless the rights on the parent
    // include 0x80.
    uint32_t access = 1 | ((c.ObjectRights(st.s) & 0x80) ? 0 : 2);
    int16_t objID = -1;
    int32_t index = -1;
    // A match counts only if it lies in the object that is current now, since the index is later
    // used as a row of that object.
    if (c.FindByIDs(st.s, st.ids, access, &objID, &index) && objID == c.CurrentObjID(st.s)) {
        st.objID = objID;
        st.index = index;
        HTTPLog(7, "OpenPathSpecial: MsgID/SysID/ThreadID/CID path element resolved to ObjID=%u, Index=%u",
                unsigned(objID), unsigned(index));
        return 0;
    }
    HTTPLog(4, "OpenPathSpecial: Unable to resolve MsgID/SysID/ThreadID/CID path element (1081)");
    char text[40];
    // SysID wins over the message id: SysID 1234 gives "#1234", while site 1A and message 2B (hex)
    // give "#$0000001A-0000002B". An element with just a thread id or client id has no such form
    // and ends as not found.
    if (st.ids.sysID) snprintf(text, sizeof text, "#%u", unsigned(st.ids.sysID));
    else if (st.ids.msgID && st.ids.siteID) snprintf(text, sizeof text, "#$%08X-%08X", unsigned(st.ids.siteID), unsigned(st.ids.msgID));
    else return kPathErrNotFound;
    uint16_t attrs = st.attrs;
    ZPErr r;
    // The same split as in OpenListedEntry: attachments and marked items are opened with the
    // 0x0005 bits and notifyPending set when notify is 1. Otherwise attrs is passed on only if it
    // contains the peek bit.
    if (st.notify == 1 && (kind == ElementKind::kItemAttachment || st.itemMarker)) {
        st.notifyPending = true;
        r = c.OpenRelPath(st.s, 2, reinterpret_cast<const uint8_t*>(text), uint16_t(attrs | 0x0005));
    } else {
        r = c.OpenRelPath(st.s, 2, reinterpret_cast<const uint8_t*>(text), (attrs & kOpenAttrPeek) ? attrs : uint16_t(kOpenAttrDefault));
    }
    if (r) {
        HTTPLog(4, "OpenPathSpecial: Fallback SysID/MsgID open failed (rc=%d)", int(r));
        return r;
    }
    HTTPLog(7, "OpenPathSpecial: Fallback SysID/MsgID open succeeded, ObjID=%d", int(c.CurrentObjID(st.s)));
    // The item is now the current object itself. Index -1 tells OpenListedEntry that there is no
    // row left to open.
    st.index = -1;
    return 0;
}

// W4.2: the element resolved in the parent's listing. Names followed by a keyword take the
// keyword as their kind.
ZPErr Resolve(PathOpenState& st, ElementKind* kind, Step* step) {
    HTTPPathCore& c = st.core;
    // The lookups below search the parent's listing, so each waits for it to be filled first;
    // searching earlier could miss an entry that has not arrived.
    auto wait = [&](const char* what) {
        ZPErr r = c.WaitForObject(st.s);
        if (r) HTTPLog(4, "OpenPathSpecial: Error %d waiting for fill to resolve %s", int(r), what);
        return r;
    };
    if (*kind == ElementKind::kItem || *kind == ElementKind::kItemAttachment) {
        if (ZPErr r = wait("MsgID/SysID/ThreadID/CID")) return r;
        return ResolveItem(st, *kind);
    }
    // A plain name is normally left to the core server's path, but Get Info works on a parent and
    // a row, so its name has to be looked up here even without name resolution.
    if (*kind == ElementKind::kName || (*kind == ElementKind::kPlain && st.childOp == ElementKind::kGetInfo)) {
        if (ZPErr r = wait("Name path element")) return r;
        int16_t objID = -1;
        int32_t index = -1;
        if (!c.FindByName(st.s, st.elements[step->at].c_str(), &objID, &index) || objID != c.CurrentObjID(st.s)) {
            HTTPLog(4, "OpenPathSpecial: Unable to resolve Name path element (1081)");
            return kPathErrNotFound;
        }
        HTTPLog(7, "OpenPathSpecial: Name path element resolved to ObjID=%u, Index=%u", unsigned(objID), unsigned(index));
        st.objID = objID;
        st.index = index;
        // For "Report", "__GETINFO" the kind becomes kGetInfo and childOp is cleared. OnEntry then
        // runs one operation on the row found, and W7 skips both elements.
        if (st.childOp != ElementKind::kNone) {
            *kind = st.childOp;
            st.childOp = ElementKind::kNone;
            step->keywordConsumed = true;
        }
        return 0;
    }
    // Applies to "__OPEN-USER_CID42" forms. A suffix with a row number already has its index, and
    // a bare "__RESUME" has no client id, so neither is searched.
    if (*kind == ElementKind::kResume && st.index == -1 && st.cid) {
        if (ZPErr r = wait("ClientID path element")) return r;
        int16_t objID = -1;
        int32_t index = -1;
        if (!c.FindByCID(st.s, st.cid, &objID, &index) || objID != c.CurrentObjID(st.s)) {
            HTTPLog(4, "OpenPathSpecial: Unable to resolve ClientID path element (1081)");
            return kPathErrNotFound;
        }
        HTTPLog(7, "OpenPathSpecial: ClientID path element resolved to ObjID=%u, Index=%u", unsigned(objID), unsigned(index));
        st.objID = objID;
        st.index = index;
    }
    // The remaining kinds need no lookup: the index was read from the element, or stays -1 for an
    // operation on the current object.
    return 0;
}

// W5, open the listed entry (index -1: the current object itself is the entry).
ZPErr OpenListedEntry(PathOpenState& st, ElementKind kind, bool more) {
    HTTPPathCore& c = st.core;
    int16_t objID = st.objID == -1 ? c.CurrentObjID(st.s) : int16_t(st.objID);
    // Must come before the opens below, which take a real row.
    if (st.index == -1) return 0;
    const bool plainKind = kind == ElementKind::kItem || kind == ElementKind::kName || kind == ElementKind::kOpenIndex;
    ZPErr r;
    if (st.notify != 1 || (plainKind && !st.itemMarker)) {
        // Used as a starting value: the full open below runs both when the cache was not asked and
        // when the cache did not have the entry.
        r = kPathErrNotOpen;
        // The cache is asked for entries on the way to something deeper, or for a touch. A cache
        // hit without touch leaves a focus notice for FinishWalk to send.
        if (more || st.touch) {
            r = c.OpenCachedEntry(st.s, objID, st.index);
            if (r != kPathErrNotOpen) st.focusPending = !st.touch;
        }
        if (r == kPathErrNotOpen) r = c.OpenEntry(st.s, objID, st.index, (st.attrs & kOpenAttrPeek) ? st.attrs : 0);
    } else {
        // An attachment or marked item with notify 1 bypasses the cache; AttachmentChain or the
        // final steps can then read the notify id from the opened item.
        st.notifyPending = true;
        r = c.OpenEntry(st.s, objID, st.index, uint16_t(st.attrs | 0x0005));
    }
    HTTPLog(6, "Component open rc=%d, ObjID=%d", int(r), r ? -1 : int(c.CurrentObjID(st.s)));
    return r;
}

// One operation of the table (a keyword after the element, or the element's own kind) on the
// entry (parent, index); 1017 for a kind that has none.
ZPErr EntryOperation(PathOpenState& st, ElementKind k, bool child, bool more) {
    HTTPPathCore& c = st.core;
    CICHTTP& s = st.s;
    // Read before any open, because a successful open changes which object is current and the log
    // line still needs the old one.
    const int16_t parent = c.CurrentObjID(s);
    const int32_t i = st.index;
    const char* role = child ? "child" : "component";
    ZPErr r;
    const char* what;
    switch (k) {
        case ElementKind::kACL: r = c.OpenACL(s, parent, i, 0), what = "ACL"; break;
        case ElementKind::kSubscribers: r = c.OpenACL(s, parent, i, 1), what = "Subscribers"; break;
        case ElementKind::kListSubscribers: r = c.OpenACL(s, parent, i, 4), what = "List Subscribers"; break;
        case ElementKind::kRules: r = c.OpenRules(s, parent, i), what = "Rules"; break;
        case ElementKind::kGetInfo: r = c.OpenGetInfo(s, parent, i), what = "Get Info"; break;
        case ElementKind::kResume: {
            // A keyword after an element uses option 3. An element of its own uses resumeOption,
            // where -1 means the suffix named no known word: the current form then decides, 9 for
            // a calendar and 0 otherwise.
            int32_t option = child ? 3 : st.resumeOption;
            if (option == -1) option = IsCalendarFormID(c.CurrentFormID(s)) ? 9 : 0;
            r = c.OpenResume(s, parent, i, option), what = "Resume";
            break;
        }
        case ElementKind::kHistory:
            what = "History";
            // With right 0x10000 the history is opened straight from the row. Without it the entry
            // is opened first in peek mode, its history is opened with index -1, and the entry is
            // closed as the parent.
            if (c.ObjectRights(s) & 0x10000) {
                r = c.OpenHistory(s, parent, i);
            } else {
                r = c.OpenEntry(s, parent, i, uint16_t(st.attrs | kOpenAttrPeek));
                if (!r) {
                    r = c.OpenHistory(s, c.CurrentObjID(s), -1);
                    if (r) c.CloseObject(s, -1);
                    else c.CloseParent(s, -1);
                }
            }
            break;
        case ElementKind::kWhosOnline: r = c.WhosPresent(s, 128), what = "WhosPresent"; break;
        case ElementKind::kBuddyList: r = c.WhosPresent(s, 512), what = "Buddy List"; break;
        case ElementKind::kName:
        case ElementKind::kOpenIndex:
        case ElementKind::kItem:
        // These kinds are the entry itself, not a view of it; more tells the open whether the path
        // continues.
        case ElementKind::kItemAttachment: return OpenListedEntry(st, k, more);
        default:
            HTTPLog(4, "OpenPathSpecial: Unknown open type (1017)");
            return kPathErrUnknownOpen;
    }
    HTTPLog(6, "OpenPathSpecial: Opened %s %s (%d/%d), ObjID=%d, rc=%d", role, what, int(parent), int(i),
            r ? -1 : int(c.CurrentObjID(s)), int(r));
    return r;
}

// W6: the attachments named by the element's ".n" parts, one inside the other, until a file.
ZPErr AttachmentChain(PathOpenState& st, Step* step) {
    HTTPPathCore& c = st.core;
    if (st.notifyPending) {
        // The item's fields can be read only once its data has arrived. An id of 0, including the
        // case of no item, cancels the pending notification.
        if (!c.WaitForData(st.s)) {
            MLItem* item = c.ObjectItem(st.s);
            st.notifyID = item ? int32_t(MLItem::GetFieldLong(item, 49)) : 0;
        }
        if (st.notifyID == 0) st.notifyPending = false;
    }
    const std::string& e = st.elements[step->at];
    ZPErr r = 0;
    for (size_t dot = e.find('.'); dot != std::string::npos && !r; dot = e.find('.', dot + 1)) {
        // The first round uses the index the id parser delivered; later rounds read the number
        // after their own dot. If the parser gave 2 for an element ending ".2.0", attachment 2 is
        // opened, then attachment 0 inside it.
        if (st.attachmentIndex == -1) st.attachmentIndex = int32_t(strtol(e.c_str() + dot + 1, nullptr, 10));
        // Skips the ".-1" marker, which names no attachment to open.
        if (st.attachmentIndex < 0) continue;
        // Releases the container above the current object before going one level deeper, so a long
        // chain does not keep each level open.
        if (st.index != -1) c.CloseParent(st.s, -1);
        r = c.WaitForObject(st.s);
        if (!r) r = c.OpenAttachment(st.s, st.attachmentIndex);
        HTTPLog(6, "OpenPathSpecial: Opened component attachment (%d), ObjID=%d, rc=%d", int(st.attachmentIndex),
                r ? -1 : int(c.CurrentObjID(st.s)), int(r));
        if (r) break;
        st.index = st.attachmentIndex;
        st.attachmentIndex = -1;
        // A file has nothing inside it to address, so the chain and the whole walk stop here.
        // notifyPending is kept on this exit, unlike when the chain runs out below.
        if (IsFileType(c.ObjectType(st.s))) {
            step->done = true;
            return 0;
        }
    }
    st.notifyPending = false;
    return r;
}

// W4 to W6 for an element that needs an open object.
void OnEntry(PathOpenState& st, ElementKind kind, Step* step) {
    HTTPPathCore& c = st.core;
    // Order matters: the parent has to be current before Resolve searches it, and Resolve has to
    // set the index before an operation uses it. A failure in either returns before the closes at
    // the end.
    if ((st.status = OpenParent(st)) != 0) return;
    if ((st.status = Resolve(st, &kind, step)) != 0) return;
    const bool more = st.MoreAfter(step->at + (step->keywordConsumed ? 1 : 0));
    // Still set only if Resolve did not fold the keyword into the kind. Items and rows reach this
    // point with it, and the keyword operates on their row directly.
    if (st.childOp != ElementKind::kNone) {
        st.status = EntryOperation(st, st.childOp, true, more);
        if (!st.status) {
            step->keywordConsumed = true;
        } else if (kind != ElementKind::kPlain) {
            st.status = 0;
            st.childOp = ElementKind::kNone;
            st.index = -1;
            st.status = EntryOperation(st, kind, false, more);
        }
    } else {
        st.status = EntryOperation(st, kind, false, more);
    }
    // Runs after the item itself has been opened, because the chain starts from the current
    // object.
    if (!st.status && kind == ElementKind::kItemAttachment) st.status = AttachmentChain(st, step);
    // The closing rule for the whole step: after an error the current object goes, after success
    // its parent goes and closeTime is spent.
    if (st.status) {
        c.CloseObject(st.s, -1);
    } else {
        c.CloseParent(st.s, st.closeTime);
        st.closeTime = -1;
    }
}

// W1 to W7 for the element at the cursor.
void WalkElement(PathOpenState& st, Step* step) {
    // W1.
    st.ids = ObjIDPathIDs();
    // Only per-element values are reset. baseOpened, rest, itemMarker, notifyPending and closeTime
    // carry over from one element to the next.
    st.cid = 0;
    st.elementKind = st.childOp = ElementKind::kNone;
    st.attachmentIndex = st.index = st.objID = -1;
    st.focusPending = false;
    step->at = st.cursor;
    step->keywordConsumed = false;
    const std::string e = st.Cur();
    // W2. An element after an item marked ".-1" addresses nothing further: the path names nothing.
    if (st.itemMarker) {
        HTTPLog(4, "OpenPathSpecial: Element after the marked item (1081)");
        st.status = kPathErrNotFound;
        return;
    }
    const std::string* next = st.Next();
    ElementKind kind = ElementKind::kNone;
    // The keyword is read before the element is classified, since it decides whether a plain name
    // is collected, sent with a suffix or looked up.
    if (next) st.childOp = FollowingKeyword(st, *next);
    if (next || !ClassifyItemArgument(st, &kind)) kind = Classify(st, e);
    if (st.status) return;
    st.elementKind = kind;
    // Moves the cursor but not rest. For "A", "B", "__OPENNDX3" with rest 0, two passes bring the
    // cursor to 2; the third opens "A" and "B" in one request and then row 3.
    if (kind == ElementKind::kPlain && st.childOp != ElementKind::kGetInfo) st.cursor++;
    // W3.
    if ((kind == ElementKind::kWhosOnline || kind == ElementKind::kBuddyList) && !st.baseOpened) {
        UserLists(st, kind);
        return;
    }
    if (kind == ElementKind::kSystemFolder && st.childOp == ElementKind::kNone) {
        SystemFolder(st);
        return;
    }
    // Nothing to do yet: a later element or FinishWalk opens the collected names.
    if (kind == ElementKind::kPlain && st.childOp == ElementKind::kNone) return;
    if (kind == ElementKind::kPlain && st.childOp != ElementKind::kGetInfo) {
        KeywordAfterName(st);
        return;
    }
    OnEntry(st, kind, step);
    // W7.
    st.cursor = st.rest = step->at + 1 + (step->keywordConsumed ? 1 : 0);
    if (!st.status && st.baseOpened && IsFileType(st.core.ObjectType(st.s))) step->done = true;
}

// Opens entry 0 (the content) of a special document just opened.
ZPErr OpenDocumentContent(PathOpenState& st) {
    HTTPPathCore& c = st.core;
    // Forces a fresh open and drops the notify bit, whatever attrs carried for the document
    // itself.
    uint16_t attrs = uint16_t((st.attrs | kOpenAttrFresh) & ~kOpenAttrNotify);
    ZPErr r = c.OpenEntry(st.s, c.CurrentObjID(st.s), 0, attrs);
    // The document is closed as the parent, leaving its content as the current object.
    if (!r) c.CloseParent(st.s, -1);
    return r;
}

// Reads field 49 of the current object's item; without an item, or with a value of 0, there is
// nothing to notify and the pending flag is dropped.
void TakeNotifyID(PathOpenState& st) {
    MLItem* item = st.core.ObjectItem(st.s);
    st.notifyID = item ? int32_t(MLItem::GetFieldLong(item, 49)) : 0;
    if (st.notifyID == 0) st.notifyPending = false;
}

// W8: the focus notice, then what is left of the path opened.
void FinishWalk(PathOpenState& st, bool done) {
    HTTPPathCore& c = st.core;
    // A failed walk keeps its status, and neither the focus notice nor the final open is
    // attempted.
    if (st.status) return;
    if (st.focusPending) c.FocusObject(st.s);
    const bool restLeft = st.rest < st.elements.size() && !st.elements[st.rest].empty();
    std::vector<uint8_t> path = st.PathOf(st.rest, st.elements.size());
    uint16_t attrs = uint16_t(st.attrs | (st.notify == 1 ? kOpenAttrNotify : 0));
    if (st.baseOpened) {
        // The walk's last object is the result when no names are left over, or when a file was
        // reached and the remaining elements are ignored.
        if (!restLeft || done) return;
        st.status = c.OpenRelPath(st.s, 1, path.data(), attrs);
        if (st.status) {
            c.CloseObject(st.s, -1);
            return;
        }
        c.CloseParent(st.s, st.closeTime);
        st.closeTime = -1;
        st.notifyPending = true;
        if (c.IsSpecialDocument(st.s)) {
            // Here a non-zero result means the data did not arrive, so no id can be read. The id
            // has to be taken before the content open, which replaces the current object.
            if (c.WaitForData(st.s)) st.notifyPending = false;
            else TakeNotifyID(st);
            st.status = OpenDocumentContent(st);
        }
        return;
    }
    // No element opened anything, so the whole rest goes out as one absolute path. With notify 1
    // this happens even for an empty path, because the desktop opens below take no attributes.
    if (restLeft || st.notify == 1) {
        st.status = c.OpenPath(st.s, 1, path.data(), attrs);
        if (!st.status && c.IsSpecialDocument(st.s)) {
            if (st.notifyPending) TakeNotifyID(st);
            st.status = OpenDocumentContent(st);
        }
    } else {
        // Only a touch asks for the cached desktop; otherwise the same code as "not cached" is
        // set, so the next line opens it directly.
        st.status = st.touch ? c.OpenDesktop(st.s, true) : kPathErrNotOpen;
        if (st.status == kPathErrNotOpen) st.status = c.OpenDesktop(st.s, false);
    }
    st.notifyPending = true;
}

}  // namespace

// History is recognised only here, so it has meaning just after an element. Open-user suffixes and
// user lists are missing from this set and are walked as elements of their own.
ElementKind FollowingKeyword(const PathOpenState& st, const std::string& e) {
    if (st.IsWord(e, "__ACL", "PERMISSIONS")) return ElementKind::kACL;
    if (e == "__SUBSCRIBERS") return ElementKind::kSubscribers;
    if (e == "__LISTSUBSCRIBERS") return ElementKind::kListSubscribers;
    if (e == "__RULES") return ElementKind::kRules;
    if (e == "__GETINFO") return ElementKind::kGetInfo;
    if (st.IsWord(e, "__RESUME", "RESUME")) return ElementKind::kResume;
    if (st.IsWord(e, "__HISTORY", "HISTORY")) return ElementKind::kHistory;
    return ElementKind::kNone;
}

// "__OPEN-USER_CID42_CALENDAR" sets cid 42 and option 9; "__OPEN-USER_7" sets index 7 and leaves
// option -1. cid and index exclude each other: reading one resets the other.
bool ReadOpenUserSuffix(PathOpenState& st, const std::string& e, ZPErr* status) {
    if (e.compare(0, 11, "__OPEN-USER") != 0) return false;
    // The prefix is 11 characters and the separator one more, so 12 or fewer leave no number to
    // read.
    if (e.size() <= 12) {
        HTTPLog(4, "OpenPathSpecial: Open-user suffix URL: malformed path element (1081)");
        *status = kPathErrNotFound;
        return false;
    }
    const char* p = e.c_str() + 12;
    char* end = nullptr;
    if (strncmp(p, "CID", 3) == 0) {
        st.cid = uint32_t(strtoul(p + 3, &end, 10));
        st.index = -1;
    } else {
        long n = strtol(p, &end, 10);
        // A row outside 0 to 32767 becomes -1, which together with cid 0 means the current object.
        st.index = n < 0 || n > INT16_MAX ? -1 : int32_t(n);
        st.cid = 0;
    }
    // option goes to resumeOption, login to the session's isUserLogin. The words are compared
    // exactly, including case.
    static const struct {
        const char* word;
        int32_t option, login;
    } kOptions[] = {
        {"RESUME", 3, 3},   {"PREFERENCES", 2, 4},     {"EXTMAILBOXES", 5, 4}, {"DEFAULT", 0, 3},
        {"UIF", 4, 4},      {"CALENDAR", 9, 3},        {"VOICEGREETING", 10, 3}, {"DESKTOP", 6, 4},
        {"CALL", 8, 3},     {"SHAREDDOCUMENTS", 12, 3}, {"WEBPUBURL", 11, 3},  {"SESSDETAIL", 11, 3},
        {"CONTACT", 13, 3}, {"ADDCONTACT", 14, 3},
    };
    st.resumeOption = -1;
    int32_t login = 3;
    // end stands on the separator after the number; without at least one character behind it there
    // is no word, and the defaults -1 and 3 stay.
    if (end && *end && end[1])
        for (const auto& o : kOptions)
            if (strcmp(end + 1, o.word) == 0) {
                st.resumeOption = o.option;
                login = o.login;
                break;
            }
    // Changes the value only if it was already non-zero, so a session that is not a user login is
    // not turned into one.
    if (st.s.isUserLogin) st.s.isUserLogin = login;
    HTTPLog(7, "OpenPathSpecial: Open-user suffix URL, CID=%d, Index=%d, What=%d", int(st.cid), int(st.index),
            int(st.resumeOption));
    return true;
}

// Does not check what follows the id; Classify does that itself before it calls this.
bool DecodeObjIDElement(const char* text, ObjIDPathIDs* ids, const char* what) {
    const char* end = nullptr;
    if (!ParseObjIDPathElement(text, ids, &end)) return false;
    HTTPLog(7, "%s '%s' decoded: MsgID=%08X, SiteID=%08X, SysID=%u, ThreadID=%08X, CID=%d, AttIdx=%d, MG=%d", what,
            LogEscapeText(text).c_str(), unsigned(ids->msgID), unsigned(ids->siteID), unsigned(ids->sysID),
            unsigned(ids->threadID), int(ids->cid), int(ids->attIdx), int(ids->kind));
    return true;
}

void WalkSpecialPath(PathOpenState& st) {
    // One Step serves the whole walk, so done survives from the element that set it. The loop
    // relies on each pass either moving the cursor, setting a status or setting done.
    Step step;
    while (!st.status && !st.AtEnd() && !step.done) WalkElement(st, &step);
    FinishWalk(st, step.done);
}
