// The front of the image library: format numbers, identification from the first bytes, data-type
// codes and file-name extensions, loading and saving by format number, conversion in one call and
// JPEG previews kept as a resource file in memory.
#pragma once

#include "image/cdibmp.h"
#include "image/gdi.h"
#include "zp/zp_mem.h"

#include <cstddef>
#include <cstdint>

class CFile;
class CRezFmt;

// Image format numbers; 0 is no format.
enum : int32_t {
    kFormatNone = 0,
    kFormatGIFRunLength = 1,
    kFormatGIF = 2,
    kFormatPNG = 3,
    kFormatBMP = 4,
    kFormatPICT = 5,
    kFormatPCX = 6,
    kFormatColorIcon = 7,
    kFormatSmallIcon = 8,
    kFormatJPEG = 9,
    kFormatDCX = 10,
};

// What identification tells of an image.
struct ImageInfo {
    int32_t iWidth;
    int32_t iHeight;
    int32_t iColors;  // palette colours (2 for one-bit, 256 for 8-bit data); 0 for direct colour
    int32_t iPages;
};
static_assert(sizeof(ImageInfo) == 16);

// The 42 four-character data-type codes (first character in the top byte), ended by 0. The
// styled-text translators name embedded objects by their index in this table.
extern const uint32_t gDataTypeCodes[43];
constexpr int32_t kDataTypeCount = 42;

int32_t DataTypeIndexToFormat(int32_t index);
int32_t FormatToDataTypeIndex(int32_t format);
int32_t DataTypeToFormat(uint32_t code);
uint32_t FormatToDataType(int32_t format);
const char* FormatToExtension(int32_t format);
int32_t ExtensionToFormat(const char* name);
bool EndsWithNoCase(const char* text, const char* suffix);

// The format of the data (hint: the caller's guess, 0 for none; page: the DCX page whose
// information is wanted); info, when given, is filled by the format's information reader.
// -1 for null data.
int32_t IdentifyImage(const void* data, uint64_t size, ImageInfo* info, int32_t hint, int32_t page);
int32_t IdentifyImageHandle(ZPHandle handle, ImageInfo* info, int32_t hint, int32_t page);

// Reads the image into the bitmap with the reader of the format. 0 or an error code: 4202 for
// null data, 4201 for a format outside 1 to 10, 4200 for a format whose reader is not present.
int32_t LoadImageData(const void* data, uint64_t size, int32_t format, int32_t page, CDIBitmap* bitmap,
                      int32_t flags);
int32_t LoadImageHandle(ZPHandle handle, int32_t format, int32_t page, CDIBitmap* bitmap, int32_t flags);
int32_t LoadImage(const void* data, uint64_t size, int32_t format, CDIBitmap* bitmap);
int32_t LoadImageFromHandle(ZPHandle handle, int32_t format, CDIBitmap* bitmap);

// Loads the source, reduces its colours for the palette formats and saves it in the target format.
int32_t ConvertImage(ZPHandle source, int32_t sourceFormat, ZPHandle* out, int32_t targetFormat, ImageInfo* outInfo,
                     int32_t quality);

// Rectangle arithmetic for drawing.
void CenterFitRect(RECT* rect, RECT* outSource, int32_t imageHeight, int32_t imageWidth);
void FitRectAspect(const RECT* rect, RECT* out, int32_t num, int32_t den);

// A resource file in a new handle holding one 'JPEG' resource 32765, the preview of the image in a
// width x height box; 0 when none could be made. The image comes from the handle, else from the
// whole content of the file.
ZPHandle MakeImagePreview(int32_t width, int32_t height, ZPHandle data, CFile* file, uint64_t maxBytes);
ZPHandle MakeImagePreviewData(int32_t width, int32_t height, const void* data, uint64_t size, ZPHandle* fileHandle,
                              uint64_t maxBytes, CRezFmt* rezFile, bool openExisting);
// The preview file as a ZPNewPtr block (freed with ZPDisposePtr); its length through *sizeInOut.
void* MakeImagePreviewBlock(int32_t width, int32_t height, const void* data, uint64_t* sizeInOut, uint64_t maxBytes);

// The readers and writers of each format. A codec that is not present leaves its entries null;
// loading or saving such a format answers 4200.
struct tImageCodec {
    // Fills info (already cleared); true when the data was understood. page: the DCX page.
    bool (*info)(const uint8_t* data, uint64_t size, ImageInfo* info, int32_t page);
    // 0 or the reader's own code.
    int32_t (*read)(const uint8_t* data, uint64_t size, CDIBitmap* bitmap, int32_t page, int32_t flags);
    // A new handle holding the written image, 0 when the writer failed.
    ZPHandle (*write)(CDIBitmap* bitmap, int32_t quality);
};
// The codec of a format 1 to 10 (null outside).
const tImageCodec* GetImageCodec(int32_t format);
// Puts a codec in the table (formats 1 to 10) and returns the one it replaces.
tImageCodec SetImageCodec(int32_t format, const tImageCodec& codec);

// Information readers of the formats (a header look only, nothing is decoded).
bool GIFInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool PNGInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool BMPInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool PICTInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool PCXInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool ColorIconInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool SmallIconInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool JPEGInfo(const uint8_t* data, uint64_t size, ImageInfo* info);
bool DCXInfo(const uint8_t* data, uint64_t size, int32_t page, ImageInfo* info);
int32_t DCXPageCount(const uint8_t* data, uint64_t size);
// The bytes of a page of a DCX file (from its offset to the next page's or the end of the data).
bool DCXFindPage(const uint8_t* data, uint64_t size, int32_t page, const uint8_t** outPage, uint64_t* outSize);
int32_t DCXPageCountHandle(ZPHandle handle);
// The PNG and JPEG codecs.
// Status texts of the JPEG codec go to a caller's buffer of this size, cut to fit.
constexpr size_t kImageMessageSize = 80;
void SetImageMessage(char* message, const char* text);
// 0, or -1 with the library's message (also for CMYK and other colour spaces, and sizes over the
// pixel limit). Grey images become 8-bit with 256 grey levels, colour ones 32-bit.
int32_t ReadJPEG(const uint8_t* data, uint64_t size, CDIBitmap* bitmap, char* message);
// 0, -1 (a libpng error), 4202 (no memory for the bitmap) or 4203 (a size over the pixel limit, or
// decoded rows longer than the bitmap's). flags 0 composites transparency away, 1 keeps it.
int32_t ReadPNG(const uint8_t* data, uint64_t size, CDIBitmap* bitmap, int32_t flags);
// A new handle with the PNG, 0 when it could not be written.
ZPHandle WritePNG(CDIBitmap* bitmap);

// 0 and the layout of a BMP header, or -1 when the data is not an acceptable BMP.
struct tBMPLayout {
    int32_t width;
    int32_t height;
    int32_t bits;
    int32_t compression;
    int32_t colors;         // colour table entries
    int32_t entrySize;      // 4, or 3 for the 12-byte header
    int32_t headerSize;
    bool topDown;
    uint64_t pixelOffset;
    const uint8_t* colorTable;  // null when there is none
    const uint8_t* pixels;
    uint32_t masks[3];      // red, green, blue for 16 bits with bit-field masks
};
int32_t ParseBMPHeader(tBMPLayout* layout, const uint8_t* data, uint64_t size);
