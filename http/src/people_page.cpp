// The page writer of the people operations. With a template run time installed the site's list
// templates write the page (the set's page template with the headers, a row template per entry);
// without one a built-in page lists the entries. Names and addresses of the store reach the page
// HTML-escaped, and links built from them percent-encoded.
#include "people_page.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "http/text_helpers.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

// The characters escaped in a query value: those of a path segment and the argument separators.
constexpr const char kQueryValueSet[] = "<>\"#%{}|\\^~[]()'`/?+:&=;";

std::string Html(const std::string& text) {
    std::string out(text.size() * 6 + 1, '\0');
    out.resize(size_t(HTMLEscapeN(text.data(), text.size(), out.data(), out.size()) - out.data()));
    return out;
}

std::string Encoded(const std::string& text, const char* set) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(size_t(PercentEncodeN(text.data(), text.size(), out.data(), out.size(), set, kCPUTF8) - out.data()));
    return out;
}

// A text field of an entry (counted or plain); empty when absent.
std::string FieldText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::GetFieldValue(item, field, &kind, &length) : nullptr;
    if (!v || length == 0) return std::string();
    if (v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
}

// An entry's client id: its field 7006, else 49, else its unique id.
uint32_t ClientIDOf(const MLItem* item) {
    if (int32_t v = MLItem::GetFieldLong(item, 7006)) return uint32_t(v);
    if (int32_t v = MLItem::GetFieldLong(item, 49)) return uint32_t(v);
    return item->UID;
}

// A user (not a conference or community): a user's type, or the user's client id (field 7006)
// that directory and presence entries carry.
bool IsUserEntry(const MLItem* item) {
    return item->ObjType == kObjTypeUser || item->typeBlock[0] == kObjTypeUser || MLItem::GetFieldLong(item, 7006) != 0;
}

// Page text; nothing once the request's answer is complete (a chat's invitations are walked after
// its redirect went out).
void SendText(CICHTTP& s, const std::string& text) {
    if (!s.isHeadRequest && !text.empty() && s.responseState != 2) s.SndData(text.data(), int64_t(text.size()));
}

std::string LoginPrefix(CICHTTP& s) { return s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string(); }

// The presence and subscriber lists: sorted at their table start (by the subscriber's or user's
// name, column 8, unless "Table" asks for another), their head sent then.
bool SortedList(int32_t op) {
    return op == opSubscribers || op == opWhosOnline || op == opBuddies || op == opChatInvite;
}

// The table start of a sorted list: "Table" decoded over the list's own sort and applied to the
// view of the list object (its item's type, the upper pane's fields, the whole window).
void SortList(CICHTTP& s, int32_t sort) {
    int32_t group = 0;
    uint16_t flags = 1;
    if (const char* table = people::Arg(s, "Table")) s.DecodeSortArgument("Table", table, &sort, &group, &flags);
    uint8_t type[16] = {};
    if (const MLItem* own = s.CoreObjectItem()) memcpy(type, own->typeBlock, sizeof type);
    ViewFilter walk;
    s.CoreListWalk(&walk);
    s.SetListSortOrder(sort, group, flags, type, 13000, -1, &walk);
    s.CoreSetListWalk(walk);
}

// A client id an invitation names: its decimal number, after a leading "CID"; 0 when it is none.
uint32_t InviteClientID(const char* value) {
    if (strncmp(value, "CID", 3) == 0) value += 3;
    if (!*value) return 0;
    char* end = nullptr;
    const unsigned long id = strtoul(value, &end, 10);
    return end && *end == 0 && id <= 0xFFFFFFFFul ? uint32_t(id) : 0;
}

