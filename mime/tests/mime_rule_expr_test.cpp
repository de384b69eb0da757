// The rule expression language: tokens, parse nodes, the parser's grammar, the evaluator and its
// functions, the variable tables and the message variables of a decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"
#include "mime/rule_expr.h"

namespace {

// The log hook is a plain function without a context argument, so what it collects has to live in
// globals. The lines stay readable after a LogCapture has ended, until the next one clears them.
std::vector<std::string> gLogged;
// The starting value 99 stands for "nothing logged yet". Lines at levels 9, 6 and 8 would leave 6
// here.
int gLowestLevel = 99;
void keepLine(int level, const char* line) {
    gLogged.push_back(line);
    if (level < gLowestLevel) gLowestLevel = level;
}

// Collects the rule code's log lines for the life of the object.
struct LogCapture {
    // The hook that was in place before, put back by the destructor. Because a destructor does it,
    // the hook is also restored when an ASSERT macro leaves the test early.
    tRuleLogHook old;
    LogCapture() {
        // The globals are emptied before the hook goes in, so a capture starts from nothing. A
        // capture created inside another one would therefore also wipe the outer one's lines.
        gLogged.clear();
        gLowestLevel = 99;
        old = SetRuleLogHook(keepLine);
    }
    ~LogCapture() { SetRuleLogHook(old); }
    // A substring test over the lines collected so far, so a caller can name just the part that
    // matters and need not know what stands before or after it.
    bool Has(const std::string& part) const {
        for (const std::string& l : gLogged)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Empty fields are kept and the result has at least one element: "a;;b" gives "a", "" and "b", and
// an empty string gives one empty field. LoadCases relies on this, because an empty column must
// still count as a field.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// One row of the case table. The line number goes into the failure trace, and condition is passed
// on to the CMailRuleExpr constructor, where it selects between a condition and a statement.
struct Case {
    int line;
    bool condition;
    std::string setup, expr, expect, after;
};

// Reads the table from the source tree. A file that can't be opened gives an empty list without a
// failure here, so the caller has to check the number of cases.
std::vector<Case> LoadCases() {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/mime/tests/rule_expr_cases.tsv");
    std::vector<Case> cases;
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        // Counted before the skip below, so comments and blank lines are included and the number
        // agrees with the line an editor shows.
        n++;
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f = Split(l, '\t');
        // A row needs exactly four tabs, so neither an expression nor an expected text can contain
        // a tab. A row that breaks the rule fails the test but doesn't stop the rows after it from
        // loading.
        if (f.size() != 5) {
            ADD_FAILURE() << "line " << n << " has " << f.size() << " fields";
            continue;
        }
        cases.push_back(Case{n, f[0] == "c", f[1], f[2], f[3], f[4]});
    }
    return cases;
}

// Only the first '=' of an entry separates name from value: "x=1;y=a=b" gives x the value "1" and
// y the value "a=b". A value can't contain ';', since that ends the entry. A single "-" means no
// assignments.
void Assignments(const std::string& s, std::vector<std::pair<std::string, std::string>>* out) {
    if (s == "-") return;
    for (const std::string& a : Split(s, ';')) {
        size_t eq = a.find('=');
        out->push_back({a.substr(0, eq), a.substr(eq + 1)});
    }
}

// ---- the table -------------------------------------------------------------------------------------

TEST(RuleExprTable, EveryCaseGivesItsValue) {
    std::vector<Case> cases = LoadCases();
    // Without this lower bound a missing or mostly malformed table would let the test pass having
    // checked next to nothing.
    ASSERT_GT(cases.size(), 90u);
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.expr);
        // Each row gets its own decoder and expression, so a variable set by one row can't change
        // the result of the next.
        CIMRFCd dec;
        CMailRuleExpr expr(&dec, c.condition);
        std::vector<std::pair<std::string, std::string>> before, after;
        Assignments(c.setup, &before);
        Assignments(c.after, &after);
        for (auto& [k, v] : before) dec.Variables.Set(k.c_str(), v.c_str());
        CParseNode* tree = expr.BuildParseTree(c.expr.c_str(), c.expr.size());
        // An expected parse failure ends the row here, so its last column is not looked at. The
        // tree is still handed to DestroyParseTree, which frees it if the parser unexpectedly
        // built one and gets null otherwise.
        if (c.expect == "PARSE-FAIL") {
            EXPECT_EQ(tree, nullptr);
            DestroyParseTree(tree);
            continue;
        }
        ASSERT_NE(tree, nullptr);
        int64_t value = 0;
        bool isNumber = false;
        bool ok = expr.EvalParseTree(tree, &value, &isNumber);
        // A row that expects a failed evaluation still goes on to the variable checks below, so
        // the table can state what such an evaluation leaves behind.
        if (c.expect == "EVAL-FAIL") {
            EXPECT_FALSE(ok);
        } else {
            ASSERT_TRUE(ok);
            // The expected value is a kind letter, one separator character and the value itself,
            // which is why the value starts at index 2. A column shorter than two characters would
            // make substr throw.
            char kind = c.expect[0];
            std::string want = c.expect.substr(2);
            if (kind == 'N') {
                EXPECT_TRUE(isNumber);
                EXPECT_EQ(value, std::stoll(want));
            } else if (kind == 'V') {
                // Kind V is a result whose value is compared as an integer although the evaluator
                // doesn't report it as a number. Letters other than N and V are taken as a text
                // result.
                EXPECT_FALSE(isNumber);
                EXPECT_EQ(value, std::stoll(want));
            } else {
                EXPECT_FALSE(isNumber);
                // A text result is read from the root node and not from the value that
                // EvalParseTree returned, so the tree must still exist at this point.
                EXPECT_EQ(tree->value.resultType, kResultText);
                const char* t = ResultText(tree);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(std::string(t), want);
            }
        }
        for (auto& [k, v] : after) {
            const char* got = dec.Variables.Get(k.c_str());
            EXPECT_STREQ(got ? got : "<none>", v.c_str()) << "variable " << k;
        }
        DestroyParseTree(tree);
    }
}

