// The text/calendar part of calendar messages: invitations, cancellations, replies and kept
// calendar texts, their framing and quoted-printable texts; every variant decoded and read back by
// python3-icalendar and python3-vobject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mime/vcal.h"
#include "mime_vcal_test_util.h"
#include "mime_vcal_invite_util.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

using namespace vcaltest;

namespace {

// Fixture for the part writers called directly: msg points into the other members (hdr, data,
// recipients), so they have to live as long as it does. Tests change hdr or msg between calls and
// write again. GoogleTest builds a new object for each test, so such changes do not carry over.
class VCalInviteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the server zone at UTC the digits given to At come out unchanged in the calendar:
        // 9:30 is written as T093000Z.
        SetInetMsgServerZone(kZPTZUTC);
        // hdr has no initializer, so without this the fields a test leaves alone, such as Flags
        // and IconID, would hold leftover values.
        memset(&hdr, 0, sizeof hdr);
        hdr.FormID = 161;
        // The UID is built from these numbers: the four high and low words as eight hex digits
        // each, then the item ID without padding, giving mg.00000001000000220000000300000044.55
        // before the domain.
        hdr.MessageIDHigh = 1, hdr.MessageID = 0x22, hdr.ThreadIDHigh = 3, hdr.ThreadID = 0x44, hdr.ItemID = 0x55;
        hdr.Date = At(2024, 3, 1, 12);
        hdr.CharSet = 65001;
        // The semicolon and comma are there on purpose: both have to come out with a backslash in
        // SUMMARY.
        snprintf(hdr.Subject, sizeof hdr.Subject, "Budget; review, Q1");
        snprintf(hdr.Sender.fullAddress, sizeof hdr.Sender.fullAddress, "Boss <boss@example.com>");
        snprintf(hdr.Sender.userName, sizeof hdr.Sender.userName, "Boss");
        msg.hdr = &hdr;
        msg.swap = true;
        msg.domain = "example.com";
    }
    void TearDown() override { SetInetMsgServerZone(oldZone); }
    // Copies the records into the fixture, so the FormRecords may go out of scope before the part
    // is written. A second call replaces the earlier fields completely.
    void UseFields(const FormRecords& f) {
        data = f.bytes;
        // Has to follow the assignment to data, which may move the string's buffer.
        msg.formData = reinterpret_cast<const uint8_t*>(data.data());
        msg.formDataLength = data.size();
    }
    // Writes the invitation, or the cancellation, from the present state of msg. A failure is
    // recorded with EXPECT because an ASSERT macro returns without a value and does not compile in
    // a function that returns a Part.
    Part Request(bool cancel = false, int32_t* seq = nullptr) {
        Part p;
        EXPECT_EQ(WriteVCalRequestLines(p.Sink(), msg, cancel, seq), 0);
        return p;
    }
    // Adds one name and attaches the list to msg, which turns METHOD:PUBLISH into METHOD:REQUEST.
    // The attendee's answer sits in flags from bit 12 up: 0 none yet, 1 accepted, 2 declined, 3
    // tentative; the kCalRecip constants are combined with it.
    void AddRecipient(int kind, const char* addr, const char* user, uint16_t flags) {
        tResolvedName r{};
        r.nameType = kind;
        snprintf(r.fullAddress, sizeof r.fullAddress, "%s", addr);
        snprintf(r.userName, sizeof r.userName, "%s", user);
        r.flags = flags;
        ASSERT_TRUE(recipients.AddRecipient(r));
        msg.recipients = &recipients;
    }

    // Read while the fixture is being constructed, thus before SetUp changes the zone; TearDown
    // depends on that order to put the old value back.
    uint32_t oldZone = GetInetMsgServerZone();
    tInetMsgHeader hdr;
    VCalMessage msg;
    // Backing store of msg.formData; changing it without going through UseFields can leave that
    // pointer dangling.
    std::string data;
    CRecipientList recipients;
};

