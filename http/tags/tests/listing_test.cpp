// Object URLs in every form and the project's folder-listing row template run over a fake folder
// three levels down: names, dates, icons and links of each row.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/url_parser.h"
#include "http/tags/tag_dates.h"
#include "http/script/is_script.h"
#include "http/tags/tag_run.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "tag_items.h"
#include "zp/zp_date.h"

namespace {

// Each test builds an MLItem by hand and checks the text it turns into, either through
// MakeObjectURL directly or by compiling a template and running it over the item. The Listing
// fixture gives both routes the same logged-in session and page path, so absolute links start with
// /Login/Top/Middle/Low/. Ids whose site equals this constant count as local, which decides
// between the short S form and the form that spells the site out. Templates are compiled once per
// test, and RunRow then empties the session's collected output before each run so that rows can be
// compared one by one.
constexpr uint32_t kLocalSite = 0x10;

// A session on the page of the folder /Top/Middle/Low/ of a logged-in user, its output collected.
class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* stream = new CHTTPMemStream("");
        stream->Hold(true);  // the browser stays connected while the row's loop over the columns runs
        s.stream.reset(stream);
        // RunRow reads the page back from s.sndData, so the output has to be diverted there.
        s.sndDiverted = 1;
        s.curOp = opGet;
        s.isUserLogin = 1;
        // The current path has no login prefix while the full one below has it. The absolute form
        // gets its /Login from isUserLogin, not from this string.
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Top/Middle/Low/");
        snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "https://demo.example/Login/Top/Middle/Low/");
        SetObjIDServerSiteSource([]() { return kLocalSite; });
        HTTPInstallTags();
        HTTPInstallScriptRoom();  // the row's loop over the schema's columns
    }
    // These setters take no session, so what they install would outlive s and reach later tests in
    // the same process. An empty hook set or a null puts each one back.
    void TearDown() override {
        SetObjIDServerSiteSource(nullptr);
        TemplateSetScriptHooks(TemplateScriptHooks{});
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    CICHTTP s;
};

using tagtest::Ids;
using tagtest::Item;

// The buffer starts full of 'x', so a terminator that was not written shows up as trailing x's in
// the result. The size handed over counts the terminator. A refusal comes back as "(none)", which
// keeps it apart from a URL that is merely empty.
std::string URL(CICHTTP& s, const MLItem& item, int form, bool idOnly = false, size_t size = 1024) {
    std::string out(size, 'x');
    bool ok = MakeObjectURL(s, &item, form, idOnly, out.data(), size);
    // A std::string keeps a zero behind its last character, so this strlen stops at size even if
    // the call wrote no terminator.
    out.resize(strlen(out.c_str()));
    if (!ok) EXPECT_EQ(out, "") << "a URL that does not fit is not written";
    return ok ? out : "(none)";
}

