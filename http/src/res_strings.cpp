// Localised texts of the web interface: the languages' string lists, a session's search through
// its scopes, and the caret and printf fillers and the duration text built on them.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "charset/charset.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_rez.h"
#include "doc/htmlencode.h"
#include "inetcli/field_value.h"
#include "http/http_resources.h"
#include "http/http_session.h"

namespace {

// Finds the web interface's texts and shapes them for output. String lookups ask the resource
// files first, through WalkScopes, and then the language tables in fScopes; GetResourceText reads
// the tables alone. Activate picks the tables and resets everything else, so the session file,
// packages and site languages have to be set after it. The session's members read into the shared
// resWork and encode or convert through resScratch, so each lookup overwrites the text of the one
// before and two must not run at once on one session.
std::mutex gLanguagesLock;
// The map is built on first use, whatever the order of static initialisation. Callers hold
// gLanguagesLock while they touch it.
std::map<std::string, std::shared_ptr<const HTTPLanguageStrings>>& Languages() {
    static std::map<std::string, std::shared_ptr<const HTTPLanguageStrings>> m;
    return m;
}

// size must be at least 1, since size - 1 would wrap at 0. The result is the number of bytes
// stored, not the text's full length: 10 bytes into a buffer of 5 return 4.
int32_t CopyOut(const std::string& text, char* out, size_t size) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
    return int32_t(n);
}

}  // namespace

void HTTPSetLanguageStrings(const std::string& language, std::shared_ptr<const HTTPLanguageStrings> strings) {
    std::lock_guard<std::mutex> g(gLanguagesLock);
    // Replacing or erasing a table leaves sessions that already hold the old one unaffected; their
    // shared pointers keep it alive until their next Activate.
    if (strings) Languages()[language] = std::move(strings);
    else Languages().erase(language);
}

std::shared_ptr<const HTTPLanguageStrings> HTTPGetLanguageStrings(const std::string& language) {
    std::lock_guard<std::mutex> g(gLanguagesLock);
    auto it = Languages().find(language);
    return it == Languages().end() ? nullptr : it->second;
}

namespace {

// Not owned: the table must outlive every walk made through it. Each user loads the pointer once,
// so the test and the call see the same table.
std::atomic<const HTTPResourceFiles*> gFiles{nullptr};

// Appends code to the comma-separated list (capacity bytes with its NUL) unless the list holds it
// already (any case) or it would not fit; true when appended.
bool AddLanguageCode(char* list, size_t capacity, const std::string& code) {
    if (code.empty()) return false;
    size_t length = strlen(list);
    for (const char* p = list; *p;) {
        const char* end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        // Lengths are compared first, so EN does not count as present in a list that holds just
        // EN-US.
        if (n == code.size() && strncasecmp(p, code.c_str(), n) == 0) return false;
        p += n + (end ? 1 : 0);
    }
    // Counts the comma and the NUL: adding DE to a list holding EN needs 2 + 2 + 1 + 1 = 6 bytes.
    if (length + code.size() + (length ? 1 : 0) + 1 > capacity) return false;
    if (length) list[length++] = ',';
    memcpy(list + length, code.data(), code.size());
    list[length + code.size()] = 0;
    return true;
}

// One string read from the first file of a walk that has it.
struct StringQuery {
    bool single;  // 'STR ' number, else item index of 'STR#' list
    int32_t number, index;
    char* out;
    size_t size;
    // With 20000 the file's own code page is reported in got; any other value is passed to the
    // reader and reported back unchanged.
    uint16_t wanted;
    uint16_t got = 0;
    char* package;
    size_t packageSize;
};

// A resource whose reference is listed but whose bytes the reader refuses (a length past the
// file) is logged, so that a damaged file is found rather than silently skipped.
void LogUnreadable(CResFile* file, ZPFourCC type, int32_t id, const char* package) {
    // A negative size means the file does not list the resource, which is the ordinary miss and is
    // not logged.
    if (file->GetResourceSize(type, int16_t(id)) < 0 || file->GetResource(type, int16_t(id))) return;
    HTTPLog(1, "Resource '%c%c%c%c' %d of \"%s\" cannot be read: its data passes the end of the file",
            char(type >> 24), char(type >> 16), char(type >> 8), char(type), int(id),
            LogEscapeText(package ? package : "session").c_str());
}

int32_t ReadStringProc(CResFile* file, void* context, int32_t, const char* package) {
    if (!file) return 0;
    auto* q = static_cast<StringQuery*>(context);
    bool found;
    if (q->single) {
        // One byte of the buffer is kept for the NUL; callers have already refused a size of 0.
        int32_t maximum = int32_t(std::min<size_t>(q->size - 1, INT32_MAX - 1));
        found = file->ReadString(q->out, int16_t(q->number), maximum, q->wanted);
    } else {
        // List strings arrive counted, with the length in the first byte, so 255 characters and
        // that byte fill the array. They are turned into a NUL-ended text below.
        unsigned char counted[256];
        int32_t maximum = int32_t(std::min<size_t>(q->size - 1, 255));
        found = file->ReadListString(counted, int16_t(q->number), q->index, maximum, q->wanted);
        if (found) {
            size_t n = std::min<size_t>(counted[0], q->size - 1);
            memcpy(q->out, counted + 1, n);
            q->out[n] = 0;
        }
    }
    if (!found) {
        // Whatever a failed read left in the buffer is dropped before the next file is tried.
        q->out[0] = 0;
        LogUnreadable(file, q->single ? ZPMakeFourCC("STR ") : ZPMakeFourCC("STR#"), q->number, package);
        return 0;
    }
    q->got = q->wanted == 20000 ? file->GetCodePage() : q->wanted;
    if (q->package && q->packageSize) snprintf(q->package, q->packageSize, "%s", package ? package : "");
    return 1;
}

// The pair carries the list number in and the count out. A file whose list is missing or empty is
// passed over, so a later file can still answer.
int32_t CountStringsProc(CResFile* file, void* context, int32_t, const char*) {
    if (!file) return 0;
    auto* q = static_cast<std::pair<int32_t, int32_t>*>(context);
    int32_t n = file->CountListStrings(int16_t(q->first));
    if (n <= 0) return 0;
    q->second = n;
    return 1;
}

// The first file of the walk decides, even when its code page is 0; GetCharset then falls through
// to 0.
int32_t CodePageProc(CResFile* file, void* context, int32_t, const char*) {
    if (!file) return 0;
    *static_cast<uint16_t*>(context) = file->GetCodePage();
    return 1;
}

}  // namespace

