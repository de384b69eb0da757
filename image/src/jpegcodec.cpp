// JPEG reading and writing through libjpeg (interface 62): a memory source, a destination that
// appends to a CImageWrite, and an error exit that leaves a failing call through the jump set at
// its start. Each adapter function below sets that jump itself and holds only plain data between
// the jump and its target; the C++ objects (the sink, the bitmap's storage) live in the callers.
#include "jpeg_io.h"

#include "image/imagelib.h"
#include "image/imagewrite.h"
#include "image/palette.h"
#include "zp/zp_mem.h"

#include <cstring>

#include <jerror.h>

static_assert(JPEG_LIB_VERSION == 62, "the image library speaks libjpeg's interface 62");

namespace {

constexpr size_t kJPEGBlock = 4096;
// More scans than any real progressive image has: a file of thousands of tiny scans would
// otherwise keep the decoder busy for minutes.
constexpr int kJPEGMaxScans = 1000;

// Messages of our own, after libjpeg's table.
constexpr int kJPEGFirstAddon = 1000;
// A code's distance from kJPEGFirstAddon is its index in the message table below, so both must
// keep the same order. The last code follows the last message.
enum { kJPEGTooManyScans = kJPEGFirstAddon, kJPEGTooLarge, kJPEGLastAddon = kJPEGTooLarge };
const char* const kJPEGAddonMessages[] = {
    "Too many scans in a progressive image (more than %d)",
    "Image of %u x %u pixels is larger than the pixel limit",
    nullptr,
};

// Static because the library reads these bytes through next_input_byte after FillInputBuffer has
// returned.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

struct tJPEGSource {
    // Must stay the first member: libjpeg knows only the jpeg_source_mgr, and the callbacks cast
    // cinfo->src back to the whole record.
    jpeg_source_mgr pub;
    const JOCTET* data;
    size_t size;
    const JOCTET* last;  // what was last handed to the library
    boolean startOfFile;
};

struct tJPEGSink {
    // First for the same reason as in tJPEGSource, since cinfo->dest is cast back to this type.
    jpeg_destination_mgr pub;
    CImageWrite* sink;
    JOCTET* buffer;
};

void InitSource(j_decompress_ptr cinfo) { reinterpret_cast<tJPEGSource*>(cinfo->src)->startOfFile = TRUE; }

// The first call hands over the whole data in one piece, and each later call means that the
// library wants more than there is. It always returns TRUE, so the decoder never suspends to wait
// for input. Empty data leaves through the error exit, as ERREXIT does not return.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
    tJPEGSource* src = reinterpret_cast<tJPEGSource*>(cinfo->src);
    if (src->startOfFile) {
        src->startOfFile = FALSE;
        if (src->size == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        src->pub.next_input_byte = src->data;
        src->pub.bytes_in_buffer = src->size;
    } else {
        // The data is used up: end the image here, as a file would.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->pub.next_input_byte = kEndOfImage;
        src->pub.bytes_in_buffer = sizeof kEndOfImage;
    }
    src->last = src->pub.next_input_byte;
    return TRUE;
}

// A marker's length may reach past the data, so the skip goes on through refills instead of moving
// the pointer out of the buffer. With 2 bytes left and 5 to skip, one refill with the end marker
// leaves 1 to go, and the next one covers it.
void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    while (size_t(count) > src->bytes_in_buffer) {
        count -= long(src->bytes_in_buffer);
        src->bytes_in_buffer = 0;
        (*src->fill_input_buffer)(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

void InitDestination(j_compress_ptr cinfo) {
    tJPEGSink* dst = reinterpret_cast<tJPEGSink*>(cinfo->dest);
    // Memory from the image pool is released by the library with the image, also on the error
    // path, so this buffer has no free of its own.
    dst->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                  JPOOL_IMAGE, kJPEGBlock));
    dst->pub.next_output_byte = dst->buffer;
    dst->pub.free_in_buffer = kJPEGBlock;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    tJPEGSink* dst = reinterpret_cast<tJPEGSink*>(cinfo->dest);
    // Writes the whole block without looking at free_in_buffer: libjpeg calls this when the buffer
    // is full and expects all of it to be taken. A sink that refuses the bytes ends the
    // compression through the error exit.
    if (!dst->sink->Write(dst->buffer, kJPEGBlock)) ERREXIT(cinfo, JERR_FILE_WRITE);
    dst->pub.next_output_byte = dst->buffer;
    dst->pub.free_in_buffer = kJPEGBlock;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    tJPEGSink* dst = reinterpret_cast<tJPEGSink*>(cinfo->dest);
    // The rest that filled no block: of 10000 bytes, two blocks took 8192, free_in_buffer is 2288,
    // and 4096 - 2288 = 1808 are written here.
    size_t n = kJPEGBlock - dst->pub.free_in_buffer;
    if (n && !dst->sink->Write(dst->buffer, n)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// Called by the library as its progress monitor during decoding. Scan 1000 still passes, and scan
// 1001 raises the error that lands in the setjmp branch of DecompressRows.
void LimitScans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kJPEGMaxScans) ERREXIT1(cinfo, kJPEGTooManyScans, kJPEGMaxScans);
}

// Everything a JPEG call keeps across its jump: plain data only, cleared before use.
struct tJPEGWriteJob {
    tJPEGError error;
    jpeg_compress_struct cinfo;
    const CDIBitmap* bitmap;
    CImageWrite* sink;
    int quality;
    boolean optimize;
    // Kept here and not in a local of CompressRows, because a local changed after setjmp has no
    // defined value once longjmp returns, and the error branch has to free it.
    JSAMPLE* row;
    char* message;
};

struct tJPEGReadJob {
    tJPEGError error;
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress;
    const uint8_t* data;
    uint64_t size;
    CDIBitmap* bitmap;
    char* message;
};

struct tJPEGInfoJob {
    tJPEGError error;
    jpeg_decompress_struct cinfo;
    const uint8_t* data;
    uint64_t size;
    ImageInfo* info;
};

// 0 written, -1 a library error (message set) or a stop request ("Translation aborted").
int32_t CompressRows(tJPEGWriteJob* job) {
    JPEGInitError(&job->error, reinterpret_cast<j_common_ptr>(&job->cinfo));
    // setjmp gives 0 on the first pass and 1 when JPEGErrorExit jumps back. It has to be set
    // before the first library call. The branch also works if creation itself fails, as the job
    // was cleared and destroying an object without a memory manager does nothing.
    if (setjmp(job->error.jump)) {
        SetImageMessage(job->message, job->error.message);
        jpeg_destroy_compress(&job->cinfo);
        if (job->row) ZPFree(job->row);
        job->row = nullptr;
        return -1;
    }
    jpeg_CreateCompress(&job->cinfo, JPEG_LIB_VERSION, sizeof job->cinfo);
    JPEGSetSinkDestination(&job->cinfo, job->sink);
    const CDIBitmap* b = job->bitmap;
    job->cinfo.image_width = JDIMENSION(b->iWidth);
    job->cinfo.image_height = JDIMENSION(b->iHeight);
    job->cinfo.input_components = 3;
    job->cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before. They also choose a quality and
    // a DCT method, so the settings of our own must come after.
    jpeg_set_defaults(&job->cinfo);
    jpeg_set_quality(&job->cinfo, job->quality, TRUE);
    job->cinfo.dct_method = JDCT_FLOAT;
    job->cinfo.optimize_coding = job->optimize;
    jpeg_start_compress(&job->cinfo, TRUE);
    job->row = static_cast<JSAMPLE*>(ZPMalloc(uint64_t(b->iWidth) * 3));
    if (!job->row) {
        SetImageMessage(job->message, "Internal Error: fail to alloc memory");
        jpeg_destroy_compress(&job->cinfo);
        return -1;
    }
    for (int32_t y = 0; y < b->iHeight; ++y) {
        // A stop request leaves without jpeg_finish_compress, which would raise an error over the
        // missing rows. Destroying the compressor is enough to release its memory.
        if (b->ProgressStop(uint64_t(y))) {
            SetImageMessage(job->message, "Translation aborted");
            jpeg_destroy_compress(&job->cinfo);
            ZPFree(job->row);
            job->row = nullptr;
            return -1;
        }
        const uint8_t* s = b->GetRow(y);
        JSAMPLE* d = job->row;
        // The bitmap holds four bytes per pixel with blue first, while the library takes red,
        // green, blue. Bytes 10 20 30 00 go out as 30 20 10, and the fourth byte is dropped.
        for (int32_t x = 0; x < b->iWidth; ++x, s += 4, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
        JSAMPROW rows[1] = {job->row};
        jpeg_write_scanlines(&job->cinfo, rows, 1);
    }
    jpeg_finish_compress(&job->cinfo);
    jpeg_destroy_compress(&job->cinfo);
    ZPFree(job->row);
    job->row = nullptr;
    return 0;
}

// Returns 0 with the bitmap filled or -1 with the message set. Errors after Create leave the
// bitmap with the rows decoded so far.
int32_t DecompressRows(tJPEGReadJob* job) {
    JPEGInitError(&job->error, reinterpret_cast<j_common_ptr>(&job->cinfo));
    if (setjmp(job->error.jump)) {
        SetImageMessage(job->message, job->error.message);
        jpeg_destroy_decompress(&job->cinfo);
        return -1;
    }
    jpeg_CreateDecompress(&job->cinfo, JPEG_LIB_VERSION, sizeof job->cinfo);
    // Set after jpeg_CreateDecompress, which clears the codec object except for its error manager
    // and would wipe an earlier assignment.
    job->progress.progress_monitor = LimitScans;
    job->cinfo.progress = &job->progress;
    JPEGSetMemorySource(&job->cinfo, job->data, job->size);
    // TRUE makes a stream that holds only tables an error, so the size read below is that of a
    // real image.
    jpeg_read_header(&job->cinfo, TRUE);
    // The size meets the pixel limit before the decoder allocates anything for the image.
    if (CheckImageSize(job->cinfo.image_width, job->cinfo.image_height) != 0)
        ERREXIT2(&job->cinfo, kJPEGTooLarge, job->cinfo.image_width, job->cinfo.image_height);
    jpeg_start_decompress(&job->cinfo);
    int components = job->cinfo.output_components;
    J_COLOR_SPACE space = job->cinfo.out_color_space;
    CDIBitmap* b = job->bitmap;
    // Only these two layouts can be stored. Others, such as four-component CMYK output, are turned
    // down with a message that names what was found.
    bool grey = components == 1 && space == JCS_GRAYSCALE;
    if (!grey && !(components == 3 && space == JCS_RGB)) {
        char text[JMSG_LENGTH_MAX];
        std::snprintf(text, sizeof text, "Unknown format output_components = %d, out_color_space = %d", components,
                      int(space));
        SetImageMessage(job->message, text);
        jpeg_destroy_decompress(&job->cinfo);
        return -1;
    }
    // One row of samples from the image pool, freed when the decompressor is destroyed, so none of
    // the exits below has to release it.
    JSAMPARRAY sample = (*job->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&job->cinfo), JPOOL_IMAGE,
                                                         job->cinfo.output_width * JDIMENSION(components), 1);
    int32_t width = int32_t(job->cinfo.output_width), height = int32_t(job->cinfo.output_height);
    if (!b->Create(width, height, grey ? kDIBIndexed : kDIBDirect)) {
        SetImageMessage(job->message, "Internal Error: fail to alloc memory");
        jpeg_destroy_decompress(&job->cinfo);
        return -1;
    }
    if (grey) {
        // One byte per pixel, used as an index into a grey palette, so the decoded rows can be
        // copied without conversion.
        SetGreyPalette(b, 8);
        b->bGrey = 1;
    }
    // Rows that the loop does not reach keep what this leaves, and so does the fourth byte of each
    // 32-bit pixel, which the loop never sets.
    b->Clear();
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        // Read before the call, because jpeg_read_scanlines moves output_scanline on to the next
        // row.
        JDIMENSION y = job->cinfo.output_scanline;
        if (jpeg_read_scanlines(&job->cinfo, sample, 1) != 1) break;
        uint8_t* d = b->GetRow(int32_t(y));
        const JSAMPLE* s = sample[0];
        if (grey) {
            std::memcpy(d, s, size_t(width));
        } else {
            for (int32_t x = 0; x < width; ++x, s += 3, d += 4) {
                // Back from the library's red, green, blue to the bitmap's blue-first order, the
                // reverse of CompressRows.
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
        if (b->ProgressStop(uint64_t(y))) break;
    }
    // After a stop request the library finds too few rows read and leaves through the error exit.
    jpeg_finish_decompress(&job->cinfo);
    // Before the destroy, because the source record lies in the decompressor's permanent pool and
    // goes away with it.
    JPEGResetSource(&job->cinfo);
    jpeg_destroy_decompress(&job->cinfo);
    SetImageMessage(job->message, "Successful");
    return 0;
}

// Reads up to the first scan header and decodes no pixels. The error text is not passed on;
// JPEGInfo reports only success or failure and clears the record after a failure.
bool ReadHeader(tJPEGInfoJob* job) {
    JPEGInitError(&job->error, reinterpret_cast<j_common_ptr>(&job->cinfo));
    if (setjmp(job->error.jump)) {
        jpeg_destroy_decompress(&job->cinfo);
        return false;
    }
    jpeg_CreateDecompress(&job->cinfo, JPEG_LIB_VERSION, sizeof job->cinfo);
    JPEGSetMemorySource(&job->cinfo, job->data, job->size);
    jpeg_read_header(&job->cinfo, TRUE);
    job->info->iWidth = int32_t(job->cinfo.image_width);
    job->info->iHeight = int32_t(job->cinfo.image_height);
    // 0 as for other images without a palette, and also for a grey JPEG, though ReadJPEG gives
    // that one a palette.
    job->info->iColors = 0;
    job->info->iPages = 1;
    JPEGResetSource(&job->cinfo);
    jpeg_destroy_decompress(&job->cinfo);
    return true;
}

}  // namespace

// The target must have kImageMessageSize bytes. Longer text is cut to leave room for the
// terminating zero, null text becomes an empty string, and a null target is allowed for callers
// that want no message.
void SetImageMessage(char* message, const char* text) {
    if (!message) return;
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n > kImageMessageSize - 1) n = kImageMessageSize - 1;
    std::memcpy(message, text, n);
    message[n] = 0;
}

