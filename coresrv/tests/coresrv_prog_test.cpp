// The program itself: started, used, stopped with SIGTERM and started again on the same data.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "core_client.h"
#include "core_process.h"
#include "zr_temp_dir.h"

namespace {

// Deterministic runs; stopped with SIGTERM when the scope ends, as a service manager would.
struct Program : CoreProcess {
    explicit Program(const std::string& dir, std::vector<std::string> extra = {})
        : CoreProcess(dir, WithDeterministic(std::move(extra))) {}
    ~Program() { Stop(); }
    static std::vector<std::string> WithDeterministic(std::vector<std::string> extra) {
        extra.insert(extra.begin(), "--deterministic");
        return extra;
    }
};

bool Login(TestClient& t) {
    if (!t.Handshake(0xC0) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    t.SendField(-6, 1002, 122, CoreHMACHex("MD5", CoreMD5Hex("alice" + CoreUpper("Wonder1and")), t.challenge));
    tMGPMsg r{};
    return t.Login("alice", "", 3, 5, &r) && R16(r, 0) == 0;
}

// Opens store object 4 and returns one of its fields at index -1 (the subject unless told).
std::string OpenSubject(TestClient& t, int16_t* objId, uint16_t field = 1001) {
    tMGPMsg rec{};
    W16(rec, 2, 4);
    t.Send(7, rec);
    tMGPMsg r{};
    if (!t.Expect(7, &r) || R16(r, 0) != 0) return "<open failed>";
    *objId = int16_t(R16(r, 4));
    std::string item;
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d)) return "<data failed>";
        if (R16(d, 2) == 24) break;
        // The own item (44), then its fields as field data (20).
        if ((R16(d, 2) == 44 || R16(d, 2) == 20) && int16_t(R16(d, 4)) == -1)
            item.append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
    }
    std::vector<TestField> fs;
    if (!TestClient::ParseRecords(item, &fs)) return "<bad records>";
    for (auto& f : fs)
        if (f.id == field && f.index == -1) return f.kind == 0 ? f.value.substr(1, uint8_t(f.value[0])) : f.value;
    return "<missing>";
}

}  // namespace

