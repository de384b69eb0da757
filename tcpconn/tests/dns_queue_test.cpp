// The request queue against scripted name servers on loopback: retries and rotation across
// three servers, answers that must be refused (wrong question, duplicates), hostile answers,
// and the resolver going inactive while callers wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "dns_testkit.h"
#include "zp/zp_clock.h"

namespace {

class DNSQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg.number[{85, 1516}] = 1;  // one second per try
        cfg.number[{85, 1517}] = 2;  // two sends per server
    }
    void TearDown() override {
        for (auto& s : servers) s->Stop();
        for (auto& l : logs) std::remove(l.c_str());
    }
    // Starts one scripted server per mode on hosts 2, 3, 4 of this process's loopback net.
    void Start(const std::vector<std::string>& modes) {
        std::vector<std::string> addrs;
        for (size_t i = 0; i < modes.size(); i++) {
            std::string addr = dk::Addr(int(2 + i));
            std::string log = dk::TempPath("q" + std::to_string(i));
            std::remove(log.c_str());
            auto c = std::make_unique<dk::Child>();
            ASSERT_TRUE(c->Start({"/usr/bin/python3", std::string(ZR_SOURCE_DIR) + "/tcpconn/tests/dns_script_server.py", addr,
                                  dk::PortText(), modes[i], log},
                                 "ready"))
                << modes[i];
            servers.push_back(std::move(c));
            logs.push_back(log);
            addrs.push_back(addr);
        }
        cfg.Servers(addrs);
    }
    // Every server of the test answers: a try waits long enough that a server slowed by a loaded
    // machine is not taken for a silent one and asked again, which would change the counts.
    void AllAnswer() { cfg.number[{85, 1516}] = 10; }
    // Queries server i received for name.
    int Received(size_t i, const std::string& name) {
        int n = 0;
        for (const auto& l : dk::Lines(dk::ReadFile(logs[i])))
            if (l.rfind(name + " ", 0) == 0) n++;
        return n;
    }
    // One query through the queue; the answer's first A address as text ("" for none), its
    // RCODE and the request's result.
    struct Outcome {
        int32_t result = -99;
        int rcode = -1;
        std::string addr;
        bool truncated = false;
    };
    static Outcome Ask(const char* name, uint16_t type = kDNSTypeA, bool rbl = false) {
        Outcome o;
        DNSRequest* r = rbl ? QueryRBL(name) : QueryUDP(name, type, false);
        EXPECT_NE(r, nullptr);
        if (!r) return o;
        EXPECT_TRUE(ZPTaskAcqSemaphore(r->semaphore, 1, true));
        o.result = r->result;
        if (r->result == 0) {
            DNSMessageReader rd(r->message, size_t(r->length));
            o.rcode = rd.RCode();
            o.truncated = rd.Truncated();
            for (int i = 0; i < rd.ANCount(); i++) {
                const DNSRecordView* v = rd.Answer(i);
                if (!v) break;
                if (v->type == kDNSTypeA && v->rdlength == 4) {
                    char b[32];
                    std::snprintf(b, sizeof b, "%u.%u.%u.%u", v->rdata[0], v->rdata[1], v->rdata[2], v->rdata[3]);
                    o.addr = b;
                    break;
                }
            }
        }
        DNSFreeRequest(r);
        return o;
    }

    dk::TableConfig cfg;
    std::vector<std::unique_ptr<dk::Child>> servers;
    std::vector<std::string> logs;
};

TEST_F(DNSQueueTest, SilentThenRefusingServerThenAnswer) {
    Start({"silent", "refused", "normal"});
    dk::WithResolver(cfg, false, [&] {
        Outcome o = Ask("host.ok.test");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.rcode, 0);
        EXPECT_EQ(o.addr, "192.0.2.5");
        EXPECT_EQ(DNSQueueLength(), 0u);
    });
    EXPECT_EQ(Received(0, "host.ok.test"), 2);  // the retry count, then the next server
    EXPECT_EQ(Received(1, "host.ok.test"), 1);  // REFUSED moves on at once
    EXPECT_EQ(Received(2, "host.ok.test"), 1);
}

TEST_F(DNSQueueTest, EveryServerSilentGivesTimeoutAfterEachHadItsTries) {
    cfg.number[{85, 1517}] = 1;  // a retry count of 1 sends once per server
    Start({"silent", "silent", "silent"});
    dk::WithResolver(cfg, false, [&] { EXPECT_EQ(Ask("gone.ok.test").result, 10060); });
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(Received(i, "gone.ok.test"), 1) << i;
}

