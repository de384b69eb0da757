// A pane's list filters put into the view its listing is walked through: the column and author
// filters as the view's item filter, the group filters as its group filter.
#include "http/pages/list_filters.h"

#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/list_view.h"
#include "zp/zp_log.h"

namespace {

const char* TextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

bool HTTPInstallPaneFilters(CICHTTP& s, const HTTPPaneState& pane, ViewFilter* view) {
    if (!view) return false;
    bool ok = true;
    // An empty text is no filter: nothing is installed for it (a filter made of nothing would
    // answer no for every item).
    const char* expression = TextOrNull(pane.columnFilter);
    const char* ids = TextOrNull(pane.authorFilter);
    if (expression || ids) {
        std::unique_ptr<MLItemFilter> f;
        if (!BuildItemFilter(s, &f, expression, ids)) {
            HTTPLog(2, "List filter refused: column \"%s\", authors \"%s\"", LogEscapeText(expression ? expression : "").c_str(),
                    LogEscapeText(ids ? ids : "").c_str());
            ok = false;
        } else if (f) {
            void* data = f.release();
            view->SetCustomFilter(ItemFilterCallback, &data);
        }
    }
    expression = TextOrNull(pane.columnGroupFilter);
    ids = TextOrNull(pane.authorGroupFilter);
    if (expression || ids) {
        std::unique_ptr<MLItemGroupFilter> g;
        if (!BuildGroupFilter(s, &g, expression, ids)) {
            HTTPLog(2, "List group filter refused: column \"%s\", authors \"%s\"",
                    LogEscapeText(expression ? expression : "").c_str(), LogEscapeText(ids ? ids : "").c_str());
            ok = false;
        } else {
            void* data = g.release();
            view->SetGroupFilter(GroupFilterCallback, &data);
        }
    }
    return ok;
}
