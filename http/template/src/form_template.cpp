// The choice of a form template and its run as the response.
#include "http/template/form_template.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/request_timing.h"
#include "http/template/tag_tables.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"
#include "zp/zp_codepage.h"
#include "zp/zp_modlog.h"

namespace {

constexpr uint32_t kRightModify = 0x20, kRightRead = 0x01;

// The type of a form page whose template names none: HTML, in the page's character set.
constexpr const char* kDefaultFormType = "text/html; charset=utf-8";

// Forms that are shown but never sent (reminders, invitations) and the one form never edited.
bool NeverSent(int32_t formID) { return formID == 8000 || formID == 110 || formID == 109; }

}  // namespace

std::string HTTPFormContentType(const std::string& type, uint16_t page, int16_t siteCharset) {
    if (strcasestr(type.c_str(), "charset=") == nullptr) return type;
    const std::string base = type.substr(0, type.find(';'));
    if (siteCharset != 20000) return base;
    const char* name = CPToCharsetName(page == 20000 || page == 0 ? kCPUTF8 : page);
    return name ? base + "; charset=" + name : type;
}

bool HTTPFormTemplateEditMode(bool editMode, bool readOnlySite, const std::string& name) {
    if (readOnlySite || !editMode) return editMode;
    return strncasecmp(name.c_str(), "Send", 4) == 0 || strncasecmp(name.c_str(), "Edit", 4) == 0;
}

std::string HTTPFormTemplateName(int32_t formID, const FormTemplateFacts& f) {
    char name[16];
    if (!NeverSent(formID) && (f.rights & kRightModify) && f.editMode && IsMessageType(f.objectType)) {
        if (formID == kMessageFormID) snprintf(name, sizeof name, "send");
        else snprintf(name, sizeof name, "send.%d", int(formID));
    } else if (formID != 8000 && f.editMode &&
               ((IsDocumentType(f.objectType) && (f.rights & kRightModify)) ||
                (f.objectType == 11 && (f.rights & kRightRead)))) {
        snprintf(name, sizeof name, "edit.%d", int(formID));
    } else {
        snprintf(name, sizeof name, "#%d", int(formID));
    }
    return name;
}

ZPErr HTTPSendFormTemplate(CICHTTP& s, const std::string& name, MLItem* item, bool* editMode) {
    HTTPMarkRequestTime(s, kMarkBodySetupStart);
    std::string file = name.size() > 1 && name[0] == '#' ? name.substr(1) : name;
    if (editMode) *editMode = HTTPFormTemplateEditMode(*editMode, s.siteReadOnly != 0, file);
    ZPErr err = 0;
    LoadedTemplate* t =
        HTTPLoadSiteTemplate(s, file.c_str(), HTTPTemplateTagTable(HTTPTagTable::kFormMessage), true, &err);
    if (!t) {
        HTTPLog(1, "Error:  Unable to load template \"%s\": %d", LogEscapeText(file).c_str(), int(err));
        s.HTTPSendResponse(404, kMsgNoPage, s.fullHTTPPath, err, nullptr, true);
        return 1002;
    }
    ModuleLog(kLogHTTPScript, 2, "HTTPSendFormTemplate: \"%s\"", LogEscapeText(t->name).c_str());
    HTTPMarkRequestTime(s, kMarkBodySetupEnd);
    ZPErr r = 0;
    // An object that is not a container is not a folder: its URL goes without the final "/".
    CURLParser* u = s.pURLParser.get();
    size_t n = strlen(s.curHTTPPath);
    if (!IsContainerType(s.CoreObjectType()) && u && u->TrailingSlash() && !s.settings.noTrailingSlashRedirect &&
        n > 1 && s.curHTTPPath[n - 1] == '/') {
        s.curHTTPPath[n - 1] = 0;
        s.BuildRequestURL();
        s.statusCode = 301;
        r = s.HTTPSendHeaders(HTTPHead(301));
    } else {
        if (!s.statusCode) s.statusCode = 200;
        // A page made for this request: neither kept by caches nor cut by a range.
        s.rangeActive = 0;
        // The page's code page is chosen before its header, which names it.
        if (s.outputCharset == 20000) s.outputCharset = TemplateFormCharset(s, item ? item : TemplateEmptyItem(s));
        const std::string type = s.templateContentType[0]
                                     ? std::string(s.templateContentType)
                                     : HTTPFormContentType(t->contentType.empty() ? std::string(kDefaultFormType) : t->contentType,
                                                         s.outputCharset, s.settings.responseCharset);
        r = s.HTTPSendHeaders(HTTPHead(s.statusCode).Type(type.c_str()).Streamed());
        HTTPMarkRequestTime(s, kMarkBodyStyleDone);
        if (!r && !s.isHeadRequest) {
            TemplateRunInput in;
            in.name = t->name.c_str();
            in.cacheItem = t->item;
            in.runFlags = 1;
            in.item = item;
            in.form = true;
            r = RunTemplate(s, t->data, t->size, in);
        }
    }
    HTTPReleaseTemplate(t);
    HTTPMarkRequestTime(s, kMarkBodyEnd);
    return r;
}

ZPErr HTTPSendFormTemplateByID(CICHTTP& s, int32_t formID, MLItem* item, bool* editMode) {
    FormTemplateFacts f;
    f.rights = s.CoreObjectRights();
    f.editMode = editMode && *editMode;
    f.objectType = s.CoreObjectType();
    // A message without a form of its own shows as the standard message.
    if (formID == 0 && IsMessageType(f.objectType)) formID = kMessageFormID;
    return HTTPSendFormTemplate(s, HTTPFormTemplateName(formID, f), item, editMode);
}