// ---- tokens and nodes --------------------------------------------------------------------------------

TEST(RuleExprToken, TextForms) {
    // hasText tells a token without a text object from one whose text is empty. The regular
    // expression rows show why it matters: "abc" gains a slash on both sides, "/abc" comes back
    // unchanged, and no text at all gives "//".
    struct Row {
        int32_t kind;
        bool hasText;
        const char* text;
        int64_t number;
        const char* want;
    } rows[] = {
        {kTokNumber, false, "", 0, "0"},
        {kTokNumber, false, "", -1, "-1"},
        {kTokNumber, false, "", INT64_MAX, "9223372036854775807"},
        {kTokRegExp, true, "abc", 0, "/abc/"},
        {kTokRegExp, true, "/abc", 0, "/abc"},
        {kTokRegExp, false, "", 0, "//"},
        {kTokString, true, "word", 0, "word"},
        {kTokVariable, true, "$x", 0, "$x"},
        {kTokEQ, false, "", 0, ""},
    };
    for (const Row& r : rows) {
        tExprToken t;
        t.Init();
        t.kind = r.kind;
        if (r.hasText) {
            t.NewString();
            t.SetString(r.text);
        }
        t.number = r.number;
        EXPECT_STREQ(t.Text(), r.want) << r.kind << " " << r.text;
        t.Destroy();
    }
}

// A string token counts as the number it starts with: "12abc" is 12 and "-7z" is -7. A leading
// zero means octal, so "010" is 8, but hexadecimal isn't read and "0x1F" stops after its zero.
// Variable and regular expression tokens give 0 even for the text "12".
TEST(RuleExprToken, NumericFormsAndReset) {
    struct Row {
        int32_t kind;
        const char* text;
        int64_t want;
    } rows[] = {{kTokString, "12abc", 12}, {kTokString, "010", 8}, {kTokString, "0x1F", 0},
                {kTokString, "-7z", -7}, {kTokVariable, "12", 0}, {kTokRegExp, "12", 0}};
    for (const Row& r : rows) {
        tExprToken t;
        t.Init();
        t.kind = r.kind;
        t.NewString();
        t.SetString(r.text);
        EXPECT_EQ(t.Number(), r.want) << r.text;
        // A reused token keeps its kind until the tokenizer sets one.
        t.Reset();
        EXPECT_EQ(t.kind, r.kind);
        EXPECT_FALSE(t.hasText);
        // After Reset there is no text object, so even the row whose kind is still kTokVariable
        // has no variable name.
        EXPECT_EQ(t.VariableName(), nullptr);
    }
    tExprToken v;
    v.Init();
    v.kind = kTokVariable;
    EXPECT_EQ(v.VariableName(), nullptr) << "no text object";
    v.NewString();
    v.SetString("${a}");
    EXPECT_STREQ(v.VariableName(), "${a}");
    // The temporary text takes precedence over the token's own text.
    v.SetTempText("value", 0);
    EXPECT_STREQ(v.Text(), "value");
    // The name keeps coming from the token's own text. A variable token can thus show its value
    // through Text() and still tell which variable it stands for.
    EXPECT_STREQ(v.VariableName(), "${a}");
}

