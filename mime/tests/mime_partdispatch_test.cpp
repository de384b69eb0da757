// The part dispatch: every row of the policy table, the decoder pair it chooses for type,
// encoding, depth, HTML mode, message flags and core-server version, the state it changes, and
// the nesting cap.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/content_headers.h"
#include "mime/partdispatch.h"
#include "mimein_recorder.h"

namespace {

using mimeintest::RecIn;

// Installs a configuration for one test and puts the previous one back.
struct ConfigGuard {
    // The default member initializer runs before the constructor body, so this copy is taken while
    // the previous configuration is still installed. Reading it in the body after SetMIMEInConfig
    // would save the new one, and the destructor would then restore nothing.
    tMIMEInConfig saved = MIMEInConfig();
    explicit ConfigGuard(const tMIMEInConfig& c) { SetMIMEInConfig(c); }
    // Runs on every way out of the enclosing scope, including the early return of a failed ASSERT,
    // so a changed setting can't leak into the tests that follow in the same process.
    ~ConfigGuard() { SetMIMEInConfig(saved); }
};

// Installed as serverVersionAtLeast. It ignores both arguments and answers no, so whatever minimum
// version the dispatch asks about, the server does not meet it.
bool OldServer(int, int) { return false; }

// Installed as mimeTypeFor. It knows a single type code and writes out only when it returns true;
// for any other code the buffer stays untouched and false means that no type is configured.
bool ImageForMacType(const char*, uint32_t macType, uint32_t, char* out, size_t size) {
    if (macType != 0x47494646) return false;  // 'GIFF'
    snprintf(out, size, "image/gif");
    return true;
}

// Builds a parsed header set the way a reader would feed it: one AddHeaderLine call per line, then
// a null line for the end of the block. An empty list is allowed and gives the "no content type"
// case. The checks are EXPECT and not ASSERT, because a failed ASSERT returns without a value and
// can't be used in a function that returns one. The caller owns the result and must keep it alive
// as long as a decoder points to it.
std::unique_ptr<tContentHeaders> Headers(const std::vector<std::string>& lines) {
    auto h = std::make_unique<tContentHeaders>();
    for (const std::string& l : lines) EXPECT_EQ(h->AddHeaderLine(l.c_str()), 0);
    EXPECT_EQ(h->AddHeaderLine(nullptr), 0);
    return h;
}

using StateSetup = void (*)(RecIn*);

// One policy case: the part's header lines and the decoder state before the choice, with the pair
// that must come out. The setup is a plain function pointer, so the table can be a constant and
// each state has a name that is readable in its row.
struct Row {
    const char* name;
    std::vector<std::string> lines;
    // Called on a fresh recorder just before the choice. Rows that need no change use Nothing and
    // not null, since the loop calls it without a check.
    StateSetup setup;
    PartKind part;
    XferKind xfer;
};

void Depth1(RecIn* d) { d->multipartDepth = 1; }
void Depth3(RecIn* d) { d->multipartDepth = 3; }
// A depth below zero must behave like the top of the message: the row that uses it expects plain
// text with Identity, the same pair as at depth 0 and depth 1, where depth 3 would give an
// attachment.
void DepthNeg(RecIn* d) { d->multipartDepth = -1; }
// Used with the older server only, where a message/rfc822 part at this depth turns from MsgRFC822
// into an attachment.
void Depth6(RecIn* d) { d->multipartDepth = 6; }
// The HTML modes as the rows pin them down for a text/html part at the top: 0 and 3 give
// TextHTMLAndAttachment, 1 gives TextHTML alone, and 2 gives a plain Attachment. Mode 2 also turns
// multipart/related into MultipartMixed.
void Mode1(RecIn* d) { d->inboundHTML = 1; }
void Mode2(RecIn* d) { d->inboundHTML = 2; }
void Mode3(RecIn* d) { d->inboundHTML = 3; }
void Depth1Mode2(RecIn* d) { d->multipartDepth = 1, d->inboundHTML = 2; }
// A body has been picked already. At depth 1 this sends a further inline text part, or one named
// "Message Body", to the attachments; without the flag both are body text.
void Depth1Chosen(RecIn* d) { d->multipartDepth = 1, d->bodyPartChosen = 1; }
// A calendar was taken earlier in the message. Two things follow in the rows: a second calendar
// becomes an attachment, and parts that would have read with Identity read with CRLF, even a
// multipart/mixed container.
void Calendar(RecIn* d) { d->calendarTaken = 1; }
void Depth1Calendar(RecIn* d) { d->multipartDepth = 1, d->calendarTaken = 1; }
void HtmlStored(RecIn* d) { d->htmlBodyStored = 1; }
void Append(RecIn* d) { d->appendMode = 1; }
// A flag for one part only: the table test expects it back at 0 after the choice, so a following
// part is decoded normally again.
void NoDecode(RecIn* d) { d->NoDecodeAttach = 1; }
void Nothing(RecIn*) {}

const char* kSignedMessage = "multipart/signed";  // for the rows that look at the message's own type

// Each row stands alone, so the order has no effect on the results. The pattern in the transfer
// column: base64, quoted-printable and uuencode pick their own decoder, while a part without a
// real encoding gets Identity as body text and CRLF as an attachment. Binary is the exception for
// non-text types: application/pdf declared binary stays Identity, but text/plain attached and
// declared binary still gets CRLF. BinHex brings its own transfer decoder and overrides a declared
// base64 or quoted-printable, but uuencode or binary makes the part an ordinary attachment.
const Row kRows[] = {
    // Text at the top of the message.
    {"no content type", {}, Nothing, PartKind::TextPlain, XferKind::Identity},
    {"plain", {"Content-Type: text/plain; charset=utf-8"}, Nothing, PartKind::TextPlain, XferKind::Identity},
    {"plain qp", {"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"}, Nothing,
     PartKind::TextPlain, XferKind::QuotedPrintable},
    {"plain attached", {"Content-Type: text/plain", "Content-Disposition: attachment"}, Nothing,
     PartKind::Attachment, XferKind::CRLF},
    {"plain attached binary", {"Content-Type: text/plain", "Content-Disposition: attachment", "Content-Transfer-Encoding: binary"},
     Nothing, PartKind::Attachment, XferKind::CRLF},
    {"plain after stored html", {"Content-Type: text/plain"}, HtmlStored, PartKind::Attachment, XferKind::CRLF},
    {"enriched", {"Content-Type: text/enriched"}, Nothing, PartKind::TextEnriched, XferKind::Identity},
    {"richtext", {"Content-Type: text/richtext"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    {"html mode 0", {"Content-Type: text/html"}, Nothing, PartKind::TextHTMLAndAttachment, XferKind::Identity},
    {"html mode 1", {"Content-Type: text/html"}, Mode1, PartKind::TextHTML, XferKind::Identity},
    {"html mode 3", {"Content-Type: text/html", "Content-Transfer-Encoding: base64"}, Mode3,
     PartKind::TextHTMLAndAttachment, XferKind::Base64},
    {"html mode 2", {"Content-Type: text/html"}, Mode2, PartKind::Attachment, XferKind::CRLF},
    {"rtf", {"Content-Type: text/x-rtf"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    // The calendar part itself already reads its lines with CR LF: the rule takes the calendar first.
    {"calendar with method", {"Content-Type: text/calendar; method=REQUEST"}, Nothing, PartKind::TextVCalendar,
     XferKind::CRLF},
    {"calendar without method", {"Content-Type: text/calendar"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    {"second calendar", {"Content-Type: text/calendar; method=REQUEST"}, Calendar, PartKind::Attachment,
     XferKind::CRLF},
    // The card's parser reads lines: a card that is the whole message gets its line ends too.
    {"vcard", {"Content-Type: text/x-vCard"}, Nothing, PartKind::TextVCard, XferKind::CRLF},
    {"directory", {"Content-Type: text/directory"}, Nothing, PartKind::TextVCard, XferKind::CRLF},
    {"unknown text subtype", {"Content-Type: text/x-unknown"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    // Text inside containers.
    {"plain depth 1", {"Content-Type: text/plain"}, Depth1, PartKind::TextPlain, XferKind::Identity},
    {"unknown text depth 1", {"Content-Type: text/x-unknown"}, Depth1, PartKind::TextPlain, XferKind::Identity},
    {"html depth 1", {"Content-Type: text/html"}, Depth1, PartKind::TextHTMLAndAttachment, XferKind::Identity},
    {"html depth 1 mode 2", {"Content-Type: text/html"}, Depth1Mode2, PartKind::Attachment, XferKind::CRLF},
    {"inline html mode 2", {"Content-Type: text/html", "Content-Disposition: inline"}, Depth1Mode2,
     PartKind::TextPlain, XferKind::Identity},
    {"inline plain", {"Content-Type: text/plain", "Content-Disposition: inline"}, Depth1, PartKind::TextPlain,
     XferKind::Identity},
    {"inline after chosen body", {"Content-Type: text/plain", "Content-Disposition: inline"}, Depth1Chosen,
     PartKind::Attachment, XferKind::CRLF},
    {"inline after calendar", {"Content-Type: text/plain", "Content-Disposition: inline"}, Depth1Calendar,
     PartKind::Attachment, XferKind::CRLF},
    {"attached calendar", {"Content-Type: text/calendar; method=PUBLISH", "Content-Disposition: attachment"}, Depth1,
     PartKind::TextVCalendar, XferKind::CRLF},
    {"named plain", {"Content-Type: text/plain; name=notes.txt"}, Depth1, PartKind::Attachment, XferKind::CRLF},
    {"message body", {"Content-Type: text/plain; name=\"Message Body\""}, Depth1, PartKind::TextPlain,
     XferKind::Identity},
    {"message body after chosen", {"Content-Type: text/plain; name=\"Message Body\""}, Depth1Chosen,
     PartKind::Attachment, XferKind::CRLF},
    {"plain depth 3", {"Content-Type: text/plain"}, Depth3, PartKind::Attachment, XferKind::CRLF},
    {"plain negative depth", {"Content-Type: text/plain"}, DepthNeg, PartKind::TextPlain, XferKind::Identity},
    {"plain after calendar", {"Content-Type: text/plain"}, Depth1Calendar, PartKind::TextPlain, XferKind::CRLF},
    // Applications.
    {"binhex", {"Content-Type: application/mac-binhex40"}, Nothing, PartKind::BinHexAttachment, XferKind::BinHex},
    {"binhex base64", {"Content-Type: application/mac-binhex40", "Content-Transfer-Encoding: base64"}, Nothing,
     PartKind::BinHexAttachment, XferKind::BinHex},
    {"binhex qp", {"Content-Type: application/mac-binhex40", "Content-Transfer-Encoding: quoted-printable"}, Nothing,
     PartKind::BinHexAttachment, XferKind::BinHex},
    {"binhex uuencoded", {"Content-Type: application/mac-binhex40", "Content-Transfer-Encoding: x-uuencode"}, Nothing,
     PartKind::Attachment, XferKind::UUDecode},
    {"binhex binary", {"Content-Type: application/mac-binhex40", "Content-Transfer-Encoding: binary"}, Nothing,
     PartKind::Attachment, XferKind::Identity},
    {"applefile", {"Content-Type: application/applefile"}, Nothing, PartKind::AppAppleFile, XferKind::Identity},
    {"form data", {"Content-Type: application/x-MG-Form-Data"}, Nothing, PartKind::MGFormData, XferKind::Identity},
    {"pkcs7 signed data", {"Content-Type: application/pkcs7-mime; smime-type=signed-data"}, Nothing,
     PartKind::PKCS7Signature, XferKind::Identity},
    {"pkcs7 enveloped", {"Content-Type: application/x-pkcs7-mime; smime-type=enveloped-data",
                         "Content-Transfer-Encoding: base64"},
     Nothing, PartKind::PKCS7MIME, XferKind::Base64},
    {"detached signature", {"Content-Type: application/pkcs7-signature"}, Nothing, PartKind::PKCS7Signature,
     XferKind::Identity},
    {"tnef", {"Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64"}, Nothing, PartKind::MsTNEF,
     XferKind::Base64},
    {"ics", {"Content-Type: application/ics"}, Nothing, PartKind::TextVCalendar, XferKind::CRLF},
    {"second ics", {"Content-Type: application/ics"}, Calendar, PartKind::Attachment, XferKind::CRLF},
    {"octets base64", {"Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64"}, Nothing,
     PartKind::Attachment, XferKind::Base64},
    {"octets 7bit", {"Content-Type: application/pdf", "Content-Transfer-Encoding: 7bit"}, Nothing,
     PartKind::Attachment, XferKind::CRLF},
    {"octets binary", {"Content-Type: application/pdf", "Content-Transfer-Encoding: binary"}, Nothing,
     PartKind::Attachment, XferKind::Identity},
    {"octets uue", {"Content-Type: application/zip", "Content-Transfer-Encoding: uue"}, Nothing,
     PartKind::Attachment, XferKind::UUDecode},
    // Messages.
    {"rfc822", {"Content-Type: message/rfc822"}, Nothing, PartKind::NewMsgRFC822, XferKind::Identity},
    {"rfc822 base64", {"Content-Type: message/rfc822", "Content-Transfer-Encoding: base64"}, Nothing,
     PartKind::NewMsgRFC822, XferKind::Base64},
    {"rfc822 in append", {"Content-Type: message/rfc822"}, Append, PartKind::Attachment, XferKind::CRLF},
    {"partial", {"Content-Type: message/partial"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    // Containers.
    {"mixed", {"Content-Type: multipart/mixed; boundary=b"}, Nothing, PartKind::MultipartMixed, XferKind::Identity},
    {"mixed declared base64", {"Content-Type: multipart/mixed; boundary=b", "Content-Transfer-Encoding: base64"},
     Nothing, PartKind::MultipartMixed, XferKind::Identity},
    {"alternative", {"Content-Type: multipart/alternative; boundary=b"}, Nothing, PartKind::MultipartAlt,
     XferKind::Identity},
    {"digest", {"Content-Type: multipart/digest; boundary=b"}, Nothing, PartKind::MultipartDigest, XferKind::Identity},
    {"appledouble", {"Content-Type: multipart/appledouble; boundary=b"}, Nothing, PartKind::MultipartApplDbl,
     XferKind::Identity},
    {"related", {"Content-Type: multipart/related; boundary=b"}, Nothing, PartKind::MultipartRelated,
     XferKind::Identity},
    {"related mode 2", {"Content-Type: multipart/related; boundary=b"}, Mode2, PartKind::MultipartMixed,
     XferKind::Identity},
    {"signed sha1", {"Content-Type: multipart/signed; boundary=b; micalg=sha1; protocol=\"application/pkcs7-signature\""},
     Nothing, PartKind::MultipartSigned, XferKind::Identity},
    {"signed sha-1 x-", {"Content-Type: multipart/signed; boundary=b; micalg=SHA-1; protocol=\"application/x-pkcs7-signature\""},
     Nothing, PartKind::MultipartSigned, XferKind::Identity},
    // Clients sign with SHA-2 today: verified like SHA-1.
    {"signed sha-256", {"Content-Type: multipart/signed; boundary=b; micalg=sha-256; protocol=\"application/pkcs7-signature\""},
     Nothing, PartKind::MultipartSigned, XferKind::Identity},
    {"signed sha-512", {"Content-Type: multipart/signed; boundary=b; micalg=SHA-512; protocol=\"application/pkcs7-signature\""},
     Nothing, PartKind::MultipartSigned, XferKind::Identity},
    {"signed md5", {"Content-Type: multipart/signed; boundary=b; micalg=md5; protocol=\"application/pkcs7-signature\""},
     Nothing, PartKind::MultipartMixed, XferKind::Identity},
    {"signed pgp", {"Content-Type: multipart/signed; boundary=b; micalg=sha1; protocol=\"application/pgp-signature\""},
     Nothing, PartKind::MultipartMixed, XferKind::Identity},
    {"unknown multipart", {"Content-Type: multipart/report; boundary=b"}, Nothing, PartKind::MultipartMixed,
     XferKind::Identity},
    {"container after calendar", {"Content-Type: multipart/mixed; boundary=b"}, Calendar, PartKind::MultipartMixed,
     XferKind::CRLF},
    // Other types.
    {"image", {"Content-Type: image/png", "Content-Transfer-Encoding: base64"}, Nothing, PartKind::Attachment,
     XferKind::Base64},
    {"audio 8bit", {"Content-Type: audio/basic", "Content-Transfer-Encoding: 8bit"}, Nothing, PartKind::Attachment,
     XferKind::CRLF},
    {"video", {"Content-Type: video/mpeg", "Content-Transfer-Encoding: x-uue"}, Nothing, PartKind::Attachment,
     XferKind::UUDecode},
    {"unknown type", {"Content-Type: model/vrml"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    {"unknown encoding", {"Content-Type: text/plain", "Content-Transfer-Encoding: x-gzip"}, Nothing,
     PartKind::TextPlain, XferKind::Identity},
    // A mail rule's NODECODEATTACH.
    {"no decode", {"Content-Type: text/plain"}, NoDecode, PartKind::Attachment, XferKind::CRLF},
    {"no decode base64", {"Content-Type: text/html", "Content-Transfer-Encoding: base64"}, NoDecode,
     PartKind::Attachment, XferKind::Base64},
};

// Runs each row against its own recorder and header set, because the choice writes to the recorder
// and one row's calendar or chosen body would otherwise change the next row's result.
TEST(PartDispatch, PolicyTable) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        RecIn d;
        r.setup(&d);
        auto h = Headers(r.lines);
        tPartChoice c = ChoosePartDecoder(&d, h.get());
        // The names are compared and not the enum values, so a failure prints the two decoders in
        // words beside the row name from SCOPED_TRACE.
        EXPECT_STREQ(PartKindName(c.part), PartKindName(r.part));
        EXPECT_STREQ(XferKindName(c.xfer), XferKindName(r.xfer));
        // Checked for every row and not just the two that set it: the choice must clear the flag
        // when it was set and leave it clear when it was not.
        EXPECT_EQ(d.NoDecodeAttach, 0);
    }
}

// The choice is not a pure function: it records on the decoder what later parts need to know. The
// blocks check three such writes, namely calendarTaken, bodyPartChosen and multipartDepth.
TEST(PartDispatch, StateTheTableChanges) {
    {
        RecIn d;
        auto h = Headers({"Content-Type: text/calendar; method=REQUEST"});
        ChoosePartDecoder(&d, h.get());
        EXPECT_EQ(d.calendarTaken, 1);
        // From then on identity encodings add CR LF and later calendars are attachments.
        auto img = Headers({"Content-Type: image/gif", "Content-Transfer-Encoding: binary"});
        // The same recorder is used on purpose, with the flag left by the calendar before. In the
        // policy table a non-text part declared binary stays Identity while the flag is clear;
        // here it must change to CRLF.
        EXPECT_EQ(ChoosePartDecoder(&d, img.get()).xfer, XferKind::CRLF);
    }
    {
        RecIn d;
        // Depth 2 still counts as a place for body text, so the HTML part is taken as the body and
        // sets bodyPartChosen. The policy row for depth 3 shows where this ends.
        d.multipartDepth = 2;
        auto h = Headers({"Content-Type: text/html"});
        ChoosePartDecoder(&d, h.get());
        EXPECT_EQ(d.bodyPartChosen, 1);
    }
    // A multipart/related container takes its own level back out of the depth, so that its text
    // can still be the body: one level in an ordinary message, two in a signed one. So 2 becomes
    // 1, and 3 in a signed message becomes 1. The result stops at 0: 1 in a signed message would
    // be -1 and becomes 0.
    struct Depth {
        int before;
        bool signedMessage;
        int after;
    } depths[] = {{2, false, 1}, {3, true, 1}, {1, true, 0}, {0, false, 0}};
    for (const Depth& x : depths) {
        SCOPED_TRACE(x.before);
        RecIn d;
        d.multipartDepth = x.before;
        if (x.signedMessage) {
            // These are the headers of the whole message, not of the part. The release() keeps
            // them alive past this statement; a plain get() on the temporary would leave
            // contentHeaders pointing to freed memory when the choice reads it.
            d.contentHeaders = Headers({std::string("Content-Type: ") + kSignedMessage + "; boundary=s"}).release();
        }
        auto h = Headers({"Content-Type: multipart/related; boundary=r"});
        EXPECT_EQ(ChoosePartDecoder(&d, h.get()).part, PartKind::MultipartRelated);
        EXPECT_EQ(d.multipartDepth, x.after);  // never below 0
    }
}

// Inside a multipart/signed message a pkcs7-signature part at depth 1 is the signature of the
// message itself and is kept as an attachment. At depth 2 it belongs to something nested and gets
// the signature decoder, as it does in the policy table where the message has no headers of its
// own.
TEST(PartDispatch, SignatureOfASignedMessage) {
    RecIn d;
    d.contentHeaders = Headers({"Content-Type: multipart/signed; boundary=s"}).release();
    d.multipartDepth = 1;
    auto sig = Headers({"Content-Type: application/pkcs7-signature"});
    tPartChoice c = ChoosePartDecoder(&d, sig.get());
    EXPECT_EQ(c.part, PartKind::Attachment);
    EXPECT_EQ(c.xfer, XferKind::CRLF);
    d.multipartDepth = 2;
    EXPECT_EQ(ChoosePartDecoder(&d, sig.get()).part, PartKind::PKCS7Signature);
}

// The same headers as in the policy table with other results: message/rfc822 gives MsgRFC822 in
// place of NewMsgRFC822, a name on it makes it an attachment, and cards and calendars are kept as
// files because such a server gets no items from them.
TEST(PartDispatch, OlderCoreServer) {
    tMIMEInConfig cfg = MIMEInConfig();
    cfg.serverVersionAtLeast = OldServer;
    ConfigGuard guard(cfg);
    struct Case {
        std::vector<std::string> lines;
        StateSetup setup;
        PartKind part;
        XferKind xfer;
    } cases[] = {
        {{"Content-Type: message/rfc822"}, Nothing, PartKind::MsgRFC822, XferKind::Identity},
        {{"Content-Type: message/rfc822; name=fwd.eml"}, Nothing, PartKind::Attachment, XferKind::CRLF},
        {{"Content-Type: message/rfc822"}, Depth6, PartKind::Attachment, XferKind::CRLF},
        {{"Content-Type: message/rfc822"}, Append, PartKind::Attachment, XferKind::CRLF},
        {{"Content-Type: text/vcard"}, Nothing, PartKind::Attachment, XferKind::CRLF},
        {{"Content-Type: text/calendar; method=REQUEST"}, Nothing, PartKind::Attachment, XferKind::CRLF},
        {{"Content-Type: application/ics"}, Nothing, PartKind::Attachment, XferKind::CRLF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines[0]);
        RecIn d;
        c.setup(&d);
        auto h = Headers(c.lines);
        tPartChoice got = ChoosePartDecoder(&d, h.get());
        EXPECT_STREQ(PartKindName(got.part), PartKindName(c.part));
        EXPECT_STREQ(XferKindName(got.xfer), XferKindName(c.xfer));
        // A calendar kept as a file must not set the flag. If it did, later parts would read with
        // CRLF and a message without any calendar item would be treated as if it had one.
        EXPECT_EQ(d.calendarTaken, 0);
    }
}

TEST(PartDispatch, NestedMessageLevels) {
    // A chain of enclosing decoders: at level 5 a message is still its own object, at 6 not.
    std::vector<std::unique_ptr<RecIn>> chain;
    // Each decoder points to the one before it and the first has no parent, so the nesting level
    // of chain[i] is i. The unique_ptr elements keep the addresses fixed while the vector grows,
    // which the raw parent pointers rely on.
    for (int i = 0; i < 7; i++) {
        chain.push_back(std::make_unique<RecIn>());
        if (i) chain[i]->parentDecoder = chain[i - 1].get();
    }
    auto h = Headers({"Content-Type: message/rfc822"});
    EXPECT_EQ(chain[5]->GetNestingLevel(), 5);
    EXPECT_EQ(ChoosePartDecoder(chain[5].get(), h.get()).part, PartKind::NewMsgRFC822);
    EXPECT_EQ(chain[6]->GetNestingLevel(), 6);
    EXPECT_EQ(ChoosePartDecoder(chain[6].get(), h.get()).part, PartKind::MsgRFC822);
}

// With the default settings the cap is 50: a container or message found with 49 containers around
// it is still opened, and with 50 it is kept whole as an attachment. This bounds how deep the
// decoders can be stacked by one message.
TEST(PartDispatch, NestingCapKeepsDeeperContainersAsAttachments) {
    struct Case {
        int containers;
        const char* type;
        PartKind part;
    } cases[] = {
        {49, "multipart/mixed; boundary=b", PartKind::MultipartMixed},
        {50, "multipart/mixed; boundary=b", PartKind::Attachment},
        {50, "multipart/related; boundary=b", PartKind::Attachment},
        {50, "message/rfc822", PartKind::Attachment},
        {49, "message/rfc822", PartKind::NewMsgRFC822},
        {50, "text/plain", PartKind::Attachment},  // text that deep was an attachment already
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.containers) + " " + c.type);
        RecIn d;
        d.containerNesting = c.containers;
        d.multipartDepth = c.containers;
        auto h = Headers({std::string("Content-Type: ") + c.type});
        EXPECT_STREQ(PartKindName(ChoosePartDecoder(&d, h.get()).part), PartKindName(c.part));
    }
    // The cap is a setting.
    tMIMEInConfig cfg = MIMEInConfig();
    cfg.maxNestingDepth = 3;
    ConfigGuard guard(cfg);
    RecIn d;
    // Equal to the cap already counts as too deep. The multipartDepth is left alone here, which
    // shows that containerNesting by itself triggers the rule.
    d.containerNesting = 3;
    auto h = Headers({"Content-Type: multipart/alternative; boundary=b"});
    EXPECT_EQ(ChoosePartDecoder(&d, h.get()).part, PartKind::Attachment);
}

// With a CrashMessageID set, the declared type and encoding are ignored: the multipart/mixed
// message in base64 becomes one attachment read with CRLF. The choice also rewrites the header set
// it was given, so the code after it sees a text/plain part named Attachment.txt and never starts
// on the boundary.
TEST(PartDispatch, CrashingMessageIsOneTextAttachment) {
    RecIn d;
    d.CrashMessageID = 1;
    auto h = Headers({"Content-Type: multipart/mixed; boundary=b", "Content-Transfer-Encoding: base64"});
    tPartChoice c = ChoosePartDecoder(&d, h.get());
    EXPECT_EQ(c.part, PartKind::Attachment);
    EXPECT_EQ(c.xfer, XferKind::CRLF);
    EXPECT_STREQ(h->Type(), "text");
    EXPECT_STREQ(h->GetSubtype(), "plain");
    EXPECT_STREQ(h->fileName, "Attachment.txt");
}

// The x-mac-type parameter holds a four-character type code in hexadecimal. When the configured
// lookup turns it into another media type, that type decides: 47494646 gives image/gif, so a part
// declared text/plain becomes an attachment. A code the lookup doesn't know, or one that isn't
// hexadecimal, leaves the declared type in force.
TEST(PartDispatch, MacTypeOfATextPart) {
    tMIMEInConfig cfg = MIMEInConfig();
    cfg.mimeTypeFor = ImageForMacType;
    ConfigGuard guard(cfg);
    struct Case {
        const char* line;
        PartKind part;
    } cases[] = {
        {"Content-Type: text/plain; x-mac-type=54455854", PartKind::TextPlain},     // 'TEXT'
        {"Content-Type: text/plain; x-mac-type=47494646", PartKind::Attachment},    // 'GIFF': image/gif
        {"Content-Type: text/plain; x-mac-type=3F3F3F3F", PartKind::TextPlain},     // no configured type
        {"Content-Type: text/plain; x-mac-type=zz", PartKind::TextPlain},           // unreadable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecIn d;
        auto h = Headers({c.line});
        EXPECT_EQ(ChoosePartDecoder(&d, h.get()).part, c.part);
    }
}

// The list must end in a null entry. The result is the index of the entry that matches in full
// without regard to case, so "plai" does not find "plain"; no match and a null name both give -1.
TEST(PartDispatch, FindNameInList) {
    static const char* const list[] = {"plain", "html", nullptr};
    EXPECT_EQ(FindNameInList("HTML", list), 1);
    EXPECT_EQ(FindNameInList("plain", list), 0);
    EXPECT_EQ(FindNameInList("plai", list), -1);
    EXPECT_EQ(FindNameInList(nullptr, list), -1);
}

TEST(PartDispatch, SelectFillsAndReplacesTheSlots) {
    RecIn d;
    auto h = Headers({"Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64"});
    CMIMEPartDecoder* part = nullptr;
    CMIMEXferDecoder* xfer = nullptr;
    // Both slots start as null, and the call fills them with a connected pair: the transfer
    // decoder points to the part decoder as its target, and the part decoder points back to the
    // message decoder and the headers.
    SelectPartDecoder(&d, h.get(), &part, &xfer);
    ASSERT_NE(part, nullptr);
    ASSERT_NE(xfer, nullptr);
    EXPECT_NE(dynamic_cast<CMXDBase64*>(xfer), nullptr);
    EXPECT_EQ(xfer->target, part);
    EXPECT_EQ(part->decoder, &d);
    EXPECT_EQ(part->headers, h.get());
    // The part's body reaches the attachment through both.
    xfer->PutLine("aGVsbG8=");
    // The null line ends the part. Only then is the decoded text complete in the attachment, which
    // gets a numbered name because its headers give none.
    xfer->PutLine(nullptr);
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].data, "hello");
    EXPECT_EQ(d.attachments[0].name, "Attach0");
    auto h2 = Headers({"Content-Type: text/plain"});
    // The slots still hold the first pair, so they are input as well as output: they must be null
    // or point to decoders that may be deleted. The first header set stays in scope until after
    // that deletion.
    SelectPartDecoder(&d, h2.get(), &part, &xfer);  // the old pair is deleted first
    EXPECT_NE(dynamic_cast<CMXDNone*>(xfer), nullptr);
    // With one slot missing, the call must leave the other alone. The pair from the call before
    // therefore still belongs to the test, which deletes both below.
    SelectPartDecoder(&d, h2.get(), nullptr, &xfer);  // nothing without both slots
    EXPECT_NE(xfer, nullptr);
    delete xfer;
    delete part;
    EXPECT_EQ(d.Refused, 0);
}

}  // namespace
