// The inbound message decoder against a recording connection: line intake, header processing,
// the requests of the upload and their order, attachments and the limits of bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mgp/mgp_codec.h"
#include "mime/imrfcd.h"
#include "mime/inet_date.h"
#include "mime/name_trans.h"
#include "rfcd_recorder.h"
#include "zp/zp_clock.h"
#include "zp/zp_date.h"

using namespace rfcdtest;

namespace {

// Starts from a zeroed record, so fields not set here stay zero. snprintf cuts text that does not
// fit its field and still terminates it. An empty aliases string gives a user who can be found by
// name but not by alias.
tDirUser User(const char* name, const char* site, const char* aliases) {
    tDirUser u{};
    snprintf(u.name, sizeof u.name, "%s", name);
    snprintf(u.site, sizeof u.site, "%s", site);
    snprintf(u.aliases, sizeof u.aliases, "%s", aliases);
    return u;
}

// gtest builds a new fixture for each test, so the connection and decoder start fresh. The name
// map is global and must be cleared at both ends. Inside one test conn.sent keeps growing across
// several Open calls, so tests that look at a second message on its own clear it first.
struct Rfcd : testing::Test {
    RecordingConn conn;
    TestDecoder dec;
    // The message's object id on the connection. It lies well away from the attachment ids, which
    // start at 20000 in these tests, so Stream(kind, id) tells the body from fork data.
    static constexpr int16_t kObj = 42;

    void SetUp() override {
        NameMapClear();
        NameMapSetPrimary("Home", "example.com");
        NameMapAddSite("Home", "example.com");
        NameMapAddSite("Branch", "branch.example.com");
        NameMapAddEntry(User("Ann Lee", "Home", "ann"));
        NameMapAddEntry(User("bob", "Home", ""));
        NameMapAddEntry(User("carl", "Branch", ""));
        dec.SetMailDecodingLogging(9);
    }
    void TearDown() override { NameMapClear(); }

    // The defaults describe a top-level SMTP message from a sender who is not authenticated; a
    // nonzero reqID makes it an attached message. The ASSERT leaves only this helper, so after a
    // failure the calling test still runs on. It may be called again on the same decoder to start
    // the next message.
    void Open(bool smtp = true, uint8_t authenticated = 0, uint8_t addMessageID = 0, int16_t reqID = 0) {
        ASSERT_EQ(dec.Open(7, "zgate", &conn, kObj, reqID, 3900000000u, "mx.example.net", "sender@example.org",
                           "192.0.2.1", "192.0.2.2", "mx.example.net", addMessageID, authenticated, 0, 1, smtp),
                  0);
    }
    // Lines are passed without their line ends. Line(nullptr) is the end of the message; tests
    // pass end = false when they must act while the message is still open, such as adding an
    // attachment.
    void Feed(const std::vector<std::string>& lines, bool end = true) {
        for (const std::string& l : lines) dec.Line(l.data(), l.size());
        if (end) dec.Line(nullptr);
    }
    // Belongs between Open and Feed, because the recipients in the To and Cc headers are compared
    // with the envelope while the lines are processed. An envelope recipient that no header names
    // ends up as a blind copy.
    void AddEnvelope(const char* address) {
        tResolvedName n;
        ASSERT_EQ(ResolveRecipient(address, &n, 0), 0) << address;
        n.nameType = 1;
        ASSERT_EQ(dec.AddEnvelopeRecipient(&n), 0);
    }
    // The names of the recipient records of a kind, as "flags|text".
    std::vector<std::string> Names(uint16_t kind) {
        std::vector<std::string> out;
        for (const SentRecord* r : conn.OfKind(kind)) {
            PackedName n = ReadName(*r);
            char f[8];
            snprintf(f, sizeof f, "%04X", n.flags);
            out.push_back(std::string(f) + "|" + n.text);
        }
        return out;
    }
};

// ---- line intake ------------------------------------------------------------------------------------

// The plain decoder stores the whole text as the body, each line ended by CR; the header lines
// also go to the saved header text, and the recipients, item record and subject are written.
TEST_F(Rfcd, PlainMessageIsStoredWholeWithItsHeaderFields) {
    Open();
    AddEnvelope("ann@example.com");
    Feed({"From: Sender Name <sender@example.org>", "To: Ann <ann@example.com>", "Subject: Hello",
          " there", "Date: Tue, 01 Dec 2026 10:00:00 +0100", "Message-ID: <abc@example.org>", "", "Body line 1",
          "", "Body line 3"});
    // A folded header stays two lines in the stored text, with the blank that opens " there" kept,
    // while MsgInfo.Subject holds the joined value. The "\r\r" after Message-ID is that line's end
    // followed by the empty line.
    EXPECT_EQ(conn.Stream(6, kObj),
              "From: Sender Name <sender@example.org>\rTo: Ann <ann@example.com>\rSubject: Hello\r there\r"
              "Date: Tue, 01 Dec 2026 10:00:00 +0100\rMessage-ID: <abc@example.org>\r\rBody line 1\r\rBody line 3\r");
    // The saved text stops at the last header line's CR; the empty line that ends the section is
    // not part of it.
    EXPECT_EQ(SavedHeaderText(conn, kObj),
              "From: Sender Name <sender@example.org>\rTo: Ann <ann@example.com>\rSubject: Hello\r there\r"
              "Date: Tue, 01 Dec 2026 10:00:00 +0100\rMessage-ID: <abc@example.org>\r");
    EXPECT_STREQ(dec.MsgInfo.Subject, "Hello there");
    EXPECT_STREQ(dec.MessageID, "abc@example.org");
    // 2026-12-01 09:00:00 UTC in seconds since 1904.
    ZPDateTimeRec d{2026, 12, 1, 9, 0, 0, 0};
    ZPSeconds want;
    // The header says 10:00 at +0100, so one hour comes off and the stored date is 09:00 UTC.
    ASSERT_TRUE(ZPDateToSeconds(&d, &want));
    EXPECT_EQ(dec.MsgInfo.Date, uint32_t(want));
    // The local envelope recipient named in To is stored once, as a local user.
    EXPECT_EQ(Names(4), std::vector<std::string>{"C004|Ann Lee,Home"});
    // Ann was named in To, so nobody on the envelope is left over for a blind copy record.
    EXPECT_TRUE(Names(14).empty());
    auto items = conn.OfKind(3);
    ASSERT_EQ(items.size(), 1u);
    // A name from outside is stored as its address text plus a comma and the name given to Open,
    // here "zgate"; a local user is stored with the site instead, as in "Ann Lee,Home".
    EXPECT_EQ(ReadName(*items[0]).text, "Sender Name <sender@example.org>,zgate");
    EXPECT_EQ(ReadName(*items[0]).flags, 0x8004);
    EXPECT_EQ(ZPLoad32(items[0]->rec.data() + 8), uint32_t(want));
    auto subject = conn.OfKind(9);
    ASSERT_EQ(subject.size(), 1u);
    // The subject is a counted string: its length is in byte 8 and the text starts at byte 9,
    // without a terminator to rely on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(subject[0]->rec.data() + 9), subject[0]->rec[8]),
              "Hello there");
}

