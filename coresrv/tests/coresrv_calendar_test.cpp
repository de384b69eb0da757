// Calendar entries in the store: the fields a calendar's row carries, the seeded calendars (the
// demo user's and the team calendar it links to), and generated meetings.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coresrv/core_store.h"
#include "zp/zp_tz.h"

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

uint32_t Number(const CoreField& f) {
    uint32_t n = 0;
    for (unsigned char c : f.value) n = n << 8 | c;
    return n;
}

// The calendar fields of an object's row by field id.
std::map<uint16_t, CoreField> RowOf(CoreStore& s, int64_t id) {
    std::map<uint16_t, CoreField> out;
    std::optional<CoreObject> o = s.GetObject(id);
    if (!o) return out;
    for (const CoreField& f : s.CalendarRowFields(*o)) out[f.id] = f;
    return out;
}

class CoreCalendarTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(s.Open(":memory:", kDemo, &err)) << err;
    }
    CoreStore s;
};

TEST_F(CoreCalendarTest, CalendarRowsCarryTimesAndRepeatPatternOthersNothing) {
    std::map<uint16_t, CoreField> standup = RowOf(s, 331);
    ASSERT_EQ(standup.count(1001), 1u);
    EXPECT_EQ(standup[1001].kind, 14);
    EXPECT_EQ(Number(standup[1001]), 3879046800u);  // 2026-12-02 09:00
    EXPECT_EQ(Number(standup[1002]), 900u);
    EXPECT_EQ(Number(standup[1007]), 12u);
    EXPECT_EQ(Number(standup[1159]), 0x2Au);  // Monday, Wednesday, Friday
    EXPECT_EQ(Number(standup[1004]), 3891920400u);
    // The row has no message id of its own: the session makes it from the store number.
    EXPECT_EQ(standup.count(39), 0u);
    EXPECT_EQ(Number(RowOf(s, 334)[8030]), ZPTZFindByName("Australia/Sydney"));
    EXPECT_EQ(Number(RowOf(s, 337)[8030]), ZPTZFindByName("America/New_York"));
    // The copy in the team calendar is the same meeting.
    std::map<uint16_t, CoreField> copy = RowOf(s, 411);
    ASSERT_EQ(copy.count(39), 1u);
    EXPECT_EQ(copy[39].value, std::string("\x00\x00\x10\x92\x00\x00\x01\x4b", 8));
    EXPECT_EQ(Number(copy[1001]), 3879046800u);
    // A message outside a calendar carries text 1001/1002 and a date 1004: none of them here.
    EXPECT_TRUE(RowOf(s, 302).empty());
    EXPECT_TRUE(RowOf(s, 4).empty());
    // The calendars themselves and the link in the demo calendar are no entries.
    EXPECT_TRUE(RowOf(s, 330).empty());
    EXPECT_TRUE(RowOf(s, 338).empty());
}

// An entry a calendar client stored: its times and its resource name are fields of its form
// (index 0) beside the subject text the entry keeps as 1001 of its own. Its row carries them as a
// seeded entry's row carries its own; where the entry has a field of its own, that one.
TEST_F(CoreCalendarTest, RowsOfEntriesStoredThroughTheirFormCarryTheFormsFields) {
    auto be = [](uint32_t v, int n) {
        std::string b;
        for (int i = n - 1; i >= 0; i--) b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    const std::string name = std::string(140, 'u') + "@example.com.ics";
    std::optional<int64_t> id = s.CreateObject(330, 4, 0, "New Event 1234",
                                               {CoreField{8121, -1, 7, be(161, 2)}, CoreField{1001, -1, 0, "A long name"},
                                                CoreField{1001, 0, 14, be(3888655200u, 4)},
                                                CoreField{1002, 0, 7, be(3600, 2)}, CoreField{1165, 0, 0, name},
                                                CoreField{8030, -1, 14, be(7, 4)}, CoreField{8030, 0, 14, be(9, 4)}});
    ASSERT_TRUE(id);
    std::map<uint16_t, CoreField> row = RowOf(s, *id);
    ASSERT_EQ(row.count(1001), 1u);
    EXPECT_EQ(row[1001].kind, 14);
    EXPECT_EQ(row[1001].index, -1);
    EXPECT_EQ(Number(row[1001]), 3888655200u);
    EXPECT_EQ(Number(row[1002]), 3600u);
    EXPECT_EQ(Number(row[8030]), 7u);  // its own, not the form's
    std::map<uint16_t, CoreField> fields;
    for (const CoreField& f : s.RowFields(*id)) {
        EXPECT_EQ(fields.count(f.id), 0u) << "field " << f.id << " twice";
        fields[f.id] = f;
    }
    ASSERT_EQ(fields.count(1165), 1u);
    EXPECT_EQ(fields[1165].value, name);
    EXPECT_EQ(fields[1165].index, -1);
    EXPECT_EQ(fields[1001].value, "A long name");
    EXPECT_EQ(Number(fields[8121]), 161u);
    // A stored name of the entry's own is the one the row carries.
    ASSERT_TRUE(s.PutField(*id, CoreField{1165, -1, 0, "own.ics"}));
    for (const CoreField& f : s.RowFields(*id))
        if (f.id == 1165) EXPECT_EQ(f.value, "own.ics");
    // Other fields of the form stay out of the row.
    ASSERT_TRUE(s.PutField(*id, CoreField{7020, 0, 0, "form only"}));
    for (const CoreField& f : s.RowFields(*id)) EXPECT_NE(f.id, 7020);
}

TEST_F(CoreCalendarTest, SeededDemoAndTeamCalendars) {
    std::optional<CoreObject> demoCal = s.GetObject(330), team = s.GetObject(410);
    ASSERT_TRUE(demoCal && team);
    EXPECT_TRUE(CoreStore::IsCalendarObject(*demoCal));
    EXPECT_TRUE(CoreStore::IsCalendarObject(*team));
    EXPECT_FALSE(CoreStore::IsCalendarObject(*s.GetObject(301)));
    std::vector<std::string> names;
    for (const CoreObject& o : s.Children(330)) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Standup", "Monthly review", "Company holiday", "Quarterly planning",
                                               "Team offsite", "Release night", "Morning run", "Team calendar"}));
    // The link opens the team calendar, which lies outside every desktop.
    std::optional<CoreField> source = s.GetField(338, 8200, -1);
    ASSERT_TRUE(source);
    EXPECT_EQ(Number(*source), 410u);
    EXPECT_EQ(s.Children(410).size(), 4u);
}

