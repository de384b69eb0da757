// The template files, their compiled forms in the object cache, and the server's template hooks.
#include "http/template/template_loader.h"

#include "http/template/form_template.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "http/object_cache.h"
#include "http/request_timing.h"
#include "http/template/template_run.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_task.h"

namespace {

TemplateLoaderSettings gSettings;

// What the cached bytes were compiled from, by cache name.
struct FileStamp {
    int64_t mtimeNanos = 0;
    int64_t size = -1;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
std::map<std::string, FileStamp> gStamps;

// The templates installed beside the program file, else in the program's folder (its home).
std::string DefaultFolder() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string folder(exe, size_t(strrchr(exe, '/') - exe));
        folder += "/web/templates";
        struct stat st;
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
    }
    return std::string(ZPProgramFolder()) + "/web/templates";
}

std::string Folder() {
    if (!gSettings.folder.empty()) return gSettings.folder;
    static const std::string folder = DefaultFolder();
    return folder;
}

bool IsPlainName(const char* name) {
    if (!name || !*name || name[0] == '.' || strlen(name) > 255) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\' || *p == '|') return false;
    return true;
}

// The request's language as a folder name ("en" when it has none that can be one).
std::string LanguageOf(const CICHTTP& s) {
    std::string lang;
    for (const char* p = s.curLanguage; *p && lang.size() < 31; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return "en";
        lang += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lang.empty() ? "en" : lang;
}

bool StatFile(const std::string& path, FileStamp* stamp) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp->mtimeNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp->size = int64_t(st.st_size);
    stamp->inode = uint64_t(st.st_ino);
    return true;
}

ZPErr ReadFile(const std::string& path, uint64_t maxBytes, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kTemplateNotFound;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kTemplateNotFound;
    }
    if (uint64_t(st.st_size) > maxBytes) {
        close(fd);
        return kTemplateTooLarge;
    }
    try {
        out->resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        close(fd);
        return kTemplateNoMemory;
    }
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    out->resize(got);
    return 0;
}

const char* TableName(const TagTableEntry* table) {
    return table == FormTagTable ? "form" : table == LegacyListTagTable ? "list" : "page";
}

std::string ContentTypeOf(const char* name) {
    const char* dot = strrchr(name, '.');
    if (dot && (!strcasecmp(dot, ".action") || !strcasecmp(dot, ".formaction") || !strcasecmp(dot, ".xml")))
        return "text/xml; charset=utf-8";
    if (dot && !strcasecmp(dot, ".css")) return "text/css; charset=utf-8";
    if (dot && !strcasecmp(dot, ".js")) return "text/javascript; charset=utf-8";
    if (dot && !strcasecmp(dot, ".txt")) return "text/plain; charset=utf-8";
    if (dot && !strcasecmp(dot, ".wml")) return "text/vnd.wap.wml; charset=utf-8";
    return "text/html; charset=utf-8";
}

uint64_t TaskNumber() { return ZPTaskCurrent().value; }

// The cached bytes of key when they were compiled from stamp, locked into *loaded.
bool FromCache(const std::string& key, const FileStamp& stamp, LoadedTemplate* loaded) {
    ZPErr err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(key.c_str(), &err, nullptr, TaskNumber());
    if (!item) return false;
    auto it = gStamps.find(key);
    if (it == gStamps.end() || !(it->second == stamp)) {
        // The file changed since: the old compiled form goes.
        HTTPObjectCache::FlushItem(item);
        return false;
    }
    uint64_t size = 0;
    const uint8_t* data = HTTPObjectCache::Lock(item, &size);
    if (!data) return false;
    loaded->item = item;
    loaded->data = data;
    loaded->size = size_t(size);
    return true;
}

// The compiled bytes into the cache (when this task may fill the item) and into *loaded.
void Keep(const std::string& key, const FileStamp& stamp, std::string&& bytes, LoadedTemplate* loaded) {
    const uint64_t task = TaskNumber();
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(key.c_str(), "application/x-compiled-template", task);
    if (item && item->IsFilling() && item->fillingTask == (task ? task : 1) &&
        HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), task)) {
        gStamps[key] = stamp;
        uint64_t size = 0;
        if (const uint8_t* data = HTTPObjectCache::Lock(item, &size)) {
            loaded->item = item;
            loaded->data = data;
            loaded->size = size_t(size);
            return;
        }
    }
    loaded->own = std::move(bytes);
    loaded->data = reinterpret_cast<const uint8_t*>(loaded->own.data());
    loaded->size = loaded->own.size();
}

}  // namespace

void HTTPSetTemplateLoaderSettings(const TemplateLoaderSettings& settings) { gSettings = settings; }
const TemplateLoaderSettings& HTTPGetTemplateLoaderSettings() { return gSettings; }

