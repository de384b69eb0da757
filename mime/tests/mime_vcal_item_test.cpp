// Calendar items as VCALENDAR objects: times, tasks, repeat rules, participants, exclusions, the
// stored calendar of field 1160, filters and VTIMEZONE blocks; the texts are read back with
// python3-icalendar and python3-vobject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mime/vcal.h"
#include "mime_vcal_test_util.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

#include "zp/gzip.h"

using namespace vcaltest;

namespace {

// Calendar form data of a stored text: the compressed length, big-endian, then the gzip member.
std::string FormData(const std::string& text) {
    // The buffer is the text's size plus 1024 spare bytes, so text that does not shrink still has
    // room for the gzip framing. n goes in as the capacity and is then read back as the size of
    // the member.
    std::string z(text.size() + 1024, '\0');
    size_t n = z.size();
    // size() + 1 compresses the terminating NUL along with the text. A failure comes back as an
    // empty string, so tests check fd.empty() before they store the value.
    if (!GzipCompressBuffer(text.c_str(), text.size() + 1, z.data(), &n)) return "";
    std::string out(4, '\0');
    // The length word counts the compressed bytes without its own four, so a member of 300 bytes
    // gives a value of 304.
    ZPPutBE32(reinterpret_cast<uint8_t*>(out.data()), uint32_t(n));
    return out + z.substr(0, n);
}

// The value is stored with one length byte in front, so s may hold at most 255 bytes; a longer one
// would wrap that byte while the full size was still handed over. Callers with long text cut it
// first, as the Python reader test does at 250.
void SetText(MLItem* m, uint16_t id, const std::string& s) {
    std::string p(1, char(s.size()));
    p += s;
    ASSERT_EQ(MLItem::SetFieldData(m, id, 0, p.data(), p.size()), 1);
}

// An event of the UTC server zone with ids, name and times.
MLItem Event(uint16_t form = 161) {
    MLItem m;
    m.FormID = form;
    // These ids come back in the generated UID, each pair with its second argument first: 0x22 and
    // 0x1 print as 0000000100000022, 0x44 and 0x3 as 0000000300000044, and field 40 adds the .55
    // after the dot. Changing one breaks the literal UIDs expected further down.
    MLItem::SetMessageID64(&m, 0x22, 0x1);
    MLItem::SetThreadID64(&m, 0x44, 0x3);
    MLItem::SetFieldLong(&m, 40, 0x55);
    // The name holds a semicolon, a comma and a backslash, the three printable characters that a
    // calendar text value must escape.
    SetText(&m, 9, "Plan; review, \\ notes");
    return m;
}

// The outcome of one write: the return value, the raw bytes, and the logical lines with folds
// undone. Searches go through lines, because a long property is split in text and would not be
// found there whole.
struct Written {
    bool ok;
    std::string text;
    std::vector<std::string> lines;  // unfolded
};

// Runs the writer once into a new handle, so nothing from an earlier call mixes in. The defaults
// stand for no participants, no filter and no exclusions. The text is copied out while the handle
// is still in scope.
Written Write(const MLItem& m, CRecipientList* recipients = nullptr, CListBase* filter = nullptr,
              CExclusionList* ex = nullptr, const MLItem* fields = nullptr, uint32_t itemDate = At(2024, 3, 1, 12)) {
    Handle h;
    VCalItemContext ctx;
    // The domain ends the generated UID. The item date gives DTSTAMP, and also DTSTART for an
    // event that has no start of its own.
    ctx.domain = "example.com";
    ctx.itemDate = itemDate;
    Written w;
    w.ok = CalendarObjToVCalendar(h.h, &m, fields, recipients, filter, 0, 0, ex, ctx);
    w.text = h.Text();
    w.lines = Unfold(w.text);
    return w;
}

// Matches a whole unfolded line, case included, so an unexpected parameter or a trailing character
// makes the check fail.
bool Has(const Written& w, const std::string& line) {
    return std::find(w.lines.begin(), w.lines.end(), line) != w.lines.end();
}
size_t CountPrefix(const Written& w, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes it a starts-with
    // test. A short prefix also counts longer names: "UID" would count "UIDX:" too.
    return size_t(std::count_if(w.lines.begin(), w.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The server zone is process-wide state that decides how stored times are read. The fixture sets
// it to UTC, so At(2024, 3, 10, 9, 30) appears as 093000Z without a shift. Tests that need another
// zone put it in field 8030 of the item instead.
class VCalItemTest : public ::testing::Test {
protected:
    void SetUp() override { SetInetMsgServerZone(kZPTZUTC); }
    void TearDown() override { SetInetMsgServerZone(oldZone); }
    // This initializer runs when the fixture is constructed, before SetUp changes the zone, so
    // TearDown puts back the value the process had.
    uint32_t oldZone = GetInetMsgServerZone();
};

TEST_F(VCalItemTest, EventTimesTaskDueAndDurationOnly) {
    MLItem ev = Event();
    MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 10, 9, 30)));
    // Field 1002 is a length in seconds, and the end is computed from it: 09:30 plus 5400 seconds
    // is the 11:00 of DTEND.
    MLItem::SetFieldLong(&ev, 1002, 5400);
    Written w = Write(ev);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.lines.front(), "BEGIN:VCALENDAR");
    EXPECT_EQ(w.lines.back(), "END:VCALENDAR");
    EXPECT_TRUE(Has(w, "DTSTART:20240310T093000Z"));
    EXPECT_TRUE(Has(w, "DTEND:20240310T110000Z"));
    EXPECT_TRUE(Has(w, "SUMMARY:Plan\\; review\\, \\\\ notes"));
    EXPECT_TRUE(Has(w, "DTSTAMP:20240301T120000Z"));
    EXPECT_TRUE(Has(w, "UID:mg.00000001000000220000000300000044.55@example.com"));
    EXPECT_TRUE(Has(w, "SEQUENCE:0"));
    EXPECT_EQ(CountPrefix(w, "BEGIN:VTIMEZONE"), 0u);  // UTC has no zone block

