#include "zp/zp_tz.h"

#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_test_util.h"

namespace {

using zptest::P;
using zptest::Secs;

// Reloads the shipped data (a test may have replaced it).
struct TZ : ::testing::Test {
    void SetUp() override { ZPTZDispose(); }
};

struct Change {
    ZPSeconds utc;
    int32_t before, after;
};
struct Range {
    int first, last;
    int32_t start;
    std::vector<Change> changes;
};
struct RefZone {
    std::string name;
    ZPTZId id;
    std::vector<Range> ranges;
};

std::vector<RefZone> ReadReference() {
    std::ifstream f(ZR_SOURCE_DIR "/zp/tests/data/tz/tz_reference.txt");
    std::vector<RefZone> zones;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "Z") {
            RefZone z;
            in >> z.name >> z.id;
            zones.push_back(z);
        } else if (kind == "R") {
            Range r;
            in >> r.first >> r.last >> r.start;
            zones.back().ranges.push_back(r);
        } else if (kind == "T") {
            int64_t unix;
            Change c;
            in >> unix >> c.before >> c.after;
            c.utc = ZPUnixToSeconds(unix);
            zones.back().ranges.back().changes.push_back(c);
        }
    }
    return zones;
}

}  // namespace

// Every shipped zone against zdump: the offset at every change and every six hours in between,
// 1995-2037 and two later stretches, and the reading of skipped and repeated local hours.
TEST_F(TZ, EveryZoneAgreesWithZdump) {
    std::vector<RefZone> ref = ReadReference();
    ASSERT_EQ(ref.size(), 71u);
    size_t changes = 0;
    for (const RefZone& z : ref) {
        SCOPED_TRACE(z.name);
        ASSERT_EQ(ZPTZFindByName(z.name.c_str()), z.id);
        for (const Range& r : z.ranges) {
            ZPSeconds from = Secs(r.first, 1, 1), to = Secs(r.last + 1, 1, 1);
            size_t next = 0;
            int32_t expect = r.start;
            int failures = 0;
            for (ZPSeconds t = from; t < to && failures < 3; t += 6 * 3600) {
                while (next < r.changes.size() && r.changes[next].utc <= t) expect = r.changes[next++].after;
                int32_t got = 0;
                ASSERT_TRUE(ZPGetUTCOffsetFromTZ(t, true, z.id, &got, nullptr, nullptr));
                if (got != expect) {
                    ADD_FAILURE() << "UTC " << ZPSecondsToUnix(t) << ": offset " << got << ", zdump " << expect;
                    failures++;
                }
            }
            for (const Change& c : r.changes) {
                changes++;
                int32_t got = 0;
                ZPGetUTCOffsetFromTZ(c.utc - 1, true, z.id, &got, nullptr, nullptr);
                EXPECT_EQ(got, c.before) << "just before UTC " << ZPSecondsToUnix(c.utc);
                ZPGetUTCOffsetFromTZ(c.utc, true, z.id, &got, nullptr, nullptr);
                EXPECT_EQ(got, c.after) << "at UTC " << ZPSecondsToUnix(c.utc);
                EXPECT_EQ(ZPConvertTime(c.utc, kZPTZUTC, z.id), c.utc + c.after);
                EXPECT_EQ(ZPConvertTime(c.utc - 1, kZPTZUTC, z.id), c.utc - 1 + c.before);
                // Local times: a change starts, on local clocks, at its moment on the standard-time
                // clocks of the period before it (its UTC instant plus the standard offset then).
                // Earlier local times take the old offset, later ones the new, also inside a
                // skipped or repeated stretch.
                int32_t prevStd = 0, prevTotal = 0;
                ASSERT_TRUE(ZPGetUTCOffsetFromTZ(c.utc - 1, true, z.id, &prevTotal, &prevStd, nullptr));
                ASSERT_EQ(prevTotal, c.before);
                ZPSeconds start = c.utc + prevStd;
                ZPSeconds lo = c.utc + std::min(c.before, c.after), hi = c.utc + std::max(c.before, c.after);
                for (ZPSeconds local : {lo - 1, lo + (hi - lo) / 2, hi, start - 1, start}) {
                    int32_t expect = local < start ? c.before : c.after;
                    EXPECT_EQ(ZPConvertTime(local, z.id, kZPTZUTC), local - expect)
                        << "local " << ZPSecondsToUnix(local) << " around UTC " << ZPSecondsToUnix(c.utc);
                }
            }
        }
    }
    EXPECT_GT(changes, 3000u);
}

