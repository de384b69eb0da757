// The intake decoder: Internet messages line by line into object-data records, read back here by
// a link that keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mgp/mgp_prims.h"
#include "mime/immimein.h"
#include "mime/mime_intake.h"

namespace {

// Catches the records a decoder sends and turns them back into values the tests can compare. Feed
// cuts a message into lines for CMIMEIntake, which passes finished records to KeepLink; KeepLink
// checks the framing of each and stores it as a Rec. Values joins the pieces of one type, and
// Forms and RecipientNames read the joined or stored bytes further. A decoder takes lines only
// after IntakeOpen, and the records are complete only once Feed has made its closing null call.
struct Rec {
    uint16_t type;
    bool last;
    std::string data;
};

class KeepLink : public CIMMIMEInLink {
  public:
    // A record starts with a big-endian type and a big-endian word whose top bit marks the last
    // piece and whose low 15 bits give the data length. Bytes 00 05 80 03 would be type 5, last
    // piece, 3 data bytes, so length must be 7. The checks do not stop the test, so a badly framed
    // record is still stored.
    int32_t XmitPacket(int32_t cls, const uint8_t* record, size_t length) override {
        EXPECT_EQ(cls, 8);
        EXPECT_GE(length, 4u);
        uint16_t word = uint16_t(record[2] << 8 | record[3]);
        EXPECT_EQ(size_t(word & 0x7FFF) + 4, length);
        EXPECT_LE(size_t(word & 0x7FFF), kInRecPiece);
        recs.push_back({uint16_t(record[0] << 8 | record[1]), (word & 0x8000) != 0,
                        std::string(reinterpret_cast<const char*>(record + 4), length - 4)});
        // The record is stored before the failure is returned, so after failAt = 2 there are two
        // records, the refused one included. Zero means the link does not fail.
        return failAt && recs.size() == failAt ? 1234 : 0;
    }
    // The whole value of every record run of a type (pieces joined up to the last one).
    std::vector<std::string> Values(uint16_t type) const {
        // Records of other types may lie between two pieces of a value; they are skipped and do
        // not end it. An empty last piece still adds a value, so a present but empty value differs
        // from a missing one.
        std::vector<std::string> out;
        std::string cur;
        bool open = false;
        for (const Rec& r : recs) {
            if (r.type != type) continue;
            cur += r.data;
            open = true;
            if (r.last) {
                out.push_back(cur);
                cur.clear();
                open = false;
            }
        }
        EXPECT_FALSE(open) << "a value of type " << type << " without its last piece";
        return out;
    }
    // Form values by field id.
    std::map<uint16_t, std::string> Forms() const {
        // A form value opens with its field id, high byte first: 1002 arrives as 03 EA. The text
        // begins at kInFormValueAt, and nothing here looks at the bytes between. If an id came
        // twice, the later value would replace the earlier one.
        std::map<uint16_t, std::string> out;
        for (const std::string& v : Values(kInRecFormData)) {
            EXPECT_GE(v.size(), kInFormValueAt);
            out[uint16_t(uint8_t(v[0]) << 8 | uint8_t(v[1]))] = v.substr(kInFormValueAt);
        }
        return out;
    }
    std::vector<Rec> recs;
    size_t failAt = 0;
};

// Lines go in without their CRLF, and a final CRLF does not produce an extra empty line. Text
// after the last CRLF is fed as a line of its own. The first nonzero result is returned at once,
// so the null call that ends the message is made only when every line was accepted.
int32_t Feed(CMIMEIntake& d, const std::string& text) {
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find("\r\n", p);
        if (e == std::string::npos) e = text.size();
        if (int32_t r = d.AcceptLine(text.data() + p, e - p)) return r;
        p = e + 2;
    }
    return d.AcceptLine(nullptr);
}