// The rows sit on both sides of each limit. Hexadecimal and octal fill all 64 bits, so sixteen F
// digits read as -1, while decimal stops at the signed range. A minus sign is refused before an
// octal or hexadecimal number, and trailing characters make the whole text invalid, unlike the
// leading number that a string token gives.
TEST(RuleExprToken, ScriptIntegers) {
    struct Row {
        const char* text;
        bool ok;
        int64_t value;
    } rows[] = {{"0x10", true, 16}, {"0X1f", true, 31}, {"010", true, 8}, {"08", true, 8}, {"-010", false, 0},
                {"-0x1", false, 0}, {"+", true, 0}, {"-", false, 0}, {" 42", true, 42}, {"-42", true, -42},
                {"+7", true, 7}, {"4a", false, 0}, {"", false, 0}, {"0", true, 0}, {"0x", false, 0},
                // Values beyond 64 bits are no numbers (they used to wrap around).
                {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0},
                {"-9223372036854775808", true, INT64_MIN}, {"-9223372036854775809", false, 0},
                {"0xFFFFFFFFFFFFFFFF", true, -1}, {"0x10000000000000000", false, 0},
                {"01777777777777777777777", true, -1}, {"02000000000000000000000", false, 0}};
    for (const Row& r : rows) {
        // No row expects -99, so a call that reports success without storing a value is noticed.
        // After a failure the stored value is not checked.
        int64_t v = -99;
        EXPECT_EQ(ParseScriptInteger(r.text, &v), r.ok) << r.text;
        if (r.ok) EXPECT_EQ(v, r.value) << r.text;
    }
}

TEST(RuleExprNode, CopyKeepsResultsAndBadSignaturesStopWalks) {
    CIMRFCd dec;
    CMailRuleExpr expr(&dec, true);
    const char* text = "$x + 1 > 2";
    dec.Variables.Set("x", "2");
    // The parentheses are needed: the parser refuses an addition directly followed by a
    // comparison, as the first row of ErrorLines shows. With x at 2 the tree computes 2 + 1 = 3,
    // and 3 > 2 gives 1.
    CParseNode* tree = expr.BuildParseTree("($x + 1) > 2", strlen("($x + 1) > 2"));
    ASSERT_NE(tree, nullptr) << text;
    int64_t v;
    bool num;
    ASSERT_TRUE(expr.EvalParseTree(tree, &v, &num));
    EXPECT_EQ(v, 1);
    CParseNode* copy = tree->CopyOf();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->evaluated, 1);
    EXPECT_EQ(copy->result, 1);
    EXPECT_EQ(copy->parent, nullptr);
    // An evaluated copy is not computed again, even when the variable changed meanwhile.
    dec.Variables.Set("x", "0");
    // Computed afresh with x at 0 this would be 0 + 1 = 1, and 1 > 2 gives 0. Getting 1 shows that
    // the stored result was used.
    ASSERT_TRUE(expr.EvalParseTree(copy, &v, &num));
    EXPECT_EQ(v, 1);
    DestroyParseTree(copy);

    LogCapture log;
    // A damaged subtree: the copy refuses it, and destruction does not walk it.
    CParseNode* damaged = tree->left;
    damaged->signature = 0x12345678;
    EXPECT_EQ(tree->CopyOf(), nullptr);
    EXPECT_TRUE(log.Has("CParseNode::CopyOf: invalid left sig: 12345678"));
    // The child must be picked up before the tree is destroyed. Destruction stops at the damaged
    // signature, and afterwards there is no way left to reach what hangs below it.
    CParseNode* orphanLeft = damaged->right;  // the damaged node's own subtree stays alone
    ASSERT_NE(orphanLeft, nullptr);
    damaged->right = nullptr;
    DestroyParseTree(tree);
    EXPECT_TRUE(log.Has("~CParseNode: invalid sig: 12345678"));
    // The link upwards is cut first, so that the orphan is destroyed as the root of a tree of its
    // own and nothing follows a pointer to its former parent.
    orphanLeft->parent = nullptr;
    DestroyParseTree(orphanLeft);
}

