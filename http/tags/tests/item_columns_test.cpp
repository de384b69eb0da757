// The state, id, type and date columns of list items, and the listing summary that the columns
// looking past their own row read once per request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/tags/listing_summary.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_run.h"
#include "http/tags/user_classes.h"
#include "tag_items.h"
#include "zp/zp_endian.h"

namespace {

using tagtest::Ids;
using tagtest::Item;

// The site half that counts as "here". An id with this high half prints in the short form, such as
// S0000001A, while any other site, such as 0xB in the thread test, prints both halves. In decimal
// pairs it appears as 16.
constexpr uint32_t kLocalSite = 0x10;

// Gives each test its own session with a known local site, so id columns print the same text on
// any machine. gtest builds a new fixture object for every TEST_F, so login flags or resources
// changed on the session in one test don't reach the next.
class Columns : public ::testing::Test {
  protected:
    // The site source goes in before CacheLocalServerID runs on the session, so the id columns
    // compare against kLocalSite. Keep this order.
    void SetUp() override {
        SetObjIDServerSiteSource([]() { return kLocalSite; });
        CacheLocalServerID(s);
    }
    // The source is set through a free function and not on the session, so it would outlive the
    // fixture. Clearing it keeps this test's site from leaking into later tests in the same
    // process.
    void TearDown() override { SetObjIDServerSiteSource(nullptr); }
    // Renders one column of one item. A null result becomes "(null)", because building a
    // std::string from a null pointer is undefined; a row then fails with readable text instead of
    // crashing. Returning a std::string also keeps the text independent of whatever the next call
    // does with its buffer.
    std::string Data(const MLItem& item, int32_t kind, const char* format) {
        const char* text = GetMLItemData(s, &item, kind, format);
        return text ? text : "(null)";
    }
    CICHTTP s;
};

// One table entry: what to render and the exact text expected. The item pointer isn't owned, so
// the items are locals declared before the table. A null format means no format at all, which
// differs from an empty one: on column 1, null prints the number while "" asks whether the subtype
// is 0.
struct Row {
    const char* name;
    const MLItem* item;
    int32_t kind;
    const char* format;
    const char* text;
};

// Stores raw bytes in the order given, under data type 122. Columns that read numbers from them
// take the highest byte first, so {0, 3, 0, 2} reads as 196610. Constants above 0xFF don't compile
// here, since braces reject narrowing to uint8_t.
void SetBytes(MLItem* item, uint16_t id, std::initializer_list<uint8_t> bytes) {
    std::string v(bytes.begin(), bytes.end());
    MLItem::SetFieldData(item, id, 122, v.data(), v.size());
}

TEST_F(Columns, StatusFlagsAndMarkers) {
    MLItem unread = Item("m", 4);
    // The low byte of the argument is stored first but the column reads the pair high byte first,
    // so 0x0080 comes back as 0x8000, or 32768. Every status constant in these tests has its bytes
    // swapped in this way relative to the number printed.
    MLItem::SetStatus(&unread, uint16_t(0x0080));  // bytes 80 00
    MLItem extended = Item("m", 4);
    // Read high byte first this is 0x41F80000, or 1106771968. In the second byte, 0xF8, the upper
    // four bits give View 15 and the next bit gives BackVersion. The FromPRA row expects 0
    // although OFromPRA is set, which shows that the two names test different bits.
    SetBytes(&extended, 51, {0x41, 0xF8, 0, 0});  // CanUndelete, OFromPRA, View 15, BackVersion
    MLItem deletedOutgoingUnread = Item("m", 4);
    // Three states at once, to pin the order of tests in column 9. Deleted (0x0010) must win with
    // -7015 over unsent (-7017) and unread (-7016), either of which would match if tested earlier.
    MLItem::SetStatus(&deletedOutgoingUnread, uint16_t(0x0010 | 0x0008 | 0x0080));
    MLItem unsent = Item("m", 4);
    MLItem::SetStatus(&unsent, uint16_t(0x0008));
    MLItem sentOutgoing = Item("m", 4);
    // Adding 0x0020 to the outgoing bit 0x0008 is what separates sent from unsent: the marker goes
    // from -7017 to 0.
    MLItem::SetStatus(&sentOutgoing, uint16_t(0x0008 | 0x0020));
    MLItem chat = Item("c", 14);
    // Same unread bit as the first item, but on type 14, so column 9 must answer -7019 and not
    // -7016. The item type takes part in the choice along with the status.
    MLItem::SetStatus(&chat, uint16_t(0x0080));
    MLItem attached = Item("m", 4);
    MLItem::SetStatus(&attached, uint16_t(0x2000));
    MLItem voice = Item("m", 4);
    // The voice bit 0x0100 refines the attachment bit 0x2000: column 10 gives -7021 for the
    // attachment alone and -1054 when both are set.
    MLItem::SetStatus(&voice, uint16_t(0x2000 | 0x0100));
    MLItem folder = Item("f", 2);
    // NumUnread has two sources. A folder reports this counter, 4 here with no status set, while a
    // message reports 1 from its unread status bit.
    folder.unreadCount = 4;
    MLItem selected = Item("m", 4);
    // Selection lives in itemFlags and not in the status word, so column 24 has to be tested
    // through this field.
    selected.itemFlags = 0x100;
    // Column 3 falls back to the decimal status when it doesn't know the keyword, so a misspelt
    // flag name yields a number and no error. Column 9 gives marker numbers by default and their
    // labels with ALT, where an item without a marker gives an empty label.
    const Row rows[] = {
        {"UnRead set", &unread, 3, "UnRead", "1"},
        {"Voice clear", &unread, 3, "voice", "0"},
        {"number", &unread, 3, nullptr, "32768"},
        {"hex", &unread, 3, "HEX", "8000"},
        {"unknown keyword: the number", &unread, 3, "Bogus", "32768"},
        {"View", &extended, 3, "View", "15"},
        {"BackVersion", &extended, 3, "BackVersion", "1"},
        {"CanUndelete", &extended, 3, "CanUndelete", "1"},
        {"FromPRA", &extended, 3, "FromPRA", "0"},
        {"extended number", &extended, 3, "EXTENDED", "1106771968"},
        {"extended hex", &extended, 3, "EXTENDED HEX", "41f80000"},
        {"no extended status", &unread, 3, "EXTENDED", "0"},
        {"deleted is tested first", &deletedOutgoingUnread, 9, nullptr, "-7015"},
        {"unsent", &unsent, 9, nullptr, "-7017"},
        {"sent", &sentOutgoing, 9, nullptr, "0"},
        {"unread chat", &chat, 9, nullptr, "-7019"},
        {"unread", &unread, 9, nullptr, "-7016"},
        {"label", &deletedOutgoingUnread, 9, "ALT", "Deleted"},
        {"chat label", &chat, 9, "ALT", "Active Chat"},
        {"no label", &attached, 9, "ALT", ""},
        {"unread of a message", &unread, 9, "NumUnread", "1"},
        {"unread of a folder", &folder, 9, "NumUnread", "4"},
        {"no next unread in a list of folders", &unread, 9, "HASNEXTUNREAD", "0"},
        {"no more unread in a list of folders", &unread, 9, "HASMOREUNREAD", "0"},
        {"attachments", &attached, 10, nullptr, "-7021"},
        {"voice attachment", &voice, 10, nullptr, "-1054"},
        {"no attachment", &unread, 10, nullptr, "0"},
        {"selected", &selected, 24, nullptr, "1"},
        {"not selected", &unread, 24, nullptr, "0"},
    };
    // Set explicitly because the login state feeds status answers: the next test shows Protected
    // turning to 1 without a login.
    s.isUserLogin = 1;
    // EXPECT and not ASSERT, so one wrong row doesn't hide the rest; the row's name in the message
    // tells which one failed. The comparison is between a std::string and a C string, so it
    // compares contents and not pointers.
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

// Protected answers 1 if any one of three things holds: status bit 0x4, no login, or a read-only
// site. Only the first row, with none of them, gives 0, and each other row switches on exactly
// one.
TEST_F(Columns, ProtectedWithoutALoginOrOnAReadOnlySite) {
    MLItem item = Item("m", 4);
    struct {
        int32_t loggedIn, readOnly, status;
        const char* text;
    } rows[] = {{1, 0, 0, "0"}, {1, 0, 0x4, "1"}, {0, 0, 0, "1"}, {1, 1, 0, "1"}};
    for (const auto& r : rows) {
        s.isUserLogin = r.loggedIn;
        s.siteReadOnly = r.readOnly;
        // The same item serves all four rows, so its status is written again on every pass. Were
        // 0x4 to stay from the second row, the last two would read 1 whatever the login and site
        // flags said, and would prove nothing.
        MLItem::SetStatus(&item, uint16_t(r.status));
        EXPECT_EQ(Data(item, 3, "Protected"), r.text) << r.loggedIn << r.readOnly << r.status;
    }
    s.isUserLogin = 0;
    s.siteReadOnly = 0;
}

TEST_F(Columns, ThreadAndMessageIDs) {
    // The three ids are the low half of the message id, its site half and the item's own id: 0x1A
    // and 0x10 print as [16:26] in pair form, and 0x1C prints as 28 in column 13.
    MLItem local = Item("m", 4, {0x1A, kLocalSite, 0x1C});
    // The low half comes before the high half in this call, while the printed thread forms mostly
    // put the site first. Swapping the arguments would make the local thread look remote.
    MLItem::SetThreadID64(&local, 0x1A, kLocalSite);
    // Site 0xB isn't the local site, so the URL forms must spell out both halves. The halves also
    // differ from each other, so a mix-up of the two shows in the text.
    MLItem remote = Item("m", 4, {0x2B, 0xB, 0});
    MLItem::SetThreadID64(&remote, 0x2B, 0xB);
    MLItem none = Item("m", 4);
    // The order of halves depends on column and format. HEX puts the site first for a thread
    // (0000000B-0000002B) but last for a message (0000002B-0000000B), and NUMBER runs the low half
    // and then the high half together as unpadded hex, 2B and B giving 2BB. MsgID and msgid.number
    // both work, so case doesn't matter. With no connection to ask, the neighbour questions answer
    // -1, which is distinct from a plain no.
    const Row rows[] = {
        {"thread pair", &local, 11, nullptr, "[16:26]"},
        {"thread URL here", &local, 11, "URL", "T-S0000001A"},
        {"thread URL elsewhere", &remote, 11, "URL", "T-0000000B-0000002B"},
        {"thread hex", &remote, 11, "HEX", "0000000B-0000002B"},
        {"thread number", &remote, 11, "NUMBER", "2BB"},
        {"thread low half", &remote, 11, "MsgID", "43"},
        {"thread high half hex", &remote, 11, "SiteID.HEX", "0000000B"},
        {"thread low half number", &remote, 11, "msgid.number", "2B"},
        {"message pair", &remote, 12, nullptr, "[11:43]"},
        {"message URL here", &local, 12, "URL", "S0000001A"},
        {"message URL elsewhere", &remote, 12, "URL", "0000002B-0000000B"},
        {"message hex", &remote, 12, "HEX", "0000002B-0000000B"},
        {"no ids", &none, 12, nullptr, "[0:0]"},
        {"a thread without a listing", &local, 11, "NUMITEMSINTHREAD", "1"},
        {"next in thread, no connection to ask", &local, 11, "HASNEXT", "-1"},
        {"previous message, no connection to ask", &local, 12, "HASPREV", "-1"},
        {"item id", &local, 13, nullptr, "28"},
        {"item id hex", &local, 13, "HEX", "0000001C"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Columns, ThreadRowsOptionsAndForms) {
    MLItem plain = Item("m", 4);
    MLItem threaded = Item("m", 4);
    // The upper 16 bits hold the indentation and the lower 16 the state: 3 * 65536 + 2 = 196610,
    // the whole value expected below.
    SetBytes(&threaded, 35, {0, 3, 0, 2});  // expanded, three levels in
    MLItem options = Item("m", 4);
    // The first byte is 0x8D: 0x80 in its top three bits is Priority 4, 0x0C shifted down by two
    // is Sensitivity 3, and 0x01 is ReadReceipt. With the second byte the number is 0x8D84, or
    // 36228. DeliveryReceipt stays clear, so the table also has a flag that must read 0.
    SetBytes(&options, 37, {0x80 | 0x0C | 0x01, 0x84});  // Priority 4, Sensitivity 3, ReadReceipt; second byte
    MLItem form = Item("m", 4);
    MLItem::SetFieldLong(&form, 8121, 77);
    // Copied after field 8121 is set, so this item carries both 77 in its field data and, from the
    // next line, its own form 20. Column 25 must then prefer the item's own form and use the field
    // only when there is none.
    MLItem ownForm = form;
    ownForm.FormID = 20;
    // The plain item has neither field 35 nor field 37, and its rows expect 0: for these columns a
    // missing field reads as a zero value and not as empty text.
    const Row rows[] = {
        {"no thread state", &plain, -3, "STATE", "0"},
        {"no indentation", &plain, -3, "INDENT", "0"},
        {"no thread value", &plain, -3, nullptr, "0"},
        {"state", &threaded, -3, "STATE", "2"},
        {"indentation", &threaded, -3, "indent", "3"},
        {"whole value", &threaded, -3, nullptr, "196610"},
        {"priority", &options, 17, "Priority", "4"},
        {"sensitivity", &options, 17, "Sensitivity", "3"},
        {"read receipt", &options, 17, "ReadReceipt", "1"},
        {"delivery receipt", &options, 17, "DeliveryReceipt", "0"},
        {"route receipt", &options, 17, "RouteReceipt", "1"},
        {"machine generated", &options, 17, "MachineGenerated", "1"},
        {"options number", &options, 17, nullptr, "36228"},
        {"no options", &plain, 17, nullptr, "0"},
        {"form of the field data", &form, 25, nullptr, "77"},
        {"the item's own form", &ownForm, 25, nullptr, "20"},
        {"no open object's form", &ownForm, 25, "ACTUAL", "20"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Columns, DateColumns) {
    MLItem undated = Item("m", 4);
    MLItem dated = Item("m", 4, {}, 3000000000u);
    // Dates are unsigned 32-bit seconds, but SetFieldLong takes a signed value, so the cast just
    // carries the bits across. Values above 2147483648 are used on purpose: a column that read
    // them as signed would print a negative number.
    MLItem::SetFieldLong(&dated, 46, int32_t(3100000000u));
    MLItem hour = Item("m", 4);
    // Column 18 shows an end time, start field 1001 plus duration field 1002. With no start, an
    // hour alone has no end to show and the answer is 0.
    MLItem::SetFieldLong(&hour, 1002, 3600);
    MLItem longDuration = Item("m", 4);
    // About 12.7 years in seconds. Past the ten-year mark the value is no longer treated as a
    // duration but is given back unchanged, even without a start.
    MLItem::SetFieldLong(&longDuration, 1002, 400000000);
    MLItem entry = Item("m", 4);
    MLItem::SetFieldLong(&entry, 1001, int32_t(3000000000u));
    MLItem::SetFieldLong(&entry, 1002, 5400);
    MLItem wraps = Item("m", 4);
    MLItem::SetFieldLong(&wraps, 1001, int32_t(0xFFFFFF00u));
    // 0xFFFFFF00 + 0x200 is 0x100000100, which would wrap to 256 in 32 bits. The column must stop
    // at 4294967295 instead, or the end would fall long before the start.
    MLItem::SetFieldLong(&wraps, 1002, 0x200);
    // The '%Y' row fixes the epoch: 3000000000 seconds is a little over 95 years, and counted from
    // 1904 that lands in 1999.
    const Row rows[] = {
        {"no date", &undated, 2, "NUMBER", "0"},
        {"date", &dated, 2, "NUMBER", "3000000000"},
        {"date formatted", &dated, 2, "'%Y'", "1999"},
        {"latest post without a listing", &dated, 2, "LASTPOST.NUMBER", "0"},
        {"expiry", &dated, 16, "NUMBER", "3100000000"},
        {"no expiry", &undated, 16, nullptr, "0"},
        {"a duration without a start", &hour, 18, "NUMBER", "0"},
        {"a duration past ten years", &longDuration, 18, "NUMBER", "400000000"},
        {"start and duration", &entry, 18, "NUMBER", "3000005400"},
        {"an end past the last date", &wraps, 18, "NUMBER", "4294967295"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Columns, TypesAndSubtypes) {
    MLItem folder = Item("f", 2);
    MLItem contacts = Item("c", 2);
    contacts.SubType = 7;
    MLItem calendar = Item("c", 1);  // calendars are conferences
    calendar.SubType = 21;
    MLItem calendarFolder = Item("c", 2);
    // The same subtype as the calendar above but on type 2. IsCal must say 0, so the calendar test
    // needs both type 1 and subtype 21.
    calendarFolder.SubType = 21;
    MLItem homePage = Item("h", 2);
    homePage.SubType = 15;
    MLItem odd = Item("o", 2);
    // Chosen above 127 because the subtype prints as a signed byte: 200 - 256 = -56.
    odd.SubType = 200;
    MLItem message = Item("m", 4);
    MLItem file = Item("a.txt", 6);
    MLItem hitList = Item("h", 19);
    // Column 0 answers 1 or 0 for a type name it knows and -1 for a name it doesn't, or for no
    // format, so callers can tell "no" from "not a type". Column 1 behaves differently: an unknown
    // format falls back to the subtype number. AddressBook and CONTACTS are two names for the same
    // subtype, 7.
    const Row rows[] = {
        {"number", &folder, 0, "NUMBER", "2"},
        {"its own type", &folder, 0, "FOLDER", "1"},
        {"another type", &folder, 0, "message", "0"},
        {"a subtype name is no type", &folder, 0, "CALENDAR", "-1"},
        {"container", &folder, 0, "IsContainer", "1"},
        {"message", &message, 0, "IsMsg", "1"},
        {"not a message", &folder, 0, "IsMsg", "0"},
        {"file", &file, 0, "IsFile", "1"},
        {"leaf", &message, 0, "IsLeaf", "1"},
        {"search", &hitList, 0, "IsSearch", "1"},
        {"no name listed", &folder, 0, nullptr, "-1"},
        {"subtype", &contacts, 1, nullptr, "7"},
        {"subtype signed", &odd, 1, nullptr, "-56"},
        {"empty name is subtype 0", &folder, 1, "", "1"},
        {"address book", &contacts, 1, "AddressBook", "1"},
        {"by name", &contacts, 1, "CONTACTS", "1"},
        {"another name", &contacts, 1, "CALENDAR", "0"},
        {"calendar test", &calendar, 1, "IsCalendar", "1"},
        {"a folder is no calendar", &calendarFolder, 1, "IsCal", "0"},
        {"web page", &homePage, 1, "IsWebPub", "1"},
        {"no web page", &calendar, 1, "IsWebPub", "0"},
        {"name of the subtype", &calendar, 1, "RESSTR", "CALENDAR"},
        {"no subtype name", &folder, 1, "RESSTR", ""},
        {"unknown format", &contacts, 1, "Bogus", "7"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

// Fields that no fixed column names, without a schema: rendered by their data type.
TEST_F(Columns, FieldsByDataType) {
    // Text fields store their length in one leading byte, so this helper only works for up to 255
    // characters. The count byte isn't part of the text: "<b>x & y" has a raw length of 8.
    auto counted = [](const std::string& text) { return std::string(1, char(text.size())) + text; };
    MLItem item = Item("m", 4);
    // The same bytes are stored under two data types. As type 130 the line break turns into a
    // single &nbsp;, and as type 0 with LITERAL into a single space, so CR and LF together count
    // as one break.
    std::string lines = counted("a\r\nb");
    MLItem::SetFieldData(&item, 9001, 130, lines.data(), lines.size());  // literal text
    MLItem::SetFieldData(&item, 9002, 0, lines.data(), lines.size());    // text
    std::string tags = counted("<b>x & y");
    MLItem::SetFieldData(&item, 9003, 0, tags.data(), tags.size());
    // Two spellings of the break tag, in different case and with a slash; each must become one
    // &nbsp;.
    std::string breaks = counted("a<BR>b<br/>");
    MLItem::SetFieldData(&item, 9004, 130, breaks.data(), breaks.size());
    // The field exists but holds just a zero count byte, which is a different case from field
    // 9100, which is never set.
    std::string empty = counted("");
    MLItem::SetFieldData(&item, 9005, 0, empty.data(), empty.size());
    // Four different bytes, so each colour part can be told apart: RGB uses the top three, red
    // being 0x1A = 26 and green 0x2B = 43, and the lowest byte, 0x4D, shows only with RGBA.
    MLItem::SetFieldLong(&item, 9006, 0x1A2B3C4D);
    MLItem::SetFieldLong(&item, 9007, -5);
    // Eight bytes form an id pair, stored with the site half 0x0A first and the message half 0x0B
    // second. MGPID prints the message half first in hex, but MGPID.NUMBER keeps the stored order,
    // [10:11].
    SetBytes(&item, 9008, {0, 0, 0, 0x0A, 0, 0, 0, 0x0B});
    // Too short for the eight bytes of an id pair, so MGPID.EXISTS must be 0 even though the field
    // is present with length 3.
    SetBytes(&item, 9009, {1, 2, 3});
    MLItem::SetFieldLong(&item, 9010, int32_t(3000000000u));
    // The tag never closes before the text ends. The scan has to stop at the counted length, and
    // the open tag is dropped without leaving an &nbsp;.
    std::string trailing = counted("x<BR /");
    MLItem::SetFieldData(&item, 9011, 130, trailing.data(), trailing.size());
    // Here the open tag runs into another one. It ends at the next '<', so the q is swallowed as
    // part of the break, one &nbsp; is written, and <i> survives whole.
    std::string unclosed = counted("p<BRq<i>");
    MLItem::SetFieldData(&item, 9012, 130, unclosed.data(), unclosed.size());
    // An absent field still answers the questions about itself: EXISTS and LENGTH give 0 and TYPE
    // gives -1, because 0 is a real data type. LENGTH counts the text as rendered, so encoding
    // raises it from 8 to 18; RAW.LENGTH counts the stored characters.
    const Row rows[] = {
        {"absent exists", &item, 9100, "EXISTS", "0"},
        {"absent type", &item, 9100, "TYPE", "-1"},
        {"absent length", &item, 9100, "LENGTH", "0"},
        {"absent number", &item, 9100, "NUMBER", "0"},
        {"absent", &item, 9100, nullptr, ""},
        {"present exists", &item, 9001, "EXISTS", "1"},
        {"present type", &item, 9001, "TYPE", "130"},
        {"literal text", &item, 9001, nullptr, "a&nbsp;b"},
        {"literal text, breaks allowed", &item, 9001, "LITERAL.ALLOWBREAKS", "a\r\nb"},
        {"literal text, raw", &item, 9001, "RAW", "a\r\nb"},
        {"text as literal", &item, 9002, "LITERAL", "a b"},
        {"text encoded", &item, 9003, nullptr, "&lt;b&gt;x &amp; y"},
        {"text unencoded", &item, 9003, "LITERAL", "<b>x & y"},
        {"text length", &item, 9003, "LENGTH", "18"},
        {"text raw length", &item, 9003, "RAW.LENGTH", "8"},
        {"text escaped", &item, 9002, "ESCAPED", "a\\r\\nb"},
        {"breaks in HTML", &item, 9004, nullptr, "a&nbsp;b&nbsp;"},
        {"a break left open at the end", &item, 9011, nullptr, "x"},
        {"a break cut by a tag", &item, 9012, nullptr, "p&nbsp;<i>"},
        {"empty text", &item, 9005, nullptr, ""},
        {"empty text raw length", &item, 9005, "RAW.LENGTH", "0"},
        {"colour", &item, 9006, "RGB", "#1A2B3C"},
        {"colour red", &item, 9006, "RGB,R", "26"},
        {"colour green", &item, 9006, "RGB,G", "43"},
        {"colour with alpha", &item, 9006, "RGBA", "1A2B3C4D"},
        {"colour digits", &item, 9006, "RGB,X", "1A2B3C"},
        {"number", &item, 9007, nullptr, "-5"},
        {"number unsigned", &item, 9007, "NUMBER,U", "4294967291"},
        {"number hex", &item, 9006, "X", "1A2B3C4D"},
        {"number as a date", &item, 9010, "DATE,'%Y'", "1999"},
        {"ids", &item, 9008, "MGPID", "0000000B-0000000A"},
        {"ids as numbers", &item, 9008, "MGPID.NUMBER", "[10:11]"},
        {"message half", &item, 9008, "MGPID.MSGID.NUMBER", "11"},
        {"site half", &item, 9008, "mgpid.siteid", "0000000A"},
        {"ids exist", &item, 9008, "MGPID.EXISTS", "1"},
        {"no ids in 3 bytes", &item, 9009, "MGPID.EXISTS", "0"},
        {"binary length", &item, 9009, "LENGTH", "3"},
        {"binary not shown", &item, 9009, nullptr, ""},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Columns, NamesAndSubjects) {
    // Builds a type 4 item with its subject in field 9, stored with a one-byte count, and a status
    // word. The status is narrowed to 16 bits, so higher bits in the argument would be lost.
    auto withSubject = [](const std::string& name, const std::string& subject, uint32_t status) {
        MLItem it = Item(name, 4);
        std::string counted = std::string(1, char(subject.size())) + subject;
        MLItem::SetFieldData(&it, 9, 0, counted.data(), counted.size());
        MLItem::SetStatus(&it, uint16_t(status));
        return it;
    };
    MLItem markup = withSubject("<x>&y", "it's <b>", 0);
    // The accented letter takes two bytes, C3 A9. CLIP.2 would cut between them, so the result
    // must step back to "a" and never leave half a character.
    MLItem accented = withSubject("a\xC3\xA9z", "", 0);
    MLItem spaced = withSubject("m n", "s", 0);
    MLItem unapproved = withSubject("n", "s", 0x0002);    // first byte bit 1
    MLItem outgoing = withSubject("n", "s", 0x0008);      // first byte bit 3
    MLItem urgent = withSubject("n", "s", 0x0040);        // first byte bit 6
    MLItem receipt = withSubject("n", "s", 0);
    // 0x01 in the first byte of field 37 is the ReadReceipt option of the earlier options test; in
    // the HTML subject it shows as the "Registered:" prefix.
    SetBytes(&receipt, 37, {0x01, 0});
    // A copy of the unapproved item, so status and subject are the same and only the flag differs.
    // Column 14 then shows the subject in italics, whereas column 8 leaves an unapproved subject
    // plain.
    MLItem titled = unapproved;
    titled.itemFlags = 0x10;  // the title is the subject
    // Clipping counts characters of the encoded text: CLIP.4 of "<x>&y" keeps the four of "&lt;".
    // CLIP.0 means no limit. LENGTH for names and subjects counts the unencoded text, 5 and 8
    // here, unlike the generic text fields. ESCAPED2 escapes the escaped result once more, so
    // every backslash doubles, for a string nested within another script string.
    const Row rows[] = {
        {"name encoded", &markup, 7, nullptr, "&lt;x&gt;&amp;y"},
        {"name length", &markup, 7, "LENGTH", "5"},
        {"name escaped", &markup, 7, "ESCAPED", "\\x3Cx\\x3E&y"},  // no "</script>" can close the script
        {"name clipped", &markup, 7, "CLIP.4", "&lt;"},
        {"name clipped inside a character", &accented, 7, "CLIP.2", "a"},
        {"name clipped to nothing asked", &accented, 7, "CLIP.0", "a\xC3\xA9z"},
        {"name of an unapproved item", &unapproved, 7, "HTML", "<i>n</i>"},
        {"name of an outgoing item", &outgoing, 7, "HTML", "<b>To: </b>n"},
        {"name linked", &spaced, 7, "HREF", "<a href=\"m%20n\">m n</a>"},
        {"name linked with attributes", &spaced, 7, "HREF,class=\"x\",target=\"_top\"",
         "<a href=\"m%20n\" class=\"x\" target=\"_top\">m n</a>"},
        {"name as a path element", &spaced, 7, "URL", "m%20n"},
        {"subject encoded", &markup, 8, nullptr, "it&#39;s &lt;b&gt;"},
        {"subject escaped", &markup, 8, "ESCAPED", "it\\'s \\x3Cb\\x3E"},
        {"subject escaped twice", &markup, 8, "ESCAPED2", "it\\\\\\'s \\\\x3Cb\\\\x3E"},
        {"subject length", &markup, 8, "LENGTH", "8"},
        {"urgent subject", &urgent, 8, "HTML", "<b>s</b>"},
        {"subject of an unapproved item", &unapproved, 8, "HTML", "s"},
        {"title of an unapproved item", &titled, 14, "HTML", "<i>s</i>"},
        {"subject with a receipt asked", &receipt, 8, "HTML", "<b>Registered:</b>s"},
        {"no subject", &accented, 8, nullptr, ""},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Columns, SizesClassesAndObjectLists) {
    MLItem file = Item("a.txt", 6);
    // One and a half kilobytes, so the formats differ visibly: K gives the whole number 2 and
    // SCALED gives 1.5K. The 15 MB file below shows that a whole multiple prints without decimals.
    file.size = 1536;
    MLItem big = Item("b.bin", 6);
    big.size = 15u * 1024 * 1024;
    MLItem folder = Item("f", 2);
    // A folder with a nonzero size must still print 0, which proves that column 6 looks at the
    // item type before the size.
    folder.size = 4096;
    MLItem person = Item("p", 4);
    person.userClass = 1;
    MLItem list = Item("l", 4);
    list.userClass = 12;
    MLItem monitor = Item("m", 16);
    // The first byte is the count and one type byte per entry follows. Entry indexes start at 0,
    // so 1.NUMBER is 22. The 99 is bait: 2.NUMBER lies past the count and must answer 40 and not
    // read on.
    SetBytes(&monitor, 26, {2, 4, 22, 99});  // two entries (a third byte beyond the count)
    const Row rows[] = {
        {"bytes", &file, 6, nullptr, "1536"},
        {"kilobytes", &file, 6, "K", "2"},
        {"scaled", &file, 6, "SCALED", "1.5K"},
        {"scaled with a unit text", &big, 6, "SCALED bytes", "15M bytes"},
        {"scaled in kilobytes", &big, 6, "SCALEDK", "15M"},
        {"a folder has no size", &folder, 6, nullptr, "0"},
        {"class by name", &person, 23, "PERSON", "1"},
        {"class by name, any case", &list, 23, "maillist", "1"},
        {"another class", &person, 23, "CONFERENCE", "0"},
        {"no such class", &person, 23, "NOBODY", "0"},
        {"class name", &list, 23, nullptr, "MAILLIST"},
        {"entries", &monitor, 28, nullptr, "2"},
        {"entries counted", &monitor, 28, "LENGTH", "2"},
        {"an entry's type", &monitor, 28, "1.NUMBER", "22"},
        {"past the count", &monitor, 28, "2.NUMBER", "40"},
        {"no list", &file, 28, nullptr, "0"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
    // The three predicates are independent of one another: class 12 is mailable and local without
    // being CID, and 21 is CID only. The row for -1 checks that a negative class is refused by all
    // three.
    struct {
        int32_t userClass;
        bool cid, mailable, local;
    } classes[] = {{0, false, false, false}, {1, true, true, true},   {4, false, true, false},
                   {8, true, true, false},   {12, false, true, true}, {21, true, false, false},
                   {23, false, false, false}, {24, false, false, false}, {-1, false, false, false}};
    for (const auto& c : classes) {
        EXPECT_EQ(IsCIDUserClass(c.userClass), c.cid) << c.userClass;
        EXPECT_EQ(IsMailableUserClass(c.userClass), c.mailable) << c.userClass;
        EXPECT_EQ(IsLocalUserClass(c.userClass), c.local) << c.userClass;
    }
}

TEST_F(Columns, SpecialFields) {
    // Takes a pointer because it changes the caller's item. The one-byte count limits the text to
    // 255 characters.
    auto text = [](MLItem* it, uint16_t id, const std::string& t) {
        std::string counted = std::string(1, char(t.size())) + t;
        MLItem::SetFieldData(it, id, 0, counted.data(), counted.size());
    };
    MLItem item = Item("m", 4);
    MLItem::SetFieldLong(&item, 8027, 0x54455854);  // TEXT
    // Type and creator codes are four characters packed high byte first. The text form stops at
    // the first zero byte, giving AB, while NUMBER prints the full value, 1094844416.
    MLItem::SetFieldLong(&item, 8028, 0x41420000);  // AB, then zero bytes
    MLItem::SetFieldLong(&item, 8029, 0x200);
    // Colour fields keep red, green and blue in the top three bytes, so this is pure red. Column
    // 29 must give the same answer, as it reads this foreground field.
    MLItem::SetFieldLong(&item, 8044, int32_t(0xFF000000u));
    MLItem::SetFieldLong(&item, 8045, 0x00FF8000);
    // Lines are separated by CR, and a tab divides name and size. A positive size counts
    // kilobytes, 12 * 1024 = 12288, and a negative one megabytes, 2 * 1048576 = 2097152. When the
    // whole field is shown, the CR becomes a slash.
    text(&item, 8074, "a.txt\t12\rb.pdf\t-2");
    // Twelve bytes make three 32-bit ids. An index past the last one answers 0, so callers can't
    // tell it from a stored zero without asking COUNT.
    SetBytes(&item, 8129, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    // Each name follows its own count byte. The last claims 9 characters with 3 left, so it must
    // be dropped and COUNT stays 3. The literals are split because a hex escape takes every hex
    // digit after it: "\x03Ann" would swallow the A.
    std::string names = std::string("\x03" "Ann" "\x04" "<Bo>" "\x02" "Cy" "\x09" "cut");  // the last runs past the end
    MLItem::SetFieldData(&item, 8130, 122, names.data(), names.size());
    // The first value tells two readings apart: the full list prints it signed, as -1, and INDEX
    // prints it unsigned, as 4294967295.
    SetBytes(&item, 8132, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1});
    MLItem::SetFieldLong(&item, 8200, 1);
    MLItem zone = Item("z", 4);
    // Column 8031 reads this field too: its NUMBER is 5 and IsDefault is 0. On the bare item,
    // which lacks the field, the user's own zone applies and IsDefault turns to 1.
    MLItem::SetFieldLong(&zone, 8030, 5);
    MLItem bare = Item("b", 4);
    // A CR with nothing after it ends the first line without opening a second, so COUNT must be 1.
    text(&bare, 8074, "x\r");
    // A missing upload date gives "0" when any format is asked for, but without a format it is
    // rendered as date zero, the first moment of 1904. Lengths of lists are measured after
    // encoding: the names come to 19 characters because <Bo> grows to 10.
    const Row rows[] = {
        {"file type", &item, 8027, nullptr, "TEXT"},
        {"file type hex", &item, 8027, "HEX", "54455854"},
        {"file creator ends at a zero byte", &item, 8028, nullptr, "AB"},
        {"file creator number", &item, 8028, "NUMBER", "1094844416"},
        {"no file type", &bare, 8027, "EXISTS", "0"},
        {"a right held", &item, 8029, "Read", "1"},
        {"a right not held", &item, 8029, "Write", "0"},
        {"no right named: the mask", &item, 8029, "Bogus", "512"},
        {"mask hex", &item, 8029, "HEX", "200"},
        {"form zone", &zone, 8030, nullptr, "5"},
        {"form zone not the user's", &zone, 8031, "IsDefault", "0"},
        {"no form zone: the user's", &bare, 8031, "IsDefault", "1"},
        {"zone number", &zone, 8031, "NUMBER", "5"},
        {"no upload date, a format asked", &bare, 8093, "LONG", "0"},
        {"no upload date, as a number", &bare, 8093, "NUMBER", "0"},
        {"no upload date", &bare, 8093, "EXISTS", "0"},
        {"no upload date, no format", &bare, 8093, nullptr, "Fri, 01 Jan 1904 00:00:00"},
        {"red", &item, 8044, "RGB", "#FF0000"},
        {"colour sort is the foreground", &item, 29, "RGB", "#FF0000"},
        {"background", &item, 8045, "RGB", "#00FF80"},
        {"colour number", &item, 8045, nullptr, "16744448"},
        {"attachments counted", &item, 8074, "COUNT", "2"},
        {"a CR at the end starts no line", &bare, 8074, "COUNT", "1"},
        {"megabytes", &item, 8074, "ATTACH[1].SIZE", "2097152"},
        {"kilobytes", &item, 8074, "ATTACH[0].SIZE", "12288"},
        {"extension", &item, 8074, "ATTACH[0].EXT", "a.txt"},
        {"no such line", &item, 8074, "ATTACH[5].EXT", ""},
        {"the whole line", &item, 8074, "ATTACH[1]", "b.pdf\t-2"},
        {"lines joined", &item, 8074, nullptr, "a.txt\t12/b.pdf\t-2"},
        {"ids counted", &item, 8129, "COUNT", "3"},
        {"third id", &item, 8129, "INDEX[2]", "3"},
        {"past the ids", &item, 8129, "INDEX[3]", "0"},
        {"id by a digit", &item, 8129, "0", "1"},
        {"ids listed", &item, 8129, nullptr, "1, 2, 3"},
        {"ids listed length", &item, 8129, "LENGTH", "7"},
        {"no ids", &bare, 8129, "COUNT", "0"},
        {"second name", &item, 8130, "INDEX[1]", "&lt;Bo&gt;"},
        {"names", &item, 8130, nullptr, "Ann, &lt;Bo&gt;, Cy"},
        {"names length", &item, 8130, "LIST.LENGTH", "19"},
        {"names raw", &item, 8130, "RAW", "Ann, <Bo>, Cy"},
        {"names escaped", &item, 8130, "LITERAL.ESCAPED", "Ann, \\x3CBo\\x3E, Cy"},
        {"names counted", &item, 8130, "COUNT", "3"},
        {"presence listed signed", &item, 8132, nullptr, "-1, 1"},
        {"presence by index unsigned", &item, 8132, "INDEX[0]", "4294967295"},
        {"presence icon", &item, 8132, "INDEX[1].ICON", ""},
        {"greeting", &item, 8200, nullptr, "1"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

// The calendar forms' own fields: the name the form's choice list gives, on calendar items only.
TEST_F(Columns, CalendarFormFields) {
    HTTPLanguageStrings strings;
    HTTPResourceItem choices;
    choices.text = "Low=1;Normal;High";
    // The key ties the list to form 161 and field 1002, matching the entry's FormID and the column
    // asked for below. Low carries 1, and Normal, with no number of its own, answers to 2.
    strings.items[{161u, 1002, 10}] = choices;
    // The strings are filled in before they are handed over, and the resources are activated after
    // that. As locals are destroyed in reverse order, the guard is gone before the strings it was
    // given.
    tagtest::DefaultStrings guard(strings);
    s.resources.Activate("");
    MLItem entry = Item("e", 22);
    entry.FormID = 161;
    MLItem::SetFieldLong(&entry, 1002, 2);
    MLItem other = entry;
    // Only the form changes; the copy keeps type 22 and the value 2. So it is FormID that decides
    // whether the choice list is consulted, and without it the raw field value comes back.
    other.FormID = 0;
    const Row rows[] = {
        {"named by the choice list", &entry, 1002, nullptr, "Normal"},
        {"as a number", &entry, 1002, "NUMBER", "2"},
        {"not a calendar item: the field itself", &other, 1002, nullptr, "2"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

// The summary reads each row once per request: a second look in the same request counts nothing
// twice, rows that arrive later are added, and another request or listing starts over.
TEST(ListingSummary, OncePerRequestAndGrowing) {
    CRecordDataStore listing(0), other(0);
    // Appends a row by writing at the index equal to the current row count. The thread is passed
    // high half first, but SetThreadID64 wants the low half first, hence the swap. Two zero halves
    // leave the thread id unset. ASSERT_EQ needs a function returning void, and a failure leaves
    // only this lambda, not the test.
    auto add = [](CRecordDataStore& store, uint32_t date, uint32_t threadHigh, uint32_t threadLow) {
        MLItem it = Item("m", 4, {}, date);
        if (threadHigh || threadLow) MLItem::SetThreadID64(&it, threadLow, threadHigh);
        ASSERT_EQ(store.SetItem(store.RowCount(), &it), 0);
    };
    add(listing, 100, 1, 7);
    add(listing, 3000000000u, 1, 7);  // above 2^31: compared unsigned
    add(listing, 50, 1, 8);
    add(listing, 70, 0, 0);
    HTTPListingSummary summary;
    summary.Update(&listing, 1);
    // Read as signed, 3000000000 would be -1294967296 and lose to 100.
    EXPECT_EQ(summary.lastPost, 3000000000u);
    EXPECT_EQ(summary.ThreadCount(1, 7), 2u);
    EXPECT_EQ(summary.ThreadCount(1, 8), 1u);
    // The row without a thread id isn't skipped; it is counted under thread 0:0.
    EXPECT_EQ(summary.ThreadCount(0, 0), 1u);
    // Low half 7 exists, but under high half 1. Both halves must form the key, or threads of
    // different sites would be added together.
    EXPECT_EQ(summary.ThreadCount(2, 7), 0u);
    summary.Update(&listing, 1);
    EXPECT_EQ(summary.ThreadCount(1, 7), 2u) << "a second look counts nothing twice";
    add(listing, 4000000000u, 1, 7);
    // Same listing, same request, one row more: just the new row may be added. The count goes from
    // 2 to 3; reading all rows again on top of the old totals would give 5.
    summary.Update(&listing, 1);
    EXPECT_EQ(summary.ThreadCount(1, 7), 3u);
    EXPECT_EQ(summary.lastPost, 4000000000u);
    EXPECT_EQ(summary.rows, 5);
    // An empty listing under the same request number must clear the old totals, so the listing is
    // part of what identifies a summary, not just the request.
    summary.Update(&other, 1);
    EXPECT_EQ(summary.ThreadCount(1, 7), 0u);
    EXPECT_EQ(summary.lastPost, 0u);
    // Coming back to the first listing under a new request counts its five rows afresh, giving 3
    // for the thread and not a sum with earlier totals.
    summary.Update(&listing, 2);
    EXPECT_EQ(summary.ThreadCount(1, 7), 3u);
    // No listing is a valid argument and leaves an empty summary, even though the request number
    // hasn't changed.
    summary.Update(nullptr, 2);
    EXPECT_EQ(summary.rows, 0);
    EXPECT_EQ(summary.lastPost, 0u);
}

}  // namespace
