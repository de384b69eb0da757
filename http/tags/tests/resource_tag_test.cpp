// RESOURCE over a resource set of fake scopes holding real resource files: the session's own file,
// a language site, and the icon, picture and sound sets. Single resources by each keyword and by a
// quoted code, with every attribute; lists by family, with the icon and form filters, counted and
// taken by index; the syntax errors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "tag_items.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_propstream.h"
#include "zp/zp_rez.h"

namespace {

struct Res {
    const char* type;
    int16_t id;
    std::string data;
    const char* name = nullptr;
};

std::string CountedText(const std::string& t) { return std::string(1, char(t.size())) + t; }

// The bytes of a resource file holding the resources.
std::string ForkBytes(const std::vector<Res>& resources) {
    ZPHandle image = ZPNewHandle(0);
    CMemFile memory;
    EXPECT_EQ(memory.AdoptHandle(&image), 0);
    std::string bytes;
    CRezFmt rez;
    EXPECT_EQ(rez.CreateOn(&memory, 0, 0), 0);
    for (const Res& r : resources) {
        ZPHandle h = ZPNewHandle(uint32_t(r.data.size()));
        if (!r.data.empty()) memcpy(ZPLockHandle(h), r.data.data(), r.data.size());
        ZPUnlockHandle(h);
        const std::string counted = r.name ? CountedText(r.name) : std::string();
        EXPECT_EQ(rez.AddResource(h, ZPMakeFourCC(r.type[0], r.type[1], r.type[2], r.type[3]), r.id,
                                  r.name ? reinterpret_cast<const unsigned char*>(counted.data()) : nullptr),
                  0);
    }
    EXPECT_EQ(rez.UpdateResFile(), 0);
    ZPHandle h = memory.GetHandle();
    bytes.assign(static_cast<const char*>(ZPLockHandle(h)), size_t(memory.GetSize()));
    ZPUnlockHandle(h);
    return bytes;
}

std::string PNG(uint32_t w, uint32_t h) {
    std::string p("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; i--) p += char((v >> (8 * i)) & 0xFF);
    return p + std::string(5, '\0');
}
std::string GIF(uint16_t w, uint16_t h) {
    return std::string("GIF89a") + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) + std::string(4, '\0');
}
std::string StrList(const std::vector<std::string>& items) {
    std::string d;
    d += char(items.size() >> 8);
    d += char(items.size() & 0xFF);
    for (const auto& i : items) d += CountedText(i);
    return d;
}

// One place a walk offers: a file, the scope it answers for, its package name and the walks it is
// offered to (kSelectLanguages, kSelectIcons, kSelectPictures, kSelectSounds).
struct Place {
    std::string bytes;
    std::unique_ptr<CRezFmt> file;
    int32_t scope;
    const char* package;
    int32_t selector;
};
std::vector<std::unique_ptr<Place>>* gPlaces = nullptr;

int32_t FakeWalk(const HTTPResourceSet& set, int32_t selector, HTTPScopeProc proc, void* context) {
    if (set.SessionFile() && proc(set.SessionFile(), context, kScopeOverride, nullptr)) return kScopeOverride;
    for (const auto& p : *gPlaces)
        if ((selector == kSelectAll || selector == p->selector) && proc(p->file.get(), context, p->scope, p->package))
            return p->scope;
    return kScopeNone;
}
int32_t FakePackageWalk(const HTTPResourceSet&, const char*, HTTPScopeProc, void*) { return kScopeNone; }
int32_t NoMerge(HTTPResourceSet&, const char*, const uint8_t*, uint64_t, HTTPMergeYield, void*) { return 1; }
const HTTPResourceFiles kFakeFiles{FakeWalk, FakePackageWalk, NoMerge};

class Resource : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        fSaved = HTTPGetResourceFiles();
        HTTPSetResourceFiles(&kFakeFiles);
        gPlaces = &fPlaces;
        s.resources.SetSiteLanguages("site", "fr", "fr");
        Place(kScopeLanguageSite, "fr", kSelectLanguages,
              {{"STR#", 1000, StrList({"a", "b", "c"})},
               {"STR ", 500, CountedText("hello")},
               {"TEXT", 128, "text"},
               {"PNGi", 7000, PNG(32, 16)}});
        Place(kScopeDisk, "icons", kSelectIcons,
              {{"PNGi", 29001, PNG(48, 48)}, {"cicn", 29001, "c"}, {"cicn", 8, "c"}, {"PNGi", 300, PNG(1, 2)},
               {"cicn", 1054, "c"}});
        Place(kScopeDisk, "pictures", kSelectPictures, {{"GIFf", 128, GIF(20, 10), "Banner"}});
        Place(kScopeDisk, "sounds", kSelectSounds, {{"snd ", 5, "s"}});
        // The session's own file: the merged packages of its login.
        fSessionBytes = ForkBytes({{"PNGi", 123, PNG(16, 16)},
                                   {"PNGi", 124, PNG(24, 24), "Star"},
                                   {"PICT", 200, "p", "Logo"}});
        auto* session = new CRezFmt;
        ASSERT_EQ(session->ReadMapFromImage(fSessionBytes.data(), fSessionBytes.size()), 0);
        s.resources.AdoptSessionFile(session, nullptr);
    }
    void TearDown() override {
        s.resources.Reset();
        HTTPSetResourceFiles(fSaved);
        gPlaces = nullptr;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    void Place(int32_t scope, const char* package, int32_t selector, const std::vector<Res>& resources) {
        auto p = std::make_unique<struct Place>();
        p->bytes = ForkBytes(resources);
        p->file = std::make_unique<CRezFmt>();
        ASSERT_EQ(p->file->ReadMapFromImage(p->bytes.data(), p->bytes.size()), 0);
        p->scope = scope;
        p->package = package;
        p->selector = selector;
        fPlaces.push_back(std::move(p));
    }
    std::string Run(const std::string& text) {
        return tagtest::RunText(s, text, CurrentTagTable, fItem);
    }
    struct Case {
        const char* tag;
        const char* text;
    };
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(Run(std::string("<X-MG-RESOURCE ") + c.tag + ">"), c.text) << "RESOURCE " << c.tag;
    }
    CICHTTP s;
    std::vector<std::unique_ptr<struct Place>> fPlaces;
    std::string fSessionBytes;
    const HTTPResourceFiles* fSaved = nullptr;
    MLItem* fItem = nullptr;
};

