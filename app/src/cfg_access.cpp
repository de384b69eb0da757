// What every module reads of the loaded configuration: typed field readers over the forms, the
// documents with their attachments, the resource files, and the auxiliary items other modules
// asked the loader to fetch.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/cfg_loader.h"
#include "charset/charset.h"
#include "zp/zp_codepage.h"

namespace {

CCfgLoader* pick(CCfgLoader* loader) { return loader ? loader : CfgDefaultLoader(); }

// Converts text of the form's character set to UTF-8 into out (room bytes); the bytes written.
size_t toUTF8(const uint8_t* text, size_t length, int16_t charset, char* out, size_t room) {
    if (room == 0) return 0;
    if (uint16_t(charset) == kCPUTF8 || uint16_t(charset) == 20000) {
        size_t n = length < room ? length : room;
        memcpy(out, text, n);
        return n;
    }
    uint16_t src = uint16_t(charset), dst = kCPUTF8;
    uint64_t outLen = room;
    CharsetConvert(text, length, &src, out, &outLen, &dst, kLineEndNone, kCSFlagComplete | kCSFlagReadBOM,
                   kNormDefault);
    return size_t(outLen);
}

// Raises the item's use count around a callback; the reader that lets go last clears an item the
// loader dropped meanwhile.
template <class F>
int holding(tCfgData& item, F call) {
    item.Retain();
    int r = call();
    item.Release();
    return r;
}

}  // namespace

// ---- field lookup ----------------------------------------------------------------------------------

const FieldValue* FindCfgField(CCfgLoader* loader, int16_t form, int16_t fieldID, int32_t index, int16_t* charset) {
    loader = pick(loader);
    if (!loader) return nullptr;
    for (int i = 0; i < kCfgFormSlots; i++) {
        tCfgFormData* f = loader->FormSlot(i);
        if (form != 0) {
            if (f->formNumber == 0) break;
            if (f->formNumber != form) continue;
        }
        if (FieldValue* v = FindFieldValue(&f->fields, fieldID, index)) {
            if (charset) *charset = f->charset;
            return v;
        }
        if (form != 0) return nullptr;
    }
    return nullptr;
}

namespace {

bool number(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    const FieldValue* v = FindCfgField(loader, form, fieldID, index, nullptr);
    if (!v) return false;
    *out = GetFieldValueNumber(v, false);
    return true;
}

}  // namespace

bool GetCfgLong(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    return out && number(loader, out, form, fieldID, index);
}

bool GetCfgInt(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    return out && number(loader, out, form, fieldID, index);
}

bool GetCfgULong(CCfgLoader* loader, uint32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    int32_t n;
    if (!out || !number(loader, &n, form, fieldID, index)) return false;
    *out = uint32_t(n);
    return true;
}

bool GetCfgUInt(CCfgLoader* loader, uint32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    return GetCfgULong(loader, out, form, fieldID, index);
}

bool GetCfgUShort(CCfgLoader* loader, uint16_t* out, int16_t form, int16_t fieldID, int32_t index) {
    int32_t n;
    if (!out || !number(loader, &n, form, fieldID, index)) return false;
    *out = uint16_t(n);
    return true;
}

bool GetCfgBool(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index) {
    int32_t n;
    if (!out || !number(loader, &n, form, fieldID, index)) return false;
    *out = int16_t(n);
    return true;
}

namespace {

bool readText(CCfgLoader* loader, char* buf, size_t size, int form, int field, int index) {
    if (!buf) return false;
    int16_t charset = 20000;
    const FieldValue* v = FindCfgField(loader, int16_t(form), int16_t(field), index, &charset);
    if (!v) return false;
    uint64_t length = 0;
    const uint8_t* text = GetFieldValueData(v, &length);
    if (!text) return false;
    if (size == 0) return true;
    size_t n = toUTF8(text, size_t(length), charset, buf, size - 1);
    buf[n] = 0;
    return true;
}

// The runtime reads GetCfgShort and GetCfgString through its configuration source: these
// accessors, installed when the program starts.
class CfgAccessorSource final : public ZPConfigSource {
public:
    CfgAccessorSource() { ZPSetConfigSource(this); }
    bool GetShort(CCfgLoader* loader, int16_t* value, int16_t form, int16_t fieldID, int32_t index) override {
        const FieldValue* v = FindCfgField(loader, form, fieldID, index, nullptr);
        if (!v) return false;
        *value = int16_t(GetFieldValueNumber(v, false));
        return true;
    }
    bool GetString(CCfgLoader* loader, char* buf, size_t size, int16_t form, int16_t fieldID,
                   int32_t index) override {
        return readText(loader, buf, size, form, fieldID, index);
    }
};

CfgAccessorSource gAccessorSource;

}  // namespace

