// The message-event interface: core-server packets and list items turned into events, recorded by
// a small subclass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inetcli/field_value.h"
#include "mgp/mgp_prims.h"
#include "mime/inet_msg.h"
#include "mime/name_trans.h"
#include "zp/zp_tz.h"
#include "mime_test_util.h"

namespace {

// Records the message events that CInetMsg raises while it takes in packets, list items, recipient
// rows and form fields. Each overridden callback that records adds one line of text to ev, and the
// tests compare the whole list, so a missing, repeated or misplaced event fails them. For the data
// callbacks a null pointer means the end of that part and is written as an "end" line. Results
// that are not events are read from the header record or from the kept names and form bytes.
// Header and AcceptInetCliRecipient can be told to fail, which shows how CInetMsg passes errors
// on.
class Recorder : public CInetMsg {
public:
    int32_t IInetMsg(CDocBuf*, int16_t) override { return 0; }
    // The event is recorded before the status is returned, so a refused header still shows up in
    // ev.
    int32_t Header(tInetMsgHeader*) override {
        ev.push_back("Header");
        return headerStatus;
    }
    // The text holds type, last marker and address. In the expected lists -1 means more names
    // follow and 1 means this is the last; "Name 0 1 " is a closing record without an address. The
    // copy in names is there for checking flags, which the text leaves out.
    void Name(tResolvedName* n) override {
        ev.push_back("Name " + std::to_string(n->nameType) + " " + std::to_string(n->lastName) + " " +
                     n->fullAddress);
        names.push_back(*n);
    }
    // The string is built from pointer and length, so zero bytes inside an ID survive and can be
    // compared.
    int32_t References(const void* d, uint64_t n) override {
        ev.push_back(d ? "Refs " + std::string(static_cast<const char*>(d), n) : "Refs end");
        return 0;
    }
    int32_t StyleData(const void* d, uint64_t n) override {
        ev.push_back(d ? "Style " + std::to_string(n) : "Style end");
        return 0;
    }
    int32_t DocEditData(const void* d, uint64_t n) override {
        ev.push_back(d ? "DocEdit " + std::to_string(n) : "DocEdit end");
        return 0;
    }
    int32_t Data(const void* d, uint64_t n) override {
        ev.push_back(d ? "Data " + std::string(static_cast<const char*>(d), n) : "Data end");
        return 0;
    }
    int32_t AltData(const void* d, uint64_t n) override {
        ev.push_back(d ? "Alt " + std::string(static_cast<const char*>(d), n) : "Alt end");
        return 0;
    }
    // Only the size goes into the event; the bytes are kept in lastForm. Each record replaces the
    // one before, and the end call leaves lastForm alone.
    int32_t FormData(const void* d, uint64_t n) override {
        ev.push_back(d ? "Form " + std::to_string(n) : "Form end");
        if (d) lastForm.assign(static_cast<const char*>(d), n);
        return 0;
    }
    int32_t Attachment(const char* name, const uint8_t*) override {
        ev.push_back(std::string("Att ") + name);
        return 0;
    }
    // Counts only calls that carry a row, so a call with a null row goes straight to the base
    // class. The row that fails never reaches the base class and therefore yields no name.
    int32_t AcceptInetCliRecipient(const MLItem* row, int last) override {
        if (row && ++rowsSeen == failRow) return 1030;
        return CInetMsg::AcceptInetCliRecipient(row, last);
    }
    int32_t EndOfMessage() override {
        ev.push_back("EOM");
        return 0;
    }
    std::vector<std::string> ev;
    std::vector<tResolvedName> names;
    std::string lastForm;
    int32_t headerStatus = 0;
    // Counted from 1. The default of -1 never matches, because rowsSeen is raised before it is
    // compared.
    int failRow = -1;
    int rowsSeen = 0;
};

// The name map and the server zone are global, so they are rebuilt before each test and cleared
// after it. Otherwise a test that changes the zone would shift the dates of the tests after it.
class InetMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        NameMapClear();
        NameMapSetPrimary("Demo Site", "example.org");
        NameMapAddSite("Demo Site", "example.org");
        NameMapAddSite("Far Site", "far.example");
        tDirUser u{};
        snprintf(u.name, sizeof u.name, "Jane Doe");
        snprintf(u.site, sizeof u.site, "Demo Site");
        u.CID = 42;
        snprintf(u.aliases, sizeof u.aliases, "jane,jd");
        NameMapAddEntry(u);
        // With UTC the dates in a header record equal the dates fed in, so tests can compare them
        // unchanged.
        SetInetMsgServerZone(kZPTZUTC);
    }
    void TearDown() override {
        NameMapClear();
        SetInetMsgServerZone(0);
    }
};

