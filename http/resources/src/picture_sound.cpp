// Pictures and sounds of a session's resource set: a picture found by its name or number among
// the picture types, identified, and copied or converted to another format on a worker thread;
// a sound found as 'snd ' or 'WAVE' and turned into WAVE data.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_resources.h"
#include "http/percent_coding.h"
#include "http/resources/resource_media.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_rez.h"
#include "zp/zp_worker.h"

namespace {

struct PictureType {
    uint32_t type;
    int32_t hint;
};
// The order is the search order: with no type asked for, a file holding both a 'PICT' and a 'JPEG'
// of one id answers with the 'PICT'. Moving a row changes which picture a bare number finds.
const PictureType kPictureTypes[] = {
    {ZPMakeFourCC("PICT"), kFormatPICT}, {ZPMakeFourCC("JPEG"), kFormatJPEG}, {ZPMakeFourCC("PNGf"), kFormatPNG},
    {ZPMakeFourCC("PNG "), kFormatPNG},  {ZPMakeFourCC("PNG0"), kFormatPNG},  {ZPMakeFourCC("GIFf"), kFormatGIFRunLength},
    {ZPMakeFourCC("BMP "), kFormatBMP},  {ZPMakeFourCC("BMP0"), kFormatBMP},  {ZPMakeFourCC("BMPf"), kFormatBMP},
    {ZPMakeFourCC("BMPp"), kFormatBMP},  {ZPMakeFourCC("PCX "), kFormatPCX},  {ZPMakeFourCC("DCX "), kFormatDCX},
};
constexpr uint32_t kSnd = ZPMakeFourCC("snd "), kWave = ZPMakeFourCC("WAVE");

int32_t HintOf(uint32_t type) {
    if (type == ZPMakeFourCC("PNGi")) return kFormatPNG;
    for (const PictureType& t : kPictureTypes)
        if (t.type == type) return t.hint;
    return 0;
}

// A name or number reference of a picture or sound: "$" and a percent-encoded name, else a
// decimal id.
struct NamedRef {
    bool named = false;
    // A counted string: the length byte, then at most 63 bytes of name, since the decode buffer of
    // 64 keeps one for its closing zero.
    unsigned char counted[65] = {};
    int16_t id = 0;
};
// False means the text can name nothing, and out then keeps its defaults. "$logo" gives a name of
// length 4, "128" gives id 128, and "12a", "40000" and a lone "$" are refused.
bool ReadNamedRef(const char* text, NamedRef* out) {
    if (!text || !*text) return false;
    if (text[0] == '$') {
        char name[64];
        size_t n = PercentDecode(text + 1, name, sizeof name, 0);
        // A decoded zero byte ends the name here, so the length byte counts just the text before
        // it.
        n = std::min(n, strlen(name));
        if (n == 0) return false;
        out->named = true;
        out->counted[0] = uint8_t(n);
        memcpy(out->counted + 1, name, n);
        return true;
    }
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The whole text must be the number and must fit the 16-bit id, so the cast below can't change
    // its value.
    if (end == text || *end || v < -32768 || v > 32767) return false;
    out->id = int16_t(v);
    return true;
}

// Copies or converts a picture on the worker thread.
struct PictureWork : ZPWorkItem {
    const void* data = nullptr;
    uint64_t size = 0;
    int32_t format = 0, page = 0, outputFormat = 0;
    ZPHandle out = 0;
};

// Only an exception gives 7003. A picture that can't be loaded or saved returns 0 and leaves out
// at 0, so the requester has to look at out as well as at the result.
int64_t ConvertPictureWork(ZPWorkItem* w) {
    auto* k = static_cast<PictureWork*>(w);
    try {
        CDIBitmap bitmap;
        if (LoadImageData(k->data, k->size, k->format, k->page, &bitmap, 1) != 0) return 0;
        // GIF holds at most 256 colours in a palette: an indexed bitmap just has its palette
        // compacted, while a direct colour one must first be reduced to a palette.
        if (k->outputFormat == kFormatGIF || k->outputFormat == kFormatGIFRunLength) {
            if (bitmap.iType == kDIBIndexed) bitmap.CompactPalette();
            else if (bitmap.iType == kDIBDirect) bitmap.Quantize();
        }
        uint64_t out = 0;
        // The handle is handed over only after SaveAs has succeeded.
        if (bitmap.SaveAs(&out, k->outputFormat, 0) == 0) k->out = out;
    } catch (...) {
        if (k->out) ZPDisposeHandle(k->out);
        k->out = 0;
        return 7003;
    }
    return 0;
}

// Carries the request into the walk and the answer back. The fields from data down are filled by
// the file that has the picture; data is then an owned handle, or 0 if none was wanted or the
// conversion gave nothing.
struct PictureWalk {
    NamedRef ref;
    uint32_t wanted = 0;
    int32_t page = 0, outputFormat = 0;
    bool wantData = false;
    ZPHandle data = 0;
    int32_t format = 0;
    ImageInfo info{};
    uint32_t type = 0;
    int32_t id = 0;
    std::string package;
};

// The picture in one resource file.
int32_t LoadPictureResource(CResFile* file, void* context, int32_t, const char* package) {
    auto* w = static_cast<PictureWalk*>(context);
    // The scope walk ends with a null file when the program has no language files on disk.
    if (!file) return 0;
    for (const PictureType& t : kPictureTypes) {
        if (w->wanted && t.type != w->wanted) continue;
        int16_t id = w->ref.id;
        // A name is turned into the id of the resource that bears it, written to id; a number is
        // only tested for existence, where a negative size means there is none.
        if (w->ref.named ? file->GetResourceID(t.type, w->ref.counted, &id) != 0
                         : file->GetResourceSize(t.type, id) < 0)
            continue;
        ZPHandle h = file->GetResourceCopy(t.type, id);
        if (!h) continue;
        const void* bytes = ZPLockHandle(h);
        uint64_t size = ZPGetHandleSize64(h);
        ImageInfo info{};
        int32_t format = IdentifyImage(bytes, size, &info, HintOf(t.type), w->page);
        // Bytes that are no known image don't end the search: a damaged 'PICT' 5 is passed over
        // and a 'JPEG' 5 in the same file can still answer.
        if (format <= 0) {
            ZPUnlockHandle(h);
            ZPDisposeHandle(h);
            continue;
        }
        ZPUnlockHandle(h);
        if (w->wantData) {
            // The stored bytes are passed on untouched when no format is asked for, when it is
            // already the right one, or when a run-length GIF is wanted and any GIF is there. A
            // PNG asked for as PNG never goes through the worker.
            if (w->outputFormat == 0 || w->outputFormat == format ||
                (format == kFormatGIF && w->outputFormat == kFormatGIFRunLength)) {
                w->data = h;
                // The handle now belongs to the walk; clearing h keeps the disposal below from
                // freeing it.
                h = 0;
            } else {
                PictureWork k;
                k.Init(1, 0);
                // The work reads straight from this handle, so the lock has to last until Run is
                // done. The item is on the stack and its out is read right after, so Run must not
                // come back before the work has ended.
                k.data = ZPLockHandle(h);
                k.size = size;
                k.format = format;
                k.page = w->page;
                k.outputFormat = w->outputFormat;
                if (k.Run(ConvertPictureWork) == 7003)
                    ModuleLog(kLogHTTP, 0, "Exception caught in ConvertPictureImage");
                ZPUnlockHandle(h);
                // A failed conversion leaves 0 here, yet the picture still counts as found: the
                // walk stops, and FindPicture turns the missing data into -1.
                w->data = k.out;
            }
        }
        if (h) ZPDisposeHandle(h);
        w->format = format;
        w->info = info;
        w->type = t.type;
        w->id = id;
        w->package = package ? package : "";
        return 1;
    }
    return 0;
}

// A name too long for the buffer is cut and still ends in a zero. A null buffer or a size of 0 is
// left alone, so callers may leave the package out.
void CopyName(const std::string& text, char* out, size_t size) {
    if (out && size) snprintf(out, size, "%s", text.c_str());
}

}  // namespace

