// OPEN-DOCUMENT, OPEN-MESSAGE and OPEN-CONTAINER against a scripted core server: the object
// information of the opened object and of a container's entries in the array variables, the walk
// of the listing in its passes, and each failure's answer.
#include <gtest/gtest.h>

#include <regex>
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

class TagOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPInstallTags();
        saved = HTTPGetCredentialReaders();
        HTTPSetCredentialReaders(&readers);
        item = tagtest::Item("x", 1);
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        HTTPSetCredentialReaders(saved);
    }
    std::string Run(ActionCore& s, const std::string& text) { return tagtest::RunText(s, text, &item); }
    static std::string Var(ActionCore& s, const char* array, const char* index, const char* key) {
        const char* v = index ? s.arrayVars.GetArrayVar2(array, index, key) : s.arrayVars.GetArrayVar(array, key);
        return v ? v : "(none)";
    }
    tagtest::AcceptingReaders readers;
    HTTPCredentialReaders* saved = nullptr;
    MLItem item;
};

// A folder with subfolders, messages, a chat, a file and a document: containers and items are
// numbered apart, a chat flagged unread is an item, entries of other kinds are left out, and the
// folder itself is "curObject" with its counts.
TEST_F(TagOpen, OpenContainerRecordsItsEntries) {
    ActionCore s;
    s.paths["|Mail"] = Container("Mail", {Row("Archive", 2), Row("Note", 4, 0x80, 0x101), Row("Talk", 14, 0x80),
                                          Row("Projects", 2), Row("Plan.pdf", 6), Row("Memo", 22), Row("Bob", 21)});
    snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "x");
    EXPECT_EQ(Run(s, "<X-MG-OPEN-CONTAINER 0123456789ABCDEF /Mail>"), "0");
    struct Expect {
        const char* array;
        const char* index;
        const char* name;
    } rows[] = {{"container", "0", "Archive"}, {"container", "1", "Projects"}, {"item", "0", "Note"},
                {"item", "1", "Talk"},         {"item", "2", "Plan.pdf"},       {"item", "3", "Memo"}};
    for (const Expect& e : rows) {
        SCOPED_TRACE(std::string(e.array) + ":" + e.index);
        EXPECT_EQ(Var(s, e.array, e.index, "name"), e.name);
        // The entry's URL below the container's path, which now ends in "/".
        EXPECT_EQ(Var(s, e.array, e.index, "url").rfind("/Mail/", 0), 0u) << Var(s, e.array, e.index, "url");
    }
    EXPECT_EQ(Var(s, "item", "4", "name"), "(none)");  // the user entry is no item
    EXPECT_EQ(Var(s, "curObject", nullptr, "name"), "Mail");
    EXPECT_EQ(Var(s, "curObject", nullptr, "url"), "/Mail");
    EXPECT_EQ(Var(s, "curObject", nullptr, "itemCount"), "4");
    EXPECT_EQ(Var(s, "curObject", nullptr, "subContainerCount"), "2");
    EXPECT_EQ(Var(s, "curObject", nullptr, "deletedItemCount"), "0");
    EXPECT_EQ(Var(s, "item", "0", "status.unread"), "true");
    EXPECT_EQ(Var(s, "item", "0", "mgidLo"), "257");
    EXPECT_STREQ(s.fullHTTPPath, "/Mail/");
    // The container stays open as the current object, with the view filter of the walk.
    EXPECT_EQ(s.CoreObjectType(), 2);
    EXPECT_EQ(s.fViewFilter.KindMask, 0x007C);
    EXPECT_TRUE(s.fViewFilter.ShowFlags & ViewFilter::kKinds);
}

// The deleted entries of a trash can are counted and get no array of their own.
TEST_F(TagOpen, DeletedEntriesAreCountedNotRecorded) {
    ActionCore s;
    ActionCore::Object trash = Container("Trash", {Row("Gone", 4, 0x10), Row("Kept", 4), Row("Gone too", 4, 0x10)});
    trash.item.SubType = 42;
    s.paths["|Trash"] = trash;
    EXPECT_EQ(Run(s, "<X-MG-OPEN-CONTAINER 0123456789ABCDEF /Trash/>"), "0");
    EXPECT_EQ(Var(s, "curObject", nullptr, "deletedItemCount"), "2");
    EXPECT_EQ(Var(s, "curObject", nullptr, "itemCount"), "1");
    EXPECT_EQ(Var(s, "item", "0", "name"), "Kept");
    EXPECT_EQ(Var(s, "item", "1", "name"), "(none)");
}

