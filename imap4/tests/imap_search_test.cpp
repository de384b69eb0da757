// SEARCH keys: the token reader, the key tree and the request records, checked against byte
// strings written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap4/imap_fetch.h"
#include "imap4/imap_search.h"

namespace {

// Checks SEARCH handling in the order a command passes through it. IMAPLexSearch turns the text
// into tokens, IMAPParseSearch builds a key tree under a CSearchKey, and IMAPPackSearch turns the
// tree into an IMAP4SearchPlan. The plan splits the work in two: request bytes for the core
// server, and a list of local tests for what the server is not asked. Lex and Parse run the first
// two stages, while the record helpers build the expected request bytes independently of the
// packer. The tests share only these helpers and one date constant.
std::vector<IMAPSearchToken> Lex(const std::string& text) {
    std::vector<IMAPSearchToken> t;
    uint64_t n = 0;
    bool announced = false, bad = false;
    EXPECT_TRUE(IMAPLexSearch(text, &t, &n, &announced, &bad)) << text;
    // Text that ends by announcing a literal is incomplete, so it must not come through this
    // helper; the Lexer test covers that case with a direct call.
    EXPECT_FALSE(announced);
    return t;
}

// The checks in Lex are non-fatal: if lexing fails, the failure is recorded and the tokens read so
// far are still parsed. The result is 0 or one of the kSearch codes.
int Parse(const std::string& text, CSearchKey* root) { return IMAPParseSearch(Lex(text), root); }

// Record helpers: id, length (type + value), type, value; all big-endian.
std::string Rec(uint16_t id, uint16_t type, const std::string& value) {
    std::string r;
    // The length counts the two type bytes as well as the value, so an empty value gives 2:
    // Op(1015) is 03 F7 00 02 00 7A.
    size_t n = value.size() + 2;
    r += char(id >> 8);
    r += char(id & 0xFF);
    r += char(n >> 8);
    r += char(n & 0xFF);
    r += char(type >> 8);
    r += char(type & 0xFF);
    return r + value;
}
// The explicit length 2 is needed because the value starts with a zero byte; built from the bare
// literal, the string would be empty. The whole record takes 8 bytes.
std::string Start() { return Rec(1012, 7, std::string("\x00\x01", 2)); }
std::string Op(uint16_t id) { return Rec(id, 122, ""); }
// The status word goes low byte first, unlike the id, length and type around it: Status(0xC0) ends
// in C0 00.
std::string Status(uint16_t bits) { return Rec(1028, 122, std::string{char(bits & 0xFF), char(bits >> 8)}); }
std::string Num(uint16_t id, uint32_t v) {
    // The value goes high byte first: 1264982400 becomes 4B 66 19 80. The casts are required,
    // since a braced list of char does not accept narrowing from an integer.
    return Rec(id, 14, std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)});
}
// The value is a one-byte count and then the text, so "abc" is 03 61 62 63 and its record length
// is 6. One count byte reaches 255, the limit RequestLimit tests.
std::string Str(uint16_t id, const std::string& s) { return Rec(id, 0, std::string(1, char(s.size())) + s); }

// This is exactly 14641 days of 86400 seconds, so the divisions by 86400 further down lose
// nothing.
constexpr uint32_t kFeb1st2010 = 1264982400;  // 2010-02-01 00:00:00 UTC, Unix seconds