// An entry of an invitation's list against the request's "Invite" arguments: the first that names
// it (by client id, else by name, letter case ignored) selects the entry at the core server and
// leaves the arguments; an argument whose selection fails stays for a later entry.
void InviteRow(CICHTTP& s, MLItem* item) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    const char* cs = people::Arg(s, "Charset");
    const uint16_t given = cs ? CharsetNameToCP(cs) : 20000;
    const uint16_t own = s.CoreServerCodePage();
    std::string name = FieldText(item, 8010);
    if (name.size() > 255) name.resize(255);
    for (int32_t n = 0; s.pURLArgs && n < s.pURLArgs->Count(); n++) {
        URLArg* a = s.pURLArgs->Nth(n);
        if (!a || !people::Is(a->name, "Invite") || !a->value || !*a->value) continue;
        if (s.logLevel >= 7)
            HTTPLog(7, "Processing invite %s, cur item=\"%s\", %u", LogEscapeText(a->value).c_str(),
                    LogEscapeText(name).c_str(), unsigned(item->UID));
        const uint32_t cid = InviteClientID(a->value);
        bool matched = false;
        if (cid != 0 && cid == item->UID) {
            HTTPLog(6, "Matched client ID: %u to %s, Index = %d", unsigned(item->UID), LogEscapeText(a->value).c_str(),
                    int(item->Index));
            matched = true;
        } else {
            std::string value = a->value;
            if (given != 20000 && given != own) {
                std::vector<char> work(value.size() * 4 + 8);
                value.assign(work.data(), ConvertStrCharset(a->value, given, work.data(), uint32_t(work.size()), own));
            }
            if (!name.empty() && strcasecmp(name.c_str(), value.c_str()) == 0) {
                HTTPLog(6, "Matched invite name: %s to %s, Index = %d", LogEscapeText(name).c_str(),
                        LogEscapeText(a->value).c_str(), int(item->Index));
                matched = true;
            }
        }
        if (!matched) continue;
        if (s.CoreSelect(s.CoreCurrentObjID(), int16_t(MLItem::GetMGPIndex(item)), -1, 0) != 0) continue;
        if (p) p->rows++;
        s.pURLArgs->RemoveNth(n);
        return;
    }
}

// The end of an invitation's list: its page (-403) with the response's head, unless the answer
// went out already (a new chat's redirect) or the request asks for no output.
void FinishInvitation(CICHTTP& s) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    const bool answer = s.responseState != 2 && s.listKind != 2;
    if (answer && p && !p->builtIn) {
        if (HTTPTemplates* t = HTTPGetTemplates()) {
            const void* page = t->LoadByID(s, -403, HTTPTagTable::kList);
            if (page) {
                t->RunPage(s, page, 0, nullptr);
                t->Release(s, page);
            } else {
                s.HTTPSendResponse(404, kMsgNoPage, s.curHTTPPath, 1081, nullptr, true);
            }
        }
    } else if (answer) {
        const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Invite</title></head><body>\n"
                                 "<p class=\"invited\">" + std::to_string(p ? p->rows : 0) + " invited.</p>\n</body></html>\n";
        if (!s.statusCode) s.statusCode = 200;
        s.HTTPSendHeaders(HTTPHead(s.statusCode).Type("text/html; charset=utf-8").Length(int64_t(page.size())).WeakCaching());
        if (!s.isHeadRequest) s.SndData(page.data(), int64_t(page.size()));
    }
    if (s.responseState != 2) s.SndData(nullptr, -1);
    s.responseState = 2;
    HTTPEndPeoplePage(s);
    s.curStep = 0;
    s.curOp = opDone;
}

}  // namespace

HTTPPeopleState* HTTPPeopleStateOf(CICHTTP& session) {
    if (!session.peopleState) session.peopleState.reset(new (std::nothrow) HTTPPeopleState());
    return session.peopleState.get();
}

void HTTPStateDeleter::operator()(HTTPPeopleState* state) const { delete state; }

void HTTPEndPeoplePage(CICHTTP& session) {
    HTTPPeopleState* p = session.peopleState.get();
    if (!p) return;
    if (HTTPTemplates* t = HTTPGetTemplates())
        for (const void*& slot : p->templates)
            if (slot) {
                t->Release(session, slot);
                slot = nullptr;
            }
    session.peopleState.reset();
}

