// Sessions over loopback TCP: handshake, message exchange, resynchronisation, link failures,
// close with drain, refused connects, handshake time-out, SOCKS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgp/mgp_api.h"
#include "mgp/mgp_legacy_keys.h"
#include "mgp/mgp_net.h"
#include "src/session/sessions.h"

extern char** environ;

namespace {

// Waits for a condition that the peers make true by being polled; the limit only guards
// against a hang, no test depends on how fast anything happens.
bool Until(const std::function<bool()>& f, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return f();
}

uint16_t BoundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// 127.0.0.1 at the port (0: any free one).
sockaddr_in Loopback4(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket of the type bound to a free loopback port; -1 when that fails.
int BoundLoopbackSocket(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback4();
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

struct Pair {
    MGPHandle listener = nullptr, client = nullptr, server = nullptr;
    uint16_t port = 0;
    ZPErr clientErr = 0;
    int32_t type = kMGPConnTCP;

    ~Pair() {
        if (client) MGPDispose(client);
        if (server) MGPDispose(server);
        if (listener) MGPDispose(listener);
    }
    void Listen(const char* bind = "127.0.0.1") {
        std::string p = std::string("TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=") + bind + "\n";
        ASSERT_EQ(0, MGPOpen(&listener, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 1));
        port = MGPListenPort(listener);
        ASSERT_NE(0, port);
    }
    void Connect(const std::string& extra, const char* server = "127.0.0.1") {
        std::string p = std::string("SERVER=") + server + "\nTCPREMPORT=" + std::to_string(port) + "\n" + extra;
        ASSERT_EQ(0, MGPOpen(&client, type, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    }
    // Listens, connects a plain loopback socket and accepts it: the test plays the client by hand.
    void AcceptRaw(int* fd) {
        Listen();
        *fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(*fd, 0);
        sockaddr_in a = Loopback4(port);
        ASSERT_EQ(0, connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_TRUE(Accept());
    }
    bool Accept() {
        return Until([&] {
            if (client) MGPPoll(client);
            MGPPoll(listener);
            if (!server) {
                EXPECT_EQ(0, MGPAccept(&server, listener, type, "", nullptr, 0));
            }
            return server != nullptr;
        });
    }
    // Runs both ends until the client is up; the server answers the handshake.
    bool Handshake(bool allowEncryption = true, uint16_t result = 0) {
        bool answered = false;
        return Until([&] {
            clientErr = MGPPoll(client);
            if (clientErr) return true;
            if (!server) {
                MGPPoll(listener);
                EXPECT_EQ(0, MGPAccept(&server, listener, type, "", nullptr, 0));
            }
            if (server && answered) MGPPoll(server);
            if (server && !answered) {
                int cls = 0, rf = 0;
                tMGPMsg m;
                EXPECT_EQ(0, MGPReceive(server, &cls, &m, &rf));
                if (cls == 51) {
                    EXPECT_EQ(0, MGPAnswerHandshake(server, &m, result, 13000, allowEncryption));
                    answered = true;
                    MGPSetClientVersion(server, 13000);
                    MGPSetReplyMark(server, true);
                    uint32_t f = 0;
                    MGPStatus(server, &f, nullptr);
                }
            }
            uint32_t flags = 0;
            MGPStatus(client, &flags, nullptr);
            return (flags & kMGPStatusUp) != 0;
        }) && clientErr == 0;
    }
};

tMGPMsg RandomRecord(std::mt19937& rng) {
    tMGPMsg m;
    for (auto& b : m.b) b = uint8_t(rng());
    return m;
}

// A stream link's framing as a client sets it up: the header form's own link id, a 4-byte check,
// and for the Legacy cipher the keystream from its fixed state.
void StreamFraming(tMGPFraming* f, int headerLength, uint32_t cipherKind) {
    f->headerLength = headerLength;
    f->linkId[0] = f->linkId[1] = headerLength == kMGP2HeaderLength ? kMGP2StreamId : kMGP1StreamId;
    f->cipherKind = cipherKind;
    if (cipherKind == kMGPCryptLegacy) MGPSetLegacyState(f->txKey, kMGPLegacyInitialState);
    f->InstallFraming();
    f->check = CalcCS4;
}

// A request record framed as the client would send it.
std::string RequestFrame(tMGPFraming* f, uint8_t seq, int cls, const tMGPMsg& r) {
    uint8_t frame[kMGPMaxFrame];
    int len = 0;
    EXPECT_EQ(0, MGPEncodeRequest(cls, &r, reinterpret_cast<tMGPMsg*>(frame + f->headerLength), &len, 13000));
    int n = MGPFinishDataFrame(f, frame, seq, uint8_t(cls), len);
    return std::string(reinterpret_cast<char*>(frame), size_t(n));
}

// A handshake request with the given flags and packet size, window 8.
std::string HandshakeRequest(tMGPFraming* f, uint8_t flags, uint16_t packetSize) {
    uint8_t frame[kMGPMaxFrame] = {0};
    const uint8_t body[20] = {0, 0, 0, 0, 0, 0, 0, 0, flags, 0, uint8_t(packetSize >> 8), uint8_t(packetSize),
                              0x00, 0x08, 1, 2, 3, 4, 0, 0};
    std::memcpy(frame + f->headerLength, body, sizeof body);
    int n = MGPFinishDataFrame(f, frame, 0, 51, 20);
    return std::string(reinterpret_cast<char*>(frame), size_t(n));
}

// What the peer must see of a record: the codec's own send-then-receive.
tMGPMsg Expected(int cls, const tMGPMsg& r, bool reply) {
    tMGPMsg body, out;
    int len = 0;
    if (reply)
        EXPECT_EQ(0, MGPEncodeReply(cls, &r, &body, -1, &len, 13000));
    else
        EXPECT_EQ(0, MGPEncodeRequest(cls, &r, &body, &len, 13000));
    out = body;
    if (reply)
        EXPECT_EQ(0, MGPDecodeReply(cls, &body, &out, len, 13000));
    else
        EXPECT_EQ(0, MGPDecodeRequest(cls, &body, &out, len, 13000));
    return out;
}

bool ReceiveOne(MGPHandle h, MGPHandle other, int* cls, tMGPMsg* m, int* rf, ZPErr* err) {
    *cls = 0;
    return Until([&] {
        if (other) MGPPoll(other);
        *err = MGPReceive(h, cls, m, rf);
        return *err != 0 || *cls != 0;
    });
}

void ExchangeBothWays(Pair& p) {
    const int classes[] = {24, 26, 34, 41, 12, 25, 55};
    std::mt19937 rng(7);
    std::vector<tMGPMsg> sentUp, sentDown;
    for (int cls : classes) {
        sentUp.push_back(RandomRecord(rng));
        ASSERT_EQ(0, MGPSend(p.client, cls, &sentUp.back(), false));
        sentDown.push_back(RandomRecord(rng));
        ASSERT_EQ(0, MGPSend(p.server, cls, &sentDown.back(), true));
    }
    size_t i = 0;
    for (int cls : classes) {
        int got = 0, rf = 0;
        tMGPMsg m;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(p.server, p.client, &got, &m, &rf, &err));
        ASSERT_EQ(0, err);
        EXPECT_EQ(cls, got);
        EXPECT_EQ(0, rf);
        tMGPMsg want = Expected(cls, sentUp[i], false);
        EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b)) << "request class " << cls;
        ASSERT_TRUE(ReceiveOne(p.client, p.server, &got, &m, &rf, &err));
        ASSERT_EQ(0, err);
        EXPECT_EQ(cls, got);
        EXPECT_EQ(1, rf);
        want = Expected(cls, sentDown[i], true);
        EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b)) << "reply class " << cls;
        i++;
    }
}

TEST(MGPSession, HandshakeWithLegacyCipherThenMessagesBothWaysInOrder) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=1\n");
    ASSERT_TRUE(p.Handshake());
    EXPECT_EQ(kMGPCryptLegacy, MGPGetCipher(p.client));
    EXPECT_EQ(kMGPCryptLegacy, MGPGetCipher(p.server));
    EXPECT_EQ(13000u, MGPGetServerVersion(p.client));
    ExchangeBothWays(p);
    uint32_t flags = 0;
    EXPECT_EQ(0, MGPStatus(p.client, &flags, nullptr));
    EXPECT_TRUE(flags & kMGPStatusUp);
    char text[81];
    EXPECT_EQ(0, MGPGetAddressText(p.client, 3, text, sizeof text));
    EXPECT_EQ("127.0.0.1:" + std::to_string(p.port), std::string(text));
}

