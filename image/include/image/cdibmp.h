// CDIBitmap: the in-memory image of the image library. Three pixel types: one bit per pixel
// (type 0), 8-bit palette indexes (type 1) and 32-bit blue-green-red-alpha (type 2). Rows run top
// down, each padded to 4 bytes, in a pixel block owned through hDIBSection.
#pragma once

#include "image/gdi.h"

#include <cstdint>

struct ImageStats;  // palette.h

// Progress procedure: called every iProgressStep rows with the data value; non-zero stops the
// running operation.
typedef int32_t (*DIBProgressProc)(uint64_t data);

enum : uint32_t { kDIBMono = 0, kDIBIndexed = 1, kDIBDirect = 2 };

// Status codes of the image library.
enum : int32_t {
    kImgNoWriter = 4200,    // no writer for the format
    kImgBadFormat = 4201,   // format number outside 1 to 10
    kImgNoData = 4202,      // no input data, or no memory for the pixels
    kImgBadData = 4203,     // bad data, a size over the pixel limit, or a stop request
    kImgBadDepth = 4205,    // unsupported bit count
};

// The largest image, in pixels, any header may ask for (100 million unless set otherwise).
// Sizes are checked against it before anything is allocated.
uint64_t GetImagePixelLimit();
void SetImagePixelLimit(uint64_t pixels);
// 0 when an image of width x height may be made, else kImgBadData (a width or height of 0 or
// below, more pixels than the limit, or a row too long for a 32-bit stride).
int32_t CheckImageSize(int64_t width, int64_t height);

class CDIBitmap {
public:
    CDIBitmap();
    CDIBitmap(int32_t width, int32_t height);  // an 8-bit image
    CDIBitmap(const CDIBitmap& other);
    CDIBitmap& operator=(const CDIBitmap& other) { return CopyFrom(other); }
    ~CDIBitmap();

    void Init();
    // True when pixels exist afterwards. A type other than 0, 1 and 2 changes nothing; a size the
    // pixel limit refuses leaves the image without pixels.
    bool Create(int32_t width, int32_t height, uint32_t type);
    void AllocPixels();
    void FreePixels();
    CDIBitmap& CopyFrom(const CDIBitmap& other);
    void TakePixels(CDIBitmap& other);
    // A BITMAPINFO (with a 256-entry colour table for types 0 and 1) in a ZPNewPtr block, freed
    // by the caller with ZPDisposePtr; null when the block cannot be had.
    BITMAPINFO* MakeBitmapInfo() const;

    uint8_t* GetRow(int32_t y) const { return pPixels ? pPixels + int64_t(y) * iRowBytes : nullptr; }
    int32_t GetRowBytes() const { return iRowBytes; }
    void Clear();

