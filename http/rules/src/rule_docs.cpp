// The line driver of the rule documents, the aliases, and the loaders that keep the module's rule
// sets in step with the configuration's documents.
#include "http/rules/rule_docs.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "http/http_sites.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "http/rules/rule_regex.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_string.h"

using namespace RuleRegex;

// ---- the line driver ----

void tRuleDocReader::HandOver(const char* line, size_t length, int32_t number, CLineParser* parser) {
    size_t n = 0;
    bool fits;
    if (codePage == 20000 || codePage == kCPUTF8) {
        fits = length <= kLineMax - 1;
        if (fits) {
            memcpy(lineBuffer, line, length);
            n = length;
        }
    } else {
        uint16_t from = codePage, to = kCPUTF8;
        uint64_t room = kLineMax - 1;
        uint64_t used = CharsetConvert(line, length, &from, lineBuffer, &room, &to, kLineEndNone, kCSFlagComplete,
                                       kNormNone);
        fits = used == length && room <= kLineMax - 1;
        n = size_t(room);
    }
    if (!fits) {
        // A cut line would read as another rule: the whole line is left out.
        if (longLines.size() < 100) longLines.push_back(number);
        LogInetCfg(0, "Rule document line %d is longer than %d bytes and was skipped", int(number),
                   int(kLineMax - 1));
        return;
    }
    lineBuffer[n] = 0;
    parser->lineNumber = number;
    parser->ParseLine(lineBuffer);
}

int32_t tRuleDocReader::ParseText(const char* data, size_t length, CLineParser* parser) {
    if (!data || !parser) return -1;
    const char* p = data;
    const char* end = data + length;
    int32_t number = 0;
    while (p < end) {
        const char* eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n') eol++;
        number++;
        bool terminated = eol < end;
        size_t n = size_t(eol - p);
        // Comments and one-byte lines are skipped; an unterminated last line counts whatever its
        // length.
        if (n > 0 && p[0] != '#' && p[0] != ';' && (n >= 2 || !terminated)) HandOver(p, n, number, parser);
        if (!terminated) break;
        p = eol + 1;
        if (*eol == '\r' && p < end && *p == '\n') p++;
    }
    return 0;
}

int32_t tRuleDocReader::ParseHandle(ZPHandle h, CLineParser* parser) {
    if (!h || !parser) return -1;
    handle = h;
    text = static_cast<const char*>(ZPLockHandle(h));
    if (!text) return -2;
    ParseText(text, size_t(ZPGetHandleSize64(h)), parser);
    Release();
    return 0;
}

void tRuleDocReader::Release() {
    if (handle && text) {
        ZPUnlockHandle(handle);
        text = nullptr;
    }
}

// ---- aliases ----

namespace {

// The characters a quoted literal alias escapes beside the encoder's controls and blanks.
const char kAliasReserved[] = "<>\"#%{}|\\^~[]()'`+";

void UnquoteAlias(char* s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        memmove(s, s + 1, n - 2);
        s[n - 2] = 0;
    }
}

void Append(std::string* out, size_t max, const char* text, size_t n) {
    if (out->size() >= max) return;
    out->append(text, std::min(n, max - out->size()));
}

}  // namespace

void CAliases::Error(const char* format, const char* text) {
    char line[2400];
    snprintf(line, sizeof line, format, text ? text : "");
    HTTPLog(0, "%s", LogEscapeText(line, 2300).c_str());
    if (errors.size() < 1000) errors.push_back(std::string(line) + " (line " + std::to_string(lineNumber) + ")");
}

bool CAliases::SetStamp(int32_t stamp) {
    if (fStamp != 0 && fStamp == stamp) return true;
    fStamp = stamp;
    return false;
}