TEST_F(TZ, ShippedDataCounts) {
    EXPECT_EQ(ZPTZListIds().size(), 71u);
    EXPECT_EQ(ZPTZDataVersion(), 202502u);  // tzdata 2025b
    // Aliases find their zone's id; the fixed UTC names give the fixed-offset id.
    EXPECT_EQ(ZPTZFindByName("US/Eastern"), ZPTZFindByName("America/New_York"));
    EXPECT_EQ(ZPTZFindByName("Asia/Calcutta"), ZPTZFindByName("Asia/Kolkata"));
    EXPECT_EQ(ZPTZFindByName("Etc/UTC"), kZPTZUTC);
    EXPECT_EQ(ZPTZFindByName("america/new_york"), 0u);  // names are case-sensitive
    unsigned char pname[] = "\x0e" "Europe/Belfast";
    ZPTZId belfast = ZPTZFindByName(pname);
    EXPECT_EQ(belfast, ZPTZFindByName("Europe/London"));
    const TZZone* z = ZPTZFindById(belfast);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name, "Europe/London");  // the primary entry
    EXPECT_TRUE(z->primary);
    EXPECT_EQ(ZPTZFindByName("America/Regina"), 13107688u);
}

// Local times in a repeated or skipped stretch, worked out by hand from the rule that a change
// starts at its time less the daylight saving in force before it. Most changes read a repeated
// hour as the later period and a skipped hour as the later period too; these are the kinds where
// that shortcut and the rule part ways.
TEST_F(TZ, RepeatedAndSkippedLocalTimes) {
    struct Row {
        const char* zone;
        int y, mo, d, h, mi;
        int32_t total, standard, daylight;
        const char* why;
    } rows[] = {
        // The standard offset itself changes (+04:00 to +03:00): the repeated hour is the old one.
        {"Europe/Moscow", 2014, 10, 26, 0, 59, 14400, 14400, 0, "before"},
        {"Europe/Moscow", 2014, 10, 26, 1, 30, 14400, 14400, 0, "repeated hour: +04:00"},
        {"Europe/Moscow", 2014, 10, 26, 2, 0, 10800, 10800, 0, "after"},
        // Negative daylight saving: winter time is standard +02:00 less an hour.
        {"Africa/Windhoek", 2017, 4, 2, 1, 30, 7200, 7200, 0, "repeated hour going into winter time"},
        {"Africa/Windhoek", 2017, 4, 2, 2, 0, 3600, 7200, -3600, "winter time"},
        {"Africa/Windhoek", 2016, 9, 4, 2, 30, 3600, 7200, -3600, "skipped hour leaving winter time"},
        {"Africa/Windhoek", 2016, 9, 4, 3, 0, 7200, 7200, 0, "summer"},
        {"Africa/Casablanca", 2019, 5, 5, 2, 30, 3600, 3600, 0, "repeated hour going into Ramadan time"},
        {"Africa/Casablanca", 2019, 5, 5, 3, 0, 0, 3600, -3600, "Ramadan time"},
        {"Africa/Casablanca", 2019, 6, 9, 2, 30, 0, 3600, -3600, "skipped hour leaving Ramadan time"},
        {"Africa/Casablanca", 2019, 6, 9, 3, 0, 3600, 3600, 0, "after Ramadan"},
        // Daylight time (-04:00 + 1) becomes standard time -03:00 with the same total at midnight:
        // the change starts an hour earlier on local clocks.
        {"America/Argentina/Buenos_Aires", 2000, 3, 2, 22, 59, -10800, -14400, 3600, "daylight time"},
        {"America/Argentina/Buenos_Aires", 2000, 3, 2, 23, 30, -10800, -10800, 0, "standard time"},
        // The usual kind, which every reading agrees on.
        {"America/New_York", 2011, 11, 6, 1, 30, -18000, -18000, 0, "repeated hour: standard time"},
        {"America/New_York", 2011, 3, 13, 2, 30, -14400, -18000, 3600, "skipped hour: daylight time"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.zone) + " " + r.why);
        ZPTZId id = ZPTZFindByName(r.zone);
        ASSERT_NE(id, 0u);
        int32_t total = 1, standard = 1, daylight = 1;
        ASSERT_TRUE(ZPGetUTCOffsetFromTZ(Secs(r.y, r.mo, r.d, r.h, r.mi), false, id, &total, &standard, &daylight));
        EXPECT_EQ(total, r.total);
        EXPECT_EQ(standard, r.standard);
        EXPECT_EQ(daylight, r.daylight);
        EXPECT_EQ(ZPConvertTime(Secs(r.y, r.mo, r.d, r.h, r.mi), id, kZPTZUTC), Secs(r.y, r.mo, r.d, r.h, r.mi) - r.total);
    }
}