// The requests of a plain SMTP message in their order on the wire.
TEST_F(Rfcd, RequestsGoOutInTheirOrder) {
    Open();
    AddEnvelope("ann@example.com");
    AddEnvelope("bob@example.com");
    Feed({"To: ann@example.com", "References: <r1@x.org>", "Subject: s", "Date: Tue, 01 Dec 2026 10:00:00 +0000",
          "Message-ID: <m@x.org>", "", "text"});
    // The To recipient (4) and the reference (35) go out in the order of their header lines. The
    // blind copy (14) must wait for the end of the headers, since only then is it known that no
    // header named bob. Item record (3) and subject (9) precede the body (6); after it come the
    // message's own id and the end of the reference list (35, 35), the trace (21), the saved
    // headers (20) and the end (24).
    std::vector<uint16_t> want = {4, 35, 14, 27, 3, 9, 6, 35, 35, 21, 20, 24};
    EXPECT_EQ(conn.Kinds(), want);
    auto refs = conn.OfKind(35);
    ASSERT_EQ(refs.size(), 3u);
    // References are sent without their angle brackets and with a closing NUL. An empty record
    // flagged as last ends the list, so a reader need not know the number of ids beforehand.
    EXPECT_EQ(refs[0]->data(), std::string("r1@x.org") + '\0');
    EXPECT_EQ(refs[1]->data(), std::string("m@x.org") + '\0');
    EXPECT_TRUE(refs[2]->last());
    EXPECT_EQ(refs[2]->data(), "");
    // bob was only on the envelope: a blind copy.
    EXPECT_EQ(Names(14), std::vector<std::string>{"C004|bob,Home"});
    EXPECT_EQ(dec.BCCCount, 1);
    EXPECT_EQ(dec.ToCount, 1);
    auto trace = conn.OfKind(21);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(trace[0]->rec.data() + 15), trace[0]->rec[14]),
              "mx.example.net");
    // OfKind(0) selects records of every kind, as Render below relies on, so this checks that the
    // whole upload carries the message's object id.
    for (const SentRecord* r : conn.OfKind(0)) EXPECT_EQ(r->obj(), kObj);
}

// Only an SMTP DATA transfer has transparency dots to remove.
TEST_F(Rfcd, TransparencyDotIsRemovedOnlyFromSMTPData) {
    // A dot is dropped only when a second one follows: "..dots" becomes ".dots" and "..." becomes
    // "..", while ".x" is kept. A lone "." is stored as text too, because the end of the message
    // is signalled by Line(nullptr) and not by a dot line.
    struct Case {
        bool smtp;
        const char* line;
        const char* stored;
    } cases[] = {
        {true, "..dots", ".dots"}, {true, ".", "."},     {true, ".x", ".x"},    {true, "...", ".."},
        {false, "..dots", "..dots"}, {false, "...", "..."}, {false, ".x", ".x"},
    };
    for (const Case& c : cases) {
        conn.sent.clear();
        Open(c.smtp);
        Feed({"Subject: s", "", c.line});
        std::string body = conn.Stream(6, kObj);
        // The first "\r\r" is the end of the last header line plus the empty line, so skipping two
        // characters lands on the first body byte.
        EXPECT_EQ(body.substr(body.find("\r\r") + 2), std::string(c.stored) + "\r") << c.line << " smtp=" << c.smtp;
    }
}

TEST_F(Rfcd, ContinuationLinesOfAddressHeadersKeepAddressesApart) {
    // The folded To has no comma between its two addresses, yet it must give two recipients. The
    // Subject also contains an address and a fold, but it is plain text and is joined with just
    // its blank.
    Open();
    Feed({"To: first@elsewhere.org", "\tsecond@elsewhere.org", "Subject: mail me at a@b.org",
          " please", ""});
    EXPECT_EQ(Names(4), (std::vector<std::string>{"800A|first@elsewhere.org,zgate", "800A|second@elsewhere.org,zgate"}));
    EXPECT_STREQ(dec.MsgInfo.Subject, "mail me at a@b.org please");
}

TEST_F(Rfcd, FirstLineAContinuationRefusesTheMessage) {
    // A continuation with no header before it has nothing to extend. The valid lines after it must
    // not revive the message: not one request goes out, the body included.
    Open();
    Feed({" stray", "Subject: s", "", "body"});
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.Fatal);
    EXPECT_TRUE(dec.Logged("Out of memory error"));
    EXPECT_TRUE(conn.OfKind(0).empty()) << "nothing stored";
}

TEST_F(Rfcd, HeadersWithoutEmptyLineStillCreateTheItemOnce) {
    // A header is held back until the next line shows that it is not continued. Without an empty
    // line, the end of the message has to process the pending To and then create the item, once.
    Open();
    Feed({"Subject: only headers", "To: bob@example.com"});
    EXPECT_EQ(conn.OfKind(3).size(), 1u);
    EXPECT_EQ(Names(4).size(), 1u) << "the last header is processed too";
    EXPECT_EQ(conn.Kinds().back(), 24);
}

TEST_F(Rfcd, MissingDateIsNowAndMessageIdOnlyWhenAsked) {
    Open(true, 0, 0);
    // The decoder's clock reading falls somewhere between before and after. One second of slack on
    // either side covers rounding, and it is added rather than subtracted so that the unsigned
    // values cannot wrap below zero.
    uint32_t before = uint32_t(ZPConvertTime(ZPNow(), InetLocalZone(), kZPTZUTC));
    Feed({"Subject: s", "", "b"});
    uint32_t after = uint32_t(ZPConvertTime(ZPNow(), InetLocalZone(), kZPTZUTC));
    EXPECT_GE(dec.MsgInfo.Date + 1, before);
    EXPECT_LE(dec.MsgInfo.Date, after + 1);
    EXPECT_STREQ(dec.MessageID, "");
    EXPECT_EQ(conn.Stream(6, kObj), "Subject: s\r\rb\r") << "the made-up Date is not stored as text";

    conn.sent.clear();
    Open(true, 0, 1);
    Feed({"Subject: s", "", "b"});
    // rfind with position 0 matches at the start or not at all, so this is a test for the prefix
    // "mg.".
    EXPECT_EQ(std::string(dec.MessageID).rfind("mg.", 0), 0u) << dec.MessageID;
    EXPECT_NE(SavedHeaderText(conn, kObj).find("Message-id: <mg."), std::string::npos);

    // A Message-ID that is the last header is seen before the decision: no second one.
    conn.sent.clear();
    Open(true, 0, 1);
    Feed({"Subject: s", "Message-ID: <own@x.org>", "", "b"});
    EXPECT_STREQ(dec.MessageID, "own@x.org");
    // The search is case-sensitive: a generated line is spelled "Message-id:", the sender's own
    // "Message-ID:", so the sender's line cannot be taken for a generated one.
    EXPECT_EQ(SavedHeaderText(conn, kObj).find("Message-id: <mg."), std::string::npos);
}

// ---- header fields -------------------------------------------------------------------------------------

