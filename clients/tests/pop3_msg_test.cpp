// The POP3 account session's pieces that stand without a POP3 server: the header and address
// tests of recipient rewriting, the zone of the trace line, and the answers to the core server's
// requests about objects that are not the session's message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clients/collectors.h"
#include "clients/pop3_msg.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_endian.h"

namespace {

TEST(POP3MsgHelpers, IsHeaderNamed) {
    struct Case {
        const char* line;
        const char* name;
        bool named;
    } cases[] = {
        {"To: a@b", "To", true},
        {"to: a@b", "To", true},
        {"TO: a@b", "To", true},
        {"To : a@b", "To", true},
        {"To\t: a@b", "To", true},
        {"Cc:a@b", "Cc", true},
        {"Bcc: a@b", "Bcc", true},
        {"Tom: a@b", "To", false},      // a further letter
        {"To a@b", "To", false},        // no colon
        {"Reply-To: a@b", "To", false}, // the name must come first
        {"", "To", false},
        {" To: a@b", "To", false},      // a continuation line is not a header line
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsHeaderNamed(c.line, c.name), c.named) << "\"" << c.line << "\" named " << c.name;
}

TEST(POP3MsgHelpers, SameAddress) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"bob@example.net", "bob@example.net", true},
        {"bob@Example.NET", "bob@example.net", true},   // domains ignore case
        {"Bob@example.net", "bob@example.net", false},  // local parts do not
        {"bob@example.net", "bobby@example.net", false},
        {"bob@example.net", "bob@example.ne", false},
        {"bob", "bob", false},                          // no '@': never the same
        {"bob@example.net", "bob", false},
        {"a@b@example.net", "a@b@EXAMPLE.net", true},   // the last '@' splits
        {"a@b@example.net", "a@c@example.net", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameAddress(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(POP3MsgHelpers, TraceZoneText) {
    struct Case {
        int32_t seconds;
        const char* text;
    } cases[] = {
        {3600, "+0100"},     // one hour east
        {-18000, "-0500"},   // five hours west
        {0, "+0000"},
        {19800, "+0550"},    // five and a half hours: hundredths of an hour, as the line has always read
        {-34200, "-0950"},
        {50400, "+1400"},
    };
    for (const Case& c : cases) EXPECT_EQ(TraceZoneText(c.seconds), c.text) << c.seconds;
}

// A connection that keeps what is sent on it.
class RecordingConn : public CMGConnObject {
  public:
    struct Sent {
        int cls;
        uint16_t result;
        uint16_t id;
    };
    std::vector<Sent> sent;
    ZPErr Send(int cls, uint8_t* record, bool) override {
        sent.push_back({cls, ZPLoad16(record), ZPLoad16(record + 2)});
        return 0;
    }
    ZPErr SendIndexed(int cls, uint8_t* record, int, bool) override { return Send(cls, record, true); }
};

// Requests about an object that is not the session's message are answered 1005 in their class and
// change nothing; a request class the session does not serve gets no answer.
TEST(POP3Msg, RequestsForOtherObjectsAreAnswered1005) {
    RecordingConn conn;
    ImportAccount account;
    std::snprintf(account.hostName, sizeof account.hostName, "pop.example.net");
    const int32_t before = POP3Collector().activeSessions;
    {
        CPOP3Msg session(&conn, nullptr, account);
        EXPECT_EQ(POP3Collector().activeSessions, before + 1);
        for (int cls : {11, 12, 22, 63, 5}) {
            conn.sent.clear();
            uint8_t record[kMGPRecvRecord] = {0};
            ZPStore16(record, 4711);
            session.HandleRequest(cls, record);
            if (cls == 5) {
                EXPECT_TRUE(conn.sent.empty()) << cls;
                continue;
            }
            ASSERT_EQ(conn.sent.size(), 1u) << cls;
            EXPECT_EQ(conn.sent[0].cls, cls);
            EXPECT_EQ(conn.sent[0].result, 1005) << cls;
            EXPECT_EQ(conn.sent[0].id, 4711) << cls;
        }
        session.DetachConn();
    }
    EXPECT_EQ(POP3Collector().activeSessions, before);
}

}  // namespace