namespace {

// libjpeg's warnings on damaged data (extraneous bytes, a premature end) would go to the
// process's standard error, one line per picture that anyone uploads or includes; the decode
// goes on past them and the caller sees what it gives, so they are not written anywhere.
void JPEGQuietMessage(j_common_ptr) {}

}  // namespace

void JPEGInitError(tJPEGError* error, j_common_ptr codec) {
    // jpeg_std_error fills the whole record with the library's defaults, so it must come before
    // the replacements that follow.
    codec->err = jpeg_std_error(&error->pub);
    error->pub.error_exit = JPEGErrorExit;
    error->pub.output_message = JPEGQuietMessage;
    error->pub.addon_message_table = kJPEGAddonMessages;
    error->pub.first_addon_message = kJPEGFirstAddon;
    error->pub.last_addon_message = kJPEGLastAddon;
    error->message[0] = 0;
}

void JPEGErrorExit(j_common_ptr codec) {
    // Works because pub is the first member of tJPEGError, so the library's err pointer is also
    // the address of our record.
    tJPEGError* error = reinterpret_cast<tJPEGError*>(codec->err);
    (*error->pub.format_message)(codec, error->message);
    // The function that called setjmp must still be running. That is why each adapter sets the
    // jump itself and destroys its codec object before it returns.
    longjmp(error->jump, 1);
}

