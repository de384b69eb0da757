// Character references against Python's html.unescape: every HTML 4.01 name and numeric
// references around every edge (controls, the Windows-1252 block, surrogates, non-characters, the
// end of Unicode and past it) decode to the same UTF-8, in attribute text and in running text.
// Controls and non-characters decode to nothing, as Python has them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "doc_html_recorder.h"
#include "doc_html_support.h"

namespace {

struct Expected {
    std::string ref;
    std::string utf8;
    std::string cp1252;  // "?" where Windows-1252 has no such character
    std::string latin2;  // the same for ISO 8859-2
};

std::string Unhex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    if (hex == "?") return hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<Expected> PythonsReading() {
    int rc = 0;
    const std::string out =
        doctest::RunCapture("/usr/bin/python3 " ZR_SOURCE_DIR "/doc/tests/data/unescape_refs.py", &rc);
    std::vector<Expected> list;
    if (rc != 0) return list;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            f.push_back(line.substr(from, tab - from));
        f.push_back(line.substr(from));
        if (f.size() == 4) list.push_back({f[0], Unhex(f[1]), Unhex(f[2]), Unhex(f[3])});
    }
    return list;
}

// The table keeps HTML 4.01's code points for these two (U+2329, U+232A); HTML5, and so Python,
// moved them to the mathematical angle brackets U+27E8 and U+27E9.
bool Html401Only(const std::string& ref) { return ref == "&lang;" || ref == "&rang;"; }

std::string Shown(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out.empty() ? "(nothing)" : out;
}

std::string Listed(const std::vector<std::string>& wrong) {
    std::string s = std::to_string(wrong.size()) + " differ:";
    for (size_t i = 0; i < wrong.size() && i < 20; i++) s += "\n  " + wrong[i];
    return s;
}

}  // namespace

TEST(HTMLReferencesAsPython, InAttributeText) {
    const auto expected = PythonsReading();
    ASSERT_GT(expected.size(), 6000u) << "python3 did not list the references";
    doctest::HtmlReadRun r;
    ASSERT_TRUE(r.ok);
    std::vector<std::string> wrong;
    for (const auto& e : expected) {
        if (Html401Only(e.ref)) continue;
        std::string buf = e.ref;
        char* end = r.p.DecodeEntitiesInPlace(buf.data(), 65001);
        const std::string got(buf.data(), size_t(end - buf.data()));
        if (got != e.utf8) wrong.push_back(e.ref + " gives " + Shown(got) + ", Python " + Shown(e.utf8));
    }
    EXPECT_TRUE(wrong.empty()) << Listed(wrong);
}

TEST(HTMLReferencesAsPython, InRunningText) {
    const auto expected = PythonsReading();
    ASSERT_GT(expected.size(), 6000u) << "python3 did not list the references";
    std::vector<std::string> wrong;
    for (const auto& e : expected) {
        if (Html401Only(e.ref)) continue;
        // Between two letters, so that white space in the result is not leading or trailing.
        doctest::HtmlReadRun r;
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(0, r.Read("a" + e.ref + "b"));
        const std::string got = r.rec.text_;
        if (got != "a" + e.utf8 + "b") wrong.push_back(e.ref + " gives " + Shown(got) + ", Python a+" + Shown(e.utf8) + "+b");
    }
    EXPECT_TRUE(wrong.empty()) << Listed(wrong);
}

// In a single-byte target page a reference gives Python's character in that page; where the page has
// no such character a stand-in is written, which Python has no word on.
TEST(HTMLReferencesAsPython, InSingleBytePages) {
    const auto expected = PythonsReading();
    ASSERT_GT(expected.size(), 6000u) << "python3 did not list the references";
    for (const uint16_t cp : {uint16_t(1252), uint16_t(28592)}) {
        doctest::HtmlReadRun r(cp, cp, cp);
        ASSERT_TRUE(r.ok);
        std::vector<std::string> wrong;
        size_t compared = 0;
        for (const auto& e : expected) {
            const std::string& want = cp == 1252 ? e.cp1252 : e.latin2;
            if (want == "?" || Html401Only(e.ref)) continue;
            compared++;
            std::string buf = e.ref;
            char* end = r.p.DecodeEntitiesInPlace(buf.data(), cp);
            const std::string got(buf.data(), size_t(end - buf.data()));
            if (got != want) wrong.push_back(e.ref + " gives " + Shown(got) + ", Python " + Shown(want));
        }
        EXPECT_GT(compared, 500u) << cp;  // 720 and 584 when written
        EXPECT_TRUE(wrong.empty()) << "code page " << cp << ": " << Listed(wrong);
    }
}

TEST(HTMLReferencesAsPython, TheTwoHtml401CodePoints) {
    doctest::HtmlReadRun r;
    std::string lang = "&lang;&rang;";
    char* end = r.p.DecodeEntitiesInPlace(lang.data(), 65001);
    EXPECT_EQ("\xE2\x8C\xA9\xE2\x8C\xAA", std::string(lang.data(), size_t(end - lang.data())));
}
