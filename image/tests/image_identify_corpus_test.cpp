// Identification against ImageMagick: a corpus made by ImageMagick and Pillow in every format that
// has a signature, each file identified here and by identify (make_identify_corpus.py).
#include "image/imagelib.h"

#include "zr_temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Empty fields in the middle are kept, so "a||b" gives three fields, but getline yields nothing
// after a trailing separator: "a|b|" gives two. A manifest line with an empty last field would
// therefore fail the count of seven below.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, sep)) out.push_back(field);
    return out;
}

// The BMP test is a prefix match, so a name such as BMP3 counts as BMP as well. The value -100 is
// not a format number, so an unlisted name fails the comparison instead of passing as unidentified
// (0).
int32_t FormatOfMagickName(const std::string& name) {
    if (name == "GIF") return kFormatGIF;
    if (name == "PNG") return kFormatPNG;
    if (name.rfind("BMP", 0) == 0) return kFormatBMP;
    if (name == "PICT") return kFormatPICT;
    if (name == "PCX") return kFormatPCX;
    if (name == "JPEG") return kFormatJPEG;
    if (name == "DCX") return kFormatDCX;
    return -100;
}

TEST(IdentifyCorpus, AgreesWithImageMagick) {
    zrtest::TempDir dir("zrimage");
    ASSERT_FALSE(dir.path().empty());
    std::string cmd = "/usr/bin/python3 " ZR_IMAGE_TESTS_DIR "/make_identify_corpus.py " + dir.path();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream manifest(dir / "manifest.txt");
    ASSERT_TRUE(manifest.good());
    std::map<int32_t, int> perFormat;
    int lines = 0, tables = 0;
    std::string line;
    while (std::getline(manifest, line)) {
        std::vector<std::string> f = Split(line, '|');
        // The fields are file name, ImageMagick's format name, page, width, height, colour count
        // and a flag that is 1 when the file stores a colour table.
        ASSERT_EQ(f.size(), 7u) << line;
        std::ifstream in(dir / f[0], std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(data.empty()) << f[0];
        int32_t page = std::stoi(f[2]);
        ImageInfo info;
        int32_t format = IdentifyImage(data.data(), data.size(), &info, 0, page);
        int32_t want = FormatOfMagickName(f[1]);
        EXPECT_EQ(format, want) << line;
        EXPECT_EQ(info.iWidth, std::stoi(f[3])) << line;
        EXPECT_EQ(info.iHeight, std::stoi(f[4])) << line;
        // Colours: the colour table's entries, which ImageMagick counts as its colour map; a grey
        // image without a stored table has none here.
        if (f[6] == "1") {
            EXPECT_EQ(info.iColors, std::stoi(f[5])) << line;
            ++tables;
        } else {
            EXPECT_EQ(info.iColors, 0) << line;
        }
        EXPECT_GE(info.iPages, 1) << line;
        if (format == kFormatDCX) {
            EXPECT_EQ(info.iPages, 2) << line;
        } else {
            EXPECT_EQ(info.iPages, 1) << line;
        }
        ++perFormat[want];
        ++lines;
    }
    // These minimums keep the test from passing on a short or empty manifest, where the loop above
    // would compare little or nothing.
    EXPECT_GE(lines, 30);
    EXPECT_GE(tables, 15);
    for (int32_t f : {kFormatGIF, kFormatPNG, kFormatBMP, kFormatPICT, kFormatPCX, kFormatJPEG, kFormatDCX})
        EXPECT_GE(perFormat[f], 1) << "no file of format " << f;
}

}  // namespace
