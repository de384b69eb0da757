// The JPEG and PNG codecs and the writers' growable output: round trips, the colour types and
// flags of the readers, damaged and hostile data, and the files checked with the outside tools
// (djpeg, cjpeg, pngcheck, Pillow, ImageMagick).
#include "image/imagelib.h"
#include "image/imagewrite.h"
#include "image/palette.h"
#include "src/jpeg_io.h"

#include "image_test_util.h"
#include "zp/zp_endian.h"
#include "zp/zp_rez.h"
#include "zr_temp_dir.h"

#include <gtest/gtest.h>
#include <jerror.h>
#include <zlib.h>

#include <csetjmp>
#include <string>
#include <vector>

namespace {

using namespace imgtest;

// ---------------------------------------------------------------------------------------------
// CImageWrite

TEST(ImageWrite, GrowsGeometricallyAndIsCutWhenTaken) {
    // Starting from -1 proves that the constructor itself stores the 0; a status it never touched
    // would fail the next check.
    int32_t status = -1;
    CImageWrite w(&status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(w.Capacity(), 1024u);
    Bytes a(1000), b(100);
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13 + 1);
    ASSERT_TRUE(w.Write(a.data(), a.size()));
    EXPECT_EQ(w.Capacity(), 1024u);  // it fitted: no resize
    // 1000 + 100 = 1100 bytes no longer fit in 1024, so the capacity doubles to 2048, while
    // Written counts just the bytes handed in.
    ASSERT_TRUE(w.Write(b.data(), b.size()));
    EXPECT_EQ(w.Capacity(), 2048u);
    EXPECT_EQ(w.Written(), 1100u);
    // The handle passes to the caller, who has to dispose of it. Its size is the 1100 bytes
    // written and not the capacity of 2048, or the comparison with the joined inputs would fail on
    // the length.
    ZPHandle h = w.TakeHandle();
    ASSERT_NE(h, 0u);
    Bytes got = HandleBytes(h);
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(got, want);
    ZPDisposeHandle(h);
    EXPECT_EQ(w.TakeHandle(), 0u);  // taken once only
    EXPECT_FALSE(w.Write(a.data(), 1));
}

// Guards the cost of growing. With a fixed step per resize, 1024 appends would bring hundreds of
// resizes and as many chances to copy the data; doubling keeps the count logarithmic.
TEST(ImageWrite, ManyBlocksCostFewResizes) {
    int32_t status = -1;
    CImageWrite w(&status);
    ASSERT_EQ(status, 0);
    Bytes block(4096);
    int resizes = 0;
    uint64_t last = w.Capacity();
    for (int i = 0; i < 1024; ++i) {  // 4 MB in 4 KB blocks
        block[0] = uint8_t(i);
        ASSERT_TRUE(w.Write(block.data(), block.size()));
        // The comma joins both updates under the one if: a changed capacity is counted as one
        // resize, however many doublings that append needed. The first 4096-byte block already
        // takes the capacity from 1024 to at least 4096.
        if (w.Capacity() != last) ++resizes, last = w.Capacity();
    }
    EXPECT_LE(resizes, 13);  // doubling from 1 KB to 4 MB: 12 steps
    ZPHandle h = w.TakeHandle();
    Bytes got = HandleBytes(h);
    ASSERT_EQ(got.size(), 4096u * 1024u);
    // The first byte of each block carries its number modulo 256, so a block lost, repeated or
    // moved while the buffer grew shows up here.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[size_t(i) * 4096], uint8_t(i));
    ZPDisposeHandle(h);
}

// The status pointer is optional. A null source is fine for zero bytes, but with a length it is
// refused and leaves the written count at 0.
TEST(ImageWrite, NullBytes) {
    CImageWrite w(nullptr);
    EXPECT_TRUE(w.Write(nullptr, 0));
    EXPECT_FALSE(w.Write(nullptr, 5));
    EXPECT_EQ(w.Written(), 0u);
}

TEST(ImageMessage, CutToTheBuffer) {
    // The buffer is deliberately longer than kImageMessageSize: a write past the limit lands on
    // the 'x' filling, where the loop below finds it, instead of outside the array.
    char buffer[100];
    std::memset(buffer, 'x', sizeof buffer);
    std::string longText(200, 'm');
    SetImageMessage(buffer, longText.c_str());
    // One place of the limit goes to the terminating zero, so a text of 200 characters is cut to
    // kImageMessageSize - 1. The buffer held no zero before, so strlen also proves that the
    // terminator was written.
    EXPECT_EQ(std::strlen(buffer), kImageMessageSize - 1);
    for (size_t i = kImageMessageSize; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'x') << i;
    SetImageMessage(buffer, "Successful");
    EXPECT_STREQ(buffer, "Successful");
    SetImageMessage(nullptr, "nothing happens");
}

// ---------------------------------------------------------------------------------------------
// JPEG

// ReadJPEG on exactly these bytes, with a message buffer of exactly 80 bytes.
int32_t ReadJ(const Bytes& data, CDIBitmap* b, std::string* message = nullptr) {
    Exact exact(data);
    // The message buffer is a heap block of its own with no slack, so a memory checker can catch a
    // message that is one byte too long. The zero put in front makes a read that stores no message
    // give an empty string.
    std::unique_ptr<char[]> text(new char[kImageMessageSize]);
    text[0] = 0;
    int32_t rc = ReadJPEG(exact.data.get(), exact.size, b, text.get());
    if (message) *message = text.get();
    return rc;
}

// Runs SaveJPEG and turns its handle into plain bytes, disposing of the handle. A failed save
// gives a zero handle and thus an empty result, which is what the refusal and stop tests look for.
Bytes SaveJ(CDIBitmap& b, int32_t quality, std::string* message = nullptr) {
    char text[kImageMessageSize] = {};
    ZPHandle h = b.SaveJPEG(quality, text, 1);
    if (message) *message = text;
    Bytes out = h ? HandleBytes(h) : Bytes();
    if (h) ZPDisposeHandle(h);
    return out;
}

TEST(JPEG, RoundTripOfAColourImage) {
    CDIBitmap src;
    ASSERT_TRUE(src.Create(96, 64, kDIBDirect));
    // The gradients never wrap: red ends at 190, green at 189, and blue falls no lower than 255 -
    // 95 - 63 = 97. Without sharp edges the JPEG loss stays small enough for the PSNR bound below.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 96; ++x) src.SetRGBA(x, y, uint8_t(x * 2), uint8_t(y * 3), uint8_t(255 - x - y), 255);
    std::string message;
    Bytes jpeg = SaveJ(src, 90, &message);
    EXPECT_EQ(message, "Successful");
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(IdentifyImage(jpeg.data(), jpeg.size(), nullptr, 0, 0), kFormatJPEG);
    ImageInfo info;
    ASSERT_TRUE(JPEGInfo(jpeg.data(), jpeg.size(), &info));
    EXPECT_EQ(info.iWidth, 96);
    EXPECT_EQ(info.iHeight, 64);
    EXPECT_EQ(info.iColors, 0);
    EXPECT_EQ(info.iPages, 1);
    CDIBitmap back;
    ASSERT_EQ(ReadJ(jpeg, &back, &message), 0);
    EXPECT_EQ(message, "Successful");
    ASSERT_EQ(back.iType, kDIBDirect);
    ASSERT_EQ(back.iWidth, 96);
    ASSERT_EQ(back.iHeight, 64);
    // JPEG has no alpha, and the reader leaves the fourth byte of each pixel at 0.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 96; ++x) ASSERT_EQ(back.GetRow(y)[4 * x + 3], 0) << x << "," << y;
    // The alpha bytes differ (0 against 255) but PSNR looks at colour only; a lower quality
    // loses clearly more.
    double high = PSNR(src, back);
    EXPECT_GT(high, 38.0);
    // The bitmap of the first read is used again, so this also checks that ReadJPEG replaces an
    // image that is already there.
    ASSERT_EQ(ReadJ(SaveJ(src, 25), &back), 0);
    EXPECT_GT(high, PSNR(src, back) + 2.0);
}

TEST(JPEG, OnlyDirectColourAndQualityLimits) {
    CDIBitmap pal;
    ASSERT_TRUE(pal.Create(8, 8, kDIBIndexed));
    std::string message;
    EXPECT_TRUE(SaveJ(pal, 80, &message).empty());
    EXPECT_EQ(message, "Only save the RGB color mode Image to JPEG");
    CDIBitmap src;
    TestPicture(&src, 48, 32);
    struct Case {
        int32_t asked, same;
    } cases[] = {{10, 25}, {-5, 25}, {150, 100}, {1000, 100}};
    // Qualities are clamped to 25..100: -5 and 10 must give the very bytes of 25, and 150 and 1000
    // those of 100. Comparing whole files works because the encoder gives equal output for equal
    // input.
    for (const Case& c : cases) EXPECT_EQ(SaveJ(src, c.asked), SaveJ(src, c.same)) << c.asked;
    // Without this check, a writer that ignored the quality altogether would pass the loop above.
    EXPECT_NE(SaveJ(src, 25), SaveJ(src, 100));
}

// Gives each test its own temporary directory, with a 160 x 120 picture both in memory and as
// in.ppm, so the tools and our code start from the same pixels. A failed assertion in SetUp keeps
// the test body from running. Tests further down rely on these sizes and on the file name.
class JPEGFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        TestPicture(&picture, 160, 120);
        ASSERT_TRUE(WritePPM(dir / "in.ppm", picture));
    }
    // djpeg's decoding of a file as a 32-bit bitmap.
    bool Djpeg(const std::string& jpeg, CDIBitmap* out) {
        // The decoded file goes next to the JPEG, in the test's own directory. False means that
        // the tool failed or its output could not be read, so callers have to assert the result
        // before using the bitmap.
        std::string pnm = jpeg + ".pnm";
        if (RunTool("djpeg -pnm -outfile " + pnm + " " + jpeg) != 0) return false;
        return ReadPNM(pnm, out);
    }
    zrtest::TempDir dir{"zrjpeg"};
    CDIBitmap picture;
};

