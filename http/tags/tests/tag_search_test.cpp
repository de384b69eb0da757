// SEARCH-CONTAINER against a scripted core server: the search form filled from the criteria
// array, the hits recorded in their order, the refusals and a search never answered, and the
// connection's log level and operation as they were before the tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "action_core.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "tag_items.h"

namespace {

using tagtest::ActionCore;
using tagtest::Container;
using tagtest::Row;

class TagSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPInstallTags();
        saved = HTTPGetCredentialReaders();
        HTTPSetCredentialReaders(&readers);
        wait = HTTPSearchHitListWait();
        item = tagtest::Item("x", 1);
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        HTTPSetCredentialReaders(saved);
        HTTPSetSearchHitListWait(wait);
    }
    static void Fill(ActionCore& s) {
        s.paths["|Mail"] = Container("Mail", {Row("Note", 4), Row("Sub", 2)});
        s.paths["|Mail|Note"] = Container("Note", {}, 4);
    }
    std::string Run(ActionCore& s, const std::string& text) { return tagtest::RunText(s, text, &item); }
    static std::string Var(ActionCore& s, const char* array, const char* index, const char* key) {
        const char* v = index ? s.arrayVars.GetArrayVar2(array, index, key) : s.arrayVars.GetArrayVar(array, key);
        return v ? v : "(none)";
    }
    // The fields written into the search form, in order.
    static std::vector<std::string> Fields(const ActionCore& s) {
        std::vector<std::string> out;
        for (const std::string& c : s.calls)
            if (c.rfind("Field(", 0) == 0) out.push_back(c);
        return out;
    }
    tagtest::AcceptingReaders readers;
    HTTPCredentialReaders* saved = nullptr;
    int32_t wait = 60;
    MLItem item;
};

TEST_F(TagSearch, TheCriteriaFillTheForm) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> elements;
        std::vector<std::string> fields;
    } cases[] = {
        {"nothing given: the defaults",
         {},
         {std::string("Field(1202,0,0,'") + '\0' + "')", "Field(1211,0,7,90/2)", "Field(1227,0,7,0/4)",
          "Field(1229,0,7,1/2)"}},
        {"a text, kinds and limits",
         {{"1202", "report"}, {"1227", "Messages"}, {"1211", " 25 hits"}, {"1229", "0"}, {"1209", "-128"},
          {"1230", "9"}, {"1231", "9"}},
         {"Field(1202,0,0,'report')", "Field(1209,0,7,-128/4)", "Field(1211,0,7,25/4)", "Field(1227,0,7,-2/4)",
          "Field(1229,0,7,0/4)"}},
        {"containers", {{"1227", "CONTAINERS"}}, {}},
        {"documents, messages and files", {{"1227", "documentsMessagesFiles"}}, {}},
        {"documents", {{"1227", "documents"}}, {}},
        {"files", {{"1227", "files"}}, {}},
        {"folders: no such keyword", {{"1227", "folders"}}, {}},
    };
    const char* kinds[] = {"", "", "Field(1227,0,7,-4/4)", "Field(1227,0,7,-5/4)", "Field(1227,0,7,-1/4)",
                           "Field(1227,0,7,-7/4)", "Field(1227,0,7,0/4)"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        for (const auto& [key, value] : c.elements) s.arrayVars.SetArrayVar("crit", key, value);
        EXPECT_EQ(Run(s, "<X-MG-SEARCH-CONTAINER key /Mail $crit>"), "0");
        const std::vector<std::string> fields = Fields(s);
        if (!c.fields.empty()) EXPECT_EQ(fields, c.fields);
        if (*kinds[n]) EXPECT_NE(std::find(fields.begin(), fields.end(), kinds[n]), fields.end()) << s.Calls();
        n++;
    }
}