// Forms 0 and 1 give the element alone, form 2 puts the login prefix and page path in front, and
// form 3 adds scheme and host. Form 6 also writes the path but takes the name even where ids
// exist: "m n" with local ids becomes /Login/Top/Middle/Low/m%20n.
TEST_F(Listing, ObjectURLsInEveryForm) {
    // The two differ in the site alone. For local the site is dropped, giving S0000012A-0000001C;
    // for other it is written in the middle, giving 0000012A-0000000B-0000001C.
    const Ids local{0x12A, kLocalSite, 0x1C}, other{0x12A, 0xB, 0x1C};
    MLItem special = Item("<x>&y", 22, {0x12A, kLocalSite, 0});
    special.FormID = 20503;
    // With no object id or site, the SysID 0x1C is all there is to link by. Status 0x4 on this
    // kind selects I0000001C, and without it the link falls back to the name. A chat, kind 14,
    // needs 0x20 for the same effect.
    MLItem sent = Item("Sent", 4, {0, 0, 0x1C});
    MLItem::SetStatus(&sent, 0x4);
    // The same bits in the word a directory entry keeps its name attributes in: not the status.
    MLItem attributesOnly = Item("Sent", 4, {0, 0, 0x1C});
    attributesOnly.status = 0x4;
    MLItem chat = Item("c", 14, {0, 0, 0x1C});
    MLItem::SetStatus(&chat, 0x20);
    MLItem chatAttributes = Item("c", 14, {0, 0, 0x1C});
    chatAttributes.status = 0x20;
    // The 5 in FOV5 is the site 0x80000005 without its top bit, and the object id 0x1A follows it.
    // Status 0x1000 turns the O into an A, and kind 2 adds the closing slash.
    MLItem aliasFolder = Item("f", 2, {0x1A, 0x80000005u, 0});
    MLItem::SetStatus(&aliasFolder, 0x1000);
    MLItem folderAttributes = Item("f", 2, {0x1A, 0x80000005u, 0});
    folderAttributes.status = 0x1000;
    struct {
        const char* name;
        MLItem item;
        int form;
        bool idOnly;
        const char* url;
    } rows[] = {
        {"folder by name, element", Item("Q&A 7", 2), 0, false, "Q%26A%207/"},
        {"folder by name, relative", Item("Q&A 7", 2), 1, false, "Q%26A%207/"},
        {"folder by name, absolute", Item("Q&A 7", 2), 2, false, "/Login/Top/Middle/Low/Q%26A%207/"},
        {"folder by name, full", Item("Q&A 7", 2), 3, false, "https://demo.example/Login/Top/Middle/Low/Q%26A%207/"},
        {"tilde stays", Item("~home", 2), 0, false, "~home/"},
        {"S form", Item("m", 4, local), 0, false, "S0000012A-0000001C"},
        {"S form absolute", Item("m", 4, local), 2, false, "/Login/Top/Middle/Low/S0000012A-0000001C"},
        {"pair form", Item("m", 4, other), 0, false, "0000012A-0000000B-0000001C"},
        {"pair form without SysID", Item("m", 4, {0x12A, 0xB, 0}), 0, false, "0000012A-0000000B"},
        {"F form", Item("m", 4, {0x1A, 0x80000005u, 0}), 0, false, "FOV5-0000001A"},
        {"F form of a thread", Item("m", 37, {0x1A, 0x80000005u, 0, 0x2B}), 0, false, "FLV5-0000001A-0000002B"},
        {"I form", sent, 0, false, "I0000001C"},
        {"name attributes only: by name", attributesOnly, 0, false, "Sent"},
        {"I form of a chat", chat, 0, false, "I0000001C"},
        {"chat with name attributes only: by name", chatAttributes, 0, false, "c"},
        {"F form of a container marked A", aliasFolder, 0, false, "FAV5-0000001A/"},
        {"container with name attributes only: O", folderAttributes, 0, false, "FOV5-0000001A/"},
        {"by name under kind 6", Item("m n", 4, local), 6, false, "/Login/Top/Middle/Low/m%20n"},
        {"file by name", Item("a b%?.txt", 6, local), 0, false, "a%20b%25%3F.txt"},
        {"special document", special, 0, false, "S0000012A.0/%3Cx%3E%26y"},
        {"special document by id", special, 0, true, "S0000012A"},
        {"invalid UTF-8 encoded", Item("\xFF\xFE/", 2), 0, false, "%FF%FE%2F/"},
        {"quotes and angles", Item("\"<'>", 2), 0, false, "%22%3C%27%3E/"},
    };
    for (const auto& row : rows) EXPECT_EQ(URL(s, row.item, row.form, row.idOnly), row.url) << row.name;

    // Files by id when the site asks for it: the id, ".-1" and the name; the object alone by id.
    s.settings.legacyFileURLs = 1;
    // The item has the same ids as the "file by name" row above, so the setting alone moves it
    // from a name link to an id link. Asking for the id only drops the slash and the name but
    // keeps ".-1".
    EXPECT_EQ(URL(s, Item("a b.txt", 6, local), 0), "S0000012A-0000001C.-1/a%20b.txt");
    EXPECT_EQ(URL(s, Item("a b.txt", 6, local), 0, true), "S0000012A-0000001C.-1");
    s.settings.legacyFileURLs = 0;
}