int32_t CAliases::ParseLine(const char* line) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, " ", kZPEscapeVerbatim);
    ZPTokenizerSetText(&t, line);
    char keyword[1025], site[65], pattern[1025], target[1025];
    if (!ZPTokenizerNext(&t, keyword, sizeof keyword)) return 0;
    tAlias a;
    if (!strcasecmp(keyword, "Alias")) {
    } else if (!strcasecmp(keyword, "ScriptAlias")) {
        a.isScript = 1;
    } else if (!strcasecmp(keyword, "AliasMatch")) {
        a.isLiteral = 0;
    } else if (!strcasecmp(keyword, "ScriptAliasMatch")) {
        a.isLiteral = 0;
        a.isScript = 1;
    } else {
        char both[2200];
        snprintf(both, sizeof both, "%s' in '%s", keyword, line);
        Error("HTTP: Alias: Unknown keyword '%s'", both);
        return 0;
    }
    if (!ZPTokenizerNext(&t, site, sizeof site) || !ZPTokenizerNext(&t, pattern, sizeof pattern)) return 0;
    snprintf(a.site, sizeof a.site, "%s", site);
    char work[1025];
    if (a.isLiteral) {
        if (pattern[0] == '"') {
            UnquoteAlias(pattern);
            PercentEncode(pattern, work, sizeof work, kAliasReserved, 20000);
            a.pattern = work;
        } else {
            a.pattern = pattern;
        }
    } else {
        RegStatus r = RegCompNoCase(pattern, reinterpret_cast<uint8_t*>(work), sizeof work - 1);
        if (r != kRegOK) {
            Error(r == kRegBadPattern  ? "HTTP: Alias: Illegal input pattern '%s'"
                  : r == kRegNoBuffer  ? "HTTP: Alias: out of memory '%s'"
                  : r == kRegTooLong   ? "HTTP: Alias: pattern too long '%s'"
                                       : "HTTP: Alias: Unknown error in pattern '%s'",
                  pattern);
            return 0;
        }
        a.pattern = work;
    }
    if (!ZPTokenizerNext(&t, target, sizeof target)) return 0;
    if (a.isLiteral && target[0] == '"') {
        UnquoteAlias(target);
        PercentEncode(target, work, sizeof work, kAliasReserved, 20000);
        a.target = work;
    } else {
        a.target = target;
    }
    fEntries.push_back(std::move(a));
    return 0;
}

int32_t FindAlias(const CAliases* aliases, const char* siteName, const char* siteLanguage, const char* path,
                  char* out, size_t outSize, bool* isScript) {
    if (!aliases || !path || !out || outSize == 0) return 0;
    char key[194];
    if (siteLanguage && siteLanguage[0])
        snprintf(key, sizeof key, "%s.%s", siteName ? siteName : "", siteLanguage);
    else
        snprintf(key, sizeof key, "%s", siteName ? siteName : "");
    const size_t max = outSize - 1;
    for (const tAlias& a : aliases->Entries()) {
        if (a.site[0] != '*' && strcasecmp(a.site, key) != 0) continue;
        std::string result;
        if (a.isLiteral) {
            const char* pat = a.pattern.c_str();
            const char* p = path;
            bool ok = true;
            while (*pat && ok) {
                if (*pat == '/') {
                    if (*p != '/') {
                        ok = false;
                        break;
                    }
                    while (*pat == '/') pat++;
                    while (*p == '/') p++;
                    continue;
                }
                if (*pat != *p) ok = false;
                pat++;
                p++;
            }
            if (!ok) continue;
            if (!a.pattern.empty() && a.pattern.back() != '/' && *p && *p != '/') continue;
            if (p == path) continue;
            Append(&result, max, a.target.data(), a.target.size());
            Append(&result, max, p, strlen(p));
        } else {
            int64_t groups[kRegGroupSlots] = {};
            if (!RegMatchHere(path, reinterpret_cast<const uint8_t*>(a.pattern.c_str()), path, groups)) continue;
            const char* s = a.target.c_str();
            for (;;) {
                const char* slash = strchr(s, '\\');
                if (!slash) {
                    Append(&result, max, s, strlen(s));
                    break;
                }
                Append(&result, max, s, size_t(slash - s));
                if (slash[1] < '0' || slash[1] > '9') {
                    Append(&result, max, slash, strlen(slash));
                    break;
                }
                int g = slash[1] == '0' ? 10 : slash[1] - '0';
                int64_t from = groups[2 * g - 2], to = groups[2 * g - 1];
                if (to > 0 && from >= 0 && from <= to) Append(&result, max, path + from, size_t(to - from));
                s = slash + 2;
            }
        }
        memcpy(out, result.data(), result.size());
        out[result.size()] = 0;
        if (isScript) *isScript = a.isScript != 0;
        return 1;
    }
    return 0;
}

// ---- the loaders ----

namespace {

tHTTPDocSource gDocSource = nullptr;
int32_t gParses = 0;

// Parses the document into parser with the document's code page.
void ParseDocument(const uint8_t* body, size_t length, int16_t codePage, CLineParser* parser) {
    tRuleDocReader reader;
    reader.codePage = codePage ? uint16_t(codePage) : 20000;
    reader.ParseText(reinterpret_cast<const char*>(body), length, parser);
    reader.Release();
}

}  // namespace

void HTTPSetDocumentSource(tHTTPDocSource source) { gDocSource = source; }
int32_t HTTPRuleDocParses() { return gParses; }

