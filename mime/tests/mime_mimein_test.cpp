// The MIME message decoder over a recording connection: the stored header text, character-set
// settlement, header conversion, the body through the styled-text translator, warnings, embedded
// object URLs, attachments of every transfer encoding, and hostile shapes (deep nesting, many
// parts, large header sections, unknown charsets).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/translator.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mimein_msgrun.h"
#include "rfcd_recorder.h"
#include "zp/zp_endian.h"

namespace {

using namespace mimeintest;

TEST(MIMEIn, BccLinesAreLeftOutOfTheHeaderText) {
    MsgRun r;
    r.Feed("From: a@example.org\r\nBCC: hidden@example.org,\r\n  more@example.org\r\nbcc \t: again@example.org\r\n"
           "Bccx: kept\r\nSubject: hi\r\n\r\nbody\r\n");
    // Stored header lines end in a lone CR where the input had CRLF.
    EXPECT_EQ(SavedHeaderText(r.conn, kObj), "From: a@example.org\rBccx: kept\rSubject: hi\r");
    EXPECT_TRUE(r.Ended());
}

// An encoded word in the subject is enough to settle the pages for the message. ISO-8859-1 is read
// as 1252 and the text goes out as UTF-8, page 65001, so the byte E9 becomes C3 A9 and the
// underscore of the Q encoding becomes a space. The encoded word inside the quoted name parameter
// is left undecoded.
TEST(MIMEIn, EncodedWordSetsTheMessageCharsets) {
    MsgRun r;
    r.Feed("Subject: =?ISO-8859-1?Q?caf=E9_cr=E8me?=\r\nContent-Type: text/plain; name=\"=?utf-8?Q?x?=\"\r\n\r\nx\r\n");
    EXPECT_EQ(r.dec.sourceCP, 1252);
    EXPECT_EQ(r.dec.targetCP, 65001);
    EXPECT_EQ(r.dec.charsetState, 2);
    EXPECT_EQ(r.dec.MsgInfo.CharSet, 65001);
    // The subject line converted; the Content-Type line stored as it came.
    EXPECT_EQ(SavedHeaderText(r.conn, kObj),
              "Subject: caf\xC3\xA9 cr\xC3\xA8me\rContent-Type: text/plain; name=\"=?utf-8?Q?x?=\"\r");
    EXPECT_STREQ(r.dec.MsgInfo.Subject, "caf\xC3\xA9 cr\xC3\xA8me");
}

// us-ascii does not mean one fixed page: under text/html it settles on 1252, under text/plain on
// the configured default. A charset that names a known page keeps that page, as iso-8859-2 does
// with 28592.
TEST(MIMEIn, ContentCharsetSettlesTheSourcePage) {
    struct Case {
        const char* type;
        uint16_t source;
    } cases[] = {
        {"text/html; charset=us-ascii", 1252},
        {"text/plain; charset=us-ascii", 1250},        // the configured default
        {"text/plain; charset=x-no-such-set", 1250},   // an unknown name: the default too
        {"text/plain; charset=iso-8859-2", 28592},
        {"text/plain; charset=windows-1251", 1251},
    };
    // Each type gets a fresh decoder, so a page settled by one case cannot carry over into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MsgRun r;
        // The default has to be in place before the header is fed, since feeding it is what
        // settles the page.
        r.dec.DefaultHeaderCharset = 1250;
        r.Feed(std::string("MIME-Version: 1.0\r\nContent-Type: ") + c.type + "\r\n\r\nbody\r\n");
        EXPECT_EQ(r.dec.sourceCP, c.source);
        EXPECT_EQ(r.dec.targetCP, 65001);
        EXPECT_EQ(r.dec.charsetState, 2);
    }
}

// Three steps have to run in the right order here: quoted-printable is undone first, then the
// bytes are read as ISO-8859-1, then written as UTF-8. =FC turns into the byte FC and then into C3
// BC. The lone = at the end of a line is a soft break, so "Gr=FC=DFe=" and " aus K=F6ln" arrive as
// one line.
TEST(MIMEIn, BodyTextReachesTheCoreServerInUTF8) {
    MsgRun r;
    r.Feed("Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe=\r\n aus K=F6ln\r\nzweite Zeile\r\n");
    std::string body = r.Body();
    // The literal is split after 9F because a hex escape in C++ takes in every hex digit that
    // follows, and the letter e is one.
    EXPECT_NE(body.find("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\rzweite Zeile\r"), std::string::npos) << body;
    EXPECT_TRUE(r.Ended());
}