TEST_F(Listing, URLThatDoesNotFitIsNotWritten) {
    // A slash inside a name is encoded as %2F, so 255 of them take 765 characters, and the
    // folder's closing slash makes 766.
    MLItem long255 = Item(std::string(255, '/'), 2);
    std::string full = URL(s, long255, 0);
    EXPECT_EQ(full.size(), 255u * 3 + 1);
    // A buffer of 766 bytes has no room for the terminator, so the call must refuse; 767 bytes are
    // just enough.
    EXPECT_EQ(URL(s, long255, 0, false, full.size()), "(none)");
    EXPECT_EQ(URL(s, long255, 0, false, full.size() + 1), full);
    // With the path in front it passes the 1,023 characters of a URL: none at all.
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/%s/", std::string(300, 'p').c_str());
    // The 4,096-byte buffer is ample, so the refusal comes from the limit on the URL itself: 6
    // characters for /Login, 302 for the path and 766 for the element make 1,074.
    EXPECT_EQ(URL(s, long255, 2, false, 4096), "(none)");
}

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that before compiling.
std::string SourceFile(const char* path) {
    std::ifstream f(std::string(ZR_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

std::string RunRow(CICHTTP& s, const std::string& compiled, MLItem* item) {
    // One session serves several rows, and without this the output of earlier rows would still
    // stand in front of the current one.
    s.sndData.clear();
    TemplateRunInput in;
    in.name = "-17";
    in.runFlags = 1;
    in.item = item;
    EXPECT_EQ(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0);
    return s.sndData;
}

// The rows run from 1904-01-01 00:01 to 2039-12-31 23:59, which is 4,291,833,480 seconds. That
// span fits an unsigned 32-bit count but not a signed one.
uint32_t At(int y, int mo, int d, int h, int mi) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds t = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &t));
    return uint32_t(t);
}

TEST_F(Listing, RowTemplateOverAFolder) {
    std::string text = SourceFile("http/web/templates/en/-17");
    ASSERT_FALSE(text.empty());
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    ASSERT_TRUE(c.CompileText(text, "-17", LegacyListTagTable, &status, &compiled));
    // A true result from CompileText is not taken as enough: the dump of the compiled form must
    // not contain the word "error" either. The dump is printed on failure to show where it stands.
    ASSERT_EQ(DumpCompiledTemplate(compiled).find("error"), std::string::npos) << DumpCompiledTemplate(compiled);

    MLItem withSubject = Item("ignored name", 4, {0x12A, kLocalSite, 0x1C}, At(2026, 1, 2, 9, 30));
    // With this flag the title comes from field 9 and "ignored name" must not be shown. The link
    // is not built from the name either, because the item has local ids.
    withSubject.itemFlags = 0x10;  // the title is the subject
    const char subject[] = "Re: <b>Budget</b> & \"plans\"";
    MLItem::SetFieldData(&withSubject, 9, 0, subject, strlen(subject));
    MLItem file = Item("Notes 1904.txt", 6, {}, At(1904, 1, 1, 0, 1));
    // Field 12 feeds the size column: 2,048 gives "2 KB", and the rows that leave it unset expect
    // "0 KB".
    MLItem::SetFieldLong(&file, 12, 2048);
    struct {
        const char* name;
        MLItem item;
        const char* icon;
        const char* href;
        const char* title;
        const char* date;
        const char* size;
    } rows[] = {
        {"subfolder", Item("Lower & Co", 2, {}, At(2026, 3, 5, 14, 7)), "folder", "Lower%20%26%20Co/", "Lower &amp; Co",
         "2026-03-05 14:07", "0 KB"},
        {"message", withSubject, "message", "S0000012A-0000001C", "Re: &lt;b&gt;Budget&lt;/b&gt; &amp; &quot;plans&quot;",
         "2026-01-02 09:30", "0 KB"},
        {"file", file, "document", "Notes%201904.txt", "Notes 1904.txt", "1904-01-01 00:01", "2 KB"},
        {"dated 2039", Item("late", 4, {}, At(2039, 12, 31, 23, 59)), "message", "late", "late", "2039-12-31 23:59", "0 KB"},
        {"undated", Item("<script>", 4), "message", "%3Cscript%3E", "&lt;script&gt;", "0", "0 KB"},
    };
    // The same text needs two encodings within a row. "Lower & Co" is Lower%20%26%20Co/ in the
    // link and Lower &amp; Co in the title.
    for (auto& row : rows) {
        std::string out = RunRow(s, compiled, &row.item);
        std::string want = std::string("<tr data-template=\"-17\"><td class=\"icon\"><img src=\"") + "data:image/svg+xml,";
        // rfind with position 0 can match at the very start alone, so this is a starts-with test.
        EXPECT_EQ(out.rfind(want, 0), 0u) << row.name << ": " << out;
        EXPECT_NE(out.find(std::string("alt=\"") + row.icon + "\""), std::string::npos) << row.name << ": " << out;
        // Each row carries its box of the file-operation form, naming the row's own link; a row
        // without a sender has an empty sender's cell; the size is in kilobytes, rounded up.
        std::string cells = std::string("<td class=\"name\"><input type=\"checkbox\" class=\"pick\" form=\"fileop-form\" "
                                        "name=\"To\" value=\"") + row.href + "\" aria-label=\"Pick\"> <a href=\"" + row.href +
                            "\">" + row.title + "</a></td><td class=\"from\"></td><td class=\"date\">" + row.date +
                            "</td><td class=\"size\">" + row.size +
                            "</td><td class=\"status\"><span class=\"flag f0\" title=\"\"></span><span class=\"mark m0\">"
                            "</span><span class=\"attach a0\">"
                            "</span></td><td class=\"thread t-1\"><a href=\"" + row.href + "?NextInThread=1\"";
        // The cells are matched as one unbroken string, which fixes their order and the absence of
        // white space between them. The link occurs in three places: the checkbox value, the name
        // and the thread link.
        EXPECT_NE(out.find(cells), std::string::npos) << row.name << ":\n" << out << "\nwanted\n" << cells;
        EXPECT_NE(out.find("</td><td class=\"path\">"), std::string::npos) << row.name << ": " << out;
        EXPECT_EQ(out.substr(out.size() - 10), "</td></tr>") << row.name << ": " << out;
    }
    // The flagged mark is the status word's Urgent bit (IMAP4's \Flagged), beside the flag icon
    // of an unread message, each saying so in words.
    for (uint16_t status : {uint16_t(0x40), uint16_t(0xC0), uint16_t(0x80)}) {
        // A new item in each pass keeps the bits of one status from leaking into the next.
        MLItem flagged = Item("flagged", 4, {0x12B, kLocalSite, 0x1D}, At(2026, 1, 3, 8, 0));
        MLItem::SetStatus(&flagged, status);
        std::string out = RunRow(s, compiled, &flagged);
        // The two bits are independent: 0x40 sets the mark alone, 0x80 the unread flag alone, and
        // 0xC0 must show both.
        const bool urgent = status & 0x40, unread = status & 0x80;
        // The flag span keeps its title attribute even when that is empty, whereas the unset mark
        // span has no title at all.
        std::string marks = std::string("<td class=\"status\"><span class=\"flag f") + (unread ? "-7016" : "0") +
                            "\" title=\"" + (unread ? "Unread\">Unread" : "\">") + "</span>" +
                            (urgent ? "<span class=\"mark m1\" title=\"Flagged\">Flagged</span>" : "<span class=\"mark m0\"></span>");
        EXPECT_NE(out.find(marks), std::string::npos) << status << ":\n" << out << "\nwanted\n" << marks;
    }
}

