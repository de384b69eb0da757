// The feed model apart from the network: feed texts against the items read from them, dates,
// character references, item HTML against what is left of it for a mailbox, the block list
// against URLs and items through the item template. Each row is the smallest text that shows its
// case, and prints itself when it fails.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clients/feed_document.h"
#include "clients/feed_render.h"
#include "clients/feed_template.h"
#include "clients/rss_msg.h"
#include "http/dav/client_records.h"
#include "http/script/is_script.h"
#include "mime/content_headers.h"
#include "zp/zp_date.h"

namespace {

// The page run's conditions, as the program installs them at its start.
const bool kFeedScriptRoom = (HTTPInstallScriptRoom(), true);

// 2003-12-13 18:30:02 UTC and 2003-12-13 00:00:00 UTC on the 1904 scale.
constexpr uint32_t kFeedT1 = 3154185002u;
// The two constants lie 66602 seconds apart, which is 18:30:02 into the day (64800 + 1800 + 2).
// Both are above 2^31, so they need the unsigned type.
constexpr uint32_t kFeedDay = 3154118400u;

// The rows of ItemFields fill this struct by position, so the order of the members is part of
// every row: title, link, date, description, enclosure, summary, guid, categories. Moving a member
// would compare the wrong fields without a compile error, since all are strings.
struct FeedReadItem {
    std::string title, link, date, description, enclosure, summary, guid, categories;
};

// Every readable item of the text, last in the document first; the header into *info.
std::vector<FeedReadItem> FeedReadAll(const std::string& text, FeedInfo* info = nullptr, std::string* error = nullptr) {
    FeedDocument doc(text.data(), text.size());
    FeedInfo local;
    // ReadHeader gets a place to write even when the caller has no use for the header.
    FeedInfo* in = info ? info : &local;
    std::vector<FeedReadItem> out;
    // The header is read before any item is asked for. When it fails the list stays empty, and a
    // missing error text becomes "" because a std::string cannot be made from a null pointer.
    if (!doc.ReadHeader(in)) {
        if (error) *error = doc.Error() ? doc.Error() : "";
        return out;
    }
    FeedItem item;
    // The walk starts at the end of the document and goes backwards, one item per step, through a
    // single FeedItem.
    for (bool more = doc.LastItem(&item); more; more = doc.PreviousItem(&item)) {
        FeedReadItem r;
        // "(none)" keeps an absent element apart from an empty one: <title/> reads as "", an item
        // without a title as "(none)".
        r.title = item.title.value_or("(none)");
        r.link = item.link.value_or("(none)");
        r.date = item.date.value_or("(none)");
        r.description = item.description.value_or("(none)");
        r.enclosure = item.enclosure.value_or("(none)");
        r.summary = item.summary.value_or("(none)");
        r.guid = item.guid.value_or("(none)");
        // Categories have no "(none)" form; an item without them gives the empty string.
        r.categories = item.JoinCategories('|');
        out.push_back(r);
        // This runs before the loop's PreviousItem fills the same object, so the next item starts
        // empty and cannot show a field left over from this one.
        item.Clear();
    }
    return out;
}

// The second argument comes first in the document: channel elements stand before the items. The
// channel title is "T" in each text built here.
std::string FeedRSS2(const std::string& items, const std::string& channel = "") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>" + channel + items +
           "</channel></rss>";
}

// Every text is read twice, once directly for the result, error and dialect, and once through
// FeedReadAll for the titles. The rows also fix where items may sit: inside the channel for RSS
// 0.91 and 2.0, beside it for RSS 1.0. The version is compared exactly, so "2.0 " with its
// trailing blank gives kFeedRSS and not kFeedRSS2.
TEST(FeedModel, DialectsAndTheOrderOfItems) {
    struct Case {
        const char* name;
        std::string text;
        FeedDialect dialect;
        std::vector<std::string> titles;  // as read: last item first
        // Null means that ReadHeader must succeed; a text means that it must fail with exactly
        // these words. A feed without items is no failure: its header reads well and its list of
        // titles is empty.
        const char* error;
    } cases[] = {
        {"RSS 2.0, a textInput after the items", FeedRSS2("<item><title>a</title></item><item><title>b</title></item>"
                                                           "<textInput><title>search</title></textInput>"),
         kFeedRSS2, {"b", "a"}, nullptr},
        {"RSS 0.91", "<rss version=\"0.91\"><channel><item><title>a</title></item></channel></rss>", kFeedRSS, {"a"}, nullptr},
        {"version 2.0 and a blank is not 2.0", "<rss version=\"2.0 \"><channel><item><title>a</title></item></channel></rss>",
         kFeedRSS, {"a"}, nullptr},
        {"RSS 1.0, the namespace in capitals without its slash",
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"HTTP://PURL.ORG/RSS/1.0\">"
         "<channel><title>C</title></channel><item><title>x</title></item><item><title>y</title></item></rdf:RDF>",
         kFeedRSS1, {"y", "x"}, nullptr},
        {"an RDF root without the RSS namespace",
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><item><title>x</title></item></rdf:RDF>",
         kFeedUnknown, {}, "unknown type of feed document"},
        {"Atom", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>F</title><entry><title>1</title></entry>"
                 "<entry><title>2</title></entry></feed>",
         kFeedAtom, {"2", "1"}, nullptr},
        {"an item of a guid and a date only is passed over",
         FeedRSS2("<item><title>a</title></item><item><guid>g</guid><pubDate>x</pubDate></item>"), kFeedRSS2, {"a"}, nullptr},
        {"an item of an empty title is an item", FeedRSS2("<item><title/></item>"), kFeedRSS2, {""}, nullptr},
        {"no XML at all", "this is not a feed", kFeedUnknown, {}, "root node is NULL"},
        {"no items", FeedRSS2(""), kFeedRSS2, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedDocument doc(c.text.data(), c.text.size());
        FeedInfo info;
        const bool ok = doc.ReadHeader(&info);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) EXPECT_STREQ(doc.Error(), c.error);
        // The dialect is checked after a failure too: both failing rows expect kFeedUnknown.
        EXPECT_EQ(doc.Dialect(), c.dialect);
        std::vector<std::string> titles;
        // For a row whose header fails FeedReadAll returns an empty list, which is what such a row
        // gives as its titles.
        for (const FeedReadItem& i : FeedReadAll(c.text)) titles.push_back(i.title);
        EXPECT_EQ(titles, c.titles);
    }
}