// Returns the scope that had the picture, 0 when there is none, and -1 for an empty reference or
// when the picture was found but its data couldn't be made. A handle put in data is the caller's
// to dispose of.
int32_t HTTPResourceSet::FindPicture(const char* reference, int32_t selector, uint32_t wantedType, int32_t page,
                                     int32_t outputFormat, ZPHandle* data, int32_t* format, ImageInfo* info,
                                     uint32_t* type, int32_t* id, char* package, size_t packageSize) const {
    // The outputs are cleared before the first return, so a caller never reads stale values after
    // a miss.
    if (info) *info = ImageInfo{};
    if (type) *type = 0;
    if (id) *id = 0;
    if (format) *format = 0;
    if (data) *data = 0;
    CopyName("", package, packageSize);
    PictureWalk w;
    if (!reference || !*reference) return -1;
    // Neither "$" and a name nor a number: no picture has it.
    if (!ReadNamedRef(reference, &w.ref)) return 0;
    w.wanted = wantedType;
    w.page = page;
    w.outputFormat = outputFormat;
    // Without a data pointer the picture is only identified; nothing is converted or kept.
    w.wantData = data != nullptr;
    int32_t scope = WalkScopes(selector, LoadPictureResource, &w);
    if (scope <= 0) return scope;
    if (info) *info = w.info;
    if (type) *type = w.type;
    if (id) *id = w.id;
    if (format) *format = w.format;
    CopyName(w.package, package, packageSize);
    if (data) {
        // The description outputs are already filled at this point, so after this -1 they still
        // tell which picture it was.
        if (!w.data) return -1;
        *data = w.data;
    }
    return scope;
}