// Packet builders.
std::vector<uint8_t> Packet(int16_t kind, uint16_t word, const std::string& data) {
    // Ten header bytes, zero except for the kind at offset 2 and the word at offset 8, then the
    // data. The word is not checked against the data, which lets a test announce more than it
    // delivers.
    std::vector<uint8_t> b(10 + data.size());
    memcpy(&b[2], &kind, 2);
    memcpy(&b[8], &word, 2);
    memcpy(&b[10], data.data(), data.size());
    return b;
}

// One packed list entry. Names flagged 0x4000 are expected back as written, while those flagged
// 0x0004 or 0x8004 are turned into addresses through the name map.
std::string Item(uint16_t flags, const std::string& name) {
    tMGPItemHeader h{};
    h.flags = flags;
    uint8_t pname[256];
    // The name is stored with a single length byte, so it may be at most 255 bytes long.
    pname[0] = uint8_t(name.size());
    memcpy(pname + 1, name.data(), name.size());
    uint8_t buf[600];
    uint8_t* end = PackItemHeader(&h, pname, nullptr, buf);
    return std::string(reinterpret_cast<char*>(buf), size_t(end - buf));
}

// The word carries the number of items in its low bits and 0x8000 for the last packet: three items
// in a last packet give 0x8003.
std::vector<uint8_t> Names(int16_t kind, bool last, const std::vector<std::pair<uint16_t, std::string>>& items) {
    std::string d;
    for (const auto& i : items) d += Item(i.first, i.second);
    return Packet(kind, uint16_t(items.size() | (last ? 0x8000 : 0)), d);
}

// Unlike the other packets of class 8, this one has a 32-bit date at offset 8 and its item starts
// at offset 16. The first four tail bytes are the message ID, high byte first, so they are read
// back as 0x12345678.
std::vector<uint8_t> Sender(uint16_t flags, const std::string& name, uint32_t date) {
    std::vector<uint8_t> b(16);
    int16_t kind = 3;
    memcpy(&b[2], &kind, 2);
    memcpy(&b[8], &date, 4);
    std::string it = Item(flags, name);
    b.insert(b.end(), it.begin(), it.end());
    uint8_t tail[6] = {0x12, 0x34, 0x56, 0x78, 0x05, 0x00};
    b.insert(b.end(), tail, tail + 6);
    return b;
}

// The class is not part of the packet and must fit the buffer: 7 goes with Summary, 8 with Packet,
// Names and Sender, 22 with an attachment record.
int32_t Feed(CInetMsg& m, int32_t cls, const std::vector<uint8_t>& b) { return m.AcceptMGPData(cls, b.data(), b.size()); }

// The offsets are those the parser reads: summary word at 8, form at 10, body size at 12,
// attachment count at 16 and character set at 34. The word 9 and the count 2 are fixed, and tests
// look for them in the header record.
std::vector<uint8_t> Summary(int32_t bodySize, uint16_t cs) {
    std::vector<uint8_t> b(64);
    int16_t word = 9, form = 0, natt = 2;
    memcpy(&b[8], &word, 2);
    memcpy(&b[10], &form, 2);
    memcpy(&b[12], &bodySize, 4);
    memcpy(&b[16], &natt, 2);
    memcpy(&b[34], &cs, 2);
    return b;
}

TEST_F(InetMsgTest, BodyPiecesGetTheTrailerAfterTheLast) {
    struct Case {
        const char* trailer;
        std::vector<std::string> want;
        int32_t bodySize;
    } cases[] = {
        {nullptr, {"Header", "Style end", "Data ab", "Data cd", "Data end"}, 100},
        {"-- sent here", {"Header", "Style end", "Data ab", "Data cd", "Data -- sent here", "Data end"}, 112},
    };
    for (const Case& c : cases) {
        TestConfig cfg;
        // The trailer must be configured before the summary is fed, because the body size is
        // already raised there: 100 plus the 12 bytes of "-- sent here" gives 112.
        if (c.trailer) cfg.values[{81, 1720}] = c.trailer;
        Recorder r;
        ASSERT_EQ(Feed(r, 7, Summary(100, 65001)), 0);
        EXPECT_EQ(r.GetHeaderRecord()->BodySize, c.bodySize);
        EXPECT_EQ(r.GetHeaderRecord()->NAttach, 2);
        EXPECT_EQ(r.GetHeaderRecord()->SummaryWord, 9);
        EXPECT_EQ(r.GetHeaderRecord()->CharSet, 65001);
        ASSERT_EQ(Feed(r, 8, Packet(6, 2, "ab")), 0);
        // 0x8002 is the last marker plus a length of two. The trailer is delivered as a data piece
        // of its own between this piece and the end.
        ASSERT_EQ(Feed(r, 8, Packet(6, 0x8002, "cd")), 0);
        EXPECT_EQ(r.ev, c.want);
    }
}

