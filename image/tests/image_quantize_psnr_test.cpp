// Octree reduction of photographs to 256 colours, measured against ImageMagick's -colors 256 by
// ImageMagick's compare (peak signal-to-noise ratio in dB of each result against the original).
#include "image/cdibmp.h"

#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Runs a command and returns what it wrote on both outputs; -1 in *status when it could not run.
std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    // One thread for ImageMagick: the tests share the machine.
    FILE* p = popen(("MAGICK_THREAD_LIMIT=1 " + cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A binary PPM of 8-bit samples into a 32-bit bitmap.
bool ReadPPM(const std::string& path, CDIBitmap* b) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || !b->Create(w, h, kDIBDirect)) return false;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    if (!in) return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            b->SetRGBA(x, y, p[0], p[1], p[2], 255);
        }
    return true;
}

// An 8-bit palette image as a binary PPM.
bool WritePPM(const std::string& path, const CDIBitmap& b) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << b.iWidth << " " << b.iHeight << "\n255\n";
    for (int y = 0; y < b.iHeight; ++y)
        for (int x = 0; x < b.iWidth; ++x) {
            uint8_t i = 0;
            if (!b.GetIndex(x, y, &i)) return false;
            out.write(reinterpret_cast<const char*>(b.aPalette[i]), 3);
        }
    return bool(out);
}

double PSNR(const std::string& a, const std::string& b) {
    int status = 0;
    std::string out = RunCommand("/usr/bin/compare -metric PSNR " + a + " " + b + " null:", &status);
    // compare answers 1 when the images differ, which they do.
    EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 1) << out;
    return std::atof(out.c_str());
}

struct Photo {
    const char* name;
    const char* make;  // ImageMagick arguments that make it
};

class QuantizePSNR : public testing::TestWithParam<Photo> {};

TEST_P(QuantizePSNR, WithinImageMagicksColours256) {
    zrtest::TempDir dir("zrimage");
    ASSERT_FALSE(dir.path().empty());
    std::string original = dir / "original.ppm", ours = dir / "ours.ppm", theirs = dir / "theirs.ppm";
    int status = 0;
    std::string out = RunCommand(std::string("/usr/bin/convert ") + GetParam().make + " -depth 8 " + original, &status);
    ASSERT_EQ(status, 0) << out;
    out = RunCommand("/usr/bin/convert " + original + " -colors 256 " + theirs, &status);
    ASSERT_EQ(status, 0) << out;

    CDIBitmap b;
    ASSERT_TRUE(ReadPPM(original, &b));
    int32_t distinct = b.CountColors(100000);
    ASSERT_GT(distinct, 2000) << "not a photograph";
    ASSERT_TRUE(b.Quantize());
    ASSERT_EQ(b.iType, kDIBIndexed);
    EXPECT_LE(b.iNumColors, 256);
    EXPECT_GE(b.iNumColors, 200);
    ASSERT_TRUE(WritePPM(ours, b));

    double mine = PSNR(original, ours), magick = PSNR(original, theirs);
    RecordProperty("psnr_octree", std::to_string(mine));
    RecordProperty("psnr_imagemagick", std::to_string(magick));
    std::printf("%s: octree %.2f dB, ImageMagick -colors 256 %.2f dB\n", GetParam().name, mine, magick);
    EXPECT_GT(magick, 20.0);
    EXPECT_GE(mine, magick - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Photos, QuantizePSNR,
                         testing::Values(Photo{"rose", "rose: -resize 400%"},
                                         Photo{"plasma", "-size 320x240 -seed 7 plasma:fractal"},
                                         Photo{"rose_blur", "rose: -resize 300% -blur 0x2 -modulate 100,150"}),
                         [](const testing::TestParamInfo<Photo>& i) { return std::string(i.param.name); });

}  // namespace