void HTTPSetResourceFiles(const HTTPResourceFiles* files) { gFiles.store(files); }
const HTTPResourceFiles* HTTPGetResourceFiles() { return gFiles.load(); }

HTTPResourceSet::~HTTPResourceSet() { Reset(); }

// Gives up the session's file and storage and empties the settings tied to them. The language
// tables in fScopes stay; Activate clears those itself.
void HTTPResourceSet::Reset() {
    if (fSession) fSession->Release();
    fSession = nullptr;
    if (fSessionStorage) fSessionStorage->Release();
    fSessionStorage = nullptr;
    fPackages.clear();
    fSite[0] = fSiteLanguage[0] = fLanguages[0] = 0;
    fLanguageCount = 0;
    fIconSet[0] = fPictureSet[0] = fSoundSet[0] = 0;
    // Form lists kept so far were found through the files and languages just dropped.
    ClearFormCaches();
}

// One reference to each object passes to the set, which releases what it held before. Handing in
// the object already held therefore needs a further reference, or it is released before it is
// stored again.
void HTTPResourceSet::AdoptSessionFile(CResFile* file, CRoot* storage) {
    if (fSession) fSession->Release();
    if (fSessionStorage) fSessionStorage->Release();
    fSession = file;
    fSessionStorage = storage;
}

void HTTPResourceSet::SetSiteLanguages(const char* site, const char* siteLanguage, const char* acceptLanguage) {
    snprintf(fSite, sizeof fSite, "%s", site ? site : "");
    snprintf(fSiteLanguage, sizeof fSiteLanguage, "%s", siteLanguage ? siteLanguage : "");
    fLanguages[0] = 0;
    fLanguageCount = 0;
    // The configured default languages (web settings), "EN" without them.
    char defaults[64] = "EN";
    // The configuration call may leave the buffer changed or empty, so the default is written
    // again.
    if (!GetCfgString(nullptr, defaults, sizeof defaults, 84, 2017, 0) || !defaults[0]) snprintf(defaults, sizeof defaults, "EN");
    // A region's primary language goes after the region's codes, before the next language.
    std::string pending;
    // The count follows the codes really added; a duplicate or one that no longer fits is not
    // counted.
    auto append = [&](const std::string& code) {
        if (AddLanguageCode(fLanguages, sizeof fLanguages, code)) fLanguageCount++;
    };
    // Runs once over the browser's list and once over the defaults, with pending carried across.
    // For de-AT,de-CH,fr and the default EN, de waits while the regions of de last and is added
    // when fr arrives, giving de-AT,de-CH,de,fr,EN.
    auto take = [&](const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find(',', at);
            if (end == std::string::npos) end = text.size();
            std::string code = text.substr(at, std::min<size_t>(end - at, 63));
            at = end + 1;
            // A weight such as ;q=0.8 is cut off and not evaluated; the order in the list alone
            // decides preference.
            code = code.substr(0, code.find(';'));
            if (code.empty()) continue;
            size_t dash = code.find('-');
            if (dash != std::string::npos) {
                std::string primary = code.substr(0, dash);
                // The same primary language as the waiting one means another region of it, so
                // adding it is put off further.
                if (!pending.empty() && strcasecmp(pending.c_str(), primary.c_str()) != 0) append(pending);
                pending = primary;
            } else {
                // When the plain code is the waiting one, it is added once, by the append below.
                if (!pending.empty() && strcasecmp(pending.c_str(), code.c_str()) != 0) append(pending);
                pending.clear();
            }
            append(code);
        }
    };
    // At most the first 128 bytes of the browser's list are read.
    take(std::string(acceptLanguage ? acceptLanguage : "").substr(0, 128));
    take(defaults);
    // A list that ends in a region still has its primary language waiting here.
    if (!pending.empty()) append(pending);
    // The languages decide which files a form search reaches, so lists found under the old ones no
    // longer hold.
    ClearFormCaches();
}