TEST_F(JPEGFiles, DecodesLikeDjpegPixelForPixel) {
    // cjpeg makes every input here, so our writer plays no part in the result. The options vary
    // the coding (baseline, progressive, restart markers) and the components (grey, and colour
    // without chroma subsampling), which take different paths through the decoder.
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {{"baseline", "-quality 85"},
                 {"progressive", "-quality 85 -progressive"},
                 {"restarts", "-quality 60 -restart 1"},
                 {"grey", "-quality 85 -grayscale"},
                 {"unsampled", "-quality 95 -sample 1x1"}};
    for (const Case& c : cases) {
        std::string file = dir / (std::string(c.name) + ".jpg");
        ASSERT_EQ(RunTool(std::string("cjpeg ") + c.options + " -outfile " + file + " " + (dir / "in.ppm")), 0);
        CDIBitmap ours, theirs;
        ASSERT_EQ(ReadJ(ReadFile(file), &ours), 0) << c.name;
        ASSERT_TRUE(Djpeg(file, &theirs)) << c.name;
        // 99 is the value these tests expect for pictures without any difference, where the real
        // ratio would be infinite. An exact comparison is therefore meant, not a lower bound.
        EXPECT_EQ(PSNR(ours, theirs), 99) << c.name;
        if (std::string(c.name) == "grey") {
            // Grey JPEGs load as 8-bit images with 256 grey levels.
            EXPECT_EQ(ours.iType, kDIBIndexed);
            EXPECT_EQ(ours.iNumColors, 256);
            // One entry from the middle of the palette stands for the ramp: level n has to be the
            // colour (n, n, n), or pixel values would not be grey levels.
            EXPECT_EQ(ours.aPalette[77][0], 77);
            EXPECT_EQ(ours.aPalette[77][2], 77);
            EXPECT_EQ(ours.bGrey, 1);
        } else {
            EXPECT_EQ(ours.iType, kDIBDirect);
        }
    }
}

TEST_F(JPEGFiles, CMYKIsRefusedWithItsComponents) {
    std::string file = dir / "cmyk.jpg";
    ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "in.ppm") + " -colorspace CMYK " + file), 0);
    CDIBitmap b;
    std::string message;
    EXPECT_EQ(ReadJ(ReadFile(file), &b, &message), -1);
    // In libjpeg's J_COLOR_SPACE the value 4 is JCS_CMYK; the other 4 is the number of components
    // per pixel. The text is compared whole, so a change of its wording has to be made here too.
    EXPECT_EQ(message, "Unknown format output_components = 4, out_color_space = 4");
}

TEST_F(JPEGFiles, WrittenJPEGsDecodeElsewhereAsWellAsCjpegs) {
    // Ours and cjpeg's at the same quality, each decoded by djpeg and by Pillow, measured against
    // the original picture.
    for (int32_t quality : {50, 80, 95}) {
        std::string ours = dir / ("ours" + std::to_string(quality) + ".jpg");
        std::string theirs = dir / ("cjpeg" + std::to_string(quality) + ".jpg");
        Bytes data = SaveJ(picture, quality);
        ASSERT_TRUE(WriteFile(ours, data.data(), data.size()));
        ASSERT_EQ(RunTool("cjpeg -quality " + std::to_string(quality) + " -outfile " + theirs + " " + (dir / "in.ppm")), 0);
        CDIBitmap a, b;
        ASSERT_TRUE(Djpeg(ours, &a));
        ASSERT_TRUE(Djpeg(theirs, &b));
        // cjpeg's loss at the same quality is the yardstick, so no absolute figure per quality is
        // needed. Our file may be at most 0.3 dB worse.
        double pa = PSNR(picture, a), pb = PSNR(picture, b);
        EXPECT_GE(pa, pb - 0.3) << "quality " << quality << ": ours " << pa << " dB, cjpeg " << pb << " dB";
        std::string pil = ours + ".pil.ppm";
        // A second decoder, run on our file alone; its result is held against the djpeg figure pb
        // from above. The PPM it writes is read by the same ReadPNM.
        ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + ours + "').save('" + pil + "')\""), 0);
        CDIBitmap c;
        ASSERT_TRUE(ReadPNM(pil, &c));
        EXPECT_GE(PSNR(picture, c), pb - 0.3) << "Pillow, quality " << quality;
    }
}

