// The in-process message link against the core-server stand-in: a message decoded by the intake
// decoder lands in the store through the user's own session, with every attachment closed and a
// header value split over several records kept whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../src/message_link.h"
#include "inet_core_fixture.h"

namespace {

constexpr int64_t kDemoMailbox = 301;

class MessageLinkTest : public CoreFixture {
  protected:
    // Logs demo in and opens its inbox.
    void OpenInbox(GatewaySession& s) {
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
        ASSERT_EQ(s.OpenTypedFolder(1), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
    }
    // Creates a new message in the open inbox and makes it current; *id is its row in the store.
    void CreateMessage(GatewaySession& s, int64_t* id) {
        ASSERT_EQ(s.FocusObject(), 0);
        ASSERT_EQ(s.CreateObject(4, nullptr, 0, 0, 0, 0, nullptr, 0), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        *id = store.Children(kDemoMailbox).back().id;
    }
};

int32_t Feed(CMIMEIntake& d, const std::string& text) {
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find("\r\n", p);
        if (e == std::string::npos) e = text.size();
        if (int32_t r = d.AcceptLine(text.data() + p, e - p)) return r;
        p = e + 2;
    }
    return d.AcceptLine(nullptr);
}

TEST_F(MessageLinkTest, ADecodedMessageLandsInTheStoreWhole) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenInbox(s));
    int16_t box = s.GetCurrentObjID();
    int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(CreateMessage(s, &id));
    int16_t message = s.GetCurrentObjID();
    ASSERT_NE(message, box);

    std::string first(3000, '\0'), second(70000, '\0');
    for (size_t i = 0; i < first.size(); i++) first[i] = char(i * 13 + 5);
    for (size_t i = 0; i < second.size(); i++) second[i] = char(i * 7 + 1);
    // The attachments travel quoted-printable here, so that the expected bytes are easy to write.
    auto qp = [](const std::string& b) {
        static const char* hex = "0123456789ABCDEF";
        std::string out, line;
        for (unsigned char c : b) {
            std::string piece = std::string("=") + hex[c >> 4] + hex[c & 15];
            if (line.size() + piece.size() > 72) {
                out += line + "=\r\n";
                line.clear();
            }
            line += piece;
        }
        return out + line + "\r\n";
    };
    // A header of 5 KB: several records of the decoder, joined by the link, then several chunks
    // of one field update.
    std::string header = "Subject: Two files\r\nX-Long: " + std::string(5000, 'h') +
                         "\r\nTo: \"Alice, A.\" <alice@example.org>, bob@example.net (Bob)\r\n"
                         "Cc: Team: carol@example.com, <dave@example.com>;\r\n"
                         "Content-Type: multipart/mixed; boundary=b1\r\n";
    std::string msg = header + "\r\n" +
                      "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                      "--b1\r\nContent-Type: text/html\r\n\r\n<p>see</p>\r\n"
                      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=one.bin\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                      qp(first) +
                      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=two.bin\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                      qp(second) + "--b1--\r\n";
    CMIMEIntake decoder;
    CMyIMAP4ConnObject conn(&s, &decoder);
    ASSERT_TRUE(conn.Bound());
    ASSERT_EQ(decoder.IntakeOpen("test", &conn, message), 0);
    ASSERT_EQ(Feed(decoder, msg), 0);
    // Each attachment got its closing upload. The end record leaves the message open: its writer
    // closes it, and the core server's answer to that close says the whole message is stored.
    EXPECT_EQ(conn.DataLink().AttachmentsClosed(), 2);
    EXPECT_TRUE(conn.DataLink().Ended());
    EXPECT_EQ(s.GetCurrentObjID(), message);
    EXPECT_TRUE(store.IsUnfinished(id));
    ASSERT_EQ(s.CloseObjectRequest(message), 0);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    EXPECT_FALSE(store.IsUnfinished(id));

    std::optional<CoreField> subject = store.GetField(id, 1001, -1);
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(subject->value, "Two files");
    std::optional<CoreField> stored = store.GetField(id, 8014, -1);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value.size(), header.size());
    EXPECT_TRUE(stored->value == header);  // sent in several records, kept whole
    EXPECT_EQ(store.Data(id, 6).value_or(""), "see attached");
    EXPECT_EQ(store.Data(id, 70).value_or(""), "<p>see</p>");
    std::vector<CoreObject> files = store.Children(id);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "one.bin");
    EXPECT_EQ(files[1].name, "two.bin");
    EXPECT_TRUE(store.Data(files[0].id, 12).value_or("") == first);
    EXPECT_TRUE(store.Data(files[1].id, 12).value_or("") == second);
    // The recipients became entries of the message, by kind, in the order of the header.
    std::vector<std::pair<uint16_t, std::string>> recipients;
    for (const CoreRecipient& r : store.Recipients(id)) recipients.emplace_back(r.kind, r.address);
    std::vector<std::pair<uint16_t, std::string>> want = {
        {4, "alice@example.org"}, {4, "bob@example.net"}, {5, "carol@example.com"}, {5, "dave@example.com"}};
    EXPECT_EQ(recipients, want);
    EXPECT_EQ(conn.DataLink().RecipientsAdded(), 4);
}