void JPEGSetSinkDestination(j_compress_ptr cinfo, CImageWrite* sink) {
    // Needs a created compressor, as the memory manager provides the record. The permanent pool
    // keeps it until the compressor is destroyed, and a second call reuses it.
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(tJPEGSink)));
    tJPEGSink* dst = reinterpret_cast<tJPEGSink*>(cinfo->dest);
    dst->pub.init_destination = InitDestination;
    dst->pub.empty_output_buffer = EmptyOutputBuffer;
    dst->pub.term_destination = TermDestination;
    // There is no buffer yet: jpeg_start_compress calls InitDestination, which allocates the block
    // and sets both fields.
    dst->pub.next_output_byte = nullptr;
    dst->pub.free_in_buffer = 0;
    dst->sink = sink;
    dst->buffer = nullptr;
}

// Keeps a pointer to the data and copies nothing, so the bytes must stay in place until decoding
// ends. It is called after jpeg_CreateDecompress, whose memory manager it uses.
void JPEGSetMemorySource(j_decompress_ptr cinfo, const uint8_t* data, uint64_t size) {
    if (!cinfo->src)
        cinfo->src = static_cast<jpeg_source_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(tJPEGSource)));
    tJPEGSource* src = reinterpret_cast<tJPEGSource*>(cinfo->src);
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillInputBuffer;
    src->pub.skip_input_data = SkipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->pub.next_input_byte = nullptr;
    // Zero bytes at the start make the library call FillInputBuffer for its first byte, which
    // hands over the data.
    src->pub.bytes_in_buffer = 0;
    src->data = data;
    // Null data counts as empty, so it ends in the library's empty-input error and is never read.
    src->size = data ? size_t(size) : 0;
    src->last = nullptr;
    src->startOfFile = TRUE;
}