TEST_F(Resource, SingleResources) {
    Check({
        // Icons: the session's own file, a language site, the icon set, nowhere.
        {"ICON.123", "6"},
        {"ICON.123 LOCATION", "OVERRIDE|icons"},
        {"ICON.123 OVERRIDE", "1"},
        {"ICON.123 WIDTH", "16"},
        {"ICON.$Star", "6"},
        {"ICON.$Star HEIGHT", "24"},
        {"ICON.7000 LOCATION", "LANGUAGESITE:fr|fr"},
        {"ICON.7000 WIDTH", "32"},
        {"ICON.7000 HEIGHT", "16"},
        {"ICON.7000 OVERRIDE", "0"},
        {"ICON.29001", "1"},
        {"ICON.29001 LOCATION", "DISK|icons"},
        {"ICON.29001 NPAGES", "0"},
        {"icon.8", "1"},
        {"ICON.99", "0"},
        {"ICON.99 LOCATION", "UNKNOWN"},
        {"ICON.99 WIDTH", "0"},
        {"ICON.123 BOGUS", "6"},
        {"ICON.123 ID", "0"},
        {"ICON.123 TYPE", ""},
        // Pictures by name and number; a qualifier other than 0 looks nothing up.
        {"IMAGE.$Logo", "6"},
        {"IMAGE.$Logo ID", "200"},
        {"IMAGE.$Logo TYPE", "PICT"},
        {"IMAGE.$Logo TYPE HEX", "50494354"},
        {"IMAGE.$Logo TYPE NUMBER", "1346978644"},
        {"IMAGE.$Banner LOCATION", "DISK|pictures"},
        {"IMAGE.$Banner WIDTH", "20"},
        {"IMAGE.$Banner HEIGHT", "10"},
        {"IMAGE.$Banner TYPE", "GIFf"},
        {"IMAGE.128 ID", "128"},
        {"IMAGE.$Logo.2", "0"},
        {"IMAGE.$Logo.2 ID", "0"},
        {"IMAGE.$Logo.2 LOCATION", "UNKNOWN"},
        {"IMAGE.$Logo.0", "6"},
        {"IMAGE.$Nothing", "0"},
        // Sounds, strings, string lists, other codes.
        {"SOUND.5", "1"},
        {"SOUND.5 LOCATION", "DISK|sounds"},
        {"SOUND.6", "0"},
        {"STRINGS.1000 COUNT", "3"},
        {"STRINGS.1000.2", "5"},
        {"STRINGS.1000.2 LOCATION", "LANGUAGESITE:fr|fr"},
        {"STRINGS.1000.4", "0"},
        {"STRINGS.1000", "0"},
        {"STRINGS.1001 COUNT", "0"},
        {"STRINGS.1000 ID", "1000"},
        {"STRINGS.1000.1 TYPE", "STR#"},
        {"STRING.500", "5"},
        {"STRING.501", "0"},
        {"\"TEXT\".128", "5"},
        {"\"TEXT\".128 TYPE HEX", "54455854"},
        {"\"TEXT\".129", "0"},
        {"\"TEXT\".129 LOCATION", "UNKNOWN"},
        {"FORM.77", "0"},
        // Syntax: nothing, an unknown type, no id.
        {"ICON", ""},
        {"BOGUS.1", ""},
        {"\"TEX\".1", ""},
        {"SELF", ""},
    });
    EXPECT_EQ(Run("<!--#set var=\"e\" value=\"\"--><X-MG-RESOURCE $e>"), "");
}

