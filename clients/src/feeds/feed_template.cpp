// The feed block list and the item template.
#include "clients/feed_template.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "clients/feed_document.h"
#include "clients/feed_render.h"
#include "http/http_session.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "mime/mail_rules.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

// ---- the block list ------------------------------------------------------------------------------

namespace {

// The lists are read by the feed fetches' connection checks on worker threads while the
// configuration task may load them again: every use holds the lock (none of them yields).
std::mutex gListsLock;
// Both stay null until the first pattern of their kind is added, and a null list matches nothing.
// gListsLock guards them.
std::unique_ptr<CPatternList> gBlocked, gExcepted;
// The line being gathered outlives one call of HandleFilterData, so a line cut by the end of a
// block is continued by the next block.
char gLine[1024];
size_t gLineLength = 0;

// Markers are read in a fixed order: plus signs, then "#", then a case-sensitive regexp prefix. So
// "+regexp:abc" adds the expression "abc" to the exceptions, and "+# note" is still a comment
// line.
void HandleBlockLine(const char* line) {
    const char* p = line;
    bool exception = false;
    while (*p == '+') p++, exception = true;
    if (*p == '#') return;
    bool regex = false;
    if (std::strncmp(p, "regexp:", 7) == 0) p += 7, regex = true;
    else if (std::strncmp(p, "regex:", 6) == 0) p += 6, regex = true;
    std::string pattern = p;
    if (strncasecmp(pattern.c_str(), "feed://", 7) == 0) pattern.replace(0, 4, "http");
    // The lock is taken here, once per line, and is not recursive, so a caller must not already
    // hold it.
    std::lock_guard<std::mutex> hold(gListsLock);
    std::unique_ptr<CPatternList>& list = exception ? gExcepted : gBlocked;
    if (!list) list.reset(new (std::nothrow) CPatternList());
    if (!list) {
        ModuleLog(kLogInetCfg, 0, "RSSFeedBlock::HandleFilterData: out of memory adding pattern: '%s'",
                  LogEscapeText(line).c_str());
        return;
    }
    // A pattern that the list refuses is logged and skipped; the lines after it still load.
    const bool added = regex ? list->AddRegExp(pattern.c_str()) : list->AddWildcard(pattern.c_str());
    if (!added)
        ModuleLog(kLogInetCfg, 0, "RSSFeedBlock::HandleFilterData: unable to add pattern: '%s'",
                  LogEscapeText(line).c_str());
}

// An empty line is ignored, which also makes CR LF count as one line end. The terminator fits
// because gathering stops at 1023 bytes.
void EndBlockLine() {
    if (gLineLength > 0) {
        gLine[gLineLength] = 0;
        HandleBlockLine(gLine);
    }
    gLineLength = 0;
}

// The address is also tried without its scheme, so a pattern that names only host and path matches
// both http and https. The caller must hold gListsLock, since the list is used directly.
bool ListMatches(const CPatternList* list, const char* url) {
    if (!list) return false;
    if (list->Match(url)) return true;
    if (strncasecmp(url, "http://", 7) == 0 && list->Match(url + 7)) return true;
    if (strncasecmp(url, "https://", 8) == 0 && list->Match(url + 8)) return true;
    return false;
}

}  // namespace

// Takes the list in blocks of any size and adds to what is already loaded; ReleaseFeedBlockLists
// is what empties the lists. A null data pointer with eof set just finishes the last line.
void RSSFeedBlock::HandleFilterData(const char* data, size_t length, bool eof) {
    ModuleLog(kLogInetCfg, 5, "RSSFeedBlock::HandleFilterData: EOF = %d", eof ? 1 : 0);
    for (size_t i = 0; data && i < length; i++) {
        const char c = data[i];
        if (c == '\r' || c == '\n' || c == 0) {
            EndBlockLine();
            continue;
        }
        // Bytes past the 1023rd are dropped, so an overlong line is handled as its first 1023
        // bytes.
        if (gLineLength < sizeof gLine - 1) gLine[gLineLength++] = c;
    }
    // The last line may have no line end, so the end of the data has to close it.
    if (eof) EndBlockLine();
}

