// The directive "imgdata" over the project's icons, pictures the core server holds as documents,
// attachments and field blobs: each row a directive and the six variables it sets.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../resources/tests/resource_fixture.h"
#include "fake_core.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/template/ssi_imgdata.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "zp/zp_endian.h"

namespace {

using faketest::Doc;
using faketest::FakeCore;
using faketest::File;
using faketest::Hex;

// A 7 x 3 colour JPEG (cjpeg, quality 40).
const std::string kJPEG = Hex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300140e0f120f0d14121012171514181e32211e1c1c1e3d2c2e243249404c4b4740"
    "4645505a736250556d5645466488656d777b8182814e608d978c7d96737e817cffdb0043011517171e1a1e3b21213b7c5346537c7c7c7c7c7c"
    "7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7cffc00011080003000703012200"
    "021101031101ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b51000020103030204030505040400"
    "00017d01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a34353637"
    "38393a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6"
    "a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffc4001f0100"
    "030101010101010101010000000000000102030405060708090a0bffc400b51100020102040403040705040400010277000102031104052131"
    "061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728292a35363738393a434445464748494a"
    "535455565758595a636465666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7"
    "b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9faffda000c03010002110311003f00af3c8534"
    "e7650a0f92a7ee8c70f8c63d3dba679eb451456b1d8559253691ffd9");
