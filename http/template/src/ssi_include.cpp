// The directive "include": the included path resolved and checked, the request state turned into
// the included document's and back, the document taken from the object cache or the core server
// (sent as it is, or compiled and run), and CGI output put in place.
#include "http/template/ssi_include.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/object_cache.h"
#include "http/percent_coding.h"
#include "http/template/compiled_template.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"
#include "inetcli/inet_status.h"
#include "ssi_include_state.h"
#include "ssi_script.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

constexpr size_t kIncludePathMax = 1023;
constexpr size_t kIncludeChunk = 16384;
// The most bytes of an included document kept in the object cache, and of one compiled.
constexpr size_t kIncludeCacheMax = 8u << 20;
constexpr size_t kIncludeParsedMax = 4u << 20;
constexpr int16_t kWebLoginService = 14;
constexpr uint16_t kDataFork = 12, kBody = 6;
// The compiled form of a parsed document is kept beside its bytes under its name and this last
// part, which no request path can give (request paths are upper-cased).
constexpr char kCompiledSuffix[] = "|#compiled";

// The include's level, raised for its time; the first include's objects are forgotten when the
// last one ends.
struct IncludeLevel {
    explicit IncludeLevel(CICHTTP& s) : fSession(s) { s.includeLevel++; }
    ~IncludeLevel() {
        if (--fSession.includeLevel <= 0) {
            fSession.includeLevel = 0;
            fSession.includeObjID = -1;
            fSession.savedRequestPath.clear();
        }
    }
    CICHTTP& fSession;
};

bool StartsNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Why an include path is refused (null: it is not). The path is looked at as written and
// percent-decoded: a ".." segment (between slashes or backslashes) climbs out of the site; a file
// include names a file below the including document's folder, never one by an absolute path; a
// virtual include names a path of the site, never another scheme's URL or a typed server path.
const char* RefusedPath(uint32_t kind, const std::string& text) {
    char decoded[kIncludePathMax * 3 + 1];
    bool nul = false;
    PercentDecodeChecked(text.c_str(), text.size(), decoded, sizeof decoded, 0, &nul);
    if (nul) return "absolute";
    for (const char* t : {text.c_str(), static_cast<const char*>(decoded)}) {
        const std::string s(t);
        size_t start = 0;
        for (size_t i = 0; i <= s.size(); i++) {
            if (i < s.size() && s[i] != '/' && s[i] != '\\' && s[i] != '?') continue;
            if (s.compare(start, i - start, "..") == 0 && i - start == 2) return "dots";
            if (i < s.size() && s[i] == '?') break;
            start = i + 1;
        }
        const bool scheme = s.find("://") != std::string::npos || (s.size() > 1 && s[1] == ':');
        if (scheme || s.find('\\') != std::string::npos) return "absolute";
        if (kind == kSSIKindFile && (s[0] == '/' || s[0] == '\\' || s[0] == '~')) return "absolute";
        // A typed path ("/1:12/...", or its "%2F1:" form) names the server's folders, not the site's.
        if (s.compare(0, 3, "/1:") == 0 || s.compare(0, 4, "//1:") == 0) return "absolute";
    }
    return nullptr;
}

// The path an include names, or false when it is refused (reported).
bool ResolveIncludePath(CICHTTP& s, uint32_t kind, const std::string& text, std::string* path) {
    if (const char* why = RefusedPath(kind, text)) {
        if (strcmp(why, "dots") == 0)
            SSIIncludeReport(s, 0, "IS Script: Error including file \"%s\".  Cannot include files starting with \"../\"",
                             text.c_str());
        else
            SSIIncludeReport(s, 0, "IS Script: Error including file \"%s\".  Cannot include files by an absolute path",
                             text.c_str());
        return false;
    }
    if (kind == kSSIKindVirtual && text[0] == '/') {
        // "//path": the user's web folder under a user's login; anyone else's is the site's path.
        if (text.compare(0, 2, "//") == 0) {
            *path = s.isUserLogin ? "/__WWW" + text.substr(1) : text.substr(1);
            if (s.isUserLogin) s.isUserLogin = 2;
        } else {
            *path = text;
        }
    } else {
        const char* slash = strrchr(s.curHTTPPath, '/');
        *path = slash ? std::string(s.curHTTPPath, size_t(slash - s.curHTTPPath) + 1) : "/";
        *path += text.substr(text[0] == '/' ? 1 : 0);
    }
    if (path->size() > kIncludePathMax) path->resize(kIncludePathMax);
    return true;
}