void ReleaseFeedBlockLists() {
    std::lock_guard<std::mutex> hold(gListsLock);
    gBlocked.reset();
    gExcepted.reset();
    // A half-gathered line goes too, or it would be joined to the first line of the next load.
    gLineLength = 0;
}

namespace {

bool FeedListMatches(const CPatternList* list, const char* url) {
    // An address without a scheme is an http one.
    if (ListMatches(list, url)) return true;
    return !std::strstr(url, "://") && ListMatches(list, (std::string("http://") + url).c_str());
}

}  // namespace

// Exceptions are asked first and win over any blocking pattern. A null address is not blocked.
bool IsFeedBlocked(const char* url) {
    if (!url) return false;
    std::lock_guard<std::mutex> hold(gListsLock);
    if (FeedListMatches(gExcepted.get(), url)) return false;
    return FeedListMatches(gBlocked.get(), url);
}

// Here the exceptions list decides whether the address is named at all, and a blocking pattern
// then wins, the reverse of IsFeedBlocked. An address in both lists gives kBlocked, one only in
// the exceptions kAllowed, and one only in the blocked list kNotNamed.
LocalTarget LocalTargetRule(const char* url, const char* addressURL) {
    if (!url) return LocalTarget::kNotNamed;
    std::lock_guard<std::mutex> hold(gListsLock);
    if (!FeedListMatches(gExcepted.get(), url)) return LocalTarget::kNotNamed;
    // addressURL is optional and is compared with the blocked list alone; it cannot make an
    // address count as named.
    if (FeedListMatches(gBlocked.get(), url) || (addressURL && FeedListMatches(gBlocked.get(), addressURL)))
        return LocalTarget::kBlocked;
    return LocalTarget::kAllowed;
}

// ---- the item template ---------------------------------------------------------------------------

const char* const kBuiltInFeedTemplate =
    "<!doctype HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r"
    "<html><head></head>\r"
    "<style type=\"text/css\">\r"
    "<!--\r"
    "body { font-size: small; line-height: 1.4em; }\r"
    "#date { font-size: x-small; line-height: 1.4em; }\r"
    "#link { line-height: 1.8em; }\r"
    "#title { font-size: large; line-height: 1.4em; }\r"
    "#description {}\r"
    "#enclosure {}\r"
    "-->\r"
    "</style><body>\r"
    "<div id=\"title\"><a href=\"<!--#echo var=\"RSSLink\"-->\"><!--#echo var=\"RSSTitle\"--></a></div>\r"
    "<div id=\"date\"><!--#echo var=\"RSSDate\"--></div>\r"
    "<div id=\"description\"><!--#echo var=\"RSSDescription\" encoding=\"none\"--></div>\r"
    "<!--#if expr=\"$RSSEnclosure\"--><div id=\"enclosure\"><a href=\"<!--#echo var=\"RSSLink\"-->\">"
    "<!--#echo var=\"RSSEnclosure\" encoding=\"none\"--></a></div>\r"
    "<!--#else--><div id=\"link\"><a href=\"<!--#echo var=\"RSSLink\"-->\"><!--#echo var=\"RSSLink\"--></a></div>"
    "<!--#endif-->\r"
    "</body></html>";