// An SMTP sender doubles a dot that starts a line, so with smtp set one leading dot is taken off:
// ".." is stored as "." and "..." as "..". Without it the lines did not pass through that doubling
// and keep their dots.
TEST(MIMEIn, TransparencyDotOfSMTPData) {
    for (bool smtp : {true, false}) {
        MsgRun r(smtp);
        r.Feed("Subject: dots\r\n\r\n..\r\n...\r\n");
        std::string body = r.Body();
        EXPECT_NE(body.find(smtp ? ".\r..\r" : "..\r...\r"), std::string::npos) << body;
    }
}

// The input ends inside the header, with no blank line to start a body. The end of the message
// then has to set up the body itself, or the translator and the two decoders checked below would
// still be null.
TEST(MIMEIn, MessageWithoutBodyStillGetsItsDecoders) {
    MsgRun r;
    r.Feed("Subject: empty\r\n");
    EXPECT_EQ(r.dec.bodyBegun, 1);
    EXPECT_NE(r.dec.translator, nullptr);
    EXPECT_NE(r.dec.partDecoder, nullptr);
    EXPECT_NE(r.dec.xferDecoder, nullptr);
    EXPECT_TRUE(r.Ended());
}

TEST(MIMEIn, WarningsEndTheBodyInOrder) {
    MsgRun r;
    // The second argument keeps the message open, so warnings can still be added after its last
    // line.
    r.Feed("Subject: w\r\n\r\ntext\r\n", false);
    r.dec.AddWarning("first %d", 1);
    r.dec.AddWarning("second");
    // A null line is the end of the message; the body is read back after it, with the warnings
    // behind the text in the order they were added.
    r.dec.Line(nullptr);
    std::string body = r.Body();
    size_t one = body.find("\r<<WARNING: first 1>>\r"), two = body.find("\r<<WARNING: second>>\r");
    ASSERT_NE(one, std::string::npos) << body;
    ASSERT_NE(two, std::string::npos) << body;
    EXPECT_LT(body.find("text"), one);
    EXPECT_LT(one, two);
}

// The return code and the URL are separate results: 4920 for an address that is not a CID still
// fills in the URL and lists the object, while 4910 for a null object and 4902 before the body has
// begun come without a list entry.
TEST(MIMEIn, ObjectURLsAreListed) {
    MsgRun r;
    char url[64];
    tObjectInfo object;
    EXPECT_EQ(CIMMIMEIn::ObjectURLCallback(nullptr, &r.dec, url, sizeof url, nullptr, 0), 4910);
    object.name = "CID:part1@example.org";
    object.objectIndex = 3;
    EXPECT_EQ(CIMMIMEIn::ObjectURLCallback(&object, &r.dec, url, sizeof url, nullptr, 0), 4902);  // no part yet
    r.Feed("Subject: o\r\n\r\nx\r\n");
    // The flag starts at 1 so that the 0 checked below must have been written by the call.
    char flag = 1;
    EXPECT_EQ(CIMMIMEIn::ObjectURLCallback(&object, &r.dec, url, sizeof url, &flag, 1), 0);
    // The URL gets the bare id with the CID: prefix taken off, whereas the list keeps the same id
    // in angle brackets, the form a Content-ID header has.
    EXPECT_STREQ(url, "part1@example.org");
    EXPECT_EQ(flag, 0);
    object.name = "http://example.org/a.png";
    object.objectIndex = 4;
    EXPECT_EQ(CIMMIMEIn::ObjectURLCallback(&object, &r.dec, url, sizeof url, nullptr, 0), 4920);
    EXPECT_STREQ(url, "http://example.org/a.png");
    ASSERT_EQ(r.dec.cidList.items.size(), 2u);
    EXPECT_EQ(r.dec.cidList.items.front().cid, "<part1@example.org>");
    EXPECT_EQ(r.dec.cidList.items.front().objectIndex, 3);
    EXPECT_EQ(r.dec.cidList.items.back().cid, "http://example.org/a.png");
    // An id that already has its angle brackets is listed as it is and gets no second pair.
    CCIDList list;
    ASSERT_TRUE(list.AddCID("<kept@x>", 1));
    EXPECT_EQ(list.items.front().cid, "<kept@x>");
}

