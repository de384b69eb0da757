// An object's list information about itself, and the connection's unread report that keeps the
// unread marks of the open containers in line when an item is read or becomes unread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inet_hook_session.h"
#include "inetcli/inet_object.h"

namespace {

constexpr uint32_t kSite = 7;

// An 8-byte message id {high, low}, big-endian.
std::string MessageID(uint32_t low) {
    uint8_t b[8];
    ZPPutBE32(b, kSite);
    ZPPutBE32(b + 4, low);
    return std::string(reinterpret_cast<char*>(b), 8);
}

MLItem Item(int32_t index, uint8_t type, uint16_t status, uint32_t id) {
    MLItem m;
    m.Index = index;
    m.ObjType = type;
    m.typeBlock[0] = type;
    MLItem::SetStatus(&m, status);
    if (id) {
        MLItem::SetFieldLong(&m, 40, int32_t(id));
        std::string mid = MessageID(id);
        MLItem::SetFieldData(&m, 39, 122, mid.data(), mid.size());
    }
    return m;
}

uint16_t Status(const MLItem* m) { return MLItem::GetStatus(m); }

class ListInfoTest : public PeerSessionTest {
protected:
    // A container open on the connection: its own item sits at row ownIndex of its parent and
    // carries the identifiers ownID.
    CInetObject* Container(int16_t objID, int32_t ownIndex, uint32_t ownID, uint16_t type = 2) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = objID;
        o->fObjType = type;
        o->fOwnItem = Item(ownIndex, uint8_t(type), 0, ownID);
        o->fItemStore = new CMessageListData(16, nullptr);
        o->State.state = kObjReady;
        return o;
    }
    CInetObject* Message(int16_t objID, int32_t ownIndex, uint32_t ownID) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = objID;
        o->fObjType = 4;
        o->fOwnItem = Item(ownIndex, 4, 0, ownID);
        o->State.state = kObjReady;
        return o;
    }
    static void Put(CInetObject* o, const MLItem& m) { o->ListingStore()->SetItem(m.Index, &m); }
    static MLItem* Row(CInetObject* o, int32_t row) { return o->ListingStore()->GetItem(row); }

    // The desk (ObjID 30) lists the folder at row 4; the folder (31, id 400) lists an unread
    // message (row 0, id 500), a read message (row 1, id 501), a read subfolder (row 2, id 502,
    // three unread entries of its own) and an entry without identifiers (row 3).
    void Tree(int folderUnread) {
        // The objects of an earlier tree stay registered; the searches pass them by.
        for (CInetObject* old : {desk, folder})
            if (old) old->ObjTag = 0;
        desk = Container(30, 0, 300, 0);
        folder = Container(31, 4, 400);
        folder->fOwnItem.ObjID = 30;
        MLItem listed = Item(4, 2, folderUnread ? 0x80 : 0, 400);
        listed.unreadCount = folderUnread;
        Put(desk, listed);
        Put(folder, Item(0, 4, 0x80, 500));
        Put(folder, Item(1, 4, 0, 501));
        MLItem sub = Item(2, 2, 0, 502);
        sub.unreadCount = 3;
        Put(folder, sub);
        Put(folder, Item(3, 4, 0, 0));
        folder->fOwnItem.unreadCount = folderUnread;
        if (folderUnread) MLItem::SetStatus(&folder->fOwnItem, 0x80);
        MLItem::SetStatus(&desk->fOwnItem, folderUnread ? 0x80 : 0);
        desk->fOwnItem.unreadCount = 0;
    }
    CInetObject* desk = nullptr;
    CInetObject* folder = nullptr;
};