TEST(FeedModel, HeaderValues) {
    FeedInfo info;
    FeedReadAll(FeedRSS2("", "<ttl>2</ttl><lastBuildDate> Sat, 13 Dec 2003 18:30:02 GMT </lastBuildDate>"
                             "<image><url>http://x/i.png</url><link>http://x/</link><description>D</description>"
                             "<width>88</width></image>"),
                &info);
    EXPECT_EQ(info.ttl, 2);
    // The blanks around the date in the element are gone, while the date itself stays as the feed
    // wrote it.
    EXPECT_EQ(info.lastUpdated.value_or(""), "Sat, 13 Dec 2003 18:30:02 GMT");
    EXPECT_EQ(info.imageWidth, 88);
    // The image's description fills both title and alt, and its link wraps the image. The width is
    // read into imageWidth but does not appear in the HTML.
    EXPECT_EQ(info.ImageHTML(), "<a href=\"http://x/\"><img src=\"http://x/i.png\" title=\"D\" alt=\"D\" /></a>");

    // RSS 1.0: a description after the title names the feed; the syndication module sets the ttl.
    FeedInfo rdf;
    FeedReadAll("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
                "xmlns:sy=\"http://purl.org/rss/1.0/modules/syndication/\"><channel><title>A</title>"
                "<description>B</description><sy:updatePeriod>hourly</sy:updatePeriod>"
                "<sy:updateFrequency>2</sy:updateFrequency></channel></rdf:RDF>",
                &rdf);
    EXPECT_EQ(rdf.title.value_or(""), "B");
    // An hourly period is 60 minutes, and two updates in it make one every 30.
    EXPECT_EQ(rdf.ttl, 30);

    // Filled by hand, without a link and a description: no anchor is written around the image, the
    // title alone gives a title attribute and no alt, and the quote in it is escaped so that it
    // cannot end the attribute.
    FeedInfo titled;
    titled.imageURL = "u";
    titled.imageTitle = "t\"q";
    EXPECT_EQ(titled.ImageHTML(), "<img src=\"u\" title=\"t&quot;q\" />");
}