    // Form 163 is written as a to-do. The same start and length fields now give DUE in place of
    // DTEND: 09:30 plus 3600 seconds is 10:30.
    MLItem task = Event(163);
    MLItem::SetFieldLong(&task, 1001, int32_t(At(2024, 3, 10, 9, 30)));
    MLItem::SetFieldLong(&task, 1002, 3600);
    // Value 1 in field 1012 gives STATUS:COMPLETED, and field 1018 supplies the time of the
    // COMPLETED line.
    MLItem::SetFieldLong(&task, 1012, 1);
    MLItem::SetFieldLong(&task, 1018, int32_t(At(2024, 3, 11, 8)));
    w = Write(task);
    EXPECT_TRUE(Has(w, "BEGIN:VTODO"));
    EXPECT_TRUE(Has(w, "DTSTART:20240310T093000Z"));
    EXPECT_TRUE(Has(w, "DUE:20240310T103000Z"));
    EXPECT_TRUE(Has(w, "STATUS:COMPLETED"));
    EXPECT_TRUE(Has(w, "COMPLETED:20240311T080000Z"));
    EXPECT_EQ(CountPrefix(w, "DTEND") + CountPrefix(w, "DURATION"), 0u);
}

// An event stored without a start still has one, as a calendar object's event must: its date, else
// its creation. A task needs none, and a duration without a start is no property of a to-do.
TEST_F(VCalItemTest, EntryWithoutStartIsStillAValidObject) {
    // Entries of present are compared as whole lines, entries of absent as prefixes, so "DTEND"
    // rules out that property with whatever value. In the first row, 8 * 86400 seconds after 1
    // March 12:00 is 9 March 12:00.
    const struct {
        const char* what;
        uint16_t form;
        uint32_t itemDate, created, duration;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"event dated, eight days long", 161, At(2024, 3, 1, 12), 0, 8 * 86400,
         {"BEGIN:VEVENT", "DTSTART:20240301T120000Z", "DTEND:20240309T120000Z"}, {"DURATION", "BEGIN:VTODO"}},
        {"event dated and created: its date", 161, At(2024, 3, 1, 12), At(2023, 5, 2, 8), 0,
         {"DTSTART:20240301T120000Z"}, {"DTEND", "DURATION"}},
        {"event undated: its creation", 161, 0, At(2023, 5, 2, 8), 3600,
         {"DTSTART:20230502T080000Z", "DTEND:20230502T090000Z", "CREATED:20230502T080000Z"}, {"DURATION"}},
        {"task: a to-do, its duration without a start left out", 163, At(2024, 3, 1, 12), At(2023, 5, 2, 8),
         8 * 86400, {"BEGIN:VTODO", "STATUS:NEEDS-ACTION"}, {"DTSTART", "DURATION", "BEGIN:VEVENT", "DUE"}},
    };
    zrtest::TempDir dir{"vcalnostart"};
    // ZR_SOURCE_DIR is a string literal from the build and joins its neighbours at compile time.
    // The loop below appends one file name per case, so a single run of the script checks the
    // whole table.
    std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py object";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MLItem m = Event(c.form);
        // A zero in the table leaves the field off the item altogether, so the rows test a missing
        // field and not a stored zero.
        if (c.duration) MLItem::SetFieldLong(&m, 1002, int32_t(c.duration));
        if (c.created) MLItem::SetFieldLong(&m, 8094, int32_t(c.created));
        const Written w = Write(m, nullptr, nullptr, nullptr, nullptr, c.itemDate);
        ASSERT_TRUE(w.ok);
        for (const std::string& l : c.present) EXPECT_TRUE(Has(w, l)) << l << "\n" << w.text;
        for (const std::string& l : c.absent) EXPECT_EQ(CountPrefix(w, l), 0u) << l << "\n" << w.text;
        const std::string p = dir.path() + "/o" + std::to_string(n++) + ".ics";
        // Binary mode keeps the CRLF line ends as written. The temporary stream closes at the end
        // of the statement, so the file is complete before the script opens it.
        std::ofstream(p, std::ios::binary) << w.text;
        cmd += " " + p;
    }
    // Radicale's own check of a stored object and the component rules of a calendar object.
    const std::string out = dir.path() + "/out.txt";
    // A nonzero exit of the script stops the test here. Its output goes to a file so that the
    // verdict for each object can be read below.
    ASSERT_EQ(std::system((cmd + " > " + out).c_str()), 0);
    std::ifstream in(out);
    std::string line;
    int ok = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        ok += line.rfind("ok ", 0) == 0;
    }
    // Comparing with the number of files written catches a script that ends early or skips a file
    // without printing a line for it.
    EXPECT_EQ(ok, n);
}

