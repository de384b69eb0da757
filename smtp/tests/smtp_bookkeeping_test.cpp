// The delivery bookkeeping block, the recipient collation of an outbound message and the pieces of
// the message object that need no core server: EHLO keywords, the packet queue and its cursor,
// the size estimates.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "charset/crc.h"
#include "mime/calform.h"
#include "mime/immime.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "smtp/xmgp_frame.h"
#include "mgp/mgp_codec.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "data/ml_item.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"
#include "zr_kernel.h"

namespace {

std::vector<uint8_t> Block(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words) {
        uint8_t x[4];
        ZPPutBE32(x, w);
        b.insert(b.end(), x, x + 4);
    }
    return b;
}

// An entry word: CRC in the high half, counter in the low half.
uint32_t E(uint16_t crc, uint16_t counter = 0) { return uint32_t(crc) << 16 | counter; }

uint16_t CRC(const std::string& name, bool v1 = false) {
    uint8_t counted[256];
    counted[0] = uint8_t(name.size());
    std::memcpy(counted + 1, name.data(), name.size());
    return BookkeepingCRC(counted, v1);
}

TEST(ISDBlock, AddRecipientBuildsSectionsAsWritten) {
    tISDBlock b;
    EXPECT_TRUE(b.IsISDEmpty());
    EXPECT_EQ(b.GetISDVersion(), 2u);
    ASSERT_TRUE(b.AddDeliveredRecipient(0x1234));
    EXPECT_EQ(b.bytes, Block({2, 1, 4, 8, 1, E(0x1234)}));
    ASSERT_TRUE(b.AddDeliveredRecipient(0xBEEF));
    EXPECT_EQ(b.bytes, Block({2, 1, 4, 12, 2, E(0x1234), E(0xBEEF)}));
    // The same CRC again changes nothing.
    ASSERT_TRUE(b.AddDeliveredRecipient(0xBEEF));
    EXPECT_EQ(b.bytes.size(), 28u);
    // A failed recipient opens a second section behind the first.
    ASSERT_TRUE(b.AddFailedRecipient(0x0101));
    EXPECT_EQ(b.bytes, Block({2, 2, 4, 12, 2, E(0x1234), E(0xBEEF), 1, 8, 1, E(0x0101)}));
    // An entry added to the first section moves the second one along.
    ASSERT_TRUE(b.AddDeliveredRecipient(0x0202));
    EXPECT_EQ(b.bytes, Block({2, 2, 4, 16, 3, E(0x1234), E(0xBEEF), E(0x0202), 1, 8, 1, E(0x0101)}));
    EXPECT_TRUE(b.Walks());
    EXPECT_EQ(b.Counter(0x0202, kISDDelivered), 0);
    EXPECT_EQ(b.Counter(0x0101, kISDDelivered), -1);
}

TEST(ISDBlock, RetryCountsUpAndRemovesAtTheLimit) {
    tISDBlock b;
    // With a limit of 3: added with counter 0, then counters 1 and 2, then removal.
    const int expected[] = {1, 1, 1, 0};
    const int32_t counters[] = {0, 1, 2, -1};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(b.UpdateRecipientCount(0x4242, 3), expected[i]) << "call " << i;
        EXPECT_EQ(b.Counter(0x4242, kISDFailed), counters[i]) << "call " << i;
    }
    // The emptied last section is cut off with its header count.
    EXPECT_EQ(b.bytes, Block({2, 0}));
    // A limit of 0 fails an unknown recipient at once and records nothing.
    tISDBlock z;
    EXPECT_EQ(z.UpdateRecipientCount(0x4242, 0), 0);
    EXPECT_TRUE(z.IsISDEmpty());
}

TEST(ISDBlock, RemovalKeepsOrCutsSectionsAsTheOperationSays) {
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        std::function<void(tISDBlock&)> op;
        std::vector<uint8_t> after;
    } cases[] = {
        {"delete leaves an empty section", Block({2, 1, 1, 8, 1, E(7, 2)}),
         [](tISDBlock& b) { EXPECT_TRUE(b.DeleteFailedRecipient(7)); }, Block({2, 1, 1, 4, 0})},
        {"delete of a delivered entry in the middle", Block({2, 1, 4, 16, 3, E(1), E(2), E(3)}),
         [](tISDBlock& b) { EXPECT_TRUE(b.DeleteDeliveredRecipient(2)); }, Block({2, 1, 4, 12, 2, E(1), E(3)})},
        {"delete of what is not there", Block({2, 1, 4, 8, 1, E(1)}),
         [](tISDBlock& b) { EXPECT_FALSE(b.DeleteDeliveredRecipient(9)); }, Block({2, 1, 4, 8, 1, E(1)})},
        {"retries used up in a section with others", Block({2, 2, 1, 12, 2, E(5, 2), E(6, 1), 4, 8, 1, E(9)}),
         [](tISDBlock& b) { EXPECT_EQ(b.UpdateRecipientCount(5, 3), 0); },
         Block({2, 2, 1, 8, 1, E(6, 1), 4, 8, 1, E(9)})},
        {"retries used up on the last entry of a busy section", Block({2, 1, 1, 12, 2, E(5), E(6, 2)}),
         [](tISDBlock& b) { EXPECT_EQ(b.UpdateRecipientCount(6, 3), 0); }, Block({2, 1, 1, 8, 1, E(5)})},
        {"a counter below the limit is stored", Block({2, 1, 1, 8, 1, E(5, 1)}),
         [](tISDBlock& b) { EXPECT_EQ(b.UpdateRecipientCount(5, 144), 1); }, Block({2, 1, 1, 8, 1, E(5, 2)})},
    };
    for (Case& c : cases) {
        tISDBlock b;
        b.bytes = c.block;
        c.op(b);
        EXPECT_EQ(b.bytes, c.after) << c.what;
    }
}

