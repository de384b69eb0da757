// Error texts and reports, menu texts, property streams and the console menu bar.
#include "zp/zp_menu.h"
#include "zp/zp_mem.h"
#include "zp/zp_propstream.h"
#include "zp/zp_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
std::string S(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// A primary resource file in memory with the given string lists, for texts the program itself
// does not carry. Removed again at the end of the scope.
struct ListSource {
    CMemFile* file = new CMemFile;
    ListSource(std::vector<std::pair<int16_t, std::vector<std::string>>> lists) {
        ZPHandle h = ZPNewHandle(0);
        file->AdoptHandle(&h);
        CRezFmt* rez = new CRezFmt;
        EXPECT_EQ(rez->CreateOn(file, 0, 0), 0);
        for (auto& [id, strings] : lists) {
            std::vector<uint8_t> data{uint8_t(strings.size() >> 8), uint8_t(strings.size())};
            for (auto& s : strings) {
                data.push_back(uint8_t(s.size()));
                data.insert(data.end(), s.begin(), s.end());
            }
            ZPHandle d = 0;
            ZPPtrToHandle(data.data(), &d, data.size());
            EXPECT_EQ(rez->AddResource(d, ZPMakeFourCC("STR#"), id, nullptr), 0);
        }
        EXPECT_EQ(rez->UpdateResFile(), 0);
        ZPSetPrimaryResFile(rez);
    }
    ~ListSource() {
        ZPSetPrimaryResFile(nullptr);
        file->Release();
    }
};
}  // namespace

TEST(ErrorText, TextOfStatusCodes) {
    unsigned char t[256];
    ASSERT_TRUE(GetErrorText(4105, t));
    EXPECT_EQ(S(t), "object does not exist");
    ASSERT_TRUE(GetErrorText(4107, t));
    EXPECT_EQ(S(t), "end of data encountered");
    ASSERT_TRUE(GetErrorText(1002, t));
    EXPECT_EQ(S(t), "out of memory");
    ASSERT_TRUE(GetErrorText(4702, t));
    EXPECT_FALSE(GetErrorText(4100, t));  // item 0: no text
    EXPECT_EQ(t[0], 0);
    EXPECT_FALSE(GetErrorText(7102, t));
}

TEST(ErrorText, ReportForms) {
    char out[256];
    FormatErrorText(true, 0, 0, "", out);
    EXPECT_STREQ(out, "");
    FormatErrorText(true, 4105, 0, "zaruvevu.mg", out);
    EXPECT_STREQ(out, "object does not exist zaruvevu.mg [4105]");
    FormatErrorText(false, 4105, 0, "zaruvevu.mg", out);
    EXPECT_STREQ(out, "object does not exist\n\nzaruvevu.mg\n\n[4105]");
    // A code without a text keeps its separator and its number.
    FormatErrorText(true, 0, 7102, "msg", out);
    EXPECT_STREQ(out, " msg [7102]");
    FormatErrorText(true, 1002, 4107, "", out);
    EXPECT_STREQ(out, "out of memory end of data encountered [1002:4107]");
    std::string longMessage(300, 'm');
    FormatErrorText(true, 4105, 0, longMessage.c_str(), out);
    EXPECT_EQ(strlen(out), 255u);
    EXPECT_EQ(std::string(out).substr(0, 22), "object does not exist ");
}

TEST(ErrorText, ReportGoesToTheCallback) {
    static std::string got;
    ZPReportErrorProc old = ZPSetReportErrorCallback([](const char* r) { got = r; });
    ReportError(4105, 0, 0, "opening %s", "x.rez");
    ZPSetReportErrorCallback(old);
    EXPECT_EQ(got, "object does not exist opening x.rez [4105]");
}

TEST(MenuString, AlternativesAndPlatformSections) {
    // Menu string k is string ((k - 1) mod 16) + 1 of list 800 + (k - 1) / 16: k = 17 is list 801
    // position 1, k = 18 position 2, and so on.
    ListSource src({{801, {"Open;Close", "$mQuit$wExit", "E&xit", "$mMac only"}}});
    unsigned char t[256];
    ASSERT_TRUE(GetMenuString(t, 255, 17, 1, false));
    EXPECT_EQ(S(t), "Close");
    ASSERT_TRUE(GetMenuString(t, 255, 17, 0, false));
    EXPECT_EQ(S(t), "Open");
    EXPECT_FALSE(GetMenuString(t, 255, 17, 2, false));
    ASSERT_TRUE(GetMenuString(t, 255, 18, 0, false, 'w'));
    EXPECT_EQ(S(t), "Exit");
    ASSERT_TRUE(GetMenuString(t, 255, 18, 0, false, 'm'));
    EXPECT_EQ(S(t), "Quit");
    ASSERT_TRUE(GetMenuString(t, 255, 19, 0, true));
    EXPECT_EQ(S(t), "Exit");
    ASSERT_TRUE(GetMenuString(t, 255, 19, 0, false));
    EXPECT_EQ(S(t), "E&xit");
    EXPECT_FALSE(GetMenuString(t, 255, 20, 0, false));  // only another platform's section
    EXPECT_FALSE(GetMenuString(t, 255, 24, 0, false));  // absent from every source
}