// The same message is written twice, first without a recipient list and then with one, to show
// what the list changes.
TEST_F(VCalInviteTest, PublishWithoutRecipientsRequestWithThem) {
    FormRecords f;
    f.Long(1001, At(2024, 3, 12, 9, 30));
    // The length is in seconds and there is no end field: 9:30 plus 3600 seconds gives the DTEND
    // of 10:30.
    f.Long(1002, 3600);
    f.Text(1009, "Room 1, floor 2");
    // The upper three bytes become the six hex digits of X-COLOR and the lowest byte is dropped:
    // 0x12AB3400 gives 12AB34.
    f.Long(1003, 0x12AB3400u);
    UseFields(f);
    Part p = Request();
    EXPECT_TRUE(p.Has("Content-Type: text/calendar; method=PUBLISH; component=VEVENT; charset=utf-8"));
    EXPECT_TRUE(p.Has("Content-Transfer-Encoding: quoted-printable"));
    // The part headers are compared on the raw lines, but the properties need the decoded and
    // unfolded card, as a long or encoded line would not match otherwise.
    const std::vector<std::string> c = p.Card();
    auto has = [&](const std::string& l) { return std::find(c.begin(), c.end(), l) != c.end(); };
    EXPECT_TRUE(has("METHOD:PUBLISH"));
    EXPECT_TRUE(has("ORGANIZER:mailto:boss@example.com"));
    EXPECT_TRUE(has("SUMMARY:Budget\\; review\\, Q1"));
    EXPECT_TRUE(has("LOCATION:Room 1\\, floor 2"));
    EXPECT_TRUE(has("X-COLOR:12AB34"));
    EXPECT_TRUE(has("DTSTART:20240312T093000Z"));
    EXPECT_TRUE(has("DTEND:20240312T103000Z"));
    // CREATED comes from the date in the message header, not from a form field.
    EXPECT_TRUE(has("CREATED:20240301T120000Z"));
    EXPECT_TRUE(has("PRIORITY:5"));
    // The sender is listed as an attendee even when there are no recipients, with ROLE=OWNER and
    // an answer already given.
    EXPECT_TRUE(has("ATTENDEE;ROLE=OWNER;PARTSTAT=ACCEPTED;CN=\"Boss\":mailto:boss@example.com"));
    EXPECT_TRUE(has("UID:mg.00000001000000220000000300000044.55@example.com"));
    EXPECT_TRUE(has("SEQUENCE:0"));

    AddRecipient(1, "ann@example.com", "Ann", 0);
    // Two cases in one: an empty user name leaves CN out, and an answer already given (2,
    // declined) leaves RSVP out.
    AddRecipient(1, "bob@example.com", "", 2 << 12);
    // A room gets no PARTSTAT and is not asked for an answer, hence RSVP=FALSE.
    AddRecipient(2, "room@example.com", "Room", kCalRecipRoomFlag);
    p = Request();
    const std::vector<std::string> r = p.Card();
    auto hasR = [&](const std::string& l) { return std::find(r.begin(), r.end(), l) != r.end(); };
    EXPECT_TRUE(hasR("METHOD:REQUEST"));
    EXPECT_TRUE(hasR("ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Ann\":mailto:ann@example.com"));
    EXPECT_TRUE(hasR("ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=DECLINED:mailto:bob@example.com"));
    EXPECT_TRUE(hasR("ATTENDEE;CUTYPE=ROOM;RSVP=FALSE;CN=\"Room\":mailto:room@example.com"));
}

// SEQUENCE has three sources here: the stored calendar text, the kind of part (request or
// cancellation) and whether the item is an exception of a series.
TEST_F(VCalInviteTest, SequenceFromStoredCalendarAndExceptions) {
    FormRecords f;
    f.Long(1001, At(2024, 3, 12, 9, 30));
    f.Short(1007, 1);
    UseFields(f);
    // Without a stored text the number is 0. With one it is the stored number plus one, where a
    // negative or absent number counts as 0: 3 gives 4, -5 gives 1, and a text with no SEQUENCE
    // gives 1. The byte 0x01 separates the lines of a stored text.
    const struct {
        const char* own;
        int expected;
    } cases[] = {{nullptr, 0}, {"UID:x\x01SEQUENCE:3", 4}, {"SEQUENCE:-5", 1}, {"UID:x", 1}};
    for (const auto& c : cases) {
        msg.ownText = c.own;
        // No case expects -100, so a writer that left seq untouched would be noticed.
        int32_t seq = -100;
        Part p = Request(false, &seq);
        EXPECT_EQ(seq, c.expected) << (c.own ? c.own : "-");
        EXPECT_TRUE(p.CardHas("SEQUENCE:" + std::to_string(c.expected)));
        EXPECT_TRUE(p.CardHas("RRULE:FREQ=DAILY"));
        int32_t cseq = -100;
        Request(true, &cseq);
        // A cancellation does not add a further step to the request's number, but it is at least
        // 1: 0 becomes 1, while 4 stays 4.
        EXPECT_EQ(cseq, c.expected == 0 ? 1 : c.expected);
    }
    // Cleared so that the SEQUENCE of 1 below can come only from the item being an exception; a
    // plain item without stored text gets 0.
    msg.ownText = nullptr;
    // An exception of series 0x99: EXDATE of its own start, no RRULE, SEQUENCE 1, the series' UID.
    FormRecords e;
    e.Long(1001, At(2024, 3, 14, 9, 30));
    e.Short(1007, 1);
    // In the UID the series' number takes the place of the message, thread and item numbers, while
    // the high words 1 and 3 from the header stay. That ties the exception to its series.
    e.Long(1162, 0x99);
    UseFields(e);
    Part p = Request();
    EXPECT_TRUE(p.CardHas("EXDATE:20240314T093000Z"));
    EXPECT_EQ(p.CardCount("RRULE"), 0u);
    EXPECT_TRUE(p.CardHas("SEQUENCE:1"));
    EXPECT_TRUE(p.CardHas("UID:mg.00000001000000990000000300000099.99@example.com"));
}

