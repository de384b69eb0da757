// Events and tasks of a parsed calendar as the field records of calendar items: alarms, starts,
// ends and durations, recurrence kinds and ends, exception dates, cancellations, locations,
// task states, attendees and the answers of replies, and the gzipped calendar text.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mime/calform.h"
#include "mime/inet_msg.h"
#include "mime/partdecoders.h"
#include "mime/vcal_fields.h"
#include "mime_test_util.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

namespace {

// One record as Convert decodes it. number is filled from a type 14 record of four bytes or a type
// 6 record of two. Other records go into text and leave number at 0, so reading a text record
// through All gives zeros.
struct Rec {
    int16_t id;
    int32_t index;
    int16_t type;
    uint32_t number;   // types 6 and 14
    std::string text;  // types 0 (without its length byte), 107 and 122
};

// Sets the server zone for one test and puts the previous one back on leaving, also when an ASSERT
// returns early. old is initialised before the constructor body runs, so it holds the value from
// before the change. Without the restore a zone would leak into the tests that run after it.
struct ZoneScope {
    uint32_t old = GetInetMsgServerZone();
    explicit ZoneScope(uint32_t z) { SetInetMsgServerZone(z); }
    ~ZoneScope() { SetInetMsgServerZone(old); }
};

// Turns a stamp such as 20240710T090000 into seconds without applying any zone, so callers pass
// the wall-clock time they expect in the server zone. A bare date is accepted as well: three
// matched fields suffice and the time stays at midnight.
uint32_t At(const char* basic) {
    ZPDateTimeRec r{};
    int y, mo, d, h = 0, mi = 0, s = 0;
    EXPECT_GE(sscanf(basic, "%4d%2d%2dT%2d%2d%2d", &y, &mo, &d, &h, &mi, &s), 3) << basic;
    r = ZPDateTimeRec{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s), 0};
    ZPSeconds t = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &t));
    return uint32_t(t);
}

// What Convert hands back: the decoded records and the conversion state as the last component left
// it. state.block is null by then, because the block itself is disposed of inside Convert.
struct Result {
    bool ok = false;
    std::vector<Rec> records;
    tVCalConversion state;
    // Collects numbers in the order the records were written, so comparing with a list checks
    // presence, order and repeats at once. An empty list means that no record has the id.
    std::vector<uint32_t> All(int16_t id) const {
        std::vector<uint32_t> out;
        for (const Rec& r : records)
            if (r.id == id) out.push_back(r.number);
        return out;
    }
    // The pointer goes into records, so it dies when the Result is assigned anew. The tests that
    // reuse r fetch it again after each conversion.
    const Rec* First(int16_t id) const {
        for (const Rec& r : records)
            if (r.id == id) return &r;
        return nullptr;
    }
};

