// Multipart containers, nested messages and form data over a recording connection: boundaries,
// held lines, the choice among alternatives with the rewind of the body, Content-ID look-ups and
// the linking of pictures, the depth bookkeeping, nested messages as objects of their own and
// folded into the body, and the line splitter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc/styleddoc.h"
#include "mime/immimein.h"
#include "mime/partdecoders.h"
#include "mimein_msgrun.h"
#include "zp/zp_endian.h"

namespace {

using namespace mimeintest;

// Adds only the headers and the empty line after them. The parts must bring their own delimiter
// lines, written with the same boundary.
std::string Mixed(const std::string& parts, const std::string& boundary = "b") {
    return "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" +
           parts;
}

// Lists attachment names in the order their records were sent. Records with either bit of 0x30 set
// at offset 14 are passed over; the name is a length byte at offset 24 followed by its characters.
std::vector<std::string> NamesOf(const MsgRun& r) {
    std::vector<std::string> out;
    for (const rfcdtest::SentRecord* s : r.conn.OfKind(7)) {
        uint16_t flags = ZPLoad16(s->rec.data() + 14);
        if (flags & 0x30) continue;
        out.emplace_back(reinterpret_cast<const char*>(s->rec.data() + 25), s->rec[24]);
    }
    return out;
}

// The depth once the message's own container is gone too (the message keeps its top-level
// decoders until it is deleted).
int32_t DepthAfterTopLevel(MsgRun& r) {
    // The transfer decoder goes before the part decoder. Both pointers are cleared afterwards, so
    // deleting the message later does not free them a second time.
    delete r.dec.xferDecoder;
    r.dec.xferDecoder = nullptr;
    delete r.dec.partDecoder;
    r.dec.partDecoder = nullptr;
    return r.dec.multipartDepth;
}

// The data forks stored, by attachment object, in the order the objects first took data.
std::vector<std::string> DataForks(const MsgRun& r) {
    // The two vectors run in parallel: position i holds an object number in one and its bytes in
    // the other. Records for objects 5, 7 and 5 give two strings, the first joined from the first
    // and third record.
    std::vector<int16_t> order;
    std::vector<std::string> out;
    for (const rfcdtest::SentRecord& s : r.conn.sent) {
        if (s.cls != 8 || s.kind() != 12) continue;
        size_t i = 0;
        while (i < order.size() && order[i] != s.obj()) i++;
        // An object not seen before gets an empty string at the same position, which the append
        // below then fills.
        if (i == order.size()) {
            order.push_back(s.obj());
            out.emplace_back();
        }
        out[i] += s.data();
    }
    return out;
}

TEST(Multipart, BoundariesPreambleEpilogueAndHeldLines) {
    MsgRun r;
    // The first delimiter carries a trailing blank and tab and still counts, while the line with
    // words after the boundary is ordinary text of the part.
    r.Feed(Mixed("preamble text\r\n"
                 "--b \t\r\n"
                 "Content-Type: text/plain\r\n\r\n"
                 "one\r\n"
                 "--b trailing text is no boundary\r\n"
                 "\r\n"
                 "--b\r\n"
                 "Content-Type: text/plain\r\n\r\n"
                 "two\r\n"
                 "\r\n"
                 "\r\n"
                 "--b--\r\n"
                 "epilogue text\r\n"));
    std::string body = r.Body();
    // The empty line before a boundary belongs to it; of two, one is passed.
    EXPECT_NE(body.find("one\r--b trailing text is no boundary\rtwo\r\r"), std::string::npos) << body;
    // Text before the first delimiter and after the closing one must not reach the body.
    EXPECT_EQ(body.find("preamble"), std::string::npos) << body;
    EXPECT_EQ(body.find("epilogue"), std::string::npos) << body;
    // The closing delimiter ends the parts but not the container object, so its level is still
    // counted until the decoders are deleted.
    EXPECT_EQ(r.dec.multipartDepth, 1);
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
    EXPECT_EQ(r.dec.containerNesting, 0);
}

TEST(Multipart, LongBoundariesMatchWhole) {
    const std::string longer(300, 'q');
    MsgRun r;
    // The middle line shares its first 252 boundary characters with the real delimiter. A
    // comparison that stopped there would end the part early and lose the line from the body.
    r.Feed(Mixed("--" + longer + "\r\nContent-Type: text/plain\r\n\r\nlong one\r\n--" + longer.substr(0, 252) +
                     "\r\nstill the part\r\n--" + longer + "--\r\n",
                 longer));
    std::string body = r.Body();
    EXPECT_NE(body.find("long one\r--" + longer.substr(0, 252) + "\rstill the part\r"), std::string::npos) << body;
}

TEST(Multipart, WithoutBoundaryIsOneAttachmentOfItsLines) {
    MsgRun r;
    // With no boundary named, the line "--x" cannot be a delimiter and stays as data, and the last
    // line keeps its break because no delimiter follows it.
    r.Feed("Subject: nb\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\nline one\r\n--x\r\nline three\r\n");
    ASSERT_EQ(NamesOf(r).size(), 1u);
    EXPECT_EQ(r.Fork(0), "line one\r\n--x\r\nline three\r\n");
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
}

// An attachment's bytes end with its last line: the line break before the boundary belongs to
// the boundary, whatever the encoding that leaves line breaks in the bytes; a part that is the
// whole message keeps its last line's break, since no boundary follows it.
TEST(Multipart, AttachmentBytesEndWithTheirLastLine) {
    // In each row, body is what stands between the part's headers and the next delimiter, and
    // bytes is what the attachment must hold. The body "one\r\n\r\n" gives "one\r\n": exactly one
    // break is taken off.
    struct Case {
        const char* what;
        std::string headers, body, bytes;
    };
    const std::string bin = "Content-Type: application/octet-stream; name=a.bin\r\n";
    const Case cases[] = {
        {"7bit", bin + "Content-Transfer-Encoding: 7bit\r\n", "one\r\ntwo\r\n", "one\r\ntwo"},
        {"7bit, empty last line", bin, "one\r\n\r\n", "one\r\n"},
        {"7bit, two empty lines", bin, "one\r\n\r\n\r\n", "one\r\n\r\n"},
        {"7bit, only an empty line", bin, "\r\n", ""},
        {"7bit, no body line", bin, "", ""},
        {"8bit text", "Content-Type: text/plain; name=t.txt\r\nContent-Disposition: attachment\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n",
         "x\xE9y\r\nlast\r\n", "x\xE9y\r\nlast"},
        {"quoted-printable", bin + "Content-Transfer-Encoding: quoted-printable\r\n",
         "ab=3Dc\r\nsoft=\r\nwrap\r\n", "ab=c\r\nsoftwrap"},
        {"quoted-printable, soft break last", bin + "Content-Transfer-Encoding: quoted-printable\r\n",
         "ends soft=\r\n", "ends soft"},
        {"quoted-printable, empty last line", bin + "Content-Transfer-Encoding: quoted-printable\r\n",
         "a=\r\nb\r\n\r\n", "ab\r\n"},
        {"binary", bin + "Content-Transfer-Encoding: binary\r\n", "\x01\xFF\x02\r\n\x03\r\n", "\x01\xFF\x02\r\n\x03"},
        {"base64", bin + "Content-Transfer-Encoding: base64\r\n", "aGVs\r\nbG8K\r\n", "hello\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgRun r;
        // The attachment comes second, after a plain text part. The headers of a row end with
        // their own break, so the one added here makes the empty line that closes them.
        r.Feed(Mixed("--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\n" + c.headers + "\r\n" + c.body +
                     "--b--\r\n"));
        ASSERT_EQ(NamesOf(r).size(), 1u);
        // In the base64 row the final newline comes from the encoded data, "aGVsbG8K" being
        // "hello\n", so it must survive although the encoded line's own break is dropped.
        EXPECT_EQ(r.Fork(0), c.bytes);
    }
    {
        SCOPED_TRACE("the whole message");
        MsgRun r;
        r.Feed("Subject: s\r\nMIME-Version: 1.0\r\n" + bin + "\r\none\r\ntwo\r\n");
        ASSERT_EQ(NamesOf(r).size(), 1u);
        EXPECT_EQ(r.Fork(0), "one\r\ntwo\r\n");
    }
    {
        SCOPED_TRACE("inside an alternative");
        MsgRun r;
        // The same rule for a container that chooses among its parts: the unnamed text becomes the
        // body and the named one is stored without its last break.
        r.Feed("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
               "--a\r\nContent-Type: text/plain\r\n\r\nwords\r\n--a\r\n" +
               bin + "\r\nalt one\r\nalt two\r\n--a--\r\n");
        ASSERT_EQ(NamesOf(r).size(), 1u);
        EXPECT_EQ(r.Fork(0), "alt one\r\nalt two");
    }
}

TEST(Multipart, NestedContainersRestoreTheDepth) {
    MsgRun r;
    // The message is fed but not ended, so that the depth can be read between the inner
    // container's end and the outer one's.
    r.Feed(Mixed("--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
                 "--c\r\nContent-Type: text/plain\r\n\r\ninner\r\n--c\r\n"
                 "Content-Type: application/octet-stream; name=x.bin\r\n\r\nbytes\r\n--c--\r\n"
                 "--b\r\nContent-Type: text/plain\r\n\r\nouter\r\n--b--\r\n"),
           false);
    EXPECT_EQ(r.dec.multipartDepth, 1);  // the inner container is gone, the outer one open
    // A null line ends the message, which has to happen before the stored names and bytes are
    // checked.
    r.dec.Line(nullptr);
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
    EXPECT_EQ(NamesOf(r), std::vector<std::string>{"x.bin"});
    // The inner closing delimiter takes the line break before it, just as an outer one does.
    EXPECT_EQ(r.Fork(0), "bytes");
    std::string body = r.Body();
    EXPECT_LT(body.find("inner\r"), body.find("outer\r"));
}

// With earlier text given, the alternatives are wrapped in an outer mixed container. The two
// boundaries differ, so that neither container takes the other's delimiters for its own.
std::string Alternative(const std::string& before = "") {
    std::string parts = "--a\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
                        "--a\r\nContent-Type: text/html\r\n\r\n<p>html words</p>\r\n--a--\r\n";
    if (before.empty())
        return "Subject: alt\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n" + parts;
    return Mixed("--b\r\nContent-Type: text/plain\r\n\r\n" + before +
                 "\r\n--b\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n" + parts + "--b--\r\n");
}

TEST(Multipart, AlternativeKeepsTheChosenBody) {
    {
        // HTML decoded inline (mode "Decode"): the plain alternative is cut back, also on the core
        // server, and no attachment is made of the HTML.
        MsgRun r;
        // The mode has to be set before the first line is fed, because the choice is made while
        // the parts go by.
        r.dec.SetInboundHTMLVariable("Decode");
        r.Feed(Alternative());
        std::string body = r.Body();
        EXPECT_NE(body.find("html words"), std::string::npos) << body;
        bool cut = false;
        // A record of kind 45 with the value 6 at offset 8 is the sign of a cut. The test accepts
        // either a body in which the plain words never appear or one that was cut after they were
        // sent.
        for (const rfcdtest::SentRecord* s : r.conn.OfKind(45)) cut = cut || ZPLoad16(s->rec.data() + 8) == 6;
        // Whatever of the plain text reached the core server was truncated away.
        EXPECT_TRUE(body.find("plain words") == std::string::npos || cut) << body;
        EXPECT_TRUE(NamesOf(r).empty());
    }
    {
        // Mode "DecodeAndAttach": the HTML is the body and also an attachment of its lines.
        MsgRun r;
        r.dec.SetInboundHTMLVariable("DecodeAndAttach");
        r.Feed(Alternative());
        EXPECT_NE(r.Body().find("html words"), std::string::npos) << r.Body();
        ASSERT_EQ(NamesOf(r).size(), 1u);
        // The copy kept as an attachment holds the source lines with their tags, while the body
        // has the decoded words.
        EXPECT_EQ(r.Fork(0), "<p>html words</p>");
    }
    {
        // HTML not inline: the plain text stays and the HTML becomes "body.htm".
        MsgRun r;
        r.dec.SetInboundHTMLVariable("Attach");
        r.Feed(Alternative());
        std::string body = r.Body();
        EXPECT_NE(body.find("plain words"), std::string::npos) << body;
        EXPECT_EQ(body.find("html words"), std::string::npos) << body;
        EXPECT_EQ(NamesOf(r), std::vector<std::string>{"body.htm"});
        EXPECT_EQ(r.Fork(0), "<p>html words</p>");
    }
    {
        // After earlier body text the HTML alternative is kept beside the plain one.
        MsgRun r;
        // No mode is set in this run. The earlier part already belongs to the body, and both it
        // and the plain alternative have to be there at the end.
        r.Feed(Alternative("earlier text"));
        std::string body = r.Body();
        EXPECT_NE(body.find("earlier text\r"), std::string::npos) << body;
        EXPECT_NE(body.find("plain words"), std::string::npos) << body;
        EXPECT_EQ(NamesOf(r), std::vector<std::string>{"body.htm"});
    }
}

TEST(Multipart, RewindLeavesTheDocumentAsAtTheMark) {
    MsgRun r;
    // The message is left open, since the mark and the rewind need a translator that is still
    // taking text.
    r.Feed("Subject: s\r\n\r\nkept text\r\n", false);
    CDTMG* t = r.dec.translator;
    ASSERT_NE(t, nullptr);
    t->SetMark();
    int64_t at = t->GetMarkPosition();
    // A position above zero shows that the kept text lies before the mark; at zero a rewind would
    // prove nothing about keeping it.
    EXPECT_GT(at, 0);
    ASSERT_EQ(t->Body("dropped text\r", 13), 0);
    // The rewind reports where it landed, which must be exactly the marked position.
    EXPECT_EQ(t->RewindToMark(), at);
    ASSERT_EQ(t->Body("new\r", 4), 0);
    // The translator was rewound directly here and not by a container, so the message's own body
    // length is set back to the mark as well.
    r.dec.SetBodyLength(uint64_t(at), false);
    r.dec.Line(nullptr);
    std::string body = r.Body();
    EXPECT_NE(body.find("kept text\rnew\r"), std::string::npos) << body;
    EXPECT_EQ(body.find("dropped"), std::string::npos) << body;
}

TEST(ContentIDs, LookUpsMatchWholeIDs) {
    CCIDList list;
    ASSERT_TRUE(list.AddCID("abc", 1));        // kept as "<abc>"
    ASSERT_TRUE(list.AddCID("<abcdef>", 2));
    ASSERT_TRUE(list.AddCID("<abc>", 3));      // the same picture shown twice
    ASSERT_TRUE(list.AddURL("http://x/p.png", 4));
    struct Case {
        // An ID matches with or without its angle brackets, but only whole and in the same case:
        // "ab" and "<abcde>" find nothing beside "<abc>" and "<abcdef>". Where two entries share
        // an ID, the first one's index is returned.
        const char* id;
        int32_t index;
    } cases[] = {{"<abc>", 1}, {"abc", 1}, {"<abcdef>", 2}, {"abcdef", 2}, {"ab", -1}, {"<abcde>", -1},
                 {"abcdefg", -1}, {"ABC", -1}, {"", -1}, {"http://x/p.png", 4}};
    for (const Case& c : cases) EXPECT_EQ(FindCIDIndex(&list, c.id), c.index) << c.id;
    // The index picks among entries with the same ID: 3 selects the third item and not the first
    // "<abc>".
    EXPECT_EQ(TakeCIDEntry(&list, "abc", 3), &*std::next(list.items.begin(), 2));
    EXPECT_EQ(TakeCIDEntry(&list, "abc", 3), nullptr);  // taken
    // Taking one use of an ID leaves the other to be found; only when both are taken does the
    // look-up return -1.
    EXPECT_EQ(FindCIDIndex(&list, "abc"), 1);
    ASSERT_NE(TakeCIDEntry(&list, "<abc>", 1), nullptr);
    EXPECT_EQ(FindCIDIndex(&list, "abc"), -1);
    // Names: a second use of a name gets the attachment index before its extension.
    EXPECT_EQ(SetCIDFileName(&list, 1, "pic.png", 5), 0);
    // Names are compared without regard to case, so "PIC.png" clashes with "pic.png" and
    // attachment index 6 goes before the extension, giving "PIC6.png".
    EXPECT_EQ(SetCIDFileName(&list, 2, "PIC.png", 6), 0);
    EXPECT_EQ(SetCIDFileName(&list, 3, "pic", 7), 0);
    // The plain "pic" of entry 3 differs from "pic.png" and is kept, but this second "pic" clashes
    // and has no extension, so the 8 goes at its end.
    EXPECT_EQ(SetCIDFileName(&list, 4, "pic", 8), 0);
    // No entry has index 9, so nothing is named and the call returns -1.
    EXPECT_EQ(SetCIDFileName(&list, 9, "x", 9), -1);
    EXPECT_STREQ(GetCIDFileName(&list, 1), "pic.png");
    EXPECT_STREQ(GetCIDFileName(&list, 2), "PIC6.png");
    EXPECT_STREQ(GetCIDFileName(&list, 3), "pic");
    EXPECT_STREQ(GetCIDFileName(&list, 4), "pic8");
    EXPECT_EQ(FindCIDByFileName(&list, "pic6.PNG"), 2);
    EXPECT_EQ(GetCIDFileName(&list, 42), nullptr);
}

// Adds a picture object to the body's document that references a Content-ID.
int32_t AddPicture(MsgRun& r, const char* cid, int16_t kind = 0) {
    // The counter gives every picture a name of its own across all calls.
    static int serial = 0;
    uint8_t object[34];
    InitObjectRecord(object);
    // The kind is the 16-bit value at offset 4 of the object record. The default of 0 leaves it
    // open for the linking step to fill in.
    DocRecSet16(object, 4, kind);
    std::string name = "pic" + std::to_string(++serial);
    int32_t index = r.dec.translator->Document().AddObject(object, nullptr, 0, name.c_str(), nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, 0);
    // The index returned by the document is registered with the ID; this pairing is what lets a
    // later part with the same Content-ID find the picture.
    EXPECT_TRUE(r.dec.cidList.AddCID(cid, index));
    return index;
}

// The two values that linking changes in a picture object. The attachment is -1 until a part has
// been linked to it.
struct ObjectState {
    int32_t attachment;
    int16_t kind;
};
ObjectState ObjectOf(MsgRun& r, int32_t index) {
    uint8_t object[34];
    EXPECT_TRUE(r.dec.translator->Document().GetObject(index, object));
    // Reads the attachment number as 32 bits at offset 22 and the kind as 16 bits at offset 4, the
    // place AddPicture writes it.
    return {DocRecGet32(object, 22), DocRecGet16(object, 4)};
}

// Table look-up handed to the decoder through the configuration. It knows one type, compared
// without regard to case, and leaves the outputs untouched for others.
bool PNGEntry(const char* type, uint32_t* t, uint32_t* c, int16_t* icon, char* ext, size_t size) {
    if (strcasecmp(type, "image/png") != 0) return false;
    *t = 0x504E4766;  // PNGf
    *c = 0;
    *icon = 0;
    snprintf(ext, size, ".png");
    return true;
}

TEST(Multipart, RelatedPicturesAreLinkedByContentID) {
    // The configuration is shared by the tests, so the old one is kept here and put back at the
    // end; otherwise later tests would run with the PNG look-up.
    tMIMEInConfig saved = MIMEInConfig();
    tMIMEInConfig c = saved;
    c.mimeEntryByType = PNGEntry;
    SetMIMEInConfig(c);
    MsgRun r;
    // The first part is fed alone and the message left open. Its text brings up the translator
    // whose document the pictures are added to before the image parts arrive.
    r.Feed("Subject: r\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
           "--r\r\nContent-Type: text/plain\r\n\r\npage\r\n",
           false);
    int32_t first = AddPicture(r, "<logo@x>");
    int32_t second = AddPicture(r, "<logo@x>");
    int32_t other = AddPicture(r, "<other@x>", 23);
    int32_t prefix = AddPicture(r, "<logo@xy>");
    const std::string png = "\x89PNG data";
    // This part gives its Content-ID without angle brackets and must still match the "<logo@x>"
    // references.
    std::string rest = "--r\r\nContent-Type: image/png\r\nContent-ID: logo@x\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       Base64Of(png) +
                       "\r\n--r\r\nContent-Type: image/png; name=\"C:\\pics\\other.png\"\r\nContent-ID: <other@x>\r\n\r\n"
                       "o\r\n--r--\r\n";
    size_t at = 0;
    // Lines are passed one at a time without their breaks. The text ends with a break, so the
    // search succeeds each time and the index moves past the two characters.
    while (at < rest.size()) {
        size_t e = rest.find("\r\n", at);
        r.dec.Line(rest.data() + at, e - at);
        at = e + 2;
    }
    EXPECT_EQ(ObjectOf(r, first).attachment, 0);
    EXPECT_EQ(ObjectOf(r, second).attachment, 0);  // both references point at the one attachment
    EXPECT_EQ(ObjectOf(r, first).kind, 24);         // from the PNGf type
    EXPECT_EQ(ObjectOf(r, other).attachment, 1);
    EXPECT_EQ(ObjectOf(r, other).kind, 23);         // a kind already set stays
    EXPECT_EQ(ObjectOf(r, prefix).attachment, -1);  // "logo@x" does not link "logo@xy"
    r.dec.Line(nullptr);
    // A named part keeps its own name as the attachment's (its path made safe).
    EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"image-" + std::to_string(first) + ".png", "C-_pics_other.png"}));
    EXPECT_EQ(r.Fork(0), png);
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
    SetMIMEInConfig(saved);
}