TEST(MGPSession, HandshakeWithoutCipher) {
    for (int clientEncrypts : {0, 1}) {
        Pair p;
        p.Listen();
        p.Connect(clientEncrypts ? "MGPENCRYPT=1\n" : "MGPENCRYPT=0\n");
        // The server declines the cipher in the second round.
        ASSERT_TRUE(p.Handshake(/*allowEncryption=*/!clientEncrypts ? true : false));
        EXPECT_EQ(kMGPCryptNone, MGPGetCipher(p.client));
        EXPECT_EQ(kMGPCryptNone, MGPGetCipher(p.server));
        ExchangeBothWays(p);
    }
}

// Connection type 9: the serial framing with acknowledgements and its window, carried over TCP.
TEST(MGPSession, SerialFramingOverTCPWithAcknowledgements) {
    Pair p;
    p.type = kMGPConnSerial;
    p.Listen();
    p.Connect("MODEM=0\n");
    ASSERT_TRUE(p.Handshake()) << p.clientErr;
    EXPECT_EQ(kMGPCryptLegacy, MGPGetCipher(p.client));
    for (int round = 0; round < 3; round++) ExchangeBothWays(p);
    // Every frame was acknowledged: nothing is left in flight on either side.
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.client);
        MGPPoll(p.server);
        return p.client->link->IsIdle() && p.server->link->IsIdle();
    }));
    EXPECT_GT(p.client->link->statistics[0], 20);  // ACKs taken
    EXPECT_EQ(0, p.client->link->statistics[1]);   // no resends
}

TEST(MGPSession, PipeEndsDeliverInOrderAndFreeSlotsOnlyWhenDelivered) {
    Pair p;
    ASSERT_EQ(0, MGPOpen(&p.client, kMGPConnPipe, "", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(0, MGPOpen(&p.server, kMGPConnPipe, "", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(0, MGPConnectPipe(p.client, p.server, 13000));
    MGPSetClientVersion(p.server, 13000);
    MGPSetReplyMark(p.server, true);
    uint32_t flags = 0;
    EXPECT_EQ(0, MGPStatus(p.client, &flags, nullptr));
    EXPECT_TRUE(flags & kMGPStatusUp);
    std::mt19937 rng(9);
    tMGPMsg a = RandomRecord(rng), b = RandomRecord(rng);
    ASSERT_EQ(0, MGPSend(p.client, 24, &a, false));
    ASSERT_EQ(0, MGPSend(p.client, 26, &b, false));
    EXPECT_EQ(p.client->link->tx.count - 2, p.client->link->freeTxSlots);
    int cls = 0, rf = 0;
    tMGPMsg m;
    ASSERT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
    ASSERT_EQ(24, cls);
    tMGPMsg want = Expected(24, a, false);
    EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b));
    ASSERT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
    ASSERT_EQ(26, cls);
    want = Expected(26, b, false);
    EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b));
    ASSERT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
    EXPECT_EQ(0, cls);
    MGPPoll(p.server);
    EXPECT_EQ(p.client->link->tx.count, p.client->link->freeTxSlots);
    ExchangeBothWays(p);
}