TEST(MIMEIn, FactoryDecoderOpenedThroughTheBaseIsTheMIMEDecoder) {
    // The entry point of incoming mail hands out the decoder as its base; the open through that
    // pointer must be the MIME decoder's own (its configuration read, its HTML body set up) and
    // the lines it is fed must be decoded as MIME, not stored as plain text.
    tMIMEInConfig saved = MIMEInConfig(), c = saved;
    // Field 1611 is the one field this configuration answers, with 2; any other reports that it
    // has no value. The same 2 is expected in inboundHTML after the open, which shows that the
    // open read it from here.
    c.formValue = [](uint16_t field, uint32_t* value) {
        if (field != 1611) return false;
        *value = 2;
        return true;
    };
    // The configuration is shared by all decoders of the process, so the saved one is put back
    // right after the open. The decoder goes on with the values it read while opening.
    SetMIMEInConfig(c);
    RecordingConn conn;
    std::unique_ptr<CIMRFCd> dec(MIMEDecoderFactory());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->OpenWithEnvelope(99, "zgate", &conn, kObj, 0, 3900000000u, "mx.example.net", "s@example.org",
                                    "192.0.2.1", "192.0.2.2", "mx.example.net", 0, 0, 0, 1, true),
              0);
    SetMIMEInConfig(saved);
    auto* mime = dynamic_cast<CIMMIMEIn*>(dec.get());
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->logId, 99u);
    EXPECT_EQ(mime->inboundHTML, 2);
    // Mode 2 goes with htmlInline 0, the same pair that the "Attach" setting gives in
    // InboundHTMLVariable.
    EXPECT_EQ(mime->htmlInline, 0);
    // The base64 line decodes to "entry point text". A decoder that stored its lines as plain text
    // would leave ZW50cnk in the body, so the checks below look for the decoded words and for the
    // absence of the encoded ones.
    for (const char* line : {"Subject: entry", "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                             "Content-Transfer-Encoding: base64", "", "ZW50cnkgcG9pbnQgdGV4dA=="})
        dec->Line(line);
    dec->Line(nullptr);
    std::string body = conn.Stream(6, kObj);
    EXPECT_NE(body.find("entry point text"), std::string::npos) << body;
    EXPECT_EQ(body.find("ZW50cnk"), std::string::npos) << body;
    EXPECT_FALSE(conn.OfKind(24).empty());
}

// Blanks may stand between the name and the colon, but the name must match to its full length:
// "Subjects" is too long, "Sub" too short, and "Subject x" has no colon.
TEST(MIMEIn, IsHeaderLine) {
    struct Case {
        const char *line, *name;
        bool want;
    } cases[] = {{"subject : x", "Subject", true}, {"SUBJECT\t:x", "Subject", true}, {"Subjects: x", "Subject", false},
                 {"Subject x", "Subject", false},  {"Sub: x", "Subject", false}};
    for (const Case& c : cases) EXPECT_EQ(IsHeaderLine(c.line, c.name), c.want) << c.line;
}


TEST(MIMEIn, ConvertHeaderTextKeepsLongTextWhole) {
    // 300 accented letters in Windows-1252 become 600 bytes of UTF-8: all of them fit a 601-byte
    // buffer; 400 are cut at a character boundary.
    struct Case {
        size_t letters, bytes;
    } cases[] = {{300, 600}, {400, 600}, {10, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        MsgRun r;
        char buf[601];
        // Even the longest case fits the buffer while still encoded: 400 letters make 536
        // characters of base64, 555 with the charset and the markers. The text outgrows the buffer
        // when it is converted in place, to 800 bytes of UTF-8.
        std::string word = "=?windows-1252?B?" + Base64Of(std::string(c.letters, '\xE9')) + "?=";
        // Guards the test's own input: a word cut short by snprintf would no longer be a complete
        // encoded word.
        ASSERT_LT(word.size(), sizeof buf);
        snprintf(buf, sizeof buf, "%s", word.c_str());
        r.dec.ConvertHeaderText(buf, sizeof buf);
        std::string want;
        // Each letter takes two bytes, so 600 bytes are 300 letters, and the last of the 601 bytes
        // is left for the terminating NUL.
        for (size_t i = 0; i < c.bytes / 2; i++) want += "\xC3\xA9";
        EXPECT_EQ(std::string(buf), want);
        EXPECT_EQ(r.dec.sourceCP, 1252);
        EXPECT_EQ(r.dec.charsetState, 2);
    }
}

TEST(MIMEIn, LongNonASCIISubject) {
    // 300 two-byte letters in encoded words of 15 letters on folded lines: a subject of 600
    // bytes, whole.
    std::string letters, words;
    for (int i = 0; i < 300; i++) letters += "\xC3\xA9";
    // Each word carries 30 bytes, which is 15 whole letters, and 20 words make the 300. The same
    // first 30 bytes serve for every word because all letters are alike. Line breaks and blanks
    // between neighbouring encoded words are not part of the text, so folding adds no spaces to
    // the subject.
    for (int i = 0; i < 20; i++) words += (i ? "\r\n =?UTF-8?B?" : "=?UTF-8?B?") + Base64Of(letters.substr(0, 30)) + "?=";
    MsgRun r;
    r.Feed("Subject: " + words + "\r\nFrom: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>\r\n\r\nx\r\n");
    EXPECT_EQ(std::string(r.dec.MsgInfo.Subject), letters);
}

TEST(MIMEIn, PartsOfEveryEncodingBecomeBodyAndAttachments) {
    std::string binary;
    // Steps of 7 run through all 256 byte values, so NUL, CR and LF occur in the data and a
    // decoder that treated it as text would show up.
    for (int i = 0; i < 3000; i++) binary += char(i * 7);
    std::string msg =
        "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "preamble\r\n--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe text\r\n"
        "--XX\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string b64 = Base64Of(binary);
    for (size_t i = 0; i < b64.size(); i += 76) msg += b64.substr(i, 76) + "\r\n";
    // In the uuencoded line, # stands for a length of 3 and "86)C" holds the bytes of "abc". The
    // part has no name parameter, so its attachment name, packed.zip, comes from the begin line.
    msg += "--XX\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
           "begin 644 packed.zip\r\n#86)C\r\n`\r\nend\r\n"
           "--XX\r\nContent-Type: image/gif; name=\"pic.gif\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "GIF89a=00=01\r\n--XX--\r\nepilogue\r\n";
    MsgRun r;
    r.Feed(msg);
    EXPECT_NE(r.Body().find("the text\r"), std::string::npos) << r.Body();
    // Text before the first boundary belongs to no part and must not reach the body.
    EXPECT_EQ(r.Body().find("preamble"), std::string::npos);
    ASSERT_EQ(r.AttachmentNames(), (std::vector<std::string>{"data.bin", "packed.zip", "pic.gif"}));
    EXPECT_TRUE(r.Fork(0) == binary);
    EXPECT_EQ(r.Fork(1), "abc");
    EXPECT_EQ(r.Fork(2), std::string("GIF89a\0\1", 8));  // the last break is the boundary's
    EXPECT_EQ(r.dec.attachmentCount, 3u);
    // Only the message's own container is still open (the decoder deletes it).
    EXPECT_EQ(r.dec.multipartDepth, 1);
    EXPECT_EQ(r.dec.containerNesting, 1);
    EXPECT_TRUE(r.Ended());
}

TEST(MIMEIn, DeepNestingIsCappedAndUnwound) {
    // 1,000 containers one inside the other: the fiftieth level and deeper are kept as one
    // attachment, and the message completes.
    std::string msg = "Subject: deep\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
    const int levels = 1000;
    // The loop starts at 1 because container b0 is opened by the message header itself; b1 to b999
    // follow, each inside the one before.
    for (int i = 1; i < levels; i++)
        msg += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/related; boundary=\"b" + std::to_string(i) +
               "\"\r\n\r\n";
    msg += "--b" + std::to_string(levels - 1) + "\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n";
    // The boundaries are closed from the inside out, b999 first and b0 last.
    for (int i = levels - 1; i >= 0; i--) msg += "--b" + std::to_string(i) + "--\r\n";
    MsgRun r;
    r.Feed(msg);
    EXPECT_TRUE(r.Ended());
    EXPECT_EQ(r.dec.attachmentCount, 1u);
    EXPECT_EQ(r.dec.containerNesting, 1);  // the message's own container
    EXPECT_GE(r.dec.multipartDepth, 0);
    // The innermost text is found in the attachment, which shows that the levels beyond the cap
    // were kept as they came and not dropped.
    EXPECT_NE(r.Fork(0).find("innermost"), std::string::npos);
}

TEST(MIMEIn, TenThousandParts) {
    std::string msg = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i < 10000; i++)
        msg += "--p\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    msg += "--p--\r\n";
    MsgRun r;
    // This test looks at the decoder's own counters and reads back no stream, so the recorder can
    // run with keep off for 10,000 parts.
    r.conn.keep = false;
    r.Feed(msg);
    EXPECT_EQ(r.dec.attachmentCount, 10000u);
    EXPECT_EQ(r.dec.Refused, 0);
}

TEST(MIMEIn, LargeHeaderSection) {
    // A megabyte of header lines is stored line by line without rescanning what is stored.
    std::string msg;
    // A line is 44 to 48 bytes long, which makes about 949,000 bytes in all. The subject comes
    // after them, so finding it shows that the whole section was read.
    for (int i = 0; i < 20000; i++) msg += "X-Filler-" + std::to_string(i) + ": " + std::string(30, 'f') + "\r\n";
    msg += "Subject: big\r\n\r\nbody\r\n";
    MsgRun r;
    r.Feed(msg);
    EXPECT_TRUE(r.Ended());
    EXPECT_STREQ(r.dec.MsgInfo.Subject, "big");
    EXPECT_NE(r.Body().find("body\r"), std::string::npos);
}

// An unknown charset, in a word or in a part, is no reason to refuse the message: its body is
// still passed on.
TEST(MIMEIn, UnknownCharsetInWordsAndParts) {
    MsgRun r;
    r.Feed("Subject: =?x-unknown-set?Q?abc?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=bogus\r\n\r\n"
           "plain text\r\n");
    EXPECT_TRUE(r.Ended());
    EXPECT_NE(r.Body().find("plain text\r"), std::string::npos);
    EXPECT_EQ(r.dec.Refused, 0);
}

// Setting and reading back are not mirror images: "AttachAndDecode" reads back as
// "DecodeAndAttach", and the number 2 as "Attach", while 3 has no name and comes back as the
// number.
TEST(MIMEIn, InboundHTMLVariable) {
    MsgRun r;
    struct Case {
        const char* set;
        int16_t mode;
        int16_t htmlInline;
        const char* read;
    } cases[] = {{"Decode", 1, 1, "Decode"},     {"AttachAndDecode", 0, 1, "DecodeAndAttach"},
                 {"Attach", 2, 0, "Attach"},    {"3", 3, 1, "3"},
                 {"2", 2, 0, "Attach"}};
    for (const Case& c : cases) {
        // Set back to 1 before each case, so a 0 left by "Attach" cannot show up as the result of
        // the case after it.
        r.dec.htmlInline = 1;
        r.dec.SetInboundHTMLVariable(c.set);
        EXPECT_EQ(r.dec.inboundHTML, c.mode) << c.set;
        EXPECT_EQ(r.dec.htmlInline, c.htmlInline) << c.set;
        EXPECT_EQ(r.dec.GetInboundHTMLVariable(), c.read);
    }
}

}  // namespace

