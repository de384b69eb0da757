#include <gtest/gtest.h>
#include "zr_asan.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cfg_item.h"
#include "cfg_test_util.h"

namespace {

class CfgItemTest : public testing::Test {
protected:
    void SetUp() override { CapturedLog().clear(); }
    void TearDown() override { CapturedLog().clear(); }
};

void fillList(FieldList* list, const char* text, int32_t number) {
    InitFieldList(list, 0);
    FieldValue v{};
    SetFieldValueCString(&v, text, 1001, 0);
    ASSERT_TRUE(MoveFieldValueIn(list, &v));
    FieldValue n{};
    SetFieldValueLong(&n, number, 1002, 0);
    ASSERT_TRUE(MoveFieldValueIn(list, &n));
}

std::string fieldText(tCfgFormData& f, int16_t id) {
    FieldValue* v = FindFieldValue(&f.fields, id, 0);
    if (!v) return "<none>";
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(v, &n);
    return std::string(reinterpret_cast<const char*>(d), size_t(n));
}

}  // namespace

TEST_F(CfgItemTest, FreshItemsAreEmpty) {
    tCfgFormData f;
    EXPECT_EQ(f.UniqueID, 0u);
    EXPECT_EQ(f.ModDate, 0u);
    EXPECT_EQ(f.useCount, 0);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.charset, 20000);
    EXPECT_EQ(GetFieldCount(&f.fields), 0);
    tCfgDocData d;
    EXPECT_STREQ(d.name, "");
    EXPECT_EQ(d.body, nullptr);
    EXPECT_EQ(d.attHead, nullptr);
    EXPECT_EQ(d.NeedsReload(), 0);
}

TEST_F(CfgItemTest, FormInUseKeepsValuesAndReloadsOnceReleased) {
    tCfgFormData f;
    f.formNumber = 80;
    FieldList a;
    fillList(&a, "old", 1);
    ASSERT_EQ(f.Load(&a), 1);
    EXPECT_EQ(GetFieldCount(&a), 0);   // taken over
    f.UniqueID = 77;
    f.ModDate = 5;

    FieldList b;
    fillList(&b, "new", 2);
    f.Retain();
    EXPECT_EQ(f.Load(&b), 0);
    EXPECT_EQ(f.flags & (kCfgReloadDeferred | kCfgClearWhenReleased), kCfgReloadDeferred | kCfgClearWhenReleased);
    EXPECT_EQ(fieldText(f, 1001), "old");
    EXPECT_EQ(GetFieldCount(&b), 2);   // the refused list still holds its values
    // The loader marks it dirty for the next run; while read, NeedsReload answers 0.
    f.flags |= kCfgDirty;
    EXPECT_EQ(f.NeedsReload(), 0);
    EXPECT_EQ(fieldText(f, 1001), "old");
    f.Release();
    // The releasing reader cleared it; the next run reloads.
    EXPECT_EQ(GetFieldCount(&f.fields), 0);
    EXPECT_EQ(f.UniqueID, 0u);
    EXPECT_EQ(f.formNumber, 80);
    EXPECT_EQ(f.NeedsReload(), kCfgDirty);
    EXPECT_EQ(f.Load(&b), 1);
    EXPECT_EQ(fieldText(f, 1001), "new");
    EXPECT_EQ(f.flags & kCfgClearWhenReleased, 0);
    FreeFieldList(&b);
}

TEST_F(CfgItemTest, NeedsReloadClearsWhenNobodyReads) {
    tCfgFormData f;
    FieldList a;
    fillList(&a, "x", 1);
    f.Load(&a);
    f.flags = kCfgClearWhenReleased;   // not dirty
    EXPECT_EQ(f.NeedsReload(), 0);
    EXPECT_EQ(GetFieldCount(&f.fields), 0);
    EXPECT_EQ(f.flags, 0);
    f.flags = kCfgDirty;
    EXPECT_EQ(f.NeedsReload(), 1);
}