// Parses the calendar as the part decoder does and converts every event and task path that the
// group walk meets.
Result Convert(const std::string& body, uint32_t now = 0) {
    Result res;
    CVCalendarParser parser;
    // Reading stored text back, where byte 0x01 separates the lines, leaves this flag unset.
    parser.noSOHBreak = 1;
    int32_t a = parser.vCardParse(body.data(), body.size());
    // A parse takes two calls here: the text first, then null with length 0 to finish the input.
    // Both have to return 0.
    int32_t b = parser.vCardParse(nullptr, 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    FieldDataBlock block;
    FieldDataBlockInit(&block);
    res.state.block = &block;
    res.ok = true;
    for (const char* g = parser.FirstGroup(); g && res.ok; g = parser.NextGroup()) {
        // The walk also yields groups that are no items of their own, such as an alarm inside an
        // event. They are passed over here, and the conversion of the enclosing component deals
        // with them.
        if (strcasecmp(g, "VCALENDAR.VEVENT") != 0 && strcasecmp(g, "VCALENDAR.VTODO") != 0) continue;
        // The conversion works on the same parser that g came from, so the path is copied first
        // and does not depend on what the parser does with its own text.
        std::string path = g;
        res.ok = VCalConvertComponent(parser, path.c_str(), res.state, now);
    }
    int16_t id, type;
    int32_t index;
    uint32_t length;
    while (const uint8_t* v = ReadFieldDataRecord(&block, &id, &index, &type, &length)) {
        Rec r{id, index, type, 0, {}};
        // The payload is copied with memcpy because a value inside the packed block need not be
        // aligned for a direct 32-bit read.
        if (type == 14 && length == 4) std::memcpy(&r.number, v, 4);
        else if (type == 6 && length == 2) {
            uint16_t s;
            std::memcpy(&s, v, 2);
            r.number = s;
        } else if (type == 0 && length >= 1) r.text.assign(reinterpret_cast<const char*>(v) + 1, v[0]);
        else r.text.assign(reinterpret_cast<const char*>(v), length);
        res.records.push_back(r);
    }
    // The state keeps its own count of records written. Comparing it with what was read back
    // catches a record that was counted but not stored, or one that breaks the reading off early.
    EXPECT_EQ(res.records.size(), res.state.records);
    FieldDataBlockDispose(&block);
    // The block is a local variable and the Result outlives it, so the pointer to it must not
    // travel along.
    res.state.block = nullptr;
    return res;
}

// Wraps property lines in a calendar with one event. props must end with a line break, since
// END:VEVENT is appended directly, and a null method leaves the METHOD line out. The reply test
// searches for the fixed UID:u1 to replace it.
std::string Event(const std::string& props, const char* method = "REQUEST") {
    std::string m = method ? std::string("METHOD:") + method + "\r\n" : "";
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + m + "BEGIN:VEVENT\r\nUID:u1\r\n" + props + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

const std::string kHour = "DTSTART:20240710T090000Z\r\nDTEND:20240710T100000Z\r\n";

}  // namespace

TEST(VCalFields, AlarmTable) {
    ZoneScope utc(kZPTZUTC);
    // 1005 is the lead of the alarm in seconds before the start, whatever the trigger relates to.
    // With the event from 09:00 to 10:00, 90 minutes before the end is 08:30, which gives 1800,
    // the same as the absolute trigger at 08:30. The alarm related to the end writes 1008 and 1005
    // but no 1202.
    struct Case {
        const char* alarm;
        std::vector<uint32_t> v1202, v1008, v1005;
    } cases[] = {
        {"ACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n", {1}, {2}, {900}},
        {"ACTION:AUDIO\r\nTRIGGER;RELATED=START:-PT1H\r\n", {1}, {2}, {3600}},
        // Fifteen minutes before the end lie after the start: no alarm.
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\n", {}, {}, {}},
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT90M\r\n", {}, {2}, {1800}},
        {"ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240710T083000Z\r\n", {1}, {2}, {1800}},
        {"ACTION:EMAIL\r\nTRIGGER:-PT15M\r\n", {}, {}, {}},
        {"ACTION:DISPLAY\r\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        Result r = Convert(Event(kHour + "BEGIN:VALARM\r\n" + c.alarm + "END:VALARM\r\n"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.All(1202), c.v1202) << c.alarm;
        EXPECT_EQ(r.All(1008), c.v1008) << c.alarm;
        EXPECT_EQ(r.All(1005), c.v1005) << c.alarm;
        // The start, the length and the end must come out the same whether or not the alarm was
        // taken.
        EXPECT_EQ(r.All(1001), std::vector<uint32_t>{At("20240710T090000")});
        EXPECT_EQ(r.All(1002), std::vector<uint32_t>{3600});
        EXPECT_EQ(r.All(8032), std::vector<uint32_t>{At("20240710T100000")});
    }
}

TEST(VCalFields, StartEndAndDurationTable) {
    ZoneScope berlin(30147588);
    // Times are expected in the server zone: 09:00 in New York is 13:00 UTC and 15:00 here in
    // July, while 12:00 UTC in January becomes 13:00. Plain dates are not shifted and get no 8030,
    // which otherwise follows the zone the start was written in. DTSTAMP or CREATED serves when
    // DTSTART is absent. A zero duration, or 99999 weeks (about 60 billion seconds, beyond 32
    // bits), leaves out both the length and the end.
    struct Case {
        std::string props;
        std::vector<uint32_t> v1001, v1002, v8032, v8030;
    } cases[] = {
        {"DTSTART;TZID=America/New_York:20240710T090000\r\nDURATION:PT30M\r\n", {At("20240710T150000")}, {1800},
         {At("20240710T153000")}, {15729388}},
        {"DTSTART:20240710T090000Z\r\nDURATION:-P0D\r\n", {At("20240710T110000")}, {}, {}, {kZPTZUTC}},
        {"DTSTART:20240710T090000Z\r\nDURATION:P99999W\r\n", {At("20240710T110000")}, {}, {}, {kZPTZUTC}},
        {"DTSTART:20240710\r\nDTEND:20240711\r\n", {At("20240710")}, {86400}, {At("20240711")}, {}},
        {"DTSTAMP:20240101T120000Z\r\n", {At("20240101T130000")}, {}, {}, {kZPTZUTC}},
        {"CREATED:20240101T120000Z\r\n", {At("20240101T130000")}, {}, {}, {kZPTZUTC}},
        // Dates the stored 32-bit times cannot hold make no records.
        {"DTSTART:21000101T090000Z\r\nDTEND:21000101T100000Z\r\n", {}, {}, {}, {}},
        {"DTSTART:18500101T090000Z\r\n", {}, {}, {}, {}},
        // An end before the start gives the end alone.
        {"DTSTART:20240710T090000Z\r\nDTEND:20240710T080000Z\r\n", {At("20240710T110000")}, {}, {At("20240710T100000")},
         {kZPTZUTC}},
    };
    for (const Case& c : cases) {
        Result r = Convert(Event(c.props));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.All(1001), c.v1001) << c.props;
        EXPECT_EQ(r.All(1002), c.v1002) << c.props;
        EXPECT_EQ(r.All(8032), c.v8032) << c.props;
        EXPECT_EQ(r.All(8030), c.v8030) << c.props;
    }
    // Without any start the item starts at the time given as now.
    Result r = Convert(Event("SUMMARY:x\r\n"), At("20240301T080000"));
    // The value comes back unshifted although the server zone is not UTC, so now is taken as
    // server time already.
    EXPECT_EQ(r.All(1001), std::vector<uint32_t>{At("20240301T080000")});
}

TEST(VCalFields, RecurrenceTable) {
    ZoneScope utc(kZPTZUTC);
    // 1007 is the recurrence kind. Common patterns have a kind of their own, such as 5 for Monday
    // to Friday and 7 for every second week. Others take a general kind, with details in 1158 and
    // 1159: every third month is 13 with 3 in 1158. A rule by seconds makes no records at all.
    struct Case {
        const char* rule;
        // For weekly rules 1159 is a mask of weekdays with Sunday as bit 0, so Tuesday and
        // Thursday give 0x04 + 0x10 = 0x14. 1004 is the end of the recurrence, and a rule with
        // both UNTIL and COUNT writes it twice, UNTIL first.
        std::vector<uint32_t> v1007, v1158, v1159, v1004;
    } cases[] = {
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", {5}, {}, {}, {}},
        {"FREQ=WEEKLY;INTERVAL=2", {7}, {}, {}, {}},
        {"FREQ=WEEKLY;BYDAY=TU,TH", {12}, {1}, {0x14}, {}},
        {"FREQ=MONTHLY;BYDAY=2TU", {13}, {0}, {1}, {}},
        {"FREQ=MONTHLY", {3}, {}, {}, {}},
        {"FREQ=MONTHLY;INTERVAL=3", {13}, {3}, {}, {}},
        {"FREQ=YEARLY", {4}, {}, {}, {}},
        {"FREQ=SECONDLY", {}, {}, {}, {}},
        {"FREQ=MINUTELY;INTERVAL=5", {15}, {5}, {}, {}},
        {"FREQ=DAILY;COUNT=5", {1}, {}, {}, {At("20240714T090000")}},
        {"FREQ=DAILY;COUNT=1", {1}, {}, {}, {At("20240710T090000")}},
        {"FREQ=WEEKLY;INTERVAL=2;COUNT=3", {7}, {}, {}, {At("20240807T090000")}},
        // A count beyond the stored scale runs to its end.
        {"FREQ=DAILY;COUNT=1000000000", {1}, {}, {}, {0xFFFFFFFFu}},
        {"FREQ=DAILY;UNTIL=20240720T090000Z", {1}, {}, {}, {At("20240720T090000")}},
        {"FREQ=DAILY;UNTIL=21000101T000000Z", {1}, {}, {}, {}},
        {"FREQ=DAILY;UNTIL=20240720T090000Z;COUNT=3", {1}, {}, {}, {At("20240720T090000"), At("20240712T090000")}},
    };
    for (const Case& c : cases) {
        // COUNT includes the start itself, so the last occurrence lies count - 1 steps later. Five
        // days from 10 July end on 14 July, and three fortnightly dates end 28 days on, on 7
        // August. An UNTIL beyond the 32-bit range gives no 1004, whereas a COUNT beyond it gives
        // the largest value.
        Result r = Convert(Event(std::string("DTSTART:20240710T090000Z\r\nRRULE:") + c.rule + "\r\n"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.All(1007), c.v1007) << c.rule;
        EXPECT_EQ(r.All(1158), c.v1158) << c.rule;
        EXPECT_EQ(r.All(1159), c.v1159) << c.rule;
        EXPECT_EQ(r.All(1004), c.v1004) << c.rule;
    }
}

TEST(VCalFields, ExceptionDatesAndCancellations) {
    ZoneScope utc(kZPTZUTC);
    // 12 July stands in both EXDATE lines but must give one record, so the indexes run 0, 1, 2
    // without a gap and the count in 1022 is 3.
    const std::string ex = "DTSTART:20240710T090000Z\r\nRRULE:FREQ=DAILY\r\n"
                           "EXDATE:20240711T090000Z,20240712T090000Z\r\nEXDATE:20240712T090000Z,20240713T090000Z\r\n";
    Result r = Convert(Event(ex));
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const Rec& x : r.records)
        if (x.id == 1066) got.push_back({x.index, x.number});
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint32_t>>{
                       {0, At("20240711T090000")}, {1, At("20240712T090000")}, {2, At("20240713T090000")}}));
    EXPECT_EQ(r.All(1022), std::vector<uint32_t>{3});

    // With a RECURRENCE-ID the dates follow it, and 1022 is written twice.
    r = Convert(Event(ex + "RECURRENCE-ID:20240715T090000Z\r\n"));
    got.clear();
    for (const Rec& x : r.records)
        if (x.id == 1066) got.push_back({x.index, x.number});
    // The recurrence id takes index 0 and moves each exception date up by one.
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint32_t>>{{0, At("20240715T090000")},
                                                               {1, At("20240711T090000")},
                                                               {2, At("20240712T090000")},
                                                               {3, At("20240713T090000")}}));
    // The first count covers the recurrence id alone, the second all four dates. First would
    // return the outdated 1 here, so a reader has to let the later record win.
    EXPECT_EQ(r.All(1022), (std::vector<uint32_t>{1, 4}));
    EXPECT_TRUE(r.state.exceptionInstance);

    // A cancellation of one occurrence.
    r = Convert(Event("DTSTART:20240715T090000Z\r\nRECURRENCE-ID:20240715T090000Z\r\n", "CANCEL"));
    EXPECT_EQ(r.All(1167), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(r.All(1164), std::vector<uint32_t>{1});
    EXPECT_TRUE(r.state.cancelledInstance);
}