int LoadHeaderMatchDoc(const char*, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp, void* data) {
    auto* slot = static_cast<std::unique_ptr<CHeaderMatch>*>(data);
    if (!slot) return 0;
    if (*slot && (*slot)->IsUnchanged(int32_t(stamp))) return 1;
    // The new set is built beside the one in force, which stays until the new one is whole.
    std::unique_ptr<CHeaderMatch> fresh(new (std::nothrow) CHeaderMatch);
    if (!fresh) {
        LogInetCfg(0, "Out of memory loading HTTP headermatch document");
        return 0;
    }
    fresh->IsUnchanged(int32_t(stamp));
    LogInetCfg(2, "Parsing HTTP Headermatch Data");
    ParseDocument(body, length, codePage, fresh.get());
    *slot = std::move(fresh);
    gParses++;
    // The remembered misses of names the rules choose (template sets, icon and picture sets) may
    // name something else now.
    HTTPObjectCache::FlushStubs();
    return 1;
}

int LoadUserHeaderMatchDoc(const char*, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp,
                           void* data) {
    auto* pair = static_cast<std::unique_ptr<CHeaderMatch>*>(data);
    if (!pair) return 0;
    if (pair[0] && pair[0]->Stamp() != 0 && pair[0]->Stamp() == int32_t(stamp)) return 1;
    if (!pair[0] && pair[1] && pair[1]->Stamp() != 0 && pair[1]->Stamp() == int32_t(stamp)) return 1;
    std::unique_ptr<CHeaderMatch> fresh[2];
    CMultiHeaderMatchParser parser(fresh, 2);
    LogInetCfg(2, "Parsing HTTP User Headermatch Data");
    ParseDocument(body, length, codePage, &parser);
    gParses++;
    HTTPObjectCache::FlushStubs();
    if (parser.failed) return 0;
    if (!fresh[0] && !fresh[1]) {
        fresh[0].reset(new (std::nothrow) CHeaderMatch);
        if (!fresh[0]) return 0;
    }
    for (auto& set : fresh)
        if (set) set->IsUnchanged(int32_t(stamp));
    pair[0] = std::move(fresh[0]);
    pair[1] = std::move(fresh[1]);
    return 1;
}

int LoadAliasDoc(const char*, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp, void* data) {
    auto* slot = static_cast<std::unique_ptr<CAliases>*>(data);
    if (!slot) return 0;
    if (*slot && (*slot)->SetStamp(int32_t(stamp))) return 1;
    std::unique_ptr<CAliases> fresh(new (std::nothrow) CAliases);
    if (!fresh) {
        LogInetCfg(0, "Out of memory loading HTTP alias match document");
        return 0;
    }
    fresh->SetStamp(int32_t(stamp));
    LogInetCfg(2, "Parsing HTTP Alias match Data");
    ParseDocument(body, length, codePage, fresh.get());
    *slot = std::move(fresh);
    gParses++;
    return 1;
}

int LoadOAuthClientsDoc(const char*, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp, void* data) {
    auto* slot = static_cast<std::unique_ptr<COAuthClients>*>(data);
    if (!slot) return 0;
    if (*slot && (*slot)->IsLoaded(stamp)) return 1;
    std::unique_ptr<COAuthClients> fresh(new (std::nothrow) COAuthClients);
    if (!fresh) {
        LogInetCfg(0, "Out of memory loading HTTP OAuth services document");
        return 0;
    }
    fresh->IsLoaded(stamp);
    LogInetCfg(2, "Parsing HTTP OAuth Clients Data");
    ParseDocument(body, length, codePage, fresh.get());
    *slot = std::move(fresh);
    gParses++;
    return 1;
}

int LoadAddHandlerDoc(const char*, const uint8_t* body, size_t length, int16_t codePage, uint32_t stamp, void* data) {
    auto* slot = static_cast<std::unique_ptr<CAddHandler>*>(data);
    if (!slot) return 0;
    // One table, kept over reloads: handlers named again keep their records.
    if (!*slot) {
        slot->reset(new (std::nothrow) CAddHandler);
        if (!*slot) {
            LogInetCfg(0, "Out of memory loading HTTP add handler document");
            return 0;
        }
    }
    if ((*slot)->SetStamp(int32_t(stamp))) return 1;
    (*slot)->MarkHandlersStale();
    LogInetCfg(2, "Parsing HTTP Add handler Data");
    ParseDocument(body, length, codePage, slot->get());
    (*slot)->DropStaleHandlers();
    gParses++;
    return 1;
}

// ---- the module's rule object ----

CHTTPRuleDocs& HTTPRuleDocs() {
    static CHTTPRuleDocs docs;
    return docs;
}