TEST_F(VCalInviteTest, TaskLinesAlarmAndPartSwitches) {
    // Form 163 makes the component a VTODO, where 161 gives a VEVENT.
    hdr.FormID = 163;
    hdr.Flags = (2 << 2) | (1 << 5);
    FormRecords f;
    f.Long(1001, At(2024, 3, 12, 9));
    f.Short(1012, 1);
    f.Long(1018, At(2024, 3, 13, 10));
    f.Long(8032, At(2024, 3, 15, 17));
    f.Short(1008, 1);
    // The alarm's lead time is in seconds and becomes a negative trigger: 900 gives -PT900S.
    f.Long(1005, 900);
    UseFields(f);
    Part p = Request();
    EXPECT_TRUE(p.Has("Content-Type: text/calendar; method=PUBLISH; component=VTODO; charset=utf-8"));
    EXPECT_TRUE(p.CardHas("STATUS:COMPLETED"));
    EXPECT_TRUE(p.CardHas("DUE:20240315T170000Z"));
    EXPECT_TRUE(p.CardHas("COMPLETED:20240313T100000Z"));
    EXPECT_TRUE(p.CardHas("CLASS:PRIVATE"));
    EXPECT_TRUE(p.CardHas("PRIORITY:2"));
    EXPECT_TRUE(p.CardHas("TRIGGER:-PT900S"));

    msg.boundary = "b-1";
    // With these two bits the part stops after its headers: the delimiter, both header lines and
    // the blank line, but no calendar. Comparing the whole vector also proves that nothing
    // follows.
    msg.outParts = 0x04 | 0x08;
    p = Request();
    EXPECT_EQ(p.lines, (std::vector<std::string>{"", "--b-1",
                                                  "Content-Type: text/calendar; method=PUBLISH; component=VTODO; charset=utf-8",
                                                  "Content-Transfer-Encoding: quoted-printable", ""}));
    // Without MIME framing the calendar follows one blank line directly. The boundary is still set
    // here, yet neither a delimiter nor part headers come before BEGIN:VCALENDAR.
    msg.mime = false;
    msg.outParts = 0;
    p = Request();
    ASSERT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines[0], "");
    EXPECT_EQ(p.lines[1], "BEGIN:VCALENDAR");
}

TEST_F(VCalInviteTest, CancellationTable) {
    FormRecords f;
    f.Long(1001, At(2024, 3, 12, 9, 30));
    // Recurrence value 9 means every third month, which the loop checks as
    // FREQ=MONTHLY;INTERVAL=3.
    f.Short(1007, 9);
    f.Long(1162, 0x99);  // even an exception keeps its rule in a cancellation
    UseFields(f);
    // Ann has already accepted, so the check below shows that a cancellation ignores her stored
    // answer: she is written as NEEDS-ACTION with RSVP=FALSE, and without her CN.
    AddRecipient(1, "ann@example.com", "Ann", 1 << 12);
    AddRecipient(2, "room@example.com", "Room", kCalRecipRoomFlag);
    // Both modes give the same part except for one line: only mode 2 adds STATUS:CANCELLED.
    for (int mode : {1, 2}) {
        msg.calMode = mode;
        Part p = Request(true);
        EXPECT_TRUE(p.Has("Content-Type: text/calendar; method=CANCEL; component=VEVENT; charset=utf-8"));
        EXPECT_TRUE(p.CardHas("METHOD:CANCEL"));
        EXPECT_TRUE(p.CardHas("RRULE:FREQ=MONTHLY;INTERVAL=3"));
        EXPECT_TRUE(p.CardHas("ORGANIZER:mailto:boss@example.com"));
        EXPECT_TRUE(p.CardHas("ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION;RSVP=FALSE:mailto:ann@example.com"));
        EXPECT_EQ(p.CardCount("ATTENDEE"), 2u);  // the owner and Ann; the room is left out
        EXPECT_EQ(p.CardCount("STATUS:CANCELLED"), mode == 2 ? 1u : 0u);
        // Counts cannot be negative, so a sum of 0 proves that both are absent. EXDATE is worth
        // checking because field 1162 is set, which brings it out in a request.
        EXPECT_EQ(p.CardCount("EXDATE") + p.CardCount("BEGIN:VALARM"), 0u);
    }
}

