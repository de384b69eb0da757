// The image library's front: formats, identification, loading, saving, conversion and previews.
#include "image/imagelib.h"

#include "image/bmppcx.h"
#include "image/gif.h"
#include "image/palette.h"
#include "image/pict.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"

#include <cctype>
#include <cmath>
#include <cstring>

// Packs four characters with the first in the highest byte, whatever the machine's byte order:
// "GIFf" becomes 0x47494666.
#define ZR_CODE(s) (uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]))

// The position in this table is the index that DataTypeIndexToFormat and FormatToDataTypeIndex
// speak of (PICT is 7, GIFf is 23), so an entry inserted in the middle would shift every mapping
// behind it.
const uint32_t gDataTypeCodes[43] = {
    ZR_CODE("NULL"), ZR_CODE("hfs "), ZR_CODE("MGdr"), ZR_CODE("MGcf"), ZR_CODE("MGms"), ZR_CODE("TEXT"),
    ZR_CODE("txt "), ZR_CODE("PICT"), ZR_CODE("cicn"), ZR_CODE("snd "), ZR_CODE("BMPf"), ZR_CODE("WAVE"),
    ZR_CODE("RTF "), ZR_CODE("ZPST"), ZR_CODE("styl"), ZR_CODE("URLp"), ZR_CODE("MGpt"), ZR_CODE("MGfl"),
    ZR_CODE("MGfo"), ZR_CODE("URLn"), ZR_CODE("MGmg"), ZR_CODE("MGbf"), ZR_CODE("MGtp"), ZR_CODE("GIFf"),
    ZR_CODE("PNGf"), ZR_CODE("Upix"), ZR_CODE("Utxt"), ZR_CODE("HTML"), ZR_CODE("JPEG"), ZR_CODE("MGuf"),
    ZR_CODE("MGft"), ZR_CODE("MGfs"), ZR_CODE("MGSD"), ZR_CODE("STR#"), ZR_CODE("STR "), ZR_CODE("MGRT"),
    ZR_CODE("XML "), ZR_CODE("Mp3 "), ZR_CODE("ustl"), ZR_CODE("utf8"), ZR_CODE("utxt"), ZR_CODE("ut16"),
    0};

namespace {

struct tExtension {
    const char* text;
    int32_t format;
};
// Searched from the front in both directions and ended by the null text. Where a format has two
// extensions the first one is what FormatToExtension returns, so 9 gives ".jpg".
const tExtension gImageExtensions[] = {{".rle", 1}, {".gif", 2}, {".png", 3}, {".pcx", 6}, {".bmp", 4},
                                       {".pct", 5}, {".dcx", 10}, {".jpg", 9}, {".jpeg", 9}, {nullptr, 0}};

// These adapters bring the readers to the one signature that the codec table holds. The page
// matters to DCX alone, and the other formats drop it.
bool InfoGIF(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return GIFInfo(d, n, i); }
bool InfoPNG(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return PNGInfo(d, n, i); }
bool InfoBMP(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return BMPInfo(d, n, i); }
bool InfoPICT(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return PICTInfo(d, n, i); }
bool InfoPCX(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return PCXInfo(d, n, i); }
bool InfoColorIcon(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return ColorIconInfo(d, n, i); }
bool InfoSmallIcon(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return SmallIconInfo(d, n, i); }
bool InfoJPEG(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t) { return JPEGInfo(d, n, i); }
bool InfoDCX(const uint8_t* d, uint64_t n, ImageInfo* i, int32_t page) { return DCXInfo(d, n, page, i); }

// Of the readers only PNG takes the flags, and LoadImageData passes 0 to the others.
int32_t ReadPNGCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t flags) { return ReadPNG(d, n, b, flags); }
int32_t ReadGIFCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadGIF(d, n, b); }
ZPHandle WriteGIFRunLengthCodec(CDIBitmap* b, int32_t) { return b->SaveGIFRunLength(); }
ZPHandle WriteGIFLZWCodec(CDIBitmap* b, int32_t) { return b->SaveGIFLZW(); }
int32_t ReadBMPCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadBMP(d, n, b); }
ZPHandle WriteBMPCodec(CDIBitmap* b, int32_t) { return WriteBMP(b); }
int32_t ReadPCXCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadPCX(d, n, b); }
ZPHandle WritePCXCodec(CDIBitmap* b, int32_t) { return WritePCX(b); }
int32_t ReadDCXCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t page, int32_t) { return ReadDCX(d, n, page, b); }
int32_t ReadPICTCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadPICT(d, n, b); }
int32_t ReadColorIconCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadColorIcon(d, n, b); }
int32_t ReadSmallIconCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) { return ReadSmallIcon(d, n, b); }
ZPHandle WritePNGCodec(CDIBitmap* b, int32_t) { return WritePNG(b); }
// The reader's text goes into a local buffer and is dropped; callers that come through the table
// get only the return code.
int32_t ReadJPEGCodec(const uint8_t* d, uint64_t n, CDIBitmap* b, int32_t, int32_t) {
    char message[kImageMessageSize];
    return ReadJPEG(d, n, b, message);
}
// The only writer in the table that uses the quality. The last argument asks for optimized coding
// tables.
ZPHandle WriteJPEGCodec(CDIBitmap* b, int32_t quality) {
    char message[kImageMessageSize];
    return b->SaveJPEG(quality, message, 1);
}