void HTTPInstallRulesRoom() {
    HTTPRoomHooks room;
    room.name = "rules";
    room.start = [] {
        HTTPRuleDocs().Load();
        if (!HTTPGetRequestRules() || HTTPGetRequestRules() == HTTPEmptyRequestRules())
            HTTPSetRequestRules(&HTTPRuleDocs());
    };
    room.stop = [] { HTTPRuleDocs().Clear(); };
    HTTPAddRoom(room);
}

void CHTTPRuleDocs::Load() {
    if (!gDocSource) return;
    if (!gDocSource(LoadHeaderMatchDoc, &headerMatchRules, "HeaderMatch")) headerMatchRules.reset();
    if (!gDocSource(LoadUserHeaderMatchDoc, userRules, "User.HeaderMatch")) {
        userRules[0].reset();
        userRules[1].reset();
    }
    if (!gDocSource(LoadAliasDoc, &aliasTable, "Aliases")) aliasTable.reset();
    if (!gDocSource(LoadOAuthClientsDoc, &oauthClients, "OAuth Services")) oauthClients.reset();
    // The handlers stay when their document is missing.
    (void)gDocSource(LoadAddHandlerDoc, &handlers, "AddHandler");
}

void CHTTPRuleDocs::Clear() {
    headerMatchRules.reset();
    userRules[0].reset();
    userRules[1].reset();
    aliasTable.reset();
    handlers.reset();
    // The registered OAuth clients outlive a stop of the module.
}

bool CHTTPRuleDocs::MatchAliases(CICHTTP& session, const char* workPath, char* out, size_t size, bool* script) {
    return FindAlias(aliasTable.get(), session.curServerAlias, session.curLanguage, workPath, out, size, script) == 1;
}

bool CHTTPRuleDocs::FindURLHandler(CICHTTP& session, const char* workPath, HTTPURLHandlerMatch* match) {
    if (!handlers || !workPath) return false;
    // The path without its query.
    std::string path = workPath;
    path = path.substr(0, path.find('?'));
    tURLHandlerGroups groups;
    for (auto& g : groups.at) g[0] = g[1] = -1;
    const tURLHandler* h =
        ::FindURLHandler(handlers.get(), session.curServerAlias, session.curLanguage, path.c_str(), session.reqHeaders, &groups);
    if (!h) return false;
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    match->templates = text(GetURLHandlerTemplates(h));
    match->contentType = text(GetURLHandlerContentType(h));
    match->index = text(GetURLHandlerIndex(h));
    match->plugin = text(GetURLHandlerPlugin(h));
    match->responseCode = GetURLHandlerResponseCode(h);
    // A copy: a reload of the document may rebuild the handlers while the answer is being sent.
    if (const CCustomHeaders* extra = GetURLHandlerCustomHeaders(h))
        match->headers.assign(extra->begin(), extra->end());
    std::vector<char> out(4096);
    match->hasRewrite = RewriteURL(h, path.c_str(), groups, out.data(), out.size()) == 1;
    match->rewritten = match->hasRewrite ? out.data() : "";
    if (HTTPModuleLogLevel() >= 5)
        HTTPLog(5, "URL handler for \"%s\"%s%s", LogEscapeText(path).c_str(), match->hasRewrite ? ": " : "",
                LogEscapeText(match->rewritten).c_str());
    return true;
}

tISAPIExt* CHTTPRuleDocs::HandlerExtension(CICHTTP& session, const char* ext) {
    return FindTypeHandlerExt(handlers.get(), ext, session.reqHeaders);
}

const char* CHTTPRuleDocs::HandlerCommand(CICHTTP& session, const char* ext) {
    return FindTypeHandlerExec(handlers.get(), ext, session.reqHeaders);
}

void CHTTPRuleDocs::ApplyHeaderMatchRules(CICHTTP& session, bool force) {
    const CHeaderMatch* sets[3] = {userRules[0].get(), headerMatchRules.get(), userRules[1].get()};
    if (!sets[0] && !sets[1] && !sets[2]) return;
    if (!force) {
        bool dependent = false;
        for (const CHeaderMatch* s : sets) dependent = dependent || (s && s->userDependent);
        if (!dependent || !(session.isUserLogin || session.settings.plugin[0])) return;
    }
    uint8_t marks[kHeaderMatchParams] = {};
    session.ResetHeaderMatchSettings();
    for (const CHeaderMatch* s : sets)
        if (s) s->Apply(session, marks);
    // The request's own choice of calendar view stands over the site's default.
    if (session.calViewArgument) session.settings.calView = session.calViewArgument;
    // A rule keeps connections open by default ("keepalive", "keepalivetimeout"); the client's
    // own "Connection: close" still ends this one after its answer (RFC 9112, 9.6).
    if (session.clientAskedClose) session.keepAliveLeft = 0;
}
