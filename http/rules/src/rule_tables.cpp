// The handler table of the "AddHandler" document and the client table of "OAuth Services": their
// line parsers and what a reload keeps.
#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/rules/rule_docs.h"
#include "http/cgi/isapi_host.h"
#include "http/percent_coding.h"
#include "zp/zp_log.h"
#include "zp/zp_string.h"

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

}  // namespace

// ---- handlers ----

void RegexFree::operator()(void* compiled) const {
    if (!compiled) return;
    regfree(static_cast<regex_t*>(compiled));
    delete static_cast<regex_t*>(compiled);
}

bool tTypeHandler::SameAs(const tTypeHandler& o) const {
    return SameText(ext, o.ext) && SameText(site, o.site) && SameText(contentType, o.contentType) &&
           SameText(templates, o.templates) && SameText(exec, o.exec) && SameText(isapiExtName, o.isapiExtName) &&
           SameText(ifContentType, o.ifContentType) && SameText(plugin, o.plugin);
}

void CAddHandler::Error(const char* format, const char* text) {
    char message[1400];
    snprintf(message, sizeof message, format, text ? text : "");
    LogInetCfg(0, "%s (line %d)", LogEscapeText(message, 1300).c_str(), int(lineNumber));
    if (errors.size() < 1000) errors.push_back(std::string(message) + " (line " + std::to_string(lineNumber) + ")");
}

bool CAddHandler::SetStamp(int32_t stamp) {
    if (fStamp != 0 && fStamp == stamp) return true;
    fStamp = stamp;
    return false;
}

void CAddHandler::MarkHandlersStale() {
    for (auto& t : fTypes) t->stale = 1;
    fURLs.clear();
    // A block the last document left open ends with that document.
    fState = 0;
    fType.reset();
    fURL.reset();
}

void CAddHandler::DropStaleHandlers() {
    if (fState != 0) {
        const int32_t last = lineNumber;
        lineNumber = fOpenedAt;
        Error(fState <= 2 ? "AddHandler: block not closed by </AddHandler>, dropped"
                          : "AddURLHandler: block not closed by </AddURLHandler>, dropped");
        lineNumber = last;
        fState = 0;
        fType.reset();
        fURL.reset();
    }
    std::vector<std::unique_ptr<tTypeHandler>> kept;
    for (auto& t : fTypes)
        if (!t->stale) kept.push_back(std::move(t));
    fTypes = std::move(kept);
}

void CAddHandler::TypeKey(const char* key, const char* value) {
    struct Key {
        const char* name;
        std::string tTypeHandler::*field;
        const char* missing;
    };
    static const Key kKeys[] = {
        {"site", &tTypeHandler::site, "AddHandler: missing site name"},
        {"content-type", &tTypeHandler::contentType, "AddHandler: missing content-type value"},
        {"exec", &tTypeHandler::exec, "AddHandler: missing executable name"},
        {"isapi.ext", &tTypeHandler::isapiExtName, "AddHandler: missing ISAPI extension name"},
        {"tempates", &tTypeHandler::templates, "AddHandler: missing templates folder name"},
        {"if-content-type", &tTypeHandler::ifContentType, "AddHandler: missing if-content-type value"},
        {"plugin", &tTypeHandler::plugin, "AddHandler: missing plugin folder name"},
    };
    for (const Key& k : kKeys) {
        if (strcasecmp(k.name, key) != 0) continue;
        if (!*value) {
            Error(k.missing);
            fType.reset();
            fState = 2;
            return;
        }
        (*fType).*k.field = value;
        return;
    }
    Error("AddHandler: unknown keyword '%s'", key);
}