// Escaping is the subtle part of these rows. In RSS the XML reader takes off one level and the
// rest is HTML already, so "&amp;amp;" in the text ends as "&amp;". Atom text content is plain
// text: "a &lt; b" is read as "a < b" and must be escaped again to become HTML. An enclosure keeps
// its attributes in their order, with url renamed to src or href.
TEST(FeedModel, ItemFields) {
    struct Case {
        const char* name;
        std::string text;
        // Categories are compared after cleaning: "News", " news " and "a,b" give "News|ab",
        // because blanks at the ends go, a repeat in another case is dropped and the comma is
        // taken out.
        FeedReadItem want;  // the fields compared; "(none)" for an absent one
    } cases[] = {
        {"RSS 2.0 with guid, categories and an Atom link beside the link",
         FeedRSS2("<item xmlns:atom=\"http://www.w3.org/2005/Atom\"><title> A </title><link>http://x/a</link>"
                  "<atom:link href=\"http://x/self\"/><guid>g1</guid><pubDate>Sat, 13 Dec 2003 18:30:02 GMT</pubDate>"
                  "<category>News</category><category> news </category><category>a,b</category></item>"),
         {"A", "http://x/a", "Sat, 13 Dec 2003 18:30:02 GMT", "(none)", "(none)", "(none)", "g1", "News|ab"}},
        {"Atom: the alternate link among three, id and updated",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>E</title><link rel=\"self\" href=\"http://x/s\"/>"
         "<link href=\"http://x/1\"/><link rel=\"alternate\" href=\"http://x/2\"/><link rel=\"replies\" href=\"http://x/r\"/>"
         "<id>urn:1</id><updated>2003-12-13T18:30:02Z</updated><category term=\"t1\"/></entry></feed>",
         {"E", "http://x/2", "2003-12-13T18:30:02Z", "(none)", "(none)", "(none)", "urn:1", "t1"}},
        {"Dublin Core date in RSS 2.0",
         FeedRSS2("<item xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><title>D</title><dc:date>2003-12-13</dc:date></item>"),
         {"D", "(none)", "2003-12-13", "(none)", "(none)", "(none)", "(none)", ""}},
        {"the content module replaces the description",
         FeedRSS2("<item xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><description>short</description>"
                  "<content:encoded><![CDATA[<p>long</p>]]></content:encoded></item>"),
         {"(none)", "(none)", "(none)", "<p>long</p>", "(none)", "(none)", "(none)", ""}},
        {"an escaped description stays HTML once",
         FeedRSS2("<item><description>AT&amp;amp;T &amp;lt;b&amp;gt; &lt;i&gt;x&lt;/i&gt;</description></item>"),
         {"(none)", "(none)", "(none)", "AT&amp;T &lt;b&gt; <i>x</i>", "(none)", "(none)", "(none)", ""}},
        {"Atom XHTML content: the div's children, blanks kept",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><content type=\"xhtml\">"
         "<div xmlns=\"http://www.w3.org/1999/xhtml\">Hello <b>x</b> world &lt;3</div></content></entry></feed>",
         {"(none)", "(none)", "(none)", "Hello <b>x</b> world &lt;3", "(none)", "(none)", "(none)", ""}},
        {"Atom text content is escaped, html content kept",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><content>a &lt; b</content>"
         "<summary type=\"html\">&lt;em&gt;s&lt;/em&gt;</summary></entry></feed>",
         {"(none)", "(none)", "(none)", "a &lt; b", "(none)", "<em>s</em>", "(none)", ""}},
        {"an audio enclosure becomes an embed",
         FeedRSS2("<item><title>t</title><enclosure url=\"http://x/a.mp3\" length=\"5\" type=\"audio/mpeg\"/></item>"),
         {"t", "(none)", "(none)", "(none)", "<embed src=\"http://x/a.mp3\" length=\"5\" type=\"audio/mpeg\" />", "(none)",
          "(none)", ""}},
        {"an image enclosure becomes an img",
         FeedRSS2("<item><title>t</title><enclosure type=\"image/png\" url=\"http://x/p.png\"/></item>"),
         {"t", "(none)", "(none)", "(none)", "<img type=\"image/png\" src=\"http://x/p.png\" />", "(none)", "(none)", ""}},
        {"another enclosure becomes a link that shows its URL",
         FeedRSS2("<item><title>t</title><enclosure url=\"http://x/d?a=1&amp;b=2\" type=\"application/pdf\"/></item>"),
         {"t", "(none)", "(none)", "(none)",
          "<a href=\"http://x/d?a=1&amp;b=2\" type=\"application/pdf\">http://x/d?a=1&amp;b=2</a>", "(none)", "(none)",
          ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FeedReadItem> items = FeedReadAll(c.text);
        // An ASSERT leaves the whole test, so items[0] below is never reached on an empty list;
        // the rows after a failing one are not run.
        ASSERT_EQ(items.size(), 1u);
        const FeedReadItem& i = items[0];
        EXPECT_EQ(i.title, c.want.title);
        EXPECT_EQ(i.link, c.want.link);
        EXPECT_EQ(i.date, c.want.date);
        EXPECT_EQ(i.description, c.want.description);
        EXPECT_EQ(i.enclosure, c.want.enclosure);
        EXPECT_EQ(i.summary, c.want.summary);
        EXPECT_EQ(i.guid, c.want.guid);
        EXPECT_EQ(i.categories, c.want.categories);
    }
}

TEST(FeedModel, NoEntityIsExpandedAndNoFileRead) {
    // Entity a is 10 letters and each following one is ten of the one before: b is 100, c is 1000,
    // and i, eight steps on, is 10^9. A reader that expanded &i; would need about a gigabyte for
    // the title and as much again for the description.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
        "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<rss version=\"2.0\"><channel><item><title>x&i;</title><description>&i;</description></item></channel></rss>";
    std::vector<FeedReadItem> items = FeedReadAll(bomb);
    // The entity declarations do not make the feed unreadable: its item is still found.
    ASSERT_EQ(items.size(), 1u);
    // The reference stays a reference node: the title's text is not the billion letters.
    EXPECT_LT(items[0].title.size() + items[0].description.size(), 100u) << items[0].title;

    // Here the entity names a local file in place of a text. If it were loaded, the description
    // would hold the file's lines, and "root:" is what the account file of a Unix system normally
    // contains.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY pw SYSTEM \"file:///etc/passwd\">]>"
        "<rss version=\"2.0\"><channel><item><title>t</title><description>&pw;</description></item></channel></rss>";
    items = FeedReadAll(external);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].description.find("root:"), std::string::npos) << items[0].description;
}

// The titles are the numbers 0 to 9999 in document order, so entry i of the backward walk must be
// 9999 - i; an item skipped or read twice shifts all that follow. The large count also makes a
// walk that starts over for every item show as a slow test.
TEST(FeedModel, ManyItemsAreReadOnceEachInOrder) {
    std::string items;
    for (int i = 0; i < 10000; i++) items += "<item><title>" + std::to_string(i) + "</title></item>";
    const std::vector<FeedReadItem> read = FeedReadAll(FeedRSS2(items));
    ASSERT_EQ(read.size(), 10000u);
    // ASSERT stops at the first wrong title, where EXPECT could print thousands of lines.
    for (int i = 0; i < 10000; i++) ASSERT_EQ(read[size_t(i)].title, std::to_string(9999 - i));
}

