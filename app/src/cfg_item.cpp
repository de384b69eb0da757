#include "app/cfg_item.h"
#include "zp/zp_string.h"

#include <cstdlib>
#include <cstring>

namespace {

void copyName(char* dst, size_t size, const char* src) {
    memset(dst, 0, size);
    ZPStrNCopy(dst, src, size - 1);
}

// Copies a buffer when both pointer and length are given; false only when memory runs out.
bool copyBlock(uint8_t*& dst, size_t& dstLength, const void* src, size_t length) {
    dst = nullptr;
    dstLength = 0;
    if (!src || length == 0) return true;
    dst = static_cast<uint8_t*>(malloc(length));
    if (!dst) return false;
    memcpy(dst, src, length);
    dstLength = length;
    return true;
}

void freeBlock(uint8_t*& p, size_t& length) {
    free(p);
    p = nullptr;
    length = 0;
}

}  // namespace

// ---- tCfgData ----

tCfgData::tCfgData() {
    initBase();
    log = CfgNoLog;
}

tCfgData::~tCfgData() = default;

void tCfgData::initBase() {
    UniqueID = 0;
    ModDate = 0;
    useCount = 0;
    charset = 20000;
    flags = 0;
}

void tCfgData::Init() { initBase(); }

void tCfgData::Clear() {
    UniqueID = 0;
    ModDate = 0;
    charset = 20000;
}

int tCfgData::NeedsReload() {
    if (!(flags & kCfgClearWhenReleased)) return flags & kCfgDirty;
    if (useCount != 0) return 0;
    Clear();
    flags &= uint8_t(~kCfgClearWhenReleased);
    return flags & kCfgDirty;
}

void tCfgData::SetLogCallback(tCfgLogProc proc) { log = proc ? proc : CfgNoLog; }

void tCfgData::Release() {
    if (useCount > 0) useCount--;
    if (useCount == 0 && (flags & kCfgClearWhenReleased)) ClearOnRelease();
}

void tCfgData::ClearOnRelease() {
    Clear();
    flags &= uint8_t(~kCfgClearWhenReleased);
}

// ---- tCfgFormData ----

tCfgFormData::tCfgFormData() {
    InitFieldList(&fields, 0);
    initForm();
}

tCfgFormData::~tCfgFormData() {
    clearForm();
    FreeFieldList(&fields);
}

void tCfgFormData::initForm() {
    formNumber = 0;
    UniqueID = 0;
    ModDate = 0;
    flags = 0;
}

void tCfgFormData::Init() {
    tCfgData::Init();
    initForm();
}

void tCfgFormData::clearForm() {
    FreeFieldList(&fields);
    tCfgData::Clear();
}

void tCfgFormData::Clear() { clearForm(); }

int tCfgFormData::Load(FieldList* list) {
    if (useCount != 0) {
        flags |= kCfgReloadDeferred | kCfgClearWhenReleased;
        return 0;
    }
    FreeFieldList(&fields);
    if (list) TakeFieldList(&fields, list);
    flags &= uint8_t(~kCfgClearWhenReleased);
    return 1;
}

void tCfgFormData::Dump(int level) {
    if (level < 2) return;
    int32_t n = GetFieldCount(&fields);
    log(0, "%u fields.", unsigned(n));
    if (level < 3) return;
    for (int32_t i = 0; i < n; i++) {
        const FieldValue* v = GetFieldAt(&fields, i);
        unsigned id = unsigned(uint16_t(v->fieldID)), ix = unsigned(v->index);
        if (level == 3) {
            log(0, "Field %u.%u, Type=%d", id, ix, v->type);
            continue;
        }
        switch (v->type) {
        case 0:
        case 100:
        case 107: {
            uint64_t len = 0;
            const uint8_t* d = GetFieldValueData(v, &len);
            log(0, "FieldID %u.%u, Type=%d: %.*s", id, ix, v->type, int(len), d ? reinterpret_cast<const char*>(d) : "");
            break;
        }
        case 6:
        case 7:
        case 14:
            log(0, "FieldID %u.%u, Type=%d: %ld", id, ix, v->type, long(GetFieldValueNumber(v, false)));
            break;
        case 80: {
            uint64_t len = 0;
            const uint8_t* d = GetFieldValueData(v, &len);
            const char* text = d ? reinterpret_cast<const char*>(d) : "";
            int tlen = int(len);
            log(0, "FieldID %u.%u, Type=%d: %u/%.*s", id, ix, v->type, unsigned(GetFieldValueNumber(v, false)), tlen,
                text);
            break;
        }
        default:
            log(0, "FieldID %u.%u, Type=%d, Length=%zu", id, ix, v->type, size_t(GetFieldValueSize(v)));
        }
    }
}

