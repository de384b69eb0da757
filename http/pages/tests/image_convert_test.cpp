// Pictures converted by their URL arguments: sizes, scales, limits, turns, flips, mirrors and cuts
// over fixture pictures of four coloured quarters, read back by the image library; and the
// session's conversion service giving the source back when a conversion fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/pages/image_convert.h"
#include "http/url_parser.h"
#include "http/get_request.h"
#include "image/cdibmp.h"
#include "data/ml_item.h"
#include "doc/styleddoc.h"
#include "inetcli/field_value.h"
#include "image/imagelib.h"
#include "session_fixture.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_rez.h"

namespace {

enum Quarter { kRed, kGreen, kBlue, kWhite };
const uint8_t kQuarterRGB[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
const char* const kQuarterName[4] = {"red", "green", "blue", "white"};

// A width x height picture: red top left, green top right, blue bottom left, white bottom right.
ZPHandle MakeQuarters(int32_t width, int32_t height, int32_t kind) {
    CDIBitmap bm;
    if (!bm.Create(width, height, kDIBDirect)) return 0;
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            const uint8_t* c = kQuarterRGB[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            bm.SetRGBA(x, y, c[0], c[1], c[2], 255);
        }
    if (kind != kImagePNG && kind != kImageJPEG) bm.Quantize();
    uint64_t out = 0;
    if (bm.SaveAs(&out, kind, 95) != 0) return 0;
    return ZPHandle(out);
}

// The picture in a handle, decoded: its kind, size and the quarter colour nearest its top-left
// corner (-1 when none is near).
struct Decoded {
    int32_t kind = 0, width = 0, height = 0, corner = -1;
};
Decoded Decode(ZPHandle h) {
    Decoded d;
    const void* p = ZPLockHandle(h);
    const uint64_t n = ZPGetHandleSize64(h);
    ImageInfo info{};
    d.kind = IdentifyImage(p, n, &info, 0, 0);
    CDIBitmap bm;
    if (d.kind > 0 && LoadImageData(p, n, d.kind, 0, &bm, 0) == 0) {
        d.width = bm.iWidth;
        d.height = bm.iHeight;
        int r = -999, g = -999, b = -999;
        if (bm.iWidth <= 2 || bm.iHeight <= 2) {
            // Too small to hold the sampled pixel: no corner colour.
        } else if (bm.iType == kDIBDirect) {
            const uint8_t* p = bm.GetRow(2) + 8;
            r = p[2], g = p[1], b = p[0];
        } else if (uint8_t i = 0; bm.GetIndex(2, 2, &i)) {
            r = bm.aPalette[i][0], g = bm.aPalette[i][1], b = bm.aPalette[i][2];
        }
        if (r != -999)
            for (int q = 0; q < 4; q++)
                if (abs(r - kQuarterRGB[q][0]) < 48 && abs(g - kQuarterRGB[q][1]) < 48 && abs(b - kQuarterRGB[q][2]) < 48)
                    d.corner = q;
    }
    ZPUnlockHandle(h);
    return d;
}

struct ConvertRow {
    const char* query;
    int32_t sourceKind, destKind;
    int32_t width, height;  // of the source
    int32_t status;         // 0: converted, else the failing code (any failure when -1)
    int32_t outWidth, outHeight;
    int32_t corner;         // the top-left quarter of the result, -1 not checked
};

std::string RowText(const ConvertRow& r) {
    char t[256];
    snprintf(t, sizeof t, "\"%s\" %d->%d on %dx%d", r.query, int(r.sourceKind), int(r.destKind), int(r.width),
             int(r.height));
    return t;
}

TEST(ImageConvertArguments, SizesTurnsAndCutsAsATable) {
    const ConvertRow rows[] = {
        // Nothing asked: the same picture in the destination kind.
        {"", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"Width", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"Width=0", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"Page=0", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        // One side keeps the aspect ratio; both sides are taken as they are.
        {"Width=200", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"widthaa=200", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"Height=150", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"Height=100&Width=50", kImagePNG, kImagePNG, 400, 300, 0, 50, 100, kRed},
        {"HeightAA=100&Width=50", kImagePNG, kImagePNG, 400, 300, 0, 50, 100, kRed},
        // Not a pair: two scalings, each keeping the aspect ratio of what it is given.
        {"Width=50&Page=0&Height=100", kImagePNG, kImagePNG, 400, 300, 0, 135, 100, kRed},
        {"Scale=50", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"ScaleAA=25", kImagePNG, kImagePNG, 400, 300, 0, 100, 75, kRed},
        // Sizes asked for are held to 2000 a side, the other side in proportion.
        {"Scale=1000", kImagePNG, kImagePNG, 300, 200, 0, 2000, 1333, kRed},
        {"Width=99999", kImagePNG, kImagePNG, 400, 300, 0, 2000, 1499, kRed},
        {"Height=3000&Width=10", kImagePNG, kImagePNG, 400, 300, 0, 6, 2000, -1},
        // Upper limits leave a picture within them alone.
        {"MaxWidth=500", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"MaxWidth=500", kImagePNG, kImagePNG, 800, 600, 0, 500, 375, kRed},
        {"MaxHeightAA=150", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"MaxWidth=300&MaxHeight=300", kImagePNG, kImagePNG, 400, 300, 0, 300, 300, kRed},
        {"MaxWidth=500&MaxHeight=200", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"MaxWidth=200&MaxHeight=100", kImagePNG, kImagePNG, 400, 300, 0, 200, 100, kRed},
        // Turns (clockwise), flips and mirrors.
        {"Rotation=90", kImagePNG, kImagePNG, 400, 300, 0, 300, 400, kBlue},
        {"Rotation=-90", kImagePNG, kImagePNG, 400, 300, 0, 300, 400, kGreen},
        {"Rotation=270", kImagePNG, kImagePNG, 400, 300, 0, 300, 400, kGreen},
        {"Rotation=180", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kWhite},
        {"Rotation=450", kImagePNG, kImagePNG, 400, 300, 0, 300, 400, kBlue},
        {"Rotation=45", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"Mirror=1", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kGreen},
        {"Mirror=0", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        {"Flip=1", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kBlue},
        {"Flip=1&Mirror=1", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kWhite},
        {"Width=200&Rotation=90", kImagePNG, kImagePNG, 400, 300, 0, 150, 200, kBlue},
        // Cuts: right and bottom are exclusive; outside the picture is a failure.
        {"Clip=10_10_50_40", kImagePNG, kImagePNG, 400, 300, 0, 40, 30, kRed},
        {"Clip=200_150_400_300", kImagePNG, kImagePNG, 400, 300, 0, 200, 150, kWhite},
        {"Clip=0_0_5000_10", kImagePNG, kImagePNG, 400, 300, 4205, 0, 0, -1},
        {"Clip=-1_0_10_10", kImagePNG, kImagePNG, 400, 300, 4205, 0, 0, -1},
        {"Clip=10_10", kImagePNG, kImagePNG, 400, 300, 0, 400, 300, kRed},
        // A size that comes to nothing is no picture.
        {"Width=-5", kImagePNG, kImagePNG, 400, 300, 4205, 0, 0, -1},
        {"Height=1&Width=0", kImagePNG, kImagePNG, 1000, 10, 0, 100, 1, -1},
        {"Height=1", kImagePNG, kImagePNG, 10, 1000, 4205, 0, 0, -1},
        // Other kinds in and out.
        {"Width=100", kImageJPEG, kImagePNG, 400, 300, 0, 100, 75, kRed},
        {"Height=30", kImagePNG, kImageJPEG, 400, 300, 0, 40, 30, kRed},
        {"WidthAA=200", kImageJPEG, kImageJPEG, 2000, 2000, 0, 200, 200, kRed},
        {"Scale=50", kImageBMP, kImagePNG, 400, 300, 0, 200, 150, kRed},
        {"Rotation=90", kImagePNG, kImageBMP, 400, 300, 0, 300, 400, kBlue},
    };
    for (const ConvertRow& r : rows) {
        SCOPED_TRACE(RowText(r));
        ZPHandle source = MakeQuarters(r.width, r.height, r.sourceKind);
        ASSERT_NE(source, ZPHandle(0));
        CURLArgList args;
        args.Parse(r.query, 65001);
        ZPHandle out = 0;
        const int32_t rc = ConvertImageByArguments(source, r.sourceKind, r.destKind, &args, &out);
        if (r.status == -1) {
            EXPECT_NE(rc, 0);
        } else {
            EXPECT_EQ(rc, r.status);
        }
        if (rc) {
            EXPECT_EQ(out, ZPHandle(0));
        } else {
            ASSERT_NE(out, ZPHandle(0));
            Decoded d = Decode(out);
            EXPECT_EQ(d.kind, r.destKind);
            EXPECT_EQ(d.width, r.outWidth);
            EXPECT_EQ(d.height, r.outHeight);
            if (r.corner >= 0)
                EXPECT_EQ(d.corner, r.corner) << "top left is " << (d.corner >= 0 ? kQuarterName[d.corner] : "none");
            ZPDisposeHandle(out);
        }
        ZPDisposeHandle(source);
    }
}

// Damaged pictures fail without a handle; the session then sends the source as it came.
TEST(ImageConvertArguments, DamagedPicturesFail) {
    ZPHandle jpeg = MakeQuarters(400, 300, kImageJPEG);
    ASSERT_NE(jpeg, ZPHandle(0));
    const uint64_t n = ZPGetHandleSize64(jpeg);
    CURLArgList args;
    args.Parse("Width=100", 65001);
    // A JPEG cut in half, a JPEG of nothing but its first bytes, bytes of no picture.
    for (uint64_t keep : {n / 2, uint64_t(20)}) {
        ZPHandle cut = ZPNewHandle(uint32_t(keep));
        ASSERT_NE(cut, ZPHandle(0));
        memcpy(ZPLockHandle(cut), ZPLockHandle(jpeg), size_t(keep));
        ZPUnlockHandle(cut);
        ZPUnlockHandle(jpeg);
        ZPHandle out = 0;
        const int32_t rc = ConvertImageByArguments(cut, kImageJPEG, kImagePNG, &args, &out);
        if (rc == 0) {
            // A reader may make what it can of a cut picture: never more than was asked.
            Decoded d = Decode(out);
            EXPECT_EQ(d.width, 100) << keep;
            ZPDisposeHandle(out);
        } else {
            EXPECT_EQ(out, ZPHandle(0)) << keep;
        }
        ZPDisposeHandle(cut);
    }
    ZPDisposeHandle(jpeg);
    ZPHandle junk = ZPNewHandle(64);
    memset(ZPLockHandle(junk), 'x', 64);
    ZPUnlockHandle(junk);
    ZPHandle out = 0;
    EXPECT_NE(ConvertImageByArguments(junk, kImagePNG, kImagePNG, &args, &out), 0);
    EXPECT_EQ(out, ZPHandle(0));
    ZPDisposeHandle(junk);
}

TEST(ImageConvertService, SourceComesBackWhenNothingOrNothingPossible) {
    httptest::MemSession m;
    ZPHandle png = MakeQuarters(40, 30, kImagePNG);
    ASSERT_NE(png, ZPHandle(0));
    // No arguments and the same kind: the source itself, handed over.
    ZPHandle source = png;
    char type[129] = "unset";
    ZPHandle sent = m.s.DoImageConvert(kImagePNG, kImagePNG, source, type, sizeof type);
    EXPECT_EQ(sent, png);
    EXPECT_EQ(source, ZPHandle(0));
    EXPECT_STREQ(type, "unset");
    // A cut outside the picture: the source again, with the source kind's type.
    m.s.pURLArgs = std::make_unique<CURLArgList>();
    m.s.pURLArgs->Parse("Clip=0_0_5000_10", 65001);
    source = png;
    sent = m.s.DoImageConvert(kImagePNG, kImageJPEG, source, type, sizeof type);
    EXPECT_EQ(sent, png);
    EXPECT_EQ(source, ZPHandle(0));
    char expected[129] = {};
    ImageKindContentType(kImagePNG, expected, sizeof expected);
    EXPECT_STREQ(expected, "image/png");
    EXPECT_STREQ(type, expected);
    // A conversion: a new handle, the source stays the caller's.
    m.s.pURLArgs->Clear();
    m.s.pURLArgs->Parse("Width=20", 65001);
    source = png;
    sent = m.s.DoImageConvert(kImagePNG, kImageJPEG, source);
    ASSERT_NE(sent, ZPHandle(0));
    EXPECT_NE(sent, png);
    EXPECT_EQ(source, png);
    Decoded d = Decode(sent);
    EXPECT_EQ(d.kind, kImageJPEG);
    EXPECT_EQ(d.width, 20);
    EXPECT_EQ(d.height, 15);
    ZPDisposeHandle(sent);
    ZPDisposeHandle(png);
    ZPHandle none = 0;
    EXPECT_EQ(m.s.DoImageConvert(kImagePNG, kImagePNG, none), ZPHandle(0));
}

TEST(ImageConvertService, ArgumentsThatAskForAConversion) {
    struct {
        const char* query;
        bool asks;
    } rows[] = {{"", false},          {"Page=2", false},    {"SaveDest=x.png", false}, {"width=10", true},
                {"ROTATION", true},   {"MaxHeightAA=3", true}, {"Clip=1_1_2_2", true},  {"Widths=3", false},
                {"a=1&Flip=1", true}, {"Mirror=0", true}};
    for (const auto& r : rows) {
        CURLArgList args;
        args.Parse(r.query, 65001);
        EXPECT_EQ(HasImageConversionArgs(&args), r.asks) << r.query;
    }
    EXPECT_FALSE(HasImageConversionArgs(nullptr));
}

}  // namespace

namespace {

// A session whose open object's form holds the values a test gives it, answering into memory.
class PictureFormSession : public CICHTTP {
  public:
    PictureFormSession() {
        InitFieldList(&fields, 0);
        mem = new CHTTPMemStream("");
        stream.reset(mem);
        serverVersion = clientVersion = 257;
        curOp = opSendPicture;
        snprintf(methodName, sizeof methodName, "GET");
        reqHeaders.Set("host", "demo.example");
        reqHeaders.Set("accept", "image/png,*/*");
        pURLArgs = std::make_unique<CURLArgList>();
    }
    ~PictureFormSession() override {
        FreeFieldList(&fields);
        if (fork) ZPDisposeHandle(fork);
        if (docEdit) ZPDisposeHandle(docEdit);
    }
    FieldList* CoreFormFields() override { return &fields; }
    ZPErr CoreWaitForObject() override { return 0; }
    MLItem* CoreListItemAt(int32_t row) override {
        return row >= 0 && size_t(row) < listed.size() ? &listed[size_t(row)] : nullptr;
    }
    ZPHandle CoreDataFork() override { return fork; }
    ZPHandle CoreDocEditData() override { return docEdit; }
    MLItem* CoreObjectItem() override { return hasOwnItem ? &ownItem : nullptr; }
    std::vector<MLItem> listed;  // the open container's entries
    ZPHandle fork = 0;           // the open object's data fork
    ZPHandle docEdit = 0;        // the open object's stored styled text
    MLItem ownItem{};            // the open object's own entry (when hasOwnItem)
    bool hasOwnItem = false;
    void Field(int16_t id, int16_t type, const std::string& bytes, int32_t index = -1) {
        FieldValue v{};
        ASSERT_TRUE(SetFieldValueData(&v, bytes.data(), bytes.size(), type, id, index));
        AddFieldValue(&fields, &v);
        ClearFieldValue(&v);
    }
    std::string Body() const {
        const std::string& out = mem->Output();
        const size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? "" : out.substr(at + 4);
    }
    FieldList fields;
    CHTTPMemStream* mem;
};

ZPHandle CopyBytes(const std::string& bytes) {
    ZPHandle h = ZPNewHandle64(bytes.size());
    memcpy(ZPLockHandle(h), bytes.data(), bytes.size());
    ZPUnlockHandle(h);
    return h;
}

std::string HandleBytes(ZPHandle h) {
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    return bytes;
}

// A blob value: the header of headerLength bytes ("MGBlob Hdr", its length at 10, the file type at
// 16, the name at 26) and the file.
std::string Blob(const std::string& file, const char* type, const char* name, uint16_t headerLength = 74) {
    std::string b(headerLength, '\0');
    memcpy(b.data(), "MGBlob Hdr", 10);
    b[10] = char(headerLength >> 8);
    b[11] = char(headerLength & 0xFF);
    memcpy(b.data() + 16, type, 4);
    b[26] = char(strlen(name));
    memcpy(b.data() + 27, name, strlen(name));
    return b + file;
}

TEST(FieldPictures, BlobAndPictureFieldsAnswered) {
    ZPHandle png = MakeQuarters(40, 30, kImagePNG);
    ASSERT_NE(png, ZPHandle(0));
    const std::string file = HandleBytes(png);
    ZPDisposeHandle(png);
    struct Row {
        const char* action;  // null: none given
        const char* query;
        int32_t status;      // of the answer
        bool stored;         // the body is the file's own bytes
        int32_t width;       // else its width once decoded (0: not checked)
    } rows[] = {
        {nullptr, "", 200, true, 0},
        {"Picture", "", 200, true, 0},
        {"BlobFld1001", "", 200, true, 0},
        {"BlobFld_1001", "", 200, true, 0},
        {"BlobFld1001", "Width=20", 200, false, 20},
        {"BlobFld1001", "Rotation=90", 200, false, 30},
        // Bad arguments: the picture as it is.
        {"BlobFld1001", "Clip=0_0_5000_10", 200, true, 0},
        {"BlobFld1001", "Width=0", 200, false, 40},
        // Not a field's name: the first picture of the form.
        {"BlobFldx", "", 200, true, 0},
        // No such field or entry, a field that is no picture, forms not served here.
        {"BlobFld1002", "", 404, false, 0},
        {"BlobFld1001_3", "", 404, false, 0},
        {"BlobFld8121", "", 404, false, 0},
        {"LBlobFld1001_0", "", 404, false, 0},
        {"RezImg_PICT_128", "", 404, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action ? r.action : "(none)") + " " + r.query);
        PictureFormSession s;
        s.Field(8121, 0, std::string("\0\x69", 2));
        s.Field(1001, 122, Blob(file, "PNGf", "photo.png"));
        s.pURLArgs->Parse(r.query, 65001);
        if (r.action) s.pURLArgs->Add("Action", r.action);
        const ZPErr status = s.DoSendPicture(21, 0, nullptr);
        EXPECT_EQ(status == 0, r.status == 200) << status;
        EXPECT_EQ(s.mem->Output().compare(0, 12, "HTTP/1.1 " + std::to_string(r.status)), 0) << s.mem->Output().substr(0, 200);
        if (r.status != 200) continue;
        EXPECT_NE(s.mem->Output().find("Content-Type: image/png\r\n"), std::string::npos);
        const std::string body = s.Body();
        if (r.stored) {
            EXPECT_EQ(body, file);
        } else if (r.width) {
            ZPHandle h = ZPNewHandle(uint32_t(body.size()));
            memcpy(ZPLockHandle(h), body.data(), body.size());
            ZPUnlockHandle(h);
            EXPECT_EQ(Decode(h).width, r.width);
            ZPDisposeHandle(h);
        }
    }
}

// A resource file in a handle: a PNG as 'PNGf' 128 named "logo", a GIF as 'GIFf' 7.
ZPHandle PictureResources(const std::string& png, const std::string& gif) {
    CMemFile* file = new CMemFile;
    CRezFmt* rez = new CRezFmt;
    ZPHandle empty = ZPNewHandle(0), out = 0;
    if (file->AdoptHandle(&empty) == 0 && rez->CreateOn(file, 0, 0) == 0) {
        const unsigned char name[] = "\x04logo";
        rez->AddResource(CopyBytes(png), ZPMakeFourCC("PNGf"), 128, name);
        rez->AddResource(CopyBytes(gif), ZPMakeFourCC("GIFf"), 7, nullptr);
        rez->UpdateResFile();
        out = CopyBytes(HandleBytes(file->GetHandle()));
    }
    rez->Release();
    file->Release();
    return out;
}

// Pictures of a listed entry's field by its row ("LBlobFld"), and of the resource file an object's
// data fork holds by type and id or name ("RezImg"); what names nothing answers 404.
TEST(FieldPictures, ListedAndResourcePicturesAnswered) {
    ZPHandle png = MakeQuarters(40, 30, kImagePNG), gif = MakeQuarters(16, 8, kImageGIF);
    ASSERT_NE(png, ZPHandle(0));
    ASSERT_NE(gif, ZPHandle(0));
    const std::string pngBytes = HandleBytes(png), gifBytes = HandleBytes(gif);
    ZPDisposeHandle(png);
    ZPDisposeHandle(gif);
    struct Row {
        const char* action;
        int32_t status;
        const std::string* body;  // the picture sent, as it is stored
        const char* type;
    } rows[] = {
        {"LBlobFld1001_1", 200, &pngBytes, "image/png"},
        {"LBlobFld1001-1", 200, &pngBytes, "image/png"},
        {"LBlobFld1001_0", 404, nullptr, nullptr},   // that entry has no such field
        {"LBlobFld1001_7", 404, nullptr, nullptr},   // no such row
        {"LBlobFld1001", 404, nullptr, nullptr},
        {"LBlobFld8121_1", 404, nullptr, nullptr},   // a field that is no picture
        {"RezImg_PNGf_128", 200, &pngBytes, "image/png"},
        {"RezImgPNGf_logo.png", 200, &pngBytes, "image/png"},
        {"RezImg_GIFf_7", 200, &gifBytes, "image/gif"},  // no kind converts from GIF: as it is
        {"RezImg_PNGf_129", 404, nullptr, nullptr},
        {"RezImg_PNGf", 404, nullptr, nullptr},
        {"RezImg_PNGf_other", 404, nullptr, nullptr},
        {"IBPicture-1", 404, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.action);
        PictureFormSession s;
        s.listed.resize(2);
        MLItem::Clear(&s.listed[0]);
        MLItem::Clear(&s.listed[1]);
        const std::string blob = Blob(pngBytes, "PNGf", "photo.png");
        ASSERT_NE(MLItem::SetField(&s.listed[1], 1001, blob.data(), blob.size(), 122), 0);
        ASSERT_NE(MLItem::SetField(&s.listed[1], 8121, "\0\x69", 2, 7), 0);
        s.fork = PictureResources(pngBytes, gifBytes);
        ASSERT_NE(s.fork, ZPHandle(0));
        s.pURLArgs->Add("Action", r.action);
        const ZPErr status = s.DoSendPicture(21, 0, nullptr);
        EXPECT_EQ(status == 0, r.status == 200) << status;
        EXPECT_EQ(s.mem->Output().compare(0, 12, "HTTP/1.1 " + std::to_string(r.status)), 0) << s.mem->Output().substr(0, 200);
        if (r.status != 200) continue;
        EXPECT_NE(s.mem->Output().find(std::string("Content-Type: ") + r.type + "\r\n"), std::string::npos);
        EXPECT_TRUE(s.Body() == *r.body);
    }
}

// The bytes of a MakeQuarters picture; empty when none could be made.
std::string QuartersBytes(int32_t width, int32_t height, int32_t kind) {
    ZPHandle h = MakeQuarters(width, height, kind);
    if (!h) return "";
    std::string bytes = HandleBytes(h);
    ZPDisposeHandle(h);
    return bytes;
}

// Styled text in its stored form holding a picture and a link; *picture and *name get the
// numbers of the picture's data record and of its name record.
std::string StyledTextWithPicture(const std::string& image, int32_t* picture, int32_t* name) {
    tStyledDoc d;
    uint8_t pic[34], link[34], style[60], got[34];
    InitObjectRecord(pic);
    DocRecSet32(pic, 0, 49);
    InitObjectRecord(link);
    DocRecSet32(link, 0, 50);
    InitStyleRecord(style);
    DocRecSet32(style, 0, 209);
    const int32_t shown = d.AddObject(pic, nullptr, 0, "inline.png", nullptr, nullptr, nullptr, nullptr,
                                      image.data(), uint32_t(image.size()));
    const int32_t linked = d.AddObject(link, nullptr, 0, nullptr, nullptr, "http://a/", nullptr, "A", nullptr, 0);
    const int32_t s = d.AddStyle(style);
    d.AddRunRecord({1, s, shown});
    d.AddRunRecord({1, s, linked});
    d.AppendText("**", 2);
    std::vector<uint8_t> stored;
    if (!d.GetObject(shown, got) || !d.GetData(&stored, 13, 20000)) return "";
    *picture = DocRecGet32(got, 6);
    *name = DocRecGet32(got, 26);
    return std::string(stored.begin(), stored.end());
}

// Pictures embedded in the object's styled text, named by number ("IBPicture"): found, sent and
// converted as asked; a number no picture has, a malformed one, damaged or absent styled text
// answer 404.
TEST(FieldPictures, EmbeddedPicturesAnswered) {
    const std::string file = QuartersBytes(40, 30, kImagePNG);
    ASSERT_FALSE(file.empty());
    int32_t picture = -1, name = -1;
    const std::string stored = StyledTextWithPicture(file, &picture, &name);
    ASSERT_FALSE(stored.empty());
    ASSERT_GE(picture, 0);
    const std::string number = std::to_string(picture);
    struct Row {
        std::string action, query;
        std::string text;  // the stored styled text (empty: none)
        int32_t status;
        int32_t width;     // 0: the body is the picture as stored
    } rows[] = {
        {"IBPicture" + number, "", stored, 200, 0},
        {"ibpicture" + number, "", stored, 200, 0},
        {"IBPicture" + number, "Width=20", stored, 200, 20},
        {"IBPicture" + std::to_string(name), "", stored, 404, 0},       // a text record, no picture
        {"IBPicture" + std::to_string(picture + 1), "", stored, 404, 0},  // a text of the link
        {"IBPicture99999", "", stored, 404, 0},
        {"IBPicture-" + number, "", stored, 404, 0},
        {"IBPicture", "", stored, 404, 0},
        {"IBPicture" + number + "x", "", stored, 404, 0},
        {"IBPicture" + number, "", "", 404, 0},
        {"IBPicture" + number, "", stored.substr(0, 40), 404, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.action + " " + r.query + " text of " + std::to_string(r.text.size()));
        PictureFormSession s;
        if (!r.text.empty()) s.docEdit = CopyBytes(r.text);
        s.pURLArgs->Parse(r.query.c_str(), 65001);
        s.pURLArgs->Add("Action", r.action.c_str());
        const ZPErr status = s.DoSendPicture(21, 0, nullptr);
        EXPECT_EQ(status == 0, r.status == 200) << status;
        EXPECT_EQ(s.mem->Output().compare(0, 12, "HTTP/1.1 " + std::to_string(r.status)), 0) << s.mem->Output().substr(0, 200);
        if (r.status != 200) continue;
        EXPECT_NE(s.mem->Output().find("Content-Type: image/png\r\n"), std::string::npos);
        if (!r.width) {
            EXPECT_TRUE(s.Body() == file);
            continue;
        }
        ZPHandle h = CopyBytes(s.Body());
        EXPECT_EQ(Decode(h).width, r.width);
        ZPDisposeHandle(h);
    }
}

// A public request's picture is kept in the cache under the object's path and its name, and a
// later public request for it is answered from there before the object is opened; a user's
// request, a converted picture and an object without a unique id keep nothing, and a user's
// request is not answered with what public ones were sent.
TEST(FieldPictures, PublicPicturesSentAgainFromTheCache) {
    const std::string file = QuartersBytes(40, 30, kImagePNG);
    ASSERT_FALSE(file.empty());
    struct Row {
        const char* what;
        const char* query;   // of the first request
        bool userLogin;      // of the first request
        int32_t uid;         // of the object
        bool kept;
    } rows[] = {
        {"public", "", false, 0x1234, true},
        {"converted", "Width=20", false, 0x1234, false},
        {"a user's", "", true, 0x1234, false},
        {"no unique id", "", false, 0, false},
    };
    auto request = [](PictureFormSession& s, const char* query, bool userLogin) {
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Forms/Card");
        s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
        s.pURLArgs->Parse(query, 65001);
        s.pURLArgs->Add("Action", "BlobFld1001");
        s.isUserLogin = userLogin;
        s.curOp = opGet;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name;
        {
            PictureFormSession s;
            request(s, r.query, r.userLogin);
            s.Field(1001, 122, Blob(file, "PNGf", "photo.png"));
            s.hasOwnItem = true;
            MLItem::Clear(&s.ownItem);
            if (r.uid) ASSERT_NE(MLItem::SetFieldLong(&s.ownItem, 49, r.uid), 0);
            // Nothing kept yet: the request goes on to the object.
            EXPECT_FALSE(HTTPStartGetPath(s).answered);
            EXPECT_EQ(s.curOp, opSendPicture);
            name = s.InBandImageCacheName("BlobFld1001");
            ASSERT_FALSE(name.empty());
            EXPECT_EQ(s.DoSendPicture(21, 0, nullptr), 0);
            EXPECT_EQ(s.mem->Output().compare(0, 12, "HTTP/1.1 200"), 0);
        }
        HTTPObjCacheItem* item = HTTPObjectCache::Find(name.c_str(), nullptr, nullptr, 0);
        EXPECT_EQ(item != nullptr, r.kept);
        if (item) {
            EXPECT_TRUE(item->data == file);
            EXPECT_EQ(item->type, "image/png");
            EXPECT_EQ(item->uid, uint32_t(r.uid));
        }
        for (const bool userLogin : {false, true}) {
            // The object of the later request holds no picture: only the cache can answer it.
            PictureFormSession t;
            request(t, "", userLogin);
            const bool cached = r.kept && !userLogin;
            EXPECT_EQ(HTTPStartGetPath(t).answered, cached) << "user " << userLogin;
            if (!cached) continue;
            EXPECT_EQ(t.curOp, opDone);
            EXPECT_EQ(t.mem->Output().compare(0, 12, "HTTP/1.1 200"), 0) << t.mem->Output().substr(0, 200);
            EXPECT_NE(t.mem->Output().find("Content-Type: image/png\r\n"), std::string::npos);
            EXPECT_TRUE(t.Body() == file);
        }
        if (item) HTTPObjectCache::FlushItem(item);
    }
}

TEST(FieldPictures, DamagedBlobsAnswered404) {
    ZPHandle png = MakeQuarters(40, 30, kImagePNG);
    const std::string file = HandleBytes(png);
    ZPDisposeHandle(png);
    const std::string blob = Blob(file, "PNGf", "photo.png");
    struct Row {
        const char* what;
        std::string value;
        ZPErr code;
    } rows[] = {
        // A header that claims more than the value holds, a value shorter than any header.
        {"header past the end", Blob("", "PNGf", "photo.png", 4000).substr(0, 200), 1007},
        {"short value", blob.substr(0, 40), 1007},
        // A PICT blob shorter than its file header.
        {"short PICT", Blob(std::string(100, 'x'), "PICT", "p.pict"), 1007},
        // A PNG cut in half: no picture can be made of it, the bytes go as they are.
        {"cut PNG", Blob(file.substr(0, file.size() / 2), "PNGf", "photo.png"), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PictureFormSession s;
        s.Field(1001, 122, r.value);
        s.pURLArgs->Add("Action", "BlobFld1001");
        const ZPErr status = s.DoSendPicture(21, 0, nullptr);
        EXPECT_EQ(status, r.code);
        if (r.code) {
            EXPECT_EQ(s.mem->Output().compare(0, 12, "HTTP/1.1 404"), 0) << s.mem->Output().substr(0, 200);
        } else {
            EXPECT_EQ(s.Body(), file.substr(0, file.size() / 2));
        }
    }
}

}  // namespace
