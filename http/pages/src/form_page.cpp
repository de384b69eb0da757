// An opened form object's page (a message, document, form, access list or chat): a link object
// redirects to its URL, a site without templates answers contacts as vCard and calendar entries
// as iCalendar, every other object runs its form's template.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/accept_list.h"
#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/item_form_fields.h"
#include "http/pages/container_pages.h"
#include "http/pages/template_loading.h"
#include "http/template/form_template.h"
#include "http/text_helpers.h"
#include "inetcli/field_value.h"
#include "list_internal.h"
#include "page_internal.h"
#include "mime/vcal.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

enum : int32_t { kEvHeader = 21, kEvBodyData = 25, kEvSetUp = 26 };
constexpr size_t kLinkTextMax = 2047;
constexpr size_t kLocationMax = 4095;

bool IsContactOrCalendarForm(int32_t form) { return form == 105 || form == 106 || form == 161 || form == 163; }

// A browser's navigation names HTML in its "Accept" header; a calendar or contact client's GET does
// not (it asks for its data, or for anything).
bool AsksForAPage(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("accept");
    const char* v = h ? h->GetValue() : nullptr;
    if (!v) return false;
    CAccept accept;
    return accept.Parse(v) && accept.Count() > 0 && strcasecmp(accept.Entry(0)->mediaType, "text/html") == 0;
}

// The calendar fields of an item's form come from the container it was opened from, when the
// session holds that container (an item opened by its path alone has none here).
uint8_t ItemCalendarFieldsMode(CICHTTP& s) {
    const MLItem* own = s.CoreObjectItem();
    if (!own || own->ObjID < 0 || own->ObjID == s.CoreCurrentObjID()) return 0;
    const MLItem* container = s.CoreObjectItemOf(own->ObjID);
    return container ? CalendarFieldsMode(container->ObjType, container->SubType) : 0;
}

// The end of the form's request: what it opened is closed (the first with closeDelay).
void Finish(CICHTTP& s) { listing::End(s); }

// The redirect of a link object to its location.
void Redirect(CICHTTP& s, const char* location) {
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302).Location(location).Length(0));
    Finish(s);
}

// The item with the object's form fields laid over it: what the vCard and iCalendar writers read.
MLItem WithFormFields(CICHTTP& s, const MLItem& item) {
    MLItem out;
    MLItem::CopyFrom(&out, &item);
    if (out.FormID == 0) out.FormID = s.GetObjectFormID(-1);
    HTTPLayFormFields(s, &out);
    return out;
}

