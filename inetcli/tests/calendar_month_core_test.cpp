// A month view over coresrv's calendars: the demo calendar and the team calendar it links to, each
// with its seeded entries and 600 generated meetings, 200 of them in both. The session reads both
// listings over the protocol and sorts them; every piece of the view is compared with the pieces
// python3-dateutil's rrule gives for the same entries, read from the same listings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "inet_core_fixture.h"
#include "zp/zp_tz.h"
#include "zr_temp_dir.h"

namespace {

constexpr int64_t kDemoCalendar = 330, kTeamCalendar = 410;
constexpr uint32_t kFirstGenerated = 0x40000000u;
// Wednesday 2027-03-17 12:00: its month view runs from Monday 1 March to Sunday 11 April, across
// the spring changes of New York and Berlin.
constexpr uint32_t kBase = 3888129600u;

using Piece = std::tuple<uint32_t, uint32_t, uint32_t>;  // meeting id (low half), start, length

struct EntryLine {
    uint32_t id;
    std::string line;
};

std::string ZoneName(uint32_t id) {
    const TZZone* z = id ? ZPTZFindById(id) : nullptr;
    return z ? z->name : "-";
}

// An entry of a listing as the Python side reads it, from the row's own fields.
EntryLine Describe(const MLItem* m) {
    auto num = [m](uint16_t f) { return uint32_t(MLItem::GetFieldLong(m, f)); };
    std::ostringstream s;
    s << "entry " << MLItem::GetMessageID(m) << ' ' << num(1007) << ' ' << num(1158) << ' ' << num(1159) << ' '
      << num(1001) << ' ' << num(1002) << ' ' << num(1004) << ' ' << ZoneName(num(8030)) << '\n';
    return {MLItem::GetMessageID(m), s.str()};
}

class CalendarMonthCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        // Entries stored in New York time, shown in Berlin time.
        *text = "profile demo 7008 -1 long " + std::to_string(storageZone) + "\n" +
                "profile demo 7007 -1 long " + std::to_string(displayZone) + "\n";
    }
    void SetUp() override {
        storageZone = ZPTZFindByName("America/New_York");
        displayZone = ZPTZFindByName("Europe/Berlin");
        ASSERT_NE(storageZone, 0u);
        ASSERT_NE(displayZone, 0u);
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(store.GenerateCalendarEntries(kDemoCalendar, 0, 600, storageZone), 600);
        ASSERT_EQ(store.GenerateCalendarEntries(kTeamCalendar, 400, 600, storageZone), 600);
    }
    // The rows of the current listing that are calendar entries.
    static void Entries(CInetObject* o, std::vector<EntryLine>* out) {
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            if (m && !IsCalendarContainer(m->ObjType, m->SubType)) out->push_back(Describe(m));
        }
    }
    // Python's pieces for the entries over [r0, r1) of the display zone.
    std::multiset<Piece> PythonPieces(const std::vector<EntryLine>& entries, uint32_t r0, uint32_t r1) {
        std::string in = dir.path() + "/entries.txt", out = dir.path() + "/pieces.txt";
        {
            std::ofstream f(in);
            f << "view " << ZoneName(storageZone) << ' ' << ZoneName(displayZone) << ' ' << r0 << ' ' << r1 << '\n';
            for (const EntryLine& e : entries) f << e.line;
        }
        std::multiset<Piece> pieces;
        std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/inetcli/tests/calendar_month_rrule.py " + in + " " + out;
        if (std::system(cmd.c_str()) != 0) return pieces;
        std::ifstream f(out);
        for (uint32_t id, s, l; f >> id >> s >> l;) pieces.insert({id, s, l});
        return pieces;
    }

    uint32_t storageZone = 0, displayZone = 0;
    zrtest::TempDir dir{"calmonth"};
};