TEST(VCalFields, TextRecordsAndTasks) {
    ZoneScope utc(kZPTZUTC);
    Result r = Convert(Event(kHour + "LOCATION:Room\\n4\r\nCATEGORIES:Work\r\nX-COLOR:FF8000\r\n"
                                     "X-MICROSOFT-CDO-BUSYSTATUS:BUSY-TENTATIVE\r\n"));
    ASSERT_NE(r.First(1009), nullptr);
    EXPECT_EQ(r.First(1009)->type, 0);
    // The doubled backslash in the C++ string is the calendar escape for a line break, and the
    // record holds a space in its place.
    EXPECT_EQ(r.First(1009)->text, "Room 4");
    EXPECT_EQ(r.First(8021)->text, "Work");
    // The six hex digits fill the upper three bytes and the lowest byte stays zero: FF8000 becomes
    // 0xFF800000.
    EXPECT_EQ(r.All(1003), std::vector<uint32_t>{0xFF800000u});
    EXPECT_EQ(r.All(1010), std::vector<uint32_t>{1});

    // A type 0 text starts with a single length byte and so ends at 255 characters. 300 characters
    // need type 107, which has no such byte, and must arrive uncut.
    const std::string longPlace(300, 'p');
    r = Convert(Event(kHour + "LOCATION:" + longPlace + "\r\n"));
    ASSERT_NE(r.First(1009), nullptr);
    EXPECT_EQ(r.First(1009)->type, 107);
    EXPECT_EQ(r.First(1009)->text, longPlace);

    r = Convert("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nDTSTART:20240710T090000Z\r\nDUE:20240712T090000Z\r\n"
                "STATUS:IN-PROCESS\r\nCOMPLETED:20240711T090000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.state.isEvent);
    EXPECT_EQ(r.state.formId, 163);
    EXPECT_EQ(r.All(1011), std::vector<uint32_t>{1});
    // Type 6 is a 16-bit number, which Convert reads as two bytes, unlike the 32-bit times of type
    // 14.
    EXPECT_EQ(r.First(1011)->type, 6);
    EXPECT_EQ(r.All(1012), std::vector<uint32_t>{2});
    EXPECT_EQ(r.All(1010), std::vector<uint32_t>{10});
    EXPECT_EQ(r.All(1018), std::vector<uint32_t>{At("20240711T090000")});
    // The due time of a task lands in the same field as the end of an event.
    EXPECT_EQ(r.All(8032), std::vector<uint32_t>{At("20240712T090000")});
    EXPECT_EQ(r.First(1160), nullptr) << "tasks keep no calendar text";
}

TEST(VCalFields, StoredTextIsInUtcAndDropsTheProgramsOwnLines) {
    ZoneScope berlin(30147588);
    Result r = Convert(Event("DTSTART;TZID=America/New_York:20240710T090000\r\n"
                             "DTEND;TZID=America/New_York:20240710T100000\r\nSUMMARY:Plan\r\n"
                             "ATTENDEE;CN=\"Doe, J\";ROLE=REQ-PARTICIPANT:mailto:j@example.org\r\n"
                             "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nx-microsoft-cdo-own:kept\r\nX-OTHER;A=b:c\r\n"));
    ASSERT_TRUE(r.ok);
    const Rec* stored = r.First(1160);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->type, 122);
    std::string text;
    // The record holds packed bytes, which have to pass through this reader before they can be
    // compared as text.
    ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(stored->text.data()), stored->text.size(), &text));
    std::vector<std::string> lines;
    size_t from = 0;
    // Lines are separated by byte 0x01 with none after the last line, so the remainder is added
    // after the loop.
    for (size_t at; (at = text.find('\x01', from)) != std::string::npos; from = at + 1) lines.push_back(text.substr(from, at - from));
    lines.push_back(text.substr(from));
    // METHOD comes first and the other lines follow by name without regard to case. BEGIN, END and
    // VERSION are gone, and so are the TZID parameters: 09:00 in New York is stored as 13:00 with
    // a Z, not in the server zone. The quotes around the CN are dropped although the name contains
    // a comma. The upper-case X-MICROSOFT-CDO-BUSYSTATUS line is missing while the lower-case
    // x-microsoft-cdo-own line stays.
    EXPECT_EQ(lines, (std::vector<std::string>{"METHOD:REQUEST", "ATTENDEE;CN=Doe, J;ROLE=REQ-PARTICIPANT:mailto:j@example.org",
                                               "DTEND:20240710T140000Z", "DTSTART:20240710T130000Z", "SUMMARY:Plan",
                                               "UID:u1", "x-microsoft-cdo-own:kept", "X-OTHER;A=b:c"}));
    // The text reads back with the calendar parser as stored text is read.
    CVCalendarParser back;
    back.SetLenient(true);
    ASSERT_EQ(back.vCardParse(text.data(), text.size()), 0);
    ASSERT_EQ(back.vCardParse(nullptr, 0), 0);
    // The stored lines stand in no BEGIN group, so the lookup passes null where a full calendar
    // needs VCALENDAR.VEVENT.
    EXPECT_STREQ(back.Lookup("DTSTART", nullptr), "20240710T130000Z");
    EXPECT_STREQ(back.Lookup("SUMMARY", nullptr), "Plan");
}

