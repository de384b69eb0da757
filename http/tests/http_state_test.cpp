// The per-connection state machine over a scripted core-server session: the generic reader's
// walk through documents, files and listings, the bounded retry of failed reads, lost objects,
// events no operation takes, the stream's close and time-out, the end of a request kept alive or
// closed, and whole requests that log in (Basic credentials, the "mgisac" cookie that carries the
// login to the next request, refused passwords with their strikes and block).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "data/ml_item.h"
#include "http/auth/auth_room.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/object_cache.h"
#include "http/auth/web_sessions.h"
#include "inetcli/inet_client.h"
#include "mime/inet_date.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_endian.h"

namespace {

constexpr int32_t kTestOp = opListConference;  // an operation code the tests install their own for

// A core-server session whose answers the test scripts.
class ScriptedSession : public CICHTTP {
  public:
    struct Read {
        int32_t result;
        std::string data;
    };
    std::deque<InetEvent> events;
    int16_t objID = 10;
    bool hasData = true, setUp = true, idle = false;
    uint8_t header[4] = {1, 2, 3, 4};
    uint16_t type = 1;
    uint64_t docEdit = 0, style = 0;
    MLItem item;
    std::deque<int32_t> listResults;
    std::deque<Read> reads;
    std::vector<uint16_t> readKinds;
    std::vector<bool> readFresh;
    int readCalls = 0;
    // Login and logout.
    bool loggedIn = false;
    bool configured = true;
    std::vector<std::pair<int, int32_t>> logouts;
    std::vector<std::string> loginUsers;
    std::vector<CICMGConnObject*> loginPrevious;
    ZPErr loginResult = 0;
    CICMGConnObject* conn = nullptr;  // the connection a login lands on (owned by the test)
    int idleCalls = 0;

