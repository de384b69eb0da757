// Form property lists from the language scopes of a session's resource set: the form resource of
// an id found in the first file that has it, one property read out of its list, and the lists of
// the current form and the two system forms every page asks for kept for the request.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "data/calendar.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "zp/zp_modlog.h"
#include "zp/zp_propstream.h"
#include "zp/zp_rez.h"

namespace {

// Looks a form up through the language scopes, parses its property list and fills a caller's query
// from it. FindFormProperty takes the list from one of three cache slots, or has WalkScopes call
// FindFormProc per file and loads the handle found into a CPropertyStream. FormPropertyCallback
// then sees the properties in list order and records the asked one, property 3 and the code page.
// A list put in a slot is released by that slot's Clear; one no slot takes is released after its
// single parse. The scope returned says where the form was found, so kFormFound in stateFlags must
// be tested for the property itself.
constexpr auto& ScriptLog = ModuleLogOf<kLogHTTPScript>;

// The first form resource of formID in one file, by the kinds asked.
struct FormSearch {
    // A bit mask over the kinds in FindFormProc's table; 12, for example, asks for MGuf (8) and
    // MGft (4).
    int32_t kinds;
    int32_t formID;
    ZPHandle data = 0;
    uint32_t type = 0;
    uint16_t codePage = 20000;
    char package[64] = {};
};

// Tries the asked types in table order within one file before the walk moves on, so an MGfs in an
// earlier file wins over an MGuf in a later one. Returning 1 reports the find and 0 lets the walk
// continue.
int32_t FindFormProc(CResFile* file, void* context, int32_t, const char* package) {
    if (!file) return 0;
    auto* f = static_cast<FormSearch*>(context);
    static const struct {
        int32_t kind;
        ZPFourCC type;
    } kTypes[] = {{8, ZPMakeFourCC("MGuf")}, {4, ZPMakeFourCC("MGft")}, {16, ZPMakeFourCC("MGfs")},
                  {32, ZPMakeFourCC("MGtb")}};
    for (const auto& t : kTypes) {
        if (!(f->kinds & t.kind)) continue;
        ZPHandle h = file->GetResource(t.type, int16_t(f->formID));
        if (!h) continue;
        f->data = h;
        f->type = t.type;
        // A file that gives code page 0 is recorded as 10000.
        f->codePage = file->GetCodePage() ? file->GetCodePage() : 10000;
        snprintf(f->package, sizeof f->package, "%s", package ? package : "");
        return 1;
    }
    return 0;
}

// Copies a found property's bytes into the query's buffer, growing an allocated one when allowed.
void KeepBytes(FormPropertyQuery* q, const void* data, uint64_t length) {
    // On entry q->length is the buffer's capacity and on return the number of bytes stored.
    // Without kFormMayAllocate a longer value is cut: 10 bytes into a caller's 4-byte buffer store
    // 4 and leave length 4.
    if (length > q->length || !q->buffer) {
        if (q->bufferFlags & kFormAllocated) {
            delete[] q->buffer;
            q->buffer = nullptr;
            q->bufferFlags &= ~kFormAllocated;
            q->length = 0;
        }
        if (q->bufferFlags & kFormMayAllocate) {
            // At least one byte is allocated, so an empty property still gives a non-null buffer;
            // a failed allocation leaves a null buffer and length 0.
            q->buffer = new (std::nothrow) uint8_t[length ? length : 1];
            q->length = q->buffer ? length : 0;
            if (q->buffer) q->bufferFlags |= kFormAllocated;
        }
    }
    uint64_t n = std::min(length, q->buffer ? q->length : 0);
    if (n) memcpy(q->buffer, data, n);
    q->length = n;
}

// Parsing may stop early once the property, property 3 and the code page have all been met, in
// whatever order the list holds them.
bool Done(const FormPropertyQuery* q) {
    return (q->stateFlags & kFormFound) && (q->stateFlags & kFormProperty3Seen) &&
           (q->stateFlags & kFormCodePageSeen);
}

// Reads kind 2 as a signed 16-bit and kind 3 as a signed 32-bit number, by memcpy because the data
// need not be aligned. Another kind or too few bytes gives 0.
int32_t Number(const void* data, int32_t size, uint8_t kind) {
    if (kind == 2 && size >= 2) {
        int16_t v;
        memcpy(&v, data, 2);
        return v;
    }
    if (kind == 3 && size >= 4) {
        int32_t v;
        memcpy(&v, data, 4);
        return v;
    }
    return 0;
}

int FormPropertyCallback(int32_t id, const void* data, int32_t size, uint8_t kind, void* context) {
    auto* q = static_cast<FormPropertyQuery*>(context);
    if (kind == 7 || kind == 13)
        ScriptLog(5, "Callback: PropID=%d, PropData='%.*s', len=%u, PropDataKind=%u", int(id), int(std::max(size, 0)),
                  static_cast<const char*>(data), unsigned(size), unsigned(kind));
    else
        ScriptLog(5, "Callback: PropID=%d, PropData=%d (%08x), len=%u, PropDataKind=%u", int(id),
                  int(Number(data, size, kind)), unsigned(Number(data, size, kind)), unsigned(size), unsigned(kind));
    // The first property 38 or 251 settles the code page, 251 setting it to 0, and goes no further
    // down this function.
    if (!(q->stateFlags & kFormCodePageSeen) && (id == 38 || id == 251)) {
        q->codePage = id == 38 ? uint16_t(Number(data, size, kind)) : 0;
        q->stateFlags |= kFormCodePageSeen;
        return Done(q) ? 1 : 0;
    }
    if (id == 3 && !(q->stateFlags & kFormProperty3Seen)) {
        memcpy(q->property3, data, std::min<size_t>(std::max(size, 0), 4));
        q->stateFlags |= kFormProperty3Seen;
        return Done(q) ? 1 : 0;
    }
    // With a selector, property 1 opens an entry and property 250 comes before it. For selector 5,
    // the run 250=12, 1=5 remembers 12 and enters the entry; a later 1=6 ends the parse, and
    // properties met before 1=5 are skipped.
    if (q->entrySelector) {
        if (id == 250) {
            q->entryValue = Number(data, size, kind);
            return 0;
        }
        if (id == 1) {
            if (Number(data, size, kind) != q->entrySelector) return (q->stateFlags & kFormInEntry) ? 1 : 0;
            q->stateFlags |= kFormInEntry;
            if (q->propertyID == 1 || q->propertyID == 250) {
                q->kind = 3;
                q->number = q->propertyID == 1 ? q->entrySelector : q->entryValue;
                q->stateFlags |= kFormFound;
                if (q->stateFlags & kFormProperty3Seen) return 1;
            }
            return 0;
        }
        if (!(q->stateFlags & kFormInEntry)) return 0;
    }
    // The first match wins; later properties with the same id leave the query as it is.
    if ((q->stateFlags & kFormFound) || id != q->propertyID) return 0;
    q->stateFlags |= kFormFound;
    q->kind = kind;
    if (kind == 2 || kind == 3) {
        q->number = Number(data, size, kind);
    } else if (kind == 12 && size >= 16) {
        // Four 32-bit numbers are narrowed to 16 bits and swapped in pairs: 10, 20, 30, 40 are
        // stored as 20, 10, 40, 30 in 8 bytes.
        int32_t v[4];
        memcpy(v, data, 16);
        int16_t r[4] = {int16_t(v[1]), int16_t(v[0]), int16_t(v[3]), int16_t(v[2])};
        KeepBytes(q, r, sizeof r);
    } else {
        KeepBytes(q, data, uint64_t(std::max(size, 0)));
    }
    return Done(q) ? 1 : 0;
}

CPropertyStream* StreamOf(const FormCache& cache) { return static_cast<CPropertyStream*>(cache.stream); }

}  // namespace