// A 5 x 2 PNG of three palette colours, two bits a pixel.
const std::string kPNG = Hex(
    "89504e470d0a1a0a0000000d4948445200000005000000020203000000ed04fece00000009504c5445ff000000ff000000ff2d4acd8a0000000e"
    "49444154789c639066609066000000c30037323a6e830000000049454e44ae426082");

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A blob: the 74-byte header (its length at 10, the type at 16, a name of nameByte characters
// at 26), then the picture.
std::string Blob(const std::string& picture, uint32_t type, const std::string& name, uint16_t headerLength = 74,
                 int nameByte = -1) {
    std::string b(74, '\0');
    memcpy(b.data(), "MGBlob Hdr", 10);
    ZPPutBE16(reinterpret_cast<uint8_t*>(b.data()) + 10, headerLength);
    ZPPutBE32(reinterpret_cast<uint8_t*>(b.data()) + 16, type);
    b[26] = char(nameByte >= 0 ? nameByte : int(name.size()));
    memcpy(b.data() + 27, name.data(), std::min<size_t>(name.size(), 47));
    return b + picture;
}

struct ImgDataRow {
    const char* directive;
    const char* facts;
};

class ImgData : public ::testing::Test {
  protected:
    void SetUp() override {
        // The project's own icons and language file, as the build compiles them.
        const std::string icons = FileBytes(std::string(ZR_CONFIG_DIR) + "/icons.rez");
        ASSERT_FALSE(icons.empty()) << ZR_CONFIG_DIR;
        folder.Write("icons.rez", icons);
        folder.Write("en.rez", FileBytes(std::string(ZR_CONFIG_DIR) + "/en.rez"));
        ASSERT_EQ(LoadDiskResources(), 0);
        fake.resources.SetSiteLanguages("", "", "en");
        // The site's pictures as documents of the core server (public paths: the site's web
        // folder).
        Doc photo = File("photo.jpg", kJPEG), palette = File("palette.png", kPNG);
        Doc empty = File("empty.png", ""), text = File("readme.txt", "plain words");
        Doc big = File("big.png", kPNG + std::string(100000, 'x'));
        Doc folderDoc = File("pics", "", 2);
        fake.docs["|/1:12|WWW|PICS|PHOTO.JPG"] = photo;
        fake.docs["|/1:12|WWW|PICS|PALETTE.PNG"] = palette;
        fake.docs["|/1:12|WWW|PICS|EMPTY.PNG"] = empty;
        fake.docs["|/1:12|WWW|PICS|README.TXT"] = text;
        fake.docs["|/1:12|WWW|PICS|BIG.PNG"] = big;
        fake.docs["|/1:12|WWW|PICS"] = folderDoc;
        // A message with four attachments, the first hidden (flag 4).
        Doc hidden = photo;
        hidden.flags = 4;
        fake.docs["att:0"] = hidden;
        fake.docs["att:1"] = palette;
        fake.docs["att:2"] = text;
        fake.docs["att:3"] = File("sub", "", 2);
        fake.docs["|MESSAGE"] = File("a message", "", 4);
        fake.docs["|MESSAGE"].entries = {"att:0", "att:1", "att:2", "att:3"};
        // Field pictures.
        auto field = [&](int16_t id, int32_t index, const std::string& value, int16_t type = 122) {
            FieldValue v{};
            ASSERT_TRUE(SetFieldValueData(&v, value.data(), value.size(), type, id, index));
            ASSERT_TRUE(AddFieldValue(&fake.fields, &v));
            ClearFieldValue(&v);
        };
        field(1001, 0, Blob(kPNG, ZPMakeFourCC("PNGf"), "x.png"));
        field(1001, 1, Blob(kPNG, ZPMakeFourCC("PNGf"), "x.png", 0xFFFF));
        field(1001, 2, Blob(kJPEG, ZPMakeFourCC("JPEG"), "photo.jpg", 74, 255));
        field(1002, 0, std::string("MGBlob Hdr") + std::string(40, '\0'));
        field(1003, 0, std::string(80, 'y'));
        field(1004, 0, kPNG, 101);
        field(1005, 0, Blob("", ZPMakeFourCC("PNGf"), "none.png", 60) + std::string(20, '\0'));
    }
    void TearDown() override { UnloadDiskResources(); }

    // The six variables after the directive, as "FORMAT WIDTH HEIGHT COLORS NPAGES ERROR".
    std::string Run(const std::string& directive) {
        const std::string text = directive +
                                 "<!--#echo var=\"v_FORMAT\"--> <!--#echo var=\"v_WIDTH\"--> <!--#echo var=\"v_HEIGHT\"--> "
                                 "<!--#echo var=\"v_COLORS\"--> <!--#echo var=\"v_NPAGES\"--> <!--#echo var=\"v_ERROR\"-->";
        TemplateCompiler c;
        int32_t status = 0;
        std::string bytes;
        EXPECT_TRUE(c.CompileText(text, "imgdata", nullptr, &status, &bytes));
        fake.sndData.clear();
        TemplateRunInput in;
        in.name = "imgdata";
        EXPECT_EQ(RunTemplate(fake, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in), 0);
        return fake.sndData;
    }

    void Rows(const std::vector<ImgDataRow>& rows) {
        for (const ImgDataRow& row : rows) EXPECT_EQ(Run(row.directive), row.facts) << "row: " << row.directive;
    }

    resfix::ProgramFolder folder;
    resfix::RoomInstalled room;
    faketest::ScriptHooks hooks;
    FakeCore fake;
};


TEST_F(ImgData, IconsOfTheProject) {
    const std::vector<ImgDataRow> rows = {
        {"<!--#imgdata var=\"v\" icn=\"1\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" icn=\"folder\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" icn=\"message\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" icn=\"4\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"/Icons/3\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"/icons/parent\"-->", "PNG 16 16 0 1 0"},
        {"<!--#imgdata var=\"v\" icn=\"999\"-->", "UNKNOWN 0 0 0 0 1081"},
        {"<!--#imgdata var=\"v\" icn=\"nosuch\"-->", "UNKNOWN 0 0 0 0 1081"},
        {"<!--#imgdata var=\"v\" pic=\"1\"-->", "UNKNOWN 0 0 0 0 1081"},
        // An argument that evaluates to nothing.
        {"<!--#imgdata var=\"v\" icn=\"\"-->", "UNKNOWN 0 0 0 0 7001"},
    };
    Rows(rows);
}

TEST_F(ImgData, DocumentsOfTheCoreServer) {
    const std::vector<ImgDataRow> rows = {
        {"<!--#imgdata var=\"v\" virtual=\"/pics/photo.jpg\"-->", "JPEG 7 3 0 1 0"},
        {"<!--#imgdata var=\"v\" path=\"/pics/palette.png\"-->", "PNG 5 2 3 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"pics/palette.png\"-->", "PNG 5 2 3 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"//pics/photo.jpg\"-->", "JPEG 7 3 0 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"/pics/big.png\"-->", "PNG 5 2 3 1 0"},
        // A picture of no bytes, a file whose name is no picture's, a folder, nothing there.
        {"<!--#imgdata var=\"v\" virtual=\"/pics/empty.png\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" virtual=\"/pics/readme.txt\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" virtual=\"/pics\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" virtual=\"/pics/missing.png\"-->", "UNKNOWN 0 0 0 0 1081"},
        // The path's variables are substituted; a substitution that fails is a bad argument.
        {"<!--#imgdata var=\"v\" virtual=\"/$dir/photo.jpg\"-->", "JPEG 7 3 0 1 0"},
        {"<!--#imgdata var=\"v\" virtual=\"/$fail/photo.jpg\"-->", "UNKNOWN 0 0 0 0 7001"},
    };
    Rows(rows);
    // Every document opened was closed again, and no more than 16,384 bytes were read of the big
    // one (read in pieces of 1,000 here).
    EXPECT_TRUE(fake.stack.empty());
    fake.step = 1000;
    fake.calls.clear();
    EXPECT_EQ(Run("<!--#imgdata var=\"v\" virtual=\"/pics/big.png\"-->"), "PNG 5 2 3 1 0");
    EXPECT_EQ(fake.Calls(), "open |/1:12|WWW|PICS|BIG.PNG; close");
}

TEST_F(ImgData, CachedDocumentsAnswerWithoutTheCoreServer) {
    // A file the cache holds: identified from its bytes there, and its facts kept in the item.
    const char* key = "|/1:12|WWW|PICS|CACHED.PNG";
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(key, "image/png", fake.fTask.value);
    ASSERT_TRUE(item);
    ASSERT_TRUE(HTTPObjectCache::AddData(item, kPNG.data(), kPNG.size(), fake.fTask.value));
    fake.calls.clear();
    EXPECT_EQ(Run("<!--#imgdata var=\"v\" virtual=\"/pics/cached.png\"-->"), "PNG 5 2 3 1 0");
    EXPECT_EQ(fake.Calls(), "");
    EXPECT_EQ(item->graphicsFormat, kImagePNG);
    EXPECT_EQ(item->graphicsInfo[0], 5u);
    // Facts kept are taken as they are (here changed by hand to show where they came from).
    item->graphicsInfo[0] = 99;
    EXPECT_EQ(Run("<!--#imgdata var=\"v\" virtual=\"/pics/cached.png\"-->"), "PNG 99 2 3 1 0");
    HTTPObjectCache::FlushItem(item);
}

TEST_F(ImgData, AttachmentsOfTheCurrentObject) {
    fake.stack.push_back({&fake.docs["|MESSAGE"], faketest::ItemOf(fake.docs["|MESSAGE"], -1)});
    const std::vector<ImgDataRow> rows = {
        // From 0 among those shown (the hidden first one is not), -(n + 1) among all.
        {"<!--#imgdata var=\"v\" ndx=\"0\"-->", "PNG 5 2 3 1 0"},
        {"<!--#imgdata var=\"v\" ndx=\"-1\"-->", "JPEG 7 3 0 1 0"},
        {"<!--#imgdata var=\"v\" ndx=\"-2\"-->", "PNG 5 2 3 1 0"},
        {"<!--#imgdata var=\"v\" ndx=\"PHOTO.jpg\"-->", "JPEG 7 3 0 1 0"},
        {"<!--#imgdata var=\"v\" ndx=\"1\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" ndx=\"2\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" ndx=\"3\"-->", "UNKNOWN 0 0 0 0 1081"},
        {"<!--#imgdata var=\"v\" ndx=\"nothing.png\"-->", "UNKNOWN 0 0 0 0 1081"},
    };
    Rows(rows);
    EXPECT_EQ(fake.stack.size(), 1u);
    // In a folder nothing is hidden.
    fake.docs["|MESSAGE"].type = 2;
    fake.stack.back().doc = &fake.docs["|MESSAGE"];
    EXPECT_EQ(Run("<!--#imgdata var=\"v\" ndx=\"0\"-->"), "JPEG 7 3 0 1 0");
}

TEST_F(ImgData, PicturesOfFields) {
    const std::vector<ImgDataRow> rows = {
        {"<!--#imgdata var=\"v\" field=\"1001\"-->", "PNG 5 2 3 1 0"},
        {"<!--#imgdata var=\"v\" field=\"1001.0\"-->", "PNG 5 2 3 1 0"},
        // A header length past the value: damaged.
        {"<!--#imgdata var=\"v\" field=\"1001.1\"-->", "UNKNOWN 0 0 0 0 1007"},
        // A name length byte of 255 in a header of 74 bytes: the name is cut at the header.
        {"<!--#imgdata var=\"v\" field=\"1001.2\"-->", "JPEG 7 3 0 1 0"},
        // Shorter than 75 bytes; no blob text.
        {"<!--#imgdata var=\"v\" field=\"1002\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" field=\"1003\"-->", "UNKNOWN 0 0 0 0 1014"},
        // A picture field's data is the picture itself.
        {"<!--#imgdata var=\"v\" field=\"1004\"-->", "PNG 5 2 3 1 0"},
        // A blob that says PNG but holds no picture (its bytes are zero).
        {"<!--#imgdata var=\"v\" field=\"1005\"-->", "UNKNOWN 0 0 0 0 1014"},
        {"<!--#imgdata var=\"v\" field=\"1001.9\"-->", "UNKNOWN 0 0 0 0 1081"},
        {"<!--#imgdata var=\"v\" field=\"77\"-->", "UNKNOWN 0 0 0 0 1081"},
        {"<!--#imgdata var=\"v\" field=\"1001x\"-->", "UNKNOWN 0 0 0 0 7001"},
        {"<!--#imgdata var=\"v\" field=\"\"-->", "UNKNOWN 0 0 0 0 7001"},
        {"<!--#imgdata var=\"v\" field=\"$fail\"-->", "UNKNOWN 0 0 0 0 7001"},
    };
    Rows(rows);
}

TEST_F(ImgData, TheTargetStaysNamedAndThePageGoesOn) {
    // Without a target nothing is set; a following imgdata replaces the target.
    EXPECT_EQ(Run("<!--#imgdata var=\"w\" icn=\"1\"--><!--#echo var=\"w_FORMAT\"-->|"), "PNG|     ");
    EXPECT_EQ(Run("<!--#imgdata var=\"v\" virtual=\"/pics/photo.jpg\"--><!--#imgdata var=\"v\" icn=\"1\"-->"),
              "PNG 16 16 0 1 0");
}

// The blob reader alone, at the edges of its lengths.
TEST(ImgDataBlob, LengthsAreBoundedByTheValue) {
    SSIFieldPicture p;
    const std::string png = Blob(kPNG, ZPMakeFourCC("PNGf"), "x.png");
    EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(png.data()), png.size(), 122, &p), 0);
    EXPECT_EQ(p.length, kPNG.size());
    EXPECT_EQ(p.kind, kImagePNG);
    for (size_t n : {size_t(0), size_t(74)})
        EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(png.data()), n, 122, &p), kImgDataNotImage) << n;
    // A name whose length byte reaches past the header ends with the header: its ".png" there
    // is the picture's first bytes, not the name's.
    const std::string pastHeader = Blob(kPNG, 0, "abcdefghijklm.png", 40);
    EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(pastHeader.data()), pastHeader.size(), 122, &p), 0);
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.data, reinterpret_cast<const uint8_t*>(pastHeader.data()) + 40);
    // A header length equal to the value's length: damaged, not an empty picture.
    const std::string exact = Blob("x", ZPMakeFourCC("PNGf"), "x.png", 75);
    EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(exact.data()), exact.size(), 122, &p), kImgDataDamaged);
    // A PICT: the 512-byte file header is left out; 522 bytes or fewer are damaged.
    std::string pict(600, '\0');
    pict[523] = 17;
    const std::string withHeader = Blob(pict, ZPMakeFourCC("PICT"), "p");
    EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(withHeader.data()), withHeader.size(), 122, &p), 0);
    EXPECT_EQ(p.kind, kImagePICT);
    EXPECT_EQ(p.length, 88u);
    const std::string shortPict = Blob(std::string(522, '\0'), ZPMakeFourCC("PICT"), "p");
    EXPECT_EQ(SSIFindFieldPicture(reinterpret_cast<const uint8_t*>(shortPict.data()), shortPict.size(), 122, &p),
              kImgDataDamaged);
}

}  // namespace
