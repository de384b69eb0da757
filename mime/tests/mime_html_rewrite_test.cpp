// The rewriting of incoming HTML bodies: the tag rules, the scan, the value helpers and the
// second pass's "cid:" sources, in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mime/html_attrs.h"
#include "mime/html_rewrite.h"
#include "mime/immimein.h"
#include "zp/zp_mem.h"

namespace {

struct Rewritten {
    int32_t status;
    std::string text;
    uint32_t flags;
};

// The defaults stand for a first pass with sanitising on, link detection off and no pictures.
Rewritten Rewrite(const std::string& in, bool sanitise = true, bool urls = false, bool second = false,
                  CCIDList* cids = nullptr) {
    tHTMLRewriteEnv env;
    env.sanitise = sanitise;
    env.detectURLs = urls;
    env.secondPass = second;
    env.cidList = cids;
    // Both ids have unequal bytes, so that the byte order in which they are written into a picture
    // source shows in the second-pass test.
    env.messageIDCRC = 0x11223344u;
    env.siteID = 0xABCDEF01u;
    // The flags start at 0, so the bits compared later come from this run.
    Rewritten r{0, "", 0};
    // The length is passed along with the text, so a NUL inside does not end it: the six bytes of
    // "a\0b<p>" are read to the end.
    r.status = RewriteHTMLText(in.data(), in.size(), env, &r.text, &r.flags);
    return r;
}

struct Case {
    const char* what;
    // A std::string rather than a pointer, because one input holds a NUL and others are put
    // together at run time.
    std::string in;
    std::string out;
    uint32_t flags;
};

void RunTable(const Case* cases, size_t n, bool sanitise, bool urls) {
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        Rewritten r = Rewrite(c.in, sanitise, urls);
        // Status 0 is expected even of malformed markup: what was wrong with it is told by the
        // flags, not by a failure.
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.text, c.out) << c.what;
        EXPECT_EQ(r.flags, c.flags) << c.what;
    }
}

