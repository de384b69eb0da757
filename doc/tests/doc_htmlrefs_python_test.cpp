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
};

std::string Unhex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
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
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) list.push_back({line.substr(0, tab), Unhex(line.substr(tab + 1))});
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

TEST(HTMLReferencesAsPython, TheTwoHtml401CodePoints) {
    doctest::HtmlReadRun r;
    std::string lang = "&lang;&rang;";
    char* end = r.p.DecodeEntitiesInPlace(lang.data(), 65001);
    EXPECT_EQ("\xE2\x8C\xA9\xE2\x8C\xAA", std::string(lang.data(), size_t(end - lang.data())));
}
