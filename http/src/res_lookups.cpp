// Icons, pictures and other resources of a session's resource set: the tests on its own file, the
// scope reached for a kind, the listing of every resource of some types, and the lookup of one
// resource along a walk.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "http/http_resources.h"
#include "zp/zp_mem.h"
#include "zp/zp_rez.h"

namespace {

constexpr uint32_t kPNGi = ZPMakeFourCC("PNGi"), kCicn = ZPMakeFourCC("cicn");
constexpr int16_t kSubstituteIcon = 17044;  // the icon shown for one that is missing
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
uint32_t Little16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
int32_t Little32(const uint8_t* p) { return int32_t(Little16(p) | (Little16(p + 2) << 16)); }

constexpr int32_t kTrueColour = 1 << 24;
// The colours bits per pixel can tell apart (true colour above 24 bits).
int32_t ColoursOf(uint32_t bits) { return bits >= 24 ? kTrueColour : int32_t(1) << bits; }

// PNG: the IHDR chunk's size, bit depth and colour type (0 grey, 2 RGB, 3 palette, 4 grey and
// alpha, 6 RGB and alpha).
bool ReadPNG(const uint8_t* p, uint64_t n, int32_t* d) {
    static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 26 || memcmp(p, kPNG, 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return false;
    d[0] = int32_t(BigEndian32(p + 16));
    d[1] = int32_t(BigEndian32(p + 20));
    const uint8_t depth = p[24], type = p[25];
    const bool depthKnown = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    if (depthKnown) d[2] = type == 0 || type == 3 || type == 4 ? ColoursOf(std::min<uint32_t>(depth, 16)) : kTrueColour;
    return true;
}

// GIF: the screen's size and its colour table, or the first image's own table when the screen
// has none.
bool ReadGIF(const uint8_t* p, uint64_t n, int32_t* d) {
    if (n < 13 || (memcmp(p, "GIF87a", 6) != 0 && memcmp(p, "GIF89a", 6) != 0)) return false;
    d[0] = int32_t(Little16(p + 6));
    d[1] = int32_t(Little16(p + 8));
    if (p[10] & 0x80) {
        d[2] = ColoursOf((p[10] & 7) + 1);
        return true;
    }
    uint64_t at = 13;
    while (at < n && p[at] == 0x21) {  // extensions: label, then sub-blocks up to an empty one
        at += 2;
        while (at < n && p[at] != 0) at += uint64_t(p[at]) + 1;
        at++;
    }
    if (at + 10 <= n && p[at] == 0x2C && (p[at + 9] & 0x80)) d[2] = ColoursOf((p[at + 9] & 7) + 1);
    return true;
}

// JPEG: the first start-of-frame segment's size and components (1 grey, 3 or 4 colour).
bool ReadJPEG(const uint8_t* p, uint64_t n, int32_t* d) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    uint64_t at = 2;
    while (at + 4 <= n && p[at] == 0xFF) {
        const uint8_t marker = p[at + 1];
        const uint64_t length = (uint64_t(p[at + 2]) << 8) | p[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 10 > n || length < 8) return true;
            d[1] = int32_t((uint32_t(p[at + 5]) << 8) | p[at + 6]);
            d[0] = int32_t((uint32_t(p[at + 7]) << 8) | p[at + 8]);
            d[2] = ColoursOf(std::min<uint32_t>(uint32_t(p[at + 9]) * p[at + 4], 24));
            return true;
        }
        if (marker == 0xD9 || marker == 0xDA || length < 2) return true;
        at += 2 + length;
    }
    return true;
}

// BMP: the info header's size (a negative height is a top-down picture), bits per pixel and the
// palette's length when it gives one.
bool ReadBMP(const uint8_t* p, uint64_t n, int32_t* d) {
    if (n < 30 || p[0] != 'B' || p[1] != 'M') return false;
    d[0] = Little32(p + 18);
    const int32_t h = Little32(p + 22);
    d[1] = h == INT32_MIN ? 0 : h < 0 ? -h : h;
    const uint32_t bits = Little16(p + 28);
    const int32_t used = n >= 50 ? Little32(p + 46) : 0;
    d[2] = bits <= 8 && used > 0 && used <= (1 << bits) ? used : ColoursOf(std::min<uint32_t>(bits, 24));
    return true;
}

// Width, height, colours and pages read from the picture's header; all 0 for data of another
// kind. An icon has no pages.
void ReadDimensions(const uint8_t* p, uint64_t n, bool icon, int32_t* dimensions) {
    if (ReadPNG(p, n, dimensions) || ReadGIF(p, n, dimensions) || ReadJPEG(p, n, dimensions) ||
        ReadBMP(p, n, dimensions))
        dimensions[3] = icon ? 0 : 1;
}

struct FindState {
    const uint32_t* types;
    int32_t count;
    Reference reference;
    HTTPFoundResource* found;
    std::string* data;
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
            const uint8_t* bytes = static_cast<const uint8_t*>(ZPLockHandle(h));
            const uint64_t size = ZPGetHandleSize64(h);
            ReadDimensions(bytes, size, f->types[i] == kPNGi || f->types[i] == kCicn, out.dimensions);
            if (f->data && bytes) f->data->assign(reinterpret_cast<const char*>(bytes), size_t(size));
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
                                      bool skipToNumber, HTTPFoundResource* found, bool substitutes,
                                      std::string* data) const {
    HTTPFoundResource local;
    if (!found) found = &local;
    *found = HTTPFoundResource{};
    if (data) data->clear();
    FindState f{types, count, ReadReference(reference, skipToNumber), found, data};
    if (!types || count <= 0 || !f.reference.valid) return kScopeNone;
    const int32_t scope = WalkScopes(selector, FindProc, &f);
    if (scope != kScopeNone || !substitutes) return scope;
    // Not there: the walk again for the icon that stands in for any missing one.
    f.reference = Reference{};
    f.reference.id = kSubstituteIcon;
    f.reference.valid = true;
    const int32_t substituted = WalkScopes(selector, FindProc, &f);
    if (substituted != kScopeNone) {
        found->substituteID = found->id;
        found->id = 0;
    }
    return substituted;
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