void JPEGResetSource(j_decompress_ptr cinfo) {
    tJPEGSource* src = reinterpret_cast<tJPEGSource*>(cinfo->src);
    if (!src) return;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->last = nullptr;
}

// Returns a new handle that the caller owns, or 0 with the reason in message. Only 32-bit images
// are taken; PrepareForFormat makes one of the other types.
ZPHandle CDIBitmap::SaveJPEG(int32_t quality, char* message, int32_t optimize) {
    if (iType != kDIBDirect) {
        SetImageMessage(message, "Only save the RGB color mode Image to JPEG");
        return 0;
    }
    // Values outside 25 to 100 are moved to the nearer limit, so 10 is written as 25 and 150 as
    // 100.
    if (quality > 100) quality = 100;
    if (quality < 25) quality = 25;
    int32_t status = -1;
    // Lives in this frame, below which the error jump lands, so its destructor runs on each return
    // and frees the output unless TakeHandle has taken it.
    CImageWrite sink(&status);
    if (status != 0) {
        SetImageMessage(message, "Internal Error: Can't create the CImageWrite");
        return 0;
    }
    tJPEGWriteJob* job = static_cast<tJPEGWriteJob*>(ZPMalloc(sizeof(tJPEGWriteJob)));
    if (!job) {
        SetImageMessage(message, "Internal Error: fail to alloc memory");
        return 0;
    }
    // The error branch of CompressRows depends on these zeros: a null row is not freed, and a
    // codec object that was never created is destroyed without effect.
    std::memset(job, 0, sizeof *job);
    job->bitmap = this;
    job->sink = &sink;
    job->quality = quality;
    job->optimize = optimize ? TRUE : FALSE;
    job->message = message;
    int32_t rc = CompressRows(job);
    ZPFree(job);
    if (rc != 0) return 0;
    SetImageMessage(message, "Successful");
    // The handle leaves the sink here, cut to the bytes written, so the destructor no longer
    // disposes of it.
    return sink.TakeHandle();
}