TEST_F(ListInfoTest, TheUnreadReportMovesRowsAndCountsUpTheChain) {
    struct Case {
        const char* what;
        int folderUnread;  // the folder's unread count before
        uint32_t low, high, itemID;
        int32_t index;
        int propagate;
        int32_t count;
        // After: the folder's rows 0..3 unread bits, the folder's count and own bit, the desk's
        // row 4 bit and unread count, the subfolder row's unread count.
        uint16_t rows[4];
        int folderCount;
        uint16_t folderOwnBit;
        uint16_t deskRowBit;
        int deskRowCount;
        int subCount;
    } cases[] = {
        {"the last unread message read: the folder reads in its parent", 1, 500, kSite, 500, 0, 1, 0,
         {0, 0, 0, 0}, 0, 0, 0, 0, 3},
        {"the same without propagation: the parent keeps its mark", 1, 500, kSite, 500, 0, 0, 0,
         {0, 0, 0, 0}, 0, 0, 0x80, 1, 3},
        {"one of two unread read: the count only drops", 2, 500, kSite, 500, 0, 1, 0,
         {0, 0, 0, 0}, 1, 0x80, 0x80, 2, 3},
        {"a read message unread again: the folder turns unread in its parent", 0, 501, kSite, 501, 1, 1, 1,
         {0x80, 0x80, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"matched by the message id alone", 1, 500, kSite, 0, 0, 1, 0,
         {0, 0, 0, 0}, 0, 0, 0, 0, 3},
        {"matched by the item id alone", 1, 0, 0, 500, 0, 1, 0,
         {0, 0, 0, 0}, 0, 0, 0, 0, 3},
        {"the identifiers of another row at that index: nothing", 1, 501, kSite, 501, 0, 1, 0,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"no identifiers at all: nothing", 1, 0, 0, 0, 0, 1, 0,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"a row without identifiers is not taken for an item id it lacks", 1, 0, 0, 77, 3, 1, 5,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"a subfolder row gets the count it is told", 1, 502, kSite, 502, 2, 1, 5,
         {0x80, 0, 0x80, 0}, 1, 0x80, 0x80, 1, 5},
        {"an unread message told unread again: nothing moves", 1, 500, kSite, 500, 0, 1, 4,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"a read message told read: nothing moves", 1, 501, kSite, 501, 1, 1, 0,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
        {"a read subfolder told read: its count empties", 1, 502, kSite, 502, 2, 1, 0,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 0},
        {"no such row: nothing", 1, 500, kSite, 500, 9, 1, 0,
         {0x80, 0, 0, 0}, 1, 0x80, 0x80, 1, 3},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Tree(tc.folderUnread);
        c->SetItemUnread(tc.low, tc.high, tc.itemID, tc.index, tc.propagate, tc.count);
        for (int r = 0; r < 4; r++) EXPECT_EQ(Status(Row(folder, r)) & 0x80, tc.rows[r]) << "row " << r;
        EXPECT_EQ(folder->fOwnItem.unreadCount, tc.folderCount);
        EXPECT_EQ(Status(&folder->fOwnItem) & 0x80, tc.folderOwnBit);
        EXPECT_EQ(Status(Row(desk, 4)) & 0x80, tc.deskRowBit);
        EXPECT_EQ(Row(desk, 4)->unreadCount, tc.deskRowCount);
        EXPECT_EQ(Row(folder, 2)->unreadCount, tc.subCount);
        EXPECT_EQ(desk->fOwnItem.unreadCount, 0) << "a folder row never counts as an unread item";
    }
}

TEST_F(ListInfoTest, MarkingEntriesReportsTheObjectToItsContainers) {
    // A folder's last unread entry read: the folder reads in the desk that lists it.
    Tree(1);
    folder->DoObjSetUnread(0, 0);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 0);
    EXPECT_EQ(Status(Row(desk, 4)) & 0x80, 0);
    EXPECT_EQ(Row(desk, 4)->unreadCount, 0);
    // An entry of the folder marked unread again: the desk's row shows it unread with one entry.
    folder->DoObjSetUnread(1, 1);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);
    EXPECT_EQ(Status(Row(desk, 4)) & 0x80, 0x80);
    EXPECT_EQ(Row(desk, 4)->unreadCount, 1);

    // A message that lists entries of its own (row 0 of the folder holds it).
    Tree(1);
    CInetObject* message = Message(40, 0, 500);
    message->fItemStore = new CMessageListData(16, nullptr);
    Put(message, Item(0, 4, 0x80, 900));
    Put(message, Item(1, 4, 0, 901));
    // Marking its unread entry unread (again) never makes the message read in its folder.
    MLItem::SetStatus(Row(folder, 0), 0);
    folder->fOwnItem.unreadCount = 0;
    message->DoObjSetUnread(0, 1);
    EXPECT_EQ(Status(Row(folder, 0)) & 0x80, 0x80);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);
    // Reading the entry reads the message.
    message->DoObjSetUnread(0, 0);
    EXPECT_EQ(Status(Row(folder, 0)) & 0x80, 0);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 0);
    EXPECT_EQ(Status(Row(message, 0)) & 0x80, 0);
    // A read entry marked read again reports nothing.
    MLItem::SetStatus(Row(folder, 0), 0x80);
    folder->fOwnItem.unreadCount = 1;
    message->DoObjSetUnread(1, 0);
    EXPECT_EQ(Status(Row(folder, 0)) & 0x80, 0x80);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);
}