// Indexes start at 0. With a null out it merely tells whether the entry exists; past the last
// entry it returns false with out emptied.
bool HTTPResourceSet::GetLanguage(int32_t index, char* out, size_t size) const {
    if (out && size) out[0] = 0;
    if (index < 0) return false;
    const char* p = fLanguages;
    for (int32_t i = 0; *p; i++) {
        const char* end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (i == index) {
            if (out && size) snprintf(out, size, "%.*s", int(n), p);
            return true;
        }
        if (!end) break;
        p = end + 1;
    }
    return false;
}

void HTTPResourceSet::SetIconSet(const char* name) { snprintf(fIconSet, sizeof fIconSet, "%s", name ? name : ""); }
void HTTPResourceSet::SetPictureSet(const char* name) {
    snprintf(fPictureSet, sizeof fPictureSet, "%s", name ? name : "");
}
void HTTPResourceSet::SetSoundSet(const char* name) { snprintf(fSoundSet, sizeof fSoundSet, "%s", name ? name : ""); }

// Without registered files the result is 0, which string lookups read as not found and go on to
// the language tables.
int32_t HTTPResourceSet::WalkScopes(int32_t selector, HTTPScopeProc proc, void* context) const {
    const HTTPResourceFiles* files = gFiles.load();
    if (!files || !files->walkScopes || !proc) return 0;
    return files->walkScopes(*this, selector, proc, context);
}

int32_t HTTPResourceSet::WalkPackageScopes(const char* name, HTTPScopeProc proc, void* context) const {
    if (!name || !*name) return kScopeError;
    const HTTPResourceFiles* files = gFiles.load();
    if (!files || !files->walkPackageScopes || !proc) return 0;
    return files->walkPackageScopes(*this, name, proc, context);
}