// UDP: the handshake in a 7-byte-header datagram, then windowed frames with the session number
// as the link id, acknowledged both ways. The server is played by hand.
TEST(MGPSession, UdpHandshakeThenAcknowledgedFrames) {
    int srv = BoundLoopbackSocket(SOCK_DGRAM);
    ASSERT_GE(srv, 0);
    Pair p;
    std::string prof = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(BoundPort(srv)) + "\nMGPENCRYPT=0\n";
    ASSERT_EQ(0, MGPOpen(&p.client, kMGPConnUDP, prof.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    uint8_t dg[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = -1;
    auto receiveDatagram = [&] {
        return Until([&] {
            EXPECT_EQ(0, MGPPoll(p.client));
            fl = sizeof from;
            n = recvfrom(srv, dg, sizeof dg, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
            return n > 0;
        });
    };
    ASSERT_TRUE(receiveDatagram());
    ASSERT_EQ(7 + 20, n);
    EXPECT_EQ(51, dg[3]);
    EXPECT_EQ(20, dg[6]);
    EXPECT_EQ(0x50, dg[7 + 8]);  // MGP2 and the newer key negotiation, no cipher
    uint32_t addr;
    std::memcpy(&addr, dg + 7, 4);
    EXPECT_EQ(0x7F000001u, addr);  // the server's address as a number, least significant byte first
    tMGPFraming f1;
    f1.headerLength = kMGP1HeaderLength;
    f1.cipherKind = kMGPCryptNone;
    f1.InstallFraming();
    f1.check = CalcCS;
    EXPECT_TRUE(MGPVerifyFrame(&f1, dg));
    // The reply: session number 0x1234, MGP2, no cipher, packet size 512, window 8.
    tMGPMsg rep;
    std::memset(&rep, 0, sizeof rep);
    rep.b[6] = 0x12, rep.b[7] = 0x34, rep.b[8] = 0x40;
    uint16_t v = 512;
    std::memcpy(rep.b + 10, &v, 2);
    v = 8;
    std::memcpy(rep.b + 12, &v, 2);
    v = 13000;
    std::memcpy(rep.b + 14, &v, 2);
    uint8_t out[kMGPMaxFrame];
    int len = 0;
    ASSERT_EQ(0, MGPEncodeReply(51, &rep, reinterpret_cast<tMGPMsg*>(out + 7), -1, &len, 0));
    int flen = MGPFinishDataFrame(&f1, out, 0, 51, len);
    ASSERT_EQ(flen, sendto(srv, out, size_t(flen), 0, reinterpret_cast<sockaddr*>(&from), fl));
    ASSERT_TRUE(Until([&] {
        EXPECT_EQ(0, MGPPoll(p.client));
        uint32_t flags = 0;
        MGPStatus(p.client, &flags, nullptr);
        return (flags & kMGPStatusUp) != 0;
    }));
    EXPECT_EQ(13000u, MGPGetServerVersion(p.client));
    // A request goes out as an MGP2 frame with the session number as its id.
    std::mt19937 rng(4);
    tMGPMsg req = RandomRecord(rng);
    ASSERT_EQ(0, MGPSend(p.client, 24, &req, false));
    ASSERT_TRUE(receiveDatagram());
    tMGPFraming f2;
    f2.headerLength = kMGP2HeaderLength;
    f2.cipherKind = kMGPCryptNone;
    f2.InstallFraming();
    f2.check = CalcCS4;
    f2.linkId[0] = 0x12, f2.linkId[1] = 0x34;
    EXPECT_EQ(0x12, dg[0]);
    EXPECT_EQ(0x34, dg[1]);
    EXPECT_EQ(0, dg[2]);
    EXPECT_EQ(24, dg[3]);
    EXPECT_TRUE(MGPVerifyFrame(&f2, dg));
    EXPECT_FALSE(p.client->link->IsIdle());
    // ACK it and send a reply-form frame; the client delivers it and acknowledges it.
    int cl = MGPBuildControlFrame(&f2, out, kMGPCmdAck, 0);
    ASSERT_EQ(cl, sendto(srv, out, size_t(cl), 0, reinterpret_cast<sockaddr*>(&from), fl));
    tMGPMsg down = RandomRecord(rng);
    ASSERT_EQ(0, MGPEncodeReply(24, &down, reinterpret_cast<tMGPMsg*>(out + 8), -1, &len, 13000));
    flen = MGPFinishDataFrame(&f2, out, 0, 24 | 0x80, len);
    ASSERT_EQ(flen, sendto(srv, out, size_t(flen), 0, reinterpret_cast<sockaddr*>(&from), fl));
    int cls = 0, rf = 0;
    tMGPMsg m;
    ZPErr err = 0;
    ASSERT_TRUE(ReceiveOne(p.client, nullptr, &cls, &m, &rf, &err));
    ASSERT_EQ(0, err);
    EXPECT_EQ(24, cls);
    EXPECT_EQ(1, rf);
    tMGPMsg want = Expected(24, down, true);
    EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b));
    ASSERT_TRUE(receiveDatagram());
    EXPECT_EQ(kMGPCmdAck, dg[3]);
    EXPECT_EQ(0, dg[2]);
    EXPECT_TRUE(p.client->link->IsIdle());
    close(srv);
}

// Connection type 9 with a command-driven modem reached over TCP: a fake modem answers the
// commands with numeric result codes, the dialling script waits for a prompt and sends a reply,
// then the handshake frame follows on the line.
TEST(MGPModem, DialsRunsTheScriptThenSendsTheHandshake) {
    int lfd = BoundLoopbackSocket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(0, listen(lfd, 1));
    Pair p;
    std::string prof = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(BoundPort(lfd)) + "\nPHONE=5551234\nMODEM=1\n";
    const char* modem = "MDMRESET=ATZ\\r\nMDMINIT=AT&F\\r\nMDMDIAL=ATD%s\\r\nMDMTONE=T\nMDMATT=AT\\r\n";
    const char* script = "/ log in first\r\nWAITFOR -t300 login: hello\r\nDISPLAY -d dialled\r\nBOGUS word\r\nSEND \"user\\r\"\r\n";
    ASSERT_EQ(0, MGPOpen(&p.client, kMGPConnSerial, prof.c_str(), nullptr, modem, script, nullptr, nullptr, 0));
    int m = -1;
    std::string heard;
    std::vector<std::string> commands;
    bool sawFrame = false;
    ASSERT_TRUE(Until([&] {
        ZPErr e = MGPPoll(p.client);
        EXPECT_EQ(0, e);
        if (e) return true;
        if (m < 0) m = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        if (m < 0) return false;
        char buf[256];
        ssize_t n = recv(m, buf, sizeof buf, 0);
        if (n > 0) heard.append(buf, size_t(n));
        size_t cr;
        while ((cr = heard.find('\r')) != std::string::npos && heard.rfind("\xEA\xEA", 0) != 0) {
            std::string line = heard.substr(0, cr);
            heard.erase(0, cr + 1);
            commands.push_back(line);
            // OK to the reset and the set-up; connect at 9600 to the dial, then the prompt.
            std::string answer;
            if (line == "ATZ" || line == "AT&F") answer = "0\r";
            if (line == "ATDT5551234") answer = "12\rnoise LOGIN:";
            if (!answer.empty()) {
                EXPECT_EQ(ssize_t(answer.size()), write(m, answer.data(), answer.size()));
            }
        }
        sawFrame = heard.size() >= 8 && heard.rfind("\xEA\xEA", 0) == 0;
        return sawFrame;
    }));
    std::vector<std::string> want = {"ATZ", "AT&F", "ATDT5551234", "user"};
    EXPECT_EQ(want, commands);
    EXPECT_EQ(51, uint8_t(heard[3]));  // the handshake request
    auto* s = static_cast<CSessMdm*>(p.client->session);
    EXPECT_EQ(26, s->phase);
    EXPECT_EQ(4, s->connectSpeed);
    if (m >= 0) close(m);
    close(lfd);
}

TEST(MGPModem, ResponseClassification) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {{"OK", 0}, {"CONNECT 9600", 12}, {"CONNECT", 1}, {"CONNECT 33600", 16}, {"connect 2400", 10}, {"RING", 2},
                 {"NO CARRIER", 3}, {"ERROR", 4}, {"BUSY", 7}, {"NO ANSWER", 8}, {"CARRIER 28800", 53},
                 {"ATZ", 99}, {"", 99}, {"12", 12}, {"huh", 99}};
    for (const Case& c : cases) EXPECT_EQ(c.code, CSessMdm::ClassifyResponse(c.line)) << c.line;
    CSessMdm s;
    std::snprintf(s.patterns[0], sizeof s.patterns[0], "LOGIN:");
    int matched = 0;
    for (char ch : std::string("xxlologin:")) {
        if (!matched) matched = s.MatchWaitFor(uint8_t(ch));
    }
    EXPECT_EQ(1, matched);
}

TEST(MGPSession, RefusedHandshakeReturnsTheServersCode) {
    Pair p;
    p.Listen();
    p.Connect("");
    EXPECT_FALSE(p.Handshake(true, 1030));
    EXPECT_EQ(1030, p.clientErr);
}

// A raw peer that writes frames to an accepted session by hand.
struct RawPeer {
    Pair p;
    int fd = -1;
    tMGPFraming f;
    uint8_t seq = 0;

    RawPeer() {
        p.AcceptRaw(&fd);
        StreamFraming(&f, kMGP2HeaderLength, kMGPCryptLegacy);
        if (p.server) MGPSetClientVersion(p.server, 13000);
    }
    ~RawPeer() {
        if (fd >= 0) close(fd);
    }
    std::string Frame(int cls, const tMGPMsg& r, int seqNo = -1) {
        return RequestFrame(&f, uint8_t(seqNo < 0 ? seq++ : seqNo), cls, r);
    }
    void Send(const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size())); }
};

