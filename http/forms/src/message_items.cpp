// Items edited and made from forms: an existing item receives the posted form as far as the
// user's rights allow (its data cleared first where asked), and a new item of a form is made in
// the current folder under the name, icon and first text its URL gives, then receives the form or
// sends the browser to it.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/body_style.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "http/url_parser.h"
#include "message_parts.h"
#include "mime/content_headers.h"
#include "mime/name_trans.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"

namespace {

constexpr uint32_t kRightChange = 0x20, kRightCreate = 0x08, kRightACLChange = 0x01;
constexpr uint8_t kTypeACL = 11, kTypeConference = 1, kTypeMessage = 4;
constexpr uint16_t kDataToClear = 20;
constexpr uint32_t kCalendarEditable = 0x02;  // of the site's calendar options

const char* NewItemArg(CICHTTP& s, const char* name) { return s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr; }

// The name of a new item: the "Name" argument (RFC 2047 words decoded; an address form's address
// reduced to its display name or local part), else the form's own name; a message has none of
// its own (its subject names it).
std::string NewItemName(CICHTTP& s, uint32_t type, uint32_t formID, bool addressForm) {
    char name[2048] = {};
    if (const char* given = NewItemArg(s, "Name")) {
        snprintf(name, sizeof name, "%s", given);
        RemoveURLArg(s, "Name");
        if (name[0] == '=') {
            // Encoded words come in the page they name; the name is kept in the server's.
            uint16_t codePage = 0;
            RFC2047Decode(name, sizeof name, &codePage);
            const uint16_t target = codePage == 20002 ? 932 : s.CoreServerCodePage();
            if (codePage && codePage != target) {
                char converted[128];
                ConvertStrCharset(name, codePage, converted, sizeof converted, target);
                snprintf(name, sizeof name, "%s", converted);
            }
        }
        if (addressForm && strchr(name, '@')) {
            char address[512] = {}, display[256] = {};
            if (NormalizeAddress(name, address, sizeof address, display, sizeof display) && display[0])
                snprintf(name, sizeof name, "%s", display);
            else
                *strchr(name, '@') = 0;
        }
    } else if (type == kTypeMessage) {
        // A message is named by its subject, which the form gives.
        return "";
    } else {
        const uint16_t cp = s.CoreServerCodePage();
        s.GetResStringN(formID, 0, 25, name, 128, cp, "", 0);
        if (!name[0]) snprintf(name, 128, "New-Form%lX", static_cast<unsigned long>(ZPTickCount()));
    }
    name[127] = 0;
    return name;
}

// The first text of a new item ("InitialText"; none: a blank) in the user's default style, and
// a new message's signature.
void WriteFirstText(CICHTTP& s, uint32_t type) {
    BodyStyleRecord style;
    BodyStyleClear(&style);
    LoadReplySettings(s, &style, s.CoreServerCodePage());
    const char* initial = NewItemArg(s, "InitialText");
    const char* text = initial ? initial : " ";
    if (*text) {
        s.CoreAddBodyText(text, strlen(text), 0);
        ApplyDefaultBodyStyle(s, style);
    }
    if (type == kTypeMessage && s.CoreObjectItem() && style.appendSignature) AppendSignature(s, style);
    BodyStyleRelease(&style);
}

}  // namespace

void FormNewKind(const char* objType, uint32_t formID, bool inContacts, uint32_t* type, uint32_t* form) {
    *type = 0xFFFF;
    if (objType && strcasecmp(objType, "document") == 0) *type = 22;
    else if (objType && strcasecmp(objType, "formdoc") == 0) *type = 17;
    *form = formID;
    if (inContacts) {
        if (*type == 0xFFFF) *type = 17;
        if (!*form) *form = 105;
        return;
    }
    if (*type == 0xFFFF) {
        const bool document = formID == 0 || formID == 96 || (formID >= 11100 && formID <= 11199) || formID == 11752 ||
                              (formID >= 20500 && formID <= 20999);
        *type = document ? 22 : 17;
    }
    if (!*form) *form = 96;
}

uint16_t NewItemIcon(uint32_t formID, bool* addressForm) {
    *addressForm = false;
    switch (formID) {
        case 161: return 23034;
        case 163: return 23035;
        case 61: case 105: case 119: case 123: case 11006: case 11007: *addressForm = true; return 23023;
        case 106: *addressForm = true; return 23013;
        default: return 0;
    }
}