// Formats 1 to 10. The readers and writers fill in as their codecs are present.
tImageCodec gCodecs[11] = {
    {},
    {InfoGIF, ReadGIFCodec, WriteGIFRunLengthCodec},  // 1 GIF, run-length writer
    {InfoGIF, ReadGIFCodec, WriteGIFLZWCodec},        // 2 GIF, LZW writer
    {InfoPNG, ReadPNGCodec, WritePNGCodec},  // 3 PNG
    {InfoBMP, ReadBMPCodec, WriteBMPCodec},  // 4 BMP
    {InfoPICT, ReadPICTCodec, nullptr},  // 5 PICT (no writer)
    {InfoPCX, ReadPCXCodec, WritePCXCodec},  // 6 PCX
    {InfoColorIcon, ReadColorIconCodec, nullptr},  // 7 colour icon (no writer)
    {InfoSmallIcon, ReadSmallIconCodec, nullptr},  // 8 16 x 16 icon (no writer)
    {InfoJPEG, ReadJPEGCodec, WriteJPEGCodec},  // 9 JPEG
    {InfoDCX, ReadDCXCodec, nullptr},   // 10 DCX (no writer)
};

// Formats that have no writer whatever codecs are present.
bool NeverWritten(int32_t format) {
    return format == kFormatPICT || format == kFormatColorIcon || format == kFormatSmallIcon || format == kFormatDCX;
}

}  // namespace

// Points into the live table, so a later SetImageCodec changes what the pointer shows. The result
// is null outside 1 to 10; entry 0 is an empty placeholder that lets formats index the table
// directly.
const tImageCodec* GetImageCodec(int32_t format) {
    return format >= 1 && format <= 10 ? &gCodecs[format] : nullptr;
}

// Replaces the whole entry and returns the old one, so a caller can put it back later. A format
// out of range changes nothing and returns an empty codec. The table is shared by all users and is
// changed without a lock.
tImageCodec SetImageCodec(int32_t format, const tImageCodec& codec) {
    if (format < 1 || format > 10) return tImageCodec{};
    tImageCodec old = gCodecs[format];
    gCodecs[format] = codec;
    return old;
}

int32_t DataTypeIndexToFormat(int32_t index) {
    switch (index) {
    case 7: return kFormatPICT;
    case 10: return kFormatBMP;
    case 23: return kFormatGIFRunLength;
    case 24: return kFormatPNG;
    case 28: return kFormatJPEG;
    default: return kFormatNone;
    }
}

// Formats 1 and 2 share index 23, and the way back yields only the run-length format, so a round
// trip loses the choice of GIF writer. Formats without a type code get index 0, the "NULL" entry.
int32_t FormatToDataTypeIndex(int32_t format) {
    switch (format) {
    case 1:
    case 2: return 23;
    case 3: return 24;
    case 4: return 10;
    case 5: return 7;
    case 7: return 8;
    case 9: return 28;
    default: return 0;
    }
}

