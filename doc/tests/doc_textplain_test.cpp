// Plain-text translator: wrapping, quoting, hidden text, rules, limits, reading side events.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "doc/dttextplain.h"
#include "doc_test_sinks.h"
#include "zp/zp_config.h"

using doctest::StringDocBuf;

namespace {

// Form 81 values for a test; removed again in tear-down.
class FakeConfig : public ZPConfigSource {
public:
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = shorts.find(form * 10000 + field);
        if (it == shorts.end()) return false;
        *value = it->second;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find(form * 10000 + field);
        if (it == strings.end() || !buf) return false;
        std::snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
    std::map<int, int16_t> shorts;
    std::map<int, std::string> strings;
};

class TextPlain : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ZPGetConfigSource();
        ZPSetConfigSource(&config_);
    }
    void TearDown() override { ZPSetConfigSource(saved_); }

    void Start(CDTTextPlain* w) {
        ASSERT_EQ(0, w->IOutboundTranslator(&sink_, nullptr, nullptr, nullptr));
        w->SetSrcCharSet(65001);
        w->SetDstCharSet(65001);
    }
    static void Put(CDTTextPlain* w, const std::string& s) { ASSERT_EQ(0, w->Body(s.data(), s.size())); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < sink_.text.size()) {
            size_t e = sink_.text.find("\r\n", pos);
            if (e == std::string::npos) e = sink_.text.size();
            out.push_back(sink_.text.substr(pos, e - pos));
            pos = e + 2;
        }
        return out;
    }

    FakeConfig config_;
    ZPConfigSource* saved_ = nullptr;
    StringDocBuf sink_;
};

std::string Words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word") + std::to_string(i % 10) + "x";
    return s;
}

}  // namespace

TEST_F(TextPlain, WrapsAtLastSpaceWithinWidth) {
    CDTTextPlain w;
    Start(&w);
    EXPECT_EQ(75, w.WrapWidth());
    std::string para = Words(60);
    Put(&w, para);
    Put(&w, "\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    auto lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    std::string joined;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 75u) << lines[i];
        if (!lines[i].empty()) joined += (joined.empty() ? "" : " ") + lines[i];
        // Broken at the last space: the next word would not have fitted.
        if (i + 2 < lines.size() && !lines[i + 1].empty()) {
            size_t nextWord = lines[i + 1].find(' ');
            EXPECT_GT(lines[i].size() + 1 + (nextWord == std::string::npos ? lines[i + 1].size() : nextWord), 75u);
        }
    }
    EXPECT_EQ(para, joined);
    EXPECT_EQ("", lines.back());  // the document ends with an empty line
}

TEST_F(TextPlain, WrapWidthFromConfiguration) {
    config_.shorts[81 * 10000 + 1700] = 10;  // below the least: 40
    CDTTextPlain w;
    Start(&w);
    EXPECT_EQ(40, w.WrapWidth());
    config_.shorts[81 * 10000 + 1700] = 60;
    CDTTextPlain w2;
    StringDocBuf other;
    ASSERT_EQ(0, w2.IOutboundTranslator(&other, nullptr, nullptr, nullptr));
    EXPECT_EQ(60, w2.WrapWidth());
}

// A word that no space lets wrap stays whole up to the longest line mail may carry (998 octets);
// only a longer one is cut, at that length.
TEST_F(TextPlain, LongWordStaysWholeUpToTheMailLineLimit) {
    struct Case {
        size_t letters;
        std::vector<size_t> lines;
    };
    for (const Case& c : std::vector<Case>{{300, {300}}, {997, {997}}, {998, {998}}, {999, {998, 1}},
                                           {2100, {998, 998, 104}}}) {
        SCOPED_TRACE(c.letters);
        sink_.text.clear();
        CDTTextPlain w;
        Start(&w);
        Put(&w, std::string(c.letters, 'a'));
        ASSERT_EQ(0, w.Body(nullptr, 0));
        auto lines = Lines();
        ASSERT_EQ(c.lines.size() + 1, lines.size());
        for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(std::string(c.lines[i], 'a'), lines[i]);
        EXPECT_EQ("", lines.back());
    }
}