// A reply is made from the kept request text, not from form fields: its properties are copied,
// METHOD is replaced, and of the attendees only the one the owner callback accepts stays, with the
// new answer.
TEST_F(VCalInviteTest, ReplyAnswersAndCopiesTheRequest) {
    // The literals are split after \x01 because a hex escape takes as many hex digits as follow
    // it: in one piece, the D of DTSTART or the A of ATTENDEE would become part of the escape.
    const std::string request = std::string("METHOD:REQUEST\x01" "DTSTART;TZID=Europe/Berlin:20240312T093000\x01") +
                                "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\x01" "STATUS:CONFIRMED\x01" "SUMMARY:a;b\x01" +
                                "ATTENDEE;CN=Other:mailto:other@example.com\x01" "ATTENDEE;CN=Me:mailto:me@example.com\x01" +
                                "UID:req-1@example.org\x01" "X-EXT;P=1:kept\x01" "LOCATION:L";
    msg.replySource = request.c_str();
    // The callback gets the address without its mailto: prefix and decides which attendee is the
    // one replying.
    auto owner = [](const char* a) { return strcasecmp(a, "me@example.com") == 0; };
    // With field -1 the icon decides: 23051 is tentative, 23038 declined, and 0 accepted.
    // Otherwise the field wins: 8 declines although the icon says tentative, and 3 accepts
    // although it says declined.
    const struct {
        int32_t field;
        int32_t icon;
        const char* stat;
    } cases[] = {{-1, 23051, "TENTATIVE"}, {-1, 23038, "DECLINED"}, {-1, 0, "ACCEPTED"}, {8, 23051, "DECLINED"},
                 {11, 0, "TENTATIVE"}, {3, 23038, "ACCEPTED"}};
    for (const auto& c : cases) {
        hdr.IconID = c.icon;
        Part p;
        ASSERT_EQ(WriteVCalReplyLines(p.Sink(), msg, c.field, owner), 0);
        EXPECT_TRUE(p.Has("Content-Type: text/calendar; method=REPLY; component=VEVENT; charset=utf-8"));
        // Replies go out as 8bit, so the checks below read the raw lines and need no decoding.
        EXPECT_TRUE(p.Has("Content-Transfer-Encoding: 8bit"));
        EXPECT_TRUE(p.Has(std::string("ATTENDEE;PARTSTAT=") + c.stat + ":mailto:me@example.com")) << c.stat;
        EXPECT_EQ(p.Count("ATTENDEE"), 1u);
        // STATUS belongs to the meeting and is copied as it was; the answer goes into PARTSTAT
        // alone.
        EXPECT_EQ(p.Count("STATUS"), 1u);
        EXPECT_TRUE(p.Has("STATUS:CONFIRMED"));
        // The TZID parameter is dropped and the local digits are kept without a Z, so the time is
        // neither converted nor marked as UTC.
        EXPECT_TRUE(p.Has("DTSTART:20240312T093000"));
        EXPECT_TRUE(p.Has("RRULE:FREQ=WEEKLY;BYDAY=MO,WE"));
        // Text values are escaped on writing, while the semicolons of RRULE above are syntax and
        // stay bare.
        EXPECT_TRUE(p.Has("SUMMARY:a\\;b"));
        EXPECT_TRUE(p.Has("X-EXT;P=1:kept"));
        EXPECT_TRUE(p.Has("METHOD:REPLY"));
        EXPECT_EQ(p.Count("METHOD"), 1u);
    }
}

// Extension lines stand before METHOD and after UID in this text, so a writer that gathered them
// in more than one pass could repeat them; the counts of 1 rule that out.
TEST_F(VCalInviteTest, KeptTextWritesEachExtensionOnce) {
    const std::string text = std::string("X-BEFORE:1\x01" "METHOD:COUNTER\x01" "PRODID:-//Client//EN\x01") +
                             "CALSCALE:GREGORIAN\x01" "UID:k@x\x01" "X-AFTER;A=b:2\x01" "SUMMARY:s";
    Part p;
    ASSERT_EQ(WriteVCalTextLines(p.Sink(), msg, text.c_str()), 0);
    EXPECT_TRUE(p.Has("Content-Type: text/calendar; method=COUNTER; component=VEVENT; charset=utf-8"));
    EXPECT_TRUE(p.Has("PRODID:-//Client//EN"));
    EXPECT_TRUE(p.Has("CALSCALE:GREGORIAN"));
    EXPECT_TRUE(p.Has("METHOD:COUNTER"));
    EXPECT_EQ(p.Count("X-AFTER;A=b:2"), 1u);
    EXPECT_EQ(p.Count("X-BEFORE:1"), 1u);
    // The text's own PRODID stands in for a generated one; two of them would make the count 2.
    EXPECT_EQ(p.Count("PRODID"), 1u);
    EXPECT_TRUE(p.Has("UID:k@x"));
    // Both calls write into the same Part, so its being empty at the end covers both. A text
    // without METHOD, like an empty text, succeeds and writes nothing at all, not even part
    // headers.
    Part none;
    ASSERT_EQ(WriteVCalTextLines(none.Sink(), msg, "UID:no-method"), 0);
    ASSERT_EQ(WriteVCalTextLines(none.Sink(), msg, ""), 0);
    EXPECT_TRUE(none.lines.empty());
}