// The offset of the first byte after the first start-of-scan segment.
size_t ScanStart(const Bytes& j) {
    // The search starts behind the two-byte start-of-image marker. After FF DA comes a big-endian
    // length that counts its own two bytes but not the marker: found at 600 with the length 00 0C,
    // the coded data begins at 600 + 2 + 12 = 614.
    for (size_t i = 2; i + 3 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) return i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
    // Zero can't be a real position, so callers assert that the result is greater.
    return 0;
}

TEST(JPEG, TruncatedDataEndsTheImageWithoutStartingOver) {
    CDIBitmap src, full;
    TestPicture(&src, 128, 128);
    Bytes jpeg = SaveJ(src, 90);
    ASSERT_EQ(ReadJ(jpeg, &full), 0);
    size_t scan = ScanStart(jpeg);
    ASSERT_GT(scan, 0u);
    // Cuts in the coded data: the image ends where the data does, rows decoded before the cut are
    // those of the whole image, and the rest is the flat grey of blocks without coefficients.
    for (size_t cut : {jpeg.size() - 2, scan + (jpeg.size() - scan) * 3 / 4, scan + (jpeg.size() - scan) / 2,
                       scan + 1}) {
        Bytes part(jpeg.begin(), jpeg.begin() + long(cut));
        CDIBitmap b;
        std::string message;
        ASSERT_EQ(ReadJ(part, &b, &message), 0) << "cut at " << cut << ": " << message;
        ASSERT_EQ(b.iHeight, 128);
        // True for the first three cuts and false for scan + 1, where no row can be complete. The
        // top 8 rows are coded first, so they have to match the whole image byte for byte even
        // when half of the coded data is gone.
        if (cut > scan + (jpeg.size() - scan) / 3)
            EXPECT_EQ(std::memcmp(b.GetRow(0), full.GetRow(0), size_t(b.GetRowBytes()) * 8), 0) << cut;
        // The cut at size - 2 removes just the end-of-image marker. All coded data is still there,
        // so the last pixel has its real colour and the grey check doesn't apply.
        if (cut < jpeg.size() - 2) {
            uint8_t r, g, bl;
            // The bottom right pixel belongs to the last block coded, so it is the first to lose
            // its data. Coefficients of zero decode to the middle level 128 in every component,
            // which is a neutral grey in RGB too.
            b.GetRGBA(127, 127, &r, &g, &bl, nullptr);
            EXPECT_NEAR(r, 128, 2) << cut;
            EXPECT_NEAR(g, 128, 2) << cut;
            EXPECT_NEAR(bl, 128, 2) << cut;
        }
    }
    // Cuts in the headers: no image.
    for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(20), size_t(60)}) {
        Bytes part(jpeg.begin(), jpeg.begin() + long(cut));
        CDIBitmap b;
        std::string message;
        EXPECT_EQ(ReadJ(part, &b, &message), -1) << cut;
        EXPECT_FALSE(message.empty());
        ImageInfo info;
        Exact exact(part);
        EXPECT_FALSE(JPEGInfo(exact.data.get(), exact.size, &info)) << cut;
        // A failed JPEGInfo must also leave the width at 0, so that no stale or half-read size is
        // left in the structure.
        EXPECT_EQ(info.iWidth, 0);
    }
}

// libjpeg's warnings on damaged data (a premature end, extraneous bytes before a marker) reach no
// standard error: the read goes on and gives its picture.
TEST(JPEG, WarningsOnDamagedDataAreNotWrittenOut) {
    CDIBitmap src;
    TestPicture(&src, 32, 32);
    Bytes jpeg = SaveJ(src, 90);
    const size_t scan = ScanStart(jpeg);
    ASSERT_GT(scan, 0u);
    // Half of the coded data stays, so the decoder runs out in the middle of the scan and not in
    // the headers.
    Bytes truncated(jpeg.begin(), jpeg.begin() + long(scan + (jpeg.size() - scan) / 2));
    // Junk between the end of the coded data and the end-of-image marker.
    Bytes junk(jpeg.begin(), jpeg.end() - 2);
    // The two bytes of the end marker were dropped above. Three junk bytes go in and FF D9 is put
    // back behind them, so the decoder has to skip to the marker.
    junk.insert(junk.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
    for (const Bytes* damaged : {&truncated, &junk}) {
        // The capture spans both ReadJPEG and JPEGInfo. Results are collected first and checked
        // after the capture ends: leaving the loop while it is open would leave stderr redirected,
        // and googletest allows just one such capture at a time.
        testing::internal::CaptureStderr();
        CDIBitmap b;
        std::string message;
        const int32_t r = ReadJ(*damaged, &b, &message);
        ImageInfo info;
        Exact exact(*damaged);
        const bool identified = JPEGInfo(exact.data.get(), exact.size, &info);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << damaged->size();
        EXPECT_EQ(r, 0) << message;
        EXPECT_EQ(b.iWidth, 32);
        EXPECT_TRUE(identified);
    }
}

// A progress procedure that asks for a stop on its first call; a result other than 0 is the stop
// request.
int32_t StopAtOnce(uint64_t) { return 1; }

TEST(JPEG, AStopRequestEndsTheReadWithTooFewRows) {
    CDIBitmap src;
    TestPicture(&src, 40, 40);
    // The JPEG has to be made before the stop procedure is set on src further down, or there would
    // be nothing to read.
    Bytes jpeg = SaveJ(src, 80);
    CDIBitmap b;
    b.SetProgressProc(StopAtOnce, 0, 1);
    std::string message;
    EXPECT_EQ(ReadJ(jpeg, &b, &message), -1);
    // This is libjpeg's own text for a decompression finished before all rows were fetched. A
    // stopped read therefore reports an error and doesn't pass off a partial picture as complete,
    // while the writer has a message of its own below.
    EXPECT_EQ(message, "Application transferred too few scanlines");
    // The writer stops too.
    src.SetProgressProc(StopAtOnce, 0, 1);
    EXPECT_TRUE(SaveJ(src, 80, &message).empty());
    EXPECT_EQ(message, "Translation aborted");
}

TEST(JPEG, SizesOverThePixelLimitAreRefusedBeforeDecoding) {
    CDIBitmap src;
    TestPicture(&src, 96, 64);
    Bytes jpeg = SaveJ(src, 80);
    // The frame header claims 60000 x 60000: 3.6 G pixels.
    Bytes huge = jpeg;
    size_t sof = 0;
    // Finds the frame header, FF C0 for baseline or FF C1 for extended sequential. The bound i + 8
    // keeps the size fields patched below inside the data.
    for (size_t i = 2; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC1)) {
            sof = i;
            break;
        }
    ASSERT_GT(sof, 0u);
    // Behind the marker (2 bytes), the length (2) and the sample precision (1) come the height at
    // offset 5 and the width at offset 7, both 16 bits big-endian. 60000 still fits in 16 bits.
    ZPPutBE16(&huge[sof + 5], 60000);
    ZPPutBE16(&huge[sof + 7], 60000);
    CDIBitmap b;
    std::string message;
    EXPECT_EQ(ReadJ(huge, &b, &message), -1);
    EXPECT_EQ(message, "Image of 60000 x 60000 pixels is larger than the pixel limit");
    // The refusal has to come before any pixel memory is allocated, so the bitmap is still without
    // pixels.
    EXPECT_EQ(b.pPixels, nullptr);
    ImageInfo info;
    ASSERT_TRUE(JPEGInfo(huge.data(), huge.size(), &info));  // identification still tells the size
    EXPECT_EQ(info.iWidth, 60000);

    // The limit is shared by all reads in the process, so it is saved here and put back at the
    // end; otherwise the tests that follow would run with 6144 pixels. The checks in between are
    // EXPECTs, which don't return early and so can't skip the restoring.
    uint64_t limit = GetImagePixelLimit();
    // The limit is inclusive: 96 x 64 = 6144 pixels are refused at 6143 and accepted at 6144.
    SetImagePixelLimit(96 * 64 - 1);
    EXPECT_EQ(ReadJ(jpeg, &b, &message), -1);
    SetImagePixelLimit(96 * 64);
    EXPECT_EQ(ReadJ(jpeg, &b, &message), 0);
    SetImagePixelLimit(limit);
}