// A linear search for the first matching code. Codes that are known but name no image, such as
// "TEXT", end as kFormatNone just like unknown ones.
int32_t DataTypeToFormat(uint32_t code) {
    for (int32_t i = 0; i < kDataTypeCount; ++i)
        if (gDataTypeCodes[i] == code) return DataTypeIndexToFormat(i);
    return kFormatNone;
}

uint32_t FormatToDataType(int32_t format) { return gDataTypeCodes[FormatToDataTypeIndex(format)]; }

// Returns a static string, empty rather than null for a format that has no entry, such as the two
// icon formats.
const char* FormatToExtension(int32_t format) {
    for (const tExtension* e = gImageExtensions; e->text; ++e)
        if (e->format == format) return e->text;
    return "";
}

bool EndsWithNoCase(const char* text, const char* suffix) {
    if (!text || !suffix) return false;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    // The name must be longer than the suffix: "a.gif" matches ".gif", but ".gif" alone does not.
    if (m >= n) return false;
    for (size_t i = 0; i < m; ++i)
        if (std::toupper(uint8_t(text[n - m + i])) != std::toupper(uint8_t(suffix[i]))) return false;
    return true;
}

int32_t ExtensionToFormat(const char* name) {
    for (const tExtension* e = gImageExtensions; e->text; ++e)
        if (EndsWithNoCase(name, e->text)) return e->format;
    return kFormatNone;
}

// Decides by content and falls back on the hint only when no signature fits, so a non-zero result
// does not prove that the data was recognised. Null data gives -1. The format is returned even if
// its info reader fails, so callers that need the size must look at the info record.
int32_t IdentifyImage(const void* data, uint64_t size, ImageInfo* info, int32_t hint, int32_t page) {
    static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static const uint8_t kJFIF[10] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
    static const uint8_t kDCX[4] = {0xB1, 0x68, 0xDE, 0x3A};
    if (!data) return -1;
    if (info) std::memset(info, 0, sizeof *info);
    const uint8_t* d = static_cast<const uint8_t*>(data);
    int32_t format;
    if (size >= 3 && std::memcmp(d, "GIF", 3) == 0) {
        // Both GIF formats have the same bytes and differ only in their writer, so the hint alone
        // can select the run-length one.
        format = hint == kFormatGIFRunLength ? kFormatGIFRunLength : kFormatGIF;
    } else {
        // The data is not a GIF here, so a run-length hint is dropped before it could become the
        // fallback answer.
        if (hint == kFormatGIFRunLength) hint = 0;
        // The order runs from strong signatures to weak ones. PCX is known by a single byte, 0x0A,
        // and therefore comes after the longer tests; a bitmap without a file header has no
        // signature and has to pass the full header parse.
        if (size >= 8 && std::memcmp(d, kPNG, 8) == 0)
            format = kFormatPNG;
        else if (size >= 2 && d[0] == 'B' && d[1] == 'M')
            format = kFormatBMP;
        else if (size >= 10 && std::memcmp(d, kJFIF, 10) == 0)
            format = kFormatJPEG;
        else if (size >= 10 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF && d[3] == 0xE1 &&
                 std::memcmp(d + 6, "Exif", 4) == 0)
            format = kFormatJPEG;
        else if (size >= 4 && std::memcmp(d, kDCX, 4) == 0)
            format = kFormatDCX;
        else if (PICTInfo(d, size, nullptr))
            format = kFormatPICT;
        else if (size >= 1 && d[0] == 0x0A)
            format = kFormatPCX;
        else if (ParseBMPHeader(nullptr, d, size) == 0)
            format = kFormatBMP;
        else
            format = hint;
    }
    // The hint may be a number outside the table, hence the null test on the codec.
    if (info && format != 0) {
        const tImageCodec* codec = GetImageCodec(format);
        if (codec && codec->info) codec->info(d, size, info, page);
    }
    return format;
}

