// The per-connection stores of templates: variables, arrays and macros.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "http/http_session.h"
#include "http/var_tables.h"
#include "zp/zp_mem.h"

namespace {

// A macro body block as the template compiler makes them: a byte count, then the bytes.
void* Body(const char* text) {
    // The terminator is not stored, so "first" makes a block of 9 bytes: the count 5 in the
    // machine's byte order, then the 5 letters. Readers have to go by the count.
    uint32_t n = uint32_t(strlen(text));
    auto* p = static_cast<uint8_t*>(ZPNewPtr(4 + n));
    memcpy(p, &n, 4);
    memcpy(p + 4, text, n);
    return p;
}

// Returns a copy, so the text can still be compared after the macro table has dropped the body.
std::string BodyText(const void* body) {
    uint32_t n;
    memcpy(&n, body, 4);
    return std::string(static_cast<const char*>(body) + 4, n);
}

// A name set as "$x" is stored as "x". Reading does not strip the sign, so GetVar("$x") looks for
// a name that was never stored and finds nothing.
TEST(HTTPVarTable, DollarIsSkippedOnlyWhenSetting) {
    CHTTPVarTable t;
    ASSERT_TRUE(t.SetVar("$x", "1"));
    ASSERT_NE(t.GetVar("x"), nullptr);
    EXPECT_STREQ(t.GetVar("x"), "1");
    EXPECT_EQ(t.GetVar("$x"), nullptr);
    EXPECT_EQ(t.GetVar(nullptr), nullptr);
    EXPECT_FALSE(t.SetVar(nullptr, "v"));
}

TEST(HTTPVarTable, NamesAreCaseSensitive) {
    CHTTPVarTable t;
    ASSERT_TRUE(t.SetVar("Name", "upper"));
    ASSERT_TRUE(t.SetVar("name", "lower"));
    EXPECT_STREQ(t.GetVar("Name"), "upper");
    EXPECT_STREQ(t.GetVar("name"), "lower");
    EXPECT_EQ(t.GetVar("NAME"), nullptr);
    EXPECT_EQ(t.Count(), 2u);
}

// A name of up to 31 characters and a value of up to 79 stay inside the record; one character more
// moves each to its own heap copy. The rows sit on both sides of these limits, and include an
// empty value.
TEST(HTTPVarTable, InlineAndHeapBoundaries) {
    struct Row {
        size_t nameLen, valueLen;
        bool heapName, heapValue;
    } rows[] = {{31, 79, false, false}, {32, 80, true, true}, {1, 0, false, false}, {200, 5000, true, true}};
    for (const Row& r : rows) {
        CHTTPVarTable t;
        std::string name(r.nameLen, 'n'), value(r.valueLen, 'v');
        ASSERT_TRUE(t.SetVar(name.c_str(), value.c_str())) << r.nameLen << "/" << r.valueLen;
        tHTTPVar* v = t.FindVar(name.c_str());
        ASSERT_NE(v, nullptr) << r.nameLen;
        EXPECT_EQ(v->heapName != nullptr, r.heapName) << r.nameLen;
        EXPECT_EQ(v->heapValue != nullptr, r.heapValue) << r.valueLen;
        EXPECT_EQ(std::string(t.GetVar(name.c_str())), value) << r.nameLen << "/" << r.valueLen;
    }
}

// The heap pointer must go back to null on a short value, since the tests, and whoever reads the
// record, tell the two storage forms apart by it.
TEST(HTTPVarTable, ShortValueAfterLongFreesHeapCopy) {
    CHTTPVarTable t;
    ASSERT_TRUE(t.SetVar("v", std::string(80, 'a').c_str()));
    ASSERT_NE(t.FindVar("v")->heapValue, nullptr);
    ASSERT_TRUE(t.SetVar("v", "short"));
    EXPECT_EQ(t.FindVar("v")->heapValue, nullptr);
    EXPECT_STREQ(t.GetVar("v"), "short");
    // A value taken from the variable itself survives the switch from heap to inline.
    ASSERT_TRUE(t.SetVar("w", std::string(90, 'b').c_str()));
    tHTTPVar* w = t.FindVar("w");
    // The argument points into the heap buffer that this very call gives up, so SetValue has to
    // copy the text before it frees the buffer. Of 90 characters, offset 85 leaves the last five.
    ASSERT_TRUE(w->SetValue(w->Value() + 85));
    EXPECT_STREQ(t.GetVar("w"), "bbbbb");
}

// The combined length decides where the value lives: 39 + 40 = 79 still fits inline, 39 + 41 = 80
// goes to the heap. The row 100 + 1 starts on the heap already, and 5 + 0 changes nothing.
TEST(HTTPVarTable, AppendAcrossTheInlineLimit) {
    struct Row {
        size_t have, add;
        bool heap;
    } rows[] = {{39, 40, false}, {39, 41, true}, {0, 79, false}, {0, 80, true}, {100, 1, true}, {5, 0, false}};
    for (const Row& r : rows) {
        CHTTPVarTable t;
        std::string have(r.have, 'h'), add(r.add, 'a');
        ASSERT_TRUE(t.SetVar("v", have.c_str()));
        tHTTPVar* v = t.FindVar("v");
        ASSERT_TRUE(v->AppendValue(add.c_str())) << r.have << "+" << r.add;
        EXPECT_EQ(v->heapValue != nullptr, r.heap) << r.have << "+" << r.add;
        EXPECT_EQ(std::string(t.GetVar("v")), have + add) << r.have << "+" << r.add;
    }
    CHTTPVarTable t;
    ASSERT_TRUE(t.SetVar("v", "x"));
    // Appending null counts as success and leaves the value alone.
    EXPECT_TRUE(t.FindVar("v")->AppendValue(nullptr));
    EXPECT_STREQ(t.GetVar("v"), "x");
}

// For variables null is stored as an empty string, so a null from GetVar always means an unknown
// name here. Array elements behave differently, as NullElementReadsAsAbsentAndValuesChange shows.
TEST(HTTPVarTable, NullValueReadsEmptyNotAbsent) {
    CHTTPVarTable t;
    ASSERT_TRUE(t.SetVar("e", nullptr));
    ASSERT_NE(t.GetVar("e"), nullptr);
    EXPECT_STREQ(t.GetVar("e"), "");
}

// AdoptVar takes the caller's pointer by reference and sets it to null on success, so the caller
// must neither delete nor use the record afterwards. For a known name the new value replaces the
// old one and no second entry appears.
TEST(HTTPVarTable, AdoptTakesNewRecordsAndMergesKnownNames) {
    CHTTPVarTable t;
    auto* fresh = new tHTTPVar;
    ASSERT_TRUE(fresh->SetNameValue("fresh", "one"));
    ASSERT_TRUE(fresh->AppendValue(" two"));
    ASSERT_TRUE(t.AdoptVar(fresh));
    EXPECT_EQ(fresh, nullptr);
    EXPECT_STREQ(t.GetVar("fresh"), "one two");

    auto* again = new tHTTPVar;
    ASSERT_TRUE(again->SetNameValue("fresh", std::string(100, 'z').c_str()));
    ASSERT_TRUE(t.AdoptVar(again));
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(std::string(t.GetVar("fresh")), std::string(100, 'z'));
    EXPECT_EQ(t.Count(), 1u);

    tHTTPVar* none = nullptr;
    // With no record to take, the answer is false.
    EXPECT_FALSE(t.AdoptVar(none));
}

// The value lengths run from 0 to 119, so both inline and heap values are visited.
TEST(HTTPVarTable, ForEachVisitsEveryVariableOnce) {
    CHTTPVarTable t;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 300; i++) {
        std::string name = "name" + std::to_string(i), value = std::string(size_t(i % 120), 'v');
        want[name] = value;
        ASSERT_TRUE(t.SetVar(name.c_str(), value.c_str()));
    }
    std::map<std::string, std::string> seen;
    // Counted apart from the map, which would hide a second visit to the same name.
    int calls = 0;
    t.ForEach([&](const tHTTPVar& v) {
        seen[v.Name()] = v.Value();
        calls++;
    });
    EXPECT_EQ(calls, 300);
    EXPECT_EQ(seen, want);
}