TEST_F(VCalItemTest, TaskStatesAlarmsColourAndPriority) {
    // The index is the value stored in field 1012. The last entry covers a value outside the known
    // range: for s == 5 the loop stores 9 and expects the fallback NEEDS-ACTION.
    const char* states[] = {"NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "X-MG-WAITING", "X-MG-DEFERRED", "NEEDS-ACTION"};
    for (int s = 0; s < 6; s++) {
        MLItem task = Event(163);
        MLItem::SetFieldLong(&task, 1012, s == 5 ? 9 : s);
        MLItem::SetFieldLong(&task, 1008, 1);
        // Field 1005 is the lead time of the alarm in seconds. The trigger keeps it as plain
        // seconds with a minus sign, so 900 becomes -PT900S and not -PT15M.
        MLItem::SetFieldLong(&task, 1005, 900);
        Written w = Write(task);
        EXPECT_TRUE(Has(w, std::string("STATUS:") + states[s])) << s;
        EXPECT_TRUE(Has(w, "TRIGGER:-PT900S"));
    }
    MLItem ev = Event();
    // The colour is the upper 24 bits of the value as six hex digits: 0x12AB3400 gives 12AB34, and
    // the low byte does not appear.
    MLItem::SetFieldLong(&ev, 1003, int32_t(0x12AB3400u));
    MLItem::SetFieldLong(&ev, 1008, 1);  // a task alarm on an event: none
    // The priority is taken from the status word: 2 << 5 is 0x40 and comes out as PRIORITY:5.
    MLItem::SetStatus(&ev, 2 << 5);
    Written w = Write(ev);
    EXPECT_TRUE(Has(w, "X-COLOR:12AB34"));
    EXPECT_TRUE(Has(w, "PRIORITY:5"));
    EXPECT_EQ(CountPrefix(w, "BEGIN:VALARM"), 0u);
}

TEST_F(VCalItemTest, ParticipantsOwnerAndExclusions) {
    MLItem ev = Event();
    MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 10, 9)));
    MLItem::SetFieldLong(&ev, 1007, 1);
    uint8_t flags[4] = {0, 0x04, 0, 0};
    ASSERT_EQ(MLItem::SetFieldData(&ev, 51, 122, flags, 4), 1);
    CRecipientList list;
    // Builds one recipient by hand. Kind 5 is the owner, 1 a person and 2 a resource.
    // Zero-initialising r leaves the other members at zero, and snprintf cuts an overlong string
    // and still terminates it.
    auto add = [&](int kind, const char* addr, const char* user, uint16_t f) {
        tResolvedName r{};
        r.nameType = kind;
        snprintf(r.fullAddress, sizeof r.fullAddress, "%s", addr);
        snprintf(r.userName, sizeof r.userName, "%s", user);
        r.flags = f;
        ASSERT_TRUE(list.AddRecipient(r));
    };
    add(5, "boss@example.com,Site", "Boss", 0);
    // The answer sits in the bits from 12 up: 1 << 12 is ACCEPTED and 3 << 12 TENTATIVE. Zero
    // means no answer yet and gives NEEDS-ACTION with RSVP=TRUE.
    add(1, "ann@example.com,Site", "Ann", 1 << 12);
    add(1, "bob@example.com", "", 3 << 12);
    add(1, "cy@example.com", "", 0);
    add(2, "room1@example.com", "Room 1", kCalRecipRoomFlag);
    add(2, "thing@example.com", "Thing", 0);  // no resource flag: left out
    CExclusionList ex;
    // The first argument is matched with the item's own id, 0x22 from Event(). The pair for 0x23
    // therefore gives no EXDATE, and the walk has to go on past it to reach the third pair.
    ASSERT_TRUE(ex.Add(0x22, At(2024, 3, 12, 9)));
    ASSERT_TRUE(ex.Add(0x23, At(2024, 3, 13, 9)));  // another series
    ASSERT_TRUE(ex.Add(0x22, At(2024, 3, 14, 9)));
    Written w = Write(ev, &list, nullptr, &ex);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(Has(w, "ORGANIZER;CN=\"Boss\":mailto:boss@example.com"));
    EXPECT_TRUE(Has(w, "ATTENDEE;ROLE=OWNER;PARTSTAT=ACCEPTED;CN=\"Boss\":mailto:boss@example.com"));
    EXPECT_TRUE(Has(w, "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;CN=\"Ann\":mailto:ann@example.com"));
    // Bob has no user name, so his line carries no CN parameter, not an empty one.
    EXPECT_TRUE(Has(w, "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=TENTATIVE:mailto:bob@example.com"));
    EXPECT_TRUE(Has(w, "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:cy@example.com"));
    EXPECT_TRUE(Has(w, "ATTENDEE;CUTYPE=ROOM;RSVP=FALSE;CN=\"Room 1\":mailto:room1@example.com"));
    // Six recipients were added; the resource without a flag drops out, which leaves the owner,
    // three people and the room.
    EXPECT_EQ(CountPrefix(w, "ATTENDEE"), 5u);
    EXPECT_TRUE(Has(w, "EXDATE:20240312T090000Z"));
    EXPECT_TRUE(Has(w, "EXDATE:20240314T090000Z"));
    EXPECT_EQ(CountPrefix(w, "EXDATE"), 2u);
    // Without the list no participant line at all.
    w = Write(ev);
    EXPECT_EQ(CountPrefix(w, "ATTENDEE") + CountPrefix(w, "ORGANIZER"), 0u);
}

