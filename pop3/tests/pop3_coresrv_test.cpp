// The session services the POP3 messages lean on, against the core-server stand-in: where a
// recipient entry sits in the core server's numbering, and the sizes of the style and
// document-edit data an opened message holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inet_core_fixture.h"

namespace {

class MessageServicesTest : public CoreFixture {
protected:
    // Logs the demo user in, opens the mailbox and the message stored under the name.
    void OpenMessage(GatewaySession& s, const char* name) {
        CInetObject* box = nullptr;
        CRecordDataStore* rows = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows, 15));
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            const uint8_t* stored = m ? MLItem::GetFieldPtr(m, 8010) : nullptr;
            if (!stored || stored[0] != strlen(name) || memcmp(stored + 1, name, stored[0]) != 0) continue;
            ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(m->Index), false), 0);
            ASSERT_EQ(s.WaitForObject(-1), 0);
            return;
        }
        FAIL() << "no message " << name;
    }
    // Reads one data kind of the current message to its end; the bytes read.
    uint64_t ReadAll(GatewaySession& s, uint16_t kind) {
        std::vector<uint8_t> buf(4096);
        uint64_t total = 0, n = buf.size();
        int32_t rc = s.ReadObjectDataFresh(kind, buf.data(), &n, 1);
        while (rc == 0) {
            total += n;
            n = buf.size();
            rc = s.ReadObjectData(kind, buf.data(), &n, 1);
        }
        return total;
    }
};

TEST_F(MessageServicesTest, RecipientServerIndexFollowsTheKindOrder) {
    GatewaySession s;
    // "Plain text".
    ASSERT_NO_FATAL_FAILURE(OpenMessage(s, "Plain text"));
    // Its recipients as stored ("recipient 302 4 demo", "recipient 302 5 bob") and the sender's
    // entry of kind 34.
    ASSERT_EQ(s.GetCurrentRecipientCount(4), 1);
    ASSERT_EQ(s.GetCurrentRecipientCount(5), 1);
    ASSERT_EQ(s.GetCurrentRecipientCount(34), 1);
    // Numbered from 1: the "to" entries, then the copies, then the kind-34 entries, then the blind
    // copies.
    struct Case {
        int16_t kind;
        int32_t index;
        int32_t want;
    } cases[] = {
        {4, 0, 1},   {4, 2, 3},   {29, 0, 1},  {5, 0, 2},  {30, 1, 3},  {34, 0, 3},  {34, 1, 4},
        {14, 0, 4},  {19, 2, 6},  {8, 0, 0},   {8, 1, -1},
        {6, 0, -1},  {12, 0, -1}, {4, -1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(s.GetRecipientServerIndex(c.kind, c.index), c.want) << c.kind << "/" << c.index;
}

TEST_F(MessageServicesTest, StyleAndDocEditSizesAreTheBytesHeld) {
    {
        GatewaySession s;
        ASSERT_NO_FATAL_FAILURE(OpenMessage(s, "Styled text"));
        // Stored as 12 bytes of style runs ("data 303 32 hex 000100000005000c00010002").
        uint64_t read = ReadAll(s, 32);
        ASSERT_EQ(read, 12u);
        EXPECT_EQ(s.GetStyleDataSize(-1), read);
        EXPECT_EQ(s.GetDocEditDataSize(-1), 0u);
    }
    {
        GatewaySession s;
        ASSERT_NO_FATAL_FAILURE(OpenMessage(s, "Edited document"));
        uint64_t read = ReadAll(s, 42);
        ASSERT_EQ(read, 26u);
        EXPECT_EQ(s.GetDocEditDataSize(-1), read);
        EXPECT_EQ(s.GetStyleDataSize(-1), 0u);
    }
    // No object: nothing held.
    GatewaySession none;
    EXPECT_EQ(none.GetStyleDataSize(-1), 0u);
    EXPECT_EQ(none.GetDocEditDataSize(-1), 0u);
}

}  // namespace