TEST_F(Resource, ListsCountedAndTakenByIndex) {
    // Icon ids in every scope, each once: 8, 123, 124, 300, 1054, 7000, 29001.
    Check({
        {"LIST[ICON]", "7"},
        {"LIST[ICON] COUNT", "7"},
        {"LIST[ICON,ICON]", "7"},
        {"LIST[ICON] INDEX[0]", "8"},
        {"LIST[ICON] INDEX[0] TYPE", "cicn"},
        {"LIST[ICON] INDEX[0] EXISTS", "1"},
        {"LIST[ICON] INDEX[0] LOCATION", "DISK|icons"},
        {"LIST[ICON] INDEX[6]", "29001"},
        {"LIST[ICON] INDEX[6] TYPE", "PNGi"},
        {"LIST[ICON] INDEX[6] WIDTH", "48"},
        {"LIST[ICON] INDEX[5] BOGUS", "7000"},
        {"LIST[ICON] INDEX[7]", ""},
        {"LIST[ICON] INDEX[-1]", ""},
        {"LIST[ICON] FILTER[ICON.THORNMERE] COUNT", "1"},
        {"LIST[ICON] FILTER[ICON]", "5"},
        {"LIST[ICON] FILTER[ICON.RIVOROVOVU]", "5"},
        {"LIST[ICON] FILTER[ICON.ALL]", "6"},
        {"LIST[ICON] FILTER[ICON] INDEX[3]", "1054"},
        {"LIST[ICON] FILTER[ICON] INDEX[5]", ""},
        {"LIST[ICON] FILTER[BOGUS,ICON.THORNMERE] INDEX[0]", "29001"},
        // Lists for the tag only: every entry of the codes, unsorted by id.
        {"LIST[ICON,STRING]", "9"},
        {"LIST[IMAGE]", "2"},
        {"LIST[IMAGE] INDEX[0] TYPE", "GIFf"},
        {"LIST[IMAGE] INDEX[1] ID", "200"},
        {"LIST[STRINGS,STRINGS]", "1"},
        {"LIST[STRINGS] INDEX[0] COUNT", "3"},
        {"LIST[\"TEXT\"]", "1"},
        {"LIST[SOUND]", "1"},
        {"LIST[FORM]", "0"},
        {"LIST[BOGUS,SOUND]", "1"},
        {"LIST[BOGUS]", ""},
        {"LIST[]", ""},
    });
}

