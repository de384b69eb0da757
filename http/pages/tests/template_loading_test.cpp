// The site's templates over a fixture store: the fallback chain of a name, the keys a load tries
// (negotiated extensions, fallbacks, the request's template set before the site's folder, a
// plug-in's folder), misses remembered, a template that does not compile kept nowhere, and the
// template sequence of a folder's listing over fixture folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/get_request.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/pages/list_pages.h"
#include "http/pages/table_listing.h"
#include "http/pages/template_loading.h"
#include "mime/immimein.h"
#include "session_fixture.h"
#include "data/object_types.h"

namespace {

// The site's template folder as the folder check asks for it, and the same path as the
// (lower-case) template keys begin.
constexpr const char* kSiteFolder = "|/1:12|WWW|demo.example|en|.templates|";
constexpr const char* kSite = "|/1:12|www|demo.example|en|.templates|";

// The MIME Types of the fixture: HTML and plain text.
bool StoreMIMEEntry(const char* type, uint32_t*, uint32_t*, int16_t*, char* extension, size_t size) {
    const char* ext = strcmp(type, "text/html") == 0 ? ".html" : strcmp(type, "text/plain") == 0 ? ".txt" : nullptr;
    if (!ext) return false;
    snprintf(extension, size, "%s", ext);
    return true;
}

// A core server holding template folders and templates by their keys (lower case). Every path
// opened is written to opened; an open object is on top of the current one until it is closed,
// and under them all is the folder a listing walks (its own item and its entries).
class StoreSession : public CICHTTP {
  public:
    std::map<std::string, uint32_t> folders;  // folder key -> unique id
    std::map<std::string, std::string> files; // template key -> text
    std::vector<std::string> opened;
    struct Open {
        MLItem item;
        std::string text;
        size_t at = 0;
    };
    std::vector<Open> stack;
    // The folder a listing walks: its own item and its entries (folders of type 2, items of 7).
    MLItem container;
    std::vector<MLItem> entries;
    ViewFilter walk;
    size_t cursor = 0;

    StoreSession() {
        snprintf(curServerAlias, sizeof curServerAlias, "demo.example");
        snprintf(curLanguage, sizeof curLanguage, "en");
        MLItem::Init(&container);
        container.ObjType = 2;
        folders[kSiteFolder] = 0x5100;
    }
    void Put(const std::string& name, const std::string& text, const char* folder = kSite) {
        files[std::string(folder) + name] = text;
    }
    size_t OpensOf(const std::string& key) const { return size_t(std::count(opened.begin(), opened.end(), key)); }