// A compressor whose sink cannot take anything: the error exit must end the write, at the first
// full block already, not only when the last one is flushed.
struct SinkJob {
    tJPEGError error;
    jpeg_compress_struct cinfo;
    CImageWrite* sink;
    int finishing;
    JSAMPLE row[3 * 256];
};

int CompressIntoSink(SinkJob* job) {
    // The error handler is attached before the compressor is created, since creation itself can
    // raise an error. jpeg_CreateCompress clears the structure but keeps the err pointer.
    JPEGInitError(&job->error, reinterpret_cast<j_common_ptr>(&job->cinfo));
    // libjpeg's error exit must not return to its caller, so errors come back here through the
    // jump buffer. The compressor is destroyed and libjpeg's message code is the result; 0 is kept
    // for success.
    if (setjmp(job->error.jump)) {
        jpeg_destroy_compress(&job->cinfo);
        return job->error.pub.msg_code;
    }
    jpeg_CreateCompress(&job->cinfo, JPEG_LIB_VERSION, sizeof job->cinfo);
    JPEGSetSinkDestination(&job->cinfo, job->sink);
    job->cinfo.image_width = 256;
    job->cinfo.image_height = 256;
    job->cinfo.input_components = 3;
    job->cinfo.in_color_space = JCS_RGB;
    // The order matters: jpeg_set_defaults picks the settings from in_color_space, so that has to
    // be set first, and it also sets a default quality, so jpeg_set_quality has to follow it.
    jpeg_set_defaults(&job->cinfo);
    jpeg_set_quality(&job->cinfo, 100, TRUE);
    jpeg_start_compress(&job->cinfo, TRUE);
    // A fixed seed gives the same noise in each run. Noise at quality 100 hardly compresses, so
    // output blocks fill up while rows are still going in, which this test depends on.
    uint32_t noise = 12345;
    for (int y = 0; y < 256; ++y) {
        for (int i = 0; i < 3 * 256; ++i) {
            // The unsigned product wraps modulo 2^32 by definition. From 12345 the first step
            // gives 3554416254, and its top byte, 211, is the first sample.
            noise = noise * 1103515245u + 12345u;
            job->row[i] = JSAMPLE(noise >> 24);
        }
        JSAMPROW rows[1] = {job->row};
        jpeg_write_scanlines(&job->cinfo, rows, 1);
    }
    // Set just before the final flush, so a job that failed with finishing still 0 must have
    // failed earlier, while the rows were being written.
    job->finishing = 1;
    jpeg_finish_compress(&job->cinfo);
    jpeg_destroy_compress(&job->cinfo);
    return 0;
}

TEST(JPEG, AFailedAppendFailsTheWriter) {
    // The working sink is the control: it shows that the same job succeeds and fills several
    // blocks, so the failure in the second round comes from the sink and nothing else.
    for (bool working : {true, false}) {
        int32_t status = -1;
        CImageWrite sink(&status);
        ASSERT_EQ(status, 0);
        ZPHandle taken = 0;
        if (!working) taken = sink.TakeHandle();  // a sink without a handle refuses every append
        std::unique_ptr<SinkJob> job(new SinkJob{});
        job->sink = &sink;
        int rc = CompressIntoSink(job.get());
        if (working) {
            EXPECT_EQ(rc, 0);
            EXPECT_GT(sink.Written(), 3u * 4096u);
        } else {
            EXPECT_EQ(rc, JERR_FILE_WRITE);
            EXPECT_EQ(job->finishing, 0);
            // The handle was taken out of the sink, so disposing of it is up to the test.
            ZPDisposeHandle(taken);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// PNG

// A PNG of the given chunks; IHDR first, IEND last, each with its CRC.
struct PNGMaker {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    void Chunk(const char* name, const Bytes& data, bool badCRC = false) {
        // The place is kept as an index, not a pointer, because the vector may move its bytes each
        // time it grows.
        size_t at = out.size();
        out.resize(at + 8);
        ZPPutBE32(&out[at], uint32_t(data.size()));
        std::memcpy(&out[at + 4], name, 4);
        out.insert(out.end(), data.begin(), data.end());
        // The CRC covers the chunk's name and data but not its length, hence the start at + 4 and
        // the 4 extra bytes. For a damaged chunk the lowest bit of the sum is flipped, which is
        // enough to make it wrong.
        uLong crc = crc32(0L, &out[at + 4], uInt(4 + data.size()));
        out.resize(out.size() + 4);
        ZPPutBE32(&out[out.size() - 4], uint32_t(crc) ^ (badCRC ? 1u : 0u));
    }
    void Header(uint32_t w, uint32_t h, int depth, int type) {
        // An IHDR has 13 bytes: width and height with 4 each, the bit depth at 8 and the colour
        // type at 9. The last three stay 0, which means deflate, the standard filter set and no
        // interlacing.
        Bytes d(13, 0);
        ZPPutBE32(&d[0], w), ZPPutBE32(&d[4], h);
        d[8] = uint8_t(depth), d[9] = uint8_t(type);
        Chunk("IHDR", d);
    }
    // Rows of raw bytes (each without its filter byte).
    void Data(const std::vector<Bytes>& rows, bool badCRC = false) {
        Bytes raw;
        for (const Bytes& r : rows) {
            // Each row starts with its filter type, and 0 means unfiltered: the row 1 2 goes into
            // the stream as 0 1 2.
            raw.push_back(0);
            raw.insert(raw.end(), r.begin(), r.end());
        }
        // n goes in as the room available, the worst case for this input, and comes back as the
        // size really used, so the buffer is cut to it before it becomes chunk data.
        uLongf n = compressBound(uLong(raw.size()));
        Bytes z(n);
        compress(z.data(), &n, raw.data(), uLong(raw.size()));
        z.resize(n);
        Chunk("IDAT", z, badCRC);
    }
    // Adds the closing chunk to the maker itself before returning a copy, so it is to be called
    // once, as the last step.
    Bytes End() {
        Chunk("IEND", {});
        return out;
    }
};

// With flags 1 an alpha channel is kept; with flags 0 it is blended over the background, which is
// black unless a bKGD chunk names another colour. The tests below show both.
int32_t ReadP(const Bytes& data, CDIBitmap* b, int32_t flags) {
    Exact exact(data);
    return ReadPNG(exact.data.get(), exact.size, b, flags);
}

Bytes WriteP(CDIBitmap& b) {
    ZPHandle h = WritePNG(&b);
    Bytes out = h ? HandleBytes(h) : Bytes();
    if (h) ZPDisposeHandle(h);
    return out;
}

// The data of the first chunk of the name; empty when there is none.
Bytes ChunkOf(const Bytes& png, const char* name) {
    // Starts behind the 8-byte signature and steps over length, name, data and CRC. The 13 data
    // bytes of an IHDR at 8 put the next chunk at 8 + 12 + 13 = 33. A chunk that is there but has
    // no data gives an empty result too.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t n = ZPGetBE32(&png[at]);
        if (std::memcmp(&png[at + 4], name, 4) == 0) return Bytes(png.begin() + long(at + 8), png.begin() + long(at + 8 + n));
        at += 12 + size_t(n);
    }
    return {};
}

TEST(PNG, PaletteImagesWithAndWithoutTransparency) {
    Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220};
    std::vector<Bytes> rows = {{0x1B, 0xE4}, {0xE4, 0x1B}};  // 2-bit indexes 0 1 2 3 / 3 2 1 0, 8 wide
    for (bool trns : {false, true}) {
        PNGMaker m;
        m.Header(8, 2, 2, 3);
        m.Chunk("PLTE", plte);
        // Three alpha values for four colours: entries beyond the end of a tRNS chunk are opaque,
        // so index 3 has to come out with 255, as kAlpha says.
        if (trns) m.Chunk("tRNS", {255, 0, 128});
        m.Data(rows);
        CDIBitmap b;
        ASSERT_EQ(ReadP(m.End(), &b, 1), 0) << trns;
        // Checked in both rounds: the palette is filled in even when transparency makes the pixels
        // load as 32-bit colour.
        EXPECT_EQ(b.aPalette[3][2], 220);
        static const uint8_t kIndex[2][8] = {{0, 1, 2, 3, 3, 2, 1, 0}, {3, 2, 1, 0, 0, 1, 2, 3}};
        static const uint8_t kAlpha[4] = {255, 0, 128, 255};
        if (!trns) {
            ASSERT_EQ(b.iType, kDIBIndexed);
            EXPECT_EQ(b.iNumColors, 4);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 8; ++x) EXPECT_EQ(b.GetRow(y)[x], kIndex[y][x]) << x << "," << y;
        } else {
            // A palette index has no place for partial alpha such as 128, so the image is widened
            // to direct colour and each pixel gets its entry's colour and alpha.
            ASSERT_EQ(b.iType, kDIBDirect);
            EXPECT_EQ(b.iAlphaBits, 8);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 8; ++x) {
                    uint8_t r, g, bl, a, i = kIndex[y][x];
                    ASSERT_TRUE(b.GetRGBA(x, y, &r, &g, &bl, &a));
                    EXPECT_EQ(r, plte[3 * i]);
                    EXPECT_EQ(g, plte[3 * i + 1]);
                    EXPECT_EQ(bl, plte[3 * i + 2]);
                    EXPECT_EQ(a, kAlpha[i]);
                }
        }
    }
}

