// Finding entries in what a session has open, against the core-server stand-in: by name (the
// listing rows carry their names in field 8010, letters in any case), by item id and by message
// id, in the current object only or in every open object; the object opened from an entry; and
// closing the container below the current object.
#include <gtest/gtest.h>

#include <string>

#include "data/item_name.h"
#include "inet_core_fixture.h"

namespace {

class FindCoreTest : public CoreFixture {
protected:
    // demo's desktop open and current, its listing read.
    void OpenDesktop(GatewaySession& s) {
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
        ASSERT_EQ(s.OpenDesktop(), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        desktop = s.GetCurrentObjID();
    }
    int16_t desktop = -1;
};

// The seed: demo's desktop (300) lists "Archive" (320), which lists "Archive index" (323) and the
// folder "2025"; the site's number is 4242.
TEST_F(FindCoreTest, ByNameInTheCurrentObjectThenInTheOthers) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(s));
    int16_t objID = 7;
    int32_t index = 7;
    for (const char* name : {"Archive", "ARCHIVE", "archive"}) {
        ASSERT_TRUE(s.FindObjectByName(name, &objID, &index, 0, true)) << name;
        EXPECT_EQ(objID, desktop);
        MLItem* row = s.GetObjectListItem(desktop, index);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(MLItemNameText(row), "Archive");
    }
    EXPECT_FALSE(s.FindObjectByName("Archiv", &objID, &index, 0, false));
    EXPECT_EQ(objID, -1);
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(s.FindObjectByName("", &objID, &index, 0, false));
    EXPECT_FALSE(s.FindObjectByName(nullptr, &objID, &index, 0, false));

    // Inside the archive, an entry of the desktop is found only when the search may leave it.
    int32_t archiveAt = -1;
    ASSERT_TRUE(s.FindObjectByName("Archive", &objID, &archiveAt, 0, true));
    ASSERT_EQ(s.OpenObject(desktop, int16_t(archiveAt), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t archive = s.GetCurrentObjID();
    ASSERT_NE(archive, desktop);
    ASSERT_TRUE(s.FindObjectByName("archive index", &objID, &index, 0, true));
    EXPECT_EQ(objID, archive);
    EXPECT_FALSE(s.FindObjectByName("Contacts", &objID, &index, 0, true));
    ASSERT_TRUE(s.FindObjectByName("Contacts", &objID, &index, 0, false));
    EXPECT_EQ(objID, desktop);
}

TEST_F(FindCoreTest, ByItemIDAndByMessageID) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(s));
    int16_t objID = -1;
    int32_t archiveAt = -1;
    ASSERT_TRUE(s.FindObjectByName("Archive", &objID, &archiveAt, 0, true));
    ASSERT_EQ(s.OpenObject(desktop, int16_t(archiveAt), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t archive = s.GetCurrentObjID();
    struct Case {
        uint32_t site, msg, item;
        bool found;
    } cases[] = {
        {0, 0, 323, true},        // item id (field 40)
        {4242, 323, 0, true},     // message id, low and high
        {4243, 323, 0, false},    // another site's message
        {0, 0, 324, false},       // an id nothing here has
        {0, 0, 0, false},         // no id at all
    };
    for (const Case& c : cases) {
        int16_t o = 7;
        int32_t i = 7;
        bool found = s.FindObjectByIDsEx(&o, &i, 0, 0, c.site, c.msg, c.item, 0, 0, true);
        EXPECT_EQ(found, c.found) << c.site << " " << c.msg << " " << c.item;
        if (!found) continue;
        EXPECT_EQ(o, archive);
        MLItem* row = s.GetObjectListItem(archive, i);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(MLItemNameText(row), "Archive index");
    }
    // The archive's own id names the open archive itself (index -1); an entry of the desktop is
    // found there only when the search may leave the current object.
    int16_t o = -1;
    int32_t i = 7;
    ASSERT_TRUE(s.FindObjectByIDsEx(&o, &i, 0, 0, 0, 0, 320, 0, 0, true));
    EXPECT_EQ(o, archive);
    EXPECT_EQ(i, -1);
    EXPECT_FALSE(s.FindObjectByIDsEx(&o, &i, 0, 0, 0, 0, 340, 0, 0, true));  // Contacts
    ASSERT_TRUE(s.FindObjectByIDsEx(&o, &i, 0, 0, 0, 0, 340, 0, 0, false));
    EXPECT_EQ(o, desktop);
    MLItem* row = s.GetObjectListItem(desktop, i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(MLItemNameText(row), "Contacts");
}

TEST_F(FindCoreTest, TheObjectOpenedFromAnEntryAndClosingTheOneBelow) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(s));
    int16_t objID = -1, opened = -1;
    int32_t archiveAt = -1;
    ASSERT_TRUE(s.FindObjectByName("Archive", &objID, &archiveAt, 0, true));
    EXPECT_FALSE(s.FindOpenObject(&opened, desktop, archiveAt));
    EXPECT_EQ(opened, -1);
    ASSERT_EQ(s.OpenObject(desktop, int16_t(archiveAt), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t archive = s.GetCurrentObjID();
    ASSERT_TRUE(s.FindOpenObject(&opened, desktop, archiveAt));
    EXPECT_EQ(opened, archive);
    EXPECT_FALSE(s.FindOpenObject(&opened, desktop, archiveAt + 1));
    EXPECT_FALSE(s.FindOpenObject(&opened, desktop, -1));

    // The desktop below the archive goes; the archive stays current.
    ASSERT_EQ(s.StackDepth(), 1);
    EXPECT_EQ(s.CloseParentObject(0), 0);
    EXPECT_EQ(s.GetCurrentObjID(), archive);
    EXPECT_EQ(s.StackDepth(), 0);
    EXPECT_EQ(s.CloseParentObject(0), 1015);
    EXPECT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetCurrentObjID(), -1);
}

}  // namespace