// Both successes and the distinct refusal codes are pinned: malformed input, an unknown key and an
// unknown charset each have their own. 4294967296 is one more than a 32-bit number can hold.
TEST(IMAPSearchKeys, ParseResults) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"ALL", 0},
        {"seen", 0},
        {"KEYWORD \\SEEN", 0},
        {"", kSearchBad},
        {"CHARSET UTF-8", kSearchBad},            // no key at all
        {"CHARSET UTF-8 ALL", 0},
        {"CHARSET X-NO-SUCH-SET ALL", kSearchBadCharset},
        {"SEEN)", kSearchBad},                    // a ')' that closes nothing
        {"(SEEN", kSearchBad},
        {"()", kSearchBad},
        {"(SEEN FLAGGED)", 0},
        {"BLURB", kSearchUnknownKey},
        {"OR SEEN", kSearchBad},
        {"NOT", kSearchBad},
        {"1:2x SEEN", kSearchBad},                // a broken set never widens the search
        {"1,3:*", 0},
        {"UID 1:2x", kSearchBad},
        {"BEFORE 1-Feb-2010", 0},
        {"BEFORE \"1-Feb-2010\"", 0},
        {"BEFORE 01-Feb-20100", kSearchBad},      // 12 characters
        {"BEFORE 30-Feb-2010", kSearchBad},
        {"BEFORE Feb-1-2010", kSearchBad},
        {"LARGER 12x", kSearchBad},
        {"LARGER 4294967296", kSearchBad},
        {"HEADER X-Priority", kSearchBad},
        {"HEADER X-Priority 1", 0},
        {"SUBJECT", kSearchBad},
        {"SUBJECT (x)", kSearchBad},
        {"(none)", kSearchUnknownKey},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh root, so keys left by one parse cannot affect the next.
        CSearchKey root;
        EXPECT_EQ(Parse(c.text, &root), c.result) << c.text;
    }
}

// NOT takes three forms in the tree: SEEN is replaced by its opposite key, a set carries a flag,
// and DRAFT is wrapped in a node of its own. Code that walks the tree has to handle all three.
TEST(IMAPSearchKeys, TreeShapes) {
    {
        CSearchKey root;
        ASSERT_EQ(Parse("NOT SEEN", &root), 0);
        ASSERT_EQ(root.items.size(), 1u);
        EXPECT_EQ(root.items[0]->Kind(), kSNSimple);
        EXPECT_EQ(root.items[0]->GetKeyID(), kSKUnseen);
    }
    {
        CSearchKey root;
        ASSERT_EQ(Parse("NOT 2:4", &root), 0);
        ASSERT_EQ(root.items[0]->Kind(), kSNSet);
        EXPECT_TRUE(static_cast<CSearchSet&>(*root.items[0]).negated);
    }
    {
        CSearchKey root;
        ASSERT_EQ(Parse("NOT DRAFT", &root), 0);
        ASSERT_EQ(root.items[0]->Kind(), kSNNot);
    }
    {
        CSearchKey root;
        ASSERT_EQ(Parse("OR SEEN FLAGGED", &root), 0);
        ASSERT_EQ(root.items[0]->Kind(), kSNOr);
        // The cast is valid only because the kind was asserted just before; an OR node is a
        // CSearchKey holding its two operands in the order written.
        auto& o = static_cast<CSearchKey&>(*root.items[0]);
        ASSERT_EQ(o.items.size(), 2u);
        EXPECT_EQ(o.items[0]->GetKeyID(), kSKSeen);
        EXPECT_EQ(o.items[1]->GetKeyID(), kSKFlagged);
    }
    {
        CSearchKey root;
        ASSERT_EQ(Parse("CHARSET ISO-8859-1 SUBJECT \"caf\xe9\"", &root), 0);
        // The text is converted from the named charset while parsing: byte E9 in ISO-8859-1
        // becomes C3 A9, so the tree holds UTF-8.
        EXPECT_EQ(static_cast<CSearchString&>(*root.items[0]).text, "caf\xc3\xa9");
    }
}

TEST(IMAPSearchKeys, Dates) {
    int64_t day = 0;
    ASSERT_TRUE(IMAPParseSearchDate("1-Feb-2010", &day));
    // The parser returns whole days since 1970-01-01, here 14641, not seconds.
    EXPECT_EQ(day * 86400, kFeb1st2010);
    ASSERT_TRUE(IMAPParseSearchDate("29-feb-2024", &day));
    // 1 January 2024 is day 19723, and 59 days later is 29 February. The lower-case month shows
    // that case does not matter.
    EXPECT_EQ(day, 19782);
    EXPECT_FALSE(IMAPParseSearchDate("29-Feb-2023", &day));
    EXPECT_FALSE(IMAPParseSearchDate("1-Fob-2010", &day));
    EXPECT_FALSE(IMAPParseSearchDate("1-Feb-10", &day));
}

