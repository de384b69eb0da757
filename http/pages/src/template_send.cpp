// Numbered templates sent as pages or parts of pages, and the templates of a listing loaded
// before it needs them.
#include <cstdio>
#include <cstring>
#include <string>

#include "http/object_cache.h"
#include "http/template/template_run.h"
#include "template_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

const TagTableEntry* ListTable() { return HTTPTemplateTagTable(HTTPTagTable::kList); }

// The display name of template number as the log and error texts show it.
void NameTemplate(CICHTTP& s, int32_t number) {
    std::string name;
    if (s.settings.plugin[0]) {
        name = std::string("Plugins:") + s.settings.plugin;
    } else {
        if (s.curServerAlias[0]) name += std::string(s.curServerAlias) + ":";
        if (s.curLanguage[0]) name += std::string(s.curLanguage) + ":";
        name += s.settings.templatesFolder[0] ? s.settings.templatesFolder : ".templates";
    }
    name += ":";
    if (s.templateSet[0]) name += std::string(s.templateSet) + ":";
    name += std::to_string(number);
    snprintf(s.curTemplateName, sizeof s.curTemplateName, "%s", name.c_str());
}

// Loads number and lets it go at once: it stays compiled in the cache. False when it is missing.
bool Preload(CICHTTP& s, int32_t number) {
    LoadedTemplate* t = HTTPLoadTemplateByID(s, number, ListTable(), false);
    if (!t) return false;
    HTTPReleaseTemplate(t);
    return true;
}

}  // namespace

void HTTPReleaseRowTemplate(CICHTTP& s) {
    LoadedTemplate* row = const_cast<LoadedTemplate*>(static_cast<const LoadedTemplate*>(s.curRowTemplate));
    HTTPReleaseTemplate(row);
    s.curRowTemplate = nullptr;
}

ZPErr HTTPSendTemplate(CICHTTP& s, int32_t number, MLItem* item, const LoadedTemplate* compiled, bool sendHeaders,
                       bool cacheable) {
    NameTemplate(s, number);
    ModuleLog(kLogHTTPScript, 2, "HTTPSendTemplate: \"%s\"", LogEscapeText(s.curTemplateName).c_str());
    LoadedTemplate* loaded = nullptr;
    ZPErr status = 0;
    if (!compiled) compiled = loaded = HTTPLoadTemplateByID(s, number, ListTable(), false, &status);
    ZPErr r = 0;
    if (!compiled || status) {
        if (!status) status = kTemplateOutOfMemory;
        HTTPLog(1, "Error sending template \"%s\": %d", LogEscapeText(s.curTemplateName).c_str(), int(status));
        s.HTTPSendResponse(404, kMsgNoPage, s.curHTTPPath, status, nullptr, true);
        HTTPReleaseTemplate(loaded);
        s.curTemplateName[0] = 0;
        return status;
    }
    if (sendHeaders && !s.headersSent) {
        if (!s.statusCode) s.statusCode = 200;
        // A page made for this request: a range of it would not be this page.
        s.rangeActive = 0;
        const std::string& own = compiled->contentType;
        const char* type = !own.empty()                 ? own.c_str()
                           : s.settings.contentType[0] ? s.settings.contentType
                                                       : "text/html; charset=utf-8";
        HTTPHead head = HTTPHead(s.statusCode).Type(type).Streamed();
        // A page of a user's own folders changes with them: only a public page is kept a day.
        if (cacheable && !s.isUserLogin) head.Expires(86400);
        r = s.HTTPSendHeaders(head);
        if (r || s.statusCode == 301 || s.statusCode == 302 || s.isHeadRequest) {
            if (s.statusCode == 301 || s.statusCode == 302) s.SndData(nullptr, 0, 1);
            s.curOp = opDone;
            HTTPReleaseTemplate(loaded);
            s.curTemplateName[0] = 0;
            return r;
        }
    }
    if (s.isHeadRequest) {
        HTTPReleaseTemplate(loaded);
        s.curTemplateName[0] = 0;
        return 0;
    }
    if (number > 0) s.resources.SetCurrentForm(number);
    TemplateRunInput in;
    in.name = compiled->name.c_str();
    in.cacheItem = compiled->item;
    in.runFlags = 1;
    in.item = item;
    r = RunTemplate(s, compiled->data, compiled->size, in);
    HTTPReleaseTemplate(loaded);
    s.curTemplateName[0] = 0;
    return r;
}

bool HTTPSiteHasTemplates(CICHTTP& s) {
    if (s.settings.templatesDisabled) return false;
    if (s.settings.plugin[0]) return true;
    char key[kTemplateKeyMax + 1];
    size_t length = sizeof key;
    return HTTPCheckSiteOverrideFolder(s, key, &length) == 0;
}

void HTTPPreloadListTemplates(CICHTTP& s, bool rows) {
    HTTPLog(5, "Preloading templates, first=%d", int(s.curListTemplate));
    HTTPReleaseRowTemplate(s);
    int32_t& first = s.curListTemplate;
    if (first == -3) {
        // The voice-greetings listing has a set of its own only when its header and item row are there.
        const bool own = Preload(s, -3) && Preload(s, -27);
        if (own)
            for (int32_t n : {-26, -28, -4}) Preload(s, n);
        else
            first = -1;
    }
    if (first == -1 && !Preload(s, -1)) return;
    if (first == -1 || first == -3) {
        if (!rows) return;
        const int32_t folderRow = -13, itemRow = first == -3 ? -27 : -17;
        s.curRowTemplate = HTTPLoadTemplateByID(s, folderRow, ListTable(), false);
        if (!s.curRowTemplate || (first == -1 && !Preload(s, itemRow))) {
            // Without its rows the listing ends after its header.
            s.listKind = 2;
            return;
        }
        for (int32_t n : {-10, -11, -12, -14, -15}) Preload(s, n);
        if (first == -1)
            for (int32_t n : {-16, -18, -2}) Preload(s, n);
        return;
    }
    int32_t n = first;
    while (!Preload(s, n)) {
        if (n == -300 || n == -210 || n == -200) n = -205;
        else if (n == -220) n = -210;
        else return;
    }
    first = n;
    if (!rows) return;
    s.curRowTemplate = HTTPLoadTemplateByID(s, n - 1, ListTable(), false);
    Preload(s, n - 2);
    if (n == -300) Preload(s, -303);
}
