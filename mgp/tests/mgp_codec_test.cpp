// The message codec: golden wire bytes, body lengths of every class against the size table, the
// version layouts, send/receive symmetry, and the bounds of received bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgp/mgp_codec.h"

namespace {

struct Msg {
    tMGPMsg m;
    Msg() { std::memset(&m, 0, sizeof m); }
    void U16(int off, uint16_t v) { std::memcpy(m.b + off, &v, 2); }
    void U32(int off, uint32_t v) { std::memcpy(m.b + off, &v, 4); }
    void U64(int off, uint64_t v) { std::memcpy(m.b + off, &v, 8); }
    void Str(int off, const std::string& s) {
        m.b[off] = uint8_t(s.size());
        std::memcpy(m.b + off + 1, s.data(), s.size());
    }
    uint16_t U16(int off) const {
        uint16_t v;
        std::memcpy(&v, m.b + off, 2);
        return v;
    }
    uint32_t U32(int off) const {
        uint32_t v;
        std::memcpy(&v, m.b + off, 4);
        return v;
    }
    uint64_t U64(int off) const {
        uint64_t v;
        std::memcpy(&v, m.b + off, 8);
        return v;
    }
    std::string Str(int off) const { return std::string(reinterpret_cast<const char*>(m.b + off + 1), m.b[off]); }
};

std::vector<uint8_t> Bytes(const tMGPMsg& m, int from, int n) { return std::vector<uint8_t>(m.b + from, m.b + from + n); }

// Sends in the request form, then receives the body as the peer would.
struct Wire {
    tMGPMsg body;
    int length = -1;
    ZPErr err = 0;
};
Wire SendRequest(int cls, const Msg& r, uint32_t version) {
    Wire w;
    w.err = MGPEncodeRequest(cls, &r.m, &w.body, &w.length, version);
    return w;
}
Wire SendReply(int cls, const Msg& r, uint32_t version, int given = -1) {
    Wire w;
    w.err = MGPEncodeReply(cls, &r.m, &w.body, given, &w.length, version);
    return w;
}
Msg ReceiveRequest(int cls, const Wire& w, uint32_t version, ZPErr* err = nullptr) {
    Msg r;
    r.m = w.body;
    ZPErr e = MGPDecodeRequest(cls, &w.body, &r.m, w.length, version);
    if (err) *err = e;
    return r;
}
Msg ReceiveReply(int cls, const Wire& w, uint32_t version, ZPErr* err = nullptr) {
    Msg r;
    r.m = w.body;
    ZPErr e = MGPDecodeReply(cls, &w.body, &r.m, w.length, version);
    if (err) *err = e;
    return r;
}

TEST(MGPCodec, HandshakeRequestBytes) {
    // MGP2, encryption and the newer key negotiation wanted; packet size 512, window 8, MGPLKPSZ 0.
    Msg r;
    r.U16(8, 0x40 | 0x80 | 0x10);
    r.U16(10, 512);
    r.U16(12, 8);
    r.U32(14, 0x11223344);
    Wire w = SendRequest(51, r, 0);
    ASSERT_EQ(w.err, 0);
    EXPECT_EQ(w.length, 20);
    EXPECT_EQ(Bytes(w.body, 8, 6), (std::vector<uint8_t>{0xD0, 0x00, 0x02, 0x00, 0x00, 0x08}));
    EXPECT_EQ(Bytes(w.body, 14, 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x00, 0x00}));
}

// A record encoded into itself (the body is the record's own buffer) gives the body and length
// it gives into a buffer of its own, for every class and for old and new peers: the fields an old
// peer takes in another layout and the strings a class packs are read from the record as given.
TEST(MGPCodec, ARequestEncodedIntoItsOwnRecordComesOutAsIntoAnotherBuffer) {
    std::mt19937 random(1234);
    for (uint32_t version : {0u, 10500u, 12100u, 13000u}) {
        for (int cls = 0; cls < kMGPClassCount; cls++) {
            for (int round = 0; round < 4; round++) {
                SCOPED_TRACE("class " + std::to_string(cls) + ", version " + std::to_string(version) + ", round " +
                             std::to_string(round));
                Msg r;
                for (uint8_t& b : r.m.b) b = uint8_t(random());
                // Short strings and a known subtype now and then, so that the packing classes pack.
                for (int at : {4, 6, 10, 14, 16, 22, 46, 82, 232, 332, 432}) r.m.b[at] = uint8_t(random() % 40);
                if (round % 2) r.U16(2, 1);
                if (round == 2) r.U16(0, 15);
                Wire apart = SendRequest(cls, r, version);
                tMGPMsg own = r.m;
                int length = -1;
                ZPErr err = MGPEncodeRequest(cls, &own, &own, &length, version);
                ASSERT_EQ(err, apart.err);
                if (err) continue;
                ASSERT_EQ(length, apart.length);
                EXPECT_EQ(Bytes(own, 0, length), Bytes(apart.body, 0, length));
            }
        }
    }
}