void CAddHandler::URLKey(const char* key, const char* value) {
    struct Key {
        const char* name;
        std::string tURLHandler::*field;
        const char* missing;
    };
    static const Key kKeys[] = {
        {"site", &tURLHandler::site, "AddURLHandler: missing site name"},
        {"content-type", &tURLHandler::contentType, "AddURLHandler: missing content-type"},
        {"index", &tURLHandler::index, "AddURLHandler: missing index name"},
        {"templates", &tURLHandler::templates, "AddURLHandler: missing templates folder name"},
        {"rewrite", &tURLHandler::rewrite, "AddURLHandler: missing rewrite pattern"},
        {"if-content-type", &tURLHandler::ifContentType, "AddURLHandler: missing if-content-type value"},
        {"plugin", &tURLHandler::plugin, "AddURLHandler: missing plugin folder name"},
    };
    auto fail = [&](const char* message) {
        Error(message);
        fURL.reset();
        fState = 4;
    };
    for (const Key& k : kKeys) {
        if (strcasecmp(k.name, key) != 0) continue;
        if (!*value) return fail(k.missing);
        (*fURL).*k.field = value;
        return;
    }
    if (!strcasecmp(key, "http-response-code")) {
        if (!*value) return fail("AddURLHandler: missing HTTP response code");
        fURL->responseCode = int32_t(strtol(value, nullptr, 10));
        return;
    }
    if (!strcasecmp(key, "custom-header")) {
        if (!*value) return fail("AddURLHandler: missing custom HTTP response header value");
        fURL->customHeaders.emplace_back(value);
        return;
    }
    Error("AddURLHandler: unknown keyword '%s'", key);
}