// A message's Date header becomes its date field: seconds since 1970, kept big-endian by the
// core server like every number of the wire.
TEST_F(MessageLinkTest, TheDateHeaderBecomesTheMessagesDateField) {
    struct Case {
        const char* date;
        uint32_t unixTime;
    };
    const Case cases[] = {{"Mon, 05 Jan 2026 10:11:12 +0100", 1767604272u},
                          {"Sat, 01 Jan 2000 00:00:00 -0500", 946702800u},
                          {"Wed, 31 Dec 1980 23:59:59 +0000", 347155199u},
                          {"Tue, 19 Jan 2038 03:14:07 +0000", 2147483647u}};
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenInbox(s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(CreateMessage(s, &id));
        CMIMEIntake decoder;
        CMyIMAP4ConnObject conn(&s, &decoder);
        ASSERT_EQ(decoder.IntakeOpen("test", &conn, s.GetCurrentObjID()), 0);
        ASSERT_EQ(Feed(decoder, std::string("Subject: dated\r\nDate: ") + c.date + "\r\n\r\nbody\r\n"), 0);
        ASSERT_EQ(s.CloseObjectRequest(s.GetCurrentObjID()), 0);
        std::optional<CoreField> date = store.GetField(id, 1004, -1);
        ASSERT_TRUE(date.has_value());
        EXPECT_EQ(date->kind, 14);
        std::string want{char(c.unixTime >> 24), char(c.unixTime >> 16), char(c.unixTime >> 8), char(c.unixTime)};
        EXPECT_TRUE(date->value == want) << "stored bytes differ";
    }
}

// The decoder's connection is logged in as the session's user, sends through its in-memory link
// only while attached, and the link refuses a call that does not come from the codec.
TEST_F(MessageLinkTest, TheConnectionObjectCarriesTheSessionsLogin) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(OpenInbox(s));
    int16_t box = s.GetCurrentObjID();
    int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(CreateMessage(s, &id));
    int16_t message = s.GetCurrentObjID();

    CMIMEIntake decoder;
    auto conn = std::make_unique<CMyIMAP4ConnObject>(&s, &decoder);
    ASSERT_TRUE(conn->Bound());
    EXPECT_TRUE(conn->IsLoggedIn());
    EXPECT_FALSE(conn->Closed());
    ASSERT_NE(s.GetLoginInfo(), nullptr);
    EXPECT_EQ(memcmp(conn->fLoginReply, s.GetLoginInfo(), sizeof conn->fLoginReply), 0);
    EXPECT_EQ(conn->ServerCodePage(), s.GetConnObject()->ServerCodePage());
    EXPECT_TRUE(IsValidConnObject(conn.get()));
    EXPECT_EQ(conn->DataLink().packetSize, 1046u);

    // A body record through the connection lands in the message; one not sent by the codec does not.
    const uint8_t body[] = {0, 6, 0x80, 5, 'h', 'e', 'l', 'l', 'o'};
    tMGPMsg raw{};
    memcpy(raw.b, body, sizeof body);
    EXPECT_EQ(conn->DataLink().XmitPacket(8, int(sizeof body), &raw, nullptr, nullptr, false, false), 1013);
    EXPECT_EQ(conn->XmitPacket(8, body, sizeof body), 0);
    // Once detached nothing goes through: neither this body piece nor the end of the message.
    conn->Detach();
    EXPECT_TRUE(conn->Closed());
    EXPECT_FALSE(conn->Bound());
    const uint8_t more[] = {0, 6, 0x80, 3, 'x', 'y', 'z'};
    const uint8_t end[] = {0, 24, 0x80, 0};
    EXPECT_NE(conn->XmitPacket(8, more, sizeof more), 0);
    EXPECT_NE(conn->XmitPacket(8, end, sizeof end), 0);
    EXPECT_EQ(s.GetCurrentObjID(), message);
    conn.reset();
    EXPECT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    char name[64];
    ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(store.Data(id, 6).value_or(""), "hello");
}

}  // namespace
