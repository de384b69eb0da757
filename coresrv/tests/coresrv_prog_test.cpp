// The program itself: started, used, stopped with SIGTERM and started again on the same data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core_client.h"

namespace {

// A temporary folder removed however the test ends.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/coresrv-prog-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

struct Program {
    pid_t pid = -1;
    uint16_t port = 0;
    Program(const std::string& dir, const std::vector<std::string>& extra = {}) {
        std::string portFile = dir + "/port";
        std::filesystem::remove(portFile);
        std::vector<std::string> args = {ZR_BINARY_DIR "/coresrv/coresrv", "--port", "0", "--data", dir + "/data",
                                         "--fixture", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", "--port-file",
                                         portFile, "--deterministic"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            freopen((dir + "/log").c_str(), "a", stderr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100 && !port; i++) {
            std::ifstream in(portFile);
            int p = 0;
            if (in >> p) port = uint16_t(p);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int Stop() {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    ~Program() { Stop(); }
};

bool Login(TestClient& t) {
    if (!t.Handshake(0xC0) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    t.SendField(-6, 1002, 122, CoreHMACHex("MD5", CoreMD5Hex("alice" + CoreUpper("Wonder1and")), t.challenge));
    tMGPMsg r{};
    return t.Login("alice", "", 3, 5, &r) && R16(r, 0) == 0;
}

// Opens store object 4 and returns its subject (field 1001 at index -1).
std::string OpenSubject(TestClient& t, int16_t* objId) {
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
        if (R16(d, 2) == 44) item.append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
    }
    std::vector<TestField> fs;
    if (!TestClient::ParseRecords(item, &fs)) return "<bad records>";
    for (auto& f : fs)
        if (f.id == 1001 && f.index == -1) return f.value.substr(1, uint8_t(f.value[0]));
    return "<missing>";
}

}  // namespace

TEST(CoreProgram, ChangeSurvivesRestart) {
    ScratchDir scratch;
    const std::string& dir = scratch.path;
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
    ScratchDir scratch;
    const std::string& dir = scratch.path;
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