// Rows the server sends move the container's unread state; the container that lists it hears when
// the first unread entry comes and when the last one goes.
TEST_F(ListInfoTest, RowsFromTheServerReportTheContainersUnreadState) {
    Tree(0);
    MLItem::SetStatus(Row(folder, 0), 0);
    MLItem arriving = Item(5, 4, 0x80, 505);
    folder->StoreItem(&arriving);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);
    EXPECT_EQ(Status(Row(desk, 4)) & 0x80, 0x80);
    EXPECT_EQ(Row(desk, 4)->unreadCount, 1);
    // A second unread entry: the folder was unread already, the desk's row is left as it is.
    MLItem second = Item(6, 4, 0x80, 506);
    folder->StoreItem(&second);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 2);
    EXPECT_EQ(Row(desk, 4)->unreadCount, 1);
    // Both deleted at the server: unread entries no more, the desk's row reads.
    MLItem::SetStatus(&arriving, 0x90);
    folder->StoreItem(&arriving);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 1);
    EXPECT_EQ(Status(Row(desk, 4)) & 0x80, 0x80);
    MLItem::SetStatus(&second, 0x90);
    folder->StoreItem(&second);
    EXPECT_EQ(folder->fOwnItem.unreadCount, 0);
    EXPECT_EQ(Status(&folder->fOwnItem) & 0x80, 0);
    EXPECT_EQ(Status(Row(desk, 4)) & 0x80, 0);
    EXPECT_EQ(Row(desk, 4)->unreadCount, 0);
}

// ---- the object's own list information --------------------------------------------------------------

// A list-information record about the object itself: the type block, then the item's fields;
// split into pieces of at most piece bytes, the last one flagged.
std::vector<std::vector<uint8_t>> OwnRecords(int16_t objID, const MLItem& item, size_t piece = 1000) {
    std::vector<uint8_t> payload = {0, 2, 0, 18, 0, 122};
    payload.insert(payload.end(), item.typeBlock, item.typeBlock + 16);
    payload.insert(payload.end(), MLItem::GetFieldData(&item), MLItem::GetFieldData(&item) + MLItem::GetFieldDataLength(&item));
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < payload.size(); at += piece) {
        size_t n = std::min(piece, payload.size() - at);
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), uint16_t(objID));
        ZPStore16(r.data() + 2, 44);
        ZPStore16(r.data() + 4, 0xFFFF);
        ZPStore16(r.data() + 8, uint16_t(n | (at + n == payload.size() ? 0x8000 : 0)));
        std::memcpy(r.data() + 10, payload.data() + at, n);
        out.push_back(r);
    }
    return out;
}

TEST_F(ListInfoTest, OwnInformationOverSeveralRepliesChangesTheItemOnceAtTheEnd) {
    CInetObject* doc = Message(41, 6, 0);
    doc->fOwnItem.ObjID = 31;
    doc->fOwnItem.FormID = 0;
    MLItem info = Item(-1, 4, 0, 610);
    std::string subject(600, 's');
    MLItem::SetFieldData(&info, 9, 100, subject.data(), subject.size());
    MLItem::SetFieldLong(&info, 8121, 161);  // a calendar form
    auto records = OwnRecords(41, info, 300);
    ASSERT_EQ(records.size(), 3u);
    int32_t changes = doc->ChangeCount;
    doc->HandleObjData(records[0].data());
    doc->HandleObjData(records[1].data());
    EXPECT_EQ(MLItem::GetItemID(&doc->fOwnItem), 0u) << "unchanged before the last reply";
    EXPECT_EQ(MLItem::GetFieldLength(&doc->fOwnItem, 9), 0u);
    EXPECT_TRUE(doc->ListInfoPending);
    doc->HandleObjData(records[2].data());
    EXPECT_FALSE(doc->ListInfoPending);
    EXPECT_EQ(doc->ChangeCount, changes + 3) << "each reply of the record counts as a change";
    EXPECT_EQ(MLItem::GetItemID(&doc->fOwnItem), 610u);
    EXPECT_EQ(MLItem::GetFieldLength(&doc->fOwnItem, 9), subject.size());
    // Where the session keeps the item stays; the form comes from field 8121 and is classified.
    EXPECT_EQ(doc->fOwnItem.Index, 6);
    EXPECT_EQ(doc->fOwnItem.ObjID, 31);
    EXPECT_EQ(doc->fOwnItem.OpenObjID, 41);
    EXPECT_EQ(doc->fOwnItem.FormID, 161);
    EXPECT_EQ(doc->fOwnItem.itemFlags & 0x30, 0x30u);
    // The same information again changes nothing, so the change stamp stays.
    uint32_t stamp = doc->fOwnItem.changeStamp = 12345;
    for (auto& r : OwnRecords(41, info)) doc->HandleObjData(r.data());
    EXPECT_EQ(doc->ChangeCount, changes + 3);
    EXPECT_EQ(doc->fOwnItem.changeStamp, stamp);
    // Changed information changes it again.
    MLItem::SetStatus(&info, 0x40);
    for (auto& r : OwnRecords(41, info)) doc->HandleObjData(r.data());
    EXPECT_EQ(doc->ChangeCount, changes + 4);
    EXPECT_EQ(Status(&doc->fOwnItem), 0x40);
}