void SaveState(CICHTTP& s, SendSSIState& st) {
    st.requestPath = s.curHTTPPath;
    st.fullURL = s.fullHTTPPath;
    st.parser = std::move(s.pURLParser);
    st.args = std::move(s.pURLArgs);
    memcpy(st.serverPath, s.serverPath, sizeof st.serverPath);
    st.settings = s.settings;
    st.userLogin = s.isUserLogin;
    st.peek = s.peekFlag;
    st.curOp = s.curOp;
    st.openObjID = s.includeOpenObjID;
    st.pageItem = s.pCacheItem;
    s.pCacheItem = nullptr;
}

void RestoreState(CICHTTP& s, SendSSIState& st) {
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", st.requestPath.c_str());
    snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "%s", st.fullURL.c_str());
    s.pURLParser = std::move(st.parser);
    s.pURLArgs = std::move(st.args);
    memcpy(s.serverPath, st.serverPath, sizeof st.serverPath);
    s.settings = st.settings;
    s.isUserLogin = st.userLogin;
    s.peekFlag = st.peek;
    // A response the include finished (an error page) stays finished.
    if (s.curOp != opDone) s.curOp = st.curOp;
    s.includeOpenObjID = st.openObjID;
    s.pCacheItem = st.pageItem;
}

// The session's URL state for the included path: its segments, its query (the including
// request's when it has none), the plug-in and peek arguments, the template folder. The URL
// with its query into *url.
void SetUpURL(CICHTTP& s, SendSSIState& st, const std::string& path, std::string* url) {
    s.includeOpenObjID = -1;
    s.peekFlag = 0;
    *url = path;
    if (path.find('?') == std::string::npos && st.parser && st.parser->Query()) {
        *url += '?';
        *url += st.parser->Query();
        st.inherited = true;
    }
    s.pURLParser.reset(new (std::nothrow) CURLParser());
    if (s.pURLParser) s.pURLParser->IURLParser(url->c_str());
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.substr(0, path.find('?')).c_str());
    CURLParser* u = s.pURLParser.get();
    if (!u) return;
    if (u->Query()) {
        s.pURLArgs.reset(new (std::nothrow) CURLArgList());
        if (s.pURLArgs) s.pURLArgs->Parse(u->Query(), 20000);
    }
    if (u->LoginPath() && (s.isUserLogin || s.userLoggedIn)) u->RemoveSegment(0);
    if (CURLArgList* a = s.pURLArgs.get()) {
        a->Remove("VKey");
        if (const char* plugin = a->GetValue("Plugin")) {
            snprintf(s.settings.plugin, sizeof s.settings.plugin, "%s", plugin);
            if (HTTPRequestRules* rules = HTTPGetRequestRules()) rules->ApplyHeaderMatchRules(s, true);
        }
        if (a->Has("Peek")) {
            const char* v = a->GetValue("Peek");
            s.peekFlag = v && *v ? atoi(v) : 1;
        }
    }
    const char* first = u->FirstSegment();
    if (first && strcasecmp(first, ".templates") == 0) {
        if (s.settings.plugin[0]) {
            u->SetSegment(0, s.settings.plugin);
            u->InsertSegment(0, "Plugins");
        } else if (s.settings.templatesFolder[0] && strcasecmp(s.settings.templatesFolder, ".templates") != 0) {
            u->SetSegment(0, s.settings.templatesFolder);
        }
    }
}

// A MIME type of a document that runs as a template ("text/x-server-parsed-html", and the
// "once-" form).
bool ParsedType(const std::string& type) {
    return StartsNoCase(type, "text/x-server-parsed-") || StartsNoCase(type, "application/x-server-parsed-");
}

// Documents of the site's template folder and of plug-ins run as trusted templates.
uint8_t RunFlagsOf(CICHTTP& s) {
    const char* first = s.pURLParser ? s.pURLParser->FirstSegment() : nullptr;
    return first && (strcasecmp(first, "Plugins") == 0 || strcasecmp(first, s.settings.templatesFolder) == 0) ? 1 : 0;
}

// A compiled document run in place; the cache item it came from records the includes it makes.
ZPErr RunCompiled(CICHTTP& s, const uint8_t* bytes, size_t size, HTTPObjCacheItem* item, MLItem* own) {
    HTTPObjCacheItem* saved = s.pCacheItem;
    s.pCacheItem = item;
    TemplateRunInput in;
    in.name = s.curHTTPPath;
    in.cacheItem = item;
    in.runFlags = RunFlagsOf(s);
    in.item = own;
    ZPErr e = RunTemplate(s, bytes, size, in);
    s.pCacheItem = saved;
    return e;
}