bool GetCfgPString(CCfgLoader* loader, uint8_t* out, int maximum, int16_t form, int16_t fieldID, int32_t index) {
    if (!out) return false;
    if (maximum <= 0 || maximum > 255) maximum = 255;
    int16_t charset = 20000;
    const FieldValue* v = FindCfgField(loader, form, fieldID, index, &charset);
    if (!v) return false;
    uint64_t length = 0;
    const uint8_t* text = GetFieldValueData(v, &length);
    if (!text) return false;
    out[0] = uint8_t(toUTF8(text, size_t(length), charset, reinterpret_cast<char*>(out + 1), size_t(maximum)));
    return true;
}

bool GetCfgFieldData(CCfgLoader* loader, void* buffer, size_t* length, int16_t* type, int16_t* charset, int16_t form,
                     int16_t fieldID, int32_t index) {
    if (!length || (!buffer && *length != 0)) return false;
    int16_t cs = 20000;
    const FieldValue* v = FindCfgField(loader, form, fieldID, index, &cs);
    if (!v) {
        if (type) *type = -1;
        *length = 0;
        return false;
    }
    if (type) *type = v->type;
    if (charset) *charset = cs;
    uint64_t n = 0;
    const uint8_t* data = GetFieldValueHandle(v, &n);
    if (!data) n = 0;  // a value stored inline counts as empty
    bool fits = buffer && *length >= n;
    if (fits && n) memcpy(buffer, data, size_t(n));
    size_t given = *length;
    *length = size_t(n);
    return buffer ? fits : given == 0;
}

// ---- forms and fields through callbacks -------------------------------------------------------------

int WithCfgForm(CCfgLoader* loader, tCfgFormProc proc, void* userData, int16_t form) {
    loader = pick(loader);
    tCfgFormData* f = loader ? loader->FindFormSlot(form) : nullptr;
    if (!f) return 0;
    if (!proc) return 1;
    return holding(*f, [&] { return proc(f->formNumber, &f->fields, f->charset, f->ModDate, userData); });
}

int ForEachCfgForm(CCfgLoader* loader, tCfgFormProc proc, void* userData) {
    loader = pick(loader);
    if (!loader || !proc) return 0;
    int r = 0;
    for (int i = 0; i < kCfgFormSlots; i++) {
        tCfgFormData* f = loader->FormSlot(i);
        if (!f->formNumber) break;
        r = holding(*f, [&] { return proc(f->formNumber, &f->fields, f->charset, f->ModDate, userData); });
        if (!r) break;
    }
    return r;
}

int WithCfgField(CCfgLoader* loader, tCfgFieldProc proc, void* userData, int16_t form, int16_t fieldID,
                 int32_t index) {
    int16_t charset = 20000;
    const FieldValue* v = FindCfgField(loader, form, fieldID, index, &charset);
    if (!v) return 0;
    return proc ? proc(v, charset, userData, index) : 1;
}

// ---- documents -------------------------------------------------------------------------------------

namespace {

int callDocument(tCfgDocData* d, tCfgDocProc proc, void* userData) {
    return holding(*d, [&] {
        return proc(d->name, d->body, d->bodyLength, d->docEdit, d->docEditLength, d->charset, d->ModDate, userData,
                    d->CountEmbedded(), d->CountOther());
    });
}

}  // namespace

int GetCfgDocument(CCfgLoader* loader, tCfgDocProc proc, void* userData, const char* name) {
    loader = pick(loader);
    tCfgDocData* d = loader ? loader->FindDocSlot(name) : nullptr;
    if (!d) return 0;
    if (!proc) return 1;
    return callDocument(d, proc, userData);
}

int ForEachCfgDocument(CCfgLoader* loader, tCfgDocProc proc, void* userData) {
    loader = pick(loader);
    if (!loader || !proc) return 0;
    int r = 0;
    for (int i = 0; i < kCfgDocSlots; i++) {
        tCfgDocData* d = loader->DocSlot(i);
        if (!d->name[0]) break;
        r = callDocument(d, proc, userData);
        if (!r) break;
    }
    return r;
}

int FindCfgDocAttachment(CCfgLoader* loader, const char* document, const char* attachment) {
    loader = pick(loader);
    tCfgDocData* d = loader ? loader->FindDocSlot(document) : nullptr;
    if (!d || !attachment) return -1;
    int i = 0;
    for (tCfgDocAttachment* a = d->attHead; a; a = a->next, i++)
        if (strcmp(a->name, attachment) == 0) return i;
    return -1;
}