TEST(MIMEIntake, PlainMessageWithEncodedSubject) {
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    std::string msg =
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= =?iso-8859-1?b?9g==?=\r\n"
        "From: Zo =?utf-8?b?w6s=?= <z@example.org>\r\n"
        "Message-ID: <abc@x>\r\n"
        "Date: Mon, 05 Jan 2026 10:00:00 +0000\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "caf=E9 =\r\n"
        "au lait\r\n";
    ASSERT_EQ(Feed(d, msg), 0);
    EXPECT_EQ(d.MessageID(), "abc@x");
    ASSERT_EQ(link.Values(kInRecSubject).size(), 1u);
    // The first byte is the length: two letters, two bytes each for the two non-ASCII letters, one
    // for the e and two for the Latin-1 letter make 9. The space between the two encoded words
    // must vanish. The literal is split before the e because a hex escape would otherwise take it
    // as another digit.
    EXPECT_EQ(link.Values(kInRecSubject)[0], std::string("\x09Gr\xc3\xbc\xc3\x9f" "e\xc3\xb6"));
    std::map<uint16_t, std::string> forms = link.Forms();
    EXPECT_EQ(forms[1002], "Zo \xc3\xab <z@example.org>");
    // 2026-01-05 10:00:00 UTC in Unix seconds, big-endian.
    EXPECT_EQ(forms[1004], std::string("\x69\x5b\x8b\xa0", 4));
    // Field 8014 is the header block as it came, encoded words undecoded. Adding 2 keeps the CRLF
    // of the last header line and leaves out the empty line.
    EXPECT_EQ(forms[8014], msg.substr(0, msg.find("\r\n\r\n") + 2));
    // The equals sign at the end of the first body line is a soft break, so both lines join into
    // one. Byte E9 is converted from Latin-1 to the UTF-8 pair C3 A9.
    EXPECT_EQ(link.Values(kInRecBody), std::vector<std::string>{"caf\xc3\xa9 au lait\r\n"});
    EXPECT_TRUE(link.Values(kInRecAltBody).empty());
    ASSERT_FALSE(link.recs.empty());
    EXPECT_EQ(link.recs.back().type, kInRecEnd);
}

// A message that comes by APPEND carries no SMTP transparency dots: a line's leading dots stay.
TEST(MIMEIntake, LeadingDotsOfLinesAreKept) {
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    // The third body line is a single dot, which must be stored like any other line and must not
    // end the message.
    ASSERT_EQ(Feed(d, "Subject: dots\r\nContent-Type: text/plain\r\n\r\n..two\r\n.one\r\n.\r\n...\r\n"), 0);
    EXPECT_EQ(link.Values(kInRecBody), std::vector<std::string>{"..two\r\n.one\r\n.\r\n...\r\n"});
}

TEST(MIMEIntake, AppendedHtmlIsRewrittenBeforeItIsStored) {
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    ASSERT_EQ(Feed(d, "Subject: h\r\nContent-Type: text/html\r\n\r\n"
                      "<p onclick=\"steal()\">hi</p><script>alert(1)</script>"
                      "<a href=\"jav&#x09;ascript:alert(2)\">x</a>\r\n"),
              0);
    const std::vector<std::string> alt = link.Values(kInRecAltBody);
    ASSERT_EQ(alt.size(), 1u);
    EXPECT_EQ(alt[0].find("onclick"), std::string::npos) << alt[0];
    EXPECT_EQ(alt[0].find("<script"), std::string::npos) << alt[0];
    // The link hides a tab, written as a character reference, inside the scheme name. Searching
    // for the part after the tab finds the link whether the tab was decoded, dropped or left as it
    // was.
    EXPECT_EQ(alt[0].find("ascript"), std::string::npos) << alt[0];
    // Only the attribute may go: the paragraph and its text have to survive the rewriting.
    EXPECT_NE(alt[0].find("<p>hi</p>"), std::string::npos) << alt[0];
}

