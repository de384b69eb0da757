// Records that other modules keep with a pooled connection: found by key, replaced, and released
// when the connection goes, so that nothing they name outlives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inetcli/inet_client.h"

namespace {

std::vector<std::string>* gReleased = nullptr;

void Note(CICMGConnObject* conn, void* record) {
    // The connection is still whole while its records go.
    EXPECT_EQ(conn->fPoolTag, kPoolTag);
    gReleased->push_back(static_cast<const char*>(record));
}

TEST(ConnRecords, FoundByKeyReplacedAndReleasedWithTheConnection) {
    std::vector<std::string> released;
    gReleased = &released;
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    auto* conn = new CICMGConnObject(-1);
    ASSERT_TRUE(conn->SetRecord(712, a, Note));
    ASSERT_TRUE(conn->SetRecord(713, b, Note));
    ASSERT_TRUE(conn->SetRecord(714, c, Note));
    EXPECT_EQ(conn->GetRecord(712), a);
    EXPECT_EQ(conn->GetRecord(713), b);
    EXPECT_EQ(conn->GetRecord(715), nullptr);
    // Another record under a key releases the one it held, at once.
    ASSERT_TRUE(conn->SetRecord(712, d, Note));
    EXPECT_EQ(released, std::vector<std::string>{"a"});
    EXPECT_EQ(conn->GetRecord(712), d);
    // A null record only releases.
    ASSERT_TRUE(conn->SetRecord(713, nullptr, Note));
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(conn->GetRecord(713), nullptr);
    delete conn;
    // The rest go with the connection, the last attached first.
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "d", "c"}));
    gReleased = nullptr;
}

}  // namespace