// Each kind of finding has its own bit and the bits add up: a style expression gives 0x04010000,
// which is 0x04000000 for script in a value plus 0x00010000 for style. Handlers give 0x02000000,
// script elements 0x00040000, iframes 0x00200000, embedded objects 0x00400000, and a tag removed
// as malformed 2. The acceptable-error masks are compared with such flags, so moving a bit changes
// which mail keeps an alternate body.
TEST(HTMLRewrite, TagRulesWithSanitising) {
    // A charset name of 300 characters, to show that the whole name is replaced by UTF-8 whatever
    // its length.
    const std::string longName(300, 'A');
    // A tag that needs no change comes out byte for byte, so id='b' keeps its single quotes. Once
    // a tag is rebuilt, bare values are quoted: removing the handler from <div
    // onpointerenter="x()" class=c> leaves class="c". Quoting alone raises no flag, nor does
    // dropping onload from a body tag. A link or source that names script keeps its attribute with
    // an empty value, while a handler attribute disappears entirely.
    const Case cases[] = {
        {"no markup", "just text, a < b and c > d", "just text, a < b and c > d", 0},
        {"tags without attributes", "<p>x<br/>y</p><hr>", "<p>x<br/>y</p><hr>", 0},
        {"canonical attributes stay", "<p class=\"a\" id='b'>x</p>", "<p class=\"a\" id='b'>x</p>", 0},
        {"img onerror, unquoted src", "<img src=x onerror=alert(1)>", "<img src=\"x\">", 0x02000000},
        {"upper-case handler", "<IMG SRC=\"a.png\" ONCLICK=\"go()\">", "<IMG SRC=\"a.png\">", 0x02000000},
        {"any on-name", "<div onpointerenter=\"x()\" class=c>t</div>", "<div class=\"c\">t</div>", 0x02000000},
        {"body onload without flag", "<body onload=\"x()\" bgcolor=red>", "<body bgcolor=\"red\">", 0},
        {"script href", "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"decimal reference", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"hex reference", "<a href=\"&#x6A;avascript:alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"tab reference inside", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"named colon", "<a href=\"javascript&colon;alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"named tab", "<a href=\"java&Tab;script:alert(1)\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"control bytes", "<a href=\"\x01 java\x02script:x\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"vbscript", "<a href='VBScript:msgbox'>x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"plain link kept", "<a href=\"http://x.example/?a=1&amp;b=2\">x</a>",
         "<a href=\"http://x.example/?a=1&amp;b=2\">x</a>", 0},
        {"data URL link", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a href=\"\">x</a>", 0x04000000},
        {"data picture kept", "<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">", 0},
        {"old script entity", "<p title=\"&{alert(1)}\">", "<p title=\"\">", 0x04000000},
        {"handler text in value", "<p title=\"onclick=alert(1)\">", "<p title=\"\">", 0x02000000},
        {"svg handler", "<svg onload=alert(1)><circle r=1 /></svg>", "<svg><circle r=\"1\" /></svg>", 0x02000000},
        {"svg link", "<svg><a xlink:href=\"javascript:alert(1)\">t</a></svg>", "<svg><a xlink:href=\"\">t</a></svg>",
         0x04000000},
        {"svg animate", "<svg><animate attributeName=href values=\"javascript&colon;alert(1)\"/></svg>",
         "<svg><animate attributeName=\"href\" values=\"\"/></svg>", 0x04000000},
        {"mathml link", "<math href=\"javascript:alert(1)\"><mi>x</mi></math>", "<math href=\"\"><mi>x</mi></math>",
         0x04000000},
        {"form action", "<form action=\"javascript:alert(1)\"><button formaction=javascript:x>b</button></form>",
         "<form action=\"\"><button formaction=\"\">b</button></form>", 0x04000000},
        {"style expression", "<p style=\"width:expression(alert(1))\">", "<p style=\"width:expression())\">", 0x04010000},
        {"style remote url", "<p style=\"background:url(http://x.example/track)\">", "<p style=\"background:url()\">",
         0x04010000},
        {"style remote picture kept", "<p style=\"background:url(http://x.example/a.png)\">",
         "<p style=\"background:url(http://x.example/a.png)\">", 0},
        {"style relative url kept", "<p style=\"background:url(rel/a)\">", "<p style=\"background:url(rel/a)\">", 0},
        {"style script url", "<p style=\"background:url('javascript:alert(1)')\">", "<p style=\"background:url()')\">",
         0x04010000},
        {"script element", "a<script>alert(1)</script>b", "ab", 0x00040000},
        {"script without end", "a<script>alert(1)", "a", 0x00040000},
        {"script end tag inside quotes", "<script>s=\"</script><img src=x onerror=alert(1)>\";</script>b", "b",
         0x00040000},
        {"stray script end", "a</script>b", "ab", 0x00040000},
        {"script prefix", "<scriptx>1</scriptx>b", ">b", 0x00040000},
        {"iframe", "a<iframe src=x></iframe>b", "ab", 0x00200000},
        {"iframe with markup", "<iframe src=x><b>t</b></iframe>", "<b>t</b></iframe>", 0x00200000},
        {"style import", "<style>@import url(x.css); p{color:red}</style>", "<style> p{color:red}</style>",
         0x00010000},
        {"style of script type", "<style type=\"text/javascript\">x</style>b", "b", 0x00040000},
        {"style handler", "<style onload=\"alert(1)\">p{}</style>b", "b", 0x02000000},
        {"style slash handler", "<style/onload=alert(1)>p{}</style>b", "b", 0x02000000},
        {"style expression text", "<style>p{width:expression(alert(1))}</style>",
         "<style>p{width:expression())}</style>", 0x04010000},
        {"stylesheet link", "<link rel=stylesheet href=\"http://x.example/a.css\">",
         "<link rel=\"stylesheet\" href=\"\">", 0x00010000},
        {"embed script access", "<embed src=\"movie.swf\" AllowScriptAccess='always'>",
         "<embed src=\"\" AllowScriptAccess='never' allownetworking='internal'>", 0x04400000},
        {"embed without access attribute", "<embed src=\"a.gif\">",
         "<embed src=\"a.gif\" allowscriptaccess=\"never\" allownetworking=\"internal\">", 0x00400000},
        {"embed svg data", "<embed src=\"data:image/svg+xml;base64,PHN2Zz4=\">",
         "<embed src=\"\" allowscriptaccess=\"never\" allownetworking=\"internal\">", 0x04400000},
        {"object script type", "<object type=\"text/x-scriptlet\" data=\"x.sct\"></object>",
         "<object type=\"text/x-scriptlet\" data=\"\"></object>", 0x00400000},
        {"object html data", "<object data=\"data:text/html;base64,PHNjcmlwdD4=\"></object>",
         "<object data=\"\"></object>", 0x00400000},
        {"object picture kept", "<object data=\"a.png\" type=\"image/png\"></object>",
         "<object data=\"a.png\" type=\"image/png\"></object>", 0},
        {"meta refresh to a URL", "<meta http-equiv=\"refresh\" content=\"0;url=http://x.example/\">",
         "<meta http-equiv=\"refresh\" content=\"\">", 0x04000000},
        {"meta refresh without URL key", "<meta http-equiv=\"refresh\" content=\"0;javascript:alert(1)\">",
         "<meta http-equiv=\"refresh\" content=\"\">", 0x04000000},
        {"meta refresh delay kept", "<meta http-equiv=\"refresh\" content=\"30\">",
         "<meta http-equiv=\"refresh\" content=\"30\">", 0},
        {"meta set-cookie", "<meta http-equiv=\"Set-Cookie\" content=\"a=b\">",
         "<meta http-equiv=\"Set-Cookie\" content=\"\">", 0x04000000},
        {"meta content type", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">", 0},
        {"meta content type utf-8 kept", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", 0},
        {"meta charset", "<meta charset=\"iso-8859-1\">", "<meta charset=\"UTF-8\">", 0},
        {"meta charset of 300", "<meta http-equiv=Content-Type content=\"text/html; charset=" + longName + "\">",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">", 0},
        // Tags whose attributes do not parse as a browser reads them are written anew or removed.
        {"backslash in a quoted value", "<div title=\"x\\\" onmouseover=alert(1) y=\">t</div>",
         "<div title=\"x\\&quot; onmouseover=alert(1) y=\">t</div>", 0},
        {"backquote value", "<a title=`x onmouseover=alert(1)`>t</a>", "<a title=\"x onmouseover=alert(1)\">t</a>", 0},
        {"quote never closes", "<p title=\"abc>text", "text", 0x00000002},
        {"quote inside the tag end", "<div title=\"a>b\" onmouseover=alert(1)>", "b\" onmouseover=alert(1)>",
         0x00000002},
        {"name that is no name", "<div \"x>\" onmouseover=alert(1)>", "\" onmouseover=alert(1)>", 0x00000002},
        {"slash before a handler", "<img/src=x/onerror=alert(1)>", "<img src=\"x/onerror=alert(1)\">", 0},
        {"tag without end", "a<img src=x onerror=alert(1)", "a", 0x02000002},
        {"tag cut off before a deleted element", "<p title=x <script></script>onmouseover=alert(1)>",
         "onmouseover=alert(1)>", 0x00040002},
        {"tag cut by the next tag", "<p title=\"x<img src=x onerror=alert(1)>\">", "<img src=\"x\">\">", 0x02000002},
        {"comment scanned", "<!-- <img src=x onerror=alert(1)> -->", "<!-- <img src=\"x\"> -->", 0x02000000},
        {"conditional comment scanned", "<!--[if x]><img src=x onerror=a()><![endif]-->",
         "<!--[if x]><img src=\"x\"><![endif]-->", 0x02000000},
        {"CDATA scanned", "<![CDATA[x>]<img src=x onerror=a()>]]>", "<![CDATA[x>]<img src=\"x\">]]>", 0x02000000},
        {"declaration kept", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", 0},
        // What is left on both sides of a deleted stretch does not join into a tag.
        {"join after a script", "<<script>x</script>img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>",
         0x00040000},
        {"join after a stray end", "<</script>img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>",
         0x00040000},
        {"join after a removed tag", "<<p title=\"abc>img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>",
         0x00000002},
        {"NUL inside", std::string("a\0b<p>", 6), "a\xEF\xBF\xBD" "b<p>", 0},
    };
    // An end tag inside quotes does not close a script element: the case with s="</script>...
    // loses everything up to the later end tag, the img included, and so raises only the script
    // bit. Where a deletion leaves a '<' directly before text, that '<' is written as &lt;,
    // because "<" followed by "img src=x" would otherwise read as a new tag.
    RunTable(cases, sizeof cases / sizeof cases[0], true, false);
}

// The limit applies to attribute text that has to be written anew, not to the length of what
// arrived.
TEST(HTMLRewrite, LongAttributesAreRemovedWhenTheyMustBeRewritten) {
    // Long enough to pass the limit on rebuilt attributes by itself.
    const std::string big(10000, 'A');
    // Written as it would be rebuilt: left as it came, however long.
    Rewritten kept = Rewrite("<p title=\"" + big + "\">t</p>");
    EXPECT_EQ(kept.text, "<p title=\"" + big + "\">t</p>");
    EXPECT_EQ(kept.flags, 0u);
    // Needs rewriting, and the new attribute text passes the limit: the tag goes.
    Rewritten gone = Rewrite("<p title=\"" + big + "\" onclick=x>t</p>");
    EXPECT_EQ(gone.text, "t</p>");
    // 0x02000000 for the handler plus 2 for the removed tag. Only the start tag goes; its text and
    // end tag stay.
    EXPECT_EQ(gone.flags, 0x02000002u);
    // An unquoted value of 10,000 characters (rebuilt quoted) goes too.
    Rewritten unquoted = Rewrite("<img src=" + big + ">x");
    // The same rule applies without any handler: the missing quotes alone force the rebuild that
    // is too long.
    EXPECT_EQ(unquoted.text, "x");
}

// With sanitising off, the img tag keeps its unquoted src and its handler and raises no flag, so
// ordinary tags are not even rebuilt. META is corrected all the same.
TEST(HTMLRewrite, WithoutSanitisingOnlyMetaAndCidChange) {
    const Case cases[] = {
        {"script kept", "<script>alert(1)</script>", "<script>alert(1)</script>", 0},
        {"handler kept", "<img src=x onerror=alert(1)><a href=\"javascript:x\">t</a>",
         "<img src=x onerror=alert(1)><a href=\"javascript:x\">t</a>", 0},
        {"iframe kept", "<iframe src=x></iframe>", "<iframe src=x></iframe>", 0},
        {"meta charset still", "<meta charset=\"iso-8859-1\">", "<meta charset=\"UTF-8\">", 0},
    };
    RunTable(cases, sizeof cases / sizeof cases[0], false, false);
    // None of these texts has a web address outside a tag, so link detection must make no
    // difference.
    RunTable(cases, sizeof cases / sizeof cases[0], false, true);
}

// Only text that follows a start tag and runs up to a further '<' is searched for addresses. Text
// after an A tag is left alone, since a link there would sit inside another link; text after an
// end tag or ahead of the first tag is not searched either.
TEST(HTMLRewrite, URLsOfTextAfterStartTagsBecomeLinks) {
    const Case cases[] = {
        {"after a paragraph", "<p>see http://www.example.com/x now</p>",
         "<p>see <a href=\"http://www.example.com/x\">http://www.example.com/x</a> now</p>", 0},
        {"two in one run", "<td>http://a.example/ and http://b.example/</td>",
         "<td><a href=\"http://a.example/\">http://a.example/</a> and <a href=\"http://b.example/\">http://b.example/</a></td>",
         0},
        {"before the first tag", "http://a.example/ <p>x", "http://a.example/ <p>x", 0},
        {"after the last '<'", "<p>http://a.example/", "<p>http://a.example/", 0},
        {"after an A tag", "<a href=\"http://a.example/\">http://a.example/</a>",
         "<a href=\"http://a.example/\">http://a.example/</a>", 0},
        {"after an end tag", "</b>http://a.example/ <i>", "</b>http://a.example/ <i>", 0},
    };
    RunTable(cases, sizeof cases / sizeof cases[0], true, true);
    // The rewritten text read again gains no second link.
    Rewritten once = Rewrite(cases[0].in, true, true);
    // Reading the result again is stable because the address now follows the new A tag, and the
    // rest of the sentence follows its end tag.
    Rewritten twice = Rewrite(once.text, true, true);
    EXPECT_EQ(twice.text, once.text);
}

TEST(HTMLRewrite, SecondPassPointsCidPicturesAtTheirAttachments) {
    // Three outcomes are set up: pic1@x has a file name, nofile@x is listed without one, and
    // none@x is not in the list.
    CCIDList cids;
    ASSERT_TRUE(cids.AddCID("pic1@x", 0));
    ASSERT_TRUE(cids.AddCID("nofile@x", 1));
    // front() is pic1@x, the entry added first.
    cids.items.front().fileName = "a.png";
    cids.items.front().attachmentIndex = 2;
    cids.items.front().matched = 1;  // taken marks of an earlier pass do not count
    ClearContentIDUse(&cids);
    Rewritten r = Rewrite("<img src=\"cid:pic1@x\" alt=p><img src=cid:nofile@x><img src=\"cid:none@x\">", true, false,
                          true, &cids);
    // The source is built from the message id CRC with its bytes reversed (0x11223344 gives
    // 44332211), the site id as it stands, the attachment index 2 and the file name. A listed
    // picture without a file becomes "missing", and an unknown id keeps its "cid:" source.
    EXPECT_EQ(r.text,
              "<img src=\"44332211-ABCDEF01.2/a.png\" alt=\"p\"><img src=\"missing\"><img src=\"cid:none@x\">");
    // The name the outgoing side finds in such a source is the attachment's.
    EXPECT_EQ(ImageNameOfSource("44332211-ABCDEF01.2/a.png"), "a.png");
    // The first pass leaves "cid:" alone; the second leaves META alone.
    EXPECT_EQ(Rewrite("<img src=\"cid:pic1@x\">", true, false, false, &cids).text, "<img src=\"cid:pic1@x\">");
    // The charset stays x on the second pass, although the tag is still rebuilt with quotes.
    EXPECT_EQ(Rewrite("<meta charset=x>", true, false, true, &cids).text, "<meta charset=\"x\">");
    // Without sanitising the "cid:" rewriting still happens.
    EXPECT_EQ(Rewrite("<img src=cid:pic1@x onerror=y>", false, false, true, &cids).text,
              "<img src=\"44332211-ABCDEF01.2/a.png\" onerror=\"y\">");
}

// The body runs from behind the body tag, less one line end, to the last </body>:
// "<body>x</body>y</body>" gives "x</body>y". A missing end tag means the end of the text. Without
// a complete body tag, or with nothing at all behind it, the whole text is kept.
TEST(HTMLRewrite, FindBodyContent) {
    struct BodyCase {
        const char* in;
        const char* body;
    } cases[] = {
        {"<html><head><title>t</title></head><body>\r\nx</body></html>", "x"},
        {"<HTML><BODY bgcolor=red>\nabc</BODY>", "abc"},
        {"no body tag <p>x</p>", "no body tag <p>x</p>"},
        {"<body>x</body>y</body>", "x</body>y"},
        {"<body>open to the end", "open to the end"},
        {"<bodyx>not a body</bodyx>", "<bodyx>not a body</bodyx>"},
        {"<body", "<body"},
        {"<body>", "<body>"},
    };
    for (const BodyCase& c : cases) {
        const char* t = c.in;
        uint64_t n = strlen(c.in);
        // Pointer and length are both narrowed in place; no text is copied.
        FindBodyContent(&t, &n);
        // The content is not terminated at its end, so the length must go with the pointer.
        EXPECT_EQ(std::string(t, size_t(n)), c.body) << c.in;
    }
}

TEST(HTMLRewrite, TagEndsAndTagStarts) {
    const char* t = "<a href=x>y";
    // The search begins behind "<a", and the '>' stands at offset 9.
    EXPECT_EQ(FindTagEnd(t + 2) - t, 9);
    t = "<a title='x<b>";
    // The quote never closes, so the '<' at offset 11 ends the unfinished tag instead of the '>'
    // behind it.
    EXPECT_EQ(FindTagEnd(t + 2) - t, 11);
    t = "<a x";
    // A tag that never ends gives the position of the terminating NUL, not a null pointer.
    EXPECT_EQ(*FindTagEnd(t + 2), 0);
    // A '<' inside a closed pair of any of the three quote characters is passed over, and in a run
    // such as "<<<c" the last one starts the tag: offset 9 in that case. When no tag follows, the
    // result is the end of the text, as in a"x" with 4.
    struct StartCase {
        const char* in;
        long at;
    } cases[] = {
        {"abc<d", 3},
        {"a\"<\"<b", 4},
        {"a'<'`<`<<<c", 9},
        {"a\"x\n<b", 4},  // a quote open at a line end is no quote
        {"a\"x\"", 4},
    };
    for (const StartCase& c : cases) EXPECT_EQ(FindNextTagStart(c.in) - c.in, c.at) << c.in;
    // A long line of unbalanced quotes is searched in bounded time and still finds the tag.
    std::string quotes;
    for (int i = 0; i < 200000; i++) quotes += "\"'";
    quotes += "\n<x";
    // The text ends in "<x", so the tag starts two characters before its end, here at 400,001.
    EXPECT_EQ(size_t(FindNextTagStart(quotes.c_str()) - quotes.c_str()), quotes.size() - 2);
}

TEST(HTMLRewrite, ValueHelpers) {
    // Names starting with "on" count in either case, known or not, even with a stray quote at the
    // end. A few names without that prefix count as well.
    EXPECT_TRUE(IsEventHandlerAttr("onclick"));
    EXPECT_TRUE(IsEventHandlerAttr("ONMOUSEOVER"));
    EXPECT_TRUE(IsEventHandlerAttr("onpointerdown"));
    EXPECT_TRUE(IsEventHandlerAttr("onclick\""));
    EXPECT_TRUE(IsEventHandlerAttr("FSCommand"));
    EXPECT_TRUE(IsEventHandlerAttr("seekSegmentTime"));
    EXPECT_FALSE(IsEventHandlerAttr("href"));
    EXPECT_FALSE(IsEventHandlerAttr("bgcolor"));
    EXPECT_FALSE(IsEventHandlerAttr(""));

    char buf[64];
    // Four notations meet in one value: 106 is j, hex 61 is a, the backslash escape 0076 is v and
    // ends at the '&', 97 is a, and the named reference gives the colon.
    EXPECT_STREQ(DecodeValueEscapes("&#106;&#x61;\\0076&#97;&colon;x", buf, sizeof buf), "java:x");
    // A backslash escape reads every hex digit that follows: "0076a" is 0x76A, low byte 'j'.
    EXPECT_STREQ(DecodeValueEscapes("\\0076a", buf, sizeof buf), "j");
    // References to zero or without digits are dropped; a decoded zero would otherwise end the
    // string after the a.
    EXPECT_STREQ(DecodeValueEscapes("a&#0;b&#;c", buf, sizeof buf), "abc");
    const char* plain = "no escapes";
    // Without escapes the input pointer itself comes back and the buffer is not the result, so
    // callers must use the return value rather than buf.
    EXPECT_EQ(DecodeValueEscapes(plain, buf, sizeof buf), plain);
    // A buffer of 3 holds two characters and the terminator; the rest is cut off.
    EXPECT_STREQ(DecodeValueEscapes("&#65;&#65;&#65;&#65;", buf, 3), "AA");

    struct Clean {
        const char* in;
        bool trim;
        const char* out;
    } cleans[] = {
        {"  color:red", true, "color:red"},
        {"a/*x*/b", false, "ab"},
        {"a/*x", false, "a"},
        {"'/*kept*/'x", false, "'/*kept*/'x"},
        {"j\\ava", false, "java"},
        {"a<!--x-->b", false, "ab"},
        {"a<!--xyz", false, "a-xyz"},
    };
    // A style comment that never closes takes everything behind it, while one inside single quotes
    // is kept. Backslashes are dropped, so j\ava reads java. An HTML comment without an end loses
    // only "<!-", which leaves "a-xyz".
    for (const Clean& c : cleans) {
        char* v = CleanStyleValue(c.in, 0, c.trim);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.out) << c.in;
        // The cleaned value is a new block that belongs to the caller.
        ZPDisposePtr(v);
    }

    // The extension is matched as a prefix and in either case, so a query after .png and even
    // .pngx pass. The same distinction shows in the tag rules, where a remote style URL ending in
    // a.png stays and one ending in track is emptied.
    const char* names[] = {"a.JPG", "x/y.png?z", "b.jpeg", "c.gif", "d.pngx"};
    for (const char* n : names) EXPECT_TRUE(IsImageFileURL(n, n + strlen(n))) << n;
    const char* others[] = {"a.svg", "noext", "a.jp", "png"};
    for (const char* n : others) EXPECT_FALSE(IsImageFileURL(n, n + strlen(n))) << n;

    // A line end inside the scheme is ignored and references are decoded before the comparison.
    // The word script elsewhere in an address does not count.
    EXPECT_TRUE(ValueNamesScript("java\nscript:x"));
    EXPECT_TRUE(ValueNamesScript("&#x6a;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3a;"));
    EXPECT_FALSE(ValueNamesScript("http://a.example/script.js"));
}

// Every cell is followed by an unpaired double and single quote, and there is no line end to stop
// a quote search, so work that grew with the square of the length would show here.
TEST(HTMLRewrite, FiveMegabytesOnOneLine) {
    std::string big;
    big.reserve(5u << 20);
    while (big.size() < (5u << 20)) big += "<td class=c onclick=x>cell http://a.example/p text</td>\"'";
    Rewritten r = Rewrite(big, true, true);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text.find("onclick"), std::string::npos);
    EXPECT_NE(r.text.find("<a href=\"http://a.example/p\">"), std::string::npos);
    // Only the handler bit is set: none of the many tags was removed as malformed, which would
    // have added 2.
    EXPECT_EQ(r.flags, 0x02000000u);
}

}  // namespace