TEST(MIMEIntake, MultipartWithAlternativeAndAttachments) {
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    std::string bin;
    // Since 37 is odd, any 256 bytes in a row take all 256 values, so zeros, line ends and high
    // bytes all pass through the decoder.
    for (int i = 0; i < 3000; i++) bin += char(i * 37 + 1);
    // base64 of the bytes, in lines of 76.
    static const char* k64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < bin.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bin[i])) << 16 | (i + 1 < bin.size() ? uint32_t(uint8_t(bin[i + 1])) << 8 : 0) |
                     (i + 2 < bin.size() ? uint8_t(bin[i + 2]) : 0);
        // The three bytes fill 24 bits, so the top six need no mask. With 3000 bytes each group is
        // full and no padding is written.
        b64 += k64[v >> 18];
        b64 += k64[(v >> 12) & 63];
        b64 += i + 1 < bin.size() ? k64[(v >> 6) & 63] : '=';
        b64 += i + 2 < bin.size() ? k64[v & 63] : '=';
    }
    std::string lines;
    // 3000 bytes become 4000 characters, which is 52 lines of 76 and a last one of 48.
    for (size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    std::string msg =
        "Subject: parts\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "preamble\r\n"
        "--outer\r\n"
        "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
        "--inner\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "plain words\r\n"
        "--inner\r\n"
        "Content-Type: text/html\r\n\r\n"
        "<p>html words</p>\r\n"
        "--inner--\r\n"
        "--outer\r\n"
        "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9=2Ebin?=\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        lines +
        "--outer\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Disposition: attachment; filename=notes.txt\r\n\r\n"
        "attached text\r\n"
        "--outer--\r\n"
        "epilogue\r\n";
    ASSERT_EQ(Feed(d, msg), 0);
    // The line end before a boundary belongs to the boundary, so the value has no CRLF, unlike the
    // body of a message with a single part. Preamble and epilogue must not show up either.
    EXPECT_EQ(link.Values(kInRecBody), std::vector<std::string>{"plain words"});
    EXPECT_EQ(link.Values(kInRecAltBody), std::vector<std::string>{"<p>html words</p>"});
    std::vector<std::string> atts = link.Values(kInRecAttachment);
    ASSERT_EQ(atts.size(), 2u);
    // The name comes from the disposition's filename, not from the a.bin of the content type. Its
    // encoded word decodes to 12 bytes, the two accented letters taking two each, hence the length
    // byte 0C. Eight zero bytes follow the name.
    EXPECT_EQ(atts[0], std::string("\x0cr\xc3\xa9sum\xc3\xa9.bin") + std::string(8, '\0'));
    EXPECT_EQ(atts[1], std::string("\x09notes.txt") + std::string(8, '\0'));
    // The second part is text/plain too, but its attachment disposition sends it to a data fork
    // and keeps it out of the body. The forks come in the order of the parts.
    EXPECT_EQ(link.Values(kInRecDataFork), (std::vector<std::string>{bin, "attached text"}));
    // Each attachment: its data fork, then an empty last resource-fork piece.
    EXPECT_EQ(link.Values(kInRecResourceFork), (std::vector<std::string>{"", ""}));
}

TEST(MIMEIntake, OddMessages) {
    struct Case {
        std::string text;
        std::string body;
        bool hasHeader;
    } cases[] = {
        {"just text\r\nmore\r\n", "just text\r\nmore\r\n", false},
        {"Subject: s\r\n\r\n", "", true},
        {"Subject: s\r\nX-8bit: \xff\r\n\r\nb\r\n", "b\r\n", true},
        {"Subject: s\r\n", "", true},  // a header without body
    };
    for (const Case& c : cases) {
        KeepLink link;
        CMIMEIntake d;
        ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
        ASSERT_EQ(Feed(d, c.text), 0);
        std::vector<std::string> body = link.Values(kInRecBody);
        // Even a message without body text yields one value, an empty one. The first case has no
        // header at all: its first line is not a header line, so everything is body and field 8014
        // stays away.
        ASSERT_EQ(body.size(), 1u) << c.text;
        EXPECT_EQ(body[0], c.body) << c.text;
        EXPECT_EQ(link.Forms().count(8014), c.hasHeader ? 1u : 0u) << c.text;
    }
}