uint8_t NewItemOptions(const char* options) {
    uint8_t bits = 0;
    for (const char* p = options; p && *p;) {
        while (*p == ' ') p++;
        if (strncasecmp(p, "FromConf", 8) == 0) bits |= 1;
        p = strchr(p, ',');
        if (p) p++;
    }
    return bits;
}

ZPErr EditExistingItem(CICHTTP& s, const MLItem* item, int clear) {
    FormCore& core = *FormStateOf(s).core;
    const uint32_t rights = core.ObjectRights();
    const uint16_t type = s.CoreObjectType();
    int readOnly = 0;
    if (IsContainerType(type)) {
        readOnly = (rights & (kRightChange | kRightCreate)) == 0;
        clear = 0;
    } else if (type == kTypeACL) {
        readOnly = (rights & kRightACLChange) == 0;
        if (readOnly) clear = 0;
    } else if (!(rights & kRightChange)) {
        // A calendar entry stays open to changes where the site lets its calendars be edited.
        readOnly = IsCalendarFormID(int32_t(core.CurrentFormID())) && (s.settings.calOpts & kCalendarEditable) ? 0 : 1;
        clear = 0;
    }
    // An item of another code page becomes a UTF-8 one first, so that an item it refuses (one with
    // body text) is left as it was, not cleared.
    if (const ZPErr r = ConvertItemToUTF8(s, item)) return r;
    if (clear) {
        const ZPErr r = core.ClearObjectData(kDataToClear);
        if (r) return r;
    }
    FormStateOf(s).closeTime = -1;
    if (s.pURLArgs && s.pURLArgs->Count()) ProcessURLForm(s, nullptr);
    const int r = ReceiveHTTPMailData(s, 0, readOnly);
    return r == kFormAnswered ? 0 : ZPErr(r);
}

ZPErr CreateNewItem(CICHTTP& s, uint32_t type, uint32_t formID) {
    const MLItem* container = s.CoreObjectItem();
    const bool inConference = s.CoreObjectType() == kTypeConference;
    bool addressForm = false;
    uint16_t icon = NewItemIcon(formID, &addressForm);
    const bool forceOpen = formID == 161 && !(s.CoreObjectRights() & kRightCreate);
    if (!icon && formID != 161 && formID != 163) {
        // The icon the request names, else the one of the form's resources.
        int32_t resIcon = 0;
        if (const char* i = NewItemArg(s, "IconID")) icon = uint16_t(atoi(i));
        else if (FormStateOf(s).core->ResNumber(int32_t(formID), 0, 24, &resIcon)) icon = uint16_t(resIcon);
        RemoveURLArg(s, "IconID");
    }
    const bool calendarEntry = NewItemIsCalendarEntry(s.CoreObjectType(), container ? container->SubType : 0, formID);
    const std::string name = NewItemName(s, type, formID, addressForm);
    const uint8_t options = NewItemOptions(NewItemArg(s, "Options"));
    // A form document or document belongs to the object it is made in.
    const int16_t parent = type == 17 || type == 22 ? s.CoreCurrentObjID() : 0;
    HTTPLog(4, "Creating item, ObjType=%u, name=\"%s\" FormID=%d, IconID=%d, ParentObjID=%d, Options=%u",
            unsigned(type), LogEscapeText(name.c_str()).c_str(), int(formID), int(icon), int(parent), unsigned(options));
    ZPErr r = s.CoreCreateObject(uint8_t(type), name.c_str(), uint16_t(formID), icon, parent, options);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) {
        HTTPLog(3, "Object create failed, reason=%d", int(r));
        return r;
    }
    const MLItem* made = s.CoreObjectItem();
    HTTPLog(5, "Object created, ObjID=%d, SiteID/MsgID=%08X/%08X", int(s.CoreCurrentObjID()),
            made ? unsigned(MLItem::GetMessageIDHigh(made)) : 0u, made ? unsigned(MLItem::GetMessageID(made)) : 0u);
    WriteFirstText(s, type);
    if (calendarEntry) WriteCalendarDefaults(s, formID);
    if (s.pURLArgs && s.pURLArgs->Count()) ProcessURLForm(s, nullptr);
    (void)container;
    if (strcmp(s.methodName, "POST") != 0) return JumpAfterSend(s, s.CoreObjectItem(), inConference, forceOpen);
    const int received = ReceiveHTTPMailData(s, 0, 0);
    return received == kFormAnswered ? 0 : ZPErr(received);
}