// Values of 0 to 499 characters give Clear both inline and heap records to release. Setting a
// variable afterwards shows that the table needs no new setup.
TEST(HTTPVarTable, ClearEmptiesAndTableStaysUsable) {
    CHTTPVarTable t;
    for (int i = 0; i < 500; i++) ASSERT_TRUE(t.SetVar(("v" + std::to_string(i)).c_str(), std::string(i, 'x').c_str()));
    EXPECT_EQ(t.Count(), 500u);
    for (int i = 0; i < 500; i += 37) EXPECT_EQ(std::string(t.GetVar(("v" + std::to_string(i)).c_str())), std::string(i, 'x'));
    t.Clear();
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(t.GetVar("v1"), nullptr);
    ASSERT_TRUE(t.SetVar("again", "yes"));
    EXPECT_STREQ(t.GetVar("again"), "yes");
}

// A two-level array is a plain array whose name is joined with a colon, so "a" and "b" give "a:b",
// separate from the array "a". Unlike GetVar, the array getters do skip a leading "$" in array
// names.
TEST(HTTPArrayVarTable, OneAndTwoKeyArrays) {
    CHTTPArrayVarTable t;
    ASSERT_TRUE(t.SetArrayVar2("a", "b", "k", "two-level"));
    ASSERT_TRUE(t.SetArrayVar("$a", "k", "one-level"));
    EXPECT_STREQ(t.GetArrayVar("a:b", "k"), "two-level");
    EXPECT_STREQ(t.GetArrayVar2("$a", "$b", "k"), "two-level");
    EXPECT_STREQ(t.GetArrayVar("a", "k"), "one-level");
    // A null second name falls back to the one-level array.
    EXPECT_STREQ(t.GetArrayVar2("a", nullptr, "k"), "one-level");
    EXPECT_EQ(t.GetArrayVar("a", "K"), nullptr);  // keys keep their case
    EXPECT_EQ(t.GetArrayVar("A", "k"), nullptr);
    EXPECT_EQ(t.GetArrayVar("nosuch", "k"), nullptr);
    EXPECT_FALSE(t.SetArrayVar(nullptr, "k", "v"));
    EXPECT_FALSE(t.SetArrayVar("a", nullptr, "v"));
    ASSERT_NE(t.FindArray("a:b"), nullptr);
    EXPECT_STREQ(t.FindArray("a:b")->Name(), "a:b");
}