TEST(MGPSession, StrayBytesBetweenFramesAreSkipped) {
    RawPeer r;
    std::mt19937 rng(3);
    std::vector<tMGPMsg> recs;
    std::string wire = std::string("\x01\x02\xED", 3);
    // Stray bytes that do not themselves form the link's id with what follows.
    const char* strays[] = {"\xEA\x00\xED", "zz", "\xED", "\xEA\xED", "\x00\xEA\x01", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
    for (const char* s : strays) {
        recs.push_back(RandomRecord(rng));
        wire += r.Frame(24, recs.back());
        wire += s;
    }
    recs.push_back(RandomRecord(rng));
    wire += r.Frame(24, recs.back());
    r.Send(wire);
    for (const tMGPMsg& want : recs) {
        int cls = 0, rf = 0;
        tMGPMsg m;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(r.p.server, nullptr, &cls, &m, &rf, &err));
        ASSERT_EQ(0, err);
        ASSERT_EQ(24, cls);
        tMGPMsg e = Expected(24, want, false);
        EXPECT_EQ(0, std::memcmp(e.b, m.b, sizeof m.b));
    }
}

TEST(MGPSession, BadCheckOrSequenceGapEndsTheConnection) {
    for (int fault : {0, 1}) {
        RawPeer r;
        std::mt19937 rng(5);
        tMGPMsg m = RandomRecord(rng);
        std::string first = r.Frame(24, m);
        std::string second = fault == 0 ? r.Frame(24, m) : r.Frame(24, m, 2);  // 2 where 1 is due
        if (fault == 0) second[10] ^= 0x40;                                      // data no longer matches the check
        r.Send(first + second);
        int cls = 0, rf = 0;
        tMGPMsg got;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(r.p.server, nullptr, &cls, &got, &rf, &err));
        ASSERT_EQ(0, err);
        EXPECT_EQ(24, cls);
        ASSERT_TRUE(ReceiveOne(r.p.server, nullptr, &cls, &got, &rf, &err));
        EXPECT_EQ(kMGPErrConnection, err) << (fault ? "sequence gap" : "bad check");
    }
}

TEST(MGPSession, HalfCloseDrainsUntilThePeerCloses) {
    Pair p;
    p.Listen();
    p.Connect("");
    ASSERT_TRUE(p.Handshake());
    ASSERT_EQ(0, MGPClose(p.client));
    // The client half-closes and drains; the server sees the end of the stream as a lost link.
    ZPErr serverErr = 0;
    bool draining = false;
    ASSERT_TRUE(Until([&] {
        EXPECT_EQ(0, MGPPoll(p.client));
        uint32_t flags = 0;
        MGPStatus(p.client, &flags, nullptr);
        if (flags & kMGPStatusUp) draining = true;
        serverErr = MGPPoll(p.server);
        return serverErr != 0;
    }));
    EXPECT_TRUE(draining);
    EXPECT_EQ(kMGPErrConnection, serverErr);
    uint32_t flags = 0;
    EXPECT_EQ(0, MGPStatus(p.client, &flags, nullptr));
    EXPECT_EQ(kMGPStatusUp, flags & kMGPStatusUp) << "still draining while the peer is open";
    MGPDispose(p.server);
    p.server = nullptr;
    ASSERT_TRUE(Until([&] {
        EXPECT_EQ(0, MGPPoll(p.client));
        uint32_t f = 0;
        MGPStatus(p.client, &f, nullptr);
        return f == 0;
    }));
}

TEST(MGPSession, RefusedConnectIsServerNotReachable) {
    // A bound socket that does not listen: connects to its port are refused.
    int fd = BoundLoopbackSocket(SOCK_STREAM);
    ASSERT_GE(fd, 0);
    Pair p;
    p.port = BoundPort(fd);
    p.Connect("");
    ZPErr err = 0;
    ASSERT_TRUE(Until([&] { return (err = MGPPoll(p.client)) != 0; }));
    EXPECT_EQ(kMGPErrUnreachable, err);
    close(fd);
}

TEST(MGPSession, StalledPeerEndsTheHandshakeAtItsLimit) {
    uint32_t saved = gMGPHandshakeLimit;
    gMGPHandshakeLimit = 6;  // ticks
    Pair p;
    p.Listen();
    p.Connect("");
    ASSERT_TRUE(p.Accept());  // the server never answers
    ZPErr err = 0;
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.server);
        return (err = MGPPoll(p.client)) != 0;
    }));
    gMGPHandshakeLimit = saved;
    // The session reports the lost link (1027); the owner reports it while connecting as 1044.
    EXPECT_EQ(kMGPErrUnreachable, err);
}

TEST(MGPSession, ErrorTranslation) {
    struct Case {
        int32_t wsa;
        ZPErr status;
    } cases[] = {
        {kWSAEWouldBlock, 1012}, {kWSAENoBufs, 1002},      {kWSAEInval, 1027},      {kWSAENotSock, 1027},
        {kWSAEAddrInUse, 1072},  {kWSAEAddrNotAvail, 1072}, {kWSAEConnReset, 1027},  {kWSAEShutdown, 1027},
        {kWSAENetUnreach, 1044}, {kWSAETimedOut, 1044},     {kWSAEConnRefused, 1044}, {kWSAEHostUnreach, 1044},
        {kWSAHostNotFound, 1044}, {1002, 1027},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, TranslateSocketError(c.wsa, 0)) << c.wsa;
    EXPECT_EQ(kWSAEConnRefused, MGPErrnoToWSA(ECONNREFUSED));
    EXPECT_EQ(kWSAEWouldBlock, MGPErrnoToWSA(EAGAIN));
}

TEST(MGPTransport, SecondWriteOrReadWhileOneIsPendingIsRefused) {
    Pair p;
    p.Listen();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = Loopback4(p.port);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_TRUE(p.Accept());
    CSerTCP* t = static_cast<CSerTCP*>(static_cast<CDLSerial*>(p.server->link)->transport);
    // Fill the socket until a write stays pending.
    std::vector<uint8_t> big(1 << 22, 0x5A);
    int16_t* done = nullptr;
    ASSERT_EQ(0, t->WriteAsync(big.data(), int32_t(big.size()), &done));
    ASSERT_EQ(1, *done);
    std::vector<uint8_t> other(100, 0x11);
    EXPECT_EQ(kMGPErrWouldBlock, t->Write(other.data(), 100));
    // The pending bytes are still the first buffer's: drain the peer and compare.
    size_t got = 0;
    bool same = true;
    std::vector<uint8_t> in(65536);
    ASSERT_TRUE(Until([&] {
        t->Idle();
        ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        for (ssize_t i = 0; i < n; i++) same &= in[size_t(i)] == 0x5A;
        if (n > 0) got += size_t(n);
        return got == big.size();
    }));
    EXPECT_TRUE(same);
    EXPECT_EQ(0, *done);
    uint8_t buf[8], buf2[8];
    ASSERT_EQ(0, t->ReadAsync(buf, 8));
    EXPECT_EQ(1, *t->readBusy);
    EXPECT_EQ(kMGPErrWouldBlock, t->ReadAsync(buf2, 8));
    ASSERT_EQ(8, write(fd, "abcdefgh", 8));
    ASSERT_TRUE(Until([&] {
        t->Idle();
        return *t->readBusy == 0;
    }));
    EXPECT_EQ(0, std::memcmp(buf, "abcdefgh", 8));
    close(fd);
}

