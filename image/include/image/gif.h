// The GIF codec: a reader of the first image of a GIF (interlaced or not) and two writers, one with
// a hashed LZW string table (format 2) and one that writes pixel runs with codes every decoder
// holds in its own table at that moment (format 1, "run-length" GIF).
#pragma once

#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "image/imagewrite.h"

#include <cstdint>

// Result codes of the GIF coders (beside 0, 4202 kImgNoData and 4203 kImgBadData).
enum : int32_t {
    kGIFDataEnded = -1,   // the data ended before the image did
    kGIFNoMemory = -2,    // no memory for the string table
    kGIFBadCode = -3,     // a code size outside 2 to 9 (decoder) or an initial size outside 1 to 9
    kGIFPixelFailed = -4, // a pixel that cannot be stored, or the progress procedure asked to stop
};

// ---------------------------------------------------------------------------------------------
// Reader

// The decoder's input: the bytes from the image data's code-size byte to the end of the file.
struct GIFByteSource {
    const uint8_t* pNext;
    int64_t iLeft;
};

// The decoder's output: the pixels of one image placed in a bitmap, in interlaced row order when
// the image is interlaced. Coordinates are the image's own (pixel (0, 0) is the image's top left).
struct GIFPixelSink {
    CDIBitmap* pBitmap;
    uint32_t iType;     // 0 one-bit, 1 eight-bit, 2 thirty-two-bit (no colour table)
    int32_t iWidth;
    int32_t iHeight;
    int32_t iX;
    int32_t iY;
    int32_t iPass;      // interlace pass 0 to 3; 4 when every row is written
    uint8_t bInterlace;
    int64_t iRowsDone;  // completed rows (in the order they come)
};

// The next byte 0 to 255, or -1 when no byte is left.
int32_t GIFNextByte(GIFByteSource* source);
// Stores one pixel and moves to the next position: 0, or -4 when the bitmap refuses the pixel or
// the progress procedure asks to stop. Pixels past the image's last row are dropped.
int32_t GIFPutPixel(GIFPixelSink* sink, int32_t index);

// Reads the logical screen, the colour tables, the graphic control extension and the first image
// descriptor. Any of source, sink and info may be null. With a sink, the bitmap gets its palette,
// its transparent index (the graphic control extension's, else -1) and its pixels (one-bit for a
// 2-entry local table, 8-bit with a colour table, 32-bit without). Returns 0, -1 when the data
// ends inside the header, 4203 when the screen or the image is larger than the pixel limit or
// has no pixels, 4202 when the bitmap cannot be made.
int32_t ParseGIFHeader(const uint8_t* data, uint64_t size, GIFByteSource* source, GIFPixelSink* sink,
                       ImageInfo* info);
// The offset past a chain of data sub-blocks starting at `at` (each a length byte and its data,
// ended by a length 0); size when the data ends first.
uint64_t SkipGIFSubBlocks(const uint8_t* data, uint64_t size, uint64_t at);

// Decodes one image's data, from the code-size byte to the end code. A code stream that goes on
// without a clear code once the 4096-entry table is full decodes with the full table; a code that
// is neither in the table nor the next one to be defined ends the image with the rows read (a
// warning is logged, the result is 0). Returns 0, -1 (the data ended before the image was
// complete), -2, -3 (code size outside 2 to 9) or the pixel procedure's non-zero result.
typedef int32_t (*GIFByteProc)(GIFByteSource* source);
typedef int32_t (*GIFPixelProc)(GIFPixelSink* sink, int32_t index);
int32_t LZWDecode(GIFByteProc byteProc, GIFByteSource* source, GIFPixelProc pixelProc, GIFPixelSink* sink);

// Reads the first image of the GIF into the bitmap: 0 or a result code above.
int32_t ReadGIF(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);

// ---------------------------------------------------------------------------------------------
// Writers

// The colour table bits for a colour count: 1 for at most 2 colours, ... 8 for 256; 0 above 256.
int32_t GIFBitsForColors(int32_t count);

// The LZW writer's procedures: the next pixel 0 to 255, -1 at the end, another negative value as
// an error; a block of bytes written, 0 or a negative error.
typedef int32_t (*LZWPixelProc)(void* context);
typedef int32_t (*LZWByteProc)(void* context, const uint8_t* bytes, uint32_t count);
// Writes LZW image data from the code-size byte to the zero-length terminator block. initialSize 1
// is taken as 2. Returns 0, -2 (no memory), -3 (an initial size outside 1 to 9, nothing written) or
// the negative value a procedure reported.
int32_t LZWEncode(int32_t initialSize, LZWPixelProc pixelProc, void* pixelContext, LZWByteProc byteProc,
                  void* byteContext);