TEST_F(InetMsgTest, PacketEdgeCases) {
    {
        // References that start with "<" are skipped, but ended.
        Recorder r;
        ASSERT_EQ(Feed(r, 8, Packet(35, 3, std::string("<a>", 3))), 0);
        // This piece does not start with "<" and is dropped all the same: the choice made at the
        // first piece holds until the last one.
        ASSERT_EQ(Feed(r, 8, Packet(35, 0x8002, "b")), 0);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Refs end"}));
    }
    {
        Recorder r;
        // The length is given explicitly so that the closing zero byte is part of the piece; it
        // must reach the callback too.
        ASSERT_EQ(Feed(r, 8, Packet(35, 0x8004, std::string("id1\0", 4))), 0);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Refs " + std::string("id1\0", 4), "Refs end"}));
    }
    {
        // Body and style after an HTML body are dropped.
        Recorder r;
        ASSERT_EQ(Feed(r, 8, Packet(70, 0x8003, "<p>")), 0);
        // Both late packets are accepted with 0 and leave no trace, not even an end event, so the
        // sender of the packets sees no error.
        ASSERT_EQ(Feed(r, 8, Packet(6, 0x8001, "x")), 0);
        ASSERT_EQ(Feed(r, 8, Packet(32, 0x8001, "x")), 0);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Header", "Alt <p>", "Alt end"}));
    }
    {
        // An attachment announcement closes the pending names first.
        Recorder r;
        // The list is left open here: the name is reported with -1, as more could follow.
        ASSERT_EQ(Feed(r, 8, Names(4, false, {{0x4000, "a@x.org"}})), 0);
        std::vector<uint8_t> att(200, 0);
        // The attachment record holds its name as a length byte at offset 18 with the characters
        // from 19 on.
        att[18] = 5;
        memcpy(&att[19], "f.txt", 5);
        ASSERT_EQ(Feed(r, 22, att), 0);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Header", "Name 1 -1 a@x.org", "Name 0 1 ", "Att f.txt"}));
    }
    {
        // Three names in a last packet.
        Recorder r;
        // The last marker lands on the third name itself, so no empty closing record follows,
        // unlike in the case above.
        ASSERT_EQ(Feed(r, 8, Names(5, true, {{0x4000, "a@x"}, {0x4000, "b@x"}, {0x4000, "c@x"}})), 0);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Header", "Name 2 -1 a@x", "Name 2 -1 b@x", "Name 2 1 c@x"}));
    }
    {
        // Forwarded-from names: auto-forwarded with bit 13.
        Recorder r;
        // 0x6000 is 0x4000 with 0x2000 added. That one bit changes the type from 5 to 6 and sets
        // kNameAuto.
        ASSERT_EQ(Feed(r, 8, Names(34, true, {{0x4000, "a@x"}, {0x6000, "b@x"}})), 0);
        ASSERT_EQ(r.names.size(), 2u);
        EXPECT_EQ(r.names[0].nameType, 5);
        EXPECT_EQ(r.names[1].nameType, 6);
        EXPECT_TRUE(r.names[1].flags & kNameAuto);
    }
    {
        // Bcc names are blind; directory names are resolved to their alias and not deliverable.
        Recorder r;
        // The first name carries its site after a comma and is found in the directory. The second
        // has neither site nor entry, so its address is built from the name, with the space turned
        // into an underscore.
        ASSERT_EQ(Feed(r, 8, Names(14, true, {{0x8004, "Jane Doe,Demo Site"}, {0x0004, "Max Muster"}})), 0);
        ASSERT_EQ(r.names.size(), 2u);
        EXPECT_EQ(r.names[0].nameType, 3);
        EXPECT_TRUE(r.names[0].flags & kNameBlind);
        EXPECT_STREQ(r.names[0].fullAddress, "jane@example.org");
        EXPECT_TRUE(r.names[0].flags & kNameSiteKnown);
        EXPECT_FALSE(r.names[0].flags & kNameDeliverable);
        EXPECT_STREQ(r.names[1].fullAddress, "Max_Muster@example.org");
    }
    {
        // A failing Header stops the packet.
        Recorder r;
        r.headerStatus = 7155;
        // The status comes back unchanged from AcceptMGPData, and the name in the packet is not
        // reported.
        EXPECT_EQ(Feed(r, 8, Names(4, true, {{0x4000, "a@x"}})), 7155);
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Header"}));
    }
}