// The VTIMEZONE block describes the zone's rules around the item (its start, else the message's
// date), never around the clock's now: the same message gives the same bytes in any year.
TEST_F(VCalInviteTest, TimezoneBlockDescribesTheItemsYearsNotTheClocks) {
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    // 0 is the answer for an unknown name; going on with it would test a message without a zone.
    ASSERT_NE(berlin, 0u);
    // The first two messages are dated 2026 but start years earlier, so a block built around the
    // message date would miss the allowed years. The third has no start and must fall back to that
    // date, 2010.
    const struct {
        const char* what;
        uint32_t date, start;  // start 0: none
        int firstYear, lastYear;
    } cases[] = {
        {"start in July 2010", At(2026, 1, 5, 12), At(2010, 7, 1, 9), 2009, 2010},
        {"start in January 2015", At(2026, 1, 5, 12), At(2015, 1, 20, 9), 2013, 2015},
        {"no start, sent in May 2010", At(2010, 5, 3, 12), 0, 2009, 2010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hdr.Date = c.date;
        FormRecords f;
        // The record is left out rather than written as 0, which would be a time of its own.
        if (c.start) f.Long(1001, c.start);
        f.Long(1002, 3600);
        f.Long(8030, berlin);
        UseFields(f);
        const std::vector<std::string> card = Request().Card();
        std::vector<std::string> starts;
        // The event may have a DTSTART too; the flag limits the search to the lines between the
        // two VTIMEZONE markers.
        bool inZone = false;
        for (const std::string& l : card) {
            if (l == "BEGIN:VTIMEZONE") inZone = true;
            if (l == "END:VTIMEZONE") inZone = false;
            // The 8 characters of the prefix are cut off, so each kept value begins with its
            // four-digit year.
            if (inZone && l.rfind("DTSTART:", 0) == 0) starts.push_back(l.substr(8));
        }
        // Berlin keeps summer time: one DAYLIGHT and one STANDARD block.
        ASSERT_EQ(starts.size(), 2u);
        for (const std::string& s : starts) {
            const int year = atoi(s.substr(0, 4).c_str());
            EXPECT_GE(year, c.firstYear) << s;
            EXPECT_LE(year, c.lastYear) << s;
        }
    }
}

// Number records only carry times: a message whose subject and sender sit as text under 1001 and
// 1002 has no start and no duration (not a start in 1904).
TEST_F(VCalInviteTest, TextRecordsUnderTimeIdsAreNoTimes) {
    FormRecords f;
    f.Text(1001, "Design review");
    f.Text(1002, "carol");
    f.Text(1004, "not a date");
    // A recurrence without a start must not bring a DTSTART in either.
    f.Short(1007, 1);
    UseFields(f);
    Part p = Request();
    EXPECT_EQ(p.CardCount("DTSTART"), 0u) << p.Body();
    EXPECT_EQ(p.CardCount("DTEND"), 0u) << p.Body();
    EXPECT_EQ(p.CardCount("DURATION"), 0u) << p.Body();
    EXPECT_EQ(p.Body().find("1904"), std::string::npos) << p.Body();
    EXPECT_TRUE(p.CardHas("SUMMARY:Budget\\; review\\, Q1"));
    // The number records beside them still count.
    FormRecords g;
    // The same ID occurs twice, first as text and then as a number: the text must not hide the
    // number after it. 9:30 plus 1800 seconds gives 10:00.
    g.Text(1002, "carol");
    g.Long(1001, At(2024, 3, 12, 9, 30));
    g.Long(1002, 1800);
    UseFields(g);
    p = Request();
    EXPECT_TRUE(p.CardHas("DTSTART:20240312T093000Z")) << p.Body();
    EXPECT_TRUE(p.CardHas("DTEND:20240312T100000Z")) << p.Body();
}

// The description grows piece by piece. A no-break space (the bytes C2 A0) becomes a plain space
// only when it is the whole first piece of a run, and a call with a null pointer begins a new run.
TEST(VCalDescriptionTest, RunsNoBreakSpaceAndClosing) {
    VCalDescription d;
    EXPECT_EQ(AddToVCalDDescription(&d, "\xC2\xA0", 2), 0);  // first piece of a run: one space
    EXPECT_EQ(AddToVCalDDescription(&d, "Hello", 5), 0);
    EXPECT_EQ(AddToVCalDDescription(&d, "\xC2\xA0", 2), 0);  // inside the run: kept as it is
    EXPECT_EQ(AddToVCalDDescription(&d, nullptr, 0), 0);     // a new run
    EXPECT_EQ(AddToVCalDDescription(&d, "\xC2\xA0", 2), 0);
    EXPECT_EQ(AddToVCalDDescription(&d, "\xC2\xA0x", 3), 0);  // not the pair alone
    EXPECT_EQ(HandleText(d.h), " Hello\xC2\xA0 \xC2\xA0x");
    // Once closed, further text is accepted with result 0 but not added.
    d.closed = true;
    EXPECT_EQ(AddToVCalDDescription(&d, "more", 4), 0);
    EXPECT_EQ(HandleText(d.h), " Hello\xC2\xA0 \xC2\xA0x");
    VCalDescription empty;
    // An empty piece must not allocate anything, so the handle stays 0.
    EXPECT_EQ(AddToVCalDDescription(&empty, "", 0), 0);
    EXPECT_EQ(empty.h, 0u);
}

// Every kind of part, with a zone that has daylight saving and nasty texts, decoded and parsed.
TEST_F(VCalInviteTest, PythonReadersParseEveryPart) {
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    zrtest::TempDir dir{"vcalinv"};
    std::vector<std::string> files;
    // The name is made from the number of files so far, so push_back has to happen on each call to
    // keep the names apart. The temporary stream closes at the end of its statement, which puts
    // the data on disk before Python reads it; binary mode keeps the CR LF pairs.
    auto save = [&](const std::string& body) {
        const std::string p = dir.path() + "/p" + std::to_string(files.size()) + ".ics";
        std::ofstream(p, std::ios::binary) << body;
        files.push_back(p);
    };
    std::string nasty;
    // The pattern is 12 bytes long: separators, a line break, quotes and a two-byte character. The
    // cuts at 300, 500 and 10000 bytes leave remainders of 0, 8 and 4, so they never split that
    // character, which sits at bytes 10 and 11.
    for (int i = 0; i < 10000; i++) nasty += ";,\\\r\n\"':x\xC3\xA9="[i % 12];
    msg.description = nasty.c_str();
    msg.descriptionLength = nasty.size();
    // The quotes inside the name would end the quoted CN value too early if they were copied as
    // they are.
    AddRecipient(1, "ann@example.com", "Ann \"A\" Smith", 0);
    AddRecipient(2, "room@example.com", "Room", kCalRecipResourceFlag);
    for (int kind = 0; kind <= 16; kind++) {
        FormRecords f;
        f.Long(1001, At(2024, 3, 12, 9, 30));
        f.Long(1002, 3600);
        f.Short(1007, uint16_t(kind));
        f.Short(1158, 2);
        f.Short(1159, kind == 12 ? 0x2A : 1);
        f.Long(1004, At(2025, 1, 1));
        f.Short(1008, 2);
        f.Text(1009, nasty.substr(0, 300));
        f.Long(1066, At(2024, 3, 19, 9, 30));
        // Odd kinds carry the zone and even ones do not. The tasks (3, 7, 11, 15) are odd, so they
        // all have it.
        if (kind % 2) f.Long(8030, berlin);
        UseFields(f);
        hdr.FormID = kind % 4 == 3 ? 163 : 161;
        // Requests and cancellations are quoted-printable, so they are decoded first, but they
        // stay folded: unfolding is left to the readers.
        save(DecodeQP(Request().Body()));
        msg.calMode = 2;
        save(DecodeQP(Request(true).Body()));
        // Mode 2 is for the cancellation alone; the next kind's request has to start from 0 again.
        msg.calMode = 0;
    }
    hdr.FormID = 161;
    // The long summary contains CR and LF but no 0x01, so it remains a single property of the kept
    // text.
    const std::string request = std::string("METHOD:REQUEST\x01" "DTSTART;TZID=Europe/Berlin:20240312T093000\x01") +
                                "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\x01" "SUMMARY:" + nasty.substr(0, 500) + "\x01" +
                                "ATTENDEE;CN=Me:mailto:me@example.com\x01" "UID:req-1@example.org\x01" "GEO:1.5;2.5";
    msg.replySource = request.c_str();
    Part reply;
    ASSERT_EQ(WriteVCalReplyLines(reply.Sink(), msg, -1, [](const char*) { return true; }), 0);
    // Saved without DecodeQP: this part is 8bit, and an equals sign in it is plain text.
    save(reply.Body());
    Part kept;
    ASSERT_EQ(WriteVCalTextLines(kept.Sink(), msg, ("X-A:1\x01" + request).c_str()), 0);
    save(kept.Body());

    const std::string out = dir.path() + "/out.txt";
    std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py parse";
    for (const std::string& f : files) cmd += " " + f;
    ASSERT_EQ(std::system((cmd + " > " + out).c_str()), 0);
    std::ifstream in(out);
    size_t ok = 0;
    for (std::string l; std::getline(in, l);) {
        EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
        ok += l.rfind("ok ", 0) == 0;
    }
    // The loop gives 17 kinds with two files each, and the reply and the kept text make 36.
    // Comparing the counts also catches a file for which the script printed no line.
    EXPECT_EQ(ok, files.size());
}

}  // namespace