// ---- the parser --------------------------------------------------------------------------------------

TEST(RuleExprParser, TreeShapes) {
    // A null printed form means that the text must not parse. The same text with AND appears
    // twice: as a condition its root is a logical AND, otherwise AND separates two statements. The
    // NOT row shows that "!" covers the whole comparison, and the call row that arguments print
    // last to first.
    struct Row {
        bool condition;
        const char* text;
        const char* printed;  // PrintTree of the whole tree
        int32_t rootKind;
    } rows[] = {
        {true, "a == b", " \"a\" == \"b\"", kTokEQ},
        {true, "Subject == hello AND $x == 1", " \"Subject\" == \"hello\" && $x == 1", kTokAND},
        {false, "Subject == hello AND $x == 1", " \"Subject\" == \"hello\" AND $x == 1", kTokStmtSep},
        {true, "$x = 5", " $x = 5", kTokAssign},
        {true, "@f(a, b)", " @f( \"b\", \"a\" )", kTokFunc},
        {true, "'x/abc/' == 1", nullptr, 0},
        {true, "'/abc/' == 1", " \"/abc/\" == 1", kTokEQ},
        {true, "$x++", " ++", kTokPostIncr},
        {true, "++$x", " ++", kTokPreIncr},
        {true, "!a == b", " ! \"a\" == \"b\"", kTokNOT},
        {true, "   \t ", nullptr, 0},
    };
    for (const Row& r : rows) {
        // Parsing and printing need no message, so a null decoder is enough as long as nothing is
        // evaluated.
        CMailRuleExpr expr(nullptr, r.condition);
        CParseNode* t = expr.BuildParseTree(r.text, strlen(r.text));
        if (!r.printed) {
            EXPECT_EQ(t, nullptr) << r.text;
            DestroyParseTree(t);
            continue;
        }
        ASSERT_NE(t, nullptr) << r.text;
        char buf[256];
        expr.PrintTree(buf, sizeof buf, t, true);
        EXPECT_STREQ(buf, r.printed) << r.text;
        EXPECT_EQ(t->value.kind, r.rootKind) << r.text;
        DestroyParseTree(t);
    }
    // The variable names of the increments and the argument chain of a call.
    CMailRuleExpr expr(nullptr, true);
    // The increments print without their variable, as the rows above show, so the name has to be
    // checked on the node itself. The length passed is that of the text without its terminator.
    CParseNode* t = expr.BuildParseTree("++$x", 4);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->value.Text(), "$x");
    DestroyParseTree(t);
    t = expr.BuildParseTree("@f(a, b)", 8);
    ASSERT_NE(t, nullptr);
    // Arguments hang on a chain of left pointers in the order they were written: the call's left
    // is "a", and the left of "a" is "b". Each argument's parent is the one before it.
    ASSERT_NE(t->left, nullptr);
    EXPECT_STREQ(t->left->value.Text(), "a");
    ASSERT_NE(t->left->left, nullptr);
    EXPECT_STREQ(t->left->left->value.Text(), "b");
    EXPECT_EQ(t->left->left->parent, t->left);
    DestroyParseTree(t);
}