TEST_F(Rfcd, ClassifyHeaderKnowsItsNames) {
    // The cases fix the matching rules: letter case is ignored, blanks may stand before the colon,
    // the value may be empty, but the colon is required ("To a" is no header) and the whole name
    // must match ("Tox" is not "To").
    struct Case {
        const char* line;
        int32_t kind;
    } cases[] = {
        {"To: a", kHdrTo},           {"to : a", kHdrTo},          {"CC:x", kHdrCc},
        {"Subject:", kHdrSubject},   {"Resent-To: a", kHdrResentTo}, {"X-MG-AutoForward-By: a", kHdrForward},
        {"x-mg-forwarded-from: a", kHdrForward}, {"X-MG-Sensitivity: private", kHdrSensitivity},
        {"Disposition-Notification-To: a", kHdrDispositionTo}, {"Tox: a", kHdrNone}, {"To a", kHdrNone},
        {"X-Mailer: m", kHdrNone},   {"", kHdrNone},              {"Message-Id: <a>", kHdrMessageID},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyHeader(c.line), c.kind) << c.line;
}

TEST_F(Rfcd, PriorityAndSensitivityHeadersSetTheFlags) {
    // Priority uses the two bits 0x0060: high is 0x0020, low is 0x0040 and junk sets both.
    // Sensitivity uses 0x000C: private is 0x0008 and company sets both bits. The standard header's
    // Company-Confidential leaves the flags at 0, whereas the X-MG- form sets them. None of these
    // headers needs an authenticated sender.
    struct Case {
        const char* header;
        uint16_t flags;
    } cases[] = {
        {"X-Priority: 3", 0x0000},        {"X-Priority: 2 (High)", 0x0020}, {"X-Priority: 5", 0x0040},
        {"Priority: urgent", 0x0020},     {"Priority: non-urgent", 0x0040}, {"Precedence: junk", 0x0060},
        {"Precedence: list", 0x0040},     {"Precedence: first-class", 0}, {"X-MSMail-Priority: High", 0x0020},
        {"Sensitivity: Company-Confidential", 0}, {"Sensitivity: private", 0x0008},
        {"X-MG-Sensitivity: company", 0x000C}, {"X-MG-MachineGenerated: true", 0x0400},
    };
    for (const Case& c : cases) {
        // Each case needs its own Open, as flags set by the case before would otherwise still be
        // in MsgInfo. ProcessHeaderField is called directly, so line intake plays no part here.
        Open();
        dec.ProcessHeaderField(c.header);
        EXPECT_EQ(dec.MsgInfo.Flags, c.flags) << c.header;
    }
}

TEST_F(Rfcd, MessageIDOfOwnFormGivesTheThread) {
    Open();
    // After "mg." come four groups of eight hex digits. The third is the thread's site, 00000003,
    // and the fourth its number, 0000000A, which is 10.
    dec.ProcessHeaderField("Message-ID: <mg.0000000100000002000000030000000A.77@host.example.com>");
    EXPECT_EQ(dec.MsgInfo.ThreadSite, 3u);
    EXPECT_EQ(dec.MsgInfo.ThreadNumber, 10u);
    Open();
    dec.ProcessHeaderField("Message-ID: <plain@host.example.com>");
    // An id of another form carries no thread, so the message starts its own: the thread number
    // equals its message number and the site keeps the value it has after Open.
    EXPECT_EQ(dec.MsgInfo.ThreadNumber, dec.MsgInfo.MessageNumber);
    EXPECT_EQ(dec.MsgInfo.ThreadSite, 1000000000u);
}

TEST_F(Rfcd, InReplyToOfOwnFormGivesTheThreadAndShortOnesAreIgnored) {
    Open();
    // The same layout as in a Message-ID: the third group gives site 5, the fourth number 6.
    // ThreadIdsFound counts the ids that could be read.
    dec.ProcessHeaderField("In-Reply-To: <mg.00000001000000020000000500000006.1@host.example.com>");
    EXPECT_EQ(dec.MsgInfo.ThreadSite, 5u);
    EXPECT_EQ(dec.MsgInfo.ThreadNumber, 6u);
    EXPECT_EQ(dec.ThreadIdsFound, 1);
    Open();
    // Taken right after Open, this is the message's own thread number, which must survive each
    // malformed value. The longest of them has 22 of the 32 hex digits.
    uint32_t own = dec.MsgInfo.ThreadNumber;
    // Shorter than the own form: nothing is read past the text.
    for (const char* v : {"In-Reply-To: <mg.", "In-Reply-To: <mg.0000000100000002000000", "In-Reply-To: <mg.x@y"}) {
        std::string copy = v;  // exactly sized, so a read past it shows under the sanitizers
        dec.ProcessHeaderField(copy.c_str());
        EXPECT_EQ(dec.ThreadIdsFound, 0) << v;
        EXPECT_EQ(dec.MsgInfo.ThreadNumber, own) << v;
    }
}

TEST_F(Rfcd, TooManyReceivedHeadersDiscardTopLevelMessagesOnly) {
    std::vector<std::string> lines;
    // 31 Received lines are enough for a discard. The same lines are fed twice, so the two halves
    // differ only in the request id given to Open.
    for (int i = 0; i < 31; i++) lines.push_back("Received: from h" + std::to_string(i));
    lines.push_back("");
    lines.push_back("b");
    Open();
    Feed(lines);
    EXPECT_TRUE(dec.Discard);
    // A discarded message never gets its end request, so the upload is not completed.
    EXPECT_TRUE(conn.OfKind(24).empty());

    conn.sent.clear();
    Open(true, 0, 0, 5);  // an attached message
    Feed(lines);
    EXPECT_FALSE(dec.Discard);
    EXPECT_EQ(conn.OfKind(24).size(), 1u);
}