TEST(MGPTransport, SocketMonitorKeepsOrderAndGrowsBy2000) {
    CSocketMonitor mon;
    for (int i = 0; i < 2000; i++) ASSERT_EQ(0, mon.Add(100000 + i, nullptr));
    EXPECT_EQ(2000u, mon.Capacity());
    ASSERT_EQ(0, mon.Add(200000, nullptr));
    EXPECT_EQ(4000u, mon.Capacity());
    EXPECT_EQ(100000, mon.At(0));
    EXPECT_EQ(101999, mon.At(1999));
    ASSERT_EQ(0, mon.Remove(100000));
    EXPECT_EQ(100001, mon.At(0));
    EXPECT_EQ(200000, mon.At(1999));
    EXPECT_EQ(kInvalidSocket, mon.At(2000));
    EXPECT_EQ(kMGPErrNotRegistered, mon.Remove(5));
    EXPECT_EQ(2000u, mon.Count());
}

TEST(MGPSession, InvalidHandlesAndTypes) {
    MGPHandle h = reinterpret_cast<MGPHandle>(0x1234);
    EXPECT_EQ(kMGPErrConnection, MGPPoll(h));
    MGPHandle out = reinterpret_cast<MGPHandle>(0x99999);
    EXPECT_EQ(kMGPErrAddress, MGPOpen(&out, 4, "", nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(reinterpret_cast<MGPHandle>(0x99999), out);
    uint32_t proposed = 0, accepted = 0;
    MGPCipherMasks(3, &proposed, &accepted);
    EXPECT_EQ(kMGPCryptLegacy, proposed);
    EXPECT_EQ(0xC0008000u, accepted);
}

// A SOCKS4 proxy that refuses: the connect fails with 1011 after the request went out intact.
TEST(MGPSocks, Socks4RefusalIsReported) {
    int lfd = BoundLoopbackSocket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(0, listen(lfd, 4));
    Pair p;
    p.port = 4321;
    p.Connect("PROXYADDR=127.0.0.1\nPROXYPORT=" + std::to_string(BoundPort(lfd)) + "\n", "127.0.0.2");
    int pfd = -1;
    uint8_t req[9];
    size_t have = 0;
    ZPErr err = 0;
    ASSERT_TRUE(Until([&] {
        err = MGPPoll(p.client);
        if (err) return true;
        if (pfd < 0) pfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        if (pfd >= 0 && have < 9) {
            ssize_t n = recv(pfd, req + have, 9 - have, 0);
            if (n > 0) have += size_t(n);
            if (have == 9) {
                const uint8_t no[8] = {0, 91, 0, 0, 0, 0, 0, 0};
                EXPECT_EQ(8, write(pfd, no, 8));
            }
        }
        return false;
    }));
    EXPECT_EQ(kMGPErrSocks, err);
    const uint8_t want[9] = {4, 1, 0x10, 0xE1, 127, 0, 0, 2, 0};
    EXPECT_EQ(0, std::memcmp(req, want, 9));
    if (pfd >= 0) close(pfd);
    close(lfd);
}

TEST(MGPSocks, Socks5ConnectThroughMicrosocks) {
    if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
    // microsocks takes no port 0: take one the system hands out and give it over.
    int probe = BoundLoopbackSocket(SOCK_STREAM);
    ASSERT_GE(probe, 0);
    uint16_t proxyPort = BoundPort(probe);
    close(probe);
    std::string portText = std::to_string(proxyPort);
    const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", portText.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, "/usr/bin/microsocks", nullptr, nullptr, const_cast<char**>(argv), environ));
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    sockaddr_in a = Loopback4(proxyPort);
    ASSERT_TRUE(Until([&] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }));
    // An IPv6 target goes through SOCKS5.
    Pair p;
    p.Listen("::1");
    p.Connect("PROXYADDR=127.0.0.1\nPROXYPORT=" + portText + "\n", "::1");
    ASSERT_TRUE(p.Handshake()) << p.clientErr;
    ExchangeBothWays(p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What a server needs of an accepted session: strict framing, the reason a link failed, raw
// classes, the 7-byte header's limit, a fixed handshake state, the trace sink and the reorder
// test mode.

namespace {

std::string Failure(MGPHandle h) {
    char text[96];
    MGPGetFailure(h, text, sizeof text);
    return text;
}

// Polls the session until the link reports an error; returns it.
ZPErr UntilFailed(MGPHandle h) {
    ZPErr err = 0;
    Until([&] {
        int cls = 0, rf = 0;
        tMGPMsg m;
        err = MGPReceive(h, &cls, &m, &rf);
        if (!err) {
            uint32_t flags = 0;
            err = MGPStatus(h, &flags, nullptr);
        }
        return err != 0;
    });
    return err;
}

// Keeps every trace line the session writes.
void CollectTrace(MGPHandle h, std::vector<std::string>* lines) {
    MGPSetTraceSink(h, [](void* arg, const char* line) { static_cast<std::vector<std::string>*>(arg)->push_back(line); },
                    lines);
}

}  // namespace

TEST(MGPServerSide, StrictFramingEndsOnAForeignIdOrAnOverLongLength) {
    struct Case {
        std::string bytes;
        const char* failure;
    } cases[] = {
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), "malformed frame (bad link id 01 02)"},
        {std::string("\xEA\xEA\x01\x18\x00\x00\x04\x21", 8), "over-long body (1057 bytes)"},
    };
    for (const Case& c : cases) {
        RawPeer r;
        MGPSetStrictFraming(r.p.server, true);
        std::mt19937 rng(11);
        tMGPMsg m = RandomRecord(rng);
        std::string first = r.Frame(24, m);
        std::string after = r.Frame(24, m);
        r.Send(first + c.bytes + after);
        int cls = 0, rf = 0;
        tMGPMsg got;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(r.p.server, nullptr, &cls, &got, &rf, &err));
        ASSERT_EQ(0, err) << Failure(r.p.server);
        EXPECT_EQ(24, cls);
        // The good frame behind the bad bytes is never delivered.
        EXPECT_EQ(kMGPErrConnection, UntilFailed(r.p.server)) << c.failure;
        EXPECT_EQ(c.failure, Failure(r.p.server));
        EXPECT_EQ(kMGPErrConnection, MGPReceive(r.p.server, &cls, &got, &rf));
        EXPECT_EQ(0, cls);
    }
}