// Each rejected text must also name its reason in the log. Operators can't follow one another
// without parentheses, neither an addition before a comparison nor one NOT directly after another.
TEST(RuleExprParser, ErrorLines) {
    struct Row {
        const char* text;
        const char* line;
    } rows[] = {
        {"$x + 1 == 5", "BuildParseTree: Invalid token Plus before EQ"},
        {"a + 1", "BuildParseTree: Invalid expression 'a + 1'"},
        {"a == $ b", "BuildParseTree: Unknown token: $"},
        {"!!a", "BuildParseTree: Invalid token NOT before NOT"},
    };
    for (const Row& r : rows) {
        // Created anew for each row, so a line logged for an earlier text can't satisfy a later
        // one.
        LogCapture log;
        CMailRuleExpr expr(nullptr, true);
        EXPECT_EQ(expr.BuildParseTree(r.text, strlen(r.text)), nullptr) << r.text;
        EXPECT_TRUE(log.Has(r.line)) << r.text;
    }
    LogCapture log;
    CMailRuleExpr expr(nullptr, true);
    EXPECT_EQ(expr.BuildParseTree(")", 1), nullptr);
    // The value must be exactly 6: a more important line would lower it, and with no line at all
    // it would still be 99.
    EXPECT_EQ(gLowestLevel, 6) << "an unmatched ')' fails without a line (only the trace)";
}

