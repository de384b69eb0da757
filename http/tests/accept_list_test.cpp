// The weighted media lists of the "Accept" header: the order of the entries, which types each
// list keeps, the quality of a type, and q values compared with the weights Python computes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/accept_list.h"
#include "url_oracle.h"

namespace {

// The list as "type=weight" texts in its order.
std::vector<std::string> Entries(const CAcceptClass& list) {
    // An entry for text/html with q=0.5 becomes "text/html=500", weights being thousandths.
    // Comparing whole vectors checks types, weights and order at once.
    std::vector<std::string> out;
    for (size_t i = 0; i < list.Count(); i++)
        out.push_back(std::string(list.Entry(i)->mediaType) + "=" + std::to_string(list.Entry(i)->weight));
    return out;
}

using Types = std::vector<std::string>;

}  // namespace

TEST(HTTPAccept, OrderTypesAndWeights) {
    struct Case {
        const char* header;
        Types page;   // CAccept
        Types image;  // CAcceptImage
    } cases[] = {
        {"text/html;q=0.5, text/plain;q=0.25", {"text/html=500", "text/plain=250"}, {}},
        {"text/plain;q=0.9, text/html", {"text/html=1000", "text/plain=900"}, {}},
        {"a/b;q=0.5, c/d;q=0.5, e/f, g/h;q=0.5", {"e/f=1000", "a/b=500", "c/d=500", "g/h=500"}, {}},
        {"text/html; q=0.5", {"text/html=1000"}, {}},            // a blank before the name: another name
        {"text/html;level=1;q=0.5", {"text/html=1000"}, {}},     // only the first parameter counts
        {"text/html;Q=0.125", {"text/html=125"}, {}},
        {"text/html;q=0", {"text/html=0"}, {}},
        {"text/html;q=1.000", {"text/html=1000"}, {}},
        {"*/*, image/png, image/gif;q=0.8, application/vnd.ms-excel, application/msword, text/xml",
         {"text/xml=1000"},
         {"image/png=1000", "image/gif=800"}},
        {"wml, text/html", {"text/vnd.wap.wml=1000", "text/html=1000"}, {}},
        {"text/html, TEXT/HTML;q=0.1", {"text/html=1000"}, {}},  // a type already listed
        {" ,, ;q=0.5,  text/a  ,", {"text/a=1000"}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        CAccept page;
        CAcceptImage image;
        EXPECT_TRUE(page.Parse(c.header));
        EXPECT_TRUE(image.Parse(c.header));
        EXPECT_EQ(Entries(page), c.page);
        EXPECT_EQ(Entries(image), c.image);
        // Parsed and empty are separate states: after the header "" the list is parsed and yet has
        // no entries.
        EXPECT_TRUE(page.IsParsed());
        EXPECT_EQ(page.IsEmpty(), c.page.empty());
    }
}

TEST(HTTPAccept, QualityOfAType) {
    CAccept list;
    ASSERT_TRUE(list.Parse("text/xml;q=0.3, application/json;q=0.7, text/*;q=0.2, text/plain;q=0"));
    // An "x-server-parsed-" subtype is looked up without that part, under its own main type:
    // text/x-server-parsed-xml finds text/xml and gets 300, while text/x-server-parsed-json looks
    // for text/json and gets 0. The 1 for HTML is the lowest weight above "not acceptable".
    struct Case {
        const char* type;
        int32_t weight;
    } cases[] = {
        {"text/xml", 300},
        {"TEXT/XML", 300},
        {"text/x-server-parsed-xml", 300},
        {"application/x-server-parsed-json", 700},
        {"text/x-server-parsed-json", 0},  // text/json is not listed
        {"text/html", 1},                  // not listed, but HTML is always acceptable
        {"text/x-server-parsed-html", 1},
        {"text/plain", 0},                 // listed as not acceptable
        {"text/css", 0},                   // "text/*" matches only itself
        {"text/*", 200},
        {"image/png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(list.GetQuality(c.type), c.weight);
    }
    // A list that never parsed a header answers like one that does not name the type.
    CAccept empty;
    EXPECT_EQ(empty.GetQuality("text/html"), 1);
    EXPECT_EQ(empty.GetQuality("text/plain"), 0);
}

TEST(HTTPAccept, CursorContainsAndClear) {
    CAcceptImage image;
    ASSERT_TRUE(image.Parse("image/gif;q=0.5, image/png, text/html"));
    // png comes first although gif is written first, since its weight is 1000 against 500. The
    // subtype is returned without "image/".
    EXPECT_STREQ(image.FirstSubtype(), "png");
    EXPECT_TRUE(image.Contains("PNG"));  // Contains leaves the cursor
    EXPECT_STREQ(image.NextSubtype(), "gif");
    EXPECT_EQ(image.NextSubtype(), nullptr);
    EXPECT_FALSE(image.Contains("html"));
    CAccept page;
    ASSERT_TRUE(page.Parse("text/html, text/plain;q=0.5"));
    EXPECT_STREQ(page.First(), "text/html");
    // The match is the last entry, so if Contains moved the cursor, the Next below would return
    // null instead of text/plain.
    EXPECT_TRUE(page.Contains("Text/Plain"));
    EXPECT_STREQ(page.Next(), "text/plain");
    EXPECT_EQ(page.Next(), nullptr);
    // Clear also takes back the parsed state, which tells a cleared list from one that parsed an
    // empty header.
    page.Clear();
    EXPECT_FALSE(page.IsParsed());
    EXPECT_TRUE(page.IsEmpty());
    EXPECT_EQ(page.First(), nullptr);
}

TEST(HTTPAccept, QValuesAgreeWithPython) {
    const std::vector<std::string> values = {
        "1", "1.0", "1.000", "0", "0.0", "0.5", "0.25", "0.125", "0.1", "0.01", "0.001", "0.0001", "0.9999",
        "0.29", "0.333333", ".5", "1.", "5", "-1", "-0.5", "+0.5", "2.5", "1.5", "-0", "99999999999999999999",
        "0.5 ", " 0.7", "abc", "", "0.5x", "1e-1", "--1", "0.5.5", ".", "0000.750",
    };
    std::vector<std::string> requests;
    // Sent as hex so that blanks inside a value, as in "0.5 ", cannot be confused with the blank
    // of the request.
    for (const std::string& v : values) requests.push_back("q " + urloracle::Hex(v));
    std::vector<std::string> want = urloracle::Ask(requests);
    // Answers are matched to values by index, so Ask has to return one for each request, in the
    // order sent.
    for (size_t i = 0; i < values.size(); i++) {
        SCOPED_TRACE("q=" + values[i]);
        CAccept list;
        ASSERT_TRUE(list.Parse(("text/html;q=" + values[i]).c_str()));
        // Holds for malformed values such as "abc" too: a bad q changes the weight but does not
        // drop the type. Entry(0) is read next, hence ASSERT.
        ASSERT_EQ(list.Count(), 1u);
        EXPECT_EQ(std::to_string(list.Entry(0)->weight), want[i]);
        // The weight worked out directly must equal the one that came through the header parser.
        EXPECT_EQ(CAcceptClass::WeightOf(values[i].c_str()), list.Entry(0)->weight);
    }
}

TEST(HTTPAccept, ManyElementsStaySorted) {
    std::string header;
    // All types differ, so none is dropped as a duplicate, and the comma at the end adds no entry.
    // Weights repeat, though: entries 7 and 1007 both get q=0.7, and 0.10 equals 0.100.
    for (int i = 0; i < 2000; i++) header += "t/x" + std::to_string(i) + ";q=0." + std::to_string(i % 1000) + ",";
    CAccept list;
    ASSERT_TRUE(list.Parse(header.c_str()));
    ASSERT_EQ(list.Count(), 2000u);
    // Neighbours may be equal because of those ties, so the check is "not less" rather than
    // "greater".
    for (size_t i = 1; i < list.Count(); i++) EXPECT_GE(list.Entry(i - 1)->weight, list.Entry(i)->weight);
}