// Strict from the first byte: a stream that does not start with a frame is not searched for one.
TEST(MGPServerSide, StrictFramingWantsAFrameFirst) {
    struct Case {
        std::string bytes;
        const char* failure;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "malformed frame (bad link id 47)"},
        {std::string("\xED\xEA\x00\x33", 4), "malformed frame (bad link id ED EA)"},
    };
    for (const Case& c : cases) {
        Pair p;
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(p.AcceptRaw(&fd));
        MGPSetStrictFraming(p.server, true);
        ASSERT_EQ(ssize_t(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(kMGPErrConnection, UntilFailed(p.server)) << c.failure;
        EXPECT_EQ(c.failure, Failure(p.server));
        close(fd);
    }
}

TEST(MGPServerSide, FailureSaysWhyTheLinkEnded) {
    struct Case {
        int kind;  // 0 bad check, 1 sequence gap, 2 control frame, 3 close, 4 close in a frame
        const char* failure;
    } cases[] = {
        {0, "bad frame check (#1)"},
        {1, "frame out of sequence (#2, expected #1)"},
        {2, "illegal control frame in a stream link (cmd 1)"},
        {3, "peer closed the connection"},
        {4, "peer vanished in the middle of a frame"},
    };
    for (const Case& c : cases) {
        RawPeer r;
        std::mt19937 rng(5);
        tMGPMsg m = RandomRecord(rng);
        std::string first = r.Frame(24, m), second;
        if (c.kind == 0) {
            second = r.Frame(24, m);
            second[10] ^= 0x40;
        } else if (c.kind == 1) {
            second = r.Frame(24, m, 2);
        } else if (c.kind == 2) {
            uint8_t ack[kMGP2HeaderLength];
            int n = MGPBuildControlFrame(&r.f, ack, kMGPCmdAck, 1);
            second.assign(reinterpret_cast<char*>(ack), size_t(n));
        } else if (c.kind == 4) {
            second = r.Frame(24, m).substr(0, 5);
        }
        r.Send(first + second);
        int cls = 0, rf = 0;
        tMGPMsg got;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(r.p.server, nullptr, &cls, &got, &rf, &err));
        ASSERT_EQ(0, err);
        EXPECT_EQ("", Failure(r.p.server));
        if (c.kind >= 3) {
            // Let the server's reader take the partial frame before the peer goes.
            Until([&] {
                MGPReceive(r.p.server, &cls, &got, &rf);
                return c.kind == 3 || r.p.server->link->transportReadState[0] == 1;
            }, 2);
            close(r.fd);
            r.fd = -1;
        }
        EXPECT_NE(0, UntilFailed(r.p.server)) << c.failure;
        EXPECT_EQ(c.failure, Failure(r.p.server));
    }
}

TEST(MGPServerSide, RawClassesAndTheSevenByteHeaderLimit) {
    Pair p;
    p.Listen();
    p.Connect("MGP2=0\nMGPENCRYPT=0\n");
    ASSERT_TRUE(p.Handshake(false));
    // A class beyond the codec's table goes out as the given bytes.
    tMGPMsg raw{};
    raw.b[0] = 0x03;
    raw.b[1] = 0xF9;
    ASSERT_EQ(0, MGPSendLength(p.server, 99, &raw, 2, true));
    int cls = 0, rf = 0;
    tMGPMsg m;
    ZPErr err = 0;
    int length = 0;
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.server);
        err = MGPReceiveEx(p.client, &cls, &m, &rf, &length);
        return cls != 0 || (err != 0 && err != kMGPErrNotSupported);
    }));
    EXPECT_EQ(kMGPErrNotSupported, err);  // the client's codec has no row for it either
    EXPECT_EQ(99, cls);
    EXPECT_EQ(1, rf);
    EXPECT_EQ(2, length);
    EXPECT_EQ(0x03, m.b[0]);
    EXPECT_EQ(0xF9, m.b[1]);
    // Without a given length the class is refused as before.
    EXPECT_EQ(kMGPErrNotSupported, MGPSend(p.server, 99, &raw, true));
    // A message longer than one length byte can say is refused, and nothing is queued.
    tMGPMsg big{};
    EXPECT_EQ(kMGPErrNoFit, MGPSendLength(p.server, 24, &big, 300, true));
    // The link goes on: the next messages arrive in sequence.
    ExchangeBothWays(p);
}

TEST(MGPServerSide, HandshakeStateIsTheOneSet) {
    Pair p;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(p.AcceptRaw(&fd));
    MGPSetHandshakeState(p.server, 0xDEADBEEF);
    // The request in a 7-byte header: flags MGP2 + encryption, packet 512, window 8.
    tMGPFraming f;
    StreamFraming(&f, kMGP1HeaderLength, kMGPCryptNone);
    std::string request = HandshakeRequest(&f, 0xC0, 512);
    ASSERT_EQ(ssize_t(request.size()), write(fd, request.data(), request.size()));
    std::string in;
    ASSERT_TRUE(Until([&] {
        int cls = 0, rf = 0;
        tMGPMsg m;
        EXPECT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
        if (cls == 51) {
            EXPECT_EQ(0, MGPAnswerHandshake(p.server, &m, 0, 13000, true));
        }
        MGPPoll(p.server);
        char buf[64];
        ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) in.append(buf, size_t(k));
        return in.size() >= 7 + 22;
    }));
    const uint8_t want[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(0, std::memcmp(in.data() + 7 + 16, want, 4));
    close(fd);
}

TEST(MGPServerSide, TraceSinkGetsTheLinesWithTheirLengths) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=0\n");
    ASSERT_TRUE(p.Handshake());
    std::vector<std::string> lines;
    CollectTrace(p.server, &lines);
    MGPSetDebug(p.server, "DLSEND=1\nDLRCV=1\n");
    tMGPMsg r{};
    ASSERT_EQ(0, MGPSendLength(p.server, 4, &r, 110, true));
    ASSERT_EQ(0, MGPSend(p.client, 12, &r, false));
    int cls = 0, rf = 0;
    tMGPMsg m;
    ZPErr err = 0;
    ASSERT_TRUE(ReceiveOne(p.server, p.client, &cls, &m, &rf, &err));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("> Send:    Seq=1 Cmd=132 CRYPT=None CRC=CS4 Len=110", lines[0]);
    EXPECT_EQ(0u, lines[1].find("< Packet:  Seq=1 Cmd=12 CRYPT=None CRC=CS4 Len="));
}

TEST(MGPServerSide, ReorderModeLetsEachFrameOvertakeTheOneBefore) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=0\n");
    ASSERT_TRUE(p.Handshake());
    MGPSetSendReorder(p.server, true);
    std::vector<std::string> sent;
    CollectTrace(p.server, &sent);
    MGPSetDebug(p.server, "DLSEND=1\n");
    std::mt19937 rng(2);
    tMGPMsg a = RandomRecord(rng);
    ASSERT_EQ(0, MGPSend(p.server, 24, &a, true));
    MGPPoll(p.server);
    EXPECT_TRUE(sent.empty());  // held until the next frame comes
    ASSERT_EQ(0, MGPSend(p.server, 26, &a, true));
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.server);
        return sent.size() == 2;
    }));
    EXPECT_NE(std::string::npos, sent[0].find("Seq=2 Cmd=154"));
    EXPECT_NE(std::string::npos, sent[1].find("Seq=1 Cmd=152"));
    ZPErr err = UntilFailed(p.client);
    EXPECT_EQ(kMGPErrConnection, err);
}

// An accepted TCP session has no modem: closing it shuts the socket down (the peer reads the end
// of the stream, nothing else) and the session ends once the peer has closed too.
TEST(MGPServerSide, ClosingAnAcceptedSessionEndsTheStream) {
    Pair p;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(p.AcceptRaw(&fd));
    // Frames go out as they are made.
    auto* session = static_cast<CSessMdm*>(p.server->session);
    EXPECT_EQ(0, session->modemNumber);
    int noDelay = 0;
    socklen_t l = sizeof noDelay;
    ASSERT_EQ(0, getsockopt(int(session->transport->GetSocket()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &l));
    EXPECT_NE(0, noDelay);
    ASSERT_EQ(0, MGPClose(p.server));
    std::string seen;
    bool ended = false;
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.server);
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) seen.append(buf, size_t(n));
        if (n == 0) ended = true;
        return ended;
    }));
    EXPECT_EQ("", seen);
    close(fd);
    uint32_t flags = 1;
    EXPECT_TRUE(Until([&] {
        MGPPoll(p.server);
        MGPStatus(p.server, &flags, nullptr);
        return flags == 0;
    }));
}

