// The records a session sends to change an object, and the local bookkeeping that goes with
// them: unread counts of a container, session-local deletion marks, refused oversize updates.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inetcli/inet_object.h"
#include "mgp_conn_fake.h"

namespace {

class UpdateRecordsTest : public LoggedInTest {
protected:
    CInetObject* Folder(uint16_t type = 2) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = 33;
        o->fObjType = type;
        o->fOwnItem.ObjType = uint8_t(type);
        o->fItemStore = new CMessageListData(16, nullptr);
        o->State.state = kObjReady;
        return o;
    }
    static MLItem Row(int32_t index, uint8_t type, uint16_t status, const char* name) {
        MLItem m;
        m.Index = index;
        m.ObjType = type;
        m.typeBlock[0] = type;
        MLItem::SetStatus(&m, status);
        m.name[0] = uint8_t(strlen(name));
        memcpy(m.name + 1, name, strlen(name));
        return m;
    }
    void Store(CInetObject* o, MLItem m) { o->ListingStore()->SetItem(m.Index, &m); }
    std::string Sent(size_t from, size_t n) {
        EXPECT_FALSE(s->sent.empty());
        if (s->sent.empty()) return "";
        std::string h;
        char b[3];
        for (size_t i = from; i < from + n; i++) {
            snprintf(b, sizeof b, "%02x", s->sent.back().rec[i]);
            h += b;
        }
        return h;
    }
};

// Host-order words as the records carry them.
std::string W(std::initializer_list<uint16_t> words) {
    std::string h;
    char b[5];
    for (uint16_t w : words) {
        uint8_t x[2];
        ZPStore16(x, w);
        snprintf(b, sizeof b, "%02x%02x", x[0], x[1]);
        h += b;
    }
    return h;
}

TEST_F(UpdateRecordsTest, EachChangeSendsItsRecord) {
    CInetObject* o = Folder(4);  // a message
    uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    uint8_t rec24[24];
    for (int i = 0; i < 24; i++) rec24[i] = uint8_t(i + 1);
    const uint16_t moveValues[10] = {1, 2, 3, 4, 5, 6, 7, 8, 17, 10};
    struct Case {
        const char* what;
        std::function<void()> send;
        int cls;
        size_t length;
        std::string bytes;
    } cases[] = {
        {"update", [&] { o->DoObjUpdate(1234, 5, data, 3); }, 9, 9, W({33, 1234, 5}) + "aabbcc"},
        {"insert", [&] { o->DoObjInsert(1234, 5, data, 3); }, 10, 15, W({33, 1234, 5, 0, 0, 3}) + "aabbcc"},
        {"unread", [&] { o->DoObjSetUnread(7, 1); }, 9, 8, W({33, 15, 7, 1})},
        {"watch", [&] { o->DoObjWatch(7, 2); }, 9, 8, W({33, 72, 7, 2})},
        {"undelete", [&] { o->DoObjUndelete(7); }, 9, 8, W({33, 48, 7, 0})},
        {"delete an entry of a message", [&] { o->DoObjDelete(7); }, 11, 6, W({33, 7, 7})},
        {"delete the message itself", [&] { o->DoObjDelete(-1); }, 11, 6, W({33, 0xFFFF, 1})},
        {"move or copy", [&] { o->DoObjMoveCopy(moveValues); }, 17, 24,
         W({1, 2, 5, 6, 1, 0, 0, 4, 8, 10, 3, 7})},
        {"move record", [&] { o->DoObjMoveCopyRecord(25, rec24); }, 25, 24,
         "0102030405060708090a0b0c0d0e0f101112131415161718"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        s->sent.clear();
        tc.send();
        ASSERT_EQ(s->sent.size(), 1u);
        EXPECT_EQ(s->sent.back().cls, tc.cls);
        EXPECT_EQ(Sent(0, tc.length), tc.bytes);
    }
    // A container's delete always carries 1.
    CInetObject* f = Folder(2);
    s->sent.clear();
    f->DoObjDelete(7);
    EXPECT_EQ(Sent(0, 6), W({33, 7, 1}));
}

TEST_F(UpdateRecordsTest, OversizeUpdatesAreDropped) {
    CInetObject* o = Folder();
    std::vector<uint8_t> big(1100, 1);
    s->sent.clear();
    o->DoObjInsert(1234, 0, big.data(), 1044);
    EXPECT_EQ(s->sent.size(), 1u);
    o->DoObjInsert(1234, 0, big.data(), 1045);
    o->DoObjUpdate(1234, 0, big.data(), 1051);
    EXPECT_EQ(s->sent.size(), 1u);
    o->DoObjUpdate(1234, 0, big.data(), 1050);
    EXPECT_EQ(s->sent.size(), 2u);
}

TEST_F(UpdateRecordsTest, ListInformationCarriesHeaderNameAndSubject) {
    CInetObject* o = Folder();
    MLItem m = Row(3, 4, 0x0080, "A name longer than twenty-three");
    for (int i = 8; i < 16; i++) m.typeBlock[i] = uint8_t(i);
    std::string subject = "A subject that runs well past twenty-nine characters";
    MLItem::SetFieldData(&m, 9, 100, subject.data(), subject.size());
    s->sent.clear();
    o->DoObjUpdateListInfo(3, &m);
    ASSERT_EQ(s->sent.size(), 1u);
    const uint8_t* r = s->sent.back().rec.data();
    EXPECT_EQ(ZPLoad16(r + 2), 2);
    EXPECT_EQ(ZPLoad16(r + 4), 3);
    EXPECT_EQ(memcmp(r + 6, m.typeBlock, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 23), r[22]), "A name longer than twen");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 47), r[46]), subject.substr(0, 29));
    o->DoObjUpdateListInfo(3, nullptr);
    EXPECT_EQ(s->sent.size(), 1u);
}

