// The record walk of a page run.
#include "http/template/template_run.h"

#include "form_tags.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"
#include "data/item_fields.h"

namespace {

TemplateRunSettings gRunSettings;
TemplateTagRunner gTagRunner = nullptr;
TemplateObjectURLMaker gURLMaker = nullptr;
// The message of a page that failed while it was sent.
constexpr int32_t kMsgTemplateFailed = 750008;

// Runs in progress per session (all tasks share one thread; an entry goes when its count is 0).
std::map<const CICHTTP*, int32_t> gRunDepth;

struct RunDepth {
    explicit RunDepth(const CICHTTP* s) : fSession(s) { fDepth = ++gRunDepth[s]; }
    ~RunDepth() {
        auto it = gRunDepth.find(fSession);
        if (it != gRunDepth.end() && --it->second <= 0) gRunDepth.erase(it);
    }
    int32_t Depth() const { return fDepth; }
    const CICHTTP* fSession;
    int32_t fDepth;
};

void FlushCacheItem(HTTPObjCacheItem* item) {
    if (!item) return;
    item->flush = true;
    item->damaged = true;
}

// The pacing of the task between records; a connection that closed or timed out ends the run.
ZPErr Pace(CICHTTP& s) {
    if (ZPTaskLimitIO(gRunSettings.limitIO) != 1 || !s.stream) return 0;
    int st = s.stream->Status();
    uint32_t ms = uint32_t((ZPMicroseconds() - s.requestStart) / 1000);
    if (st == 2) {
        if (s.logLevel >= 1) HTTPLog(1, "Connection closed event while sending SSI (%ums)", ms);
        return kTemplateConnClosed;
    }
    if (st == 3) {
        if (s.logLevel >= 1) HTTPLog(1, "Connection timeout event while sending SSI (%ums)", ms);
        return kTemplateConnTimeout;
    }
    return 0;
}

// One record; *next is where the walk goes on, *stop ends it (the result stays).
ZPErr RunRecord(CICHTTP& s, const TemplateReader& reader, const TemplateRecord& r, const TemplateRunInput& in,
                size_t* next, bool* stop, uint32_t* backJumps) {
    const char* name = in.name;
    *next = r.next;
    switch (r.kind) {
        case kRecordText:
            if (s.logLevel >= 8)
                HTTPLog(8, "Template \"%s\": Sending %d chars: '%s'", name, int(r.text.size()),
                        LogEscapeText(r.text.substr(0, 100)).c_str());
            // An empty run sends nothing (SndData would take a size of 0 for a NUL-ended text).
            return r.text.empty() ? 0 : s.SndData(r.text.data(), int64_t(r.text.size()));
        case kRecordErrorText:
            if (s.logLevel >= 8)
                HTTPLog(8, "Template \"%s\": Sending %d char error text: '%s'", name, int(r.text.size()),
                        LogEscapeText(r.text.substr(0, 100)).c_str());
            return ReportSSIError(s, r.text, 0);
        case kRecordJump: {
            ModuleLog(kLogHTTPScript, 5, "Template \"%s\": jmp %ld", name, long(r.jump));
            if (r.jump >= -4 && r.jump <= 0) return 0;
            int64_t target = int64_t(r.offset) + r.jump;
            if (target <= 0 || size_t(target) >= reader.End() || (target & 3) != 0) {
                ModuleLog(kLogHTTPScript, 0, "Template \"%s\": jump %ld at %zu leaves the template", name,
                          long(r.jump), r.offset);
                *stop = true;
                return 0;
            }
            if (r.jump < 0 && ++*backJumps > gRunSettings.maxBackJumps) {
                ModuleLog(kLogHTTPScript, 0, "Template \"%s\": more than %u jumps back, aborting", name,
                          gRunSettings.maxBackJumps);
                *stop = true;
                return 0;
            }
            *next = size_t(target);
            return 0;
        }
        case kRecordSSI: {
            if (ZPErr e = Pace(s)) {
                *stop = true;
                return e;
            }
            ZPErr e = RunSSIOp(s, r, next, in.runFlags, in.item);
            if (e == kTemplateOpenConstruct) {
                ModuleLog(kLogHTTPScript, 0, "Template \"%s\": construct at %zu was never closed, aborting", name,
                          r.offset);
                *stop = true;
                return 0;
            }
            return e;
        }
        case kRecordTag:
        case kRecordTagArgs: {
            ModuleLog(kLogHTTPScript, 3, "Template \"%s\": Processing tag %u", name, r.code);
            int32_t cursor = r.kind == kRecordTag ? -1 : 0;
            const char* text = nullptr;
            char own[2048];
            ZPErr formStatus = 0;
            if (in.form && RunFormTag(s, r, &cursor, in, &formStatus)) return formStatus;
            if (r.code == 12 && !in.form) {
                // ITEM: the page's own object, whatever item the run describes (a form run's
                // ITEM is the item it was given).
                MLItem* objectItem = s.CoreObjectItem();
                text = RunTag(s, r, &cursor, in.runFlags, objectItem ? objectItem : in.item);
            } else if (r.code == 17) {
                RunListItemURI(s, r, in.item, own, sizeof own);
                text = own;
            } else if (r.code == 125) {
                snprintf(own, sizeof own, "%d", int(s.directoryMatchCount));
                text = own;
            } else {
                text = RunTag(s, r, &cursor, in.runFlags, in.item);
            }
            return text && *text ? s.SndData(text, int64_t(strlen(text))) : 0;
        }
    }
    ModuleLog(kLogHTTPScript, 1, "Template \"%s\": Unknown tag type template: %u", name, r.kind);
    *stop = true;
    return 0;
}

bool Is(std::string_view a, const char* b) { return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0; }
bool Begins(std::string_view a, const char* b) {
    size_t n = strlen(b);
    return a.size() >= n && strncasecmp(a.data(), b, n) == 0;
}

// The n-th (from 0) entry of the listing whose view kind is kind, counting what the listing
// shows; null when there is none.
MLItem* NthOfViewKind(CICHTTP& s, CRecordDataStore* list, int kind, int n) {
    const bool showDeleted = s.listShowsDeleted != 0;
    int counter = -1;
    for (int32_t row = 0; row < list->RowCount(); row++) {
        MLItem* it = list->GetItem(row);
        if (!it || GetItemViewKind(it, false) != kind) continue;
        if ((it->status & 0x10) && !showDeleted) continue;
        if (++counter == n) return it;
    }
    return nullptr;
}

// The entry of the current object's listing that its form picks to show first: the first whose
// field 8067 equals the number of the object's field 13907; null when either is missing.
MLItem* AutoSelectedEntry(CICHTTP& s) {
    CRecordDataStore* list = s.GetObjectListData(s.CoreCurrentObjID());
    FieldValue v{};
    const FieldValue* wanted = s.CoreCurrentField(13907, &v);
    MLItem* found = nullptr;
    if (list && wanted) {
        int32_t number = GetFieldValueNumber(wanted, true);
        for (int32_t row = 0; row < list->RowCount() && !found; row++) {
            MLItem* it = list->GetItem(row);
            if (it && MLItem::FindField(it, kFieldAutoSelect, nullptr, nullptr) && MLItem::GetFieldLong(it, kFieldAutoSelect) == number)
                found = it;
        }
    }
    ClearFieldValue(&v);
    return found;
}

bool IsParentEntry(const MLItem* item) {
    return item->Index == -1 && item->ObjID == -1 && item->name[0] == 2 && item->name[1] == '.' && item->name[2] == '.';
}

// The URL of the container above the request's path (the ".." entry of a listing).
std::string ParentURL(CICHTTP& s, int form, bool external) {
    CURLParser* u = s.pURLParser.get();
    int32_t last = u->SegmentCount() - 2;
    const char* seg = last >= 0 ? u->Segment(last) : nullptr;
    if (seg && (strcasecmp(seg, "__Open-User") == 0 || strcasecmp(seg, "__Open-Item") == 0 ||
                strcasecmp(seg, "__User-Home") == 0 || seg[0] == '~' || strcasecmp(seg, "__Open-MGXIM") == 0))
        last--;
    std::string url;
    if (form == 3) {
        char base[512];
        s.MakeSiteBaseURL(base, sizeof base);
        url = base;
    }
    if (s.isUserLogin) url += s.MakeLoginPathPrefix(external);
    std::string range = last >= 0 ? u->Range(0, last) : "";
    if (range.empty() || range[0] != '/') url += '/';
    url += range;
    while (url.size() > 1 && url[url.size() - 2] == '/' && url.back() == '/') url.pop_back();
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

bool MakeURL(CICHTTP& s, const MLItem* item, int form, bool idOnly, char* out, size_t size) {
    if (gURLMaker) return gURLMaker(s, item, form, idOnly, out, size);
    std::string name = s.GetObjectURL(item, true, true);
    if (name.size() >= size) return false;
    memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

void TemplateSetObjectURLMaker(TemplateObjectURLMaker maker) { gURLMaker = maker; }

MLItem* TemplateEmptyItem(CICHTTP& s) {
    static MLItem* empty = nullptr;
    if (!empty) {
        empty = new MLItem;
        MLItem::Init(empty);
        MLItem::SetCharset(empty, s.CoreServerCodePage(), false);
    }
    return empty;
}

MLItem* TemplateDefaultItem(CICHTTP& s) {
    if (MLItem* own = s.CoreObjectItem()) return own;
    return TemplateEmptyItem(s);
}

uint16_t TemplateFormCharset(CICHTTP& s, const MLItem* item) {
    const uint16_t server = s.CoreServerCodePage();
    const uint16_t itemCharset = item && item->codePage ? item->codePage : server;
    return PickCommonCodePage(s.GetResCharset(), itemCharset, uint16_t(s.settings.responseCharset));
}

void RunListItemURI(CICHTTP& s, const TemplateRecord& r, MLItem* item, char* out, size_t size) {
    out[0] = 0;
    int form = 1, slash = -1;
    bool idOnly = false, external = false, exists = false;
    const MLItem* object = item;
    int32_t cursor = r.kind == kRecordTag ? -1 : 0;
    std::string_view a;
    while (TemplateNextArgument(r, &cursor, kTagArgWord, &a)) {
        if (Is(a, "BASE")) idOnly = true;
        else if (Begins(a, "EXTERN")) external = true, form = 3;
        else if (Is(a, "RELATIVE")) form = 0;
        else if (Is(a, "ABSOLUTE")) form = external ? form : 2;
        else if (Is(a, "FULLYQUALIFIED")) form = 3;
        else if (Begins(a, "TOOLBAR[") || Begins(a, "MENU[") || Begins(a, "DROPDOWN[")) {
            int kind = Begins(a, "TOOLBAR[") ? 3 : Begins(a, "MENU[") ? 5 : 4;
            std::string number(a.substr(a.find('[') + 1));
            CRecordDataStore* list = s.GetObjectListData(s.CoreCurrentObjID());
            char* end = nullptr;
            long n = strtol(number.c_str(), &end, 10);
            if (!list || end == number.c_str() || *end != ']') break;
            object = NthOfViewKind(s, list, kind, int(n));
        } else if (Begins(a, "EXPLORERAUTOSELECT")) object = AutoSelectedEntry(s);
        else if (Is(a, "EXISTS")) exists = true;
        else if (Is(a, "NOSLASH")) slash = 0;
        else if (Is(a, "SLASH")) slash = 1;
        else if (!a.empty() && isdigit(static_cast<unsigned char>(a[0])))
            object = s.GetObjectListItem(s.CoreCurrentObjID(), int16_t(atoi(std::string(a).c_str())));
    }
    if (exists) {
        snprintf(out, size, "%d", object ? 1 : 0);
        return;
    }
    if (!object) return;
    std::string url;
    if (IsParentEntry(object) && s.pURLParser) {
        url = ParentURL(s, form, external);
    } else if (external) {
        char base[512];
        s.MakeSiteBaseURL(base, sizeof base);
        url = base;
        if (s.isUserLogin) url += s.MakeLoginPathPrefix(true);
        url += s.curHTTPPath;
        if (url.empty() || url.back() != '/') url += '/';
        char element[1024];
        if (!MakeURL(s, object, 1, idOnly, element, sizeof element)) return;
        url += element;
    } else {
        char element[1024];
        if (!MakeURL(s, object, form, idOnly, element, sizeof element)) return;
        url = element;
    }
    if (slash == 0 && !url.empty() && url.back() == '/') url.pop_back();
    if (slash == 1 && (url.empty() || url.back() != '/')) url += '/';
    // A URL that does not fit is left out whole, never sent cut.
    if (url.size() >= size) {
        ModuleLog(kLogHTTPScript, 2, "LIST-ITEM-URI: URL of %zu bytes does not fit; not written", url.size());
        return;
    }
    memcpy(out, url.c_str(), url.size() + 1);
}

void TemplateSetRunSettings(const TemplateRunSettings& settings) { gRunSettings = settings; }
const TemplateRunSettings& TemplateGetRunSettings() { return gRunSettings; }
void TemplateSetTagRunner(TemplateTagRunner runner) { gTagRunner = runner; }

const char* RunTag(CICHTTP& session, const TemplateRecord& record, int32_t* argumentCursor, uint8_t runFlags,
                   MLItem* item) {
    return gTagRunner ? gTagRunner(session, record, argumentCursor, runFlags, item) : nullptr;
}

ZPErr RunTemplate(CICHTTP& s, const uint8_t* compiled, size_t size, const TemplateRunInput& in) {
    const char* name = in.name ? in.name : "";
    TemplateReader reader(compiled, size);
    if (!compiled) {
        ModuleLog(kLogHTTPScript, 0, "Template \"%s\": bad pointer %p", LogEscapeText(name).c_str(),
                  static_cast<const void*>(compiled));
        FlushCacheItem(in.cacheItem);
        return 0;
    }
    if (!reader.Valid()) {
        ModuleLog(kLogHTTPScript, 0, "Template \"%s\": bad length %lu (%zu)", LogEscapeText(name).c_str(),
                  static_cast<unsigned long>(size >= 4 ? TemplateWordAt(compiled, 0) : 0), size);
        FlushCacheItem(in.cacheItem);
        return 0;
    }
    RunDepth depth(&s);
    if (depth.Depth() > gRunSettings.maxNesting) {
        char text[96];
        int n = snprintf(text, sizeof text, "Templates run inside templates deeper than %d levels",
                         int(gRunSettings.maxNesting));
        return ReportSSIError(s, std::string_view(text, size_t(n)), 0);
    }
    std::string logName = LogEscapeText(name);
    TemplateRunInput input = in;
    input.name = logName.c_str();
    // A form run without an item describes no object: the shared empty item, not the current
    // object's.
    if (!input.item) input.item = in.form ? TemplateEmptyItem(s) : TemplateDefaultItem(s);
    if (s.outputCharset == 20000)
        s.outputCharset = in.form ? TemplateFormCharset(s, input.item)
                                  : PickCommonCodePage(s.GetResCharset(), input.item->codePage, 0);
    size_t at = 4;
    uint32_t backJumps = 0;
    int32_t records = 0;
    ZPErr result = 0;
    for (;;) {
        // A template found damaged stops every run of it; one only outdated (its source changed
        // while it ran) is run to its end from the bytes this run holds, so that no page is cut.
        if (s.curOp == opDone || (in.cacheItem && in.cacheItem->damaged)) break;
        TemplateRecord r;
        TemplateReadStatus st = reader.Read(at, &r);
        if (st == TemplateReadStatus::kEnd) break;
        if (st != TemplateReadStatus::kRecord) {
            ModuleLog(kLogHTTPScript, 0, "Template \"%s\": %s at %zu, aborting", input.name,
                      TemplateReadStatusText(st), at);
            FlushCacheItem(in.cacheItem);
            break;
        }
        // Long templates without SSI records give the other tasks their turn too.
        if (++records % gRunSettings.limitIO == 0 && r.kind != kRecordSSI) result = Pace(s);
        size_t next = r.next;
        bool stop = false;
        if (!result) {
            try {
                result = RunRecord(s, reader, r, input, &next, &stop, &backJumps);
            } catch (const std::exception& e) {
                ModuleLog(kLogHTTPScript, 0, "Exception caught: Template \"%s\" (%s) at %zu", input.name, e.what(), at);
                FlushCacheItem(in.cacheItem);
                return 0;
            }
        }
        if (result) {
            if (s.logLevel >= 1) HTTPLog(1, "Error %d occured while sending template: \"%s\"", int(result), input.name);
            if (result == kTemplateConnClosed || result == kTemplateConnTimeout) return result;
            s.HTTPSendResponse(500, kMsgTemplateFailed, s.curHTTPPath, result, nullptr, true);
            return result;
        }
        if (stop) break;
        at = next;
    }
    return 0;
}