// 250 entries: the first 101 in one pass, then one a pass, an idle step before each pass and one
// more for the end; while the listing is not there yet, the walk waits for the connection
// instead of spinning.
TEST_F(TagOpen, TheWalkTakesItsEntriesInPasses) {
    std::vector<MLItem> rows;
    for (int i = 0; i < 250; i++) rows.push_back(Row("m" + std::to_string(i), 4));
    for (int32_t notReady : {0, 3}) {
        SCOPED_TRACE(notReady);
        ActionCore s;
        s.paths["|Big"] = Container("Big", rows);
        s.paths["|Big"].notReady = notReady;
        EXPECT_EQ(Run(s, "<X-MG-OPEN-CONTAINER 0123456789ABCDEF /Big/>"), "0");
        EXPECT_EQ(Var(s, "curObject", nullptr, "itemCount"), "250");
        EXPECT_EQ(Var(s, "item", "249", "name"), "m249");
        EXPECT_EQ(s.yields, 151 + notReady);
        EXPECT_EQ(s.backoffs, notReady);
    }
}

// What each failure answers; after a failing idle step the object information is still written.
TEST_F(TagOpen, FailuresAnswerTheirCodes) {
    struct Case {
        const char* what;
        const char* tag;
        ZPErr connect;
        int32_t yieldFailsAfter;
        bool broken;
        const char* answer;
        bool recorded;   // "curObject" written
        bool leftOpen;   // an object current after
    } cases[] = {
        {"an unknown path", "<X-MG-OPEN-CONTAINER key /Nothing/>", 0, -1, false, "1081", false, false},
        {"a container path to a message", "<X-MG-OPEN-CONTAINER key /Mail/Note>", 0, -1, false, "-1", false, false},
        {"a message path to a document", "<X-MG-OPEN-MESSAGE key /Mail/Memo>", 0, -1, false, "-1", false, false},
        {"a document path to a message", "<X-MG-OPEN-DOCUMENT key /Mail/Note>", 0, -1, false, "-1", false, false},
        {"a refused log-on", "<X-MG-OPEN-CONTAINER key /Mail/>", 1003, -1, false, "1003", false, false},
        {"a path of \"..\"", "<X-MG-OPEN-CONTAINER key /Mail/../Mail/>", 0, -1, false, "1081", false, false},
        {"a closed connection", "<X-MG-OPEN-CONTAINER key /Mail/>", 0, 0, false, "7101", true, true},
        {"a listing that cannot be read", "<X-MG-OPEN-CONTAINER key /Mail/>", 0, -1, true, "1081", true, true},
        {"no credentials", "<X-MG-OPEN-CONTAINER>", 0, -1, false, "1010", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        s.paths["|Mail"] = Container("Mail", {Row("Note", 4)});
        s.paths["|Mail"].broken = c.broken;
        ActionCore::Object note = Container("Note", {}, 4);
        s.paths["|Mail|Note"] = note;
        s.paths["|Mail|Memo"] = Container("Memo", {}, 22);
        s.connectResult = c.connect;
        s.yieldFailsAfter = c.yieldFailsAfter;
        s.yieldResult = 7101;
        EXPECT_EQ(Run(s, c.tag), c.answer);
        EXPECT_EQ(Var(s, "curObject", nullptr, "name") != "(none)", c.recorded);
        EXPECT_EQ(s.CoreCurrentObjID() != -1, c.leftOpen) << s.Calls();
    }
}

// OPEN-MESSAGE and OPEN-DOCUMENT describe the object they open, which stays open; OPEN-OBJECT
// writes nothing and opens nothing.
TEST_F(TagOpen, MessagesAndDocumentsOpen) {
    ActionCore s;
    ActionCore::Object note = Container("Note", {}, 4);
    MLItem::SetStatus(&note.item, 0x0080 | 0x0004);
    MLItem::SetThreadID64(&note.item, 77, 5);
    tagtest::AppendRecord(&note.item, 9, 0, "\x05Hello", 6);
    s.paths["|Mail|Note"] = note;
    s.paths["|Docs|Plan"] = Container("Plan", {}, 22);
    EXPECT_EQ(Run(s, "<X-MG-OPEN-MESSAGE key /Mail/Note>"), "0");
    EXPECT_EQ(Var(s, "curObject", nullptr, "url"), "/Mail/Note");
    EXPECT_EQ(Var(s, "curObject", nullptr, "subject"), "Hello");
    EXPECT_EQ(Var(s, "curObject", nullptr, "status.unread"), "true");
    EXPECT_EQ(Var(s, "curObject", nullptr, "status.protected"), "true");
    EXPECT_EQ(Var(s, "curObject", nullptr, "status.unapproved"), "false");
    EXPECT_EQ(Var(s, "curObject", nullptr, "threadIdLo"), "77");
    EXPECT_EQ(Var(s, "curObject", nullptr, "threadIdHi"), "5");
    EXPECT_EQ(s.CoreObjectType(), 4);
    EXPECT_EQ(Run(s, "<X-MG-OPEN-DOCUMENT key /Docs/Plan>"), "0");
    EXPECT_EQ(Var(s, "curObject", nullptr, "name"), "Plan");
    // A later describe replaces what it sets and leaves the rest: the subject stays.
    EXPECT_EQ(Var(s, "curObject", nullptr, "subject"), "Hello");
    const size_t calls = s.calls.size();
    EXPECT_EQ(Run(s, "<X-MG-OPEN-OBJECT key /Docs/Plan>"), "");
    EXPECT_EQ(s.calls.size(), calls);
}

// The elements of one entry's object information.
TEST(ObjectInfo, ElementsOfAnEntry) {
    ActionCore s;
    struct Case {
        const char* what;
        MLItem item;
        const char* key;
        const char* value;
    };
    MLItem desktop = tagtest::Item("", 0);
    MLItem named = tagtest::Item("Mine", 0);
    MLItem plain = Row("Letter", 4);
    ZPPutBE16(plain.typeBlock + 8, uint16_t(-3));
    ZPPutBE16(plain.typeBlock + 10, 12);
    plain.icon = 7016;
    MLItem::SetMessageID64(&plain, 10, 20);
    std::vector<Case> cases = {
        {"an unnamed desktop", desktop, "name", "Desktop"},
        {"a named desktop", named, "name", "Mine"},
        {"no expiry", plain, "expiryPeriod", "never"},
        {"no subject field", plain, "subject", "(none)"},
        {"read only, never", plain, "status.readonly", "false"},
        {"invisible, never", plain, "status.invisible", "false"},
        {"the horizontal icon position", plain, "iconPosH", "12"},
        {"the vertical icon position, signed", plain, "iconPosV", "-3"},
        {"the icon", plain, "icon", "7016"},
        {"the message id's high half", plain, "mgidHi", "20"},
        {"the message id's low half", plain, "mgidLo", "10"},
        {"the subtype", plain, "subtype", "0"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.arrayVars.Clear();
        SetObjectInfo(s, "$info", "$3", "u", &c.item);
        const char* v = s.arrayVars.GetArrayVar2("info", "3", c.key);
        EXPECT_STREQ(v ? v : "(none)", c.value);
        EXPECT_STREQ(s.arrayVars.GetArrayVar2("info", "3", "url"), "u");
    }
    // No array name: nothing written.
    s.arrayVars.Clear();
    SetObjectInfo(s, nullptr, nullptr, "u", &plain);
    SetObjectInfo(s, "", nullptr, "u", &plain);
    EXPECT_EQ(s.arrayVars.FindArray(""), nullptr);
    // The dates: the zone as sign, hours, ":" and minutes; the same text twice.
    ZPPutBE32(plain.typeBlock + 2, 3800000000u);
    SetObjectInfo(s, "d", nullptr, "u", &plain);
    const std::string modified = s.arrayVars.GetArrayVar("d", "lastModified");
    EXPECT_TRUE(std::regex_match(modified, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << modified;
    EXPECT_EQ(modified, s.arrayVars.GetArrayVar("d", "created"));
}

// The object type's localised name, in lower case; none when the resources have no name.
TEST(ObjectInfo, TheTypeIsTheLocalisedNameInLowerCase) {
    tagtest::DefaultStrings strings({65001, 8, {{{250, 5}, "Mail Message"}}, {}, {}});
    ActionCore s;
    MLItem m = Row("Letter", 4);
    SetObjectInfo(s, "i", nullptr, "u", &m);
    EXPECT_STREQ(s.arrayVars.GetArrayVar("i", "type"), "mail message");
}

}  // namespace