namespace {

// Empty means that the next compilation fills in the built-in template.
std::string gTemplateText;
std::string gCompiled;  // empty: not compiled

// The first error text the compiler placed, empty when there is none.
std::string FirstCompileError(const std::string& compiled) {
    TemplateReader reader(reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size());
    // An unreadable result is reported as an error text as well, so the caller has one test for
    // both cases.
    if (!reader.Valid()) return TemplateReadStatusText(reader.status());
    for (size_t at = 4;;) {
        TemplateRecord r;
        const TemplateReadStatus st = reader.Read(at, &r);
        if (st == TemplateReadStatus::kEnd) return {};
        if (st != TemplateReadStatus::kRecord) return TemplateReadStatusText(st);
        // An error record without text still needs a non-empty answer, because empty means no
        // error.
        if (r.kind == kRecordErrorText) return std::string(r.text.empty() ? "error" : r.text);
        at = r.next;
    }
}

// True does not mean an error-free template: errors may be placed in the output as records, which
// FirstCompileError looks for.
bool Compile(const std::string& text, std::string* out, int32_t* status) {
    TemplateCompiler compiler;
    *status = 0;
    return compiler.CompileText(text, "", nullptr, status, out);
}

// Compiles once and keeps the result until the template is loaded anew or freed. On failure
// gCompiled stays empty, so the next call tries again.
bool EnsureCompiled() {
    if (!gCompiled.empty()) return true;
    if (gTemplateText.empty()) gTemplateText = kBuiltInFeedTemplate;
    int32_t status = 0;
    std::string compiled;
    if (!Compile(gTemplateText, &compiled, &status)) return false;
    const std::string error = FirstCompileError(compiled);
    // The comparison is by content. Errors in the built-in template are not acted on, as there is
    // nothing further to fall back to.
    if (!error.empty() && gTemplateText != kBuiltInFeedTemplate) {
        ModuleLog(kLogRSSCln, 0, "RSS Feed Template does not compile (%s); the built-in template serves instead",
                  LogEscapeText(error).c_str());
        gTemplateText = kBuiltInFeedTemplate;
        compiled.clear();
        if (!Compile(gTemplateText, &compiled, &status)) return false;
    }
    gCompiled = std::move(compiled);
    return true;
}

}  // namespace

void LoadFeedTemplate(const char* text, size_t length) {
    // This must be cleared before rendering, since EnsureCompiled returns at once while an older
    // result is present.
    gCompiled.clear();
    gTemplateText.clear();
    if (text && length) {
        try {
            // The text ends at its first zero byte or at length, whichever comes first, so it
            // needs no terminator.
            gTemplateText.assign(text, strnlen(text, length));
        } catch (const std::bad_alloc&) {
            gTemplateText.clear();
        }
    }
    // Rendering no item only compiles, so a bad template is logged at load time and not at the
    // first item.
    RenderFeedItem(nullptr);
}

void FreeFeedTemplate() {
    gCompiled.clear();
    gCompiled.shrink_to_fit();
    gTemplateText.clear();
}

// The reference is to the live text: a later load, free or fallback to the built-in template
// changes what it shows.
const std::string& FeedTemplateText() { return gTemplateText; }

// No value means failure, while a null item gives an empty string once the template is compiled.
std::optional<std::string> RenderFeedItem(const FeedItem* item) {
    try {
        if (!EnsureCompiled()) return std::nullopt;
        if (!item) return std::string();
        std::unique_ptr<CICHTTP> session(new (std::nothrow) CICHTTP());
        if (!session) return std::nullopt;
        // A link the reader could not follow safely is left out.
        std::string link = item->link.value_or("");
        // Only the link is emptied; the item is still rendered. An empty link passes the test as a
        // relative address.
        if (!FeedURLAllowed(link)) link.clear();
        std::string description = item->description.value_or("");
        if (description.empty()) description = item->summary.value_or("");
        CHTTPVarTable& vars = session->templateVars;
        const std::string date = item->FormattedDate();
        // The built-in template echoes the description and the enclosure with encoding "none", so
        // their markup has to be sanitized before it goes into the variables.
        const std::string body = SanitizeFeedHTML(description);
        const std::string enclosure = SanitizeFeedHTML(item->enclosure.value_or(""));
        if (!vars.SetVar("RSSTitle", item->title.value_or("").c_str()) || !vars.SetVar("RSSDate", date.c_str()) ||
            !vars.SetVar("RSSLink", link.c_str()) || !vars.SetVar("RSSDescription", body.c_str()) ||
            !vars.SetVar("RSSEnclosure", enclosure.c_str()))
            return std::nullopt;
        // While this is set the output of the run gathers in sndData, which is returned below.
        session->sndDiverted = 1;
        session->sndData.clear();
        TemplateRunInput in;
        in.name = "RSS Feed Template";
        const ZPErr r = RunTemplate(*session, reinterpret_cast<const uint8_t*>(gCompiled.data()), gCompiled.size(), in);
        session->sndDiverted = 0;
        if (r != 0) return std::nullopt;
        // sndData belongs to the session, so without the move the whole page would be copied.
        return std::move(session->sndData);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