TEST(PNG, DeepGreyAndColourTypes) {
    // Worked cases: 16-bit samples keep their high byte, 0x1234 becoming 0x12. The single byte
    // 0x40 at 1 bit holds the pixels 0 and 1, black and white. Over black, 200 at alpha 128 gives
    // 200 * 128 / 255, about 100. Grey with alpha loads as direct colour while the alpha is kept,
    // but as an indexed grey image once it has been blended away.
    struct Case {
        const char* name;
        int depth, type, flags;
        std::vector<Bytes> rows;  // 2 x 1 pixels
        uint32_t wantType;
        uint8_t want[2][4];  // red, green, blue, alpha of the two pixels as loaded
    } cases[] = {
        {"rgb16", 16, 2, 1, {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}}, kDIBDirect,
         {{0x12, 0x56, 0x9A, 255}, {0xFE, 0xBA, 0x76, 255}}},
        {"grey16", 16, 0, 1, {{0x40, 0x01, 0xC0, 0xFF}}, kDIBIndexed, {{0x40, 0x40, 0x40, 255}, {0xC0, 0xC0, 0xC0, 255}}},
        {"grey1", 1, 0, 1, {{0x40}}, kDIBIndexed, {{0, 0, 0, 255}, {255, 255, 255, 255}}},
        {"rgba kept", 8, 6, 1, {{200, 100, 50, 128, 1, 2, 3, 0}}, kDIBDirect, {{200, 100, 50, 128}, {1, 2, 3, 0}}},
        {"rgba over black", 8, 6, 0, {{200, 100, 50, 128, 1, 2, 3, 0}}, kDIBDirect, {{100, 50, 25, 255}, {0, 0, 0, 255}}},
        {"grey alpha kept", 8, 4, 1, {{90, 255, 30, 0}}, kDIBDirect, {{90, 90, 90, 255}, {30, 30, 30, 0}}},
        {"grey alpha over black", 8, 4, 0, {{90, 255, 30, 0}}, kDIBIndexed, {{90, 90, 90, 255}, {0, 0, 0, 255}}},
    };
    for (const Case& c : cases) {
        PNGMaker m;
        m.Header(2, 1, c.depth, c.type);
        m.Data(c.rows);
        CDIBitmap b;
        ASSERT_EQ(ReadP(m.End(), &b, c.flags), 0) << c.name;
        ASSERT_EQ(b.iType, c.wantType) << c.name;
        Bytes rgba = ToRGBA(b);
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k) {
                // An indexed image has no alpha channel of its own, so just its three colours are
                // compared.
                if (b.iType != kDIBDirect && k == 3) continue;
                // A difference of 1 is allowed for the rounding when samples are scaled from 16
                // bits or blended.
                EXPECT_NEAR(rgba[size_t(4 * p + k)], c.want[p][k], 1) << c.name << " pixel " << p << " channel " << k;
            }
        // Direct images report 8 alpha bits even when the PNG had no alpha channel, as the rgb16
        // case shows.
        if (c.wantType == kDIBDirect) EXPECT_EQ(b.iAlphaBits, 8) << c.name;
        if (c.wantType == kDIBIndexed) EXPECT_EQ(b.bGrey, 1) << c.name;
    }
}

TEST(PNG, BackgroundChunkWithoutTransparency) {
    PNGMaker m;
    m.Header(1, 1, 8, 6);
    // For colour images the chunk holds three 16-bit samples, here 0, 0 and 255. It has to stand
    // before the image data.
    m.Chunk("bKGD", {0, 0, 0, 0, 0, 255});  // blue
    m.Data({{255, 0, 0, 51}});              // red at a fifth
    CDIBitmap b;
    ASSERT_EQ(ReadP(m.End(), &b, 0), 0);
    uint8_t r, g, bl;
    ASSERT_TRUE(b.GetRGBA(0, 0, &r, &g, &bl, nullptr));
    // Alpha 51 of 255 is a fifth: red gives 255 * 0.2 = 51, and the blue background shows through
    // with 255 * 0.8 = 204.
    EXPECT_NEAR(r, 51, 1);
    EXPECT_EQ(g, 0);
    EXPECT_NEAR(bl, 204, 1);
}