TEST(ISDBlock, DamagedBlocksAreReadNoFurtherThanTheyWalk) {
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        bool walks;
        bool resume;
        int32_t delivered5;  // counter of CRC 5 in section 4, -1 none
    } cases[] = {
        {"short", {0, 0, 0, 2, 0}, false, false, -1},
        {"unknown version", Block({3, 1, 4, 8, 1, E(5)}), false, false, -1},
        {"section count past the block", Block({2, 7, 4, 8, 1, E(5)}), false, false, 0},
        {"negative section count", Block({2, 0xFFFFFFFF, 4, 8, 1, E(5)}), false, false, 0},
        {"entry count past its section", Block({2, 1, 4, 8, 9, E(5)}), false, false, -1},
        {"length past the block", Block({2, 1, 4, 400, 1, E(5)}), false, false, -1},
        {"negative length", Block({2, 1, 4, 0xFFFFFFF8, 1, E(5)}), false, false, -1},
        {"sound, with a resume marker", Block({2, 2, 2, 4, 0, 4, 8, 1, E(5)}), true, true, 0},
        {"a bare resume marker", Block({2, 1, 2, 0}), true, true, -1},
        {"a resume marker without room for its head", Block({2, 1, 2}), false, false, -1},
        {"version 1", Block({1, 1, 4, 8, 1, E(5, 0)}), true, false, 0},
    };
    for (const Case& c : cases) {
        tISDBlock b;
        b.bytes = c.block;
        EXPECT_EQ(b.Walks(), c.walks) << c.what;
        EXPECT_EQ(b.HasResumeSection(), c.resume) << c.what;
        EXPECT_EQ(b.Counter(5, kISDDelivered), c.delivered5) << c.what;
        // Nothing is written into a block that does not walk, and a sound one takes the entry.
        std::vector<uint8_t> before = b.bytes;
        bool added = b.AddFailedRecipient(0x77);
        if (!c.walks) {
            EXPECT_FALSE(added) << c.what;
            EXPECT_EQ(b.bytes, before) << c.what;
        } else {
            EXPECT_TRUE(added) << c.what;
            EXPECT_TRUE(b.Walks()) << c.what;
            EXPECT_EQ(b.Counter(0x77, kISDFailed), 0) << c.what;
        }
        // No retry count is taken from a damaged block.
        EXPECT_LE(b.bytes.size(), before.size() + 16) << c.what;
    }
}

TEST(ISDBlock, BookkeepingCRCStartsByVersion) {
    // CRC-16 with polynomial 0x1021 over the length byte and the name, returned byte-swapped.
    const std::string name = "bob@example.org";
    std::string counted = std::string(1, char(name.size())) + name;
    EXPECT_EQ(CRC(name, false), CalcCRC16(counted.data(), uint32_t(counted.size()), 0xFFFF));
    EXPECT_EQ(CRC(name, true), CalcCRC16(counted.data(), uint32_t(counted.size()), 0));
    EXPECT_NE(CRC(name, false), CRC(name, true));
    // CRC-16/CCITT-FALSE of "123456789" is 0x29B1; the digest gives it byte-swapped.
    EXPECT_EQ(CalcCRC16("123456789", 9, 0xFFFF), 0xB129);
}

TEST(RecipientLists, RecordsAndCRCLists) {
    CSMTPRecipientList l;
    uint8_t name[] = {3, 'a', '@', 'b'};
    ASSERT_TRUE(l.AddRecipientRecord(kRecipToDeliver, 4, 0, "a@b", name, false, 0));
    ASSERT_TRUE(l.AddRecipientRecord(kRecipFailed, 5, 1, nullptr, name, true, -107));
    ASSERT_EQ(l.Count(), 2u);
    tRecipientRecord* r = l.FirstRecipientRecord();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, "a@b");
    EXPECT_EQ(r->crc, CRC("a@b"));
    r = l.NextRecipientRecord();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->hasAddress);
    EXPECT_EQ(r->crc, CRC("a@b", true));
    EXPECT_EQ(r->error, -107);
    EXPECT_EQ(l.NextRecipientRecord(), nullptr);
    l.DisposeRecipientRecords();
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_EQ(l.FirstRecipientRecord(), nullptr);
    CRecipList crcs;
    EXPECT_TRUE(crcs.AddCRC(0));
    EXPECT_TRUE(crcs.AddCRC(0x1FFFF));  // compared by the low 16 bits
    EXPECT_TRUE(crcs.HasCRC(0));
    EXPECT_TRUE(crcs.HasCRC(0xFFFF));
    EXPECT_FALSE(crcs.HasCRC(1));
}

TEST(SizeEstimate, AttachmentsAndTheMessage) {
    struct Case {
        int16_t size;
        const char* type;
        uint64_t bytes;
    } cases[] = {
        {3, "BINA", 4224},    // 4096 Base64 characters: 64 lines of 66 bytes
        {3, "TEXT", 3072},
        {0, "BINA", 0},
        {1, "BINA", 1408},    // 1364 characters: 21 lines of 66 (1386), and 20 + 2
        {-2, "TEXT", 2048u * 1024},
    };
    for (const Case& c : cases) EXPECT_EQ(AttachmentSizeEstimate(c.size, c.type), c.bytes) << c.size << c.type;
    // With its 160 header bytes a 3 KB binary attachment adds 4384.
    EXPECT_EQ(AttachmentSizeEstimate(3, "BINA") + 160, 4384u);
    // The line length is clamped as the encoder clamps it: 0 no longer divides by zero.
    EXPECT_EQ(ClampEncoderLineLength(0), 40);
    EXPECT_EQ(ClampEncoderLineLength(-5), 40);
    EXPECT_EQ(ClampEncoderLineLength(76), 76);
    EXPECT_EQ(ClampEncoderLineLength(9999), 502);
    // B = 1000, L = 40 (from 0): E = 1000 + 25 * 2 + 2 = 1052; other form +250; 3 recipients +60; +200.
    EXPECT_EQ(MessageSizeEstimate(1000, 0, 1, 100, 3, 0), 1052u + 250 + 60 + 200);
    EXPECT_EQ(MessageSizeEstimate(1000, 76, 3, 145, 0, 500), 3000u + 4096 + 500 + 200);
    EXPECT_EQ(MessageSizeEstimate(1000, 100, 2, 161, 1, 0), 1500u + 580 + 11 * 3 + 1000 + 20 + 200);
}