TEST_F(Rfcd, ReplyToTakesOverTheSenderAndFromBecomesForwarding) {
    Open();
    // With both headers present, Reply-To fills the sender of the item record and the From address
    // moves to a record of kind 34, so neither is lost.
    Feed({"From: A <a@x.org>", "Reply-To: B <b@y.org>", "", "b"});
    auto items = conn.OfKind(3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(ReadName(*items[0]).text, "B <b@y.org>,zgate");
    EXPECT_EQ(Names(34), std::vector<std::string>{"800A|A <a@x.org>,zgate"});

    conn.sent.clear();
    Open();
    // The two addresses are equal though only the first has a display name, so the comparison goes
    // by the address and not by the whole text.
    Feed({"From: A <a@x.org>, a@x.org", "", "b"});
    EXPECT_TRUE(Names(34).empty()) << "a second From address equal to the first is ignored";
}

TEST_F(Rfcd, LocalUserNotOnTheEnvelopeIsDisplayOnly) {
    Open();
    AddEnvelope("ann@example.com");
    Feed({"To: bob@example.com, ann@example.com", "Cc: carl@branch.example.com", "", "b"});
    // Both are local users, but only Ann is on the envelope. She is stored as "Ann Lee,Home" with
    // the local flags, whereas bob is stored like an outside address. A header can therefore show
    // a local name without making it a recipient.
    EXPECT_EQ(Names(4), (std::vector<std::string>{"800A|bob@example.com,zgate", "C004|Ann Lee,Home"}));
    EXPECT_EQ(Names(5), std::vector<std::string>{"800A|carl@branch.example.com,zgate"});
    EXPECT_TRUE(Names(14).empty());
}

TEST_F(Rfcd, ResolveRecipientFindsUsersByAliasAndName) {
    struct Case {
        const char* address;
        const char* user;
        const char* site;
        uint16_t flags;
    } cases[] = {
        // By alias: matched.
        {"ann@example.com", "Ann Lee", "Home",
         kNameBlind | kNameHasDomain | kNameSiteKnown | kNameMatched | kNameDeliverable | kNameLocal},
        // By name, in the site that serves the domain.
        {"Ann_Lee@EXAMPLE.com", "Ann Lee", "Home",
         kNameBlind | kNameHasDomain | kNameSiteKnown | kNameDeliverable | kNameLocal},
        {"<bob@example.com>", "bob", "Home", kNameBlind | kNameHasDomain | kNameSiteKnown | kNameDeliverable | kNameLocal},
        {"carl@branch.example.com", "carl", "Branch",
         kNameBlind | kNameHasDomain | kNameSiteKnown | kNameDeliverable | kNameLocal},
        // A served domain, nobody of that name there.
        {"carl@example.com", "carl", "Home", kNameBlind | kNameHasDomain | kNameSiteKnown},
        {"nobody@example.com", "nobody", "Home", kNameBlind | kNameHasDomain | kNameSiteKnown},
        // Not served here.
        {"ann@elsewhere.org", "ann", "", kNameBlind | kNameHasDomain},
    };
    for (const Case& c : cases) {
        tResolvedName n;
        ASSERT_EQ(ResolveRecipient(c.address, &n, 0), 0) << c.address;
        EXPECT_STREQ(n.userName, c.user) << c.address;
        EXPECT_STREQ(n.siteName, c.site) << c.address;
        EXPECT_EQ(n.flags, c.flags) << c.address;
    }
    tResolvedName n;
    // The return value tells only whether the address could be read. An unknown user or a foreign
    // domain also returns 0, as the loop above shows, so callers must look at the flags to learn
    // about delivery.
    EXPECT_EQ(ResolveRecipient("no address here <", &n, 0), -1);
    EXPECT_NE(ResolveRecipient(nullptr, &n, 0), 0);
}

// "X-MG-" headers that set stored fields count only from senders who may set them.
TEST_F(Rfcd, StoredFieldHeadersAreHonouredOnlyForTrustedSenders) {
    const std::vector<std::string> lines = {"X-MG-Form-ID: 77", "X-MG-Icon-ID: 9", "X-MG-Receipt: on-read",
                                            "X-MG-Options: suppress-ndn", "X-MG-SiteID: 12",
                                            "X-MG-Thread-ID: 0000000B-0000000C", "X-MG-Forwarded-From: f@x.org",
                                            "X-MG-Form-Data: 3001 0 \"value\"", "", "b"};
    // First pass: the sender is not authenticated, so the fields must keep the values they have
    // after Open.
    Open(true, 0);
    Feed(lines);
    EXPECT_EQ(dec.MsgInfo.FormID, 0);
    EXPECT_EQ(dec.MsgInfo.IconID, 0);
    EXPECT_EQ(dec.MsgInfo.Flags, 0);
    EXPECT_EQ(dec.MsgInfo.SiteID, 1000000000u);
    EXPECT_NE(dec.MsgInfo.ThreadSite, 11u);
    EXPECT_TRUE(conn.OfKind(8008).empty());
    EXPECT_TRUE(conn.OfKind(34).empty());
    EXPECT_EQ(conn.OfKind(20).size(), 1u) << "only the saved headers, which keep the lines as text";
    EXPECT_NE(SavedHeaderText(conn, kObj).find("X-MG-Form-ID: 77"), std::string::npos);

    conn.sent.clear();
    Open(true, 1);
    Feed(lines);
    EXPECT_EQ(dec.MsgInfo.FormID, 77);
    EXPECT_EQ(dec.MsgInfo.IconID, 9);
    // Two bits are set, from the receipt and the options line together; no other line of the list
    // touches Flags.
    EXPECT_EQ(dec.MsgInfo.Flags, 0x1001);
    EXPECT_EQ(dec.MsgInfo.SiteID, 12u);
    // The header gives site and number in hex: 0000000B is 11 and 0000000C is 12.
    EXPECT_EQ(dec.MsgInfo.ThreadSite, 11u);
    EXPECT_EQ(dec.MsgInfo.ThreadNumber, 12u);
    ASSERT_EQ(conn.OfKind(8008).size(), 1u);
    // The form id is the last two bytes, high byte first: 0x004D is 77. The explicit length is
    // needed because the literal contains NUL bytes.
    EXPECT_EQ(conn.OfKind(8008)[0]->data(), std::string("\0\x07\0\x4D", 4));
    EXPECT_EQ(Names(34), std::vector<std::string>{"800A|f@x.org,zgate"});
    std::string form = conn.OfKind(20)[0]->data();
    // The first record of kind 20 is the form field, the saved headers follow later. Its layout is
    // field 0x0BB9 (3001), a length of 8, type 0, then the counted string. The length covers what
    // follows it: 2 type bytes, 1 count byte and 5 characters.
    EXPECT_EQ(form, std::string("\x0B\xB9\0\x08\0\0\x05value", 12));
}

// The times of a calendar form move from the sender's zone to the core server's.
TEST_F(Rfcd, CalendarFormTimesMoveToTheServerZone) {
    // The server zone is global to the process and not part of the fixture, so the test must set
    // it back before it ends.
    SetInetMsgServerZone(kZPTZUTC);
    const uint32_t plusOneHour = kZPTZUTC + 4;  // a zone word: UTC + 4 quarter hours
    Open(true, 1);
    // X-MG-Server-TZ names the sender's zone as a decimal zone word. Both fields carry the same
    // time, so a difference in the results can come only from the field number.
    Feed({"X-MG-Form-ID: 71", "X-MG-Server-TZ: " + std::to_string(plusOneHour),
          "X-MG-Form-Data: 1001 14 3880087200", "X-MG-Form-Data: 1002 14 3880087200", "", "b"});
    auto forms = conn.OfKind(20);
    ASSERT_GE(forms.size(), 3u);
    // Decodes a form field with a four-byte value: 2 bytes field, 2 length, 2 type, then the value
    // from byte 6, high byte first, 10 bytes in all. EXPECT is used because ASSERT cannot stand in
    // a function that returns a value.
    auto value = [](const SentRecord* r) {
        std::string d = r->data();
        EXPECT_EQ(d.size(), 10u);
        const uint8_t* v = reinterpret_cast<const uint8_t*>(d.data()) + 6;
        return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
    };
    // The sender is one hour ahead of the server, so 3880087200 becomes 3880083600.
    EXPECT_EQ(value(forms[0]), 3880087200u - 3600) << "the start time, moved";
    EXPECT_EQ(value(forms[1]), 3880087200u) << "another field stays";
    // The same from a sender in the server's own zone: unchanged.
    conn.sent.clear();
    Open(true, 1);
    Feed({"X-MG-Form-ID: 71", "X-MG-Server-TZ: " + std::to_string(kZPTZUTC), "X-MG-Form-Data: 1001 14 3880087200",
          "", "b"});
    EXPECT_EQ(value(conn.OfKind(20)[0]), 3880087200u);
    SetInetMsgServerZone(0);  // the local zone, as the other tests find it
}

// ---- the upload -----------------------------------------------------------------------------------------

TEST_F(Rfcd, BodyPiecesFollowThe1046ByteRule) {
    Open();
    // 1046 bytes is the most a piece carries. A full buffer is held back, because only more data
    // or the end of the message decides how it is sent.
    ASSERT_EQ(dec.Data(std::string(1046, 'a').data(), 1046), 0);
    EXPECT_TRUE(conn.OfKind(6).empty()) << "exactly 1046 bytes wait for more";
    dec.EndOfMessage();
    auto pieces = conn.OfKind(6);
    ASSERT_GE(pieces.size(), 1u);
    // The top bit of the count word marks the last piece, so it is masked off before comparing the
    // size.
    EXPECT_EQ(pieces[0]->count() & 0x7FFF, 1046) << "the 1046 bytes go out as one piece";

    conn.sent.clear();
    Open();
    ASSERT_EQ(dec.Data(std::string(1047, 'b').data(), 1047), 0);
    pieces = conn.OfKind(6);
    ASSERT_EQ(pieces.size(), 3u);
    // One byte over the limit releases the data: an empty opening piece, a full one and the
    // remaining byte. The counts are compared without a mask, which also shows that none of them
    // is marked as last yet.
    EXPECT_EQ(pieces[0]->count(), 0);
    EXPECT_EQ(pieces[1]->count(), 1046);
    EXPECT_EQ(pieces[2]->count(), 1);
    EXPECT_EQ(dec.BodyBytesSent, 1047u);
}

TEST_F(Rfcd, RefusedMessageSendsNoEnd) {
    Open();
    Feed({"Subject: s", "To: bob@example.com", "", "body"}, false);
    // The refusal is set by hand after the body has begun. Item and recipient records have already
    // gone out and cannot be taken back, so withholding the end, the trace and the last-piece mark
    // is what leaves the message incomplete.
    dec.Refused = 1;
    dec.Line(nullptr);
    EXPECT_EQ(conn.OfKind(3).size(), 1u);
    EXPECT_EQ(conn.OfKind(4).size(), 1u);
    EXPECT_TRUE(conn.OfKind(24).empty());
    EXPECT_TRUE(conn.OfKind(21).empty());
    for (const SentRecord* r : conn.OfKind(6)) EXPECT_FALSE(r->last());
}

TEST_F(Rfcd, SavedHeadersAreCutAt65000Bytes) {
    Open();
    std::string text(70000, 'h');
    // A repeating alphabet shows lost or swapped pieces: 1046 is not a multiple of 26, so
    // neighbouring full pieces start at different letters.
    for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
    ASSERT_EQ(dec.SendSavedHeaders(text.data(), text.size()), 0);
    auto pieces = conn.OfKind(20);
    ASSERT_FALSE(pieces.empty());
    std::string all;
    for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_EQ(pieces[i]->last(), i + 1 == pieces.size());
        EXPECT_LE(pieces[i]->count() & 0x7FFF, 1046);
        all += pieces[i]->data();
    }
    ASSERT_GE(all.size(), 7u);
    // Seven bytes precede the text: the field number, a 16-bit length, and three more bytes. The
    // length 0xFDEB is 65003, the 65000 characters kept plus those three, and so still fits into
    // 16 bits.
    EXPECT_EQ(all.substr(0, 7), std::string("\x1F\x4E\xFD\xEB\0\0\xFF", 7));
    EXPECT_EQ(all.substr(7), text.substr(0, 65000));
}