// Locks the handle just for the duration of the call. A missing handle or a failed lock gives 0,
// unlike the -1 that IdentifyImage gives for null data.
int32_t IdentifyImageHandle(ZPHandle handle, ImageInfo* info, int32_t hint, int32_t page) {
    if (!handle) return 0;
    const void* p = ZPLockHandle(handle);
    if (!p) return 0;
    int32_t format = IdentifyImage(p, ZPGetHandleSize64(handle), info, hint, page);
    ZPUnlockHandle(handle);
    return format;
}

// The format must already be known, for example from IdentifyImage; nothing is detected here. The
// range check makes the codec pointer below non-null, and what the reader returns is passed on
// unchanged.
int32_t LoadImageData(const void* data, uint64_t size, int32_t format, int32_t page, CDIBitmap* bitmap,
                      int32_t flags) {
    if (!data) return kImgNoData;
    if (format < 1 || format > 10) return kImgBadFormat;
    if (!bitmap) return kImgNoData;
    const tImageCodec* codec = GetImageCodec(format);
    if (!codec->read) return kImgNoWriter;
    return codec->read(static_cast<const uint8_t*>(data), size, bitmap, page, format == kFormatPNG ? flags : 0);
}

// The bytes stay locked until the reader has returned, and the unlock is reached on success and on
// failure alike.
int32_t LoadImageHandle(ZPHandle handle, int32_t format, int32_t page, CDIBitmap* bitmap, int32_t flags) {
    if (!handle) return kImgNoData;
    const void* p = ZPLockHandle(handle);
    if (!p) return kImgNoData;
    int32_t rc = LoadImageData(p, ZPGetHandleSize64(handle), format, page, bitmap, flags);
    ZPUnlockHandle(handle);
    return rc;
}

int32_t LoadImage(const void* data, uint64_t size, int32_t format, CDIBitmap* bitmap) {
    return LoadImageData(data, size, format, 0, bitmap, 0);
}

int32_t LoadImageFromHandle(ZPHandle handle, int32_t format, CDIBitmap* bitmap) {
    return LoadImageHandle(handle, format, 0, bitmap, 0);
}

// Writes the bitmap as it is. PrepareForFormat has to run first where the pixel type does not suit
// the format, since SaveJPEG, for one, refuses anything but kDIBDirect.
int32_t CDIBitmap::SaveAs(uint64_t* out, int32_t format, int32_t quality) {
    if (!out) return kImgNoData;
    if (format < 1 || format > 10 || NeverWritten(format)) return kImgNoWriter;
    const tImageCodec* codec = GetImageCodec(format);
    if (!codec->write) return kImgNoWriter;
    // A quality of 0 means the default of 80. Other values go on as given, and SaveJPEG limits
    // them to 25 to 100.
    if (format == kFormatJPEG && quality == 0) quality = 80;
    *out = codec->write(this, quality);
    return 0;
}

// Changes the bitmap itself, so an image reduced for a palette format does not get its lost
// colours back. PNG leaves it untouched.
void CDIBitmap::PrepareForFormat(int32_t format) {
    if (format == kFormatJPEG) {
        // The JPEG writer takes only 32-bit images.
        if (iType == kDIBMono) ConvertTo(kDIBIndexed);
        // The type is read again here, so a 1-bit image takes both steps, to indexed and then to
        // 32-bit. Swapping the two tests would leave it at indexed.
        if (iType == kDIBIndexed) ConvertTo(kDIBDirect);
    } else if (format != kFormatPNG) {
        if (iType == kDIBIndexed) CompactPalette();
        else Quantize();  // a 32-bit image; nothing for a 1-bit one
    }
}