// ---- the message object off line ------------------------------------------------------------------
class MsgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedPool = gSMTPCln.packetPool;
        gSMTPCln.packetPool = new CISMemoryChunk(16, kPacketSize);
        savedObjects = gSMTPCln.messageObjects;
        savedSettings = gSMTPClnSettings;
        gSMTPClnSettings = tSMTPClnSettings{};
    }
    void TearDown() override {
        delete gSMTPCln.packetPool;
        gSMTPCln.packetPool = savedPool;
        EXPECT_EQ(gSMTPCln.messageObjects, savedObjects);
        gSMTPClnSettings = savedSettings;
    }
    // Runs the body in a task of the kernel with a message object on an unconnected connection.
    void WithMsg(const std::function<void(CSMTPMsg&)>& body) {
        static const std::function<void(CSMTPMsg&)>* current;
        current = &body;
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                CMGConnObject conn;
                auto* m = new CSMTPMsg(&conn, nullptr, 0);
                m->AddRef();
                (*current)(*m);
                m->closing = 1;
                m->Release();
            }, nullptr);
        });
    }
    CISMemoryChunk* savedPool = nullptr;
    int32_t savedObjects = 0;
    tSMTPClnSettings savedSettings;
};

struct Entry {
    uint16_t flags;
    std::string name;
};
constexpr uint16_t R = kNameDeliverBit | 4;  // an Internet address still to deliver

std::vector<uint8_t> Packet(int16_t type, int16_t index, uint16_t count, const std::vector<uint8_t>& payload,
                            bool last = true) {
    std::vector<uint8_t> p(kMGPRecvRecord, 0);
    ZPStore16(p.data(), 40);
    ZPStore16(p.data() + 2, uint16_t(type));
    ZPStore16(p.data() + 4, uint16_t(index));
    ZPStore16(p.data() + 8, uint16_t(count | (last ? 0x8000 : 0)));
    if (!payload.empty()) std::memcpy(p.data() + 10, payload.data(), std::min(payload.size(), size_t(kPacketSize - 10)));
    return p;
}

std::vector<std::vector<uint8_t>> RecipientPackets(int16_t kind, const std::vector<Entry>& entries) {
    std::vector<std::vector<uint8_t>> out;
    size_t k = 0;
    while (k < entries.size()) {
        std::vector<uint8_t> body(kPacketSize, 0);
        uint8_t* p = body.data();
        uint16_t n = 0;
        while (k < entries.size() && (p - body.data()) + 16 + entries[k].name.size() < kPacketSize - 10) {
            tMGPItemHeader h{};
            h.flags = uint16_t(entries[k].flags | kMGPItemLongForm);
            h.name[0] = uint8_t(entries[k].name.size());
            std::memcpy(h.name + 1, entries[k].name.data(), entries[k].name.size());
            p = PackItemHeader(&h, nullptr, nullptr, p);
            n++;
            k++;
        }
        body.resize(size_t(p - body.data()));
        out.push_back(Packet(kind, -1, n, body));
    }
    return out;
}

std::vector<uint8_t> ISDPacket(const std::vector<uint8_t>& block) {
    return Packet(36, 0, uint16_t(block.size()), block);
}

void Feed(CSMTPMsg& m, std::vector<uint8_t> p) { m.HandleObjData(p.data()); }

// An invitation whose calendar data lists Internet attendees that are not among its recipients
// becomes a cancellation to them: the recipients, body and attachment records leave the queue, the
// subject becomes "Canceled: " and its first 70 characters, and one recipient record per removed
// attendee follows the subject (the later one first). With every attendee a recipient nothing
// changes.
std::string CalendarData(const std::vector<std::string>& attendees) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1@demo.example\r\n"
                       "DTSTART:20261220T100000Z\r\nDTEND:20261220T110000Z\r\nSUMMARY:Planning\r\n";
    for (const std::string& a : attendees) text += "ATTENDEE;CUTYPE=INDIVIDUAL:mailto:" + a + "\r\n";
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    std::string value;
    EXPECT_TRUE(MakeCalFormData(text.c_str(), text.size() + 1, &value));
    return value;
}

std::vector<uint8_t> SubjectPacket(const std::string& subject) {
    std::vector<uint8_t> p = Packet(9, -1, 0, {});
    p[8] = uint8_t(subject.size());
    std::memcpy(p.data() + 9, subject.data(), subject.size());
    return p;
}

