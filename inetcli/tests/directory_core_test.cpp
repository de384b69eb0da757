// Directory searches against the core-server stand-in: every match of a search arrives as a row of
// the answer's list, with its data (name and site, organizational unit, client id, user class),
// however many records the matches take, and a walk over the rows waits for rows still arriving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "inet_core_fixture.h"

namespace {

constexpr int kExtraUsers = 60;

std::string Name(const MLItem* item) { return std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]); }

std::string Text(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, field, &kind, &length);
    if (!v || kind != 0 || length < 1) return "<missing>";
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], length - 1));
}

struct Match {
    std::string name, site, unit;
    uint32_t uid;
    int32_t clientId;
    uint32_t userClass;
};

class DirectoryCoreTest : public CoreFixture {
protected:
    // Sixty more users, "member00" to "member59", each with a client id and a unit of its own;
    // every fifth has a long unit name, so that fewer entries share an object-data record.
    void Seed(std::string* text) override {
        for (int i = 0; i < kExtraUsers; i++) {
            char name[16];
            snprintf(name, sizeof name, "member%02d", i);
            std::string unit = "Unit " + std::to_string(i) + (i % 5 == 0 ? std::string(200, 'x') : std::string());
            *text += "user " + std::string(name) + " pw-" + name + " 1\n";
            *text += "profile " + std::string(name) + " 7006 -1 long " + std::to_string(5000 + i) + "\n";
            *text += "profile " + std::string(name) + " 5004 -1 text " + unit + "\n";
        }
    }

    void Login(GatewaySession& s) {
        InetLoginInfo r;
        r.service = 16;
        r.user = "alice";
        r.password = "Wonder1and";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }

    // Searches and walks the answer's rows in arrival order, as a directory reader does.
    std::vector<Match> Search(GatewaySession& s, const char* key) {
        std::vector<Match> out;
        EXPECT_EQ(s.DirSearch(key, 14, 0), 0);
        // Without a match the answer has no rows at all.
        CMessageListData* rows = s.GetObjectAttachmentList(-1);
        if (!rows) {
            EXPECT_EQ(s.CloseObject(0), 0);
            return out;
        }
        s.fViewFilter.Reset();
        s.fViewFilter.ShowFlags |= ViewFilter::kAscending;
        MLItem* item = nullptr;
        for (int32_t r = s.GetFirstMLItemPtr(&item, 1, rows); r == 0 && item; r = s.GetNextMLItemPtr(&item, 1, rows)) {
            std::string full = Text(item, 8010);
            size_t comma = full.rfind(',');
            out.push_back({full.substr(0, comma), comma == std::string::npos ? "" : full.substr(comma + 1), Text(item, 5004),
                           item->UID, MLItem::GetFieldLong(item, 7006), (item->status >> 8) & 0xFF});
            EXPECT_EQ(Name(item), out.back().name.substr(0, 31));
        }
        EXPECT_EQ(s.CloseObject(0), 0);
        return out;
    }
};

TEST_F(DirectoryCoreTest, EveryMatchArrivesWithItsData) {
    GatewaySession s;
    Login(s);
    std::vector<Match> got = Search(s, "member");
    ASSERT_EQ(got.size(), size_t(kExtraUsers));
    for (int i = 0; i < kExtraUsers; i++) {
        SCOPED_TRACE(i);
        char name[16];
        snprintf(name, sizeof name, "member%02d", i);
        EXPECT_EQ(got[i].name, name);  // in name order
        EXPECT_EQ(got[i].site, "Demo Site");
        EXPECT_EQ(got[i].unit, "Unit " + std::to_string(i) + (i % 5 == 0 ? std::string(200, 'x') : std::string()));
        EXPECT_EQ(got[i].uid, uint32_t(5000 + i));
        EXPECT_EQ(got[i].clientId, 5000 + i);
        EXPECT_EQ(got[i].userClass, 0u);
    }
}

TEST_F(DirectoryCoreTest, KeysSelectTheirMatches) {
    GatewaySession s;
    Login(s);
    struct Case {
        const char* key;
        std::vector<std::string> names;
    } cases[] = {
        {"carol", {"carol"}},
        {"member5", {"member50", "member51", "member52", "member53", "member54", "member55", "member56", "member57", "member58",
                     "member59"}},
        {"david", {"dave"}},  // by alias
        {"no such user", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> names;
        for (const Match& m : Search(s, c.key)) names.push_back(m.name);
        EXPECT_EQ(names, c.names);
    }
    // An administrator's entry carries user class 1.
    std::vector<Match> carol = Search(s, "carol");
    ASSERT_EQ(carol.size(), 1u);
    EXPECT_EQ(carol[0].userClass, 1u);
    EXPECT_EQ(carol[0].clientId, 1003);
    // The empty key lists every user but the public account: the demo ones and the sixty.
    std::vector<Match> all = Search(s, "");
    EXPECT_EQ(all.size(), size_t(kExtraUsers + 6));
}

}  // namespace