// All the forms of the first moment must give the same second. An offset is taken off to reach
// UTC: 19:30:02+01:00 and 13:30:02.5-05:00 are both 18:30:02. Fractions of a second are dropped, a
// time without a zone counts as UTC, and a date without a time is its midnight.
TEST(FeedDates, Forms) {
    struct Case {
        const char* text;
        bool known;
        uint32_t seconds;
    } cases[] = {
        {"2003-12-13T18:30:02Z", true, kFeedT1},
        {"2003-12-13T18:30:02.25Z", true, kFeedT1},
        {"20031213T183002Z", true, kFeedT1},
        {"20031213T183002", true, kFeedT1},
        {"2003-12-13T19:30:02+01:00", true, kFeedT1},
        {"2003-12-13T13:30:02.5-05:00", true, kFeedT1},
        {"2003-12-13T18:30:02", true, kFeedT1},
        {"Sat, 13 Dec 2003 18:30:02 GMT", true, kFeedT1},
        {"13 Dec 2003 19:30:02 +0100", true, kFeedT1},
        {"2003-12-13", true, kFeedDay},
        {"20031213", true, kFeedDay},
        {"2003-13-45T99:99:99Z", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t s = 0;
        EXPECT_EQ(ReadFeedDate(c.text, &s), c.known);
        // The seconds are compared for readable dates alone; what is left in s after a failure is
        // not fixed here.
        if (c.known) EXPECT_EQ(s, c.seconds);
    }
    // ParseFeedDate has no separate result for failure, so null and empty texts are told by 0.
    EXPECT_EQ(ParseFeedDate(nullptr), 0u);
    EXPECT_EQ(ParseFeedDate(""), 0u);
    // A text without a date is the present moment.
    const int64_t now = ZPNow();
    // The clock is read before the call and may move on in between, hence a tolerance of five
    // seconds. The comparison also needs ZPNow and ParseFeedDate to count from the same start.
    EXPECT_NEAR(double(ParseFeedDate("no date here")), double(now), 5.0);

    FeedItem item;
    item.date = "Sat, 13 Dec 2003 18:30:02 GMT";
    // A date already in the mail form comes back unchanged.
    EXPECT_EQ(item.FormattedDate(), "Sat, 13 Dec 2003 18:30:02 GMT");
    item.date = "2003-12-13T19:30:02+01:00";
    uint32_t back = 0;
    // The ISO date is written anew in another form. Reading that text back compares the moment
    // itself, so the test does not depend on the zone in which it was written.
    ASSERT_TRUE(ReadFeedDate(item.FormattedDate().c_str(), &back)) << item.FormattedDate();
    EXPECT_EQ(back, kFeedT1) << item.FormattedDate();
    // The weekday is worked out from the date, as the ISO text names none.
    EXPECT_EQ(item.FormattedDate().substr(0, 5), "Sat, ");
}

TEST(FeedDates, SyndicationInterval) {
    // The result is in minutes, the period divided by the number of updates in it: 60 / 2 = 30.
    EXPECT_EQ(SyndicationInterval("hourly", "2", ""), 30);
    // With everything empty the interval is one day, once: 24 * 60 = 1440.
    EXPECT_EQ(SyndicationInterval("", "", ""), 1440);
    // The period is matched without regard to case, an empty frequency counts as one and a null
    // base is accepted: 7 * 1440 = 10080.
    EXPECT_EQ(SyndicationInterval("WEEKLY", "", nullptr), 10080);
    // Zero means that no interval could be worked out, here for an unknown period and below for a
    // frequency of zero, which cannot be divided by.
    EXPECT_EQ(SyndicationInterval("fortnightly", "1", ""), 0);
    EXPECT_EQ(SyndicationInterval("daily", "0", ""), 0);
    // More updates than seconds in the period: no step, no endless walk.
    EXPECT_EQ(SyndicationInterval("hourly", "100000", "2000-01-01T00:00:00Z"), 0);
    // A base far back and a step of a minute: the next update is within the minute.
    const int32_t m = SyndicationInterval("hourly", "60", "1905-01-01T00:00:00Z");
    // The result depends on the moment the test runs, so a range is checked: 60 updates an hour
    // are 60 seconds apart, and the rest of such a step is 0 or 1 minute.
    EXPECT_GE(m, 0);
    EXPECT_LE(m, 1);
}

// The output is itself HTML, which decides each row. Numeric references become UTF-8, but those
// for markup characters stay escaped: "&#60;" gives "&lt;", not a bare "<". Text is decoded once,
// so "&AMP;#65;" ends as "&amp;#65;" and not as "A". "&#150;" is read by its Windows-1252
// position, an en dash. Numbers that name no character (0, a surrogate, anything above 0x10FFFF)
// are kept as text with the ampersand escaped.
TEST(FeedRender, CharacterReferences) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"AT&amp;T", "AT&amp;T"},
        {"&lt;b&gt;", "&lt;b&gt;"},
        {"&#65;&#x41;", "AA"},
        {"&AMP;#65;", "&amp;#65;"},
        {"&nbsp;x", "&nbsp;x"},
        {"&#8364;", "\xE2\x82\xAC"},
        {"&#233;t&#xE9;", "\xC3\xA9t\xC3\xA9"},
        {"&#150;", "\xE2\x80\x93"},
        {"fish & chips", "fish &amp; chips"},
        {"AT&T", "AT&amp;T"},
        {"end&", "end&amp;"},
        {"&#60;script&#62;", "&lt;script&gt;"},
        {"&#0;&#x110000;&#xD800;", "&amp;#0;&amp;#x110000;&amp;#xD800;"},
        {"&#99999999999999999999;", "&amp;#99999999999999999999;"},
        {"&#;", "&amp;#;"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeFeedEntities(c.in), c.out) << c.in;
}