TEST_F(MsgTest, RemovedAttendeesGetTheMessageAsACancellation) {
    struct Case {
        const char* what;
        std::vector<std::string> attendees;
        int32_t cancelled;
    } cases[] = {
        {"two removed", {"ann@one.example", "bob@two.example", "cy@two.example"}, 2},
        {"every attendee a recipient", {"ann@one.example"}, 0},
    };
    const std::string savedSite = gSMTPCln.siteName;
    std::snprintf(gSMTPCln.siteName, sizeof gSMTPCln.siteName, "Demo Site");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WithMsg([&](CSMTPMsg& m) {
            m.pRFCMsg = new CIMMIME();
            m.formID = 161;
            const std::string data = CalendarData(c.attendees);
            m.calFormData.assign(data.begin(), data.end());
            const std::string subject(100, 's');
            Feed(m, Packet(44, -1, 0, {}));
            Feed(m, SubjectPacket(subject));
            for (auto& p : RecipientPackets(4, {{R, "ann@one.example"}})) Feed(m, p);
            Feed(m, Packet(6, -1, 5, {'B', 'o', 'd', 'y', '.'}));
            Feed(m, Packet(44, 0, 0, {}));
            Feed(m, Packet(24, -1, 0, {}));
            m.StartNextBatch();
            m.ProcessQueue(csmCollatingRecipients);
            ASSERT_EQ(m.state, csmResolvingDomain);
            const size_t before = m.QueuedPackets();
            EXPECT_EQ(m.CollectCancellations(), c.cancelled);
            EXPECT_EQ(m.cancelsComputed, 1);
            std::vector<int> types;
            for (size_t i = 0; i < m.QueuedPackets(); i++) types.push_back(int(ZPLoad16(m.QueuedPacket(i) + 2)));
            if (c.cancelled == 0) {
                EXPECT_EQ(m.QueuedPackets(), before);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.QueuedPacket(1) + 9), m.QueuedPacket(1)[8]), subject);
                return;
            }
            // The message's own record, the subject, the two cancellation records, the end.
            ASSERT_EQ(types, (std::vector<int>{44, 9, 4, 4, 24}));
            const uint8_t* s = m.QueuedPacket(1);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 9), s[8]), "Canceled: " + subject.substr(0, 70));
            std::vector<std::string> names;
            for (size_t i = 2; i < 4; i++) {
                const uint8_t* p = m.QueuedPacket(i);
                EXPECT_EQ(ZPLoad16(p + 4), i == 2 ? 1 : 0);  // the later one first
                tMGPItemHeader h{};
                ASSERT_NE(UnpackItemHeader(&h, p + 10, p + kPacketSize), nullptr);
                EXPECT_EQ(h.flags, 0xC004);
                names.emplace_back(reinterpret_cast<const char*>(h.name + 1), h.name[0]);
            }
            EXPECT_EQ(names, (std::vector<std::string>{"cy@two.example,Demo Site", "bob@two.example,Demo Site"}));
            // The next batch takes them as the message's recipients.
            m.StartNextBatch();
            m.ProcessQueue(csmCollatingRecipients);
            std::vector<std::string> batch;
            for (size_t i = 0; i < m.recipients.Count(); i++) batch.push_back(m.recipients[i].address);
            std::sort(batch.begin(), batch.end());
            EXPECT_EQ(batch, (std::vector<std::string>{"bob@two.example", "cy@two.example"}));
        });
    }
    std::snprintf(gSMTPCln.siteName, sizeof gSMTPCln.siteName, "%s", savedSite.c_str());
}

// Collates one batch after another until the message is done; the addresses of each batch.
std::vector<std::vector<std::string>> Batches(CSMTPMsg& m) {
    std::vector<std::vector<std::string>> out;
    for (int pass = 0; pass < 1000; pass++) {
        m.StartNextBatch();
        m.ProcessQueue(csmCollatingRecipients);
        if (m.state != csmResolvingDomain) break;
        std::vector<std::string> batch;
        for (size_t i = 0; i < m.recipients.Count(); i++)
            if (m.recipients[i].deliverystate != kRecipFailed) batch.push_back(m.recipients[i].address);
        out.push_back(batch);
    }
    return out;
}

TEST_F(MsgTest, RecipientsCollateIntoBatchesOfOneDomain) {
    WithMsg([](CSMTPMsg& m) {
        std::vector<Entry> entries;
        for (int i = 0; i < 200; i++)
            entries.push_back({R, "user" + std::to_string(i) + "@d" + std::to_string(i % 5) + ".example"});
        for (auto& p : RecipientPackets(4, entries)) Feed(m, p);
        Feed(m, Packet(6, -1, 0, {}));
        Feed(m, Packet(24, -1, 0, {}));
        auto batches = Batches(m);
        // 40 recipients in each of 5 domains: one batch per domain, each within 64.
        ASSERT_EQ(batches.size(), 5u);
        std::set<std::string> domains, all;
        for (auto& b : batches) {
            ASSERT_EQ(b.size(), 40u);
            std::string d = b[0].substr(b[0].find('@'));
            EXPECT_TRUE(domains.insert(d).second) << d;
            for (auto& a : b) {
                EXPECT_EQ(a.substr(a.find('@')), d);
                EXPECT_TRUE(all.insert(a).second) << a;
            }
        }
        EXPECT_EQ(all.size(), 200u);
        EXPECT_EQ(m.state, csmCleaningUp);
    });
}

TEST_F(MsgTest, BatchesHoldAtMost64AndALaterPassTakesTheRest) {
    WithMsg([](CSMTPMsg& m) {
        std::vector<Entry> entries;
        for (int i = 0; i < 100; i++) entries.push_back({R, "u" + std::to_string(i) + "@one.example"});
        for (auto& p : RecipientPackets(5, entries)) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        auto batches = Batches(m);
        ASSERT_EQ(batches.size(), 2u);
        EXPECT_EQ(batches[0].size(), 64u);
        EXPECT_EQ(batches[1].size(), 36u);
        EXPECT_EQ(batches[0][0], "u0@one.example");
        EXPECT_EQ(batches[1][0], "u64@one.example");
    });
}

TEST_F(MsgTest, TenThousandRecipientsInFiveHundredDomains) {
    WithMsg([](CSMTPMsg& m) {
        std::vector<Entry> entries;
        for (int i = 0; i < 10000; i++)
            entries.push_back({R, "r" + std::to_string(i) + "@dom" + std::to_string(i % 500) + ".example"});
        for (auto& p : RecipientPackets(4, entries)) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        auto batches = Batches(m);
        ASSERT_EQ(batches.size(), 500u);
        size_t total = 0;
        for (auto& b : batches) {
            EXPECT_EQ(b.size(), 20u);
            total += b.size();
        }
        EXPECT_EQ(total, 10000u);
    });
}