// ---- nested messages ----

std::string WithNested(const std::string& nested, const std::string& encoding = "7bit") {
    return Mixed("--b\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--b\r\nContent-Type: message/rfc822\r\n"
                 "Content-Transfer-Encoding: " +
                 encoding + "\r\n\r\n" + nested + "\r\n--b--\r\n");
}

TEST(NestedMessages, BecomeMessageObjectsNamedBySenderAndSubject) {
    // The expected names follow one pattern: the decoded sender, then a slash and the subject if
    // there is one. A missing sender is written as "<unknown>", and without a subject the slash is
    // left out too.
    struct Case {
        const char* headers;
        const char* name;
    } cases[] = {
        {"From: =?utf-8?Q?J=C3=B6rg?= <j@x>\r\nSubject: Hello there\r\n", "J\xC3\xB6rg <j@x> / Hello there"},
        {"Subject: only a subject\r\n", "<unknown> / only a subject"},
        {"FROM: caps@x\r\n", "<unknown>"},  // the name is compared with regard to case
        {"\r\n\r\nFrom: late@x\r\n", "late@x"},  // empty lines before the headers are skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        MsgRun r;
        r.Feed(WithNested(std::string(c.headers) + "Content-Type: text/plain\r\n\r\nnested body\r\n"));
        // Fatal on a mismatch, since the object number read below is that of the one nested
        // message.
        ASSERT_EQ(NamesOf(r), std::vector<std::string>{c.name});
        ASSERT_EQ(r.dec.attachmentObjects.size(), 1u);
        int16_t nestedObj = r.dec.attachmentObjects[0];
        // The nested message's own body went to its own object, not into the enclosing body.
        EXPECT_NE(r.conn.Stream(6, nestedObj).find("nested body\r"), std::string::npos);
        EXPECT_EQ(r.Body().find("nested body"), std::string::npos);
        // The nested object must get an end record of its own, apart from the end of the enclosing
        // message.
        bool nestedEnded = false;
        for (const rfcdtest::SentRecord* s : r.conn.OfKind(24)) nestedEnded = nestedEnded || s->obj() == nestedObj;
        EXPECT_TRUE(nestedEnded);
        EXPECT_TRUE(r.Ended());
    }
}

