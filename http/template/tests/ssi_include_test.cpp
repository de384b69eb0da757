// The directive "include" over a scripted core server: documents sent and parsed ones run in
// place, three levels nested and the fourth refused, paths that leave the site refused, listings
// with the list templates, the object cache, and the including page's request state the same
// after every include as before it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "doc/mimetype.h"
#include "fake_core.h"
#include "http/object_cache.h"
#include "http/template/ssi_include.h"
#include "http/template/template_compiler.h"
#include "http/template/template_loader.h"
#include "http/template/template_run.h"

namespace {

using faketest::Doc;
using faketest::FakeCore;
using faketest::File;

// ".shtml" is parsed, the rest plain.
bool MIMEOf(const char* name, uint32_t, uint32_t, char* out, size_t size) {
    const char* dot = name ? strrchr(name, '.') : nullptr;
    if (!dot) return false;
    snprintf(out, size, "%s", strcasecmp(dot, ".shtml") == 0 ? "text/x-server-parsed-html" : "text/plain");
    return true;
}

// Tags of the list templates: ITEM and LIST-ITEM write the item's name.
const char* NameTag(CICHTTP&, const TemplateRecord& r, int32_t*, uint8_t, MLItem* item) {
    static std::string text;
    text = item ? MLItemNameText(item) : "?";
    return r.code == 12 || r.code == 16 ? text.c_str() : nullptr;
}

std::string Site(const std::string& path) {
    std::string key = "|/1:12|WWW";
    for (char c : path) key += c == '/' ? '|' : char(toupper(static_cast<unsigned char>(c)));
    return key;
}

class Include : public ::testing::Test {
  protected:
    void SetUp() override {
        fSavedMIME = SetMIMETypeLookup(MIMEOf);
        fSavedLoader = HTTPGetTemplateLoaderSettings();
        char pattern[] = "/tmp/zr_include_XXXXXX";
        fFolder = mkdtemp(pattern);
        std::filesystem::create_directories(fFolder + "/en");
        WriteTemplate("-1.html", "<ul title=\"<X-MG-ITEM Name>\">");
        WriteTemplate("-17.html", "<li><X-MG-LIST-ITEM Name></li>");
        WriteTemplate("-2.html", "</ul>");
        TemplateLoaderSettings loader = fSavedLoader;
        loader.folder = fFolder;
        HTTPSetTemplateLoaderSettings(loader);
        // Listings take the program's numbered templates, as the folder pages do.
        fSavedTemplates = HTTPGetTemplates();
        HTTPSetTemplates(HTTPFileTemplates());
        TemplateSetTagRunner(NameTag);
        HTTPObjectCache::FlushAll();

        Add("/docs/part.txt", File("part.txt", "PART"));
        Add("/docs/a.shtml", File("a.shtml", "A[<!--#include virtual=\"/docs/b.shtml\"-->]"));
        Add("/docs/b.shtml", File("b.shtml", "B[<!--#include file=\"sub/c.shtml\"-->]"));
        Add("/docs/sub/c.shtml", File("c.shtml", "C(<!--#echo var=\"DOCUMENT_URI\"-->)[<!--#include file=\"d.txt\"-->]"));
        Add("/docs/sub/d.txt", File("d.txt", "D"));
        Add("/docs/self.shtml", File("self.shtml", "S<!--#include virtual=\"/docs/self.shtml\"-->"));
        Add("/docs/big.txt", File("big.txt", std::string(40000, 'z')));
        Doc folder = File("docs", "", 2);
        folder.entries = {Site("/docs/part.txt"), Site("/docs/big.txt")};
        Add("/docs", folder);
        Add("/docs/lists.shtml", File("lists.shtml", "<!--#include virtual=\"/docs/\"-->"));
        Doc nested = File("nested", "", 2);
        nested.entries = {Site("/docs/lists.shtml")};
        Add("/nested", nested);

        snprintf(fake.curHTTPPath, sizeof fake.curHTTPPath, "/page.html");
        fake.pURLParser = std::make_unique<CURLParser>("/page.html?x=1");
        fake.pURLArgs = std::make_unique<CURLArgList>();
        fake.pURLArgs->Parse("x=1", 20000);
        snprintf(fake.fullHTTPPath, sizeof fake.fullHTTPPath, "http://demo.example/page.html");
        fake.MakeCurrentSpecialURL();
    }
    void TearDown() override {
        HTTPObjectCache::FlushAll();
        TemplateSetTagRunner(nullptr);
        HTTPSetTemplates(fSavedTemplates);
        HTTPSetTemplateLoaderSettings(fSavedLoader);
        SetMIMETypeLookup(fSavedMIME);
        std::error_code ignored;
        std::filesystem::remove_all(fFolder, ignored);
    }
    void Add(const std::string& path, const Doc& d) { fake.docs[Site(path)] = d; }
    void WriteTemplate(const std::string& name, const std::string& text) {
        std::ofstream(fFolder + "/en/" + name) << text;
    }
    std::string Run(const std::string& text) {
        TemplateCompiler c(&fake);
        int32_t status = 0;
        std::string bytes;
        EXPECT_TRUE(c.CompileText(text, "page", nullptr, &status, &bytes));
        fake.sndData.clear();
        TemplateRunInput in;
        in.name = "page";
        fLast = RunTemplate(fake, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in);
        return fake.sndData;
    }
    // The including page's request state, as text.
    std::string State() {
        char line[4096];
        char server[2048];
        PStrListToPath(fake.serverPath, server, sizeof server);
        snprintf(line, sizeof line, "%s|%s|%p|%p|%s|%d|%d|%d|%d|%s|%d|%d|%d", fake.curHTTPPath, fake.fullHTTPPath,
                 static_cast<void*>(fake.pURLParser.get()), static_cast<void*>(fake.pURLArgs.get()),
                 fake.pURLArgs && fake.pURLArgs->GetValue("x") ? fake.pURLArgs->GetValue("x") : "-", fake.isUserLogin,
                 fake.peekFlag, fake.includeLevel, fake.listIncludeLevel, server, fake.lowerPane.start,
                 fake.lowerPane.end, fake.curOp);
        return line;
    }

