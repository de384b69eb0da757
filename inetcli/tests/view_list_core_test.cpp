// Against the core-server stand-in: the view column lists a container keeps on the server
// (13000, 13100) come back through the session consistent with the container's schema, with the
// view's sort and group values beside them (65 and 75 above each list).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "inetcli/field_value.h"
#include "data/ml_data.h"
#include "inet_core_fixture.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

class ViewListCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text =
            // (5,16) (999,40) (7,100) (8,50) (7,130) (2,120), not grouped, sorted by date.
            "object 7500 102 FOLDER Unknown and repeated\n"
            "field 7500 13000 0 hex 00060005001003E7002800070064000800320007008200020078\n"
            "field 7500 13065 0 long 2\n"
            "field 7500 13075 0 short -1\n"
            // The same list with the folder's default sort and group: the marker goes in front
            // of the subject.
            "object 7510 102 FOLDER Default grouping\n"
            "field 7510 13000 0 hex 00060005001003E7002800070064000800320007008200020078\n"
            // Second view: (5,16) (-3,14) (7,130) grouped by an unknown column 999.
            "object 7520 102 FOLDER Unknown group\n"
            "field 7520 13100 0 hex 000300050010FFFD000E00070082\n"
            "field 7520 13165 0 long 7\n"
            "field 7520 13175 0 long 999\n"
            // An unknown sort column on a plain folder and on a memo folder.
            "object 7530 102 FOLDER Unknown sort\n"
            "field 7530 13000 0 hex 00020007008200020078\n"
            "field 7530 13065 0 long 999\n"
            "field 7530 13075 0 short -1\n"
            "object 7540 102 FOLDER:26 Memos\n"
            "field 7540 13000 0 hex 00020007008200020078\n"
            "field 7540 13065 0 long 999\n"
            "field 7540 13075 0 short -1\n"
            // A folder with no stored lists.
            "object 7550 102 FOLDER Bare\n"
            // Containers whose listing answers some cells itself.
            "object 7560 102 CONFERENCE:21 Agenda\n"
            "object 7570 102 FOLDER:7 People\n"
            "object 7571 7570 MESSAGE Ann Example\n"
            "field 7571 1007 -1 text ann@example.org\n";
    }
    static Pairs Entries(CInetObject* o, int16_t id) {
        Pairs out;
        FieldValue* f = FindFieldValue(&o->Fields, id, 0);
        if (!f || !f->data || f->dataLength < 2) return out;
        uint32_t n = ZPGetBE16(f->data);
        EXPECT_GE(f->dataLength, 2u + 4u * n) << "count beyond the bytes of " << id;
        for (uint32_t i = 0; i < n && 2u + 4u * i + 4u <= f->dataLength; i++)
            out.push_back({int16_t(ZPGetBE16(f->data + 2 + 4 * i)), ZPGetBE16(f->data + 4 + 4 * i)});
        return out;
    }
    static int32_t Number(CInetObject* o, int16_t id) {
        FieldValue* f = FindFieldValue(&o->Fields, id, 0);
        EXPECT_NE(f, nullptr) << id;
        return f ? GetFieldValueNumber(f, false) : 12345;
    }
    CInetObject* Open(GatewaySession& s, const std::string& name) {
        CInetObject* o = OpenPath(s, ("|/1:12|" + name).c_str());
        if (!o) return nullptr;
        EXPECT_EQ(s.WaitForObject(-1), 0);
        return o;
    }
};

TEST_F(ViewListCoreTest, StoredListsComeBackRepaired) {
    struct Case {
        const char* folder;
        int16_t list;
        Pairs pairs;
        int32_t sort, group;
        int32_t columns;  // of the folder's schema: memo folders have one more
    } const cases[] = {
        // Unknown 999 and the first of the repeated 7 go; no marker as the view is not grouped.
        {"Unknown and repeated", 13000, {{5, 16}, {8, 50}, {7, 130}, {2, 120}}, 2, -1, 23},
        // A plain folder sorts by date descending and groups by subject.
        {"Default grouping", 13000, {{5, 16}, {-3, 14}, {8, 50}, {7, 130}, {2, 120}}, int32_t(0x80000002u), 8, 23},
        // A group column the folder cannot show: the marker goes and the view is not grouped.
        {"Unknown group", 13100, {{5, 16}, {7, 130}}, 7, -1, 23},
        // An unknown sort falls back to the kind's default sort.
        {"Unknown sort", 13000, {{7, 130}, {2, 120}}, int32_t(0x80000002u), -1, 23},
        {"Memos", 13000, {{7, 130}, {2, 120}}, 7, -1, 24},
    };
    GatewaySession s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        CInetObject* o = Open(s, c.folder);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(Entries(o, c.list), c.pairs);
        EXPECT_EQ(Number(o, int16_t(c.list + 65)), c.sort);
        EXPECT_EQ(Number(o, int16_t(c.list + 75)), c.group);
        // The unknown column made no column of the schema either.
        CSchema* schema = o->GetSchema();
        ASSERT_NE(schema, nullptr);
        EXPECT_EQ(schema->FindColumn(999), -1);
        EXPECT_EQ(schema->ColumnCount(), c.columns);
    }
}

TEST_F(ViewListCoreTest, ContainerWithoutListsGetsTheDefaultLists) {
    GatewaySession s;
    CInetObject* o = Open(s, "Bare");
    ASSERT_NE(o, nullptr);
    const Pairs folderDefault = {{5, 16}, {9, 12}, {10, 12}, {7, 250}, {-3, 14}, {8, 220}, {6, 40}, {2, 120}};
    for (int16_t list : {int16_t(13000), int16_t(13100)}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(Entries(o, list), folderDefault);
        EXPECT_EQ(Number(o, int16_t(list + 65)), int32_t(0x80000002u));
        EXPECT_EQ(Number(o, int16_t(list + 75)), 8);
    }
}

TEST_F(ViewListCoreTest, ListingStoreIsTheListDataOfTheContainerKind) {
    const uint32_t zone = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(zone, 0u);
    ASSERT_EQ(store.GenerateCalendarEntries(7560, 0, 3, zone), 3);
    struct Case {
        const char* folder;
        int kind;  // 0 plain, 1 calendar, 2 contacts
        int32_t rows;
    } const cases[] = {{"Bare", 0, 0}, {"Agenda", 1, 3}, {"People", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        GatewaySession s;
        CInetObject* o = Open(s, c.folder);
        ASSERT_NE(o, nullptr);
        auto* listing = dynamic_cast<CMessageListData*>(o->ListingStore());
        ASSERT_NE(listing, nullptr);
        EXPECT_EQ(c.kind == 1, dynamic_cast<CCalendarMLData*>(listing) != nullptr);
        EXPECT_EQ(c.kind == 2, dynamic_cast<CContactMLData*>(listing) != nullptr);
        EXPECT_EQ(listing->RowCount(), c.rows);
        EXPECT_EQ(listing->schema, o->GetSchema());
    }
}

}  // namespace