// Each stored value comes from the first line of its name (without case) that holds a colon;
// a longer name sharing the prefix is another property.
TEST_F(VCalItemTest, StoredValuesComeFromTheFirstLineOfTheirName) {
    // Byte 0x01 separates the lines. UIDX is passed over as another name, "uid;X=1" matches in
    // spite of its case and parameter, and the bare SEQUENCE is passed over for lack of a colon,
    // which makes 3 the first usable value.
    const std::string stored = std::string("UIDX:not-it\x01" "uid;X=1:first\x01" "UID:second\x01") +
                               "SEQUENCE\x01" "SEQUENCE:3\x01" "SEQUENCE:9\x01" "PRODID:\x01" "PRODID:-//Other//EN\x01" +
                               "x-d:d1\x01" "X-D:d2";
    MLItem ev = Event();
    MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 10, 9)));
    const std::string fd = FormData(stored);
    ASSERT_FALSE(fd.empty());
    ASSERT_EQ(MLItem::SetFieldData(&ev, 1160, 122, fd.data(), fd.size()), 1);
    Written w = Write(ev);
    ASSERT_TRUE(w.ok);
    // The value is put under the writer's own name: the lower-case spelling and the X=1 parameter
    // of the stored line do not come back.
    EXPECT_TRUE(Has(w, "UID:first"));
    EXPECT_EQ(CountPrefix(w, "UID"), 1u);
    EXPECT_TRUE(Has(w, "SEQUENCE:3"));
    EXPECT_EQ(CountPrefix(w, "SEQUENCE"), 1u);
    // An empty first PRODID gives the server's own.
    EXPECT_TRUE(Has(w, std::string("PRODID:") + kVCalProdId));
    EXPECT_EQ(CountPrefix(w, "PRODID"), 1u);
    // Every extension line is kept, in order.
    EXPECT_EQ(CountPrefix(w, "X-D:d") + CountPrefix(w, "x-d:d"), 2u);
}

