// Legacy style block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/styledata.h"

namespace {

// Makes a StyleData block from its parts: font names, runs (start, style) and styles (font, face,
// size and, when face has 0x80, a colour).
struct StyleDataMaker {
    std::vector<std::string> fonts;
    std::vector<std::pair<uint16_t, uint8_t>> runs;
    std::vector<std::vector<uint8_t>> styles;
    std::string Build() const {
        std::string s = {0, 0, 0, 7, char(fonts.size()), 0, char(runs.size() >> 8), char(runs.size()),
                         char(styles.size() >> 8), char(styles.size())};
        for (const auto& f : fonts) s += char(f.size()) + f;
        for (const auto& r : runs) s += std::string{char(r.first >> 8), char(r.first), char(r.second)};
        for (const auto& st : styles) s.append(st.begin(), st.end());
        return s;
    }
};

int32_t Read(const std::string& s, tStyleData* out) {
    return ReadStyleData(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
}

}  // namespace

TEST(StyleData, ReadsFontsRunsAndStyles) {
    StyleDataMaker m;
    m.fonts = {"Arial", "Verdana"};
    m.runs = {{0, 0}, {65000, 1}, {65500, 0}, {100, 1}};
    m.styles = {{16, 0x01, 12}, {2, 0x81, 14, 255, 0, 128}};
    tStyleData d;
    ASSERT_EQ(0, Read(m.Build(), &d));
    EXPECT_EQ(7, d.field2);
    ASSERT_EQ(2u, d.fontNames.size());
    EXPECT_EQ("Verdana", d.fontNames[1]);
    ASSERT_EQ(4u, d.runs.size());
    EXPECT_EQ(65500u, d.runs[2].start);
    EXPECT_EQ(65536u + 100, d.runs[3].start);
    ASSERT_EQ(2u, d.styles.size());
    EXPECT_EQ(16, d.styles[0].font);
    EXPECT_EQ(0, d.styles[0].red);  // no colour: black
    EXPECT_EQ(255, d.styles[1].red);
    EXPECT_EQ(128, d.styles[1].blue);
    EXPECT_EQ(14, d.styles[1].size);
}

TEST(StyleData, EveryCutIsRefused) {
    StyleDataMaker m;
    m.fonts = {"Arial"};
    m.runs = {{0, 0}, {5, 1}};
    m.styles = {{16, 0x01, 12}, {2, 0x81, 14, 1, 2, 3}};
    std::string whole = m.Build();
    tStyleData d;
    ASSERT_EQ(0, Read(whole, &d));
    for (size_t n = 0; n < whole.size(); ++n) {
        EXPECT_EQ(4911, Read(whole.substr(0, n), &d)) << "cut at " << n;
        EXPECT_TRUE(d.runs.empty());
    }
    // A font name whose length byte runs past the block.
    std::string bad = whole;
    bad[10] = char(200);
    EXPECT_EQ(4911, Read(bad, &d));
}