// A parsed document's text compiled and run; its compiled form kept in the cache beside its
// bytes when its key allows (uid and date are its own).
ZPErr RunParsed(CICHTTP& s, const std::string& text, const std::string& key, uint32_t uid, uint32_t date,
                MLItem* own) {
    std::unique_ptr<TemplateCompiler> compiler(new (std::nothrow) TemplateCompiler(&s));
    if (!compiler) return kTemplateNoMemory;
    int32_t status = 0;
    std::string bytes;
    if (!compiler->CompileText(text, s.curHTTPPath, LegacyListTagTable, &status, &bytes))
        return status ? status : kTemplateNoMemory;
    HTTPObjCacheItem* item = nullptr;
    if (!key.empty()) {
        const uint64_t task = s.fTask.value;
        item = HTTPObjectCache::FindOrCreate((key + kCompiledSuffix).c_str(), "application/x-compiled-template", task);
        if (item && !(item->IsFilling() && item->fillingTask == (task ? task : 1))) item = nullptr;
        if (item) {
            item->SetUID(uid, task);
            item->modDate = date;
            item->ssiMode = 1;
            if (!HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), task)) {
                item->EndFilling(task);
                HTTPObjectCache::FlushItem(item);
            }
        }
    }
    uint64_t size = 0;
    const uint8_t* locked = item ? HTTPObjectCache::Lock(item, &size) : nullptr;
    ZPErr e = locked ? RunCompiled(s, locked, size_t(size), item, own)
                     : RunCompiled(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, own);
    if (locked) HTTPObjectCache::UnLock(item);
    return e;
}

// The included document from the object cache: its compiled form, else its bytes (compiled and
// run for a parsed type, else sent). False when the cache holds neither.
bool SendCached(CICHTTP& s, SendSSIState& st, const std::string& key, ZPErr* result) {
    const uint64_t task = s.fTask.value;
    ZPErr err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find((key + kCompiledSuffix).c_str(), &err, nullptr, task);
    bool compiled = item != nullptr;
    if (!item) item = HTTPObjectCache::Find(key.c_str(), &err, nullptr, task);
    if (!item || item->IsStub()) return false;
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    if (!data) return false;
    if (s.logLevel >= 5) HTTPLog(5, "Found '%s' in cache", LogEscapeText(key).c_str());
    st.includeUID = item->uid;
    st.includeDate = item->modDate;
    st.includeChildren = item->childUIDs;
    if (compiled) {
        *result = RunCompiled(s, data, size_t(size), item, nullptr);
    } else if (ParsedType(item->type)) {
        const std::string text(reinterpret_cast<const char*>(data), size_t(size));
        HTTPObjectCache::UnLock(item);
        *result = RunParsed(s, text, key, st.includeUID, st.includeDate, nullptr);
        return true;
    } else {
        *result = s.SndData(data, int64_t(size));
    }
    HTTPObjectCache::UnLock(item);
    return true;
}

