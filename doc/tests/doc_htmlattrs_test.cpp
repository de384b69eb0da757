// Attribute lists of HTML tags: names, values, quotes and the syntax errors that stop a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/htmlattrs.h"

namespace {

struct A {
    std::string name;
    bool hasValue;
    std::string value;
    char quote;
    bool operator==(const A&) const = default;
};

std::vector<A> Read(const tHTMLAttrList& l) {
    std::vector<A> r;
    for (const tHTMLAttr* a = l.head; a; a = a->next)
        r.push_back({a->name, a->value != nullptr, a->value ? a->value : "", a->quote});
    return r;
}

}  // namespace

TEST(HTMLAttrs, ParseTable) {
    struct Case {
        const char* text;
        int32_t status;
        std::vector<A> attrs;
    };
    const std::vector<Case> cases = {
        {"a=1 b='x y' c", 0, {{"a", true, "1", '"'}, {"b", true, "x y", '\''}, {"c", false, "", '"'}}},
        {"a=1 b='x y' c ", 0, {{"a", true, "1", '"'}, {"b", true, "x y", '\''}, {"c", false, "", '"'}}},
        {"style='background:url('x.gif')'", 0, {{"style", true, "background:url('x.gif')", '\''}}},
        {"a=b'c d'", 0, {{"a", true, "b'c d'", '"'}}},
        {"1a=2", -1, {}},
        {"xml:lang=en", 0, {{"xml:lang", true, "en", '"'}}},
        {"a='x'", 0, {{"a", true, "x", '\''}}},
        {"a=`q r`", 0, {{"a", true, "q r", '`'}}},
        {"a=\"  padded  \"", 0, {{"a", true, "padded", '"'}}},
        {"a=\"x\\\"y\" b=2", 0, {{"a", true, "x\\\"y", '"'}, {"b", true, "2", '"'}}},
        {"ok=1 =bad", -1, {{"ok", true, "1", '"'}}},
        {"a=", -1, {}},
        {"a=\"open", -1, {}},
        {"alt=a\"b src=q", 0, {{"alt", true, "a\"b", '"'}, {"src", true, "q", '"'}}},
        {"HREF = x.htm", 0, {{"HREF", true, "x.htm", '"'}}},
    };
    for (const Case& c : cases) {
        tHTMLAttrList l;
        EXPECT_EQ(l.Parse(c.text, nullptr), c.status) << c.text;
        EXPECT_EQ(Read(l), c.attrs) << c.text;
        l.Clear();
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
    }
}

TEST(HTMLAttrs, ParseStopsAtEndPointer) {
    const std::string s = "a=1 b=2";
    tHTMLAttrList l;
    EXPECT_EQ(l.Parse(s.data(), s.data() + 3), 0);
    EXPECT_EQ(Read(l), (std::vector<A>{{"a", true, "1", '"'}}));
}

TEST(HTMLAttrs, GetIgnoresCaseAndReportsValuelessAttributes) {
    tHTMLAttrList l;
    ASSERT_EQ(l.Parse("HREF=x nowrap href=y ", nullptr), 0);
    int found = -1;
    ASSERT_NE(l.Get("href", &found), nullptr);
    EXPECT_STREQ(l.Get("href", &found), "x");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(l.Get("NOWRAP", &found), nullptr);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(l.Get("title", &found), nullptr);
    EXPECT_EQ(found, 0);
}

TEST(HTMLAttrs, AddAndSetValue) {
    tHTMLAttrList l;
    ASSERT_EQ(l.Add("alt", 3, "'a b'", 5), 0);
    ASSERT_EQ(l.Add("ismap", 5, nullptr, 0), 0);
    EXPECT_EQ(Read(l), (std::vector<A>{{"alt", true, "a b", '\''}, {"ismap", false, "", '"'}}));
    ASSERT_EQ(tHTMLAttrList::SetValue(l.head, "changed"), 0);
    ASSERT_EQ(tHTMLAttrList::SetValue(l.tail, nullptr), 0);
    EXPECT_EQ(Read(l), (std::vector<A>{{"alt", true, "changed", '\''}, {"ismap", false, "", '"'}}));
}