TEST_F(UpdateRecordsTest, UnreadMarksMoveTheContainersOwnUnreadState) {
    CInetObject* o = Folder();
    Store(o, Row(0, 4, 0x0080, "one"));
    Store(o, Row(1, 4, 0x0000, "two"));
    o->fOwnItem.unreadCount = 1;
    MLItem::SetStatus(&o->fOwnItem, 0x0080);
    // The last unread entry read: the container is read.
    o->DoObjSetUnread(0, 0);
    EXPECT_EQ(o->fOwnItem.unreadCount, 0);
    EXPECT_EQ(MLItem::GetStatus(&o->fOwnItem) & 0x80, 0);
    EXPECT_EQ(MLItem::GetStatus(o->ListingStore()->GetItem(0)) & 0x80, 0);
    // Reading a read entry changes nothing; marking one unread sets the container unread again.
    o->DoObjSetUnread(1, 0);
    EXPECT_EQ(o->fOwnItem.unreadCount, 0);
    o->DoObjSetUnread(1, 1);
    EXPECT_EQ(o->fOwnItem.unreadCount, 1);
    EXPECT_EQ(MLItem::GetStatus(&o->fOwnItem) & 0x80, 0x80);
    EXPECT_EQ(MLItem::GetStatus(o->ListingStore()->GetItem(1)) & 0x80, 0x80);
    // An entry that does not exist: only the record goes.
    s->sent.clear();
    o->DoObjSetUnread(9, 1);
    EXPECT_EQ(o->fOwnItem.unreadCount, 1);
    EXPECT_EQ(s->sent.size(), 1u);
}