TEST(MGPCodec, HandshakeOf22BytesReceivedInRequestFormKeepsItsBytes) {
    Wire w;
    std::memset(&w.body, 0, sizeof w.body);
    for (int i = 0; i < 22; ++i) w.body.b[i] = uint8_t(i + 1);
    w.length = 22;
    Msg kept = ReceiveRequest(51, w, 0);
    EXPECT_EQ(Bytes(kept.m, 0, 22), Bytes(w.body, 0, 22));
    w.length = 20;
    Msg swapped = ReceiveRequest(51, w, 0);
    EXPECT_EQ(swapped.U16(10), 0x0B0C);
    EXPECT_EQ(swapped.U32(14), 0x0F101112u);

    // The reply form (server to client) reads the server version at 14 and the keystream at 16.
    Msg reply;
    reply.U16(0, 0);
    reply.U16(14, 12100);
    reply.U32(16, 0xCAFEBABE);
    Wire rw = SendReply(51, reply, 0);
    EXPECT_EQ(rw.length, 22);
    EXPECT_EQ(Bytes(rw.body, 14, 6), (std::vector<uint8_t>{0x2F, 0x44, 0xCA, 0xFE, 0xBA, 0xBE}));
    Msg back = ReceiveReply(51, rw, 0);
    EXPECT_EQ(back.U16(14), 12100);
    EXPECT_EQ(back.U32(16), 0xCAFEBABEu);
}

TEST(MGPCodec, Class9Subtype1PacksItsTwoStrings) {
    Msg r;
    r.U16(0, 7);
    r.U16(2, 1);
    r.U16(4, 0x0102);
    r.U32(8, 0xA1B2C3D4);
    r.U16(14, 0x1111);
    r.U16(20, 0x2222);
    r.Str(22, "hello");
    r.Str(46, "");
    Wire w = SendRequest(9, r, 13000);
    ASSERT_EQ(w.err, 0);
    ASSERT_EQ(w.length, 29);
    const std::vector<uint8_t> golden = {0x00, 0x07, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0xA1, 0xB2,
                                         0xC3, 0xD4, 0x00, 0x00, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00,
                                         0x22, 0x22, 0x05, 'h',  'e',  'l',  'l',  'o',  0x00};
    EXPECT_EQ(Bytes(w.body, 0, 29), golden);

    Msg back = ReceiveRequest(9, w, 13000);
    EXPECT_EQ(back.U16(2), 1);
    EXPECT_EQ(back.U32(8), 0xA1B2C3D4u);
    EXPECT_EQ(back.Str(22), "hello");
    EXPECT_EQ(back.Str(46), "");

    // Both strings set: the second follows the first directly and lands in its slot again.
    r.Str(46, "world!");
    w = SendRequest(9, r, 13000);
    EXPECT_EQ(w.length, 24 + 5 + 6);
    EXPECT_EQ(w.body.b[28], 6);
    back = ReceiveRequest(9, w, 13000);
    EXPECT_EQ(back.Str(22), "hello");
    EXPECT_EQ(back.Str(46), "world!");
}

TEST(MGPCodec, Class66OldAndNewLayouts) {
    Msg r;
    r.U16(0, 0x0102);
    r.U16(2, 0x0304);
    r.U64(4, 0x1122334455667788ull);
    r.U16(12, 0x0506);
    r.U64(14, 0x99AABBCCDDEEFF00ull);
    r.U16(22, 0x0708);
    std::memcpy(r.m.b + 24, "abcd", 4);
    r.U32(28, 0x0A0B0C0D);
    r.U32(32, 0x10203040);

    Wire nw = SendRequest(66, r, 12100);
    ASSERT_EQ(nw.length, 36);
    EXPECT_EQ(Bytes(nw.body, 0, 36),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                    0x05, 0x06, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x07, 0x08,
                                    'a',  'b',  'c',  'd',  0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x20, 0x30, 0x40}));
    Wire ow = SendRequest(66, r, 12099);
    ASSERT_EQ(ow.length, 28);
    EXPECT_EQ(Bytes(ow.body, 0, 28),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x55, 0x66, 0x77, 0x88, 0x05, 0x06, 0xDD, 0xEE, 0xFF, 0x00,
                                    0x07, 0x08, 'a',  'b',  'c',  'd',  0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x20, 0x30, 0x40}));

    Msg fromNew = ReceiveRequest(66, nw, 12100);
    EXPECT_EQ(Bytes(fromNew.m, 0, 36), Bytes(r.m, 0, 36));
    Msg fromOld = ReceiveRequest(66, ow, 12099);
    EXPECT_EQ(fromOld.U64(4), 0x55667788u);
    EXPECT_EQ(fromOld.U64(14), 0xDDEEFF00u);
    EXPECT_EQ(fromOld.U16(12), 0x0506);
    EXPECT_EQ(fromOld.U16(22), 0x0708);
    EXPECT_EQ(fromOld.U32(32), 0x10203040u);
}

