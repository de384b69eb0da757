// The push client's HTTP/2 exchange against scripted servers in memory: a table of server
// answers against what the push comes to (done, retry later, dropped, retry on a new
// connection), each row the smallest exchange that shows its point; then the stream ids, the
// flow-control windows and the table size updates across pushes on one connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clients/apns_push.h"
#include "h2_script_server.h"

namespace {

using namespace h2test;

const std::string kToken(32, '\xA5');
const std::string kPayload = "{\"aps\":{\"alert\":\"Hello : Demo\",\"badge\":1,\"sound\":\"triangle2.aiff\"}}";

struct Result {
    ZPErr rc = -1;
    APNSAnswer answer;
};

Result Push(H2Connection* c, uint32_t* next, const std::string& payload = kPayload) {
    Result r;
    r.rc = DecodeFrame(c, reinterpret_cast<const uint8_t*>(kToken.data()), kToken.size(), payload.data(),
                       payload.size(), next, "api.push.example", "com.kestrove.appstore.demo", &r.answer);
    return r;
}

const char* OutcomeName(APNSOutcome o) {
    switch (o) {
        case APNSOutcome::kDone: return "done";
        case APNSOutcome::kRetryLater: return "retry later";
        case APNSOutcome::kDropped: return "dropped";
        default: return "retry";
    }
}

struct AnswerCase {
    const char* name;
    std::function<void(ScriptServer&, H2Limits&)> script;
    ZPErr rc;
    int status;          // the answer's status when rc is 0
    const char* outcome; // of that status ("" when rc is not 0)
    // Further checks of what the client sent, on the server and connection after the push.
    std::function<void(const ScriptServer&, const H2Connection&, const APNSAnswer&)> check = nullptr;
};

std::ostream& operator<<(std::ostream& o, const AnswerCase& c) { return o << c.name; }

std::string Body(uint32_t stream, const std::string& text) { return Frame(kH2Data, kH2FlagEndStream, stream, text); }

const AnswerCase kAnswers[] = {
    {"StaticStatus200IsDone", [](ScriptServer&, H2Limits&) {}, 0, 200, "done",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         EXPECT_TRUE(s.prefaceOK);
         ASSERT_EQ(s.Of(kH2Headers).size(), 1u);
         EXPECT_EQ(s.Of(kH2Headers)[0].h.streamId, 1u);
         ASSERT_EQ(s.Of(kH2Data).size(), 1u);
         EXPECT_EQ(s.Of(kH2Data)[0].payload, kPayload);
         EXPECT_EQ(s.Of(kH2Data)[0].h.flags, kH2FlagEndStream);
         // The server's SETTINGS was acknowledged, once.
         EXPECT_EQ(s.Of(kH2Settings).size(), 2u);
     }},
    {"Literal410WithItsReasonIsDropped",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Headers(id, StatusLiteral("410") + "\x40\x07" "apns-id" "\x03" "abc", false) +
                    Body(id, "{\"reason\":\"Unregistered\"}");
         };
     },
     0, 410, "dropped",
     [](const ScriptServer&, const H2Connection&, const APNSAnswer& a) {
         EXPECT_EQ(a.body, "{\"reason\":\"Unregistered\"}");
         EXPECT_EQ(a.apnsId, "abc");
     }},
    {"HuffmanCoded503IsRetriedLater",
     [](ScriptServer& s, H2Limits&) {
         // Never indexed, name of static 8, the value Huffman-coded.
         const std::string v = HPACKHuffmanEncode("503");
         s.answer = [v](uint32_t id) { return Headers(id, std::string("\x18") + char(0x80 | v.size()) + v); };
     },
     0, 503, "retry later"},
    {"Status429IsRetriedLater", [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("429")); }; },
     0, 429, "retry later"},
    {"Status400And403AreDropped", [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, "\x8c"); }; },
     0, 400, "dropped"},
    {"Status403IsDropped", [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("403")); }; },
     0, 403, "dropped"},
    {"InterimAnswerComesBeforeTheStatus",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("100"), false) + Headers(id, "\x88"); };
     },
     0, 200, "done"},
    {"StatusInAContinuationFrame",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Frame(kH2Headers, kH2FlagEndStream, id, "") + Frame(kH2Continuation, kH2FlagEndHeaders, id, "\x88");
         };
     },
     0, 200, "done"},
    {"PaddedHeadersWithPriority",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream | kH2FlagPadded | kH2FlagPriority, id,
                          std::string("\x03") + Be32(0) + "\x10" + "\x8c" + std::string(3, '\0'));
         };
     },
     0, 400, "dropped"},
    {"GoAwayBeforeTheStreamIsRetriedElsewhere",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t) { return GoAway(0, 0, "shutdown"); }; },
     kAPNSGoAway, 0, "",
     [](const ScriptServer&, const H2Connection& c, const APNSAnswer&) { EXPECT_TRUE(c.GoingAway()); }},
    {"GoAwayThatCoversTheStreamLetsItsAnswerCome",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return GoAway(id, 0) + Headers(id, "\x88"); }; },
     0, 200, "done",
     [](const ScriptServer&, const H2Connection& c, const APNSAnswer&) { EXPECT_TRUE(c.GoingAway()); }},
    {"ResetStreamFails",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Frame(kH2RstStream, 0, id, Be32(kH2RefusedStream)); }; },
     kAPNSStreamReset, 0, ""},
    {"SettingsDuringTheAnswerAreAcknowledged",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Frame(kH2Settings, 0, 0, Setting(kH2SettingMaxConcurrentStreams, 100)) + Headers(id, "\x88");
         };
     },
     0, 200, "done",
     [](const ScriptServer& s, const H2Connection& c, const APNSAnswer&) {
         EXPECT_EQ(c.SettingsAcksSent(), 2u);
         size_t acks = 0;
         for (const ClientFrame& f : s.Of(kH2Settings)) acks += f.h.flags & kH2FlagAck ? 1 : 0;
         EXPECT_EQ(acks, 2u);
     }},
    {"PingIsAnsweredWithItsData",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) { return Frame(kH2Ping, 0, 0, "pingpong") + Headers(id, "\x88"); };
     },
     0, 200, "done",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         ASSERT_EQ(s.Of(kH2Ping).size(), 1u);
         EXPECT_EQ(s.Of(kH2Ping)[0].h.flags, kH2FlagAck);
         EXPECT_EQ(s.Of(kH2Ping)[0].payload, "pingpong");
     }},
    {"AThousandSettingsFramesAreEachAcknowledged",
     [](ScriptServer& s, H2Limits&) {
         std::string many;
         for (int i = 0; i < 1000; i++) many += Frame(kH2Settings, 0, 0, Setting(kH2SettingMaxConcurrentStreams, i));
         s.handshake = many + Frame(kH2Settings, kH2FlagAck, 0, "");
     },
     0, 200, "done",
     [](const ScriptServer&, const H2Connection& c, const APNSAnswer&) { EXPECT_EQ(c.SettingsAcksSent(), 1000u); }},
    {"AFloodOfPingsEndsTheConnection",
     [](ScriptServer& s, H2Limits& l) {
         l.controlFrames = 50;
         s.answer = [](uint32_t id) {
             std::string many;
             for (int i = 0; i < 60; i++) many += Frame(kH2Ping, 0, 0, "12345678");
             return many + Headers(id, "\x88");
         };
     },
     kAPNSProtocol, 0, "",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         ASSERT_EQ(s.Of(kH2GoAway).size(), 1u);
         EXPECT_EQ(s.Of(kH2GoAway)[0].payload.substr(4), Be32(kH2EnhanceYourCalm));
     }},
    {"FrameAnnouncing16MBEndsTheConnectionAtOnce",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             uint8_t head[kH2FrameHeaderSize];
             PutFrameHeader(head, 0xFFFFFF, kH2Data, 0, id);
             return std::string(reinterpret_cast<char*>(head), sizeof head);
         };
     },
     kAPNSProtocol, 0, "",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         ASSERT_EQ(s.Of(kH2GoAway).size(), 1u);
         EXPECT_EQ(s.Of(kH2GoAway)[0].payload.substr(4), Be32(kH2FrameSizeError));
     }},
    {"LargestFrameIsReadWhole",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             // A body of 16384 bytes (the most a frame may hold) in which the reason follows
             // far past the first 2048 bytes.
             std::string body = "{\"reason\":\"" + std::string(16384 - 14, 'x') + "\"}";
             body.resize(16384, ' ');
             return Headers(id, "\x8c", false) + Frame(kH2Data, 0, id, body) + Frame(kH2Data, kH2FlagEndStream, id, "");
         };
     },
     0, 400, "dropped",
     [](const ScriptServer&, const H2Connection&, const APNSAnswer& a) { EXPECT_EQ(a.body.size(), 4096u); }},
    {"ConnectionClosedMidAnswer",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) { return Headers(id, "\x88", false); };
         s.closeWhenDone = true;
     },
     kAPNSClosed, 0, ""},
    {"SilentServerTimesOut",
     [](ScriptServer& s, H2Limits& l) {
         l.answerMillis = 100;
         s.answer = [](uint32_t) { return std::string(); };
     },
     kAPNSTimeout, 0, ""},
    {"PrefaceThatIsNoSettingsFrame",
     [](ScriptServer& s, H2Limits&) { s.handshake = Frame(kH2Ping, 0, 0, "12345678") + Handshake(); },
     kAPNSProtocol, 0, ""},
    {"HeaderBlockThatDoesNotDecode",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, "\xff\xff\xff\xff\xff\xff"); }; },
     kAPNSProtocol, 0, "",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         ASSERT_EQ(s.Of(kH2GoAway).size(), 1u);
         EXPECT_EQ(s.Of(kH2GoAway)[0].payload.substr(4), Be32(kH2CompressionError));
     }},
    {"AnswerWithoutAStatus",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, "\x40\x01" "a" "\x01" "b"); }; },
     kAPNSProtocol, 0, ""},
    // A body, or an end of the stream, before the answer's head leaves no status: a malformed
    // answer, never a push done.
    {"BodyBeforeTheAnswersHead",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Body(id, "{}"); }; },
     kAPNSProtocol, 0, ""},
    {"InterimAnswerThatEndsTheStream",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("100")); }; },
     kAPNSProtocol, 0, ""},
    {"StatusOutsideTheRangeOfStatuses",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("700")); }; },
     kAPNSProtocol, 0, ""},
    {"WindowUpdateOfZeroOnTheConnection",
     [](ScriptServer& s, H2Limits&) { s.answer = [](uint32_t id) { return Frame(kH2WindowUpdate, 0, 0, Be32(0)) + Headers(id, "\x88"); }; },
     kAPNSProtocol, 0, ""},
    {"FramesOfAnotherStreamAndUnknownTypesArePassedOver",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Frame(0x42, 0, 0, "whatever") + Headers(id + 2, "\x8e") + Frame(kH2Priority, 0, id, std::string(5, '\0')) +
                    Headers(id, "\x88");
         };
     },
     0, 200, "done"},
    {"PushPromiseIsRefused",
     [](ScriptServer& s, H2Limits&) {
         s.answer = [](uint32_t id) {
             return Frame(kH2PushPromise, kH2FlagEndHeaders, id, Be32(2) + "\x82\x87\x84") + Headers(id, "\x88");
         };
     },
     0, 200, "done",
     [](const ScriptServer& s, const H2Connection&, const APNSAnswer&) {
         ASSERT_EQ(s.Of(kH2RstStream).size(), 1u);
         EXPECT_EQ(s.Of(kH2RstStream)[0].h.streamId, 2u);
     }},
    {"AnswerThatComesByteByByte",
     [](ScriptServer& s, H2Limits&) {
         s.byteByByte = true;
         s.answer = [](uint32_t id) { return Headers(id, StatusLiteral("410"), false) + Body(id, "{}"); };
     },
     0, 410, "dropped"},
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, ThePushComesToWhatTheAnswerSays) {
    const AnswerCase& c = GetParam();
    ScriptServer server;
    H2Limits limits;
    c.script(server, limits);
    H2Connection conn(&server, limits);
    uint32_t next = 0;
    Result r = Push(&conn, &next);
    EXPECT_EQ(r.rc, c.rc) << conn.LastError();
    // The stream id moves on whatever the outcome, once the handshake is through.
    EXPECT_EQ(next, server.Of(kH2Headers).empty() ? 0u : 3u);
    EXPECT_EQ(server.Of(kH2Headers).size(), std::string(c.name) == "PrefaceThatIsNoSettingsFrame" ? 0u : 1u);
    if (c.rc == 0) {
        EXPECT_EQ(r.answer.status, c.status);
        EXPECT_STREQ(OutcomeName(APNSOutcomeOf(r.answer.status)), c.outcome);
    }
    if (c.check) c.check(server, conn, r.answer);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTable, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// The first push of a connection writes the preface and an empty SETTINGS frame (33 bytes) in one
// write; the second push on it uses stream 3 and no second handshake.
TEST(APNSExchange, OneHandshakeAndOddStreamsOnAConnection) {
    struct Recorder : ScriptServer {
        std::vector<size_t>* sizes;
        ZPErr Send(const uint8_t* d, size_t n) override {
            sizes->push_back(n);
            return ScriptServer::Send(d, n);
        }
    } rec;
    std::vector<size_t> sizes;
    rec.sizes = &sizes;
    H2Connection conn(&rec);
    uint32_t next = 0;
    ASSERT_EQ(Push(&conn, &next).rc, 0);
    ASSERT_EQ(Push(&conn, &next).rc, 0);
    EXPECT_EQ(next, 5u);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], 33u);
    std::vector<uint32_t> streams;
    for (const ClientFrame& f : rec.Of(kH2Headers)) streams.push_back(f.h.streamId);
    EXPECT_EQ(streams, (std::vector<uint32_t>{1, 3}));
    size_t clientSettings = 0;
    for (const ClientFrame& f : rec.Of(kH2Settings)) clientSettings += f.h.flags & kH2FlagAck ? 0 : 1;
    EXPECT_EQ(clientSettings, 1u);
    // HEADERS and DATA of a push leave in one write.
    EXPECT_EQ(sizes.size(), 2u + 2u);  // preface, the handshake's ACK, then one write per push
}

