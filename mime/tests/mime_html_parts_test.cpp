// text/html parts over a recording connection: the alternate body's records, the head added to
// the header text, the HTML modes and acceptable-error masks, the "cid:" pictures of
// multipart/related mail and the error-mask keywords.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mime/html_rewrite.h"
#include "mime/partdecoders.h"
#include "mimein_msgrun.h"
#include "zp/zp_endian.h"

namespace {

using namespace mimeintest;

// The form 81 fields the tests set: the HTML mode (1611) and the acceptable errors (1612).
int gMode = -1;
// Signed and 64 bits wide, so that -1 for "not set" stays distinct from every 32-bit mask,
// 0xFFFFFFFF included.
int64_t gMask = -1;
bool gUTF8 = true;
// A negative setting means the form has no such field and false is returned. Mode 0 and mask 0 are
// real values, hence the tests for >= 0. The comma expressions store the value first and then
// return true.
bool FormValue(uint16_t field, uint32_t* v) {
    if (field == 1611 && gMode >= 0) return *v = uint32_t(gMode), true;
    if (field == 1612 && gMask >= 0) return *v = uint32_t(gMask), true;
    return false;
}
bool UTF8() { return gUTF8; }
bool PNGEntry(const char* type, uint32_t* t, uint32_t* c, int16_t* icon, char* ext, size_t size) {
    if (strcasecmp(type, "image/png") != 0) return false;
    *t = 0x504E4766;
    *c = 0;
    *icon = 0;
    // This extension ends the name image-0.png that the related-pictures test expects for a part
    // sent without a file name.
    snprintf(ext, size, ".png");
    return true;
}

// Puts the test settings in force for one scope. The callbacks are plain functions, so the
// settings travel through the globals. When an inner Config ends, the outer one's callbacks are
// back but the globals hold the unset values, so nothing that relies on the outer settings may
// follow it.
struct Config {
    // Initialised before the constructor's body runs, so it holds the configuration that was in
    // force earlier.
    tMIMEInConfig saved = MIMEInConfig();
    Config(int mode, int64_t mask, bool utf8 = true) {
        gMode = mode;
        gMask = mask;
        gUTF8 = utf8;
        tMIMEInConfig c = saved;
        c.formValue = FormValue;
        c.serverUsesUTF8 = UTF8;
        c.mimeEntryByType = PNGEntry;
        SetMIMEInConfig(c);
    }
    ~Config() {
        SetMIMEInConfig(saved);
        gMode = -1;
        gMask = -1;
        gUTF8 = true;
    }
};

// The extra headers stand in the middle of the header block, so each must bring its own CRLF; the
// html is appended as given, without a line end.
std::string HtmlMessage(const std::string& html, const std::string& extraHeaders = "") {
    return "Subject: h\r\nMessage-ID: <m1@x.example>\r\nMIME-Version: 1.0\r\n" + extraHeaders +
           "Content-Type: text/html; charset=us-ascii\r\n\r\n" + html;
}

// The alternate body as the core server keeps it: what was sent after the last cut to 0 bytes.
std::string AltBody(const MsgRun& r) {
    std::string s;
    for (const rfcdtest::SentRecord& rec : r.conn.sent) {
        if (rec.cls != 8) continue;
        // The cut discards what was collected so far. Without this, related mail, whose alternate
        // body is sent twice, would read as both versions joined together.
        if (rec.kind() == 45 && ZPLoad16(rec.rec.data() + 8) == 70) s.clear();
        if (rec.kind() == 70 && rec.obj() == kObj) s += rec.data();
    }
    return s;
}

// Counts records sent before a cut too, so 0 means that no alternate body was ever started.
size_t AltRecords(const MsgRun& r) { return r.conn.OfKind(70).size(); }

// The header text as sent to the core server.
std::string HeaderText(const MsgRun& r) { return rfcdtest::SavedHeaderText(r.conn, kObj); }

TEST(HTMLParts, AlternateBodyIsTheBodyContentAndTheHeadGoesToTheHeader) {
    Config c(1, -1);
    MsgRun r;
    r.Feed(HtmlMessage("<html><head><title>T</title></head><body>\r\n<p>Hi there</p>\r\n</body></html>\r\n"));
    // The conversion into UTF-8 writes every line end as CR.
    EXPECT_EQ(AltBody(r), "<p>Hi there</p>\r");
    const std::vector<const rfcdtest::SentRecord*> recs = r.conn.OfKind(70);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0]->last());
    EXPECT_EQ(recs[0]->index(), 0);
    const std::string header = HeaderText(r);
    // The head travels up to and including the body tag, set off by a CR on both sides.
    EXPECT_NE(header.find("\r<html><head><title>T</title></head><body>\r"), std::string::npos) << header;
    EXPECT_NE(r.Body().find("Hi there"), std::string::npos);
}