TEST_F(DNSQueueTest, NameErrorWithoutAuthorityMovesOnUnlessBlockList) {
    AllAnswer();
    Start({"nxnoaa", "normal"});
    dk::WithResolver(cfg, false, [&] {
        Outcome o = Ask("abc.ok.test");
        EXPECT_EQ(o.rcode, 0);
        EXPECT_EQ(o.addr, "192.0.2.4");
        Outcome b = Ask("2.0.0.127.ok.test", kDNSTypeA, true);
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.rcode, 3);  // final for a block-list query
    });
    EXPECT_EQ(Received(1, "abc.ok.test"), 1);
    EXPECT_EQ(Received(1, "2.0.0.127.ok.test"), 0);
}

TEST_F(DNSQueueTest, RefusedFromTheLastServerIsDelivered) {
    AllAnswer();
    Start({"servfail", "refused"});
    dk::WithResolver(cfg, false, [&] {
        Outcome o = Ask("x.ok.test");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.rcode, 5);
    });
    EXPECT_EQ(Received(0, "x.ok.test"), 1);
    EXPECT_EQ(Received(1, "x.ok.test"), 1);
}

TEST_F(DNSQueueTest, FirstConfiguredSlotIsAskedFirst) {
    AllAnswer();
    Start({"normal", "normal"});
    // Slot 0 empty, slot 1 "0.0.0.0" (not a server), slot 2 the second server.
    cfg.Servers({"", "0.0.0.0", dk::Addr(3)});
    dk::WithResolver(cfg, false, [&] {
        EXPECT_EQ(DNSServerCount(), 1);
        EXPECT_EQ(Ask("slot.ok.test").addr, "192.0.2.5");
    });
    EXPECT_EQ(Received(0, "slot.ok.test"), 0);
    EXPECT_EQ(Received(1, "slot.ok.test"), 1);
}

TEST_F(DNSQueueTest, AnswerWithAnotherQuestionIsNotTaken) {
    Start({"normal"});
    dk::WithResolver(cfg, false, [&] {
        for (int i = 0; i < 3; i++) {
            Outcome o = Ask("q.spoof.test");
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.addr, "192.0.2.2");  // never the forged 203.0.113.66
        }
    });
}

TEST_F(DNSQueueTest, DuplicatedAndLateAnswers) {
    Start({"normal"});
    dk::WithResolver(cfg, false, [&] {
        EXPECT_EQ(Ask("d.dup.test").addr, "192.0.2.2");
        // The duplicate left behind must not answer the next query.
        EXPECT_EQ(Ask("next.ok.test").addr, "192.0.2.5");
        // The first send is ignored by the server; the resend is answered.
        EXPECT_EQ(Ask("ll.late.test").addr, "192.0.2.3");
    });
    EXPECT_EQ(Received(0, "ll.late.test"), 2);
}

TEST_F(DNSQueueTest, HostileAnswersAreReadWithinBounds) {
    Start({"normal"});
    dk::WithResolver(cfg, false, [&] {
        Outcome t = Ask("t.trunc.test");
        EXPECT_EQ(t.result, 0);
        EXPECT_TRUE(t.truncated);
        Outcome l = Ask("l.loop.test");
        EXPECT_EQ(l.result, 0);
        // The looping owner name never equals the name asked: no address is taken.
        DNSCacheRecord* rec = new DNSCacheRecord{};
        EXPECT_EQ(LookupAddress("l.loop.test", rec, 0, 0), 0);
        EXPECT_EQ(rec->hosts[0].addrCount, 0);
        // More than 512 bytes: only what fits is read.
        EXPECT_EQ(LookupAddress("b.big.test", rec, 1, 0), 0);
        EXPECT_EQ(rec->hosts[1].addrCount, kDNSMaxAddrs);
        DNSFreeRecord(rec);
    });
}

TEST_F(DNSQueueTest, BlockListTextComesFromTheAdditionalTXTRecord) {
    AllAnswer();
    Start({"normal"});
    cfg.number[{80, 2408}] = 1;
    cfg.text[{80, 2410}] = "rbltxt.test";
    cfg.text[{80, 2411}] = "Configured text";
    dk::WithResolver(cfg, true, [&] {
        char text[64] = "";
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", text, sizeof text, nullptr), 1);
        EXPECT_STREQ(text, "Listed: see the list's page");  // the A record before it is skipped
        char small[8] = "";
        EXPECT_EQ(DNSRBLLookup("192.0.2.5", small, sizeof small, nullptr), 1);
        EXPECT_STREQ(small, "Listed:");  // cut to the buffer, terminated
    });
    EXPECT_EQ(Received(0, "1.2.0.192.rbltxt.test"), 1);
}