TEST_F(Rfcd, FormIdZeroSendsNoFormIdRequest) {
    Open();
    Feed({"Subject: s", "", "b"});
    EXPECT_TRUE(conn.OfKind(8008).empty());
}

// ---- golden records -----------------------------------------------------------------------------------

std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        // CR and NUL are tested first, as both are below 32 and would otherwise get the hex form.
        // The backslash is written in hex too, so a literal backslash in the data cannot be
        // mistaken for an escape.
        if (c == 13) out += "\\r";
        else if (c == 0) out += "\\0";
        else if (c < 32 || c > 126 || c == '\\') snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
        else out.push_back(char(c));
    }
    return out;
}

// The class-8 requests, one line each, in the form of the golden files.
std::vector<std::string> Render(const RecordingConn& conn) {
    // Turns each record into a line starting with kind and index. Kinds with a fixed layout are
    // unpacked into named values; all others fall to the default, which prints the escaped data
    // and whether the record is the last. A change of layout here means the golden files must
    // change as well.
    std::vector<std::string> out;
    for (const SentRecord* r : conn.OfKind(0)) {
        const uint8_t* b = r->rec.data();
        std::string line = std::to_string(r->kind()) + " " + std::to_string(r->index()) + " ";
        char buf[256];
        switch (r->kind()) {
            case 4: case 5: case 14: case 34: {
                PackedName n = ReadName(*r);
                snprintf(buf, sizeof buf, "name %04X|", n.flags);
                line += buf + n.text;
                break;
            }
            case 27:
                snprintf(buf, sizeof buf, "ids icon=%d thread=%u threadsite=%u site=%u", int16_t(ZPLoad16(b + 20)),
                         ZPLoad32(b + 82), ZPLoad32(b + 86), ZPLoad32(b + 90));
                line += buf;
                break;
            case 3: {
                // The packed header has a variable length, so the fields after it are reached
                // through the pointer that UnpackItemHeader returns.
                tMGPItemHeader h{};
                const uint8_t* p = UnpackItemHeader(&h, b + 16, b + r->rec.size());
                // Byte order differs within these eight bytes: number and charset have the high
                // byte first, the flags the low byte first.
                uint32_t number = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
                snprintf(buf, sizeof buf, "item date=%u sender=%04X|", ZPLoad32(b + 8), h.flags);
                // The name is appended as a string and not through buf, because a counted name of
                // up to 255 characters plus the other text would not fit into 256 bytes.
                line += buf + std::string(reinterpret_cast<const char*>(h.name + 1), h.name[0]);
                snprintf(buf, sizeof buf, " number=%u flags=%04X charset=%u", number, unsigned(p[4] | p[5] << 8),
                         unsigned(p[6] << 8 | p[7]));
                line += buf;
                break;
            }
            case 9: line += "subject " + std::string(reinterpret_cast<const char*>(b + 9), b[8]); break;
            case 21:
                line += "trace " + std::to_string(ZPLoad16(b + 8) & 0xFF) + " " +
                        std::string(reinterpret_cast<const char*>(b + 15), b[14]);
                break;
            case 24: line += "end"; break;
            default: line += "data " + Escape(r->data()) + (r->last() ? " last" : ""); break;
        }
        out.push_back(line);
    }
    return out;
}

