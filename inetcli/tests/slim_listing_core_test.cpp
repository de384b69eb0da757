// A session that keeps only some fields of its message rows (KeepMessageRowFields) against the
// core-server stand-in: the rows of a large mailbox keep those and their fixed part, folder rows
// keep everything, the list data leaves the message rows out, rows lent out as items go back on
// SettleListings with their changes, and changes made by another session reach the kept rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "inet_core_fixture.h"
#include "inetcli/inet_object.h"
#include "data/item_fields.h"

namespace {

constexpr int kMessages = 3000;
constexpr int64_t kFirst = 70000;
const uint16_t kKept[] = {40, 1004};

class SlimListingTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        // A mailbox of two folders and messages with a subject, a sender and a date each, the
        // mailbox of two users.
        *text = "object 66000 0 DESKTOP Mail store\nobject 66001 66000 MAILBOX Mailbox\n"
                "object 66002 66001 FOLDER Sub one\nobject 66003 66001 FOLDER Sub two\n";
        for (int n = 0; n < kMessages; n++) {
            const std::string id = std::to_string(kFirst + n);
            *text += "object " + id + " 66001 MESSAGE Message " + std::to_string(n) + "\n";
            *text += "field " + id + " 1001 -1 text Subject of message " + std::to_string(n) + "\n";
            *text += "field " + id + " 1002 -1 text sender" + std::to_string(n % 7) + "@example.org\n";
            *text += "field " + id + " 1004 -1 long " + std::to_string(1700000000 + 60 * n) + "\n";
        }
        for (int u = 1; u <= 2; u++) {
            const std::string desk = std::to_string(66000 + 100 * u);
            *text += "user slim" + std::to_string(u) + " Slim-Pass-" + std::to_string(u) + " " + desk + "\nobject " + desk +
                     " 0 DESKTOP Desktop\nlink " + desk + " folder:1 66001\n";
        }
    }
    // Logs the user in (1 or 2) and opens the mailbox, waiting for all its rows.
    static CInetObject* OpenBig(GatewaySession& s, int user = 1) {
        const std::string name = "slim" + std::to_string(user), secret = "Slim-Pass-" + std::to_string(user);
        if (LoginAs(s, name.c_str(), secret.c_str()) != 0) return nullptr;
        if (s.OpenTypedFolder(1) != 0 || s.WaitForObject(-1) != 0) return nullptr;
        return s.GetInetObject(-1);
    }
    // The row of the message with that store number (its item id), or -1.
    static int32_t RowOf(CRecordDataStore* rows, int64_t id) {
        MLItem scratch;
        for (int32_t r = 0; r < rows->RowCount(); r++)
            if (const MLItem* m = rows->PeekItem(r, &scratch); m && MLItem::GetItemID(m) == uint32_t(id)) return r;
        return -1;
    }
};

TEST_F(SlimListingTest, MessageRowsKeepTheFieldsAskedForAndFoldersKeepAll) {
    GatewaySession s;
    s.KeepMessageRowFields(kKept, 2);
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    CRecordDataStore* rows = o->ListingStore();
    ASSERT_EQ(rows->RowCount(), kMessages + 2);
    MLItem scratch;
    int folders = 0, messages = 0;
    for (int32_t r = 0; r < rows->RowCount(); r++) {
        const MLItem* m = rows->PeekItem(r, &scratch);
        ASSERT_NE(m, nullptr);
        if (IsContainerType(m->ObjType)) {
            // A folder row keeps its name and every field.
            folders++;
            EXPECT_NE(m->name[0] | MLItem::GetFieldPtr(m, 8010)[0], 0);
            EXPECT_NE(MLItem::FindField(m, kFieldMessageID, nullptr, nullptr), nullptr);
            continue;
        }
        messages++;
        const int n = int(MLItem::GetItemID(m) - kFirst);
        ASSERT_GE(n, 0);
        EXPECT_EQ(MLItem::GetFieldLong(m, 1004), 1700000000 + 60 * n);
        for (uint16_t gone : {8010, 9, 39, 49}) EXPECT_EQ(MLItem::FindField(m, gone, nullptr, nullptr), nullptr) << gone;
        EXPECT_EQ(m->name[0], 0);
    }
    EXPECT_EQ(folders, 2);
    EXPECT_EQ(messages, kMessages);
    // The list data keeps the mailbox's own and the folders' rows, none of the messages'.
    ASSERT_NE(o->fListData, nullptr);
    EXPECT_EQ(o->fListData->RowCount(), 3);
    EXPECT_EQ(rows->ItemRows(), 0);
    // What the rows take beside those of a session that keeps every field of them.
    GatewaySession whole;
    CInetObject* all = OpenBig(whole, 2);
    ASSERT_NE(all, nullptr);
    EXPECT_LT(2 * rows->CompactBytes(), all->ListingStore()->CompactBytes());
}