// Default body sizes of the request and reply forms of classes 0-69, as the protocol defines
// them (written out here, not read from the codec's own table).
constexpr int kBodySizes[70][2] = {
    {0, 0},     {0, 0},     {0, 0},     {0, 0},     {40, 110},  {0, 14},    {0, 2},     {6, 268},
    {623, 623}, {412, 8},   {244, 8},   {20, 8},    {4, 4},     {114, 8},   {20, 8},    {24, 8},
    {24, 8},    {24, 8},    {2, 2},     {4, 235},   {233, 2},   {384, 14},  {16, 194},  {0, 2},
    {8, 8},     {8, 8},     {14, 8},    {384, 14},  {0, 2},     {68, 2},    {0, 225},   {0, 2},
    {0, 2},     {112, 2},   {10, 2},    {172, 2},   {172, 2},   {172, 2},   {0, 6},     {101, 101},
    {0, 2},     {48, 22},   {132, 194}, {132, 14},  {0, 2},     {0, 2},     {0, 2},     {0, 2},
    {0, 2},     {0, 2},     {289, 31},  {20, 22},   {56, 2},    {688, 652}, {0, 132},   {8, 2},
    {38, 2},    {6, 2},     {236, 2},   {0, 225},   {0, 268},   {36, 2},    {0, 268},   {0, 276},
    {44, 2},    {44, 4},    {36, 2},    {0, 132},   {236, 276}, {0, 276},
};

TEST(MGPCodec, EveryClassBodyLengthAgainstTheSizeTable) {
    // A zeroed record of every class: the length is the table's, except where the class computes it.
    struct Override {
        int cls;
        bool reply;
        int length;
    } overrides[] = {
        {20, false, 32},  {30, false, 11}, {59, false, 11}, {58, false, 5}, {63, false, 15}, {68, false, 4},
        {4, true, 47},    {19, true, 35},  {30, true, 10},  {59, true, 10}, {21, true, 14},  {27, true, 14},
    };
    for (int cls = 0; cls < kMGPClassCount; ++cls) {
        for (bool reply : {false, true}) {
            Msg r;
            Wire w = reply ? SendReply(cls, r, 13000) : SendRequest(cls, r, 13000);
            ASSERT_EQ(w.err, 0) << cls;
            int expected = reply ? kBodySizes[cls][1] : kBodySizes[cls][0];
            if (cls == 8) expected = 623;  // the request form sends object data in the reply layout
            for (const Override& o : overrides)
                if (o.cls == cls && o.reply == reply) expected = o.length;
            EXPECT_EQ(w.length, expected) << "class " << cls << (reply ? " reply" : " request");
        }
    }
    // The codec's table holds the same values.
    for (int cls = 0; cls < 70; ++cls) {
        EXPECT_EQ(MGPBodySize[cls].request, kBodySizes[cls][0]) << "class " << cls;
        EXPECT_EQ(MGPBodySize[cls].reply, kBodySizes[cls][1]) << "class " << cls;
    }
    EXPECT_EQ(MGPBodySize[4].request, 40);
    EXPECT_EQ(MGPBodySize[4].reply, 110);
    EXPECT_EQ(MGPBodySize[8].request, 623);
    EXPECT_EQ(MGPBodySize[39].reply, 101);
    EXPECT_EQ(MGPBodySize[50].reply, 31);
    EXPECT_EQ(MGPBodySize[53].request, 688);
    EXPECT_EQ(MGPBodySize[53].reply, 652);
    EXPECT_EQ(MGPBodySize[68].reply, 276);
    EXPECT_EQ(MGPBodySize[69].reply, 276);
    // Classes 70-127 have no row and are refused.
    Msg r;
    EXPECT_EQ(SendRequest(70, r, 0).err, kMGPErrNotSupported);
    EXPECT_EQ(SendReply(127, r, 0).err, kMGPErrNotSupported);
}