// The hits in their order: containers and items numbered apart, deleted hits and entries of other
// kinds left out; the search's own open of the container records only "curObject", with zero
// counts; the hit list is closed after the walk, the container and the request's operation stay.
TEST_F(TagSearch, HitsAreRecordedInTheirOrder) {
    ActionCore s;
    Fill(s);
    s.hits = {Row("Inbox", 2), Row("Report", 4), Row("Old report", 4, 0x10), Row("Plan", 22), Row("Ann", 21),
              Row("Archive", 24)};
    s.arrayVars.SetArrayVar("crit", "1202", "report");
    s.logLevel = 2;
    EXPECT_EQ(Run(s, "<X-MG-SEARCH-CONTAINER key /Mail crit>"), "0");
    EXPECT_EQ(Var(s, "container", "0", "name"), "Inbox");
    EXPECT_EQ(Var(s, "container", "1", "name"), "Archive");
    EXPECT_EQ(Var(s, "item", "0", "name"), "Report");
    EXPECT_EQ(Var(s, "item", "1", "name"), "Plan");
    EXPECT_EQ(Var(s, "item", "2", "name"), "(none)");
    EXPECT_EQ(Var(s, "item", "0", "url").rfind("/", 0), 0u);
    EXPECT_EQ(Var(s, "curObject", nullptr, "name"), "Mail");
    EXPECT_EQ(Var(s, "curObject", nullptr, "itemCount"), "0");
    EXPECT_EQ(Var(s, "curObject", nullptr, "subContainerCount"), "0");
    EXPECT_EQ(s.Calls().rfind("Search HitList Close(22)"), s.Calls().size() - 24) << s.Calls();
    EXPECT_EQ(s.stack.size(), 1u);
    EXPECT_EQ(s.logLevel, 2);
    EXPECT_EQ(s.curOp, opGet);
}

// A search without hits answers 0; a hit list that comes in pieces is walked to its end.
TEST_F(TagSearch, EmptyAndLateHitLists) {
    ActionCore s;
    Fill(s);
    s.arrayVars.SetArrayVar("crit", "1202", "nothing like it");
    EXPECT_EQ(Run(s, "<X-MG-SEARCH-CONTAINER key /Mail crit>"), "0");
    EXPECT_EQ(Var(s, "item", "0", "name"), "(none)");
    std::vector<MLItem> many;
    for (int i = 0; i < 300; i++) many.push_back(Row("hit " + std::to_string(i), 4));
    ActionCore late;
    Fill(late);
    late.hits = many;
    late.arrayVars.SetArrayVar("crit", "1202", "hit");
    EXPECT_EQ(Run(late, "<X-MG-SEARCH-CONTAINER key /Mail crit>"), "0");
    EXPECT_EQ(Var(late, "item", "299", "name"), "hit 299");
}

// The refusals, a failed log-on or open, and a search whose hit list never comes: each its code,
// soon, with the registration for the hit list cancelled where one was made; the log level and the
// request's operation as they were.
TEST_F(TagSearch, RefusalsAndSilence) {
    struct Case {
        const char* what;
        const char* tag;
        ZPErr connect, focus, form, refused;
        bool answered;
        const char* answer;
        bool cancelled;
    } cases[] = {
        {"no criteria array", "<X-MG-SEARCH-CONTAINER key /Mail>", 0, 0, 0, 0, true, "-1", false},
        {"an unknown container", "<X-MG-SEARCH-CONTAINER key /Nothing crit>", 0, 0, 0, 0, true, "1081", false},
        {"a path to a message", "<X-MG-SEARCH-CONTAINER key /Mail/Note crit>", 0, 0, 0, 0, true, "-1", false},
        {"a refused log-on", "<X-MG-SEARCH-CONTAINER key /Mail crit>", 1003, 0, 0, 0, true, "1003", false},
        {"a refused focus", "<X-MG-SEARCH-CONTAINER key /Mail crit>", 0, 7101, 0, 0, true, "7101", false},
        {"no search form", "<X-MG-SEARCH-CONTAINER key /Mail crit>", 0, 0, 1017, 0, true, "1017", false},
        {"a form that asks for nothing", "<X-MG-SEARCH-CONTAINER key /Mail crit>", 0, 0, 0, 1019, true, "1019", true},
        {"never answered", "<X-MG-SEARCH-CONTAINER key /Mail crit>", 0, 0, 0, 0, false, "1081", true},
    };
    HTTPSetSearchHitListWait(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        s.connectResult = c.connect;
        s.focusResult = c.focus;
        s.openFormResult = c.form;
        s.confirmResult = c.refused;
        s.searchAnswered = c.answered;
        s.logLevel = 1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(s, c.tag), c.answer);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(!s.cancelled.empty(), c.cancelled);
        EXPECT_EQ(s.logLevel, 1);
        EXPECT_EQ(s.curOp, opGet);
        const char* code = s.templateVars.GetVar("SRVR_ERR_CODE");
        if (c.refused) EXPECT_STREQ(code, "1019");
    }
}

}  // namespace