    bool CoreLoggedIn() override { return true; }
    ZPErr CoreOpenServerPath(int16_t, const char* path) override {
        opened.push_back(path);
        Open o;
        MLItem::Init(&o.item);
        if (auto f = folders.find(path); f != folders.end()) {
            o.item.ObjType = 2;
            MLItem::SetMessageID64(&o.item, f->second, 1);
        } else if (auto t = files.find(path); t != files.end()) {
            o.item.ObjType = 6;
            MLItem::SetFieldLong(&o.item, 49, 0x7000 + int32_t(std::distance(files.begin(), t)));
            o.text = t->second;
        } else {
            return 1081;
        }
        stack.push_back(o);
        return 0;
    }
    // The core server's resource packages by name.
    std::map<std::string, std::string> packages;
    int packageOpens = 0;
    ZPErr CoreOpenResource(const char* name) override {
        packageOpens++;
        auto p = packages.find(name);
        if (p == packages.end()) return 1081;
        Open o;
        MLItem::Init(&o.item);
        o.item.ObjType = 6;
        o.text = p->second;
        stack.push_back(o);
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    MLItem* CoreObjectItem() override { return stack.empty() ? &container : &stack.back().item; }
    uint16_t CoreObjectType() override { return stack.empty() ? container.ObjType : stack.back().item.ObjType; }
    ZPErr CoreCloseObject(int32_t) override {
        if (!stack.empty()) stack.pop_back();
        return 0;
    }
    int32_t CoreReadDataWaiting(uint16_t, bool fresh, uint8_t* buffer, uint64_t* length) override {
        if (stack.empty()) return 1;
        Open& o = stack.back();
        if (fresh) o.at = 0;
        const size_t n = std::min<size_t>(size_t(*length), o.text.size() - o.at);
        memcpy(buffer, o.text.data() + o.at, n);
        o.at += n;
        *length = n;
        return o.at >= o.text.size() ? 3 : 0;
    }
    // The listing's walk: the folders or the items, as its kinds ask.
    void CoreListWalk(ViewFilter* out) override { out->CopyFrom(walk); }
    void CoreSetListWalk(const ViewFilter& w) override { walk.CopyFrom(w); }
    ZPErr CoreObjectViewFilter(int32_t, ViewFilter* out) override {
        out->Reset();
        return 0;
    }
    ZPErr CoreSetViewFilter(const ViewFilter*, int32_t) override { return 0; }
    int32_t CoreListEntry(bool first, bool, MLItem** item) override {
        if (first) cursor = 0;
        for (; cursor < entries.size(); cursor++) {
            const bool folder = entries[cursor].ObjType == kObjTypeFolder;
            const bool byKind = (walk.ShowFlags & ViewFilter::kKinds) != 0;
            if (!byKind || (folder ? (walk.KindMask & 0x1) : (walk.KindMask & 0x2))) {
                *item = &entries[cursor++];
                return 0;
            }
        }
        return 3;
    }
};

// What the session sends, kept in memory.
CHTTPMemStream* Capture(CICHTTP& s) {
    auto* mem = new CHTTPMemStream("");
    mem->Hold(true);
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    return mem;
}

class TemplateLoading : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = MIMEInConfig();
        tMIMEInConfig c = saved;
        c.mimeEntryByType = StoreMIMEEntry;
        SetMIMEInConfig(c);
        HTTPObjectCache::FlushAll();
    }
    void TearDown() override {
        HTTPObjectCache::FlushAll();
        SetMIMEInConfig(saved);
    }
    tMIMEInConfig saved;
};

