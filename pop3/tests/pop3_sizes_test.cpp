// The sizes a first LIST gives before any message of the mailbox was written for POP3: the ones
// the core server keeps for its rows, in whole kilobytes, no less than what the store holds of
// each message and no more than the text RETR then sends, to its kilobyte. Played on the
// core-server stand-in with the demo seed.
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
        // Sizes written in this process before (by another test) would stand for the stored ones.
        CMessageSizeCache::Shared().Clear();
    }
    void TearDown() override {
        CMessageSizeCache::Shared().Clear();
        probe::Inner() = nullptr;
        POP3ModuleInit(nullptr);
        CoreFixture::TearDown();
    }
    // Runs body with the dispatcher serving POP3 on a loopback port (given to body); the client
    // socket body returns is closed and the dispatcher stopped whatever body found.
    void WithPOP3(const std::function<int(uint16_t)>& body) {
        tk::RunInKernel([&] {
            ASSERT_EQ(InitInetSvc(2, 0), 0);
            if (AddListener(probe::Factory, "127.0.0.1", 0, kSizesTestTag, 0) == 0) {
                int s = body(InetSvcListenerPort(kSizesTestTag, "127.0.0.1"));
                if (s >= 0) close(s);
            } else {
                ADD_FAILURE() << "no listener";
            }
            EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 30000));
        });
    }
};

TEST_F(POP3SizesTest, AFirstListingGivesTheStoredKilobytesBetweenWhatIsHeldAndWhatRetrSends) {
    std::map<int, uint64_t> listed, sent;
    std::map<int, int64_t> stored;  // the store number of each message (its unique id)
    WithPOP3([&](uint16_t port) {
        int s = tk::ConnectTo("127.0.0.1", port);
        if (s < 0) return s;
        std::string got;
        tk::SendAll(s, "USER demo\r\nPASS demo-pass\r\n");
        if (!ReadFor(s, got, "+OK demo's mailbox has ")) {
            ADD_FAILURE() << "no login: " << got;
            return s;
        }
        got.clear();
        tk::SendAll(s, "LIST\r\n");
        if (!ReadFor(s, got, "\r\n.\r\n")) {
            ADD_FAILURE() << "no listing: " << got;
            return s;
        }
        std::istringstream rows(got.substr(got.find("\r\n") + 2));
        std::string line;
        while (std::getline(rows, line) && line != ".\r") {
            int n = 0;
            unsigned long long size = 0;
            if (std::sscanf(line.c_str(), "%d %llu", &n, &size) == 2) listed[n] = size;
        }
        got.clear();
        tk::SendAll(s, "UIDL\r\n");
        if (!ReadFor(s, got, "\r\n.\r\n")) {
            ADD_FAILURE() << "no unique ids: " << got;
            return s;
        }
        std::istringstream ids(got.substr(got.find("\r\n") + 2));
        while (std::getline(ids, line) && line != ".\r") {
            int n = 0;
            unsigned long long id = 0;
            if (std::sscanf(line.c_str(), "%d %llx", &n, &id) == 2) stored[n] = int64_t(id);
        }
        for (const auto& [n, size] : listed) {
            got.clear();
            tk::SendAll(s, "RETR " + std::to_string(n) + "\r\n");
            if (!ReadFor(s, got, "\r\n.\r\n")) {
                ADD_FAILURE() << "no message " << n << ": " << got;
                return s;
            }
            unsigned long long octets = 0;
            if (std::sscanf(got.c_str(), "+OK %llu octets", &octets) == 1) sent[n] = octets;
        }
        tk::SendAll(s, "QUIT\r\n");
        got.clear();
        EXPECT_TRUE(ReadFor(s, got, "closing")) << got;
        return s;
    });
    // The demo mailbox lists its sent and received messages (the seed's 302-314).
    ASSERT_GE(listed.size(), 5u);
    ASSERT_EQ(sent.size(), listed.size());
    ASSERT_EQ(stored.size(), listed.size());
    bool attachment = false;
    for (const auto& [n, size] : listed) {
        SCOPED_TRACE("message " + std::to_string(n) + ", store number " + std::to_string(stored[n]));
        // What the store holds of the message: its text and the data of what is attached to it.
        uint64_t held = store.Data(stored[n], 6).value_or("").size();
        for (const CoreObject& a : store.Children(stored[n])) {
            held += store.DataSize(a.id, 12);
            attachment = attachment || store.DataSize(a.id, 12) > 1024;
        }
        // Listed in whole kilobytes, at least what the store holds, and no more than the text
        // RETR sends, rounded up to its kilobyte: the gateway's text adds headers, parts and the
        // attachments' encoding to what the store holds.
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 1024, 0u) << size;
        EXPECT_GE(size, held);
        EXPECT_LE(size, (sent[n] + 1023) / 1024 * 1024) << size << " listed, " << sent[n] << " sent";
    }
    EXPECT_TRUE(attachment) << "a message with an attachment of more than a kilobyte is listed";
}

}  // namespace