// The whole GIF89a of an 8-bit bitmap (one-bit bitmaps are widened and 32-bit ones quantized
// first); a graphic control extension marks the bitmap's transparent index when it has one.
// 0, or non-zero when the bitmap has no pixels or an append to the sink or the coder failed.
int32_t WriteGIFLZW(CDIBitmap* bitmap, CImageWrite* sink);

// The run-length coder's base: pixels in, bytes out.
class CGIFRunLengthEncoder {
public:
    CGIFRunLengthEncoder();
    virtual ~CGIFRunLengthEncoder() = default;
    // The next pixel index in the order the image is written, or -1 after the last one.
    virtual int32_t NextPixel() = 0;
    // Appends bytes to the output; false when they could not be appended.
    virtual bool Write(const uint8_t* bytes, uint32_t count) = 0;

    // True when every Write so far succeeded.
    bool Ok() const { return bWriteOk; }

    // The coder's steps (public for the functions around them).
    void write_block();
    void block_out(uint8_t byte);
    void block_flush();
    void output(int32_t code);
    void output_flush();
    void did_clear();
    void output_plain(int32_t code);
    void OutClearToMax();
    void OutClearReset();
    void rl_flush_fromclear(int32_t count);
    void rl_flush_clearorrep(int32_t count);
    void rl_flush_withtable(int32_t count);
    void rl_flush();
    void Emit(const uint8_t* bytes, uint32_t count);

    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t bInterlace = 0;
    int32_t iRunPixel = 0;
    int32_t iRunCodeBase = 0;  // the first run code, clear + 2
    int32_t iRunLength = 0;
    int32_t iTablePixel = 0;
    int32_t iTableMax = 0;
    int32_t bJustCleared = 0;
    int32_t iOutCodeSize = 0;
    int32_t iOutCodeSizeInit = 0;
    int32_t iCodeCount = 0;
    int32_t iBump = 0;
    int32_t iBumpInit = 0;
    int32_t iClearCount = 0;
    int32_t iClearCountInit = 0;
    int32_t iMaxOut = 0;
    int32_t iClearCode = 0;
    int32_t iEndCode = 0;
    uint32_t iBitBuffer = 0;
    int32_t iBitCount = 0;
    uint8_t aBlock[256];
    int32_t iBlockLength = 0;
    bool bWriteOk = true;
};

// Binds the coder to one bitmap (its sequential read cursor, in interlaced order when the encoder's
// interlace flag is set) and one sink.
class CBitmapGIFEncoder : public CGIFRunLengthEncoder {
public:
    CBitmapGIFEncoder(CDIBitmap* bitmap, CImageWrite* sink) : pBitmap(bitmap), pSink(sink) {}
    int32_t NextPixel() override;
    bool Write(const uint8_t* bytes, uint32_t count) override;

private:
    CDIBitmap* pBitmap;
    CImageWrite* pSink;
    int32_t iPass = 0;
    int32_t iRow = 0;
    int32_t iCol = 0;
};

void PutByte(CGIFRunLengthEncoder* encoder, int32_t value);
void PutWord(CGIFRunLengthEncoder* encoder, int32_t value);
// The run-length coder proper; initBits is the initial code size plus 1.
void CompressRaster(CGIFRunLengthEncoder* encoder, int32_t initBits);
uint32_t IntSqrt(uint32_t x);
uint32_t TriangleCodeCount(uint32_t count, uint32_t maxCodes);
// Writes the whole GIF (GIF87a without a transparent index, else GIF89a with a graphic control
// extension); colourTable holds 1 << bits entries of red, green, blue. 0, or -1 when bits is not
// 1 to 8 or a write failed.
int32_t GIFEncode(CGIFRunLengthEncoder* encoder, int32_t width, int32_t height, int32_t interlace,
                  int32_t background, int32_t transparent, int32_t bitsPerPixel, const uint8_t (*colourTable)[3]);
// Prepares the bitmap (a one-bit bitmap is widened, a 32-bit one quantized, the palette compacted
// in order of first use) and writes it as a run-length GIF. 0, or non-zero when the bitmap has no
// pixels or a write failed.
int32_t WriteGIFRunLength(CDIBitmap* bitmap, CImageWrite* sink);
