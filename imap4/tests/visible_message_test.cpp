// Which listing items count as the client's messages.
#include <gtest/gtest.h>

#include "imap4/imap_protocol.h"
#include "data/ml_item.h"

namespace {

TEST(IMAP4VisibleMessage, Table) {
    struct {
        const char* name;
        uint8_t type;
        uint16_t flags;
        uint32_t itemID;
        bool inbox, showHidden;
        bool visible;
    } cases[] = {
        {"plain message", 3, 0, 77, false, false, true},
        {"message of another kind", 12, 0, 77, false, false, true},
        {"folder", 2, 0, 77, false, false, false},
        {"document", 22, 0, 77, false, false, false},
        {"stationery", 31, 0, 77, false, false, false},
        {"no id", 3, 0, 0, false, false, false},
        {"flag 0x0002", 3, 0x0002, 77, false, false, false},
        {"flag 0x0400", 3, 0x0400, 77, false, false, false},
        {"hidden in INBOX", 3, 0x0008, 77, true, false, false},
        {"hidden in INBOX, shown", 3, 0x0008, 77, true, true, true},
        {"hidden elsewhere", 3, 0x0008, 77, false, false, true},
        {"classified", 3, 0x0020, 77, false, false, false},
        {"classified, shown", 3, 0x0020, 77, false, true, true},
    };
    for (const auto& c : cases) {
        MLItem item;
        item.ObjType = c.type;
        item.flags = c.flags;
        if (c.itemID) ASSERT_EQ(MLItem::SetFieldLong(&item, 40, int32_t(c.itemID)), 1) << c.name;
        uint32_t id = 0;
        EXPECT_EQ(IMAP4IsVisibleMessage(&item, c.inbox, c.showHidden, &id), c.visible) << c.name;
        if (c.visible) EXPECT_EQ(id, c.itemID) << c.name;
    }
    EXPECT_FALSE(IMAP4IsVisibleMessage(nullptr, false, true, nullptr));
}

TEST(IMAP4VisibleMessage, HiddenItemWithoutIdUsesItsMessageID) {
    MLItem item;
    item.ObjType = 3;
    item.flags = 0x0008;
    const uint8_t mid[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
    ASSERT_EQ(MLItem::SetFieldData(&item, 39, 0, mid, sizeof mid), 1);
    uint32_t want = MLItem::GetMessageID(&item);
    ASSERT_NE(want, 0u);
    uint32_t id = 0;
    EXPECT_TRUE(IMAP4IsVisibleMessage(&item, false, false, &id));
    EXPECT_EQ(id, want);
    item.flags = 0;  // a plain item without an id is not a message the client can address
    EXPECT_FALSE(IMAP4IsVisibleMessage(&item, false, false, &id));
}

}  // namespace
