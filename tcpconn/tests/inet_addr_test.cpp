// Local addresses, host look-ups, the UDP socket and the syslog sender on this layer's socket.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tcpconn/inet_addr.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_clock.h"
#include "zp/zp_smtplog.h"

namespace {

// Tests how the local address is found, how hosts are resolved and how datagrams are sent and
// awaited, using the machine's real interfaces and loopback. The bind address, the host name
// function and the address caches outlive a single test, so the fixture empties the caches before
// each test and undoes the overrides after it. The choice among interfaces is checked on made-up
// lists first, then on the real system with a host name function that fails. The UDP and syslog
// tests send to Receiver, a plain socket on loopback that reads back what arrived.
class InetAddrTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetLocalAddressCaches(); }
    void TearDown() override {
        // Both overrides are removed before the caches are emptied, so nothing derived from them
        // is left for the next test.
        SetHostNameProc(nullptr);
        SetDefaultBindAddress(nullptr);
        ResetLocalAddressCaches();
    }
};

TEST_F(InetAddrTest, LoopbackIsAlwaysLocal) {
    ZPIPAddr a;
    for (const char* text : {"127.0.0.1", "127.9.9.9", "::1"}) {
        IPAddrParse(a, text);
        EXPECT_TRUE(IsLocalIPAddress(a)) << text;
    }
    // This address lies in a range reserved for documentation, so no interface should carry it.
    IPAddrParse(a, "192.0.2.200");
    EXPECT_FALSE(IsLocalIPAddress(a));
}

TEST_F(InetAddrTest, BindAddressAnswersWithoutALookUp) {
    ASSERT_TRUE(SetDefaultBindAddress("192.0.2.7"));
    ZPIPAddr a, want;
    GetLocalAddr(&a);
    IPAddrParse(want, "192.0.2.7");
    EXPECT_TRUE(IPAddrEqual(a, want));
    EXPECT_STREQ(LocalIPText(), "192.0.2.7");
    EXPECT_EQ(GetLocalIPv4(), 0xC0000207u);
    // A numeric address is no host name: the bracketed address stands in when asked for.
    EXPECT_STREQ(GetLocalHostName(false), "");
    EXPECT_STREQ(GetLocalHostName(true), "[192.0.2.7]");

    // Empties what the first half cached, so that the answers below come from the IPv6 bind
    // address.
    ResetLocalAddressCaches();
    ASSERT_TRUE(SetDefaultBindAddress("2001:db8::1"));
    // An IPv6 bind address has no IPv4 value to give, and 0 says so.
    EXPECT_EQ(GetLocalIPv4(), 0u);
    EXPECT_STREQ(LocalIPText(), "2001:db8::1");
}

InterfaceAddress Iface(const char* name, const char* addr, bool up = true) {
    InterfaceAddress i;
    i.name = name;
    IPAddrParse(i.addr, addr);
    i.up = up;
    return i;
}