TEST_F(CoreCalendarTest, GeneratedMeetingsHaveTheirFieldsInTheStorageZone) {
    const uint32_t york = ZPTZFindByName("America/New_York"), berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_EQ(s.GenerateCalendarEntries(330, 0, 20, york), 20);
    std::vector<CoreObject> kids = s.Children(330);
    ASSERT_EQ(kids.size(), 28u);
    auto row = [&](int n) { return RowOf(s, kids[size_t(8 + n)].id); };
    EXPECT_EQ(kids[8].name, "Generated meeting 1");
    EXPECT_EQ(kids[27].name, "Generated meeting 20");
    // Meeting 0: a single 15-minute entry on Saturday 2027-04-03 06:00, in the storage zone.
    std::map<uint16_t, CoreField> m0 = row(0);
    EXPECT_EQ(Number(m0[1001]), 3889576800u);
    EXPECT_EQ(Number(m0[1002]), 900u);
    EXPECT_EQ(Number(m0[1007]), 0u);
    EXPECT_EQ(m0.count(8030) + m0.count(1004) + m0.count(1158), 0u);
    EXPECT_EQ(m0[39].value, std::string("\x00\x00\x10\x92\x40\x00\x00\x00", 8));
    // Meeting 1: daily from Tuesday 2026-05-19 09:15, ending with Friday 2027-03-19 (10:00).
    std::map<uint16_t, CoreField> m1 = row(1);
    EXPECT_EQ(Number(m1[1007]), 1u);
    EXPECT_EQ(Number(m1[1001]), 3862026900u);
    EXPECT_EQ(Number(m1[1004]), 3888295200u);
    // Meeting 18: daily at 09:30 Berlin time from 2026-11-12, stored as 03:30 New York time.
    std::map<uint16_t, CoreField> m18 = row(18);
    EXPECT_EQ(Number(m18[8030]), berlin);
    EXPECT_EQ(Number(m18[1001]), 3877299000u);
    EXPECT_EQ(Number(m18[1002]), 2700u);
    // Custom types carry their interval; custom weekly series include the start's weekday.
    for (int n = 11; n <= 16; n++) {
        std::map<uint16_t, CoreField> m = row(n);
        SCOPED_TRACE(n);
        EXPECT_EQ(Number(m[1007]), uint32_t(n));
        ASSERT_EQ(m.count(1158), 1u);
        EXPECT_GE(Number(m[1158]), 1u);
    }
    // The same meeting put in a second calendar keeps its message id; others are refused.
    ASSERT_EQ(s.GenerateCalendarEntries(410, 18, 1, york), 1);
    EXPECT_EQ(RowOf(s, s.Children(410).back().id)[39].value, m18[39].value);
    const size_t inMailbox = s.Children(301).size();
    EXPECT_FALSE(s.GenerateCalendarEntries(301, 0, 1, york));
    EXPECT_FALSE(s.GenerateCalendarEntries(330, -1, 1, york));
    EXPECT_EQ(s.Children(301).size(), inMailbox);
    EXPECT_EQ(s.Children(330).size(), 28u);
}

// A user's generated calendars: three fifths of the meetings in the user's calendar, three fifths
// in the calendar it links to, the middle fifth in both, in the user's storage zone.
TEST_F(CoreCalendarTest, GeneratedCalendarsOfAUserShareTheMiddleFifth) {
    std::string err;
    const uint32_t york = ZPTZFindByName("America/New_York");
    ASSERT_TRUE(s.Seed("profile demo 7008 -1 long " + std::to_string(york) + "\n", &err)) << err;
    ASSERT_EQ(s.GenerateCalendars("demo", 1000), 1000);
    std::map<std::string, int> in;  // message id -> calendars holding it
    auto collect = [&](int64_t calendar, size_t seeded) {
        std::vector<CoreObject> kids = s.Children(calendar);
        EXPECT_EQ(kids.size(), seeded + 600);
        for (size_t i = seeded; i < kids.size(); i++) in[RowOf(s, kids[i].id)[39].value]++;
    };
    collect(330, 8);
    collect(410, 4);
    ASSERT_EQ(in.size(), 1000u);
    int shared = 0;
    for (auto& [id, n] : in) shared += n == 2;
    EXPECT_EQ(shared, 200);
    // Meeting 18 (daily at 09:30 Berlin time) in New York time, as the storage zone says.
    std::vector<CoreObject> kids = s.Children(330);
    EXPECT_EQ(Number(RowOf(s, kids[8 + 18].id)[1001]), 3877299000u);
    // Without the user or the calendar nothing is made.
    EXPECT_FALSE(s.GenerateCalendars("nobody", 1));
    EXPECT_FALSE(s.GenerateCalendars("alice", 1));  // alice has no desktop calendar
    EXPECT_FALSE(s.GenerateCalendars("demo", -1));
    EXPECT_EQ(s.Children(330).size(), 608u);
}

}  // namespace