// The ids that calendar data carries for the Windows zone names: each must be a shipped zone whose
// standard offset the id's low byte gives (two ids are one above another's and break the pattern).
TEST_F(TZ, WindowsZoneIds) {
    struct Row {
        uint32_t id;
        const char* zone;
    } rows[] = {
        {2621908, "Pacific/Midway"}, {3932632, "Pacific/Honolulu"}, {5243612, "America/Anchorage"},
        {6689248, "America/Tijuana"}, {6554336, "America/Los_Angeles"}, {7864804, "America/Phoenix"},
        {9175780, "America/Denver"}, {10486504, "America/Chicago"}, {11801064, "America/Mexico_City"},
        {13107688, "America/Regina"}, {14418412, "America/Bogota"}, {15729388, "America/New_York"},
        {17043948, "America/Indiana/Indianapolis"}, {18350832, "America/Halifax"}, {19661296, "America/La_Paz"},
        {20320240, "America/Santiago"}, {20972274, "America/St_Johns"}, {22284788, "America/Sao_Paulo"},
        {23593460, "America/Cayenne"}, {23593461, "America/Godthab"}, {26214908, "Atlantic/Azores"},
        {28837376, "Europe/London"}, {27525376, "Atlantic/Reykjavik"}, {30147588, "Europe/Berlin"},
        {34079748, "Europe/Budapest"}, {34079748, "Europe/Warsaw"}, {38011908, "Europe/Paris"},
        {39322376, "Europe/Bucharest"}, {41945608, "Africa/Cairo"}, {43254536, "Africa/Johannesburg"},
        {44565256, "Europe/Kiev"}, {45875464, "Asia/Jerusalem"}, {40633096, "Europe/Chisinau"},
        {48496908, "Asia/Baghdad"}, {49810188, "Europe/Moscow"}, {51118348, "Africa/Nairobi"},
        {52429070, "Asia/Tehran"}, {55050512, "Asia/Dubai"}, {56361232, "Asia/Yerevan"},
        {56426770, "Asia/Kabul"}, {57674516, "Asia/Yekaterinburg"}, {58982678, "Asia/Calcutta"},
        {51118349, "Asia/Novosibirsk"}, {61604124, "Asia/Bangkok"}, {62914848, "Asia/Shanghai"},
        {65536288, "Asia/Singapore"}, {64225568, "Australia/Perth"}, {66847008, "Asia/Taipei"},
        {68157732, "Asia/Tokyo"}, {69468452, "Asia/Seoul"}, {70781732, "Asia/Yakutsk"},
        {72091430, "Australia/Adelaide"}, {73400614, "Australia/Darwin"}, {74711336, "Australia/Brisbane"},
        {76023592, "Australia/Sydney"}, {77332776, "Pacific/Port_Moresby"}, {78645288, "Australia/Hobart"},
        {79956776, "Asia/Vladivostok"}, {83889456, "Pacific/Auckland"}, {85199920, "Pacific/Fiji"},
    };
    std::vector<ZPTZId> all = ZPTZListIds();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.zone);
        EXPECT_EQ(ZPTZFindByName(r.zone), r.id);
        const TZZone* z = ZPTZFindById(r.id);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(z->primary);
        EXPECT_NE(std::find(all.begin(), all.end(), r.id), all.end());
        if (r.id == 23593461 || r.id == 51118349) continue;
        int32_t standard = 0;
        ASSERT_TRUE(ZPGetUTCOffsetFromTZ(Secs(2026, 1, 15), false, r.id, nullptr, &standard, nullptr));
        EXPECT_EQ(standard, int8_t(r.id & 0xFF) * 900);
    }
    // Every id is distinct, and the ids beyond the table take none of its sorting keys.
    std::set<ZPTZId> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), all.size());
    std::set<uint32_t> tableKeys;
    for (const Row& r : rows) tableKeys.insert(r.id >> 16);
    for (ZPTZId id : all) {
        bool inTable = std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.id == id; });
        if (!inTable) {
            EXPECT_EQ(tableKeys.count(id >> 16), 0u) << id;
        }
    }
    unsigned char out[256];
    ASSERT_TRUE(ZPGetTZName(2621908, false, out, sizeof out));
    EXPECT_EQ(P(out), "(GMT-11:00) Midway Island");
    // Vladivostok: +11:00 from 2011-03-27 to 2014-10-26, +10:00 otherwise.
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2012, 1, 1), 79956776), 11 * 3600);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2015, 7, 1), 79956776), 10 * 3600);
}