// Hostile texts: deep nesting, long lines and junk parse or fail in bounded time, without
// exhausting the stack.
TEST(RuleExprParser, HostileInputStaysBounded) {
    std::vector<std::string> texts;
    // This text has to stay first in the list, because the check for refused nesting at the end
    // picks it by index 0.
    texts.push_back(std::string(1000, '(') + "1" + std::string(1000, ')'));
    texts.push_back(std::string(5000, '('));
    std::string chain = "$a";
    for (int i = 0; i < 1000; i++) chain += " == $a";
    texts.push_back(chain);
    std::string nots;
    for (int i = 0; i < 1000; i++) nots += "(!";
    // The parentheses between the NOTs are there because "!!" is refused at once, as ErrorLines
    // shows. Only the alternating form leads the parser into deep nesting.
    texts.push_back(nots + "a");
    std::string words;
    while (words.size() < 10000) words += "word ";
    texts.push_back("a == " + words);
    texts.push_back(std::string(10000, '$'));
    texts.push_back(std::string(10000, '"'));
    texts.push_back("@f(" + std::string(9000, 'a') + ", " + std::string(900, ','));
    auto start = std::chrono::steady_clock::now();
    for (const std::string& t : texts) {
        CIMRFCd dec;
        CMailRuleExpr expr(&dec, true);
        // Either outcome is accepted here: a tree or null. What counts is that parsing,
        // evaluating, printing, copying and freeing all come to an end without a crash.
        CParseNode* tree = expr.BuildParseTree(t.c_str(), t.size());
        if (tree) {
            int64_t v;
            bool n;
            (void)expr.EvalParseTree(tree, &v, &n);
            char buf[512];
            // The buffer is much shorter than some of these trees would print, so PrintTree has to
            // respect the size it is given.
            expr.PrintTree(buf, sizeof buf, tree, true);
            DestroyParseTree(tree->CopyOf());
        }
        DestroyParseTree(tree);
    }
    // 1,000 nested parentheses are more than any rule needs: refused.
    CMailRuleExpr expr(nullptr, true);
    CParseNode* deep = expr.BuildParseTree(texts[0].c_str(), texts[0].size());
    EXPECT_EQ(deep, nullptr);
    DestroyParseTree(deep);
    // The limit covers all texts together plus the extra parse above. The clock started after the
    // texts were built, so their construction isn't counted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// ---- variables -------------------------------------------------------------------------------------

TEST(RuleVarTable, DollarAndCaseRules) {
    CVarTable t;
    EXPECT_EQ(t.Add("$x", "1"), 0);
    EXPECT_STREQ(t.Get("x"), "1");
    EXPECT_STREQ(t.Get("$x"), "1");
    // Add stores the name without its dollar sign. Get accepts both spellings, but Has compares
    // the name exactly as given, so only "x" is found.
    EXPECT_TRUE(t.Has("x"));
    EXPECT_FALSE(t.Has("$x"));
    EXPECT_EQ(t.Set("$x", "2"), 0);  // not found as given: Add replaces "x"
    EXPECT_STREQ(t.Get("x"), "2");
    EXPECT_EQ(t.Count(), 1u);
    EXPECT_EQ(t.Get("X"), nullptr);
    // A null value creates an entry that exists but has nothing to return, so Has and Get answer
    // differently for it. Adding the name again replaces the entry, which keeps the count at two.
    t.Add("y", nullptr);
    EXPECT_TRUE(t.Has("y"));
    EXPECT_EQ(t.Get("y"), nullptr);
    t.Add("y", "3");
    EXPECT_EQ(t.Count(), 2u);
    EXPECT_STREQ(t.Get("y"), "3");
    t.Clear();
    EXPECT_EQ(t.Count(), 0u);
}

TEST(RuleMailExpr, MessageVariables) {
    CIMRFCd dec;
    dec.ToCount = 3;
    dec.CcCount = 1;
    snprintf(dec.EnvelopeSender, sizeof dec.EnvelopeSender, "%s", "bounce@example.org");
    snprintf(dec.SenderIP, sizeof dec.SenderIP, "%s", "192.0.2.7");
    CMailRuleExpr e(&dec, true);
    // A start value that no check expects, so GetVariable has to write the flag itself for the
    // first comparison to hold.
    int32_t ex = -1;
    // Built-in names are found with a dollar sign, bare or in braces, and in any case. The
    // variable table is stricter and tells "x" from "X".
    for (const char* n : {"$#To", "#to", "${#TO}"}) {
        const char* v = e.GetVariable(n, &ex);
        ASSERT_NE(v, nullptr) << n;
        EXPECT_STREQ(v, "3") << n;
        EXPECT_EQ(ex, 1);
    }
    EXPECT_STREQ(e.GetVariable("sender", &ex), "bounce@example.org");
    EXPECT_EQ(ex, 0) << "raw message text is not expanded";
    EXPECT_STREQ(e.GetVariable("SenderIP", &ex), "192.0.2.7");
    EXPECT_EQ(ex, 1);
    // Read-only built-ins refuse; counters cannot be set.
    EXPECT_EQ(e.SetVariable("$From", "x"), 0);
    EXPECT_EQ(e.SetVariable("#To", "9"), 0);
    EXPECT_EQ(dec.ToCount, 3);
    EXPECT_EQ(e.SetVariable("Sender", "x"), 0);
    // A refused built-in must not end up as an ordinary variable of the same name, so the
    // decoder's own table has to be still empty.
    EXPECT_EQ(dec.Variables.Count(), 0u);
    // Priority: any case in, the name out; an unknown word changes nothing.
    EXPECT_EQ(e.SetVariable("$Priority", "urgent"), 1);
    EXPECT_STREQ(e.GetVariable("Priority", &ex), "Urgent");
    e.SetVariable("Priority", "High");
    EXPECT_STREQ(e.GetVariable("Priority", &ex), "Urgent");
    CParseNode* t = e.BuildParseTree("$Priority == Urgent", 19);
    ASSERT_NE(t, nullptr);
    int64_t v;
    bool num;
    ASSERT_TRUE(e.EvalParseTree(t, &v, &num));
    EXPECT_EQ(v, 1);
    DestroyParseTree(t);
    // Subject is cut at 600 characters.
    std::string longSubject(700, 's');
    EXPECT_EQ(e.SetVariable("Subject", longSubject.c_str()), 1);
    EXPECT_EQ(strlen(dec.MsgInfo.Subject), 600u);
    // MachineGenerated is one bit of the flags.
    e.SetVariable("MachineGenerated", "3");
    EXPECT_TRUE(dec.MsgInfo.Flags & 0x400);
    e.SetVariable("MachineGenerated", "2");
    EXPECT_FALSE(dec.MsgInfo.Flags & 0x400);
    // A plain decoder has no MIME settings.
    EXPECT_EQ(e.GetVariable("InboundHTML", &ex), nullptr);
    EXPECT_EQ(e.SetVariable("DisableXSSSanitizing", "1"), 0);
}

TEST(RuleMailExpr, DeclaredVariablesComeFirst) {
    CIMRFCd dec;
    CMailRuleExpr e(&dec, false);
    // The table of declared variables is global and outlives the test, which is why it is cleared
    // at the end. An assignment goes there only if the name already exists in it; otherwise the
    // variable is created in the decoder.
    gDeclaredVars.Add("declaredForTest", "0");
    e.SetVariable("$declaredForTest", "5");
    e.SetVariable("$localForTest", "6");
    EXPECT_STREQ(gDeclaredVars.Get("declaredForTest"), "5");
    EXPECT_FALSE(gDeclaredVars.Has("localForTest"));
    EXPECT_STREQ(dec.Variables.Get("localForTest"), "6");
    gDeclaredVars.Clear();
}

// SET of Body or Header keeps a copy in the decoder: the statement's tree is gone afterwards.
TEST(RuleMailExpr, SetBodyAndHeaderKeepCopies) {
    // The decoder stands outside the inner block, so it outlives both the expression object and
    // the tree that set its texts.
    CIMRFCd dec;
    {
        CMailRuleExpr e(&dec, false);
        const char* stmt = "$Body = 'replacement body' AND $Header = 'X-Note: yes'";
        // The expression isn't a condition, so AND separates two assignments here. The root's left
        // is the assignment to $Body, and the right side of that node holds the replacement text.
        CParseNode* t = e.BuildParseTree(stmt, strlen(stmt));
        ASSERT_NE(t, nullptr);
        int64_t v;
        bool n;
        ASSERT_TRUE(e.EvalParseTree(t, &v, &n));
        // Overwrite the tree's texts before freeing it, so that a pointer into it would show.
        t->left->right->value.temp.assign(30, 'Z');
        DestroyParseTree(t);
    }
    ASSERT_NE(dec.BodyText, nullptr);
    EXPECT_STREQ(dec.BodyText, "replacement body");
    ASSERT_NE(dec.HeaderText, nullptr);
    EXPECT_STREQ(dec.HeaderText, "X-Note: yes");
    CMailRuleExpr e(&dec, true);
    int32_t ex;
    EXPECT_STREQ(e.GetVariable("Body", &ex), "replacement body");
}

TEST(RuleMailExpr, ExpandText) {
    CIMRFCd dec;
    dec.Variables.Set("name", "Bob");
    CMailRuleExpr e(&dec, true);
    // A backslash makes the next character plain, and one at the very end is dropped. A dollar
    // sign before a space stays as it is, braces mark where a name ends, and an unknown variable
    // becomes empty text without failing the expansion.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {{"cost: \\$5 for $name", "cost: $5 for Bob"},
                {"$ 5", "$ 5"},
                {"${name}!", "Bob!"},
                {"[$nobody]", "[]"},
                {"trailing\\", "trailing"},
                {"a\\\\b", "a\\b"}};
    for (const Row& r : rows) {
        char buf[64];
        EXPECT_TRUE(e.ExpandText(r.in, buf, sizeof buf)) << r.in;
        EXPECT_STREQ(buf, r.out) << r.in;
    }
    // A value that does not fit fails the expansion and fills what fits.
    dec.Variables.Set("long", std::string(100, 'v').c_str());
    char small[16];
    EXPECT_FALSE(e.ExpandText("x$long", small, sizeof small));
    // The buffer of 16 holds "x", 14 of the 100 characters and the terminator, so 15 characters
    // are left.
    EXPECT_EQ(strlen(small), 15u);
}