// The parent entry of a listing: its link is the path above the page's folder.
TEST_F(Listing, ParentEntryLinksToTheFolderAbove) {
    // The other tests of this fixture run without a parser. The parent's link is worked out from
    // the page's own path, so one is supplied here, and s owns it.
    s.pURLParser.reset(new CURLParser("/Top/Middle/Low/"));
    MLItem parent;
    MLItem::Init(&parent);
    // The parent entry has no object behind it, hence -1 for both index and id. Its name is a
    // counted string: a length byte of 2, then two dots.
    parent.Index = -1;
    parent.ObjID = -1;
    parent.ObjType = 2;
    parent.name[0] = 2;
    parent.name[1] = parent.name[2] = '.';
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    // The bars are plain text that separates the three results: the link, the link without its
    // closing slash, and whether it exists.
    ASSERT_TRUE(c.CompileText("<X-MG-LIST-ITEM-URI>|<X-MG-LIST-ITEM-URI FULLYQUALIFIED NOSLASH>|"
                              "<X-MG-LIST-ITEM-URI EXISTS>",
                              "t", LegacyListTagTable, &status, &compiled));
    std::string out = RunRow(s, compiled, &parent);
    // The page is /Top/Middle/Low/, so dropping the last folder and adding the login prefix gives
    // /Login/Top/Middle/.
    EXPECT_EQ(out.substr(0, out.find('|')), "/Login/Top/Middle/");
    EXPECT_NE(out.find("/Login/Top/Middle|1"), std::string::npos) << out;
}

}  // namespace