// A peer that sends its request in one header form and agrees on the other: its next frame is
// read in the agreed form, whether it is there before the answer (mode 0), the server had asked
// for a header before the answer and the frame comes after it (1), or the server had already
// read the header bytes in the request's form (2).
TEST(MGPServerSide, NextFrameInTheAgreedFormRightBehindTheHandshake) {
    for (int mode : {0, 1, 2})
    for (bool requestLong : {false, true}) {
        SCOPED_TRACE(testing::Message() << (requestLong ? "8-byte request, 7-byte link" : "7-byte request, 8-byte link")
                                        << " mode " << mode);
        Pair p;
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(p.AcceptRaw(&fd));
        MGPSetStrictFraming(p.server, true);
        MGPSetClientVersion(p.server, 13000);
        // The request's framing: the 8-byte form travels with the Legacy keystream from its fixed
        // state, the 7-byte form plain.
        tMGPFraming f1;
        StreamFraming(&f1, requestLong ? kMGP2HeaderLength : kMGP1HeaderLength, kMGPCryptLegacy);
        // Flags: the 8-byte form wanted (0x40) only by the 7-byte request; no cipher.
        std::string wire = HandshakeRequest(&f1, requestLong ? 0x00 : 0x40, 1024);
        tMGPFraming f2;
        StreamFraming(&f2, requestLong ? kMGP1HeaderLength : kMGP2HeaderLength, kMGPCryptNone);
        std::mt19937 rng(8);
        tMGPMsg next = RandomRecord(rng);
        std::string later = RequestFrame(&f2, 1, 24, next);
        if (mode == 0) wire += later;
        ASSERT_EQ(ssize_t(wire.size()), write(fd, wire.data(), wire.size()));
        int cls = 0, rf = 0;
        tMGPMsg m;
        ZPErr err = 0;
        ASSERT_TRUE(ReceiveOne(p.server, nullptr, &cls, &m, &rf, &err));
        ASSERT_EQ(51, cls);
        if (mode > 0) {
            // The server asks for the next header (in the request's form) before it answers.
            int c2 = 0;
            tMGPMsg m2;
            ASSERT_EQ(0, MGPReceive(p.server, &c2, &m2, &rf));
            ASSERT_EQ(0, c2);
            ASSERT_EQ(1, p.server->link->transportReadState[0]);
        }
        if (mode == 2) {
            ASSERT_EQ(ssize_t(later.size()), write(fd, later.data(), later.size()));
            ASSERT_TRUE(Until([&] {
                uint32_t flags = 0;
                MGPStatus(p.server, &flags, nullptr);  // pumps the transport's pending read
                return p.server->link->transportReadState[0] != 1;
            }));
        }
        ASSERT_EQ(0, MGPAnswerHandshake(p.server, &m, 0, 13000, true));
        if (mode == 1) {
            ASSERT_EQ(ssize_t(later.size()), write(fd, later.data(), later.size()));
        }
        ASSERT_TRUE(ReceiveOne(p.server, nullptr, &cls, &m, &rf, &err));
        ASSERT_EQ(0, err) << Failure(p.server);
        EXPECT_EQ(24, cls);
        tMGPMsg want = Expected(24, next, false);
        EXPECT_EQ(0, std::memcmp(want.b, m.b, sizeof m.b));
        close(fd);
    }
}

// A status poll can finish a read the reader started: the frame's bytes then sit in the link and
// the socket is empty, so an event loop that waits on the socket must ask the link.
TEST(MGPServerSide, InputFinishedByAStatusPollIsReportedAsPending) {
    Pair p;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(p.AcceptRaw(&fd));
    MGPSetStrictFraming(p.server, true);
    MGPSetClientVersion(p.server, 13000);
    tMGPFraming f1;
    StreamFraming(&f1, kMGP2HeaderLength, kMGPCryptLegacy);
    std::string wire = HandshakeRequest(&f1, 0x00, 1024);
    EXPECT_FALSE(MGPInputPending(p.server));
    // Three bytes of the header: the reader asks for the rest and waits.
    ASSERT_EQ(3, write(fd, wire.data(), 3));
    int cls = 0, rf = 0;
    tMGPMsg m;
    ASSERT_TRUE(Until([&] {
        EXPECT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
        return p.server->link->transportReadState[0] == 1;
    }));
    ASSERT_EQ(0, cls);
    EXPECT_FALSE(MGPInputPending(p.server));
    ASSERT_EQ(ssize_t(wire.size() - 3), write(fd, wire.data() + 3, wire.size() - 3));
    ASSERT_TRUE(Until([&] {
        uint32_t flags = 0;
        MGPStatus(p.server, &flags, nullptr);
        return p.server->link->transportReadState[0] != 1;
    }));
    EXPECT_TRUE(MGPInputPending(p.server));
    ASSERT_EQ(0, MGPReceive(p.server, &cls, &m, &rf));
    EXPECT_EQ(51, cls);
    EXPECT_FALSE(MGPInputPending(p.server));
    close(fd);
}

// A bind address is taken literally: one that does not parse refuses the listener instead of
// listening on every interface.
TEST(MGPSession, ListenerBindAddressMustParse) {
    struct { const char* bind; ZPErr want; } cases[] = {
        {"127.0.0.1", 0}, {"::1", 0}, {"localhost", kMGPErrAddress}, {"127.0.0.300", kMGPErrAddress},
        {"127.0.0.1 junk", kMGPErrAddress}, {"not-an-address", kMGPErrAddress},
    };
    for (auto& c : cases) {
        std::string p = std::string("TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=") + c.bind + "\n";
        MGPHandle l = nullptr;
        EXPECT_EQ(c.want, MGPOpen(&l, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 1)) << c.bind;
        if (!c.want) {
            int fds[2] = {-1, -1};
            EXPECT_EQ(1, MGPGetDescriptors(l, fds, 2)) << c.bind;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ASSERT_EQ(0, getsockname(fds[0], reinterpret_cast<sockaddr*>(&ss), &len));
            EXPECT_EQ(std::strchr(c.bind, ':') ? AF_INET6 : AF_INET, ss.ss_family) << c.bind;
            MGPDispose(l);
        } else {
            EXPECT_EQ(nullptr, l);
        }
    }
    // The UDP link's listener likewise.
    for (auto& c : cases) {
        // The UDP link binds IPv4 only, and reads the dotted address up to the first blank.
        if (std::strchr(c.bind, ':') || std::strchr(c.bind, ' ')) continue;
        std::string p = std::string("TCPLOCPORT=0\nBINDADDR=") + c.bind + "\n";
        MGPHandle l = nullptr;
        EXPECT_EQ(c.want, MGPOpen(&l, kMGPConnUDP, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 1)) << c.bind;
        if (l) MGPDispose(l);
    }
}