TEST_F(MsgTest, EntriesRefusedSkippedOrDroppedByTheirKind) {
    WithMsg([](CSMTPMsg& m) {
        std::vector<Entry> entries = {
            {R, "first@a.example"},
            {uint16_t(4), "not-for-us@a.example"},  // r bit clear: skipped
            {R, ""},                                 // empty: refused
            {R, "@a.example"},                       // begins with '@': refused
            {R, "Mailer-Daemon@a.example"},          // refused, bounced
            {R, "first@a.example"},                  // the same name: a duplicate
            {R, "other@b.example"},                  // another domain: deferred
            {R, "j\xc3\xbcrgen@a.example"},          // a local part no envelope can carry
            {R, "second@A.EXAMPLE"},                 // the same domain in other case
        };
        for (auto& p : RecipientPackets(4, entries)) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        ASSERT_EQ(m.state, csmResolvingDomain);
        std::vector<std::pair<std::string, int>> got;
        for (size_t i = 0; i < m.recipients.Count(); i++)
            got.push_back({m.recipients[i].address, m.recipients[i].deliverystate});
        std::vector<std::pair<std::string, int>> want = {
            {"first@a.example", kRecipToDeliver},
            {"", kRecipFailed},
            {"@a.example", kRecipFailed},
            {"Mailer-Daemon@a.example", kRecipFailed},
            {"j\xc3\xbcrgen@a.example", kRecipFailed},
            {"second@A.EXAMPLE", kRecipToDeliver},
        };
        EXPECT_EQ(got, want);
        EXPECT_EQ(m.refusedCount, 4);
        EXPECT_EQ(m.deferredCount, 1);
        EXPECT_EQ(std::string(m.batchDomain), "a.example");
        // The refused non-ASCII address is named in a report.
        ASSERT_EQ(m.reports.size(), 1u);
        EXPECT_NE(m.reports[0].find("j\xc3\xbcrgen@a.example"), std::string::npos);
        // The next pass takes the deferred recipient alone.
        auto batches = Batches(m);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0], std::vector<std::string>{"other@b.example"});
    });
}

TEST_F(MsgTest, RelayHostTakesEveryDomainInOneBatch) {
    gSMTPClnSettings.useRelay = true;
    std::snprintf(gSMTPClnSettings.relayHost, sizeof gSMTPClnSettings.relayHost, "relay.example");
    WithMsg([](CSMTPMsg& m) {
        for (auto& p : RecipientPackets(4, {{R, "x@a.example"}, {R, "y@b.example"}})) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        EXPECT_EQ(std::string(m.batchDomain), "relay.example");
        ASSERT_EQ(m.recipients.Count(), 2u);
        EXPECT_EQ(m.recipients[0].address, "x@a.example");
        EXPECT_EQ(m.recipients[1].address, "y@b.example");
        EXPECT_EQ(m.deferredCount, 0);
    });
}

// The bookkeeping of an earlier pass: delivered recipients are left out, failed ones come again
// marked as failed before, and recipients in neither section are not delivered again.
TEST_F(MsgTest, BookkeepingDecidesWhoIsDeliveredAgain) {
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        std::vector<std::pair<std::string, int>> want;
    };
    const uint16_t a = CRC("a@x.example"), b = CRC("b@x.example");
    const uint16_t a1 = CRC("a@x.example", true);
    std::vector<Case> cases = {
        {"no block: everyone", {}, {{"a@x.example", 0}, {"b@x.example", 0}, {"c@x.example", 0}}},
        {"a delivered, b failed once", Block({2, 2, 4, 8, 1, E(a), 1, 8, 1, E(b, 1)}), {{"b@x.example", 1}}},
        {"a bare resume marker keeps the unlisted", Block({2, 1, 2, 0}),
         {{"a@x.example", 0}, {"b@x.example", 0}, {"c@x.example", 0}}},
        {"version 1 CRCs", Block({1, 1, 4, 8, 1, E(a1)}), {}},
        {"version 2 CRC in a version 1 block names nobody", Block({1, 2, 4, 8, 1, E(a), 1, 8, 1, E(a1)}),
         {{"a@x.example", 1}}},
        {"a damaged block delivers to the failed it can read", Block({2, 2, 1, 8, 1, E(b), 4, 999, 1, E(a)}),
         {{"b@x.example", 1}}},
    };
    for (const Case& c : cases) {
        WithMsg([&](CSMTPMsg& m) {
            if (!c.block.empty()) Feed(m, ISDPacket(c.block));
            for (auto& p : RecipientPackets(4, {{R, "a@x.example"}, {R, "b@x.example"}, {R, "c@x.example"}}))
                Feed(m, p);
            Feed(m, Packet(24, -1, 0, {}));
            m.ProcessQueue(csmCollatingRecipients);
            std::vector<std::pair<std::string, int>> got;
            for (size_t i = 0; i < m.recipients.Count(); i++)
                got.push_back({m.recipients[i].address, m.recipients[i].deliverystate});
            EXPECT_EQ(got, c.want) << c.what;
            EXPECT_EQ(m.state, c.want.empty() ? csmCleaningUp : csmResolvingDomain) << c.what;
        });
    }
}

// Two recipients whose bookkeeping CRCs are equal: the block's delivered entry cannot tell them
// apart, so neither is passed over, and neither is taken for a duplicate of the other.
TEST_F(MsgTest, EqualCRCsAreNeverTakenAsDeliveredOrDuplicate) {
    // Find two names of one domain with the same CRC.
    std::map<uint16_t, std::string> seen;
    std::string x, y;
    for (int i = 0; i < 200000 && x.empty(); i++) {
        std::string n = "m" + std::to_string(i) + "@c.example";
        auto [it, fresh] = seen.emplace(CRC(n), n);
        if (!fresh) {
            x = it->second;
            y = n;
        }
    }
    ASSERT_FALSE(x.empty());
    ASSERT_EQ(CRC(x), CRC(y));
    WithMsg([&](CSMTPMsg& m) {
        Feed(m, ISDPacket(Block({2, 1, 4, 8, 1, E(CRC(x))})));
        for (auto& p : RecipientPackets(4, {{R, x}, {R, y}, {R, "z@c.example"}})) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        std::vector<std::string> got;
        for (size_t i = 0; i < m.recipients.Count(); i++) got.push_back(m.recipients[i].address);
        // z is in no section of a block that is not a bare resume marker: it was failed for good.
        EXPECT_EQ(got, (std::vector<std::string>{x, y}));
    });
    // Without a block both go out in the first pass; neither is a duplicate of the other.
    WithMsg([&](CSMTPMsg& m) {
        for (auto& p : RecipientPackets(4, {{R, x}, {R, y}})) Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        ASSERT_EQ(m.recipients.Count(), 2u);
    });
}