// In the expected bytes, 1015 stands before a negated record and 1014 between alternatives. There
// is no grouping record, so NOT is pushed down to the leaves: NOT (a b) is sent as NOT a OR NOT b,
// and NOT OR a b as NOT a, NOT b. Adjacent positive status keys merge into one word, as UNSEEN
// 0x80 and FLAGGED 0x40 give 0xC0.
TEST(IMAPSearchKeys, RequestRecords) {
    struct Case {
        const char* text;
        std::string request;
    } cases[] = {
        {"ALL", Start()},
        {"UNSEEN FLAGGED", Start() + Status(0xC0)},
        {"SEEN UNFLAGGED", Start() + Op(1015) + Status(0x80) + Op(1013) + Op(1015) + Status(0x40)},
        {"SENTON \"1-Feb-2010\"", Start() + Num(1026, kFeb1st2010)},
        {"SUBJECT abc", Start() + Str(1020, "abc")},
        {"SUBJECT bob BODY demo", Start() + Str(1020, "bob") + Str(1021, "demo")},
        // OR and NOT over status keys mean what they say.
        {"OR UNSEEN FLAGGED", Start() + Status(0x80) + Op(1014) + Status(0x40)},
        {"NOT DRAFT", Start()},
        {"OR SEEN SUBJECT x", Start() + Op(1015) + Status(0x80) + Op(1014) + Str(1020, "x")},
        {"NOT OR BODY a BODY b", Start() + Op(1015) + Str(1021, "a") + Op(1015) + Str(1021, "b")},
        {"OR (BODY a) OR BODY b BODY c", Start() + Str(1021, "a") + Op(1014) + Str(1021, "b") + Op(1014) + Str(1021, "c")},
        {"NOT (BODY a BODY b)", Start() + Op(1015) + Str(1021, "a") + Op(1014) + Op(1015) + Str(1021, "b")},
        // The address keys test the header FETCH shows; NOT TEXT is the core server's part
        // negated beside the header's.
        {"FROM bob TO demo CC x BCC y", Start()},
        {"NOT TEXT a", Start() + Op(1015) + Str(1021, "a") + Op(1015) + Str(1020, "a") + Op(1015) + Str(1033, "a")},
        {"NOT NOT FLAGGED", Start() + Status(0x40)},
        {"KEYWORD \\Junk", Start() + Op(1015) + Status(0)},
        {"UNKEYWORD \\Junk", Start()},
        {"(SEEN FLAGGED)", Start() + Op(1015) + Status(0x80) + Status(0x40)},
        {"DELETED", Start() + Status(0x10)},
        // Sets, answered and recent are tested by the handler, never sent; so are sizes, internal
        // dates, header fields and keywords, which must agree with what FETCH shows.
        {"1:3 UID 5 ANSWERED RECENT", Start()},
        {"LARGER 100 SMALLER 200 SINCE 1-Feb-2010 BEFORE 1-Feb-2010 ON 1-Feb-2010", Start()},
        {"HEADER X-Priority 1 HEADER Subject abc KEYWORD $Junk UNKEYWORD Work", Start()},
        {"NEW", Start() + Status(0x80)},
    };
    for (const Case& c : cases) {
        CSearchKey root;
        // A failed parse or pack ends the test here, because the comparison below would mean
        // nothing without a complete plan.
        ASSERT_EQ(Parse(c.text, &root), 0) << c.text;
        IMAP4SearchPlan plan;
        ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK) << c.text;
        EXPECT_EQ(plan.request, c.request) << c.text;
    }
}