TEST(NestedMessages, LongLinesAndAttachmentsOfTheNestedMessage) {
    const std::string longLine(3000, 'L');
    MsgRun r;
    // The nested message is a container itself, so one run covers a long body line and an
    // attachment that belongs to the inner decoder.
    r.Feed(WithNested("From: a@x\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n"
                      "--n\r\nContent-Type: text/plain\r\n\r\n" +
                      longLine + "\r\n--n\r\nContent-Type: application/octet-stream; name=inner.bin\r\n\r\ninner bytes\r\n--n--"));
    ASSERT_EQ(r.dec.attachmentObjects.size(), 1u);  // the inner attachment is the nested decoder's
    int16_t nestedObj = r.dec.attachmentObjects[0];
    EXPECT_NE(r.conn.Stream(6, nestedObj).find(longLine + "\r"), std::string::npos);  // whole, not cut at 1024
    // The names come in the order of sending: the nested message's object first, then the
    // attachment found inside it.
    EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"a@x / s", "inner.bin"}));
    EXPECT_EQ(DataForks(r), std::vector<std::string>{"inner bytes"});
    EXPECT_EQ(r.dec.attachmentCount, 1u);  // the inner attachment belongs to the nested message
}

TEST(NestedMessages, DeepNestingEndsAsAttachmentsOrFoldedText) {
    std::string msg = "Subject: innermost\r\n\r\ncore text\r\n";
    // Each turn wraps the message built so far, so "level 59" ends up outermost and "innermost"
    // lies under 60 nested headers.
    for (int i = 0; i < 60; i++)
        msg = "Subject: level " + std::to_string(i) + "\r\nMIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n\r\n" + msg;
    MsgRun r;
    r.Feed(msg);
    // However the deep levels are stored, the message must still come to a regular end and the
    // depth must return to zero.
    EXPECT_TRUE(r.Ended());
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
    // Six levels of message objects at most.
    EXPECT_LE(r.dec.attachmentObjects.size(), 7u);
    EXPECT_GE(r.dec.attachmentObjects.size(), 1u);
}