TEST_F(VCalItemTest, StoredCalendarComesBackAndFilterSkipsIt) {
    // The literals are split after \x01 because a hex escape takes in the hex digits that follow
    // it; joined to CALSCALE it would swallow the "CA" and lose the separator.
    const std::string stored = std::string("PRODID:-//Client//EN\x01" "CALSCALE:GREGORIAN\x01") +
                               "UID:client-uid-1@example.org\x01" "SEQUENCE:7\x01" "GEO:37.5;-122.1\x01" +
                               "TRANSP:TRANSPARENT\x01" "X-A;P=1:ext a\x01" "X-B.VALARM:in alarm\x01" "X-C:c";
    MLItem ev = Event();
    MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 10, 9)));
    // The alarm is needed here: it gives the event a VALARM block, the place where the stored
    // X-B.VALARM line belongs.
    MLItem::SetFieldLong(&ev, 1008, 2);
    MLItem::SetFieldLong(&ev, 1005, 600);
    const std::string fd = FormData(stored);
    ASSERT_FALSE(fd.empty());
    ASSERT_EQ(MLItem::SetFieldData(&ev, 1160, 122, fd.data(), fd.size()), 1);
    Written w = Write(ev);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(Has(w, "UID:client-uid-1@example.org"));
    EXPECT_TRUE(Has(w, "SEQUENCE:7"));
    EXPECT_TRUE(Has(w, "PRODID:-//Client//EN"));
    EXPECT_TRUE(Has(w, "CALSCALE:GREGORIAN"));
    EXPECT_TRUE(Has(w, "GEO:37.5;-122.1"));
    EXPECT_TRUE(Has(w, "TRANSP:TRANSPARENT"));
    EXPECT_TRUE(Has(w, "X-A;P=1:ext a"));
    EXPECT_TRUE(Has(w, "X-C:c"));
    EXPECT_TRUE(Has(w, "X-B:in alarm"));  // inside the VALARM, without its suffix
    EXPECT_EQ(CountPrefix(w, "X-B"), 1u);
    // The three are X-A, X-B and X-C, so the writer adds no extension line of its own to this
    // event.
    EXPECT_EQ(CountPrefix(w, "X-"), 3u);

    // A filter with the UID but without SEQUENCE still gives the client's stored UID.
    CList filter;
    // The component and the property need an entry each: the first lets the VEVENT through, the
    // second the UID inside it.
    ASSERT_TRUE(AddFilterName(&filter, "VCALENDAR.VEVENT"));
    ASSERT_TRUE(AddFilterName(&filter, "VCALENDAR.VEVENT.UID"));
    w = Write(ev, nullptr, &filter);
    // Comparing the complete list of lines shows that nothing else passes the filter; VERSION,
    // PRODID, DTSTART and the alarm set above are all left out.
    EXPECT_EQ(w.lines, (std::vector<std::string>{"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:client-uid-1@example.org",
                                                  "END:VEVENT", "END:VCALENDAR"}));
    // Without a stored calendar the same filter gives the generated UID, and nothing else.
    MLItem plain = Event();
    MLItem::SetFieldLong(&plain, 1001, int32_t(At(2024, 3, 10, 9)));
    w = Write(plain, nullptr, &filter);
    // The filter's names are released here, after both writes have used them and before the check,
    // which reads only the text already copied into w.
    filter.DisposeAll();
    EXPECT_EQ(w.lines, (std::vector<std::string>{"BEGIN:VCALENDAR", "BEGIN:VEVENT",
                                                  "UID:mg.00000001000000220000000300000044.55@example.com",
                                                  "END:VEVENT", "END:VCALENDAR"}));
    // A filter that lacks the component writes nothing and succeeds.
    CList other;
    ASSERT_TRUE(AddFilterName(&other, "VCALENDAR.VTODO"));
    w = Write(ev, nullptr, &other);
    other.DisposeAll();
    // Success with empty text means that the filter excluded the item, so the return value alone
    // does not tell a caller whether an object was written.
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.text, "");
}

TEST_F(VCalItemTest, DamagedStoredCalendarOnlyDropsStoredValues) {
    const std::string good = FormData("UID:kept@x\x01SEQUENCE:2");
    ASSERT_FALSE(good.empty());
    // Four kinds of damage to field 1160. The lengths are given explicitly because the values
    // contain NUL bytes, which would otherwise end the strings. The second literal is split so
    // that \x05 does not take in "abcde" as further hex digits.
    std::vector<std::string> bad = {
        good.substr(0, good.size() - 6),  // cut member, length word still claims the whole
        std::string("\0\0\0\x05" "abcde", 9),  // not gzip
        std::string("\xFF\xFF\xFF\xFF", 4) + good.substr(4),  // length beyond the value
        std::string("\0\0", 2),
    };
    bad[0].replace(0, 4, good.substr(0, 4));
    for (size_t i = 0; i < bad.size(); i++) {
        MLItem ev = Event();
        ASSERT_EQ(MLItem::SetFieldData(&ev, 1160, 122, bad[i].data(), bad[i].size()), 1);
        Written w = Write(ev);
        // A damaged value does not make the write fail. The item's own fields still produce an
        // object, with the generated UID and sequence 0 in place of the stored ones.
        EXPECT_TRUE(w.ok) << i;
        if (i == 2) {
            // The length is cut to the bytes present, which hold the whole member.
            EXPECT_TRUE(Has(w, "UID:kept@x")) << i;
            EXPECT_TRUE(Has(w, "SEQUENCE:2"));
        } else {
            EXPECT_TRUE(Has(w, "UID:mg.00000001000000220000000300000044.55@example.com")) << i;
            EXPECT_TRUE(Has(w, "SEQUENCE:0"));
        }
    }
}