// The open document's bytes, read in chunks: sent as they come (or compiled and run at the end
// for a parsed type) and kept in the object cache under key when it may be.
ZPErr SendDocument(CICHTTP& s, SendSSIState& st, const std::string& key) {
    MLItem own;
    if (const MLItem* item = s.CoreObjectItem()) own = *item;
    const std::string name = MLItemNameText(&own);
    char type[129] = {};
    if (GetMIMETypeForFile(name.c_str(), 0, 0, type, sizeof type - 1) != 0) snprintf(type, sizeof type, "%s", "");
    const bool parsed = ParsedType(type);
    const uint16_t objType = s.CoreObjectType();
    st.includeUID = uint32_t(MLItem::GetFieldLong(&own, 49));
    st.includeDate = ZPGetBE32(own.typeBlock + 2);
    const uint64_t task = s.fTask.value;
    HTTPObjCacheItem* item = nullptr;
    if (!key.empty()) {
        item = HTTPObjectCache::FindOrCreate(key.c_str(), type[0] ? type : "application/octet-stream", task);
        if (item && !(item->IsFilling() && item->fillingTask == (task ? task : 1))) item = nullptr;
        if (item) {
            item->SetUID(st.includeUID, task);
            item->modDate = st.includeDate;
            if (s.logLevel >= 5)
                HTTPLog(5, "Adding '%s' (%04x) to cache", LogEscapeText(key).c_str(), unsigned(item->nameHash & 0xFFFF));
        }
    }
    std::string kept, chunk(kIncludeChunk, '\0');
    bool keep = item || parsed;
    ZPErr e = 0;
    for (bool fresh = true;; fresh = false) {
        uint64_t length = kIncludeChunk;
        const int32_t r = s.CoreReadDataWaiting(IsBinaryFileType(objType) ? kDataFork : kBody, fresh,
                                                reinterpret_cast<uint8_t*>(chunk.data()), &length);
        if (r != 0 && r != 3) {
            e = 1081;
            break;
        }
        length = std::min<uint64_t>(length, kIncludeChunk);
        if (length && !parsed) e = s.SndData(chunk.data(), int64_t(length));
        if (length && keep) {
            if (kept.size() + length > (parsed ? kIncludeParsedMax : kIncludeCacheMax)) {
                // Too large to keep: a parsed document is refused, a plain one is sent uncached.
                keep = false;
                kept.clear();
                if (parsed) e = kTemplateTooLarge;
            } else {
                kept.append(chunk.data(), size_t(length));
            }
        }
        const int status = s.stream ? s.stream->Status() : 0;
        if (!e && (status == 2 || status == 3)) {
            if (s.logLevel >= 6)
                HTTPLog(6, "Connection closed event while loading #include body (%ums)",
                        unsigned((ZPMicroseconds() - s.requestStart) / 1000));
            e = status == 2 ? kTemplateConnClosed : kTemplateConnTimeout;
        }
        if (e || r == 3) break;
    }
    if (item) {
        if (!e && keep && HTTPObjectCache::AddData(item, kept.data(), kept.size(), task)) {
            item = nullptr;
        } else {
            item->EndFilling(task);
            HTTPObjectCache::FlushItem(item);
        }
    }
    if (!e && parsed) e = RunParsed(s, kept, key, st.includeUID, st.includeDate, &own);
    return e;
}

// A login of the core server without a user for an include of a session that has none; true
// when one was made (it is let go when the include ends).
ZPErr PublicLogin(CICHTTP& s, bool* made) {
    *made = false;
    if (s.isUserLogin || s.CoreLoggedIn()) return 0;
    InetLoginInfo info;
    info.task = s.fTask;
    info.service = kWebLoginService;
    info.isPublic = 1;
    info.charset = s.clientCodePage;
    if (HTTPSessionKeys* keys = HTTPGetSessionKeys()) info.previous = keys->PublicConnection();
    ZPErr e = s.CoreLogin(&info);
    if (s.logLevel >= 6) HTTPLog(6, "SendSSI: public login for #include: %d", int(e));
    if (e) return e;
    ModuleLog(kLogHTTPScript, 1, "HTTP user logged in to Rivorovovu server");
    *made = true;
    return 0;
}

// The included path as a document of the core server: from the cache, else opened (as the
// current object, closed again afterwards) and sent or listed.
ZPErr IncludeDocument(CICHTTP& s, SendSSIState& st) {
    s.BuildRequestURL();
    std::string key = s.MakeCacheKey();
    CURLParser* u = s.pURLParser.get();
    const char* first = u ? u->FirstSegment() : nullptr;
    const char* last = u ? u->LastSegment() : nullptr;
    ObjIDPathIDs ids;
    const char* end = nullptr;
    const bool ownFormID = s.pURLArgs && s.pURLArgs->Has("FormID") && !st.inherited;
    const bool objectRef = last && ParseObjIDPathElement(last, &ids, &end) && end && *end == 0;
    const bool outsideSet = s.isUserLogin && !(first && strcasecmp(first, s.settings.templatesFolder) == 0);
    const bool cacheable = !HTTPCachingDisabled() && !outsideSet && !ownFormID && !objectRef && !key.empty();
    ZPErr result = 0;
    if (cacheable && SendCached(s, st, key, &result)) return result;
    if (!cacheable || (u && u->TrailingSlash())) key.clear();
    bool loggedIn = false;
    if (ZPErr e = PublicLogin(s, &loggedIn)) return e;
    s.SndData(nullptr, 0);
    ZPErr e = s.CoreOpenPath(s.serverPath);
    if (InetNotFound(e)) e = kTemplateNotFound;
    if (!e) {
        e = s.CoreWaitForObject();
        const uint16_t type = s.CoreObjectType();
        const bool list = IsContainerType(type) || type == 7 || type == 18 || (ownFormID && !IsFileType(type));
        if (!e) e = list ? SSIIncludeListing(s, st, RunFlagsOf(s)) : SendDocument(s, st, key);
        s.CoreCloseObject(-1);
    }
    if (loggedIn) s.CoreLogout(0, -1);
    return e;
}