// An answer may name a status the server put in its dynamic table by the previous answer: the
// table lives as long as the connection.
TEST(APNSExchange, TheServersTableCarriesOverToTheNextAnswer) {
    ScriptServer server;
    int n = 0;
    server.answer = [&n](uint32_t id) { return Headers(id, n++ == 0 ? StatusLiteral("503") : std::string("\xbe")); };
    H2Connection conn(&server);
    uint32_t next = 0;
    Result a = Push(&conn, &next), b = Push(&conn, &next);
    EXPECT_EQ(a.answer.status, 503);
    EXPECT_EQ(b.rc, 0) << conn.LastError();
    EXPECT_EQ(b.answer.status, 503);
}

// A server that lowers its header table size gets a size update at the start of the next block.
TEST(APNSExchange, ALowerTableSizeIsSignalledInTheNextBlock) {
    ScriptServer server;
    server.handshake = Handshake(Setting(kH2SettingHeaderTableSize, 0));
    H2Connection conn(&server);
    uint32_t next = 0;
    ASSERT_EQ(Push(&conn, &next).rc, 0);
    ASSERT_EQ(Push(&conn, &next).rc, 0);
    const auto heads = server.Of(kH2Headers);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].payload.substr(0, 2), "\x20\x83");
    EXPECT_EQ(heads[1].payload.substr(0, 1), "\x83");
}

