// Arbitrary icon references and sound resources given to their readers. The input is a reference
// text, a NUL, then resource bytes: the reference is parsed and looked up (with and without
// substitutes, as PNG and as GIF) in a session's resource set of three icons, and the bytes are
// read as a 'snd ' resource and as icon data decoded, scaled and given a look. A lookup answers
// with a scope the walk knows and an image of the size its reference asks for; WAVE data never
// counts more samples than the resource holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_resources.h"
#include "http/resources/resource_media.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "resource_media_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define CHECK(c) \
    if (!(c)) FailAt(__LINE__)

CRezFmt* gIcons = nullptr;

std::string SolidPNG(int32_t side, uint8_t shade) {
    CDIBitmap b;
    CHECK(b.Create(side, side, kDIBDirect));
    b.iAlphaBits = 8;
    for (int32_t y = 0; y < side; y++) memset(b.GetRow(y), shade, size_t(side) * 4);
    ZPHandle h = WritePNG(&b);
    CHECK(h != 0);
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    return bytes;
}

void AddIcon(CRezFmt* rez, int16_t id, const std::string& data, const char* name) {
    ZPHandle h = ZPNewHandle(uint32_t(data.size()));
    memcpy(ZPLockHandle(h), data.data(), data.size());
    ZPUnlockHandle(h);
    unsigned char counted[64] = {uint8_t(strlen(name))};
    memcpy(counted + 1, name, strlen(name));
    CHECK(rez->AddResource(h, ZPMakeFourCC("PNGi"), id, name[0] ? counted : nullptr) == 0);
}

int32_t Walk(const HTTPResourceSet&, int32_t, HTTPScopeProc proc, void* context) {
    return proc(gIcons, context, kScopeDisk, "icons") ? kScopeDisk : 0;
}
const HTTPResourceFiles kFiles{Walk, nullptr, nullptr};

void Setup() {
    if (gIcons) return;
    ZPHandle image = ZPNewHandle(0);
    auto* memory = new CMemFile;
    CHECK(memory->AdoptHandle(&image) == 0);
    gIcons = new CRezFmt;
    CHECK(gIcons->CreateOn(memory, 0, 0) == 0);
    AddIcon(gIcons, 1, SolidPNG(16, 0x40), "one");
    AddIcon(gIcons, -1, SolidPNG(16, 0x80), "");
    AddIcon(gIcons, 17044, SolidPNG(40, 0xC0), "");
    CHECK(gIcons->UpdateResFile() == 0);
    HTTPSetResourceFiles(&kFiles);
}

void LookUp(const HTTPResourceSet& set, const char* reference, bool substitutes, int32_t format) {
    ZPHandle out = 0;
    ImageInfo info{};
    int32_t id = 0, substitute = 0;
    int32_t scope = set.GetIconImage(reference, substitutes, format, &out, &info, &id, &substitute);
    CHECK(scope == -1 || scope == 0 || scope == kScopeDisk);
    CHECK((scope > 0) == (out != 0));
    if (!out) return;
    CHECK(info.iWidth >= 1 && info.iWidth <= kIconSideMax + 40 && info.iHeight >= 1);
    const void* bytes = ZPLockHandle(out);
    const uint64_t n = ZPGetHandleSize64(out);
    int32_t kind = IdentifyImage(bytes, n, nullptr, 0, 0);
    CHECK(kind == (format == kFormatPNG ? kFormatPNG : kFormatGIF));
    // What was written reads back at the size the lookup reported.
    CDIBitmap back;
    CHECK(LoadImageData(bytes, n, kind, 0, &back, 1) == 0);
    CHECK(back.iWidth == info.iWidth && back.iHeight == info.iHeight);
    ZPUnlockHandle(out);
    ZPDisposeHandle(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t textLength = nul ? size_t(nul - data) : size;
    const std::string reference(reinterpret_cast<const char*>(data), textLength);
    const uint8_t* resource = nul ? nul + 1 : data + size;
    const uint64_t resourceSize = uint64_t(data + size - resource);

    IconReference parsed;
    if (ParseIconReference(reference.c_str(), &parsed)) {
        CHECK(parsed.size >= 0 && parsed.size <= kIconSideMax);
        CHECK(strlen(parsed.name) <= kIconNameMax);
        CHECK(parsed.id >= 0 && parsed.id <= 32767);
    }
    CompositeIconReference parts;
    if (SplitCompositeIconReference(reference.c_str(), &parts))
        CHECK(!parts.base.empty() && parts.base.size() <= kIconReferenceMax && parts.overlay.size() <= kIconReferenceMax);
    if (reference.size() <= 300) {
        HTTPResourceSet set;
        LookUp(set, reference.c_str(), false, kFormatPNG);
        LookUp(set, reference.c_str(), true, kFormatGIFRunLength);
    }

    SndSampledSound snd;
    const bool isSnd = ReadSndResource(resource, resourceSize, &snd);
    if (isSnd) CHECK(snd.sampleOffset + snd.sampleBytes <= resourceSize);
    if (ZPHandle wave = ConvertSound(resource, resourceSize)) {
        const uint8_t* w = static_cast<const uint8_t*>(ZPLockHandle(wave));
        const uint64_t n = ZPGetHandleSize64(wave);
        CHECK(n >= 16 && memcmp(w, "RIFF", 4) == 0);
        if (isSnd) {
            CHECK(n == 44 + snd.sampleBytes);
            CHECK(memcmp(w + 44, resource + snd.sampleOffset, size_t(snd.sampleBytes)) == 0);
        } else {
            CHECK(n == resourceSize);
        }
        ZPUnlockHandle(wave);
        ZPDisposeHandle(wave);
    }
    // The same bytes as icon data of either kind, decoded as the reference asks.
    if (resourceSize > 0 && resourceSize < 65536) {
        CDIBitmap bitmap;
        IconToBitmap(resource, resourceSize, kFormatPNG, parsed, &bitmap);
        CDIBitmap icon;
        IconToBitmap(resource, resourceSize, kFormatColorIcon, parsed, &icon);
    }
    return 0;
}