TEST(VCalFields, AttendeesAndReplies) {
    ZoneScope utc(kZPTZUTC);
    const std::string people = "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n"
                               "ATTENDEE;PARTSTAT=DECLINED;ROLE=OPT-PARTICIPANT:mailto:bo@example.org;x=1\r\n"
                               "ATTENDEE;PARTSTAT=TENTATIVE;ROLE=NON-PARTICIPANT:mailto:cy@example.org\r\n"
                               "ATTENDEE;CUTYPE=ROOM;CN=Big Room:mailto:room@example.org\r\n"
                               "ATTENDEE;CUTYPE=X-SOMETHING:mailto:x@example.org\r\n"
                               "ATTENDEE;CN=Dee:mailto:dee@example.org;more\r\n";
    Result req = Convert(Event(kHour + people));
    ASSERT_TRUE(req.ok);
    // An address ends at the first semicolon, and a CN is put before it in quotes. The room goes
    // to resources, and the attendee with an unknown CUTYPE appears in neither list.
    EXPECT_EQ(req.state.people, (std::vector<std::string>{"\"Ann\" <ann@example.org>", "bo@example.org", "cy@example.org",
                                                          "\"Dee\" <dee@example.org>"}));
    EXPECT_EQ(req.state.resources, std::vector<std::string>{"\"Big Room\" <room@example.org>"});
    EXPECT_TRUE(req.All(1163).empty()) << "answers count in replies only";

    Result reply = Convert(Event(kHour + people + "X-A:1\r\n", "REPLY"));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.All(1163), (std::vector<uint32_t>{7, 8}));  // the non-participant's answer is no answer
    std::vector<std::string> who;
    for (const Rec& x : reply.records)
        if (x.id == 1161) who.push_back(x.text);
    // The address of an answer keeps what follows the semicolon, unlike the entry in state.people.
    // Ann has no ROLE and still counts as a participant.
    EXPECT_EQ(who, (std::vector<std::string>{"ann@example.org", "bo@example.org;x=1"}));
    EXPECT_EQ(reply.All(1167), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(reply.All(1017), std::vector<uint32_t>{0});
    // UID:u1 does not have the form that carries item ids, so there is neither a 1162 nor a set of
    // reply ids.
    EXPECT_TRUE(reply.All(1162).empty());
    EXPECT_FALSE(reply.state.haveReplyIds);

    // A reply to one of this system's own invitations carries the ids of the item.
    std::string own = Event(kHour + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n", "REPLY");
    own.replace(own.find("UID:u1"), 6, "UID:mg.0000000100000002000000030000000a.1f@host.example");
    Result ids = Convert(own);
    EXPECT_EQ(ids.All(1162), std::vector<uint32_t>{0x1f});
    ASSERT_TRUE(ids.state.haveReplyIds);
    // The first four ids are the 32 hex digits cut into groups of eight, so 0000000a reads as 10.
    // The fifth is the hex number after the dot, 1f or 31, which 1162 repeats.
    EXPECT_EQ(std::vector<uint32_t>(ids.state.replyIds, ids.state.replyIds + 5), (std::vector<uint32_t>{1, 2, 3, 10, 0x1f}));
}

namespace {

// Names and titles stand in the expectation file as hex because its fields are read up to the next
// blank. An odd last digit is ignored, and a pair that does not start with a hex digit makes stoi
// throw.
std::string Hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The reverse of At for full stamps, again without a zone.
std::string StampOf(uint32_t t) {
    ZPDateTimeRec r;
    ZPSecondsToDate(ZPSeconds(t), &r);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return buf;
}

// Binary mode keeps the CRLF line ends as they are. A file that cannot be opened gives an empty
// string, which the caller has to check.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// Invitations, replies, cancellations and published events written by python3-icalendar in
// several zones and with the common recurrences: the records hold the times as zoneinfo converts
// them into the server zone, the last occurrence that dateutil gives, and the attendees and
// answers that icalendar reads.
TEST(VCalFields, InvitationsFromIcalendar) {
    // The recurrence kind of each generated rule.
    const std::map<std::string, uint32_t> kinds = {
        {"FREQ=DAILY;COUNT=10", 1},           {"FREQ=DAILY;INTERVAL=3;COUNT=7", 11},
        {"FREQ=WEEKLY;COUNT=6", 2},           {"FREQ=WEEKLY;INTERVAL=2;COUNT=5", 7},
        {"FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=8", 12}, {"FREQ=WEEKLY;BYDAY=TU,TH;COUNT=9", 12},
        {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=12", 5}, {"FREQ=WEEKLY;BYDAY=SA,SU;COUNT=5", 6},
        {"FREQ=MONTHLY;COUNT=4", 3},          {"FREQ=MONTHLY;INTERVAL=2;COUNT=4", 8},
        {"FREQ=MONTHLY;BYDAY=2TU;COUNT=5", 13}, {"FREQ=YEARLY;COUNT=3", 4},
        {"FREQ=DAILY;UNTIL=20250315T120000Z", 1},
    };
    zrtest::TempDir dir{"vcalinvites"};
    for (const char* server : {"Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(server);
        ZoneScope zone(ZPTZFindByName(server));
        ASSERT_NE(GetInetMsgServerZone(), 0u);
        int status = 0;
        RunCommand(std::string(kPython) + ZR_SOURCE_DIR "/mime/tests/vcal_invites.py " + dir.path() + " " + server, &status);
        ASSERT_EQ(status, 0);
        std::ifstream expect(dir.path() + "/expect.txt");
        int files = 0, recurring = 0, replies = 0;
        // These collect the expectations for one calendar while its lines are read, so they live
        // outside the loop and are emptied after each comparison.
        std::map<std::string, std::string> e;
        std::vector<std::string> people, resources;
        std::vector<uint32_t> answers;
        for (std::string line; std::getline(expect, line);) {
            std::istringstream in(line);
            std::string key;
            in >> key;
            if (key == "attendee") {
                std::string hex, role, partstat;
                in >> hex >> role >> partstat;
                people.push_back(Hex(hex));
                // An answer counts for these three roles. Others, such as NON-PARTICIPANT, are
                // expected to give no 1163 record.
                const bool participant = role == "REQ-PARTICIPANT" || role == "OPT-PARTICIPANT" || role == "CHAIR";
                if (participant && partstat == "ACCEPTED") answers.push_back(7);
                if (participant && partstat == "DECLINED") answers.push_back(8);
                if (participant && partstat == "TENTATIVE") answers.push_back(11);
                continue;
            }
            if (key == "resource") {
                std::string hex;
                in >> hex;
                resources.push_back(Hex(hex));
                continue;
            }
            // Any other key has one value, kept in e, until end-of-file closes the set and the
            // comparison below starts.
            if (key != "end-of-file") {
                in >> e[key];
                continue;
            }
            SCOPED_TRACE(e["file"]);
            const std::string text = ReadAll(dir.path() + "/" + e["file"]);
            ASSERT_FALSE(text.empty());
            CVCalendarParser parser;
            parser.noSOHBreak = 1;
            ASSERT_EQ(parser.vCardParse(text.data(), text.size()), 0);
            ASSERT_EQ(parser.vCardParse(nullptr, 0), 0);
            EXPECT_EQ(std::string(parser.Lookup("SUMMARY", "VCALENDAR.VEVENT")), Hex(e["summary"]));
            Result r = Convert(text);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.state.reply, e["method"] == "REPLY");
            EXPECT_EQ(r.state.cancel, e["method"] == "CANCEL");
            // The size is asserted first because the next line takes element 0.
            ASSERT_EQ(r.All(1001).size(), 1u);
            EXPECT_EQ(StampOf(r.All(1001)[0]), e["start"]);
            ASSERT_EQ(r.All(8032).size(), 1u);
            EXPECT_EQ(StampOf(r.All(8032)[0]), e["end"]);
            EXPECT_EQ(r.state.people, people);
            EXPECT_EQ(r.state.resources, resources);
            if (e["method"] == "REPLY") {
                EXPECT_EQ(r.All(1163), answers);
                ++replies;
            } else {
                EXPECT_TRUE(r.All(1163).empty());
            }
            // A dash stands for no value, both for the rule and for its UNTIL.
            if (e["rule"] != "-") {
                ASSERT_EQ(kinds.count(e["rule"]), 1u) << e["rule"];
                EXPECT_EQ(r.All(1007), std::vector<uint32_t>{kinds.at(e["rule"])}) << e["rule"];
                ASSERT_EQ(r.All(1004).size(), 1u) << e["rule"];
                // With UNTIL the end is compared to the second. With COUNT the expected last
                // occurrence is a date, so the first eight characters of the stamp are compared.
                if (e["until"] != "-") EXPECT_EQ(StampOf(r.All(1004)[0]), e["until"]) << e["rule"];
                else EXPECT_EQ(StampOf(r.All(1004)[0]).substr(0, 8), e["last"]) << e["rule"];
                ++recurring;
            } else {
                EXPECT_TRUE(r.All(1007).empty());
            }
            // The stored calendar text of every event.
            EXPECT_NE(r.First(1160), nullptr);
            ++files;
            // Without this the attendees and answers of one calendar would be expected again in
            // the next.
            e.clear();
            people.clear();
            resources.clear();
            answers.clear();
        }
        // Fixed totals for each server zone keep the test from passing when the expectation file
        // is empty or cut short.
        EXPECT_EQ(files, 70);
        EXPECT_EQ(recurring, 65);
        EXPECT_GE(replies, 15);
    }
}

// What one component says does not carry over to the next: a task after an event with an alarm,
// an end and a recurrence id has none of them.
TEST(VCalFields, EachComponentStartsAfresh) {
    ZoneScope utc(kZPTZUTC);
    Result r = Convert("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:e\r\n" + kHour +
                       "RECURRENCE-ID:20240710T090000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
                       "END:VEVENT\r\nBEGIN:VTODO\r\nUID:t\r\nDTSTART:20240801T090000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(r.ok);
    // Both components write into one block through one state, so the lists span the two. There are
    // two starts, but the alarm, the end and the count in 1022 must appear once, from the event.
    EXPECT_EQ(r.All(1001), (std::vector<uint32_t>{At("20240710T090000"), At("20240801T090000")}));
    EXPECT_EQ(r.All(1202), std::vector<uint32_t>{1});
    EXPECT_EQ(r.All(1005), std::vector<uint32_t>{300});
    EXPECT_EQ(r.All(8032), std::vector<uint32_t>{At("20240710T100000")});
    EXPECT_EQ(r.All(1022), std::vector<uint32_t>{1});
    // The state describes the component converted last, here the task.
    EXPECT_FALSE(r.state.isEvent);
    EXPECT_FALSE(r.state.exceptionInstance);
}

// The flags word of a calendar item from CLASS, PRIORITY and, without PRIORITY, the importance of
// the program that wrote it: read as the message's importance when the message is the item, on
// the PRIORITY scale for an item of its own.
TEST(VCalFields, ItemFlagsTable) {
    // 0x08 marks private and 0x0C confidential, 0x20 high and 0x40 low priority, and other bits
    // such as 0x0100 are kept. PRIORITY 1 and 4 give high, 5 clears both, 7 and 9 give low, and 0
    // counts as not given. PRIORITY wins over the importance. An importance of 2 means low for a
    // message but high for an item of its own.
    struct Case {
        const char *cls, *priority, *importance;
        bool message;
        uint16_t start, want;
        // This is not the same as start differing from want: an importance of 1 on a message
        // clears 0x40 and still reports no change.
        bool changed;
    };
    const Case cases[] = {
        {"PRIVATE", nullptr, nullptr, false, 0, 0x08, true},
        {"CONFIDENTIAL", nullptr, nullptr, true, 0x0100, 0x010C, true},
        {"PUBLIC", nullptr, nullptr, true, 0x0004, 0x0004, false},
        {nullptr, "1", nullptr, false, 0, 0x20, true},
        {nullptr, "4", "2", true, 0x40, 0x20, true},
        {nullptr, "5", nullptr, true, 0x40, 0x00, true},
        {nullptr, "9", nullptr, false, 0, 0x40, true},
        {nullptr, "0", nullptr, false, 0, 0, false},
        {nullptr, nullptr, "2", true, 0, 0x40, true},
        {nullptr, nullptr, "2", false, 0, 0x20, true},
        {nullptr, nullptr, "0", true, 0, 0x20, true},
        {nullptr, nullptr, "0", false, 0, 0, false},
        {nullptr, nullptr, "1", true, 0x40, 0, false},
        {"private", "7", nullptr, false, 0, 0x48, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls ? c.cls : "-") + " " + (c.priority ? c.priority : "-") + " " +
                     (c.importance ? c.importance : "-") + (c.message ? " message" : " item"));
        // Starting from the opposite of the expected value shows that the function sets the flag
        // in either case.
        bool changed = !c.changed;
        EXPECT_EQ(VCalItemFlags(c.start, c.cls, c.priority, c.importance, c.message, &changed), c.want);
        EXPECT_EQ(changed, c.changed);
    }
}