    bool GetBit(int32_t x, int32_t y, uint8_t* value) const;
    bool SetBit(int32_t x, int32_t y, uint8_t value);
    bool GetIndex(int32_t x, int32_t y, uint8_t* index) const;
    bool SetIndex(int32_t x, int32_t y, uint8_t index);
    bool GetRGBA(int32_t x, int32_t y, uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) const;
    bool SetRGBA(int32_t x, int32_t y, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    bool GetPixel32(int32_t x, int32_t y, uint32_t* value) const;
    bool SetPixel32(int32_t x, int32_t y, uint32_t value);

    void ResetReadCursor() { iReadX = 0, iReadY = 0; }
    bool ReadNextIndex(uint8_t* index);

    // The mean of length bytes from column start in each of count rows from row (an 8-bit image).
    uint8_t AverageBlock(const uint8_t* row, int32_t unused, int32_t count, int32_t start, int32_t length);
    uint8_t AverageBlockAt(int32_t y, int32_t count, int32_t start, int32_t length);

    // Index 0 to 255; raises iNumColors to index + 1 when lower.
    void SetPaletteEntry(int32_t index, uint8_t red, uint8_t green, uint8_t blue);
    int32_t CompactPalette();

    void SetProgressProc(DIBProgressProc proc, uint64_t data, uint64_t step);
    void GetProgressProc(DIBProgressProc* proc, uint64_t* data, uint64_t* step) const;
    // The progress rule after row r of an operation: true when the procedure asks to stop.
    bool ProgressStop(uint64_t row) const;

    // Colour conversion and reduction.
    bool ConvertTo(uint32_t type);
    bool MonoToGrey();
    bool PaletteToDirect();
    bool Quantize();
    int32_t CountColors(int32_t limit) const;
    bool RowStats(int32_t y, ImageStats* stats) const;

    // Quarter turns (clockwise for 90), top-bottom flip and left-right mirror. False when the image
    // has no pixels, the work image cannot be had or the progress procedure stops the operation;
    // the rotations then leave the image as it was.
    bool Rotate90();
    bool Rotate180();
    bool Rotate270();
    // Any other angle: nothing changes.
    bool RotateBy(int32_t angle);
    bool Flip();
    bool Mirror();
    // Paints the overlay with its top-left corner at (x, y), leaving out its transparent colour
    // (every pixel when it has none). This image ends as an 8-bit palette image, the overlay as a
    // 32-bit one. False for a one-bit image or a corner outside the image.
    bool Overlay(int32_t x, int32_t y, CDIBitmap* overlay);

    // The source rectangle (the whole image when null) stretched by the nearest pixel into the
    // destination rectangle of the module's device context (see draw.h). False without pixels
    // or a BITMAPINFO.
    bool StretchDraw(const RECT* dstRect, const RECT* srcRect) const;

    // Point-sampling resize to width x height (box averages when a grey 8-bit or a one-bit image
    // shrinks); keepAspect letterboxes the picture, centred, on a black border.
    bool Scale(int32_t width, int32_t height, bool keepAspect);
    // Tone operations.
    bool ToMono();
    bool DitherToMono();
    void PremultiplyAlpha();
    int32_t ScaleLevels(float red, float green, float blue, float alpha);
    int32_t ApplyLevelTables(const uint8_t* red, const uint8_t* green, const uint8_t* blue, const uint8_t* alpha);
    bool MakeGrey();
    bool MakeAlpha();

    // Anti-aliased resize of a 32-bit image into a 32-bit destination already made at the wanted
    // size (at most 9000 x 9000): a separable Lanczos filter of support 3.
    bool Resample(CDIBitmap* destination) const;

    // The image as a JPEG in a new handle (0 on failure; 32-bit images only). quality is kept
    // within 25 to 100; message receives the status text (80 bytes at most).
    uint64_t SaveJPEG(int32_t quality, char* message, int32_t optimize);
    // The image as a GIF in a new handle, 0 when it could not be written whole: with the LZW coder
    // (format 2), or with the run-length coder (format 1, which renumbers the palette in order of
    // first use). One-bit images are widened and 32-bit ones quantized first.
    uint64_t SaveGIFLZW();
    uint64_t SaveGIFRunLength();

    // Puts the image in a form the format's writer takes: 32-bit for JPEG, at most 256 colours for
    // the palette formats (PNG takes every kind).
    void PrepareForFormat(int32_t format);
    // Writes the image in the format into a new handle in *out (see imagelib.h).
    int32_t SaveAs(uint64_t* out, int32_t format, int32_t quality);
    // A 32-bit preview of the image in a width x height box (see imagelib.h).
    int32_t MakePreview(int32_t width, int32_t height, int32_t mode, CDIBitmap** outBitmap, uint64_t* outJPEG,
                        uint64_t maxBytes, int32_t quality);

    int32_t iWidth;
    int32_t iHeight;
    uint32_t iType;
    int32_t iRowBytes;
    uint8_t* pPixels;
    uint64_t iImageSize;  // iRowBytes x iHeight
    uint32_t iBitsPerPixel;
    int32_t iNumColors;
    uint8_t aPalette[256][3];  // red, green, blue
    int32_t iTransparent;
    uint8_t rgbTransparent[4];  // red, green, blue, spare
    int32_t bGrey;
    int32_t iAlphaBits;
    DIBProgressProc pfnProgress;
    uint64_t pProgressData;
    uint64_t iProgressStep;
    int32_t iReadX;
    int32_t iReadY;
    HBITMAP hDIBSection;
};

// The destination becomes a copy of the source's rectangle (right and bottom exclusive); with
// expand a one-bit source becomes an 8-bit grey destination. False for a rectangle outside the
// source (the destination untouched), a failed allocation or a stop request.
bool CropBitmap(CDIBitmap* destination, const CDIBitmap* source, const RECT* rect, bool expand);
double Sinc(double x);
// The luminance of a palette entry; 125 for an index past the used entries.
double GreyLevel(const CDIBitmap* bitmap, int32_t index);
double Lanczos3(double x);

// The transparent colour: false when there is none.
bool GetTransparentColor(const CDIBitmap* bitmap, uint8_t rgb[3]);
void SetTransparentColor(CDIBitmap* bitmap, const uint8_t rgb[3]);