#include "mime/immime.h"
#include "mime_test_util.h"
#include "zp/zp_codepage.h"

namespace {

// The encoder's members write the calendar parts through its own line writer, from its state.
TEST(EncoderVCal, MembersWriteThePartsThroughTheEncoder) {
    ServerZoneScope utc(kZPTZUTC);
    LineSink sink;
    CIMMIME enc;
    ASSERT_EQ(enc.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    size_t at = sink.lines.size();
    const std::string kept = std::string("METHOD:PUBLISH\x01" "UID:k@x\x01") + "X-A:1";
    EXPECT_EQ(enc.WriteVCalText(kept.c_str()), 0);
    std::vector<std::string> part(sink.lines.begin() + long(at), sink.lines.end());
    // Guards the indexing and back() below, which would be undefined on a short or empty vector.
    ASSERT_GE(part.size(), 6u);
    EXPECT_EQ(part[0], "Content-Type: text/calendar; method=PUBLISH; component=VEVENT; charset=utf-8");
    EXPECT_EQ(part[1], "Content-Transfer-Encoding: 8bit");
    EXPECT_NE(std::find(part.begin(), part.end(), "UID:k@x"), part.end());
    EXPECT_EQ(std::count(part.begin(), part.end(), std::string("X-A:1")), 1);
    EXPECT_EQ(part.back(), "END:VCALENDAR");

    at = sink.lines.size();
    // An empty list counts like no list: the method stays PUBLISH.
    CRecipientList none;
    int32_t seq = -1;
    // The stored SEQUENCE:6 is raised by one and handed back through seq as well as written.
    EXPECT_EQ(enc.WriteVCalendarData(&none, nullptr, 0, "SEQUENCE:6", &seq), 0);
    EXPECT_EQ(seq, 7);
    part.assign(sink.lines.begin() + long(at), sink.lines.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "METHOD:PUBLISH"), part.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "SEQUENCE:7"), part.end());

    at = sink.lines.size();
    // Mode 2 is the one that adds STATUS:CANCELLED.
    EXPECT_EQ(enc.WriteVCalCancel(&none, nullptr, 2), 0);
    part.assign(sink.lines.begin() + long(at), sink.lines.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "METHOD:CANCEL"), part.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "STATUS:CANCELLED"), part.end());

    at = sink.lines.size();
    const std::string request = std::string("ATTENDEE:mailto:me@x\x01") + "UID:r@x";
    // Field 11 stands for a tentative answer. The request has just an attendee and a UID, which is
    // enough for a reply.
    EXPECT_EQ(enc.WriteVCalReply(request.c_str(), 11, [](const char* a) { return std::string(a) == "me@x"; }), 0);
    part.assign(sink.lines.begin() + long(at), sink.lines.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "ATTENDEE;PARTSTAT=TENTATIVE:mailto:me@x"), part.end());
    EXPECT_NE(std::find(part.begin(), part.end(), "UID:r@x"), part.end());
}