TEST(RuleMailExpr, MailFunctions) {
    CIMRFCd dec;
    // One object serves for both recipients: push_back stores a copy, so writing the second
    // address doesn't touch the first.
    tIMRFCdRecipient r{};
    snprintf(r.name.fullAddress, sizeof r.name.fullAddress, "%s", "ann@example.com");
    dec.Recipients.push_back(r);
    snprintf(r.name.fullAddress, sizeof r.name.fullAddress, "%s", "bob@example.com");
    dec.Recipients.push_back(r);
    // A row with a text in result is compared by text and its numeric value is ignored. Indexes of
    // @rcptto start at 0, and one past the end gives empty text, not an error. Missing arguments
    // or a wrong argument type make the evaluation fail.
    struct Row {
        const char* text;
        bool ok;
        int64_t value;       // numeric results
        const char* result;  // text results
    } rows[] = {
        {"@allcaps('HELLO WORLD!')", true, 1, nullptr},
        {"@allcaps('123')", true, 0, nullptr},
        {"@allcaps('Hello')", true, 0, nullptr},
        {"@allcaps(123)", false, 0, nullptr},
        {"@punctcount('a.b,c!')", true, 3, nullptr},
        {"@punctcount('')", true, 0, nullptr},
        {"@rcptto(0)", true, 0, "ann@example.com"},
        {"@rcptto(1)", true, 0, "bob@example.com"},
        {"@rcptto(99)", true, 0, ""},
        {"@isrecipient('BOB@example.com')", true, 1, nullptr},
        {"@isrecipient('carl@example.com')", true, 0, nullptr},
        {"@inwordlist(badwords, $Subject)", true, 0, nullptr},
        {"@inwordlist()", false, 0, nullptr},
        {"@inwordlist(badwords)", false, 0, nullptr},
        {"@surbl('<IMG SRC=http://x.example/')", true, 0, nullptr},
        {"@seenheader(Subject)", true, 0, nullptr},
    };
    for (const Row& row : rows) {
        CMailRuleExpr e(&dec, true);
        CParseNode* t = e.BuildParseTree(row.text, strlen(row.text));
        ASSERT_NE(t, nullptr) << row.text;
        int64_t v;
        bool n;
        bool ok = e.EvalParseTree(t, &v, &n);
        EXPECT_EQ(ok, row.ok) << row.text;
        if (ok && row.result) {
            EXPECT_STREQ(ResultText(t), row.result) << row.text;
        } else if (ok) {
            EXPECT_TRUE(n) << row.text;
            EXPECT_EQ(v, row.value) << row.text;
        }
        // A failed evaluation has to leave a message. The expression object is new for each row,
        // so the message can't come from an earlier one.
        if (!ok) EXPECT_NE(e.ErrorText, nullptr) << row.text;
        DestroyParseTree(t);
    }
}

