// Calendar form data (field 1160): packing the stored calendar text, reading every layout of the
// field, the Internet attendees kept in it, removing one, and a calendar of 200 attendees whose
// data compresses to more than 4 KB stored on the core-server stand-in and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "mime/calform.h"
#include "mime/immime.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "mime_test_util.h"

namespace {

// Owned copies of the fields the sink is shown, so results can be compared after the walk and
// after the handle is gone. The defaulted equality lets whole vectors be compared, order included.
struct Recipient {
    int32_t kind;
    uint16_t flags;
    std::string address;
    std::string user;
    bool operator==(const Recipient&) const = default;
};

// Flags print in hex to match the 0x22 of the tables. The stream is set back to decimal, or later
// numbers in the same failure message would come out in hex.
std::ostream& operator<<(std::ostream& os, const Recipient& r) {
    return os << r.kind << "/" << std::hex << r.flags << std::dec << " " << r.address << " (" << r.user << ")";
}

// Returning true makes the walk count the entry. The sink keeps only the pointer, so the vector
// has to outlive every call.
CalRecipientSink Into(std::vector<Recipient>* out) {
    return [out](const tResolvedName& n) {
        out->push_back({n.nameType, n.flags, n.fullAddress, n.userName});
        return true;
    };
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    // The unsigned type matters: a byte such as 0x8b held in a signed char would shift to a
    // negative index into the digits. Here it gives "8b".
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

// Stored calendar text of n attendees with random addresses and names, so that it compresses badly.
std::string ManyAttendees(int n, std::vector<Recipient>* want) {
    // A fixed seed keeps the text, and so its compressed size, the same from run to run. The
    // random letters hold the compression down, which the tests needing more than 4096 bytes rely
    // on.
    std::mt19937 rng(1160);
    auto token = [&rng](int len) {
        std::string s;
        for (int i = 0; i < len; ++i) s.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[rng() % 36]);
        return s;
    };
    std::string text = "UID:" + token(40) + "\x01SEQUENCE:0\x01ORGANIZER:mailto:owner@example.com";
    // The literal is split after the escape because A is a hex digit and would otherwise be read
    // as part of it. The owner's line is left out of the wanted list, since the walk passes over
    // it.
    text += "\x01" "ATTENDEE;ROLE=OWNER:mailto:owner@example.com";
    for (int i = 0; i < n; ++i) {
        std::string address = token(12) + "." + token(10) + "@" + token(8) + ".example";
        std::string cn = "Person " + token(14);
        text += "\x01" "ATTENDEE;CN=" + cn + ";RSVP=TRUE:mailto:" + address;
        // Filled in the order of the lines, which the comparisons depend on. Callers that need
        // only the text pass null.
        if (want) want->push_back({1, 0x0022, address, cn});
    }
    return text;
}

std::unique_ptr<CVCalendarParser> Parse(const std::string& text) {
    auto p = std::make_unique<CVCalendarParser>();
    p->SetLenient(true);
    EXPECT_EQ(p->vCardParse(text.data(), text.size()), 0);
    // The call with null and length 0 follows the data and must succeed too. Both checks are
    // non-fatal, so the parser is returned in either case.
    EXPECT_EQ(p->vCardParse(nullptr, 0), 0);
    return p;
}

// The caller owns the handle and has to dispose of it. A failed conversion is reported and leaves
// the handle at 0.
ZPHandle HandleOf(const std::string& bytes) {
    ZPHandle h = 0;
    EXPECT_EQ(ZPPtrToHandle(bytes.data(), &h, bytes.size()), 0);
    return h;
}

// Runs the walk from the raw bytes of a field, the way a reader of a stored item gets them, and
// returns the walk's own count so that it can be checked against the number of entries collected.
int32_t RecipientsOfValue(const std::string& value, std::vector<Recipient>* out) {
    ZPHandle h = HandleOf(value);
    int32_t n = GetCalFormDataRecipients(h, Into(out));
    ZPDisposeHandle(h);
    return n;
}

TEST(CalFormData, PacksAndReadsTextOfAnySize) {
    struct Row {
        const char* label;
        std::string text;
    } rows[] = {
        {"one line", "UID:1"},
        {"stored lines", "UID:1\x01SEQUENCE:2\x01X-A:b"},
        {"200 attendees", ManyAttendees(200, nullptr)},
        {"60 KB", std::string(60000, 'x')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::string value;
        // The size passed includes the terminating NUL, which is packed with the text; reading
        // gives the text back without it.
        ASSERT_TRUE(MakeCalFormData(r.text.c_str(), r.text.size() + 1, &value));
        // Each byte goes through uint8_t before it is widened, or a byte of 0x80 and above could
        // be sign-extended and spoil the sum. Bytes 00 00 01 2C give 300.
        uint32_t n = (uint32_t(uint8_t(value[0])) << 24) | (uint32_t(uint8_t(value[1])) << 16) |
                     (uint32_t(uint8_t(value[2])) << 8) | uint8_t(value[3]);
        // The length word counts what follows it and not its own four bytes.
        EXPECT_EQ(n + 4, value.size());
        std::string back;
        ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &back));
        // The row of 60000 equal letters shrinks to a tiny fraction of its size, so a limit on the
        // claimed size must still let such a genuine ratio through.
        EXPECT_EQ(back, r.text);
    }
}