TEST(IMAPSearchKeys, SizesDatesHeadersAndKeywordsAreLocal) {
    CSearchKey root;
    ASSERT_EQ(Parse("LARGER 3000 NOT SMALLER 1600 SINCE 1-Feb-2010 ON 2-Feb-2010 BEFORE \"3-Feb-2010\" "
                    "HEADER X-Mailer Tool KEYWORD $Forwarded UNKEYWORD Junk",
                    &root),
              0);
    IMAP4SearchPlan plan;
    ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK);
    struct Want {
        IMAP4SearchLocal::Kind kind;
        // NOT SMALLER 1600 stays a negated kSmaller and does not become LARGER, which would lose a
        // message of exactly 1600 bytes. UNKEYWORD has no kind of its own: it is kKeyword negated.
        bool negated;
        // A byte count for the size tests and a day number for the date tests, here 14641, 14642
        // and 14643; header and keyword tests leave it 0.
        uint64_t number;
    } want[] = {{IMAP4SearchLocal::kLarger, false, 3000},
                {IMAP4SearchLocal::kSmaller, true, 1600},
                {IMAP4SearchLocal::kSince, false, kFeb1st2010 / 86400},
                {IMAP4SearchLocal::kOn, false, kFeb1st2010 / 86400 + 1},
                {IMAP4SearchLocal::kBefore, false, kFeb1st2010 / 86400 + 2},
                {IMAP4SearchLocal::kHeader, false, 0},
                {IMAP4SearchLocal::kKeyword, false, 0},
                {IMAP4SearchLocal::kKeyword, true, 0}};
    // The local tests keep the order of the keys in the command. The count is asserted first
    // because the code below indexes up to element 7.
    ASSERT_EQ(plan.local.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(plan.local[i].kind, want[i].kind) << i;
        EXPECT_EQ(plan.local[i].negated, want[i].negated) << i;
        EXPECT_EQ(plan.local[i].number, want[i].number) << i;
    }
    ASSERT_NE(plan.local[5].header, nullptr);
    EXPECT_EQ(plan.local[5].header->name, "X-Mailer");
    EXPECT_EQ(plan.local[5].header->value, "Tool");
    EXPECT_EQ(plan.local[6].keyword, "$Forwarded");
    EXPECT_EQ(plan.local[7].keyword, "Junk");
    // Inside an OR they cannot be split from the request: the handler searches each side alone.
    CSearchKey either;
    ASSERT_EQ(Parse("OR LARGER 10 SUBJECT bob", &either), 0);
    // The plan still comes from the earlier pack, so only the result code is checked here.
    EXPECT_EQ(IMAPPackSearch(either, &plan), kPackCannot);
}

// FROM, TO, CC and BCC are the message's own fields, names and addresses as FETCH shows them
// (RFC 9051 6.4.4), not the core server's name fields; TEXT is the header as FETCH shows it or
// what the core server searches of the text.
TEST(IMAPSearchKeys, AddressKeysTestTheHeaderAndTextTestsItToo) {
    CSearchKey root;
    ASSERT_EQ(Parse("FROM alice.wonder@demo.example TO \"Alice W\" CC bob BCC auditor NOT FROM mailer-daemon", &root), 0);
    IMAP4SearchPlan plan;
    ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK);
    // The address keys become ordinary header tests under the field's own name, so CC is looked up
    // as "Cc".
    const struct {
        const char* name;
        const char* value;
        bool negated;
    } want[] = {{"From", "alice.wonder@demo.example", false}, {"To", "Alice W", false}, {"Cc", "bob", false},
                {"Bcc", "auditor", false}, {"From", "mailer-daemon", true}};
    ASSERT_EQ(plan.local.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(plan.local[i].kind, IMAP4SearchLocal::kHeader) << i;
        ASSERT_NE(plan.local[i].header, nullptr) << i;
        EXPECT_EQ(plan.local[i].header->name, want[i].name) << i;
        EXPECT_EQ(plan.local[i].header->value, want[i].value) << i;
        EXPECT_EQ(plan.local[i].negated, want[i].negated) << i;
    }
    // All five keys are local, so the request carries no condition beyond its opening record.
    EXPECT_EQ(plan.request, Start());
    // TEXT: either side, so the handler searches each alone.
    CSearchKey text;
    ASSERT_EQ(Parse("TEXT figures", &text), 0);
    ASSERT_EQ(text.items.size(), 1u);
    // TEXT has no node kind of its own: the parser expands it into an OR whose first item the core
    // server can search and whose second is a header test. That local half is why packing the
    // whole tree is refused.
    ASSERT_EQ(text.items[0]->Kind(), kSNOr);
    EXPECT_EQ(IMAPPackSearch(text, &plan), kPackCannot);
    const auto& either = static_cast<const CSearchKey&>(*text.items[0]);
    ASSERT_EQ(either.items.size(), 2u);
    ASSERT_EQ(either.items[1]->Kind(), kSNHeader);
    EXPECT_EQ(static_cast<const CSearchHeader&>(*either.items[1]).name, "");
    IMAP4SearchPlan core;
    // Packing one side of the OR alone succeeds. The call takes plain pointers, and the tree goes
    // on owning the nodes.
    ASSERT_EQ(IMAPPackSearchKeys({either.items[0].get()}, &core), kPackOK);
    EXPECT_EQ(core.request, Start() + Str(1021, "figures") + Op(1014) + Str(1020, "figures") + Op(1014) + Str(1033, "figures"));
}

