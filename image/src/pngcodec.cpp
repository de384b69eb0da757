// PNG reading and writing through libpng 1.6: memory input and CImageWrite output procedures that
// also drive the bitmap's progress procedure. libpng leaves a failing call through the jump set
// (png_jmpbuf) at the start of the adapter function that made the call; those functions hold only
// plain data between the jump and its target.
#include "image/imagelib.h"
#include "image/imagewrite.h"
#include "image/palette.h"
#include "zp/zp_format.h"
#include "zp/zp_mem.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "png_io.h"

namespace {

// Text and profile chunks beyond this are dropped with a warning, so that a small file cannot
// make the reader inflate or hold megabytes of metadata it never uses.
constexpr png_alloc_size_t kPNGChunkMax = 1 << 20;
// This counts chunks, not bytes: libpng keeps at most this many stored ancillary chunks, so a file
// made of many tiny ones is bounded too.
constexpr png_uint_32 kPNGChunkCacheMax = 1000;

// PNGWriteProc reaches this through libpng's io pointer. `count` is the number of bytes passed
// since the last progress call, and the procedure runs again once it exceeds `interval`.
struct tPNGOutput {
    CImageWrite* sink;
    DIBProgressProc progress;
    uint64_t interval;
    uint64_t data;
    uint64_t count;
};

// The read side's io pointer. `next` and `left` move together: `left` is the number of bytes that
// may still be read from `next`, and the data itself is borrowed from the caller.
struct tPNGInput {
    const uint8_t* next;
    uint64_t left;
    DIBProgressProc progress;
    uint64_t interval;
    uint64_t data;
    uint64_t count;
};

// The state lives in a zeroed heap block because C and C++ leave plain locals that change after
// setjmp indeterminate once longjmp returns. `palette` and `rows` are non-null only while this job
// owns them, which tells the error branch what to free.
struct tPNGWriteJob {
    png_structp png;
    png_infop info;
    tPNGOutput output;
    CDIBitmap* bitmap;
    png_colorp palette;
    png_bytepp rows;
};

struct tPNGReadJob {
    png_structp png;
    png_infop info;
    tPNGInput input;
    CDIBitmap* bitmap;
    // Zero blends an alpha channel onto a background colour; any other value keeps it.
    // Transparency from a tRNS chunk is kept in both cases.
    int32_t flags;
    png_bytepp rows;
    // These are the header's values as stored in the file; the transformations requested later do
    // not change them, so tests on `depth` and `colourType` still speak of the file.
    png_uint_32 width, height;
    int depth, colourType, interlace;
};

struct tPNGInfoJob {
    png_structp png;
    png_infop info;
    tPNGInput input;
    ImageInfo* out;
};

// Null data gives `left` = 0 whatever the size, so libpng's first read fails in PNGReadProc
// instead of touching the pointer. Without a bitmap the progress procedure stays null and the read
// runs without progress calls.
void ProgressInput(tPNGInput* in, const uint8_t* data, uint64_t size, const CDIBitmap* bitmap) {
    std::memset(in, 0, sizeof *in);
    in->next = data;
    in->left = data ? size : 0;
    if (bitmap) {
        uint64_t step = 0;
        bitmap->GetProgressProc(&in->progress, &in->data, &step);
        in->interval = step * 100;
    }
}

// libpng's errors and warnings (a damaged or foreign file, a chunk dropped) would go to the
// process's standard error, a line for every such picture; the codec's callers learn the failure
// from the result, so the error only leaves through the jump and warnings are not written.
[[noreturn]] void PNGQuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGQuietWarning(png_structp, png_const_charp) {}

// Must run before png_read_info, which already reads and stores the chunks that come ahead of the
// pixels.
void LimitChunks(png_structp png) {
    png_set_chunk_malloc_max(png, kPNGChunkMax);
    png_set_chunk_cache_max(png, kPNGChunkCacheMax);
}

// Returns 0 or -1. Once the jump is set, a libpng error, a failed sink write and an abort by the
// progress procedure all arrive at the same cleanup branch.
int32_t WriteRows(tPNGWriteJob* job) {
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGQuietError, PNGQuietWarning);
    if (!job->png) return -1;
    job->info = png_create_info_struct(job->png);
    if (!job->info) {
        png_destroy_write_struct(&job->png, nullptr);
        return -1;
    }
    // Needed before the next libpng call that can fail, since PNGQuietError jumps to this point.
    // `job` itself is not changed after it, so the pointer is still valid here on the second
    // return.
    if (setjmp(png_jmpbuf(job->png))) {
        if (job->palette) png_free(job->png, job->palette);
        if (job->rows) png_free(job->png, job->rows);
        job->palette = nullptr;
        job->rows = nullptr;
        png_destroy_write_struct(&job->png, &job->info);
        return -1;
    }
    png_set_write_fn(job->png, &job->output, PNGWriteProc, PNGFlushProc);
    CDIBitmap* b = job->bitmap;
    png_uint_32 width = png_uint_32(b->iWidth), height = png_uint_32(b->iHeight);
    if (b->iType == kDIBDirect) {
        if (b->iAlphaBits == 8) {
            png_set_IHDR(job->png, job->info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(job->png, job->info);
        } else {
            png_set_IHDR(job->png, job->info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            uint8_t rgb[3];
            // An image without alpha can still carry one transparent colour; it goes into a tRNS
            // chunk, which has to be set before png_write_info writes the header chunks.
            if (GetTransparentColor(b, rgb)) {
                png_color_16 colour{};
                colour.red = rgb[0];
                colour.green = rgb[1];
                colour.blue = rgb[2];
                png_set_tRNS(job->png, job->info, nullptr, 0, &colour);
            }
            png_write_info(job->png, job->info);
            // On writing, the filler call makes libpng drop the fourth byte of each pixel: the
            // rows hold four bytes a pixel while the file's colour type has three.
            png_set_filler(job->png, 255, PNG_FILLER_AFTER);
        }
        png_set_bgr(job->png);
    } else {
        // A count below 1 means the full table for the type, and one above 256 is cut to 256. The
        // depth is then the smallest that holds the indices: 5 colours give depth 4, 17 give depth
        // 8.
        int32_t colours = b->iNumColors < 1 ? (b->iType == kDIBMono ? 2 : 256) : b->iNumColors > 256 ? 256 : b->iNumColors;
        // One-bit rows are already packed at one bit a pixel, whatever the colour count says.
        int depth = b->iType == kDIBMono ? 1 : colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
        if (b->iType == kDIBMono && colours > 2) colours = 2;
        png_set_IHDR(job->png, job->info, width, height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // png_malloc does not return null on failure but raises a libpng error, so the result
        // needs no test and the jump does the cleanup.
        job->palette = static_cast<png_colorp>(png_malloc(job->png, sizeof(png_color) * size_t(colours)));
        for (int32_t i = 0; i < colours; ++i)
            job->palette[i] = png_color{b->aPalette[i][0], b->aPalette[i][1], b->aPalette[i][2]};
        png_set_PLTE(job->png, job->info, job->palette, colours);
        png_free(job->png, job->palette);
        // png_set_PLTE has copied the entries. Clearing the pointer keeps a later jump from
        // freeing the block a second time; `rows` is treated the same way below.
        job->palette = nullptr;
        if (b->iTransparent >= 0 && b->iTransparent < colours) {
            png_byte alpha[256];
            std::memset(alpha, 255, sizeof alpha);
            alpha[b->iTransparent] = 0;
            // Entries past the end of a tRNS chunk count as opaque, so the table stops at the
            // transparent one: index 3 writes the four bytes 255, 255, 255, 0.
            png_set_tRNS(job->png, job->info, alpha, b->iTransparent + 1, nullptr);
        }
        png_write_info(job->png, job->info);
        // Indexed rows hold one byte a pixel, which libpng packs down to the chosen depth. One-bit
        // rows are left out because they are packed already.
        if (b->iType == kDIBIndexed) png_set_packing(job->png);
    }
    job->rows = static_cast<png_bytepp>(png_malloc(job->png, sizeof(png_bytep) * height));
    for (png_uint_32 y = 0; y < height; ++y) job->rows[y] = b->GetRow(int32_t(y));
    png_write_image(job->png, job->rows);
    png_free(job->png, job->rows);
    job->rows = nullptr;
    png_write_end(job->png, job->info);
    png_destroy_write_struct(&job->png, &job->info);
    return 0;
}

// Returns 0, -1 for a libpng error or a failed setup, kImgBadData for a refused size or row
// length, and kImgNoData when the bitmap cannot be created. A failure can leave the bitmap partly
// changed, since its palette and pixels are filled in along the way.
int32_t ReadRows(tPNGReadJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGQuietError, PNGQuietWarning);
    if (!job->png) return -1;
    job->info = png_create_info_struct(job->png);
    if (!job->info) {
        png_destroy_read_struct(&job->png, nullptr, nullptr);
        return -1;
    }
    if (setjmp(png_jmpbuf(job->png))) {
        if (job->rows) png_free(job->png, job->rows);
        job->rows = nullptr;
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return -1;
    }
    // Sizes beyond the pixel limit are refused while the header is read, before any row exists.
    uint64_t limit = GetImagePixelLimit();
    // libpng limits each side separately. Neither side of an image within the pixel limit can
    // exceed that limit, so it serves for both, held between 1 and 0x7FFFFFFF; CheckImageSize then
    // judges width and height together.
    png_uint_32 side = limit > 0x7FFFFFFF ? 0x7FFFFFFF : limit < 1 ? 1 : png_uint_32(limit);
    png_set_user_limits(job->png, side, side);
    LimitChunks(job->png);
    png_set_read_fn(job->png, &job->input, PNGReadProc);
    png_read_info(job->png, job->info);
    png_get_IHDR(job->png, job->info, &job->width, &job->height, &job->depth, &job->colourType, &job->interlace,
                 nullptr, nullptr);
    if (CheckImageSize(job->width, job->height) != 0) {
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return kImgBadData;
    }
    CDIBitmap* b = job->bitmap;
    if (job->depth == 16) png_set_strip_16(job->png);
    // Pixels of 1, 2 or 4 bits are spread to one byte each without scaling, so a 4-bit grey pixel
    // keeps a value from 0 to 15 and needs a palette made for that depth.
    if (job->depth < 8) png_set_packing(job->png);
    bool transparent = png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0;
    if (transparent) png_set_tRNS_to_alpha(job->png);
    // Blending removes the alpha channel. That is why a grey image with alpha can stay at one byte
    // a pixel when `flags` is 0. The file's own bKGD colour is preferred, with black as the
    // fallback.
    if (job->flags == 0 && !transparent) {
        png_color_16p background = nullptr;
        if (png_get_bKGD(job->png, job->info, &background)) {
            png_set_background(job->png, background, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
        } else {
            png_color_16 black{};
            png_set_background(job->png, &black, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
        }
    }
    bool direct;
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(job->png, job->info, &palette, &entries)) {
        b->iNumColors = 0;
        for (int i = 0; i < entries && i < 256; ++i) b->SetPaletteEntry(i, palette[i].red, palette[i].green, palette[i].blue);
        // A PLTE chunk alone does not make the image indexed: in a truecolour file it is only a
        // suggested palette. A real palette image also becomes direct when it has a tRNS chunk,
        // since its pixels then need alpha.
        direct = !(job->colourType & PNG_COLOR_MASK_PALETTE) || transparent;
    } else if (job->colourType & PNG_COLOR_MASK_COLOR) {
        SetCubePalette(b);
        direct = true;
    } else {
        SetGreyPalette(b, job->depth > 8 ? 8 : job->depth);
        // A grey image that keeps an alpha channel has two bytes a pixel, which no 8-bit row holds:
        // it becomes a 32-bit image with its alpha.
        direct = transparent || (job->flags != 0 && (job->colourType & PNG_COLOR_MASK_ALPHA));
        if (direct) png_set_gray_to_rgb(job->png);
    }
    if (direct) {
        // The filler adds a fourth byte of 255 only where a pixel has no alpha, so direct rows
        // have four bytes a pixel either way.
        png_set_filler(job->png, 255, PNG_FILLER_AFTER);
        b->iAlphaBits = 8;
    }
    png_set_bgr(job->png);
    png_set_interlace_handling(job->png);
    // Has to follow every transformation request and precede png_get_rowbytes, which otherwise
    // reports the row length of the file and not that of the converted rows.
    png_read_update_info(job->png, job->info);
    if (!b->Create(int32_t(job->width), int32_t(job->height), direct ? kDIBDirect : kDIBIndexed)) {
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return kImgNoData;
    }
    if (!direct && !(job->colourType & (PNG_COLOR_MASK_COLOR | PNG_COLOR_MASK_PALETTE))) b->bGrey = 1;
    if (job->colourType & PNG_COLOR_MASK_ALPHA) b->Clear();
    png_size_t rowBytes = png_get_rowbytes(job->png, job->info);
    // libpng writes this many bytes through each row pointer, straight into the bitmap, so a
    // longer row would run over the next one or past the pixels.
    if (rowBytes > png_size_t(b->GetRowBytes())) {
        ZPPrintf("png_get_rowbytes:%d is not less than pDIBitmap->GetRowBytes():%d\n", int(rowBytes),
                 int(b->GetRowBytes()));
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return kImgBadData;
    }
    job->rows = static_cast<png_bytepp>(png_malloc(job->png, sizeof(png_bytep) * job->height));
    for (png_uint_32 y = 0; y < job->height; ++y) job->rows[y] = b->GetRow(int32_t(y));
    png_read_image(job->png, job->rows);
    png_free(job->png, job->rows);
    job->rows = nullptr;
    // Reads on to the end chunk, so a file cut off after its last pixel row still fails through
    // the jump, although the pixels are already in place.
    png_read_end(job->png, nullptr);
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return 0;
}

bool ReadHeader(tPNGInfoJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGQuietError, PNGQuietWarning);
    if (!job->png) return false;
    job->info = png_create_info_struct(job->png);
    if (!job->info) {
        png_destroy_read_struct(&job->png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(job->png))) {
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return false;
    }
    // Identification tells the size of any image; nothing is allocated for the pixels here.
    png_set_user_limits(job->png, 0x7FFFFFFF, 0x7FFFFFFF);
    LimitChunks(job->png);
    png_set_read_fn(job->png, &job->input, PNGReadProc);
    png_read_info(job->png, job->info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(job->png, job->info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    png_colorp palette = nullptr;
    int entries = 0;
    // The limits set above keep both sides at or below 0x7FFFFFFF, so these casts cannot turn
    // negative.
    job->out->iWidth = int32_t(width);
    job->out->iHeight = int32_t(height);
    job->out->iColors = png_get_PLTE(job->png, job->info, &palette, &entries) ? entries : 0;
    job->out->iPages = 1;
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    return true;
}

}  // namespace

// With an interval of 100, two writes of 60 bytes bring the count to 120, which calls the progress
// procedure and restarts the count at 0. A nonzero result aborts: png_error does not return but
// jumps back into WriteRows.
void PNGWriteProc(png_structp png, png_bytep bytes, png_size_t length) {
    tPNGOutput* out = static_cast<tPNGOutput*>(png_get_io_ptr(png));
    if (out->progress) {
        out->count += length;
        if (out->count > out->interval) {
            if (out->progress(out->data) != 0) png_error(png, "Write task abort");
            out->count = 0;
        }
    }
    if (!out->sink->Write(bytes, length)) png_error(png, "Write Error");
}

// Deliberately empty but still passed to libpng: given a null flush procedure, libpng would use
// its default, which treats the io pointer as a C FILE.
void PNGFlushProc(png_structp) {}

void PNGReadProc(png_structp png, png_bytep buffer, png_size_t length) {
    tPNGInput* in = static_cast<tPNGInput*>(png_get_io_ptr(png));
    // libpng expects exactly `length` bytes, so a short remainder is an error and not a partial
    // read. The test comes before the copy and also keeps `left` from wrapping below zero.
    if (length > in->left) png_error(png, "Read Error");
    if (in->progress) {
        in->count += length;
        if (in->count > in->interval) {
            if (in->progress(in->data) != 0) png_error(png, "Read task abort");
            in->count = 0;
        }
    }
    std::memcpy(buffer, in->next, length);
    in->next += length;
    in->left -= length;
}

ZPHandle WritePNG(CDIBitmap* bitmap) {
    if (!bitmap || !bitmap->pPixels || bitmap->iType > kDIBDirect) return 0;
    int32_t status = -1;
    // The sink stays in this frame, outside the jump, which ends in WriteRows; its destructor
    // therefore runs normally on every return. The handle is taken only after a complete write.
    CImageWrite sink(&status);
    if (status != 0) return 0;
    tPNGWriteJob* job = static_cast<tPNGWriteJob*>(ZPMalloc(sizeof(tPNGWriteJob)));
    if (!job) return 0;
    std::memset(job, 0, sizeof *job);
    job->bitmap = bitmap;
    job->output.sink = &sink;
    uint64_t step = 0;
    bitmap->GetProgressProc(&job->output.progress, &job->output.data, &step);
    job->output.interval = step * 100;
    int32_t rc = WriteRows(job);
    ZPFree(job);
    return rc == 0 ? sink.TakeHandle() : 0;
}

int32_t ReadPNG(const uint8_t* data, uint64_t size, CDIBitmap* bitmap, int32_t flags) {
    if (!bitmap) return kImgNoData;
    // Done before anything can fail, so the bitmap has the cube palette even when the data turns
    // out not to be a PNG.
    SetCubePalette(bitmap);
    tPNGReadJob* job = static_cast<tPNGReadJob*>(ZPMalloc(sizeof(tPNGReadJob)));
    if (!job) return -1;
    std::memset(job, 0, sizeof *job);
    ProgressInput(&job->input, data, size, bitmap);
    job->bitmap = bitmap;
    job->flags = flags;
    int32_t rc = ReadRows(job);
    ZPFree(job);
    return rc;
}

bool PNGInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || !info) return false;
    tPNGInfoJob* job = static_cast<tPNGInfoJob*>(ZPMalloc(sizeof(tPNGInfoJob)));
    if (!job) return false;
    std::memset(job, 0, sizeof *job);
    ProgressInput(&job->input, data, size, nullptr);
    job->out = info;
    bool ok = ReadHeader(job);
    ZPFree(job);
    // ReadHeader's callers see either a full result or all zeros, never a mixture.
    if (!ok) std::memset(info, 0, sizeof *info);
    return ok;
}