// Three outcomes are told apart. Script, style, iframe and svg go together with their content,
// while form loses its tags and keeps its text. A link with a refused scheme keeps the attribute
// but empties it, and the scheme is judged after references are decoded and blanks and tabs are
// passed over, as in "jav&#x09;ascript:". Everything else is written in one regular form:
// attributes in double quotes, open elements closed, stray end tags dropped. Relative and mailto
// links pass unchanged.
TEST(FeedRender, SanitisedHTML) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<p>Hi <b>there</b></p>", "<p>Hi <b>there</b></p>"},
        {"<script>alert(1)</script>ok", "ok"},
        {"<SCRIPT SRC=x></SCRIPT>ok", "ok"},
        {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"\">x</a>"},
        {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a href=\"\">x</a>"},
        {"<a href=\" JaVaScRiPt:alert(1)\">x</a>", "<a href=\"\">x</a>"},
        {"<a href='vbscript:x'>x</a>", "<a href=\"\">x</a>"},
        {"<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", ""},
        {"<img src=\"data:text/html,x\">", "<img src=\"\">"},
        {"<div style=\"width: expression(alert(1))\">x</div>", "<div>x</div>"},
        {"<style>body{}</style>t", "t"},
        {"<iframe src=x></iframe>t", "t"},
        {"<svg><script>alert(1)</script></svg>t", "t"},
        {"<form action=x><input name=a>f</form>", "f"},
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"<b>open", "<b>open</b>"},
        {"</b>x<i>y</p></i>", "x<i>y</i>"},
        {"<!-- c --><p>x</p>", "<p>x</p>"},
        {"<a href=\"http://x/?a=1&b=2\" onclick=\"x\" target=_top>l</a>", "<a href=\"http://x/?a=1&amp;b=2\">l</a>"},
        {"<p title='a\"b'>t</p>", "<p title=\"a&quot;b\">t</p>"},
        // The mail rewriting keeps every embedded object from loading anything, sound too.
        {"<embed src=\"http://x/a.mp3\" type=\"audio/mpeg\">", "<embed src=\"\" type=\"audio/mpeg\">"},
        {"<embed src=\"x.swf\">", ""},
        {"<a href=\"mailto:a@b\">m</a><a href=\"/rel\">r</a>", "<a href=\"mailto:a@b\">m</a><a href=\"/rel\">r</a>"},
        {"&eacute;&amp;&#233; &bogus x", "&eacute;&amp;&#233; &amp;bogus x"},
        {"<p", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SanitizeFeedHTML(c.in), c.out) << c.in;
}

// What an item's HTML becomes on its way from the feed to the message body, for "<script>" in
// the forms feeds write it.
TEST(FeedRender, ScriptInEveryEncodingStaysOut) {
    // The rows differ in how many levels of escaping the feed has put around the tag. One level or
    // none leaves a real element after the XML is read, and it is removed with its content. Two
    // levels leave "&lt;script&gt;", which is text the reader is meant to see, so it stays, still
    // escaped.
    struct Case {
        const char* name;
        std::string text;
        // Null marks the row about the title, which is plain text: its tag is not removed but
        // escaped, and is looked for at the end of the title's link.
        const char* shown;  // what the reader sees of it, as it stands in the body
    } cases[] = {
        {"raw in CDATA", FeedRSS2("<item><title>t</title><description><![CDATA[<script>alert(1)</script>a]]></description></item>"), "a"},
        {"escaped once", FeedRSS2("<item><title>t</title><description>&lt;script&gt;alert(1)&lt;/script&gt;a</description></item>"), "a"},
        {"escaped twice", FeedRSS2("<item><title>t</title><description>&amp;lt;script&amp;gt;a</description></item>"),
         "&lt;script&gt;a"},
        {"numeric references", FeedRSS2("<item><title>t</title><description>&amp;#60;script&amp;#62;a</description></item>"),
         "&lt;script&gt;a"},
        {"XHTML content", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>t</title><content type=\"xhtml\">"
                          "<div xmlns=\"http://www.w3.org/1999/xhtml\"><script>alert(1)</script>a</div></content></entry></feed>",
         "a"},
        {"in the title", FeedRSS2("<item><title>&lt;script&gt;alert(1)&lt;/script&gt;</title></item>"), nullptr},
        {"an event attribute", FeedRSS2("<item><title>t</title><description>&lt;img src=x onerror=alert(1)&gt;a</description></item>"),
         "<img src=\"x\">a"},
    };
    // The template is shared by the whole program, and the divs searched for below are those of
    // the built-in one, so a template loaded earlier must go first.
    FreeFeedTemplate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedDocument doc(c.text.data(), c.text.size());
        FeedInfo info;
        // The header has to be read before the item, and both must succeed for the rendering to
        // mean anything; ASSERT ends the test otherwise.
        ASSERT_TRUE(doc.ReadHeader(&info));
        FeedItem item;
        ASSERT_TRUE(doc.LastItem(&item));
        const std::optional<std::string> html = RenderFeedItem(&item);
        ASSERT_TRUE(html.has_value());
        // The search ignores case and looks for a real "<", so the escaped "&lt;script&gt;" of
        // some rows does not match it.
        EXPECT_EQ(strcasestr(html->c_str(), "<script"), nullptr) << *html;
        EXPECT_EQ(strcasestr(html->c_str(), "onerror"), nullptr) << *html;
        // With the div's start and end around it, the text must be the whole description: nothing
        // may stand before or after it.
        if (c.shown) EXPECT_NE(html->find(std::string("<div id=\"description\">") + c.shown + "</div>"), std::string::npos) << *html;
        else EXPECT_NE(html->find("&lt;script&gt;alert(1)&lt;/script&gt;</a></div>"), std::string::npos) << *html;
    }
    FreeFeedTemplate();
}