TEST(PNG, WriterPalettesTransparencyAndRoundTrips) {
    // An 8-bit image of 5 colours with transparent index 2: a 4-bit palette PNG.
    CDIBitmap pal;
    ASSERT_TRUE(pal.Create(7, 3, kDIBIndexed));
    for (int i = 0; i < 5; ++i) pal.SetPaletteEntry(i, uint8_t(i * 50), uint8_t(255 - i * 50), uint8_t(i * 9));
    pal.iTransparent = 2;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) pal.SetIndex(x, y, uint8_t((x + y) % 5));
    Bytes png = WriteP(pal);
    ASSERT_FALSE(png.empty());
    Bytes ihdr = ChunkOf(png, "IHDR");
    ASSERT_EQ(ihdr.size(), 13u);
    // Five colours need 3 bits, but PNG palettes come in depths of 1, 2, 4 and 8, so 4 is the
    // smallest that holds them.
    EXPECT_EQ(ihdr[8], 4);  // bit depth
    EXPECT_EQ(ihdr[9], 3);  // palette
    // Five entries of three bytes: the palette is not padded to the 16 entries that 4 bits could
    // address.
    EXPECT_EQ(ChunkOf(png, "PLTE").size(), 15u);
    // The table ends with the transparent entry, because all entries after it are opaque by
    // default.
    EXPECT_EQ(ChunkOf(png, "tRNS"), (Bytes{255, 255, 0}));
    CDIBitmap back;
    ASSERT_EQ(ReadP(png, &back, 0), 0);  // flags 0 but a tRNS chunk: transparency stays
    ASSERT_EQ(back.iType, kDIBDirect);
    Bytes want = ToRGBA(pal);
    // The expected pixels are made transparent by their red value alone. That is enough, since the
    // reds 0, 50, 100, 150 and 200 differ for each of the five entries.
    for (size_t i = 0; i < want.size(); i += 4)
        if (want[i] == 100) want[i + 3] = 0;  // entry 2 is (100, 155, 18)
    EXPECT_EQ(ToRGBA(back), want);

    // A 32-bit image without alpha but with a transparent colour: RGB with that colour in tRNS.
    CDIBitmap rgb;
    TestPicture(&rgb, 33, 17);
    // A value of 0 or more switches transparency on, and -1 further down switches it off. For a
    // direct image the colour itself is set by SetTransparentColor.
    rgb.iTransparent = 0;
    const uint8_t colour[3] = {240, 30, 40};
    SetTransparentColor(&rgb, colour);
    png = WriteP(rgb);
    ihdr = ChunkOf(png, "IHDR");
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(ihdr[9], 2);
    EXPECT_EQ(ChunkOf(png, "tRNS"), (Bytes{0, 240, 0, 30, 0, 40}));

    // Without transparency every type reads back as it was written.
    rgb.iTransparent = -1;
    png = WriteP(rgb);
    EXPECT_TRUE(ChunkOf(png, "tRNS").empty());
    ASSERT_EQ(ReadP(png, &back, 1), 0);
    EXPECT_EQ(PSNR(rgb, back), 99);
    pal.iTransparent = -1;
    ASSERT_EQ(ReadP(WriteP(pal), &back, 1), 0);
    ASSERT_EQ(back.iType, kDIBIndexed);
    EXPECT_EQ(ToRGBA(back), ToRGBA(pal));
    CDIBitmap mono;
    // 13 pixels take up two bytes with three bits unused, so a mistake in handling the end of a
    // row would show.
    ASSERT_TRUE(mono.Create(13, 5, kDIBMono));
    SetGreyPalette(&mono, 1);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) mono.SetBit(x, y, uint8_t((x * y + x) % 3 == 0));
    png = WriteP(mono);
    EXPECT_EQ(ChunkOf(png, "IHDR")[8], 1);
    ASSERT_EQ(ReadP(png, &back, 1), 0);
    EXPECT_EQ(ToRGBA(back), ToRGBA(mono));
}