TEST_F(CalendarMonthCoreTest, MonthViewOfSeededAndGeneratedCalendarsListsEveryOccurrenceOnce) {
    GatewaySession s;
    InetLoginInfo login;
    login.service = 16;
    login.user = "demo";
    login.password = "demo-pass";
    ASSERT_EQ(s.ConnectPooled(&login), 0);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|Calendar", nullptr, nullptr), 0);
    CInetObject* root = s.GetInetObject(-1);
    ASSERT_NE(root, nullptr);

    MeetingSorterRequest r{};
    r.formID = 158;
    r.baseTime = kBase;
    r.options = 2;  // weeks start on Monday
    r.depthLimit = 3;
    ASSERT_EQ(s.RunMeetingSorter(&r), 0);
    ASSERT_EQ(s.GetInetObject(-1), root);
    EXPECT_EQ(r.rangeStart, 3886704000u);  // Monday 2027-03-01 00:00
    EXPECT_EQ(r.rangeEnd - r.rangeStart, 42u * 86400u);
    const CMeetingSorter* sorter = s.Sorter();
    ASSERT_NE(sorter, nullptr);
    EXPECT_EQ(sorter->storageZone, storageZone);
    EXPECT_EQ(sorter->displayZone, displayZone);

    // Both listings as the session reads them: the demo calendar, then the team calendar it links to.
    std::vector<EntryLine> entries;
    Entries(root, &entries);
    CRecordDataStore* rows = root->ListingStore();
    int16_t link = -1;
    for (int32_t i = 0; i < rows->RowCount(); i++)
        if (MLItem* m = rows->GetItem(i); m && IsCalendarContainer(m->ObjType, m->SubType)) link = int16_t(m->Index);
    ASSERT_GE(link, 0);
    ASSERT_EQ(s.OpenObject(root->ObjID, link, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* team = s.GetInetObject(-1);
    ASSERT_NE(team, root);
    size_t demoRows = entries.size();
    Entries(team, &entries);
    size_t teamRows = entries.size() - demoRows;
    s.CloseObject(-1);
    EXPECT_EQ(demoRows, 607u);  // 7 seeded entries and meetings 0-599
    EXPECT_EQ(teamRows, 604u);  // 4 seeded (2 of them the demo calendar's) and meetings 400-999
    std::set<uint32_t> distinct, generated;
    for (const EntryLine& e : entries) {
        distinct.insert(e.id);
        if (e.id >= kFirstGenerated) generated.insert(e.id);
    }
    EXPECT_EQ(generated.size(), 1000u);
    EXPECT_EQ(distinct.size(), 1009u);

    std::multiset<Piece> listed;
    std::map<uint32_t, int16_t> calendarOf;
    for (int i = 0; i < sorter->Count(); i++) {
        const tMeeting& m = sorter->Meeting(i);
        listed.insert({m.idLow, m.start, m.duration});
        calendarOf[m.idLow] = m.objID;
        if (i > 0) {
            ASSERT_LE(CMeetingSorter::CompareMeetings(sorter->Meeting(i - 1), m), 0) << i;
        }
    }
    // A meeting in both calendars is listed from the calendar the view began in.
    int sharedListed = 0;
    for (auto [id, objID] : calendarOf) {
        bool shared = id == 331 || id == 332 || (id >= kFirstGenerated + 400 && id < kFirstGenerated + 600);
        if (!shared) continue;
        sharedListed++;
        EXPECT_EQ(objID, root->ObjID) << id;
    }
    EXPECT_GT(sharedListed, 100);
    ASSERT_EQ(calendarOf.count(413), 1u);
    EXPECT_NE(calendarOf[413], root->ObjID);  // the team calendar's own

    std::multiset<Piece> want = PythonPieces(entries, r.rangeStart, r.rangeEnd);
    ASSERT_GT(want.size(), 5000u);
    std::vector<Piece> missing, extra;
    std::set_difference(want.begin(), want.end(), listed.begin(), listed.end(), std::back_inserter(missing));
    std::set_difference(listed.begin(), listed.end(), want.begin(), want.end(), std::back_inserter(extra));
    for (size_t i = 0; i < missing.size() && i < 20; i++)
        ADD_FAILURE() << "missing " << std::get<0>(missing[i]) << " at " << std::get<1>(missing[i]) << " for "
                      << std::get<2>(missing[i]);
    for (size_t i = 0; i < extra.size() && i < 20; i++)
        ADD_FAILURE() << "extra " << std::get<0>(extra[i]) << " at " << std::get<1>(extra[i]) << " for "
                      << std::get<2>(extra[i]);
    EXPECT_EQ(missing.size() + extra.size(), 0u) << want.size() << " pieces from rrule, " << listed.size() << " listed";
}

}  // namespace
