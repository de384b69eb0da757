// Generated images and resource answers: swatches, gradients and spacers decoded back from the
// bytes made, and /Icons, the cached-file sender and the login challenge answered into memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "http/auth/web_sessions.h"
#include "http/get_request.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/pages/resource_pages.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "session_fixture.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"

namespace {

struct ResPixel {
    int r, g, b, a;
    bool operator==(const ResPixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::string ResText(const ResPixel& p) {
    char t[48];
    snprintf(t, sizeof t, "(%d,%d,%d,%d)", p.r, p.g, p.b, p.a);
    return t;
}

// An image made here, decoded: its format, size, whether it is a palette image, and its pixels.
struct ResImage {
    int32_t format = 0;
    CDIBitmap bitmap;
    bool Load(const void* data, uint64_t size) {
        ImageInfo info{};
        format = IdentifyImage(data, size, &info, 0, 0);
        return format > 0 && LoadImageData(data, size, format, 0, &bitmap, 1) == 0;
    }
    bool Load(ZPHandle h) {
        bool ok = Load(ZPLockHandle(h), ZPGetHandleSize64(h));
        ZPUnlockHandle(h);
        return ok;
    }
    ResPixel At(int32_t x, int32_t y) const {
        if (bitmap.iType == kDIBDirect) {
            const uint8_t* p = bitmap.GetRow(y) + 4 * x;
            return {p[2], p[1], p[0], bitmap.iAlphaBits == 8 ? p[3] : 255};
        }
        uint8_t i = 0;
        bitmap.GetIndex(x, y, &i);
        return {bitmap.aPalette[i][0], bitmap.aPalette[i][1], bitmap.aPalette[i][2], i == bitmap.iTransparent ? 0 : 255};
    }
};

TEST(ColourSwatch, SizesAndColours) {
    struct Row {
        const char* segment;
        int32_t width, height;    // asked for
        bool readable;
        int32_t outWidth, outHeight;
        ResPixel colour;
        bool palette;             // an opaque colour is a palette image
    } rows[] = {
        {"FF0000", 1, 1, true, 1, 1, {255, 0, 0, 255}, true},
        {"FF0000", 10, 5, true, 10, 5, {255, 0, 0, 255}, true},
        {"336699", 1000, 0, true, 256, 1, {0x33, 0x66, 0x99, 255}, true},
        {"80FF0000", 3, 3, true, 3, 3, {255, 0, 0, 0x80}, false},
        // Seven characters or more: the top byte is the alpha, here 0.
        {"FF0000.png", 2, 2, true, 2, 2, {255, 0, 0, 0}, false},
        {"0x00ff00", -4, 2, true, 1, 2, {0, 255, 0, 0}, false},
        {"red", 1, 1, false, 0, 0, {}, false},
        {"zz", 1, 1, false, 0, 0, {}, false},
        {"123456789", 1, 1, false, 0, 0, {}, false},
        {"", 1, 1, false, 0, 0, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.segment) + " " + std::to_string(r.width) + "x" + std::to_string(r.height));
        uint32_t colour = 0;
        ASSERT_EQ(ParseSwatchColour(r.segment, &colour), r.readable);
        if (!r.readable) continue;
        ZPHandle png = 0;
        ASSERT_EQ(MakeColourSwatch(colour, r.width, r.height, &png), 0);
        ResImage image;
        ASSERT_TRUE(image.Load(png));
        ZPDisposeHandle(png);
        EXPECT_EQ(image.format, kFormatPNG);
        EXPECT_EQ(image.bitmap.iWidth, r.outWidth);
        EXPECT_EQ(image.bitmap.iHeight, r.outHeight);
        EXPECT_EQ(image.bitmap.iType != kDIBDirect, r.palette);
        ResPixel p = image.At(r.outWidth - 1, r.outHeight - 1);
        if (r.colour.a == 0) EXPECT_EQ(p.a, 0) << ResText(p);
        else EXPECT_EQ(p, r.colour) << ResText(p);
    }
}

TEST(ColourGradient, SizesAndCorners) {
    struct Row {
        const char* what;
        uint32_t tl, bl, br, tr;
        int32_t width, height;
        int32_t outWidth, outHeight;
        ResPixel topLeft, bottomLeft, topRight;  // (bottom left within 1 of the corner's colour)
    } rows[] = {
        {"white to black", 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFFFFFFFF, 100, 75, 100, 75,
         {255, 255, 255, 255}, {3, 3, 3, 255}, {255, 255, 255, 255}},
        {"left to right", 0xFFFF0000, 0xFFFF0000, 0xFF0000FF, 0xFF0000FF, 50, 2, 50, 2,
         {255, 0, 0, 255}, {255, 0, 0, 255}, {5, 0, 250, 255}},
        // A row runs from its left colour to within one step of its right one.
        {"translucent corner", 0x00FF0000, 0x80FF0000, 0xFF00FF00, 0xFF00FF00, 4, 4, 4, 4,
         {255, 0, 0, 0}, {255, 0, 0, 0x60}, {63, 191, 0, 191}},
        {"nothing asked", 0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030, 0, -3, 1, 1,
         {0x10, 0x20, 0x30, 255}, {0x10, 0x20, 0x30, 255}, {0x10, 0x20, 0x30, 255}},
        {"past the limits", 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 3201, 2401, 3200, 2400,
         {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ZPHandle png = 0;
        ASSERT_EQ(MakeColourGradient(r.tl, r.bl, r.br, r.tr, r.width, r.height, &png), 0);
        ResImage image;
        ASSERT_TRUE(image.Load(png));
        ZPDisposeHandle(png);
        ASSERT_EQ(image.format, kFormatPNG);
        ASSERT_EQ(image.bitmap.iWidth, r.outWidth);
        ASSERT_EQ(image.bitmap.iHeight, r.outHeight);
        EXPECT_EQ(image.At(0, 0), r.topLeft) << ResText(image.At(0, 0));
        ResPixel bl = image.At(0, r.outHeight - 1);
        EXPECT_LE(std::abs(bl.r - r.bottomLeft.r) + std::abs(bl.g - r.bottomLeft.g) + std::abs(bl.b - r.bottomLeft.b) +
                      std::abs(bl.a - r.bottomLeft.a),
                  4)
            << ResText(bl);
        ResPixel tr = image.At(r.outWidth - 1, 0);
        EXPECT_LE(std::abs(tr.r - r.topRight.r) + std::abs(tr.g - r.topRight.g) + std::abs(tr.b - r.topRight.b) +
                      std::abs(tr.a - r.topRight.a),
                  4)
            << ResText(tr);
    }
}

TEST(ColourGradient, ShadedBars) {
    struct Row {
        const char* segment;
        bool ok;
        uint32_t dark, light;
        int32_t width, height;
    } rows[] = {
        // Each byte, alpha included, times 80 / 100 and 120 / 100 (at most 255).
        {"VG_336699_20_50", true, 0x0028517A, 0x003D7AB7, 1, 50},
        {"hg_336699_20_50", true, 0x0028517A, 0x003D7AB7, 50, 1},
        {"VG_FFFFFFFF_10_3", true, 0xE5E5E5E5, 0xFFFFFFFF, 1, 3},
        {"VG_336699_20", false, 0, 0, 0, 0},
        {"XG_336699_20_50", false, 0, 0, 0, 0},
        {"VG_zz_20_50", false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.segment);
        uint32_t c[4] = {};
        int32_t w = 0, h = 0;
        ASSERT_EQ(ParseShadedBar(r.segment, c, &w, &h), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(c[0], r.dark);
        EXPECT_EQ(w, r.width);
        EXPECT_EQ(h, r.height);
        if (r.width == 1) {  // vertical: top corners dark, bottom light
            EXPECT_EQ(c[3], r.dark);
            EXPECT_EQ(c[1], r.light);
            EXPECT_EQ(c[2], r.light);
        } else {  // horizontal: left corners dark, right light
            EXPECT_EQ(c[1], r.dark);
            EXPECT_EQ(c[2], r.light);
            EXPECT_EQ(c[3], r.light);
        }
    }
}

TEST(TransparentSpacer, SizesAndTransparency) {
    struct Row {
        const char* text;
        int32_t width, height;
    } rows[] = {{"", 1, 1}, {"10", 10, 10}, {"10x0", 10, 10}, {"x5", 1, 5}, {"999X3", 256, 3}, {"7x999", 7, 256},
                {"99999999999999x2", 256, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        int32_t w = 0, h = 0;
        ParseSpacerSize(r.text, &w, &h);
        EXPECT_EQ(w, r.width);
        EXPECT_EQ(h, r.height);
        ZPHandle gif = 0;
        int32_t ow = 0, oh = 0, colours = 0;
        ASSERT_EQ(MakeTransparentSpacer(w, h, &gif, &ow, &oh, &colours), 0);
        ResImage image;
        ASSERT_TRUE(image.Load(gif));
        ZPDisposeHandle(gif);
        EXPECT_EQ(image.format, kFormatGIF);
        EXPECT_EQ(image.bitmap.iWidth, r.width);
        EXPECT_EQ(image.bitmap.iHeight, r.height);
        EXPECT_EQ(ow, r.width);
        EXPECT_EQ(oh, r.height);
        EXPECT_EQ(image.At(r.width - 1, r.height - 1).a, 0);
    }
}

// ---- answers into memory ----

std::string ResHead(const std::string& out) { return out.substr(0, out.find("\r\n\r\n") + 2); }
std::string ResBody(const std::string& out) {
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : out.substr(end + 4);
}
std::string ResHeader(const std::string& out, const char* name) {
    std::smatch m;
    std::string head = ResHead(out);
    if (!std::regex_search(head, m, std::regex(std::string("\r\n") + name + ": ([^\r]*)", std::regex::icase)))
        return "";
    return m[1];
}
int ResStatus(const std::string& out) { return out.size() > 12 ? atoi(out.c_str() + 9) : 0; }

// A session with the room's answers and an empty object cache; the cache is emptied again after.
class ResourceAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPInstallResourcePages();
        HTTPObjectCache::FlushAll();
    }
    void TearDown() override {
        HTTPSetResourceAnswers(HTTPResourceAnswers{});
        HTTPObjectCache::FlushAll();
    }
    // A new request of the path (with a header), answered as the URL-space phase answers it.
    std::string Get(const char* path, const char* header = nullptr, const char* value = nullptr, bool head = false) {
        session = std::make_unique<httptest::MemSession>();
        std::string target = path;
        size_t query = target.find('?');
        session->Path(target.substr(0, query).c_str());
        if (query != std::string::npos) {
            session->s.pURLArgs = std::make_unique<CURLArgList>();
            session->s.pURLArgs->Parse(target.c_str() + query + 1, 20000);
        }
        if (head) session->s.isHeadRequest = 1;
        if (header) session->s.reqHeaders.Set(header, value);
        session->s.ParseRangeHeader();
        EXPECT_TRUE(HTTPGetResourceAnswers().beforeLogin(session->s, true)) << path;
        EXPECT_EQ(session->s.curOp, opDone) << path;
        return session->Out();
    }
    std::unique_ptr<httptest::MemSession> session;
};

TEST_F(ResourceAnswers, ClearPixelRangesAndSpacer) {
    const std::string pixel(reinterpret_cast<const char*>(kHTTPTouchImage), sizeof kHTTPTouchImage);
    std::string out = Get("/Icons/0");
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(ResHeader(out, "Content-Type"), "image/gif");
    EXPECT_EQ(ResBody(out), pixel);
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);  // never cached
    out = Get("/Icons/0", "range", "bytes=-10");
    EXPECT_EQ(ResStatus(out), 206);
    EXPECT_EQ(ResHeader(out, "Content-Range"), "bytes 39-48/49");
    EXPECT_EQ(ResBody(out), pixel.substr(39));
    out = Get("/Icons/0", "range", "bytes=-500");
    EXPECT_EQ(ResBody(out), pixel);
    out = Get("/Icons/0", "range", "bytes=49-");
    EXPECT_EQ(ResStatus(out), 416);

    out = Get("/ICONS/Spacer10x5");
    ASSERT_EQ(ResStatus(out), 200);
    ResImage image;
    std::string body = ResBody(out);
    ASSERT_TRUE(image.Load(body.data(), body.size()));
    EXPECT_EQ(image.bitmap.iWidth, 10);
    EXPECT_EQ(image.bitmap.iHeight, 5);
    EXPECT_EQ(image.At(3, 3).a, 0);
    EXPECT_EQ(ResHeader(out, "Last-Modified"), "Sun, 01 Jan 1995 00:00:00 GMT");
    // Kept under its lower-cased key, which the other spelling finds.
    ZPErr err = 0;
    EXPECT_NE(HTTPObjectCache::Find("/icons/spacer10x5", &err, nullptr, 0), nullptr);
    out = Get("/icons/spacer10x5", "if-modified-since", "Sun, 01 Jan 1995 00:00:00 GMT");
    EXPECT_EQ(ResStatus(out), 304);
    EXPECT_EQ(ResBody(out), "");
    out = Get("/icons/spacer10x5", nullptr, nullptr, true);
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(ResHeader(out, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(ResBody(out), "");
    // A cached item the answer failed on (a range past its end) leaves the cache, unlocked.
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
    EXPECT_EQ(ResStatus(Get("/icons/spacer10x5", "range", "bytes=5000-")), 416);
    EXPECT_EQ(HTTPObjectCache::Count(), 0u);
}

TEST_F(ResourceAnswers, BadReferencesAndMissingIcons) {
    std::string out = Get(("/Icons/" + std::string(1024, '1')).c_str());
    EXPECT_EQ(ResStatus(out), 400);
    std::string composite = "/Icons/1";
    for (int i = 2; i <= 100; i++) composite += "," + std::to_string(i);
    EXPECT_EQ(ResStatus(Get(composite.c_str())), 400);
    // No resource files: nothing has the icon.
    EXPECT_EQ(ResStatus(Get("/Icons/12")), 404);
    EXPECT_EQ(ResStatus(Get("/Sounds/3")), 404);
    EXPECT_EQ(ResStatus(Get("/Pictures/logo.png")), 404);
}

// A resource file in memory holding PNG icons (id, colour), each a 16 x 16 swatch.
class ResIconFile {
  public:
    explicit ResIconFile(std::initializer_list<std::pair<int16_t, uint32_t>> icons) {
        ZPHandle image = ZPNewHandle(0);
        memory = new CMemFile;
        EXPECT_EQ(memory->AdoptHandle(&image), 0);
        rez = new CRezFmt;
        EXPECT_EQ(rez->CreateOn(memory, 0, 0), 0);
        for (const auto& [id, colour] : icons) {
            ZPHandle png = 0;
            EXPECT_EQ(MakeColourSwatch(colour, 16, 16, &png), 0);
            EXPECT_EQ(rez->AddResource(png, ZPMakeFourCC("PNGi"), id, nullptr), 0);
        }
        EXPECT_EQ(rez->UpdateResFile(), 0);
    }
    ~ResIconFile() {
        rez->Release();
        memory->Release();
    }
    CRezFmt* rez;
    CMemFile* memory;
};

// The language scopes offer one file ("en"), the icon set another.
struct ResScopes {
    static inline CResFile* language = nullptr;
    static inline CResFile* icons = nullptr;
    static int32_t Walk(const HTTPResourceSet&, int32_t selector, HTTPScopeProc proc, void* context) {
        if ((selector == kSelectLanguages || selector == kSelectAll) && language && proc(language, context, kScopeDisk, "en"))
            return kScopeDisk;
        if ((selector == kSelectIcons || selector == kSelectAll) && icons && proc(icons, context, kScopeDisk, "icons"))
            return kScopeDisk;
        return 0;
    }
    static constexpr HTTPResourceFiles kFiles{Walk, nullptr, nullptr};
};

TEST_F(ResourceAnswers, KeysOfTheLanguageThatHoldsAnIcon) {
    ResIconFile language({{12, 0xFFFF0000}}), icons({{12, 0xFF0000FF}, {13, 0xFF00FF00}});
    ResScopes::language = language.rez;
    ResScopes::icons = icons.rez;
    const HTTPResourceFiles* saved = HTTPGetResourceFiles();
    HTTPSetResourceFiles(&ResScopes::kFiles);
    auto get = [&](const char* path, const char* accept) {
        session = std::make_unique<httptest::MemSession>();
        session->Path(path);
        session->s.resources.SetSiteLanguages(nullptr, nullptr, accept);
        EXPECT_TRUE(HTTPGetResourceAnswers().beforeLogin(session->s, true));
        return session->Out();
    };
    auto colour = [](const std::string& out) {
        ResImage image;
        std::string body = ResBody(out);
        EXPECT_TRUE(image.Load(body.data(), body.size()));
        return image.bitmap.pPixels ? image.At(8, 8) : ResPixel{-1, -1, -1, -1};
    };
    ZPErr err = 0;
    auto at = [&](const char* key) { return HTTPObjectCache::Find(key, &err, nullptr, 0); };
    // Held by the language "en": the first key records that it is not there, the languages before
    // "en" too, and the item lies under en's key.
    std::string out = get("/Icons/12", "fr");
    ASSERT_EQ(ResStatus(out), 200);
    EXPECT_EQ(colour(out), (ResPixel{255, 0, 0, 255}));
    ASSERT_NE(at("/icons/12"), nullptr);
    EXPECT_TRUE(at("/icons/12")->IsStub());
    ASSERT_NE(at("/icons/fr/12"), nullptr);
    EXPECT_TRUE(at("/icons/fr/12")->IsStub());
    ASSERT_NE(at("/icons/EN/12"), nullptr);
    EXPECT_FALSE(at("/icons/EN/12")->IsStub());
    // The next request follows the stubs to it, without the resource files.
    ResScopes::language = ResScopes::icons = nullptr;
    out = get("/Icons/12", "fr");
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(colour(out), (ResPixel{255, 0, 0, 255}));
    // Of the icon set: kept under the first key.
    ResScopes::language = language.rez;
    ResScopes::icons = icons.rez;
    out = get("/Icons/13", "fr");
    EXPECT_EQ(colour(out), (ResPixel{0, 255, 0, 255}));
    ASSERT_NE(at("/icons/13"), nullptr);
    EXPECT_FALSE(at("/icons/13")->IsStub());
    ResScopes::icons = nullptr;
    EXPECT_EQ(colour(get("/Icons/13", "de")), (ResPixel{0, 255, 0, 255}));
    EXPECT_EQ(ResStatus(get("/Icons/14", "fr")), 404);
    HTTPSetResourceFiles(saved);
    ResScopes::language = ResScopes::icons = nullptr;
}

TEST_F(ResourceAnswers, GeneratedImages) {
    std::string out = Get("/__Color/80FF0000", nullptr, nullptr);
    ASSERT_EQ(ResStatus(out), 200);
    ResImage image;
    std::string body = ResBody(out);
    ASSERT_TRUE(image.Load(body.data(), body.size()));
    EXPECT_EQ(image.At(0, 0), (ResPixel{255, 0, 0, 0x80}));
    EXPECT_EQ(ResStatus(Get("/__Color/zz")), 404);

    out = Get("/__Gradient/VG_336699_20_50");
    ASSERT_EQ(ResStatus(out), 200);
    body = ResBody(out);
    ASSERT_TRUE(image.Load(body.data(), body.size()));
    EXPECT_EQ(image.bitmap.iWidth, 1);
    EXPECT_EQ(image.bitmap.iHeight, 50);
    EXPECT_EQ(ResHeader(out, "Last-Modified"), "Sun, 01 Jan 1995 00:00:00 GMT");
    // The second request is the cache's, with the same bytes; a current copy is not sent again.
    EXPECT_EQ(ResBody(Get("/__Gradient/VG_336699_20_50")), body);
    EXPECT_EQ(ResStatus(Get("/__Gradient/VG_336699_20_50", "if-modified-since", "Sun, 01 Jan 1995 00:00:00 GMT")), 304);
    // Corners from the arguments; sizes past the limits are cut to them.
    out = Get("/__Gradient/x?TL=FF0000&TR=0xFF0000&BL=00FF00&BR=00FF00&Width=3201&Height=2401");
    ASSERT_EQ(ResStatus(out), 200);
    body = ResBody(out);
    ASSERT_TRUE(image.Load(body.data(), body.size()));
    EXPECT_EQ(image.bitmap.iWidth, 3200);
    EXPECT_EQ(image.bitmap.iHeight, 2400);
    EXPECT_EQ(image.At(3199, 0), (ResPixel{255, 0, 0, 255}));
    out = Get("/__Color/00FF00?Width=7&Height=300");
    ASSERT_TRUE(image.Load(ResBody(out).data(), ResBody(out).size()));
    EXPECT_EQ(image.bitmap.iWidth, 7);
    EXPECT_EQ(image.bitmap.iHeight, 256);
    EXPECT_EQ(ResStatus(Get("/__Gradient/x")), 404);          // no corners named
    EXPECT_EQ(ResStatus(Get("/__Gradient/x?Top=FFFFFF")), 404);
    EXPECT_EQ(ResStatus(Get("/__Gradient/VG_336699_20")), 404);
}

TEST_F(ResourceAnswers, LoginChallenge) {
    std::string out = Get("/__GetChallenge");
    ASSERT_EQ(ResStatus(out), 200);
    std::string key = ResBody(out);
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(\[[0-9a-f]{8}-[0-9a-f]{8}\])"))) << key;
    EXPECT_EQ(ResHeader(out, "Set-Cookie"), "mgchallenge=" + key + "; path=/");
    EXPECT_TRUE(HTTPLoggingIn().Check(key.c_str()));

    out = Get("/__Challenge");
    ASSERT_EQ(ResStatus(out), 302);
    std::smatch m;
    std::string location = ResHeader(out, "Location");
    ASSERT_TRUE(std::regex_search(location, m, std::regex(R"(/__Challenge/%5B([0-9a-f]{8})-([0-9a-f]{8})%5D$)")))
        << location;
    std::string second = "[" + m[1].str() + "-" + m[2].str() + "]";
    EXPECT_EQ(ResHeader(out, "Set-Cookie"), "mgchallenge=" + second + "; path=/");
    out = Get(("/__Challenge/" + second).c_str());
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(ResBody(out), std::string(reinterpret_cast<const char*>(kHTTPTouchImage), sizeof kHTTPTouchImage));
    HTTPLoggingIn().Remove(second.c_str());
    HTTPLoggingIn().Remove(key.c_str());
    // A key no longer held starts again.
    EXPECT_EQ(ResStatus(Get(("/__Challenge/" + second).c_str())), 302);
}

// ---- the cached-file sender ----

class CachedFile : public ::testing::Test {
  protected:
    void SetUp() override { HTTPObjectCache::FlushAll(); }
    void TearDown() override { HTTPObjectCache::FlushAll(); }
    HTTPObjCacheItem* Item(const char* name, const std::string& data, const char* type = "text/plain") {
        HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(name, type, 1);
        EXPECT_NE(item, nullptr);
        EXPECT_TRUE(HTTPObjectCache::AddData(item, data.data(), data.size(), 1));
        item->modDate = kGeneratedImageDate;
        return item;
    }
    std::string Send(HTTPObjCacheItem* item, const char* path, const char* since = nullptr) {
        session = std::make_unique<httptest::MemSession>();
        session->Path(path);
        if (since) session->s.reqHeaders.Set("if-modified-since", since);
        HTTPObjCacheItem* held = item;
        session->s.SendCacheFile(path, held, true);
        EXPECT_EQ(held, nullptr);
        return session->Out();
    }
    std::unique_ptr<httptest::MemSession> session;
};

TEST_F(CachedFile, EmptyFileIsAnsweredWithAnEmptyBody) {
    std::string out = Send(Item("/site|empty.txt", ""), "/empty.txt");
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(ResHeader(out, "Content-Length"), "0");
    EXPECT_EQ(ResBody(out), "");
}

TEST_F(CachedFile, LifetimesDatesAndRedirects) {
    const char* since = "Sun, 01 Jan 1995 00:00:00 GMT";
    HTTPObjCacheItem* plain = Item("/site|a.txt", "hello");
    EXPECT_EQ(ResStatus(Send(plain, "/a.txt", since)), 304);
    std::string out = Send(plain, "/a.txt");
    EXPECT_EQ(ResBody(out), "hello");
    EXPECT_NE(ResHeader(out, "Expires"), "");  // a day for an anonymous request
    // A page parsed on every request has no date: never "not modified", never kept.
    HTTPObjCacheItem* parsed = Item("/site|p.html", "<p>", "text/html");
    parsed->ssiMode = 1;
    out = Send(parsed, "/p.html", since);
    EXPECT_EQ(ResStatus(out), 200);
    EXPECT_EQ(ResHeader(out, "Last-Modified"), "");
    // A folder's home page without its "/" is sent to the URL with it.
    HTTPObjCacheItem* home = Item("/site|docs", "<html>", "text/html");
    home->homePage = true;
    out = Send(home, "/docs");
    EXPECT_EQ(ResStatus(out), 301);
    EXPECT_NE(ResHeader(out, "Location").find("/docs/"), std::string::npos) << ResHeader(out, "Location");
    // An item without a type: by its name's extension, or a page without one.
    HTTPObjCacheItem* untyped = Item("/site|folder", "x", "");
    EXPECT_EQ(ResHeader(Send(untyped, "/folder/"), "Content-Type").substr(0, 9), "text/html");
}

TEST_F(CachedFile, ChunkedBodyInPieces) {
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    session = std::make_unique<httptest::MemSession>();
    session->Path("/big.bin");
    CICHTTP& s = session->s;
    ASSERT_EQ(s.HTTPSendHeaders(HTTPHead(200).Type("application/octet-stream").Streamed()), 0);
    ASSERT_TRUE(s.isChunked);
    ASSERT_EQ(s.SendBodyInPieces(data.data(), int64_t(data.size())), 0);
    ASSERT_EQ(s.SndData(nullptr, -1, 1), 0);
    // The chunks put together are the body.
    std::string body = ResBody(session->Out()), joined;
    size_t at = 0;
    for (;;) {
        size_t eol = body.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
        if (n == 0) break;
        ASSERT_LE(n, CICHTTP::kSendBufSize);
        joined += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
    EXPECT_EQ(joined, data);
}

}  // namespace