TEST_F(MsgTest, AutoReplyToSelfIsDropped) {
    WithMsg([](CSMTPMsg& m) {
        std::snprintf(m.senderAddress, sizeof m.senderAddress, "me@home.example");
        m.senderFlags = kNameAutoBit | 4;
        for (auto& p : RecipientPackets(4, {{R, "ME@home.example"}, {R, "me2@home.example"}, {R, "you@home.example"}}))
            Feed(m, p);
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        std::vector<std::string> got;
        for (size_t i = 0; i < m.recipients.Count(); i++) got.push_back(m.recipients[i].address);
        EXPECT_EQ(got, (std::vector<std::string>{"me2@home.example", "you@home.example"}));
    });
}

TEST_F(MsgTest, AMessageWithoutRecipientsEndsWithTheDamagedBounce) {
    WithMsg([](CSMTPMsg& m) {
        Feed(m, Packet(6, -1, 0, {}));
        Feed(m, Packet(24, -1, 0, {}));
        m.ProcessQueue(csmCollatingRecipients);
        EXPECT_EQ(m.state, csmCleaningUp);
        ASSERT_EQ(m.bounceTexts.size(), 1u);
        EXPECT_EQ(m.bounceTexts[0].second, "(Message appears to be damaged, there are no recipients)");
    });
}

TEST_F(MsgTest, EhloKeywordsSetCapabilities) {
    struct Case {
        const char* keyword;
        uint32_t caps;
        uint32_t maxSize;
    } cases[] = {
        {"SIZE", kCapSize, 0},
        {"size 5000", kCapSize, 5000},
        {"SIZEX", 0, 0},
        {"AUTH=LOGIN PLAIN", kCapAuthLogin | kCapAuthPlain, 0},
        {"AUTH CRAM-MD5", kCapAuthCRAM, 0},
        {"AUTHX", 0, 0},
        {"pipelining", kCapPipelining, 0},
        {"8BITMIME", kCap8BitMIME, 0},
        {"DSN", kCapDSN, 0},
        {"ENHANCEDSTATUSCODES", kCapEnhanced, 0},
        {"STARTTLS", kCapStartTLS, 0},
        {"ETRN", kCapETRN, 0},
        {"XMGP", 0, 0},  // the core server here is older than 9.0
        {"HELP", 0, 0},
    };
    for (const Case& c : cases) {
        WithMsg([&](CSMTPMsg& m) {
            m.ParseEhloKeyword(c.keyword);
            EXPECT_EQ(m.remoteCaps, c.caps) << c.keyword;
            EXPECT_EQ(m.remoteMaxSize, c.maxSize) << c.keyword;
        });
    }
}

TEST_F(MsgTest, PacketQueueAndItsCursor) {
    WithMsg([](CSMTPMsg& m) {
        Feed(m, Packet(3, -1, 0, {}));
        Feed(m, Packet(44, -1, 0, {}));  // the message's own fat record
        Feed(m, Packet(44, 0, 0, {}));
        Feed(m, Packet(44, 1, 0, {}));
        Feed(m, Packet(24, -1, 0, {}));
        EXPECT_EQ(m.QueuedPackets(), 5u);
        EXPECT_EQ(m.attCount, 2);
        EXPECT_EQ(m.eofQueued, 1);
        // No type-7 records: kind 7 index 0 lands on the first attachment's fat record.
        m.RefillQueue(7, 0, 0, 0);
        ASSERT_NE(m.pCurPacket, nullptr);
        EXPECT_EQ(ZPLoad16(m.pCurPacket + 2), 44);
        EXPECT_EQ(int16_t(ZPLoad16(m.pCurPacket + 4)), 0);
        m.RefillQueue(44, int16_t(0x8001), 0, 0);  // a generated index
        ASSERT_NE(m.pCurPacket, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16(m.pCurPacket + 4)), 1);
        // One past the last lands on the last packet.
        m.RefillQueue(44, 2, 0, 0);
        ASSERT_NE(m.pCurPacket, nullptr);
        EXPECT_EQ(ZPLoad16(m.pCurPacket + 2), 24);
        m.RefillQueue(27, 0, 0, 0);
        EXPECT_EQ(m.pCurPacket, nullptr);
        // A packet after closing is ignored.
        m.closing = 1;
        Feed(m, Packet(6, -1, 0, {}));
        EXPECT_EQ(m.QueuedPackets(), 5u);
        m.closing = 0;
    });
}

TEST_F(MsgTest, AnExhaustedPoolIsReportedAndNothingIsQueuedHalf) {
    delete gSMTPCln.packetPool;
    gSMTPCln.packetPool = nullptr;
    WithMsg([](CSMTPMsg& m) {
        Feed(m, Packet(6, -1, 0, {}));
        EXPECT_EQ(m.packetError, 1);
        EXPECT_EQ(m.QueuedPackets(), 0u);
    });
    gSMTPCln.packetPool = new CISMemoryChunk(16, kPacketSize);
}

TEST_F(MsgTest, CountingAttachmentsEstimatesTheirSize) {
    WithMsg([](CSMTPMsg& m) {
        m.state = csmCountingAttachments;
        std::vector<uint8_t> att(kMGPRecvRecord, 0);
        ZPStore16(att.data() + 2, 7);
        ZPStore16(att.data() + 8, 0x8000);
        ZPStore16(att.data() + 22, 3);
        std::memcpy(att.data() + 64, "BINA", 4);
        m.HandleObjData(att.data());
        std::memcpy(att.data() + 64, "TEXT", 4);
        m.HandleObjData(att.data());
        EXPECT_EQ(m.estimatedSize, 4384u + 3232u);
        Feed(m, Packet(24, -1, 0, {}));
        EXPECT_EQ(m.state, csmConversing);
        EXPECT_EQ(m.subState, 1);
    });
}