TEST_F(TextPlain, LeadingDotDoubled) {
    CDTTextPlain w;
    Start(&w);
    Put(&w, ".hidden\rok\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("..hidden\r\nok\r\n\r\n", sink_.text);
}

TEST_F(TextPlain, QuotedPrintableBodyFromConfiguration) {
    config_.shorts[81 * 10000 + 1708] = 1;
    CDTTextPlain w;
    Start(&w);
    Put(&w, ".dot caf\xC3\xA9\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("..dot caf=C3=A9\r\n", sink_.text);
}

TEST_F(TextPlain, QuotedLinesMarkedAlsoAfterWrapping) {
    CDTTextPlain w;
    Start(&w);
    Put(&w, "Intro\r");
    w.Face(0x20);
    Put(&w, Words(40));
    Put(&w, "\r");
    w.Face(0);
    Put(&w, "After\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    auto lines = Lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ("Intro", lines[0]);
    size_t i = 1;
    for (; i < lines.size() && lines[i] != "After"; ++i) {
        ASSERT_FALSE(lines[i].empty());
        EXPECT_EQ('>', lines[i][0]) << lines[i];
        EXPECT_LE(lines[i].size(), 75u);
    }
    EXPECT_GE(i, 3u);
    EXPECT_LT(i, lines.size());
}

TEST_F(TextPlain, HiddenTextLeftOut) {
    CDTTextPlain w;
    Start(&w);
    Put(&w, "shown ");
    w.Face(0x2000);
    Put(&w, "secret");
    w.Face(0);
    Put(&w, "again\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("shown again\r\n\r\n", sink_.text);
}

TEST_F(TextPlain, RuleAndPageBreak) {
    CDTTextPlain w;
    Start(&w);
    Put(&w, "x");
    w.Rule(1, 1, 0, 50, 0, 0, 1);
    Put(&w, "R");  // the rule's own placeholder character
    Put(&w, "\r");
    w.PageBreak(0);
    Put(&w, "\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("x\r\n" + std::string(19, ' ') + std::string(37, '-') + "\r\n\f\r\n\r\n", sink_.text);
}

TEST_F(TextPlain, SkipAndMaxLength) {
    CDTTextPlain w;
    Start(&w);
    w.SetSkipCount(10);
    w.SetMaxLength(5);
    Put(&w, "0123456789abcdefghij");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("abcde\r\n\r\n", sink_.text);
}

TEST_F(TextPlain, EscapeFlags) {
    CDTTextPlain w;
    Start(&w);
    w.SetEscapeFlags(3);
    Put(&w, "a<b & 'c' \"d\" \\");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    EXPECT_EQ("a&lt;b &amp; \\'c\\' &quot;d&quot; \\\\\r\n\r\n", sink_.text);
}

TEST_F(TextPlain, BadArguments) {
    CDTTextPlain w;
    Start(&w);
    EXPECT_EQ(kDTErrEndWithLength, w.Body(nullptr, 3));
    CDTTextPlain r;
    EXPECT_EQ(0, r.BodyData(nullptr, 0));
    EXPECT_EQ(kDTErrBadArgument, r.BodyData(nullptr, 3));
    EXPECT_EQ(kDTErrBadArgument, r.BodyData("x", 0));
}

namespace {
class EventRecorder : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char* t, uint64_t n) override {
        log += t ? "[" + std::string(t, n) + "]" : "[end]";
        return 0;
    }
    void Face(int16_t f) override { log += "F" + std::to_string(f); }
    void Font(const char* name) override { log += std::string("N:") + name; }
    void Size(int16_t s) override { log += "S" + std::to_string(s); }
    void Colour(uint16_t r, uint16_t g, uint16_t b) override {
        log += "C" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
    }
    std::string log;
};
}  // namespace

TEST_F(TextPlain, ReadingSideSwitchesToQuotedFont) {
    config_.shorts[81 * 10000 + 1604] = 1;  // quoted text in red
    config_.strings[81 * 10000 + 1608] = "Geneva / Arial";
    EventRecorder partner;
    CDTTextPlain r;
    ASSERT_EQ(0, r.IInboundTranslator(&partner, nullptr, nullptr, nullptr));
    EXPECT_EQ("F0N:GenevaS9C0,0,0", partner.log);
    partner.log.clear();
    ASSERT_EQ(0, r.BodyData(">quoted", 7));
    ASSERT_EQ(0, r.BodyData("\r", 1));
    ASSERT_EQ(0, r.BodyData(">more", 5));
    ASSERT_EQ(0, r.BodyData("\r", 1));
    ASSERT_EQ(0, r.BodyData("plain", 5));
    EXPECT_EQ("F32N:GenevaS9C221,0,0[>quoted][\r][>more][\r]F0N:GenevaS9C0,0,0[plain]", partner.log);
    ASSERT_EQ(0, r.Body(nullptr, 0));
    EXPECT_NE(std::string::npos, partner.log.find("[end]"));
}

TEST_F(TextPlain, BulletListItemsAndContinuationLines) {
    CDTTextPlain w;
    Start(&w);
    w.Indents(0, 36, 0);  // total width 4, lead (36 - 18) / 8 = 2, gap 1
    tNumSpec bullets;
    bullets.listType = 1;
    bullets.styleFlags = 8;
    w.NumSpec(bullets, nullptr, 0);
    Put(&w, "first\rsecond " + Words(20) + "\r");
    w.NumSpec(tNumSpec(), nullptr, 0);
    w.Indents(0, 0, 0);
    Put(&w, "after\r");
    w.Indents(0, 36, 0);
    w.NumSpec(bullets, nullptr, 0);
    Put(&w, "again\r");
    ASSERT_EQ(0, w.Body(nullptr, 0));
    auto lines = Lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ("  \xE2\x80\xA2 first", lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("  \xE2\x80\xA2 second ", 0)) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("    word", 0)) << lines[2];  // continuation: lead, one space, gap
    size_t after = 0;
    while (after < lines.size() && lines[after] != "after") ++after;
    ASSERT_LT(after + 1, lines.size());
    EXPECT_EQ("  \xE2\x80\xA2 again", lines[after + 1]);
}