TEST_F(ListInfoTest, OpeningAnItemReadsItInItsContainers) {
    struct Case {
        const char* what;
        uint8_t type;        // the opened object's type
        uint32_t reqClass;   // the open's request class
        uint16_t option;     // its option word
        uint16_t rowAfter;   // the folder's row 0 unread bit afterwards
        int folderCount;
    } cases[] = {
        {"a message", 4, 7, 0, 0, 0},
        {"a file", 6, 7, 0, 0, 0},
        {"a document opened by path", 22, 68, 0, 0, 0},
        {"an open that leaves the unread state alone (68)", 4, 68, 0x8000, 0x80, 1},
        {"an open that leaves the unread state alone (63)", 4, 63, 0x8000, 0x80, 1},
        {"the option on another open class reads it", 4, 7, 0x8000, 0, 0},
        {"a folder is no item", 2, 7, 0, 0x80, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Tree(1);
        MLItem::SetStatus(Row(folder, 0), 0x80);
        Row(folder, 0)->ObjType = tc.type;
        auto* o = Message(42, 0, 0);
        o->fObjType = tc.type;
        o->fOwnItem.ObjID = 31;
        o->ReqData.cls = tc.reqClass;
        o->ReqData.option = tc.option;
        for (auto& r : OwnRecords(42, Item(-1, tc.type, 0x80, 500))) o->HandleObjData(r.data());
        EXPECT_EQ(Status(Row(folder, 0)) & 0x80, tc.rowAfter);
        EXPECT_EQ(folder->fOwnItem.unreadCount, tc.folderCount);
        o->ObjTag = 0;
    }
}

TEST_F(ListInfoTest, AnItemOpenedWithoutContainerFindsTheOneListingIt) {
    Tree(1);
    auto* o = Message(43, 0, 0);
    o->fOwnItem.ObjID = 0;
    o->ReqData.cls = 68;
    o->ReqData.option = 0x8000;
    for (auto& r : OwnRecords(43, Item(-1, 4, 0x80, 500))) o->HandleObjData(r.data());
    EXPECT_EQ(o->fOwnItem.ObjID, 31);
    // No open container lists it: the number stays as it was.
    auto* p = Message(44, 7, 0);
    p->fOwnItem.ObjID = 0;
    for (auto& r : OwnRecords(44, Item(-1, 4, 0, 999))) p->HandleObjData(r.data());
    EXPECT_EQ(p->fOwnItem.ObjID, 0);
}

TEST_F(ListInfoTest, InformationWithoutTypeOrNameKeepsThoseOfTheOpen) {
    auto* o = Message(45, 2, 0);
    o->fOwnItem.ObjID = 31;
    o->fOwnItem.ObjType = 4;
    o->fOwnItem.SubType = 3;
    const char name[] = "\x07" "Minutes";
    std::memcpy(o->fOwnItem.name, name, sizeof name - 1);
    // Only fields: no type block.
    MLItem fields;
    MLItem::SetFieldLong(&fields, 40, 620);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16(r.data(), 45);
    ZPStore16(r.data() + 2, 44);
    ZPStore16(r.data() + 4, 0xFFFF);
    ZPStore16(r.data() + 8, uint16_t(MLItem::GetFieldDataLength(&fields) | 0x8000));
    std::memcpy(r.data() + 10, MLItem::GetFieldData(&fields), MLItem::GetFieldDataLength(&fields));
    int32_t changes = o->ChangeCount;
    o->HandleObjData(r.data());
    EXPECT_EQ(MLItem::GetItemID(&o->fOwnItem), 620u);
    EXPECT_EQ(o->fOwnItem.ObjType, 4);
    EXPECT_EQ(o->fOwnItem.SubType, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o->fOwnItem.name + 1), o->fOwnItem.name[0]), "Minutes");
    EXPECT_EQ(o->ChangeCount, changes + 1);
    o->HandleObjData(r.data());
    EXPECT_EQ(o->ChangeCount, changes + 1) << "sent again: no change";
    // A record that claims more than a message holds is dropped whole.
    ZPStore16(r.data() + 8, uint16_t(0x7FFF | 0x8000));
    o->HandleObjData(r.data());
    EXPECT_EQ(o->ChangeCount, changes + 1);
    EXPECT_FALSE(o->ListInfoPending);
}

}  // namespace
