// PERMISSIONS, WINDOW, FORM-ENABLED, MESSAGE-BOX, INVITE-LIST and REMINDER.
#include "http/tags/tag_notices.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/tags/tag_user.h"
#include "inetcli/inet_object.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

struct RightName {
    const char* name;
    uint32_t bit;
};
constexpr RightName kRights[] = {
    {"EditACL", 0x1},        {"Moderator", 0x2},   {"Delete", 0x4},        {"Create", 0x8},
    {"Edit", 0x10},          {"Write", 0x20},      {"EditWInfo", 0x40},    {"Approve", 0x80},
    {"DeleteOwn", 0x100},    {"Read", 0x200},      {"Search", 0x400},      {"Send", 0x800},
    {"Open", 0x1000},        {"CrtConf", 0x2000},  {"Download", 0x4000},   {"ViewACL", 0x8000},
    {"ViewHist", 0x10000},   {"Revert", 0x20000},  {"Enable", 0x40000},    {"GetInfo", 0x80000},
    {"OpenByName", 0x100000}, {"ViewDates", 0x200000},
};

int Abs(int v) { return v < 0 ? -v : v; }

constexpr uint8_t kChatInviteType = 15;
constexpr uint16_t kReminderForm = 66;

bool Counts(const MLItem& item, bool reminders) {
    return reminders ? item.FormID == kReminderForm : item.ObjType == kChatInviteType;
}

}  // namespace

const char* RunPermissionsTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    uint32_t rights = s.CoreObjectRights();
    if (s.siteReadOnly || TagLoginState(s) == 0) rights &= kTagReadOnlyRights;
    if (*cursor < 0) return Printed(s, "%u", unsigned(rights));
    const char* a = GetTagArg(s, r, cursor, nullptr);
    if (Is(a, "HEX")) return Printed(s, "%x", unsigned(rights));
    for (const RightName& n : kRights)
        if (Is(a, n.name)) return Printed(s, "%d", (rights & n.bit) ? 1 : 0);
    return Printed(s, "0");
}

const char* RunWindowTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    const char* a = GetTagArg(s, r, cursor, nullptr);
    const tContainerInfo* info = item && IsContainerType(item->ObjType) ? s.GetContainerInfo(-1) : nullptr;
    if (!info || !a) return Printed(s, "0");
    int top = info->window[0], left = info->window[1], bottom = info->window[2], right = info->window[3];
    int split = 50;
    if (Begins(a, "LEFT")) return Printed(s, "%d", left);
    if (Begins(a, "RIGHT")) return Printed(s, "%d", right);
    if (Begins(a, "TOP")) return Printed(s, "%d", top);
    if (Begins(a, "BOTTOM")) return Printed(s, "%d", bottom);
    if (Begins(a, "WIDTH")) return Printed(s, "%d", Abs(right - left));
    if (Begins(a, "HEIGHT")) return Printed(s, "%d", Abs(bottom - top));
    if (Is(a, "SPLIT")) return Printed(s, "%d", split);
    if (Begins(a, "SPLITPOS")) {
        bool vertical = a[8] && (a[9] == 'V' || a[9] == 'v');
        return Printed(s, "%d", (vertical ? Abs(top - bottom) : Abs(right - left)) * split / 100);
    }
    char* out = TagResult(s);
    out[0] = 0;
    return out;
}

const char* RunFormEnabledTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* a = GetTagArg(s, r, cursor, nullptr);
    if (Is(a, "CALFIELDS")) return Printed(s, "%d", 0);
    return Printed(s, "%d", s.siteReadOnly ? 0 : 1);
}

const char* RunMessageBoxTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char* out = TagResult(s);
    out[0] = 0;
    std::string text, title;
    int32_t style = 0, id = 0;
    bool pending = s.GetMessageBox(&text, &title, &style, &id);
    const char* a = *cursor >= 0 ? GetTagArg(s, r, cursor, nullptr) : nullptr;
    if (Is(a, "TEXT") || Is(a, "TITLE")) {
        if (!pending) return out;
        // The server's text, encoded for the page.
        std::string encoded;
        AppendHTMLEncoded(&encoded, FieldTextToPage(Is(a, "TEXT") ? text : title, s.GetServerCharset(),
                                                    TagPageCodePage(s)), false);
        return TagPutText(s, encoded, "X-MG-MESSAGE-BOX");
    }
    if (Is(a, "STYLE")) return pending ? Printed(s, "%d", int(style)) : out;
    if (Is(a, "ID")) return pending ? Printed(s, "%d", int(id)) : out;
    if (Is(a, "RESET")) {
        if (s.IsConnValid()) s.Connection()->ClearServerDialog();
        return out;
    }
    return Printed(s, "%d", pending ? 1 : 0);
}

const char* RunUnsolicitedTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool reminders) {
    const char* tag = reminders ? "X-MG-REMINDER" : "X-MG-CHAT-INVITE";
    char* out = TagResult(s);
    out[0] = 0;
    const char* k = GetTagArg(s, r, cursor, nullptr);
    if (!k) {
        ModuleLog(kLogHTTPScript, 3, "%s:  Missing argument", tag);
        return out;
    }
    bool count = Is(k, reminders ? "COUNT" : "LENGTH");
    if (!count && !Is(k, "ID")) {
        ModuleLog(kLogHTTPScript, 3, "%s:  Invalid/Unknown argument %s", tag, LogEscapeText(k, 64).c_str());
        return out;
    }
    int32_t wanted = 0;
    if (!count) {
        const char* n = GetTagArg(s, r, cursor, nullptr);
        wanted = n ? atoi(n) : 0;
    }
    CICMGConnObject* conn = s.IsConnValid() ? s.Connection() : nullptr;
    int32_t all = conn ? conn->CountUnsolicitedObjects(nullptr) : 0;
    uint32_t seen = 0;
    for (int32_t i = 0; i < all; i++) {
        CInetObject* o = conn->GetUnsolicitedObject(i);
        if (!o || !Counts(o->fOwnItem, reminders)) continue;
        if (!count && int32_t(seen) == wanted) return Printed(s, "%d", int(int16_t(o->fOwnItem.OpenObjID)));
        seen++;
    }
    // An object that is not there is the ObjID -1, printed as such.
    return count ? Printed(s, "%u", unsigned(seen)) : Printed(s, "%d", -1);
}
