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
        TemplateCompiler c;
        int32_t status = 0;
        std::string compiled;
        EXPECT_TRUE(c.CompileText(text, "t", CurrentTagTable, &status, &compiled)) << text;
        s.sndData.clear();
        TemplateRunInput in;
        in.name = "t";
        in.item = fItem ? fItem : TemplateDefaultItem(s);
        EXPECT_EQ(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0) << text;
        return s.sndData;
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
        {"ICON.29001 NPAGES", "1"},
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

TEST_F(Resource, SelfNeedsAFormItem) {
    MLItem item = tagtest::Item("note", 4);
    fItem = &item;
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF>"), "");
    item.FormID = 77;
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF ID>"), "77");
    EXPECT_EQ(Run("<X-MG-RESOURCE SELF EXISTS>"), "0");
}

}  // namespace