// Reads the expected lines, leaving out empty ones and those that start with '#'. A file that
// cannot be opened gives an empty vector, which is why the callers assert that the result is not
// empty before they compare.
std::vector<std::string> Golden(const char* name) {
    std::ifstream in(std::string(ZR_SOURCE_DIR "/mime/tests/golden/") + name);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    return lines;
}

TEST_F(Rfcd, GoldenRequestsOfAnSMTPMessage) {
    Open(true);
    AddEnvelope("bob@example.com");
    AddEnvelope("ann@example.com");
    // The input mixes the recipient cases: bob is on the envelope and in To, Ann only on the
    // envelope, carl only in Cc, and one address lies outside. The doubled dot in the last line is
    // subject to SMTP dot removal.
    Feed({"From: Ann Sender <ann@far.org>", "To: bob@example.com, \"Far Person\" <far@far.org>",
          "Cc: carl@branch.example.com", "Subject: Golden", "Date: Mon, 14 Dec 2026 10:00:00 +0000",
          "Message-ID: <golden-1@far.org>", "", "Line one", "..dotted"});
    std::vector<std::string> want = Golden("rfcd_smtp_message.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Render(conn), want);
}

TEST_F(Rfcd, GoldenRequestsOfAnAttachedMessage) {
    // An attached message: not SMTP, with request id 9 and no envelope recipients. Its "..kept"
    // line must therefore keep both dots.
    Open(false, 0, 0, 9);
    Feed({"From: inner@far.org", "To: bob@example.com, x@far.org", "Subject: Inner", "X-Priority: 1",
          "Date: Mon, 14 Dec 2026 10:00:00 +0000", "Message-ID: <inner-2@far.org>", "", "Inner text", "..kept"});
    std::vector<std::string> want = Golden("rfcd_nested_message.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Render(conn), want);
}

// ---- bad input -----------------------------------------------------------------------------------------

TEST_F(Rfcd, LongHeadersAndManyLinesAreTaken) {
    Open();
    std::string subject = "Subject: " + std::string(100000, 's');
    std::vector<std::string> lines = {subject, "X-Long: start"};
    // 10000 folds all extend a single header, which tests the joining of continuations; the To
    // header below brings 5000 addresses in one line.
    for (int i = 0; i < 10000; i++) lines.push_back(" more");
    std::string to = "To: ";
    for (int i = 0; i < 5000; i++) to += (i ? ", u" : "u") + std::to_string(i) + "@far.org";
    lines.push_back(to);
    lines.push_back("");
    lines.push_back("b");
    dec.quiet = true;
    Feed(lines);
    EXPECT_FALSE(dec.Refused);
    EXPECT_FALSE(dec.HeaderTooLong);
    // Large input is accepted but stored within bounds: the subject is cut to 600 characters and
    // the saved header text to 65000, while none of the 5000 recipients is dropped.
    EXPECT_EQ(strlen(dec.MsgInfo.Subject), 600u);
    EXPECT_EQ(conn.OfKind(4).size(), 5000u);
    EXPECT_EQ(SavedHeaderText(conn, kObj).size(), 65000u);
    EXPECT_EQ(conn.OfKind(24).size(), 1u);
}

TEST_F(Rfcd, EndlessHeaderSectionIsRefused) {
    Open();
    std::string line = "X-Filler: " + std::string(1000, 'x');
    size_t fed = 0;
    // The count bounds the loop at about 20 MB (20000 lines of 1010 bytes), so the test ends even
    // if the limit never takes effect. Each header is small by itself; only their sum can trigger
    // the refusal.
    while (!dec.Fatal && fed < 20000) {
        dec.Line(line.data(), line.size());
        fed++;
    }
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.Fatal);
    EXPECT_LT(fed, 20000u);
    EXPECT_TRUE(dec.Logged("Header section longer than"));
    EXPECT_TRUE(dec.HeaderTooLong);
    dec.Line(nullptr);
    EXPECT_TRUE(conn.OfKind(24).empty());
    // The header section never ended, so not even the item record was created.
    EXPECT_TRUE(conn.OfKind(3).empty());
}

TEST_F(Rfcd, OneHeaderPastItsLimitIsRefused) {
    Open();
    dec.Line("X-Big: start");
    std::string piece = " " + std::string(100000, 'c');
    // Each piece starts with a blank and so extends the same header, up to about 1.2 MB. The log
    // text "Header longer than" tells this limit from the one for the whole section.
    for (int i = 0; i < 12 && !dec.Fatal; i++) dec.Line(piece.data(), piece.size());
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.HeaderTooLong);
    EXPECT_TRUE(dec.Logged("Header longer than"));
    dec.Line(nullptr);
    EXPECT_TRUE(conn.OfKind(24).empty());
}

TEST_F(Rfcd, OneHeaderLineOverItsLimitIsRefusedAndTheNextMessageIsNot) {
    Open();
    // The field name and blank add 7 bytes to a value of kMaxHeaderField characters, so this one
    // line is over the limit without any continuation.
    std::string line = "X-Big: " + std::string(CIMRFCd::kMaxHeaderField, 'c');
    dec.Line(line.data(), line.size());
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.HeaderTooLong);
    dec.Line(nullptr);
    EXPECT_TRUE(conn.OfKind(24).empty());
    // The verdict belongs to that message only.
    Open();
    EXPECT_FALSE(dec.HeaderTooLong);
    Feed({"Subject: small", "", "b"});
    EXPECT_FALSE(dec.Refused);
    EXPECT_FALSE(dec.HeaderTooLong);
    // conn.sent was not cleared, so a single end request also confirms that the refused message
    // sent none.
    EXPECT_EQ(conn.OfKind(24).size(), 1u);
}

TEST_F(Rfcd, NulInHeaderRefusesAndEightBitSubjectBecomesUTF8) {
    Open();
    // The length 12 is given because the constructor would otherwise stop at the NUL: 9 characters
    // of "Subject: ", then 'a', NUL and 'b'. The empty line that follows makes the decoder process
    // the header.
    std::string bad("Subject: a\0b", 12);
    dec.Line(bad.data(), bad.size());
    dec.Line("");
    dec.Line(nullptr);
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.Logged("NUL character"));
    EXPECT_TRUE(conn.OfKind(24).empty());

    conn.sent.clear();
    Open();
    Feed({"Subject: caf\xE9", "", "b"});
    // A lone byte E9 is not valid UTF-8. It is read as the character U+00E9, whose UTF-8 form is
    // C3 A9.
    EXPECT_STREQ(dec.MsgInfo.Subject, "caf\xC3\xA9");
}

TEST_F(Rfcd, LinkDownRefusesTheMessage) {
    Open();
    dec.Line("Subject: s");
    // The link goes down while the Subject header is still pending, so the failure occurs when the
    // empty line starts the upload. The link is up again before the end of the message, which
    // shows that the refusal is remembered and not worked out anew from the connection state.
    conn.fState = kConnClosed;
    dec.Line("");
    dec.Line("body");
    conn.fState = kConnLoggedIn;
    dec.Line(nullptr);
    EXPECT_TRUE(dec.Refused);
    // A failure of the store: the SMTP server answers it with a temporary refusal.
    EXPECT_TRUE(dec.Fatal);
    EXPECT_TRUE(conn.OfKind(24).empty());
}

