// The resource manager: the chain of resource sources, string resources, menu texts, the
// extension table, error texts and reports; and the string operations shared by every CResFile.
#include "zp/zp_resource.h"
#include "zp/zp_endian.h"

#include "zp/zp_codepage.h"
#include "zp/zp_locale.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>

// The built-in resource image, generated at build time from the */res/*.zrs sources.
extern "C" const unsigned char* ZPBuiltinResourceImage(size_t* size);

namespace {


// Code page kCPDefault on either side means "take the bytes as they are". With file UTF-8 and
// wanted kCPDefault the text is copied unchanged; only two different, definite code pages lead to
// ZPConvertText.
bool NeedsConversion(uint16_t fileCP, uint16_t wantedCP) {
    return !(wantedCP == kCPDefault || fileCP == kCPDefault || wantedCP == fileCP);
}

// Chain positions: 0 tertiary, 1 primary, 2 secondary, 3 the built-in resources. The extra
// files (0 and 2) stay switched off.
constexpr int kSources = 4;
// Each filled slot holds a reference that ZPShutdownResources releases. An empty slot is normal,
// for instance when no file for the user's locale was found, and ForSources steps over it.
CResFile* g_sources[kSources] = {};
bool g_useExtraFiles = false;
// A plain bool without a lock, so ZPInitResources and ZPShutdownResources must not run on two
// threads at once.
bool g_initDone = false;
ZPReportErrorProc g_reportProc = nullptr;

// The built-in image is mapped once per process (again after a shut-down). Threads may ask for
// their first resource at the same moment (time zones, error texts); unguarded, each would map the
// image and all maps but one would be lost.
std::mutex g_builtinLock;
// Set only after g_sources[3] is stored. The release store pairs with the acquire load in
// EnsureBuiltin, so a thread that reads true also sees the finished map behind the pointer.
std::atomic<bool> g_builtinMapped{false};

// Maps the image on first use with a double-checked lock. When the image is refused the flag stays
// false, slot 3 stays empty and the next call tries again.
void EnsureBuiltin() {
    if (g_builtinMapped.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(g_builtinLock);
    // Another thread may have finished the mapping while this one waited for the lock; without
    // this second look the image would be mapped twice and the first object lost.
    if (g_builtinMapped.load(std::memory_order_relaxed)) return;
    size_t size = 0;
    const unsigned char* image = ZPBuiltinResourceImage(&size);
    CRezFmt* rez = new CRezFmt;
    if (!rez) return;
    // A nonzero result is an error code. ReadMapFromImage keeps a pointer to the image and does
    // not copy it, so the image must stay in memory as long as the map.
    if (rez->ReadMapFromImage(image, size)) {
        ZPDebugPrintf("The program's built-in resources are damaged.\n");
        rez->Release();
        return;
    }
    g_sources[3] = rez;
    // Must stay behind the store to slot 3: threads on the fast path above take no lock and would
    // otherwise find the slot still empty.
    g_builtinMapped.store(true, std::memory_order_release);
}

// Sources in the order they are asked.
template <class F>
bool ForSources(F&& f) {
    // Because of this call any chain operation works before ZPInitResources has run; it then finds
    // just the built-in resources.
    EnsureBuiltin();
    for (int i = 0; i < kSources; i++) {
        if (!g_sources[i]) continue;
        if ((i == 0 || i == 2) && !g_useExtraFiles) continue;
        // The callback decides how far the walk goes. Returning true ends it, so a lookup stops at
        // the first source that answers and a primary file overrides the built-in resources;
        // returning false visits each active source.
        if (f(g_sources[i])) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// String resources shared by every CResFile.

// String ids number the items of the string lists: id = list * 16 + item - 1. A list of more than
// 16 items runs on into the ids of the lists after it, so the list that holds an id is the
// nearest one at or below id / 16 that this file carries, when it reaches that far.
bool CResFile::ReadStringFromList(char* buffer, int16_t id, int32_t maximum, uint16_t codePage) {
    if (id < 0) return false;
    // Example: id 2582 gives list 161, item 7 (161 * 16 = 2576). If this file has no list 161 but
    // has list 160, the same id is item 23 of that one (2582 - 2560 + 1).
    for (int32_t list = id / 16; list >= 0; list--) {
        if (!GetResource(ZPMakeFourCC("STR#"), int16_t(list))) continue;
        int32_t item = id - list * 16 + 1;
        // The nearest existing list decides. When it is too short the search ends here and does
        // not go on to lower lists, whose ids this list cuts off.
        if (item > CountListStrings(int16_t(list))) return false;
        unsigned char text[256];
        if (!ReadListString(text, int16_t(list), item, std::min<int32_t>(maximum, 255), codePage)) return false;
        // The counted text becomes a C string, so buffer needs room for maximum bytes plus the
        // terminator.
        memcpy(buffer, text + 1, text[0]);
        buffer[text[0]] = 0;
        return true;
    }
    return false;
}

// Writes a counted string: out[0] is the length and the text follows, so out needs maximum + 1
// bytes, 256 at the most. Unless out is null it holds an empty string on failure.
bool CResFile::ReadListString(unsigned char* out, int16_t listID, int32_t index, int32_t maximum,
                              uint16_t codePage) {
    if (out) out[0] = 0;
    if (!out || maximum <= 0) return false;
    if (maximum > 255) maximum = 255;
    ZPHandle h = GetResource(ZPMakeFourCC("STR#"), listID);
    if (!h || index < 1) return false;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    if (!p) return false;
    uint64_t size = ZPGetHandleSize64(h);
    bool found = false;
    if (size >= 2 && index <= ZPGetBE16(p)) {
        // The strings are packed without an index, so the earlier ones are stepped over one by
        // one. In the bytes 00 02 02 'a' 'b' 01 'c', index 2 moves pos from 2 to 5, where the
        // length 1 of "c" stands.
        uint64_t pos = 2;
        for (int32_t i = 1; i < index && pos < size; i++) pos += 1 + uint64_t(p[pos]);
        // The string must lie inside the resource.
        if (pos < size && pos + 1 + p[pos] <= size) {
            uint32_t len = p[pos];
            const uint8_t* text = p + pos + 1;
            if (!NeedsConversion(m_codePage, codePage)) {
                len = std::min<uint32_t>(len, uint32_t(maximum));
                memcpy(out + 1, text, len);
                out[0] = uint8_t(len);
            } else {
                uint32_t outLen = uint32_t(maximum);
                // Text that cannot be converted becomes an empty string but still counts as found,
                // so the chain does not go on to another source.
                if (!ZPConvertText(text, len, m_codePage, out + 1, &outLen, codePage)) outLen = 0;
                out[0] = uint8_t(std::min<uint32_t>(outLen, uint32_t(maximum)));
            }
            found = true;
        }
    }
    ZPUnlockHandle(h);
    return found;
}

// Returns the count stored in the list's first two bytes, without checking that so many strings
// follow. A missing list and one shorter than two bytes both give 0.
int32_t CResFile::CountListStrings(int16_t listID) {
    ZPHandle h = GetResource(ZPMakeFourCC("STR#"), listID);
    if (!h || ZPGetHandleSize64(h) < 2) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    int32_t n = p ? ZPGetBE16(p) : 0;
    if (p) ZPUnlockHandle(h);
    return n;
}

// Reads a 'STR ' resource as a C string into maximum + 1 bytes, and falls back to the string lists
// of the same file when there is none. A maximum of 0 is accepted for a 'STR ' resource and yields
// an empty string.
bool CResFile::ReadString(char* buffer, int16_t id, int32_t maximum, uint16_t codePage) {
    if (buffer) buffer[0] = 0;
    if (!buffer || maximum < 0) return false;
    ZPHandle h = GetResource(ZPMakeFourCC("STR "), id);
    if (!h) return ReadStringFromList(buffer, id, maximum, codePage);
    uint64_t size = ZPGetHandleSize64(h);
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    if (!p) return false;
    // The text is everything after the length byte (it may pass 255 bytes).
    uint32_t len = size > 0 ? uint32_t(std::min<uint64_t>(size - 1, 0x7FFFFFFF)) : 0;
    if (!NeedsConversion(m_codePage, codePage)) {
        len = std::min<uint32_t>(len, uint32_t(maximum));
        memcpy(buffer, p + 1, len);
    } else {
        // outLen goes in as the room and comes back as the bytes produced. It is clamped again
        // below because it becomes the index of the terminator.
        uint32_t outLen = uint32_t(maximum);
        if (!ZPConvertText(p + 1, len, m_codePage, buffer, &outLen, codePage)) outLen = 0;
        len = std::min<uint32_t>(outLen, uint32_t(maximum));
    }
    buffer[len] = 0;
    ZPUnlockHandle(h);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up

const uint8_t* ZPGetBuiltinImage(size_t* size) { return ZPBuiltinResourceImage(size); }

// The pointer is borrowed: no reference is added for the caller, and it is null when the image
// could not be mapped.
CResFile* ZPGetBuiltinResFile() {
    EnsureBuiltin();
    return g_sources[3];
}

CResFile* ZPGetPrimaryResFile() { return g_sources[1]; }

// The chain takes over the caller's reference and drops its own to the previous file. Null empties
// the slot, which leaves the built-in resources to answer.
void ZPSetPrimaryResFile(CResFile* file) {
    if (g_sources[1]) g_sources[1]->Release();
    g_sources[1] = file;
}

// Opens a resource file read-only. A path with a '/' is used as given, while a bare name is looked
// up with Locate. Returns null on any failure; otherwise the caller owns the object.
CRezFmt* OpenResFile(const char* path) {
    if (!path || !*path) return nullptr;
    CFile* file = NewFileObject();
    if (!file) return nullptr;
    ZPErr err;
    if (strchr(path, '/')) {
        err = file->SetFolderPath(path);
        if (!err && !file->Exists()) err = kFSNotFound;
    } else {
        err = file->Locate(nullptr, path);
    }
    CRezFmt* rez = err ? nullptr : new CRezFmt;
    // On success OpenFork takes the file over and sets this pointer to null. On failure the file
    // still belongs to this function, which is why the error branch releases both objects.
    if (rez) err = rez->OpenFork(&file, true);
    if (err || !rez) {
        ZPRelease(rez);
        ZPRelease(file);
        return nullptr;
    }
    return rez;
}

// Fills the chain. The file names come from string list 161, items 7 to 9, read through the chain
// itself, so once the primary file is open its own items 8 and 9 take precedence over the built-in
// ones.
void ZPInitResources() {
    if (g_initDone) return;
    g_initDone = true;
    EnsureBuiltin();
    unsigned char path[256];
    char cpath[256];
    // An empty entry counts as no entry, and the user's locale then chooses the primary file.
    if (GetListString255(path, 161, 7) && path[0]) {
        // A counted string has at most 255 bytes, so text and terminator just fit into cpath.
        memcpy(cpath, path + 1, path[0]);
        cpath[path[0]] = 0;
        g_sources[1] = OpenResFile(cpath);
    } else {
        char locale[64] = {0};
        GetUserLocaleName(locale, sizeof locale);
        if (!locale[0]) strcpy(locale, "en-US");
        // For the locale "de-DE" this tries "de-DE.rez" and, if that cannot be opened, "de.rez".
        // When both fail the slot stays null.
        snprintf(cpath, sizeof cpath, "%s.rez", locale);
        g_sources[1] = OpenResFile(cpath);
        char* dash = strchr(locale, '-');
        if (!g_sources[1] && dash) {
            *dash = 0;
            snprintf(cpath, sizeof cpath, "%s.rez", locale);
            g_sources[1] = OpenResFile(cpath);
        }
    }
    if (GetListString255(path, 161, 8) && path[0]) {
        memcpy(cpath, path + 1, path[0]);
        cpath[path[0]] = 0;
        g_sources[2] = OpenResFile(cpath);
    }
    if (GetListString255(path, 161, 9) && path[0]) {
        memcpy(cpath, path + 1, path[0]);
        cpath[path[0]] = 0;
        g_sources[0] = OpenResFile(cpath);
    }
    ZPInitCharsets();
}

// Releases the chain and resets both start-up flags, so a later call can build it anew. Handles
// owned by a file become invalid when its last reference goes.
void ZPShutdownResources() {
    {
        // Holding the lock keeps EnsureBuiltin from mapping a new image into slot 3 while the
        // slots are being cleared.
        std::lock_guard<std::mutex> guard(g_builtinLock);
        for (auto& s : g_sources) ZPReleaseAndClear(s);
        g_builtinMapped.store(false, std::memory_order_release);
    }
    g_initDone = false;
}

// ---------------------------------------------------------------------------------------------
// Chain operations

ZPHandle GetResource(ZPFourCC type, int16_t id) {
    // The first source that has the resource wins. With a CRezFmt source the handle stays the
    // property of its map, so it goes back through ReleaseResource and is not disposed of by the
    // caller.
    ZPHandle h = 0;
    ForSources([&](CResFile* s) { return (h = s->GetResource(type, id)) != 0; });
    return h;
}

ZPHandle GetNamedResource(ZPFourCC type, const unsigned char* name) {
    ZPHandle h = 0;
    ForSources([&](CResFile* s) { return (h = s->GetNamedResource(type, name)) != 0; });
    return h;
}

// Unlike GetResource, a CRezFmt source gives this handle away: its map keeps no record of it and
// the caller must dispose of it.
ZPHandle GetResourceCopy(ZPFourCC type, int16_t id) {
    ZPHandle h = 0;
    ForSources([&](CResFile* s) { return (h = s->GetResourceCopy(type, id)) != 0; });
    return h;
}

ZPHandle GetNamedResourceCopy(ZPFourCC type, const unsigned char* name) {
    ZPHandle h = 0;
    ForSources([&](CResFile* s) { return (h = s->GetNamedResourceCopy(type, name)) != 0; });
    return h;
}

int64_t GetResourceSize(ZPFourCC type, int16_t id) {
    int64_t size = -1;
    // The test is >= 0, not > 0, so an existing resource of zero bytes ends the search; -1 means
    // that no source has it.
    ForSources([&](CResFile* s) { return (size = s->GetResourceSize(type, id)) >= 0; });
    return size;
}

namespace {
struct EnumContext {
    ZPResourceEnumProc proc;
    void* userData;
    int32_t count;
};
// Adapts the callback of one file to that of the chain, whose arguments come in another order. It
// counts first, so a null proc still gives a total, and returns exactly 1 to stop because CRezFmt
// tests for that value.
int EnumThunk(ZPFourCC type, int16_t id, const unsigned char* name, uint16_t codePage, void* user) {
    EnumContext* ctx = static_cast<EnumContext*>(user);
    ctx->count++;
    return ctx->proc && ctx->proc(type, name, codePage, id, ctx->userData) ? 1 : 0;
}
}  // namespace

// Returns the number of resources visited. A resource present in two active sources is visited and
// counted twice.
int32_t EnumResources(ZPFourCC type, ZPResourceEnumProc proc, void* userData) {
    EnumContext ctx{proc, userData, 0};
    ForSources([&](CResFile* s) {
        s->EnumResources(type, EnumThunk, &ctx);
        return false;
    });
    return ctx.count;
}

void ReleaseResource(ZPHandle* h) {
    if (!h || !*h) return;
    // Each source is offered the handle until one recognises it as its own. A handle from
    // GetResourceCopy belongs to no map, so a CRezFmt source leaves it alone.
    ForSources([&](CResFile* s) { return s->ReleaseResource(h) == 0; });
}

void PurgeResources() {
    ForSources([&](CResFile* s) {
        s->PurgeResources();
        return false;
    });
}

bool ReloadResource(ZPHandle h) {
    return ForSources([&](CResFile* s) { return s->ReloadResource(h) == 0; });
}

bool GetListStringCP(unsigned char* out, int16_t listID, int32_t index, int32_t maximum, uint16_t codePage) {
    // Cleared here as well as in the sources, so that out is an empty string even when the chain
    // has no source at all.
    if (out) out[0] = 0;
    return ForSources([&](CResFile* s) { return s->ReadListString(out, listID, index, maximum, codePage); });
}

bool GetStringResourceCP(char* buffer, int16_t id, int32_t maximum, uint16_t codePage) {
    if (buffer) buffer[0] = 0;
    // Each source tries its 'STR ' resource and then its string lists before the next is asked, so
    // a list entry in the primary file beats a built-in 'STR ' with the same id.
    return ForSources([&](CResFile* s) { return s->ReadString(buffer, id, maximum, codePage); });
}

// ---------------------------------------------------------------------------------------------
// String operations

bool GetListString255(unsigned char* out, int16_t listID, int32_t index) {
    return GetListStringCP(out, listID, index, 255, kCPUTF8);
}

bool GetListString(unsigned char* out, int16_t listID, int32_t index, int32_t maximum) {
    return GetListStringCP(out, listID, index, maximum, kCPUTF8);
}

// Uses out first for the counted string and then shifts the text over the length byte: 03 'a' 'b'
// 'c' becomes 'a' 'b' 'c' 00. Both forms need maximum + 1 bytes. After a failure the zero length
// byte doubles as an empty C string.
bool GetListCStringCP(char* out, int16_t listID, int32_t index, int32_t maximum, uint16_t codePage) {
    unsigned char* p = reinterpret_cast<unsigned char*>(out);
    if (!GetListStringCP(p, listID, index, maximum, codePage)) return false;
    uint8_t len = p[0];
    // Source and destination overlap by all but one byte, which memmove allows and memcpy does
    // not.
    memmove(out, out + 1, len);
    out[len] = 0;
    return true;
}

bool GetListCString(char* out, int16_t listID, int32_t index, int32_t maximum) {
    return GetListCStringCP(out, listID, index, maximum, kCPUTF8);
}

// Returns a C string in a new handle that the caller must dispose of, or 0 when there is no such
// string.
ZPHandle GetStringResourceHandle(int16_t id, uint16_t codePage) {
    int64_t size = GetResourceSize(ZPMakeFourCC("STR "), id);
    // No 'STR ' resource has this id, but a string list may still hold it. A list string has at
    // most 255 bytes, so this room is ample for it.
    if (size < 0) size = 5000;
    ZPHandle h = ZPNewHandle64(uint64_t(size) + 1);
    if (!h) return 0;
    char* p = static_cast<char*>(ZPLockHandle(h));
    bool found = p && GetStringResourceCP(p, id, int32_t(size), codePage);
    size_t len = found ? strlen(p) : 0;
    if (p) ZPUnlockHandle(h);
    if (!found) {
        ZPDisposeHandle(h);
        return 0;
    }
    // Trims the handle to the text and its terminator, so its size can serve as the string's
    // length plus one.
    ZPSetHandleSize64(h, len + 1);
    return h;
}

// A menu item is a list of alternatives parted by ';', each either plain text or sections that
// open with '$' and a platform letter. From "$wExit$mQuit" platform 'w' gets "Exit" and 'm' gets
// "Quit". On failure out is left untouched.
bool GetMenuString(unsigned char* out, int32_t maximum, int32_t k, int32_t alternative, bool strip, char platform) {
    if (k < 1 || !out) return false;
    unsigned char s[256];
    // Items are numbered from 1 across lists of 16: k = 17 is item 1 of list 801, and k = 20 is
    // item 4 of it.
    if (!GetListStringCP(s, int16_t(800 + (k - 1) / 16), (k - 1) % 16 + 1, 255, kCPUTF8)) return false;
    // Cutting the raw item here bounds every index below; the result is a selection of these bytes
    // and so cannot exceed maximum either.
    int32_t len = std::min<int32_t>(s[0], std::max(maximum, 0));
    const char* t = reinterpret_cast<const char*>(s + 1);
    int32_t pos = 0;
    for (int32_t a = 0; a < alternative; a++) {
        while (pos < len && t[pos] != ';') pos++;
        if (pos >= len) return false;
        pos++;  // the ';'
    }
    int32_t end = pos;
    while (end < len && t[end] != ';') end++;
    if (!platform) platform = 'w';
    char taken[256];
    int32_t n = 0;
    bool any = false;
    auto take = [&](int32_t from, int32_t to) {
        for (int32_t i = from; i < to; i++) {
            if (strip && t[i] == '&') continue;
            taken[n++] = t[i];
        }
        // Set even when no byte was copied, so an empty section counts as an answer and differs
        // from a platform that has no section.
        any = true;
    };
    // Plain text at the start serves every platform, and whatever follows its first '$' is
    // ignored.
    if (pos >= end || t[pos] != '$') {
        int32_t stop = pos;
        while (stop < end && t[stop] != '$') stop++;
        take(pos, stop);
    } else {
        int32_t i = pos;
        while (i < end) {
            // t[i] is '$': a section of one platform letter and its text.
            int32_t secEnd = i + 1;
            while (secEnd < end && t[secEnd] != '$') secEnd++;
            // Sections with the same letter are joined in order. The bound keeps a lone '$' at the
            // end from being read as a section.
            if (i + 1 < end && t[i + 1] == platform) take(i + 2, secEnd);
            i = secEnd;
        }
    }
    if (!any) return false;
    out[0] = uint8_t(n);
    memcpy(out + 1, taken, size_t(n));
    return true;
}

// Looks the extension up in list 10, where the first match wins. An entry of 17 bytes has a
// 3-letter extension, '=', 4 bytes of creator, 4 of type, one byte that is not read, and 4 digits
// for the icon. Without a match the outputs keep the defaults set first.
bool GetTypeCreatorForName(const unsigned char* name, uint32_t* creator, uint32_t* fileType, int32_t* icon) {
    auto four = [](const char* p) {
        return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
               uint8_t(p[3]);
    };
    if (creator) *creator = ZPMakeFourCC("mdos");
    if (fileType) *fileType = 0;
    if (icon) *icon = 0;
    if (!name) return false;
    unsigned char e[32];
    // The walk has no fixed end: it stops when no source has an item with this number.
    for (int32_t i = 1; GetListString(e, 10, i, 31); i++) {
        int32_t len = e[0];
        const char* s = reinterpret_cast<const char*>(e + 1);
        if (len < 15 || len > 18) continue;
        int32_t extLen = len - 14;  // the '=' stands at position extLen + 1
        if (s[extLen] != '=') continue;
        // The name must be longer than the extension, so that the '.' test below reads a character
        // of the name and not its length byte.
        if (name[0] <= extLen) continue;
        const unsigned char* tail = name + 1 + name[0] - extLen;
        bool match = tail[-1] == '.';
        for (int32_t j = 0; match && j < extLen; j++) {
            unsigned char c = tail[j], x = uint8_t(s[j]);
            // A lower-case letter in the entry matches both cases in the name; an upper-case one
            // matches only itself.
            unsigned char xu = (x >= 'a' && x <= 'z') ? uint8_t(x - 32) : x;
            if (c != x && c != xu) match = false;
        }
        if (!match) continue;
        if (creator) *creator = four(s + extLen + 1);
        if (fileType) *fileType = four(s + extLen + 5);
        if (icon) {
            int32_t v = 0;
            for (int j = 0; j < 4; j++) {
                char d = s[len - 4 + j];
                v = v * 10 + ((d >= '0' && d <= '9') ? d - '0' : 0);
            }
            *icon = v;
        }
        return true;
    }
    return false;
}

// Finds a resource in a raw image without building a map or allocating. The result points into the
// image, just behind the length word, and lives only as long as the image does.
const uint8_t* FindResourceInImage(const void* image, size_t size, ZPFourCC type, int16_t id, uint32_t* outLength) {
    if (outLength) *outLength = 0;
    const uint8_t* p = static_cast<const uint8_t*>(image);
    if (!p || size < 16) return nullptr;
    // 64-bit variables keep the sums below from wrapping: two 32-bit values from the image could
    // otherwise add up to a small number and pass the checks.
    uint64_t dataOff = ZPGetBE32(p), mapOff = ZPGetBE32(p + 4);
    if (mapOff + 30 > size || dataOff > size) return nullptr;
    const uint8_t* map = p + mapOff;
    uint32_t tlo = ZPGetBE16(map + 24), nlo = ZPGetBE16(map + 26);
    // The field holds the count minus one and is signed, so FFFF stands for an image without
    // types.
    int32_t types = int16_t(ZPGetBE16(map + 28)) + 1;
    if (types < 0 || tlo > nlo) return nullptr;
    int64_t refsBytes = int64_t(nlo) - tlo - 2 - 8 * types;
    if (refsBytes < 0 || mapOff + nlo > size || nlo < uint32_t(8 * types + 2)) return nullptr;
    const uint64_t tl = mapOff + tlo;  // type-list start
    for (int32_t t = 0; t < types; t++) {
        uint64_t te = tl + 2 + 8 * uint64_t(t);
        if (te + 8 > size) return nullptr;
        if (ZPGetBE32(p + te) != type) continue;
        int32_t count = int16_t(ZPGetBE16(p + te + 4)) + 1;
        // Reference offsets count from the start of the type list, including its 2-byte count, and
        // not from the end of the type entries.
        uint64_t ro = tl + ZPGetBE16(p + te + 6);
        for (int32_t k = 0; k < count; k++) {
            uint64_t re = ro + 12 * uint64_t(k);
            if (re + 12 > size) return nullptr;
            if (int16_t(ZPGetBE16(p + re)) != id) continue;
            // The top byte of this word holds attributes; only the low 24 bits are the offset into
            // the data area.
            uint64_t entry = dataOff + (ZPGetBE32(p + re + 4) & 0xFFFFFF);
            if (entry + 4 > size) return nullptr;
            uint32_t len = ZPGetBE32(p + entry);
            // Written as a subtraction because entry + 4 <= size is already known, so nothing can
            // wrap here.
            if (len > size - entry - 4) return nullptr;
            if (outLength) *outLength = len;
            return p + entry + 4;
        }
        return nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Error texts and reports

bool GetErrorText(ZPErr code, unsigned char* out256) {
    out256[0] = 0;
    // Code 4106 is item 6 of list 410. Codes ending in 00 would ask for item 0, which no list has,
    // and the last test keeps the list number within int16_t.
    if (code <= 0 || code % 100 == 0 || code / 100 * 10 > 32767) return false;
    return GetListString255(out256, int16_t(code / 100 * 10), code % 100);
}

namespace {
// Appends to a buffer of 256 bytes and silently cuts what does not fit, always leaving a
// terminator.
void Append(char* out, const char* text, size_t len) {
    size_t have = strlen(out);
    size_t room = have < 255 ? 255 - have : 0;
    len = std::min(len, room);
    memcpy(out + have, text, len);
    out[have + len] = 0;
}
void Append(char* out, const char* text) { Append(out, text, strlen(text)); }
}  // namespace

// Builds text of a, text of b, message and code tag; 4106 with the message "x" ends in "x [4106]".
// out needs 256 bytes, and when space runs short the tag, added last, is lost first.
void FormatErrorText(bool compact, ZPErr a, ZPErr b, const char* message, char* out) {
    const char* sep = compact ? " " : "\n\n";
    out[0] = 0;
    unsigned char t[256];
    if (a) {
        // The result is not needed: a code without a text leaves t[0] at 0, so just the separator
        // is added and the tag still shows the number.
        GetErrorText(a, t);
        Append(out, reinterpret_cast<char*>(t + 1), t[0]);
        Append(out, sep);
    }
    if (b) {
        GetErrorText(b, t);
        Append(out, reinterpret_cast<char*>(t + 1), t[0]);
        Append(out, sep);
    }
    bool hasMessage = message && *message;
    if (hasMessage) Append(out, message);
    // Without a code there is no tag, and the report is the message alone.
    if (!a && !b) return;
    char tag[32];
    if (a && b)
        snprintf(tag, sizeof tag, "[%d:%d]", a, b);
    else
        snprintf(tag, sizeof tag, "[%d]", a ? a : b);
    if (hasMessage) Append(out, sep);
    Append(out, tag);
}

void FormatErrorTextP(bool compact, ZPErr a, ZPErr b, const unsigned char* message, char* out) {
    char m[256] = {0};
    if (message) {
        memcpy(m, message + 1, message[0]);
        m[message[0]] = 0;
    }
    FormatErrorText(compact, a, b, m, out);
}

// Returns the previous callback so that a caller can put it back. Null restores printing through
// ZPPrintf.
ZPReportErrorProc ZPSetReportErrorCallback(ZPReportErrorProc proc) {
    ZPReportErrorProc old = g_reportProc;
    g_reportProc = proc;
    return old;
}

void ReportErrorV(ZPErr a, ZPErr b, int32_t reserved, const char* format, va_list args) {
    char message[8000];
    message[0] = 0;
    if (format) ZPVSNPrintf(message, sizeof message, format, args);
    // The message may be far longer than this; FormatErrorText cuts it to 255 bytes. The callback
    // gets a pointer to this local buffer and must copy text that it wants to keep.
    char report[256];
    FormatErrorText(true, a, b, message, report);
    if (g_reportProc)
        g_reportProc(report);
    else
        ZPPrintf("%s\n", report);
}

void ReportError(ZPErr a, ZPErr b, int32_t reserved, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportErrorV(a, b, reserved, format, args);
    va_end(args);
}