TEST_F(TemplateLoading, FallbackChainTable) {
    struct Row {
        const char* name;
        const char* extension;
        bool allow95;
        const char* next;  // null: the chain ends
    } rows[] = {
        {"Send", nullptr, false, "Send.141"},
        {"send", nullptr, true, "Send.141"},
        {"Send.120", nullptr, false, "Edit.120"},
        {"SEND.120", nullptr, true, "Edit.120"},
        {"Edit.120", nullptr, true, "120"},
        {"edit.120", nullptr, false, "120"},
        {"120", nullptr, true, "95"},
        {"120", nullptr, false, nullptr},
        {"95", nullptr, true, nullptr},
        {"compose", nullptr, true, "95"},
        {"Send.7", ".html", false, "Edit.7.html"},
        {"Edit.7", ".wml", true, "7.wml"},
        {"-1", nullptr, false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row ") + r.name + (r.extension ? r.extension : "") + (r.allow95 ? " +95" : ""));
        char name[256];
        snprintf(name, sizeof name, "%s", r.name);
        EXPECT_EQ(HTTPNextTemplateFallback(name, sizeof name, r.extension, r.allow95), r.next != nullptr);
        EXPECT_STREQ(name, r.next ? r.next : r.name);
    }
    // The new name is cut at the capacity.
    char small[8] = "Send.12";
    EXPECT_TRUE(HTTPNextTemplateFallback(small, sizeof small, ".html", false));
    EXPECT_STREQ(small, "Edit.12");
}

// The keys one load tries in the store, in order, and the template it gives.
TEST_F(TemplateLoading, NameChoiceTableOverAFixtureStore) {
    const std::string site = kSite, x = site + "x|", plugin = "|/1:17|cal|";
    struct Row {
        const char* label;
        std::map<std::string, std::string> store;  // key -> text
        const char* name;
        bool allow95;
        const char* accept = "";
        const char* set = "";       // the request's template set ("templates=")
        const char* plugin = "";
        const char* extension = "";  // the site's default template extension
        bool negotiationOff = false;
        std::vector<std::string> tried;  // the template keys opened, in order
        const char* found;               // the text of the template loaded; null: none
        ZPErr status;
    } rows[] = {
        {"a number through the accepted types, then bare",
         {{site + "-1", "bare"}}, "-1", false, "text/html, text/plain;q=0.5", "", "", "", false,
         {site + "-1.html", site + "-1.txt", site + "-1"}, "bare", 0},
        {"the first accepted type that is there",
         {{site + "-1.txt", "text"}, {site + "-1", "bare"}}, "-1", false, "text/html, text/plain;q=0.5", "", "", "",
         false, {site + "-1.html", site + "-1.txt"}, "text", 0},
        {"no negotiation: the bare name only",
         {{site + "-1.html", "html"}}, "-1", false, "text/html", "", "", "", true, {site + "-1"}, nullptr, 1081},
        {"a form name falls back to 95",
         {{site + "95", "generic"}}, "Send.120", true, "", "", "", "", false,
         {site + "send.120", site + "edit.120", site + "120", site + "95"}, "generic", 1081},
        {"Send runs to the standard message form",
         {{site + "141", "message"}}, "Send", true, "", "", "", "", false,
         {site + "send", site + "send.141", site + "edit.141", site + "141"}, "message", 1081},
        {"without 95 a missing form is missing",
         {{site + "95", "generic"}}, "90", false, "", "", "", "", false, {site + "90"}, nullptr, 1081},
        {"a name with its extension is tried as it is",
         {{site + "compose.html", "compose"}}, "compose.html", false, "text/plain", "", "", "", false,
         {site + "compose.html"}, "compose", 0},
        {"the default extension",
         {{site + "-1.tmpl", "tmpl"}}, "-1", false, "text/html", "", "", ".tmpl", false, {site + "-1.tmpl"}, "tmpl", 0},
        {"the request's set first, then the site's folder",
         {{site + "-1", "base"}}, "-1", false, "", "x", "", "", false, {x + "-1", site + "-1"}, "base", 0},
        {"the set's own template",
         {{x + "-1", "set"}, {site + "-1", "base"}}, "-1", false, "", "x", "", "", false, {x + "-1"}, "set", 0},
        {"a set's fallbacks before the site's",
         {{site + "95", "base95"}}, "Edit.3", true, "", "x", "", "", false,
         {x + "edit.3", x + "3", x + "95", site + "edit.3", site + "3", site + "95"}, "base95", 1081},
        {"a plug-in's folder",
         {{plugin + "-1", "plug"}, {site + "-1", "site"}}, "-1", false, "", "", "cal", "", false, {plugin + "-1"},
         "plug", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        HTTPObjectCache::FlushAll();
        StoreSession s;
        for (const auto& [key, text] : r.store) s.files[key] = text;
        s.folders[x] = 0x5200;
        if (r.accept[0]) s.reqHeaders.Set("accept", r.accept);
        snprintf(s.templateSet, sizeof s.templateSet, "%s", r.set);
        snprintf(s.settings.plugin, sizeof s.settings.plugin, "%s", r.plugin);
        snprintf(s.settings.defaultTemplateExtension, sizeof s.settings.defaultTemplateExtension, "%s", r.extension);
        s.enableContentNegotiation = r.negotiationOff ? 1 : 0;
        ZPErr status = -1;
        LoadedTemplate* t = HTTPLoadTemplate(s, r.name, HTTPTemplateTagTable(HTTPTagTable::kList), r.allow95, &status);
        std::vector<std::string> tried;
        for (const std::string& key : s.opened)
            if (key.back() != '|') tried.push_back(key);
        EXPECT_EQ(tried, r.tried);
        EXPECT_EQ(status, r.status);
        if (r.found) {
            ASSERT_NE(t, nullptr);
            MLItem item;
            MLItem::Init(&item);
            CHTTPMemStream* mem = Capture(s);
            EXPECT_EQ(HTTPSendTemplate(s, -1, &item, t, false, false), 0);
            s.FlushOutput();
            EXPECT_EQ(mem->Output(), r.found);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        HTTPReleaseTemplate(t);
    }
}

TEST_F(TemplateLoading, AMissTurnsIntoAPlaceholderAndTheLoginFormNever) {
    StoreSession s;
    s.Put("-1", "head");
    ZPErr status = 0;
    EXPECT_EQ(HTTPLoadTemplateByID(s, -99, nullptr, false, &status), nullptr);
    EXPECT_EQ(status, 1081);
    EXPECT_EQ(s.OpensOf(std::string(kSite) + "-99"), 1u);
    // Asked again, in another connection: the placeholder answers, the store is not asked.
    StoreSession other;
    EXPECT_EQ(HTTPLoadTemplateByID(other, -99, nullptr, false, &status), nullptr);
    EXPECT_EQ(status, 1081);
    EXPECT_EQ(other.OpensOf(std::string(kSite) + "-99"), 0u);
    // The login form is looked for every time.
    for (int i = 0; i < 2; i++) EXPECT_EQ(HTTPLoadTemplateByID(s, 138, nullptr, false, &status), nullptr);
    EXPECT_EQ(s.OpensOf(std::string(kSite) + "138"), 2u);
    // A template found is compiled once, then served from the cache.
    for (int i = 0; i < 3; i++) {
        LoadedTemplate* t = HTTPLoadTemplateByID(s, -1, nullptr, false, &status);
        EXPECT_NE(t, nullptr);
        HTTPReleaseTemplate(t);
    }
    EXPECT_EQ(s.OpensOf(std::string(kSite) + "-1"), 1u);
}

TEST_F(TemplateLoading, ATemplateThatDoesNotCompileIsKeptNowhere) {
    StoreSession s;
    s.Put("-1", "a<!--#else-->b");
    for (int i = 0; i < 2; i++) {
        ZPErr status = 0;
        EXPECT_EQ(HTTPLoadTemplateByID(s, -1, nullptr, false, &status), nullptr);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, 1081);
    }
    // Each load reads it again: nothing half made was kept, nor a placeholder.
    EXPECT_EQ(s.OpensOf(std::string(kSite) + "-1"), 2u);
    s.Put("-1", "mended");
    ZPErr status = 0;
    LoadedTemplate* t = HTTPLoadTemplateByID(s, -1, nullptr, false, &status);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(status, 0);
    HTTPReleaseTemplate(t);
}

TEST_F(TemplateLoading, AChangedTemplateIsReadAgainAfterItsChangeNotice) {
    StoreSession s;
    s.Put("-1", "one");
    LoadedTemplate* t = HTTPLoadTemplateByID(s, -1, nullptr, false);
    ASSERT_NE(t, nullptr);
    const uint32_t uid = t->item ? t->item->uid : 0;
    HTTPReleaseTemplate(t);
    ASSERT_NE(uid, 0u);
    s.Put("-1", "two");
    EXPECT_EQ(HTTPObjectCache::FlushID(uid), 1u);
    t = HTTPLoadTemplateByID(s, -1, nullptr, false);
    ASSERT_NE(t, nullptr);
    HTTPReleaseTemplate(t);
    EXPECT_EQ(s.OpensOf(std::string(kSite) + "-1"), 2u);
}

TEST_F(TemplateLoading, ASiteWithoutTemplatesOrWithThemOff) {
    StoreSession s;
    s.folders.clear();
    ZPErr status = 0;
    EXPECT_EQ(HTTPLoadTemplateByID(s, -1, nullptr, false, &status), nullptr);
    EXPECT_EQ(status, 1081);
    EXPECT_FALSE(HTTPSiteHasTemplates(s));
    StoreSession off;
    off.Put("-1", "head");
    off.settings.templatesDisabled = 1;
    EXPECT_EQ(HTTPLoadTemplateByID(off, -1, nullptr, false, &status), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(off.opened.empty());
    EXPECT_FALSE(HTTPSiteHasTemplates(off));
}

TEST_F(TemplateLoading, AnOverridePackageIsReadOnceForEveryConnection) {
    StoreSession s;
    s.packages["look"] = "package bytes";
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(s, nullptr, 1), 7001);
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(s, "look", 0), 7001);
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(s, "Rules Log", 3), 0);
    EXPECT_EQ(s.packageOpens, 0);
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(s, "look", 0x102), 0);
    EXPECT_EQ(s.resources.FindRegistryName("look"), 0x102u);
    EXPECT_EQ(s.packageOpens, 1);
    EXPECT_TRUE(s.stack.empty());  // the package's object is closed again
    // Active already: nothing asked. Another connection activates it from the cache.
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(s, "look", 0x102), 0);
    StoreSession other;
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(other, "look", 0x102), 0);
    EXPECT_EQ(other.resources.FindRegistryName("look"), 0x102u);
    EXPECT_EQ(other.packageOpens, 0);
    EXPECT_EQ(s.packageOpens, 1);
    // A package the core server does not have leaves the session as it was.
    EXPECT_EQ(HTTPLoadOverrideResourcePackage(other, "none", 1), 1081);
    EXPECT_EQ(other.resources.FindRegistryName("none"), 0u);
    EXPECT_EQ(other.resources.FindRegistryName("look"), 0x102u);
}