TEST(CoreProgram, ChangeSurvivesRestart) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    {
        Program p(dir);
        ASSERT_NE(p.port, 0);
        TestClient t(p.port);
        ASSERT_TRUE(Login(t)) << t.error;
        int16_t id = 0;
        EXPECT_EQ(OpenSubject(t, &id), "Welcome to the demo");
        t.SendField(id, 1001, 0, std::string("\x07") + "Changed", -1);
        tMGPMsg c{};
        W16(c, 0, uint16_t(id));
        t.Send(12, c);
        tMGPMsg r{};
        ASSERT_TRUE(t.Expect(12, &r));
        EXPECT_EQ(R16(r, 0), 0);
        int status = p.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    {
        Program p(dir);
        ASSERT_NE(p.port, 0);
        TestClient t(p.port);
        ASSERT_TRUE(Login(t)) << t.error;
        int16_t id = 0;
        EXPECT_EQ(OpenSubject(t, &id), "Changed");
    }
    std::ifstream log(dir + "/log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("login of alice (method 3)"), std::string::npos) << all;
}

TEST(CoreProgram, TraceLinesInTheLinkFormat) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    {
        Program p(dir, {"--trace", "--server-version", "5909"});
        ASSERT_NE(p.port, 0);
        TestClient t(p.port);
        ASSERT_TRUE(t.Handshake(0x40));
        tMGPMsg r{};
        ASSERT_TRUE(t.Login("alice", "Wonder1and", 0, 1, &r));
        EXPECT_EQ(R16(r, 0), 0);
    }
    std::ifstream log(dir + "/log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("< Packet:  oSeq=0 Cmd=51 CRYPT=None CRC=CS4 Len=20"), std::string::npos) << all;
    EXPECT_NE(all.find("> Send:    oSeq=0 Cmd=51 CRYPT=None CRC=CS4 Len=22"), std::string::npos) << all;
    EXPECT_NE(all.find("> Send:    Seq=1 Cmd=132 CRYPT=None CRC=CS4 Len=110"), std::string::npos) << all;
}

// Both stop signals end the program cleanly, within the deadline.
TEST(CoreProgram, StopsOnTermAndInt) {
    for (int sig : {SIGTERM, SIGINT}) {
        zrtest::TempDir scratch("coresrv");
        Program p(scratch.path());
        ASSERT_NE(p.port, 0);
        TestClient t(p.port);
        ASSERT_TRUE(Login(t)) << t.error;
        int status = p.Stop(sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
        EXPECT_TRUE(t.SessionEnded()) << sig;
    }
}

// A start that cannot work says why and ends with a failure: a port that is taken, a data folder
// that cannot be made.
TEST(CoreProgram, FailedStartIsReported) {
    zrtest::TempDir scratch("coresrv");
    Program first(scratch.path() + "/");
    ASSERT_NE(first.port, 0);
    struct { std::vector<std::string> args; const char* logPart; } cases[] = {
        {{"--port", std::to_string(first.port)}, "cannot listen on 127.0.0.1 port"},
        {{"--data", "/proc/no-such-place/data"}, "data folder /proc/no-such-place/data"},
    };
    for (auto& c : cases) {
        std::string log = scratch.path() + "/failed.log";
        std::filesystem::remove(log);
        std::vector<std::string> args = {ZR_BINARY_DIR "/coresrv/coresrv", "--data", scratch.path() + "/data2",
                                         "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            freopen(log.c_str(), "w", stderr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.logPart << " " << status;
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find(c.logPart), std::string::npos) << all;
    }
}

// A write killed halfway (kill -9 of the server while the chunks come in) leaves the previous
// value; a completed one survives kill -9 and the restart.
TEST(CoreProgram, KillDuringAChunkedWriteKeepsTheOldValue) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    const std::string body(20000, 'k');
    std::string original;
    auto bodyOf = [](TestClient& t) {
        int16_t id = 0;
        return OpenSubject(t, &id, 1003);
    };
    auto write = [&](TestClient& t, size_t upTo) {
        int16_t id = 0;
        OpenSubject(t, &id);
        t.SendField(id, 1003, 0, std::string("\xff"), -1);
        for (size_t off = 0; off < upTo; off += 1000) {
            tMGPMsg c{};
            W16(c, 0, uint16_t(id));
            W16(c, 2, 1003);
            W16(c, 4, 0xFFFF);
            W32(c, 6, uint32_t(3 + off));
            W16(c, 10, 1000);
            std::memcpy(c.b + 12, body.data() + off, 1000);
            t.Send(10, c);
        }
        return id;
    };
    for (bool complete : {false, true}) {
        {
            Program p(dir, {"--trace"});
            ASSERT_NE(p.port, 0);
            TestClient reader(p.port);
            ASSERT_TRUE(Login(reader));
            if (original.empty()) original = bodyOf(reader);
            TestClient t(p.port);
            ASSERT_TRUE(Login(t));
            int16_t id = write(t, complete ? body.size() : body.size() / 2);
            // A round trip on the writer: everything sent before it has been read by the server.
            tMGPMsg q{};
            W16(q, 0, uint16_t(id));
            W16(q, 2, 1);
            W16(q, 12, 1001);
            W16(q, 22, 1001);
            if (complete) {
                t.Send(66, q);
                tMGPMsg r{};
                ASSERT_TRUE(t.Expect(8, &r));
                ASSERT_TRUE(t.Expect(8, &r));
                ASSERT_TRUE(t.Expect(66, &r));
            } else {
                // The server has read every chunk sent (its frame trace shows them) and still
                // serves the old value.
                auto chunksRead = [&] {
                    std::ifstream in(dir + "/log");
                    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    size_t n = 0;
                    for (size_t at = all.find(" Cmd=10 "); at != std::string::npos; at = all.find(" Cmd=10 ", at + 1)) n++;
                    return n;
                };
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (chunksRead() < body.size() / 2000 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                EXPECT_EQ(chunksRead(), body.size() / 2000);
                EXPECT_EQ(bodyOf(reader), original);
            }
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
            p.pid = -1;
        }
        Program p(dir);
        ASSERT_NE(p.port, 0);
        TestClient t(p.port);
        ASSERT_TRUE(Login(t));
        EXPECT_EQ(bodyOf(t), complete ? body : original) << complete;
    }
}

// Sends a file's data fork in 1000-byte chunks made by `chunk`, the last one with the end mark
// when `endMark`, then a round trip (the open query by store number) so that the server has taken
// every chunk, and kills the program at once.
void UploadAndKill(const std::string& dir, int64_t file, int chunks, bool endMark,
                   const std::function<void(int, uint8_t*)>& chunk) {
    Program p(dir);
    ASSERT_NE(p.port, 0);
    TestClient t(p.port);
    ASSERT_TRUE(t.Handshake(0xC0) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    tMGPMsg r{};
    ASSERT_TRUE(t.Login("demo", "demo-pass", 0, 5, &r));
    ASSERT_EQ(R16(r, 0), 0);
    tMGPMsg open{};
    W16(open, 2, uint16_t(file));
    t.Send(7, open);
    ASSERT_TRUE(t.Expect(7, &r));
    ASSERT_EQ(R16(r, 0), 0);
    int16_t id = int16_t(R16(r, 4));
    for (tMGPMsg d{}; t.Expect(8, &d) && R16(d, 2) != 24;) {
    }
    for (int i = 0; i < chunks; i++) {
        tMGPMsg c{};
        W16(c, 0, uint16_t(id));
        W16(c, 2, 12);
        W16(c, 6, uint16_t(1000 | (endMark && i == chunks - 1 ? 0x8000 : 0)));
        chunk(i, c.b + 8);
        t.Send(10, c);
    }
    tMGPMsg query{};
    W16(query, 2, uint16_t(file));
    t.Send(25, query);
    ASSERT_TRUE(t.Expect(25, &r));
    EXPECT_EQ(R16(r, 0), 0);
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
}

// The store a killed program left, after one more start and stop: SQLite's integrity check passes.
void RestartAndOpen(const std::string& dir, CoreStore* store) {
    {
        Program p(dir);
        ASSERT_NE(p.port, 0);
        EXPECT_EQ(p.Stop(), 0);
    }
    std::string err;
    ASSERT_TRUE(store->Open(dir + "/data/coresrv.db", "", &err)) << err;
    EXPECT_EQ(store->IntegrityCheck(), "ok");
}

// A client killed with the server in the middle of a file upload: the restarted store passes
// SQLite's integrity check and the file holds its old data fork, whole.
TEST(CoreProgram, KillMidUploadKeepsTheOldFileAndAWholeStore) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    const int64_t file = 353;  // the demo's FTP folder: "one-mb.bin", 1 MiB of the offset pattern
    std::string old(1u << 20, '\0');
    for (size_t i = 0; i < old.size(); i++) old[i] = char(i % 251);
    // 40 chunks of a new data fork, none with the end flag: the server holds the upload unfinished.
    ASSERT_NO_FATAL_FAILURE(UploadAndKill(dir, file, 40, false, [](int, uint8_t* b) { std::memset(b, 'u', 1000); }));
    CoreStore store;
    ASSERT_NO_FATAL_FAILURE(RestartAndOpen(dir, &store));
    EXPECT_EQ(store.Data(file, 12), old);
}

// An upload the server has committed survives the program being killed at once, before its
// write-ahead log was copied into the database file: the next start finds it whole.
TEST(CoreProgram, KillRightAfterAStoredUploadKeepsIt) {
    zrtest::TempDir scratch("coresrv");
    const std::string& dir = scratch.path();
    const int64_t file = 353;  // the demo's FTP folder: "one-mb.bin"
    const int chunks = 6000;   // 6 MB: past the log's limit, so the copy runs in the background
    std::string sent;
    // The last chunk carries the end mark: the server commits before it reads the query that
    // follows, and is killed as soon as the query is answered.
    ASSERT_NO_FATAL_FAILURE(UploadAndKill(dir, file, chunks, true, [&](int i, uint8_t* b) {
        for (int k = 0; k < 1000; k++) b[k] = uint8_t((i * 31 + k) % 247);
        sent.append(reinterpret_cast<const char*>(b), 1000);
    }));
    CoreStore store;
    ASSERT_NO_FATAL_FAILURE(RestartAndOpen(dir, &store));
    std::optional<std::string> stored = store.Data(file, 12);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), sent.size());
    EXPECT_TRUE(*stored == sent);
}