// Setting null succeeds, yet the element then reads as null, just like one that was never set. It
// can be given a value and set to null again.
TEST(HTTPArrayVarTable, NullElementReadsAsAbsentAndValuesChange) {
    CHTTPArrayVarTable t;
    ASSERT_TRUE(t.SetArrayVar("list", "1", nullptr));
    EXPECT_EQ(t.GetArrayVar("list", "1"), nullptr);
    ASSERT_TRUE(t.SetArrayVar("list", "1", "now"));
    EXPECT_STREQ(t.GetArrayVar("list", "1"), "now");
    ASSERT_TRUE(t.SetArrayVar("list", "1", nullptr));
    EXPECT_EQ(t.GetArrayVar("list", "1"), nullptr);
}

// The joined name would have 100 + 1 + 100 = 201 characters and is cut to kMaxArrayName. Two long
// name pairs that agree up to the cut therefore share one array.
TEST(HTTPArrayVarTable, TwoLevelNameIsCut) {
    CHTTPArrayVarTable t;
    std::string a(100, 'a'), b(100, 'b');
    ASSERT_TRUE(t.SetArrayVar2(a.c_str(), b.c_str(), "k", "v"));
    std::string cut = (a + ":" + b).substr(0, CHTTPArrayVarTable::kMaxArrayName);
    EXPECT_STREQ(t.GetArrayVar(cut.c_str(), "k"), "v");
}

// Fills one array with enough keys that lookups must survive the growth of the table.
TEST(HTTPArrayVarTable, ManyKeysStayFindable) {
    CHTTPArrayVarTable t;
    const int n = 100000;
    for (int i = 0; i < n; i++) {
        std::string k = "key" + std::to_string(i);
        // Skipping the 3 letters of "key" makes the value the bare number, so "key997" holds "997"
        // and a mix-up between keys shows.
        ASSERT_TRUE(t.SetArrayVar("big", k.c_str(), k.c_str() + 3));
    }
    EXPECT_EQ(t.FindArray("big")->Count(), uint64_t(n));
    for (int i = 0; i < n; i += 997) {
        std::string k = "key" + std::to_string(i);
        ASSERT_NE(t.GetArrayVar("big", k.c_str()), nullptr) << k;
        EXPECT_EQ(std::string(t.GetArrayVar("big", k.c_str())), std::to_string(i));
    }
    t.Clear();
    // Clear removes the arrays themselves, not just their elements.
    EXPECT_EQ(t.FindArray("big"), nullptr);
}

// On success DefineMacro takes the block and sets the caller's pointer to null; on refusal the
// pointer stays and the block is still the caller's. A lock count of 0 means defined but not
// running, -1 means unknown.
TEST(HTTPMacroTable, DefineLockAndRedefine) {
    CHTTPMacroTable t;
    void* body = Body("first");
    ASSERT_TRUE(t.DefineMacro("m", body));
    EXPECT_EQ(body, nullptr);
    EXPECT_TRUE(t.IsMacroDefined("m"));
    EXPECT_FALSE(t.IsMacroDefined("M"));
    EXPECT_EQ(t.GetMacroLockCount("m"), 0);
    EXPECT_EQ(t.GetMacroLockCount("nosuch"), -1);

    // The lock keeps this body in place while it is in use, so the pointer should not be used past
    // the matching UnlockMacro.
    void* running = t.LockMacro("m");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(t.GetMacroLockCount("m"), 1);
    // The macro's own body redefining it while it runs is refused; the old body stays.
    void* second = Body("second");
    EXPECT_FALSE(t.DefineMacro("m", second));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(BodyText(running), "first");
    EXPECT_TRUE(t.UnlockMacro("m"));
    // The count does not drop below zero: an unlock without a lock is refused.
    EXPECT_FALSE(t.UnlockMacro("m"));
    EXPECT_FALSE(t.UnlockMacro("nosuch"));
    // The block refused above is passed again, and is taken now that the count is back at 0.
    ASSERT_TRUE(t.DefineMacro("m", second));
    EXPECT_EQ(second, nullptr);
    void* now = t.LockMacro("m");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(BodyText(now), "second");
    EXPECT_TRUE(t.UnlockMacro("m"));
}

