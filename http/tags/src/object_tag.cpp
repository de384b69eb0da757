// OBJECT: facts of an object the connection holds open (the page's own unless a selector names
// another): its times and update counter, its ObjID, its container's and its place there, the
// objects opened from it, whether it wants to be closed, and how long it stays cached after it is
// closed.
#include "http/tags/tag_facts.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_run.h"
#include "inetcli/inet_object.h"
#include "tcpconn/inet_svc.h"
#include "tag_words.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

using tagwords::Begins;
using tagwords::FirstKeyword;
using tagwords::Is;
using tagwords::Printed;

CInetObject* OpenObjectOf(CICHTTP& s, int16_t objID) {
    if (objID == -1) return nullptr;
    CInetObject* o = s.GetInetObject(objID);
    if (!o) return nullptr;
    int32_t state = o->State.state;
    return state == kObjNotOpen || state == kObjClosing || state == kObjError ? nullptr : o;
}

// The open objects whose recorded parent is parent, in the connection's order.
std::vector<int16_t> ChildObjects(CICHTTP& s, int16_t parent) {
    struct Walk {
        int16_t parent;
        std::vector<int16_t> ids;
    } walk{parent, {}};
    if (parent == -1 || !s.IsConnValid()) return {};
    ForEachInetObject(
        s.Connection(),
        [](CInetObject* o, int32_t state, int32_t, void* data) -> int {
            auto* w = static_cast<Walk*>(data);
            if (o->ObjID >= 0 && o->fOwnItem.ObjID == w->parent && state != kObjNotOpen && state != kObjClosing &&
                state != kObjError)
                w->ids.push_back(o->ObjID);
            return 0;
        },
        &walk);
    return walk.ids;
}

// The container Q is listed in, when the connection holds it open; -1 otherwise.
int16_t OpenContainerOf(CICHTTP& s, int16_t q) {
    if (!OpenObjectOf(s, q)) return -1;
    MLItem* own = s.CoreObjectItemOf(q);
    if (!own || own->ObjID == -1 || own->ObjID == q) return -1;
    return OpenObjectOf(s, own->ObjID) ? own->ObjID : -1;
}

const char* OpenObjects(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, int16_t q, const std::string& k) {
    bool siblings = Begins(k.c_str(), "SIBLINGS");
    int16_t parent = siblings ? OpenContainerOf(s, q) : q;
    const char* rest = k.c_str() + 8;
    bool count = false;
    long wanted = -1;
    if (*rest == '.') {
        if (Is(rest + 1, "LENGTH")) count = true;
        else wanted = isdigit(static_cast<unsigned char>(rest[1])) ? strtol(rest + 1, nullptr, 10) : 0;
    } else if (*rest == '[') {
        wanted = strtol(rest + 1, nullptr, 10);
        if (wanted < 0) wanted = -2;  // a negative index names no child
    } else {
        const char* a = GetTagArg(s, r, cursor, nullptr);
        count = Is(a, "LENGTH");
    }
    std::vector<int16_t> children = ChildObjects(s, parent);
    if (count) return Printed(s, "%d", int(children.size()));
    if (wanted != -1) return Printed(s, "%d", wanted >= 0 && size_t(wanted) < children.size() ? int(children[size_t(wanted)]) : -1);
    std::string list;
    for (int16_t id : children) {
        std::string one = (list.empty() ? "" : ";") + std::to_string(id);
        if (list.size() + one.size() > kTagResultSize - 1) break;
        list += one;
    }
    return Printed(s, "%s", list.c_str());
}

bool WantsToClose(CICHTTP& s, int16_t q) {
    CICMGConnObject* conn = s.IsConnValid() ? s.Connection() : nullptr;
    bool sessionClosing = !conn || conn->fFlaggedForDisconnect;
    return !OpenObjectOf(s, q) || s.IsCloseRequested(q) || sessionClosing || InetSvcStopping();
}