const TagTableEntry* HTTPTemplateTagTable(HTTPTagTable table) {
    return table == HTTPTagTable::kFormMessage ? FormTagTable : LegacyListTagTable;
}

LoadedTemplate* HTTPLoadTemplateFile(CICHTTP& s, const char* name, const TagTableEntry* ownTable, ZPErr* err) {
    *err = 0;
    // The request's template loading runs from its first load to the end of its last.
    HTTPMarkRequestTimeOnce(s, kMarkTemplateStart);
    if (!IsPlainName(name)) {
        *err = kTemplateBadName;
        return nullptr;
    }
    const std::string folder = Folder();
    std::string lang = LanguageOf(s);
    std::string path = folder + "/" + lang + "/" + name;
    FileStamp stamp;
    if (!StatFile(path, &stamp) && lang != "en") {
        lang = "en";
        path = folder + "/en/" + name;
    }
    if (!StatFile(path, &stamp)) {
        *err = kTemplateNotFound;
        return nullptr;
    }
    // Lower-case letters: request paths become upper-cased cache names, so none meets this one.
    // The Template bag of the set (the table and language) keeps the compiled form under the name.
    const std::string key =
        std::string("|/1:12|WWW|template sets|") + TableName(ownTable) + "/" + lang + "|" + name;
    std::unique_ptr<LoadedTemplate> loaded(new (std::nothrow) LoadedTemplate());
    if (!loaded) {
        *err = kTemplateNoMemory;
        return nullptr;
    }
    loaded->name = name;
    loaded->contentType = ContentTypeOf(name);
    if (FromCache(key, stamp, loaded.get())) {
        HTTPMarkRequestTime(s, kMarkTemplateEnd);
        return loaded.release();
    }

    std::string text;
    if (ZPErr e = ReadFile(path, gSettings.maxBytes, &text)) {
        if (e == kTemplateTooLarge)
            ModuleLog(kLogHTTPScript, 0, "Template \"%s\" is larger than %llu bytes, not loaded",
                      LogEscapeText(path).c_str(), static_cast<unsigned long long>(gSettings.maxBytes));
        *err = e;
        return nullptr;
    }
    std::unique_ptr<TemplateCompiler> compiler(new (std::nothrow) TemplateCompiler(&s, gSettings.compile));
    if (!compiler) {
        *err = kTemplateNoMemory;
        return nullptr;
    }
    int32_t status = 0;
    std::string bytes;
    if (!compiler->CompileText(text, name, ownTable, &status, &bytes)) {
        *err = status ? status : kTemplateNoMemory;
        return nullptr;
    }
    try {
        Keep(key, stamp, std::move(bytes), loaded.get());
    } catch (const std::bad_alloc&) {
        *err = kTemplateNoMemory;
        return nullptr;
    }
    HTTPMarkRequestTime(s, kMarkTemplateEnd);
    return loaded.release();
}

namespace {
HTTPTemplateSource gSource = nullptr;
}  // namespace

void HTTPSetTemplateSource(HTTPTemplateSource source) { gSource = source; }

LoadedTemplate* HTTPLoadSiteTemplate(CICHTTP& s, const char* name, const TagTableEntry* ownTable, bool allow95,
                                     ZPErr* err) {
    if (gSource) return gSource(s, name, ownTable, allow95, err);
    const std::string file = std::string(name ? name : "") + ".html";
    return HTTPLoadTemplateFile(s, file.c_str(), ownTable, err);
}

void HTTPReleaseTemplate(LoadedTemplate*& loaded) {
    if (!loaded) return;
    if (loaded->item) {
        const uint8_t* data = loaded->data;
        HTTPObjectCache::UnLockData(data);
        loaded->item = nullptr;
    }
    delete loaded;
    loaded = nullptr;
}

namespace {

// The type a page of t goes out with: the header-match rules' template type, else its own, else
// the site's response type, else HTML.
std::string PageType(const CICHTTP& s, const LoadedTemplate* t) {
    if (s.templateContentType[0]) return s.templateContentType;
    if (!t->contentType.empty()) return t->contentType;
    if (s.settings.contentType[0]) return s.settings.contentType;
    return "text/html; charset=utf-8";
}

ZPErr RunLoaded(CICHTTP& s, const LoadedTemplate* t, uint8_t flags, void* item) {
    TemplateRunInput in;
    in.name = t->name.c_str();
    in.cacheItem = t->item;
    in.runFlags = flags;
    in.item = static_cast<MLItem*>(item);
    return RunTemplate(s, t->data, t->size, in);
}

class LoadedTemplates final : public HTTPTemplates {
  public:
    HTTPTemplateLoaders loaders;