TEST_F(DNSQueueTest, PolledReverseLookupIsSentOnceMoreThenFails) {
    cfg.number[{85, 1517}] = 1;
    Start({"silent"});
    dk::WithResolver(cfg, false, [&] {
        ZPIPAddr a;
        IPAddrParse(a, "192.0.2.44");
        HostNameEntry* l = nullptr;
        AsyncReverseLookup* h = nullptr;
        ASSERT_EQ(DNSStartAsyncReverseLookup(a, &l, &h), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(DNSCheckAsyncReverseLookup(&h, &l), 0);  // not answered yet: kept
        EXPECT_NE(h, nullptr);
        int32_t rc = 0;
        ASSERT_TRUE(tk::WaitFor([&] {
            rc = DNSCheckAsyncReverseLookup(&h, &l);
            return h == nullptr;
        }));
        EXPECT_EQ(rc, 10060);
        EXPECT_EQ(ReverseCacheCount(), 0u);
        // Abandoned while in flight: the query leaves the queue.
        ASSERT_EQ(DNSStartAsyncReverseLookup(a, &l, &h), 0);
        EXPECT_EQ(DNSQueueLength(), 1u);
        DNSCancelAsyncReverseLookup(&h);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(DNSQueueLength(), 0u);
    });
    EXPECT_GE(Received(0, "44.2.0.192.IN-ADDR.ARPA"), 2);
    // Without a name server: -2 at once.
    dk::TableConfig none;
    dk::WithResolver(none, false, [&] {
        HostNameEntry* l = nullptr;
        EXPECT_EQ(DNSReverseLookup("192.0.2.44", &l), -2);
        AsyncReverseLookup* h = nullptr;
        ZPIPAddr a;
        IPAddrParse(a, "192.0.2.44");
        EXPECT_EQ(DNSStartAsyncReverseLookup(a, &l, &h), -2);
        int32_t handle = -1, temp = 7;
        const char* host;
        EXPECT_TRUE(IPAddrIsAny(DNSResolveName("example.test", &host, &handle, &temp)));
        EXPECT_EQ(temp, 0);
    });
}

TEST_F(DNSQueueTest, AuthoritativeNameErrorIsFinal) {
    AllAnswer();
    Start({"normal", "normal"});
    dk::WithResolver(cfg, false, [&] {
        int32_t handle = -1, temp = 9;
        const char* host;
        EXPECT_TRUE(IPAddrIsAny(DNSResolveName("gone.nxaa.test", &host, &handle, &temp)));
        EXPECT_EQ(temp, 0);  // the domain does not exist: no retry later
        DNSCacheRecord* rec = DNSCacheFindByName("gone.nxaa.test");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->status, 3);
        DNSReleaseRecord(handle);
    });
    EXPECT_EQ(Received(0, "gone.nxaa.test"), 1);
    EXPECT_EQ(Received(1, "gone.nxaa.test"), 0);  // with AA the first answer stands
}

// Between requests the query task sleeps until the next one: no timed rounds while nothing is
// queued, and a request that comes is sent and answered at once.
TEST_F(DNSQueueTest, IdleQueueTaskSleepsUntilARequestComes) {
    Start({"normal"});
    dk::WithResolver(cfg, false, [&] {
        EXPECT_EQ(Ask("first.ok.test").result, 0);
        ASSERT_TRUE(tk::WaitFor([] { return DNSQueueTaskIdle(); }));
        const ZPTaskID task = DNSQueueTaskID();
        ASSERT_TRUE(task);
        ZPTaskTaskStats before{}, after{};
        ZPTaskGetTaskStats(&before, task);
        // Longer than the one-second round the task once had.
        ZPTaskYieldMillis(1300, false);
        ZPTaskGetTaskStats(&after, task);
        EXPECT_EQ(after.runs, before.runs);
        EXPECT_TRUE(DNSQueueTaskIdle());
        const int64_t t0 = ZPMicroseconds();
        Outcome o = Ask("second.ok.test");
        EXPECT_EQ(o.result, 0);
        EXPECT_FALSE(o.addr.empty());
        EXPECT_LT(ZPMicroseconds() - t0, 900000);
    });
}

int gWoken = 0, gFailed = 0;

TEST_F(DNSQueueTest, GoingInactiveWakesEveryWaiter) {
    Start({"silent"});
    cfg.number[{85, 1516}] = 30;
    gWoken = gFailed = 0;
    dk::WithResolver(cfg, false, [&] {
        for (int i = 0; i < 3; i++) {
            ZPTaskCreate(0x10000,
                         [](ZPTaskID) {
                             char name[32];
                             std::snprintf(name, sizeof name, "w%d.ok.test", int(ZPTaskNumber(ZPTaskID()) % 1000));
                             DNSRequest* r = QueryUDP(name, kDNSTypeA, false);
                             bool ok = r && ZPTaskAcqSemaphore(r->semaphore, 1, true);
                             gWoken++;
                             if (!ok && r && r->result == -1) gFailed++;
                             DNSFreeRequest(r);
                         },
                         nullptr);
        }
        ASSERT_TRUE(tk::WaitFor([] { return DNSQueueLength() == 3; }));
        DNSSetResolverActive(false);
        ASSERT_TRUE(tk::WaitFor([] { return gWoken == 3; }));
        EXPECT_EQ(gFailed, 3);
        EXPECT_EQ(DNSQueueLength(), 0u);
        DNSSetResolverActive(true);
    });
}

}  // namespace