void ResetCloseTime(CICHTTP& s, int16_t q, int16_t listObject, const char* digits) {
    long n = strtol(digits, nullptr, 10);
    if (n < 0 || !isdigit(static_cast<unsigned char>(*digits))) n = 0;
    if (n > 86400 * 365) n = 86400 * 365;
    if (q == listObject || q == -1) {
        s.closeDelay = int32_t(n);
        return;
    }
    // Another open object: shared as the current object once more and closed at once, kept cached.
    if (q >= 10 && OpenObjectOf(s, q) && s.OpenObject(q, -1, false) == 0) s.CloseObject(int32_t(n));
}

// The object an "ITEM[" selector names by its identifiers; -1 when it names no open object as a
// whole.
int16_t ItemSelector(CICHTTP& s, const char* text) {
    const char* close = strchr(text, ']');
    if (!close) return -1;
    std::string element(text, std::min<size_t>(size_t(close - text), 255));
    ObjIDPathIDs ids;
    const char* end = nullptr;
    if (!ParseObjIDPathElement(element.c_str(), &ids, &end)) return -1;
    int16_t objID = -1;
    int32_t index = -1;
    if (!s.CoreFindByIDs(&objID, &index, ids.kind, 0, ids.siteID, ids.msgID, ids.sysID, ids.threadID, ids.cid, false))
        return -1;
    return index == -1 ? objID : -1;
}

}  // namespace

const char* RunObjectTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    std::string k;
    const char* answer = nullptr;
    if (!FirstKeyword(s, r, cursor, "OBJECT", &k, &answer)) return answer;
    char* out = TagResult(s);
    const int16_t listObject = s.CoreCurrentObjID();
    int16_t q = listObject;
    const char* a = k.c_str();
    if (Begins(k.c_str(), "OBJID[")) {
        char* end = nullptr;
        long n = strtol(k.c_str() + 6, &end, 10);
        if (end == k.c_str() + 6 || n < INT16_MIN || n > INT16_MAX) return nullptr;
        q = int16_t(n);
        a = GetTagArg(s, r, cursor, nullptr);
        k = a ? a : "";
    } else if (Begins(k.c_str(), "ITEM[")) {
        int16_t found = ItemSelector(s, k.c_str() + 5);
        if (found != -1) q = found;
        a = GetTagArg(s, r, cursor, nullptr);
        k = a ? a : "";
    }
    if (!a) return out;
    const char* kw = k.c_str();
    bool open = OpenObjectOf(s, q) != nullptr;
    auto date = [&](uint32_t value) {
        const char* f = GetTagArg(s, r, cursor, nullptr);
        std::string format = f ? f : "";
        return TagDateText(s, open ? value : 0, f ? format.c_str() : nullptr, uint32_t(s.GetSysProfileNumber(7007)));
    };
    if (Is(kw, "LASTDELIVERY")) return date(open ? s.GetObjectLastDelivery(q) : 0);
    if (Is(kw, "LASTUPDATE")) return date(open ? s.GetObjectLastUpdate(q) : 0);
    if (Is(kw, "LASTNEW")) return date(open ? s.GetObjectLastNew(q) : 0);
    if (Is(kw, "UPDATECOUNT")) return Printed(s, "%d", int(open ? s.GetObjectProgress(q) : 0));
    if (Is(kw, "OBJID")) return Printed(s, "%d", int(q));
    if (Is(kw, "PARENTOBJID")) {
        int16_t container = OpenContainerOf(s, q);
        return Printed(s, "%d", int(container != -1 ? container : q));
    }
    if (Begins(kw, "CHILDREN") || Begins(kw, "SIBLINGS")) return OpenObjects(s, r, cursor, q, k);
    if (Is(kw, "INDEX")) {
        MLItem* own = open ? s.CoreObjectItemOf(q) : nullptr;
        return Printed(s, "%d", own ? int(int16_t(MLItem::GetMGPIndex(own))) : -1);
    }
    if (Is(kw, "WANTSTOCLOSE")) return Printed(s, "%d", WantsToClose(s, q) ? 1 : 0);
    if (Begins(kw, "RESETCLOSETIME=") && (trusted & 1) && TagMayChangeState(s)) ResetCloseTime(s, q, listObject, kw + 15);
    return out;
}