// ---- tCfgDocAttachment ----

tCfgDocAttachment::tCfgDocAttachment()
    : next(nullptr), embedded(0), dataFork(nullptr), dataForkLength(0), resourceFork(nullptr),
      resourceForkLength(0), log(CfgNoLog) {
    memset(name, 0, sizeof name);
}

tCfgDocAttachment::~tCfgDocAttachment() {
    freeBlock(dataFork, dataForkLength);
    freeBlock(resourceFork, resourceForkLength);
}

void tCfgDocAttachment::SetName(const char* text) { copyName(name, sizeof name, text); }

int tCfgDocAttachment::StoreForks(const void* data, size_t dataLength, const void* resource, size_t resourceLength) {
    freeBlock(dataFork, dataForkLength);
    freeBlock(resourceFork, resourceForkLength);
    if (!copyBlock(dataFork, dataForkLength, data, dataLength)) {
        log(1, "Out of memory storing %zu bytes of data fork data for config document attachment \"%s\"", dataLength,
            name);
        return 0;
    }
    if (!copyBlock(resourceFork, resourceForkLength, resource, resourceLength)) {
        log(1, "Out of memory storing %zu bytes of resource fork data for config document attachment \"%s\"",
            resourceLength, name);
        return 0;
    }
    return 1;
}

// ---- tCfgDocData ----

tCfgDocData::tCfgDocData() { initDocument(); }

tCfgDocData::~tCfgDocData() { clearDocument(); }

void tCfgDocData::initDocument() {
    memset(name, 0, sizeof name);
    body = docEdit = nullptr;
    bodyLength = docEditLength = 0;
    useCount = 0;
    UniqueID = 0;
    ModDate = 0;
    flags = 0;
    attHead = attTail = nullptr;
}

void tCfgDocData::Init() {
    tCfgData::Init();
    initDocument();
}

// A cleared document also forgets the unique ID and date of what it held, so that the loader
// loads it again when the server offers the same object later.
void tCfgDocData::clearDocument() {
    freeBlock(body, bodyLength);
    freeBlock(docEdit, docEditLength);
    FreeAttachments();
    tCfgData::Clear();
}

void tCfgDocData::Clear() { clearDocument(); }

void tCfgDocData::SetName(const char* text) { copyName(name, sizeof name, text); }

int tCfgDocData::Load(const void* bodyIn, size_t bodyLen, const void* docEditIn, size_t docEditLen) {
    if (useCount != 0) {
        flags |= kCfgReloadDeferred | kCfgClearWhenReleased;
        return 0;
    }
    freeBlock(body, bodyLength);
    freeBlock(docEdit, docEditLength);
    if (!copyBlock(body, bodyLength, bodyIn, bodyLen)) {
        log(1, "Out of memory storing %zu bytes of body data for config document \"%s\"", bodyLen, name);
        flags |= kCfgReloadDeferred;
        return 0;
    }
    if (!copyBlock(docEdit, docEditLength, docEditIn, docEditLen)) {
        log(1, "Out of memory storing %zu bytes of doc edit data for config document \"%s\"", docEditLen, name);
        flags |= kCfgReloadDeferred;
        return 0;
    }
    flags &= uint8_t(~kCfgClearWhenReleased);
    return 1;
}

void tCfgDocData::GetData(const uint8_t** b, size_t* bl, const uint8_t** d, size_t* dl) const {
    if (b) *b = body;
    if (bl) *bl = bodyLength;
    if (d) *d = docEdit;
    if (dl) *dl = docEditLength;
}

