// The mail-rule documents: line syntax, rule sets and their listing, reloads while a message is
// read, the checkers, the actions in the decoder and the pattern lists.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"
#include "mime/mail_rules.h"
#include "mime/name_maps.h"
#include "mime/name_trans.h"
#include "rfcd_recorder.h"

using namespace rfcdtest;

namespace {

// Level and text of the rule log lines recorded since the last clear. Logged and LoggedAtMost
// search it, so a test that loads several documents in turn must clear it between them, or an
// error from one row would satisfy the check of the next.
std::vector<std::pair<int, std::string>> gLines;
void keepLine(int level, const char* line) { gLines.push_back({level, line}); }

// Lines the listing functions printed, already formatted and in order, so that a whole listing can
// be compared with one vector.
std::vector<std::string> gPrinted;
// Stands in as the printf-style output of a listing. The level is ignored, and a line longer than
// 2,047 characters is cut by vsnprintf, which still ends it with a NUL.
void printLine(int, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    gPrinted.push_back(buf);
}

// Every test starts without loaded rules and leaves none behind.
struct Rules : testing::Test {
    // The hook that was in place before the test. TearDown puts it back, so keepLine is not left
    // installed for tests outside this fixture.
    tRuleLogHook old = nullptr;
    // Rules, debug rules and declared variables are global state, so they are emptied here as well
    // as in TearDown: a test must not depend on what ran before it.
    void SetUp() override {
        ClearMailRules();
        ClearSMTPDebugRules();
        gDeclaredVars.Clear();
        gLines.clear();
        gPrinted.clear();
        old = SetRuleLogHook(keepLine);
    }
    // The hook goes back first, so whatever the clearing calls log no longer lands in gLines.
    void TearDown() override {
        SetRuleLogHook(old);
        ClearMailRules();
        ClearSMTPDebugRules();
        gDeclaredVars.Clear();
    }
    // Replaces the current rules with one whole document. The final true marks the end of the
    // data, which lets a last line without a line end still become a rule. The length is passed
    // along, so the text needs no terminator.
    static void Load(const std::string& doc) {
        ClearMailRules();
        CMailRules::HandleFilterData(doc.data(), doc.size(), true);
    }
    // True if a recorded line at maxLevel or below contains the part. By default levels 0 and 1
    // count, and a line logged at 2 or above is passed over.
    static bool Logged(const std::string& part, int maxLevel = 1) {
        for (auto& [level, l] : gLines)
            if (level <= maxLevel && l.find(part) != std::string::npos) return true;
        return false;
    }
    // Used mostly in the negative: false after a load means that nothing was logged at this level
    // or below.
    static bool LoggedAtMost(int maxLevel) {
        for (auto& [level, l] : gLines)
            if (level <= maxLevel) return true;
        return false;
    }
    // The current set, held for the duration of a check.
    struct Held {
        // The set is acquired and released under the address of this object, so a Held has to stay
        // where it was built. While it lives, a reload cannot free the rules a test is looking at.
        // A null set was never acquired and is not released.
        tMailRuleSet* set;
        Held() : set(AcquireRuleSet(CMailRules::Document().Sets(), this)) {}
        ~Held() {
            if (set) ReleaseRuleSet(CMailRules::Document().Sets(), this);
        }
    };
};

// ---- lines -------------------------------------------------------------------------------------------

TEST_F(Rules, SimplePatternRule) {
    Load("Subject: \"*free*\" SPAM\n");
    Held h;
    ASSERT_NE(h.set, nullptr);
    ASSERT_EQ(h.set->lists[kRuleListGeneral].size(), 1u);
    const tMailRule* r = h.set->lists[kRuleListGeneral][0];
    EXPECT_EQ(r->name, "Subject");
    ASSERT_NE(r->condition, nullptr);
    // Kind 1 is a pattern condition, with 's' for a plain quoted pattern and '+' for one without
    // "not". The wildcards are stored converted, each * as .*, so *free* is kept as .*free.*.
    EXPECT_EQ(r->condition->kind, 1);
    EXPECT_EQ(r->condition->patternKind, 's');
    EXPECT_EQ(r->condition->negation, '+');
    EXPECT_EQ(r->condition->pattern, ".*free.*");
    ASSERT_NE(r->actions, nullptr);
    EXPECT_EQ(r->actions->code, kRuleSpam);
    EXPECT_FALSE(r->actions->hasText);
    EXPECT_EQ(r->actions->next, nullptr);
}

TEST_F(Rules, LinesIntoRules) {
    // One document line and what must come of it. In a quoted pattern a backslash takes the next
    // character as it is: a\\.b in the document is stored as a\.b, while a\.b is stored as a.b.
    struct Row {
        const char* line;
        int list;          // -1: no rule filed
        char kind;         // pattern kind, 'E' for an expression
        char negation;
        // The pattern after conversion. It is null for expression rows, where the tree is checked
        // instead.
        const char* pattern;
        // A quoted text loses its quotes when they enclose all of it: LOG "hello" gives hello, but
        // in LOG "quoted" ; DONE the blank before the semicolon keeps them. An empty action, as in
        // SPAM;;DONE, is skipped, while a blank one, as in SPAM; ;DONE, ends the list after SPAM.
        // REFUSE without a text gets a default one, and NDN is filed under the same code as
        // REFUSE.
        std::vector<std::pair<int32_t, std::string>> actions;  // "" for no text
        // For a rejected line this is the specific reason, checked in addition to the general
        // "error parsing rule: " line. REFUSE later reports code 0 because the word does not read
        // as a number.
        const char* logged;  // a line at level 0 or 1 that must appear, or null for none
    } rows[] = {
        {"Subject: not regexp:\"a\\\\.b\" SPAM", kRuleListGeneral, 'x', '-', "a\\.b", {{kRuleSpam, ""}}, nullptr},
        {"Subject: regexp:\"a\\.b\" SPAM", kRuleListGeneral, 'x', '+', "a.b", {{kRuleSpam, ""}}, nullptr},
        {"Subject: regexp: \"ab\" DONE", kRuleListGeneral, 'x', '+', "ab", {{kRuleDone, ""}}, nullptr},
        {": if ($x == 1) LOG \"hello\"; DONE", kRuleListEndOfHeaders, 'E', '+', nullptr,
         {{kRuleLog, "hello"}, {kRuleDone, ""}}, nullptr},
        {"^: if (1) STRIKE", kRuleListPreHeader, 'E', '+', nullptr, {{kRuleStrike, ""}}, nullptr},
        {"@: eregexpi:\"exe$\" NODECODEATTACH", kRuleListAttachment, 'e', '+', "exe$", {{kRuleNoDecodeAttach, ""}},
         nullptr},
        {"<: \"*evil*\" REFUSE", kRuleListURL, 's', '+', ".*evil.*", {{kRuleRefuse, "550 Delivery failure."}}, nullptr},
        {">: \"*win*\" NDN 554 no thanks", kRuleListBody, 's', '+', ".*win.*", {{kRuleRefuse, "554 no thanks"}},
         nullptr},
        {".: if (1) BLACKLIST 60", kRuleListEndOfMessage, 'E', '+', nullptr, {{kRuleBlacklist, "60"}}, nullptr},
        {"Subject: \"x\" REFUSE 199", -1, 0, 0, nullptr, {}, "SMTP return code out of range (199)"},
        {"Subject: \"x\" REFUSE later", -1, 0, 0, nullptr, {}, "SMTP return code out of range (0)"},
        {"Subject: \"x\" SPAM;;DONE", kRuleListGeneral, 's', '+', "x", {{kRuleSpam, ""}, {kRuleDone, ""}}, nullptr},
        {"Subject: \"x\" SPAM; ;DONE", kRuleListGeneral, 's', '+', "x", {{kRuleSpam, ""}}, nullptr},
        {"Subject: \"x\" BOGUS arg", -1, 0, 0, nullptr, {}, "unrecognized ACTION (BOGUS arg)"},
        {"Subject: free SPAM", -1, 0, 0, nullptr, {}, "unrecognized keyword free"},
        {"Subject: if($x) SPAM", -1, 0, 0, nullptr, {}, "unrecognized keyword if($x)"},
        {"Subject: eregexpi:\"(a\" SPAM", -1, 0, 0, nullptr, {}, "CMailRules::ParseMailRule:: "},
        {"Subject: eregexp:\"\\\\1\" SPAM", -1, 0, 0, nullptr, {}, "CMailRules::ParseMailRule:: "},
        {"Subject: eregexp:\"(a*)*b\\\\1\" SPAM", -1, 0, 0, nullptr, {}, "back-references are not supported"},
        {"Subject: eregexp:\"(a~+++++++++b)\" SPAM", -1, 0, 0, nullptr, {}, "repetition after repetition"},
        {"Subject: eregexp:\"((a{50}){50}){50}\" SPAM", -1, 0, 0, nullptr, {}, "more than two intervals"},
        {"Subject: eregexp:\"a{101}\" SPAM", -1, 0, 0, nullptr, {}, "interval above 100"},
        {"Subject: eregexp:\"(ab)+c{2,3}d*\" SPAM", kRuleListGeneral, 'e', '+', "(ab)+c{2,3}d*", {{kRuleSpam, ""}}, nullptr},
        {"Subject: eregexp:\"[\\\\1]x\" SPAM", kRuleListGeneral, 'e', '+', "[\\1]x", {{kRuleSpam, ""}}, nullptr},
        {"Subject: regexp:\"*a\" SPAM", -1, 0, 0, nullptr, {}, "illegal character(s) in pattern: *a"},
        {"Subject: \"#free\" SPAM # a comment", kRuleListGeneral, 's', '+', "#free", {{kRuleSpam, ""}}, nullptr},
        {"Subject \"x\" SPAM", -1, 0, 0, nullptr, {}, "error parsing rule: Subject \"x\" SPAM"},
        {"Subject: \"x\" LOG \"quoted\" ; DONE", kRuleListGeneral, 's', '+', "x",
         {{kRuleLog, "\"quoted\" "}, {kRuleDone, ""}}, nullptr},
        {"Subject: \"x\"", kRuleListGeneral, 's', '+', "x", {}, nullptr},
        {"*: if ($a == 1) SET $b = 2", kRuleListGeneral, 'E', '+', nullptr, {{kRuleSet, ""}}, nullptr},
        {"Subject: if ($a + 1 == 2) SET $b = 2", -1, 0, 0, nullptr, {},
         "CMailRules::ParseExpression: invalid expression ($a + 1 == 2)"},
        {"Subject: if ($a == 1 SPAM", -1, 0, 0, nullptr, {}, nullptr},
        {"Subject: if (1) SET + +", -1, 0, 0, nullptr, {}, "out of memory parsing expression"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        gLines.clear();
        // The added CR LF makes each row check as well that the line end does not become part of
        // the last action's text.
        Load(std::string(r.line) + "\r\n");
        Held h;
        // A document whose single line was rejected still yields a set, an empty one.
        ASSERT_NE(h.set, nullptr);
        if (r.list < 0) {
            EXPECT_EQ(h.set->RuleCount(), 0u);
            if (r.logged) {
                EXPECT_TRUE(Logged(r.logged, 1));
            }
            EXPECT_TRUE(Logged("error parsing rule: ", 0));
            continue;
        }
        // The total over all lists together with the size of the expected list proves that the
        // rule was filed once and in no other list.
        EXPECT_EQ(h.set->RuleCount(), 1u);
        ASSERT_EQ(h.set->lists[r.list].size(), 1u);
        const tMailRule* rule = h.set->lists[r.list][0];
        ASSERT_NE(rule->condition, nullptr);
        // Kind 2 is an expression condition. It has a parsed tree and no pattern, so the pattern
        // fields are left unchecked.
        if (r.kind == 'E') {
            EXPECT_EQ(rule->condition->kind, 2);
            EXPECT_NE(rule->condition->tree, nullptr);
        } else {
            EXPECT_EQ(rule->condition->kind, 1);
            EXPECT_EQ(rule->condition->patternKind, r.kind);
            EXPECT_EQ(rule->condition->negation, r.negation);
            EXPECT_EQ(rule->condition->pattern, r.pattern);
        }
        size_t i = 0;
        for (const tRuleAction* a = rule->actions; a; a = a->next, i++) {
            // Stops before r.actions is read past its end when the rule has more actions than
            // expected. The comparison after the loop catches the opposite case, too few.
            ASSERT_LT(i, r.actions.size());
            EXPECT_EQ(a->code, r.actions[i].first);
            // SET keeps its assignment as a parsed expression and not as text, so the text column
            // of such a row is not compared.
            if (a->code == kRuleSet) {
                EXPECT_NE(a->expr, nullptr);
            } else {
                EXPECT_EQ(a->hasText, !r.actions[i].second.empty());
                EXPECT_EQ(a->text, r.actions[i].second);
            }
        }
        EXPECT_EQ(i, r.actions.size());
        // Reading front() is fine here: the message is built only on failure, and then gLines
        // holds at least one line.
        EXPECT_FALSE(LoggedAtMost(1)) << gLines.front().second;
    }
}

TEST_F(Rules, IgnoredLinesAndDocumentShape) {
    // Comments, blank lines, CR LF ends, a last line without its end, a line of 1,500 characters.
    std::string longLine = "Subject: \"" + std::string(1490, 'a') + "\" SPAM";
    std::string doc = "# comment\r\n\r\n   \r\n\t# indented comment\r\nFrom: \"x\" SPAM\r\n" + longLine +
                      "\r\nTo: \"y\" DONE\r\n: undeclare $x\r\nCc: \"z\" STRIKE";
    // Three of these lines file no rule even though they are not errors: the two comments and the
    // undeclare line. The four names below must therefore come out in document order with nothing
    // between them.
    Load(doc);
    Held h;
    ASSERT_NE(h.set, nullptr);
    std::vector<std::string> names;
    for (const tMailRule* r : h.set->lists[kRuleListGeneral]) names.push_back(r->name);
    // The long line is cut at 1,023 characters: its pattern loses its closing quote and action.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "From");
    EXPECT_EQ(names[1], "Subject");
    EXPECT_EQ(names[2], "To");
    EXPECT_EQ(names[3], "Cc");
    // Ten characters stand before the run of a's, so the cut line keeps 1,013 of them. The rule is
    // filed all the same, without actions and without an error at level 0 or 1.
    EXPECT_EQ(h.set->lists[kRuleListGeneral][1]->actions, nullptr);
    EXPECT_FALSE(LoggedAtMost(1));
}

TEST_F(Rules, Declarations) {
    // Declarations are chained with "and". A comma ends the line quietly after the first one, so
    // $d is not declared. A second blank before the = is an error, and an error later in the chain
    // leaves the earlier variables declared, as $f shows.
    struct Row {
        const char* line;
        std::vector<std::string> declared;
        bool error;
    } rows[] = {
        {": declare $a = 1 and $b = 2", {"a", "b"}, false},
        {": declare $c = 1, $d = 2", {"c"}, false},
        {": declare $e  = 1", {}, true},
        {": declare $f = 1 and $g", {"f"}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        // The count below must cover this row alone, so variables from the row before have to go.
        gDeclaredVars.Clear();
        gLines.clear();
        Load(r.line);
        Held h;
        // A declaration takes effect while the document is read and leaves no rule in the set.
        EXPECT_EQ(h.set->RuleCount(), 0u);
        EXPECT_EQ(gDeclaredVars.Count(), r.declared.size());
        for (const std::string& n : r.declared) EXPECT_TRUE(gDeclaredVars.Has(n.c_str())) << n;
        EXPECT_EQ(Logged("CMailRules::ParseExpression: invalid declaration", 1), r.error);
    }
}

// ---- sets and listing --------------------------------------------------------------------------------

const char kEveryPlace[] =
    "Subject: \"*cheap*\" SET $Subject = 'cheap offer'; SET $Priority = Bulk\n"
    "X-Spam-Level: regexp:\"\\\\*\\\\*\\\\*\" DISCARDMESSAGE\n"
    "X-Drop: \"*\" DISCARDHEADER\n"
    "X-Old: \"*\" REPLACE \"X-New: replaced\"\n"
    "X-Tag: eregexp:\"^([a-z]+)-([0-9]+)$\" INJECT \"X-Tag-Seen: \\2/\\1\"\n"
    "RCPTTO: \"*refuse-me*\" REFUSE 550 5.7.1 \"recipient refused\"\n"
    "BADRCPTTO: \"*\" SPAMSUSPECTED\n"
    "*: \"*spam-flag*\" SPAM\n"
    "^: if (1) LOG \"start\"\n"
    ": if (@seenheader('X-Copy')) BCC bob@example.com\n"
    "@: eregexpi:\"[.]exe$\" NODECODEATTACH\n"
    "<: \"*evil.example*\" STRIKE; BLACKLIST 60\n"
    ">: \"*lottery*\" BLACKLIST\n"
    ".: if ($#RCPTTO > 5) REDIRECT nowhere\n"
    ": declare $limit = 3\n";

TEST_F(Rules, ListingAtEachDetail) {
    // With nothing loaded, detail 2 still prints a count of 0, while details 3 and 4 print a
    // sentence in place of their lists.
    ListMailRules(2, printLine);
    ListMailRules(3, printLine);
    ListMailRules(4, printLine);
    EXPECT_EQ(gPrinted, (std::vector<std::string>{"0 Mail rules defined", "No Mail rules defined",
                                                  "No Mail rules defined"}));
    gPrinted.clear();
    Load(kEveryPlace);
    ListMailRules(2, printLine);
    // The document has fifteen lines, but the declare line is not a rule and does not count.
    EXPECT_EQ(gPrinted, std::vector<std::string>{"14 Mail rules defined"});
    gPrinted.clear();
    ListMailRules(3, printLine);
    EXPECT_EQ(gPrinted, (std::vector<std::string>{
                            "8 Mail general rules defined", "1 Mail pre-header rules defined",
                            "1 Mail end of headers rules defined", "1 Mail attachment rules defined",
                            "1 Mail URL rules defined", "1 Mail body rules defined",
                            "1 Mail end of message rules defined"}));
    gPrinted.clear();
    ListMailRules(4, printLine);
    // Seven headings, each followed by its rules. The general list takes indexes 0 to 8, the
    // pre-header list 9 and 10, the end-of-headers list 11 and 12; the indexes below rest on that
    // order.
    ASSERT_EQ(gPrinted.size(), 7u + 14u);
    EXPECT_EQ(gPrinted[0], "Mail general rules:");
    // The listing prints what is stored, not what was written: the converted pattern, values in
    // double quotes, and two SET actions with nothing between them.
    EXPECT_EQ(gPrinted[1], "  Subject: \".*cheap.*\" SET $Subject = \"cheap offer\"SET $Priority = \"Bulk\"");
    EXPECT_EQ(gPrinted[2], "  X-Spam-Level: regexp:\"\\*\\*\\*\" DISCARDMESSAGE");
    EXPECT_EQ(gPrinted[5], "  X-Tag: eregexp:\"^([a-z]+)-([0-9]+)$\" INJECT X-Tag-Seen: \\2/\\1");
    // REFUSE is listed under the name NDN. Its text keeps the inner quotes because it starts with
    // the code and is not quoted as a whole.
    EXPECT_EQ(gPrinted[6], "  RCPTTO: \".*refuse-me.*\" NDN 550 5.7.1 \"recipient refused\"");
    EXPECT_EQ(gPrinted[9], "Mail pre-header rules:");
    EXPECT_EQ(gPrinted[10], "  ^: IF (1) LOG start");
    EXPECT_EQ(gPrinted[12], "  : IF (@seenheader( \"X-Copy\" )) BCC bob@example.com");
    std::vector<std::string> again = gPrinted;
    gPrinted.clear();
    ListMailRules(4, printLine);
    EXPECT_EQ(gPrinted, again) << "listing twice gives the same lines";
    EXPECT_FALSE(LoggedAtMost(1));
    // Listing does not keep the set: a reload frees it at once.
    Load("Subject: \"x\" SPAM\n");
    EXPECT_EQ(CMailRules::Document().LoadedSetCount(), 1u);
    // The SMTP debug document lists under its own label.
    gPrinted.clear();
    ListSMTPDebugRules(2, printLine);
    EXPECT_EQ(gPrinted, std::vector<std::string>{"0 SMTP Debug rules defined"});
}

TEST_F(Rules, ReloadKeepsTheSetOfAMessageInProgress) {
    Load("Subject: \"*old*\" SPAM\n");
    CIMRFCd first;
    // Made with new so that it can be destroyed in the middle of the test, while its decoder and
    // the newer checker are still alive.
    auto* held = new CMailRules(&first);
    ASSERT_NE(held->ruleSet, nullptr);
    Load("Subject: \"*new*\" SPAM\nFrom: \"*\" DONE\n");
    // Two sets: the old one, which the checker above still uses, and the new current one.
    EXPECT_EQ(CMailRules::Document().LoadedSetCount(), 2u);
    // The earlier checker keeps the old rules; a new one takes the new set.
    held->BeginCheck("Subject: old news");
    int32_t stop = 0;
    EXPECT_NE(held->CheckHeader(&stop), nullptr);
    // This line matches *new* but not *old*, so meeting no rule proves that the checker did not
    // change over to the reloaded set.
    held->BeginCheck("Subject: new things");
    EXPECT_EQ(held->CheckHeader(&stop), nullptr);
    CIMRFCd second;
    CMailRules fresh(&second);
    fresh.BeginCheck("Subject: new things");
    EXPECT_NE(fresh.CheckHeader(&stop), nullptr);
    EXPECT_EQ(fresh.ruleSet->RuleCount(), 2u);
    delete held;  // the last user of the old set frees it
    EXPECT_EQ(CMailRules::Document().LoadedSetCount(), 1u);
    // Fed in pieces, with a line across two pieces.
    ClearMailRules();
    const char* a = "Subject: \"*pie";
    const char* b = "ce*\" SPAM\nFrom: \"x\" DONE";
    // The false leaves the document open: the unfinished line is kept and joined with the next
    // piece, so "*pie and ce*" become one pattern. The true in the second call ends the last line,
    // which has no line end of its own.
    CMailRules::HandleFilterData(a, strlen(a), false);
    CMailRules::HandleFilterData(b, strlen(b), true);
    CIMRFCd third;
    CMailRules pieces(&third);
    ASSERT_NE(pieces.ruleSet, nullptr);
    ASSERT_EQ(pieces.ruleSet->lists[kRuleListGeneral].size(), 2u);
    EXPECT_EQ(pieces.ruleSet->lists[kRuleListGeneral][0]->condition->pattern, ".*piece.*");
}

// ---- checks --------------------------------------------------------------------------------------------

TEST_F(Rules, GeneralRuleNamesMeetWholeHeaderNames) {
    Load("Subject: \"*\" SPAM\n*: \"*\" DONE\n");
    CIMRFCd dec;
    CMailRules c(&dec);
    // The * rule meets each of these lines, so 1 means that Subject did not match and 2 that it
    // did. Case and blanks before the colon do not matter, but a shorter name such as Sub or a
    // longer one such as Subject-X is a different header.
    struct Row {
        const char* line;
        int matches;  // rules met: Subject and '*'
    } rows[] = {{"Subject: x", 2}, {"SUBJECT:x", 2}, {"Sub: x", 1}, {"Subject-X: x", 1}, {": x", 1},
                {"Subjec: x", 1}, {"Subject  : x", 2}};
    for (const Row& r : rows) {
        // BeginCheck returns 1 for a line with a colon and 0 for one without, which the last check
        // of this test shows.
        ASSERT_EQ(c.BeginCheck(r.line), 1) << r.line;
        // Each CheckHeader call goes on behind the rule it returned last and gives null when no
        // further rule is met, so counting the calls counts the rules.
        int n = 0;
        int32_t stop;
        while (c.CheckHeader(&stop)) n++;
        EXPECT_EQ(n, r.matches) << r.line;
    }
    EXPECT_EQ(c.BeginCheck("no colon here"), 0);
}

TEST_F(Rules, PatternKinds) {
    Load("A: \"free\" SPAM\nB: regexp:\"free\" SPAM\nC: eregexp:\"free\" SPAM\nD: eregexpi:\"free\" SPAM\n"
         "E: not \"free\" SPAM\n");
    CIMRFCd dec;
    CMailRules c(&dec);
    // A quoted pattern is found anywhere and in either case. regexp: ignores case too but has to
    // match from the start of the value, so "get free stuff" fails under B. eregexp: searches
    // anywhere and minds case, and eregexpi: does not. Encoded words are decoded before matching:
    // fr=65e in the Q form and ZnJlZQ== in base64 both read as free.
    struct Row {
        const char* line;
        bool met;
    } rows[] = {
        {"A: get it FREE now", true}, {"A: nothing", false},        {"B: Free stuff", true},
        {"B: get free stuff", false}, {"C: get free stuff", true},  {"C: get FREE stuff", false},
        {"D: get FrEe stuff", true},  {"D: nothing", false},        {"E: nothing", true},
        {"E: free", false},           {"A: =?utf-8?Q?fr=65e?=", true}, {"C: =?utf-8?B?ZnJlZQ==?=", true},
    };
    for (const Row& r : rows) {
        c.BeginCheck(r.line);
        int32_t stop;
        EXPECT_EQ(c.CheckHeader(&stop) != nullptr, r.met) << r.line;
    }
    // Marks and the end of the headers have no value: pattern rules are not met there.
    Load("^: \"*\" SPAM\n: not \"x\" SPAM\n");
    // A checker takes its set when it is built, so the one above still holds the earlier rules and
    // a new one is needed after the reload.
    CMailRules m(&dec);
    int32_t stop;
    m.BeginCheck("^");
    // Even the pattern * needs a value to match, and a mark such as ^ brings none.
    EXPECT_EQ(m.CheckHeader(&stop), nullptr);
    m.BeginCheck(nullptr);
    // A null line stands for the end of the headers. The rule here is negated, yet it is not met
    // either: "not" does not turn a missing value into a match.
    EXPECT_EQ(m.CheckHeader(&stop), nullptr);
    EXPECT_TRUE(Logged("regexp: value was NULL", 1));
}

TEST_F(Rules, SubMatchesInActionTexts) {
    // Action texts are taken as written: one backslash before a group number.
    Load("X: eregexp:\"(a+)b\" LOG \"[\\1][\\0][\\q]\"\nY: regexp:\"(x+)(y)\" LOG \"\\2\\1\"\n");
    CIMRFCd dec;
    CMailRules c(&dec);
    int32_t stop;
    // The group (a+) takes both a's of xaab, so \1 is aa. \0 and \q name no group and expand to
    // nothing, which leaves empty brackets.
    c.BeginCheck("X: xaab");
    tRuleAction* a = c.CheckHeader(&stop);
    ASSERT_NE(a, nullptr);
    char buf[64];
    // A null text means the text of the action just met; the next call passes its own text
    // instead.
    ASSERT_EQ(c.ExpandMatches(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "[aa][][]");
    // Three times aa would be six characters. The result is cut to the three that fit before the
    // NUL, and the call still returns 0.
    char tiny[4];
    ASSERT_EQ(c.ExpandMatches(tiny, sizeof tiny, "\\1\\1\\1"), 0);
    EXPECT_STREQ(tiny, "aaa");
    // The groups are xx and y, so the text \2\1 swaps them into yxx.
    c.BeginCheck("Y: xxy!");
    ASSERT_NE(c.CheckHeader(&stop), nullptr);
    ASSERT_EQ(c.ExpandMatches(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "yxx");
    // No match: nothing to expand.
    c.BeginCheck("Z: none");
    EXPECT_EQ(c.CheckHeader(&stop), nullptr);
    // The error comes back although this text names no group: what counts is that the last check
    // met no rule, and the matches of the Y line are no longer available.
    EXPECT_EQ(c.ExpandMatches(buf, sizeof buf, "x"), 7000);
}

TEST_F(Rules, ExpressionConditions) {
    Load("A: if ($Header == '0') SPAM\nB: if (0) SPAM\nC: if ('') SPAM\nD: if (@length($Header) > 3) SPAM\n"
         "E: if ($Header) SPAM\n");
    CIMRFCd dec;
    CMailRules c(&dec);
    // $Header is the value of the line being checked. It is compared as text with '0' under A, and
    // as a bare condition under E the text 0 counts as true, unlike the number 0 under B. The
    // length test is strict: abcd with 4 passes, abc with 3 does not.
    struct Row {
        const char* line;
        bool met;
    } rows[] = {{"A: 0", true}, {"A: 1", false}, {"B: x", false}, {"C: x", false},
                {"D: abcd", true}, {"D: abc", false}, {"E: 0", true}, {"E: text", true}};
    for (const Row& r : rows) {
        c.BeginCheck(r.line);
        int32_t stop;
        EXPECT_EQ(c.CheckHeader(&stop) != nullptr, r.met) << r.line;
    }
}

// ---- the decoder's actions ----------------------------------------------------------------------------

tDirUser RulesDirUser(const char* name, const char* site, const char* aliases) {
    // Zeroed first, so that fields not set below are 0. Names that are too long are cut to their
    // fields and still end with a NUL.
    tDirUser u{};
    snprintf(u.name, sizeof u.name, "%s", name);
    snprintf(u.site, sizeof u.site, "%s", site);
    snprintf(u.aliases, sizeof u.aliases, "%s", aliases);
    return u;
}

// Runs whole messages through a decoder. A test loads its rules, calls Open, names recipients with
// Envelope, feeds the lines, and then reads the decoder's fields or the records that conn kept.
struct RuleActions : Rules {
    // Declared before dec and so destroyed after it, since Open hands the decoder the address of
    // this object.
    RecordingConn conn;
    TestDecoder dec;
    // The base fixture is set up first and torn down last. The name map is global as well and is
    // emptied at both ends.
    void SetUp() override {
        Rules::SetUp();
        NameMapClear();
        NameMapSetPrimary("Home", "example.com");
        NameMapAddSite("Home", "example.com");
        NameMapAddEntry(RulesDirUser("Ann Lee", "Home", "ann"));
        NameMapAddEntry(RulesDirUser("bob", "Home", ""));
        dec.SetMailDecodingLogging(9);
    }
    void TearDown() override {
        NameMapClear();
        Rules::TearDown();
    }
    // The 42 is the number under which tests later ask SavedHeaderText for the headers, so the two
    // must agree. A failed ASSERT in this helper returns from the helper alone, not from the test
    // that called it.
    void Open() {
        ASSERT_EQ(dec.Open(7, "zgate", &conn, 42, 0, 3900000000u, "mx.example.net", "sender@example.org",
                           "192.0.2.1", "192.0.2.2", "mx.example.net", 0, 0, 0, 0, true),
                  0);
    }
    // Resolves the address against the name map filled in SetUp and hands the result to the
    // decoder, whose return value is dropped because tests look at the decoder's state instead.
    void Envelope(const char* address) {
        tResolvedName n;
        ASSERT_EQ(ResolveRecipient(address, &n, 0), 0) << address;
        n.nameType = 1;
        (void)dec.AddEnvelopeRecipient(&n);
    }
    // Lines go in without their line ends, and the null line at the end closes the message. A test
    // that has to act between the headers and the end calls dec.Line itself.
    void Feed(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) dec.Line(l.data(), l.size());
        dec.Line(nullptr);
    }
    // Collects the recipient names from records of kind 4 and then of kind 14, so the result is
    // grouped by kind and not in the order of sending.
    std::vector<std::string> RecipientTexts() {
        std::vector<std::string> out;
        for (uint16_t kind : {4, 14})
            for (const SentRecord* r : conn.OfKind(kind)) out.push_back(ReadName(*r).text);
        return out;
    }
};

TEST_F(RuleActions, RefuseSetsTheNDNText) {
    Load(kEveryPlace);
    Open();
    Envelope("ann@example.com");
    // The first recipient is the control: the RCPTTO rule is loaded but must not fire for ann.
    EXPECT_FALSE(dec.Refused);
    tResolvedName n;
    snprintf(n.fullAddress, sizeof n.fullAddress, "refuse-me@example.com");
    ASSERT_EQ(ResolveRecipient("bob@example.com", &n, 0), 0);
    // The address is written again after resolving, because the call fills in n. The rule thus
    // sees refuse-me while the name itself is that of bob, a user who resolves.
    snprintf(n.fullAddress, sizeof n.fullAddress, "refuse-me@example.com");
    (void)dec.AddEnvelopeRecipient(&n);
    EXPECT_TRUE(dec.Refused);
    EXPECT_TRUE(dec.SendNDN);
    EXPECT_STREQ(dec.NDNText, "550 5.7.1 \"recipient refused\"");
    // A refusal also switches off further rule checks for this message.
    EXPECT_TRUE(dec.RulesOff);
    EXPECT_TRUE(dec.Logged("MailRule: start")) << "the start rule ran before the recipients";
}

TEST_F(RuleActions, DiscardMessage) {
    Load(kEveryPlace);
    Open();
    Envelope("ann@example.com");
    // The rule asks for three stars from the start of the value, and the four here satisfy it.
    Feed({"From: a@example.org", "To: ann@example.com", "X-Spam-Level: ****", "Subject: hi", "", "body"});
    EXPECT_TRUE(dec.Refused);
    // DISCARDMESSAGE sets Refused just as REFUSE does, but asks for no delivery failure notice.
    EXPECT_FALSE(dec.SendNDN);
    EXPECT_TRUE(dec.Logged("Message refused, not stored")) << "the message is dropped";
}

TEST_F(RuleActions, SubjectPriorityHeadersAndBcc) {
    Load(kEveryPlace);
    Open();
    Envelope("ann@example.com");
    // Each header from Subject to X-Tag meets its own rule. X-Copy meets none: it is looked up at
    // the end of the headers by @seenheader, which then adds the BCC.
    Feed({"From: a@example.org", "To: ann@example.com", "Subject: cheap pills", "X-Drop: gone",
          "X-Old: old value", "X-Tag: abc-42", "X-Copy: yes", "", "hello"});
    EXPECT_FALSE(dec.Refused);
    EXPECT_STREQ(dec.MsgInfo.Subject, "cheap offer");
    // The priority sits in three bits of Flags, starting at bit 5, so Bulk adds 2 << 5, which is
    // 64.
    EXPECT_EQ((dec.MsgInfo.Flags >> 5) & 7, 2) << "Bulk";
    std::string saved = SavedHeaderText(conn, 42);
    EXPECT_EQ(saved.find("X-Drop"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("X-Old"), std::string::npos) << saved;
    EXPECT_NE(saved.find("X-New: replaced"), std::string::npos) << saved;
    // INJECT leaves the matched header in place and adds another, whereas REPLACE above removed
    // X-Old. With the groups abc and 42, the text \2/\1 becomes 42/abc.
    EXPECT_NE(saved.find("X-Tag: abc-42"), std::string::npos) << saved;
    EXPECT_NE(saved.find("X-Tag-Seen: 42/abc"), std::string::npos) << saved;
    std::vector<std::string> names = RecipientTexts();
    bool bob = false;
    for (const std::string& n : names) bob = bob || n.find("bob") != std::string::npos;
    EXPECT_TRUE(bob) << "the BCC recipient was added";
}

TEST_F(RuleActions, StrikeAndBlacklistFromLinksAndBody) {
    Load(kEveryPlace);
    Open();
    Envelope("ann@example.com");
    Feed({"From: a@example.org", "To: ann@example.com", "Subject: hi", ""});
    // The link is handed over directly, so the test needs no body that contains one. Both actions
    // of the rule run: STRIKE sets the flag and BLACKLIST 60 the seconds.
    dec.CheckLink("http://www.evil.example/x");
    EXPECT_EQ(dec.URLCount, 1);
    EXPECT_TRUE(dec.Strike);
    EXPECT_EQ(dec.BlacklistSeconds, 60);

    // The body rules see the collected text.
    RecordingConn conn2;
    TestDecoder d2;
    ASSERT_EQ(d2.Open(7, "zgate", &conn2, 43, 0, 3900000000u, "mx.example.net", "s@example.org", "192.0.2.1",
                      "192.0.2.2", "mx", 0, 0, 0, 0, true),
              0);
    for (const char* l : {"From: a@example.org", "Subject: hi", ""}) d2.Line(l);
    // Fills the collected text exactly to its limit, so that nothing of the next piece fits.
    std::string big(1000000, 'x');
    ASSERT_EQ(d2.AppendBodyRuleText(big.c_str(), big.size()), 0);
    // A length of 0 means that the text is measured up to its NUL. The call returns 0 although the
    // text is dropped: a full buffer is not an error.
    ASSERT_EQ(d2.AppendBodyRuleText("you won the lottery", 0), 0);
    EXPECT_EQ(d2.BodyRuleText.size(), size_t(CIMRFCd::kMaxBodyRuleText)) << "text past 1,000,000 bytes is dropped";
    // The body rules run when the message ends, so the blacklist time can be checked only after
    // this line.
    d2.Line(nullptr);
    EXPECT_EQ(d2.BlacklistSeconds, 0) << "the word lies past the collected text";
}

TEST_F(RuleActions, BodyRuleBlacklistsForTheDefaultTime) {
    Load(kEveryPlace);
    Open();
    for (const char* l : {"From: a@example.org", "Subject: hi", ""}) dec.Line(l);
    ASSERT_EQ(dec.AppendBodyRuleText("you won the lottery", 0), 0);
    dec.Line(nullptr);
    // The body rule says BLACKLIST without a number and gets 300 seconds. The same word within the
    // collected text triggers it here, which gives the 0 in the test before its meaning.
    EXPECT_EQ(dec.BlacklistSeconds, 300);
}

TEST_F(RuleActions, DoneInTheDebugRulesStopsTheMailRules) {
    Load("Subject: \"*\" SPAM\n");
    const char dbg[] = "Subject: \"*\" DONE\n";
    ClearSMTPDebugRules();
    // The debug rules are a document of their own with the same line syntax. They are checked
    // ahead of the mail rules, and their DONE sets RulesOff for both.
    CSMTPDebugRules::HandleFilterData(dbg, strlen(dbg), true);
    Open();
    Feed({"From: a@example.org", "Subject: hi", "", "x"});
    EXPECT_EQ((dec.MsgInfo.Flags >> 5) & 7, 0) << "the mail rule's SPAM did not run";
    EXPECT_TRUE(dec.RulesOff);
}

TEST_F(RuleActions, InjectedHeadersAreNotCheckedAgain) {
    // A rule that injects the header it matches, and one that replaces it with itself, end.
    Load("X-Loop: \"*\" INJECT \"X-Loop: again\"\nX-Self: \"*\" REPLACE \"X-Self: again\"\n");
    Open();
    // That this call returns at all is part of the test; the checks below then show that both new
    // headers were saved.
    Feed({"From: a@example.org", "X-Loop: one", "X-Self: one", "", "x"});
    std::string saved = SavedHeaderText(conn, 42);
    EXPECT_NE(saved.find("X-Loop: again"), std::string::npos) << saved;
    EXPECT_NE(saved.find("X-Self: again"), std::string::npos) << saved;
}

// ---- pattern lists -------------------------------------------------------------------------------------

TEST(PatternList, WildcardsAndTypeCreators) {
    CPatternList names;
    ASSERT_TRUE(names.AddWildcard("*.exe"));
    ASSERT_TRUE(names.AddWildcard("ab?d"));
    ASSERT_TRUE(names.AddWildcard("a+b"));
    // A wildcard must cover the whole name, so a trailing blank or a further .txt prevents the
    // match. Case is ignored, ? stands for exactly one character, and + is an ordinary character:
    // a+b does not match aab.
    struct Row {
        const char* name;
        bool match;
    } rows[] = {{"virus.exe", true}, {"VIRUS.EXE", true}, {"virus.exe.txt", false}, {"virus.exe ", false},
                {"abxd", true},      {"ABXD", true},      {"abxxd", false},         {"a+b", true},
                {"aab", false}};
    for (const Row& r : rows) EXPECT_EQ(names.Match(r.name), r.match) << r.name;
    CPatternList empty;
    EXPECT_FALSE(empty.Match("anything"));
    CPatternList re;
    // Unlike a wildcard, a regular expression is searched for anywhere in the name and minds case.
    // One that does not compile is refused when it is added.
    ASSERT_TRUE(re.AddRegExp("evil"));
    EXPECT_TRUE(re.Match("so evil here"));
    EXPECT_FALSE(re.Match("EVIL"));
    EXPECT_FALSE(re.AddRegExp("*bad"));

    tBlockPatterns b;
    // The form is four characters, a colon and four more, with an optional quote in front. TEXT:tt
    // is too short, and TEXTttxt0 has nine characters but no colon in the fifth place.
    ASSERT_TRUE(b.AddTypeCreator("APPL:????"));
    ASSERT_TRUE(b.AddTypeCreator("'TEXT:ttxt"));
    EXPECT_FALSE(b.AddTypeCreator("TEXT:tt"));
    EXPECT_FALSE(b.AddTypeCreator("TEXTttxt0"));
    // Packs four characters into a number with the first in the highest byte, so TEXT becomes
    // 0x54455854.
    auto code = [](const char* s) { return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
                                           uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3])); };
    EXPECT_TRUE(b.MatchTypeCreator(code("APPL"), code("abcd")));
    EXPECT_TRUE(b.MatchTypeCreator(code("TEXT"), code("ttxt")));
    EXPECT_FALSE(b.MatchTypeCreator(code("TEXT"), code("TTXT")));
    EXPECT_FALSE(b.MatchTypeCreator(0, code("????")));
    EXPECT_TRUE(b.MatchTypeCreator(code("APPL"), 0)) << "NUL bytes read as '?'";
    tBlockPatterns q;
    ASSERT_TRUE(q.AddTypeCreator("TEXT:tt??"));
    EXPECT_TRUE(q.MatchTypeCreator(code("TEXT"), code("tt\0\0")));
    EXPECT_FALSE(q.MatchTypeCreator(code("TEXT"), code("t\0\0\0")));
}

// The regular-expression entries agree with the C library's regexec on a table of texts.
TEST(PatternList, RegExpAgreesWithRegexec) {
    const char* patterns[] = {"evil", "^start", "end$", "a.c", "colou?r", "[0-9][0-9]*x", "(ab)+c", "[^a-z]"};
    const char* texts[] = {"evil", "so evil", "start here", "not start", "the end", "end it", "abc", "a-c",
                           "color", "colour", "12x", "x", "ababc", "abc", "lower", "UPPER", ""};
    for (const char* p : patterns) {
        // A fresh list for each pattern, so that a match can come from no other entry.
        CPatternList l;
        ASSERT_TRUE(l.AddRegExp(p)) << p;
        regex_t re;
        // REG_NOSUB because only the verdict is compared, not the groups. regexec returns 0 for a
        // match, hence the comparison with 0 below.
        ASSERT_EQ(regcomp(&re, p, REG_EXTENDED | REG_NOSUB), 0) << p;
        for (const char* t : texts) EXPECT_EQ(l.Match(t), regexec(&re, t, 0, nullptr, 0) == 0) << p << " / " << t;
        regfree(&re);
    }
}

// The table that pattern_check.py holds against Python's fnmatch.
TEST(PatternList, AgreesWithTheWildcardTable) {
    // The path is built from the source directory given at compile time, so the test does not
    // depend on where it is started.
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/mime/tests/pattern_cases.tsv");
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t start = 0;
        // Cuts the line at each tab; the rest after the last tab is added behind the loop. Empty
        // fields are kept, so the count of four holds even when a text is empty.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        ASSERT_EQ(f.size(), 4u) << line;
        rows++;
        // The fields are the sort of row, the pattern, the text to match and the expected verdict,
        // where 1 means a match.
        bool want = f[3] == "1";
        if (f[0] == "name") {
            tBlockPatterns b;
            ASSERT_TRUE(b.AddName(f[1].c_str())) << line;
            EXPECT_EQ(b.MatchName(f[2].c_str()), want) << line;
        } else {
            tBlockPatterns b;
            ASSERT_TRUE(b.AddTypeCreator(f[1].c_str())) << line;
            // Four characters of type, one separator and four of creator. The check must come
            // before code is called, which reads at offsets 0 to 3 and 5 to 8.
            ASSERT_EQ(f[2].size(), 9u) << line;
            auto code = [](const std::string& s, size_t at) {
                uint32_t v = 0;
                for (size_t i = 0; i < 4; i++) v = v << 8 | uint8_t(s[at + i]);
                return v;
            };
            EXPECT_EQ(b.MatchTypeCreator(code(f[2], 0), code(f[2], 5)), want) << line;
        }
    }
    // A table that cannot be opened gives no rows and would otherwise pass unnoticed, so a minimum
    // is required.
    EXPECT_GE(rows, 30);
}

}  // namespace