// 200 attendees and their extension data compress to far more than 4 KB; the stored calendar is
// read whole, so the UID at its end comes back.
TEST_F(VCalItemTest, LargeStoredCalendarIsReadWhole) {
    std::string stored;
    uint32_t seed = 12345;
    for (int i = 0; i < 200; i++) {
        char line[200];
        // A generator with a fixed seed gives the same text on each run, yet hex digits that
        // compress poorly. The unsigned arithmetic wraps by definition, so the overflow is
        // harmless.
        seed = seed * 1103515245u + 12345u;
        snprintf(line, sizeof line, "ATTENDEE;CN=\"Person %d %08x\";CUTYPE=INDIVIDUAL:mailto:p%d.%08x@example.com\x01", i,
                 seed, i, seed * 7u);
        stored += line;
        snprintf(line, sizeof line, "X-KEY-%d:%08x%08x\x01", i, seed * 13u, seed * 17u);
        stored += line;
    }
    // The UID comes last and without a separator after it, so it is lost if the reader stops early
    // or expects a closing 0x01.
    stored += "UID:the-end@example.org";
    const std::string fd = FormData(stored);
    // Guards the premise of the test: if the text compressed to less than this, a reader with a 4
    // KB limit would pass as well.
    ASSERT_GT(fd.size(), 4100u);
    std::string text;
    ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(fd.data()), uint32_t(fd.size()), &text));
    // FormData compressed a trailing NUL too; equality shows that the reader does not count it as
    // part of the text.
    EXPECT_EQ(text, stored);
    MLItem ev = Event();
    ASSERT_EQ(MLItem::SetFieldData(&ev, 1160, 122, fd.data(), fd.size()), 1);
    Written w = Write(ev);
    EXPECT_TRUE(Has(w, "UID:the-end@example.org"));
    EXPECT_EQ(CountPrefix(w, "X-KEY-"), 200u);
    // A bare gzip member without its length word (as the demo store keeps field 1160).
    const std::string bare = fd.substr(4);
    ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(bare.data()), uint32_t(bare.size()), &text));
    EXPECT_EQ(text, stored);
    // A member that lies about its length (cut short by a wrong length word) is refused.
    std::string lying = fd;
    // A length that is too small is handled differently from one that is too large. The large one
    // is cut to the bytes present and may still work; here half of the member is missing, and the
    // read fails.
    ZPPutBE32(reinterpret_cast<uint8_t*>(lying.data()), uint32_t(fd.size() / 2));
    EXPECT_FALSE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(lying.data()), uint32_t(lying.size()), &text));
    // text still held the result of the read before, so the empty string shows that a failed read
    // clears its output.
    EXPECT_EQ(text, "");
    // The layouts with one more leading word.
    std::string padded = std::string(4, '\0') + fd;
    ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(padded.data()), uint32_t(padded.size()), &text));
    EXPECT_EQ(text, stored);
}

TEST_F(VCalItemTest, TimezoneBlocksLabelledBySaving) {
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    Handle h;
    ASSERT_TRUE(AddVCalTimezone(h.h, berlin, "Europe/Berlin", At(2025, 6, 1)));
    const std::vector<std::string> l = Unfold(h.Text());
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l.front(), "BEGIN:VTIMEZONE");
    EXPECT_EQ(l[1], "TZID:Europe/Berlin");
    // from and to are indexed by the order in which the blocks appear, so the test holds whether
    // DAYLIGHT or STANDARD is written first. n stays -1 until the first block begins.
    std::string block, from[2], to[2], kinds;
    int n = -1;
    for (const std::string& s : l) {
        if (s == "BEGIN:DAYLIGHT" || s == "BEGIN:STANDARD") {
            n++;
            block = s.substr(6);
            kinds += block + " ";
        }
        // Keeps the index inside the two-element arrays. A third block would not be lost from the
        // test, since n is still counted up and the check for 1 below would fail.
        if (n < 0 || n > 1) continue;
        if (s.rfind("TZOFFSETFROM:", 0) == 0) from[n] = s.substr(13);
        if (s.rfind("TZOFFSETTO:", 0) == 0) {
            to[n] = s.substr(11);
            // Summer time runs at +0200, winter time at +0100.
            EXPECT_EQ(to[n], block == "DAYLIGHT" ? "+0200" : "+0100") << block;
        }
        // BYDAY=-1SU is the last Sunday of the month, the day on which both changes fall in this
        // zone.
        if (s.rfind("RRULE:", 0) == 0) EXPECT_NE(s.find("BYDAY=-1SU"), std::string::npos) << s;
    }
    EXPECT_EQ(n, 1);
    EXPECT_NE(kinds.find("DAYLIGHT"), std::string::npos);
    EXPECT_NE(kinds.find("STANDARD"), std::string::npos);
    // Each change has to start from the offset the other one leads to: +0100 to +0200 in spring,
    // +0200 to +0100 in autumn.
    EXPECT_EQ(from[0], to[1]);
    EXPECT_EQ(from[1], to[0]);

    // A zone without daylight saving: one STANDARD block with equal offsets.
    const uint32_t tokyo = ZPTZFindByName("Asia/Tokyo");
    ASSERT_NE(tokyo, 0u);
    Handle t;
    ASSERT_TRUE(AddVCalTimezone(t.h, tokyo, "Asia/Tokyo", At(2025, 6, 1)));
    const std::string tt = t.Text();
    EXPECT_NE(tt.find("BEGIN:STANDARD\r\n"), std::string::npos);
    EXPECT_EQ(tt.find("DAYLIGHT"), std::string::npos);
    EXPECT_NE(tt.find("TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\n"), std::string::npos);
    // Fixed offsets and unknown zones: nothing.
    Handle u;
    EXPECT_FALSE(AddVCalTimezone(u.h, kZPTZUTC, "UTC", 0));
    EXPECT_FALSE(AddVCalTimezone(u.h, 0x7777, "X", 0));
    // The refused calls left the handle empty, so there is no BEGIN line without its END.
    EXPECT_EQ(u.Text(), "");
    // The mail form writes "=" as "=3D" in its rules and labels the blocks the same way.
    std::vector<std::string> mail;
    // This form hands its lines one at a time to a callback and without line ends, which is why
    // they can be compared directly below.
    ASSERT_TRUE(WriteVCalTimezoneLines([&](const char* s) { mail.push_back(s); return 0; }, berlin, "Europe/Berlin",
                                       At(2025, 6, 1)));
    int rules = 0;
    for (const std::string& s : mail)
        if (s.rfind("RRULE:", 0) == 0) {
            rules++;
            EXPECT_NE(s.find("FREQ=3DYEARLY"), std::string::npos);
        }
    // One rule for each of the two blocks; without this count the check in the loop would also
    // pass if no rule were written at all.
    EXPECT_EQ(rules, 2);
    EXPECT_NE(std::find(mail.begin(), mail.end(), "BEGIN:DAYLIGHT"), mail.end());
}