TEST(HTMLParts, HostileHtmlIsStoredSanitisedWhenItsErrorsAreAccepted) {
    Config c(1, -1);
    MsgRun r;
    strcpy(r.dec.HTMLErrorsOverride, "All");
    r.Feed(HtmlMessage("<body><p onclick=\"steal()\">a</p><script>alert(1)</script>\r\n"
                       "<a href=\"jav&#x09;ascript:alert(2)\">b</a><iframe src=x></iframe></body>\r\n"));
    // The handler goes with its value, the script with its content and the iframe with its end
    // tag. The link stays with an empty href, because &#x09; decodes to a tab inside the word
    // javascript.
    EXPECT_EQ(AltBody(r), "<p>a</p>\r<a href=\"\">b</a>");
}

TEST(HTMLParts, DefaultMaskKeepsRewrittenHtmlFromTheAlternateBody) {
    Config c(1, -1);
    MsgRun r;
    r.Feed(HtmlMessage("<html><body><p>a</p><script>alert(1)</script></body></html>\r\n"));
    // The script raises 0x40000, which the default mask does not accept.
    EXPECT_EQ(AltRecords(r), 0u);
    EXPECT_NE(r.Body().find("a"), std::string::npos);  // the styled body is still written
    // Accepting script warnings lets the same message through, without its script.
    Config accept(1, 0x4FFFF);
    MsgRun r2;
    r2.Feed(HtmlMessage("<html><body><p>a</p><script>alert(1)</script></body></html>\r\n"));
    // 0x4FFFF contains the bit 0x40000, so the same finding is no longer fatal.
    EXPECT_EQ(AltBody(r2), "<p>a</p>");
}

TEST(HTMLParts, RecordsOf1046Bytes) {
    Config c(1, -1);
    struct Case {
        size_t bytes;
        std::vector<size_t> pieces;
    } cases[] = {{1046, {1046}}, {1047, {1046, 1}}, {2 * 1046 + 5, {1046, 1046, 5}}};
    for (const Case& k : cases) {
        MsgRun r;
        // Base64 brings the markup without a line end of its own, so the body content has exactly
        // k.bytes bytes. 2 * 1046 + 5 = 2097 bytes must give records of 1046, 1046 and 5.
        std::string html = "<html><body>" + std::string(k.bytes, 'x') + "</body></html>";
        r.Feed(HtmlMessage(Base64Of(html) + "\r\n", "Content-Transfer-Encoding: base64\r\n"));
        const std::vector<const rfcdtest::SentRecord*> recs = r.conn.OfKind(70);
        ASSERT_EQ(recs.size(), k.pieces.size()) << k.bytes;
        for (size_t i = 0; i < recs.size(); i++) {
            // The length is in the low 15 bits of the count; the bits above are masked off.
            EXPECT_EQ(size_t(recs[i]->count() & 0x7FFF), k.pieces[i]);
            EXPECT_EQ(recs[i]->last(), i + 1 == recs.size());
        }
        EXPECT_EQ(AltBody(r), std::string(k.bytes, 'x'));
    }
    // An empty body content still ends the stream with one empty last record.
    MsgRun r;
    r.Feed(HtmlMessage("<html><body></body></html>"));
    ASSERT_EQ(AltRecords(r), 1u);
    EXPECT_TRUE(r.conn.OfKind(70)[0]->last());
    EXPECT_EQ(r.conn.OfKind(70)[0]->count() & 0x7FFF, 0);
}