namespace {

// True when a repetition operator ('*', '+', '?' or a bound "{...}") directly follows another
// one outside a bracket expression.
bool StackedRepetition(const std::string& e) {
    bool previous = false, inBracket = false;
    for (size_t i = 0; i < e.size(); i++) {
        char c = e[i];
        if (inBracket) {
            if (c == ']') inBracket = false;
            continue;
        }
        if (c == '\\') {
            i++;
            previous = false;
            continue;
        }
        if (c == '[') {
            inBracket = true;
            if (i + 1 < e.size() && e[i + 1] == '^') i++;
            if (i + 1 < e.size() && e[i + 1] == ']') i++;
            previous = false;
            continue;
        }
        bool repetition = c == '*' || c == '+' || c == '?';
        if (c == '{') {
            size_t close = e.find('}', i);
            if (close != std::string::npos) {
                repetition = true;
                i = close;
            }
        }
        if (repetition && previous) return true;
        previous = repetition;
    }
    return false;
}

// After an extension was loaded for a handler: the active synchronisation-services extension
// gets its start call, once.
void StartSyncServices() {
    ISAPISyncState& sync = ISAPISync();
    if (!sync.activeSyncExt || sync.syncStarted) return;
    CallExt(sync.activeSyncExt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sync.syncBegun = true;
    sync.syncStarted = true;
}

}  // namespace

void CAddHandler::EndTypeBlock() {
    std::unique_ptr<tTypeHandler> h = std::move(fType);
    fState = 0;
    if (!h) return;
    for (auto& t : fTypes) {
        if (!SameText(t->ext, h->ext)) continue;
        if (t->SameAs(*h)) {
            t->stale = 0;
            return;
        }
        if (tISAPIExt* old = t->isapiExt) {
            // Unloaded unless another handler runs the same extension.
            bool shared = false;
            for (auto& o : fTypes) shared = shared || (o.get() != t.get() && o->isapiExt == old);
            if (!shared) UnloadExt(old);
            ISAPISyncState& sync = ISAPISync();
            if (sync.syncExtCount == 0) {
                sync.syncStarted = false;
                sync.syncBegun = false;
                sync.activeSyncExt = nullptr;
            }
        }
        *t = *h;
        t->isapiExt = nullptr;
        t->stale = 1;
        if (!t->isapiExtName.empty()) {
            // An extension that cannot be loaded leaves the handler stale: the reload drops it.
            t->isapiExt = LoadExt(t->isapiExtName.c_str());
            if (!t->isapiExt) {
                Error("AddHandler: extension '%s' could not be loaded, handler dropped", t->isapiExtName.c_str());
                return;
            }
            StartSyncServices();
        }
        t->stale = 0;
        LogInetCfg(5, "AddHandler: updated entry '%s'", LogEscapeText(t->ext).c_str());
        return;
    }
    if (!h->isapiExtName.empty()) {
        h->isapiExt = LoadExt(h->isapiExtName.c_str());
        if (!h->isapiExt) {
            Error("AddHandler: extension '%s' could not be loaded, handler dropped", h->isapiExtName.c_str());
            return;
        }
        StartSyncServices();
    }
    h->stale = 0;
    LogInetCfg(5, "AddHandler: added '%s' to the list", LogEscapeText(h->ext).c_str());
    fTypes.push_back(std::move(h));
}

namespace {

const tTypeHandler* FindTypeHandler(const CAddHandler* handlers, const char* ext, const CHTTPHeaderBag& headers) {
    if (!handlers) return nullptr;
    for (const auto& t : handlers->TypeHandlers()) {
        if (!t->ifContentType.empty()) {
            if (IsContentType(t->ifContentType.c_str(), headers)) return t.get();
        } else if (ext && *ext && strcasecmp(t->ext.c_str(), ext) == 0) {
            return t.get();
        }
    }
    return nullptr;
}

}  // namespace

const char* FindTypeHandlerExec(const CAddHandler* handlers, const char* ext, const CHTTPHeaderBag& headers) {
    const tTypeHandler* t = FindTypeHandler(handlers, ext, headers);
    return t && !t->exec.empty() ? t->exec.c_str() : nullptr;
}

tISAPIExt* FindTypeHandlerExt(const CAddHandler* handlers, const char* ext, const CHTTPHeaderBag& headers) {
    const tTypeHandler* t = FindTypeHandler(handlers, ext, headers);
    return t ? t->isapiExt : nullptr;
}

const tURLHandler* FindURLHandler(const CAddHandler* handlers, const char* siteName, const char* siteLanguage,
                                  const char* path, const CHTTPHeaderBag& headers, tURLHandlerGroups* groups) {
    if (!handlers || !path) return nullptr;
    char key[194];
    if (siteLanguage && siteLanguage[0])
        snprintf(key, sizeof key, "%s.%s", siteName ? siteName : "", siteLanguage);
    else
        snprintf(key, sizeof key, "%s", siteName ? siteName : "");
    for (const auto& h : handlers->URLHandlers()) {
        if (!h->site.empty() && h->site[0] != '*' && strcasecmp(h->site.c_str(), key) != 0) continue;
        if (h->regex) {
            // The groups go to the caller: sessions may match the same handler side by side.
            regmatch_t m[10];
            if (regexec(static_cast<const regex_t*>(h->regex.get()), path, 10, m, 0) != 0) continue;
            if (groups)
                for (int i = 0; i < 10; i++) {
                    groups->at[i][0] = m[i].rm_so;
                    groups->at[i][1] = m[i].rm_eo;
                }
            return h.get();
        }
        if (!h->ifContentType.empty()) {
            if (IsContentType(h->ifContentType.c_str(), headers)) return h.get();
            continue;
        }
        if (strcasecmp(h->url.c_str(), path) == 0) return h.get();
    }
    return nullptr;
}

namespace {
const char* URLHandlerText(const tURLHandler* handler, const std::string tURLHandler::*field) {
    return handler && !(handler->*field).empty() ? (handler->*field).c_str() : nullptr;
}
}  // namespace

const char* GetURLHandlerContentType(const tURLHandler* handler) {
    return URLHandlerText(handler, &tURLHandler::contentType);
}
const char* GetURLHandlerTemplates(const tURLHandler* handler) {
    return URLHandlerText(handler, &tURLHandler::templates);
}
const char* GetURLHandlerIndex(const tURLHandler* handler) {
    return URLHandlerText(handler, &tURLHandler::index);
}
const char* GetURLHandlerPlugin(const tURLHandler* handler) {
    return URLHandlerText(handler, &tURLHandler::plugin);
}
const CCustomHeaders* GetURLHandlerCustomHeaders(const tURLHandler* handler) {
    return handler && !handler->customHeaders.empty() ? &handler->customHeaders : nullptr;
}
int32_t GetURLHandlerResponseCode(const tURLHandler* handler) { return handler ? handler->responseCode : 0; }

int32_t RewriteURL(const tURLHandler* handler, const char* path, const tURLHandlerGroups& groups, char* out,
                   size_t outSize) {
    if (!handler || handler->rewrite.empty() || !out || outSize == 0) return 0;
    std::string result;
    const size_t max = outSize - 1;
    const size_t pathLength = path ? strlen(path) : 0;
    const std::string& r = handler->rewrite;
    for (size_t i = 0; i < r.size() && result.size() < max; i++) {
        if (r[i] == '\\' && i + 1 < r.size() && r[i + 1] >= '1' && r[i + 1] <= '9') {
            int g = r[i + 1] - '0';
            int64_t from = groups.at[g][0], to = groups.at[g][1];
            if (path && from >= 0 && to >= from && size_t(to) <= pathLength)
                result.append(path + from, std::min(size_t(to - from), max - result.size()));
            i++;
            continue;
        }
        result += r[i];
    }
    memcpy(out, result.data(), result.size());
    out[result.size()] = 0;
    return 1;
}

void CAddHandler::EndURLBlock() {
    std::unique_ptr<tURLHandler> h = std::move(fURL);
    fState = 0;
    if (!h) return;
    if (h->regex) LogInetCfg(5, "AddURLHandler: added regular expression handler to the list");
    else LogInetCfg(5, "AddURLHandler: added '%s' to the list", LogEscapeText(h->url).c_str());
    fURLs.push_back(std::move(h));
}

int32_t CAddHandler::ParseLine(const char* text) {
    if (!text) return 0;
    const char* line = SkipBlanks(text);
    while (*line == '\r' || *line == '\n') line++;
    if (!*line) return 0;
    switch (fState) {
        case 0: {
            fType.reset();
            fURL.reset();
            fOpenedAt = lineNumber;
            if (!strncasecmp(line, "<AddHandler", 11)) {
                fState = 2;
                const char* p = SkipBlanks(line + 11);
                if (*p == '.') p++;
                size_t n = strcspn(p, "> \t");
                if (n == 0) {
                    Error("AddHandler: missing extension");
                    return 0;
                }
                if (n > 255) {
                    Error("AddHandler: extension longer than 255 characters");
                    return 0;
                }
                fType.reset(new tTypeHandler);
                fType->ext.assign(p, n);
                LogInetCfg(5, "AddHandler: ext: '%s'", LogEscapeText(fType->ext).c_str());
                fState = 1;
                return 0;
            }
            if (!strncasecmp(line, "<AddURLHandler", 14)) {
                fState = 4;
                const char* p = SkipBlanks(line + 14);
                bool expression = false;
                if (p[0] == '~' && (p[1] == ' ' || p[1] == '\t')) {
                    expression = true;
                    p = SkipBlanks(p + 1);
                }
                size_t n = strcspn(p, ">");
                if (n == 0) {
                    Error("AddURLHandler: missing URL");
                    return 0;
                }
                if (n > 255) {
                    Error("AddURLHandler: URL longer than 255 characters");
                    return 0;
                }
                std::unique_ptr<tURLHandler> h(new tURLHandler);
                std::string url(p, n);
                if (expression && StackedRepetition(url)) {
                    // The system's compiler copies the expression once per operator: a run of them
                    // ("a++++...") takes gigabytes. POSIX leaves their meaning undefined anyway.
                    Error("AddURLHandler: repetition operators follow one another in '%s'", url.c_str());
                    return 0;
                }
                if (expression) {
                    std::unique_ptr<regex_t> compiled(new (std::nothrow) regex_t);
                    if (!compiled) {
                        Error("AddURLHandler: out of memory setting URL");
                        return 0;
                    }
                    int r = regcomp(compiled.get(), url.c_str(), REG_EXTENDED | REG_ICASE);
                    if (r != 0) {
                        char why[256];
                        regerror(r, compiled.get(), why, sizeof why);
                        Error("AddURLHandler: %s", why);
                        return 0;
                    }
                    h->regex.reset(compiled.release());
                    h->expression = url;
                    LogInetCfg(5, "AddURLHandler: regular expression '%s'", LogEscapeText(url).c_str());
                } else {
                    h->url = url;
                }
                fURL = std::move(h);
                fState = 3;
            }
            return 0;
        }
        case 1:
        case 3: {
            const bool type = fState == 1;
            if (type ? !fType : !fURL) {
                Error(type ? "AddHandler: pointer is NULL" : "AddURLHandler: pointer is NULL");
                fState = type ? 2 : 4;
                return 0;
            }
            if (const char* colon = strchr(line, ':')) {
                std::string key(line, size_t(colon - line));
                const char* value = SkipBlanks(colon + 1);
                if (type) TypeKey(key.c_str(), value);
                else URLKey(key.c_str(), value);
                return 0;
            }
            if (!strcasecmp(line, type ? "</AddHandler>" : "</AddURLHandler>")) {
                if (type) EndTypeBlock();
                else EndURLBlock();
                return 0;
            }
            Error(type ? "AddHandler: unknown token '%s'" : "AddURLHandler: unknown token '%s'", line);
            return 0;
        }
        case 2:
        case 4:
            if (!strcasecmp(line, fState == 2 ? "</AddHandler>" : "</AddURLHandler>")) fState = 0;
            return 0;
        default: fState = 0; return 0;
    }
}

// ---- registered OAuth clients ----

void COAuthClients::Error(const char* text) {
    LogInetCfg(0, "OAuth Services: %s (line %d)", text, int(lineNumber));
    if (errors.size() < 1000) errors.push_back(std::string(text) + " (line " + std::to_string(lineNumber) + ")");
}

bool COAuthClients::IsLoaded(uint32_t version) {
    if (fVersion != 0 && fVersion == version) return true;
    fVersion = version;
    return false;
}

int32_t COAuthClients::ParseLine(const char* line) {
    if (!line) return 0;
    line = SkipBlanks(line);
    if (!*line) return 0;
    // Columns split by tabs; a run of tabs is one separator.
    std::vector<std::string> columns;
    for (const char* p = line; *p;) {
        while (*p == '\t') p++;
        if (!*p) break;
        size_t n = strcspn(p, "\t");
        columns.emplace_back(p, n);
        p += n;
    }
    if (columns.size() < 4) {
        Error("a client needs a site, a description, a consumer key and a consumer secret");
        return 0;
    }
    // A cut site, key or secret would name another client or never match a signature.
    const struct {
        const std::string& text;
        size_t max;
        const char* what;
    } limits[] = {{columns[0], kSiteMax, "site name longer than 127 characters"},
                  {columns[2], kKeyMax, "consumer key longer than 63 characters"},
                  {columns[3], kSecretMax, "consumer secret longer than 63 characters"}};
    for (const auto& l : limits)
        if (l.text.size() > l.max) {
            Error(l.what);
            return 0;
        }
    tOAuthClient c;
    c.site = columns[0];
    c.description = columns[1].substr(0, kDescriptionMax);
    c.consumerKey = columns[2];
    c.consumerSecret = columns[3];
    if (columns.size() > 4) {
        uint32_t bits = 1;  // Secure unless an option says otherwise
        std::string options = columns[4].substr(0, 255);
        for (const char* p = options.c_str(); *p;) {
            while (*p == ',' || *p == ';') p++;
            if (!*p) break;
            size_t n = strcspn(p, ",;");
            std::string word(p, std::min<size_t>(n, 32));
            p += n;
            const char* w = word.c_str();
            bool clear = false;
            if (*w == '!') {
                clear = true;
                w++;
            }
            uint32_t mask;
            if (!strcasecmp(w, "Secure")) mask = 1;
            else if (!strcasecmp(w, "ReadOnly")) mask = 2;
            else if (!strcasecmp(w, "RSA")) mask = 4;
            else if (isxdigit(static_cast<unsigned char>(*w))) mask = uint32_t(strtoul(w, nullptr, 0));
            else {
                // An unknown word (a misspelt option) changes nothing.
                Error(("unknown option '" + LogEscapeText(w, 40) + "'").c_str());
                continue;
            }
            bits = clear ? bits & ~mask : bits | mask;
        }
        c.secure = (bits & 1) ? 1 : 0;
        c.readOnly = (bits & 2) ? 1 : 0;
        c.rsa = (bits & 4) ? 1 : 0;
    }
    for (tOAuthClient& old : fClients)
        if (old.site == c.site && old.consumerKey == c.consumerKey) {
            old = std::move(c);
            return 1;
        }
    fClients.push_back(std::move(c));
    return 1;
}

const tOAuthClient* COAuthClients::Find(const char* site, const char* consumerKey) const {
    if (!site || !consumerKey) return nullptr;
    for (int pass = 0; pass < 2; pass++) {
        const char* s = pass == 0 ? site : "*";
        if (pass == 1 && !strcmp(site, "*")) break;
        for (const tOAuthClient& c : fClients)
            if (c.site == s && c.consumerKey == consumerKey) return &c;
    }
    return nullptr;
}