// Python's gzip module unpacks the field: a big-endian length, then a gzip member holding the
// text and its NUL.
TEST(CalFormData, PythonReadsTheField) {
    const std::string text = ManyAttendees(20, nullptr);
    std::string value;
    ASSERT_TRUE(MakeCalFormData(text.c_str(), text.size() + 1, &value));
    int status = 0;
    // Hex in both directions keeps NULs and other binary bytes intact on the command line and in
    // the captured output. The assert in the script turns a wrong length word into a non-zero exit
    // status.
    std::string out = RunCommand(std::string(kPython) +
                                     "-c \"import gzip,sys;d=bytes.fromhex(sys.argv[1]);n=int.from_bytes(d[:4],'big');"
                                     "assert n==len(d)-4;sys.stdout.write(gzip.decompress(d[4:]).hex())\" " + Hex(value),
                                 &status);
    ASSERT_EQ(status, 0);
    // Appending the character, not a string literal, is what adds one real NUL byte to the
    // expected text.
    EXPECT_EQ(out, Hex(text + '\0'));
}

TEST(CalFormData, ReadsEveryLayoutAndRefusesLies) {
    const std::string text = "UID:1\x01" "ATTENDEE;CN=A:mailto:a@x";
    std::string good;
    ASSERT_TRUE(MakeCalFormData(text.c_str(), text.size() + 1, &good));
    const std::string member = good.substr(4);
    // Builds the four bytes of a big-endian word: 20 becomes 00 00 00 14.
    auto be = [](uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
    std::string lyingTrailer = good;
    // A gzip member ends with its unpacked length in four little-endian bytes, so this flips the
    // lowest bit and the claim is off by one.
    lyingTrailer[lyingTrailer.size() - 4] ^= 1;  // the member's length trailer
    std::string hugeClaim = good;  // a trailer claiming 3 MB for a few dozen bytes
    // The third byte of that little-endian length counts units of 65536, and 0x30 of them are
    // 3145728 bytes.
    hugeClaim[hugeClaim.size() - 2] = char(0x30);
    // The first word is neither zero nor a usable length, so the reader has to take the second
    // word as the length. The zero padding after the member must not disturb it.
    std::string record4100 = be(0x12345678) + be(uint32_t(member.size())) + member;
    record4100.resize(4100, '\0');
    // The rows separate a wrong length word from damaged data. A word that reaches past the value
    // is tolerated while the member is whole, but one that ends a single byte inside the member is
    // refused.
    struct Row {
        const char* label;
        std::string value;
        bool ok;
    } rows[] = {
        {"length word", good, true},
        {"zero word, then length", be(0) + good, true},
        {"4100-byte record", record4100, true},
        {"bare gzip member", member, true},
        {"length past the value, data whole", be(uint32_t(member.size() + 500)) + member, true},
        {"trailing bytes after the stated length", good + std::string(40, 'z'), true},
        {"length cuts the member", be(uint32_t(member.size() - 1)) + member, false},
        {"value cut", good.substr(0, good.size() - 3), false},
        {"length trailer lies", lyingTrailer, false},
        {"length trailer claims megabytes", hugeClaim, false},
        {"not gzip", be(20) + std::string(20, 'q'), false},
        {"too short", be(2) + "ab", false},
        {"empty", "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::string back;
        // No terminator is written behind the copied bytes, so the reader has to go by the length
        // it is given.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.value.size() + 1]);
        std::memcpy(exact.get(), r.value.data(), r.value.size());
        EXPECT_EQ(ReadCalFormDataText(exact.get(), r.value.size(), &back), r.ok);
        if (r.ok) {
            EXPECT_EQ(back, text);
        }
        std::vector<Recipient> got;
        // The recipient walk must agree with the text reader on every row: the one attendee when
        // the value can be read, none when it is refused.
        EXPECT_EQ(RecipientsOfValue(r.value, &got), r.ok ? 1 : 0);
    }
}

// The rows fix who counts as an Internet attendee: an ATTENDEE line with a mailto address in
// either case, whose CUTYPE is absent or individual and whose ROLE is not owner. The last row
// shows the cuts: an address of 400 letters keeps 255 and a name of 300 keeps 128.
TEST(CalFormData, RecipientWalkTable) {
    struct Row {
        std::string line;
        std::vector<Recipient> want;
    } rows[] = {
        {"ATTENDEE;CN=Ann:mailto:ann@x", {{1, 0x22, "ann@x", "Ann"}}},
        {"ATTENDEE:MAILTO:upper@x", {{1, 0x22, "upper@x", ""}}},
        {"ATTENDEE;CUTYPE=individual;CN=\"Doe, J\":mailto:d@x", {{1, 0x22, "d@x", "Doe, J"}}},
        {"ATTENDEE;CUTYPE=ROOM;CN=Blue:mailto:room@x", {}},
        {"ATTENDEE;CUTYPE=RESOURCE:mailto:beamer@x", {}},
        {"ATTENDEE;CUTYPE=GROUP:mailto:team@x", {}},
        {"ATTENDEE;ROLE=owner:mailto:me@x", {}},
        {"ATTENDEE;ROLE=CHAIR:mailto:chair@x", {{1, 0x22, "chair@x", ""}}},
        {"ATTENDEE:urn:uuid:1234", {}},
        {"ATTENDEE;CN=Far:x-prefix:mailto:far@x", {{1, 0x22, "far@x", "Far"}}},
        {"ORGANIZER;CN=Org:mailto:org@x", {}},
        {"ATTENDEE;CN=" + std::string(300, 'n') + ":mailto:" + std::string(400, 'a'),
         {{1, 0x22, std::string(255, 'a'), std::string(128, 'n')}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // The separator ends its own literal and the line is joined at run time, so a line
        // beginning with A cannot run into the hex escape.
        auto cal = Parse(std::string("UID:1\x01") + r.line);
        std::vector<Recipient> got;
        EXPECT_EQ(WalkCalFormRecipients(cal.get(), Into(&got)), int32_t(r.want.size()));
        EXPECT_EQ(got, r.want);
    }
    // A sink that refuses counts nothing; no sink and no calendar give 0.
    auto cal = Parse("ATTENDEE:mailto:a@x\x01" "ATTENDEE:mailto:b@x");
    // Both attendees reach the sink and both are turned down, so the result counts acceptances,
    // not matching lines.
    EXPECT_EQ(WalkCalFormRecipients(cal.get(), [](const tResolvedName&) { return false; }), 0);
    EXPECT_EQ(WalkCalFormRecipients(cal.get(), CalRecipientSink()), 0);
    EXPECT_EQ(WalkCalFormRecipients(nullptr, [](const tResolvedName&) { return true; }), 0);
}

// The calendar of an invitation to 200 people compresses to more than 4 KB; it is stored whole
// and every attendee but the owner comes back.
TEST(CalFormData, TwoHundredAttendeesAreStoredWhole) {
    std::vector<Recipient> want;
    const std::string text = ManyAttendees(200, &want);
    CIMMIME enc;
    enc.SetParsedCalendar(Parse(text));
    uint8_t* block = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(enc.AddCalFormData(&block, &length));
    ASSERT_NE(block, nullptr);
    // Guards the test's own premise: if the data came out at 4096 bytes or less, the rest would
    // prove nothing about large fields.
    EXPECT_GT(length, 4096u);
    std::string value(reinterpret_cast<const char*>(block), length);
    // The block is the caller's to free, and the bytes were copied into the string first.
    ZPDisposePtr(block);
    std::vector<Recipient> got;
    EXPECT_EQ(RecipientsOfValue(value, &got), 200);
    EXPECT_EQ(got, want);
    std::vector<Recipient> fromEncoder;
    // The same walk straight from the encoder's calendar, without packing; both routes have to
    // give the same people in the same order.
    EXPECT_EQ(enc.GetCalFormDataRecipients(Into(&fromEncoder)), 200);
    EXPECT_EQ(fromEncoder, want);
    // The stored text is the calendar's dump with 0x01 line ends.
    std::string stored;
    ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &stored));
    // The dump ends every line, the last one included, hence the extra separator that the input
    // text did not have. Comparing inside EXPECT_TRUE keeps the long strings out of a failure
    // message.
    EXPECT_TRUE(stored == text + "\x01");
}

TEST(CalFormData, AddNeedsACalendarAndOutArguments) {
    CIMMIME enc;
    uint8_t* block = nullptr;
    uint32_t length = 0;
    // Without a calendar there is nothing to pack, so the call reports failure.
    EXPECT_FALSE(enc.AddCalFormData(&block, &length));
    enc.SetParsedCalendar(Parse("UID:1"));
    EXPECT_FALSE(enc.AddCalFormData(nullptr, &length));
    EXPECT_FALSE(enc.AddCalFormData(&block, nullptr));
    EXPECT_EQ(enc.GetCalFormDataRecipients(CalRecipientSink()), 0);
    // The refused calls before this one must not have used up the calendar; the same encoder now
    // delivers it.
    ASSERT_TRUE(enc.AddCalFormData(&block, &length));
    std::string back;
    EXPECT_TRUE(ReadCalFormDataText(block, length, &back));
    EXPECT_EQ(back, "UID:1\x01");
    ZPDisposePtr(block);
}

TEST(CalFormData, RemovingARecipientKeepsTheOthers) {
    const std::string text =
        "UID:1\x01" "ATTENDEE;CN=A:mailto:a@x\x01" "ATTENDEE:mailto:b@x\x01" "ATTENDEE;CN=A again:mailto:a@x\x01"
        "ATTENDEE:mail:\x01" "ATTENDEE:mailto:C@x";
    CIMMIME enc;
    // Only text is handed over here, with no parsed calendar, so the removals have to work from
    // that text.
    enc.SetCalOwnText(text.c_str());
    // The steps share one encoder, so each starts from what the one before it left. That is why
    // the same address gives 1, 1 and then 0.
    struct Step {
        const char* address;
        int32_t result;
        std::vector<std::string> left;
    } steps[] = {
        {"A@x", 0, {"a@x", "b@x", "a@x", "C@x"}},   // exact case
        {"c@x", 0, {"a@x", "b@x", "a@x", "C@x"}},
        {"", 0, {"a@x", "b@x", "a@x", "C@x"}},      // "mail:" is shorter than the prefix
        {"a@x", 1, {"b@x", "a@x", "C@x"}},          // the first only
        {"a@x", 1, {"b@x", "C@x"}},                 // then the next
        {"a@x", 0, {"b@x", "C@x"}},
        {"C@x", 1, {"b@x"}},
    };
    EXPECT_EQ(enc.RemoveRecipientFromCalFormData(nullptr), 0);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.address);
        EXPECT_EQ(enc.RemoveRecipientFromCalFormData(s.address), s.result);
        // The walk reads what is left after each edit. The "mail:" line never appears in these
        // lists because it carries no mailto address.
        std::vector<Recipient> got;
        enc.GetCalFormDataRecipients(Into(&got));
        std::vector<std::string> left;
        for (const Recipient& r : got) left.push_back(r.address);
        EXPECT_EQ(left, s.left);
    }
    // The edited calendar is what the next field holds.
    uint8_t* block = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(enc.AddCalFormData(&block, &length));
    std::string value(reinterpret_cast<const char*>(block), length);
    ZPDisposePtr(block);
    std::vector<Recipient> got;
    EXPECT_EQ(RecipientsOfValue(value, &got), 1);
    EXPECT_EQ(got, (std::vector<Recipient>{{1, 0x22, "b@x", ""}}));
}