// The header test behind HEADER and the address keys: a named field, or any field for no name;
// folded lines unfolded, encoded words decoded, case ignored.
TEST(IMAPSearchKeys, HeaderHolds) {
    // The To field is folded before bob's address, and the Subject is an encoded word whose bytes
    // C3 BC and C3 9F are ü and ß.
    const std::string header =
        "From: Mail Delivery System <MAILER-DAEMON@demo.example>\r\n"
        "To: Alice W <alice.wonder@demo.example>,\r\n bob@demo.example\r\n"
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n\r\n";
    const struct {
        const char* name;
        const char* value;
        // "alice" fails for From because it occurs only in To, so a named test does not stray into
        // other fields. "subject: =?utf-8" holds without a field name, so that search also sees
        // field names and the text before decoding.
        bool holds;
    } cases[] = {{"From", "mailer-daemon", true},  {"From", "alice", false},         {"To", "alice w", true},
                 {"To", "alice.wonder@demo.example", true}, {"to", "bob@demo", true}, {"Cc", "", false},
                 {"", "bob@demo.example", true}, {"", "Grüße", true},          {"", "subject: =?utf-8", true},
                 {"", "carol", false},          {"Subject", "grüße", true}};
    for (const auto& c : cases)
        EXPECT_EQ(IMAP4HeaderHolds(header, c.name, c.value), c.holds) << c.name << ": " << c.value;
}

TEST(IMAPSearchKeys, LocalTestsAndShowDeleted) {
    CSearchKey root;
    // Five keys give four local tests: DELETED goes into the request and sets showDeleted.
    ASSERT_EQ(Parse("1:3 NOT UID 5 UNANSWERED OLD DELETED", &root), 0);
    IMAP4SearchPlan plan;
    ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK);
    ASSERT_EQ(plan.local.size(), 4u);
    EXPECT_EQ(plan.local[0].kind, IMAP4SearchLocal::kSequence);
    EXPECT_FALSE(plan.local[0].negated);
    ASSERT_NE(plan.local[0].set, nullptr);
    // The range includes its upper end: 1:3 holds 3 and not 4.
    EXPECT_TRUE(plan.local[0].set->Contains(3));
    EXPECT_FALSE(plan.local[0].set->Contains(4));
    EXPECT_EQ(plan.local[1].kind, IMAP4SearchLocal::kUID);
    EXPECT_TRUE(plan.local[1].negated);
    EXPECT_EQ(plan.local[2].kind, IMAP4SearchLocal::kUnanswered);
    EXPECT_EQ(plan.local[3].kind, IMAP4SearchLocal::kRecent);
    // OLD is the recent test negated, while UNANSWERED above has a kind of its own.
    EXPECT_TRUE(plan.local[3].negated);
    EXPECT_TRUE(plan.showDeleted);

    IMAP4SearchPlan undeleted;
    CSearchKey other;
    ASSERT_EQ(Parse("NOT DELETED", &other), 0);
    ASSERT_EQ(IMAPPackSearch(other, &undeleted), kPackOK);
    // Naming the deleted state is not enough to set showDeleted: the negated key leaves it off.
    EXPECT_FALSE(undeleted.showDeleted);
}

TEST(IMAPSearchKeys, WhatCannotBeSearched) {
    // Keys the handler tests itself cannot stand inside an OR; NOT of NEW splits between the two.
    for (const char* text : {"OR 1:3 SEEN", "OR ANSWERED SEEN", "NOT NEW", "OR NEW SEEN", "OR (SEEN FLAGGED) DRAFT",
                             "OR SEEN NOT OR FROM a FROM b"}) {
        CSearchKey root;
        // These texts are all valid SEARCH commands; the refusal comes from the packer, not the
        // parser.
        ASSERT_EQ(Parse(text, &root), 0) << text;
        IMAP4SearchPlan plan;
        EXPECT_EQ(IMAPPackSearch(root, &plan), kPackCannot) << text;
    }
}