int32_t ReadJPEG(const uint8_t* data, uint64_t size, CDIBitmap* bitmap, char* message) {
    if (!bitmap) {
        SetImageMessage(message, "Internal Error: fail to alloc memory");
        return -1;
    }
    // The job comes from ZPMalloc and not from the stack, so what the adapter stores in it stays
    // valid across the jump. It is freed here on both outcomes, as DecompressRows returns normally
    // even after an error.
    tJPEGReadJob* job = static_cast<tJPEGReadJob*>(ZPMalloc(sizeof(tJPEGReadJob)));
    if (!job) {
        SetImageMessage(message, "Internal Error: fail to alloc memory");
        return -1;
    }
    std::memset(job, 0, sizeof *job);
    job->data = data;
    job->size = data ? size : 0;
    job->bitmap = bitmap;
    job->message = message;
    int32_t rc = DecompressRows(job);
    ZPFree(job);
    return rc;
}

bool JPEGInfo(const uint8_t* data, uint64_t size, ImageInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    if (!data || !info) return false;
    tJPEGInfoJob* job = static_cast<tJPEGInfoJob*>(ZPMalloc(sizeof(tJPEGInfoJob)));
    if (!job) return false;
    std::memset(job, 0, sizeof *job);
    job->data = data;
    job->size = size;
    job->info = info;
    bool ok = ReadHeader(job);
    ZPFree(job);
    // A failure can come after some fields were set, so the record is cleared again and callers
    // never see half a result.
    if (!ok) std::memset(info, 0, sizeof *info);
    return ok;
}