int tCfgDocData::CountEmbedded() const {
    int n = 0;
    for (const tCfgDocAttachment* a = attHead; a; a = a->next) n += a->embedded ? 1 : 0;
    return n;
}

int tCfgDocData::CountOther() const {
    int n = 0;
    for (const tCfgDocAttachment* a = attHead; a; a = a->next) n += a->embedded ? 0 : 1;
    return n;
}

void tCfgDocData::AppendAttachment(tCfgDocAttachment* att) {
    if (!att) return;
    att->next = nullptr;
    if (attTail)
        attTail->next = att;
    else
        attHead = att;
    attTail = att;
}

void tCfgDocData::FreeAttachments() {
    tCfgDocAttachment* a = attHead;
    while (a) {
        tCfgDocAttachment* n = a->next;
        delete a;
        a = n;
    }
    attHead = attTail = nullptr;
}

void tCfgDocData::Dump(int level) {
    if (level <= 1) return;
    if (attHead)
        log(0, "Text len %zu, Doc Edit len %zu, Atts %d/%d.", bodyLength, docEditLength, CountEmbedded(), CountOther());
    else
        log(0, "Text len %zu, Doc Edit Len %zu.", bodyLength, docEditLength);
}

// ---- tCfgAuxItemData ----

tCfgAuxItemData::tCfgAuxItemData() { initAux(); }

tCfgAuxItemData::~tCfgAuxItemData() {
    if (useCount > 0) {
        log(0, "Sanity error: Config aux item deleted while still in use!");
        useCount = 0;
    }
    clearAux();
}

void tCfgAuxItemData::initAux() {
    encodedPath = nullptr;
    encodedPathLength = 0;
    hash = 0;
    data = nullptr;
    disposer = nullptr;
    disposerData = nullptr;
    dumpProc = nullptr;
    dumpData = nullptr;
}

void tCfgAuxItemData::Init() {
    tCfgData::Init();
    initAux();
}

void tCfgAuxItemData::releaseData() {
    if (data) {
        if (disposer)
            disposer(&data, disposerData);
        else
            free(data);
    }
    data = nullptr;
    disposer = nullptr;
    disposerData = nullptr;
}

void tCfgAuxItemData::clearAux() {
    freeBlock(encodedPath, encodedPathLength);
    hash = 0;
    if (useCount == 0) releaseData();
}

void tCfgAuxItemData::Clear() { clearAux(); }

bool tCfgAuxItemData::SetPath(const void* path, size_t length, uint64_t h) {
    freeBlock(encodedPath, encodedPathLength);
    if (!copyBlock(encodedPath, encodedPathLength, path, length)) return false;
    hash = h;
    return true;
}

int tCfgAuxItemData::SetData(void** dataVar, tCfgAuxDisposer proc, void* procData) {
    if (useCount > 0) return 0;
    releaseData();
    if (dataVar) {
        data = *dataVar;
        *dataVar = nullptr;
    }
    disposer = proc;
    disposerData = procData;
    return 1;
}

void tCfgAuxItemData::Dump(int level) {
    if (dumpProc) dumpProc(level, data, dumpData);
}

// ---- tCfgHTTPSiteData ----

tCfgHTTPSiteData::tCfgHTTPSiteData() : isDefault(0) { initSite(); }

tCfgHTTPSiteData::~tCfgHTTPSiteData() { clearSite(); }

void tCfgHTTPSiteData::initSite() {
    siteID = 0;
    memset(language, 0, sizeof language);
    sitePrefs.formNumber = 49;
    hasSitePrefs = 0;
}

void tCfgHTTPSiteData::Init() {
    initSite();
    tCfgData::Init();
}

void tCfgHTTPSiteData::clearSite() {
    siteID = 0;
    memset(language, 0, sizeof language);
    sitePrefs.Clear();
    hasSitePrefs = 0;
}

void tCfgHTTPSiteData::Clear() { clearSite(); }

void tCfgHTTPSiteData::SetLogCallback(tCfgLogProc proc) {
    sitePrefs.SetLogCallback(proc);
    tCfgData::SetLogCallback(proc);
}

void tCfgHTTPSiteData::Dump(int level) {
    if (hasSitePrefs) sitePrefs.Dump(level);
}