// The global signature's files: at the end of the data each one is announced by a fat record of
// its own, after the message's own files and before the end of data, with bit 15 in its index.
std::vector<tSMTPSignatureFile>* gSigFiles = nullptr;
int gSigEmbedded = 0;
int gSigLookups = 0;
int SigCount(int* embedded) {
    *embedded = gSigEmbedded;
    return gSigFiles ? int(gSigFiles->size()) : 0;
}
bool SigInfo(int i, tSMTPSignatureFile* out) {
    gSigLookups++;
    if (!gSigFiles || i < 0 || size_t(i) >= gSigFiles->size()) return false;
    if (std::strcmp((*gSigFiles)[size_t(i)].name, "gone") == 0) return false;  // vanished since counted
    *out = (*gSigFiles)[size_t(i)];
    return true;
}
tSMTPSignatureFile SigFile(const char* name, uint64_t data, uint64_t res) {
    tSMTPSignatureFile f;
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.dataForkSize = data;
    f.resForkSize = res;
    return f;
}

TEST_F(MsgTest, GlobalSignatureFilesAreAnnouncedAtTheEndOfTheData) {
    struct Expect {
        const char* name;
        bool embedded;
        uint16_t sizeCode;   // bytes 20-21 of the header
        uint32_t dataFork;
        bool hasRes;
        uint32_t resFork;
    };
    std::vector<tSMTPSignatureFile> files = {
        SigFile("logo.png", 2000, 0),                   // embedded picture, 1 KB
        SigFile("gone", 10, 0),                         // no longer there: left out
        SigFile("terms.txt", 1048000, 576),             // exactly 1 MB in all: 1024 KB
        SigFile("movie.bin", 2 * 1048576 + 5, 0),       // over 1 MB: minus the megabytes
        SigFile("mac.rsrc", 100, 924),                  // both forks
    };
    const std::vector<Expect> expect = {
        {"logo.png", true, 1, 2000, false, 0},
        {"terms.txt", false, 1024, 1048000, true, 576},
        {"movie.bin", false, 0xFFFE, 2 * 1048576 + 5, false, 0},
        {"mac.rsrc", false, 1, 100, true, 924},
    };
    gSigFiles = &files;
    gSigEmbedded = 1;
    SetSMTPSignatureFiles(SigCount, SigInfo);
    WithMsg([&](CSMTPMsg& m) {
        Feed(m, Packet(44, -1, 0, {}));  // the message's own record
        Feed(m, Packet(7, 0, 0, {}));    // one file of its own
        std::vector<uint8_t> eof = Packet(24, -1, 0, {});
        ZPStore16(eof.data(), 77);
        Feed(m, eof);
        ASSERT_EQ(m.QueuedPackets(), 3u + expect.size());
        EXPECT_EQ(ZPLoad16(m.QueuedPacket(1) + 2), 7);
        EXPECT_EQ(ZPLoad16(m.QueuedPacket(m.QueuedPackets() - 1) + 2), 24);  // the end stays last
        EXPECT_EQ(m.attCount, 0);
        for (size_t i = 0; i < expect.size(); i++) {
            SCOPED_TRACE(expect[i].name);
            const uint8_t* p = m.QueuedPacket(2 + i);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(ZPLoad16(p), 77);                       // the end of data's object id
            EXPECT_EQ(ZPLoad16(p + 2), 44);
            EXPECT_EQ(ZPLoad16(p + 4), 0x8000 | (1 + i));      // after the message's own file
            const uint16_t count = ZPLoad16(p + 8);
            EXPECT_TRUE(count & 0x8000);                       // one last block
            const uint8_t* d = p + 10;
            EXPECT_EQ(ZPGetBE16(d), 2);
            EXPECT_EQ(ZPGetBE16(d + 2), 18);
            EXPECT_EQ(ZPGetBE16(d + 4), 2);
            EXPECT_EQ(d[12], expect[i].embedded ? 4 : 0);
            for (int b = 6; b < 20; b++)
                if (b != 12) EXPECT_EQ(d[b], 0) << b;
            EXPECT_EQ(ZPGetBE16(d + 20), expect[i].sizeCode);
            // The field records as a listing reader takes them.
            MLItem item;
            ASSERT_TRUE(MLItem::InitFromObjData(&item, p, kPacketSize - 10, 65001, true, true));
            uint16_t kind = 0;
            uint32_t len = 0;
            const uint8_t* name = MLItem::FindField(&item, 8010, &kind, &len);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), expect[i].name);
            const uint8_t* data = MLItem::FindField(&item, 8095, &kind, &len);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(kind, 14);
            EXPECT_EQ(ZPGetBE32(data), expect[i].dataFork);
            const uint8_t* res = MLItem::FindField(&item, 8096, &kind, &len);
            EXPECT_EQ(res != nullptr, expect[i].hasRes);
            if (res) EXPECT_EQ(ZPGetBE32(res), expect[i].resFork);
            // The record's length covers its header and fields exactly.
            const size_t fields = 7 + std::strlen(expect[i].name) + 10 + (expect[i].hasRes ? 10 : 0);
            EXPECT_EQ(count & 0x7FFF, 22 + fields);
        }
    });
    // Without files, or without the look-ups, nothing is added.
    files.clear();
    WithMsg([&](CSMTPMsg& m) {
        Feed(m, Packet(24, -1, 0, {}));
        EXPECT_EQ(m.QueuedPackets(), 1u);
    });
    SetSMTPSignatureFiles(nullptr, nullptr);
    gSigFiles = nullptr;
}

TEST_F(MsgTest, SignatureFilesStopWhenThePoolRunsOut) {
    std::vector<tSMTPSignatureFile> files;
    for (int i = 0; i < 40; i++) files.push_back(SigFile(("f" + std::to_string(i)).c_str(), 10, 0));
    gSigFiles = &files;
    gSigEmbedded = 0;
    gSigLookups = 0;
    SetSMTPSignatureFiles(SigCount, SigInfo);
    delete gSMTPCln.packetPool;
    gSMTPCln.packetPool = nullptr;
    WithMsg([&](CSMTPMsg& m) {
        Feed(m, Packet(24, -1, 0, {}));
        // The first record finds no block: the loop stops there, and the delivery hears of it
        // through packetError (the end of data is not queued either).
        EXPECT_EQ(m.packetError, 1);
        EXPECT_EQ(gSigLookups, 1);
        EXPECT_EQ(m.QueuedPackets(), 0u);
        EXPECT_EQ(m.eofQueued, 0);
    });
    gSMTPCln.packetPool = new CISMemoryChunk(16, kPacketSize);
    SetSMTPSignatureFiles(nullptr, nullptr);
    gSigFiles = nullptr;
}