TEST_F(Resource, TheConnectionKeepsItsIconList) {
    EXPECT_EQ(Run("<X-MG-RESOURCE LIST[ICON]>"), "7");
    fPlaces.pop_back();  // the sounds: not icons, the list is unchanged either way
    fPlaces.erase(fPlaces.begin() + 1);  // the icon set goes
    EXPECT_EQ(Run("<X-MG-RESOURCE LIST[ICON]>"), "7");
    EXPECT_EQ(Run("<X-MG-RESOURCE LIST[ICON,STRING]>"), "4");  // built anew: three icons and a string
}

TEST(IconFilter, Families) {
    const struct {
        int32_t id;
        uint32_t filter;
        bool match;
    } cases[] = {
        {29000, 2, true},  {30999, 2, true}, {31000, 2, false}, {29500, 1, false}, {29500, 3, true},
        {22000, 1, true},  {22000, 2, false}, {7000, 1, true},  {7999, 1, true},   {8000, 1, false},
        {13000, 1, true},  {13999, 1, true}, {2011, 1, true},   {2012, 1, false},  {8, 1, true},
        {240, 1, true},    {241, 1, false},  {7, 1, false},     {1, 1, true},      {2, 1, true},
        {1054, 1, true},   {1055, 1, false}, {20439, 1, true},  {18479, 1, true},  {18480, 1, false},
        {12889, 0, false}, {-5, 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IconFilterMatches(c.id, c.filter), c.match) << "id " << c.id << " filter " << c.filter;
}

TEST(IconList, SortedByIdOnePerId) {
    const uint32_t png = ZPMakeFourCC("PNGi"), cicn = ZPMakeFourCC("cicn"), other = ZPMakeFourCC("ABCD");
    std::vector<HTTPResourceEntry> list = {{cicn, 5}, {png, 9}, {other, 5}, {png, 5}, {cicn, -3}, {cicn, 9}};
    SortIconList(&list);
    const std::vector<HTTPResourceEntry> want = {{cicn, -3}, {png, 5}, {png, 9}};
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(list[i].id, want[i].id) << i;
        EXPECT_EQ(list[i].type, want[i].type) << i;
    }
}

TEST_F(Resource, SessionFileQueries) {
    const struct {
        const char* reference;
        bool icon, picture;
    } cases[] = {
        {"123", true, false},   {"s123", true, false}, {"$Star", true, false}, {"$Logo", false, true},
        {"200", false, true},   {"x200", false, false}, {"99", false, false},  {"", false, false},
        {"$", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.resources.HasIconRef(c.reference), c.icon) << c.reference;
        EXPECT_EQ(s.resources.HasPicture(c.reference), c.picture) << c.reference;
    }
    EXPECT_TRUE(s.resources.HasIcon(124));
    EXPECT_FALSE(s.resources.HasIcon(7000));
    // The session's file is the highest scope: no site scope for any kind.
    EXPECT_FALSE(s.resources.InSiteScope(kSelectIcons));
    s.resources.AdoptSessionFile(nullptr, nullptr);
    EXPECT_FALSE(s.resources.HasIconRef("123"));
    EXPECT_TRUE(s.resources.InSiteScope(kSelectLanguages));
    EXPECT_FALSE(s.resources.InSiteScope(kSelectIcons));
}

// A user form: a title, then two entries (property 1 starts an entry).
std::string UserForm() {
    CPropertyStream p;
    EXPECT_EQ(p.PutText(10, "Note", 4), 0);
    EXPECT_EQ(p.PutShort(1, 1), 0);
    EXPECT_EQ(p.PutText(20, "first", 5), 0);
    EXPECT_EQ(p.PutShort(1, 2), 0);
    EXPECT_EQ(p.PutText(20, "second", 6), 0);
    std::string bytes(static_cast<const char*>(ZPLockHandle(p.Data())), size_t(p.Length()));
    ZPUnlockHandle(p.Data());
    return bytes;
}