TEST(PNG, DamagedDataIsRefused) {
    CDIBitmap src;
    TestPicture(&src, 40, 30);
    Bytes good = WriteP(src);
    ASSERT_FALSE(good.empty());
    CDIBitmap b;
    ASSERT_EQ(ReadP(good, &b, 1), 0);
    // Every cut of the data fails, and nothing is read past it; libpng's messages on them reach no
    // standard error.
    testing::internal::CaptureStderr();
    // The cuts fall inside the signature (7), right behind it (8), inside the IHDR (20) and right
    // behind it (33). An IEND chunk takes 12 bytes, so size - 13 also loses the last byte of the
    // chunk before it, and size - 1 loses just one byte of the final CRC.
    for (size_t cut : {size_t(0), size_t(7), size_t(8), size_t(20), size_t(33), good.size() / 2, good.size() - 13,
                       good.size() - 1}) {
        Bytes part(good.begin(), good.begin() + long(cut));
        EXPECT_EQ(ReadP(part, &b, 1), -1) << cut;
        ImageInfo info;
        Exact exact(part);
        // The IHDR is complete from 33 bytes on, 8 for the signature and 25 for the chunk, so a
        // refusal by PNGInfo is required just for shorter data.
        if (cut < 33) EXPECT_FALSE(PNGInfo(exact.data.get(), exact.size, &info)) << cut;
    }
    // Bad CRCs in the header and in the image data.
    PNGMaker m;
    m.Header(2, 1, 8, 0);
    m.Data({{1, 2}}, true);
    EXPECT_EQ(ReadP(m.End(), &b, 1), -1);
    Bytes badHeader = good;
    // The signature (8), the length and name (8) and the 13 data bytes put the IHDR's CRC at 29 to
    // 32, so this damages the checksum and leaves the size fields as they were.
    badHeader[29] ^= 0x55;
    EXPECT_EQ(ReadP(badHeader, &b, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PNG, TallThinImagesAndThePixelLimit) {
    PNGMaker m;
    // 65535 rows don't fit in a signed 16-bit counter. The last row holds 65534 modulo 256 = 254,
    // which shows that the rows were read through to the end.
    m.Header(1, 65535, 8, 0);
    std::vector<Bytes> rows;
    for (int y = 0; y < 65535; ++y) rows.push_back({uint8_t(y)});
    m.Data(rows);
    Bytes tall = m.End();
    CDIBitmap b;
    ASSERT_EQ(ReadP(tall, &b, 1), 0);
    EXPECT_EQ(b.iWidth, 1);
    EXPECT_EQ(b.iHeight, 65535);
    EXPECT_EQ(b.GetRow(65534)[0], uint8_t(65534));

    // A header asking for 100000 x 100000 pixels over a few bytes of data.
    PNGMaker big;
    // The product, 10^10, doesn't fit in 32 bits; there it would wrap to 1410065408. The size has
    // to be refused without allocating pixels for it.
    big.Header(100000, 100000, 8, 2);
    big.Data({{0, 0, 0}});
    CDIBitmap c;
    EXPECT_NE(ReadP(big.End(), &c, 1), 0);
    EXPECT_EQ(c.pPixels, nullptr);
    uint64_t limit = GetImagePixelLimit();
    SetImagePixelLimit(65534);
    // Just a result other than 0 is asked for, since the refusal comes from libpng. The square
    // image below reaches our own check and so has a fixed code.
    EXPECT_NE(ReadP(tall, &c, 1), 0);  // libpng's own height limit
    EXPECT_EQ(c.pPixels, nullptr);
    // Each side within the limit, the product over it.
    PNGMaker square;
    square.Header(300, 300, 8, 0);
    square.Data(std::vector<Bytes>(300, Bytes(300, 5)));
    Bytes sq = square.End();
    // A side of 300 is far below 89999, so only the product of 90000 can be what is refused. At
    // exactly 90000 the image loads, as the limit is inclusive here too.
    SetImagePixelLimit(300 * 300 - 1);
    EXPECT_EQ(ReadP(sq, &c, 1), kImgBadData);
    EXPECT_EQ(c.pPixels, nullptr);
    SetImagePixelLimit(300 * 300);
    EXPECT_EQ(ReadP(sq, &c, 1), 0);
    // Puts the shared limit back for the tests that follow.
    SetImagePixelLimit(limit);
}

TEST(PNG, AStopRequestEndsReadAndWrite) {
    CDIBitmap src;
    TestPicture(&src, 64, 64);
    // Encoded before src gets the stop procedure; the second half then shows that the writer gives
    // no handle when it is stopped.
    Bytes png = WriteP(src);
    CDIBitmap b;
    b.SetProgressProc(StopAtOnce, 0, 1);
    EXPECT_EQ(ReadP(png, &b, 1), -1);
    src.SetProgressProc(StopAtOnce, 0, 1);
    EXPECT_TRUE(WriteP(src).empty());
}

TEST(PNG, InformationFromTheHeader) {
    PNGMaker m;
    m.Header(300, 2, 8, 3);
    m.Chunk("PLTE", Bytes(12, 9));
    m.Data({Bytes(300, 1), Bytes(300, 2)});
    Bytes png = m.End();
    ImageInfo info;
    ASSERT_TRUE(PNGInfo(png.data(), png.size(), &info));
    EXPECT_EQ(info.iWidth, 300);
    EXPECT_EQ(info.iHeight, 2);
    // The count comes from the palette's 12 bytes, three per colour, and not from the 256 that a
    // depth of 8 would allow.
    EXPECT_EQ(info.iColors, 4);
    EXPECT_EQ(info.iPages, 1);
}

// ---------------------------------------------------------------------------------------------
// With the outside tools

TEST(PNGFiles, WrittenPNGsPassPngcheckAndReadBackInPillow) {
    zrtest::TempDir dir("zrpng");
    ASSERT_FALSE(dir.path().empty());
    // One image for each kind of PNG the writer makes: RGB, RGBA, and palettes of 8, 2 and 1 bits.
    // Most widths are odd, so the narrow depths end their rows inside a byte.
    std::vector<CDIBitmap> images(5);
    TestPicture(&images[0], 61, 37);  // RGB
    TestPicture(&images[1], 20, 19);  // RGBA
    // Marks the fourth byte of each pixel as alpha. The values set below vary with both x and y,
    // so swapped or shifted pixels would be noticed.
    images[1].iAlphaBits = 8;
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 20; ++x) images[1].GetRow(y)[4 * x + 3] = uint8_t(x * 13 + y);
    ASSERT_TRUE(images[2].Create(30, 9, kDIBIndexed));  // 256 colours
    for (int i = 0; i < 256; ++i) images[2].SetPaletteEntry(i, uint8_t(i), uint8_t(i * 3), uint8_t(255 - i));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 30; ++x) images[2].SetIndex(x, y, uint8_t(x * 9 + y * 31));
    ASSERT_TRUE(images[3].Create(11, 6, kDIBIndexed));  // 3 colours: 2 bits
    for (int i = 0; i < 3; ++i) images[3].SetPaletteEntry(i, uint8_t(i * 100), 7, uint8_t(200 - i * 60));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 11; ++x) images[3].SetIndex(x, y, uint8_t((x + 2 * y) % 3));
    ASSERT_TRUE(images[4].Create(35, 4, kDIBMono));
    images[4].SetPaletteEntry(0, 0, 0, 0);
    images[4].SetPaletteEntry(1, 255, 255, 255);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 35; ++x) images[4].SetBit(x, y, uint8_t((x / 3 + y) & 1));
    std::string args;
    for (size_t i = 0; i < images.size(); ++i) {
        std::string png = dir / ("w" + std::to_string(i) + ".png"), raw = dir / ("w" + std::to_string(i) + ".rgba");
        Bytes data = WriteP(images[i]);
        ASSERT_FALSE(data.empty()) << i;
        ASSERT_TRUE(WriteFile(png, data.data(), data.size()));
        Bytes rgba = ToRGBA(images[i]);
        ASSERT_TRUE(WriteFile(raw, rgba.data(), rgba.size()));
        // The script gets pairs of names, each PNG followed by the raw RGBA bytes it should decode
        // to, so one run of Python checks all the images.
        args += " " + png + " " + raw;
    }
    EXPECT_EQ(RunTool("/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/check_png_pil.py" + args), 0);
}

TEST(PNGFiles, InterlacedAndToolMadeFilesReadLikePillow) {
    zrtest::TempDir dir("zrpng");
    ASSERT_FALSE(dir.path().empty());
    CDIBitmap picture;
    TestPicture(&picture, 45, 31);
    ASSERT_TRUE(WritePPM(dir / "in.ppm", picture));
    struct Case {
        const char* name;
        const char* options;
        int32_t flags;
    } cases[] = {{"interlaced", "-interlace PNG", 1},
                 {"deep", "-depth 16", 1},
                 {"grey", "-colorspace Gray", 1},
                 {"palette", "-colors 50 -define png:format=png8", 1},
                 {"grey_alpha", "-colorspace Gray -alpha set -channel A -fx 0.5 -define png:color-type=4", 1}};
    for (const Case& c : cases) {
        // Despite its name, ppm is the path of a file of bare RGBA bytes without a header, which
        // is why its size can be compared with ours directly.
        std::string png = dir / (std::string(c.name) + ".png"), ppm = png + ".rgba";
        ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "in.ppm") + " " + c.options + " " + png), 0) << c.name;
        ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image; open('" + ppm + "','wb').write(Image.open('" + png +
                      "').convert('RGBA').tobytes())\""),
                  0);
        CDIBitmap ours;
        ASSERT_EQ(ReadP(ReadFile(png), &ours, c.flags), 0) << c.name;
        Bytes got = ToRGBA(ours), want = ReadFile(ppm);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        // Differences are counted and reported once, so a wrong image gives one message and not
        // thousands.
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i]) ++bad;
        EXPECT_EQ(bad, 0u) << c.name;
    }
}

}  // namespace