TEST(CalFormData, RemoveWithoutCalendarText) {
    CIMMIME none;
    EXPECT_EQ(none.RemoveRecipientFromCalFormData("a@x"), 0);
    EXPECT_EQ(none.ParsedCalendar(), nullptr);
    CIMMIME broken;
    broken.SetCalStoredText("no colon anywhere");
    EXPECT_EQ(broken.RemoveRecipientFromCalFormData("a@x"), 0);
    EXPECT_EQ(broken.ParsedCalendar(), nullptr);  // a parse without properties keeps nothing
    CIMMIME stored;
    stored.SetCalStoredText("ATTENDEE:mailto:a@x");
    // The stored text is parsed when the removal needs it, and the resulting calendar is kept for
    // later calls.
    EXPECT_EQ(stored.RemoveRecipientFromCalFormData("a@x"), 1);
    ASSERT_NE(stored.ParsedCalendar(), nullptr);
    // Removing the only property leaves an empty calendar, not a null one.
    EXPECT_EQ(stored.ParsedCalendar()->Count(), 0u);
}

// On the core-server stand-in: the field goes into a calendar item through the session API and
// the store keeps it whole.
class CalFormCoreTest : public CoreFixture {};

TEST_F(CalFormCoreTest, LargeCalendarFieldIsStoredAndReadBack) {
    GatewaySession s;
    CInetObject* box = nullptr;
    CRecordDataStore* rows = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows));
    int32_t row = -1;
    // The row is found by the number in field 40, not by a fixed position. A null item is skipped,
    // and row stays at -1 when nothing matches.
    for (int32_t i = 0; i < rows->RowCount(); i++)
        if (MLItem* m = rows->GetItem(i); m && MLItem::GetFieldLong(m, 40) == 307) row = m->Index;
    ASSERT_GE(row, 0) << "the seeded invitation";
    const int16_t boxId = box->ObjID;

    // The seeded field (a bare gzip member) already reads.
    ASSERT_EQ(s.OpenObject(boxId, int16_t(row), false), 0);
    // The open has to be complete before the object and its fields are looked at.
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* item = s.GetInetObject(-1);
    ASSERT_NE(item, nullptr);
    const FieldValue* seeded = FindFieldValue(&item->Fields, kCalFormDataField, -1);
    // The field may be held under either index, so the second is tried before the test gives up.
    if (!seeded) seeded = FindFieldValue(&item->Fields, kCalFormDataField, 0);
    ASSERT_NE(seeded, nullptr);
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueHandle(seeded, &n);
    std::string seededText;
    ASSERT_TRUE(ReadCalFormDataText(d, size_t(n), &seededText));
    EXPECT_NE(seededText.find("SUMMARY:Design review"), std::string::npos);
    // Stored calendars end their lines with 0x01, so the line scanners of the writers read the
    // seeded one like any other.
    EXPECT_EQ(seededText.find('\r'), std::string::npos);
    const char *line = nullptr, *params = nullptr, *colon = nullptr;
    size_t len = 0;
    ASSERT_TRUE(FindVCalLine(seededText.c_str(), "SUMMARY", &line, &params, &colon, &len));
    // The value runs from behind the colon to the end of the line, which has no terminator of its
    // own. For "SUMMARY:Design review" len is 21 and the colon is at 7, so 13 characters are
    // taken.
    EXPECT_EQ(std::string(colon + 1, size_t(line + len - colon - 1)), "Design review");
    ASSERT_TRUE(FindVCalLine(seededText.c_str(), "DTSTART", &line, &params, &colon, &len));
    EXPECT_EQ(std::string(colon + 1, size_t(line + len - colon - 1)), "20261215T100000Z");

    std::vector<Recipient> want;
    CIMMIME enc;
    enc.SetParsedCalendar(Parse(ManyAttendees(200, &want)));
    uint8_t* block = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(enc.AddCalFormData(&block, &length));
    ASSERT_GT(length, 4096u);
    std::string value(reinterpret_cast<const char*>(block), length);
    ZPDisposePtr(block);
    ASSERT_EQ(s.SetFormField(-1, kCalFormDataField, 0, 122, value.data(), value.size(), true), 0);
    // A round trip: once its answer is in, the server has handled the write.
    char name[64];
    ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);

    std::optional<CoreField> storedField = store.GetField(307, kCalFormDataField, 0);
    if (!storedField) storedField = store.GetField(307, kCalFormDataField, -1);
    ASSERT_TRUE(storedField.has_value());
    // The sizes are compared on their own first, so a shortened field shows up as two plain
    // numbers.
    EXPECT_EQ(storedField->value.size(), value.size());
    EXPECT_TRUE(storedField->value == value);
    std::vector<Recipient> got;
    // The stored bytes, not the local copy, are unpacked here, which covers the whole path from
    // encoder to store and back to attendees.
    EXPECT_EQ(RecipientsOfValue(storedField->value, &got), 200);
    EXPECT_EQ(got, want);
}

}  // namespace
