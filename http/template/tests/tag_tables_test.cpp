// The tag tables: their hash, the search order and the whole-name comparison after a hash hit.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "http/template/tag_tables.h"

namespace {

int Rows(const TagTableEntry* table) {
    int n = 0;
    while (table[n].name) n++;
    return n;
}

int32_t Lookup(const char* name, const TagTableEntry* own = nullptr) {
    std::string copy = name;
    return LookupTagCode(copy.data(), own);
}

TEST(TagTables, SizesAndDistinctHashes) {
    InitHTTP();
    EXPECT_EQ(Rows(CurrentTagTable), 54);
    EXPECT_EQ(Rows(FormTagTable), 27);
    EXPECT_EQ(Rows(LegacyTagTable), 107);
    EXPECT_EQ(Rows(LegacyListTagTable), 21);
    std::set<uint16_t> hashes;
    std::set<std::string> names;
    for (const TagTableEntry* t : {CurrentTagTable, FormTagTable, LegacyTagTable, LegacyListTagTable})
        for (const TagTableEntry* e = t; e->name; e++) {
            EXPECT_TRUE(names.insert(e->name).second) << e->name;
            EXPECT_TRUE(hashes.insert(e->hash).second) << e->name;
            // Every name finds its own code from a table that searches it.
            const TagTableEntry* own = (t == FormTagTable || t == LegacyListTagTable) ? t : nullptr;
            EXPECT_EQ(Lookup(e->name, own), e->code) << e->name;
        }
}

TEST(TagTables, HashIsSwappedCCITTFalse) {
    // CRC-16/CCITT-FALSE of "123456789" is 0x29B1.
    EXPECT_EQ(TagNameHash("123456789", 9), 0xB129);
    EXPECT_EQ(TagNameHash("", 0), 0xFFFF);
}

TEST(TagTables, LookupUpperCasesInPlace) {
    char name[] = "logoff";
    EXPECT_EQ(LookupTagCode(name, nullptr), 41);
    EXPECT_STREQ(name, "LOGOFF");
}

TEST(TagTables, SharedHashIsNotTheTag) {
    // Names chosen for sharing a hash with a table name: an action tag must never run in place
    // of a misspelt one.
    struct {
        const char* name;
        const char* twin;
    } rows[] = {{"LOGOESW", "LOGOFF"}, {"LOGAEGS", "LOGIN"}};
    for (const auto& row : rows) {
        ASSERT_EQ(TagNameHash(row.name, strlen(row.name)), TagNameHash(row.twin, strlen(row.twin))) << row.name;
        EXPECT_EQ(Lookup(row.name), 0) << row.name;
        EXPECT_NE(Lookup(row.twin), 0) << row.twin;
    }
}

TEST(TagTables, SearchOrder) {
    // Form and list tags only from their own table; current and legacy ones from every table.
    EXPECT_EQ(Lookup("BODY"), 0);
    EXPECT_EQ(Lookup("BODY", FormTagTable), 58);
    EXPECT_EQ(Lookup("CONFERENCE-ITEM"), 0);
    EXPECT_EQ(Lookup("CONFERENCE-ITEM", LegacyListTagTable), 16);
    EXPECT_EQ(Lookup("CONFERENCE-ITEM", FormTagTable), 0);
    EXPECT_EQ(Lookup("LOGIN", FormTagTable), 19);
    EXPECT_EQ(Lookup("USER-PASSWORD", LegacyListTagTable), 200);
    EXPECT_EQ(Lookup("NOSUCH"), 0);
    EXPECT_EQ(Lookup(""), 0);
}

TEST(TagTables, ArgumentsAndOwnCodes) {
    for (int32_t code : {6, 12, 16, 176}) EXPECT_TRUE(TagNeedsArguments(code)) << code;
    for (int32_t code : {19, 41, 36, 180}) EXPECT_FALSE(TagNeedsArguments(code)) << code;
    for (int32_t code : {19, 58, 180, 131, 197}) EXPECT_TRUE(TagKeepsOwnCode(code)) << code;
    for (int32_t code : {36, 67, 68, 69, 199, 183, 73}) EXPECT_FALSE(TagKeepsOwnCode(code)) << code;
}

}  // namespace