TEST(InterfaceChoice, FirstNonLoopbackElseLoopback) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> list;
        const char* want;  // nullptr: none
    } cases[] = {
        {"nothing listed", {}, nullptr},
        {"loopback only", {Iface("lo", "127.0.0.1"), Iface("lo", "::1")}, "127.0.0.1"},
        {"loopback IPv6 only", {Iface("lo", "::1")}, "::1"},
        {"IPv4 loopback first among loopbacks", {Iface("lo", "::1"), Iface("lo", "127.0.0.1")}, "127.0.0.1"},
        {"first non-loopback after loopback", {Iface("lo", "127.0.0.1"), Iface("eth0", "192.0.2.2"),
                                                Iface("eth1", "198.51.100.4")}, "192.0.2.2"},
        {"IPv4 before an IPv6 listed earlier", {Iface("eth0", "2001:db8::2"), Iface("eth1", "192.0.2.9")}, "192.0.2.9"},
        {"IPv6 when no IPv4 but loopback", {Iface("lo", "127.0.0.1"), Iface("eth0", "2001:db8::2")}, "2001:db8::2"},
        {"link-local IPv6 is passed over", {Iface("lo", "::1"), Iface("eth0", "fe80::1"), Iface("eth0", "fd00::2")},
         "fd00::2"},
        {"only link-local: loopback", {Iface("eth0", "fe80::1"), Iface("lo", "127.0.0.1")}, "127.0.0.1"},
        {"an interface that is down is passed over", {Iface("eth0", "192.0.2.2", false), Iface("lo", "127.0.0.1")},
         "127.0.0.1"},
        {"all down", {Iface("eth0", "192.0.2.2", false), Iface("lo", "127.0.0.1", false)}, nullptr},
        {"unspecified address is passed over", {Iface("eth0", "0.0.0.0"), Iface("eth1", "192.0.2.3")}, "192.0.2.3"},
    };
    for (const Case& c : cases) {
        const InterfaceAddress* pick = ChooseInterfaceAddress(c.list);
        if (!c.want) {
            EXPECT_EQ(pick, nullptr) << c.what;
            continue;
        }
        // Must stop the test on null, since pick is dereferenced below.
        ASSERT_NE(pick, nullptr) << c.what;
        ZPIPAddr want;
        IPAddrParse(want, c.want);
        char text[64];
        IPAddrToText(text, sizeof text, pick->addr, kZPIPTextDotted);
        EXPECT_TRUE(IPAddrEqual(pick->addr, want)) << c.what << ": " << text;
    }
}

// Reports failure as gethostname does, which forces the address search to fall back to the
// interfaces.
int NoHostName(char*, size_t) { return -1; }

// Whether the system lists addr on the interface named name, and that interface is up.
bool OnInterfaceThatIsUp(const std::string& name, const ZPIPAddr& addr) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool found = false;
    // getifaddrs gives one entry per address, so a name can occur several times and the search
    // goes on until an address matches. Ending by the flag rather than by a return lets the list
    // be freed on either result.
    for (const ifaddrs* i = all; i && !found; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read.
        if (!i->ifa_addr || name != i->ifa_name || !(i->ifa_flags & IFF_UP)) continue;
        unsigned char bytes[16];
        // Both sides are compared as raw bytes in network order, 4 for IPv4 and 16 for IPv6.
        if (i->ifa_addr->sa_family == AF_INET && IPAddrIsV4(addr) && IPAddrToBytes(addr, bytes, 4))
            found = std::memcmp(bytes, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4) == 0;
        else if (i->ifa_addr->sa_family == AF_INET6 && IPAddrToBytes(addr, bytes, 16))
            found = std::memcmp(bytes, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16) == 0;
    }
    freeifaddrs(all);
    return found;
}

TEST_F(InetAddrTest, AHostNameWithoutAddressTakesAnInterfacesAddress) {
    SetHostNameProc(NoHostName);
    ZPIPAddr a;
    GetLocalAddr(&a);
    std::string interface = LocalAddrInterface();
    SetHostNameProc(nullptr);
    // Every machine has its loopback interface at least.
    ASSERT_FALSE(IPAddrIsAny(a));
    ASSERT_FALSE(interface.empty());
    char text[64];
    IPAddrToText(text, sizeof text, a, kZPIPTextDotted);
    EXPECT_TRUE(OnInterfaceThatIsUp(interface, a)) << text << " on " << interface;
    EXPECT_STREQ(LocalIPText(), text);
    // The machine's own addresses are its interfaces' then, the primary one first.
    ResetLocalAddressCaches();
    // The failing function is set again for the rebuild, otherwise the list could start from the
    // real host name's address and differ from a.
    SetHostNameProc(NoHostName);
    const LocalAddressList* l = nullptr;
    ASSERT_EQ(GetLocalAddressList(&l), 0);
    SetHostNameProc(nullptr);
    ASSERT_GE(l->count, 1);
    EXPECT_TRUE(IPAddrEqual(l->addr[0], a)) << text;
    EXPECT_TRUE(IsLocalIPAddress(a));
}