// An item's VTIMEZONE block describes its zone around its start, else around its date, never
// around the clock's now: the item reads the same in any year.
TEST_F(VCalItemTest, TimezoneBlockFollowsTheItemNotTheClock) {
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    const struct {
        const char* what;
        uint32_t start;  // 0: none (the item's date, 1 March 2024, decides)
        // A range of years is accepted, because a block starts at a change of the clocks that may
        // lie in the year of the item or before it. The current year lies outside both ranges, so
        // a block built around now would fail.
        int firstYear, lastYear;
    } cases[] = {
        {"start in July 2010", At(2010, 7, 1, 9), 2009, 2010},
        {"no start", 0, 2022, 2024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MLItem ev = Event();
        if (c.start) MLItem::SetFieldLong(&ev, 1001, int32_t(c.start));
        MLItem::SetFieldLong(&ev, 1002, 3600);
        MLItem::SetFieldLong(&ev, 8030, int32_t(berlin));
        const Written w = Write(ev);
        ASSERT_TRUE(w.ok);
        std::vector<std::string> starts;
        bool inZone = false;
        for (const std::string& l : w.lines) {
            if (l == "BEGIN:VTIMEZONE") inZone = true;
            if (l == "END:VTIMEZONE") inZone = false;
            // The event has a start line of its own, so the flag limits the search to the zone
            // block. The DAYLIGHT and STANDARD parts are nested inside it and leave the flag set.
            if (inZone && l.rfind("DTSTART:", 0) == 0) starts.push_back(l.substr(8));
        }
        ASSERT_EQ(starts.size(), 2u) << w.text;
        for (const std::string& s : starts) {
            EXPECT_GE(atoi(s.substr(0, 4).c_str()), c.firstYear) << s;
            EXPECT_LE(atoi(s.substr(0, 4).c_str()), c.lastYear) << s;
        }
    }
}

TEST_F(VCalItemTest, ParticipantRowsBecomeRecipients) {
    struct Case {
        // type is the kind of the stored row and kind the resulting nameType: 4 becomes 1, 5
        // becomes 2 and 34 becomes 5. For a resource row the status picks the flag, 20 for a room
        // and 18 for another resource.
        uint8_t type;
        std::string name;
        uint16_t status;
        int kind;
        const char* address;
        const char* user;
        uint16_t flag;
    };
    const Case cases[] = {
        {4, "\"Doe, Jane\" <jane@example.com>", 0, 1, "jane@example.com", "Doe, Jane", 0},
        {4, "\"Jane Doe\" <jane@example.com>", 0, 1, "jane@example.com", "Jane Doe", 0},
        {4, "Joe Bloggs <joe@example.com>", 0, 1, "joe@example.com", "Joe Bloggs", 0},
        {4, "plain@example.com", 0, 1, "plain@example.com", "", 0},
        {5, "Room <room@example.com>", 20, 2, "room@example.com", "Room", kCalRecipRoomFlag},
        {5, "Beamer <b@example.com>", 18, 2, "b@example.com", "Beamer", kCalRecipResourceFlag},
        {34, "owner@example.com", 0, 5, "owner@example.com", "", 0},
    };
    // The list starts as null and is passed by address; the first row that counts creates it, and
    // later rows are added to the same one.
    CRecipientList* list = nullptr;
    for (const Case& c : cases) {
        MLItem row;
        row.ObjType = c.type;
        row.UID = 77;
        // The name is a length byte followed by the characters, with no terminator copied, so the
        // reader has to go by the length.
        row.name[0] = uint8_t(c.name.size());
        memcpy(row.name + 1, c.name.data(), c.name.size());
        MLItem::SetStatus(&row, c.status);
        ASSERT_TRUE(AddCalendarRecipient(&list, &row)) << c.name;
    }
    // A folder row is skipped and the call still succeeds.
    MLItem folder;
    folder.ObjType = 1;
    EXPECT_TRUE(AddCalendarRecipient(&list, &folder));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), int32_t(std::size(cases)));
    size_t i = 0;
    // The walk keeps its position in the list itself. Items come back in the order they were
    // added, which lets i index the table; the count checked above keeps it in range.
    for (void* p = ListFirstItem(list); p; p = ListNextItem(list), i++) {
        const auto* r = static_cast<const tResolvedName*>(p);
        EXPECT_EQ(r->nameType, cases[i].kind) << i;
        EXPECT_STREQ(r->fullAddress, cases[i].address) << i;
        EXPECT_STREQ(r->userName, cases[i].user) << i;
        // Only the bits under 0x0380 are compared, so other flags on the recipient do not disturb
        // the check.
        EXPECT_EQ(r->flags & 0x0380, cases[i].flag) << i;
        EXPECT_EQ(r->CID, 77u);
    }
    DeleteRecipientList(&list);
}