// ---------------------------------------------------------------------------------------------
// Property streams

namespace {
struct Entry {
    int32_t id;
    std::vector<uint8_t> value;
    int32_t size;
    uint8_t type;
};
int Collect(int32_t id, const void* value, int32_t size, uint8_t type, void* user) {
    auto* v = static_cast<std::vector<Entry>*>(user);
    const uint8_t* p = static_cast<const uint8_t*>(value);
    size_t copy = size_t(size);
    v->push_back(Entry{id, std::vector<uint8_t>(p, p + copy), size, type});
    return 0;
}
std::vector<Entry> Parse(const std::vector<uint8_t>& bytes, CPropertyStream* s, ZPErr* err = nullptr) {
    ZPHandle h = 0;
    ZPPtrToHandle(bytes.data(), &h, bytes.size());
    EXPECT_EQ(s->LoadHandle(h), 0);
    ZPDisposeHandle(h);
    std::vector<Entry> out;
    ZPErr e = s->ParseProps(Collect, &out);
    if (err) *err = e;
    return out;
}
template <class T>
T As(const Entry& e) {
    T v;
    memcpy(&v, e.value.data(), sizeof v);
    return v;
}
}  // namespace

TEST(PropertyStream, NewStreamHoldsTheVersionEntry) {
    CPropertyStream s;
    ASSERT_EQ(s.Length(), 5);
    std::vector<uint8_t> bytes(5);
    void* p = ZPLockHandle(s.Data());
    memcpy(bytes.data(), p, 5);
    ZPUnlockHandle(s.Data());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 253, 2, 0, 2}));
}

TEST(PropertyStream, TypedValues) {
    std::vector<uint8_t> text300(300, 'q');
    std::vector<uint8_t> bytes = {
        10, 0, 0, 0, 1, 44, 3, 0, 1, 17, 112,  // id 300, type 3: 70000
        4, 5, 2, 255, 254,                     // id 5, type 2: -2
        10, 6, 12, 0, 2, 0, 1, 0, 4, 0, 3,     // id 6, rectangle top 2 left 1 bottom 4 right 3
        6, 7, 7, 3, 'a', 'b', 'c',             // id 7, counted string "abc"
        0, 0, 0, 1, 46, 8, 8,                  // id 8, type 8, L = 302 (escaped)
    };
    const uint8_t tail[] = {5, 9, 9, 1, 2, 3,  // id 9, raw bytes
                            2, 255, 0,         // end of stream
                            4, 10, 2, 0, 1};   // never reached
    for (uint8_t b : text300) bytes.push_back(b);
    for (uint8_t b : tail) bytes.push_back(b);
    CPropertyStream s;
    s.SetStreamCodePage(0);
    ZPErr err;
    std::vector<Entry> e = Parse(bytes, &s, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].id, 300);
    EXPECT_EQ(e[0].size, 4);
    EXPECT_EQ(As<int32_t>(e[0]), 70000);
    EXPECT_EQ(e[1].id, 5);
    EXPECT_EQ(e[1].size, 2);
    EXPECT_EQ(As<int16_t>(e[1]), -2);
    ASSERT_EQ(e[2].size, 16);
    int32_t r[4];
    memcpy(r, e[2].value.data(), 16);
    EXPECT_EQ(r[0], 1);  // left
    EXPECT_EQ(r[1], 2);  // top
    EXPECT_EQ(r[2], 3);  // right
    EXPECT_EQ(r[3], 4);  // bottom
    EXPECT_EQ(e[3].size, 4);
    EXPECT_EQ(std::string(e[3].value.begin() + 1, e[3].value.end()), "abc");
    EXPECT_EQ(e[3].value[0], 3);
    ASSERT_EQ(e[4].size, 301);  // text and its NUL
    EXPECT_EQ(e[4].value.back(), 0);
    EXPECT_EQ(std::string(e[4].value.begin(), e[4].value.end() - 1), std::string(300, 'q'));
    EXPECT_EQ(e[5].id, 9);
    EXPECT_EQ(e[5].type, 9);
    EXPECT_EQ(e[5].value, (std::vector<uint8_t>{1, 2, 3}));
}