TEST_F(TZ, NewYork) {
    ZPTZId ny = ZPTZFindByName("America/New_York");
    ASSERT_NE(ny, 0u);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1, 12), ny), -14400);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 12, 1, 12), ny), -18000);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 3, 13, 1, 59, 59), ny), -18000);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 3, 13, 2, 30), ny), -14400);  // skipped hour: daylight time
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 11, 6, 0, 59, 59), ny), -14400);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 11, 6, 1, 30), ny), -18000);  // repeated hour: standard time
    EXPECT_EQ(ZPConvertTime(Secs(2011, 7, 1, 16), kZPTZUTC, ny), Secs(2011, 7, 1, 12));
    EXPECT_EQ(ZPConvertTime(Secs(2011, 7, 1, 16), 0, ny), Secs(2011, 7, 1, 16));
    EXPECT_EQ(ZPConvertTime(3600, kZPTZUTC, ny), 3600);  // first days of the scale: unchanged
    EXPECT_EQ(ZPAdjustTime(Secs(2011, 3, 12, 12), 86400, ny, true), Secs(2011, 3, 13, 13));
    EXPECT_EQ(ZPTimeDiff(Secs(2011, 3, 13, 1), Secs(2011, 3, 13, 3), ny), 3600);
    char iso[32];
    EXPECT_EQ(ZPFormatISO8601UTC(Secs(2011, 7, 1, 12), ny, iso, sizeof iso), 20u);
    EXPECT_STREQ(iso, "2011-07-01T16:00:00Z");

    TZTransition tr;
    int32_t pos = 0;
    ASSERT_TRUE(ZPGetTZRule(ny, Secs(2011, 7, 1), false, &tr, &pos));
    EXPECT_EQ(tr.time, Secs(2011, 3, 13, 2));
    EXPECT_EQ(tr.save, 3600);
    ASSERT_NE(tr.rule, nullptr);
    EXPECT_EQ(tr.rule->letter, "D");
    EXPECT_EQ(tr.line->format, "E%sT");
    EXPECT_GT(pos, 1);
    // Before the first transition the first one is in force.
    ASSERT_TRUE(ZPGetTZRule(ny, Secs(1990, 7, 1), false, &tr, &pos));
    EXPECT_EQ(size_t(pos), ZPTZTransitions(ny)->size());
    EXPECT_EQ(tr.stdOffset, -18000);
}

// Dates past 2040 and far beyond the computed years follow the same rules.
TEST_F(TZ, FarFuture) {
    ZPTZId ny = ZPTZFindByName("America/New_York");
    ZPTZId syd = ZPTZFindByName("Australia/Sydney");
    for (int y : {2041, 2100, 2399, 2500, 3000, 9998}) {
        SCOPED_TRACE(y);
        ZPSeconds dst = ZPNthWeekday(y, 3, 2, 1, 2, 0, 0);
        ZPSeconds end = ZPNthWeekday(y, 11, 1, 1, 2, 0, 0);
        EXPECT_EQ(ZPGetTZOffsetAt(dst - 1, ny), -18000);
        EXPECT_EQ(ZPGetTZOffsetAt(dst + 1800, ny), -14400);
        EXPECT_EQ(ZPGetTZOffsetAt(end - 3601, ny), -14400);
        EXPECT_EQ(ZPGetTZOffsetAt(end - 1800, ny), -18000);
        EXPECT_EQ(ZPGetTZOffsetAt(Secs(y, 1, 15), syd), 39600);
        EXPECT_EQ(ZPGetTZOffsetAt(Secs(y, 7, 15), syd), 36000);
    }
    EXPECT_EQ(ZPConvertTime(Secs(2045, 7, 1, 16), kZPTZUTC, ny), Secs(2045, 7, 1, 12));
}

