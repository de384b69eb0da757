// IS Script: tokens, precedence, values, the built-in functions, and the bounds on bad input.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/var_tables.h"

namespace {

// A connection's stores for one test.
struct ScriptConn {
    ScriptConn() {
        conn.templateVars = &vars;
        conn.arrayVars = &arrays;
        conn.macros = &macros;
        conn.templateName = "test";
    }
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    CHTTPMacroTable macros;
    tISScriptConn conn;
};

// The outcome of one evaluation as text: "n:<number>", "s:<text>" or "fail".
std::string Eval(tISScriptConn& conn, const std::string& expr) {
    const char* text = nullptr;
    int64_t value = 0;
    bool isNumber = false;
    if (!EvalISScript(conn, expr.data(), expr.size(), &text, &value, &isNumber)) return "fail";
    if (isNumber) return "n:" + std::to_string(value);
    return "s:" + std::string(text);
}

struct Row {
    const char* expr;
    const char* expected;
};

// Each row evaluated on fresh stores holding the variables given.
void RunRows(const Row* rows, size_t count, std::initializer_list<std::pair<const char*, const char*>> vars = {}) {
    for (size_t i = 0; i < count; i++) {
        ScriptConn c;
        for (auto& v : vars) c.vars.SetVar(v.first, v.second);
        EXPECT_EQ(Eval(c.conn, rows[i].expr), rows[i].expected) << "expression: " << rows[i].expr;
    }
}

TEST(ISScriptNumbers, LiteralsTable) {
    struct {
        const char* text;
        bool ok;
        int64_t value;
    } rows[] = {{"0x1F", true, 31},  {"010", true, 8},      {"08", true, 8},       {"-7", true, -7},
                {"-010", false, 0},  {"-0x10", false, 0},   {"5 ", false, 0},      {"12ab", false, 0},
                {"", false, 0},      {"+", true, 0},        {"9223372036854775807", true, INT64_MAX},
                {"-9223372036854775808", true, INT64_MIN},  {"9223372036854775808", false, 0},
                {"0xFFFFFFFFFFFFFFFF", true, -1},           {"0x10000000000000000", false, 0},
                {"99999999999999999999", false, 0}};
    for (const auto& r : rows) {
        int64_t v = 12345;
        EXPECT_EQ(ParseNumberLiteral(r.text, &v), r.ok) << "literal: '" << r.text << "'";
        if (r.ok) {
            EXPECT_EQ(v, r.value) << "literal: '" << r.text << "'";
        }
    }
}

TEST(ISScriptEval, PrecedenceAndArithmetic) {
    const Row rows[] = {
        {"1 + 2 * 3", "n:7"},
        {"10 - 2 * 3 - 1", "n:5"},  // 10 - ((2 * 3) - 1): one level of precedence only
        {"2 * 3 + 1", "n:7"},
        {"10 - 2 - 3", "n:5"},
        {"10 / 3", "n:3"},
        {"-7 / 2", "n:-3"},
        {"-7 % 2", "n:-1"},
        {"7 % -2", "n:1"},
        {"0x10 + 010", "n:24"},
        {"3 -5", "n:-2"},
        {"-5", "n:-5"},
        {"6 & 3", "n:2"},
        {"6 | 3", "n:7"},
        {"6 ^ 3", "n:5"},
        {"(1 + 2) * 3", "n:9"},
        {"((((7))))", "n:7"},
        {"()", "n:1"},
        {"", "n:0"},
        {"   ", "n:0"},
        {"1 + 2 ", "n:3"},
        {"!0", "n:1"},
        {"!5", "n:0"},
        {"1 && 0", "n:0"},
        {"0 || 3", "n:1"},
        {"1 || 0 && 0", "n:0"},  // && and || have one rank and group from the left
        {"'' && 1", "n:1"},      // an empty quoted string is true
        {"2 == 1 + 1", "n:1"},
        {"(1 + 1) == 2", "n:1"},
        {"1 + 1 == 2", "fail"},  // a comparison takes no arithmetic on its left
        {"1 | 2 | 3", "fail"},
        {"'a' + 1", "fail"},
        {"1 += 1", "fail"},
        {"(1", "fail"},
        {"1)", "fail"},
        {"1 2", "fail"},  // only texts and references join with a following word
    };
    RunRows(rows, std::size(rows));
}

TEST(ISScriptEval, IntegerOverflowAndDivisionFail) {
    const Row rows[] = {
        {"9223372036854775807 + 1", "fail"},
        {"9223372036854775807 + 0", "n:9223372036854775807"},
        {"-9223372036854775807 - 1", "n:-9223372036854775808"},
        {"-9223372036854775807 - 2", "fail"},
        {"4611686018427387904 * 2", "fail"},
        {"4611686018427387903 * 2", "n:9223372036854775806"},
        {"(-9223372036854775807 - 1) / -1", "fail"},
        {"(-9223372036854775807 - 1) % -1", "n:0"},
        {"1/0", "fail"},
        {"5 % 0", "fail"},
        {"99999999999999999999", "fail"},  // a literal beyond 64 bits is no token
        {"1 + 0x10000000000000000", "fail"},
        {"1 + 99999999999999999999x", "s:199999999999999999999x"},  // a word, not a literal
        {"$big - 1", "fail"},              // nor a value beyond 64 bits read as a number
        {"$max++", "fail"},
        {"$max", "n:9223372036854775807"},
    };
    RunRows(rows, std::size(rows), {{"big", "99999999999999999999x"}, {"max", "9223372036854775807"}});
}

TEST(ISScriptEval, StringsVersusNumbers) {
    const Row rows[] = {
        {"'it's'", "s:it's"},
        {"'abc", "s:abc"},
        {"'%%'", "s:%%"},
        {"'0x10'", "s:0x10"},
        {"'x' -5", "s:x -5"},
        {"abc def", "s:abc def"},
        {"abc   def", "s:abc def"},
        {"$s == 'ABC'", "n:0"},
        {"$s == 'abc'", "n:1"},
        {"$s =~ 'ABC'", "n:1"},
        {"$s !~ 'ABC'", "n:0"},
        {"$s != 'abd'", "n:1"},
        {"$s < 'abd'", "n:1"},
        {"$s > 'abd'", "n:0"},
        {"$s >= 'abc'", "n:1"},
        {"$n == '5'", "n:1"},      // a number on the left compares as numbers
        {"$n == '05x'", "n:1"},    // the right text by its leading integer (octal 05)
        {"$n > '10'", "n:0"},
        {"$t == 5", "n:0"},        // a text on the left compares as text
        {"$n + 'a'", "s:5a"},
        {"$n + 1", "n:6"},
        {"$nine > $ten", "n:0"},   // numeric values compare as numbers, not as text
        {"$first $last", "s:Ann Lee"},
        {"$first'abc'", "s:"},      // joins to the reference $firstabc, which is unknown
        {"$first 'abc'", "s:Ann abc"},
        {"${first}abc", "s:Annabc"},
        {"($s)", "s:abc"},
        {"$empty && $never", "n:0"},
        {"$empty || 1", "n:1"},
        {"!$empty", "n:1"},
        {"$a ^ $b", "n:6"},
        {"$a^$b", "s:3^5"},  // one reference text
        {"$a % $b + 1", "n:4"},
        {"$a | $b | $a", "fail"},
    };
    RunRows(rows, std::size(rows),
            {{"s", "abc"}, {"n", "5"}, {"t", "5x"}, {"nine", "9"}, {"ten", "10"}, {"first", "Ann"}, {"last", "Lee"},
             {"empty", ""}, {"a", "3"}, {"b", "5"}});
}

TEST(ISScriptEval, IncrementsWriteTheVariable) {
    ScriptConn c;
    c.vars.SetVar("n", "5");
    EXPECT_EQ(Eval(c.conn, "$n++"), "n:5");
    EXPECT_STREQ(c.vars.GetVar("n"), "6");
    EXPECT_EQ(Eval(c.conn, "++$n"), "n:7");
    EXPECT_STREQ(c.vars.GetVar("n"), "7");
    EXPECT_EQ(Eval(c.conn, "--${n}"), "n:6");
    EXPECT_EQ(Eval(c.conn, "$n--"), "n:6");
    EXPECT_STREQ(c.vars.GetVar("n"), "5");
    c.vars.SetVar("w", "abc");
    EXPECT_EQ(Eval(c.conn, "$w++"), "n:0");
    EXPECT_EQ(Eval(c.conn, "++$w"), "n:0");
    EXPECT_STREQ(c.vars.GetVar("w"), "abc");
    EXPECT_EQ(Eval(c.conn, "++"), "n:0");  // no operand: no number to step
}

TEST(ISScriptEval, OnlyPatternsWrittenInTheTemplateAreRegularExpressions) {
    const Row rows[] = {
        // A variable shaped like a pattern is text.
        {"$s == $re", "n:0"},
        {"$lit == $re", "n:1"},
        {"$s != $re", "n:1"},
        {"$s > $re", "n:1"},  // "abx" sorts after "%^ab%"
        // A pattern written in the template matches.
        {"$s == '%^ab%'", "n:1"},
        {"$x == '%^ab%'", "n:0"},
        {"$x != '%^ab%'", "n:1"},
        {"$s != '%^ab%'", "n:0"},
        {"$c == '%b%'", "n:1"},
        {"$c != '%b%'", "n:1"},  // != tests the start only
        {"$s > '%b%'", "n:1"},
        {"$s <= '%b%'", "n:0"},
        {"'%a.c%'", "fail"},     // outside a comparison or call a pattern is an error
        // A variable inside a written pattern matches its value literally.
        {"$dots == '%^$dot%'", "n:1"},
        {"$s == '%^$dot%'", "n:0"},
    };
    RunRows(rows, std::size(rows),
            {{"s", "abx"}, {"x", "xab"}, {"c", "abc"}, {"re", "%^ab%"}, {"lit", "%^ab%"}, {"dot", "..."},
             {"dots", "...z"}});
}

}  // namespace
