// The site's templates from the store behind the server's template interfaces: the named and
// numbered templates of requests, the error pages, and the form templates of the template room.
#include "http/pages/template_loading.h"
#include "template_internal.h"

namespace {

LoadedTemplate* ByName(CICHTTP& s, const char* name, const TagTableEntry* ownTable, ZPErr* err) {
    return HTTPLoadTemplate(s, name, ownTable, false, err);
}

LoadedTemplate* ByID(CICHTTP& s, int32_t id, const TagTableEntry* ownTable, ZPErr* err) {
    return HTTPLoadTemplateByID(s, id, ownTable, false, err);
}

// An error page is read from the cache or over the login the request has: an error never logs in
// to fetch its page.
LoadedTemplate* ErrorPage(CICHTTP& s, const char* name, ZPErr* err) {
    return templates::Load(s, name, HTTPTemplateTagTable(HTTPTagTable::kFormMessage), false, err,
                           templates::Login::kCacheOnly);
}

LoadedTemplate* FormSource(CICHTTP& s, const char* name, const TagTableEntry* ownTable, bool allow95, ZPErr* err) {
    return HTTPLoadTemplate(s, name, ownTable, allow95, err);
}

}  // namespace

void HTTPInstallStoreTemplates() {
    HTTPInstallLoadedTemplates(HTTPTemplateLoaders{ByName, ByID, ErrorPage});
    HTTPSetTemplateSource(FormSource);
}
