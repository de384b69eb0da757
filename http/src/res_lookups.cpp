// Icons, pictures and other resources of a session's resource set: the tests on its own file, the
// scope reached for a kind, the listing of every resource of some types, and the lookup of one
// resource along a walk.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "http/http_resources.h"
#include "zp/zp_mem.h"
#include "zp/zp_rez.h"

namespace {

constexpr uint32_t kPNGi = ZPMakeFourCC("PNGi"), kCicn = ZPMakeFourCC("cicn");
constexpr uint32_t kPictureTypes[] = {ZPMakeFourCC("PICT"), ZPMakeFourCC("JPEG"), ZPMakeFourCC("PNGf"),
                                      ZPMakeFourCC("PNG "), ZPMakeFourCC("PNG0"), ZPMakeFourCC("GIFf"),
                                      ZPMakeFourCC("BMP "), ZPMakeFourCC("BMP0"), ZPMakeFourCC("BMPf"),
                                      ZPMakeFourCC("BMPp"), ZPMakeFourCC("PCX "), ZPMakeFourCC("DCX ")};

// A reference: a name ("$" and at most 63 characters, as a counted string) or a number.
struct Reference {
    bool named = false;
    unsigned char name[64] = {};
    int16_t id = 0;
    bool valid = false;
};
Reference ReadReference(const char* text, bool skipToNumber) {
    Reference r;
    if (!text || !*text) return r;
    if (text[0] == '$') {
        const size_t n = std::min<size_t>(strlen(text + 1), 63);
        r.named = true;
        r.name[0] = uint8_t(n);
        memcpy(r.name + 1, text + 1, n);
        r.valid = n > 0;
        return r;
    }
    const char* p = text;
    if (skipToNumber)
        while (*p && !isdigit(static_cast<unsigned char>(*p))) p++;
    char* end = nullptr;
    const long v = strtol(p, &end, 10);
    r.valid = end != p && v >= -32768 && v <= 32767;
    r.id = int16_t(v);
    return r;
}

// The id of a referenced resource of type in file, or false.
bool Holds(CResFile* file, uint32_t type, const Reference& r, int16_t* id) {
    if (!file || !r.valid) return false;
    if (r.named) return file->GetResourceID(type, r.name, id) == 0;
    if (file->GetResourceSize(type, r.id) < 0) return false;
    *id = r.id;
    return true;
}

uint32_t BigEndian32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Width and height of PNG and GIF data (the others are left 0).
void ReadDimensions(const uint8_t* p, uint64_t n, int32_t* dimensions) {
    static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 24 && memcmp(p, kPNG, 8) == 0 && memcmp(p + 12, "IHDR", 4) == 0) {
        dimensions[0] = int32_t(BigEndian32(p + 16));
        dimensions[1] = int32_t(BigEndian32(p + 20));
        dimensions[3] = 1;
    } else if (n >= 10 && memcmp(p, "GIF8", 4) == 0) {
        dimensions[0] = p[6] | (p[7] << 8);
        dimensions[1] = p[8] | (p[9] << 8);
        dimensions[3] = 1;
    }
}

struct FindState {
    const uint32_t* types;
    int32_t count;
    Reference reference;
    HTTPFoundResource* found;
};

int32_t FindProc(CResFile* file, void* context, int32_t, const char* package) {
    auto* f = static_cast<FindState*>(context);
    for (int32_t i = 0; i < f->count; i++) {
        int16_t id = 0;
        if (!Holds(file, f->types[i], f->reference, &id)) continue;
        HTTPFoundResource& out = *f->found;
        out.type = f->types[i];
        out.id = id;
        out.package = package ? package : "";
        if (ZPHandle h = file->GetResourceCopy(f->types[i], id)) {
            ReadDimensions(static_cast<const uint8_t*>(ZPLockHandle(h)), ZPGetHandleSize64(h), out.dimensions);
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
        }
        return 1;
    }
    return 0;
}

int32_t HighestScopeProc(CResFile*, void* context, int32_t scope, const char*) {
    auto* highest = static_cast<int32_t*>(context);
    *highest = std::max(*highest, scope);
    return 0;
}

struct ListState {
    const uint32_t* types;
    int32_t count;
    std::set<std::pair<uint32_t, int32_t>> entries;
};

int AddEntryProc(ZPFourCC type, int16_t id, const unsigned char*, uint16_t, void* context) {
    static_cast<ListState*>(context)->entries.insert({type, id});
    return 0;
}

int32_t ListProc(CResFile* file, void* context, int32_t, const char*) {
    auto* l = static_cast<ListState*>(context);
    if (file)
        for (int32_t i = 0; i < l->count; i++) file->EnumResources(l->types[i], AddEntryProc, l);
    return 0;
}

}  // namespace

bool HTTPResourceSet::HasIcon(int32_t id) const {
    if (!fSession || id < -32768 || id > 32767) return false;
    return fSession->GetResourceSize(kPNGi, int16_t(id)) != -1 || fSession->GetResourceSize(kCicn, int16_t(id)) != -1;
}

bool HTTPResourceSet::HasIconRef(const char* reference) const {
    const Reference r = ReadReference(reference, true);
    int16_t id = 0;
    return Holds(fSession, kPNGi, r, &id) || Holds(fSession, kCicn, r, &id);
}

bool HTTPResourceSet::HasPicture(const char* reference) const {
    const Reference r = ReadReference(reference, false);
    int16_t id = 0;
    for (uint32_t type : kPictureTypes)
        if (Holds(fSession, type, r, &id)) return true;
    return false;
}

bool HTTPResourceSet::InSiteScope(int32_t selector) const {
    int32_t highest = 0;
    WalkScopes(selector, HighestScopeProc, &highest);
    return highest == kScopeDomainSite || highest == kScopeLanguageSite;
}

int32_t HTTPResourceSet::ListResources(const uint32_t* types, int32_t count, std::vector<HTTPResourceEntry>* out) const {
    if (!out) return 7001;
    out->clear();
    if (!types || count <= 0) return 7001;
    ListState l{types, count, {}};
    WalkScopes(kSelectAll, ListProc, &l);
    out->reserve(l.entries.size());
    for (const auto& e : l.entries) out->push_back({e.first, e.second});
    return 0;
}

int32_t HTTPResourceSet::FindResource(int32_t selector, const uint32_t* types, int32_t count, const char* reference,
                                      bool skipToNumber, HTTPFoundResource* found) const {
    HTTPFoundResource local;
    if (!found) found = &local;
    *found = HTTPFoundResource{};
    FindState f{types, count, ReadReference(reference, skipToNumber), found};
    if (!types || count <= 0 || !f.reference.valid) return kScopeNone;
    return WalkScopes(selector, FindProc, &f);
}

void SortIconList(std::vector<HTTPResourceEntry>* entries) {
    auto rank = [](uint32_t type) { return type == kPNGi ? 0u : type == kCicn ? 1u : 2u; };
    std::stable_sort(entries->begin(), entries->end(), [&rank](const HTTPResourceEntry& a, const HTTPResourceEntry& b) {
        if (a.id != b.id) return a.id < b.id;
        if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type);
        return a.type < b.type;
    });
    entries->erase(std::unique(entries->begin(), entries->end(),
                               [](const HTTPResourceEntry& a, const HTTPResourceEntry& b) { return a.id == b.id; }),
                   entries->end());
}
