// An opened container's page: its own settings (override packages, plug-in folder, default list
// mode and calendar view) taken, then shown as a calendar, as its form's page or as a listing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/http_messages.h"
#include "http/pages/calendar_fill.h"
#include "http/pages/container_pages.h"
#include "http/pages/template_loading.h"
#include "http/template/form_template.h"
#include "inetcli/field_value.h"
#include "list_internal.h"
#include "page_internal.h"
#include "zp/zp_log.h"

namespace {

constexpr int32_t kMsgFormWaitFailed = 750010;
constexpr uint8_t kUserHomePage = 15;

// A text field of the container's form (counted or plain), cut to max bytes without splitting a
// UTF-8 character.
std::string FieldText(const FieldValue* v, size_t max) {
    uint64_t length = 0;
    const uint8_t* bytes = v ? GetFieldValueData(v, &length) : nullptr;
    if (!bytes) return std::string();
    std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length));
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

// Step 2 of the container's page: its override packages, plug-in folder, default list mode and
// calendar view, and the list mode the listing will use.
void TakeContainerSettings(CICHTTP& s, const MLItem* own) {
    FieldList* fields = s.CoreFormFields();
    if (fields) {
        for (int32_t p = FindFieldPosition(fields, 13400, INT32_MIN); p < GetFieldCount(fields); p++) {
            const FieldValue* name = GetFieldAt(fields, p);
            if (!name || name->fieldID != 13400) break;
            const FieldValue* version = FindFieldValue(fields, 13401, name->index);
            const std::string package = FieldText(name, 255);
            if (version && !package.empty())
                HTTPLoadOverrideResourcePackage(s, package.c_str(), uint32_t(GetFieldValueNumber(version, false)));
        }
    }
    if (s.isUserLogin != 1 && s.isUserLogin != 4) {
        HTTPTakePluginFolder(s, fields);
        if (const FieldValue* v = fields ? FindFieldValue(fields, 13601, 0) : nullptr) {
            const uint32_t stored = uint32_t(GetFieldValueNumber(v, false));
            if (s.settings.containerView == 0) s.settings.containerView = int32_t(stored & 0xFFFF);
            s.settings.calView = int32_t(stored >> 16);
        } else if (s.settings.plugin[0] && own && own->SubType == kUserHomePage && s.listKind == 0) {
            s.listKind = 6;
        }
    }
    if (s.listKind == 0) {
        s.listKind = s.settings.containerView;
        s.listCategories[0] = uint16_t(s.settings.containerViewOptions);
        s.listCategories[1] = uint16_t(s.settings.containerViewOptions >> 16);
    }
    const HTTPListModeChoice c = HTTPStoredListMode(s.listKind);
    s.listKind = c.listMode;
    s.listCategories[0] |= c.kinds[0];
    s.listCategories[1] |= c.kinds[1];
}

bool ShowsDeleted(CICHTTP& s) {
    ViewFilter walk;
    s.CoreListWalk(&walk);
    return (walk.ShowFlags & 0x04) != 0;
}

// The page's own copy of the container's item, with the form it is shown with: the object's item
// stays as the core server gave it (the container stays cached for the next request).
MLItem PageItem(CICHTTP& s, int32_t formID) {
    MLItem page;
    if (const MLItem* own = s.CoreObjectItem()) page = *own;
    page.FormID = uint16_t(formID);
    return page;
}

// Step 6: the calendar page; 0 with the container to be listed when no calendar template exists.
ZPErr SendCalendar(CICHTTP& s) {
    const TagTableEntry* table = HTTPTemplateTagTable(HTTPTagTable::kFormMessage);
    const int32_t tries[3] = {-s.formID, s.formID, 159};
    LoadedTemplate* t = nullptr;
    int32_t number = 0;
    for (int32_t n : tries) {
        ZPErr status = 0;
        if ((t = HTTPLoadTemplateByID(s, n, table, false, &status)) != nullptr) {
            number = n;
            break;
        }
    }
    if (!t) {
        HTTPLog(5, "No calendar template for form %d: the container is listed", int(s.formID));
        s.formID = 0;
        return 0;
    }
    HTTPLog(6, "Rendering container as calendar");
    MLItem page = PageItem(s, std::abs(number));
    if (ShowsDeleted(s)) s.CoreGetDeletedItems();
    if (s.settings.calOpts & kCalOptNotSet) s.settings.calOpts = number < 0 ? 0x0E : 0x21;
    // The fill reads the view from the container's item: the page's form is the view shown.
    MLItem* own = s.CoreObjectItem();
    const uint16_t stored = own ? own->FormID : 0;
    if (own) own->FormID = page.FormID;
    ZPErr r = RunCalendarFormsFill(s);
    if (own) own->FormID = stored;
    if (r) {
        HTTPReleaseTemplate(t);
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, r, nullptr, true);
        listing::End(s);
        return r;
    }
    HTTPSendTemplate(s, number, &page, t, !s.headersSent, false);
    HTTPReleaseTemplate(t);
    listing::End(s);
    return 0;
}