// Raw packets to a server of the product: each one an XMGP frame whose head names its length,
// check word and class, and whose payload the codec gives back as the packet that was sent.
TEST(XMGPFrame, HeadChecksTheLengthAgainstTheSharedConstant) {
    struct Case {
        uint8_t head[6];
        bool ok;
        uint16_t length, cls;
    };
    const Case cases[] = {
        {{0x00, 0x10, 0x5A, 0x2C, 0x00, 0x08}, true, 0x10, 8},    // 0x0010 ^ 0x5A3C
        {{0x04, 0x20, 0x5E, 0x1C, 0x00, 0x07}, true, 0x420, 7},   // 0x0420 ^ 0x5A3C
        {{0x00, 0x10, 0x00, 0x10, 0x00, 0x08}, false, 0x10, 8},   // the length itself
        {{0x00, 0x10, 0x5A, 0x2D, 0x00, 0x08}, false, 0x10, 8},   // one bit off
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
    };
    for (const Case& c : cases) {
        uint16_t length = 0, cls = 0;
        EXPECT_EQ(XMGPReadHead(c.head, &length, &cls), c.ok);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(cls, c.cls);
        if (c.ok) {
            uint8_t made[6];
            XMGPPutHead(made, c.length, c.cls);
            EXPECT_EQ(std::memcmp(made, c.head, 6), 0);
        }
    }
}

TEST_F(MsgTest, SendPacketWritesFramesTheReaderDecodesBack) {
    TCPConnInit(nullptr);
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    {
        std::vector<uint8_t> open(kMGPRecvRecord, 0);  // an open reply: ids, count, form, size
        ZPStore16(open.data() + 4, 12);
        ZPStore16(open.data() + 8, 3);
        ZPStore16(open.data() + 10, 145);
        ZPStore32(open.data() + 12, 123456);
        ZPStore16(open.data() + 34, 65001);
        sent.push_back({7, open});
        std::vector<uint8_t> subject = Packet(9, -1, 0, {});
        const char* text = "\x0cSubject line";
        std::memcpy(subject.data() + 8, text, 13);
        sent.push_back({8, subject});
        std::vector<uint8_t> body(600);
        for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 13);
        sent.push_back({8, Packet(6, -1, uint16_t(body.size()), body)});
        sent.push_back({8, Packet(24, -1, 0, {}, false)});  // the end of data is its 8 head bytes
    }
    std::string wire;
    std::thread reader;
    WithMsg([&](CSMTPMsg& m) {
        // No connection: nothing is sent and the caller hears it.
        EXPECT_EQ(m.SendPacket(8, sent[1].second.data(), -1), 7151);
        CTCPConn listener;
        ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
        const uint16_t port = listener.ListeningPort();
        reader = std::thread([&, port] {
            int fd = tk::ConnectTo("127.0.0.1", port);
            if (fd < 0) return;
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0) break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                wire.append(buf, size_t(n));
            }
            close(fd);
        });
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = listener.Listen()) != nullptr; }));
        {
            CCmdStrm strm;
            ASSERT_EQ(strm.Init(c, 30), 0);
            m.pCmdStrm = &strm;
            for (const auto& [cls, packet] : sent) EXPECT_EQ(m.SendPacket(cls, packet.data(), -1), 0);
            m.pCmdStrm = nullptr;
            strm.Close();
            tk::WaitFor([&] { return strm.Event(0) == 2; }, 20000);
        }
        delete c;
    });
    reader.join();
    TCPConnEnd();
    size_t at = 0;
    for (const auto& [cls, packet] : sent) {
        SCOPED_TRACE(cls);
        ASSERT_GE(wire.size(), at + 6);
        uint16_t length = 0, got = 0;
        EXPECT_TRUE(XMGPReadHead(reinterpret_cast<const uint8_t*>(wire.data() + at), &length, &got));
        EXPECT_EQ(got, cls);
        ASSERT_GE(wire.size(), at + 6 + length);
        tMGPMsg body{}, record{};
        std::memcpy(body.b, wire.data() + at + 6, length);
        record = body;
        ASSERT_EQ(MGPDecodeReply(cls, &body, &record, length, kXMGPCodecVersion), 0);
        for (size_t i = 0; i < sizeof record.b; i++)
            if (record.b[i] != packet[i]) {
                ADD_FAILURE() << "byte " << i << ": " << int(record.b[i]) << " for " << int(packet[i]);
                break;
            }
        at += 6 + length;
    }
    EXPECT_EQ(at, wire.size());
}

TEST(Queues, FirstInFirstOutWithIdentityRemoval) {
    tQueuedSMTPMsgQ q;
    EXPECT_EQ(q.PopMsgQEntry().Index, 0);
    for (int16_t i = 1; i <= 3; i++) ASSERT_TRUE(q.AddMsgQEntry({10, i, 1, 0, 0}));
    const tQueuedSMTPMsg* two = q.FindIndex(2);
    ASSERT_NE(two, nullptr);
    q.RemoveMsgQEntry(two);
    EXPECT_EQ(q.Count(), 2u);
    EXPECT_EQ(q.PopMsgQEntry().Index, 1);
    EXPECT_EQ(q.PopMsgQEntry().Index, 3);
    EXPECT_TRUE(q.Empty());
    ASSERT_TRUE(q.AddMsgQEntry({10, 5, 1, 0, 0}));
    q.RemoveMsgQEntry(nullptr);
    EXPECT_TRUE(q.Empty());
}

}  // namespace
