// The site's templates: found in the template folders of the core server's store, compiled once
// and kept in the HTTP object cache, and sent as pages.
//
// A template is named by a text of at most 255 characters: numbered templates by their signed
// number ("-1", "141"), others by a name that may carry an extension ("compose.html"). Its key is
// the path of its folder and its name, lower-cased: the site's template folder
// "|/1:12|WWW|<site>|<language>|<folder>|" (or the shared template set the header-match rules name
// for that folder), a plug-in's "|/1:17|<plug-in>|", then the request's template set ("templates=")
// and the name with the extension it was found with. The same key names the compiled template's
// cache item, which a change notice of the template's object flushes. A missing template, and a
// missing template folder, is remembered as a stub, so that a second request asks the core
// server nothing.
//
// A load tries, for one name, each extension the request's "Accept" list gives (when content
// negotiation is on), then the name bare; then the name's fallbacks (HTTPNextTemplateFallback);
// with a template set in force the whole chain in the set's folder first, then in the site's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_session.h"
#include "http/template/tag_tables.h"
#include "http/template/template_loader.h"

struct MLItem;

// Status codes of the loads besides those the core server gives.
enum : ZPErr {
    kTemplateMissing = 1081,      // no such template or folder (also a cached placeholder)
    kTemplateOutOfMemory = 1002,  // memory, a lock that failed, or a load that gave nothing
    kTemplateServerClosed = 1015, // the template's object stopped delivering data
    kTemplateCompileFailed = 1048,
    kTemplateOversize = 1017,     // the template is larger than the loader takes
};

constexpr size_t kTemplateNameMax = 255;
constexpr size_t kTemplateKeyMax = 1024;

// The next name of a template's fallback chain in place of name (capacity bytes; the extension,
// when given, appended): "Send" gives "Send.141", "Send.N" gives "Edit.N", "Edit.N" gives "N",
// any other name but "95" gives "95" when allow95 is set. Names compare without regard to case.
// False when the chain has ended (name unchanged).
bool HTTPNextTemplateFallback(char* name, size_t capacity, const char* extension, bool allow95);

// The folder keys: the site's template folder of folder (the session's template folder name when
// null), the shared folder that stands in for it (empty when there is none: "Images" and
// "ClientDownloads" have theirs in the web folder, any other folder the common template set the
// header-match rules give it), and a plug-in's template folder.
std::string HTTPSiteTemplateFolderKey(const CICHTTP& session, const char* folder);
std::string HTTPSubstituteFolderKey(const CICHTTP& session, const char* folder);
std::string HTTPPluginTemplateFolderKey(const char* plugin);

// The key of folder that holds the session's templates into key (at most capacity - 1
// characters; *length in: its capacity, out: the key's length): 0 when it exists, 1081 when it
// does not, another status of the core server on error. A found folder and a missing one are
// remembered as stubs; a missing one is asked again once before the answer.
ZPErr HTTPCheckSiteOverrideFolder(CICHTTP& session, char* key, size_t* length, const char* folder = nullptr);

// One try: the compiled template of key (a template of base name baseName, compiled with
// ownTable when it is compiled now), locked for the caller; null with *status 1081 for a template
// that does not exist (the core server is asked once per key), another status on failure. A
// compile that fails or runs out of memory keeps nothing in the cache.
LoadedTemplate* HTTPDoLoadTemplate(CICHTTP& session, char* key, const char* baseName, const TagTableEntry* ownTable,
                                   ZPErr* status);

// The compiled template name of the session's site, by its fallbacks and negotiated extensions;
// null when there is none (*status, when given: 0 when templates are off, 1081 when the first
// name was not found, else the failure). Release it with HTTPReleaseTemplate.
LoadedTemplate* HTTPLoadTemplate(CICHTTP& session, const char* name, const TagTableEntry* ownTable, bool allow95,
                                 ZPErr* status = nullptr);
LoadedTemplate* HTTPLoadTemplateByID(CICHTTP& session, int32_t number, const TagTableEntry* ownTable, bool allow95,
                                     ZPErr* status = nullptr);
// A form's template ("95" allowed); without one the 404 answer (751905) has gone out and the
// request has ended.
LoadedTemplate* HTTPLoadFormTemplate(CICHTTP& session, const char* name);

// Sends template number (loaded when compiled is null) for item: with the response head first
// when sendHeaders is set. A missing template answers 404 (751905) and ends the request. The status
// of the run.
ZPErr HTTPSendTemplate(CICHTTP& session, int32_t number, MLItem* item, const LoadedTemplate* compiled,
                       bool sendHeaders, bool cacheable);

// The templates of the listing whose first template is session.curListTemplate, loaded (and
// kept compiled) before the listing needs them; with rows, also the row template, which stays in
// session.curRowTemplate, and the section templates. A listing of list mode 1 without its row
// templates ends after its header (listKind 2). Falls back from a missing header as the list
// modes do (-300, -210 and -200 to -205, -220 to -210).
void HTTPPreloadListTemplates(CICHTTP& session, bool rows);
// Lets go of the listing's row template (session.curRowTemplate), when one is held.
void HTTPReleaseRowTemplate(CICHTTP& session);

// Whether the session's site has templates at all: not turned off, and a plug-in named or the
// site's template folder (or its shared set) there. The built-in listing serves a site without.
bool HTTPSiteHasTemplates(CICHTTP& session);

// The most bytes of one template's text that a load reads; a larger template is refused.
void HTTPSetTemplateTextLimit(uint64_t bytes);

// Activates the override resource package name of that version for the session: from the
// object cache, else read from the core server (one package at a time for all connections) and
// kept in the cache. 7001 without a name or version; 0 for "Rules Log", which is never loaded;
// the connection's status (7101, 7103, 1027) as it is.
ZPErr HTTPLoadOverrideResourcePackage(CICHTTP& session, const char* name, uint32_t version);

// The site's templates from the store as the server's templates and error templates, and as the
// template room's source of form templates. Called once at start-up.
void HTTPInstallStoreTemplates();