// Merges the package's data before listing its name, so a failed merge returns its code and leaves
// no entry behind. Bad arguments give 7001 and a failed listing for lack of memory gives 1002.
int32_t HTTPResourceSet::AddOverridePackage(const char* name, uint32_t version, const uint8_t* data, uint64_t size,
                                            HTTPMergeYield yield, void* yieldContext) {
    if (!name || !*name || !data || !size) return 7001;
    const HTTPResourceFiles* files = gFiles.load();
    if (files && files->mergePackage) {
        int32_t r = files->mergePackage(*this, name, data, size, yield, yieldContext);
        if (r) return r;
    }
    try {
        // Names are kept to 63 bytes, and FindRegistryName compares against this shortened form.
        fPackages.emplace_back(std::string(name).substr(0, 63), version);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t HTTPResourceSet::ActivateOverride(const std::string& name, uint32_t version, const uint8_t* data,
                                          uint64_t size) {
    // Version 0 is refused because FindRegistryName returns 0 for a package that is not listed.
    if (name.empty() || !version) return 7001;
    return AddOverridePackage(name.c_str(), version, data, size, nullptr, nullptr);
}

// Ignores case, and the first entry of that name answers when several are listed.
uint32_t HTTPResourceSet::FindRegistryName(const std::string& name) const {
    for (const auto& p : fPackages)
        if (strcasecmp(p.first.c_str(), name.c_str()) == 0) return p.second;
    return 0;
}

// The order of the pushes is the search order: the language's own table comes first and the second
// one fills in texts it lacks. Reset also empties the packages and site languages, so those are to
// be set again afterwards.
void HTTPResourceSet::Activate(const std::string& language) {
    fScopes.clear();
    Reset();
    if (!language.empty())
        if (auto s = HTTPGetLanguageStrings(language)) fScopes.push_back(std::move(s));
    if (auto s = HTTPGetLanguageStrings("")) fScopes.push_back(std::move(s));
}

int32_t HTTPResourceSet::GetIndString(int32_t list, int32_t index, char* out, size_t size, uint16_t* charset) const {
    return GetIndStringFrom(list, index, out, size, charset, nullptr, 0);
}

// A positive result is a scope number when a file had the string and the count of bytes copied
// when a table had it. An empty table text gives 0, like a missing one, and -1 means there was no
// buffer.
int32_t HTTPResourceSet::GetIndStringFrom(int32_t list, int32_t index, char* out, size_t size, uint16_t* charset,
                                          char* package, size_t packageSize) const {
    if (!out || !size) return -1;
    out[0] = 0;
    if (package && packageSize) package[0] = 0;
    StringQuery q{false, list, index, out, size, charset ? *charset : uint16_t(20000), 0, package, packageSize};
    // The file reader takes a 16-bit list number, so a larger one must not reach it, where it
    // would be narrowed to another list. The tables below are still searched.
    if (index >= 1 && list >= INT16_MIN && list <= INT16_MAX) {
        int32_t scope = WalkScopes(kSelectLanguages, ReadStringProc, &q);
        if (scope > 0) {
            if (charset) *charset = q.got;
            return scope;
        }
    }
    for (const auto& scope : fScopes) {
        auto it = scope->lists.find({list, index});
        if (it == scope->lists.end()) continue;
        // The caller's charset is replaced if it asked with 20000; the table's text itself is
        // copied unconverted.
        if (charset && *charset == 20000) *charset = scope->charset;
        return CopyOut(it->second, out, size);
    }
    return 0;
}

int32_t HTTPResourceSet::CountIndStrings(int32_t list) const {
    int32_t count = 0;
    CountIndStrings(list, &count);
    return count;
}

int32_t HTTPResourceSet::GetString(int32_t number, char* out, size_t size, uint16_t* charset) const {
    return GetStringFrom(number, out, size, charset, nullptr, 0);
}

int32_t HTTPResourceSet::GetStringFrom(int32_t number, char* out, size_t size, uint16_t* charset, char* package,
                                       size_t packageSize) const {
    if (!out || !size) return -1;
    out[0] = 0;
    if (package && packageSize) package[0] = 0;
    // The item index is 0 here because ReadStringProc does not use it for a single string.
    StringQuery q{true, number, 0, out, size, charset ? *charset : uint16_t(20000), 0, package, packageSize};
    if (number >= INT16_MIN && number <= INT16_MAX) {
        int32_t scope = WalkScopes(kSelectLanguages, ReadStringProc, &q);
        if (scope > 0) {
            if (charset) *charset = q.got;
            return scope;
        }
    }
    for (const auto& scope : fScopes) {
        auto it = scope->singles.find(number);
        if (it == scope->singles.end()) continue;
        if (charset && *charset == 20000) *charset = scope->charset;
        return CopyOut(it->second, out, size);
    }
    return 0;
}

int32_t HTTPResourceSet::GetListItem(int32_t number, int32_t item, char* out, size_t size, uint16_t* charset) const {
    if (!out || !size || number < 1 || item < 1) return -1;
    std::string whole(4096, '\0');
    // Each list holds 16 numbers, starting at list 800: number 35 gives 800 + 34 / 16 = 802 and
    // index 34 % 16 + 1 = 3. GetCommandString uses the same layout.
    int32_t n = GetIndString(800 + (number - 1) / 16, (number - 1) % 16 + 1, whole.data(), whole.size(), charset);
    out[0] = 0;
    if (n <= 0) return n;
    whole.resize(size_t(n));
    size_t at = 0;
    for (int32_t i = 1; i < item; i++) {
        at = whole.find(';', at);
        // Too few items give 0 and an empty out, unlike GetCommandString, which falls back to the
        // first field.
        if (at == std::string::npos) return 0;
        at++;
    }
    // For the last item find returns npos, and npos - at is still large enough for substr to take
    // the rest.
    return CopyOut(whole.substr(at, whole.find(';', at) - at), out, size);
}

// Searches the language tables and not the files. The result is the text's full length even if out
// was too small, and at least 1, so that an empty text differs from the 0 of a missing one.
int32_t HTTPResourceSet::GetResourceText(int32_t scope, uint32_t category, int32_t id, int32_t index, char* out,
                                         size_t size, uint16_t* charset, const HTTPResourceItem** item) const {
    if (out && size) out[0] = 0;
    if (item) *item = nullptr;
    static const int32_t kDefaultKinds[3] = {8, 4, 16};
    // A nonzero scope is the single kind to try. Otherwise every table is asked for kind 8 before
    // any is asked for kind 4, and then 16.
    const int32_t* kinds = scope ? &scope : kDefaultKinds;
    int kindCount = scope ? 1 : 3;
    for (int k = 0; k < kindCount; k++)
        for (const auto& s : fScopes) {
            if (s->kind != kinds[k]) continue;
            auto it = s->items.find({category, id, index});
            if (it == s->items.end()) continue;
            const HTTPResourceItem& found = it->second;
            // Points into a table held by fScopes, so it must not be used after the next Activate.
            if (item) *item = &found;
            if (charset) *charset = found.charset ? found.charset : 10000;
            std::string text = found.isNumber ? std::to_string(found.number) : found.text;
            // A null out is allowed when item is asked for, as GetResFieldValue does; with neither
            // the result is -1.
            if (out && size) CopyOut(text, out, size);
            else if (!item) return -1;
            return std::max<int32_t>(1, int32_t(std::min<size_t>(text.size(), INT32_MAX)));
        }
    return 0;
}

// Gives the highest index of the list, not the number of stored strings: indexes 1, 2 and 5 count
// as 5. The result is the scope or, from a table, its kind.
int32_t HTTPResourceSet::CountIndStrings(int32_t list, int32_t* count) const {
    if (count) *count = 0;
    std::pair<int32_t, int32_t> q{list, 0};
    int32_t scope = list >= INT16_MIN && list <= INT16_MAX ? WalkScopes(kSelectLanguages, CountStringsProc, &q) : 0;
    if (scope > 0) {
        if (count) *count = q.second;
        return scope;
    }
    for (const auto& table : fScopes) {
        // Keys are ordered by list and then index, so the entry before the first key of list + 1
        // is this list's last. INT32_MAX is handled apart because adding 1 would overflow.
        auto next = list == INT32_MAX ? table->lists.end() : table->lists.lower_bound({list + 1, INT32_MIN});
        if (next == table->lists.begin()) continue;
        auto last = std::prev(next);
        // The entry before may belong to a lower list, which means that this table lacks the one
        // asked for.
        if (last->first.first != list || last->first.second <= 0) continue;
        if (count) *count = last->first.second;
        return table->kind;
    }
    return 0;
}

// Takes one field, counted from 0, out of a command's semicolon-separated text and strips its
// markers. Unlike GetIndString it reports no charset; it converts to wantedCharset itself.
int32_t HTTPResourceSet::GetCommandString(int32_t number, int32_t field, char* out, size_t size,
                                          uint16_t wantedCharset) const {
    if (!out || !size) return -1;
    out[0] = 0;
    if (number < 1) return 0;
    char text[256];
    uint16_t stored = 20000;
    int32_t scope = GetIndString(800 + ((number - 1) >> 4), ((number - 1) % 16) + 1, text, sizeof text, &stored);
    if (scope <= 0) return scope;
    if (stored == 0) stored = 10000;
    // Skip field separators; too few of them: the first field.
    const char* start = text;
    for (int32_t f = 0; f < field; f++) {
        const char* semi = strchr(start, ';');
        if (!semi) {
            start = text;
            break;
        }
        start = semi + 1;
    }
    // A field that starts with a dollar sign may carry its name after $i, up to the next dollar
    // sign: from $x$iOpen$ the text Open is taken.
    bool toDollar = false;
    if (*start == '$')
        for (const char* d = strchr(start + 1, '$'); d; d = strchr(d + 1, '$'))
            if (d[1] == 'i') {
                start = d + 2;
                toDollar = true;
                break;
            }
    std::string chosen;
    // Ampersands are dropped, so Open &file becomes Open file.
    for (const char* p = start; *p && *p != ';' && !(toDollar && *p == '$'); p++)
        if (*p != '&') chosen += *p;
    if (wantedCharset == 0 || wantedCharset == 20000 || wantedCharset == stored) {
        CopyOut(chosen, out, size);
        return scope;
    }
    uint32_t got = CharsetConvertString(chosen.c_str(), stored, out, uint32_t(std::min<size_t>(size, UINT32_MAX)),
                                        wantedCharset, kLineEndNone);
    // Ends the text where the conversion stopped, or in the last byte when it filled the buffer.
    out[std::min<size_t>(got, size - 1)] = 0;
    return scope;
}

// Asks the active tables first and the files after them, the reverse of the string lookups. 0
// means neither gave a charset, and GetResCharset then uses the server's.
uint16_t HTTPResourceSet::GetCharset() const {
    if (!fScopes.empty()) return fScopes.front()->charset;
    uint16_t page = 0;
    return WalkScopes(kSelectLanguages, CodePageProc, &page) > 0 ? page : 0;
}

size_t HTTPCaretFill(char* out, size_t size, const char* pattern, std::initializer_list<const char*> texts) {
    if (!out || !size) return 0;
    std::string r;
    // One ^0 anywhere makes all markers count from 0. With the texts 3 and 9, both ^1 of ^2 and ^0
    // of ^1 give 3 of 9.
    bool fromZero = pattern && strstr(pattern, "^0") != nullptr;
    for (const char* p = pattern ? pattern : ""; *p;) {
        if (*p == '^' && isdigit(uint8_t(p[1]))) {
            size_t n = 0;
            p++;
            while (isdigit(uint8_t(*p)) && n < 1000) n = n * 10 + size_t(*p++ - '0');
            // For n = 0 counted from 1 the subtraction wraps, which is why the test below also
            // asks for n > 0.
            size_t at = fromZero ? n : n - 1;
            // A marker without a matching text, or with a null one, disappears from the result.
            // Inserted texts are not scanned again, so a ^1 inside one stays as it is.
            if ((fromZero || n > 0) && at < texts.size()) {
                const char* t = texts.begin()[at];
                r += t ? t : "";
            }
            continue;
        }
        r += *p++;
    }
    return size_t(CopyOut(r, out, size));
}

// Patterns come from resources and may not fit the values given, so each conversion is checked and
// rebuilt before it reaches snprintf. If one does not fit, the whole pattern is returned as
// written rather than half filled; values left over are ignored.
size_t HTTPFormatText(char* out, size_t size, const char* pattern, std::initializer_list<HTTPFormatArg> values) {
    if (!out || !size) return 0;
    if (!pattern) pattern = "";
    std::string r;
    size_t used = 0;
    bool asWritten = false;
    for (const char* p = pattern; *p && !asWritten;) {
        if (*p != '%') {
            r += *p++;
            continue;
        }
        if (p[1] == '%') {
            r += '%';
            p += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion, with digits only.
        const char* q = p + 1;
        std::string conversion = "%";
        while (*q && strchr("-+ #0", *q)) conversion += *q++;
        // At most three digits are accepted, which holds a width to 999 and within the 1200 bytes
        // of piece. The same limit applies to the precision.
        int digits = 0;
        while (isdigit(uint8_t(*q)) && digits < 3) conversion += *q++, digits++;
        if (isdigit(uint8_t(*q))) {
            asWritten = true;
            break;
        }
        if (*q == '.') {
            conversion += *q++;
            digits = 0;
            while (isdigit(uint8_t(*q)) && digits < 3) conversion += *q++, digits++;
            if (isdigit(uint8_t(*q))) {
                asWritten = true;
                break;
            }
        }
        while (*q && strchr("hlLqjzt", *q)) q++;
        // The pattern's length marks are skipped because numbers are passed as long long: %lu is
        // rebuilt as %llu.
        if (q[0] == 'I' && q[1] == '6' && q[2] == '4') q += 3;
        char conv = *q;
        // The end of the pattern must be caught before the strchr below, which would find a NUL as
        // the end of its own string. Too few values end here too.
        if (!conv || used >= values.size()) {
            asWritten = true;
            break;
        }
        const HTTPFormatArg& v = values.begin()[used];
        char piece[1200];
        if (strchr("diuxXoc", conv) && !v.isText) {
            if (conv == 'c') snprintf(piece, sizeof piece, (conversion + "c").c_str(), int(v.number));
            else snprintf(piece, sizeof piece, (conversion + "ll" + conv).c_str(), v.number);
        } else if (conv == 's' && v.isText) {
            snprintf(piece, sizeof piece, (conversion + "s").c_str(), v.text);
        } else {
            // Reached by a number for %s, a text for %d, and conversions not handled above, among
            // them a star width.
            asWritten = true;
            break;
        }
        r += piece;
        used++;
        p = q + 1;
    }
    if (asWritten) r = pattern;
    return size_t(CopyOut(r, out, size));
}

// ---- the session's members ----

void CICHTTP::GetResString(int32_t list, int32_t index, char* out, size_t size, uint16_t charset, const char* def) {
    if (!out || !size) return;
    out[0] = 0;
    resWork[0] = 0;
    // Goes in as the charset wanted and comes back as the one the text was found in.
    uint16_t cs = charset;
    int32_t n = resources.GetIndString(list, index, resWork, sizeof resWork, &cs);
    if (n <= 0 && def) snprintf(resWork, sizeof resWork, "%s", def);
    // Still 20000 when the default text was used, for instance, so the session's resource charset
    // stands in.
    if (cs == 20000) cs = GetResCharset();
    // A text beginning with < is taken as finished HTML and copied unencoded; charset 0 turns
    // encoding off for any text.
    if (resWork[0] != '<' && charset != 0) {
        HTMLEncodeText(resWork, out, uint32_t(std::min<size_t>(size, UINT32_MAX)), cs, resScratch,
                       sizeof resScratch, cs, false);
    } else {
        snprintf(out, size, "%s", resWork);
    }
}

bool CICHTTP::GetResErrorText(int32_t code, char* out, size_t size, uint16_t charset) {
    if (code <= 0) {
        if (out && size) out[0] = 0;
        return true;
    }
    if (code < 100 || code > 6999) return false;
    // The hundreds choose the list and the rest the index: code 1234 reads list 120, index 34.
    GetResString(code / 100 * 10, code % 100, out, size, charset, "");
    return true;
}

// Copies the filled text without HTML encoding. The texts and def must not point into resWork,
// since the lookup overwrites it before they are read.
size_t CICHTTP::GetResStringSubst(char* out, size_t size, int32_t list, int32_t index, uint16_t charset,
                                  const char* def, std::initializer_list<const char*> texts) {
    if (!out || !size) return 0;
    resWork[0] = 0;
    uint16_t cs = charset;
    int32_t n = resources.GetIndString(list, index, resWork, sizeof resWork, &cs);
    if (n <= 0) snprintf(resWork, sizeof resWork, "%s", def ? def : "");
    return HTTPCaretFill(out, size, resWork, texts);
}

// Like GetResStringSubst, but with printf conversions; a pattern that does not fit the values
// comes out unfilled.
size_t CICHTTP::GetResStringFormat(char* out, size_t size, int32_t list, int32_t index, uint16_t charset,
                                   const char* def, std::initializer_list<HTTPFormatArg> values) {
    if (!out || !size) return 0;
    resWork[0] = 0;
    uint16_t cs = charset;
    int32_t n = resources.GetIndString(list, index, resWork, sizeof resWork, &cs);
    if (n <= 0) snprintf(resWork, sizeof resWork, "%s", def ? def : "");
    return HTTPFormatText(out, size, resWork, values);
}

void CICHTTP::GetResIDString(int32_t number, char* out, size_t size, uint16_t outCharset, const char* def) {
    if (!out || !size) return;
    out[0] = 0;
    resWork[0] = 0;
    // Asks for the charset the string is stored in, so that the encoder can be given both it and
    // outCharset.
    uint16_t cs = 20000;
    int32_t n = resources.GetString(number, resWork, sizeof resWork, &cs);
    if (n <= 0 && def) snprintf(resWork, sizeof resWork, "%s", def);
    if (cs == 20000) cs = GetResCharset();
    if (resWork[0] != '<' && outCharset != 0)
        HTMLEncodeText(resWork, out, uint32_t(std::min<size_t>(size, UINT32_MAX)), cs, resScratch, sizeof resScratch,
                       outCharset, false);
    else
        snprintf(out, size, "%s", resWork);
}

void CICHTTP::GetResListItem(int32_t number, int32_t item, char* out, size_t size, uint16_t charset,
                             const char* def) {
    if (!out || !size) return;
    out[0] = 0;
    resWork[0] = 0;
    uint16_t cs = charset;
    int32_t n = resources.GetListItem(number, item, resWork, sizeof resWork, &cs);
    if (n <= 0 && def) snprintf(resWork, sizeof resWork, "%s", def);
    if (cs == 20000) cs = GetResCharset();
    if (resWork[0] != '<' && charset != 0) {
        // With 20000 the charset reported by the lookup is used; otherwise the one the caller
        // asked for.
        uint16_t from = charset == 20000 ? cs : charset;
        HTMLEncodeText(resWork, out, uint32_t(std::min<size_t>(size, UINT32_MAX)), from, resScratch,
                       sizeof resScratch, GetInternetCodePage(from), false);
    } else {
        snprintf(out, size, "%s", resWork);
    }
}

namespace {

// The text found, else the default, else an empty text, as a field value.
void StoreFieldText(FieldValue* value, const char* found, const char* def, int16_t fieldID, int32_t index) {
    ClearFieldValue(value);
    // An empty text counts as missing here, so the default replaces it.
    SetFieldValueCString(value, found && *found ? found : def ? def : "", fieldID, index);
}

}  // namespace

void CICHTTP::GetResStringField(int32_t list, int32_t index, FieldValue* value, uint16_t charset, const char* def) {
    if (!value) return;
    uint16_t cs = charset;
    int32_t n = resources.GetIndString(list, index, resWork, sizeof resWork, &cs);
    // resWork is not emptied beforehand, so the test of n keeps an earlier call's text out of the
    // value.
    StoreFieldText(value, n > 0 ? resWork : nullptr, def, int16_t(list), index);
}

void CICHTTP::GetResStringByIndex(int32_t number, FieldValue* value, uint16_t charset, const char* def) {
    if (!value) return;
    uint16_t cs = charset;
    int32_t n = resources.GetString(number, resWork, sizeof resWork, &cs);
    StoreFieldText(value, n > 0 ? resWork : nullptr, def, int16_t(number), 0);
}

void CICHTTP::GetResListItemField(int32_t number, int32_t item, FieldValue* value, uint16_t charset,
                                  const char* def) {
    if (!value) return;
    uint16_t cs = charset;
    int32_t n = resources.GetListItem(number, item, resWork, sizeof resWork, &cs);
    StoreFieldText(value, n > 0 ? resWork : nullptr, def, int16_t(number), item);
}

bool CICHTTP::GetResErrorField(int32_t code, FieldValue* value, uint16_t charset) {
    // Unlike GetResErrorText, codes of 0 and below are refused here and leave the value untouched.
    if (code < 100 || code > 6999) return false;
    GetResStringField(code / 100 * 10, code % 100, value, charset, "");
    return true;
}

// Delivers a table text converted to wantedCharset and without HTML encoding; 0 takes it as
// stored. scope limits the search to one kind of table, as in GetResourceText.
void CICHTTP::GetResStringN(uint32_t category, int32_t id, int32_t index, char* out, size_t size,
                            uint16_t wantedCharset, const char* def, int32_t scope) {
    if (!out || !size) return;
    out[0] = 0;
    resWork[0] = 0;
    uint16_t cs = wantedCharset;
    int32_t n = resources.GetResourceText(scope, category, id, index, resWork, sizeof resWork, &cs);
    if (n <= 0) {
        if (!def) return;
        snprintf(resWork, sizeof resWork, "%s", def);
        // The default is taken to be in the wanted charset already, which makes the test below
        // skip the conversion.
        cs = wantedCharset;
    }
    if (wantedCharset != 0 && cs != wantedCharset) {
        uint32_t got = CharsetConvertString(resWork, cs, resScratch, sizeof resScratch, wantedCharset, kLineEndNone);
        // The count bounds the copy, so the converted text need not end in a NUL.
        snprintf(out, size, "%.*s", int(got), resScratch);
    } else {
        snprintf(out, size, "%s", resWork);
    }
}

// Gets the item itself rather than a copy through resWork, so a long text is not cut and a number
// stays a number. IsKnownFormID relies on the positive result to tell a found value from none.
int32_t CICHTTP::GetResFieldValue(uint32_t category, int32_t id, int32_t index, FieldValue* value,
                                  uint16_t wantedCharset, int32_t scope) {
    if (!value) return 0;
    ClearFieldValue(value);
    uint16_t cs = wantedCharset;
    const HTTPResourceItem* item = nullptr;
    int32_t n = resources.GetResourceText(scope, category, id, index, nullptr, 0, &cs, &item);
    if (n <= 0 || !item) return n;
    if (item->isNumber) {
        SetFieldValueLong(value, item->number, int16_t(id), index);
        return n;
    }
    const std::string& text = item->text;
    if (wantedCharset == 0 || cs == wantedCharset) {
        SetFieldValueString(value, text.data(), text.size(), int16_t(id), index);
        return n;
    }
    // Converted in pieces of at most 4096 output bytes until the whole text is taken or a piece
    // converts nothing.
    std::string converted;
    size_t at = 0;
    while (at < text.size()) {
        char piece[4096];
        // The size and both charsets are passed by address, so they are set afresh for each piece.
        uint64_t got = sizeof piece;
        uint16_t from = cs, to = wantedCharset;
        uint64_t took = CharsetConvert(text.data() + at, text.size() - at, &from, piece, &got, &to, kLineEndNone,
                                       kCSFlagComplete, kNormNone);
        if (!took) break;
        converted.append(piece, size_t(got));
        at += size_t(took);
    }
    SetFieldValueString(value, converted.data(), converted.size(), int16_t(id), index);
    return n;
}

uint16_t CICHTTP::GetResCharset() {
    uint16_t cs = resources.GetCharset();
    return cs ? cs : GetServerCharset();
}

// Splits the seconds over the units asked for by bits: 1 weeks, 2 days, 4 hours, 8 minutes, 16
// seconds. For 0 seconds it returns 0 and leaves out untouched.
size_t CICHTTP::GetResDurationText(uint32_t seconds, char* out, size_t size, uint32_t units, uint16_t charset) {
    if (!seconds || !out || !size) return 0;
    static const uint32_t kUnitSeconds[5] = {604800, 86400, 3600, 60, 1};
    uint32_t amount[5] = {};
    uint32_t rest = seconds;
    // A unit not asked for flows into the next smaller one that is: with units 12, 90000 seconds
    // become 25 hours. A remainder below the smallest chosen unit is dropped.
    for (int u = 0; u < 4; u++)
        if (units & (1u << u)) {
            amount[u] = rest / kUnitSeconds[u];
            rest %= kUnitSeconds[u];
        }
    if (units & 16) amount[4] = rest;
    // The number of nonzero amounts picks the style: full words for one, short words for two, and
    // compact forms for weeks, days and hours from three on.
    int count = 0;
    for (uint32_t a : amount) count += a ? 1 : 0;
    // The numbers are string indexes: singular and plural in list 7524, shortWord in 7525 and
    // compact in 143. Minutes and seconds have no compact form, since the loop uses it up to
    // hours.
    struct Words {
        int singular, plural, shortWord, compact;
        const char *dSingular, *dPlural, *dShort, *dCompact;
    };
    static const Words kWords[5] = {
        {12, 5, 5, 3, "Week", "Weeks", "w", "w"},        {11, 4, 4, 6, "Day", "Days", "Day", "d"},
        {10, 3, 3, 8, "Hour", "Hours", "Hr", "h"},       {9, 2, 2, 0, "Minute", "Minutes", "Min", nullptr},
        {8, 1, 1, 0, "Second", "Seconds", "s", nullptr},
    };
    std::string r;
    char piece[256];
    for (int u = 0; u < 5; u++) {
        if (!amount[u]) continue;
        // With four or more amounts the hours, minutes and seconds become a clock. 93784 seconds
        // with all units are 1 day, 2, 3 and 4, so the day is followed by 02:03:04, and the break
        // keeps minutes and seconds from being written twice.
        if (u == 2 && amount[3] && count > 3) {
            if (amount[4]) snprintf(piece, sizeof piece, " %02u:%02u:%02u", amount[2], amount[3], amount[4]);
            else snprintf(piece, sizeof piece, " %02u:%02u", amount[2], amount[3]);
            r += piece;
            break;
        }
        if (u <= 2 && count >= 3) {
            char compact[40];
            GetResStringFormat(compact, sizeof compact, 143, kWords[u].compact, charset, kWords[u].dCompact,
                               {static_cast<long long>(amount[u])});
            r += compact;
            continue;
        }
        snprintf(piece, sizeof piece, " %u ", amount[u]);
        r += piece;
        char word[256];
        // The singular needs an amount of 1 standing alone; beside another unit the short word is
        // used whatever the amount.
        if (count == 1 && amount[u] == 1)
            GetResString(7524, kWords[u].singular, word, sizeof word, charset, kWords[u].dSingular);
        else if (count == 1)
            GetResString(7524, kWords[u].plural, word, sizeof word, charset, kWords[u].dPlural);
        else
            GetResString(7525, kWords[u].shortWord, word, sizeof word, charset, kWords[u].dShort);
        // Kept within 255 bytes without splitting a character.
        size_t room = r.size() < 255 ? 255 - r.size() : 0;
        // When the cut would fall on a UTF-8 continuation byte, take moves back to the start of
        // that character.
        size_t take = std::min(room, strlen(word));
        while (take < strlen(word) && take > 0 && (uint8_t(word[take]) & 0xC0) == 0x80) take--;
        r.append(word, take);
    }
    // Clock and compact pieces are added without measuring, so the limit is applied once more to
    // the whole.
    if (r.size() > 255) r.resize(255);
    // Numbers and clock pieces begin with a space as separator, which the first one does not need.
    std::string shown = !r.empty() && r[0] == ' ' ? r.substr(1) : r;
    return size_t(CopyOut(shown, out, size));
}