TEST_F(UpdateRecordsTest, SessionDeletionMarksStayLocal) {
    CInetObject* o = Folder();
    Store(o, Row(0, 6, 0, "report.pdf"));   // a file
    Store(o, Row(1, 6, 0x10, "report.pdf"));  // deleted at the server already
    Store(o, Row(2, 2, 0, "report.pdf"));   // a folder
    Store(o, Row(3, 6, 0, "other.pdf"));
    s->sent.clear();
    EXPECT_EQ(o->SessDeleteFilesByName("report.pdf"), 0);
    auto marked = [&](int row) { return (o->ListingStore()->GetItem(row)->itemFlags & 0x80) != 0; };
    EXPECT_TRUE(marked(0));
    EXPECT_FALSE(marked(1));
    EXPECT_FALSE(marked(2));
    EXPECT_FALSE(marked(3));
    EXPECT_EQ(o->SessDeleteEntry(3), 0);
    EXPECT_EQ(o->SessDeleteEntry(9), 1081);
    // Undeleting a marked entry only clears the mark; another one goes to the server.
    o->DoObjUndelete(0);
    EXPECT_FALSE(marked(0));
    EXPECT_TRUE(s->sent.empty());
    o->DoObjUndelete(2);
    EXPECT_EQ(s->sent.size(), 1u);
    int32_t n = -1;
    EXPECT_EQ(o->UndeleteSessDeleted(&n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(marked(3));
    CInetObject* empty = new CInetObject(c, 2, nullptr);
    EXPECT_EQ(empty->SessDeleteEntry(0), 1081);
    EXPECT_EQ(empty->UndeleteSessDeleted(&n), 1081);
    EXPECT_EQ(n, 0);
}

}  // namespace

namespace {

class RecipientsTest : public UpdateRecordsTest {
protected:
    CInetObject* Draft() {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = 44;
        o->fObjType = 4;
        o->State.state = kObjReady;
        return o;
    }
    static void Add(CInetObject* o, uint8_t kind, int32_t index, const char* name) {
        MLItem m;
        m.ObjType = kind;
        m.Index = index;
        m.name[0] = uint8_t(strlen(name));
        memcpy(m.name + 1, name, strlen(name));
        o->AddRecipientItem(&m);
    }
    // The names of the kind's recipients in index order.
    static std::vector<std::string> Names(CInetObject* o, uint8_t kind) {
        std::vector<std::string> out(size_t(o->GetRecipientCount(kind)));
        for (int32_t r = 0; o->fListData && r < o->fListData->RowCount(); r++) {
            MLItem* e = o->fListData->GetItem(r);
            if (!e || e->ObjType != kind) continue;
            if (e->Index < 0 || size_t(e->Index) >= out.size()) return {"bad index " + std::to_string(e->Index)};
            out[size_t(e->Index)] = std::string(reinterpret_cast<const char*>(e->name + 1), e->name[0]);
        }
        return out;
    }
    // (kind, index) of each recipient deletion sent.
    std::vector<std::pair<int, int>> Deletions() {
        std::vector<std::pair<int, int>> out;
        for (auto& m : s->sent)
            if (m.cls == 30 && m.rec[6] == 2) out.push_back({int16_t(ZPLoad16(m.rec.data() + 2)), int16_t(ZPLoad16(m.rec.data() + 4))});
        return out;
    }
};

TEST_F(RecipientsTest, RecipientsAreNumberedWithinTheirKind) {
    CInetObject* o = Draft();
    Add(o, 4, 0, "ann");
    Add(o, 4, 0, "bob");    // in front of ann
    Add(o, 4, 9, "cid");    // past the last: appended
    Add(o, 5, 0, "copy");
    EXPECT_EQ(Names(o, 4), (std::vector<std::string>{"bob", "ann", "cid"}));
    EXPECT_EQ(Names(o, 5), (std::vector<std::string>{"copy"}));
    EXPECT_EQ(o->RemoveRecipientItem(4, 0), 1);
    EXPECT_EQ(Names(o, 4), (std::vector<std::string>{"ann", "cid"}));
    EXPECT_EQ(o->RemoveRecipientItem(4, 7), 0);
    s->sent.clear();
    EXPECT_EQ(o->DoObjDeleteRecipient(5, 3), 1020);
    EXPECT_TRUE(s->sent.empty());
    EXPECT_EQ(o->DoObjDeleteRecipient(5, 0), 0);
    EXPECT_EQ(Deletions(), (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_EQ(o->GetRecipientCount(5), 0);
}

TEST_F(RecipientsTest, DeletingAllGoesFromTheHighestIndexDown) {
    CInetObject* o = Draft();
    for (const char* n : {"a", "b", "c"}) Add(o, 34, 99, n);
    for (const char* n : {"x", "y", "z"}) Add(o, 40, 99, n);
    s->sent.clear();
    EXPECT_EQ(o->DoObjDeleteAllRecipients(34), 0);
    EXPECT_EQ(Names(o, 34), (std::vector<std::string>{"a"}));  // the first one stays
    EXPECT_EQ(o->DoObjDeleteAllRecipients(40), 0);
    EXPECT_EQ(Names(o, 40), (std::vector<std::string>{}));
    EXPECT_EQ(Deletions(), (std::vector<std::pair<int, int>>{{34, 2}, {34, 1}, {40, 2}, {40, 1}, {40, 0}}));
    EXPECT_EQ(o->DoObjDeleteAllRecipients(40), 1020);
    EXPECT_EQ(Draft()->DoObjDeleteAllRecipients(4), 1020);
}

}  // namespace

namespace {

TEST_F(RecipientsTest, ABacklinkListFilesItsEntriesUnderTheirOwnKind) {
    CInetObject* o = Draft();
    o->fObjType = 18;
    o->fItemStore = new CMessageListData(16, nullptr);
    Add(o, 30, 0, "link");
    EXPECT_EQ(Names(o, 55), (std::vector<std::string>{"link"}));
    EXPECT_EQ(o->GetRecipientCount(30), 1);
    EXPECT_EQ(o->GetRecipientCount(5), 0);
    EXPECT_EQ(o->DoObjDeleteRecipient(30, 0), 0);
    EXPECT_EQ(o->GetRecipientCount(30), 0);
}

}  // namespace