// The templates a listing runs, in order: each template of the fixture writes its number.
std::string ListingSequence(int folders, int items, bool withSections = true, bool withItemRow = true) {
    HTTPObjectCache::FlushAll();
    StoreSession s;
    for (int n : {-1, -13, -2}) s.Put(std::to_string(n), std::to_string(n) + " ");
    if (withItemRow) s.Put("-17", "-17 ");
    if (withSections)
        for (int n : {-10, -11, -12, -14, -15, -16, -18}) s.Put(std::to_string(n), std::to_string(n) + " ");
    for (int i = 0; i < folders + items; i++) {
        MLItem e;
        MLItem::Init(&e);
        e.Index = i;
        e.ObjType = i < folders ? 2 : 7;
        s.entries.push_back(e);
    }
    CHTTPMemStream* mem = Capture(s);
    s.curOp = opListConference;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Folder/");
    s.pURLParser = std::make_unique<CURLParser>("/Folder/");
    DoListContainer(s, false);
    // The request driver's walk: an entry, or the end, for every list event.
    for (int guard = 0; s.curOp != opDone && guard < 1000; guard++) {
        MLItem* item = nullptr;
        int32_t r = s.CoreListEntry(s.curStep == 4, false, &item);
        if (r == 0) {
            s.curStep = 5;
        } else {
            s.curStep = 6;
            item = nullptr;
        }
        DoListConference(s, 12, 0, item);
    }
    s.FlushOutput();
    std::string text = mem->Output();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

TEST_F(TemplateLoading, ListingSequenceOverFixtureFolders) {
    struct Row {
        const char* label;
        int folders, items;
        bool sections, itemRow;
        const char* sequence;
    } rows[] = {
        {"9 folders and 3 items", 9, 3, true, true,
         "-1 -10 -11 -13 -13 -13 -13 -12 -13 -13 -13 -13 -12 -13 -14 -15 -16 -17 -17 -17 -18 -2"},
        {"folders only", 2, 0, true, true, "-1 -10 -11 -13 -13 -14 -15 -2"},
        {"items only", 0, 6, true, true, "-1 -10 -15 -16 -17 -17 -17 -17 -17 -17 -18 -2"},
        {"an empty folder", 0, 0, true, true, "-1 -10 -15 -2"},
        {"without section templates", 1, 2, false, true, "-1 -13 -17 -17 -2"},
        {"without an item row the listing ends after its header", 2, 2, true, false, "-1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        EXPECT_EQ(ListingSequence(r.folders, r.items, r.sections, r.itemRow), r.sequence);
    }
}

// A table listing of a history (type 13) or the session monitor (16) over the fixture store: the
// templates it runs, the answer, and whether the object it was handed was closed.
struct TableRun {
    std::string output;
    int closes = 0;
    bool done = false;
};
class TableStore : public StoreSession {
  public:
    int closes = 0;  // of the listed object (the templates' files are closed too)
    ZPErr CoreCloseObject(int32_t delay) override {
        if (stack.empty()) closes++;
        return StoreSession::CoreCloseObject(delay);
    }
};
TableRun TableListing(uint16_t type, int rows, bool rowTemplate, int failAt = -1, int32_t listKind = 0) {
    HTTPObjectCache::FlushAll();
    HTTPInstallTableListing();
    TableStore s;
    const int32_t head = type == 16 ? -120 : -110;
    for (int32_t n : {head, head - 2}) s.Put(std::to_string(n), std::to_string(n) + " ");
    if (rowTemplate) s.Put(std::to_string(head - 1), std::to_string(head - 1) + " ");
    s.container.ObjType = uint8_t(type);
    for (int i = 0; i < rows; i++) {
        MLItem e;
        MLItem::Init(&e);
        e.Index = i;
        e.ObjType = uint8_t(type);
        s.entries.push_back(e);
    }
    CHTTPMemStream* mem = Capture(s);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Mailbox/Note/__HISTORY");
    s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
    s.listKind = listKind;
    HTTPGetStateOf(s)->opened = 1;  // the GET opened the object
    s.curOp = opHistory;
    HTTPOperation* op = HTTPGetOperation(opHistory);
    EXPECT_NE(op, nullptr);
    if (op) op->FirstStep(s);
    if (s.curOp != opDone) DoTableListing(s, 26, 0, &s.container);
    for (int n = 0; s.curOp != opDone && n < 1000; n++) {
        MLItem* item = nullptr;
        const int32_t r = s.CoreListEntry(s.curStep == 1 || n == 0, false, &item);
        s.curStep = r == 0 ? 5 : 6;
        DoTableListing(s, 12, n == failAt ? 1081 : 0, r == 0 ? item : nullptr);
    }
    s.FlushOutput();
    TableRun run;
    run.output = mem->Output();
    run.closes = s.closes;
    run.done = s.curOp == opDone;
    return run;
}

TEST_F(TemplateLoading, TableListingsOfAHistoryAndTheSessionMonitor) {
    struct Row {
        const char* label;
        uint16_t type;
        int rows;
        bool rowTemplate;
        int failAt;
        int32_t listKind;
        const char* body;    // the templates run, in order ("" none)
        const char* status;  // of the answer
    } rows[] = {
        {"a history of three entries", 13, 3, true, -1, 0, "-110 -111 -111 -111 -112", "HTTP/1.1 200"},
        {"an empty history: the head and the foot", 13, 0, true, -1, 0, "-110 -112", "HTTP/1.1 200"},
        {"the session monitor's own templates", 16, 2, true, -1, 0, "-120 -121 -121 -122", "HTTP/1.1 200"},
        {"a listing of the head only", 13, 3, true, -1, 2, "-110", "HTTP/1.1 200"},
        {"without a row template nothing is listed", 13, 3, false, -1, 0, "", "HTTP/1.1 500"},
        {"a walk that fails at its first row: the page ends after its head", 13, 3, true, 0, 0, "-110",
         "HTTP/1.1 200"},
        {"a walk that fails after its first row", 13, 3, true, 1, 0, "-110 -111", "HTTP/1.1 200"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        const TableRun run = TableListing(r.type, r.rows, r.rowTemplate, r.failAt, r.listKind);
        EXPECT_TRUE(run.done);
        EXPECT_EQ(run.output.rfind(r.status, 0), 0u) << run.output.substr(0, 300);
        const size_t body = run.output.find("\r\n\r\n");
        std::string text = body == std::string::npos ? run.output : run.output.substr(body + 4);
        // A chunked answer's framing between the templates' texts is left out.
        std::string plain;
        for (size_t at = 0; at < text.size();) {
            size_t eol = text.find("\r\n", at);
            std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            at = eol == std::string::npos ? text.size() : eol + 2;
            if (line.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) continue;
            plain += line;
        }
        while (!plain.empty() && plain.back() == ' ') plain.pop_back();
        if (std::string(r.status) == "HTTP/1.1 200") EXPECT_EQ(plain, r.body);
        else EXPECT_EQ(plain.find("-11"), std::string::npos) << plain;
        // The object the GET handed over is closed, once, however the listing ended.
        EXPECT_EQ(run.closes, 1);
    }
}

}  // namespace
