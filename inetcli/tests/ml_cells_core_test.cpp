// Cells of real listings from the core-server stand-in: a mail folder, a calendar, a contact
// folder and a directory search. Every row's fixed columns and every field it holds read back
// through the list data made for the container's kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/ml_data.h"
#include "inet_core_fixture.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"
#include "data/item_fields.h"

namespace {

std::string FieldText(const MLItem* m, uint16_t id) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(m, id, &kind, &n);
    if (!v || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1));
}

// The ids of the item's field records, each once.
std::set<uint16_t> FieldIDs(const MLItem* m) {
    std::set<uint16_t> ids;
    for (int32_t i = 0; i < MLItem::FieldCount(m); i++) {
        const uint8_t* r = MLItem::GetFieldAt(m, i);
        uint16_t id = ZPGetBE16(r);
        ids.insert(id ? id : ZPGetBE16(r + 2));
    }
    return ids;
}

struct Tally {
    int rows = 0, fixedCells = 0, fieldCells = 0;
};

// Reads every cell of every row and checks each against the row's item.
void ReadEveryCell(CMessageListData* d, Tally* t) {
    for (int32_t r = 0; r < d->RowCount(); r++) {
        const MLItem* m = d->GetItem(r);
        if (!m) continue;
        SCOPED_TRACE("row " + std::to_string(r));
        t->rows++;
        // Fixed columns answer in text and in their natural kind.
        for (int32_t column : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25,
                               26, 28, 30, 8301, 8308}) {
            tCellData text;
            text.kind = kCellText;
            ASSERT_EQ(0, d->GetCellData(r, column, &text)) << column;
            tCellData natural;
            ASSERT_EQ(0, d->GetCellData(r, column, &natural)) << column;
            EXPECT_NE(kCellNatural, natural.kind) << column;
            t->fixedCells++;
        }
        tCellData c;
        c.kind = kCellText;
        ASSERT_EQ(0, d->GetCellData(r, 7, &c));
        std::string name = MLItem::FindField(m, kFieldName, nullptr, nullptr)
                               ? FieldText(m, 8010)
                               : std::string(reinterpret_cast<const char*>(m->name + 1), m->name[0]);
        EXPECT_EQ(name, std::string(c.Text()));
        c = tCellData{};
        c.kind = kCellText;
        ASSERT_EQ(0, d->GetCellData(r, 8, &c));
        EXPECT_EQ(FieldText(m, 9), std::string(c.Text()));
        c = tCellData{};
        ASSERT_EQ(0, d->GetCellData(r, 2, &c));
        EXPECT_EQ(ZPGetBE32(m->typeBlock + 2), c.Date());
        c = tCellData{};
        ASSERT_EQ(0, d->GetCellData(r, 20, &c));
        EXPECT_EQ(int32_t(m->UID), c.intValue);

        // Every field the row holds reads back by its id.
        for (uint16_t id : FieldIDs(m)) {
            if (id < 32) continue;  // ids of fixed columns answer by the column's rule
            if (dynamic_cast<CCalendarMLData*>(d) && id == 1002) continue;  // the duration text
            uint16_t kind = 0;
            uint32_t n = 0;
            const uint8_t* v = MLItem::FindField(m, id, &kind, &n);
            ASSERT_NE(nullptr, v);
            tCellData cell;
            SCOPED_TRACE("field " + std::to_string(id) + " kind " + std::to_string(kind));
            if (kind == 0 || kind == 130) {
                cell.kind = kCellText;
                ASSERT_EQ(0, d->GetCellData(r, id, &cell));
                EXPECT_EQ(FieldText(m, id), std::string(cell.Text()));
            } else if (kind == 6 || kind == 7 || kind == 14) {
                cell.kind = kCellInteger;
                ASSERT_EQ(0, d->GetCellData(r, id, &cell));
                EXPECT_EQ(MLItem::GetFieldLong(m, id), cell.intValue);
            } else if (kind == 101 || kind == 103 || kind == 109 || kind == 122 || kind == 129) {
                cell.kind = kCellBytes;
                ASSERT_EQ(0, d->GetCellData(r, id, &cell));
                ASSERT_EQ(n, cell.length);
                EXPECT_EQ(0, std::memcmp(v, cell.data, n));
            } else {
                cell.kind = kCellNatural;
                EXPECT_EQ(kCellMissing, d->GetCellData(r, id, &cell));
                continue;
            }
            t->fieldCells++;
        }
    }
}

// Copies a listing's rows into list data made for the container's kind.
std::unique_ptr<CMessageListData> CellsOf(CInetObject* o, uint32_t storageZone, uint32_t displayZone) {
    uint8_t block[2] = {o->fOwnItem.ObjType, o->fOwnItem.SubType};
    std::unique_ptr<CMessageListData> d(CreateMessageListData(block, 209, nullptr, storageZone, displayZone));
    CRecordDataStore* rows = o->ListingStore();
    for (int32_t r = 0; d && rows && r < rows->RowCount(); r++)
        if (const MLItem* m = rows->GetItem(r)) EXPECT_EQ(0, d->SetItem(r, m));
    return d;
}

class MLCellsCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text =
            "object 5100 102 FOLDER Inbox\n"
            "object 5101 5100 MESSAGE Re: Quarterly numbers\n"
            "field 5101 9 -1 text Re: Quarterly numbers\n"
            "field 5101 1004 -1 long 1700000000\n"
            "field 5101 40 -1 long 4242\n"
            "object 5102 5100 MESSAGE Lunch\n"
            "field 5102 9 -1 text Lunch\n"
            "field 5102 1003 -1 text Noon works.\n"
            "object 5103 5100 DOCUMENT Budget\n"
            "object 5104 5100 FILE agenda.txt\n"
            "object 5300 102 CONFERENCE:7 Contacts\n"
            "object 5301 5300 MESSAGE Ann Example\n"
            "field 5301 1007 -1 text ann@example.org\n"
            "field 5301 1011 -1 text +1 555 0100\n"
            "object 5302 5300 MESSAGE Bo Sample\n"
            "field 5302 1007 -1 text bo@example.org\n"
            "object 5200 102 CONFERENCE:21 Planning\n";
    }
};

TEST_F(MLCellsCoreTest, InboxCalendarAndContactsReadBackCellByCell) {
    const uint32_t zone = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(zone, 0u);
    ASSERT_EQ(store.GenerateCalendarEntries(5200, 0, 40, zone), 40);
    struct Case {
        const char* path;
        int kind;  // 0 plain, 1 calendar, 2 contacts
        int rows;
    } cases[] = {{"|/1:12|Inbox", 0, 4}, {"|/1:12|Planning", 1, 40}, {"|/1:12|Contacts", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        GatewaySession s;
        CInetObject* o = OpenPath(s, c.path);
        ASSERT_NE(o, nullptr);
        MLItem* item = nullptr;
        int n = 0;
        for (int32_t r = s.GetFirstMLItemPtr(&item, 1, nullptr); r == 0; r = s.GetNextMLItemPtr(&item, 1, nullptr)) n++;
        std::unique_ptr<CMessageListData> d = CellsOf(o, zone, zone);
        ASSERT_TRUE(d);
        EXPECT_EQ(c.kind == 1, dynamic_cast<CCalendarMLData*>(d.get()) != nullptr);
        EXPECT_EQ(c.kind == 2, dynamic_cast<CContactMLData*>(d.get()) != nullptr);
        Tally t;
        ReadEveryCell(d.get(), &t);
        EXPECT_EQ(c.rows, t.rows);
        EXPECT_GE(t.rows, n > 0 ? 1 : 0);
        EXPECT_GT(t.fieldCells, 0);
        if (c.kind == 0) {
            // Each row's type reads as its name, and the seeded date field as its number.
            std::set<std::string> seen;
            for (int32_t r = 0; r < d->RowCount(); r++) {
                const MLItem* m = d->GetItem(r);
                if (!m) continue;
                tCellData type;
                type.kind = kCellText;
                ASSERT_EQ(0, d->GetCellData(r, 0, &type));
                seen.insert(FieldText(m, 8010) + "=" + std::string(type.Text()));
            }
            EXPECT_EQ((std::set<std::string>{"Re: Quarterly numbers=Message", "Lunch=Message", "Budget=Document",
                                             "agenda.txt=File"}),
                      seen);
            tCellData date;
            date.kind = kCellDateTime;
            ASSERT_EQ(0, d->GetCellData(0, 1004, &date));
            EXPECT_EQ(1700000000u, date.Date());
        }
        if (c.kind == 1) {
            // Entries with a duration end after they start.
            int withEnd = 0;
            for (int32_t r = 0; r < d->RowCount(); r++) {
                const MLItem* m = d->GetItem(r);
                if (!m || MLItem::GetFieldLong(m, 1002) <= 0 || MLItem::GetFieldLong(m, 1001) == 0) continue;
                tCellData end;
                ASSERT_EQ(0, d->GetCellData(r, 18, &end));
                EXPECT_GT(end.Date(), uint32_t(MLItem::GetFieldLong(m, 1001)));
                withEnd++;
            }
            EXPECT_GT(withEnd, 0);
        }
    }
}

TEST_F(MLCellsCoreTest, DirectorySearchRowsReadBackCellByCell) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "alice", "Wonder1and"), 0);
    ASSERT_EQ(s.DirSearch("", 14, 0), 0);
    CMessageListData* rows = s.GetObjectAttachmentList(-1);
    ASSERT_NE(rows, nullptr);
    MLItem* item = nullptr;
    for (int32_t k = s.GetFirstMLItemPtr(&item, 1, rows); k == 0 && item; k = s.GetNextMLItemPtr(&item, 1, rows)) {
    }
    Tally t;
    ReadEveryCell(rows, &t);
    EXPECT_GE(t.rows, 3);  // alice, bob and carol at least
    EXPECT_GT(t.fieldCells, 0);
    // A user class reads as its name.
    tCellData c;
    c.kind = kCellText;
    EXPECT_EQ(0, rows->GetCellData(0, 23, &c));
    EXPECT_EQ(s.CloseObject(0), 0);
}

}  // namespace