FormPropertyQuery::~FormPropertyQuery() {
    // A buffer the caller supplied stays the caller's; the flag marks those made by KeepBytes.
    if (bufferFlags & kFormAllocated) delete[] buffer;
}

void FormCache::Clear() {
    if (stream) stream->Release();
    *this = FormCache{};
}

void HTTPResourceSet::ClearFormCaches() {
    fCurrentForm.Clear();
    fSystemForm127.Clear();
    fSystemForm49.Clear();
}

void HTTPResourceSet::SetCurrentForm(int32_t formID) {
    fCurrentForm.Clear();
    // Names the form the slot is reserved for; its list is loaded by the first FindFormProperty
    // that asks for it.
    fCurrentForm.formID = formID;
}

int32_t HTTPResourceSet::FindFormProperty(int32_t kinds, int32_t formID, FormPropertyQuery* query) {
    if (!query) return -1;
    // 0 stands for 4 + 8 + 16, which leaves out MGtb (32).
    if (kinds == 0) kinds = 28;
    const FormCache* cached = nullptr;
    // The two system slots take MGft lists alone, so besides the kinds they were stored under they
    // also answer kind 4. A list stored under 28 serves 28 and 4, while 12 walks the files again.
    if (formID == 127 && fSystemForm127.scope > 0 && (kinds == fSystemForm127.selector || kinds == 4))
        cached = &fSystemForm127;
    else if (formID == 49 && fSystemForm49.scope > 0 && (kinds == fSystemForm49.selector || kinds == 4))
        cached = &fSystemForm49;
    else if (formID != 127 && formID != 49 && fCurrentForm.scope > 0 && fCurrentForm.formID == formID &&
             fCurrentForm.selector == kinds)
        cached = &fCurrentForm;
    CPropertyStream* list = nullptr;
    CPropertyStream* once = nullptr;
    int32_t scope;
    if (cached) {
        list = StreamOf(*cached);
        scope = cached->scope;
        query->codePage = cached->codePage;
        if (query->resourceType) *query->resourceType = cached->type;
        if (query->scopeName && query->scopeNameSize)
            snprintf(query->scopeName, size_t(query->scopeNameSize), "%s", cached->package.c_str());
    } else {
        FormSearch search{kinds, formID};
        // FindFormProc narrows the id to 16 bits, so a larger one must be refused here: 65663
        // would otherwise be looked up as 127.
        scope = formID >= INT16_MIN && formID <= INT16_MAX ? WalkScopes(kSelectLanguages, FindFormProc, &search) : 0;
        if (scope <= 0) return 0;
        list = new CPropertyStream;
        if (!list || list->LoadHandle(search.data)) {
            if (list) list->Release();
            return -1;
        }
        query->codePage = search.codePage;
        if (query->resourceType) *query->resourceType = search.type;
        if (query->scopeName && query->scopeNameSize)
            snprintf(query->scopeName, size_t(query->scopeNameSize), "%s", search.package);
        // The current slot takes a list if it is reserved for this form or still unclaimed with
        // formID 0.
        FormCache* keep = nullptr;
        if (formID == 127 && search.type == ZPMakeFourCC("MGft")) keep = &fSystemForm127;
        else if (formID == 49 && search.type == ZPMakeFourCC("MGft")) keep = &fSystemForm49;
        else if (fCurrentForm.formID == formID || fCurrentForm.formID == 0) keep = &fCurrentForm;
        if (keep) {
            // Clear must come before the assignment, which would overwrite the old list's pointer
            // without releasing it. The slot then owns the new list.
            keep->Clear();
            *keep = FormCache{scope, int16_t(kinds), search.type, formID, search.codePage, list, search.package};
        } else {
            once = list;
        }
    }
    ZPErr err = list->ParseProps(FormPropertyCallback, query);
    if (once) once->Release();
    return err ? 0 : scope;
}

bool CICHTTP::IsKnownFormID(int32_t formID) {
    if (IsCalendarFormID(formID) || formID == 71) return true;
    switch (formID) {
        case 105: case 106: case 119: case 123: case 901: return false;
        default: break;
    }
    // The form's own word: property 19 of its first entry, -1 for a form the web pages edit.
    FieldValue v{};
    // A property that is found decides alone, even against the number ranges below; those judge
    // forms without one, so 95 gives false and 100 gives true.
    if (formID > 0 && GetResFieldValue(uint32_t(formID), 0, 19, &v, GetServerCharset(), 0) > 0) {
        const bool editable = GetFieldValueNumber(&v, true) == -1;
        ClearFieldValue(&v);
        return editable;
    }
    ClearFieldValue(&v);
    return formID <= 94 || (formID >= 98 && formID <= 139);
}