// The include's outcome reported and recorded in the page's cache item: 0 for a missing
// document (after its report), else the result.
ZPErr FinishInclude(CICHTTP& s, SendSSIState& st, const std::string& path, ZPErr result) {
    if (result) {
        std::string lower = path;
        for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
        if (result == 1030 && lower.find("open-item/myimfolders") != std::string::npos) result = 1081;
        else SSIIncludeReport(s, result, "IS Script: Error %d occured when including file \"%s\"", int(result), path.c_str());
        ModuleLog(kLogHTTPScript, 1, "Template \"%s\": Include of file \"%s\" failed with error code %d",
                  LogEscapeText(s.savedRequestPath).c_str(), LogEscapeText(path).c_str(), int(result));
        return result == 1081 ? 0 : result;
    }
    if (st.pageItem && st.includeUID) {
        ModuleLog(kLogHTTPScript, 3, "Template \"%s\": Include of file \"%s\" complete (UID=%u)",
                  LogEscapeText(s.savedRequestPath).c_str(), LogEscapeText(path).c_str(), st.includeUID);
        st.pageItem->modDate = std::max(st.pageItem->modDate, st.includeDate);
        st.pageItem->AddChildUID(st.includeUID);
        for (uint32_t child : st.includeChildren) st.pageItem->AddChildUID(child);
    } else {
        ModuleLog(kLogHTTPScript, 3, "Template \"%s\": Include of file \"%s\" complete",
                  LogEscapeText(s.savedRequestPath).c_str(), LogEscapeText(path).c_str());
    }
    return 0;
}

}  // namespace

void SSIIncludeReport(CICHTTP& s, int32_t code, const char* format, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    ReportSSIError(s, std::string_view(text, std::min(size_t(n), sizeof text - 1)), code);
}

ZPErr SSIRunParsedDocument(CICHTTP& s, const std::string& text, MLItem* own) {
    return RunParsed(s, text, std::string(), 0, 0, own);
}

ZPErr SendSSI(CICHTTP& s, uint32_t kind, const char* argument, uint8_t runFlags) {
    (void)runFlags;
    if (kind != kSSIKindVirtual && kind != kSSIKindFile) return 0;
    if (s.includeLevel >= kSSIIncludeMaxLevel) {
        SSIIncludeReport(s, 0, "IS Script: Including file \"%s\" exceeded nesting limit %d", argument,
                         int(kSSIIncludeMaxLevel + 1));
        return 0;
    }
    std::string text;
    if (!SSISubstitute(s, argument, &text, 8192)) return -1;
    SSIUnquote(&text);
    if (text.empty()) return 0;
    IncludeLevel level(s);
    std::unique_ptr<SendSSIState> st(new (std::nothrow) SendSSIState);
    if (!st) {
        SSIIncludeReport(s, kTemplateNoMemory, "IS Script: Error %d occured when including file \"%s\"",
                         int(kTemplateNoMemory), argument);
        return kTemplateNoMemory;
    }
    if (s.includeLevel == 1) {
        s.savedRequestPath = s.curHTTPPath;
        s.includeObjID = s.CoreCurrentObjID();
    }
    const int32_t userLogin = s.isUserLogin;
    std::string path;
    if (!ResolveIncludePath(s, kind, text, &path)) {
        s.isUserLogin = userLogin;
        return 0;
    }
    if (s.logLevel >= 5)
        HTTPLog(5, "Template \"%s\": Including file \"%s\" (cur nest level %d/%d)",
                LogEscapeText(s.savedRequestPath).c_str(), LogEscapeText(path).c_str(), int(s.includeLevel),
                int(s.listIncludeLevel));
    // A document never includes itself by its own path.
    if (strcasecmp(path.c_str(), s.savedRequestPath.c_str()) == 0) {
        s.isUserLogin = userLogin;
        return 0;
    }
    SaveState(s, *st);
    st->userLogin = userLogin;
    std::string url;
    SetUpURL(s, *st, path, &url);
    ZPErr result;
    if (strncasecmp(s.curHTTPPath, "/cgi-bin/", 9) == 0 || strncasecmp(s.curHTTPPath, "/cgi-win/", 9) == 0) {
        // A CGI program's output goes into the page; how it ended does not end the page.
        result = s.SndData(nullptr, 0);
        if (!result) s.ExecCGI("GET", url.c_str(), true);
    } else {
        result = IncludeDocument(s, *st);
    }
    RestoreState(s, *st);
    return FinishInclude(s, *st, path, result);
}