// The steps share one template and depend on their order: the built-in one first, then a loaded
// one, then texts that bring the built-in one back.
TEST(FeedTemplate, BuiltInAndLoaded) {
    FreeFeedTemplate();
    FeedItem item;
    // Title and link are plain text and get escaped on the way into the page, whereas the
    // description is HTML and goes in as markup.
    item.title = "A & B";
    item.link = "http://x/a?b=1&c=2";
    item.date = "2003-12-13T18:30:02Z";
    item.description = "<p>d</p>";
    std::optional<std::string> html = RenderFeedItem(&item);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<div id=\"title\"><a href=\"http://x/a?b=1&amp;c=2\">A &amp; B</a></div>"), std::string::npos) << *html;
    // The check stops after the seconds and so leaves open how the zone is written.
    EXPECT_NE(html->find("<div id=\"date\">Sat, 13 Dec 2003 18:30:02"), std::string::npos) << *html;
    EXPECT_NE(html->find("<div id=\"description\"><p>d</p></div>"), std::string::npos) << *html;
    EXPECT_NE(html->find("<div id=\"link\"><a href=\"http://x/a?b=1&amp;c=2\">http://x/a?b=1&amp;c=2</a></div>"),
              std::string::npos) << *html;

    // No link: empty hrefs; an enclosure in place of the plain link; a script link is no link.
    FeedItem bare;
    bare.title = "t";
    // The embed survives with its type but an empty src, as in the sanitiser's rows.
    bare.enclosure = "<embed src=\"http://x/a.mp3\" type=\"audio/mpeg\" />";
    html = RenderFeedItem(&bare);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<a href=\"\">t</a>"), std::string::npos) << *html;
    EXPECT_NE(html->find("<div id=\"enclosure\"><a href=\"\"><embed src=\"\" type=\"audio/mpeg\"></a></div>"),
              std::string::npos) << *html;
    // The enclosure takes the place of the div that would show the link.
    EXPECT_EQ(html->find("id=\"link\""), std::string::npos) << *html;
    // The same item again, now with a link that has a refused scheme; the word must not appear
    // anywhere in the page, not even as text.
    bare.link = "javascript:alert(1)";
    html = RenderFeedItem(&bare);
    ASSERT_TRUE(html);
    EXPECT_EQ(html->find("javascript"), std::string::npos) << *html;

    // An Atom entry with a summary only shows the summary.
    FeedItem summary;
    summary.summary = "<em>s</em>";
    html = RenderFeedItem(&summary);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<div id=\"description\"><em>s</em></div>"), std::string::npos) << *html;

    // A small template that shows a value and a condition: the item has a link, so the first
    // branch is taken and "L" is written.
    const std::string own = "T:<!--#echo var=\"RSSTitle\"-->|<!--#if expr=\"$RSSLink\"-->L<!--#else-->N<!--#endif-->";
    LoadFeedTemplate(own.data(), own.size());
    EXPECT_EQ(FeedTemplateText(), own);
    html = RenderFeedItem(&item);
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, "T:A &amp; B|L");

    // A template with errors: the built-in one serves.
    const std::string bad = "<!--#echo nothing=\"x\"--><!--#bogus-->";
    // The text replaces the good template loaded above, and that one is not returned to: after a
    // failed load the built-in template is in force.
    LoadFeedTemplate(bad.data(), bad.size());
    EXPECT_EQ(FeedTemplateText(), kBuiltInFeedTemplate);
    html = RenderFeedItem(&item);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("<div id=\"title\">"), std::string::npos) << *html;

    // An empty text counts as no template at all.
    LoadFeedTemplate("", 0);
    EXPECT_EQ(FeedTemplateText(), kBuiltInFeedTemplate);
    // The tests that follow find the built-in template again.
    FreeFeedTemplate();
}