// A 255-byte string makes a record of 262 bytes, so three of them and the opening record take 794.
// The last string is 251 bytes long and its record 258, which lands exactly on 1052.
TEST(IMAPSearchKeys, RequestLimit) {
    // 1052 bytes at most: 8 for 1012, then 6 + 1 + n per string record.
    std::string fits = "SUBJECT " + std::string(255, 'a') + " SUBJECT " + std::string(255, 'b') + " SUBJECT " +
                       std::string(255, 'c') + " SUBJECT " + std::string(1052 - 8 - 3 * 262 - 7, 'd');
    CSearchKey root;
    ASSERT_EQ(Parse(fits, &root), 0);
    IMAP4SearchPlan plan;
    ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK);
    EXPECT_EQ(plan.request.size(), 1052u);
    CSearchKey over;
    // One more byte makes the last string 252 long, still within the limit for one string, so it
    // is the total that is refused.
    ASSERT_EQ(Parse(fits + "d", &over), 0);
    EXPECT_EQ(IMAPPackSearch(over, &plan), kPackLimit);
    // A string over 255 bytes cannot be one record.
    CSearchKey longer;
    // The request would be only 271 bytes here, so this failure comes from the string's length
    // alone.
    ASSERT_EQ(Parse("BODY " + std::string(256, 'x'), &longer), 0);
    EXPECT_EQ(IMAPPackSearch(longer, &plan), kPackLimit);
}

TEST(IMAPSearchKeys, DeepNesting) {
    std::string text;
    // A NOT over a NOT must cancel out; otherwise the request would carry 1015 records.
    for (int i = 0; i < 100; i++) text += "NOT ";
    text += "FLAGGED";
    CSearchKey root;
    ASSERT_EQ(Parse(text, &root), 0);
    IMAP4SearchPlan plan;
    ASSERT_EQ(IMAPPackSearch(root, &plan), kPackOK);
    // An even number of NOTs over FLAGGED is FLAGGED.
    EXPECT_EQ(plan.request, Start() + Status(0x40));
    std::string parens = std::string(100, '(') + "SEEN" + std::string(100, ')');
    CSearchKey p;
    EXPECT_EQ(Parse(parens, &p), 0);
    // The nesting limit lies somewhere between 100 and 1000 levels and has its own code, apart
    // from kSearchBad for unbalanced parentheses.
    std::string deep = std::string(1000, '(') + "SEEN" + std::string(1000, ')');
    CSearchKey d;
    EXPECT_EQ(Parse(deep, &d), kSearchTooDeep);
}

TEST(IMAPSearchKeys, Lexer) {
    std::vector<IMAPSearchToken> t;
    uint64_t n = 0;
    bool announced = false, bad = false;
    // A count in braces at the end announces a literal whose bytes are still to come: the call
    // succeeds, reports 12 through n and adds no token for it. The six tokens are the opening
    // parenthesis, OR, the quoted string, x, the closing parenthesis and SUBJECT.
    ASSERT_TRUE(IMAPLexSearch("(OR \"a \\\"b\" x) SUBJECT {12}", &t, &n, &announced, &bad));
    EXPECT_TRUE(announced);
    EXPECT_EQ(n, 12u);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].kind, IMAPSearchToken::kOpen);
    EXPECT_EQ(t[2].kind, IMAPSearchToken::kString);
    // The surrounding quotes and the escaping backslash are removed, and the escaped quote stays
    // in the text.
    EXPECT_EQ(t[2].text, "a \"b");
    EXPECT_EQ(t[4].kind, IMAPSearchToken::kClose);
    t.clear();
    EXPECT_FALSE(IMAPLexSearch("SUBJECT \"open", &t, &n, &announced, &bad));
    EXPECT_TRUE(bad);
    // Only the return value is checked from here on, because bad was already true before these
    // calls. A negative count is refused, and so is an announcement with text after it.
    EXPECT_FALSE(IMAPLexSearch("SUBJECT {-1}", &t, &n, &announced, &bad));
    EXPECT_FALSE(IMAPLexSearch("SUBJECT {5} x", &t, &n, &announced, &bad));
}

}  // namespace
