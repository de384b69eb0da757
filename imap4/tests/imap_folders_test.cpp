// The "IMAP Subscriptions" folder and its "IMAP Folders" list in a user's storage on the
// core-server stand-in: made on first use, read, rewritten and read back.
#include <gtest/gtest.h>

#include <string>

#include "imap4/imap_folders.h"
#include "imap4/imap_wire.h"
#include "inet_core_fixture.h"

namespace {

class IMAPFoldersTest : public CoreFixture {
  protected:
    void Login(GatewaySession& s) {
        InetLoginInfo r;
        r.service = 16;
        r.user = "alice";
        r.password = "Wonder1and";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }
    // The desktop's child of that name in the store, 0 when none.
    int64_t Child(int64_t parent, const char* name) { return store.FindChildByName(parent, name).value_or(0); }
};

TEST_F(IMAPFoldersTest, NoListBeforeTheFirstCreate) {
    GatewaySession s;
    Login(s);
    std::string text = "stale";
    EXPECT_EQ(ReadFolderList(&s, &text), kIMAP4NoFolderList);
    EXPECT_EQ(text, "");
    EXPECT_EQ(Child(1, "IMAP Subscriptions"), 0);
}

TEST_F(IMAPFoldersTest, CreateMakesFolderAndDocumentThenNamesRoundTrip) {
    GatewaySession s;
    Login(s);
    int depth = s.StackDepth();
    ASSERT_EQ(CreateFolderList(&s), 0);
    EXPECT_EQ(s.StackDepth(), depth);
    int64_t folder = Child(1, "IMAP Subscriptions");
    ASSERT_NE(folder, 0);
    int64_t doc = Child(folder, "IMAP Folders");
    ASSERT_NE(doc, 0);

    // A second create finds both and makes nothing new.
    ASSERT_EQ(CreateFolderList(&s), 0);
    size_t desktopItems = store.Children(1).size();
    ASSERT_EQ(CreateFolderList(&s), 0);
    EXPECT_EQ(store.Children(1).size(), desktopItems);
    EXPECT_EQ(store.Children(folder).size(), 1u);

    std::string text;
    ASSERT_EQ(ReadFolderList(&s, &text), 0);
    EXPECT_EQ(text, "");
    AddFolderName("Work", &text);
    AddFolderName("work", &text);  // listed already
    AddFolderName("Entw&APw-rfe", &text);
    ASSERT_EQ(WriteFolderList(&s, text), 0);
    CloseFolderList(&s);
    EXPECT_EQ(s.StackDepth(), depth);

    // Reading again is a round trip: the server has the new text by then.
    std::string back;
    ASSERT_EQ(ReadFolderList(&s, &back), 0);
    EXPECT_EQ(back, "Work\rEntw&APw-rfe\r");
    EXPECT_EQ(store.Data(doc, 6).value_or("?"), "Work\rEntw&APw-rfe\r");
    bool removed = false;
    RemoveFolderName("WORK", &back, &removed);
    EXPECT_TRUE(removed);
    ASSERT_EQ(WriteFolderList(&s, back), 0);
    CloseFolderList(&s);
    std::string last;
    ASSERT_EQ(ReadFolderList(&s, &last), 0);
    CloseFolderList(&s);
    EXPECT_EQ(last, "Entw&APw-rfe\r");
    EXPECT_EQ(s.StackDepth(), depth);
}

}  // namespace