TEST_F(Rfcd, LinksAndImagesAreCountedPerMessage) {
    Open();
    dec.CheckLink("http://a.example/");
    dec.CheckLink("http://b.example/");
    dec.CheckImage("http://c.example/i.png");
    EXPECT_EQ(dec.URLCount, 2);
    EXPECT_EQ(dec.IMGCount, 1);
    Open();
    EXPECT_EQ(dec.URLCount, 0) << "a new message counts from 0";
    EXPECT_EQ(dec.IMGCount, 0);
}

TEST_F(Rfcd, LogLevelSettersIgnoreValuesOutsideTheRange) {
    dec.SetMailDecodingLogging(4);
    // Values outside the range are neither stored nor clamped: after 10 and -1 the level is still
    // 4.
    dec.SetMailDecodingLogging(10);
    dec.SetMailDecodingLogging(-1);
    EXPECT_EQ(dec.GetMailDecodingLogging(), 4);
    dec.SetSMTPServerLogging(9);
    dec.SetSMTPServerLogging(12);
    EXPECT_EQ(dec.GetSMTPServerLogging(), 9);
}

// ---- attachments ----------------------------------------------------------------------------------------

struct RfcdAttach : Rfcd {
    // The download id counter is static in CIMRFCd and outlives the fixture, so it is put back for
    // the next test. The base TearDown must be called explicitly, or the name map would stay
    // filled.
    void TearDown() override {
        CIMRFCd::ResetDownloadIDs(20000);
        Rfcd::TearDown();
    }
    // A download request of the core server {parent, index, request id, type}.
    static std::vector<uint8_t> Download(int16_t parent, uint16_t request) {
        // The parent id is at byte 0, the request id at byte 4 and the type at byte 6; the index
        // at byte 2 stays 0.
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), uint16_t(parent));
        ZPStore16(r.data() + 4, request);
        r[6] = 10;
        return r;
    }
};

TEST_F(RfcdAttach, AttachmentWaitsForItsDownloadRequestAndStoresItsForks) {
    Open();
    Feed({"Subject: s", ""}, false);
    CIMRFCd::ResetDownloadIDs(20000);
    auto request = Download(kObj, 77);
    // BeginAttachment does not return until the core server's request arrives. The onWait hook
    // runs inside that wait and hands over the request, so the exchange can be tested on one
    // thread.
    dec.onWait = [&] { dec.HandleMGPDownload(22, request.data()); };
    ASSERT_EQ(dec.BeginAttachment("re\x01port\x1f.pdf", nullptr, 0, 0, 10, 0), 0);
    EXPECT_EQ(dec.attObjID, 20000);
    EXPECT_EQ(dec.attReqID, 77);
    // The control characters 0x01 and 0x1F are replaced by underscores, one for one.
    EXPECT_STREQ(dec.AttachmentName, "re_port_.pdf");
    // The answer to the download request.
    const SentRecord* answer = nullptr;
    for (const SentRecord& r : conn.sent)
        if (r.cls == 22) answer = &r;
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->reply);
    // The answer carries the new object id at byte 2 and repeats the request id at byte 4, which
    // lets the requester match the two. The name follows as a counted string at byte 130.
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 2), 20000);
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 4), 77);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->rec.data() + 131), answer->rec[130]), "re_port_.pdf");
    auto begin = conn.OfKind(7);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0]->rec[8], 10);
    EXPECT_EQ(begin[0]->index(), 0);
    std::string fork(3000, '\0');
    for (size_t i = 0; i < fork.size(); i++) fork[i] = char(i * 7);
    ASSERT_EQ(dec.DataFork(fork.data(), fork.size()), 0);
    // A null pointer with length 0 ends the fork.
    ASSERT_EQ(dec.DataFork(nullptr, 0), 0);
    EXPECT_EQ(conn.Stream(12, 20000), fork);
    for (const SentRecord* r : conn.OfKind(12)) EXPECT_EQ(r->req(), 77);
    EXPECT_EQ(dec.EndAttachment(), 0);
    auto end = conn.OfKind(7);
    ASSERT_EQ(end.size(), 2u);
    // The attachment is closed by a second record of kind 7 under the same index, marked by 0x10
    // at byte 14, and not by an end request; that one belongs to the message below.
    EXPECT_EQ(ZPLoad16(end[1]->rec.data() + 14), 0x10);
    EXPECT_EQ(end[1]->index(), 0);
    dec.Line(nullptr);
    EXPECT_EQ(conn.OfKind(24).size(), 1u);
}

TEST_F(RfcdAttach, HeldOrForeignDownloadRequestTimesOut) {
    Open();
    Feed({"Subject: s", ""}, false);
    auto foreign = Download(kObj + 1, 5);
    bool refused = false;
    // The call stands on the left of || so that it runs on each wait. With refused first, the
    // short circuit would skip it after the first refusal.
    dec.onWait = [&] { refused = !dec.HandleMGPDownload(22, foreign.data()) || refused; };
    dec.SetDownloadTimeout(20);
    // The request names parent 43 instead of 42, so it does not end the wait. The short timeout
    // does, and it returns the same code as a lost link; DownloadTimedOut tells the two apart.
    EXPECT_EQ(dec.BeginAttachment("a.txt", nullptr, 0, 0, 10, 0), kIMRFCdErrLinkLost);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(dec.DownloadTimedOut);
    EXPECT_EQ(dec.attObjID, -1);
    EXPECT_TRUE(dec.Logged("Timeout waiting for the download request"));
    // After a failed begin attObjID is -1, so fork data has no object to go to and is turned away
    // with an error.
    EXPECT_EQ(dec.DataFork("x", 1), kIMRFCdErrNoObject);
    // A request that comes after the wait ended is not taken.
    auto late = Download(kObj, 6);
    EXPECT_FALSE(dec.HandleMGPDownload(22, late.data()));
}

TEST_F(RfcdAttach, LinkFailureEndsTheWait) {
    Open();
    Feed({"Subject: s", ""}, false);
    // The link closes during the wait. The call must return at once with the link error instead of
    // running into the timeout, and it leaves the connection marked as failed.
    dec.onWait = [&] { conn.fState = kConnClosed; };
    EXPECT_EQ(dec.BeginAttachment("a.txt", nullptr, 0, 0, 10, 0), kIMRFCdErrLinkLost);
    EXPECT_FALSE(dec.DownloadTimedOut);
    EXPECT_TRUE(dec.Logged("Link failed waiting for the download request"));
    EXPECT_EQ(conn.fState, kConnFailed);
}