namespace {

TEST_F(JPEGFiles, PNGToJPEGAndBackLikeImageMagick) {
    std::string png = dir / "in.png";
    ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "in.ppm") + " " + png), 0);
    Bytes data = ReadFile(png);
    ZPHandle source = 0, jpeg = 0, back = 0;
    // ConvertImage takes handles, so the file's bytes are copied into one. The source stays with
    // the caller, as do the two results, and all three are disposed of below.
    ASSERT_EQ(ZPPtrToHandle(data.data(), &source, data.size()), 0);
    ImageInfo info{};
    ASSERT_EQ(ConvertImage(source, kFormatPNG, &jpeg, kFormatJPEG, &info, 80), 0);
    ASSERT_NE(jpeg, 0u);
    EXPECT_EQ(info.iWidth, 160);
    EXPECT_EQ(info.iHeight, 120);
    EXPECT_EQ(info.iPages, 1);
    // The JPEG just made is the input of the way back, so the final PNG carries the loss of one
    // JPEG encoding at quality 80, like the ImageMagick chain below.
    ASSERT_EQ(ConvertImage(jpeg, kFormatJPEG, &back, kFormatPNG, &info, 0), 0);
    ASSERT_NE(back, 0u);
    ASSERT_TRUE(WriteHandle(dir / "ours.png", back));
    ASSERT_TRUE(WriteHandle(dir / "ours.jpg", jpeg));
    ZPDisposeHandle(source);
    ZPDisposeHandle(jpeg);
    ZPDisposeHandle(back);
    ASSERT_EQ(RunTool("/usr/bin/convert " + png + " -quality 80 " + (dir / "im.jpg")), 0);
    ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "im.jpg") + " " + (dir / "im.png")), 0);
    // Both round trips read by ImageMagick into plain PPM, so neither side's reader decides.
    ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "ours.png") + " " + (dir / "ours.ppm")), 0);
    ASSERT_EQ(RunTool("/usr/bin/convert " + (dir / "im.png") + " " + (dir / "im.ppm")), 0);
    CDIBitmap ours, theirs;
    ASSERT_TRUE(ReadPNM(dir / "ours.ppm", &ours));
    ASSERT_TRUE(ReadPNM(dir / "im.ppm", &theirs));
    double po = PSNR(picture, ours), pi = PSNR(picture, theirs);
    // Both are measured against the original picture, and ours may be at most 0.5 dB worse. The
    // check after it compares the two results with each other, which would catch a shift or a
    // colour error.
    EXPECT_GE(po, pi - 0.5) << "ours " << po << " dB, ImageMagick " << pi << " dB";
    EXPECT_GT(PSNR(ours, theirs), 30.0);
}

TEST_F(JPEGFiles, PreviewsOfTheThreeModesDecodeAndFitTheirLimit) {
    CDIBitmap wide;
    TestPicture(&wide, 300, 200);
    // The source is 300 x 200 and the box 64 x 64. Mode 0 scales by the shorter side, 64 / 200 =
    // 0.32, which gives 96 x 64; modes 1 and 2 give exactly the box. A limit is the largest JPEG
    // size in bytes, and 0 means none.
    struct Case {
        int32_t mode, width, height;
        uint64_t limit;
    } cases[] = {{0, 96, 64, 0}, {1, 64, 64, 0}, {2, 64, 64, 0}, {1, 64, 64, 1500}, {0, 96, 64, 1800}};
    for (const Case& c : cases) {
        // Each case works on a fresh copy, so nothing MakePreview does to its image can reach the
        // next case.
        CDIBitmap image(wide);
        CDIBitmap* bitmap = nullptr;
        ZPHandle jpeg = 0;
        ASSERT_EQ(image.MakePreview(64, 64, c.mode, &bitmap, &jpeg, c.limit, 50), 0) << c.mode;
        ASSERT_NE(jpeg, 0u) << c.mode;
        Bytes data = HandleBytes(jpeg);
        if (c.limit) EXPECT_LE(data.size(), c.limit) << c.mode;
        std::string file = dir / ("preview" + std::to_string(c.mode) + "_" + std::to_string(c.limit) + ".jpg");
        ASSERT_TRUE(WriteFile(file, data.data(), data.size()));
        CDIBitmap ours, theirs;
        ASSERT_EQ(ReadJ(data, &ours), 0);
        ASSERT_TRUE(Djpeg(file, &theirs)) << c.mode;
        EXPECT_EQ(PSNR(ours, theirs), 99);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(ours.iWidth, bitmap->iWidth);
        EXPECT_EQ(ours.iHeight, bitmap->iHeight);
        if (!c.limit) {
            EXPECT_EQ(ours.iWidth, c.width) << c.mode;
            EXPECT_EQ(ours.iHeight, c.height) << c.mode;
        } else {
            // Under a byte limit the preview may come out smaller than asked for, so the width is
            // just an upper bound; the bitmap and the JPEG still have to agree in size.
            EXPECT_LE(ours.iWidth, c.width) << c.mode;
        }
        EXPECT_GT(PSNR(*bitmap, ours), 18.0) << c.mode;  // quality 50 of a detailed picture
        // Both results belong to the caller: the bitmap is freed with delete, the JPEG by
        // disposing of its handle.
        delete bitmap;
        ZPDisposeHandle(jpeg);
    }
}

// The preview file made from a PNG: one 'JPEG' resource 32765 whose bytes djpeg and the reader
// decode alike, to the 64 x 64 cover preview of the picture.
TEST_F(JPEGFiles, ImagePreviewFileHoldsAJPEGThatDecodes) {
    Bytes png = WriteP(picture);
    ASSERT_FALSE(png.empty());
    ZPHandle source = ZPNewHandle(png.size());
    ASSERT_NE(source, 0u);
    // The pointer from ZPLockHandle is used just between locking and unlocking, and the PNG is
    // complete in the handle before MakeImagePreview gets it.
    std::memcpy(ZPLockHandle(source), png.data(), png.size());
    ZPUnlockHandle(source);
    ZPHandle file = MakeImagePreview(64, 64, source, nullptr, 0);
    ZPDisposeHandle(source);
    ASSERT_NE(file, 0u);
    Bytes image = HandleBytes(file);
    ZPDisposeHandle(file);

    // The returned handle holds a whole resource file, so it is opened from memory through its
    // map, and the count makes sure that nothing else was stored in it.
    CRezFmt rez;
    ASSERT_EQ(rez.ReadMapFromImage(image.data(), image.size()), 0);
    EXPECT_EQ(rez.CountResources(), 1);
    ZPHandle h = rez.GetResource(ZPMakeFourCC("JPEG"), 32765);
    ASSERT_NE(h, 0u);
    Bytes jpeg = HandleBytes(h);
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the start-of-image marker: the resource holds the bare JPEG stream, with no header
    // of its own in front.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    std::string path = dir / "preview-file.jpg";
    ASSERT_TRUE(WriteFile(path, jpeg.data(), jpeg.size()));
    CDIBitmap ours, theirs;
    ASSERT_EQ(ReadJ(jpeg, &ours), 0);
    ASSERT_TRUE(Djpeg(path, &theirs));
    EXPECT_EQ(PSNR(ours, theirs), 99);
    EXPECT_EQ(ours.iWidth, 64);
    EXPECT_EQ(ours.iHeight, 64);
    // The same picture's cover preview as a bitmap: the JPEG is that preview at quality 50.
    CDIBitmap copy(picture);
    CDIBitmap* bitmap = nullptr;
    // Mode 1 is the cover preview, made here without a byte limit at quality 50. No JPEG is
    // wanted, so that output pointer is null.
    ASSERT_EQ(copy.MakePreview(64, 64, 1, &bitmap, nullptr, 0, 50), 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_GT(PSNR(*bitmap, ours), 18.0);
    delete bitmap;
}

}  // namespace