// Every written object parses with two independent iCalendar readers.
TEST_F(VCalItemTest, PythonReadersParseEveryVariant) {
    zrtest::TempDir dir{"vcalitem"};
    const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    std::vector<std::string> files;
    auto save = [&](const Written& w) {
        // A failed ASSERT returns from this lambda and not from the test, so an object that failed
        // to write adds no file to the list.
        ASSERT_TRUE(w.ok);
        const std::string p = dir.path() + "/c" + std::to_string(files.size()) + ".ics";
        std::ofstream(p, std::ios::binary) << w.text;
        files.push_back(p);
    };
    std::string nasty;
    // In UTF-8 the literal has eleven bytes, since the last letter takes two, so i % 11 stays
    // clear of its terminator. The mix covers separators, quotes, a backslash, a line break and a
    // multi-byte character.
    for (int i = 0; i < 10000; i++) nasty += ";,\\\r\n\"':xé"[i % 11];
    for (int kind = 0; kind <= 16; kind++) {
        // Kinds 2, 5, 8, 11 and 14 are written as tasks and the others as events, so both
        // components meet several sorts of repeat rule.
        MLItem ev = Event(kind % 3 == 2 ? 163 : 161);
        MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 12, 9, 30)));
        MLItem::SetFieldLong(&ev, 1002, 3600);
        MLItem::SetFieldLong(&ev, 1007, kind);
        MLItem::SetFieldLong(&ev, 1158, 2);
        // For kind 12 the value is a set of weekdays with Sunday as bit 0: 0x2A has bits 1, 3 and
        // 5, that is Monday, Wednesday and Friday.
        MLItem::SetFieldLong(&ev, 1159, kind == 12 ? 0x2A : 1);
        MLItem::SetFieldLong(&ev, 1004, int32_t(At(2025, 1, 1)));
        MLItem::SetFieldLong(&ev, 1008, 2);
        if (kind % 2) MLItem::SetFieldLong(&ev, 8030, int32_t(berlin));
        // 250 bytes fit the length byte of SetText. 250 is 22 * 11 + 8, so the cut falls after a
        // colon and not inside the two-byte letter.
        if (kind == 3) SetText(&ev, 1009, nasty.substr(0, 250));
        save(Write(ev));
    }
    {
        MLItem ev = Event();
        MLItem::SetFieldLong(&ev, 1001, int32_t(At(2024, 3, 12, 9, 30)));
        // The extension value holds raw line breaks and runs to 10000 bytes; the object written
        // from it still has to parse.
        const std::string big = FormData("X-BIG:" + nasty + "\x01UID:u@x");
        ASSERT_EQ(MLItem::SetFieldData(&ev, 1160, 122, big.data(), big.size()), 1);
        save(Write(ev));
    }
    const std::string out = dir.path() + "/out.txt";
    std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py parse";
    // The names go into the command without quotes, so the path of the temporary directory must
    // not contain spaces.
    for (const std::string& f : files) cmd += " " + f;
    ASSERT_EQ(std::system((cmd + " > " + out).c_str()), 0);
    std::ifstream in(out);
    std::string line;
    size_t ok = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
        ok += line.rfind("ok ", 0) == 0;
    }
    EXPECT_EQ(ok, files.size());
}

}  // namespace