TEST_F(TZ, FixedOffsetsAndZero) {
    int32_t total = 1, std = 1, dst = 1;
    EXPECT_TRUE(ZPGetUTCOffsetFromTZ(Secs(2011, 7, 1), false, 0x0ACE00E8, &total, &std, &dst));
    EXPECT_EQ(total, -21600);
    EXPECT_EQ(dst, 0);
    EXPECT_TRUE(ZPGetUTCOffsetFromTZ(Secs(2011, 7, 1), false, 0x0ACE0002, &total, nullptr, nullptr));
    EXPECT_EQ(total, 1800);
    EXPECT_FALSE(ZPGetUTCOffsetFromTZ(Secs(2011, 7, 1), false, 0, &total, &std, &dst));
    EXPECT_EQ(total, 0);
    EXPECT_FALSE(ZPGetUTCOffsetFromTZ(Secs(2011, 7, 1), false, 12345, &total, &std, &dst));
    EXPECT_TRUE(ZPIsValidTZ(0));
    EXPECT_TRUE(ZPIsValidTZ(0x0ACE0010));
    EXPECT_FALSE(ZPIsValidTZ(12345));
    EXPECT_FALSE(ZPGetTZRule(0x0ACE0000, Secs(2011, 7, 1), false, nullptr, nullptr));
    EXPECT_EQ(ZPConvertTime(Secs(2011, 7, 1, 12), 0x0ACE0000, 0x0ACE00E8), Secs(2011, 7, 1, 6));
    EXPECT_EQ(ZPConvertTime(Secs(2011, 7, 1, 12), 12345, 0x0ACE00E8), Secs(2011, 7, 1, 12));
}

TEST_F(TZ, OffsetTextAndNames) {
    unsigned char out[256];
    struct {
        int32_t off;
        const char* want;
    } rows[] = {{0, "+0000"}, {-16200, "-0430"}, {19800, "+0530"}, {-36000, "-1000"}, {45 * 60 + 12 * 3600, "+1245"}};
    for (auto& r : rows) {
        ASSERT_TRUE(ZPFormatUTCOffset(r.off, out, sizeof out));
        EXPECT_EQ(P(out), r.want);
    }
    EXPECT_FALSE(ZPFormatUTCOffset(0, out, 6));
    ASSERT_TRUE(ZPFormatUTCOffset(-16200, out, 7));
    EXPECT_EQ(P(out), "-0430");

    ZPTZId regina = ZPTZFindByName("America/Regina");
    ASSERT_TRUE(ZPGetTZName(regina, false, out, 256));
    EXPECT_EQ(P(out), "(GMT-06:00) Saskatchewan");
    ASSERT_TRUE(ZPGetTZName(regina, true, out, 256));
    EXPECT_EQ(P(out), "-0600");
    ASSERT_TRUE(ZPGetTZName(regina, false, out, 100));  // too small for a display name
    EXPECT_EQ(P(out), "-0600");
    const char* list = "Mine=13107688;";
    ASSERT_TRUE(ZPGetTZName(regina, false, out, 256, list));
    EXPECT_EQ(P(out), "Mine");
    ASSERT_TRUE(ZPGetTZName(0x0ACE0000, false, out, 256));
    EXPECT_EQ(P(out), "(GMT) Coordinated Universal Time");
    ASSERT_TRUE(ZPGetTZName(0x0ACE0004, false, out, 256));
    EXPECT_EQ(P(out), "+0100");
    EXPECT_FALSE(ZPGetTZName(12345, false, out, 256));
    EXPECT_FALSE(ZPGetTZName(regina, false, nullptr, 256));
    ASSERT_TRUE(ZPGetTZNameEither(regina, true, out, 256));
    EXPECT_EQ(P(out), "-0600");
}

