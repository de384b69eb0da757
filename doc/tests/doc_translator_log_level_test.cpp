// The translators' log level: lines above the level set are neither formatted nor handed to the
// log procedure; lines at or below it are; without a level every line goes. The output does not
// depend on it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <string>

#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc_test_sinks.h"

namespace {

std::map<int32_t, int> gLevels;  // lines received per level

void Record(int32_t level, const char*, ...) { gLevels[level]++; }

// Plain text through the text-to-HTML writer, the log at `level` (none: INT32_MAX untouched).
std::string Translate(bool setLevel, int32_t level) {
    gLevels.clear();
    doctest::StringDocBuf sink;
    CDTTextHTML w;
    w.SetSrcCharSet(65001);
    w.SetDstCharSet(65001);
    if (setLevel) w.SetLogLevel(level);
    EXPECT_EQ(w.IOutboundTranslator(&sink, Record, nullptr, nullptr), 0);
    CDTMG mg;
    if (setLevel) mg.SetLogLevel(level);
    EXPECT_EQ(mg.IInboundTranslator(&w, Record, nullptr, nullptr), 0);
    mg.SetSrcCharSet(65001);
    mg.SetDstCharSet(65001);
    const std::string text = "Hello <world> & friends\r\nsecond line\r\n";
    EXPECT_EQ(mg.BodyData(text.data(), text.size()), 0);
    EXPECT_EQ(mg.BodyData(nullptr, 0), 0);
    return sink.text;
}

TEST(TranslatorLogLevel, LinesAboveTheLevelAreDroppedOthersKept) {
    const std::string all = Translate(false, 0);
    // Without a level the per-character trace (level 7) and the call trace (level 6) arrive.
    ASSERT_GT(gLevels[7], 30);
    ASSERT_GT(gLevels[6], 0);
    const std::map<int32_t, int> every = gLevels;
    struct Case {
        int32_t level;
        bool six, seven;
    } cases[] = {{7, true, true}, {6, true, false}, {5, false, false}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(Translate(true, c.level), all);
        EXPECT_EQ(gLevels[7], c.seven ? every.at(7) : 0);
        EXPECT_EQ(gLevels[6], c.six ? every.at(6) : 0);
        for (auto& [level, n] : gLevels) {
            if (level > c.level) EXPECT_EQ(n, 0) << level;
        }
    }
}

}  // namespace