// Mode 0 gives an attachment and a styled body, mode 1 the styled body without an attachment, mode
// 3 adds the attachment only when the errors are fatal, and mode 2 gives the attachment alone. In
// modes 0, 1 and 3 the alternate body is sent only for HTML without fatal errors.
TEST(HTMLParts, ModesAndMasksGiveBodyAttachmentOrBoth) {
    const std::string clean = "<html><body><p>fine</p></body></html>";
    const std::string fatal = "<html><body><p>warned</p><script>alert(1)</script></body></html>";
    struct Case {
        int mode;
        // A pointer, so that the loop can tell by address which sample a case uses and which word
        // to look for.
        const std::string* html;
        size_t attachments;
        bool alt;
        bool body;
    } cases[] = {
        {0, &clean, 1, true, true},   {0, &fatal, 1, false, true}, {1, &clean, 0, true, true},
        {1, &fatal, 0, false, true},  {3, &clean, 0, true, true},  {3, &fatal, 1, false, true},
        {2, &clean, 1, false, false},
    };
    for (const Case& k : cases) {
        Config c(k.mode, -1);
        MsgRun r;
        r.Feed(HtmlMessage(*k.html + "\r\n"));
        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " " << *k.html);
        EXPECT_EQ(r.AttachmentNames().size(), k.attachments);
        EXPECT_EQ(AltRecords(r) != 0, k.alt);
        EXPECT_EQ(r.Body().find(k.html == &clean ? "fine" : "warned") != std::string::npos, k.body) << r.Body();
        // The attachment of the HTML modes holds the part as it came.
        if (k.attachments && k.mode != 2) EXPECT_EQ(r.Fork(0), *k.html);
    }
    // A configured mask of 0 makes every HTML part fatal.
    Config zero(1, 0);
    MsgRun r;
    r.Feed(HtmlMessage(clean + "\r\n"));
    // This markup raises no error at all, so a mask of 0 refuses every part instead of merely
    // accepting no bits.
    EXPECT_EQ(AltRecords(r), 0u);
}

TEST(HTMLParts, ServerWithoutUnicodeGetsNoAlternateBody) {
    Config c(1, -1, false);
    MsgRun r;
    r.Feed(HtmlMessage("<html><body><p>fine</p></body></html>\r\n"));
    EXPECT_EQ(AltRecords(r), 0u);
    EXPECT_NE(r.Body().find("fine"), std::string::npos);
}

TEST(HTMLParts, PartWithoutLinesSendsNothing) {
    Config c(1, -1);
    MsgRun r;
    // The message stops at the blank line after its headers, so the part ends without having
    // received a line.
    r.Feed(HtmlMessage(""));
    EXPECT_EQ(AltRecords(r), 0u);
    EXPECT_TRUE(r.Ended());
}