// Loads, prepares and saves through a temporary bitmap; the source handle stays with the caller.
// Only the first page of a multi-page source is converted.
int32_t ConvertImage(ZPHandle source, int32_t sourceFormat, ZPHandle* out, int32_t targetFormat, ImageInfo* outInfo,
                     int32_t quality) {
    CDIBitmap bitmap;
    int32_t rc = LoadImageHandle(source, sourceFormat, 0, &bitmap, 0);
    if (rc != 0) return rc;
    bitmap.PrepareForFormat(targetFormat);
    rc = bitmap.SaveAs(out, targetFormat, quality);
    // Filled whether or not the save succeeded, and after PrepareForFormat, so the colour count is
    // that of the prepared image. The page count is the source's, though one page is written.
    if (outInfo) {
        outInfo->iWidth = bitmap.iWidth;
        outInfo->iHeight = bitmap.iHeight;
        outInfo->iColors = bitmap.iNumColors;
        outInfo->iPages = sourceFormat == kFormatDCX ? DCXPageCountHandle(source) : 1;
    }
    return rc;
}

// Fills the rectangle without distortion: the image is cropped where its shape differs, and never
// enlarged. rect becomes the target and src the part of the image to draw. Mind the argument
// order, height before width.
void CenterFitRect(RECT* rect, RECT* src, int32_t ih, int32_t iw) {
    if (!rect || !src) return;
    int32_t W = rect->right - rect->left, H = rect->bottom - rect->top;
    // With an empty target or no image width there is no ratio to form, so src becomes empty and
    // rect stays as it was.
    if (W == 0 || H == 0 || iw == 0) {
        *src = RECT{0, 0, 0, 0};
        return;
    }
    double A = double(ih) / iw, B = double(H) / W;
    // An image that fits both ways is centred at its own size: 40 x 20 in a 100 x 100 rectangle
    // lands at 30, 40 and src is the whole image.
    if (iw <= W && ih <= H) {
        int32_t left = rect->left + (W - iw) / 2, top = rect->top + (H - ih) / 2;
        *rect = RECT{left, top, left + iw, top + ih};
        *src = RECT{0, 0, iw, ih};
    } else if (B > A) {
        // The rectangle is relatively taller, so the sides are cut. For 100 x 100 and an image 200
        // wide and 150 high, A is 0.75 and B is 1; 200 x 0.75 = 150 columns stay, from 25 to 175.
        if (ih > H) {
            int32_t left = int32_t(iw - iw * A / B) / 2;
            *src = RECT{left, 0, iw - left, ih};
        } else {
            // The image is too wide but not too high. It keeps its scale, is centred vertically,
            // and only the middle W columns are shown.
            int32_t top = rect->top + (H - ih) / 2;
            rect->top = top;
            rect->bottom = top + ih;
            int32_t left = (iw - W) / 2;
            *src = RECT{left, 0, left + W, ih};
        }
    } else {
        // The mirrored case, cutting top and bottom. An image 150 wide and 200 high in 100 x 100
        // keeps rows 25 to 175.
        if (iw > W) {
            int32_t top = A > 0 ? int32_t(ih - ih / (A / B)) / 2 : 0;
            *src = RECT{0, top, iw, ih - top};
        } else {
            int32_t left = rect->left + (W - iw) / 2;
            rect->left = left;
            rect->right = left + iw;
            int32_t top = (ih - H) / 2;
            *src = RECT{0, top, iw, top + H};
        }
    }
}

// Finds the largest centred rectangle inside rect whose height is num / den of its width. The full
// width is tried first, then the full height.
void FitRectAspect(const RECT* rect, RECT* out, int32_t num, int32_t den) {
    if (!rect || !out) return;
    double r = den != 0 ? double(num) / den : 1.0;
    if (r <= 0) r = 1.0;  // no usable ratio: a square
    int32_t width = rect->right - rect->left, height = rect->bottom - rect->top;
    int32_t h = int32_t(width * r + 0.5);
    if (h <= height) {
        int32_t top = rect->top + (height - h) / 2;
        *out = RECT{rect->left, top, rect->right, top + h};
    } else {
        // A 100 x 50 rectangle with 3 / 4 would need a height of 75, so the width shrinks instead:
        // 50 / 0.75 rounds to 67, and the left edge moves in by 16.
        int32_t w = int32_t(height / r + 0.5);
        int32_t left = rect->left + (width - w) / 2;
        *out = RECT{left, rect->top, left + w, rect->bottom};
    }
}