namespace people {

const char* Arg(CICHTTP& s, const char* name) {
    if (!s.pURLArgs) return nullptr;
    URLArg* a = s.pURLArgs->Find(name);
    return a ? (a->value ? a->value : "") : nullptr;
}

int32_t Number(const char* text) { return text ? int32_t(strtol(text, nullptr, 0)) : 0; }

bool Is(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

bool ToServerCodePage(CICHTTP& s, const char* text, uint16_t charset, char* out, size_t size) {
    uint16_t server = s.CoreServerCodePage();
    if (!charset || charset == server || charset == 20000) {
        size_t n = strlen(text);
        if (n >= size) return false;
        memcpy(out, text, n + 1);
        return true;
    }
    // Converted with room to spare, so that a text cut short is told from one that fits.
    std::vector<char> work(strlen(text) * 4 + 8);
    uint32_t n = ConvertStrCharset(text, charset, work.data(), uint32_t(work.size()), server);
    if (n + 1 > size) return false;
    memcpy(out, work.data(), n);
    out[n] = 0;
    return true;
}

bool LoadTemplates(CICHTTP& s, const int32_t* ids, int count, int required, const char* title) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    if (!p) return false;
    p->templateBase = ids[0];
    p->title = title;
    HTTPTemplates* t = HTTPGetTemplates();
    if (!t) {
        p->builtIn = true;
        return true;
    }
    bool ok = true, any = false;
    for (int i = 0; i < count && i < 6; i++) {
        if (!p->templates[i]) p->templates[i] = t->LoadByID(s, ids[i], HTTPTagTable::kList);
        if (i < required && !p->templates[i]) ok = false;
        any = any || p->templates[i];
    }
    if (!any) {
        // The site has no templates of this page: the built-in page serves it.
        p->builtIn = true;
        return true;
    }
    return ok;
}

void SendHead(CICHTTP& s) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    if (!p || p->headSent || s.headersSent || s.responseState == 2) return;
    p->headSent = true;
    if (!s.statusCode) s.statusCode = 200;
    // The page is written whole as text: a requested range would announce a slice of it while
    // the whole page follows.
    s.rangeActive = 0;
    if (!p->builtIn && p->templates[0]) {
        if (HTTPTemplates* t = HTTPGetTemplates()) t->RunPage(s, p->templates[0], 0, s.CoreObjectItem());
        if (p->templates[1] && p->templateBase == -100)
            if (HTTPTemplates* t = HTTPGetTemplates()) t->RunForm(s, p->templates[1], 0, nullptr);
        return;
    }
    s.HTTPSendHeaders(HTTPHead(s.statusCode).Type("text/html; charset=utf-8").Streamed().WeakCaching());
    std::string title = Html(p->title);
    std::string head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head><body>\n<h1>" + title + "</h1>\n";
    if (p->templateBase == -100 && (s.curOp == opDirectory || s.curOp == opDirSearch)) {
        // A new search from the page.
        head += "<form method=\"get\" action=\"" + Html(LoginPrefix(s) + "/__Directory/__Lookup") +
                "\"><input name=\"Srch\"><input type=\"submit\" value=\"Search\"></form>\n";
    }
    head += "<table class=\"people\">\n";
    SendText(s, head);
}

void SendRow(CICHTTP& s, MLItem* item) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    if (!p || !item) return;
    SendHead(s);
    p->rows++;
    if (s.responseState == 2) return;
    if (!p->builtIn) {
        const void* row = p->templateBase == -100 ? p->templates[2] : p->templates[1];
        if (HTTPTemplates* t = HTTPGetTemplates(); t && row) t->RunForm(s, row, 0, item);
        return;
    }
    std::string name = MLItemNameText(item);
    std::string address = FieldText(item, 8010);
    uint32_t cid = ClientIDOf(item);
    std::string row = "<tr data-cid=\"" + std::to_string(cid) + "\"><td class=\"name\">";
    if (IsUserEntry(item) && !name.empty()) {
        // The user's own pages, and a chat with the user where people are listed for that.
        row += "<a href=\"" + Html("/~" + Encoded(name, kPercentEncodePathSet) + "/") + "\">" + Html(name) + "</a>";
    } else {
        row += Html(name);
    }
    row += "</td><td class=\"address\">" + Html(address) + "</td>";
    if (IsUserEntry(item) && !name.empty() && (s.curOp == opWhosOnline || s.curOp == opBuddies))
        row += "<td><a href=\"" + Html(LoginPrefix(s) + "/__Chat?Invite=" + Encoded(name, kQueryValueSet)) +
               "\">Chat</a></td>";
    row += "</tr>\n";
    SendText(s, row);
}

