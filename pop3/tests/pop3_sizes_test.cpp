// The sizes STAT and LIST give are the octets RETR sends from a mailbox's first session on: a
// message whose octets are not known yet is written once to learn them, and the note the session
// keeps with it on the core server gives them to every later session, also of a gateway started
// afresh. Played on the core-server stand-in with the demo seed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "inet_core_fixture.h"
#include "mime/message_sizes.h"
#include "pop3/pop3_session.h"
#include "session_probe.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr uint32_t kSizesTestTag = InetTag('P', 'O', 'P', '3');

using probe::ReadFor;

class POP3SizesTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        POP3ModuleInit(NewPOP3Encoder);
        probe::Inner() = NewPOP3Session;
        probe::Handler() = 0;
        // Sizes and texts written in this process before (by another test) would stand for the
        // notes kept on the core server.
        Forget();
    }
    void TearDown() override {
        Forget();
        probe::Inner() = nullptr;
        POP3ModuleInit(nullptr);
        CoreFixture::TearDown();
    }
    // What a gateway started afresh knows of messages: nothing but what the core server keeps.
    static void Forget() {
        CMessageSizeCache::Shared().Clear();
        CMessageTextCache::Shared().Clear();
    }
    void WithPOP3(const std::function<int(uint16_t)>& body) { probe::ServeOnLoopback(kSizesTestTag, body); }
};

// One session's view of the demo mailbox: the greeting's total, STAT, LIST, the unique ids and
// the octets each RETR announced and the client then had.
struct Seen {
    unsigned long long greeted = 0, total = 0;
    int count = 0;
    std::map<int, uint64_t> listed, announced, received;
    std::map<int, int64_t> stored;  // the store number of each message (its unique id)
};

// The rows of a multi-line reply, "n value" each, the value read with format.
std::map<int, unsigned long long> Rows(const std::string& reply, const char* format) {
    std::map<int, unsigned long long> out;
    std::istringstream rows(reply.substr(reply.find("\r\n") + 2));
    std::string line;
    while (std::getline(rows, line) && line != ".\r") {
        int n = 0;
        unsigned long long v = 0;
        if (std::sscanf(line.c_str(), format, &n, &v) == 2) out[n] = v;
    }
    return out;
}

// What a client keeps of a RETR's text: its octets with CRLF line ends, the dot-stuffing undone,
// without the "." line (as poplib counts them).
uint64_t Received(const std::string& reply) {
    size_t pos = reply.find("\r\n") + 2;
    uint64_t octets = 0;
    while (pos < reply.size()) {
        size_t end = reply.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::string line = reply.substr(pos, end - pos);
        pos = end + 2;
        if (line == "." && pos == reply.size()) break;
        octets += line.size() + 2 - (!line.empty() && line[0] == '.');
    }
    return octets;
}

TEST_F(POP3SizesTest, ListAndStatGiveTheOctetsRetrSendsFromTheFirstSession) {
    auto session = [&](bool retrieve) {
        Seen seen;
        WithPOP3([&](uint16_t port) {
            int s = tk::ConnectTo("127.0.0.1", port);
            if (s < 0) return s;
            std::string got;
            auto ask = [&](const std::string& command, const char* end) {
                got.clear();
                tk::SendAll(s, command + "\r\n");
                bool ok = ReadFor(s, got, end);
                if (!ok) ADD_FAILURE() << command << ": " << got;
                return ok;
            };
            if (!ask("USER demo\r\nPASS demo-pass", " octets)\r\n")) return s;
            EXPECT_EQ(std::sscanf(got.substr(got.find("+OK demo's")).c_str(), "+OK demo's mailbox has %*d messages (%llu",
                                  &seen.greeted), 1) << got;
            if (!ask("STAT", "\r\n")) return s;
            EXPECT_EQ(std::sscanf(got.c_str(), "+OK %d %llu", &seen.count, &seen.total), 2) << got;
            if (!ask("LIST", "\r\n.\r\n")) return s;
            for (const auto& [n, v] : Rows(got, "%d %llu")) seen.listed[n] = v;
            if (!ask("UIDL", "\r\n.\r\n")) return s;
            for (const auto& [n, v] : Rows(got, "%d %llx")) seen.stored[n] = int64_t(v);
            for (const auto& [n, size] : seen.listed) {
                if (!ask("LIST " + std::to_string(n), "\r\n")) return s;
                EXPECT_EQ(got, "+OK " + std::to_string(n) + " " + std::to_string(size) + "\r\n");
                if (!retrieve) continue;
                if (!ask("RETR " + std::to_string(n), "\r\n.\r\n")) return s;
                unsigned long long octets = 0;
                if (std::sscanf(got.c_str(), "+OK %llu octets", &octets) == 1) seen.announced[n] = octets;
                seen.received[n] = Received(got);
            }
            ask("STAT", "\r\n");
            EXPECT_EQ(got, "+OK " + std::to_string(seen.count) + " " + std::to_string(seen.total) + "\r\n");
            ask("QUIT", "closing");
            return s;
        });
        return seen;
    };
    std::map<int64_t, uint32_t> dated;
    for (int64_t id = 302; id <= 314; id++) dated[id] = store.ModStamp(id);
    const Seen first = session(true);
    // The demo mailbox lists its sent and received messages (the seed's 302-314).
    ASSERT_GE(first.listed.size(), 5u);
    ASSERT_EQ(first.received.size(), first.listed.size());
    ASSERT_EQ(first.stored.size(), first.listed.size());
    uint64_t sum = 0;
    bool attachment = false;
    for (const auto& [n, size] : first.listed) {
        SCOPED_TRACE("message " + std::to_string(n) + ", store number " + std::to_string(first.stored.at(n)));
        EXPECT_EQ(size, first.received.at(n));
        EXPECT_EQ(size, first.announced.at(n));
        sum += size;
        // The note kept with the message names its octets; it did not date the message anew.
        std::optional<CoreField> note = store.GetField(first.stored.at(n), kMessageOctetsField, -1);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->value.substr(0, note->value.find(' ')), std::to_string(size));
        EXPECT_EQ(store.ModStamp(first.stored.at(n)), dated[first.stored.at(n)]);
        for (const CoreObject& a : store.Children(first.stored.at(n))) attachment = attachment || store.DataSize(a.id, 12) > 1024;
    }
    EXPECT_TRUE(attachment) << "a message with an attachment of more than a kilobyte is listed";
    EXPECT_EQ(first.total, sum);
    EXPECT_EQ(int(first.listed.size()), first.count);
    // A gateway started afresh: the greeting, which writes nothing, already counts the noted
    // octets, and STAT and LIST give what the first session's RETRs sent.
    Forget();
    const Seen second = session(false);
    EXPECT_EQ(second.greeted, first.total);
    EXPECT_EQ(second.total, first.total);
    EXPECT_EQ(second.listed, first.listed);
    // A changed message is measured again: its first listing after the change is what RETR sends.
    const int64_t changed = first.stored.at(1);
    std::optional<CoreField> subject = store.GetField(changed, 1001, -1);
    ASSERT_TRUE(store.PutField(changed, CoreField{1001, -1, 0, "A subject that grew by some forty bytes or so here"}));
    Forget();
    const Seen third = session(true);
    if (subject) store.PutField(changed, *subject);
    else store.RemoveField(changed, 1001, -1);
    ASSERT_EQ(third.stored.at(1), changed);
    EXPECT_NE(third.listed.at(1), first.listed.at(1));
    for (const auto& [n, size] : third.listed) EXPECT_EQ(size, third.received.at(n)) << n << " store number " << third.stored.at(n);
}

}  // namespace