// Each successful LockMacro needs its own unlock, so a macro that calls itself stays locked until
// the outermost call ends.
TEST(HTTPMacroTable, NestedLocksCountAndEmptyBodiesDoNotLock) {
    CHTTPMacroTable t;
    void* body = Body("x");
    ASSERT_TRUE(t.DefineMacro("m", body));
    ASSERT_NE(t.LockMacro("m"), nullptr);
    ASSERT_NE(t.LockMacro("m"), nullptr);
    EXPECT_EQ(t.GetMacroLockCount("m"), 2);
    EXPECT_TRUE(t.UnlockMacro("m"));
    EXPECT_TRUE(t.UnlockMacro("m"));
    EXPECT_EQ(t.GetMacroLockCount("m"), 0);

    void* none = nullptr;
    ASSERT_TRUE(t.DefineMacro("empty", none));
    EXPECT_TRUE(t.IsMacroDefined("empty"));
    // A null from LockMacro can mean an empty macro as well as an unknown one. In neither case is
    // a lock held, so the caller must not unlock.
    EXPECT_EQ(t.LockMacro("empty"), nullptr);
    EXPECT_EQ(t.GetMacroLockCount("empty"), 0);
    EXPECT_EQ(t.LockMacro("nosuch"), nullptr);
}

// Macro names stay inline up to 63 characters, against 31 for variables. The two names differ only
// in the 64th character, so cutting the longer one would make them collide.
TEST(HTTPMacroTable, LongNamesAndClear) {
    CHTTPMacroTable t;
    std::string n63(63, 'm'), n64(64, 'm');
    void* a = Body("a");
    void* b = Body("b");
    ASSERT_TRUE(t.DefineMacro(n63.c_str(), a));
    ASSERT_TRUE(t.DefineMacro(n64.c_str(), b));
    EXPECT_EQ(BodyText(t.LockMacro(n63.c_str())), "a");
    EXPECT_EQ(BodyText(t.LockMacro(n64.c_str())), "b");
    EXPECT_EQ(t.FindMacro(n63.c_str())->heapName, nullptr);
    EXPECT_NE(t.FindMacro(n64.c_str())->heapName, nullptr);
    // Both locks are released first, so Clear is tried here only on macros that are not running.
    t.UnlockMacro(n63.c_str());
    t.UnlockMacro(n64.c_str());
    t.Clear();
    EXPECT_FALSE(t.IsMacroDefined(n63.c_str()));
    EXPECT_EQ(t.Count(), 0u);
}

// Reset separates two requests on one session: variables and arrays must not leak into the next
// request, while macros last as long as the session.
TEST(HTTPSessionStores, ResetEndsTheRequestsVariablesButKeepsMacros) {
    CICHTTP s;
    ASSERT_TRUE(s.templateVars.SetVar("SRVR_ERR_CODE", "404"));
    ASSERT_TRUE(s.arrayVars.SetArrayVar("list", "1", "one"));
    void* body = Body("kept");
    ASSERT_TRUE(s.macros.DefineMacro("m", body));
    s.Reset();
    EXPECT_EQ(s.templateVars.GetVar("SRVR_ERR_CODE"), nullptr);
    EXPECT_EQ(s.arrayVars.GetArrayVar("list", "1"), nullptr);
    EXPECT_EQ(s.templateVars.Count(), 0u);
    ASSERT_TRUE(s.macros.IsMacroDefined("m"));
    // Reading the body back shows that its contents survived as well as its name.
    EXPECT_EQ(BodyText(s.macros.LockMacro("m")), "kept");
    EXPECT_TRUE(s.macros.UnlockMacro("m"));
    // The stores take the next request's values.
    ASSERT_TRUE(s.templateVars.SetVar("next", "yes"));
    EXPECT_STREQ(s.templateVars.GetVar("next"), "yes");
}

}  // namespace