// A class-63 download request (an open of the new object) is answered in its own layout.
TEST_F(RfcdAttach, OpenSpecialRequestIsAnsweredWithTheNewObject) {
    Open();
    Feed({"Subject: s", ""}, false);
    CIMRFCd::ResetDownloadIDs(21000);
    auto request = Download(kObj, 33);
    dec.onWait = [&] { dec.HandleMGPDownload(63, request.data()); };
    ASSERT_EQ(dec.BeginAttachment("form", nullptr, 0, 0, 17, 0x1234), 0);
    const SentRecord* answer = nullptr;
    for (const SentRecord& r : conn.sent)
        if (r.cls == 63) answer = &r;
    ASSERT_NE(answer, nullptr);
    // In this layout the request id appears twice, at bytes 4 and 14. The object type is at byte
    // 10, the new object id at byte 12, and the last argument of BeginAttachment at byte 18.
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 4), 33);
    EXPECT_EQ(answer->rec[10], 17);
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 12), 21000);
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 14), 33);
    EXPECT_EQ(ZPLoad16(answer->rec.data() + 18), 0x1234);
    EXPECT_EQ(dec.attObjID, 21000);
    EXPECT_EQ(dec.attReqID, 33);
}

TEST_F(RfcdAttach, DownloadIdsWrapAfter29899) {
    CIMRFCd::ResetDownloadIDs(20000);
    int16_t id = 0;
    // 9900 calls use up the range: the first gives 20000 and the last 20000 + 9899 = 29899, after
    // which the ids start again.
    for (int i = 0; i < 9900; i++) id = CIMRFCd::NextDownloadID();
    EXPECT_EQ(id, 29899);
    EXPECT_EQ(CIMRFCd::NextDownloadID(), 20000);
}

TEST_F(RfcdAttach, AttachedMessageWaitsOnANestedObject) {
    Open();
    Feed({"Subject: s", ""}, false);
    auto request = Download(kObj, 9);
    dec.onWait = [&] {
        // The request reaches the object registered under the message's id, as the connection
        // routes it.
        if (CMGServObject* o = conn.FindServObject(kObj)) o->HandleRequest(22, request.data());
    };
    ASSERT_EQ(dec.BeginAttachment("Forwarded", nullptr, 0, 0, 4, 0), 0);
    EXPECT_EQ(dec.attReqID, 9);
}

// ---- XMGP intake --------------------------------------------------------------------------------------

// A message passed in the product's own packets: the packets of the sending server go to this
// decoder's message, or to the attachment the core server named, under its ids.
struct RfcdXMGP : RfcdAttach {
    // Unlike kObj on purpose: a packet passed on with the sender's ids unchanged would show up in
    // the checks.
    static constexpr int16_t kSenderObj = 11;
    // An object-data packet of the sending server: its ids, kind, count word and data, in a
    // record of the size a frame gives (a message body, shorter than a receive record).
    static std::vector<uint8_t> Packet(uint16_t kind, const std::string& data = "", int16_t index = -1,
                                       bool last = true) {
        // Bytes 0 to 9 hold object id, kind, index, request id and count word; the data starts at
        // byte 10. The size must stay below 0x8000, as the top bit of the count word marks the
        // last piece, and the data must fit into kMGPMaxBody - 10 bytes.
        std::vector<uint8_t> r(kMGPMaxBody, 0);
        ZPStore16(r.data(), uint16_t(kSenderObj));
        ZPStore16(r.data() + 2, kind);
        ZPStore16(r.data() + 4, uint16_t(index));
        ZPStore16(r.data() + 6, 5);
        ZPStore16(r.data() + 8, uint16_t(data.size() | (last ? 0x8000 : 0)));
        std::memcpy(r.data() + 10, data.data(), data.size());
        return r;
    }
    // XMGPMode is set after Open and before the first line. The empty line then ends a header
    // section without headers, so the message is ready to take packets.
    void OpenXMGP() {
        Open();
        AddEnvelope("bob@example.com");
        dec.XMGPMode = 1;
        dec.Line("", 0);
    }
    void Accept(const std::vector<uint8_t>& p) { dec.AcceptPacket(8, p.data(), p.size()); }
    size_t Count(uint16_t kind) { return conn.OfKind(kind).size(); }
};

TEST_F(RfcdXMGP, PacketsGoToTheMessageOrTheAttachmentAndOnlyAMessagesKindsGoOn) {
    OpenXMGP();
    // Records of kind 4 are counted against this starting value, so that only those caused by the
    // packets below would be noticed.
    const size_t names = Count(4);
    // Recipients are those of the envelope; a bookkeeping block is not a message's; fork data
    // with no attachment open has nowhere to go.
    Accept(Packet(4, std::string("\x00\x01", 2)));
    Accept(Packet(36, "bookkeeping"));
    Accept(Packet(12, "stray fork bytes"));
    EXPECT_EQ(Count(4), names);
    EXPECT_EQ(Count(36), 0u);
    EXPECT_EQ(Count(12), 0u);
    // The subject and the body go on under the decoder's own ids.
    Accept(Packet(9, "\x05Hello"));
    Accept(Packet(6, "Body text.\r"));
    ASSERT_EQ(Count(6), 1u);
    EXPECT_EQ(conn.OfKind(6)[0]->obj(), kObj);
    EXPECT_EQ(conn.OfKind(6)[0]->req(), 0);
    EXPECT_EQ(conn.OfKind(6)[0]->data(), "Body text.\r");
    EXPECT_EQ(conn.OfKind(9)[0]->obj(), kObj);

    // An attachment record begins an attachment: its forks go to the object the core server
    // named, its end of data ends the attachment (the core server is told) and not the message.
    CIMRFCd::ResetDownloadIDs(20000);
    auto request = Download(kObj, 77);
    dec.onWait = [&] { dec.HandleMGPDownload(22, request.data()); };
    std::vector<uint8_t> begin = Packet(7, "", 0, false);
    // In a record of kind 7, byte 8 is the attachment's type and not the count word that Packet
    // wrote there. The name is a counted string at byte 24.
    begin[8] = 6;
    begin[24] = 5;
    std::memcpy(begin.data() + 25, "a.bin", 5);
    Accept(begin);
    ASSERT_EQ(Count(7), 1u);
    EXPECT_EQ(conn.OfKind(7)[0]->obj(), kObj);
    EXPECT_EQ(dec.attObjID, 20000);
    EXPECT_TRUE(dec.InAttachment);
    Accept(Packet(12, "first", -1, false));
    Accept(Packet(12, "second"));
    EXPECT_EQ(conn.Stream(12, 20000), "firstsecond");
    // The sender's request id 5 has been replaced by 77, the id of the core server's download
    // request.
    for (const SentRecord* r : conn.OfKind(12)) EXPECT_EQ(r->req(), 77);
    Accept(Packet(24));
    EXPECT_FALSE(dec.InAttachment);
    EXPECT_EQ(dec.attObjID, -1);
    // The same packet kind means two things: with an attachment open it closes the attachment,
    // otherwise it ends the message. No end request may go out at this point, or the message would
    // be finished too early.
    EXPECT_EQ(Count(24), 0u);
    ASSERT_EQ(Count(7), 2u);
    EXPECT_EQ(ZPLoad16(conn.OfKind(7)[1]->rec.data() + 14), 0x10);
    // Fork data after the attachment's end is dropped again; the next end ends the message.
    Accept(Packet(12, "late"));
    EXPECT_EQ(conn.Stream(12, 20000), "firstsecond");
    Accept(Packet(24));
    EXPECT_EQ(Count(24), 1u);
    EXPECT_EQ(conn.OfKind(24)[0]->obj(), kObj);
}

}  // namespace