// Step 5 of event 26: the contact or calendar entry itself, on a site without templates.
ZPErr SendObjectText(CICHTTP& s, int32_t form) {
    if (ZPErr r = s.CoreWaitForObject()) return r;
    const MLItem* own = s.CoreObjectItem();
    if (!own) return 1015;
    char etag[128] = {};
    MakeItemETag(own, etag, sizeof etag);
    if (!s.CheckIfMatch(own)) {
        const bool noneMatch = s.reqHeaders.Find("if-none-match") != nullptr;
        s.statusCode = noneMatch ? 304 : 412;
        s.HTTPSendHeaders(HTTPHead(s.statusCode).ETag(etag).Length(0));
        Finish(s);
        return 0;
    }
    CRecipientList* people = nullptr;
    if (CMessageListData* rows = s.GetObjectAttachmentList(-1))
        for (int32_t i = 0; i < rows->RowCount(); i++)
            if (const MLItem* p = rows->GetItem(i))
                if (!AddCalendarRecipient(&people, p)) {
                    DeleteRecipientList(&people);
                    return 1002;
                }
    const MLItem item = WithFormFields(s, *own);
    ZPHandle h = ZPNewHandle(0);
    bool ok = h != 0;
    const HTTPHeaderPair* host = s.reqHeaders.Find("host");
    std::string domain = host && host->GetValue() ? host->GetValue() : "";
    domain = domain.substr(0, domain.find(':'));
    const bool contact = form == 105 || form == 106;
    if (ok && contact) {
        VCardContext ctx;
        ctx.domain = domain.c_str();
        ok = ContactObjToVCard(h, &item, &item, people, nullptr, form == 105 ? 3 : 4, ctx);
    } else if (ok) {
        VCalItemContext ctx;
        ctx.domain = domain.c_str();
        ZPHandle body = s.GetBodyData(-1);
        ok = CalendarObjToVCalendar(h, &item, &item, people, nullptr, body, body ? uint32_t(s.GetBodyLength(-1)) : 0,
                                    nullptr, ctx);
    }
    DeleteRecipientList(&people);
    if (!ok) {
        ZPDisposeHandle(h);
        return 1002;
    }
    const int64_t size = int64_t(ZPGetHandleSize64(h));
    s.statusCode = 200;
    // The tag goes out where the site's WebDAV behaviours write tags, and otherwise where the
    // request has the WebDAV tag feature (calendar and contact clients compare it with the one
    // their listing gave).
    CHTTPHeaderBag extra;
    if (!(s.webDAVBehaviours & 0x4) && (s.settings.enableWebDAVFeatures & 0x4) && etag[0])
        extra.Set("ETag", (std::string("\"") + etag + "\"").c_str());
    ZPErr r = s.HTTPSendHeaders(HTTPHead(200)
                                    .Type(contact ? "text/vcard; charset=UTF-8" : "text/calendar; charset=UTF-8")
                                    .ETag(etag)
                                    .Extra(&extra)
                                    .Length(size));
    if (!r && !s.isHeadRequest) {
        uint8_t state = 0;
        const void* bytes = ZPLockHandle(h, &state);
        if (bytes) r = s.SndData(bytes, size);
        ZPUnlockHandle(h, state);
    }
    ZPDisposeHandle(h);
    return r;
}

ZPErr SetUp(CICHTTP& s, MLItem* item) {
    FieldList* fields = s.CoreFormFields();
    const uint16_t type = s.CoreObjectType();
    const int32_t form = s.GetObjectFormID(-1);
    HTTPLog(5, "DoSendForm: cicFormsData, ObjType=%d, FormID=%d, pFD=%p, count=%d", int(type), int(form),
            static_cast<void*>(fields), fields ? int(GetFieldCount(fields)) : 0);
    // A link (status 0x200, outside the editing forms): its URL in field 8012, of the form or
    // of the item.
    if (item && (MLItem::GetStatus(item) & 0x200)) {
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        const FieldValue* v = fields ? FindFieldValue(fields, 8012, -1) : nullptr;
        if (!v && fields) v = FindFieldValue(fields, 8012, 0);
        if (v) {
            bytes = GetFieldValueData(v, &length);
        } else {
            uint16_t kind = 0;
            uint32_t n = 0;
            bytes = MLItem::GetFieldValue(item, 8012, &kind, &n);
            length = n;
        }
        // An empty link is no link: the object shows as its form (the request is answered).
        const size_t n = bytes ? strnlen(reinterpret_cast<const char*>(bytes), length) : 0;
        if (n > 0) {
            char location[kLocationMax + 1];
            if (!HTTPLinkLocation(reinterpret_cast<const char*>(bytes), n, s.isSecure != 0, location, sizeof location)) {
                HTTPLog(1, "The link \"%s\" names no location this server redirects to",
                        LogEscapeText(std::string(reinterpret_cast<const char*>(bytes), std::min<size_t>(n, 200))).c_str());
                s.HTTPSendResponse(404, kMsgNotFound, s.curHTTPPath, 1081, nullptr, true);
                Finish(s);
                return 0;
            }
            Redirect(s, location);
            return 0;
        }
    }
    if (fields) {
        HTTPTakePluginFolder(s, fields);
    }
    if (type == 11) {
        if (ZPErr r = s.CoreWaitForObject()) return r;
        if (!s.CoreObjectItem()) return 1015;
    } else if (type == 14 || type == 15) {
        s.closeDelay = 300;
    }
    ZPErr r = 0;
    // A calendar or contact client (the request has the CalDAV or CardDAV feature) reads the
    // resource itself, as a site without templates answers everyone; a browser its page, also
    // when it signed in by its Authorization header.
    const bool resourceClient =
        (s.settings.enableWebDAVFeatures & (form == 105 || form == 106 ? 0x200u : 0x100u)) != 0 && !AsksForAPage(s);
    if (!IsContactOrCalendarForm(form) || (HTTPSiteHasTemplates(s) && !resourceClient)) {
        s.calFieldsMode = ItemCalendarFieldsMode(s);
        HTTPLog(7, "DoSendForm: calendar fields %d (opened from %d)", int(s.calFieldsMode),
                s.CoreObjectItem() ? int(s.CoreObjectItem()->ObjID) : -1);
        MLItem page;
        if (item) MLItem::CopyFrom(&page, item);
        r = HTTPSendFormTemplateByID(s, s.formID ? s.formID : form, &page, nullptr);
    } else if ((r = SendObjectText(s, form)) != 0) {
        return r;
    }
    if (s.curOp == opDone) return r;
    if (form == 109) {
        Finish(s);
        s.CoreLogout(1, -1);
        return r;
    }
    Finish(s);
    return r;
}