// The body waits for the server's window: with an initial window of 10 bytes the payload goes
// in pieces as WINDOW_UPDATEs open it.
TEST(APNSExchange, DataWaitsForTheServersWindow) {
    struct Windowed : ScriptServer {
        ZPErr Send(const uint8_t* d, size_t n) override {
            ZPErr r = ScriptServer::Send(d, n);
            // Each DATA frame that is not the last is met with room for 10 bytes more.
            const size_t before = data;
            data = Of(kH2Data).size();
            if (data > before && !(Of(kH2Data).back().h.flags & kH2FlagEndStream))
                Push(Frame(kH2WindowUpdate, 0, Of(kH2Data).back().h.streamId, Be32(10)));
            return r;
        }
        size_t data = 0;
    } server;
    server.handshake = Handshake(Setting(kH2SettingInitialWindowSize, 10));
    H2Connection conn(&server);
    uint32_t next = 0;
    Result r = Push(&conn, &next);
    EXPECT_EQ(r.rc, 0) << conn.LastError();
    std::string body;
    for (const ClientFrame& f : server.Of(kH2Data)) {
        EXPECT_LE(f.payload.size(), 10u);
        body += f.payload;
    }
    EXPECT_EQ(body, kPayload);
    EXPECT_EQ(server.Of(kH2Data).size(), (kPayload.size() + 9) / 10);
}