TEST_F(InetMsgTest, SendersNamedGatewayOrPostOfficeStayEmpty) {
    // The spellings differ in case to show that the comparison ignores it. Only the address stays
    // empty; message ID and date are still taken over.
    for (const char* n : {"Gateway", "POST OFFICE", "post office", "gateway"}) {
        Recorder r;
        ASSERT_EQ(Feed(r, 8, Sender(0x0004, n, 3000000000u)), 0);
        EXPECT_STREQ(r.GetHeaderRecord()->Sender.fullAddress, "") << n;
        EXPECT_EQ(r.GetHeaderRecord()->MessageID, 0x12345678u);
        // 3000000000 does not fit a signed 32-bit number, so this also shows that the date is kept
        // unsigned.
        EXPECT_EQ(r.GetHeaderRecord()->Date, 3000000000u);
    }
    Recorder r;
    // The bit 0x2000 marks a sender as automatic, just as it does for forwarded-from names.
    ASSERT_EQ(Feed(r, 8, Sender(0x8004 | 0x2000, "Jane Doe,Demo Site", 1)), 0);
    EXPECT_STREQ(r.GetHeaderRecord()->Sender.fullAddress, "jane@example.org");
    EXPECT_TRUE(r.GetHeaderRecord()->Sender.flags & kNameAuto);
}

TEST_F(InetMsgTest, PacketsThatRunPastTheirDataAreRefused) {
    Recorder r;
    // Five names announced, one present.
    std::vector<uint8_t> p = Names(4, true, {{0x4000, "a@x"}});
    // Overwrites the count in the finished packet: the last marker plus five, with one item behind
    // it.
    uint16_t word = 0x8005;
    memcpy(&p[8], &word, 2);
    EXPECT_EQ(Feed(r, 8, p), kInetMsgErrBadCall);
    // Items are reported while the packet is being read, so names ahead of the break have already
    // been delivered when the error comes back.
    EXPECT_EQ(r.names.size(), 1u);
    // A name whose length byte runs past the packet.
    std::vector<uint8_t> q = Names(4, true, {{0x4000, "abcdef"}});
    q.resize(q.size() - 3);
    Recorder r2;
    EXPECT_EQ(Feed(r2, 8, q), kInetMsgErrBadCall);
    // A body piece that claims more than it holds is cut to what is there.
    Recorder r3;
    std::vector<uint8_t> b = Packet(6, 0x8000 | 500, "xyz");
    EXPECT_EQ(Feed(r3, 8, b), 0);
    // Index 2, because "Header" and "Style end" come before the first body piece.
    EXPECT_EQ(r3.ev[2], "Data xyz");
    // Short packets of every kind.
    for (int32_t cls : {7, 63, 8, 22})
        for (size_t len : {0, 1, 9, 10, 17, 40}) {
            Recorder s;
            std::vector<uint8_t> tiny(len, 0xFF);
            s.AcceptMGPData(cls, tiny.data(), tiny.size());
        }
    for (int16_t kind : {1, 3, 9, 27, 35}) {
        Recorder s;
        // The word sets the last marker and claims 0x7FFF items or bytes, while the packet ends
        // right after its header.
        std::vector<uint8_t> tiny = Packet(kind, 0xFFFF, "");
        s.AcceptMGPData(8, tiny.data(), tiny.size());
    }
    EXPECT_EQ(r.AcceptMGPData(8, nullptr, 0), kInetMsgErrBadCall);
}