// A JPEG's start of image and its first segments: an APP0, then a start-of-frame of the given
// marker, size and components.
std::string JPEG(uint8_t frame, uint16_t w, uint16_t h, uint8_t components) {
    std::string j("\xFF\xD8\xFF\xE0\x00\x06JFIF", 10);
    j += std::string("\xFF") + char(frame) + std::string("\x00", 1) + char(8 + 3 * components) + char(8);
    j += char(h >> 8) + std::string(1, char(h & 0xFF)) + char(w >> 8) + char(w & 0xFF) + char(components);
    return j + std::string(3 * components, '\x01');
}
std::string PNGOf(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType) {
    std::string p = PNG(w, h);
    p[24] = char(depth);
    p[25] = char(colourType);
    return p;
}
// A GIF whose screen has a colour table of 2^(bits) entries, or none (bits 0) and the first image
// (after a graphic control extension) a table of 2^(local) entries.
std::string GIFTable(int bits, int local) {
    std::string g = std::string("GIF89a") + char(3) + char(0) + char(2) + char(0);
    g += char(bits ? 0x80 | (bits - 1) : 0) + std::string(2, '\0');
    if (bits) g += std::string(3u << bits, '\0');
    g += std::string("\x21\xF9\x04\0\0\0\0\0", 8);
    g += std::string("\x2C\0\0\0\0\x03\0\x02\0", 9) + char(local ? 0x80 | (local - 1) : 0);
    return g + std::string(local ? 3u << local : 0u, '\0') + std::string("\x02\x02\x44\x01\0\x3B", 6);
}
std::string BMP(int32_t w, int32_t h, uint16_t bits, int32_t used) {
    std::string b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    auto put = [&b](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; i++) b[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    put(14, 40, 4);
    put(18, uint32_t(w), 4);
    put(22, uint32_t(h), 4);
    put(26, 1, 2);
    put(28, bits, 2);
    put(46, uint32_t(used), 4);
    return b;
}

// A number after an icon's id lets a missing icon be answered by the substitute icon; one after a
// form's id names the entry and the property asked for, and the form is still found.
TEST_F(Resource, QualifiersReachTheLookups) {
    Place(kScopeDisk, "stand-ins", kSelectIcons, {{"PNGi", 17044, PNG(8, 4)}});
    Place(kScopeLanguageSite, "forms", kSelectLanguages, {{"MGuf", 600, UserForm()}, {"MGft", 601, UserForm()}});
    Check({
        {"ICON.99", "0"},
        {"ICON.99.0", "0"},
        {"ICON.99.1", "1"},
        {"ICON.99.1 LOCATION", "DISK|stand-ins"},
        {"ICON.99.1 WIDTH", "8"},
        {"ICON.99.1 HEIGHT", "4"},
        {"ICON.$Missing.2", "1"},
        {"ICON.$Missing", "0"},
        {"ICON.123.1 WIDTH", "16"},  // found itself: no substitute
        {"ICON.29001.1 LOCATION", "DISK|icons"},
        {"ICON.7000.1 LOCATION", "LANGUAGESITE:fr|fr"},
        {"USERFORM.600", "5"},
        {"USERFORM.600 LOCATION", "LANGUAGESITE:fr|forms"},
        {"USERFORM.600 TYPE", "MGuf"},
        {"USERFORM.600 ID", "600"},
        {"USERFORM.600.2", "5"},
        {"USERFORM.600.2.20", "5"},
        {"USERFORM.600.9.99", "5"},
        {"FORM.600", "5"},
        {"FORM.601 TYPE", "MGft"},
        {"SYSFORM.601", "5"},
        {"SYSFORM.600", "0"},
        {"STATIONERY.600", "0"},
        {"USERFORM.601", "0"},
        {"FORM.602", "0"},
        {"FORM.602 LOCATION", "UNKNOWN"},
    });
    MLItem item = tagtest::Item("note", 4);
    item.FormID = 600;
    fItem = &item;
    Check({{"SELF", "5"}, {"SELF.1.20 TYPE", "MGuf"}, {"SELF LOCATION", "LANGUAGESITE:fr|forms"}});
    fItem = nullptr;
}

// Size, colours and pages read from the picture's header; icons have no pages.
TEST_F(Resource, SizesAndColoursFromTheHeader) {
    Place(kScopeDisk, "headers", kSelectPictures,
          {{"PNGf", 1, PNGOf(5, 6, 8, 2)},  {"PNGf", 2, PNGOf(5, 6, 4, 3)},  {"PNG ", 3, PNGOf(5, 6, 1, 0)},
           {"PNG0", 4, PNGOf(5, 6, 16, 0)}, {"PNGf", 5, PNGOf(5, 6, 8, 6)},  {"PNGf", 6, PNGOf(5, 6, 8, 4)},
           {"GIFf", 7, GIFTable(8, 0)},     {"GIFf", 8, GIFTable(0, 4)},     {"GIFf", 9, GIFTable(0, 0)},
           {"GIFf", 10, GIFTable(1, 3)},    {"JPEG", 11, JPEG(0xC0, 640, 480, 3)},
           {"JPEG", 12, JPEG(0xC2, 7, 9, 1)}, {"JPEG", 13, JPEG(0xC1, 2, 3, 4)},
           {"BMP ", 14, BMP(10, -20, 8, 16)}, {"BMP ", 15, BMP(10, 20, 4, 0)}, {"BMP ", 16, BMP(1, 1, 24, 0)},
           {"PICT", 17, "not a picture header"}, {"JPEG", 18, std::string("\xFF\xD8\xFF\xE0", 4)},
           {"PNGf", 19, std::string("\x89PNG\r\n\x1a\n", 8)}});
    Place(kScopeDisk, "more icons", kSelectIcons, {{"PNGi", 400, PNGOf(32, 32, 8, 3)}});
    const struct {
        const char* ref;
        const char* width;
        const char* height;
        const char* colours;
        const char* pages;
    } rows[] = {
        {"IMAGE.1", "5", "6", "16777216", "1"},     // RGB
        {"IMAGE.2", "5", "6", "16", "1"},           // 4-bit palette
        {"IMAGE.3", "5", "6", "2", "1"},            // 1-bit grey
        {"IMAGE.4", "5", "6", "65536", "1"},        // 16-bit grey
        {"IMAGE.5", "5", "6", "16777216", "1"},     // RGB and alpha
        {"IMAGE.6", "5", "6", "256", "1"},          // grey and alpha
        {"IMAGE.7", "3", "2", "256", "1"},          // screen table
        {"IMAGE.8", "3", "2", "16", "1"},           // the image's own table
        {"IMAGE.9", "3", "2", "0", "1"},            // no table at all
        {"IMAGE.10", "3", "2", "2", "1"},           // the screen's table comes first
        {"IMAGE.11", "640", "480", "16777216", "1"},
        {"IMAGE.12", "7", "9", "256", "1"},         // progressive, grey
        {"IMAGE.13", "2", "3", "16777216", "1"},    // four components
        {"IMAGE.14", "10", "20", "16", "1"},        // top-down, 16 of 256 used
        {"IMAGE.15", "10", "20", "16", "1"},
        {"IMAGE.16", "1", "1", "16777216", "1"},
        {"IMAGE.17", "0", "0", "0", "0"},           // found, but no header known
        {"IMAGE.18", "0", "0", "0", "1"},           // a JPEG cut before its frame
        {"IMAGE.19", "0", "0", "0", "0"},           // a PNG cut inside its header
        {"ICON.400", "32", "32", "256", "0"},
        {"ICON.29001", "48", "48", "0", "0"},      // a header without a bit depth
    };
    for (const auto& row : rows) {
        const std::string r = row.ref;
        EXPECT_EQ(Run("<X-MG-RESOURCE " + r + ">"), "1") << r;
        EXPECT_EQ(Run("<X-MG-RESOURCE " + r + " WIDTH>"), row.width) << r;
        EXPECT_EQ(Run("<X-MG-RESOURCE " + r + " HEIGHT>"), row.height) << r;
        EXPECT_EQ(Run("<X-MG-RESOURCE " + r + " NCOLORS>"), row.colours) << r;
        EXPECT_EQ(Run("<X-MG-RESOURCE " + r + " NPAGES>"), row.pages) << r;
    }
}

TEST_F(Resource, SelfNeedsAFormItem) {
    MLItem item = tagtest::Item("note", 4);
    fItem = &item;
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF>"), "");
    item.FormID = 77;
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF ID>"), "77");
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF EXISTS>"), "0");
}

}  // namespace
