#include "zp/zp_tz.h"

#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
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
                // Local times: before the change the old offset; in the skipped or repeated stretch
                // and after it the new one.
                ZPSeconds lo = c.utc + std::min(c.before, c.after), hi = c.utc + std::max(c.before, c.after);
                EXPECT_EQ(ZPConvertTime(lo - 1, z.id, kZPTZUTC), lo - 1 - c.before) << "local before the change";
                EXPECT_EQ(ZPConvertTime(lo + (hi - lo) / 2, z.id, kZPTZUTC), lo + (hi - lo) / 2 - c.after)
                    << "inside the skipped/repeated stretch";
                EXPECT_EQ(ZPConvertTime(hi, z.id, kZPTZUTC), hi - c.after) << "local after the change";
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