namespace {

std::string FromHex(const std::string& h) {
    // A lone "-" in the table means there is no value to compare; it passes through undecoded, so
    // the test can check for it.
    if (h == "-") return h;
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Cuts to at most n bytes without splitting a character: while the first byte to be dropped is a
// continuation byte, the cut moves back. With "a", C3, A9 and n = 2, the byte at 2 is A9, so the
// cut moves to 1 and "a" remains. Reading s[n] is within bounds because shorter strings have
// already returned.
std::string CutUTF8(std::string s, size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
    s.resize(n);
    return s;
}

std::string Lower(std::string s) {
    // The cast keeps bytes from 0x80 up from reaching tolower as negative numbers, for which its
    // behaviour is undefined.
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

// Needs /usr/bin/python3 and the test data of Python 3.11 at this path. The script prints a line
// per message with five fields in hex, separated by tabs: file name, subject, sender, charset and
// the highest number of attachments allowed.
TEST(MIMEIn, PythonEmailTestDataReadsAsTheEmailPackageReadsIt) {
    const std::string folder = "/usr/lib/python3.11/test/test_email/data";
    std::string script = std::string(ZR_SOURCE_DIR) + "/mime/tests/email_data_check.py";
    FILE* p = popen(("/usr/bin/python3 " + script + " " + folder).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string table;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) table.append(buf, n);
    // The script's exit status is checked before its table is used, so a run that failed halfway
    // does not pass as a short table.
    ASSERT_EQ(pclose(p), 0);
    int messages = 0, subjects = 0, senders = 0, charsets = 0;
    size_t at = 0;
    while (at < table.size()) {
        size_t e = table.find('\n', at);
        std::string line = table.substr(at, e - at);
        at = e == std::string::npos ? table.size() : e + 1;
        std::vector<std::string> f;
        for (size_t s = 0;;) {
            size_t t = line.find('\t', s);
            f.push_back(FromHex(line.substr(s, t == std::string::npos ? std::string::npos : t - s)));
            if (t == std::string::npos) break;
            s = t + 1;
        }
        ASSERT_EQ(f.size(), 5u) << line;
        SCOPED_TRACE(f[0]);
        std::ifstream in(folder + "/" + f[0], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        MsgRun r;
        r.Feed(text);
        messages++;
        EXPECT_TRUE(r.Ended());
        EXPECT_EQ(r.dec.Refused, 0);
        // The last field is an upper bound and not an exact count.
        EXPECT_LE(r.dec.attachmentCount, unsigned(std::stoi(f[4])));
        if (f[1] != "-") {
            std::string want;
            // Line breaks left in the expected subject by folding are dropped, since the decoder
            // gives the subject as one line; it is then cut to the same 600 bytes.
            for (char c : f[1])
                if (c != '\n' && c != '\r') want += c;
            EXPECT_EQ(std::string(r.dec.MsgInfo.Subject), CutUTF8(want, 600));
            subjects++;
        }
        if (f[2] != "-" && !f[2].empty()) {
            EXPECT_NE(Lower(r.dec.MsgInfo.Sender.fullAddress).find(Lower(f[2])), std::string::npos)
                << r.dec.MsgInfo.Sender.fullAddress;
            senders++;
        }
        if (f[3] != "-") {
            uint16_t want = CharsetNameToCP(f[3].c_str());
            // For these two pages the decoder is expected to settle on its configured default
            // instead.
            if (want == 20005 || want == 20000) want = r.dec.DefaultHeaderCharset;
            EXPECT_EQ(r.dec.sourceCP, want) << f[3];
            charsets++;
        }
    }
    // Minimum counts, so the test cannot pass by comparing next to nothing when the table is short
    // or full of "-".
    EXPECT_GE(messages, 40);
    EXPECT_GE(subjects, 30);
    EXPECT_GE(senders, 30);
    EXPECT_GE(charsets, 5);
}

}  // namespace

namespace {

TEST(MIMEIn, LongAttachmentNameLeavesTheRecordsForkLengthAlone) {
    MsgRun r;
    r.Feed("Subject: a\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream; "
           "name=\"a-name-of-thirty-characters.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n");
    std::vector<const rfcdtest::SentRecord*> requests;
    // Of the records of kind 7, the ones with a non-zero byte 24 are picked, and there must be
    // exactly one.
    for (const rfcdtest::SentRecord* rec : r.conn.OfKind(7))
        if (rec->rec[24]) requests.push_back(rec);
    ASSERT_EQ(requests.size(), 1u);
    // From this offset, byte 10 is the length of the short name, bytes 11 to 33 hold its
    // characters, and the data fork length starts at 34. Copied whole, the 31 characters of this
    // name would run on to byte 41 and overwrite that length.
    const uint8_t* info = requests[0]->rec.data() + 88;
    EXPECT_EQ(info[10], 23);  // the short name: 23 characters at most
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 11), 23), "a-name-of-thirty-charac");
    EXPECT_EQ(ZPLoad32(info + 34), 0u);  // the data fork length the part decoder gave (none)
    EXPECT_EQ(r.Fork(0), "hello");
}

}  // namespace
