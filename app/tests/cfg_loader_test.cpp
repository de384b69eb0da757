// The loader's parts that need no core server: the resource list, encoded paths and auxiliary
// items, the accessors over hand-filled forms, set-up and update detection without a run, the
// program loader's lookups, site choice and version tests, and the dir sync line split.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "mime/immimein.h"
#include "cfg_test_util.h"
#include "zp/zp_endian.h"
#include "zp/zp_file.h"
#include "zp/zp_rez.h"

namespace {

// A valid resource-fork image; with a name, string 1 of its 'STR#' 128 is that name.
ZPHandle RezImage(const char* legacyName = nullptr) {
    // Builds the fork inside a memory file and returns a separate copy of its bytes. The caller
    // owns that copy and must either hand it to a list or dispose of it.
    CMemFile* file = new CMemFile;
    CRezFmt* rez = new CRezFmt;
    ZPHandle h = ZPNewHandle(0);
    // The file takes the empty handle over, so h is not disposed of here. Releasing the file later
    // frees it.
    EXPECT_EQ(file->AdoptHandle(&h), 0);
    EXPECT_EQ(rez->CreateOn(file, 0, 0), 0);
    if (legacyName) {
        // A 'STR#' resource starts with a big-endian 16-bit count, followed by strings that each
        // have a length byte. "Legacy Set" becomes 00 01 0A and its ten letters. The explicit size
        // 2 is needed because the literal starts with a zero byte, which would otherwise end it at
        // once. A single length byte limits the name to 255 characters.
        std::string list("\x00\x01", 2);
        list += char(strlen(legacyName));
        list += legacyName;
        ZPHandle s = 0;
        EXPECT_EQ(ZPPtrToHandle(list.data(), &s, list.size()), 0);
        EXPECT_EQ(rez->AddResource(s, ZPMakeFourCC("STR#"), 128, nullptr), 0);
    }
    ZPHandle t = 0;
    EXPECT_EQ(ZPPtrToHandle("data", &t, 4), 0);
    // This resource is added with or without a legacy name, so the fork is never empty.
    EXPECT_EQ(rez->AddResource(t, ZPMakeFourCC("TEXT"), 1, nullptr), 0);
    // The resource map must be written to the file before the handle is copied below, or the image
    // would lack the resources just added.
    EXPECT_EQ(rez->UpdateResFile(), 0);
    // The copy has to come before the releases, because the file's own handle goes away with the
    // file.
    ZPHandle image = ZPHandToHand(file->GetHandle());
    rez->Release();
    file->Release();
    return image;
}

// Gives each test a fresh list that logs into the shared captured log. That log outlives a single
// test, so it is emptied before and after; otherwise a LogContains check could be satisfied by a
// line from an earlier test.
class ResListTest : public ::testing::Test {
protected:
    void SetUp() override { CapturedLog().clear(); list.SetLogCallback(CaptureLog); }
    void TearDown() override { CapturedLog().clear(); }
    // Stores a valid image under the given key. A successful AddFromHandle takes the handle over
    // and zeroes the caller's variable, which the last check confirms. The ASSERT leaves only this
    // helper when it fails, not the calling test.
    void Add(int32_t type, const char* folder, const char* sub, const char* name, uint32_t uid, uint32_t mod,
             const char* legacy = nullptr) {
        ZPHandle h = RezImage(legacy);
        ASSERT_TRUE(list.AddFromHandle(type, folder, sub, name, &h, uid, mod));
        EXPECT_EQ(h, ZPHandle(0));
    }
    ResList list;
};

TEST_F(ResListTest, LookupsIgnoreExtensionAndCaseAndFindTheSetsByType) {
    Add(kResIcons, "", "", "icons.mg", 11, 100);
    Add(kResPictures, "", "", "pictures.rez", 12, 100);
    Add(kResOther, "__RESOURCEREGISTRY", "", "site.mg", 13, 100);
    EXPECT_NE(list.GetResFile(1, "", "", "", nullptr), nullptr);  // the icon set by type alone
    EXPECT_NE(list.GetResFile(2, "", "", "", nullptr), nullptr);
    uint32_t mod = 0;
    // Type 0 stands for any type. The stored name is "icons.mg" and "ICONS.REZ" is asked for, so
    // neither the extension nor the case takes part in the match. The date stored with the entry
    // comes back through the last argument.
    EXPECT_NE(list.GetResFile(0, "", "", "ICONS.REZ", &mod), nullptr);
    EXPECT_EQ(mod, 100u);
    EXPECT_EQ(list.GetResFile(0, "", "", "site.mg", nullptr), nullptr);  // another folder
    EXPECT_NE(list.GetResFile(0, "__resourceregistry", "", "SITE", nullptr), nullptr);
    EXPECT_EQ(list.GetType("", "", "pictures.mg"), kResPictures);
    // Empty strings mean the root folder, which holds two of the three entries. Null pointers on
    // the next line mean any folder, so the registry entry is counted too.
    EXPECT_EQ(list.Count(0, "", ""), 2);
    EXPECT_EQ(list.Count(0, nullptr, nullptr), 3);
    // Sub-names compare on their first five characters only.
    Add(kResOther, "7", "abcdefgh", "x.rez", 14, 1);
    EXPECT_EQ(list.GetResFile(0, "7", "abcdefgh", "x", nullptr), nullptr);
    EXPECT_EQ(list.Count(0, "7", nullptr), 1);
}

TEST_F(ResListTest, ValidateOfAnyTypeClearsTheDeletionFlagOfAnUnchangedEntry) {
    Add(kResIcons, "", "", "icons.rez", 21, 500);
    // This is the start of a refresh: flag the entries, validate those the server still lists
    // unchanged, then remove what stayed flagged. Here the one entry gets flagged.
    list.FlagMatching(0, "", "");
    ASSERT_TRUE(list.HasFlagged());
    // The loader validates before it knows the type: type 0 must find the icon set, or every
    // unchanged resource would be fetched again on each open.
    EXPECT_FALSE(list.Validate(0, "", "", "icons.rez", 22, 500));  // another object
    EXPECT_FALSE(list.Validate(0, "", "", "icons.rez", 21, 501));  // changed
    // Both the object id 21 and the date 500 must agree before the flag is cleared. The two calls
    // above each differ in one of them and leave the flag alone.
    EXPECT_TRUE(list.Validate(0, "", "", "icons.rez", 21, 500));
    EXPECT_FALSE(list.HasFlagged());
    EXPECT_FALSE(list.NeedsRefresh(0, "", "", "icons.rez", 500));
    // A type other than 0 has to match the entry. The id and date are right here, but the entry is
    // an icon set and sounds were asked for.
    EXPECT_FALSE(list.Validate(kResSounds, "", "", "icons.rez", 21, 500));
    // Nothing is flagged any more, so the removal must leave the validated entry in place.
    list.RemoveFlagged();
    EXPECT_EQ(list.TotalCount(), 1);
}

TEST_F(ResListTest, FlaggedEntriesGoAtRemovalAndReplacingKeepsOneEntry) {
    Add(kResOther, "", "", "a.rez", 1, 1);
    Add(kResOther, "", "", "b.rez", 2, 1);
    // Only growth of the counter is checked, not by how much it grows when an entry is replaced.
    uint32_t before = list.ChangeCounter();
    Add(kResOther, "", "", "a.rez", 1, 2);  // stored again: replaced, not doubled
    EXPECT_EQ(list.TotalCount(), 2);
    EXPECT_GT(list.ChangeCounter(), before);
    // The result tells whether an entry with that id exists. Id 2 is b.rez; no entry has id 99.
    EXPECT_TRUE(list.FlagByID(2));
    EXPECT_FALSE(list.FlagByID(99));
    EXPECT_TRUE(list.HasFlaggedMatching(0, "", ""));
    EXPECT_TRUE(list.NeedsRefresh(0, "", "", "b.rez", 0));
    list.RemoveFlagged();
    EXPECT_FALSE(list.HasFlagged());
    EXPECT_EQ(list.GetResFile(0, "", "", "b", nullptr), nullptr);
    EXPECT_NE(list.GetResFile(0, "", "", "a", nullptr), nullptr);
    EXPECT_TRUE(LogContains("flagged for deletion, removing"));
}

TEST_F(ResListTest, BadDataAndBadTypesAreRefusedWithoutLosingTheEntry) {
    Add(kResOther, "", "", "keep.rez", 5, 5);
    ZPHandle junk = 0;
    // The 26 bytes are the text without its terminating zero. The handle itself is valid, so the
    // refusal comes from reading the contents as a fork.
    ASSERT_EQ(ZPPtrToHandle("not a resource fork at all", &junk, 26), 0);
    EXPECT_FALSE(list.AddFromHandle(kResOther, "", "", "keep.rez", &junk, 5, 6));
    EXPECT_EQ(junk, ZPHandle(0));  // freed with the memory file, not left to the caller
    EXPECT_TRUE(LogContains("resource initialization failed"));
    // The failed replacement carried date 6. Reading 5 shows that the old entry was not dropped
    // before the new data proved readable.
    EXPECT_EQ(list.GetModDate("", "", "keep"), 5u);
    ZPHandle h = RezImage();
    // A bad type is refused before the handle is taken over, unlike bad data above. That is why
    // this test has to dispose of the handle itself.
    EXPECT_FALSE(list.AddFromHandle(9, "", "", "x.rez", &h, 1, 1));
    EXPECT_NE(h, ZPHandle(0));  // still the caller's
    ZPDisposeHandle(h);
    ZPHandle none = 0;
    EXPECT_FALSE(list.AddFromHandle(kResOther, "", "", "empty.rez", &none, 1, 1));
}

// The second name differs from the first in case alone, so it is not registered again and the
// first spelling stays. The icon set also carries a name, but its type keeps it off the list.
TEST_F(ResListTest, LegacyNamesOfOtherResourceFilesRegisterOnce) {
    Add(kResOther, "", "", "one.rez", 1, 1, "Legacy Set");
    Add(kResOther, "", "", "two.rez", 2, 1, "legacy set");
    Add(kResIcons, "", "", "icons.rez", 3, 1, "Not Registered");
    int32_t n = 0;
    char** names = list.GetLegacyNames(&n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(names[0], "Legacy Set");
    // Names of flagged entries are left out, so the count falls to 0 although the entries are
    // still stored until RemoveFlagged.
    list.FlagAll();
    list.GetLegacyNames(&n);
    EXPECT_EQ(n, 0);
    // Validating the file again brings its name back.
    EXPECT_TRUE(list.Validate(0, "", "", "one.rez", 1, 1));
    list.GetLegacyNames(&n);
    EXPECT_EQ(n, 1);
}

// ---- encoded paths and auxiliary items ------------------------------------------------------------

TEST(CfgPathTest, ComponentsAreCountedAndEscapesDecoded) {
    uint8_t buf[64];
    // Each component is written as a length byte, its bytes and a zero, and a final zero length
    // ends the list. Here that is 3 bytes for "a", 4 for "Ab" and 1 for the end, so 8. The empty
    // components made by doubled and trailing slashes vanish, and %41 turns into 'A'.
    ASSERT_EQ(EncodeCfgPath("//a/%41b/", buf, sizeof buf), 8);
    const uint8_t want[] = {1, 'a', 0, 2, 'A', 'b', 0, 0};
    EXPECT_EQ(memcmp(buf, want, 8), 0);
    // The %u escapes become UTF-8, and the length byte counts bytes, not characters. The three
    // characters take 2 + 1 + 3 = 6 bytes, and with the length byte and two zeros the result is 9.
    ASSERT_EQ(EncodeCfgPath("/%u00e9t%u20ac", buf, sizeof buf), 9);
    const uint8_t utf8[] = {6, 0xC3, 0xA9, 't', 0xE2, 0x82, 0xAC, 0, 0};
    EXPECT_EQ(memcmp(buf, utf8, 9), 0);
    // A path of slashes alone has no components and leaves just the end marker. A null path
    // returns 0 instead, and the first byte of the buffer is still set to zero.
    EXPECT_EQ(EncodeCfgPath("///", buf, sizeof buf), 1);
    EXPECT_EQ(EncodeCfgPath(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0);
    // "abc" would need six bytes: length, three letters, a zero and the end marker. Only four are
    // offered.
    EXPECT_EQ(EncodeCfgPath("abc", buf, 4), 0);
    // A long path never writes past the buffer.
    std::string longPath(3000, 'x');
    uint8_t small[16];
    // This cut path still returns a positive length, and the last byte counted is zero, so the
    // result stays a terminated list.
    int n = EncodeCfgPath(longPath.c_str(), small, sizeof small);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 16);
    EXPECT_EQ(small[n - 1], 0);
}

TEST(CfgPathTest, HashIgnoresCase) {
    uint8_t a[32], b[32];
    // The hash runs over the encoded bytes and their length. The lengths are therefore compared
    // first, since differing lengths would make the hash comparison meaningless.
    int na = EncodeCfgPath("Folder/Item", a, sizeof a), nb = EncodeCfgPath("FOLDER/item", b, sizeof b);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(CfgPathHash(a, size_t(na)), CfgPathHash(b, size_t(nb)));
    int nc = EncodeCfgPath("Folder/Other", b, sizeof b);
    // This holds for the two paths chosen. A hash can collide, so unequal paths having unequal
    // hashes is not a general rule.
    EXPECT_NE(CfgPathHash(a, size_t(na)), CfgPathHash(b, size_t(nc)));
}

// Counts the dispose calls, which lets the tests see exactly when an item's data is destroyed. It
// is global because the callback is a plain function, and AuxTest resets it before each test.
int gDisposed = 0;
// Frees what Store got from strdup, so the two must stay a matching pair. It receives the address
// of the pointer and clears it, leaving the item no stale pointer to free again.
void CountDispose(void** data, void*) {
    free(*data);
    *data = nullptr;
    gDisposed++;
}

class AuxTest : public ::testing::Test {
protected:
    void SetUp() override { gDisposed = 0; }
    // An item as a fetch stores it.
    tCfgAuxItemData* Store(const char* path, uint32_t uid) {
        uint8_t enc[256];
        int n = EncodeCfgPath(path, enc, sizeof enc);
        auto* item = new tCfgAuxItemData;
        // The data is simply the path text, so a test can recognise an item by reading it.
        void* data = strdup(path);
        EXPECT_EQ(item->SetData(&data, CountDispose, nullptr), 1);
        EXPECT_TRUE(item->SetPath(enc, size_t(n), CfgPathHash(enc, size_t(n))));
        // NotifyChanged finds the item by this id, so it is set before the item goes into the
        // loader's tables.
        item->UniqueID = uid;
        // The loader keeps the item from here on. The returned pointer is not the caller's to
        // delete.
        loader.StoreAuxItem(item);
        return item;
    }
    CCfgLoader loader;
};

TEST_F(AuxTest, RequestsForStoredPathsAreRefused) {
    EXPECT_TRUE(AddAuxRequest(&loader, "Templates/Mail", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(loader.AuxRequests().size(), 1u);
    Store("Templates/Mail", 41);
    // The extra slashes disappear in the encoding and case is ignored, so this names the same item
    // as "Templates/Mail".
    EXPECT_TRUE(IsAuxItemKnown(&loader, "/templates/MAIL/"));
    EXPECT_FALSE(AddAuxRequest(&loader, "templates/mail", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A pending request makes the next check run with the auxiliary fetch.
    loader.SetNotifyChannel(1);
    EXPECT_TRUE(loader.RiveruzPending());
    EXPECT_TRUE(loader.LoadFlags() & kLoadAuxItems);
}

TEST_F(AuxTest, ChangedItemHeldThroughAHandleStaysUntilReleased) {
    Store("a/b", 77);
    Store("a/c", 78);
    // The handle counts as a use of the item, and that is what delays its destruction below.
    tCfgAuxHandle* h = GetAuxItemHandle(&loader, "a/b");
    ASSERT_NE(h, nullptr);
    // The change notice takes the item out of the lookup tables at once, but its data must survive
    // while h is held. A reader with a handle therefore keeps the old data, while a new lookup
    // finds nothing.
    loader.NotifyChanged(77);
    EXPECT_FALSE(IsAuxItemKnown(&loader, "a/b"));          // out of the tables
    EXPECT_STREQ(static_cast<char*>(GetAuxItemData(h)), "a/b");  // still readable
    EXPECT_EQ(gDisposed, 0);
    // Takes the address of the handle so that it can be cleared. This was the last use of an item
    // already out of the tables, so the data is disposed of now.
    ReleaseAuxItemHandle(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gDisposed, 1);
    EXPECT_TRUE(IsAuxItemKnown(&loader, "a/c"));
    // Nobody holds a handle to this item, so removing it disposes of the data immediately and the
    // count goes to 2.
    EXPECT_TRUE(RemoveAuxItem(&loader, "a/c"));
    EXPECT_EQ(gDisposed, 2);
    EXPECT_FALSE(RemoveAuxItem(&loader, "a/c"));
    EXPECT_EQ(GetAuxItemHandle(&loader, "a/c"), nullptr);
}

// ---- accessors -------------------------------------------------------------------------------------

class AccessorTest : public ::testing::Test {
protected:
    // Fills two forms by hand with text, long, short and long-text fields, as if a run had fetched
    // them. Each field is keyed by an id and an occurrence number, so 1003 appears twice, as 0 and
    // 1.
    void SetUp() override {
        const int16_t forms[] = {80, 81};
        ASSERT_EQ(loader.SetFormList(forms, 2), 0);
        FieldList l;
        InitFieldList(&l, 8);
        FieldValue v{};
        SetFieldValueCString(&v, "hello world", 1001, 0);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        SetFieldValueLong(&v, 70000, 1002, 0);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        // All sixteen bits are set, which is -1 as a signed short. The boolean reader is checked
        // against this value.
        SetFieldValueShort(&v, int16_t(0xFFFF), 1003, 0);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        SetFieldValueShort(&v, 7, 1003, 1);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        std::string longText(300, 'L');
        SetFieldValueString(&v, longText.data(), longText.size(), 1004, 0);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        ASSERT_EQ(loader.FindFormSlot(80)->Load(&l), 1);
        // 65001 is the UTF-8 code page. It is set on form 80 alone.
        loader.FindFormSlot(80)->charset = int16_t(65001);
        // Added after form 80 was loaded, so form 80 lacks it and form 81 has it. The lookup with
        // form 0 depends on this difference.
        SetFieldValueShort(&v, 25, 1500, 0);
        ASSERT_TRUE(MoveFieldValueIn(&l, &v));
        ASSERT_EQ(loader.FindFormSlot(81)->Load(&l), 1);
        // The tests read the forms long after this point, so the forms must not rely on the list
        // still existing.
        FreeFieldList(&l);
    }
    CCfgLoader loader;
};

TEST_F(AccessorTest, TypedReadersTakeTheWidthTheyAskFor) {
    // Starts at a value other than 0, so that a written 0 can be told from an untouched variable.
    int32_t n = -5;
    EXPECT_TRUE(GetCfgLong(&loader, &n, 80, 1001, 0));  // a text reads as 0
    EXPECT_EQ(n, 0);
    uint16_t port = 0;
    EXPECT_TRUE(GetCfgUShort(&loader, &port, 80, 1002, 0));
    EXPECT_EQ(port, 4464);  // the low 16 bits of 70000
    int32_t flag = 0;
    EXPECT_TRUE(GetCfgBool(&loader, &flag, 80, 1003, 0));
    // The short 0xFFFF is widened with its sign. A true value need not be 1, so callers have to
    // test for nonzero.
    EXPECT_EQ(flag, -1);
    int16_t s = 0;
    EXPECT_TRUE(GetCfgShort(&loader, &s, 80, 1003, 1));
    EXPECT_EQ(s, 7);
    uint32_t u = 0;
    EXPECT_TRUE(GetCfgULong(&loader, &u, 0, 1500, 0));  // form 0: the first form that has it
    EXPECT_EQ(u, 25u);
    // Both calls miss: form 46 is not in the form list, and form 81 has no second occurrence of
    // 1002. The 9 must survive, because callers can preset a default and ignore a miss.
    int32_t keep = 9;
    EXPECT_FALSE(GetCfgLong(&loader, &keep, 46, 1002, 0));
    EXPECT_FALSE(GetCfgLong(&loader, &keep, 81, 1002, 1));
    EXPECT_EQ(keep, 9);
}

TEST_F(AccessorTest, TextReadersCutAndTerminate) {
    char buf[6] = "xxxxx";
    // The size includes the terminator, so 1 leaves room for no text at all. The call still
    // reports success because the field exists.
    EXPECT_TRUE(GetCfgString(&loader, buf, 1, 80, 1001, 0));
    EXPECT_EQ(buf[0], 0);
    // Six bytes hold five characters and the terminator, which cuts "hello world" to "hello".
    EXPECT_TRUE(GetCfgString(&loader, buf, sizeof buf, 80, 1001, 0));
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(GetCfgString(&loader, buf, 0, 80, 1001, 0));
    EXPECT_FALSE(GetCfgString(&loader, buf, sizeof buf, 80, 1002, 0));  // a number has no text
    EXPECT_FALSE(GetCfgString(&loader, nullptr, 5, 80, 1001, 0));
    uint8_t p[8];
    // Here the size counts text characters without the length byte, unlike in GetCfgString. A size
    // of 3 fills four bytes: the length 3 and "hel". The buffer must therefore be at least one
    // byte larger than the size passed.
    EXPECT_TRUE(GetCfgPString(&loader, p, 3, 80, 1001, 0));
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(memcmp(p + 1, "hel", 3), 0);
    // Field data: a size query, then the copy; inline values count as empty.
    size_t length = 0;
    int16_t type = 0;
    // A null buffer together with length 0 asks for the size. The second call then passes the
    // length it received as the capacity.
    EXPECT_TRUE(GetCfgFieldData(&loader, nullptr, &length, &type, nullptr, 80, 1004, 0));
    EXPECT_EQ(length, 300u);
    std::vector<char> data(length);
    EXPECT_TRUE(GetCfgFieldData(&loader, data.data(), &length, &type, nullptr, 80, 1004, 0));
    EXPECT_EQ(data[299], 'L');
    // A null buffer with a nonzero length is not a size query and is refused.
    length = 4;
    EXPECT_FALSE(GetCfgFieldData(&loader, nullptr, &length, &type, nullptr, 80, 1004, 0));
    length = 1;
    // No form 80 field has this id. On such a miss the type is set to -1 and the length to 0, so
    // the earlier values do not linger.
    EXPECT_FALSE(GetCfgFieldData(&loader, data.data(), &length, &type, nullptr, 80, 4242, 0));
    EXPECT_EQ(type, -1);
    EXPECT_EQ(length, 0u);
}

TEST_F(AccessorTest, FormCallbacksHoldTheFormAndClearAFormDroppedMeanwhile) {
    // The lambda captures nothing, because it is passed as a plain function pointer. The loader
    // reaches it through the user argument instead.
    auto drop = [](int16_t, FieldList* fields, int16_t, uint32_t, void* user) {
        auto* l = static_cast<CCfgLoader*>(user);
        tCfgFormData* f = l->FindFormSlot(80);
        EXPECT_EQ(f->useCount, 1);
        f->flags |= kCfgClearWhenReleased;  // as the end of a run marks a vanished form in use
        return GetFieldCount(fields);
    };
    // The callback's result is passed through. The 5 is the field count of form 80: 1001, 1002,
    // 1003 twice and 1004.
    EXPECT_EQ(WithCfgForm(&loader, drop, &loader, 80), 5);
    EXPECT_EQ(loader.FindFormSlot(80)->useCount, 0);
    // The flag set inside the callback took effect once the use count fell back to 0. Clearing
    // earlier would have emptied the list while the callback was still reading it.
    EXPECT_EQ(GetFieldCount(&loader.FindFormSlot(80)->fields), 0);
    // Without a callback the call just tells whether the form is there: 1 for form 81, 0 for one
    // not in the list.
    EXPECT_EQ(WithCfgForm(&loader, nullptr, nullptr, 81), 1);
    EXPECT_EQ(WithCfgForm(&loader, nullptr, nullptr, 46), 0);
    int forms = 0;
    ForEachCfgForm(
        &loader,
        [](int16_t, FieldList*, int16_t, uint32_t, void* user) {
            ++*static_cast<int*>(user);
            return 1;
        },
        &forms);
    // Form 80 is still visited although its fields were cleared, since clearing empties the slot
    // and does not remove it.
    EXPECT_EQ(forms, 2);
}

// ---- set-up and update detection without a run --------------------------------------------------

TEST(LoaderSetUpTest, ListsOverSixteenAreRefusedAndChangeNothing) {
    CCfgLoader loader;
    const int16_t two[] = {80, 81};
    ASSERT_EQ(loader.SetFormList(two, 2), 0);
    int16_t many[17];
    for (int i = 0; i < 17; i++) many[i] = int16_t(100 + i);
    // Seventeen is one more than the limit. The refusal must come before the old list is touched,
    // which the two slot checks below confirm. A null list with a count gets the same result code.
    EXPECT_EQ(loader.SetFormList(many, 17), 1002);
    EXPECT_EQ(loader.SetFormList(nullptr, 1), 1002);
    EXPECT_NE(loader.FindFormSlot(81), nullptr);
    EXPECT_EQ(loader.FindFormSlot(100), nullptr);
    // The null name in the middle is tolerated and does not end the list, so "B" behind it still
    // gets a slot. Lower-case "b" finds it.
    const char* names[] = {"A", nullptr, "B"};
    ASSERT_EQ(loader.SetDocumentList(names, 3), 0);
    EXPECT_NE(loader.FindDocSlot("b"), nullptr);
}

TEST(LoaderSetUpTest, ANewChannelMarksEverythingAndNoticesMarkOnlyTheirItem) {
    CapturedLog().clear();
    CCfgLoader loader(CaptureLog);
    const int16_t forms[] = {80, 81};
    ASSERT_EQ(loader.SetFormList(forms, 2), 0);
    // The ids are filled in by hand, since nothing is fetched here. The channel change has to wipe
    // them.
    loader.FindFormSlot(80)->UniqueID = 110;
    loader.FindFormSlot(81)->UniqueID = 111;
    loader.SetNotifyChannel(9000);
    EXPECT_TRUE(loader.FindFormSlot(80)->flags & kCfgDirty);
    EXPECT_EQ(loader.FindFormSlot(80)->UniqueID, 0u);
    EXPECT_EQ(loader.MarksFlag(), 1);
    for (int16_t f : forms) {
        loader.FindFormSlot(f)->flags = 0;
        // Gives the forms new ids, 30 + 80 = 110 and 30 + 81 = 111, with the flags cleared, so
        // that any mark seen later comes from the calls below.
        loader.FindFormSlot(f)->UniqueID = uint32_t(30 + f);
    }
    loader.SetNotifyChannel(9000);  // the same channel: nothing
    EXPECT_EQ(loader.FindFormSlot(80)->flags, 0);
    EXPECT_EQ(loader.FindFormSlot(80)->UniqueID, 110u);
    // A notice of an id nobody holds marks nothing; one of a form marks that form alone.
    loader.NotifyChanged(4711);
    EXPECT_EQ(loader.FindFormSlot(80)->flags, 0);
    EXPECT_EQ(loader.FindFormSlot(81)->flags, 0);
    loader.NotifyChanged(111);
    EXPECT_EQ(loader.FindFormSlot(80)->flags, 0);
    EXPECT_TRUE(loader.FindFormSlot(81)->flags & kCfgDirty);
    EXPECT_EQ(loader.FindFormSlot(81)->UniqueID, 111u);  // compared again, not taken as new
    EXPECT_TRUE(LogHas(3, "NotifyChanged: Mark config form 81 (UID 111) as dirty"));
    EXPECT_TRUE(loader.RiveruzPending());
    EXPECT_TRUE(loader.LoadFlags() & kLoadLocalUpdate);
    CapturedLog().clear();
}

// ---- the program loader's lookups ------------------------------------------------------------------

ZPIPAddr Ip(const char* text) {
    ZPIPAddr a;
    IPAddrParse(a, text);
    return a;
}

// Puts loaded documents straight into the loader's lists, so the lookups can be tested without a
// session. The order in which a test adds documents is the order in which they are searched.
class LookupTest : public ::testing::Test {
protected:
    tCfgFilterData* AddFilter(const char* name, const std::string& text) {
        auto* d = new tCfgFilterData;
        d->SetName(name);
        EXPECT_EQ(d->Load(text.data(), text.size(), nullptr, 0), 1);
        loader.FilterDocs.emplace_back(d);
        return d;
    }
    // The flag picks the list the document goes into. Authorities and other certificates are kept
    // apart, and a lookup in one does not see the other.
    tCfgCertificateData* AddCert(bool authority, const char* name, const char* text) {
        auto* d = new tCfgCertificateData;
        d->SetName(name);
        EXPECT_EQ(d->Load(text, strlen(text), nullptr, 0), 1);
        (authority ? loader.AuthorityDocs : loader.CertificateDocs).emplace_back(d);
        return d;
    }
    CISCfgLoader loader;
};

TEST_F(LookupTest, WithoutFiltersEveryAnswerIsNo) {
    EXPECT_FALSE(loader.IsSPAMIP(Ip("10.0.0.1"), kServiceAny));
    EXPECT_FALSE(loader.IsTrustedIPv4(0x0A000001, kServiceAny));
    EXPECT_EQ(loader.CountBlockedIPEntries(), 0u);
    EXPECT_EQ(loader.CountTrustedIPEntries(), 0u);
    char type[32];
    EXPECT_FALSE(GetCfgMIMEType(&loader, "a.txt", 0, 0, type, sizeof type, 0));
}

TEST_F(LookupTest, IPv6LoopbackIsAskedAgainAsIPv4Loopback) {
    // A plain line blocks an address and a leading plus trusts it. This text therefore gives one
    // entry of each kind, which the two counts at the end expect.
    AddFilter("Filters", "127.0.0.1\n+10.1.1.1\n");
    EXPECT_TRUE(loader.IsSPAMIP(Ip("::1"), kServiceSMTP));
    EXPECT_TRUE(loader.IsSPAMIPv4(0x7F000001, kServiceSMTP));
    EXPECT_FALSE(loader.IsSPAMIP(Ip("::2"), kServiceSMTP));     // no other form is rewritten
    EXPECT_FALSE(loader.IsSPAMIP(Ip("fe80::1"), kServiceSMTP));
    EXPECT_TRUE(loader.IsTrustedIPv4(0x0A010101, kServiceSMTP));
    EXPECT_EQ(loader.CountBlockedIPEntries(), 1u);
    EXPECT_EQ(loader.CountTrustedIPEntries(), 1u);
}

TEST_F(LookupTest, TheFirstDocumentWithATLSEntryAnswers) {
    // Both documents have an entry for the same host. The sign and the note after the ampersand
    // must both come from the first one; a '+' or "second" would mean that a later document had
    // overridden it.
    AddFilter("First", "%S-mail.example.com&first\n");
    AddFilter("Second", "%+mail.example.com&second\n");
    char scope = 0, sign = 0;
    const char* note = nullptr;
    ASSERT_TRUE(loader.FindTLSClientEntry("mail.example.com", &scope, &sign, &note));
    EXPECT_EQ(sign, '-');
    EXPECT_STREQ(note, "first");
}

TEST_F(LookupTest, SubjectNamesTheSubjectBlockDocumentOnly) {
    auto* list = new tCfgListData;
    list->SetName("Lists.words");
    const char text[] = "viagra\n";
    ASSERT_EQ(list->Load(text, sizeof text - 1, nullptr, 0), 1);
    loader.ListDocs.emplace_back(list);
    // The name is reserved: until the subject document exists the answer is null, even though
    // another list is loaded.
    EXPECT_EQ(loader.FindListDocument("SUBJECT"), nullptr);
    loader.SubjectBlockDoc.reset(new tCfgListData);
    EXPECT_EQ(loader.FindListDocument("Subject"), loader.SubjectBlockDoc.get());
    EXPECT_EQ(loader.FindListDocument("lists.WORDS"), list);
    // The last successful lookup among the named lists is remembered in LastListDoc.
    EXPECT_EQ(loader.LastListDoc, list);
    EXPECT_TRUE(loader.ListMatchText("Lists.words", "buy viagra now", false, 65001));
    // This call takes no text. It reports the word found by the ListMatchText call just before it,
    // so the order of the two matters.
    EXPECT_STREQ(loader.ListMatchedWord("Lists.words"), "viagra");
    // The text would match, but no list has this name, and an unknown list matches nothing.
    EXPECT_FALSE(loader.ListMatchText("Lists.none", "viagra", false, 65001));
}

TEST_F(LookupTest, CertificateNamesAuthoritiesAndDKIMKeys) {
    AddCert(false, "server", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    AddCert(false, "example.com.dkim", "k");           // the domain at the very start: no
    AddCert(false, "sel1-example.com.DKIM", "k1");
    AddCert(false, "sel2-example.com.dkim", "k2");
    AddCert(true, "ca.server", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
    // Two keys fit the domain and the first in the list is returned, in its stored spelling. The
    // domain must have something in front of it in the name, so "example.com.dkim" does not
    // qualify although it comes earlier.
    EXPECT_STREQ(FindDKIMKeyItem(&loader, "EXAMPLE.com"), "sel1-example.com.DKIM");
    EXPECT_EQ(FindDKIMKeyItem(&loader, "other.org"), nullptr);
    EXPECT_EQ(FindDKIMKeyItem(&loader, nullptr), nullptr);
    uint8_t kind = 0;
    EXPECT_EQ(LoadCfgCertificate(&loader, "ca.server", &kind, 0), 0);  // only among authorities
    // The last argument chooses the list searched: 1 for the authorities, 0 for the other
    // certificates. The name is compared without regard to case.
    EXPECT_EQ(LoadCfgCertificate(&loader, "CA.SERVER", &kind, 1), 1);
    EXPECT_EQ(kind, kCertPEM);
    EXPECT_EQ(GetCfgAuthorityCount(&loader), 1);
    int calls = 0;
    auto count = [](const char*, const char*, size_t, uint32_t*, void* user) {
        ++*static_cast<int*>(user);
        return 5;
    };
    // With one authority, index 0 is the last valid one. An index equal to the count returns 0
    // without running the callback.
    EXPECT_EQ(GetCfgAuthorityByIndex(&loader, count, &calls, 1), 0);  // index == count
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(GetCfgAuthorityByIndex(&loader, count, &calls, 0), 5);
    EXPECT_EQ(GetCfgCertificate(&loader, count, &calls, "Server"), 5);
    // The refused index added nothing; the two successful lookups ran the callback once each.
    EXPECT_EQ(calls, 2);
}

TEST_F(LookupTest, HandlerPlacesCaNamesAmongTheAuthorities) {
    MLItem item;
    item.ObjType = 22;
    // A length byte of 9 and the nine characters of the name. The literal is split because a hex
    // escape takes in every hex digit that follows, and the C and A would have become part of it.
    // The size less 1 leaves out the terminating zero.
    const char name[] = "\x09" "CA.Server";
    ASSERT_TRUE(MLItem::SetFieldData(&item, 8010, 0, name, sizeof name - 1));
    loader.HandleCertificateItem(&item);  // no session: the open fails, the entry stays
    ASSERT_EQ(loader.AuthorityDocs.size(), 1u);
    EXPECT_STREQ(loader.AuthorityDocs[0]->name, "CA.Server");
    EXPECT_TRUE(loader.CertificateDocs.empty());
}

TEST_F(LookupTest, TheDecodersServerCharsetIsTheLoginsCodePage) {
    // Names go to the core server in the character set its login answer gives (offset 32);
    // 1252 only when the answer gives none.
    const tMIMEInConfig saved = MIMEInConfig();
    // This changes the decoder's global settings, so they are saved above and put back at the end
    // of the test for the sake of later ones.
    InstallMIMEInHooks();
    ASSERT_NE(MIMEInConfig().serverCharset, nullptr);
    uint8_t record[110] = {0};
    struct Case {
        uint16_t codePage, expected;
    } cases[] = {{0, 1252}, {1252, 1252}, {10000, 10000}, {1200, 1200}, {65000, 65000}, {65001, 65001}};
    for (const Case& c : cases) {
        // The same record is reused, and each pass overwrites the two bytes at offset 32. The hook
        // is asked again every time, because it must follow the newest login.
        ZPStore16(record + 32, c.codePage);
        loader.TakeSiteRecord(record, 0);
        EXPECT_EQ(MIMEInConfig().serverCharset(), c.expected) << c.codePage;
    }
    SetMIMEInConfig(saved);
}

TEST_F(LookupTest, VersionThresholds) {
    uint8_t record[110] = {0};
    // Simulates a login answer with the server version at offset 22 and its flag word at offset
    // 24; the rest of the record stays zero.
    auto version = [&](int16_t v, uint16_t flags) {
        ZPStore16(record + 22, uint16_t(v));
        ZPStore16(record + 24, flags);
        loader.TakeSiteRecord(record, 0);
    };
    // A version of 0 still passes for 8.5, while 9.0 already needs a real version.
    EXPECT_TRUE(IsServerVersionAtLeast(&loader, 8, 5));  // before any login: version 0
    EXPECT_FALSE(IsServerVersionAtLeast(&loader, 9, 0));
    struct Case {
        int16_t version;
        int major, minor;
        bool expected;
    } cases[] = {{10600, 9, 1, true},   {10600, 10, 0, false}, {10799, 10, 0, true}, {10799, 10, 1, false},
                 {10799, 11, 0, true},  {10799, 8, 5, true},   {10500, 9, 0, true},  {10499, 9, 0, false}};
    // The cases sit on the boundaries: 10500 is enough for 9.0 and 10499 is not. Build 10799
    // passes for 10.0 and 11.0 but not for 10.1, so a yes for one pair says nothing about a lower
    // one.
    for (const Case& c : cases) {
        version(c.version, 0);
        EXPECT_EQ(IsServerVersionAtLeast(&loader, c.major, c.minor), c.expected)
            << c.version << " " << c.major << "." << c.minor;
    }
    version(10948, 0);
    // An equal build counts as at least.
    EXPECT_TRUE(IsServerBuildAtLeast(&loader, 10948));
    EXPECT_FALSE(IsServerBuildAtLeast(&loader, 11108));
    version(10500, 0);
    EXPECT_FALSE(ServerUsesUTF8(&loader));
    // UTF-8 needs both the flag value 4 and a recent enough version. Version 10500 without the
    // flag fails, and so does 10400 with it.
    version(10500, 4);
    EXPECT_TRUE(ServerUsesUTF8(&loader));
    version(10400, 4);
    EXPECT_FALSE(ServerUsesUTF8(&loader));
}

// ---- sites -----------------------------------------------------------------------------------------

TEST(SiteTest, RowsBecomeMapEntriesAndRecords) {
    CISCfgLoader loader;
    FieldList l;
    InitFieldList(&l, 8);
    FieldValue v{};
    // Rows are spaced ten field ids apart: 5000, 5001 and 5004 hold the first site's id, host and
    // languages, and 5010, 5011 and 5014 the second's.
    SetFieldValueLong(&v, 7, 5000, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    // The leading exclamation mark makes this the default site and is not part of the host name
    // that gets stored.
    SetFieldValueCString(&v, "!www.example.org", 5001, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    SetFieldValueCString(&v, "en,fr", 5004, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    SetFieldValueLong(&v, 8, 5010, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    SetFieldValueCString(&v, "plain.example.org", 5011, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    SetFieldValueCString(&v, "", 5014, 0);
    ASSERT_TRUE(MoveFieldValueIn(&l, &v));
    EXPECT_EQ(CISCfgLoader::ParseSiteRows(83, &l, int16_t(65001), 0, &loader), 1);
    FreeFieldList(&l);
    ASSERT_EQ(loader.ServerMap.size(), 2u);
    EXPECT_STREQ(loader.ServerMap[0].host, "www.example.org");
    // There is one record for each language, so "en,fr" gives two and the empty list one, while
    // the map has one entry per row. Only the record of the first language carries the default
    // mark.
    ASSERT_EQ(loader.SiteRecords.size(), 3u);
    EXPECT_TRUE(loader.SiteRecords[0]->isDefault);
    EXPECT_STREQ(loader.SiteRecords[1]->language, "fr");
    EXPECT_FALSE(loader.SiteRecords[1]->isDefault);
    // The site without languages answers every list.
    tCfgHTTPSiteData* plain = loader.FindSite("PLAIN.example.org", "de,it");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->siteID, 8u);
    EXPECT_FALSE(plain->isDefault);
    EXPECT_EQ(loader.FindSite("unknown.example.org", nullptr), nullptr);
}

TEST(SiteTest, LanguageChoice) {
    CISCfgLoader loader;
    // Site 7 has a default record, site 9 has none and site 11 has no host. These three situations
    // drive the expected choices below.
    ASSERT_EQ(loader.AddSite(7, "s.example", "en", true), 1);
    ASSERT_EQ(loader.AddSite(7, "s.example", "fr", false), 1);
    ASSERT_EQ(loader.AddSite(9, "t.example", "en", false), 1);
    ASSERT_EQ(loader.AddSite(9, "t.example", "fr", false), 1);
    ASSERT_EQ(loader.AddSite(11, "", "", false), 1);
    struct Case {
        const char* host;
        const char* langs;
        const char* expected;
    } cases[] = {
        {"s.example", "de,fr", "fr"}, {"s.example", "de;it", "en"}, {"s.example", "", "en"},
        {"s.example", "fr", "fr"},    {"t.example", "", "fr"},      {"t.example", nullptr, "fr"},
    };
    // A listed language wins, even over the default: "de,fr" skips the missing "de" and takes
    // "fr". When none fits, the default record answers, as "en" does for "de;it". A site without a
    // default answers with the record added last, here "fr".
    for (const Case& c : cases) {
        tCfgHTTPSiteData* r = loader.FindSite(c.host, c.langs);
        ASSERT_NE(r, nullptr) << c.host << " " << (c.langs ? c.langs : "(null)");
        EXPECT_STREQ(r->language, c.expected) << c.host << " " << (c.langs ? c.langs : "(null)");
    }
    // No host finds the site whose row had none.
    tCfgHTTPSiteData* none = loader.FindSite(nullptr, "en");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->siteID, 11u);
}

TEST(SiteTest, RowWithoutIdNamingNoFolderIsSkipped) {
    CapturedLog().clear();
    CISCfgLoader loader(CaptureLog);
    // An id of 0 means the site has to be found through its folder. That fails here, so an error
    // is logged and neither the records nor the server map gain an entry.
    EXPECT_EQ(loader.AddSite(0, "nowhere.example", "", false), 1);  // the walk goes on
    EXPECT_TRUE(LogHas(1, "Error: site \"nowhere.example\", folder does not exist"));
    EXPECT_TRUE(loader.SiteRecords.empty());
    EXPECT_TRUE(loader.ServerMap.empty());
    CapturedLog().clear();
}

// ---- dir sync lines --------------------------------------------------------------------------------

TEST(DirSyncTest, LinesOfTwoOrMoreCharactersAndTheTail) {
    // Lines shorter than two characters are dropped, so "x" and empty lines vanish. Text after the
    // last line end still counts, which is how "de" is delivered.
    struct Case {
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\nx\r\nde", {"ab", "de"}},
        {"ab\r\ncd\r\n", {"ab", "cd"}},
        {"no line end at all", {"no line end at all"}},
        {"", {}},
        {"\r\n\r\n", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        char scratch[1024];
        // The callback copies each line into a string at once, because one scratch buffer serves
        // all the lines of a call.
        CfgSplitDirSyncLines(c.data.data(), c.data.size(), scratch, sizeof scratch,
                             [&](const char* line) { got.push_back(line); });
        EXPECT_EQ(got, c.lines) << c.data;
    }
    // A line longer than the scratch buffer is cut, never written past it.
    std::string big(5000, 'z');
    big += "\r\n";
    std::vector<std::string> got;
    char scratch[1024];
    CfgSplitDirSyncLines(big.data(), big.size(), scratch, sizeof scratch, [&](const char* l) { got.push_back(l); });
    // The part that did not fit is dropped and not delivered as further lines. At most 1023
    // characters remain, leaving room for the terminator.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].size(), 1024u);
}

// ---- dumps -----------------------------------------------------------------------------------------

TEST(DumpTest, SummaryAfterClearReportsNothing) {
    CapturedLog().clear();
    CISCfgLoader loader(CaptureLog);
    // An empty filter document gives ClearConfig something to drop; without it, a count of 0 would
    // prove nothing.
    loader.FilterDocs.emplace_back(new tCfgFilterData);
    loader.ClearConfig();
    // Emptied again so that lines logged by ClearConfig cannot satisfy the checks on the dump.
    CapturedLog().clear();
    loader.DumpConfig(0);
    EXPECT_TRUE(LogHas(0, "0 Filter documents loaded"));
    EXPECT_TRUE(LogHas(0, "No Mail Rules document loaded"));
    EXPECT_TRUE(LogHas(0, "No MIME Types document loaded"));
    EXPECT_TRUE(LogHas(0, "0 SSL Authoritities loaded"));
    EXPECT_TRUE(LogHas(0, "0 HTTP Sites defined, using 0 site folders"));
    EXPECT_TRUE(LogHas(0, "0 config forms defined."));
    CapturedLog().clear();
    // Level 1 words an empty section differently from the summary: "No ... loaded" where level 0
    // gives a count of 0.
    loader.DumpConfig(1);
    EXPECT_TRUE(LogHas(0, "No IP/Domain Filter documents loaded"));
    EXPECT_TRUE(LogHas(0, "No HTTP Sites defined"));
    CapturedLog().clear();
}

}  // namespace