// An event loop's view of an accepted session: its socket, and sends that never wait. A peer that
// does not read fills the socket; MGPTrySend then refuses with kMGPErrWouldBlock instead of
// waiting, and the output counts as pending until the peer reads again.
TEST(MGPSession, TrySendRefusesInsteadOfWaitingWhenThePeerDoesNotRead) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=0\n");
    ASSERT_TRUE(p.Handshake());
    int server[2] = {-1, -1}, client[2] = {-1, -1};
    ASSERT_EQ(1, MGPGetDescriptors(p.server, server, 2));
    ASSERT_EQ(1, MGPGetDescriptors(p.client, client, 2));
    sockaddr_in peer{}, mine{};
    socklen_t a = sizeof peer, b = sizeof mine;
    ASSERT_EQ(0, getpeername(server[0], reinterpret_cast<sockaddr*>(&peer), &a));
    ASSERT_EQ(0, getsockname(client[0], reinterpret_cast<sockaddr*>(&mine), &b));
    EXPECT_EQ(peer.sin_port, mine.sin_port);
    std::mt19937 rng(3);
    ZPErr e = 0;
    int sent = 0;
    for (; sent < 1000000 && !e; sent++) {
        tMGPMsg m = RandomRecord(rng);
        e = MGPTrySend(p.server, 24, &m, -1, true);
    }
    sent--;
    EXPECT_EQ(kMGPErrWouldBlock, e);
    EXPECT_TRUE(MGPOutputPending(p.server));
    // The client reads everything: every message that was taken arrives, and the link drains.
    int got = 0;
    ASSERT_TRUE(Until([&] {
        int cls = 0, rf = 0;
        tMGPMsg m;
        while (MGPReceive(p.client, &cls, &m, &rf) == 0 && cls) got++;
        MGPPoll(p.server);
        return got == sent && !MGPOutputPending(p.server);
    })) << got << " of " << sent;
    tMGPMsg m{};
    EXPECT_EQ(0, MGPTrySend(p.server, 24, &m, -1, true));
}

namespace {

int Unread(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

// Held output: sends queue their frames and nothing reaches the socket until the window is full or
// the hold is released; then the frames arrive whole and in order, also past a window's worth.
TEST(MGPSession, HeldOutputLeavesTogetherAndInOrder) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=0\n");
    ASSERT_TRUE(p.Handshake());
    int client[2] = {-1, -1};
    ASSERT_EQ(1, MGPGetDescriptors(p.client, client, 2));
    std::mt19937 rng(7);
    std::vector<std::string> sent;
    auto send = [&](int count) {
        for (int i = 0; i < count; i++) {
            tMGPMsg m = RandomRecord(rng);
            int length = 1 + int(rng() % 1000);
            ASSERT_EQ(0, MGPTrySend(p.server, 90, &m, length, true)) << "message " << sent.size();
            sent.emplace_back(reinterpret_cast<const char*>(m.b), size_t(length));
        }
    };
    std::vector<std::string> got;
    auto receiveAll = [&] {
        return Until([&] {
            int cls = 0, rf = 0, length = 0;
            tMGPMsg m;
            for (;;) {
                // A class without a codec row comes with the codec's refusal and its bytes.
                (void)MGPReceiveEx(p.client, &cls, &m, &rf, &length);
                if (!cls) break;
                EXPECT_EQ(90, cls);
                got.emplace_back(reinterpret_cast<const char*>(m.b), size_t(length));
            }
            MGPPoll(p.server);
            return got.size() == sent.size() && !MGPOutputPending(p.server);
        });
    };
    ASSERT_EQ(0, MGPHoldOutput(p.server, true));
    send(5);
    EXPECT_TRUE(MGPOutputPending(p.server));
    // Loopback delivers a write into the peer's socket before send() returns: none was made.
    EXPECT_EQ(0, Unread(client[0]));
    ASSERT_EQ(0, MGPHoldOutput(p.server, false));
    EXPECT_FALSE(MGPOutputPending(p.server));
    EXPECT_GT(Unread(client[0]), 5 * 8);
    ASSERT_TRUE(receiveAll()) << got.size() << " of " << sent.size();
    EXPECT_EQ(sent, got);

    // Many windows' worth while held: a full window goes out by itself, the rest on release.
    ASSERT_EQ(0, MGPHoldOutput(p.server, true));
    send(150);
    EXPECT_GT(Unread(client[0]), 0);
    ASSERT_EQ(0, MGPHoldOutput(p.server, false));
    ASSERT_TRUE(receiveAll()) << got.size() << " of " << sent.size();
    EXPECT_EQ(sent, got);

    // A poll pushes held frames on too.
    ASSERT_EQ(0, MGPHoldOutput(p.server, true));
    send(3);
    EXPECT_TRUE(MGPOutputPending(p.server));
    ASSERT_TRUE(receiveAll()) << got.size() << " of " << sent.size();
    EXPECT_EQ(sent, got);
    ASSERT_EQ(0, MGPHoldOutput(p.server, false));
}

namespace {

int gRoomPasses = 0;
ZPErr CountRoomPass(void*) {
    gRoomPasses++;
    return 0;
}

}  // namespace

// A window left part written when the peer stopped reading is finished by the link's idle step
// once the socket has room again; the send after it finds its slot free in that same step and
// does not go round the wait for room (where, the socket having taken everything, no event would
// come to end the wait before its limit).
TEST(MGPSession, AWindowFinishedByTheIdleStepFreesItsSlotsAtOnce) {
    Pair p;
    p.Listen();
    p.Connect("MGPENCRYPT=0\n");
    // The accepted end counts the passes of its sends through the wait for room.
    ASSERT_TRUE(Until([&] {
        MGPPoll(p.client);
        MGPPoll(p.listener);
        EXPECT_EQ(0, MGPAccept(&p.server, p.listener, kMGPConnTCP, "", CountRoomPass, 0));
        return p.server != nullptr;
    }));
    ASSERT_TRUE(p.Handshake());
    int server[2] = {-1, -1}, client[2] = {-1, -1};
    ASSERT_EQ(1, MGPGetDescriptors(p.server, server, 2));
    ASSERT_EQ(1, MGPGetDescriptors(p.client, client, 2));
    // Held output while the client reads nothing: windows go out until the socket refuses part of
    // one, which stays with the transport.
    ASSERT_EQ(0, MGPHoldOutput(p.server, true));
    std::mt19937 rng(11);
    ZPErr e = 0;
    long sent = 0;
    for (; sent < 1000000 && !e; sent++) {
        tMGPMsg m = RandomRecord(rng);
        e = MGPTrySend(p.server, 24, &m, -1, true);
    }
    ASSERT_EQ(kMGPErrWouldBlock, e);
    sent--;
    // The client takes every byte, and the server's socket has room for a whole window again.
    char sink[65536];
    long bytes = 0;
    auto drain = [&] {
        for (;;) {
            ssize_t n = recv(client[0], sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            bytes += n;
        }
    };
    ASSERT_TRUE(Until([&] {
        drain();
        pollfd pf{server[0], POLLOUT, 0};
        return poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT);
    }));
    EXPECT_GT(bytes, 0);
    EXPECT_TRUE(MGPOutputPending(p.server));
    gRoomPasses = 0;
    tMGPMsg m = RandomRecord(rng);
    ASSERT_EQ(0, MGPSend(p.server, 24, &m, true));
    EXPECT_EQ(0, gRoomPasses);
    ASSERT_EQ(0, MGPHoldOutput(p.server, false));
    // The rest of the held frames leaves once the hold ends.
    ASSERT_TRUE(Until([&] {
        drain();
        MGPPoll(p.server);
        return !MGPOutputPending(p.server);
    }));
}