TEST(MGPCodec, ComputedLengthsBySubtype) {
    struct Case {
        int cls;
        bool reply;
        int subtypeOffset;  // -1: none
        int subtype;
        int lengthOffset;   // a u16 the length depends on, or a string length byte when negative
        int lengthValue;
        int expected;
    } cases[] = {
        {9, false, 2, 3, 0, 0, 46},         {9, false, 2, 6, 10, 100, 112},   {9, false, 2, 8, -6, 9, 16},
        {9, false, 2, 15, 0, 0, 8},         {9, false, 2, 17, 0, 0, 16},      {9, false, 2, 29, 0, 0, 10},
        {9, false, 2, 5, 0, 0, 412},        {9, false, 2, 1000, 8, 300, 310}, {10, false, 2, 6, 10, 20, 32},
        {10, false, 2, 12, 6, 0x8005, 13},  {10, false, 2, 21, 0, 0, 244},    {10, false, 2, 2000, 10, 4, 16},
        {33, false, -1, 0, 0, 0, 112},      {53, false, 0, 3, 0, 0, 688},     {58, false, 2, 13, -4, 3, 8},
        {58, false, 2, 8, 0, 0, 8},         {58, false, 2, 11, 0, 0, 6},      {58, false, 2, 5, 0, 0, 4},
        {63, false, -1, 0, -14, 4, 19},     {30, false, -1, 0, -10, 7, 18},
        {8, true, 2, 6, 8, 0x8000 | 40, 50}, {8, true, 2, 1000, 8, 3, 13},    {8, true, 2, 3, 0, 0, 623},
        {8, true, 2, 7, 0, 0, 200},         {8, true, 2, 9, -8, 4, 13},       {8, true, 2, 10, -11, 4, 25},
        {8, true, 2, 19, 0, 0, 42},         {8, true, 2, 21, -14, 2, 25},     {8, true, 2, 24, 0, 0, 8},
        {8, true, 2, 25, 0, 0, 100},        {8, true, 2, 27, 0, 0, 94},       {8, true, 2, 43, 0, 0, 280},
        {8, true, 2, 8139, 0, 0, 14},       {8, true, 2, 500, 0, 0, 623},     {19, true, -1, 0, -34, 6, 41},
        {4, true, -1, 0, -46, 10, 57},
    };
    for (const Case& c : cases) {
        Msg r;
        if (c.subtypeOffset >= 0) r.U16(c.subtypeOffset, uint16_t(c.subtype));
        if (c.lengthOffset > 0) r.U16(c.lengthOffset, uint16_t(c.lengthValue));
        if (c.lengthOffset < 0) r.m.b[-c.lengthOffset] = uint8_t(c.lengthValue);
        Wire w = c.reply ? SendReply(c.cls, r, 13000) : SendRequest(c.cls, r, 13000);
        ASSERT_EQ(w.err, 0) << c.cls << "/" << c.subtype;
        EXPECT_EQ(w.length, c.expected) << "class " << c.cls << " subtype " << c.subtype;
    }
    Msg c68;
    c68.U16(0, 100);
    EXPECT_EQ(SendRequest(68, c68, 13000).length, 104);
    // Class 8 subtype 22 by kind.
    for (auto [kind, len] : {std::pair{0, 13 + 3}, {3, 16}, {8, 16}, {9, 16}, {11, 14}, {5, 12}}) {
        Msg r;
        r.U16(2, 22);
        r.U16(8, uint16_t(kind));
        r.m.b[12] = 3;
        EXPECT_EQ(SendReply(8, r, 13000).length, len) << "kind " << kind;
    }
    // Classes 30/59 in the reply form by bit 0x80 of u16 6.
    Msg r;
    r.U16(6, 0x80);
    r.U16(20, 5);
    r.m.b[24] = 7;
    EXPECT_EQ(SendReply(30, r, 13000).length, 25 + 5 + 7);
    // A given length is used unchanged.
    EXPECT_EQ(SendReply(12, Msg(), 13000, 77).length, 77);
    // Classes 21 and 27 in the reply form: 10 bytes to an old peer.
    EXPECT_EQ(SendReply(21, Msg(), 12099).length, 10);
    // Class 33 to a peer at 10526 or below: 26 bytes, the 13 bytes at 28 moved to 13.
    Msg c33;
    for (int i = 0; i < 13; ++i) c33.m.b[28 + i] = uint8_t(0x40 + i);
    Wire w33 = SendRequest(33, c33, 10526);
    EXPECT_EQ(w33.length, 26);
    EXPECT_EQ(Bytes(w33.body, 13, 13), Bytes(c33.m, 28, 13));
}