    MIMETypeLookupFn fSavedMIME = nullptr;
    TemplateLoaderSettings fSavedLoader;
    HTTPTemplates* fSavedTemplates = nullptr;
    std::string fFolder;
    FakeCore fake;
    ZPErr fLast = 0;
};

struct IncludeRow {
    const char* page;
    const char* out;
    const char* calls;  // null: not checked
};

TEST_F(Include, DocumentsAndNesting) {
    const std::vector<IncludeRow> rows = {
        {"a<!--#include virtual=\"/docs/part.txt\"-->b", "aPARTb", "open |/1:12|WWW|DOCS|PART.TXT; close"},
        // A file include is below the including document's folder.
        {"<!--#include file=\"docs/part.txt\"-->", "PART", "open |/1:12|WWW|DOCS|PART.TXT; close"},
        {"<!--#include virtual=\"docs/part.txt\"-->", "PART", nullptr},
        // Three levels nest: each sees its own path; the fourth is refused and the third goes on.
        {"<!--#include virtual=\"/docs/a.shtml\"-->",
         "A[B[C(/docs/sub/c.shtml)[\r\n<!--IS Script: Including file &quot;d.txt&quot; exceeded nesting limit 4-->\r\n]]]",
         "open |/1:12|WWW|DOCS|A.SHTML; open |/1:12|WWW|DOCS|B.SHTML; open |/1:12|WWW|DOCS|SUB|C.SHTML; close; close; "
         "close"},
        // A document that includes itself runs three times, then the nesting ends it.
        {"<!--#include virtual=\"/docs/self.shtml\"-->",
         "SSS\r\n<!--IS Script: Including file &quot;/docs/self.shtml&quot; exceeded nesting limit 4-->\r\n", nullptr},
        // A missing document: its error, and the page goes on.
        {"x<!--#include virtual=\"/docs/missing.txt\"-->y",
         "x\r\n<!--IS Script: Error 1081 occured when including file &quot;/docs/missing.txt&quot;-->\r\ny",
         "open |/1:12|WWW|DOCS|MISSING.TXT"},
        // Other directives' kinds include nothing.
        {"<!--#include var=\"x\"-->.", "\r\n<!--SSI: Unknown #include argument &#39;var&#39;-->\r\n.", ""},
    };
    const std::string before = State();
    for (const IncludeRow& row : rows) {
        // Each row from the core server (the cache's own test is below).
        HTTPObjectCache::FlushAll();
        fake.calls.clear();
        EXPECT_EQ(Run(row.page), row.out) << "row: " << row.page;
        EXPECT_EQ(fLast, 0) << row.page;
        if (row.calls) EXPECT_EQ(fake.Calls(), row.calls) << "row: " << row.page;
        EXPECT_EQ(State(), before) << "row: " << row.page;
        EXPECT_TRUE(fake.stack.empty()) << row.page;
    }
}

TEST_F(Include, PathsOutsideTheSiteAreRefused) {
    const std::vector<std::string> dots = {
        "file=\"../part.txt\"", "file=\"docs/../../x\"", "virtual=\"/docs/../docs/part.txt\"", "virtual=\"../x\"",
        "file=\"%2e%2e/x\"", "virtual=\"/docs/%2E%2E/x\"", "file=\"docs/..\"", "virtual=\"/a/..?x=1\"",
        "file=\"..\\\\x\"",
    };
    const std::vector<std::string> absolute = {
        "file=\"/docs/part.txt\"", "file=\"~bob/x\"", "virtual=\"http://other.example/x\"", "virtual=\"c:/x\"",
        "virtual=\"/1:3/Config\"", "virtual=\"//1:3/Config\"", "virtual=\"%2F1:3/Config\"", "virtual=\"/a%00b\"",
        "virtual=\"/docs\\\\part.txt\"",
    };
    const std::string before = State();
    for (const std::string& arg : dots) {
        fake.calls.clear();
        const std::string out = Run("<!--#include " + arg + "-->");
        EXPECT_NE(out.find("Cannot include files starting with &quot;../&quot;"), std::string::npos) << arg << ": " << out;
        EXPECT_EQ(fake.Calls(), "") << arg;
        EXPECT_EQ(State(), before) << arg;
    }
    for (const std::string& arg : absolute) {
        fake.calls.clear();
        const std::string out = Run("<!--#include " + arg + "-->");
        EXPECT_NE(out.find("Cannot include files by an absolute path"), std::string::npos) << arg << ": " << out;
        EXPECT_EQ(fake.Calls(), "") << arg;
        EXPECT_EQ(State(), before) << arg;
    }
    // "//path" of anyone but a logged-in user is the site's path, never the server's root.
    fake.calls.clear();
    EXPECT_EQ(Run("<!--#include virtual=\"//docs/part.txt\"-->"), "PART");
    EXPECT_EQ(fake.Calls(), "open |/1:12|WWW|DOCS|PART.TXT; close");
}

TEST_F(Include, ListingsInPlace) {
    fake.lowerPane.start = 7;
    fake.lowerPane.end = 9;
    const std::string before = State();
    EXPECT_EQ(Run("[<!--#include virtual=\"/docs/\"-->]"), "[<ul title=\"docs\"><li>part.txt</li><li>big.txt</li></ul>]");
    EXPECT_EQ(fLast, 0);
    EXPECT_EQ(State(), before);
    // A listing whose row includes a listing: the inner one is refused.
    fake.calls.clear();
    WriteTemplate("-17.html", "<li><!--#include virtual=\"/docs/lists.shtml\"--></li>");
    const std::string out = Run("<!--#include virtual=\"/nested/\"-->");
    EXPECT_EQ(out, "<ul title=\"nested\"><li>\r\n<!--IS Script: Including list &quot;/docs/&quot;: Exceeded max nested "
                   "list level of 1-->\r\n</li></ul>");
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(fake.stack.empty());
    // Without list templates a folder is not found.
    std::filesystem::remove(fFolder + "/en/-1.html");
    EXPECT_EQ(Run("<!--#include virtual=\"/docs/\"-->"),
              "\r\n<!--IS Script: Error 1081 occured when including file &quot;/docs/&quot;-->\r\n");
    EXPECT_EQ(State(), before);
}

TEST_F(Include, CachedDocumentsAreNotReadAgain) {
    HTTPObjCacheItem page;
    fake.pCacheItem = &page;
    fake.docs[Site("/docs/part.txt")].data = "PART";
    fake.stack.clear();
    EXPECT_EQ(Run("<!--#include virtual=\"/docs/part.txt\"--><!--#include virtual=\"/docs/a.shtml\"-->"),
              "PARTA[B[C(/docs/sub/c.shtml)[\r\n<!--IS Script: Including file &quot;d.txt&quot; exceeded nesting limit "
              "4-->\r\n]]]");
    // The second time every document comes from the cache: the core server is asked nothing,
    // and the parsed ones run from their compiled forms.
    fake.calls.clear();
    fake.docs[Site("/docs/part.txt")].data = "CHANGED";
    EXPECT_EQ(Run("<!--#include virtual=\"/docs/part.txt\"--><!--#include virtual=\"/docs/a.shtml\"-->"),
              "PARTA[B[C(/docs/sub/c.shtml)[\r\n<!--IS Script: Including file &quot;d.txt&quot; exceeded nesting limit "
              "4-->\r\n]]]");
    EXPECT_EQ(fake.Calls(), "");
    ZPErr err = 0;
    HTTPObjCacheItem* compiled = HTTPObjectCache::Find("|/1:12|WWW|DOCS|A.SHTML|#compiled", &err, nullptr, fake.fTask.value);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->ssiMode, 1);
    fake.pCacheItem = nullptr;
}

TEST_F(Include, AClosedConnectionEndsThePage) {
    fake.step = 1000;
    auto* closed = new CHTTPMemStream("");
    fake.stream.reset(closed);  // not held: the client is gone
    const std::string out = Run("a<!--#include virtual=\"/docs/big.txt\"-->b");
    // What came before, a part of the document at most, its error, and nothing after it.
    EXPECT_EQ(out.substr(0, 2), "az") << out.substr(0, 100);
    EXPECT_EQ(out.substr(out.size() - 5), "-->\r\n") << out.substr(out.size() > 100 ? out.size() - 100 : 0);
    EXPECT_EQ(fLast, kTemplateConnClosed);
    EXPECT_TRUE(fake.stack.empty());
}

TEST_F(Include, CGIPathsRunTheProgram) {
    // No program answers here: the page goes on, nothing is asked of the core server.
    fake.calls.clear();
    EXPECT_EQ(Run("a<!--#include virtual=\"/cgi-bin/none.sh\"-->b"), "ab");
    EXPECT_EQ(fLast, 0);
    EXPECT_EQ(fake.Calls(), "");
}

}  // namespace