// Type 4 delivers its first two bytes as a host-order integer; the size is the entry's data
// length and that many bytes can be read at the value.
TEST(PropertyStream, Type4ValueCoversItsSize) {
    CPropertyStream s;
    std::vector<Entry> e = Parse({7, 3, 4, 0x01, 0x02, 'a', 'b', 'c'}, &s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].size, 5);
    EXPECT_EQ(As<int16_t>(e[0]), 0x0102);
    EXPECT_EQ(std::string(e[0].value.begin() + 2, e[0].value.end()), "abc");
}

TEST(PropertyStream, UntypedStreamAndStopping) {
    CPropertyStream s;
    std::vector<Entry> e = Parse({3, 250, 1, 2, 4, 7, 'x', 'y', 'z'}, &s);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 250);
    EXPECT_EQ(e[0].type, 0);
    EXPECT_EQ(e[0].size, 2);
    EXPECT_EQ(e[1].id, 7);
    EXPECT_EQ(std::string(e[1].value.begin(), e[1].value.end()), "xyz");
    // A callback answering 1 leaves the position at the data of the entry it saw.
    ZPHandle h = 0;
    std::vector<uint8_t> bytes{4, 5, 2, 0, 1, 4, 6, 2, 0, 2};
    ZPPtrToHandle(bytes.data(), &h, bytes.size());
    s.LoadHandle(h);
    ZPDisposeHandle(h);
    EXPECT_EQ(s.ParseProps([](int32_t, const void*, int32_t, uint8_t, void*) { return 1; }, nullptr), 0);
    EXPECT_EQ(s.ParsePosition(), 3);
}

TEST(PropertyStream, CodePageEntryAndDamagedLengths) {
    CPropertyStream s;
    std::vector<Entry> e = Parse({4, 38, 2, 0x04, 0xE4, 4, 9, 2, 0, 1}, &s);
    EXPECT_EQ(s.StreamCodePage(), 1252);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 38);
    // Entry lengths that run past the stream stop the walk with 4118 and deliver nothing of it.
    struct Case {
        std::vector<uint8_t> bytes;
        size_t delivered;
    } cases[] = {
        {{4, 5, 2, 0, 1, 200, 6, 2, 0, 1}, 1},         // second entry claims 200 bytes
        {{0, 0xFF, 0xFF, 0xFF, 0xFF, 5, 2, 0, 1}, 0},  // escaped length beyond the stream
        {{4, 5, 3, 0, 1}, 0},                          // a 32-bit value in 2 bytes
        {{1, 5}, 0},                                   // no room for the type
        {{5, 7, 7, 9, 'a', 'b'}, 0},                   // counted string longer than its entry
        {{0, 0, 0}, 0},                                // escape cut short
    };
    for (const Case& c : cases) {
        CPropertyStream t;
        ZPErr err;
        std::vector<Entry> got = Parse(c.bytes, &t, &err);
        EXPECT_EQ(err, kFSInvalidData);
        EXPECT_EQ(got.size(), c.delivered);
    }
}

TEST(PropertyStream, WriterRoundTrip) {
    CPropertyStream s;
    s.SetStreamCodePage(0);
    ASSERT_EQ(s.PutLong(40, 70000), 0);
    ASSERT_EQ(s.PutLong(41, -5), 0);  // narrowed to type 2
    ASSERT_EQ(s.PutText(300, "hello", 5), 0);
    ASSERT_EQ(s.PutRect(42, 1, 2, 3, 4), 0);
    std::vector<Entry> e;
    ASSERT_EQ(s.ParseProps(Collect, &e), 0);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].id, 253);
    EXPECT_EQ(e[1].type, 3);
    EXPECT_EQ(As<int32_t>(e[1]), 70000);
    EXPECT_EQ(e[2].type, 2);
    EXPECT_EQ(As<int16_t>(e[2]), -5);
    EXPECT_EQ(e[3].id, 300);
    EXPECT_STREQ(reinterpret_cast<const char*>(e[3].value.data()), "hello");
    int32_t r[4];
    memcpy(r, e[4].value.data(), 16);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[3], 4);
}

// ---------------------------------------------------------------------------------------------
// Console menu bar