    void Post(int32_t code, int32_t result = 0) {
        InetEvent e;
        e.code = code;
        e.result = result;
        events.push_back(e);
    }
    InetEvent CoreEvent() override {
        if (events.empty()) {
            InetEvent e;
            e.code = kInetNoEvent;
            return e;
        }
        InetEvent e = events.front();
        events.pop_front();
        return e;
    }
    int16_t CoreCurrentObjID() override { return objID; }
    bool CoreHasObjectData() override { return hasData; }
    const uint8_t* CoreObjectHeader() override { return header; }
    bool CoreObjectSetUp() override { return setUp; }
    bool CoreObjectIdle() override { return idle; }
    MLItem* CoreObjectItem() override { return objID == -1 ? nullptr : &item; }
    uint16_t CoreObjectType() override { return type; }
    uint64_t CoreDocEditDataSize() override { return docEdit; }
    uint64_t CoreStyleDataSize() override { return style; }
    int32_t CoreListEntry(bool, bool, MLItem** out) override {
        int32_t r = listResults.empty() ? 2 : listResults.front();
        if (!listResults.empty()) listResults.pop_front();
        *out = r == 0 ? &item : nullptr;
        return r;
    }
    int32_t CoreReadData(uint16_t kind, bool fresh, uint8_t* buffer, uint64_t* length) override {
        readCalls++;
        readKinds.push_back(kind);
        readFresh.push_back(fresh);
        if (reads.empty()) {
            *length = 0;
            return 2;
        }
        Read r = reads.front();
        reads.pop_front();
        size_t n = std::min<size_t>(r.data.size(), *length);
        memcpy(buffer, r.data.data(), n);
        *length = n;
        return r.result;
    }
    bool CoreConfigured() override { return configured; }
    bool CoreLoggedIn() override { return loggedIn; }
    ZPErr CoreLogout(int disconnect, int32_t seconds) override {
        logouts.push_back({disconnect, seconds});
        loggedIn = false;
        SetConnection(nullptr);
        return 0;
    }
    bool CoreUsesConnection(const InetLoginInfo*) override { return false; }
    // The pool's answer to "is this login there already" (the ticket's second use).
    bool connectionExists = false;
    int existsAsked = 0;
    bool CoreConnectionExists(const InetLoginInfo* r) override {
        existsAsked++;
        EXPECT_EQ(r->isPublic, 0);
        return connectionExists;
    }
    // Profile fields written: object, field, type and the 16-bit value.
    std::vector<std::tuple<int16_t, int16_t, int16_t, int16_t>> fieldsSet;
    ZPErr CoreSetFormField(int16_t objID, int16_t fieldID, int32_t, int16_t type, const void* value,
                           uint64_t length) override {
        int16_t v = -1;
        if (length == sizeof v) memcpy(&v, value, sizeof v);
        fieldsSet.emplace_back(objID, fieldID, type, v);
        return 0;
    }
    std::vector<std::string> loginCredentials;
    std::vector<int32_t> loginPublic;
    std::vector<CInetClient::ResourcePackage> packages;  // the login's resource packages
    std::vector<CInetClient::ResourcePackage> CoreResourcePackages() override { return packages; }
    // The pooled login: event 1 (a new connection for the first login of the connection object),
    // then Idle in turn with the wait, as AuthLogin does, until the session is logged out.
    ZPErr CoreLogin(InetLoginInfo* r) override {
        loginUsers.push_back(r->user ? r->user : "");
        loginPrevious.push_back(r->previous);
        loginCredentials.push_back(r->credential ? r->credential : "");
        loginPublic.push_back(r->isPublic);
        if (loginResult) return loginResult;
        loggedIn = true;
        bool fresh = r->previous != conn;
        if (conn) SetConnection(conn);
        InetEvent e;
        e.code = 1;
        e.data[6] = fresh ? 1 : 0;
        events.push_back(e);
        for (int n = 0; loggedIn && n < 10000; n++) {
            idleCalls++;
            Idle();
        }
        return 0;
    }
};

// Records what the state machine hands the operation.
class RecordingOp : public HTTPOperation {
  public:
    std::vector<int32_t> events, results, steps;
    std::vector<std::string> chunks;
    int firstSteps = 0;
    int32_t startStep = 1;    // what the first step sets curStep to (1: read the object)
    bool answerFirst = false;  // the first step answers the request at once
    void FirstStep(CICHTTP& s) override {
        firstSteps++;
        if (answerFirst) {
            s.SendBuiltInPage(200, "answered by the operation");
            return;
        }
        s.curStep = startStep;
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem*) override {
        events.push_back(event);
        results.push_back(result);
        steps.push_back(s.curStep);
        if (event >= 23 && event <= 25) chunks.emplace_back(reinterpret_cast<const char*>(s.dataBuf), size_t(s.dataLen));
    }
};

// Installs a recording operation for a request code and takes it away again.
struct OpGuard {
    OpGuard(int32_t code, HTTPOperation* op) : fCode(code), fOld(HTTPGetOperation(code)) { HTTPSetOperation(code, op); }
    ~OpGuard() { HTTPSetOperation(fCode, fOld); }
    int32_t fCode;
    HTTPOperation* fOld;
};

// A session with its stream held open (nothing arrives, nothing closes), mid-request.
struct Machine {
    explicit Machine(int32_t op) {
        mem = new CHTTPMemStream("");
        mem->Hold(true);
        s.stream.reset(mem);
        s.loggedIn = true;
        s.curOp = op;
        s.requestBusy = 1;
        s.keepAlive = 1;
        s.serverVersion = 257;
        s.clientVersion = 257;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/x");
    }
    void Run(int calls) {
        for (int i = 0; i < calls && s.curOp != opNone; i++) s.Idle();
    }
    ScriptedSession s;
    CHTTPMemStream* mem;
};

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(HTTPStateMachine, GenericReaderWalksEachKindOfObject) {
    struct Case {
        const char* name;
        int32_t op;
        uint16_t type;
        uint64_t docEdit, style;
        std::vector<int32_t> listResults;
        std::vector<ScriptedSession::Read> reads;
        std::vector<int32_t> events;
        std::vector<uint16_t> kinds;
        std::vector<std::string> chunks;
        int32_t endStep;
    } cases[] = {
        {"document: header, set-up, body", opSendForm, 1, 0, 0, {}, {{0, "abc"}, {3, "de"}},
         {21, 26, 25, 25}, {6, 6}, {"abc", "de"}, 9},
        {"document with edit data first", opSendForm, 1, 7, 9, {}, {{3, "E"}, {3, "B"}},
         {21, 26, 24, 25}, {42, 6}, {"E", "B"}, 9},
        {"document with style data", opSendForm, 1, 0, 9, {}, {{0, "s1"}, {3, "s2"}, {3, "body"}},
         {21, 26, 23, 23, 25}, {32, 32, 6}, {"s1", "s2", "body"}, 9},
        {"binary file: its data fork after the header", opSendFile, 6, 0, 0, {}, {{3, "\x01\x02"}},
         {21, 25}, {12}, {"\x01\x02"}, 9},
        {"text file: its body after the header", opSendFile, 5, 0, 0, {}, {{3, "t"}}, {21, 25}, {6}, {"t"}, 9},
        {"listing: entries, then the end", opListConference, 2, 0, 0, {0, 2, 0, 3}, {}, {21, 26, 12, 12, 12}, {},
         {}, 6},
        {"empty listing", opListConference, 2, 0, 0, {3}, {}, {21, 26, 12}, {}, {}, 6},
        {"directory: the second store", opDirSearch, 2, 0, 0, {0, 3}, {}, {21, 26, 41, 41}, {}, {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOp op;
        OpGuard guard(c.op, &op);
        Machine m(c.op);
        m.s.type = c.type;
        m.s.docEdit = c.docEdit;
        m.s.style = c.style;
        m.s.listResults.assign(c.listResults.begin(), c.listResults.end());
        m.s.reads.assign(c.reads.begin(), c.reads.end());
        m.s.curStep = 1;
        m.Run(40);
        EXPECT_EQ(op.events, c.events);
        EXPECT_EQ(m.s.readKinds, c.kinds);
        EXPECT_EQ(op.chunks, c.chunks);
        EXPECT_EQ(m.s.curStep, c.endStep);
        // Each kind's first read starts afresh, the next ones continue.
        for (size_t i = 0; i < m.s.readKinds.size(); i++)
            EXPECT_EQ(m.s.readFresh[i], i == 0 || m.s.readKinds[i] != m.s.readKinds[i - 1]) << i;
        EXPECT_EQ(m.mem->Output(), "");  // the operation answers, not the machine
    }
}

TEST(HTTPStateMachine, AFailedListReadReachesTheOperation) {
    RecordingOp op;
    OpGuard guard(opListConference, &op);
    Machine m(opListConference);
    m.s.curStep = 4;
    m.s.listResults = {0, 1};
    m.Run(5);
    ASSERT_EQ(op.events.size(), 2u);
    EXPECT_EQ(op.results, (std::vector<int32_t>{0, 1081}));
}

TEST(HTTPStateMachine, FailedDataReadsAreRetriedABoundedNumberOfTimes) {
    {
        SCOPED_TRACE("failures that pass");
        RecordingOp op;
        OpGuard guard(opSendForm, &op);
        Machine m(opSendForm);
        m.s.curStep = 7;
        m.s.reads = {{1, ""}, {1, ""}, {0, "ok"}, {1, ""}, {3, "end"}};
        m.Run(20);
        EXPECT_EQ(op.chunks, (std::vector<std::string>{"ok", "end"}));
        EXPECT_EQ(m.s.curStep, 9);
        EXPECT_EQ(m.mem->Output(), "");
    }
    {
        SCOPED_TRACE("a read that keeps failing");
        RecordingOp op;
        OpGuard guard(opSendForm, &op);
        Machine m(opSendForm);
        m.s.keepAlive = 0;
        m.s.curStep = 7;
        for (int i = 0; i < 100; i++) m.s.reads.push_back({1, ""});
        m.Run(100);
        // Tried the set number of times, then answered 500 once and ended.
        EXPECT_EQ(m.s.readCalls, CICHTTP::kReadRetries);
        EXPECT_EQ(Occurrences(m.mem->Output(), "HTTP/1.1 500"), 1) << m.mem->Output();
        EXPECT_TRUE(op.events.empty());
        EXPECT_EQ(m.s.curOp, opNone);
        EXPECT_TRUE(m.mem->Closed());
    }
}

TEST(HTTPStateMachine, ALostObjectIsAnsweredOnce) {
    RecordingOp op;
    OpGuard guard(opSendForm, &op);
    Machine m(opSendForm);
    m.s.curStep = 8;
    m.s.objID = -1;
    m.Run(10);
    EXPECT_EQ(Occurrences(m.mem->Output(), "HTTP/1.1 500"), 1) << m.mem->Output();
    EXPECT_EQ(m.s.readCalls, 0);
    // Listing and body complete are no loss: the object may be gone by then.
    for (int32_t step : {6, 9}) {
        Machine done(opSendForm);
        done.s.curStep = step;
        done.s.objID = -1;
        done.Run(3);
        EXPECT_EQ(done.mem->Output(), "") << step;
    }
}

TEST(HTTPStateMachine, AnObjectNoOperationTakesIsAnswered500) {
    // No operation installed for the request's code: the header's event finds no taker.
    ASSERT_EQ(HTTPGetOperation(opSendPicture), nullptr);
    Machine m(opSendPicture);
    m.s.curStep = 1;
    m.Run(10);
    EXPECT_EQ(Occurrences(m.mem->Output(), "HTTP/1.1 500"), 1) << m.mem->Output();
    // A posted event likewise.
    Machine p(opSendPicture);
    p.s.Post(53, 0);
    p.Run(3);
    EXPECT_EQ(Occurrences(p.mem->Output(), "HTTP/1.1 500"), 1);
}

TEST(HTTPStateMachine, PostedEventsReachTheOperationInOrderWithTheirResults) {
    RecordingOp op;
    OpGuard guard(kTestOp, &op);
    Machine m(kTestOp);
    m.s.curStep = 0;
    m.s.Post(52, 0);
    m.s.Post(4, 1027);
    m.s.Post(2);  // logged out by the server: logged, nothing dispatched
    m.s.Post(80, 7);
    m.Run(6);
    EXPECT_EQ(op.events, (std::vector<int32_t>{52, 4, 80}));
    EXPECT_EQ(op.results, (std::vector<int32_t>{0, 1027, 7}));
}

TEST(HTTPStateMachine, StreamCloseAndTimeOut) {
    {
        SCOPED_TRACE("the client closes mid-listing");
        RecordingOp op;
        OpGuard guard(opListConference, &op);
        Machine m(opListConference);
        m.s.curStep = 5;
        m.s.listResults = {0, 0, 0};
        m.s.Idle();
        m.mem->Close();
        m.s.Idle();
        // Logged out keeping the login pooled for the default time; nothing more runs or is sent.
        ASSERT_EQ(m.s.logouts.size(), 1u);
        EXPECT_EQ(m.s.logouts[0], (std::pair<int, int32_t>{0, -1}));
        EXPECT_EQ(m.s.curOp, opNone);
        EXPECT_EQ(m.s.curStep, 0);
        EXPECT_EQ(op.events.size(), 1u);
        EXPECT_EQ(m.mem->Output(), "");
    }
    {
        SCOPED_TRACE("time-out");
        struct TimedOut : CHTTPMemStream {
            int Event() override { return Closed() ? 2 : 3; }
        };
        ScriptedSession s;
        auto* t = new TimedOut;
        s.stream.reset(t);
        s.loggedIn = true;
        s.curOp = opListConference;
        s.Idle();
        EXPECT_TRUE(t->Closed());  // asked to close; its close event ends the request next
        EXPECT_TRUE(s.logouts.empty());
        s.Idle();
        EXPECT_EQ(s.logouts.size(), 1u);
        EXPECT_EQ(s.curOp, opNone);
    }
}

// The access-log lines handed to the core server's log while it lives; the hooks go with it.
struct AccessLines {
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static ZPErr Send(uint8_t* packet, size_t length) {
        // The line's text from byte 12, its length in the word at byte 8 (less 2, top bit set).
        uint16_t word = 0;
        memcpy(&word, packet + 8, 2);
        size_t n = size_t(word & 0x7FFF) - 2;
        EXPECT_LE(12 + n, length);
        Lines().emplace_back(reinterpret_cast<const char*>(packet + 12), n);
        return 0;
    }
    AccessLines() {
        Lines().clear();
        MonitorLinkHooks h;
        h.sendPacket = Send;
        SetMonitorLinkHooks(h);
    }
    ~AccessLines() {
        SetMonitorLinkHooks(MonitorLinkHooks());
        Lines().clear();
    }
};

TEST(HTTPStateMachine, AClientThatClosesKeepsTheAccessLogLineOfAnAnsweredRequest) {
    struct Case {
        const char* name;
        bool answered;
        size_t lines;
    } cases[] = {
        {"answered in full, closed before the end was taken", true, 1},
        {"closed mid-answer", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessLines log;
        RecordingOp op;
        op.answerFirst = c.answered;
        OpGuard guard(kTestOp, &op);
        Machine m(kTestOp);
        m.s.accessLogFormat = 2006;
        m.s.keepAliveLeft = 5;
        m.s.RunFirstStep();
        EXPECT_EQ(m.s.curOp, c.answered ? opDone : kTestOp);
        m.mem->Close();
        m.s.Idle();
        EXPECT_EQ(m.s.curOp, opNone);
        ASSERT_EQ(AccessLines::Lines().size(), c.lines);
        EXPECT_EQ(m.s.requestsServed, int32_t(c.lines));
        if (c.lines) EXPECT_NE(AccessLines::Lines()[0].find("\"GET "), std::string::npos) << AccessLines::Lines()[0];
        if (c.lines) EXPECT_NE(AccessLines::Lines()[0].find("\" 200 "), std::string::npos) << AccessLines::Lines()[0];
        // Nothing writes the line a second time.
        m.s.Idle();
        EXPECT_EQ(AccessLines::Lines().size(), c.lines);
    }
}

TEST(HTTPStateMachine, TheEndOfARequestKeptAliveOrClosed) {
    struct Case {
        const char* name;
        int32_t keepAlive, keepAliveLeft;
        bool closed;
        std::pair<int, int32_t> logout;
    } cases[] = {
        {"kept alive: reset for the next request", 1, 5, false, {0, -1}},
        {"the last request of the connection", 1, 0, true, {0, 60}},
        {"no keep-alive", 0, 5, true, {0, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOp op;
        op.answerFirst = true;
        OpGuard guard(kTestOp, &op);
        Machine m(kTestOp);
        m.s.connTimeout = 60;
        m.s.keepAlive = c.keepAlive;
        m.s.keepAliveLeft = c.keepAliveLeft;
        m.s.RunFirstStep();
        EXPECT_EQ(m.s.curOp, opDone);
        m.s.Idle();
        EXPECT_EQ(Occurrences(m.mem->Output(), "HTTP/1.1 200"), 1);
        EXPECT_EQ(m.mem->Closed(), c.closed);
        ASSERT_EQ(m.s.logouts.size(), 1u);
        EXPECT_EQ(m.s.logouts[0], c.logout);
        EXPECT_EQ(m.s.curOp, opNone);
        EXPECT_EQ(m.s.curStep, 0);
        EXPECT_EQ(m.s.requestsServed, 1);
        if (!c.closed) EXPECT_EQ(m.s.requestBusy, 0);  // ready for the next head
    }
}

// Whole requests through the decoder, the login step and the state machine.
class HTTPLoginFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPClearWebSessions();
        oldReaders = HTTPGetCredentialReaders();
        oldKeys = HTTPGetSessionKeys();
        HTTPSetCredentialReaders(HTTPAuthCredentialReaders());
        HTTPSetSessionKeys(HTTPWebSessionKeys());
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
    }
    void TearDown() override {
        delete conn;
        HTTPSetCredentialReaders(oldReaders);
        HTTPSetSessionKeys(oldKeys);
        HTTPClearWebSessions();
    }
    // A client that sent its requests and closes once each is answered (a stream in memory
    // would report the end of its input as a close at once, before the login's answer).
    struct ClientStream : CHTTPMemStream {
        ClientStream(const std::string& input, int requests) : CHTTPMemStream(input), fRequests(requests) {}
        bool Waiting() { return !Closed() && Occurrences(Output(), "HTTP/1.1 ") < fRequests; }
        int Event() override {
            int e = CHTTPMemStream::Event();
            return e == 2 && Waiting() ? 0 : e;
        }
        int Status() override {
            int e = CHTTPMemStream::Status();
            return e == 2 && Waiting() ? 0 : e;
        }
        int fRequests;
    };
    // Runs one connection with the given requests; what it answered.
    std::string Run(ScriptedSession& s, const std::string& input) {
        auto* mem = new ClientStream(input, Occurrences(input, " HTTP/1.1\r\n"));
        s.conn = conn;
        snprintf(s.peerAddress, sizeof s.peerAddress, "%s", peer);
        s.RunOn(mem);
        return mem->Output();
    }
    HTTPCredentialReaders* oldReaders = nullptr;
    HTTPSessionKeys* oldKeys = nullptr;
    CICMGConnObject* conn = nullptr;
    const char* peer = "192.0.2.9";
};

std::string Cookie(const std::string& out) {
    size_t at = out.find("Set-Cookie: mgisac=");
    if (at == std::string::npos) return "";
    at += 19;
    return out.substr(at, out.find(';', at) - at);
}

TEST_F(HTTPLoginFlow, AClientThatEndsItsSideMidRequestEndsTheConnection) {
    // Two requests sent at once; the client ends its side while the first is being answered. The
    // stream tells the close once, as the command stream does, with the second request's bytes
    // still held: they are not read as a request of their own over the first one's headers (its
    // Host, its Range, its credentials).
    struct EndsMidRequest : CHTTPMemStream {
        EndsMidRequest(const std::string& input, size_t first) : CHTTPMemStream(input), fFirst(first) {}
        int Event() override {
            // The first poll after the first head lets its operation start; the next tells the close.
            if (!fTold && Consumed() >= fFirst && ++fPolls == 2) {
                fTold = true;
                return 2;
            }
            return CHTTPMemStream::Event();
        }
        size_t fFirst;
        int fPolls = 0;
        bool fTold = false;
    };
    RecordingOp op;
    op.startStep = 0;  // waits for the core server
    OpGuard guard(opGet, &op);
    ScriptedSession s;
    const std::string first = "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\n"
                              "Authorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\nRange: bytes=0-3\r\n\r\n";
    const std::string second = "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\n\r\n";
    auto* mem = new EndsMidRequest(first + second, first.size());
    s.conn = conn;
    snprintf(s.peerAddress, sizeof s.peerAddress, "%s", peer);
    s.RunOn(mem);
    EXPECT_TRUE(mem->fTold);
    EXPECT_EQ(op.firstSteps, 1);
    EXPECT_EQ(s.loginUsers, (std::vector<std::string>{"demo"}));
    // Nothing answered: the first request was given up, the second never read.
    EXPECT_EQ(mem->Output(), "");
    EXPECT_EQ(mem->Consumed(), first.size());
    EXPECT_TRUE(mem->Closed());
}

TEST_F(HTTPLoginFlow, BasicLoginGivesACookieThatCarriesTheLogin) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ScriptedSession s;
    // "demo:demo-pass"; the client keeps cookies (it sent one).
    std::string out = Run(s, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"
                             "Cookie: mgislang=en\r\n\r\n");
    ASSERT_EQ(s.loginUsers, (std::vector<std::string>{"demo"}));
    EXPECT_EQ(s.loginPrevious[0], nullptr);
    EXPECT_EQ(op.firstSteps, 1);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    std::string key = Cookie(out);
    ASSERT_EQ(key.size(), 16u) << out;
    EXPECT_EQ(HTTPSessionKeyCount(), 1u);
    // Kept pooled at the end, never dropped.
    ASSERT_FALSE(s.logouts.empty());
    EXPECT_EQ(s.logouts.back().first, 0);

    // Five more requests, each on a connection of its own, with the cookie alone: each finds the
    // login's connection by the key, and no new cookie is set.
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        ScriptedSession next;
        std::string again = Run(next, "GET /Login/page" + std::to_string(i) +
                                          " HTTP/1.1\r\nHost: demo.example\r\nCookie: mgisac=" + key + "\r\n\r\n");
        ASSERT_EQ(next.loginUsers, (std::vector<std::string>{"demo"}));
        EXPECT_EQ(next.loginPrevious[0], conn);
        EXPECT_NE(again.find("HTTP/1.1 200"), std::string::npos) << again;
        EXPECT_EQ(again.find("Set-Cookie: mgisac="), std::string::npos) << again;
    }
    EXPECT_EQ(HTTPSessionKeyCount(), 1u);

    // A forged or cut cookie finds no session: no login, the browser's login is asked for.
    for (std::string bad : {key.substr(0, 15), std::string(16, '0'), key.substr(1) + (key[0] == 'A' ? "B" : "A"),
                            key + "0", std::string("\"") + key + "\""}) {
        SCOPED_TRACE(bad);
        ScriptedSession probe;
        std::string refused = Run(probe, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nCookie: mgisac=" + bad + "\r\n\r\n");
        EXPECT_TRUE(probe.loginUsers.empty());
        EXPECT_NE(refused.find("HTTP/1.1 401"), std::string::npos) << refused;
    }
}

TEST_F(HTTPLoginFlow, KeptAliveRequestsLogInAgainOnTheirLogin) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ScriptedSession s;
    std::string head = "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n\r\n";
    std::string out = Run(s, head + head + head);
    EXPECT_EQ(Occurrences(out, "HTTP/1.1 200"), 3) << out;
    EXPECT_EQ(s.loginUsers.size(), 3u);
    EXPECT_EQ(op.firstSteps, 3);
    // Each request let its login go, kept pooled.
    ASSERT_EQ(s.logouts.size(), 3u);
    for (auto& l : s.logouts) EXPECT_EQ(l.first, 0);
    // Basic credentials are repeated by the browser: no cookie without one from the client.
    EXPECT_EQ(out.find("Set-Cookie: mgisac="), std::string::npos);
}

TEST_F(HTTPLoginFlow, PublicRequestsUseThePublicLogin) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ScriptedSession s;
    std::string out = Run(s, "GET /index.html HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    ASSERT_EQ(s.loginUsers, (std::vector<std::string>{""}));
    EXPECT_EQ(s.isUserLogin, 0);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos);
    // The new connection became the public one; the next public login asks for it.
    EXPECT_EQ(HTTPPublicConnection(), conn);
    ScriptedSession next;
    Run(next, "GET /index.html HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    ASSERT_EQ(next.loginPrevious.size(), 1u);
    EXPECT_EQ(next.loginPrevious[0], conn);
}

TEST_F(HTTPLoginFlow, AFailedPublicLoginMarksTheChannelAndForgetsItsConnection) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ScriptedSession good;
    Run(good, "GET /a.html HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    ASSERT_EQ(HTTPPublicConnection(), conn);
    ASSERT_EQ(HTTPPublicChannelState(), kHTTPStateOn);
    ScriptedSession bad;
    bad.loginResult = 1027;
    std::string out = Run(bad, "GET /b.html HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    // The core server's connection is gone: worth trying again later.
    EXPECT_EQ(out.rfind("HTTP/1.1 503", 0), 0u) << out;
    EXPECT_EQ(op.firstSteps, 1);
    EXPECT_EQ(HTTPPublicChannelState(), kHTTPStateError);
    EXPECT_EQ(HTTPPublicConnection(), nullptr);
    // The next public login that succeeds turns the channel on again.
    ScriptedSession again;
    Run(again, "GET /c.html HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    EXPECT_EQ(HTTPPublicChannelState(), kHTTPStateOn);
    EXPECT_EQ(op.firstSteps, 2);
}

TEST_F(HTTPLoginFlow, RefusedPasswordsStrikeAndBlockTheAddress) {
    ASSERT_EQ(InitBlackList(64, 64), 0);
    peer = "192.0.2.200";
    struct Case {
        ZPErr result;
        const char* status;
        bool strikes;
    } cases[] = {
        {1003, "HTTP/1.1 401", true},   // wrong password
        {1035, "HTTP/1.1 401", true},   // refused proof, counted as a wrong password
        {1030, "HTTP/1.1 401", false},  // guest logins off: no strike
        {1027, "HTTP/1.1 503", false},  // the core server did not answer: try again later
        {1044, "HTTP/1.1 503", false},  // the core server cannot be reached
        {1002, "HTTP/1.1 500", false},  // out of memory here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        FlushStrikeTables();
        RemoveTempBlock(peer);
        for (int i = 0; i < 3; i++) {
            ScriptedSession s;
            s.loginResult = c.result;
            std::string out = Run(s, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\n"
                                     "Authorization: Basic ZGVtbzp3cm9uZw==\r\n\r\n");
            EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
            EXPECT_EQ(s.loginUsers.size(), 1u);
        }
        // The third counted strike (the default limit) blocks the address.
        int32_t kind = 0;
        EXPECT_EQ(GetTempBlockInfo(peer, &kind) > 0, c.strikes);
    }
    FlushStrikeTables();
    RemoveTempBlock(peer);
}

TEST_F(HTTPLoginFlow, AdministratorsAreRefusedOverPlainHTTP) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ScriptedSession s;
    // The feature word of the login reply marks an administrator.
    uint16_t features = ZPLoad16(conn->fLoginReply + 28);
    ZPStore16(conn->fLoginReply + 28, uint16_t(features | 0x80));
    std::string out = Run(s, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n\r\n");
    EXPECT_NE(out.find("HTTP/1.1 403"), std::string::npos) << out;
    EXPECT_EQ(op.firstSteps, 0);
    ASSERT_FALSE(s.logouts.empty());
    EXPECT_EQ(s.logouts[0].first, 1);  // dropped, never pooled
}

TEST_F(HTTPLoginFlow, ATicketLogsInOnceAndIsRefusedWhenPresentedAgain) {
    ASSERT_EQ(InitBlackList(64, 64), 0);
    peer = "192.0.2.201";
    FlushStrikeTables();
    RemoveTempBlock(peer);
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    const std::string ticket = "00112233445566778899aabbccddeeff";
    const std::string request = "GET /Login/?mgticket=" + ticket + " HTTP/1.1\r\nHost: demo.example\r\n\r\n";
    ScriptedSession first;
    std::string out = Run(first, request);
    ASSERT_EQ(first.loginCredentials, (std::vector<std::string>{ticket}));
    EXPECT_EQ(first.loginUsers, (std::vector<std::string>{""}));
    EXPECT_EQ(first.loginPublic, (std::vector<int32_t>{0}));
    EXPECT_EQ(first.existsAsked, 1);
    // A ticket comes in the URL, which the browser does not repeat: the session's cookie is set,
    // and the browser is sent below the session's key.
    EXPECT_EQ(out.rfind("HTTP/1.1 302", 0), 0u) << out;
    EXPECT_EQ(op.firstSteps, 0);
    std::string key = Cookie(out);
    ASSERT_EQ(key.size(), 16u) << out;
    EXPECT_NE(out.find("/Login" + key + "/\r\n"), std::string::npos) << out;
    // Presented again while its login is in the pool: refused before any login, and no strike
    // is counted (three of them would block the address).
    for (int i = 0; i < 3; i++) {
        ScriptedSession again;
        again.connectionExists = true;
        out = Run(again, request);
        EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out;
        EXPECT_TRUE(again.loginUsers.empty());
    }
    EXPECT_EQ(op.firstSteps, 0);
    int32_t kind = 0;
    EXPECT_FALSE(GetTempBlockInfo(peer, &kind) > 0);
    // The ticket's login carried on by its cookie is no second use of the ticket.
    ScriptedSession carried;
    carried.connectionExists = true;
    out = Run(carried, "GET /Login/next HTTP/1.1\r\nHost: demo.example\r\nCookie: mgisac=" + key + "\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_EQ(carried.loginCredentials, (std::vector<std::string>{ticket}));
    ASSERT_EQ(carried.loginPrevious.size(), 1u);
    EXPECT_EQ(carried.loginPrevious[0], conn);
    EXPECT_EQ(op.firstSteps, 1);
    FlushStrikeTables();
    RemoveTempBlock(peer);
}

// Sets the client login type of every request, as a site's header-match rule would.
class ClientLoginTypeRule : public HTTPRequestRules {
  public:
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP& s, bool) override { s.settings.clientLoginType = type; }
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
    int16_t type = 3;
};

TEST_F(HTTPLoginFlow, TheClientLoginTypeIsStoredInTheProfileOfANewLogin) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    ClientLoginTypeRule rule;
    HTTPRequestRules* old = HTTPGetRequestRules();
    HTTPSetRequestRules(&rule);
    ScriptedSession s;
    std::string out = Run(s, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"
                             "Cookie: mgislang=en\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    using Field = std::tuple<int16_t, int16_t, int16_t, int16_t>;
    EXPECT_EQ(s.fieldsSet, (std::vector<Field>{Field(-3, 7027, 7, 3)}));
    // The login carried on by its cookie is no new connection: nothing is written again.
    std::string key = Cookie(out);
    ASSERT_EQ(key.size(), 16u) << out;
    ScriptedSession carried;
    out = Run(carried, "GET /Login/x HTTP/1.1\r\nHost: demo.example\r\nCookie: mgisac=" + key + "\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_TRUE(carried.fieldsSet.empty());
    // Without a type from the rules (-1) nothing is written.
    rule.type = -1;
    ScriptedSession unset;
    Run(unset, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n\r\n");
    EXPECT_EQ(unset.loginUsers.size(), 1u);
    EXPECT_TRUE(unset.fieldsSet.empty());
    HTTPSetRequestRules(old);
}

// A page in the object cache for the length of a test: the bytes as a filler task leaves them.
struct CachedPage {
    CachedPage(const char* name, const std::string& bytes, const char* type) {
        item = HTTPObjectCache::FindOrCreate(name, type, kFiller);
        EXPECT_TRUE(HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), kFiller));
    }
    ~CachedPage() { HTTPObjectCache::FlushAll(); }
    static constexpr uint64_t kFiller = 4242;
    HTTPObjCacheItem* item = nullptr;
};

std::string GetRequest(const std::string& target, const std::string& more = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: demo.example\r\n" + more + "\r\n";
}

// Public pages of the web-publishing folder are named by their server path.
constexpr const char* kPageKey = "|/1:12|WWW|PUB|A.HTML";

TEST_F(HTTPLoginFlow, PublicPagesAreAnsweredFromTheCacheWithoutALogin) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    CachedPage page(kPageKey, "<p>from the cache</p>", "text/x-cached");
    const std::string since = "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n";
    struct Case {
        const char* what;
        std::string request;
        bool cached;
    } cases[] = {
        {"the page", GetRequest("/pub/a.html"), true},
        {"its name in another case", GetRequest("/PUB/A.HTML"), true},
        {"another page", GetRequest("/pub/b.html"), false},
        {"a converted picture of it", GetRequest("/pub/a.html?Width=20"), false},
        {"a converted picture asked for with a date", GetRequest("/pub/a.html?Width=20", since), true},
        {"a HEAD", "HEAD /pub/a.html HTTP/1.1\r\nHost: demo.example\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSession s;
        std::string out = Run(s, c.request);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
        EXPECT_EQ(s.loginUsers.empty(), c.cached);
        bool head = c.request.rfind("HEAD", 0) == 0;
        EXPECT_EQ(out.find("<p>from the cache</p>") != std::string::npos, c.cached && !head) << out;
        EXPECT_EQ(out.find("Content-Type: text/x-cached") != std::string::npos, c.cached) << out;
    }
    EXPECT_EQ(HTTPObjectCache::Count(), 1u);
}

TEST_F(HTTPLoginFlow, TheCacheIsPassedByWhatItMayNotAnswer) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    auto loginsFor = [&](const std::string& request) {
        ScriptedSession s;
        std::string out = Run(s, request);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
        return s.loginUsers.size();
    };
    {
        CachedPage page(kPageKey, "cached", "text/html");
        // Caching switched off on the command line.
        HTTPSetCachingDisabled(true);
        EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 1u);
        HTTPSetCachingDisabled(false);
        EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 0u);
        // A stub only records an earlier lookup.
        page.item->stubTime = 100;
        EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 1u);
        page.item->stubTime = 0;
        // Variants: the core server's page chooses by the client's Accept.
        HTTPServerSettings saved = HTTPGetServerSettings(), negotiating = saved;
        negotiating.contentNegotiation = 1;
        HTTPSetServerSettings(negotiating);
        page.item->variants = true;
        EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 1u);
        HTTPSetServerSettings(saved);
        EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 0u);
    }
    // An item another task is still filling is not waited for.
    HTTPObjCacheItem* filling = HTTPObjectCache::FindOrCreate(kPageKey, "text/html", 99);
    ASSERT_NE(filling, nullptr);
    EXPECT_EQ(loginsFor(GetRequest("/pub/a.html")), 1u);
    HTTPObjectCache::FlushAll();
}