TEST_F(InetMsgTest, ListDrivenEdgeCases) {
    Recorder r;
    // Numbering starts at 1, and the index just handed out is then the current one.
    EXPECT_EQ(r.GetNextAttachmentIndex(), 1);
    EXPECT_EQ(r.GetCurrAttachmentIndex(), 1);
    EXPECT_EQ(r.AcceptInetCliMessage(nullptr, nullptr, nullptr, nullptr, 1), kInetMsgErrBadCall);
    // Embedding can be opened without an item. While it is open, a valid message item is refused
    // with an error of its own, distinct from the one for a null item.
    r.BeginEmbedded(nullptr);
    MLItem item;
    EXPECT_EQ(r.AcceptInetCliMessage(&item, nullptr, nullptr, nullptr, 1), kInetMsgErrEmbedded);
    r.EndEmbedded();

    Recorder a;
    EXPECT_EQ(a.AcceptInetCliData(70, "<b>", 3), 0);
    // After HTML the kinds 32 and 42 are refused here, although the packet path drops late style
    // data without an error. Plain text is accepted with 0 and dropped on both paths.
    EXPECT_EQ(a.AcceptInetCliData(32, "s", 1), kInetMsgErrBadCall);
    EXPECT_EQ(a.AcceptInetCliData(42, "s", 1), kInetMsgErrBadCall);
    EXPECT_EQ(a.AcceptInetCliData(6, "x", 1), 0);
    EXPECT_EQ(a.AcceptInetCliData(99, "x", 1), kInetMsgErrBadCall);
    EXPECT_EQ(a.ev, (std::vector<std::string>{"Alt <b>"}));

    Recorder b;
    EXPECT_EQ(b.AcceptInetCliData(6, "x", 1), 0);
    // Text that has been delivered gets no end from this call, only the end of the message. If no
    // data came at all, as with c below, the body is ended first, so an empty message still has a
    // text end.
    EXPECT_EQ(b.EndInetCliData(), 0);
    EXPECT_EQ(b.ev, (std::vector<std::string>{"Data x", "EOM"}));
    Recorder c;
    EXPECT_EQ(c.EndInetCliData(), 0);
    EXPECT_EQ(c.ev, (std::vector<std::string>{"Data end", "EOM"}));
}

TEST_F(InetMsgTest, TextEndsBeforeTheHTMLBody) {
    // Text that was not ended is ended at the first HTML piece, once.
    Recorder a;
    EXPECT_EQ(a.AcceptInetCliData(6, "x", 1), 0);
    EXPECT_EQ(a.AcceptInetCliData(70, "<b>", 3), 0);
    EXPECT_EQ(a.AcceptInetCliData(70, "<i>", 3), 0);
    EXPECT_EQ(a.ev, (std::vector<std::string>{"Data x", "Data end", "Alt <b>", "Alt <i>"}));
    // Text ended by its caller is not ended again.
    Recorder b;
    EXPECT_EQ(b.AcceptInetCliData(6, "x", 1), 0);
    EXPECT_EQ(b.AcceptInetCliData(6, nullptr, 0), 0);
    EXPECT_EQ(b.AcceptInetCliData(70, "<b>", 3), 0);
    EXPECT_EQ(b.ev, (std::vector<std::string>{"Data x", "Data end", "Alt <b>"}));
    // An HTML-only body gets no text end; an empty HTML piece ends nothing.
    Recorder c;
    EXPECT_EQ(c.AcceptInetCliData(70, "<b>", 3), 0);
    EXPECT_EQ(c.ev, (std::vector<std::string>{"Alt <b>"}));
    Recorder d;
    EXPECT_EQ(d.AcceptInetCliData(6, "x", 1), 0);
    // The null piece is passed on as the end of the HTML part and does not end the text before it.
    EXPECT_EQ(d.AcceptInetCliData(70, nullptr, 0), 0);
    EXPECT_EQ(d.ev, (std::vector<std::string>{"Data x", "Alt end"}));
    // Accepted at this point, but no further event is raised.
    EXPECT_EQ(d.EndBodyText(), 0);
    EXPECT_EQ(d.ev.size(), 2u);
}