TEST(MenuBar, BuiltFromTheProgramsLists) {
    CMenuBar* bar = new CMenuBar;
    ASSERT_EQ(LoadMenuBar(bar), 0);
    ZPMenu* top = bar->Menu();
    ASSERT_EQ(MenuItemCount(top), 5);
    EXPECT_STREQ(MenuItemText(top, 0), "&File");
    EXPECT_STREQ(MenuItemText(top, 4), "&Help");
    ZPMenu* file = MenuItemSubmenu(top, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(MenuItemCommand(file, 0), 1111);
    EXPECT_TRUE(MenuItemIsSeparator(file, 1));
    EXPECT_STREQ(MenuItemText(file, 2), "E&xit\tCtrl+Q");
    EXPECT_STREQ(MenuItemText(file, 0), "Save &Console to File\tCtrl+S");
    // Logging: Reset, Zero, a separator, then one submenu per module with its levels.
    ZPMenu* holder = nullptr;
    ASSERT_GE(FindMenuItem(top, 1117, &holder), 0);
    EXPECT_EQ(MenuItemCount(holder), 3 + 23);
    EXPECT_STREQ(MenuItemText(holder, 3), "Internet &Services\t(InetSvc)");
    EXPECT_EQ(FindMenuItem(top, 1348, nullptr), 8);  // HTTP (slot 14) offers levels 0-8
    EXPECT_EQ(FindMenuItem(top, 1349, nullptr), -1);

    // Check marks: the current log level of a module is the one checked item.
    EXPECT_FALSE(bar->IsItemChecked(1200));
    EXPECT_TRUE(bar->CheckItem(1200));
    EXPECT_TRUE(bar->IsItemChecked(1200));
    EXPECT_TRUE(bar->UncheckItem(1200));
    EXPECT_TRUE(bar->CheckItem(1203));
    EXPECT_FALSE(bar->IsItemChecked(1200));
    EXPECT_TRUE(bar->IsItemChecked(1203));
    EXPECT_TRUE(bar->CheckItem(1111));
    EXPECT_TRUE(bar->UncheckItem(1111));
    EXPECT_FALSE(bar->IsItemChecked(1111));
    EXPECT_FALSE(bar->CheckItem(4242));
    EXPECT_TRUE(bar->IsItemEnabled(4242));

    // Disable everything but the Help menu.
    bar->DisableAllItems();
    EXPECT_FALSE(bar->IsItemEnabled(1111));
    EXPECT_FALSE(bar->IsItemEnabled(1200));
    EXPECT_FALSE(bar->IsItemChecked(1203));
    EXPECT_TRUE(bar->IsItemEnabled(10));
    EXPECT_TRUE(bar->EnableItems(1111, 2));
    EXPECT_TRUE(bar->IsItemEnabled(1));

    // Renaming keeps the shortcut; inserting after an item.
    unsigned char t[256];
    const unsigned char name[] = "\x04Quit";
    EXPECT_EQ(bar->SetItemText(1, name), 0);
    bar->GetItemText(1, t, 255);
    EXPECT_EQ(S(t), "Quit\tCtrl+Q");
    const unsigned char extra[] = "\x05" "Extra";
    EXPECT_EQ(InsertMenuItemAfter(bar, extra, 4000, 1111), 0);
    EXPECT_EQ(FindMenuItem(top, 4000, nullptr), 1);
    EXPECT_LT(InsertMenuItemAfter(bar, extra, 4001, 9999), 0);
    bar->Release();
}

TEST(MenuBar, ParserMessagesAndOptions) {
    ListSource src({
        {900, {"17T951", "-", "18", "# comment line", "19Z", "w20C00FF00", "21C12345"}},
        {951, {"22", "23T952"}},
        {952, {"24"}},
        {960, {"17w0953", "18w1041\"Alt key\"", "x"}},
        {801, {"&Top", "Second", "Third", "Fourth", "Green", "Bad", "Inner", "Sub", "Deep"}},
    });
    CMenuBar* bar = new CMenuBar;
    ASSERT_EQ(BuildMenuFromText(bar), 0);
    ZPMenu* top = bar->Menu();
    ASSERT_EQ(MenuItemCount(top), 6);  // submenu, separator, 18, 19, 20, 21
    EXPECT_STREQ(MenuItemText(top, 0), "&Top");
    EXPECT_TRUE(MenuItemIsSeparator(top, 1));
    EXPECT_STREQ(MenuItemText(top, 2), "Second\tAlt+Alt key");
    EXPECT_STREQ(MenuItemText(top, 3), "Third");  // unknown option letter: the item is still made
    EXPECT_EQ(MenuItemCommand(top, 4), 20);
    EXPECT_EQ(CountAccelerators(), 2);
    ZPMenu* sub = MenuItemSubmenu(top, 0);
    ASSERT_EQ(MenuItemCount(sub), 2);
    EXPECT_EQ(FindMenuItem(top, 24, nullptr), 0);
    bar->Release();
    ClearAccelerators();
}
