// The old list tags that reach the run time: flag and postmark icons of rows, folder subjects,
// object names, directory rows' addresses and user names, and the parts of the URL's date and
// time; every other old code writes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>

#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "mime/name_trans.h"
#include "tag_items.h"

namespace {

class LegacyTags : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    std::string Run(const std::string& text, MLItem* item) { return tagtest::RunText(s, text, item); }
    void Args(const char* query) {
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(query, 0);
    }
    CICHTTP s;
};

MLItem Row(const char* name, uint8_t type, uint16_t status) {
    MLItem it = tagtest::Item(name, type);
    MLItem::SetStatus(&it, status);
    return it;
}

TEST_F(LegacyTags, FlagAndPostmarkIcons) {
    MLItem unread = Row("a", 4, 0x80), outgoing = Row("b", 4, 0x08), sent = Row("c", 4, 0x08 | 0x20);
    struct Case {
        const char* tag;
        MLItem* item;
        int32_t login;
        const char* text;
    } cases[] = {
        {"CONFERENCE-ITEM-UNREAD-FLAG", &unread, 0, "/Icons/bs7016"},
        {"CONFERENCE-ITEM-UNREAD-FLAG", &unread, 1, "/Icons/s7016"},  // the resources have no icon 7016
        {"CONFERENCE-ITEM-UNREAD-FLAG", &sent, 1, "/Icons/bs7016"},
        {"CONFERENCE-ITEM-UNSENT-FLAG", &outgoing, 1, "/Icons/s7017"},
        {"CONFERENCE-ITEM-UNSENT-FLAG", &sent, 1, "/Icons/bs7017"},
        {"CONFERENCE-ITEM-UNSENT-FLAG", &outgoing, 0, "/Icons/bs7017"},
        {"CONFERENCE-FOLDER-FLAG-PATH", &unread, 1, "/Icons/$fflag"},
        {"CONFERENCE-FOLDER-FLAG-PATH", &unread, 0, "/Icons/b$fflag"},
        {"CONFERENCE-FOLDER-FLAG-OFF-PATH", &unread, 1, "/Icons/$fflagoff"},
        {"CONFERENCE-FOLDER-FLAG-OFF-PATH", &sent, 1, "/Icons/b$fflagoff"},
        {"POSTMARK-IMAGE-PATH", &sent, 0, "/Icons/151"},
        {"POSTMARK-IMAGE-PATH", &outgoing, 1, "/Icons/b151"},
        {"POSTMARK-IMAGE", &sent, 0,
         "<img src=\"/Icons/151\" alt=\"Postmark\" width=\"32\" height=\"32\" border=\"0\" />"},
        {"POSTMARK-IMAGE hspace=4 vspace=2", &outgoing, 0,
         "<img src=\"/Icons/b151\" alt=\"Postmark\" width=\"32\" height=\"32\" border=\"0\" hspace=4vspace=2/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " login " + std::to_string(c.login));
        s.isUserLogin = c.login;
        EXPECT_EQ(Run(std::string("<X-MG-") + c.tag + ">", c.item), c.text);
    }
}

TEST_F(LegacyTags, NamesOfRows) {
    MLItem plain = Row("Plans <2026>", 2, 0), subject = Row("Note", 4, 0), desktop = Row("Home", 0, 0);
    tagtest::AppendRecord(&subject, 9, 0, "\x0bRe: & more!", 12);
    struct Case {
        const char* tag;
        MLItem* item;
        const char* text;
    } cases[] = {
        {"CONFERENCE-FOLDER-SUBJECT", &plain, "Plans &lt;2026&gt;"},
        {"CONFERENCE-FOLDER-SUBJECT", &subject, "Re: &amp; more!"},
        {"OBJNAME", &plain, "Plans &lt;2026&gt;"},
        {"OBJNAME", &desktop, "-1"},  // the desktop's type (no localised name here)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(Run(std::string("<X-MG-") + c.tag + ">", c.item), c.text);
    }
}

TEST_F(LegacyTags, PartsOfTheURLsDateAndTime) {
    MLItem row = Row("a", 4, 0);
    struct Case {
        const char* query;
        const char* tag;
        const char* text;
    } cases[] = {
        {"Time=0930", "URL-24HOUR", "09"},   {"Time=0930", "URL_AMPM", "0"},     {"Time=1315", "URL_AMPM", "1"},
        {"Time=1200", "URL_AMPM", "1"},      {"Time=0000", "URL-HOUR", "12"},   {"Time=1315", "URL-HOUR", "01"},
        {"Time=0930", "URL-MINUTE", "30"},   {"Time=930", "URL-MINUTE", "0"},   {"Date=20260315", "URL-MONTH", "03"},
        {"Date=20260315", "URL-DAY", "15"},  {"Date=20260315", "URL-YEAR", "2026"},
        {"Date=2026031", "URL-DAY", "0"},    {"Time=0930", "URL-YEAR", "0"},    {"", "URL-HOUR", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.tag);
        if (*c.query) Args(c.query);
        else s.pURLArgs.reset();
        EXPECT_EQ(Run(std::string("<X-MG-") + c.tag + ">", &row), c.text);
    }
}

// A row's directory name: its user name URL-encoded; an address with "@" resolved, and the
// failing resolution ends the page with an error.
TEST_F(LegacyTags, DirectoryUserNames) {
    MLItem person = tagtest::Item("Bob Smith", 21);
    const std::string counted = std::string(1, char(9)) + "Bob Smith";
    tagtest::AppendRecord(&person, 8010, 0, counted.data(), counted.size());
    EXPECT_EQ(Run("<X-MG-DIRECTORY-ITEM-MG-USER-NAME>", &person), "Bob%20Smith");
}

// The link that writes to a directory row of a logged-in user: the name split at its last ","
// into name and site, unless the entry's kind keeps names whole (kinds 1, 2, 5 and 12), HTML-escaped
// and URL-encoded into the link; the site of Internet addresses is left out.
TEST_F(LegacyTags, DirectoryLinks) {
    struct Case {
        const char* name;
        uint32_t kind;
        const char* text;
    } cases[] = {
        {"Bob Smith,Elsewhere", 0, "<a href=\"/send/?To=Bob%20Smith,Elsewhere\">Bob Smith,Elsewhere</a>"},
        {"Bob Smith,Internet", 0, "<a href=\"/send/?To=Bob%20Smith\">Bob Smith</a>"},
        {"Group, the first,Elsewhere", 0,
         "<a href=\"/send/?To=Group,%20the%20first,Elsewhere\">Group, the first,Elsewhere</a>"},
        {"Group, the first", 1, "<a href=\"/send/?To=Group,%20the%20first\">Group, the first</a>"},
        {"Bob <Smith>", 0, "<a href=\"/send/?To=Bob%20%26lt;Smith%26gt;\">Bob &lt;Smith&gt;</a>"},
    };
    const char* tagName = "DIRECTORY-ITEM-EMAIL-HREF";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem person = tagtest::Item(c.name, 21);
        const std::string counted = std::string(1, char(strlen(c.name))) + c.name;
        tagtest::AppendRecord(&person, 8010, 0, counted.data(), counted.size());
        person.status = c.kind << 8;
        s.isUserLogin = 1;
        EXPECT_EQ(Run(std::string("<X-MG-") + tagName + ">", &person), c.text);
    }
}

// Codes the compiler rewrites into current tags write nothing here, and neither does a row-less
// run.
TEST_F(LegacyTags, OtherCodesWriteNothing) {
    MLItem row = Row("a", 4, 0x80);
    TemplateRecord r{};
    int32_t cursor = -1;
    for (uint32_t code : {45u, 80u, 112u, 160u, 190u, 198u}) {
        r.code = code;
        bool handled = true;
        EXPECT_EQ(RunLegacyTag(s, r, &cursor, 0, &row, &handled), nullptr) << code;
        EXPECT_FALSE(handled) << code;
    }
    r.code = 91;
    bool handled = false;
    EXPECT_EQ(RunLegacyTag(s, r, &cursor, 0, nullptr, &handled), nullptr);
    EXPECT_TRUE(handled);
}

}  // namespace