// Stands for a server of version 8: asked for at least 8 it answers true, asked for at least 9
// false. The minor number plays no part.
bool Version8(int major, int) { return major < 9; }

TEST(NestedMessages, FoldedIntoTheBodyOnAnOlderServer) {
    tMIMEInConfig saved = MIMEInConfig();
    tMIMEInConfig c = saved;
    // Has to be installed before the message run starts, so that the nested part is folded into
    // the text and not made an object.
    c.serverVersionAtLeast = Version8;
    SetMIMEInConfig(c);
    const std::string longLine(2000, 'F');
    MsgRun r;
    r.Feed(WithNested("From: f@x\r\nSubject: folded\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n"
                      "--n\r\nContent-Type: text/plain\r\n\r\n" +
                      longLine + "\r\n--n\r\nContent-Type: application/octet-stream; name=f.bin\r\n\r\nfolded bytes\r\n--n--"));
    std::string body = r.Body();
    // Folding writes the nested headers into the body as text lines. Their position then serves as
    // the start of the search for the nested text.
    size_t from = body.find("From: f@x\rSubject: folded\r");
    ASSERT_NE(from, std::string::npos) << body;
    // The enclosing message's own text has to come before the folded headers.
    EXPECT_LT(body.find("see below\r"), from);
    EXPECT_NE(body.find(longLine + "\r", from), std::string::npos);
    // With no object for the nested message, its attachment becomes one of the enclosing message,
    // and no name is made from sender and subject.
    EXPECT_EQ(NamesOf(r), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(r.Fork(0), "folded bytes");
    EXPECT_EQ(DepthAfterTopLevel(r), 0);
    SetMIMEInConfig(saved);
}

TEST(NestedMessages, ThousandFoldedLevelsStopAtTheCap) {
    tMIMEInConfig saved = MIMEInConfig();
    tMIMEInConfig c = saved;
    c.serverVersionAtLeast = Version8;  // folded, not message objects
    SetMIMEInConfig(c);
    std::string msg = "Subject: innermost\r\n\r\ncore text\r\n";
    // A thousand bare wrappers, far above the configured limit, each adding only a type header and
    // an empty line.
    for (int i = 0; i < 1000; i++) msg = "Content-Type: message/rfc822\r\n\r\n" + msg;
    MsgRun r;
    // Fed without ending the message, because the nesting count is only telling while the
    // containers are still open.
    r.Feed("Subject: deep\r\nMIME-Version: 1.0\r\n" + msg, false);
    EXPECT_LE(r.dec.containerNesting, MIMEInConfig().maxNestingDepth);
    r.dec.Line(nullptr);
    EXPECT_TRUE(r.Ended());
    // Going past the limit must not make the decoder refuse the message; it ends like any other.
    EXPECT_EQ(r.dec.Refused, 0);
    // The top-level decoders are deleted by hand, in the order DepthAfterTopLevel uses, because
    // the count checked next is containerNesting and not the depth that helper returns.
    delete r.dec.xferDecoder;
    r.dec.xferDecoder = nullptr;
    delete r.dec.partDecoder;
    r.dec.partDecoder = nullptr;
    EXPECT_EQ(r.dec.containerNesting, 0);
    SetMIMEInConfig(saved);
}

TEST(LineSplitter, SplitsAcrossPieces) {
    tLineSplitter s;
    tLineSplitterInit(&s);
    size_t n = 0;
    // The piece ends in the middle of a line: "x" is complete, while "y" has no break yet and must
    // be held for the next piece.
    ASSERT_EQ(tLineSplitterPut(&s, "x\r\ny", 4), 0);
    EXPECT_STREQ(tLineSplitterNext(&s, &n), "x");
    EXPECT_EQ(tLineSplitterNext(&s, &n), nullptr);  // y waits
    ASSERT_EQ(tLineSplitterPut(&s, "z\n", 2), 0);
    // The held "y" is joined with the "z" of the second piece, and a bare line feed is enough to
    // end the line. The length leaves the break out.
    EXPECT_STREQ(tLineSplitterNext(&s, &n), "yz");
    EXPECT_EQ(n, 2u);
    // The null piece marks the end of input. With nothing held it must not produce an extra empty
    // line.
    tLineSplitterPut(&s, nullptr, 0);
    EXPECT_EQ(tLineSplitterNext(&s, &n), nullptr);
    tLineSplitterFree(&s);
    // The splitter is initialised again after being freed, so the second half starts with nothing
    // left over from the first.
    tLineSplitterInit(&s);
    tLineSplitterPut(&s, "w", 1);
    tLineSplitterPut(&s, nullptr, 0);
    // At the end of input an unfinished line is handed out once, though no break ever followed it.
    EXPECT_STREQ(tLineSplitterNext(&s, &n), "w");
    EXPECT_EQ(tLineSplitterNext(&s, &n), nullptr);
    tLineSplitterFree(&s);
}

// ---- form data ----

TEST(FormDataPart, ReachesTheFormDataUnlessACalendarForm) {
    const std::string fields = "\x03\xE9\x00\x04\x00\x00hi";  // one field record
    for (bool calendar : {false, true}) {
        SCOPED_TRACE(calendar);
        MsgRun r;
        // The flag is set directly and before feeding, so it is in place when the form data part
        // arrives; no header is needed for it.
        r.dec.CalendarForm = calendar ? 1 : 0;  // as the form-id header of a trusted sender sets it
        r.Feed(std::string("Subject: f\r\n") +
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
               "--b\r\nContent-Type: application/x-MG-Form-Data\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               Base64Of(fields) + "\r\n--b--\r\n");
        std::string form = r.conn.Stream(20, kObj);
        // One comparison covers both runs: the bytes must be in the form data stream of the plain
        // run and absent from that of the calendar run.
        EXPECT_EQ(form.find(fields) != std::string::npos, !calendar) << form.size();
        // In neither run may the part turn up as an attachment, not even when its data is kept out
        // of the form.
        EXPECT_TRUE(NamesOf(r).empty());
    }
}

}  // namespace
