// Calendar summaries of list items: tasks, zones and the identity of exceptions.
#include <gtest/gtest.h>

#include "data/calendar.h"
#include "data/ml_item.h"
#include "zp/zp_tz.h"

namespace {

void SetDate(MLItem* m, uint32_t date) {
    for (int i = 0; i < 4; i++) m->typeBlock[2 + i] = uint8_t(date >> (24 - 8 * i));
}

TEST(CalendarInfoTest, TasksZonesAndIdentity) {
    MLItem task;
    task.ObjType = 4;
    SetDate(&task, 3500000000u);
    MLItem::SetFieldLong(&task, 1011, 1);
    MLItem::SetFieldLong(&task, 1012, 1);
    MLItem::SetFieldLong(&task, 1001, int32_t(3400000000u));
    MLItem::SetFieldLong(&task, 8030, 0x12345678);  // no such zone
    MLItem::SetMessageID64(&task, 22, 11);
    MLItem::SetThreadID64(&task, 44, 33);
    CalendarEntryInfo e;
    EXPECT_EQ(MLItem::GetCalendarInfo(&task, &e), 3400000000u);
    EXPECT_EQ(e.toDo, 1);
    EXPECT_EQ(e.foreign, 0);
    EXPECT_EQ(e.completed, 3500000000u);  // completed without 1018: the item's date
    EXPECT_EQ(e.zone, 0u);
    EXPECT_EQ(e.idHigh, 11u);
    EXPECT_EQ(e.idLow, 22u);

    MLItem::SetFieldLong(&task, 1018, int32_t(3450000000u));
    ZPTZId berlin = ZPTZFindByName("Europe/Berlin");
    ASSERT_NE(berlin, 0u);
    MLItem::SetFieldLong(&task, 8030, int32_t(berlin));
    // Word 0 of field 51 (size unit, view kind) says nothing about recurrence.
    const uint8_t viewBits[4] = {0x1C, 0x10, 0, 0};
    MLItem::SetFieldData(&task, 51, 0, viewBits, 4);
    MLItem::GetCalendarInfo(&task, &e);
    EXPECT_EQ(e.hasExclusions + e.isException + e.isExclusion, 0);
    EXPECT_EQ(e.idLow, 22u);
    // Word 1, little-endian: bit 3 an exception.
    const uint8_t exception[4] = {0, 0, 0x08, 0};
    MLItem::SetFieldData(&task, 51, 0, exception, 4);
    MLItem::GetCalendarInfo(&task, &e);
    EXPECT_EQ(e.completed, 3450000000u);
    EXPECT_EQ(e.zone, berlin);
    EXPECT_EQ(e.isException, 1);
    EXPECT_EQ(e.idHigh, 33u);  // an exception names its series
    EXPECT_EQ(e.idLow, 44u);
    struct Flags {
        uint8_t low;
        int16_t has, exception, exclusion;
    } flags[] = {{0x04, 1, 0, 0}, {0x10, 0, 0, 1}, {0x1C, 1, 1, 1}, {0x03, 0, 0, 0}};
    for (auto& f : flags) {
        const uint8_t bytes[4] = {0, 0, f.low, 0};
        MLItem::SetFieldData(&task, 51, 0, bytes, 4);
        MLItem::GetCalendarInfo(&task, &e);
        EXPECT_EQ(e.hasExclusions, f.has) << int(f.low);
        EXPECT_EQ(e.isException, f.exception) << int(f.low);
        EXPECT_EQ(e.isExclusion, f.exclusion) << int(f.low);
    }

    MLItem::SetFieldLong(&task, 1012, 0);
    MLItem::GetCalendarInfo(&task, &e);
    EXPECT_EQ(e.completed, 0u);  // open tasks have no completion date
}

TEST(CalendarInfoTest, CalendarFormsAndFields) {
    for (int32_t f : {161, 163, 11212}) EXPECT_TRUE(IsCalendarFormID(f)) << f;
    for (int32_t f : {0, 158, 162, 11211, 11213}) EXPECT_FALSE(IsCalendarFormID(f)) << f;
    for (int32_t f : {1003, 1005, 1008, 1017, 8021}) EXPECT_TRUE(IsCalendarInfoField(f)) << f;
    for (int32_t f : {1001, 1004, 1007, 1018, 8020, 8030}) EXPECT_FALSE(IsCalendarInfoField(f)) << f;
}

}  // namespace