TEST_F(InetAddrTest, ABindAddressNamesNoInterface) {
    ASSERT_TRUE(SetDefaultBindAddress("192.0.2.7"));
    SetHostNameProc(NoHostName);
    ZPIPAddr a;
    // The bind address takes precedence over the failing host name, so no interface is picked and
    // its name stays empty.
    GetLocalAddr(&a);
    SetHostNameProc(nullptr);
    EXPECT_EQ(LocalAddrInterface(), "");
    EXPECT_EQ(IPAddrGetV4(a), 0xC0000207u);
}

TEST_F(InetAddrTest, ResolvesAddressesAndNames) {
    tk::RunInKernel([] {
        ZPIPAddr a, want;
        char canon[64];
        ResolveHostAddress(&a, "127.0.0.1", canon, sizeof canon);
        IPAddrParse(want, "127.0.0.1");
        EXPECT_TRUE(IPAddrEqual(a, want));
        // The buffer for the canonical name is optional: null with size 0 is accepted.
        ResolveHostAddress(&a, "::1", nullptr, 0);
        IPAddrParse(want, "::1");
        EXPECT_TRUE(IPAddrEqual(a, want));
        ResolveHostAddress(&a, "localhost", canon, sizeof canon);
        EXPECT_TRUE(IPAddrIsLoopback(a));
        // The .invalid domain is reserved and never resolves. The failure is read from the
        // address, which must be unspecified.
        ResolveHostAddress(&a, "no-such-host.invalid", nullptr, 0);
        EXPECT_TRUE(IPAddrIsAny(a));
        // The cached list is looked up once and keeps at most 100 entries.
        const LocalAddressList* l = nullptr;
        // A failing ASSERT here returns from the lambda only, not from the test function.
        ASSERT_EQ(GetLocalAddressList(&l), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_LE(l->count, kLocalAddressMax);
        const LocalAddressList* again = nullptr;
        ASSERT_EQ(GetLocalAddressList(&again), 0);
        // The same pointer twice shows that the second call answered from the cache instead of
        // building a new list.
        EXPECT_EQ(l, again);
    });
}

// The far end of the UDP tests: a system socket bound to loopback on a free port, open as long as
// the object lives.
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    explicit Receiver(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves the port at 0, so bind picks a free one; getsockname then reads back
        // which.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Receiver() { close(fd); }
    // Waits up to 5 seconds for one datagram, so a lost one fails the test instead of hanging it.
    // A timeout, an error and an empty datagram all return an empty string. The sender is stored
    // only when it is IPv4; otherwise from keeps its old content.
    std::string Get(sockaddr_in* from = nullptr) {
        sockaddr_storage any;
        // Points at scratch space when the caller wants no sender, so the store below needs no
        // null check.
        if (!from) from = reinterpret_cast<sockaddr_in*>(&any);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return "";
        char buf[2048];
        sockaddr_storage f{};
        socklen_t fl = sizeof f;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
        if (f.ss_family == AF_INET) *from = *reinterpret_cast<sockaddr_in*>(&f);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

int gAborts = 0;
// Returning 0 lets the wait go on; the counter shows that the callback was asked.
int32_t CountingAbort() {
    gAborts++;
    return 0;
}
int32_t AlwaysAbort() { return 1; }

TEST(UDPSocket, SendsReceivesTimesOutAndAborts) {
    Receiver r;
    ZPIPAddr lo;
    IPAddrParse(lo, "127.0.0.1");
    gAborts = 0;
    CUDPSocket u(CountingAbort);
    ASSERT_EQ(u.Open(lo, r.port), 0);
    EXPECT_GE(u.LocalPort(), 1024);
    ASSERT_EQ(u.Send("query", 5), 0);
    sockaddr_in from{};
    EXPECT_EQ(r.Get(&from), "query");
    EXPECT_EQ(ntohs(from.sin_port), u.LocalPort());
    // The answer goes to the address the query came from, which is the socket's own randomly
    // chosen port.
    sendto(r.fd, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    char buf[512];
    size_t n = 0;
    ASSERT_EQ(u.Receive(30, buf, &n), 0);
    EXPECT_EQ(std::string(buf, n), "answer");
    // Nothing comes: the limit in tenths passes, the abort callback asked between tries.
    int before = gAborts;
    EXPECT_EQ(u.Receive(2, buf, &n), kUDPErrTimeout);
    EXPECT_GT(gAborts, before);
    EXPECT_EQ(u.LastError(), kUDPErrTimeout);
    EXPECT_EQ(u.Close(), 0);
    EXPECT_FALSE(u.IsOpen());

    CUDPSocket aborting(AlwaysAbort);
    ASSERT_EQ(aborting.Open(lo, r.port), 0);
    // The callback asks to stop, so the call must end with the abort code and not use up its limit
    // of 3 seconds.
    EXPECT_EQ(aborting.Receive(30, buf, &n), kUDPErrAborted);
    // An aborted object stays unusable.
    EXPECT_EQ(aborting.Open(lo, r.port), kUDPErrAborted);
    EXPECT_EQ(aborting.LastError(), kUDPErrAborted);
}

// On a task the socket sleeps until a datagram comes, the task is woken or the limit passes: the
// abort callback is asked once a wait, not in a loop that spins for the whole limit.
std::atomic<bool> gStopAsked{false};
// Serves all three phases of the next test: it counts the calls and asks to stop only once the
// flag is set.
int32_t StopAbort() {
    gAborts++;
    return gStopAsked.load() ? 1 : 0;
}

TEST(UDPSocket, OnATaskReceiveSleepsUntilADatagramOrAWake) {
    Receiver r;
    ZPIPAddr lo;
    IPAddrParse(lo, "127.0.0.1");
    // The task functions below capture nothing, so what they share with the test has to be static.
    static Receiver* peer;
    static sockaddr_in from;
    static ZPTaskID receiver;
    static int32_t silent, answered, woken;
    static int askedSilent, askedAnswered;
    static int64_t answeredMicros, wokenMicros;
    peer = &r;
    gAborts = 0;
    gStopAsked = false;
    // -99 is none of the expected results, so a phase that was never reached cannot pass.
    silent = answered = woken = -99;
    tk::RunInKernel([&] {
        CUDPSocket u(StopAbort);
        ASSERT_EQ(u.Open(lo, r.port), 0);
        char buf[512];
        size_t n = 0;
        // Nothing comes for half a second.
        silent = u.Receive(5, buf, &n);
        askedSilent = gAborts;
        // A datagram sent by another task while this one sleeps with a limit of 30 s.
        ASSERT_EQ(u.Send("q", 1), 0);
        // Besides checking the query, this fills from, which the sending task needs as its
        // destination.
        ASSERT_EQ(peer->Get(&from), "q");
        ZPTaskCreate(0x10000, [](ZPTaskID) { sendto(peer->fd, "a", 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof from); },
                     nullptr);
        // Restarted so that the count covers this wait alone.
        gAborts = 0;
        int64_t t0 = ZPMicroseconds();
        answered = u.Receive(300, buf, &n);
        answeredMicros = ZPMicroseconds() - t0;
        askedAnswered = gAborts;
        // The stop: another task sets the flag and wakes this one.
        receiver = ZPTaskCurrent();
        ZPTaskCreate(0x10000,
                     [](ZPTaskID) {
                         // The flag is set before the wake. In the other order the receiver could
                         // wake, find the callback still returning 0 and sleep again.
                         gStopAsked = true;
                         ZPTaskWake(receiver, 1);
                     },
                     nullptr);
        t0 = ZPMicroseconds();
        woken = u.Receive(300, buf, &n);
        wokenMicros = ZPMicroseconds() - t0;
    });
    EXPECT_EQ(silent, kUDPErrTimeout);
    EXPECT_GE(askedSilent, 1);
    EXPECT_LE(askedSilent, 4);  // a loop that polls asks thousands of times
    EXPECT_EQ(answered, 0);
    // Half of the 30 second limit: a wait that misses the datagram and runs to its end fails,
    // while a slow machine still has ample room.
    EXPECT_LT(answeredMicros, 15000000);
    EXPECT_LE(askedAnswered, 3);
    EXPECT_EQ(woken, kUDPErrAborted);
    EXPECT_LT(wokenMicros, 15000000);
    gStopAsked = false;
}

TEST(UDPSocket, RandomLocalPortsStayAboveTheReservedRangeAndSurviveCollisions) {
    // 300 sockets open at once: random draws from 64512 ports collide about every second run,
    // and a taken port must lead to another draw, not to a socket that never opens.
    Receiver r;
    ZPIPAddr lo;
    IPAddrParse(lo, "127.0.0.1");
    // Holds every socket open to the end, so their ports stay taken. 300 sockets make 44850 pairs,
    // which over 64512 ports gives about 0.7 expected collisions a run.
    std::vector<std::unique_ptr<CUDPSocket>> all;
    std::set<uint16_t> ports;
    for (int i = 0; i < 300; i++) {
        all.push_back(std::make_unique<CUDPSocket>());
        ASSERT_EQ(all.back()->Open(lo, r.port), 0) << i;
        uint16_t p = all.back()->LocalPort();
        EXPECT_GE(p, 1024);
        ports.insert(p);
    }
    // The set drops duplicates, so equal sizes mean that no two sockets share a port.
    EXPECT_EQ(ports.size(), all.size());
}

TEST(SyslogOverUDP, LinesLeaveThroughThisLayersSocket) {
    // "localhost" is looked up by this layer; the collector listens where it leads.
    ZPIPAddr lo;
    ResolveHostAddress(&lo, "localhost", nullptr, 0);
    ASSERT_TRUE(IPAddrIsLoopback(lo));
    // The receiver takes the family that localhost resolved to; on the other one it would not get
    // the line.
    Receiver r(!IPAddrIsV4(lo));
    ASSERT_EQ(UDPInit(), 0);
    // A second start without UDPEnd between is refused with -1.
    EXPECT_EQ(UDPInit(), -1);
    ResetLocalAddressCaches();
    // Fixes the local address that the sender writes into the line, so the text can be compared
    // exactly.
    ASSERT_TRUE(SetDefaultBindAddress("127.0.0.1"));
    SyslogSetPort(r.port);
    SyslogSetHost("localhost");
    SyslogInit("mgis", kSyslogFlagUDP, kSyslogFacilityMail);
    // Severity 5 with the mail facility, which is 2, gives the priority 2 * 8 + 5 = 21 expected
    // below.
    EXPECT_EQ(SyslogSend(5, "hello %d", 7), 0);
    std::string line = r.Get();
    // One address cache: the sender's local address text is this layer's.
    EXPECT_EQ(GetLocalIPText(), LocalIPText());
    // Everything is put back before the line is checked, because a failing ASSERT leaves the
    // function and this test has no fixture to clean up after it.
    SyslogClose();
    SyslogSetPort(514);
    UDPEnd();
    SetDefaultBindAddress(nullptr);
    ResetLocalAddressCaches();
    // Stops here on an empty line, since substr(19) throws when the string is shorter than that.
    ASSERT_FALSE(line.empty());
    // "<21>Mmm dd hh:mm:ss 127.0.0.1 mgis:hello 7"
    EXPECT_EQ(line.substr(0, 4), "<21>");
    // The time stamp varies, so only its length of 15 is checked: 4 + 15 + 23 = 42 characters. The
    // fixed text therefore starts at offset 19.
    EXPECT_EQ(line.size(), 4 + 15 + std::string(" 127.0.0.1 mgis:hello 7").size()) << line;
    EXPECT_EQ(line.substr(19), " 127.0.0.1 mgis:hello 7");
}

}  // namespace