TEST_F(CfgItemTest, DocumentLoadCopiesAndRefusesInUse) {
    tCfgDocData d;
    d.SetName("Global Signature");
    const char body[] = "hello";
    const char edit[] = "\x01\x02\x03";
    ASSERT_EQ(d.Load(body, 5, edit, 3), 1);
    const uint8_t *b, *e;
    size_t bl, el;
    d.GetData(&b, &bl, &e, &el);
    ASSERT_EQ(bl, 5u);
    EXPECT_EQ(memcmp(b, body, 5), 0);
    EXPECT_NE(static_cast<const void*>(b), static_cast<const void*>(body));
    EXPECT_EQ(el, 3u);
    // A body pointer with length 0 stores no body and succeeds.
    ASSERT_EQ(d.Load(body, 0, nullptr, 0), 1);
    d.GetData(&b, &bl, nullptr, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(bl, 0u);
    {
        CfgUseHold hold(d);
        EXPECT_EQ(d.Load(body, 5, nullptr, 0), 0);
        EXPECT_EQ(d.flags & 6, 6);
    }
    EXPECT_STREQ(d.name, "Global Signature");   // the name survives the clear
}

TEST_F(CfgItemTest, DocumentOutOfMemoryIsReported) {
#if defined(ZR_TEST_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator stops on impossible sizes";
#else
    tCfgDocData d;
    d.SetLogCallback(CaptureLog);
    d.SetName("Big");
    const char body[] = "b";
    size_t huge = size_t(1) << 62;
    EXPECT_EQ(d.Load(body, 1, body, huge), 0);
    EXPECT_TRUE(d.flags & kCfgReloadDeferred);
    // The body copied before the failure stays.
    EXPECT_EQ(d.bodyLength, 1u);
    EXPECT_TRUE(LogHas(1, "Out of memory storing " + std::to_string(huge) +
                              " bytes of doc edit data for config document \"Big\""));
#endif
}

TEST_F(CfgItemTest, AttachmentsAndDump) {
    tCfgDocData d;
    d.SetLogCallback(CaptureLog);
    d.Load("abc", 3, nullptr, 0);
    d.Dump(1);
    EXPECT_TRUE(CapturedLog().empty());
    d.Dump(2);
    EXPECT_TRUE(LogHas(0, "Text len 3, Doc Edit Len 0."));
    for (int i = 0; i < 3; i++) {
        auto* a = new tCfgDocAttachment;
        a->SetName(("att" + std::to_string(i)).c_str());
        a->embedded = i == 1 ? 1 : 0;
        ASSERT_EQ(a->StoreForks("data", 4, i == 2 ? "rsrc" : nullptr, 4), 1);
        d.AppendAttachment(a);
    }
    EXPECT_STREQ(d.attHead->name, "att0");
    EXPECT_STREQ(d.attTail->name, "att2");
    EXPECT_EQ(d.attTail->resourceForkLength, 4u);
    EXPECT_EQ(d.attHead->resourceForkLength, 0u);
    EXPECT_EQ(d.CountEmbedded(), 1);
    EXPECT_EQ(d.CountOther(), 2);
    d.Dump(2);
    EXPECT_TRUE(LogHas(0, "Text len 3, Doc Edit len 0, Atts 1/2."));
    d.Clear();
    EXPECT_EQ(d.attHead, nullptr);
    EXPECT_EQ(d.bodyLength, 0u);
}

TEST_F(CfgItemTest, FormDumpByLevel) {
    tCfgFormData f;
    f.SetLogCallback(CaptureLog);
    FieldList l;
    InitFieldList(&l, 0);
    FieldValue v{};
    SetFieldValueCString(&v, "short", 10, 0);
    MoveFieldValueIn(&l, &v);
    SetFieldValueShort(&v, -3, 11, 0);
    MoveFieldValueIn(&l, &v);
    SetFieldValueLong(&v, 123456, 12, 2);
    MoveFieldValueIn(&l, &v);
    SetFieldValueData(&v, "long text", 9, 100, 13, 0);
    MoveFieldValueIn(&l, &v);
    SetFieldValueData(&v, "lbl", 3, 80, 14, 0);
    int32_t num = 42;
    memcpy(v.inlineArea, &num, 4);
    MoveFieldValueIn(&l, &v);
    SetFieldValueData(&v, "\x00\x01\x02\x03\x04", 5, 3, 15, 0);
    MoveFieldValueIn(&l, &v);
    ASSERT_EQ(f.Load(&l), 1);

    f.Dump(1);
    EXPECT_TRUE(CapturedLog().empty());
    f.Dump(2);
    ASSERT_EQ(CapturedLog().size(), 1u);
    EXPECT_EQ(CapturedLog()[0].text, "6 fields.");
    CapturedLog().clear();
    f.Dump(3);
    EXPECT_TRUE(LogHas(0, "Field 12.2, Type=14"));
    EXPECT_EQ(CapturedLog().size(), 7u);
    CapturedLog().clear();
    f.Dump(4);
    EXPECT_TRUE(LogHas(0, "FieldID 10.0, Type=0: short"));
    EXPECT_TRUE(LogHas(0, "FieldID 11.0, Type=7: -3"));
    EXPECT_TRUE(LogHas(0, "FieldID 12.2, Type=14: 123456"));
    EXPECT_TRUE(LogHas(0, "FieldID 13.0, Type=100: long text"));
    EXPECT_TRUE(LogHas(0, "FieldID 14.0, Type=80: 42/lbl"));
    EXPECT_TRUE(LogHas(0, "FieldID 15.0, Type=3, Length=5"));
    FreeFieldList(&l);
}

TEST_F(CfgItemTest, AuxItemDataAndDisposer) {
    static int disposed;
    disposed = 0;
    auto disposer = [](void** p, void* user) {
        disposed += *static_cast<int*>(user);
        free(*p);
        *p = nullptr;
    };
    int weight = 1;
    {
        tCfgAuxItemData a;
        a.SetLogCallback(CaptureLog);
        void* p = malloc(8);
        ASSERT_EQ(a.SetData(&p, disposer, &weight), 1);
        EXPECT_EQ(p, nullptr);
        a.Retain();
        void* q = malloc(8);
        EXPECT_EQ(a.SetData(&q, disposer, &weight), 0);   // refused while in use
        free(q);
        a.Clear();                                         // keeps the data of an item in use
        EXPECT_NE(a.data, nullptr);
        EXPECT_EQ(disposed, 0);
        // Destroyed while in use: reported, then freed.
    }
    EXPECT_TRUE(LogHas(0, "Sanity error: Config aux item deleted while still in use!"));
    EXPECT_EQ(disposed, 1);

    tCfgAuxItemData b;
    void* raw = malloc(16);
    ASSERT_EQ(b.SetData(&raw, nullptr, nullptr), 1);   // a plain block, freed as such
    ASSERT_TRUE(b.SetPath("a/b", 3, 99));
    b.Clear();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.encodedPathLength, 0u);
    EXPECT_EQ(b.hash, 0u);
}

TEST_F(CfgItemTest, SiteData) {
    tCfgHTTPSiteData s;
    EXPECT_EQ(s.sitePrefs.formNumber, 49);
    s.SetLogCallback(CaptureLog);
    s.Dump(2);
    EXPECT_TRUE(CapturedLog().empty());
    FieldList l;
    fillList(&l, "pref", 3);
    ASSERT_EQ(s.sitePrefs.Load(&l), 1);
    s.hasSitePrefs = 1;
    s.siteID = 12;
    strcpy(s.language, "de");
    s.Dump(2);
    EXPECT_TRUE(LogHas(0, "2 fields."));
    s.Clear();
    EXPECT_EQ(s.siteID, 0u);
    EXPECT_STREQ(s.language, "");
    EXPECT_EQ(s.hasSitePrefs, 0);
    EXPECT_EQ(GetFieldCount(&s.sitePrefs.fields), 0);
    EXPECT_EQ(s.sitePrefs.formNumber, 49);
    s.SetLogCallback(nullptr);
    EXPECT_EQ(s.sitePrefs.log, CfgNoLog);
}