TEST_F(SlimListingTest, ASessionThatKeepsEveryFieldHasThemAll) {
    GatewaySession s;
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    CRecordDataStore* rows = o->ListingStore();
    int32_t r = RowOf(rows, kFirst + 5);
    ASSERT_GE(r, 0);
    MLItem scratch;
    const MLItem* m = rows->PeekItem(r, &scratch);
    const uint8_t* name = MLItem::GetFieldPtr(m, 8010);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "Message 5");
    EXPECT_NE(MLItem::FindField(m, kFieldSubject, nullptr, nullptr), nullptr);
    EXPECT_NE(MLItem::FindField(m, kFieldMessageID, nullptr, nullptr), nullptr);
    EXPECT_EQ(o->fListData->RowCount(), kMessages + 3);
}

TEST_F(SlimListingTest, RowsLentOutComeBackWithTheirChangesAndOthersChangesReachThem) {
    GatewaySession s;
    s.KeepMessageRowFields(kKept, 2);
    CInetObject* o = OpenBig(s);
    ASSERT_NE(o, nullptr);
    CRecordDataStore* rows = o->ListingStore();
    const int32_t marked = RowOf(rows, kFirst + 10), read = RowOf(rows, kFirst + 11);
    ASSERT_GE(marked, 0);
    ASSERT_GE(read, 0);
    // A session mark made on the row lent out is the row's after it is taken back.
    ASSERT_EQ(s.SessDeleteObject(int16_t(marked)), 0);
    EXPECT_EQ(rows->ItemRows(), 1);
    s.SettleListings();
    EXPECT_EQ(rows->ItemRows(), 0);
    MLItem scratch;
    EXPECT_TRUE(rows->PeekItem(marked, &scratch)->itemFlags & 0x80);
    EXPECT_EQ(MLItem::GetFieldLong(rows->PeekItem(marked, &scratch), 1004), 1700000000 + 600);
    int32_t restored = 0;
    ASSERT_EQ(s.UnDeleteAllSessDeletedObjects(&restored), 0);
    EXPECT_EQ(restored, 1);
    s.SettleListings();
    EXPECT_FALSE(rows->PeekItem(marked, &scratch)->itemFlags & 0x80);

    // Another session marks a message unread: the server's update of the row reaches this listing.
    ASSERT_FALSE(MLItem::GetStatus(rows->PeekItem(read, &scratch)) & 0x80);
    GatewaySession other;
    CInetObject* big = OpenBig(other, 2);
    ASSERT_NE(big, nullptr);
    const int32_t there = RowOf(big->ListingStore(), kFirst + 11);
    ASSERT_GE(there, 0);
    ASSERT_EQ(other.Unread(big->ObjID, int16_t(big->ListingStore()->PeekItem(there, &scratch)->Index), 1), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(MLItem::GetStatus(rows->PeekItem(read, &scratch)) & 0x80) && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(s.IdleConn(5), 0);
        ASSERT_EQ(other.IdleConn(5), 0);
    }
    EXPECT_TRUE(MLItem::GetStatus(rows->PeekItem(read, &scratch)) & 0x80);
    const MLItem* now = rows->PeekItem(read, &scratch);
    EXPECT_EQ(MLItem::GetItemID(now), uint32_t(kFirst + 11));
    EXPECT_EQ(MLItem::FindField(now, kFieldSubject, nullptr, nullptr), nullptr);  // still only what is kept
    EXPECT_EQ(rows->ItemRows(), 0);
}

}  // namespace