// One invitation through the whole encoder: its events in the order a delivery gives them.
struct Invitee {
    int kind;  // 1 To, 2 Cc, 3 Bcc
    std::string address;
    uint16_t flags;
};

// Feeds one message to the encoder and returns all it wrote. The encoder belongs to the caller,
// who can then ask it for the calendar it kept. The calls must stay in this order: option, start,
// header, names, form data, body, end.
std::string EncodeInvitation(CIMMIME& enc, int32_t textFormat, const std::vector<Invitee>& invitees,
                             int32_t participation) {
    LineSink sink;
    enc.SetOption(kEncOptTextFormat, textFormat);
    EXPECT_EQ(enc.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    // The CR separates two paragraphs, and the angle brackets and ampersand need escaping in the
    // HTML text.
    const std::string body = "Budget review.\rBring the figures <all of them> & coffee.";
    tInetMsgHeader h{};
    h.FormID = 161;
    h.ObjType = 4;
    h.CharSet = 65001;
    // Has to match the number of bytes given to Data below.
    h.BodySize = int32_t(body.size());
    h.Date = vcaltest::At(2024, 3, 1, 12);
    h.MessageID = 0x22, h.ThreadID = 0x44, h.ItemID = 0x55;
    snprintf(h.Subject, sizeof h.Subject, "Budget review");
    snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "Boss <boss@example.com>");
    snprintf(h.Sender.userName, sizeof h.Sender.userName, "Boss");
    EXPECT_EQ(enc.Header(&h), 0);
    for (size_t i = 0; i < invitees.size(); i++) {
        tResolvedName n{};
        n.nameType = invitees[i].kind;
        // The last name is marked with 1 and the others with -1; a single invitee is at once first
        // and last.
        n.lastName = i + 1 == invitees.size() ? 1 : -1;
        n.flags = invitees[i].flags;
        snprintf(n.fullAddress, sizeof n.fullAddress, "%s", invitees[i].address.c_str());
        enc.Name(&n);
    }
    vcaltest::FormRecords f;
    f.Long(1001, vcaltest::At(2024, 3, 12, 9, 30));
    f.Long(1002, 3600);
    // Says whether answers are asked for; with 0 the individuals are written without PARTSTAT and
    // RSVP.
    f.Short(1017, uint16_t(participation));
    EXPECT_EQ(enc.FormData(f.bytes.data(), f.bytes.size()), 0);
    // A null pointer with length 0 marks the end of the form data, and the same holds for the body
    // below.
    EXPECT_EQ(enc.FormData(nullptr, 0), 0);
    EXPECT_EQ(enc.Data(body.data(), body.size()), 0);
    EXPECT_EQ(enc.Data(nullptr, 0), 0);
    enc.EndOfMessage();
    EXPECT_EQ(enc.LastResult(), 0);
    return sink.Message();
}

// Has the Python script parse the message and returns its output: first the content types, then
// the method, then one line per attendee. A failing script is recorded as a test failure, and the
// lines that exist are still returned, so callers check the size before indexing.
std::vector<std::string> ReadInvitation(const std::string& message) {
    zrtest::TempDir dir{"vcalmsg"};
    const std::string path = dir.path() + "/m.eml", out = dir.path() + "/out.txt";
    std::ofstream(path, std::ios::binary) << message;
    EXPECT_EQ(std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py invite " + path + " > " + out)
                              .c_str()),
              0);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The attendees of the calendar kept for the sent item: "address CUTYPE PARTSTAT RSVP" each.
std::vector<std::string> KeptAttendees(CIMMIME& enc) {
    std::vector<std::string> out;
    // No kept calendar gives an empty list, which then fails the caller's comparison instead of
    // crashing.
    CVCalendarParser* cal = enc.ParsedCalendar();
    if (!cal) return out;
    tVCardParam* params = nullptr;
    // Each find call sets params anew for the attendee it returns, so the list is read before the
    // next step.
    for (const char* v = cal->FindFirst("ATTENDEE", nullptr, &params); v; v = cal->FindNext("ATTENDEE", nullptr, &params)) {
        std::map<std::string, std::string> p;
        for (tVCardParam* q = params; q; q = q->next) p[q->name ? q->name : ""] = q->value ? q->value : "";
        // A dash stands for a missing parameter, which keeps it apart from one that is present but
        // empty.
        auto get = [&](const char* k) { return p.count(k) ? p[k] : std::string("-"); };
        std::string a = v;
        if (a.rfind("mailto:", 0) == 0) a = a.substr(7);
        out.push_back(a + " " + get("CUTYPE") + " " + get("PARTSTAT") + " " + get("RSVP"));
    }
    return out;
}