int32_t HTTPResourceSet::GetPicture(const char* reference, uint32_t wantedType, int32_t page, int32_t* format,
                                    ImageInfo* info, uint32_t* type, int32_t* id) const {
    return FindPicture(reference, kSelectPictures, wantedType, page, 0, nullptr, format, info, type, id, nullptr, 0);
}

int32_t HTTPResourceSet::GetPictureImage(const char* reference, uint32_t wantedType, int32_t page,
                                         int32_t outputFormat, ZPHandle* data, ImageInfo* info, uint32_t* type,
                                         int32_t* id) const {
    return FindPicture(reference, kSelectPictures, wantedType, page, outputFormat, data, nullptr, info, type, id,
                       nullptr, 0);
}

int32_t HTTPResourceSet::GetLocalPictureImage(const char* reference, uint32_t wantedType, int32_t page,
                                              int32_t outputFormat, ZPHandle* data, ImageInfo* info, uint32_t* type,
                                              int32_t* id, char* package, size_t packageSize) const {
    // The language selector searches the language packages where the two methods above use the
    // picture sets; the session file is asked in either case.
    return FindPicture(reference, kSelectLanguages, wantedType, page, outputFormat, data, nullptr, info, type, id,
                       package, packageSize);
}

// ---- sounds ----

namespace {

// The 'snd ' format 1 header: format word, one data format (5, sampled sound) with its options,
// one command (0x8051, the buffer command with the header's offset), then the standard sound
// header: sample pointer, sample count, 16.16 rate, loop start and end, encoding, base note; the
// samples follow at byte 42.
constexpr uint64_t kSndHeader = 42;

}  // namespace

// Accepts just one layout, since the fixed offsets below hold for no other: one data format, the
// buffer command first, and encoding 0 at byte 40, the standard header. When it returns false, out
// is all defaults.
bool ReadSndResource(const uint8_t* data, uint64_t size, SndSampledSound* out) {
    *out = SndSampledSound{};
    if (!data || size < kSndHeader) return false;
    if (ZPGetBE16(data) != 1 || ZPGetBE16(data + 2) != 1 || ZPGetBE16(data + 4) != 5) return false;
    if (ZPGetBE16(data + 12) != 0x8051 || data[40] != 0) return false;
    const uint32_t claimed = ZPGetBE32(data + 24);
    // The upper half of the 16.16 rate is whole samples a second: 0x56EE8BA3 becomes 22254 and the
    // fraction is dropped.
    out->sampleRate = ZPGetBE32(data + 28) >> 16;
    out->sampleOffset = kSndHeader;
    // The header's count is not taken on its word: a claim of 1000 samples in a resource of 542
    // bytes gives 500, so a copy stays inside the data.
    out->sampleBytes = std::min<uint64_t>(claimed, size - kSndHeader);
    return true;
}

// Fills all 44 bytes. The caller keeps dataBytes at or below 0xFFFFFFFF - 36, or the RIFF length
// would wrap.
void SndToWaveHeader(uint32_t sampleRate, uint32_t dataBytes, uint8_t h[44]) {
    auto put32 = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    };
    auto put16 = [](uint8_t* p, uint16_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    };
    memcpy(h, "RIFF", 4);
    // The RIFF length leaves out its own 8 bytes: the 44-byte header less 8 is 36, so 1000 samples
    // give 1036.
    put32(h + 4, 36 + dataBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);   // PCM
    put16(h + 22, 1);   // mono
    put32(h + 24, sampleRate);
    put32(h + 28, sampleRate);  // 8-bit mono: a byte a sample
    put16(h + 32, 1);
    put16(h + 34, 8);
    memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