TEST_F(TZ, ParserStopsOnErrors) {
    const char* list = "Test/Zone=100;Other/Zone=200;";
    std::string good =
        "# a comment\r\n"
        "Rule\tT\t2000\tmax\t-\tMarch\tlastSunday\t1:0u\t1:0\tS\r\n"
        "Rule\tT\t2000\tmax\t-\tOctober\tlastSunday\t1:0u\t0:0\t-\r\n"
        "\r\n"
        "Zone\tTest/Zone\t1:0\tT\tX%sT\r\n"
        "Link\tTest/Zone\tTest/Alias\n";  // parsed and ignored: aliases come from the zone list
    ASSERT_TRUE(ZPTZLoadText(good.data(), good.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZFindByName("Test/Alias"), 0u);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1), 100), 7200);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 1, 1), 100), 3600);
    EXPECT_EQ(ZPTZLastParseError(), "");

    std::string badType = good + "Rule\tT\t2001\tmax\todd\tMarch\tlastSunday\t1:0u\t1:0\tS\r\n"
                                 "Zone\tOther/Zone\t2:0\t-\tZZ\r\n";
    EXPECT_FALSE(ZPTZLoadText(badType.data(), badType.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "Rule.Type is too complex to process.");
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1), 100), 7200);  // what came before stays
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1), 200), 0);     // what came after is not read
    EXPECT_FALSE(ZPIsValidTZ(300));

    std::string badTime = "Rule\tT\t2000\tmax\t-\tMarch\tlastSunday\t1:0uu\t1:0\tS\r\n";
    EXPECT_FALSE(ZPTZLoadText(badTime.data(), badTime.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "Bad time option length");

    std::string badOption = "Rule\tT\t2000\tmax\t-\tMarch\tlastSunday\t1:0q\t1:0\tS\r\n";
    EXPECT_FALSE(ZPTZLoadText(badOption.data(), badOption.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "Unknown time option");

    std::string badDay = "Rule\tT\t2000\tmax\t-\tMarch\tsoon\t1:0\t1:0\tS\r\n";
    EXPECT_FALSE(ZPTZLoadText(badDay.data(), badDay.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "Grammar error: Expected day or week relative");

    std::string badGrammar = "Zone\tTest/Zone\tMarch\t-\tX\r\n";
    EXPECT_FALSE(ZPTZLoadText(badGrammar.data(), badGrammar.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "Parse failed, bad grammar.  Expected symbol type 3, encountered symbol type 6.");

    // A text cut short ends the parse without a console message.
    std::string cut = "Zone\tTest/Zone\t1:0\tT";
    EXPECT_FALSE(ZPTZLoadText(cut.data(), cut.size(), list, strlen(list)));
    EXPECT_EQ(ZPTZLastParseError(), "unexpected end of the zone data");
}

TEST_F(TZ, DaySpecsAndUntilTypes) {
    // "Saturday<=30" and "Friday>23" are exact days, and an UNTIL in standard time ends the line at
    // standard time, not at wall-clock time.
    const char* list = "A=1;B=2;";
    std::string text =
        "Rule\tR\t2010\tmax\t-\tMarch\tSaturday<=30\t0:0\t1:0\tS\r\n"
        "Rule\tR\t2010\tmax\t-\tOctober\tFriday>23\t0:0\t0:0\t-\r\n"
        "Zone\tA\t2:0\tR\tA%s\r\n"
        "Rule\tS\t2000\tmax\t-\tMarch\tlastSunday\t2:0s\t1:0\tS\r\n"
        "Rule\tS\t2000\tmax\t-\tOctober\tlastSunday\t2:0s\t0:0\t-\r\n"
        "Zone\tB\t10:0\tS\tB%s\t2011\tMarch\t27\t2:0:0\ts\r\n"
        "\t\t\t11:0\t-\tB\r\n";
    ASSERT_TRUE(ZPTZLoadText(text.data(), text.size(), list, strlen(list)));
    // 2011: the last Saturday on or before March 30 is March 26; the first Friday after October 23 is October 28.
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 3, 25, 23), 1), 7200);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 3, 26, 1), 1), 10800);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 10, 27, 22), 1), 10800);
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 10, 28, 1), 1), 7200);
    // B leaves its rules at 2011-03-27 02:00 standard time (UTC 16:00 on the 26th), when it is
    // still winter there: the clocks go from 02:00 to 03:00.
    EXPECT_EQ(ZPConvertTime(Secs(2011, 3, 26, 15, 59, 59), kZPTZUTC, 2), Secs(2011, 3, 27, 1, 59, 59));
    EXPECT_EQ(ZPConvertTime(Secs(2011, 3, 26, 16), kZPTZUTC, 2), Secs(2011, 3, 27, 3));
    EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1), 2), 39600);
}