TEST_F(InetMsgTest, RecipientRows) {
    // Builds a row whose field 8010 is a length byte followed by the name; the size passed
    // therefore includes one byte more than the name.
    auto row = [](uint8_t type, int32_t index, const char* name) {
        MLItem m;
        m.ObjType = type;
        m.Index = index;
        uint8_t p[64];
        p[0] = uint8_t(strlen(name));
        memcpy(p + 1, name, p[0]);
        MLItem::SetFieldData(&m, 8010, 0, p, size_t(p[0]) + 1);
        return m;
    };
    CRecordDataStore rows(0);
    // Types 4 and 5 come out as name types 1 and 2. The row of type 34 is no recipient and must
    // not show up.
    MLItem r0 = row(4, 1, "a@x.org"), r1 = row(5, 2, "b@x.org"), r2 = row(4, 3, "c@x.org"), owner = row(34, 0, "o@x");
    rows.SetItem(0, &r0);
    rows.SetItem(1, &r1);
    rows.SetItem(3, &owner);  // row 2 left empty
    rows.SetItem(4, &r2);
    Recorder all;
    EXPECT_EQ(all.AcceptInetCliRecipients(&rows), 0);
    // Neither the gap nor the owner row stops the walk: the row behind them is still reported. All
    // names carry -1, and a separate empty record closes the list.
    EXPECT_EQ(all.ev, (std::vector<std::string>{"Name 1 -1 a@x.org", "Name 2 -1 b@x.org", "Name 1 -1 c@x.org",
                                                "Name 0 1 "}));
    Recorder failing;
    // The second row fails, so the walk stops with its status. The closing record is missing as
    // well, which leaves the list of names open.
    failing.failRow = 2;
    EXPECT_EQ(failing.AcceptInetCliRecipients(&rows), 1030);
    EXPECT_EQ(failing.ev, (std::vector<std::string>{"Name 1 -1 a@x.org"}));
}

TEST_F(InetMsgTest, FieldsBecomeFormDataRecords) {
    FieldList list;
    InitFieldList(&list, 4);
    FieldValue v{};
    SetFieldValueLong(&v, 77, 8012, 0);
    ASSERT_TRUE(AddFieldValue(&list, &v));
    // The list must still yield 77 after this, so it cannot depend on the contents of v.
    ClearFieldValue(&v);
    Recorder r;
    EXPECT_EQ(r.AcceptInetCliFields(&list), 0);
    // 14 bytes come before the value: a zero word, the field ID, a 32-bit index, a 32-bit length
    // and the type. With the four bytes of the number that makes 18.
    ASSERT_EQ(r.ev, (std::vector<std::string>{"Form 18"}));
    uint16_t zero, id, type;
    uint32_t index, length;
    int32_t value;
    memcpy(&zero, &r.lastForm[0], 2);
    memcpy(&id, &r.lastForm[2], 2);
    memcpy(&index, &r.lastForm[4], 4);
    memcpy(&length, &r.lastForm[8], 4);
    memcpy(&type, &r.lastForm[12], 2);
    memcpy(&value, &r.lastForm[14], 4);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(id, 8012);
    EXPECT_EQ(index, 0u);
    // The length counts the type word along with the value: 2 + 4.
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(type, 14);
    EXPECT_EQ(value, 77);
    FreeFieldList(&list);
}

// The calendar's form data (field 1160, a gzip member of a data kind) reaches the encoder with its
// bytes; an empty data field is left out, and so is the stored header block (8014), which the
// renderer hands over itself.
TEST_F(InetMsgTest, DataFieldsBecomeFormDataRecordsWithTheirBytes) {
    const struct {
        uint16_t kind;
        std::string bytes;
    } cases[] = {
        {122, std::string("\x1f\x8b\x08\x00 gzip member \x00\x01\xff", 20)},
        {122, std::string(5000, '\x5a')},
        {101, "layout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FieldList list;
        InitFieldList(&list, 4);
        FieldValue v{};
        ASSERT_TRUE(SetFieldValueData(&v, c.bytes.data(), c.bytes.size(), c.kind, 1160, -1));
        ASSERT_TRUE(AddFieldValue(&list, &v));
        ClearFieldValue(&v);
        FieldValue empty{};
        // Same kind as the field before it but without bytes. The single event expected below
        // shows that no record is made for it, not even an empty one.
        ASSERT_TRUE(SetFieldValueData(&empty, nullptr, 0, c.kind, 1161, -1));
        ASSERT_TRUE(AddFieldValue(&list, &empty));
        ClearFieldValue(&empty);
        Recorder r;
        EXPECT_EQ(r.AcceptInetCliFields(&list), 0);
        ASSERT_EQ(r.ev, (std::vector<std::string>{"Form " + std::to_string(14 + c.bytes.size())}));
        uint16_t id, type;
        uint32_t length;
        memcpy(&id, &r.lastForm[2], 2);
        memcpy(&length, &r.lastForm[8], 4);
        memcpy(&type, &r.lastForm[12], 2);
        EXPECT_EQ(id, 1160);
        // The two extra bytes are the type word, which is counted here as it is for numbers.
        EXPECT_EQ(length, c.bytes.size() + 2);
        EXPECT_EQ(type, c.kind);
        EXPECT_EQ(r.lastForm.substr(14), c.bytes);
        FreeFieldList(&list);
    }
    FieldList list;
    InitFieldList(&list, 2);
    FieldValue block{};
    // It has bytes and a kind that is passed on for field 1160, so only its field ID can keep it
    // out.
    ASSERT_TRUE(SetFieldValueData(&block, "Subject: kept\r\n", 15, 122, 8014, -1));
    ASSERT_TRUE(AddFieldValue(&list, &block));
    ClearFieldValue(&block);
    Recorder r;
    EXPECT_EQ(r.AcceptInetCliFields(&list), 0);
    EXPECT_TRUE(r.ev.empty());
    FreeFieldList(&list);
}

}  // namespace