// The form operation (a form object opened by the GET or by the memo form): its events.
class FormOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { HTTPAnswerUnservedEvent(s, 0); }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        DoSendForm(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { listing::Abandon(s); }
};

FormOperation gFormOperation;

}  // namespace

bool HTTPLinkLocation(const char* text, size_t length, bool secure, char* out, size_t size) {
    if (!text || !out || size == 0) return false;
    out[0] = 0;
    std::string link(text, std::min(length, kLinkTextMax));
    if (link.size() < length) return false;  // cut, it would name another place
    for (unsigned char c : link)
        if (c < 0x20 || c == 0x7F) return false;  // no header lines of its own
    std::string location;
    if (strncasecmp(link.c_str(), "www.", 4) == 0) location = std::string(secure ? "https://" : "http://") + link;
    else if (strncasecmp(link.c_str(), "http://", 7) == 0 || strncasecmp(link.c_str(), "https://", 8) == 0)
        location = link;
    else if (link.size() >= 1 && link[0] == '/' && (link.size() == 1 || (link[1] != '/' && link[1] != '\\')))
        location = link;  // a path of this site (not "//host", which names another)
    else
        return false;
    if (location.size() > kLocationMax || location.size() + 1 > size) return false;
    if (location.find(' ') != std::string::npos) return false;
    memcpy(out, location.c_str(), location.size() + 1);
    return true;
}

ZPErr DoSendForm(CICHTTP& s, int32_t event, int32_t result, MLItem* item) {
    switch (event) {
        case kEvHeader:
            if (result == 0) return 0;
            HTTPLog(1, "Error opening path \"%s\": %ld", LogEscapeText(s.curHTTPPath).c_str(), long(result));
            s.HTTPSendResponse(404, kMsgOpenFailed, s.curHTTPPath, result, nullptr, true);
            Finish(s);
            return result;
        case kEvBodyData:
            if (s.curStep != 9) return 0;
            {
                MLItem page;
                if (item) MLItem::CopyFrom(&page, item);
                const int32_t form = s.formID ? s.formID : item ? item->FormID : 0;
                HTTPSendFormTemplateByID(s, form, &page, nullptr);
            }
            Finish(s);
            return 0;
        case kEvSetUp: {
            ZPErr r = SetUp(s, item);
            if (r && s.curOp != opDone) {
                s.HTTPSendResponse(500, kMsgRequestFailed, nullptr, r, nullptr, true);
                Finish(s);
            }
            return r;
        }
        default: return 0;
    }
}

void HTTPInstallContainerPages() {
    HTTPRegisterOperation(opSendForm, &gFormOperation, "pages");
}