int CountCfgDocAttachments(CCfgLoader* loader, const char* document, int* embedded) {
    if (embedded) *embedded = 0;
    loader = pick(loader);
    tCfgDocData* d = loader ? loader->FindDocSlot(document) : nullptr;
    if (!d) return 0;
    if (embedded) *embedded = d->CountEmbedded();
    return d->CountEmbedded() + d->CountOther();
}

bool GetCfgDocAttachment(CCfgLoader* loader, const char* document, int position, tCfgDocAttachmentInfo* out) {
    loader = pick(loader);
    tCfgDocData* d = loader ? loader->FindDocSlot(document) : nullptr;
    if (!d || position < 0) return false;
    tCfgDocAttachment* a = d->attHead;
    for (int i = 0; a && i < position; i++) a = a->next;
    if (!a) return false;
    if (out) {
        memcpy(out->name, a->name, sizeof out->name);
        out->dataFork = a->dataFork;
        out->resourceFork = a->resourceFork;
        out->dataForkLength = a->dataForkLength;
        out->resourceForkLength = a->resourceForkLength;
    }
    return true;
}

int ForEachCfgDocPicture(CCfgLoader* loader, const char* document, tCfgPictureProc proc, void* userData) {
    loader = pick(loader);
    tCfgDocData* d = loader ? loader->FindDocSlot(document) : nullptr;
    if (!d || !proc) return 0;
    return holding(*d, [&] {
        int n = 0;
        for (const tCfgDocAttachment* a = d->attHead; a; a = a->next) {
            if (!a->embedded) continue;
            n++;
            if (!proc(a->name, a->dataFork, a->dataForkLength, userData)) break;
        }
        return n;
    });
}

// ---- resources -------------------------------------------------------------------------------------

namespace {

int resourceIn(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* folder, const char* fileName) {
    loader = pick(loader);
    if (!loader || !fileName) return 0;
    uint32_t modDate = 0;
    CRezFmt* file = loader->Resources().GetResFile(0, folder, "", fileName, &modDate);
    if (!file) return 0;
    return proc ? proc(fileName, file, modDate, userData) : 1;
}

int eachIn(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* folder) {
    loader = pick(loader);
    if (!loader || !proc) return 0;
    ResList& list = loader->Resources();
    int32_t n = list.Count(0, folder, "");
    int r = 0;
    for (int32_t i = 0; i < n; i++) {
        char name[64];
        uint32_t modDate = 0;
        CRezFmt* file = list.GetAt(0, folder, "", i, name, sizeof name, &modDate);
        if (!file) continue;
        r = proc(name, file, modDate, userData);
        if (!r) break;
    }
    return r;
}

}  // namespace

int GetCfgResource(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* fileName) {
    return resourceIn(loader, proc, userData, kResConfigFolder, fileName);
}

int GetGlobalResource(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* fileName) {
    return resourceIn(loader, proc, userData, kResRegistryFolder, fileName);
}

int ForEachCfgResource(CCfgLoader* loader, tCfgResProc proc, void* userData) {
    return eachIn(loader, proc, userData, kResConfigFolder);
}

int ForEachGlobalResource(CCfgLoader* loader, tCfgResProc proc, void* userData) {
    return eachIn(loader, proc, userData, kResRegistryFolder);
}

// ---- auxiliary items -------------------------------------------------------------------------------

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hexRun(const char* p, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        int d = hexDigit(p[i]);
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *out = v;
    return true;
}

}  // namespace

int EncodeCfgPath(const char* path, uint8_t* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    if (!path || size <= 4) {
        buffer[0] = 0;
        return 0;
    }
    size_t out = 0;
    const char* p = path;
    bool dropRest = false;
    while (*p && out < size - 4 && !dropRest) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t lengthAt = out++;
        size_t start = out;
        while (*p && *p != '/' && out < size - 2) {
            uint32_t v;
            if (p[0] == '%' && p[1] == 'u' && hexRun(p + 2, 4, &v)) {
                if (v <= 127) {
                    buffer[out++] = uint8_t(v);
                } else if (v <= 0x7FF && out < size - 5) {
                    buffer[out++] = uint8_t(0xC0 | (v >> 6));
                    buffer[out++] = uint8_t(0x80 | (v & 0x3F));
                } else if (v > 0x7FF && out < size - 6) {
                    buffer[out++] = uint8_t(0xE0 | (v >> 12));
                    buffer[out++] = uint8_t(0x80 | ((v >> 6) & 0x3F));
                    buffer[out++] = uint8_t(0x80 | (v & 0x3F));
                } else {
                    dropRest = true;
                    break;
                }
                p += 6;
            } else if (p[0] == '%' && hexRun(p + 1, 2, &v)) {
                buffer[out++] = uint8_t(v);
                p += 3;
            } else {
                buffer[out++] = uint8_t(*p++);
            }
        }
        size_t n = out - start;
        if (n == 0 || n > 255) {
            out = lengthAt;  // an empty component is not written
        } else {
            buffer[lengthAt] = uint8_t(n);
            buffer[out++] = 0;
        }
        if (*p && *p != '/') break;  // out of room inside a component
    }
    if (out >= size) out = size - 1;
    buffer[out++] = 0;
    return int(out);
}