TEST(MGPCodec, ObjectData43InRequestFormAlwaysUsesTheOldCounters) {
    Msg r;
    r.U16(0, 5);
    r.U16(2, 43);
    r.U64(128, 0x0000000712345678ull);
    r.U64(136, 0x00000001AABBCCDDull);
    Wire req = SendRequest(8, r, 13000);
    ASSERT_EQ(req.length, 280);
    EXPECT_EQ(Bytes(req.body, 136, 8), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(Bytes(req.body, 128, 8), Bytes(r.m, 128, 8));
    // The reply form to a new peer keeps 64 bits, big-endian.
    Wire rep = SendReply(8, r, 13000);
    EXPECT_EQ(Bytes(rep.body, 128, 8), (std::vector<uint8_t>{0, 0, 0, 7, 0x12, 0x34, 0x56, 0x78}));
    // Received from an old peer, the counters are zero-extended and the block's string is cut to 23.
    req.body.b[104] = 30;
    Msg back = ReceiveRequest(8, req, 13000);
    EXPECT_EQ(back.U16(2), 43);
    EXPECT_EQ(back.U64(128), 0x12345678u);
    EXPECT_EQ(back.U64(136), 0xAABBCCDDu);
    EXPECT_EQ(back.m.b[104], 23);
    Msg back2 = ReceiveReply(8, rep, 13000);
    EXPECT_EQ(back2.U64(128), 0x0000000712345678ull);
}

TEST(MGPCodec, ObjectData26SelectorTravelsLittleEndian) {
    Msg r;
    r.U16(2, 26);
    r.m.b[14] = 0x00;
    r.m.b[15] = 0x01;  // 256: the long form
    r.Str(16, "abc");
    r.Str(48, "de");
    for (int i = 0; i < 80; ++i) r.m.b[112 + i] = uint8_t(i);
    Wire w = SendReply(8, r, 13000);
    ASSERT_EQ(w.err, 0);
    EXPECT_EQ(w.length, 98 + 3 + 2);
    EXPECT_EQ(w.body.b[14], 0x00);
    EXPECT_EQ(w.body.b[15], 0x01);
    EXPECT_EQ(w.body.b[16], 3);
    EXPECT_EQ(w.body.b[20], 2);
    // The 80 bytes follow the strings; the record's first u64 (bytes 00..07, host order) goes big-endian.
    EXPECT_EQ(w.body.b[23], 0x07);
    EXPECT_EQ(w.body.b[30], 0x00);
    Msg back = ReceiveReply(8, w, 13000);
    EXPECT_EQ(back.Str(16), "abc");
    EXPECT_EQ(back.Str(48), "de");
    EXPECT_EQ(Bytes(back.m, 112, 80), Bytes(r.m, 112, 80));

    // Below 256: five strings packed from 18.
    Msg s;
    s.U16(2, 26);
    s.m.b[14] = 0xFF;
    s.Str(18, "a");
    s.Str(42, "bb");
    s.Str(58, "ccc");
    s.Str(90, "");
    s.Str(116, "eeee");
    w = SendReply(8, s, 13000);
    EXPECT_EQ(w.length, 99 + 1 + 2 + 3 + 0 + 4);
    back = ReceiveReply(8, w, 13000);
    EXPECT_EQ(back.Str(18), "a");
    EXPECT_EQ(back.Str(42), "bb");
    EXPECT_EQ(back.Str(58), "ccc");
    EXPECT_EQ(back.Str(90), "");
    EXPECT_EQ(back.Str(116), "eeee");
}

TEST(MGPCodec, LengthWordSplitForVeryOldPeers) {
    Msg r;
    r.U16(0, 3);
    r.U16(2, 12);
    r.U16(8, 0x8000 | 20);
    Wire w = SendReply(8, r, 2399);
    EXPECT_EQ(w.length, 30);
    // Low byte of the length and the last-block byte, as the peer's 16-bit word reads them.
    EXPECT_EQ(w.body.b[8], 1);
    EXPECT_EQ(w.body.b[9], 20);
    Msg back = ReceiveReply(8, w, 2399);
    EXPECT_EQ(back.U16(8), 0x8000 | 20);
    Wire nw = SendReply(8, r, 2400);
    EXPECT_EQ(Bytes(nw.body, 8, 2), (std::vector<uint8_t>{0x80, 20}));
}

TEST(MGPCodec, TooLargeBodiesAreRefusedNotSentEmpty) {
    Msg r;
    r.U16(0, 1053);  // class 68: data length + 4 = 1057
    Wire w = SendRequest(68, r, 13000);
    EXPECT_EQ(w.err, kMGPErrNoFit);
    EXPECT_EQ(w.length, 0);
    r.U16(0, 1052);
    w = SendRequest(68, r, 13000);
    EXPECT_EQ(w.err, 0);
    EXPECT_EQ(w.length, 1056);

    Msg big;
    big.U16(2, 1000);
    big.U16(8, 1047);
    EXPECT_EQ(SendRequest(9, big, 13000).err, kMGPErrNoFit);
    EXPECT_EQ(SendReply(12, Msg(), 13000, 1057).err, kMGPErrNoFit);

    // Four long strings of class 53 subtype 15 do not fit 1056 bytes when packed.
    Msg s;
    s.U16(0, 15);
    std::string t(255, 'x');
    s.Str(82, std::string(149, 'a'));
    s.Str(232, std::string(99, 'b'));
    s.Str(332, std::string(99, 'c'));
    s.Str(432, t);
    Wire ok = SendRequest(53, s, 13000);
    EXPECT_EQ(ok.err, 0);
    EXPECT_EQ(ok.length, 86 + 149 + 99 + 99 + 255);
    Msg back = ReceiveRequest(53, ok, 13000);
    EXPECT_EQ(back.Str(82), std::string(149, 'a'));
    EXPECT_EQ(back.Str(432), t);
}

TEST(MGPCodec, ReceivedLengthsThatPointPastTheBodyAreErrors) {
    ZPErr err = 0;
    // Class 8 subtype 1 whose second string runs past the body.
    Msg r;
    r.U16(2, 1);
    r.Str(24, "abc");
    r.Str(48, "defgh");
    Wire w = SendReply(8, r, 13000);
    ASSERT_EQ(w.length, 26 + 8);
    ReceiveReply(8, w, 13000, &err);
    EXPECT_EQ(err, 0);
    w.length -= 1;
    ReceiveReply(8, w, 13000, &err);
    EXPECT_EQ(err, kMGPErrNoFit);

    // A first string longer than its 24-byte slot is cut to 23 characters, the second still found.
    Wire longName;
    std::memset(&longName.body, 0, sizeof longName.body);
    longName.body.b[3] = 1;
    longName.body.b[24] = 40;
    std::memset(longName.body.b + 25, 'n', 40);
    longName.body.b[65] = 2;
    longName.body.b[66] = 'o';
    longName.body.b[67] = 'k';
    longName.length = 68;
    Msg cut = ReceiveReply(8, longName, 13000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(cut.Str(24), std::string(23, 'n'));
    EXPECT_EQ(cut.Str(48), "ok");

    // A data length word beyond the body.
    Msg d;
    d.U16(2, 36);
    d.U16(8, 100);
    w = SendReply(8, d, 13000);
    ASSERT_EQ(w.length, 110);
    w.length = 60;
    ReceiveReply(8, w, 13000, &err);
    EXPECT_EQ(err, kMGPErrNoFit);

    // Class 53 subtype 14 with more entries than the body holds, in both forms.
    Msg c;
    c.U16(0, 14);
    c.U16(8, 3);
    w = SendRequest(53, c, 13000);
    w.length = 30;
    ReceiveRequest(53, w, 13000, &err);
    EXPECT_EQ(err, kMGPErrNoFit);
    w.length = 40;
    ReceiveRequest(53, w, 13000, &err);
    EXPECT_EQ(err, 0);
    Msg cr;
    cr.U16(2, 14);
    cr.U16(10, 60000);
    w = SendReply(53, cr, 13000);
    ReceiveReply(53, w, 13000, &err);
    EXPECT_EQ(err, kMGPErrNoFit);

    // Bytes beyond a received body read as zeros.
    Wire shortBody;
    std::memset(&shortBody.body, 0x77, sizeof shortBody.body);
    shortBody.length = 4;
    Msg z = ReceiveReply(12, shortBody, 13000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(z.m.b[4], 0);
    EXPECT_EQ(z.m.b[1055], 0);
}

TEST(MGPCodec, SwapStepsAreTheirOwnInverse) {
    // First what one step does, byte by byte, to a record holding 0, 1, 2, ... (the layouts'
    // integers reverse their bytes; bytes that are no integer stay).
    struct Case {
        int cls;
        bool reply;
        std::vector<uint8_t> first16;  // bytes 0-15 after the step; the rest stay as they were
    } cases[] = {
        // Request 20: u16 0, 2, u32 4, 8, 12.
        {20, false, {0x01, 0x00, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x0B, 0x0A, 0x09, 0x08, 0x0F, 0x0E, 0x0D, 0x0C}},
        // Request 26: u16 0, 2, 4, u32 6, 10.
        {26, false, {0x01, 0x00, 0x03, 0x02, 0x05, 0x04, 0x09, 0x08, 0x07, 0x06, 0x0D, 0x0C, 0x0B, 0x0A, 0x0E, 0x0F}},
        // Request 22: u16 0, 2, 6, u64 8 (bytes 4 and 5 are no integer).
        {22, false, {0x01, 0x00, 0x03, 0x02, 0x04, 0x05, 0x07, 0x06, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08}},
        // Request 41: one string at 6, nothing to swap.
        {41, false, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        // Reply 5: u16 0, u32 2, 6, 10.
        {5, true, {0x01, 0x00, 0x05, 0x04, 0x03, 0x02, 0x09, 0x08, 0x07, 0x06, 0x0D, 0x0C, 0x0B, 0x0A, 0x0E, 0x0F}},
        // Reply 12: u16 0, 2.
        {12, true, {0x01, 0x00, 0x03, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        // Reply 18: the result code alone.
        {18, true, {0x01, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
    };
    for (const Case& c : cases) {
        tMGPMsg m;
        for (size_t i = 0; i < sizeof m.b; ++i) m.b[i] = uint8_t(i);
        if (c.reply)
            MGPSwapReply(&m, c.cls);
        else
            MGPSwapRequest(&m, c.cls);
        EXPECT_EQ(std::vector<uint8_t>(m.b, m.b + 16), c.first16) << (c.reply ? "reply " : "request ") << c.cls;
        bool restUnchanged = true;
        for (size_t i = 16; i < 64; ++i) restUnchanged &= m.b[i] == uint8_t(i);
        EXPECT_TRUE(restUnchanged) << (c.reply ? "reply " : "request ") << c.cls;
    }

    // Then, for every class, that a second step gives the record back.
    std::mt19937 rng(7);
    for (int cls = 0; cls < kMGPClassCount; ++cls) {
        for (int rep = 0; rep < 20; ++rep) {
            tMGPMsg a;
            for (auto& b : a.b) b = uint8_t(rng());
            // Keep the counted entries of class 53 subtype 14 inside the record.
            a.b[8] = a.b[9] = a.b[10] = a.b[11] = 0;
            tMGPMsg b = a;
            MGPSwapRequest(&b, cls);
            MGPSwapRequest(&b, cls);
            EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "request " << cls;
            b = a;
            MGPSwapReply(&b, cls);
            MGPSwapReply(&b, cls);
            EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "reply " << cls;
        }
    }
}

// Send then receive gives the record back for every class and the subtypes that change the layout
// (bytes of the body; strings short enough for their slots; fields the sender forces excluded).
TEST(MGPCodec, SendThenReceiveRestoresTheRecord) {
    struct Case {
        int cls;
        bool reply;
        int subtypeOffset;
        int subtype;
        uint32_t version;
    };
    std::vector<Case> cases;
    for (int cls = 0; cls < kMGPClassCount; ++cls) {
        if (cls == 8 || cls == 4 || cls == 50 || cls == 66) continue;  // their own tests
        cases.push_back({cls, false, -1, 0, 13000});
        cases.push_back({cls, true, -1, 0, 13000});
    }
    for (int st : {2, 3, 6, 8, 15, 17, 18, 29, 1000, 5})
        cases.push_back({9, false, 2, st, 13000});
    for (int st : {6, 12, 21, 1000, 4}) cases.push_back({10, false, 2, st, 13000});
    for (int st : {1, 6, 7, 1000, 3}) cases.push_back({11, false, 2, st, 13000});
    for (int st : {0, 5, 13, 14}) cases.push_back({53, false, 0, st, 13000});
    for (int st : {0, 8, 11, 13, 2}) cases.push_back({58, false, 2, st, 13000});
    for (int st : {3, 4, 6, 7, 12, 19, 21, 22, 25, 27, 33, 43, 45, 8139, 1234, 500})
        cases.push_back({8, true, 2, st, 13000});
    for (int st : {13, 14, 2}) cases.push_back({53, true, 2, st, 13000});
    for (int cls : {7, 60, 62})
        for (int st : {3, 11, 13, 40}) cases.push_back({cls, true, -2, st, 13000});
    for (int cls : {63, 68, 69})
        for (int st : {3, 11, 13, 40}) cases.push_back({cls, true, -10, st, 13000});
    for (int cls : {21, 27, 22}) cases.push_back({cls, false, -1, 0, 12000}), cases.push_back({cls, true, -1, 0, 12000});

    std::mt19937 rng(11);
    for (const Case& c : cases) {
        Msg r;
        for (auto& b : r.m.b) b = uint8_t(rng());
        if (c.subtypeOffset >= 0) r.U16(c.subtypeOffset, uint16_t(c.subtype));
        if (c.subtypeOffset < -1) r.m.b[-c.subtypeOffset] = uint8_t(c.subtype);
        // Info replies of the full subtypes send bytes 76-267 (84-275) as zeros: keep them out here.
        if (c.subtypeOffset == -1 && (c.cls == 7 || c.cls == 60 || c.cls == 62)) r.m.b[2] = 40;
        if (c.subtypeOffset == -1 && (c.cls == 63 || c.cls == 68 || c.cls == 69)) r.m.b[10] = 40;
        if (c.subtypeOffset == -1 && (c.cls == 9 || c.cls == 53)) r.U16(c.cls == 9 ? 2 : 0, 77);
        // Fields that size the body: small values.
        if (c.cls == 68 && !c.reply) r.U16(0, 40);
        if (c.cls == 9 && !c.reply) r.U16(8, 20), r.U16(10, 20), r.m.b[6] = 5;
        if (c.cls == 10 && !c.reply) r.U16(6, 20), r.U16(10, 20);
        if (c.cls == 53) r.U16(c.reply ? 10 : 8, 3);
        if (c.cls == 8) r.U16(8, c.subtype == 22 ? 8 : 30), r.m.b[11] = 5, r.m.b[14] = 5, r.m.b[15] = 0;
        if (c.cls == 22 || c.cls == 21 || c.cls == 27) r.m.b[8 + 10] = 10, r.m.b[16] = 10;
        if (c.cls == 8 && c.subtype == 43) r.m.b[94 + 10] = 10;
        if (c.cls == 30 || c.cls == 59) r.U16(6, 0), r.m.b[9] = 5;
        if (c.cls == 58) r.m.b[4] = 5;
        if (c.cls == 19) r.m.b[34] = 5;
        if (c.cls == 33 && !c.reply) continue;
        Wire w = c.reply ? SendReply(c.cls, r, c.version) : SendRequest(c.cls, r, c.version);
        ASSERT_EQ(w.err, 0) << c.cls << "/" << c.subtype;
        ZPErr err = 0;
        Msg back = c.reply ? ReceiveReply(c.cls, w, c.version, &err) : ReceiveRequest(c.cls, w, c.version, &err);
        ASSERT_EQ(err, 0) << c.cls << "/" << c.subtype;
        int n = w.length;
        if (c.cls == 51 && !c.reply && n == 22) continue;
        std::vector<uint8_t> expected = Bytes(r.m, 0, n), got = Bytes(back.m, 0, n);
        // Old peers: 64-bit counters travel as 32 bits (checked in their own tests).
        if (c.version < 12100 && (c.cls == 21 || c.cls == 27 || c.cls == 22)) {
            int lo = c.cls == 22 && !c.reply ? 8 : (c.cls == 22 ? 42 : (c.reply ? 6 : 40));
            int hi = c.cls == 22 && !c.reply ? 16 : (c.cls == 22 ? 58 : (c.reply ? 14 : 56));
            for (int i = lo; i < hi && i < n; ++i) expected[size_t(i)] = got[size_t(i)] = 0;
        }
        EXPECT_EQ(got, expected) << "class " << c.cls << (c.reply ? " reply" : " request") << " subtype " << c.subtype;
    }
}

TEST(MGPCodec, InPlaceEncodeAndDecodeMatchSeparateBuffers) {
    Msg r;
    r.U16(2, 43);
    r.U64(128, 0x1122334455667788ull);
    r.U64(22, 0x0102030405060708ull);
    Wire w = SendReply(8, r, 12000);
    tMGPMsg inPlace = r.m;
    int length = 0;
    ASSERT_EQ(MGPEncodeReply(8, &inPlace, &inPlace, -1, &length, 12000), 0);
    EXPECT_EQ(length, w.length);
    EXPECT_EQ(0, std::memcmp(inPlace.b, w.body.b, size_t(length)));

    Msg s;
    s.U16(2, 1);
    s.Str(24, "abc");
    s.Str(48, "xyz");
    w = SendRequest(8, s, 13000);
    tMGPMsg buf = w.body;
    ASSERT_EQ(MGPDecodeRequest(8, &buf, &buf, w.length, 13000), 0);
    Msg back;
    back.m = buf;
    EXPECT_EQ(back.Str(24), "abc");
    EXPECT_EQ(back.Str(48), "xyz");
}

TEST(MGPCodec, GetFixedSize) {
    EXPECT_EQ(GetFixedSize(8), 8);
    EXPECT_EQ(GetFixedSize(9), 0);
}

}  // namespace