// Gives a new unlocked handle that the caller owns, or 0 for data of neither kind, for no samples
// and for lack of memory. The input is only read.
ZPHandle ConvertSound(const uint8_t* data, uint64_t size) {
    if (!data) return 0;
    SndSampledSound snd;
    if (ReadSndResource(data, size, &snd)) {
        // No samples, or more than a WAVE file can count: nothing to play.
        if (snd.sampleBytes == 0 || snd.sampleBytes > 0xFFFFFFFFull - 36) return 0;
        ZPHandle h = ZPNewHandle64(44 + snd.sampleBytes);
        if (!h) return 0;
        uint8_t* p = static_cast<uint8_t*>(ZPLockHandle(h));
        SndToWaveHeader(snd.sampleRate, uint32_t(snd.sampleBytes), p);
        // The samples need no change, because both formats hold 8-bit mono as unsigned bytes.
        if (snd.sampleBytes) memcpy(p + 44, data + snd.sampleOffset, size_t(snd.sampleBytes));
        ZPUnlockHandle(h);
        return h;
    }
    // The last comparison reads up to byte 15, hence the least size of 16. Data that passes is
    // copied as it stands, its inner chunks unchecked.
    if (size >= 16 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0 &&
        memcmp(data + 12, "fmt ", 4) == 0) {
        ZPHandle h = ZPNewHandle64(size);
        if (!h) return 0;
        memcpy(ZPLockHandle(h), data, size_t(size));
        ZPUnlockHandle(h);
        return h;
    }
    return 0;
}

namespace {

struct SoundWalk {
    NamedRef ref;
    bool wantData = false;
    ZPHandle wave = 0;
    bool found = false;
    int32_t id = 0;
    std::string package;
};

int32_t LoadSoundResource(CResFile* file, void* context, int32_t, const char* package) {
    auto* w = static_cast<SoundWalk*>(context);
    if (!file) return 0;
    const uint32_t types[2] = {kSnd, kWave};
    // A name is looked up among 'snd ' only; a number tries 'snd ' and then 'WAVE'.
    for (int t = 0; t < (w->ref.named ? 1 : 2); t++) {
        int16_t id = w->ref.id;
        if (w->ref.named ? file->GetResourceID(types[t], w->ref.counted, &id) != 0
                         : file->GetResourceSize(types[t], id) < 0)
            continue;
        if (w->wantData) {
            ZPHandle h = file->GetResourceCopy(types[t], id);
            if (h) {
                // A sound that can't be converted still ends the walk with wave at 0, and
                // FindSound then answers -1; unlike with pictures, no later file is tried.
                w->wave = ConvertSound(static_cast<const uint8_t*>(ZPLockHandle(h)), ZPGetHandleSize64(h));
                ZPUnlockHandle(h);
                ZPDisposeHandle(h);
            }
        }
        w->id = id;
        w->package = package ? package : "";
        return 1;
    }
    return 0;
}

}  // namespace

// Has the same results as FindPicture: the scope, 0 for not found, -1 for an empty reference or a
// sound without usable data.
int32_t HTTPResourceSet::FindSound(const char* reference, int32_t selector, ZPHandle* wave, int32_t* id, char* package,
                                   size_t packageSize) const {
    if (id) *id = 0;
    if (wave) *wave = 0;
    CopyName("", package, packageSize);
    SoundWalk w;
    if (!reference || !*reference) return -1;
    if (!ReadNamedRef(reference, &w.ref)) return 0;
    w.wantData = wave != nullptr;
    int32_t scope = WalkScopes(selector, LoadSoundResource, &w);
    if (scope <= 0) return scope;
    if (id) *id = w.id;
    CopyName(w.package, package, packageSize);
    if (wave) {
        if (!w.wave) return -1;
        *wave = w.wave;
    }
    return scope;
}

int32_t HTTPResourceSet::GetSound(const char* reference, ZPHandle* wave, int32_t* id) const {
    return FindSound(reference, kSelectSounds, wave, id, nullptr, 0);
}

int32_t HTTPResourceSet::GetLocalSound(const char* reference, ZPHandle* wave, int32_t* id, char* package,
                                       size_t packageSize) const {
    return FindSound(reference, kSelectLanguages, wave, id, package, packageSize);
}