uint64_t CfgPathHash(const uint8_t* encoded, size_t length) {
    uint64_t h = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = encoded[i];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        h += c;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

tCfgAuxItemData* CCfgLoader::FindAuxItem(const uint8_t* path, size_t length) {
    auto it = auxByPath_.find(CfgPathHash(path, length));
    if (it == auxByPath_.end()) return nullptr;
    // Paths compare as their hashes do: without regard to case.
    return it->second.empty() ? nullptr : it->second.front();
}

bool CCfgLoader::StoreAuxItem(tCfgAuxItemData* item) {
    // A newer fetch of the same path replaces the older item.
    if (tCfgAuxItemData* old = FindAuxItem(item->encodedPath, item->encodedPathLength)) DropAuxItem(old);
    auxByPath_[item->hash].push_back(item);
    if (item->UniqueID) auxByID_[item->UniqueID] = item;
    return true;
}

void CCfgLoader::DropAuxItem(tCfgAuxItemData* item) {
    auto it = auxByPath_.find(item->hash);
    if (it != auxByPath_.end()) {
        auto& list = it->second;
        for (size_t i = 0; i < list.size(); i++)
            if (list[i] == item) {
                list.erase(list.begin() + long(i));
                break;
            }
        if (list.empty()) auxByPath_.erase(it);
    }
    auto id = auxByID_.find(item->UniqueID);
    if (id != auxByID_.end() && id->second == item) auxByID_.erase(id);
    // A reader still holding it destroys it when it lets go.
    if (item->useCount > 0) item->flags |= kCfgClearWhenReleased;
    else delete item;
}

bool AddAuxRequest(CCfgLoader* loader, const char* path, tCfgAuxConvertProc convert, void* convertData,
                   tCfgAuxDisposer disposer, void* disposerData, tCfgAuxDumpProc dump, void* dumpData) {
    loader = pick(loader);
    if (!loader) return false;
    int n = EncodeCfgPath(path, loader->Scratch(), 1024);
    if (n <= 0) return false;
    if (loader->FindAuxItem(loader->Scratch(), size_t(n))) return false;
    auto* r = new (std::nothrow) tCfgAuxRequest;
    if (!r) return false;
    r->path = static_cast<uint8_t*>(malloc(size_t(n)));
    if (!r->path) {
        delete r;
        return false;
    }
    memcpy(r->path, loader->Scratch(), size_t(n));
    r->pathLength = size_t(n);
    r->convert = convert;
    r->convertData = convertData;
    r->disposer = disposer;
    r->disposerData = disposerData;
    r->dump = dump;
    r->dumpData = dumpData;
    loader->AuxRequests().push_back(r);
    return true;
}

bool IsAuxItemKnown(CCfgLoader* loader, const char* path) {
    loader = pick(loader);
    if (!loader) return false;
    int n = EncodeCfgPath(path, loader->Scratch(), 1024);
    return n > 0 && loader->FindAuxItem(loader->Scratch(), size_t(n)) != nullptr;
}

bool RemoveAuxItem(CCfgLoader* loader, const char* path) {
    loader = pick(loader);
    if (!loader) return false;
    int n = EncodeCfgPath(path, loader->Scratch(), 1024);
    tCfgAuxItemData* item = n > 0 ? loader->FindAuxItem(loader->Scratch(), size_t(n)) : nullptr;
    if (!item) return false;
    loader->DropAuxItem(item);
    return true;
}

tCfgAuxHandle* GetAuxItemHandle(CCfgLoader* loader, const char* path) {
    loader = pick(loader);
    if (!loader) return nullptr;
    int n = EncodeCfgPath(path, loader->Scratch(), 1024);
    tCfgAuxItemData* item = n > 0 ? loader->FindAuxItem(loader->Scratch(), size_t(n)) : nullptr;
    if (!item) return nullptr;
    auto* h = new (std::nothrow) tCfgAuxHandle;
    if (!h) return nullptr;
    h->item = item;
    item->Retain();
    return h;
}

void* GetAuxItemData(tCfgAuxHandle* handle) { return handle ? handle->item->data : nullptr; }

void ReleaseAuxItemHandle(tCfgAuxHandle** handle) {
    if (!handle || !*handle) return;
    tCfgAuxItemData* item = (*handle)->item;
    item->Release();
    // Dropped from the tables while held: the last reader destroys it.
    if (item->useCount <= 0 && (item->flags & kCfgClearWhenReleased)) delete item;
    delete *handle;
    *handle = nullptr;
}

// The auxiliary fetch list, walked while the configuration folder is open.
void CCfgLoader::AuxFetchStep() {
    while (auxCursor_ < auxRequests_.size()) {
        tCfgAuxRequest* r = auxRequests_[auxCursor_];
        if (!r->path) {
            auxCursor_++;
            continue;
        }
        // The path is relative to the configuration folder: its components follow the folder's.
        uint8_t* list = scratch_;
        int lead = snprintf(reinterpret_cast<char*>(list + 1), 32, "/1:%d", int(folderType_));
        list[0] = uint8_t(lead);
        list[lead + 1] = 0;
        size_t at = size_t(lead) + 2;
        if (at + r->pathLength > sizeof scratch_) {
            Log(1, "Unable to open aux item, reason %d", int(kInetErrOpenFailed));
            auxCursor_++;
            continue;
        }
        memcpy(list + at, r->path, r->pathLength);
        opens_++;
        ZPErr rc = ObjOpenPath(list, nullptr, nullptr);
        if (rc == 0) {
            state_ = 14;
            return;
        }
        if (r->convert) {
            void* data = nullptr;
            if (r->convert(&data, rc, -1, r->convertData)) {
                auto* item = new (std::nothrow) tCfgAuxItemData;
                if (item && item->SetData(&data, r->disposer, r->disposerData) &&
                    item->SetPath(r->path, r->pathLength, CfgPathHash(r->path, r->pathLength))) {
                    item->dumpProc = r->dump;
                    item->dumpData = r->dumpData;
                    item->SetLogCallback(log_);
                    StoreAuxItem(item);
                    free(r->path);
                    r->path = nullptr;
                } else {
                    delete item;
                }
            }
            if (data) {
                if (r->disposer) r->disposer(&data, r->disposerData);
                else free(data);
            }
        }
        Log(1, "Unable to open aux item, reason %d", int(rc));
        auxCursor_++;
        if (EndRunOnFatal(rc)) return;
    }
    state_ = 15;
}

void CCfgLoader::AuxOpenedStep() {
    state_ = 13;
    tCfgAuxRequest* r = auxCursor_ < auxRequests_.size() ? auxRequests_[auxCursor_] : nullptr;
    ZPErr e = WaitForObject(-1);
    CInetObject* o = GetInetObject(-1);
    if (e || !o || !r) {
        Log(1, "Open aux item failed (reason %d)", int(e ? e : kInetErrNoCurrent));
        CloseCurrent();
        auxCursor_++;
        return;
    }
    uint32_t uid = CfgItemUniqueID(&o->fOwnItem);
    if (uid != 0) {
        void* data = nullptr;
        bool keep = true;
        if (r->convert) {
            keep = r->convert(&data, 0, o->ObjID, r->convertData) != 0;
        } else if (o->BodyHandle) {
            size_t n = size_t(ZPGetHandleSize64(o->BodyHandle));
            data = malloc(n ? n : 1);
            if (data && n) {
                memcpy(data, ZPLockHandle(o->BodyHandle), n);
                ZPUnlockHandle(o->BodyHandle);
            }
        }
        if (keep) {
            auto* item = new (std::nothrow) tCfgAuxItemData;
            if (item && item->SetData(&data, r->disposer, r->disposerData) &&
                item->SetPath(r->path, r->pathLength, CfgPathHash(r->path, r->pathLength))) {
                item->UniqueID = uid;
                item->dumpProc = r->dump;
                item->dumpData = r->dumpData;
                item->SetLogCallback(log_);
                StoreAuxItem(item);
            } else {
                delete item;
            }
        }
        if (data) {
            if (r->disposer) r->disposer(&data, r->disposerData);
            else free(data);
        }
    }
    CloseCurrent();
    free(r->path);
    delete r;
    auxRequests_.erase(auxRequests_.begin() + long(auxCursor_));
}