    const void* Load(CICHTTP& s, const char* name, HTTPTagTable table) override {
        ZPErr err = 0;
        LoadedTemplate* t = loaders.byName(s, name, HTTPTemplateTagTable(table), &err);
        if (!t && err && err != kTemplateNotFound && s.logLevel >= 1)
            HTTPLog(1, "Error:  Unable to load template \"%s\": %d", LogEscapeText(name ? name : "").c_str(), int(err));
        return t;
    }
    const void* LoadByID(CICHTTP& s, int32_t id, HTTPTagTable table) override {
        ZPErr err = 0;
        return loaders.byID(s, id, HTTPTemplateTagTable(table), &err);
    }
    ZPErr RunPage(CICHTTP& s, const void* compiled, int32_t tagFlags, void* item) override {
        const LoadedTemplate* t = static_cast<const LoadedTemplate*>(compiled);
        if (!t) return 0;
        if (!s.headersSent) {
            if (!s.statusCode) s.statusCode = 200;
            // A page made for this request: neither kept by caches nor cut by a range.
            s.rangeActive = 0;
            const std::string type = PageType(s, t);
            if (ZPErr e = s.HTTPSendHeaders(HTTPHead(s.statusCode).Type(type.c_str()).Streamed())) return e;
        }
        if (s.isHeadRequest) return 0;
        return RunLoaded(s, t, uint8_t(tagFlags), item);
    }
    ZPErr RunForm(CICHTTP& s, const void* compiled, int32_t mode, void* item) override {
        const LoadedTemplate* t = static_cast<const LoadedTemplate*>(compiled);
        return t ? RunLoaded(s, t, uint8_t(mode), item) : 0;
    }
    ZPErr SendFormByID(CICHTTP& s, int32_t formID, void* item) override {
        // Nothing of a request shown by its form asks for the editing or sending form: the form
        // is shown to be read.
        bool editMode = false;
        return HTTPSendFormTemplateByID(s, formID, static_cast<MLItem*>(item), &editMode);
    }
    void Release(CICHTTP&, const void* compiled) override {
        LoadedTemplate* t = const_cast<LoadedTemplate*>(static_cast<const LoadedTemplate*>(compiled));
        HTTPReleaseTemplate(t);
    }
};

// The error page of a session between Load and Release.
class LoadedErrorTemplates final : public HTTPErrorTemplates {
  public:
    HTTPTemplateLoaders loaders;

    bool Load(CICHTTP& s, const char* name, std::string* contentType) override {
        Release(s);
        ZPErr err = 0;
        LoadedTemplate* t = loaders.errorPage(s, name ? name : "", &err);
        if (!t) return false;
        fLoaded[&s] = t;
        *contentType = PageType(s, t);
        return true;
    }
    ZPErr Run(CICHTTP& s, void* item) override {
        auto it = fLoaded.find(&s);
        return it == fLoaded.end() ? 0 : RunLoaded(s, it->second, 1, item);
    }
    void Release(CICHTTP& s) override {
        auto it = fLoaded.find(&s);
        if (it == fLoaded.end()) return;
        HTTPReleaseTemplate(it->second);
        fLoaded.erase(it);
    }

  private:
    std::map<const CICHTTP*, LoadedTemplate*> fLoaded;
};

LoadedTemplates gTemplates;
LoadedErrorTemplates gErrorTemplates;

// The template files of the loader's folder: by name the file, by number "<number>.html".
LoadedTemplate* FileByName(CICHTTP& s, const char* name, const TagTableEntry* ownTable, ZPErr* err) {
    return HTTPLoadTemplateFile(s, name, ownTable, err);
}
LoadedTemplate* FileByID(CICHTTP& s, int32_t id, const TagTableEntry* ownTable, ZPErr* err) {
    char name[32];
    snprintf(name, sizeof name, "%d.html", int(id));
    return HTTPLoadTemplateFile(s, name, ownTable, err);
}
LoadedTemplate* FileErrorPage(CICHTTP& s, const char* name, ZPErr* err) {
    const std::string file = std::string(name ? name : "") + ".html";
    return HTTPLoadTemplateFile(s, file.c_str(), FormTagTable, err);
}

}  // namespace

HTTPTemplates* HTTPFileTemplates() {
    static LoadedTemplates files;
    files.loaders = HTTPTemplateLoaders{FileByName, FileByID, FileErrorPage};
    return &files;
}

void HTTPInstallLoadedTemplates(const HTTPTemplateLoaders& loaders) {
    InitHTTP();
    gTemplates.loaders = loaders;
    gErrorTemplates.loaders = loaders;
    HTTPSetTemplates(&gTemplates);
    HTTPSetErrorTemplates(&gErrorTemplates);
}
