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

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "http/text_helpers.h"
#include "zp/zp_log.h"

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
    out.resize(size_t(PercentEncodeN(text.data(), text.size(), out.data(), out.size(), set, 65001) - out.data()));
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
    return item->ObjType == 21 || item->typeBlock[0] == 21 || MLItem::GetFieldLong(item, 7006) != 0;
}

// Page text; nothing once the request's answer is complete (a chat's invitations are walked after
// its redirect went out).
void SendText(CICHTTP& s, const std::string& text) {
    if (!s.isHeadRequest && !text.empty() && s.responseState != 2) s.SndData(text.data(), int64_t(text.size()));
}

std::string LoginPrefix(CICHTTP& s) { return s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string(); }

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
    if (result) {
        HTTPLog(2, "Listing of request %d failed; error %d", int(s.curOp), int(result));
        s.CoreCloseObject(0);
        Fail(s, 500, kMsgOperationFailed, result);
        return;
    }
    switch (event) {
        case kEvHeader: SendHead(s); return;
        case kEvSetUp: return;
        case kEvSecondItem:
        case kEvListItem:
            if (item) {
                SendRow(s, item);
                return;
            }
            FinishPage(s);
            s.CoreCloseObject(0);
            return;
        default: return;
    }
}

}  // namespace people