TEST(FeedBlock, RulesAgainstURLs) {
    // Its first 1023 characters are the pattern "^kept" and 1011 "x"; the "END" after them goes.
    const std::string longLine = "regexp:^kept" + std::string(1011, 'x') + "END" + std::string(974, 'y');
    const std::string doc = "# feeds we do not collect\r\n"
                            "+feed://blocked.example/keep.xml\n"
                            "http://blocked.example/*\n"
                            "regexp:evil[0-9]\n"
                            "feed://scheme.example/f.xml\n"
                            "++regexp:^http://evil7\n"
                            " regexp:spaced\n"
                            "REGEXP:upper\n" +
                            longLine + "\n" +
                            "after.example/*\n"
                            "[unbalanced\n"
                            "regexp:(\n"
                            "last.example/x";
    // The lists are shared by the whole program; rules left by another test would change the
    // answers below.
    ReleaseFeedBlockLists();
    // In two pieces, the second ending the document without a line end.
    RSSFeedBlock::HandleFilterData(doc.data(), 70, false);
    RSSFeedBlock::HandleFilterData(doc.data() + 70, doc.size() - 70, true);
    struct Case {
        const char* url;
        bool blocked;
    } cases[] = {
        {"http://blocked.example/news.xml", true},
        {"https://blocked.example/news.xml", false},
        {"HTTP://BLOCKED.EXAMPLE/a", true},
        {"http://blocked.example/keep.xml", false},
        {"http://elsewhere.example/evil3.xml", true},
        {"http://elsewhere.example/evil.xml", false},
        {"http://evil7.example/", false},
        {"http://scheme.example/f.xml", true},
        {"scheme.example/f.xml", true},
        {"https://scheme.example/f.xml", false},
        {"https://after.example/a", true},
        {"http://x/spaced", false},
        {" regexp:spaced", true},
        {"http://x/upper", false},
        {"http://after.example/a", true},
        {"http://last.example/x", true},
        {"http://fine.example/feed.xml", false},
    };
    // The URL is printed on failure, since these rows have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(IsFeedBlocked(c.url), c.blocked) << c.url;
    // The long line kept its first 1023 characters.
    EXPECT_TRUE(IsFeedBlocked(("kept" + std::string(1011, 'x')).c_str()));
    // One "x" fewer than the pattern holds must not match, which shows that the line was not cut
    // any shorter. The match above shows that "END" is not part of it: 7 characters of "regexp:",
    // 5 of "^kept" and 1011 of "x" are 1023.
    EXPECT_FALSE(IsFeedBlocked(("kept" + std::string(1010, 'x')).c_str()));
    ReleaseFeedBlockLists();
    // Releasing the lists takes effect at once: a URL that was blocked a moment ago passes.
    EXPECT_FALSE(IsFeedBlocked("http://blocked.example/news.xml"));
}

}  // namespace