void FinishPage(CICHTTP& s) {
    HTTPPeopleState* p = HTTPPeopleStateOf(s);
    if (p) SendHead(s);
    HTTPTemplates* t = HTTPGetTemplates();
    if (s.responseState == 2) {
        // Answered before the walk (a chat's redirect): nothing more goes out.
    } else if (p && !p->builtIn && t) {
        if (p->templateBase == -100) {
            if (p->rows == 0 && p->templates[4]) t->RunForm(s, p->templates[4], 0, nullptr);
            if (p->templates[3]) t->RunForm(s, p->templates[3], 0, nullptr);
            // Names added to or taken from an item's field by name: the page counts them.
            if (p->changedNames && !s.isHeadRequest)
                SendText(s, "<p class=\"changed\">" + std::to_string(p->changedNames) + " changed.</p>\n");
            if (!s.isHeadRequest && p->paneMode != 2) {
                if (!p->templates[5]) p->templates[5] = t->LoadByID(s, -104, HTTPTagTable::kList);
                if (p->templates[5]) t->RunForm(s, p->templates[5], 0, nullptr);
                else s.SndData("</BODY>\r\n</HTML>\r\n");
            }
        } else if (p->templates[2]) {
            t->RunForm(s, p->templates[2], 0, nullptr);
        }
    } else if (p) {
        std::string tail = "</table>\n";
        if (p->rows == 0 && s.curOp != opDirectory) tail += "<p class=\"nomatch\">No match.</p>\n";
        if (p->changedNames) tail += "<p class=\"changed\">" + std::to_string(p->changedNames) + " changed.</p>\n";
        tail += "</body></html>\n";
        SendText(s, tail);
    }
    if (s.responseState != 2) s.SndData(nullptr, -1);
    s.responseState = 2;
    HTTPEndPeoplePage(s);
    s.curStep = 0;
    s.curOp = opDone;
}

void Fail(CICHTTP& s, int32_t status, int32_t reason, int32_t code) {
    HTTPEndPeoplePage(s);
    s.curStep = 0;
    if (s.headersSent || s.responseState == 2) {
        // Part of the page is out: it ends where it stands.
        if (s.responseState != 2) s.SndData(nullptr, -1);
        s.responseState = 2;
        s.curOp = opDone;
        return;
    }
    s.HTTPSendResponse(status, reason, nullptr, code, nullptr, true);
    s.curOp = opDone;
}

void WalkEvent(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    const bool sorted = SortedList(s.curOp);
    if (result) {
        if (s.curOp == opSubscribers) HTTPLog(2, "Unable to complete subscriber listing; error %d", int(result));
        else if (sorted) HTTPLog(2, "Unable to complete who's online; error %d", int(result));
        else HTTPLog(2, "Listing of request %d failed; error %d", int(s.curOp), int(result));
        s.CoreCloseObject(sorted ? s.closeDelay : 0);
        s.closeDelay = -1;
        Fail(s, 500, sorted ? kMsgListingFailed : kMsgOperationFailed, result);
        return;
    }
    // An invitation that names whom to invite selects them; its page comes at the end.
    const bool inviting = s.curOp == opChatInvite && s.pURLArgs && s.pURLArgs->Count() > 0;
    switch (event) {
        case kEvHeader:
            if (!sorted) SendHead(s);
            return;
        case kEvSetUp:
            // An invitation's list has no table of its own: its page comes at its end.
            if (!sorted || s.curOp == opChatInvite) return;
            SortList(s, 8);
            SendHead(s);
            break;
        case kEvSecondItem:
        case kEvListItem:
            if (item) {
                if (inviting) InviteRow(s, item);
                else SendRow(s, item);
                break;
            }
            if (s.curOp == opChatInvite) FinishInvitation(s);
            else FinishPage(s);
            break;
        default: return;
    }
    // A request that asks for no further output ends here.
    if (sorted && s.listKind == 2 && s.curOp != opDone) {
        HTTPEndPeoplePage(s);
        if (s.responseState != 2 && s.headersSent) s.SndData(nullptr, -1), s.responseState = 2;
        s.curStep = 0;
        s.curOp = opDone;
    }
    if (s.curOp == opDone) {
        s.CoreCloseObject(sorted ? s.closeDelay : 0);
        if (sorted) s.closeDelay = -1;
    }
}

}  // namespace people