TEST(MIMEIntake, LongHeaderIsSplitAndFailuresStick) {
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    std::string longValue(5000, 'v');
    ASSERT_EQ(Feed(d, "X-Long: " + longValue + "\r\n\r\nbody\r\n"), 0);
    // The raw header is 5010 bytes with its CRLF. KeepLink checks every piece against kInRecPiece,
    // and joining the pieces must give the header back without loss.
    EXPECT_EQ(link.Forms()[8014], "X-Long: " + longValue + "\r\n");

    KeepLink failing;
    failing.failAt = 2;
    CMIMEIntake e;
    ASSERT_EQ(e.IntakeOpen("t", &failing, 5), 0);
    // The link's own value 1234 has to come back through AcceptLine unchanged. Later calls do not
    // repeat it but return kMIMEInErrBadCall.
    EXPECT_EQ(Feed(e, "Subject: s\r\nFrom: f\r\n\r\nbody\r\n"), 1234);
    EXPECT_EQ(failing.recs.size(), 2u);  // nothing after the failure
    EXPECT_EQ(e.AcceptLine("more"), kMIMEInErrBadCall);

    CMIMEIntake closed;
    // A decoder that was not opened takes no lines, and opening one without a link is refused.
    EXPECT_EQ(closed.AcceptLine("x"), kMIMEInErrBadCall);
    EXPECT_EQ(closed.IntakeOpen("t", nullptr, 5), kMIMEInErrBadCall);
}

TEST(MIMEIntake, HeaderLines) {
    EXPECT_TRUE(IsHeaderLine("Subject: x", "subject"));
    // Letter case is ignored and blanks or tabs may stand before the colon, but the whole name
    // must match and the colon must be there.
    EXPECT_TRUE(IsHeaderLine("SUBJECT \t: x", "Subject"));
    EXPECT_FALSE(IsHeaderLine("Subjects: x", "Subject"));
    EXPECT_FALSE(IsHeaderLine("Subject x", "Subject"));
    EXPECT_FALSE(IsHeaderLine(nullptr, "Subject"));
}

}  // namespace

namespace {

// The addresses of the recipient records of a kind, each record read as packed item headers.
std::vector<std::string> RecipientNames(const KeepLink& link, uint16_t kind) {
    std::vector<std::string> out;
    for (const Rec& r : link.recs) {
        if (r.type != kind) continue;
        // A list of recipients may take several records, yet each record must be complete in
        // itself: no item runs over into the next one.
        EXPECT_TRUE(r.last);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.data.data());
        const uint8_t* end = p + r.data.size();
        while (p < end) {
            tMGPItemHeader h{};
            const uint8_t* next = UnpackItemHeader(&h, p, end);
            // Without a next position the loop could not move on, so it reports the failure and
            // leaves this record.
            if (!next) {
                ADD_FAILURE() << "a recipient record that does not parse";
                break;
            }
            EXPECT_EQ(h.flags, 0u);
            // The name is a length byte followed by that many characters.
            out.emplace_back(reinterpret_cast<const char*>(h.name + 1), h.name[0]);
            p = next;
        }
    }
    return out;
}