TEST(RuleMailExpr, SeenHeaderReadsTheSavedHeaders) {
    CIMRFCd dec;
    // Lines end with a bare CR, a line starting with a space continues the one before it, and an
    // empty line ends the headers. So "b" is not a header name, and Body-Like, which follows the
    // empty line, is not found. "X-Spam" must not match as the beginning of X-Spam-Flag.
    const char saved[] = "Subject: hi\rX-Long: a\r b\rX-Spam-Flag: YES\r\rBody-Like: no\r";
    dec.SavedHeaders = ZPNewHandle(0);
    // The size leaves out the terminating zero of the literal, so the handle holds nothing but
    // header text.
    ZPAppendToHandle(saved, dec.SavedHeaders, sizeof saved - 1);
    struct Row {
        const char* name;
        int64_t want;
    } rows[] = {{"x-spam-flag", 1}, {"subject", 1}, {"X-Long", 1}, {"b", 0}, {"Body-Like", 0}, {"X-Spam", 0}};
    for (const Row& r : rows) {
        std::string text = std::string("@seenheader('") + r.name + "')";
        CMailRuleExpr e(&dec, true);
        CParseNode* t = e.BuildParseTree(text.c_str(), text.size());
        ASSERT_NE(t, nullptr);
        int64_t v;
        bool n;
        ASSERT_TRUE(e.EvalParseTree(t, &v, &n));
        EXPECT_EQ(v, r.want) << r.name;
        DestroyParseTree(t);
    }
    ZPDisposeHandle(dec.SavedHeaders);
}

// Capitals and punctuation follow the code page's classes, and the process locale stays as it was.
TEST(RuleMailExpr, ClassesByCodePage) {
    const char* before = setlocale(LC_CTYPE, nullptr);
    // A null locale argument only asks for the current setting. The answer is copied because a
    // later setlocale call may overwrite the string it points to.
    std::string saved = before ? before : "";
    EXPECT_TRUE(AllCapsInCodePage("HELLO WORLD!", 1252));
    // Text without any letter doesn't count as all capitals, although nothing in it is in lower
    // case.
    EXPECT_FALSE(AllCapsInCodePage("123", 1252));
    EXPECT_EQ(PunctCountInCodePage("a.b,c!", 1252), 3);
    EXPECT_EQ(PunctCountInCodePage("...", 0), 3);
    const char* after = setlocale(LC_CTYPE, nullptr);
    EXPECT_EQ(saved, after ? after : "");
}

}  // namespace