TEST(HTMLParts, RelatedPicturesPointAtTheirAttachments) {
    Config c(1, -1);
    MsgRun r;
    const std::string png = "\x89PNG data";
    r.Feed("Subject: r\r\nMessage-ID: <m1@x.example>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=r\r\n\r\n"
           "--r\r\nContent-Type: text/html\r\n\r\n"
           "<html><body><p>logo:</p><img src=\"cid:logo@x\" alt=L></body></html>\r\n"
           "--r\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Of(png) + "\r\n--r--\r\n");
    const std::string alt = AltBody(r);
    // The match keeps iterators into alt, which therefore has to be a named string that outlives
    // m.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(alt, m, std::regex("<img src=\"([0-9A-F]{8})-([0-9A-F]{8})\\.0/([^\"]+)\" alt=\"L\">")))
        << alt;
    // The pattern fixes the attachment index at 0, and the third group is the name after the
    // slash.
    EXPECT_EQ(m[3].str(), "image-0.png");
    EXPECT_EQ(r.AttachmentNames(), std::vector<std::string>{"image-0.png"});
    EXPECT_EQ(r.Fork(0), png);
    EXPECT_EQ(r.dec.htmlBodyStored, 1);
    // The alternate body sent by the part's end was cut back before the pictures' version.
    bool cut = false;
    // Records of kind 45 can concern other data, so the number at offset 8 must be 70 for the
    // alternate body.
    for (const rfcdtest::SentRecord* s : r.conn.OfKind(45)) cut = cut || ZPLoad16(s->rec.data() + 8) == 70;
    EXPECT_TRUE(cut);
}

// Errors are fatal when a flag lies outside the accepted mask. The override may be a hex or
// decimal number (196608 is 0x30000) or keywords in either case, whose bits are combined:
// WarnForms 0x80000 and WarnIFrames 0x200000 give 0x280000. Unknown words are passed over. A mask
// of "0" is fatal even with no flags, and an empty text leaves the choice to the form value or the
// default.
TEST(HTMLParts, AcceptableErrorOverrides) {
    Config c(1, -1);
    MsgRun r;
    CMPDTextHTML h(1);
    h.decoder = &r.dec;
    struct Case {
        const char* text;
        uint32_t flags;
        int fatal;
    } cases[] = {
        {"", 0x20000, 0},        {"", 0x40000, 1},
        {"0x30000", 0x10000, 0}, {"0x30000", 0x40000, 1},
        {"196608", 0x30000, 0},  {"196608", 0x80000, 1},
        {"WarnForms|WarnIFrames", 0x280000, 0}, {"WarnForms|WarnIFrames", 0x20000, 1},
        {"AnyWarning + ErrTableError", 0xFFFF0004u, 0}, {"AnyWarning + ErrTableError", 0x2, 1},
        {"All", 0xFFFFFFFFu, 0}, {"0", 0, 1},
        {"Bogus|WarnForms", 0x80000, 0}, {"warnforms", 0x80000, 0},
    };
    for (const Case& k : cases) {
        strcpy(r.dec.HTMLErrorsOverride, k.text);
        EXPECT_EQ(h.IsHTMLErrorFatal(k.flags), k.fatal) << "'" << k.text << "' " << std::hex << k.flags;
    }
    // With the override empty, the mask of the Config below decides.
    r.dec.HTMLErrorsOverride[0] = 0;
    Config wide(1, 0xFFFF0000);
    EXPECT_EQ(h.IsHTMLErrorFatal(0x40000), 0);
    EXPECT_EQ(h.IsHTMLErrorFatal(0x1), 1);
}

TEST(HTMLParts, LongHeadKeepsItsStartAndClosingTagsWithinTheBudget) {
    Config c(1, -1);
    MsgRun r;
    std::string headers;
    // Each filler line has a little over 100 bytes, so the headers end just above 60,000 and leave
    // less than 4,000 of the 64,000 for a head of over 20,000.
    for (int i = 0; headers.size() < 60000; i++) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    std::string head = "<html><head><style>" + std::string(20000, 'p') + "</style></head><body>";
    r.Feed(HtmlMessage(head + "<p>body</p></body></html>\r\n", headers));
    const std::string header = HeaderText(r);
    EXPECT_LE(header.size(), 64000u);
    EXPECT_NE(header.find("\r<html><head><style>ppp"), std::string::npos);
    // The cut falls inside the style text: both ends of the head are kept, so the style and head
    // elements are still closed.
    EXPECT_NE(header.find("pp</style></head><body>"), std::string::npos);
    EXPECT_EQ(AltBody(r), "<p>body</p>");
    // Header lines that use the budget up leave the head out.
    MsgRun full;
    std::string many;
    // 64,500 bytes of headers pass the budget of 64,000 before the head is reached.
    for (int i = 0; many.size() < 64500; i++) many += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    full.Feed(HtmlMessage(head + "<p>body</p></body></html>\r\n", many));
    EXPECT_EQ(HeaderText(full).find("<html>"), std::string::npos);
}

}  // namespace