TEST_F(HTTPLoginFlow, ACachedPageNotNewerThanTheBrowsersIsAnswered304) {
    RecordingOp op;
    op.answerFirst = true;
    OpGuard guard(opGet, &op);
    CachedPage page(kPageKey, "<p>page</p>", "text/html");
    ZPSeconds changed = 0;
    ASSERT_TRUE(ParseInetDate("Tue, 15 Dec 2026 10:00:00 GMT", 0, &changed));
    page.item->modDate = uint32_t(changed);
    struct Case {
        const char* since;
        const char* status;
        bool body;
    } cases[] = {
        {"Tue, 15 Dec 2026 10:00:00 GMT", "HTTP/1.1 304", false},  // the same second
        {"Tue, 15 Dec 2026 11:00:00 GMT", "HTTP/1.1 304", false},
        {"Tue, 15 Dec 2026 09:59:59 GMT", "HTTP/1.1 200", true},   // older than the item
        {"not a date", "HTTP/1.1 200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        ScriptedSession s;
        std::string out = Run(s, GetRequest("/pub/a.html", std::string("If-Modified-Since: ") + c.since + "\r\n"));
        EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
        EXPECT_EQ(out.find("<p>page</p>") != std::string::npos, c.body) << out;
        EXPECT_TRUE(s.loginUsers.empty());
    }
    // An item whose date is not to be compared is sent whole.
    page.item->dateFlag = 1;
    ScriptedSession s;
    std::string out = Run(s, GetRequest("/pub/a.html", "If-Modified-Since: Tue, 15 Dec 2026 11:00:00 GMT\r\n"));
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
}

// What the operation sees of the session's resource packages when it starts.
class PackageProbe : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        skin = s.resources.FindRegistryName("Demo-Skin");
        strings = s.resources.FindRegistryName("demo-strings");
        s.SendBuiltInPage(200, "probe");
    }
    void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
    uint32_t skin = 0, strings = 0;
};

