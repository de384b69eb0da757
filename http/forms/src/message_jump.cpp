// The browser sent on to an item a message operation made or edited: a new message that is
// still to be sent is opened through the mailbox's (or the calendar's) special path, the folder it
// came from kept with it for the page's way back; any other item by its reference under the
// request's path, in its editing form where the user may change it.
#include <cstdio>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "http/get_request.h"
#include "http/tags/object_paths.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"

namespace {

constexpr uint16_t kFlagUnsent = 0x08, kFlagSent = 0x20, kFlagOther = 0x04;
constexpr uint32_t kRightChangeItem = 0x20;

bool IsCalendarFormOf(uint16_t formID) { return formID == 161 || formID == 163 || formID == 11212; }

// The request's remaining path, every segment after the session's login prefix, ending in "/".
std::string RemainingPath(CICHTTP& s, bool withoutLast) {
    CURLParser& u = *s.pURLParser;
    u.SetTrailingSlash(1);
    const int32_t first = u.LoginPath() ? 1 : 0;
    const int32_t last = u.SegmentCount() - (withoutLast ? 2 : 1);
    std::string path = "/";
    if (last >= first)
        if (const char* p = u.Range(first, last)) path = p;
    if (path.empty() || path.back() != '/') path += '/';
    if (path[0] != '/') path.insert(path.begin(), '/');
    return path;
}

}  // namespace

ZPErr JumpAfterSend(CICHTTP& s, const MLItem* item, bool toContainer, bool forceOpenItem) {
    if (!item || !IsItemType(item->ObjType)) return 1015;
    MLItem* own = s.CoreObjectItem();
    const std::string reference = ObjectItemReference(s, item);
    std::string target;
    const bool unsent = (item->flags & kFlagUnsent) && !(item->flags & (kFlagSent | kFlagOther));
    if (reference.rfind("/__OBJID_", 0) == 0) {
        target = reference;
    } else if (forceOpenItem || (IsMessageType(item->ObjType) && s.curOp != opFormNew && unsent)) {
        if (toContainer && own) {
            const bool made = s.curOp == opReply || s.curOp == opForward;
            std::string back = RemainingPath(s, made);
            if (back.size() > 255) back.resize(255);
            uint8_t text[256];
            text[0] = uint8_t(back.size());
            memcpy(text + 1, back.data(), back.size());
            MLItem::SetFieldData(own, 700, 0, text, back.size() + 1);
            HTTPLog(6, "Setting up jump after send, for message %p, target=%s", static_cast<const void*>(item),
                    LogEscapeText(back.c_str()).c_str());
        }
        target = s.MakeLoginPathPrefix(false) + (IsCalendarFormOf(item->FormID) ? "/__Open-Item/Calendar/" : "/__Open-Item/Mailbox/") +
                 reference;
    } else {
        target = RemainingPath(s, false) + reference;
        if (s.CoreObjectRights() & kRightChangeItem) target += "/__FormEdit";
    }
    if (target.size() > 1023) target.resize(1023);
    FormStateOf(s).closeTime = 1200;
    HTTPRedirectToPath(s, target.c_str());
    s.CoreCloseObject(1200);
    FormStateOf(s).closeTime = -1;
    s.curOp = opDone;
    return 0;
}