namespace {

// Each value differs from the others, so a mix-up of fields shows in the header record. Subject
// (9) and sender (8010) start with a length byte.
MLItem MessageItem(uint16_t form) {
    MLItem m;
    m.ObjType = 4;
    m.FormID = form;
    m.icon = 123;
    const uint8_t subj[] = {5, 'H', 'e', 'l', 'l', 'o'};
    MLItem::SetFieldData(&m, 9, 0, subj, sizeof subj);
    // Two 32-bit halves, high half first and each with its high byte first, so this reads as 1 and
    // 2. The thread ID below is built the same way and gives 3 and 4.
    const uint8_t msg[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    const uint8_t thr[8] = {0, 0, 0, 3, 0, 0, 0, 4};
    MLItem::SetFieldData(&m, 39, 122, msg, 8);
    MLItem::SetFieldData(&m, 38, 122, thr, 8);
    MLItem::SetFieldLong(&m, 40, 99);
    const uint8_t n[] = {7, 's', '@', 'x', '.', 'o', 'r', 'g'};
    MLItem::SetFieldData(&m, 8010, 0, n, sizeof n);
    return m;
}

TEST_F(InetMsgTest, ListItemsFillTheHeaderRecord) {
    struct Case {
        uint16_t form;
        // Form 141 is reported as 0, like an item without a form, while 161 passes through
        // unchanged.
        int32_t wantForm;
    } cases[] = {{0, 0}, {141, 0}, {161, 161}};
    for (const Case& c : cases) {
        MLItem m = MessageItem(c.form);
        uint8_t header[40] = {0};
        uint32_t date = 3000000000u;
        uint16_t flags = 0x21, cs = 1252;
        // Only the date at 0, the flags at 36 and the character set at 38 are filled in.
        memcpy(header, &date, 4);
        memcpy(header + 36, &flags, 2);
        memcpy(header + 38, &cs, 2);
        // In this order: summary word, body size, number of attachments.
        const int32_t sizes[3] = {5, 1234, 2};
        Recorder r;
        ASSERT_EQ(r.AcceptInetCliMessage(&m, header, sizes, nullptr, 1), 0);
        const tInetMsgHeader* h = r.GetHeaderRecord();
        EXPECT_STREQ(h->Subject, "Hello");
        EXPECT_EQ(h->MessageIDHigh, 1u);
        EXPECT_EQ(h->MessageID, 2u);
        EXPECT_EQ(h->ThreadIDHigh, 3u);
        EXPECT_EQ(h->ThreadID, 4u);
        EXPECT_EQ(h->ItemID, 99u);
        EXPECT_EQ(h->IconID, 123);
        EXPECT_EQ(h->FormID, c.wantForm);
        EXPECT_EQ(h->Date, date);  // the server zone is UTC here
        EXPECT_EQ(h->Flags, 0x21);
        EXPECT_EQ(h->CharSet, 1252);
        EXPECT_EQ(h->SummaryWord, 5);
        EXPECT_EQ(h->BodySize, 1234);
        EXPECT_EQ(h->NAttach, 2);
        EXPECT_STREQ(h->Sender.fullAddress, "s@x.org");
        EXPECT_EQ(r.ev, (std::vector<std::string>{"Header"}));
    }
    // Without writeHeader nothing is called.
    MLItem m = MessageItem(0);
    Recorder quiet;
    EXPECT_EQ(quiet.AcceptInetCliMessageItem(&m), 0);
    EXPECT_TRUE(quiet.ev.empty());
    // The header record is filled in even though Header is not called.
    EXPECT_STREQ(quiet.GetHeaderRecord()->Subject, "Hello");
}

// A header record without a date: the message is dated by what the store keeps of it, whatever
// the item's change stamp (the client's clock when the item's information arrived) says, so a
// message opened twice is dated the same. The date field counts UTC seconds from 1970; the list
// item's date and the header record's date are server-local seconds from 1904.
TEST_F(InetMsgTest, MessageDateComesFromTheStoreNotFromTheChangeStamp) {
    constexpr uint32_t k1904To1970 = 2082844800u;
    constexpr uint32_t kUnix = 1767657600u;        // 2026-01-06 00:00:00 UTC
    // At UTC+1 this is 01:00 UTC, an hour after kUnix. The two sources thus give different dates,
    // and the result shows which one was used.
    constexpr uint32_t kRowLocal = 3850509600u;    // 2026-01-06 02:00:00 at the server
    constexpr uint32_t kHeaderLocal = 3850000000u;
    // TearDown resets the zone, so the change does not reach other tests.
    SetInetMsgServerZone(0x0ACE0004);  // UTC+1: local dates lose an hour on their way to UTC
    struct Case {
        const char* what;
        uint32_t headerDate;
        bool dateField;
        uint32_t dateFieldValue;
        uint32_t rowDate;
        uint32_t want;  // 0: the change stamp, in UTC (nothing else dates the message)
    } cases[] = {
        {"date field first, taken as UTC", 0, true, kUnix, kRowLocal, kUnix + k1904To1970},
        {"row date without a date field", 0, false, 0, kRowLocal, kRowLocal - 3600},
        {"an empty date field is no date", 0, true, 0, kRowLocal, kRowLocal - 3600},
        {"the header record's own date wins", kHeaderLocal, true, kUnix, kRowLocal, kHeaderLocal - 3600},
        {"nothing stored: the time it was read, not 1904", 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MLItem m = MessageItem(0);
        if (c.dateField) MLItem::SetFieldLong(&m, 1004, int32_t(c.dateFieldValue));
        // The row date sits in bytes 2 to 5 of the type block, high byte first.
        m.typeBlock[2] = uint8_t(c.rowDate >> 24);
        m.typeBlock[3] = uint8_t(c.rowDate >> 16);
        m.typeBlock[4] = uint8_t(c.rowDate >> 8);
        m.typeBlock[5] = uint8_t(c.rowDate);
        uint8_t header[40] = {0};
        memcpy(header, &c.headerDate, 4);
        // The same message opened at two moments: the change stamps differ, a stored date must not.
        for (uint32_t stamp : {3700000000u, 3900000000u}) {
            m.changeStamp = stamp;
            Recorder r;
            ASSERT_EQ(r.AcceptInetCliMessage(&m, header, nullptr, nullptr, 1), 0);
            // The change stamp is server-local as well: 3700000000 becomes 3699996400. In this
            // last case alone the date may differ between the two openings.
            EXPECT_EQ(r.GetHeaderRecord()->Date, c.want ? c.want : stamp - 3600) << "change stamp " << stamp;
        }
    }
}

TEST_F(InetMsgTest, ItemsInsideAnEmbeddedMessageAreAttachments) {
    MLItem m = MessageItem(0);
    std::vector<uint8_t> rec(400, 0);
    // The short name starts at offset 10 with its length byte. The long name's length at 122 is
    // still zero, so the short one is used.
    rec[10] = 5;
    memcpy(&rec[11], "short", 5);
    Recorder r;
    r.BeginEmbedded(&m);
    EXPECT_EQ(r.AcceptInetCliItem(&m, rec.data()), 0);
    // Once the long name has a length it is preferred, although the short name is still in the
    // record.
    rec[122] = 9;
    memcpy(&rec[123], "long name", 9);
    EXPECT_EQ(r.AcceptInetCliItem(&m, rec.data()), 0);
    r.EndEmbedded();
    // The same item is a message again once embedding has ended: it raises Header instead of an
    // attachment, and it needs no record.
    EXPECT_EQ(r.AcceptInetCliItem(&m, nullptr), 0);
    EXPECT_EQ(r.AcceptInetCliItem(nullptr, nullptr), kInetMsgErrBadCall);
    EXPECT_EQ(r.ev, (std::vector<std::string>{"Att short", "Att long name", "Header"}));
}

}  // namespace
