// PERMISSIONS, WINDOW, FORM-ENABLED, MESSAGE-BOX, INVITE-LIST and REMINDER.
#include "http/tags/tag_notices.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/tags/tag_user.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_object.h"
#include "zp/zp_endian.h"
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
constexpr int32_t kFormWindowField = 2, kFormSplitField = 19;
constexpr int16_t kShortKind = 7, kLongKind = 14;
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

namespace {

// A window record as the open reply holds it: top, left, bottom and right (16-bit each), then the
// view word whose low byte is the split position in percent plus one (0: none stored).
struct WindowGeometry {
    int top = 0, left = 0, bottom = 0, right = 0, split = 0;
};

bool IsNumber(const FieldValue& v) { return v.type == kShortKind || v.type == kLongKind; }

uint8_t ReadWindowRecord(const uint8_t* record, WindowGeometry* w) {
    w->top = int16_t(ZPLoad16(record));
    w->left = int16_t(ZPLoad16(record + 2));
    w->bottom = int16_t(ZPLoad16(record + 4));
    w->right = int16_t(ZPLoad16(record + 6));
    return uint8_t(ZPLoad16(record + 8) & 0xFF);
}

// An item without a rectangle of its own takes its form's default (8 bytes: top, left, bottom,
// right) and, without a split of its own, its form's default split in pixels as a percentage of
// the height.
void FormWindowDefaults(CICHTTP& s, uint16_t formID, uint8_t splitByte, WindowGeometry* w) {
    FieldValue v{};
    if ((w->left == w->right || w->top == w->bottom) &&
        s.GetResFieldValue(formID, kFormWindowField, 0, &v, 0, 0) > 0 && !IsNumber(v)) {
        uint64_t size = 0;
        const uint8_t* data = GetFieldValueData(&v, &size);
        if (data && size == 8) {
            uint8_t record[10] = {};
            memcpy(record, data, 8);
            ReadWindowRecord(record, w);
        }
    }
    ClearFieldValue(&v);
    if (splitByte) {
        w->split = splitByte - 1;
        return;
    }
    int height = Abs(w->bottom - w->top);
    if (height && s.GetResFieldValue(formID, kFormSplitField, 0, &v, TagPageCodePage(s), 0) > 0 && IsNumber(v))
        w->split = int(GetFieldValueNumber(&v, true)) * 100 / height;
    ClearFieldValue(&v);
}

// The window of the page's object: a container's stored one (split 50 when none is stored), or an
// item's, completed from its form's defaults. False when the object has no information record.
bool ObjectWindow(CICHTTP& s, MLItem* item, WindowGeometry* w) {
    if (item && IsContainerType(item->ObjType)) {
        const tContainerInfo* info = s.CoreContainerInfo();
        if (!info) return false;
        uint8_t splitByte = ReadWindowRecord(reinterpret_cast<const uint8_t*>(info) + 4, w);
        w->split = splitByte ? splitByte - 1 : 50;
        return true;
    }
    const tItemInfo* info = s.GetItemInfo(-1);
    if (!info) return false;
    uint8_t splitByte = ReadWindowRecord(reinterpret_cast<const uint8_t*>(info) + 10, w);
    FormWindowDefaults(s, item ? item->FormID : info->formID, splitByte, w);
    return true;
}

}  // namespace

const char* RunWindowTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    WindowGeometry w;
    bool known = ObjectWindow(s, item, &w);
    const char* a = GetTagArg(s, r, cursor, nullptr);
    if (!known || !a) return Printed(s, "0");
    if (Begins(a, "LEFT")) return Printed(s, "%d", w.left);
    if (Begins(a, "RIGHT")) return Printed(s, "%d", w.right);
    if (Begins(a, "TOP")) return Printed(s, "%d", w.top);
    if (Begins(a, "BOTTOM")) return Printed(s, "%d", w.bottom);
    if (Begins(a, "WIDTH")) return Printed(s, "%d", Abs(w.right - w.left));
    if (Begins(a, "HEIGHT")) return Printed(s, "%d", Abs(w.bottom - w.top));
    if (Is(a, "SPLIT")) return Printed(s, "%d", w.split);
    if (Begins(a, "SPLITPOS")) {
        bool vertical = a[8] && (a[9] == 'V' || a[9] == 'v');
        return Printed(s, "%d", (vertical ? Abs(w.top - w.bottom) : Abs(w.right - w.left)) * w.split / 100);
    }
    char* out = TagResult(s);
    out[0] = 0;
    return out;
}

// A form may be edited unless the site is read-only or the page's object is one the request may
// not change (rights without Write; a request not logged in as a user has the reading rights only).
// Without an open object nothing stops it.
int32_t TagFormEnabled(CICHTTP& s) {
    if (s.siteReadOnly) return 0;
    if (s.CoreCurrentObjID() < 0) return 1;
    uint32_t rights = s.CoreObjectRights();
    if (TagLoginState(s) == 0) rights &= kTagReadOnlyRights;
    return (rights & kTagWriteRight) ? 1 : 0;
}

const char* RunFormEnabledTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* a = GetTagArg(s, r, cursor, nullptr);
    if (Is(a, "CALFIELDS")) return Printed(s, "%d", int(s.calFieldsMode));
    return Printed(s, "%d", TagFormEnabled(s));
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