// Step 7: the page of the container's form ("Edit.N").
ZPErr SendContainerForm(CICHTTP& s) {
    char name[256];
    snprintf(name, sizeof name, "Edit.%d", int(s.formID));
    LoadedTemplate* t = HTTPLoadFormTemplate(s, name);
    if (!t) {
        listing::End(s);  // answered 404
        return 0;
    }
    HTTPReleaseTemplate(t);
    if (ShowsDeleted(s)) s.CoreGetDeletedItems();
    if (ZPErr r = s.CoreWaitForObject()) {
        s.HTTPSendResponse(500, kMsgFormWaitFailed, nullptr, r, nullptr, true);
        listing::End(s);
        return r;
    }
    HTTPLog(6, "Rendering container as form");
    MLItem page = PageItem(s, s.formID);
    // The form page runs the template just found (it stays compiled in the cache).
    ZPErr r = HTTPSendFormTemplate(s, name, &page, nullptr);
    listing::End(s);
    return r;
}

}  // namespace

void HTTPTakePluginFolder(CICHTTP& s, FieldList* fields) {
    if (s.settings.plugin[0] || s.isUserLogin == 1 || s.isUserLogin == 4 || !fields) return;
    const std::string folder = FieldText(FindFieldValue(fields, 13600, 0), sizeof s.settings.plugin - 1);
    if (folder.empty()) return;
    snprintf(s.settings.plugin, sizeof s.settings.plugin, "%s", folder.c_str());
    if (HTTPRequestRules* rules = HTTPGetRequestRules()) rules->ApplyHeaderMatchRules(s, true);
}

HTTPListModeChoice HTTPStoredListMode(int32_t stored) {
    HTTPListModeChoice c;
    auto typed = [&](int32_t mode, uint16_t first, uint16_t second = 0) {
        c.listMode = mode;
        c.kinds[0] = first;
        c.kinds[1] = second;
    };
    switch (stored) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 17: case 18: c.listMode = stored; break;
        case 7: typed(17, 0x000C); break;
        case 8: typed(18, 0x00F0); break;
        case 9: typed(17, 0x0004); break;
        case 10: typed(17, 0x0008); break;
        case 11: typed(18, 0x0010); break;
        case 12: typed(18, 0x0020); break;
        case 13: typed(18, 0x0040); break;
        case 14: typed(18, 0x0080); break;
        case 15: typed(17, 0x0100); break;
        case 16: typed(17, 0x0200); break;
        case 19: typed(17, 0x4000); break;
        case 20: typed(17, 0, 0x01); break;
        case 21: typed(17, 0x8000); break;
        case 22: typed(17, 0, 0x04); break;
        case 23: typed(17, 0, 0x02); break;
        default: c.listMode = 1; break;
    }
    return c;
}

HTTPListModeChoice HTTPNegativeFormView(int32_t formID) {
    HTTPListModeChoice c;
    c.listMode = 0;
    switch (formID) {
        case -210: c.listMode = 18, c.kinds[0] = 0x00F0; break;
        case -205: c.listMode = 6; break;
        case -200: c.listMode = 17, c.kinds[0] = 0x000C; break;
        case -1: break;
        default: c.listTemplate = formID; break;
    }
    return c;
}

HTTPContainerPage HTTPChooseContainerPage(int32_t formIDOverride) {
    if (IsCalendarViewFormID(formIDOverride)) return HTTPContainerPage::kCalendar;
    return formIDOverride > 0 ? HTTPContainerPage::kForm : HTTPContainerPage::kListing;
}

ZPErr DoSendContainer(CICHTTP& s) {
    const ZPErr waited = s.CoreObjectSetUp() ? 0 : s.CoreWaitForObject();
    MLItem* own = s.CoreObjectItem();
    if (!waited) TakeContainerSettings(s, own);
    if (s.formID == 0 && s.CoreCalendarOpen(false)) {
        const FieldList* fields = s.CoreFormFields();
        const FieldValue* view = fields ? FindFieldValue(fields, 13187, 0) : nullptr;
        // Without a view of the request, of the site or of the container's field, the view form
        // the calendar's own item carries.
        const int32_t ownView = own && IsCalendarViewFormID(own->FormID) ? own->FormID : 159;
        s.formID = s.settings.calView ? s.settings.calView : view ? GetFieldValueNumber(view, false) : ownView;
    }
    if (waited) return waited;
    if (!own) return 1015;
    s.calFieldsMode = CalendarFieldsMode(own->ObjType, own->SubType);
    switch (HTTPChooseContainerPage(s.formID)) {
        case HTTPContainerPage::kCalendar: return SendCalendar(s);
        case HTTPContainerPage::kForm: return SendContainerForm(s);
        case HTTPContainerPage::kListing: break;
    }
    s.curListTemplate = 0;
    if (s.formID < 0) {
        const HTTPListModeChoice c = HTTPNegativeFormView(s.formID);
        if (c.listMode) {
            s.listKind = c.listMode;
            s.listCategories[0] |= c.kinds[0];
            s.listCategories[1] |= c.kinds[1];
        }
        s.curListTemplate = c.listTemplate;
        s.formID = 0;
    }
    return 0;
}
