// The BlackBerry and Windows Phone pushes: app ids, item lines, PAP bodies, tiles and toasts
// against what each must hold (texts escaped, entities never cut), and agents of both kinds
// against the HTTPS stand-ins (Python's email package splits the PAP body, xml.etree parses the
// control message, tile and toast): statuses against done, retry or drop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/notify_push.h"
#include "clients/push_http.h"
#include "push_standin.h"
#include "dns_testkit.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"
#include "zr_temp_dir.h"

namespace {

using pushtest::SetTextField;

struct PapItem {
    uint8_t type = 1, subtype = 0;
    uint32_t status = 0, low = 0x2A, high = 1;
    int32_t unread = 3, f8098 = 0, f8121 = 0;
};

MLItem PapMake(const PapItem& p) {
    MLItem m;
    m.ObjType = p.type;
    m.SubType = p.subtype;
    m.status = p.status;
    MLItem::SetMessageID64(&m, p.low, p.high);
    MLItem::SetFieldLong(&m, kPushFieldUnread, p.unread);
    if (p.f8098) MLItem::SetFieldLong(&m, 8098, p.f8098);
    if (p.f8121) MLItem::SetFieldLong(&m, 8121, p.f8121);
    return m;
}

TEST(PapText, AppIds) {
    std::string thousand = "com.kestrove.bb.Mail.BIS";
    for (int i = 0; i < 1000; i++) thousand += ".x";
    struct Row {
        const char* name;
        std::string id;
        bool ok;
        uint16_t port;
        const char* cut;
        bool bis;
    } rows[] = {
        {"BIS", "com.kestrove.bb.Mail.BIS:3101", true, 3101, "com.kestrove.bb.Mail.BIS", true},
        {"BES, anything after the kind", "com.kestrove.bb.Mail.BESextra:100", true, 100, "com.kestrove.bb.Mail.BESextra", false},
        {"no colon", "com.kestrove.bb.Mail.BIS", false, 0, "", false},
        {"nothing after the colon", "com.kestrove.bb.Mail.BIS:", false, 0, "", false},
        {"a name with a dot", "com.kestrove.bb.My.Mail.BES:3101", false, 0, "", false},
        {"an unknown kind", "com.kestrove.bb.Mail.XYZ:3101", false, 0, "", false},
        {"a kind cut short", "com.kestrove.bb.Mail.BI:3101", false, 0, "", false},
        {"1,000 parts", thousand + ":7", true, 7, "", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        uint16_t port = 0;
        std::string cut;
        bool bis = false;
        EXPECT_EQ(ParseBlackBerryAppID(r.id.c_str(), &port, &cut, 255, &bis), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(port, r.port);
        EXPECT_EQ(bis, r.bis);
        if (*r.cut) EXPECT_EQ(cut, r.cut);
        EXPECT_LE(cut.size(), 255u);
    }
}

TEST(PapText, ItemLines) {
    struct Row {
        const char* name;
        PapItem item;
        const char* line;
    } rows[] = {
        {"a message", {}, "C:1-0-0000002A-00000001:3"},
        {"deleted", {1, 0, 0x10}, "D:1-0-0000002A-00000001:3"},
        {"type 1 subtype 33 with field 8098", {1, 33, 0, 5, 6, 2, 777}, "C:1-33-777:2"},
        {"type 37", {37, 2, 0, 0xABC, 0}, "C:37-2-FLV1-00000ABC-00000000:3"},
        {"type 22 takes field 8121 as subtype", {22, 4, 0, 1, 2, 0, 0, 9}, "C:22-9-00000001-00000002:0"},
        {"a MessageID whose high half is zero", {1, 0, 0, 0x2A, 0}, "C:1-0-0000002A-00000000:3"},
        {"no MessageID", {1, 0, 0, 0, 0}, ""},
    };
    for (const auto& r : rows) {
        MLItem m = PapMake(r.item);
        EXPECT_EQ(BlackBerryItemLine(&m), r.line) << r.name;
    }
}

TEST(PapText, PAPBodies) {
    PushSettings saved = GetPushSettings(), s = saved;
    s.bisAppId = "123-ABCDEFGHIJKLMNOPQR";
    SetPushSettings(s);
    MLItem m = PapMake({});
    const std::string pin = "2100000A";
    const std::string bis = BuildPAPMessage(true, &m, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 3101, 0);
    EXPECT_EQ(bis.rfind("--Hq1a7VTq12PcEb83VgLa\r\nContent-Type: application/xml; charset=UTF-8\r\n\r\n<?xml version=\"1.0\"?>\r\n", 0), 0u) << bis;
    EXPECT_NE(bis.find("<push-message push-id=\"7C25B08000"), std::string::npos) << bis;
    EXPECT_NE(bis.find("deliver-before-timestamp=\"1970-01-01T12:00:00Z\" source-reference=\"123-ABCDEFGHIJKLMNOPQR\">\r\n"
                       "<address address-value=\"2100000A\"/>\r\n<quality-of-service delivery-method=\"unconfirmed\"/>\r\n"
                       "</push-message>\r\n</pap>\r\n--Hq1a7VTq12PcEb83VgLa\r\nContent-Type: text/plain\r\n\r\n"
                       "C:1-0-0000002A-00000001:3\r\n--Hq1a7VTq12PcEb83VgLa--"),
              std::string::npos)
        << bis;
    const std::string bes = BuildPAPMessage(false, &m, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 3101, 0);
    EXPECT_NE(bes.find("<address address-value=\"WAPPUSH=2100000A%3A3101/TYPE=USER@rim.net\"/>"), std::string::npos) << bes;
    EXPECT_EQ(bes.find("source-reference"), std::string::npos);
    // Texts of the device's are escaped, and one that holds the boundary makes no body.
    const std::string odd = "\"<&>'";
    EXPECT_NE(BuildPAPMessage(true, &m, reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), 1, 0)
                  .find("address-value=\"&quot;&lt;&amp;&gt;&apos;\""),
              std::string::npos);
    const std::string boundary = "x--ylqvlptwyjrunhdz";
    EXPECT_EQ(BuildPAPMessage(false, &m, reinterpret_cast<const uint8_t*>(boundary.data()), boundary.size(), 1, 0), "");
    MLItem zero = PapMake({1, 0, 0, 0, 0});
    EXPECT_EQ(BuildPAPMessage(true, &zero, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 1, 0), "");
    SetPushSettings(saved);
}

TEST(PapText, XMLEscapeNeverCutsAnEntity) {
    struct Row {
        const char* text;
        size_t size;
        const char* out;
    } rows[] = {
        {"a&b", 64, "a&amp;b"},   {"\"'<>", 64, "&quot;&apos;&lt;&gt;"}, {"]]>", 64, "]]&gt;"},
        {"ab&", 8, "ab"},         {"ab&", 9, "ab&amp;"},                 {"abcdef", 4, "abc"},
        {"", 1, ""},
    };
    for (const auto& r : rows) {
        char out[64];
        XMLEscape(r.text, out, r.size);
        EXPECT_STREQ(out, r.out) << r.text << " in " << r.size;
    }
}

TEST(PapText, TilesAndToasts) {
    const int64_t t = 1800000000;  // 08:00:00 UTC
    EXPECT_EQ(WinPhoneTile(4, "", "", t),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><wp:Notification xmlns:wp=\"WPNotification\"><wp:Tile>"
              "<wp:Count>4</wp:Count></wp:Tile></wp:Notification>");
    EXPECT_EQ(WinPhoneTile(1, "A & B", "]]> \"x\"\nline", t),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><wp:Notification xmlns:wp=\"WPNotification\"><wp:Tile>"
              "<wp:Count>1</wp:Count><wp:BackTitle>A &amp; B</wp:BackTitle><wp:BackContent>]]&gt; &quot;x&quot;\nline\n"
              "08:00:00</wp:BackContent></wp:Tile></wp:Notification>");
    EXPECT_EQ(WinPhoneToast("N<", "S&"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><wp:Notification xmlns:wp=\"WPNotification\"><wp:Toast>"
              "<wp:Text1>S&amp;</wp:Text1><wp:Text2>N&lt;</wp:Text2><wp:Param>/Page2.xaml?NavigatedFrom=Toast "
              "Notification</wp:Param></wp:Toast></wp:Notification>");
    // A long name of ampersands: the toast holds 128 characters of it, each escaped whole.
    const std::string toast = WinPhoneToast(std::string(200, '&'), "s");
    const size_t a = toast.find("<wp:Text2>") + 10, b = toast.find("</wp:Text2>");
    const std::string text2 = toast.substr(a, b - a);
    EXPECT_EQ(text2.size() % 5, 0u) << text2;
    EXPECT_LE(text2.size(), 255u);
    EXPECT_EQ(text2.find_first_not_of("&amp;"), std::string::npos);
}

// ---- agents against the stand-ins ---------------------------------------------------------------

class PapAgentTest : public pushtest::AgentTest {
  protected:
    void SetUp() override {
        ASSERT_NE(server.Port(), 0) << "the stand-in did not start";
        TrustTestCA("ca.pap-test");
        PushSettings s;
        s.bisServer = server.Base();
        s.bisAppId = "123-ABCDEFGHIJKLMNOPQR";
        s.bisPassword = "pw345678";
        SetPushSettings(s);
    }
    pushtest::StandIn server{"papstandin", "pap_wp_standin.py",
                             {"--user", "123-ABCDEFGHIJKLMNOPQR", "--password", "pw345678"}};
};

struct PapRow {
    const char* name;
    std::vector<std::string> script;
    bool sent;
    size_t requests;
};

TEST_F(PapAgentTest, BISStatusesMakeThePushDoneRetriedOrDropped) {
    const PapRow rows[] = {
        {"200 is done", {}, true, 1},
        {"503 is tried again", {"pap 503"}, true, 2},
        {"400 is dropped", {"pap 400"}, false, 1},
    };
    InService([&] {
        int n = 0;
        for (const PapRow& r : rows) {
            SCOPED_TRACE(r.name);
            server.Script(r.script);
            const std::string pin = "2100000" + std::to_string(n++);
            MLItem m = PapMake({});
            MLItem::SetFieldData(&m, kPushFieldToken, 122, pin.data(), pin.size());
            SetTextField(&m, kPushFieldAppID, "com.kestrove.bb.Mail.BIS:3101");
            CNotifyPush* first = FirstPushAgent();
            const uint64_t sent = first ? first->Count().sent : 0;
            CNotifyPush* a = PushAndWait(m);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Count().sent - sent, r.sent ? 1u : 0u);
            const std::vector<std::string> got = server.Records("\"address\": \"" + pin + "\"");
            ASSERT_EQ(got.size(), r.requests) << ::testing::PrintToString(server.Records());
            for (const std::string& rec : got) {
                EXPECT_NE(rec.find("\"parts\": [\"application/xml\", \"text/plain\"]"), std::string::npos) << rec;
                EXPECT_NE(rec.find("\"line\": \"C:1-0-0000002A-00000001:3\""), std::string::npos) << rec;
                EXPECT_NE(rec.find("\"source\": \"123-ABCDEFGHIJKLMNOPQR\""), std::string::npos) << rec;
                EXPECT_NE(rec.find("\"dest_port\": \"3101\""), std::string::npos) << rec;
            }
        }
    });
}

struct WpRow {
    const char* name;
    std::string uri;  // path after the stand-in's base, or a whole URI when it has "://" or ':'
    std::string objectName;
    std::vector<std::string> script;
    bool sent;
    size_t tiles, toasts;
};

TEST_F(PapAgentTest, WindowsPhoneTilesAndToasts) {
    const WpRow rows[] = {
        {"without an object name only the tile", "/ch/1", "", {}, true, 1, 0},
        {"with an object name tile and toast", "/ch/2", "A & B ]]> \"q\"", {}, true, 1, 1},
        {"a tile answered 404 sends no toast and is not tried again", "/ch/3", "N", {"tile 404"}, false, 1, 0},
        {"a tile answered 503 is tried again", "/ch/4", "", {"tile 503"}, true, 2, 0},
        {"a toast answered 500 leaves the push done", "/ch/5", "N", {"toast 500"}, true, 1, 1},
        {"a channel URI that is not HTTP", "ftp://127.0.0.1/ch/6", "N", {}, false, 0, 0},
        {"a channel URI with a line end", "/ch/7\r\nX: y", "N", {}, false, 0, 0},
    };
    InService([&] {
        for (const WpRow& r : rows) {
            SCOPED_TRACE(r.name);
            server.Script(r.script);
            const std::string uri = r.uri.find("://") != std::string::npos ? r.uri : server.Base() + r.uri;
            MLItem m;
            MLItem::SetFieldData(&m, kPushFieldToken, 122, uri.data(), uri.size());
            SetTextField(&m, kPushFieldAppID, "com.kestrove.winappstore.demo");
            if (!r.objectName.empty()) SetTextField(&m, kPushFieldObjectName, r.objectName);
            SetTextField(&m, kPushFieldSubject, "Lunch \"now\"\n<b>");
            MLItem::SetFieldLong(&m, kPushFieldUnread, 5);
            CNotifyPush* first = FirstPushAgent();
            const uint64_t sent = first ? first->Count().sent : 0;
            CNotifyPush* a = PushAndWait(m);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Count().sent - sent, r.sent ? 1u : 0u);
            const std::string path = "\"path\": \"" + r.uri + "\"";
            const std::vector<std::string> all = server.Records(path);
            size_t t = 0, s = 0;
            for (const std::string& rec : all) {
                EXPECT_EQ(rec.find("\"error\""), std::string::npos) << rec;
                if (rec.find("\"target\": \"token\", \"class\": \"1\"") != std::string::npos) {
                    t++;
                    EXPECT_NE(rec.find("\"Count\": \"5\""), std::string::npos) << rec;
                    if (!r.objectName.empty()) {
                        std::string title;
                        for (char c : r.objectName) title += c == '"' ? std::string("\\\"") : std::string(1, c);
                        EXPECT_NE(rec.find("\"BackTitle\": \"" + title + "\""), std::string::npos) << rec;
                        EXPECT_NE(rec.find("\"BackContent\": \"Lunch \\\"now\\\"\\n<b>\\n"), std::string::npos) << rec;
                    }
                }
                if (rec.find("\"target\": \"toast\", \"class\": \"2\"") != std::string::npos) {
                    s++;
                    EXPECT_NE(rec.find("\"Text1\": \"Lunch \\\"now\\\"\\n<b>\""), std::string::npos) << rec;
                }
            }
            EXPECT_EQ(t, r.tiles) << ::testing::PrintToString(all);
            EXPECT_EQ(s, r.toasts) << ::testing::PrintToString(all);
        }
    });
}

}  // namespace
