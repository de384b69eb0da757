// The choice of a template: the extensions the request's "Accept" list negotiates, the fallback
// names, the site's folder or a plug-in's, the request's template set before the site's own.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "doc/mimetype.h"
#include "http/header_bag.h"
#include "http/request_timing.h"
#include "mime/partdecoders.h"
#include "template_internal.h"
#include "zp/zp_log.h"

namespace {

using templates::Login;

// How the loop in Load picks the extension: kFixed keeps the one settled before it, kStart asks
// for the first accepted type, kList for the one after, and kSingle has no further type to try, so
// a miss moves on to another name.
enum class Mode { kFixed, kStart, kList, kSingle };

// Characters without the ending null; the buffers are one larger.
constexpr size_t kExtensionMax = 15;

// A null text gives an empty string, and one too long is cut but still terminated.
void Copy(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// The next content type to try from the request's "Accept" list (null at its end).
const char* NextAccepted(CICHTTP& s, Mode mode) {
    // The parsed list and its position live in the session, so Next() goes on where the last try
    // stopped and First() starts again for a new name.
    if (!s.acceptList.IsParsed()) {
        const HTTPHeaderPair* h = s.reqHeaders.Find("accept");
        s.acceptList.Parse(h && h->GetValue() ? h->GetValue() : "");
    }
    return mode == Mode::kStart ? s.acceptList.First() : s.acceptList.Next();
}

// The extension and type of a negotiated content type: its "MIME Types" entry's extension.
void TakeType(CICHTTP& s, const char* type, char* extension) {
    tMIMEInTypeEntry entry;
    // A type without an entry or extension leaves both outputs as the caller cleared them, so the
    // bare name is tried.
    if (type && MIMEInEntryByType(type, &entry) && entry.extension[0]) {
        Copy(extension, kExtensionMax + 1, entry.extension);
        Copy(s.curTemplateType, sizeof s.curTemplateType, type);
    }
}

}  // namespace

namespace templates {

// The last dot decides: "a.min.js" counts as ".js", while a numbered name such as "-110" has no
// dot and gives an empty type.
std::string BuiltInTemplateType(const char* name) {
    const char* dot = name ? strrchr(name, '.') : nullptr;
    if (!dot) return "";
    if (!strcasecmp(dot, ".action") || !strcasecmp(dot, ".formaction") || !strcasecmp(dot, ".xml"))
        return "text/xml; charset=utf-8";
    if (!strcasecmp(dot, ".css")) return "text/css; charset=utf-8";
    if (!strcasecmp(dot, ".js")) return "text/javascript; charset=utf-8";
    if (!strcasecmp(dot, ".txt")) return "text/plain; charset=utf-8";
    if (!strcasecmp(dot, ".wml")) return "text/vnd.wap.wml; charset=utf-8";
    return "";
}

// Tries one key per pass: the extensions for a name, then its fallback names, then the same again
// without the template set. The caller lets the result go with HTTPReleaseTemplate.
LoadedTemplate* Load(CICHTTP& s, const char* name, const TagTableEntry* ownTable, bool allow95, ZPErr* statusOut,
                     Login login) {
    ZPErr dummy = 0;
    ZPErr& out = statusOut ? *statusOut : dummy;
    out = 0;
    // Null with a status of 0, so callers must test the pointer and not the status alone.
    if (s.settings.templatesDisabled) {
        HTTPLog(5, "HTTPLoadTemplate: Templates Disabled");
        return nullptr;
    }
    // The length check also ensures that the name fits into base uncut.
    if (!name || !*name || strlen(name) > kTemplateNameMax) {
        out = kTemplateMissing;
        return nullptr;
    }
    HTTPMarkRequestTimeOnce(s, kMarkTemplateStart);
    s.curTemplateType[0] = 0;
    char extension[kExtensionMax + 1] = {};
    // The name's own extension (after a "send." or "edit." prefix).
    const char* rest = name;
    // Without this skip the ".141" of "Send.141" would pass for an extension.
    if (strncasecmp(rest, "edit.", 5) == 0 || strncasecmp(rest, "send.", 5) == 0) rest += 5;
    const char* own = strrchr(rest, '.');
    Mode mode;
    if (own) {
        char type[129] = {};
        if (GetMIMETypeForFile(own, 0, 0, type, sizeof type - 1) == 0) Copy(s.curTemplateType, sizeof s.curTemplateType, type);
        else Copy(s.curTemplateType, sizeof s.curTemplateType, BuiltInTemplateType(own).c_str());
        mode = Mode::kFixed;
    } else if (s.settings.defaultTemplateExtension[0]) {
        Copy(extension, sizeof extension, s.settings.defaultTemplateExtension);
        mode = Mode::kFixed;
    } else {
        mode = Mode::kStart;
    }
    if (s.enableContentNegotiation) mode = Mode::kFixed;
    bool override = s.templateSet[0] != 0;
    char base[kTemplateNameMax + 1];
    Copy(base, sizeof base, name);
    const std::string givenExtension = own ? own : "";

    // The folder: a plug-in's, else the site's (or its shared set).
    char folder[kTemplateKeyMax + 1];
    // Goes into CheckFolder as the buffer's capacity and comes back as the key's length.
    size_t folderLength = sizeof folder;
    uint32_t folderUID = 0;
    ZPErr status = 0;
    if (s.settings.plugin[0]) {
        std::string key = HTTPPluginTemplateFolderKey(s.settings.plugin).substr(0, kTemplateKeyMax);
        Copy(folder, sizeof folder, key.c_str());
        folderLength = key.size();
    } else {
        // On failure the loop is not entered and this status is what the caller gets.
        status = CheckFolder(s, folder, &folderLength, nullptr, login, &folderUID);
    }
    bool reported = false;
    LoadedTemplate* found = nullptr;
    while (!found && status == 0) {
        if (mode != Mode::kFixed) {
            s.curTemplateType[0] = 0;
            extension[0] = 0;
            const char* type = nullptr;
            // A content type already set wins over the "Accept" list. The template's is copied
            // into the settings, where HTTPSendTemplate looks when a template has no type of its
            // own.
            if (s.settings.contentType[0]) {
                type = s.settings.contentType;
                mode = Mode::kSingle;
            } else if (s.templateContentType[0]) {
                Copy(s.settings.contentType, sizeof s.settings.contentType, s.templateContentType);
                type = s.settings.contentType;
                mode = Mode::kSingle;
            } else if (mode == Mode::kStart || mode == Mode::kList) {
                type = NextAccepted(s, mode);
                // At the end of the list type is null, and the name is tried once without an
                // extension.
                mode = type ? Mode::kList : Mode::kSingle;
            }
            TakeType(s, type, extension);
        } else if (s.templateContentType[0]) {
            Copy(s.settings.contentType, sizeof s.settings.contentType, s.templateContentType);
        }
        std::string key(folder, folderLength);
        // Template -110 of the set "x" in "|/1:12|WWW|.templates|" gives
        // "|/1:12|WWW|.templates|x|-110", plus any extension.
        if (override) key += std::string(s.templateSet) + "|";
        key += base;
        key += extension;
        if (key.size() > kTemplateKeyMax) key.resize(kTemplateKeyMax);
        // DoLoad lower-cases the key in place, so it gets a writable copy; base keeps its case.
        char keyText[kTemplateKeyMax + 1];
        Copy(keyText, sizeof keyText, key.c_str());
        found = DoLoad(s, keyText, base, ownTable, &status, login, folderUID);
        // Just a missing template leads to another try; other errors end the search.
        if (found || status != kTemplateMissing) break;
        if (mode == Mode::kFixed || mode == Mode::kSingle) {
            // With allow95, "Send" goes on to "Send.141", "Edit.141", "141" and "95". Under
            // negotiation a new name starts the accepted types over.
            if (HTTPNextTemplateFallback(base, sizeof base, own ? givenExtension.c_str() : nullptr, allow95)) {
                if (mode == Mode::kSingle) mode = Mode::kStart;
                // Once a fallback name is used the status stays kTemplateMissing, even if a
                // template is then found. HTTPLoadFormTemplate therefore tests the pointer,
                // whereas HTTPSendTemplate takes a nonzero status as failure.
                if (!reported) {
                    out = kTemplateMissing;
                    reported = true;
                }
                HTTPLog(5, "HTTPLoadTemplate: Trying next Legacy/Edit/Read fallback.");
                status = 0;
            } else if (override) {
                HTTPLog(5, "HTTPLoadTemplate: Override \"%s\" not found, falling back to base folder",
                        LogEscapeText(s.templateSet).c_str());
                // The fallbacks have rewritten base, so the search outside the set starts from the
                // full name. With override now false this branch cannot run twice; the next miss
                // without a fallback leaves status set and ends the loop.
                override = false;
                Copy(base, sizeof base, name);
                if (mode == Mode::kSingle) mode = Mode::kStart;
                status = 0;
            }
        } else {
            HTTPLog(5, "HTTPLoadTemplate: Trying next extension.");
            status = 0;
        }
    }
    if (!reported) out = status;
    HTTPMarkRequestTime(s, kMarkTemplateEnd);
    return found;
}

}  // namespace templates

LoadedTemplate* HTTPLoadTemplate(CICHTTP& s, const char* name, const TagTableEntry* ownTable, bool allow95,
                                 ZPErr* status) {
    return templates::Load(s, name, ownTable, allow95, status, Login::kMay);
}

LoadedTemplate* HTTPLoadTemplateByID(CICHTTP& s, int32_t number, const TagTableEntry* ownTable, bool allow95,
                                     ZPErr* status) {
    // The longest number, "-2147483648", needs 12 bytes with its null.
    char name[16];
    snprintf(name, sizeof name, "%d", int(number));
    return HTTPLoadTemplate(s, name, ownTable, allow95, status);
}

// On null the 404 response has already been sent, so the caller must not answer again.
LoadedTemplate* HTTPLoadFormTemplate(CICHTTP& s, const char* name) {
    ZPErr status = 0;
    LoadedTemplate* t = HTTPLoadTemplate(s, name, HTTPTemplateTagTable(HTTPTagTable::kFormMessage), true, &status);
    if (!t) {
        HTTPLog(1, "Error:  Unable to load template \"%s\": %d", LogEscapeText(name ? name : "").c_str(), int(status));
        s.HTTPSendResponse(404, kMsgNoPage, name, status, nullptr, true);
    }
    return t;
}