namespace {

// A primary resource file in memory carrying its own zone resources; removed at the end of the scope.
struct ZoneFile {
    CMemFile* file = new CMemFile;
    ZoneFile(uint32_t version, const std::string& text, const std::string& list) {
        ZPHandle h = ZPNewHandle(0);
        file->AdoptHandle(&h);
        CRezFmt* rez = new CRezFmt;
        EXPECT_EQ(rez->CreateOn(file, 0, 0), 0);
        auto add = [&](int16_t id, const std::string& bytes) {
            ZPHandle d = 0;
            ZPPtrToHandle(bytes.data(), &d, bytes.size());
            EXPECT_EQ(rez->AddResource(d, ZPMakeFourCC("ZPTZ"), id, nullptr), 0);
        };
        std::string header;
        for (uint32_t w : {0xBAADF00Du, 1u, version})
            for (int sh = 24; sh >= 0; sh -= 8) header += char(w >> sh);
        add(98, header);
        add(99, list);
        add(100, text);
        EXPECT_EQ(rez->UpdateResFile(), 0);
        ZPSetPrimaryResFile(rez);
    }
    ~ZoneFile() {
        ZPSetPrimaryResFile(nullptr);
        file->Release();
        ZPTZDispose();
    }
};

const char kOwnZone[] = "Zone\tTest/Zone\t3:0\t-\tT3\r\n";
const char kOwnList[] = "Test/Zone=77;";

}  // namespace

// A resource file's zone data replaces the program's only when its version is newer.
TEST_F(TZ, NewerZoneDataInAResourceFileWins) {
    {
        ZoneFile f(202502 + 1, kOwnZone, kOwnList);
        ZPTZDispose();
        EXPECT_EQ(ZPTZFindByName("Test/Zone"), 77u);
        EXPECT_EQ(ZPGetTZOffsetAt(Secs(2011, 7, 1), 77), 10800);
        EXPECT_EQ(ZPTZFindByName("America/New_York"), 0u);
        EXPECT_EQ(ZPTZDataVersion(), 202503u);
    }
    {
        ZoneFile f(202502, kOwnZone, kOwnList);
        ZPTZDispose();
        EXPECT_EQ(ZPTZFindByName("Test/Zone"), 0u);
        EXPECT_NE(ZPTZFindByName("America/New_York"), 0u);
        EXPECT_EQ(ZPTZDataVersion(), 202502u);
    }
}

// Loading inside the task kernel shares the processor: other tasks run while the data is parsed,
// and a second task that needs the data waits for the first one's load.
TEST_F(TZ, LoadingInTasksYields) {
    static int ticksWhileLoading;
    static bool loading;
    static ZPTZId first, second;
    ticksWhileLoading = 0;
    loading = false;
    first = second = 0;
    ZPErr r = ZPTaskRunKernel(0, nullptr, 0,
                              [](void*) -> ZPErr {
                                  ZPTaskCreate(65536, [](ZPTaskID) {
                                      loading = true;
                                      first = ZPTZFindByName("America/New_York");
                                      loading = false;
                                  }, nullptr);
                                  ZPTaskCreate(65536, [](ZPTaskID) {
                                      while (!loading) ZPTaskYield();
                                      second = ZPTZFindByName("Europe/Berlin");
                                  }, nullptr);
                                  ZPTaskCreate(65536, [](ZPTaskID) {
                                      while (!loading) ZPTaskYield();
                                      while (loading) {
                                          ticksWhileLoading++;
                                          ZPTaskYield();
                                      }
                                  }, nullptr);
                                  ZPTaskLeaveCritical(false);
                                  ZPTaskYield();
                                  ZPTaskEnterCritical(false);
                                  return 0;
                              },
                              nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_GT(ticksWhileLoading, 2);  // the parse gave up the processor several times
}

// Threads that need the data at the same moment all get it (each may load a copy; one is kept),
// and compute transitions of the same zone without harm.
TEST_F(TZ, ConcurrentFirstUseFromThreads) {
    std::vector<std::thread> threads;
    std::vector<ZPSeconds> got(8);
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([i, &got] {
            ZPTZId ny = ZPTZFindByName("America/New_York");
            got[size_t(i)] = ZPConvertTime(Secs(2011, 7, 1, 16), kZPTZUTC, ny);
        });
    }
    for (auto& t : threads) t.join();
    for (ZPSeconds g : got) EXPECT_EQ(g, Secs(2011, 7, 1, 12));
}