TEST(MIMEIntake, RecipientsByKind) {
    struct Case {
        std::string header;  // the address fields of the message
        std::vector<std::string> to, cc, bcc;
    };
    // Commas inside quotes, comments and groups must not split an address wrongly. Display names,
    // group names and source routes are dropped and only the bare address is kept. Entries lacking
    // the part before or after the at sign give no recipient, and repeated To fields add up in
    // order.
    const Case cases[] = {
        {"To: a@x.org\r\n", {"a@x.org"}, {}, {}},
        {"To: \"Doe, Jane\" <jane@x.org>, bob@y.net (Bob, the builder)\r\n", {"jane@x.org", "bob@y.net"}, {}, {}},
        {"To: =?utf-8?q?Zo=C3=AB?= <zoe@x.org>\r\nCc: Team: c1@x.org, <c2@x.org>;\r\nBcc: hidden@z.org\r\n",
         {"zoe@x.org"},
         {"c1@x.org", "c2@x.org"},
         {"hidden@z.org"}},
        // Folded, two To fields, a source route and entries that are no addresses.
        {"To: first@x.org,\r\n second@x.org\r\nTo: <@relay.org:third@x.org>\r\nCc: undisclosed-recipients:;\r\n",
         {"first@x.org", "second@x.org", "third@x.org"},
         {},
         {}},
        {"To: plainname, @x.org, y@\r\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        KeepLink link;
        CMIMEIntake d;
        ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
        ASSERT_EQ(Feed(d, "Subject: s\r\n" + c.header + "\r\nbody\r\n"), 0);
        EXPECT_EQ(RecipientNames(link, kInRecTo), c.to);
        EXPECT_EQ(RecipientNames(link, kInRecCc), c.cc);
        EXPECT_EQ(RecipientNames(link, kInRecBcc), c.bcc);
    }
}

TEST(MIMEIntake, ManyRecipientsSpreadOverRecords) {
    std::string to = "To: ";
    std::vector<std::string> want;
    for (int i = 0; i < 150; i++) {
        want.push_back("user" + std::to_string(i) + "@a-rather-long-domain-name.example.org");
        // Each address is 43 to 45 characters long, so the whole field is one unfolded header line
        // of 6942 characters.
        to += (i ? ", " : "") + want.back();
    }
    KeepLink link;
    CMIMEIntake d;
    ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
    ASSERT_EQ(Feed(d, "Subject: many\r\n" + to + "\r\n\r\nbody\r\n"), 0);
    EXPECT_EQ(RecipientNames(link, kInRecTo), want);
    size_t records = 0;
    for (const Rec& r : link.recs) records += r.type == kInRecTo;
    EXPECT_GT(records, 1u);  // 150 addresses do not fit one record of 1024 bytes
}

TEST(MIMEIntake, LongSubjectsTravelWhole) {
    struct Case {
        std::string subject;  // UTF-8
        bool formField;       // longer than the subject record holds
    };
    std::string cyrillic;
    for (int i = 0; i < 150; i++) cyrillic += "\xd0\x96";  // 300 bytes
    // 255 bytes is the most a one-byte length can announce, so 255 needs no form field and 256
    // does. The Cyrillic subject has two-byte characters: 255 would cut one in half, so its record
    // holds 254 bytes. This is why the lower limit checked below is 254.
    const Case cases[] = {
        {std::string(64, 'S'), false},
        {std::string(255, 'a'), false},
        {std::string(256, 'b'), true},
        {cyrillic, true},
        {std::string(700, 'c'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject.size());
        KeepLink link;
        CMIMEIntake d;
        ASSERT_EQ(d.IntakeOpen("t", &link, 5), 0);
        ASSERT_EQ(Feed(d, "Subject: " + c.subject + "\r\n\r\nbody\r\n"), 0);
        std::vector<std::string> rec = link.Values(kInRecSubject);
        ASSERT_EQ(rec.size(), 1u);
        // The cast matters where char is signed: a length of 255 would otherwise read as -1.
        size_t n = uint8_t(rec[0][0]);
        ASSERT_EQ(rec[0].size(), n + 1);
        // The record holds as much as fits 255 bytes, ending on a whole character.
        std::string head = rec[0].substr(1);
        EXPECT_EQ(c.subject.compare(0, head.size(), head), 0);
        EXPECT_GE(head.size(), std::min<size_t>(c.subject.size(), 254));
        // A byte whose top two bits are set begins a multi-byte character, so it must not be the
        // last one in the record.
        EXPECT_NE(uint8_t(head.back()) & 0xC0, 0xC0);
        std::map<uint16_t, std::string> forms = link.Forms();
        if (c.formField) {
            ASSERT_EQ(forms.count(1001), 1u);
            // Field 1001 carries at most 600 bytes: the 700-byte subject is cut there, while those
            // of 256 and 300 bytes arrive whole.
            EXPECT_EQ(forms[1001], c.subject.substr(0, 600));
        } else {
            EXPECT_EQ(forms.count(1001), 0u);
        }
    }
}

}  // namespace