// Answers with bodies give the connection's window back, so that many of them never stall it.
TEST(APNSExchange, BodiesOfManyAnswersGiveTheWindowBack) {
    ScriptServer server;
    const std::string body = "{\"reason\":\"" + std::string(1000, 'r') + "\"}";
    server.answer = [body](uint32_t id) { return Headers(id, StatusLiteral("400"), false) + Body(id, body); };
    H2Connection conn(&server);
    uint32_t next = 0;
    for (int i = 0; i < 100; i++) ASSERT_EQ(Push(&conn, &next).rc, 0) << i;
    uint64_t given = 0;
    for (const ClientFrame& f : server.Of(kH2WindowUpdate)) {
        EXPECT_EQ(f.h.streamId, 0u);
        given += uint32_t(uint8_t(f.payload[0])) << 24 | uint32_t(uint8_t(f.payload[1])) << 16 |
                 uint32_t(uint8_t(f.payload[2])) << 8 | uint8_t(f.payload[3]);
    }
    const uint64_t received = 100 * body.size();
    EXPECT_GT(given, received - 16384);
    EXPECT_LE(given, received);
}

// Between pushes: a PING is answered and a GOAWAY marks the connection for closing.
TEST(APNSExchange, IdleFramesAreServedBetweenPushes) {
    ScriptServer server;
    H2Connection conn(&server);
    uint32_t next = 0;
    ASSERT_EQ(Push(&conn, &next).rc, 0);
    server.Push(Frame(kH2Ping, 0, 0, "abcdefgh") + GoAway(1, 0));
    EXPECT_EQ(conn.ServeIdle(), 0);
    ASSERT_EQ(server.Of(kH2Ping).size(), 1u);
    EXPECT_EQ(server.Of(kH2Ping)[0].payload, "abcdefgh");
    EXPECT_TRUE(conn.GoingAway());
    EXPECT_EQ(Push(&conn, &next).rc, kAPNSGoAway);
}

TEST(APNSExchange, ArgumentsAreChecked) {
    ScriptServer server;
    H2Connection conn(&server);
    uint32_t next = 0;
    APNSAnswer a;
    const auto* t = reinterpret_cast<const uint8_t*>(kToken.data());
    for (size_t len : {size_t(0), size_t(31), size_t(33)})
        EXPECT_EQ(DecodeFrame(&conn, t, len, kPayload.data(), kPayload.size(), &next, "h", "t", &a), kAPNSBadArgument);
    EXPECT_EQ(DecodeFrame(&conn, t, 32, nullptr, 5, &next, "h", "t", &a), kAPNSBadArgument);
    EXPECT_EQ(DecodeFrame(&conn, t, 32, kPayload.data(), 0, &next, "h", "t", &a), kAPNSBadArgument);
    EXPECT_EQ(server.sends, 0u);
    EXPECT_EQ(next, 0u);
}

}  // namespace