TEST(EncoderVCal, InvitationsCarryTextHTMLAndCalendarWithRolesAndStates) {
    ServerZoneScope utc(kZPTZUTC);
    const std::vector<Invitee> invitees = {
        {1, "Ann <ann@example.com>", kCalRecipInternet | (1 << 12)},
        {1, "bob@example.com", kCalRecipInternet | (3 << 12)},
        {2, "cy@example.com", kCalRecipInternet},  // a Cc: an individual too
        {1, "dee@example.com", 0},                  // no Internet-address flag: kept all the same
        {2, "Beamer <beamer@example.com>", kCalRecipResourceFlag},
        {1, "team@example.com", kCalRecipGroupFlag | kCalRecipInternet},
        {2, "room1@example.com", kCalRecipRoomFlag},
        {3, "hidden@example.com", kCalRecipInternet},  // a blind copy is no attendee
    };
    // The owner comes first and the others follow in the order they were given: eight invitees
    // less the blind copy, plus the owner, make eight lines. RSVP is TRUE only for individuals who
    // have not answered.
    const std::vector<std::string> written = {
        "boss@example.com - ACCEPTED -",
        "ann@example.com INDIVIDUAL ACCEPTED -",
        "bob@example.com INDIVIDUAL TENTATIVE -",
        "cy@example.com INDIVIDUAL NEEDS-ACTION TRUE",
        "dee@example.com INDIVIDUAL NEEDS-ACTION TRUE",
        "beamer@example.com RESOURCE - FALSE",
        "team@example.com GROUP - FALSE",
        "room1@example.com ROOM - FALSE",
    };
    for (int32_t format : {0, 2}) {
        SCOPED_TRACE(format);
        // A new encoder for each format, so the kept calendar read below can only come from this
        // message.
        CIMMIME enc;
        std::vector<std::string> got = ReadInvitation(EncodeInvitation(enc, format, invitees, 1));
        ASSERT_GE(got.size(), 2u);
        // Whichever text format was chosen, the text goes as plain text and HTML beside the calendar.
        EXPECT_EQ(got[0], "multipart/alternative text/plain text/html text/calendar");
        EXPECT_EQ(got[1], "METHOD REQUEST");
        EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), written);
        // The kept calendar holds the same attendees but the owner, with the same parameters.
        EXPECT_EQ(KeptAttendees(enc), (std::vector<std::string>{
                                          "ann@example.com INDIVIDUAL ACCEPTED -",
                                          "bob@example.com INDIVIDUAL TENTATIVE -",
                                          "cy@example.com INDIVIDUAL NEEDS-ACTION TRUE",
                                          "dee@example.com INDIVIDUAL NEEDS-ACTION TRUE",
                                          "beamer@example.com RESOURCE - FALSE",
                                          "team@example.com GROUP - FALSE",
                                          "room1@example.com ROOM - FALSE",
                                      }));
    }
    // Without answers asked for (field 1017 is 0) the individuals carry no PARTSTAT.
    CIMMIME quiet;
    // Ann has accepted, yet her answer is left out as well; the owner's ACCEPTED and the
    // resource's RSVP=FALSE do not depend on the field.
    std::vector<std::string> got = ReadInvitation(EncodeInvitation(quiet, 0, {invitees[0], invitees[4]}, 0));
    // The min keeps the iterator inside the vector if the script returned fewer than two lines;
    // the comparison then fails normally.
    EXPECT_EQ(std::vector<std::string>(got.begin() + std::min<size_t>(2, got.size()), got.end()),
              (std::vector<std::string>{"boss@example.com - ACCEPTED -", "ann@example.com INDIVIDUAL - -",
                                        "beamer@example.com RESOURCE - FALSE"}));
    EXPECT_EQ(KeptAttendees(quiet),
              (std::vector<std::string>{"ann@example.com INDIVIDUAL - -", "beamer@example.com RESOURCE - FALSE"}));
}

// 500 attendees with every status and flags the calendar does not know: each is written once,
// as an individual with its status, and the part still parses.
TEST(EncoderVCal, FiveHundredAttendeesWithUnknownFlags) {
    ServerZoneScope utc(kZPTZUTC);
    std::vector<Invitee> invitees;
    std::vector<std::string> want = {"boss@example.com - ACCEPTED -"};
    // Indexed by the answer number, so the order has to be that of the flag values.
    static const char* const kStates[4] = {"NEEDS-ACTION TRUE", "ACCEPTED -", "DECLINED -", "TENTATIVE -"};
    for (int i = 0; i < 500; i++) {
        const std::string a = "user" + std::to_string(i) + "@example.com";
        // The answer takes bits 12 and 13; 0x4000 lies just above them and must not disturb it.
        // For i = 7 the invitee is a Cc, the answer is 3 and 0x0400 is set, and the line wanted is
        // user7 as INDIVIDUAL TENTATIVE.
        invitees.push_back({1 + i % 2, a, uint16_t(kCalRecipInternet | ((i % 4) << 12) | 0x4000 | (i % 3 ? 0x0400 : 0))});
        want.push_back(a + " INDIVIDUAL " + kStates[i % 4]);
    }
    CIMMIME enc;
    std::vector<std::string> got = ReadInvitation(EncodeInvitation(enc, 0, invitees, 1));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "multipart/alternative text/plain text/html text/calendar");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), want);
    std::vector<std::string> kept = KeptAttendees(enc);
    // The kept calendar leaves out the owner, the first entry of want.
    EXPECT_EQ(kept, std::vector<std::string>(want.begin() + 1, want.end()));
}

}  // namespace
