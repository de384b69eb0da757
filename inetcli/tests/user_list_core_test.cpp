// New user lists against the core-server stand-in: each one opened as the session's current object
// with the users whose names hold its key, and never answered from a list already open (a list
// with another key is another list; the same key asked twice is asked twice).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inet_core_fixture.h"

namespace {

std::vector<std::string> Names(GatewaySession& s) {
    std::vector<std::string> names;
    CMessageListData* rows = s.GetObjectAttachmentList(-1);
    for (int32_t r = 0; rows && r < rows->RowCount(); r++) {
        MLItem* m = rows->GetItem(r);
        if (m) names.emplace_back(reinterpret_cast<const char*>(m->name + 1), m->name[0]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class UserListCoreTest : public CoreFixture {};

TEST_F(UserListCoreTest, EachRequestOpensAListOfItsOwn) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "carol", "Secret-7"), 0);
    struct Case {
        const char* key;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, {"alice", "bob", "carol", "dave", "demo", "zaruvevu"}},
        {"A", {"alice", "carol", "dave", "zaruvevu"}},
        {"nobody", {}},
    };
    std::vector<int16_t> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(no key)");
        ASSERT_EQ(s.OpenUserList(0x1C, 1, c.key), 0);
        int16_t id = s.GetCurrentObjID();
        ASSERT_NE(id, -1);
        EXPECT_EQ(s.GetObjectType(-1), 9);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        EXPECT_EQ(Names(s), c.names);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "a list answered from another";
        ids.push_back(id);
    }
    // The same key again is a new list, not the one still open.
    ASSERT_EQ(s.OpenUserList(0x1C, 1, "A"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), s.GetCurrentObjID()), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(Names(s), (std::vector<std::string>{"alice", "carol", "dave", "zaruvevu"}));
    s.Logout(0, 0);
}

}  // namespace