TEST_F(HTTPLoginFlow, TheLoginsCachedResourcePackagesAreActivated) {
    PackageProbe probe;
    OpGuard guard(opGet, &probe);
    CachedPage skin("|OverrideResources|demo-skin#00000102", "package bytes", "application/vnd.rivorovovu.resource");
    ScriptedSession s;
    s.packages = {{"demo-skin", 258}, {"demo-strings", 3}};
    std::string out = Run(s, "GET /Login/ HTTP/1.1\r\nHost: demo.example\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_EQ(probe.skin, 258u);
    EXPECT_EQ(probe.strings, 0u);  // not in the cache: stays inactive

    ScriptedSession t;
    EXPECT_EQ(t.ActivateResource(nullptr, 1), 7001);
    EXPECT_EQ(t.ActivateResource("", 1), 7001);
    EXPECT_EQ(t.ActivateResource("demo-skin", 0), 7001);
    EXPECT_EQ(t.ActivateResource("demo-strings", 3), 1081);
    EXPECT_EQ(t.ActivateResource("demo-skin", 258), 0);
    EXPECT_EQ(t.resources.FindRegistryName("DEMO-SKIN"), 258u);
    // Active with this version: no cache lookup. Another version is looked up.
    HTTPObjectCache::FlushAll();
    EXPECT_EQ(t.ActivateResource("demo-skin", 258), 0);
    EXPECT_EQ(t.ActivateResource("demo-skin", 259), 1081);
    EXPECT_EQ(t.resources.FindRegistryName("demo-skin"), 258u);
    // An item that cannot be read is flushed, so that the next activation fetches it again.
    const char* kEmpty = "|OverrideResources|empty#00000001";
    HTTPObjCacheItem* e = HTTPObjectCache::FindOrCreate(kEmpty, "application/vnd.rivorovovu.resource", 5);
    ASSERT_TRUE(HTTPObjectCache::AddData(e, "", 0, 5));
    EXPECT_EQ(t.ActivateResource("empty", 1), 1002);
    EXPECT_EQ(HTTPObjectCache::Find(kEmpty, nullptr, nullptr, 5), nullptr);
    // The next request's resource set starts without packages.
    t.resources.Activate("");
    EXPECT_EQ(t.resources.FindRegistryName("demo-skin"), 0u);
}

}  // namespace
