// The room's hooks into the server: the index operations and navigation of a GET, the site's
// templates from the store, the listing pages of folders, the pages of containers and forms,
// searches, the paths answered without a stored page (icons, pictures, sounds, generated images,
// the login challenge), and the open of every request's path through its special elements.
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/list_view.h"
#include "http/pages/container_pages.h"
#include "http/pages/index_operations.h"
#include "http/pages/list_filters.h"
#include "http/pages/list_pages.h"
#include "http/pages/rad_form.h"
#include "http/pages/picture_saveback.h"
#include "http/pages/resource_pages.h"
#include "http/pages/special_paths.h"
#include "http/pages/table_listing.h"
#include "http/pages/template_loading.h"
#include "http/pages/web_search.h"
#include "http/template/ssi_include.h"

namespace {

HTTPURLCommandResult IndexOperationHook(CICHTTP& s, uint32_t code, const char* value) {
    HTTPURLCommandResult result;
    DoIndexOperation(s, code, value, HTTPSessionItemStore(), &result);
    return result;
}

HTTPURLCommandResult NavigateHook(CICHTTP& s, int32_t option) {
    HTTPURLCommandResult result;
    OpenNeighbourItem(s, option, HTTPSessionItemStore(), &result);
    return result;
}

ZPHandle ConvertHook(CICHTTP& s, int32_t sourceKind, int32_t destKind, ZPHandle& source, char* type, size_t size) {
    return s.DoImageConvert(sourceKind, destKind, source, type, size);
}

void PictureHook(CICHTTP& s, int32_t result, MLItem* item) { s.DoSendPicture(21, result, item); }

void RuleRunHook(CICHTTP& s) { HTTPRunFolderRules(s, HTTPSessionItemStore()); }

ZPErr ParsedDocumentHook(CICHTTP& s, const std::string& text, MLItem* item) {
    return SSIRunParsedDocument(s, text, item);
}

}  // namespace

void HTTPInstallPagesRoom() {
    HTTPURLCommandHooks hooks;
    hooks.indexOperation = IndexOperationHook;
    hooks.navigate = NavigateHook;
    HTTPSetURLCommandHooks(hooks);
    HTTPSetPaneFilterInstaller(HTTPInstallPaneFilters);
    HTTPInstallStoreTemplates();
    HTTPInstallListingPages();
    HTTPInstallResourcePages();
    HTTPInstallSpecialPaths();
    HTTPInstallContainerPages();
    HTTPInstallWebSearch();
    HTTPInstallTableListing();
    HTTPInstallRADForms();
    HTTPSetImageConverter(ConvertHook);
    HTTPSetPictureSender(PictureHook);
    HTTPSetRuleRunPage(RuleRunHook);
    HTTPInstallPictureSaveBack();
    HTTPSetParsedDocumentRunner(ParsedDocumentHook);
}
