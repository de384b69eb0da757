// Seeded messages read from the core-server stand-in through the gateway's client stack: HTML
// alternative bodies with their pictures' URLs rewritten, and text made from HTML-only bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_server.h"
#include "doc/dt_altbody.h"
#include "doc_html_support.h"
#include "inetcli/inet_object.h"
#include "stack_util.h"
#include "mgp/mgp_conn.h"
#include "zr_temp_dir.h"
#include "zp/zp_codepage.h"

namespace {

using stacktest::Bytes;
using stacktest::Ref;

// Both error hooks append to one list and return, so a failed login leaves its codes here while
// the fixture judges the outcome from fState.
struct Conn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
};

// Waiting also drives the client, because the loop itself calls PollConnections between sleeps.
// The condition is tested once more after the loop, so a state reached in the last pass still
// counts; a timeout comes back as false for the caller to assert on.
template <class F>
bool Poll(F done, int seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Messages added to the demo mailbox: alternative bodies with pictures, HTML-only bodies.
const char kExtra[] =
    "object 950 301 MESSAGE Pictures\n"
    "field 950 1001 -1 text Pictures\n"
    "field 950 1002 -1 text pics@example.org\n"
    "field 950 1004 -1 long 1767484900\n"
    "data 950 6 text Two pictures.\n"
    "data 950 70 text <html><body><p>Logo <img src=\"cid/logo.png\" alt=\"logo\"> and <IMG SRC='images/photo.jpg' "
    "/></p><p><i>italic</i></p></body></html>\n"
    "recipient 950 4 demo\n"
    "object 951 301 MESSAGE HTML only\n"
    "field 951 1001 -1 text HTML only\n"
    "field 951 1002 -1 text only@example.org\n"
    "field 951 1004 -1 long 1767485000\n"
    "data 951 70 text <html><body><p>Caf&eacute; &#233;t&#xE9; &amp;lt; &hellip; &#128; &#x1F600;</p>line<br>two "
    "&NotLessLess; &#65</body></html>\n"
    "recipient 951 4 demo\n";

// The user pointer must address the message's int64_t id. The name logo.png in message 950 gives
// /att/950/logo.png, and snprintf cuts a longer URL to size. A missing object or name returns an
// error and leaves url unwritten.
int32_t AttachmentURL(const tObjectInfo* obj, void* user, char* url, uint32_t size, char*, uint32_t) {
    if (!obj || !obj->name) return kDTErrBadArgument;
    std::snprintf(url, size, "/att/%ld/%s", long(*static_cast<int64_t*>(user)), obj->name);
    return 0;
}

// Members are destroyed in reverse order, so the server goes before the store it points to and the
// scratch directory outlives both. Keep that declaration order when adding members.
struct HtmlFromCore : testing::Test {
    zrtest::TempDir scratch{"dochtml"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    Conn* conn = nullptr;
    std::unique_ptr<Ref> profile;

    void SetUp() override {
        std::ifstream demo(ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", std::ios::binary);
        std::stringstream all;
        // The newline in between keeps the first added record from joining the demo file's last
        // line if that line has no line end.
        all << demo.rdbuf() << "\n" << kExtra;
        const std::string fixture = scratch.path() + "/fixture.txt";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the store opens it.
        std::ofstream(fixture, std::ios::binary) << all.str();
        std::string err;
        ASSERT_TRUE(store.Open(scratch.path() + "/db", fixture, &err)) << err;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        // Port 0 lets the system pick a free port; the profile text below then takes the real
        // number from Port().
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
        ConnLibStartup(10);
        conn = new Conn;
        conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = demo\rPASSWORD = demo-pass\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(conn->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(conn->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        profile = std::make_unique<Ref>(new CInetObject(conn, -1, nullptr));
        (*profile)->ObjID = -3;
        (*profile)->fObjType = 17;
        (*profile)->State.state = kObjFilling;
        // A failed connection also ends the wait, so a refused login is reported by the next
        // assertion at once and not after five seconds.
        ASSERT_TRUE(Poll([&] { return conn->fState == kConnLoggedIn || conn->fState == kConnFailed; }));
        ASSERT_EQ(conn->fState, kConnLoggedIn);
    }
    // GoogleTest runs this even when an assertion in SetUp stopped it halfway, hence the null
    // checks. The profile reference is dropped before the connection its object was built on, and
    // the server stops after the client side is gone.
    void TearDown() override {
        profile.reset();
        if (conn) {
            conn->fDropOnDestroy = true;
            DestroyConnObject(conn, nullptr);
        }
        DestroyConnections();
        if (server) server->Stop();
    }
    // The error state ends the wait early, and the second comparison then turns it into false.
    bool WaitReady(CInetObject* o) {
        return Poll([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
               o->State.state == kObjReady;
    }
    // Starts the open and returns without waiting, so callers must pass the object to WaitReady
    // before reading from it.
    std::unique_ptr<Ref> Open(int16_t parent, int16_t index) {
        auto o = std::make_unique<Ref>(new CInetObject(conn, parent, nullptr));
        (*o)->DoObjOpenItem(parent, index);
        return o;
    }
};

// Matches do not overlap. The search string must not be empty, since p would then never advance.
size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

}  // namespace

TEST_F(HtmlFromCore, AlternativeBodiesAndHtmlOnlyMessages) {
    auto box = Open(1, 1);  // typed folder 1: the mailbox
    ASSERT_TRUE(WaitReady(box->p));
    CRecordDataStore* rows = (*box)->ListingStore();
    ASSERT_NE(rows, nullptr);
    int alternatives = 0, htmlOnly = 0;
    for (int32_t r = 0; r < rows->RowCount(); r++) {
        MLItem* m = rows->GetItem(r);
        if (!m) continue;
        int64_t id = MLItem::GetFieldLong(m, 40);
        auto item = Open((*box)->ObjID, int16_t(r));
        ASSERT_TRUE(WaitReady(item->p)) << id;
        const std::string alt = Bytes((*item)->AltBodyHandle);
        if (alt.empty()) continue;
        SCOPED_TRACE(id);
        ++alternatives;
        // The HTML alternative: pictures point at the message's attachments.
        doctest::StringDocBuf sink;
        CDTAltBody writer;
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(65001);
        // The callback gets the address of this pass's id, which is declared before the writer and
        // so outlives it.
        writer.SetObjectURLCallback(AttachmentURL, &id);
        ASSERT_EQ(0, writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        // Pieces of 100 bytes let tags and picture URLs straddle two calls, which the writer has
        // to join up again.
        for (size_t i = 0; i < alt.size(); i += 100) ASSERT_EQ(0, writer.Body(alt.data() + i, std::min<size_t>(100, alt.size() - i)));
        ASSERT_EQ(0, writer.Body(nullptr, 0));
        int rc = 0;
        // Undo quoted-printable soft breaks and escapes for the parser.
        std::string html;
        // A soft break is three characters, =, CR and LF: i += 2 and the loop's own step pass over
        // them. An escape such as =3D becomes the one character =.
        for (size_t i = 0; i < sink.text.size(); ++i) {
            if (sink.text[i] == '=' && i + 2 < sink.text.size() && sink.text[i + 1] == '\r') i += 2;
            else if (sink.text[i] == '=' && i + 2 < sink.text.size()) {
                html += char(std::stoi(sink.text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else html += sink.text[i];
        }
        const std::string tree = doctest::CheckHTML("html5", html, &rc);
        ASSERT_EQ(rc, 0) << tree;
        // Message 950 spells one picture tag in lower case and one in upper case, so both
        // spellings are counted and the parsed tree must show two.
        const size_t pictures = Count(alt, "<img ") + Count(alt, "<IMG ");
        EXPECT_EQ(Count(tree, "E img\t"), pictures) << tree;
        EXPECT_EQ(Count(tree, "\tsrc=/att/" + std::to_string(id) + "/"), pictures) << tree;
        // A message without a text body gets its text from the HTML.
        if (Bytes((*item)->BodyHandle).empty()) {
            ++htmlOnly;
            char* text = nullptr;
            void* doc = nullptr;
            uint64_t textLen = 0, docLen = 0;
            // The call hands back two allocations, and both are released below; the text is copied
            // by its length first.
            ASSERT_TRUE(HTMLBodyToText(alt.data(), alt.size(), &text, &textLen, &doc, &docLen));
            const std::string ours(text, textLen);
            ZPDisposePtr(text);
            ZPDisposePtr(doc);
            const std::string hex = doctest::CheckHTML("totext", alt, &rc);
            ASSERT_EQ(rc, 0) << hex;
            std::string py;
            // The checker prints its text as hex, two digits a byte up to the line end, so 436166
            // reads back as Caf.
            for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
                py += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            EXPECT_EQ(ours, py);
        }
    }
    EXPECT_EQ(alternatives, 3);  // the demo's newsletter and the two added here
    // Message 951 has just the HTML field, while 950 also carries a plain text one.
    EXPECT_EQ(htmlOnly, 1);
}