namespace {

// Words in plain ASCII are left readable; a subject with other characters is written as encoded
// words.
TEST(FeedHeader, SubjectsAreEncodedAndFolded) {
    std::vector<std::string> lines = FoldedHeader("Subject", "Plain words");
    EXPECT_EQ(lines, std::vector<std::string>{"Subject: Plain words"});

    lines = FoldedHeader("Subject", "Caf\xC3\xA9 cr\xC3\xA8me");
    ASSERT_EQ(lines.size(), 1u);
    // The raw UTF-8 bytes must not reach the header, and "=?" is how an RFC 2047 encoded word
    // begins.
    EXPECT_EQ(lines[0].find("Caf\xC3\xA9"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("=?"), std::string::npos) << lines[0];
    char decoded[256];
    // The 9 characters skipped are "Subject: ". The decoder works in place and is given the size
    // of the buffer, so it needs a writable copy.
    std::snprintf(decoded, sizeof decoded, "%s", lines[0].c_str() + 9);
    RFC2047Decode(decoded, sizeof decoded, nullptr);
    EXPECT_STREQ(decoded, "Caf\xC3\xA9 cr\xC3\xA8me");

    // 400 characters of words: lines of at most 78, continued with a blank, nothing lost.
    std::string longSubject;
    // Each word has 9 characters, and with 39 blanks the subject has 399. Together with "Subject:
    // " that is 408, which cannot fit in fewer than six lines of 78.
    for (int i = 0; i < 40; i++) longSubject += (i ? " word" : "word") + std::to_string(i % 10) + "xxxx";
    lines = FoldedHeader("Subject", longSubject);
    ASSERT_GT(lines.size(), 4u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_LE(lines[i].size(), 78u) << lines[i];
        if (i) EXPECT_EQ(lines[i][0], ' ') << lines[i];
        joined += lines[i];
    }
    // Folding happens at a blank of the subject, and that blank becomes the first character of the
    // next line. Joining the lines with nothing between them therefore gives the header back
    // exactly.
    EXPECT_EQ(joined, "Subject: " + longSubject);
    // A line end in a title does not end the header.
    lines = FoldedHeader("Subject", "two\r\nlines");
    // The CR LF pair turns into a single blank. Left in, it would start a new header line with
    // text taken from the feed.
    EXPECT_EQ(lines, std::vector<std::string>{"Subject: two lines"});
}

TEST(FeedHeader, Categories) {
    EXPECT_EQ(FeedCategoriesValue({}), "");
    // Each category is followed by the byte 2, the last one too. The literal is in two parts
    // because a hex escape takes all the hex digits after it: "\x02ab" would be read as one
    // escape.
    EXPECT_EQ(FeedCategoriesValue({"News", "ab"}), "News\x02" "ab\x02");
    // More than 99 characters: cut at category boundaries from the end.
    const std::string forty(40, 'c');
    // Each category takes 41 characters with its end mark: three make 123, two make 82, so the
    // third is left out whole.
    EXPECT_EQ(FeedCategoriesValue({forty, forty, forty}), forty + "\x02" + forty + "\x02");
    // A single category longer than the limit is kept whole, since cutting it would leave part of
    // a name.
    EXPECT_EQ(FeedCategoriesValue({std::string(120, 'd')}), std::string(120, 'd') + "\x02");
}

// The complete list is compared, so the order of the lines and every blank count.
TEST(FeedHeader, ItemLines) {
    FeedHeaderFacts f;
    f.requestURL = "feed://news.example/rss";
    f.host = "gw.example";
    f.version = "1.0";
    f.transientID = 27;
    // The time and zone come in as finished texts, so the result does not depend on the clock or
    // zone of the machine running the test.
    f.timeText = "3:04:05 PM";
    f.zoneText = "+0100";
    // Both thread numbers are written as eight lower-case hex digits, with zeros in front: 0x1234
    // gives "00001234". The value in the next line is above 2^31 and must be printed as unsigned.
    f.threadNumber = 0x1234;
    f.threadValue = 0xABCDEF01u;
    f.messageID = "rss.00@gw.example";
    f.date = "Sat, 13 Dec 2003 18:30:02 GMT";
    f.subject = "(null)";
    f.to = "demo@demo.example";
    // The Received header takes three entries; the second and third begin with a tab, which makes
    // them continuations of the first.
    const std::vector<std::string> want = {
        "Received: from feed://news.example/rss", "\tby gw.example (Rivorovovu RSS Client v1.0)",
        "\ttransient id 27; 3:04:05 PM +0100",    "X-MG-Thread-ID: 00001234-abcdef01",
        "Message-ID: <rss.00@gw.example>",        "Date: Sat, 13 Dec 2003 18:30:02 GMT",
        "Subject: (null)",                        "To: demo@demo.example",
        "MIME-Version: 1.0",                      "Content-Type: text/html; charset=UTF-8",
        "X-MG-MachineGenerated: true"};
    EXPECT_EQ(FeedItemHeaderLines(f), want);
}

// The first list given to Update names the items the walk met, the second those to be remembered
// from now on, and the flag says whether the walk reached the end of the feed. In the second call
// "c" becomes known through the second list alone, and in the last one "b" stays known through the
// first list alone.
TEST(FeedSeen, UndatedItemsOnceEach) {
    // There is one store for the whole program, so the test empties it at its start and at its
    // end.
    FeedSeenStore& s = FeedSeenStore::Instance();
    s.Clear();
    s.Update("k", {"a", "b"}, {"a", "b"}, true);
    EXPECT_TRUE(s.Seen("k", "a"));
    // Items are remembered for each feed key separately; the same item name under another key is
    // new.
    EXPECT_FALSE(s.Seen("other", "a"));
    // A walk that ended early keeps what it did not reach; a whole walk forgets what the feed
    // no longer holds.
    s.Update("k", {"b"}, {"c"}, false);
    EXPECT_TRUE(s.Seen("k", "a"));
    EXPECT_TRUE(s.Seen("k", "c"));
    // "a" is missing from a whole walk, so the feed no longer holds it and it is forgotten.
    s.Update("k", {"b", "c"}, {}, true);
    EXPECT_FALSE(s.Seen("k", "a"));
    EXPECT_TRUE(s.Seen("k", "b"));
    s.Clear();
}

}  // namespace

namespace {

// A feed whose bytes do not convert from the encoding it names: read as far as they go, and
// nothing of it on the program's standard error.
TEST(FeedModel, BrokenEncodingsStayOffStandardError) {
    // The escape sequence switches ISO-2022-JP to two-byte characters, and the two bytes after it
    // are not valid there, so the conversion breaks in the middle of the title.
    const std::string text = std::string("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><rss version=\"2.0\"><channel>"
                                         "<item><title>a\x1b$B\xff\xfe</title></item></channel></rss>");
    // The capture has to begin before the first read, and it covers both texts; what they yield is
    // not compared.
    testing::internal::CaptureStderr();
    FeedReadAll(text);
    // The count of 41 ends the text just after "<r". It names UTF-16 but is written in single
    // bytes, and its length is odd.
    FeedReadAll(std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss/>\xff", 41));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// The dump reports through a plain function pointer that carries no data of the caller, so the
// text has to be collected in a global.
std::string gFeedCrashText;
// Pieces are appended, so it does not matter in how many calls the dump is written.
void FeedCrashOut(const char* text) { gFeedCrashText += text; }

TEST(FeedCrash, TheAnswerBeingRead) {
    gFeedCrashText.clear();
    DumpFeedResponse(&gFeedCrashText, nullptr, FeedCrashOut);
    EXPECT_NE(gFeedCrashText.find("Crash diagnostics for 0x"), std::string::npos) << gFeedCrashText;
    // A missing response must be reported and not followed; "(nil)" is the way glibc prints a null
    // pointer.
    EXPECT_NE(gFeedCrashText.find("pResponse: (nil)\n"), std::string::npos) << gFeedCrashText;

    HTTPClientResponse r;
    const std::string body = "<rss>\r\n<channel>broken";
    // The body is held in a handle, and zero means it was made. Without it the dump would have no
    // text to show, hence the ASSERT.
    ASSERT_EQ(ZPPtrToHandle(body.data(), &r.body, body.size()), 0);
    // Emptied so that the checks below cannot be met by text from the first dump.
    gFeedCrashText.clear();
    DumpFeedResponse(&gFeedCrashText, &r, FeedCrashOut);
    EXPECT_NE(gFeedCrashText.find("pResponse->Body.hBody: "), std::string::npos) << gFeedCrashText;
    // The text looked for stands after the CR LF in the body, so the dump must go on past the
    // first line.
    EXPECT_NE(gFeedCrashText.find("<channel>broken"), std::string::npos) << gFeedCrashText;
    gFeedCrashText.clear();
}

}  // namespace