// The program's control socket: forced open answers, where ObjIDs start, silence, logoff
// warnings and monitor commands reach a logged-in client.
TEST(CoreProgram, ControlSocketSteersTheServer) {
    zrtest::TempDir dir("coresrv");
    const std::string sock = dir.path() + "/control";
    Program prog(dir.path(), {"--control", sock});
    ASSERT_NE(prog.port, 0);
    EXPECT_EQ(ControlLine(sock, "fail 2 1068"), "ok");
    EXPECT_EQ(ControlLine(sock, "wrap 31999"), "ok");
    EXPECT_EQ(ControlLine(sock, "wrap 5"), "error wrap <10..32000>");
    // A client that closes its side right after its line still has it carried out and answered,
    // however the line and the close reach the server (together or apart).
    for (int i = 0; i < 30; i++) ASSERT_EQ(ControlLine(sock, "packets", true), "ok 0") << i;
    TestClient t(prog.port);
    ASSERT_TRUE(Login(t));
    auto open = [&](uint16_t parent, uint16_t index, tMGPMsg* r) {
        tMGPMsg rec{};
        W16(rec, 0, parent);
        W16(rec, 2, index);
        t.Send(7, rec);
        if (!t.Expect(7, r)) return false;
        if (R16(*r, 0) != 0) return true;
        for (tMGPMsg d{}; t.Expect(8, &d);)
            if (R16(d, 2) == 24) return true;
        return false;
    };
    tMGPMsg r{};
    ASSERT_TRUE(open(0, 2, &r));
    EXPECT_EQ(R16(r, 0), 1068);
    EXPECT_EQ(ControlLine(sock, "fail 2 0"), "ok");
    // ObjIDs from 31999: 31999, 32000, then round to 10.
    std::vector<int16_t> ids;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(open(0, 2, &r));
        ASSERT_EQ(R16(r, 0), 0);
        ids.push_back(int16_t(R16(r, 4)));
    }
    EXPECT_EQ(ids, (std::vector<int16_t>{31999, 32000, 10}));
    // A logoff warning and a monitor command on object -3.
    EXPECT_EQ(ControlLine(sock, "warn alice 5"), "ok 1");
    ASSERT_TRUE(t.Expect(38, &r));
    EXPECT_EQ(R16(r, 4), 5);
    EXPECT_EQ(ControlLine(sock, "monitor alice 100 show stats"), "ok 1");
    ASSERT_TRUE(t.Expect(8, &r));
    EXPECT_EQ(int16_t(R16(r, 0)), -3);
    EXPECT_EQ(R16(r, 2), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.b + 10), R16(r, 8) & 0x7FFF), "show stats");
    EXPECT_EQ(ControlLine(sock, "monitor nobody 100 x"), "ok 0");
    // Silence: the request stays unanswered until the server speaks again; the next one is
    // answered.
    EXPECT_EQ(ControlLine(sock, "silent on"), "ok");
    tMGPMsg rec{};
    W16(rec, 0, 0);
    W16(rec, 2, 2);
    t.Send(7, rec);
    int c = 0;
    bool reply = false;
    EXPECT_FALSE(t.Receive(&c, &reply, &r, nullptr, 300)) << "class " << c;
    EXPECT_EQ(ControlLine(sock, "silent off"), "ok");
    ASSERT_TRUE(open(0, 2, &r));
    EXPECT_EQ(R16(r, 0), 0);
    EXPECT_EQ(ControlLine(sock, "integrity"), "ok ok");
    EXPECT_EQ(prog.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes with the program";
}

// Twenty clients of the program log in, each sends 50 bytes of a frame that promises 412 and then
// nothing: each is closed at the idle limit.
TEST(CoreProgram, UnfinishedFramesEndAtTheIdleLimit) {
    zrtest::TempDir scratch("coresrv");
    Program p(scratch.path(), {"--idle-seconds", "2"});
    ASSERT_NE(p.port, 0);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; i++) {
        clients.push_back(std::make_unique<TestClient>(p.port));
        TestClient& t = *clients.back();
        ASSERT_TRUE(Login(t)) << t.error;
        std::vector<uint8_t> body(412, 0);
        std::string frame;
        t.capture = &frame;
        t.SendBody(9, body.data(), int(body.size()));
        t.capture = nullptr;
        t.SendRaw(frame.substr(0, 8 + 50));
    }
    int ended = 0;
    for (auto& t : clients) ended += t->SessionEnded(20000) ? 1 : 0;
    EXPECT_EQ(ended, 20);
    std::ifstream log(scratch.path() + "/log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    size_t idle = 0;
    for (size_t at = all.find("idle for 2 s"); at != std::string::npos; at = all.find("idle for 2 s", at + 1)) idle++;
    EXPECT_EQ(idle, 20u) << all;
}
