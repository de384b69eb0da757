// zaruvevu-image: the image library from the command line. Identifies images, converts them by
// format number and makes previews (a resource file holding one 'JPEG' resource), as the web
// server's picture code does.
//
//   zaruvevu-image identify FILE
//   zaruvevu-image convert IN OUT FORMAT [QUALITY]     FORMAT: a number 1-10 or a name (gif, png,
//                                                      bmp, pcx, jpeg, ...); QUALITY for JPEG
//   zaruvevu-image preview IN OUT WIDTH HEIGHT [MAXBYTES]
//   zaruvevu-image formats
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/imagelib.h"
#include "zp/zp_mem.h"

namespace {

struct FormatName {
    int32_t format;
    const char* name;
};
constexpr FormatName kFormats[] = {
    {kFormatGIFRunLength, "gif-rle"}, {kFormatGIF, "gif"},   {kFormatPNG, "png"},         {kFormatBMP, "bmp"},
    {kFormatPICT, "pict"},            {kFormatPCX, "pcx"},   {kFormatColorIcon, "icon"},  {kFormatSmallIcon, "icon16"},
    {kFormatJPEG, "jpeg"},            {kFormatJPEG, "jpg"},  {kFormatDCX, "dcx"},
};

const char* NameOf(int32_t format) {
    for (const FormatName& f : kFormats)
        if (f.format == format) return f.name;
    return "none";
}

// A format number from a number or a name; 0 when it is neither.
int32_t ParseFormat(const char* text) {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    if (end != text && *end == 0) return n >= 1 && n <= 10 ? int32_t(n) : 0;
    for (const FormatName& f : kFormats)
        if (strcasecmp(f.name, text) == 0) return f.format;
    return 0;
}

bool ReadWhole(const char* path, std::vector<unsigned char>* out) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "zaruvevu-image: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) fprintf(stderr, "zaruvevu-image: cannot read %s\n", path);
    return ok;
}

// Writes the bytes to a new file beside the target and renames it into place, so that a failed
// write leaves no half file under the name.
bool WriteWhole(const char* path, const void* bytes, size_t size) {
    std::string tmp = std::string(path) + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "zaruvevu-image: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = fwrite(bytes, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path) == 0;
    if (!ok) {
        fprintf(stderr, "zaruvevu-image: cannot write %s\n", path);
        remove(tmp.c_str());
    }
    return ok;
}

bool WriteHandle(const char* path, ZPHandle h) {
    uint8_t state = 0;
    const void* p = ZPLockHandle(h, &state);
    bool ok = p && WriteWhole(path, p, size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h, state);
    return ok;
}

int Usage() {
    fprintf(stderr,
            "usage: zaruvevu-image identify FILE\n"
            "       zaruvevu-image convert IN OUT FORMAT [QUALITY]\n"
            "       zaruvevu-image preview IN OUT WIDTH HEIGHT [MAXBYTES]\n"
            "       zaruvevu-image formats\n");
    return 2;
}

// The image of a file with its format: 0, or the exit status after a message.
int Load(const char* path, std::vector<unsigned char>* data, int32_t* format, ImageInfo* info) {
    if (!ReadWhole(path, data)) return 1;
    *info = ImageInfo{};
    *format = data->empty() ? 0 : IdentifyImage(data->data(), data->size(), info, 0, 0);
    // A known signature whose header tells no size is no image either.
    if (*format <= 0 || info->iWidth <= 0 || info->iHeight <= 0) {
        fprintf(stderr, "zaruvevu-image: %s is no image of a known format\n", path);
        return 1;
    }
    return 0;
}

int Identify(const char* path) {
    std::vector<unsigned char> data;
    int32_t format = 0;
    ImageInfo info{};
    if (int r = Load(path, &data, &format, &info)) return r;
    printf("%s: format %d (%s), %d x %d, %d colours, %d page%s\n", path, int(format), NameOf(format), int(info.iWidth),
           int(info.iHeight), int(info.iColors), int(info.iPages), info.iPages == 1 ? "" : "s");
    return 0;
}

int Convert(const char* in, const char* out, const char* formatText, const char* qualityText) {
    int32_t target = ParseFormat(formatText);
    if (!target) {
        fprintf(stderr, "zaruvevu-image: no format \"%s\" (1-10 or a name; see: zaruvevu-image formats)\n", formatText);
        return 2;
    }
    int32_t quality = qualityText ? int32_t(atoi(qualityText)) : 75;
    std::vector<unsigned char> data;
    int32_t source = 0;
    ImageInfo info{};
    if (int r = Load(in, &data, &source, &info)) return r;
    ZPHandle h = 0, result = 0;
    if (ZPPtrToHandle(data.data(), &h, data.size()) != 0) {
        fprintf(stderr, "zaruvevu-image: out of memory\n");
        return 1;
    }
    ImageInfo outInfo{};
    int32_t r = ConvertImage(h, source, &result, target, &outInfo, quality);
    ZPDisposeHandle(h);
    if (r != 0 || !result) {
        fprintf(stderr, "zaruvevu-image: %s could not be converted from %s to %s (%d)\n", in, NameOf(source),
                NameOf(target), int(r));
        if (result) ZPDisposeHandle(result);
        return 1;
    }
    bool ok = WriteHandle(out, result);
    ZPDisposeHandle(result);
    if (!ok) return 1;
    printf("%s: %s %d x %d -> %s %s\n", in, NameOf(source), int(info.iWidth), int(info.iHeight), NameOf(target), out);
    return 0;
}

int Preview(const char* in, const char* out, const char* widthText, const char* heightText, const char* maxText) {
    int32_t width = atoi(widthText), height = atoi(heightText);
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        fprintf(stderr, "zaruvevu-image: the preview's box is 1 to 4096 pixels each way\n");
        return 2;
    }
    uint64_t maxBytes = maxText ? strtoull(maxText, nullptr, 10) : 0;
    std::vector<unsigned char> data;
    int32_t format = 0;
    ImageInfo info{};
    if (int r = Load(in, &data, &format, &info)) return r;
    ZPHandle h = 0;
    if (ZPPtrToHandle(data.data(), &h, data.size()) != 0) {
        fprintf(stderr, "zaruvevu-image: out of memory\n");
        return 1;
    }
    ZPHandle preview = MakeImagePreview(width, height, h, nullptr, maxBytes);
    ZPDisposeHandle(h);
    if (!preview) {
        fprintf(stderr, "zaruvevu-image: no preview could be made of %s\n", in);
        return 1;
    }
    bool ok = WriteHandle(out, preview);
    ZPDisposeHandle(preview);
    if (!ok) return 1;
    printf("%s: preview in %d x %d -> %s\n", in, int(width), int(height), out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (cmd == "identify" && argc == 3) return Identify(argv[2]);
    if (cmd == "convert" && (argc == 5 || argc == 6)) return Convert(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if (cmd == "preview" && (argc == 6 || argc == 7))
        return Preview(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
    if (cmd == "formats" && argc == 2) {
        for (const FormatName& f : kFormats) printf("%2d %s\n", int(f.format), f.name);
        return 0;
    }
    return Usage();
}
