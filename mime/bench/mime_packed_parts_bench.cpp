// Incoming S/MIME and antivirus scans beside their peers, in one run: verifying a signed message
// with a 5 MB attachment through the message decoder against "openssl smime -verify" on the same
// file, and scans per second of 1 MB files through the scan client against c-icap-client, both on
// the same c-icap (virus_scan over clamd with a one-signature database, started by the bench).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mime/antivirus.h"
#include "mime/immime.h"
#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "tcpconn/ser_ssl.h"
#include "../../tcpconn/tests/tcpconn_testkit.h"
#include "tests/rfcd_recorder.h"
#include "zp/zp_endian.h"

extern "C" char** environ;

namespace {

std::string gDir;

// The message decoder over a recording connection that answers every attachment's request at once.
struct BenchIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 77);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
};

std::string Base64(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        size_t k = bytes.size() - i;
        if (k > 1) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (k > 2) v |= uint8_t(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += k > 1 ? a[(v >> 6) & 63] : '=';
        out += k > 2 ? a[v & 63] : '=';
    }
    return out;
}

int Sh(const std::string& cmd) { return system(("cd '" + gDir + "' && ( " + cmd + " ) >/dev/null 2>&1").c_str()); }

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Prepare() {
    if (!gDir.empty()) return;
    char t[] = "/tmp/packed_bench_XXXXXX";
    gDir = mkdtemp(t);
    std::string entity = "Content-Type: multipart/mixed; boundary=inner\r\n\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
                         "Figures attached.\r\n--inner\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string raw(5u << 20, '\0');
    for (size_t i = 0; i < raw.size(); i++) raw[i] = char((i * 2654435761u) >> 13);
    std::string b64 = Base64(raw);
    for (size_t i = 0; i < b64.size(); i += 76) entity += b64.substr(i, 76) + "\r\n";
    entity += "--inner--\r\n";
    std::ofstream(gDir + "/entity.txt", std::ios::binary) << entity;
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3 -subj '/CN=Bench CA' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
       "openssl req -newkey rsa:2048 -nodes -keyout a.key -out a.csr -subj '/CN=a/emailAddress=a@example.test' && "
       "openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out a.pem && "
       "openssl smime -sign -md sha256 -in entity.txt -signer a.pem -inkey a.key -out signed.eml");
    std::string ca = ReadAll(gDir + "/ca.pem");
    SetCfgCertItem("ca.bench", ca.data(), ca.size());
    InitCAStore();
    std::string one(1u << 20, '\0');
    for (size_t i = 0; i < one.size(); i++) one[i] = char(i * 7);
    std::ofstream(gDir + "/one.bin", std::ios::binary) << one;
}

void BM_DecoderVerify5MB(benchmark::State& state) {
    Prepare();
    const std::string message = "From: a@example.test\r\nSubject: big\r\n" + ReadAll(gDir + "/signed.eml");
    for (auto _ : state) {
        rfcdtest::RecordingConn conn;
        conn.keep = false;
        BenchIn dec;
        if (dec.OpenWithEnvelope(1, "gate", &conn, 31, 0, 3900000000u, "peer", "a@example.test", "192.0.2.1",
                                 "192.0.2.2", "helo", 0, 0, 0, 1, false) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        size_t at = 0;
        while (at < message.size()) {
            size_t e = message.find('\n', at);
            size_t stop = e == std::string::npos ? message.size() : e;
            size_t len = stop - at;
            if (len && message[stop - 1] == '\r') len--;
            dec.Line(message.data() + at, len);
            at = e == std::string::npos ? message.size() : e + 1;
        }
        dec.Line(nullptr);
        if (dec.MsgInfo.IconID != kSMIMEIconOK) state.SkipWithError("not verified");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_DecoderVerify5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_OpensslSmimeVerify5MB(benchmark::State& state) {
    Prepare();
    const int64_t size = int64_t(ReadAll(gDir + "/signed.eml").size());
    for (auto _ : state)
        if (Sh("openssl smime -verify -in signed.eml -CAfile ca.pem -out /dev/null") != 0)
            state.SkipWithError("openssl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_OpensslSmimeVerify5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// ---- scans on c-icap ----

pid_t gClamd = -1, gCicap = -1;
uint16_t gPort = 0;

pid_t Start(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool StartPeer() {
    if (gCicap > 0) return true;
    Prepare();
    const std::string d = gDir;
    mkdir((d + "/db").c_str(), 0700);
    std::ofstream(d + "/db/eicar.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
    std::ofstream(d + "/clamd.conf") << "Foreground yes\nLocalSocket " << d << "/clamd.sock\nDatabaseDirectory " << d
                                     << "/db\n";
    gPort = uint16_t(20000 + getpid() % 20000);
    std::ofstream(d + "/c-icap.conf")
        << "PidFile " << d << "/c-icap.pid\nCommandsSocket " << d << "/c-icap.ctl\nPort 127.0.0.1:" << gPort
        << "\nStartServers 1\nMaxServers 1\nMinSpareThreads 2\nMaxSpareThreads 8\nThreadsPerChild 8\nTmpDir " << d
        << "\nModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
        << "TemplateDir /usr/share/c_icap/templates/\nLoadMagicFile /etc/c-icap/c-icap.magic\nServerLog " << d
        << "/server.log\nAccessLog /dev/null\nModule common clamd_mod.so\nclamd_mod.ClamdSocket " << d
        << "/clamd.sock\nService antivirus_module virus_scan.so\n"
        << "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
        << "ServiceAlias AVSCAN virus_scan?allow204=on&sizelimit=off&mode=simple\n"
        << "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
        << "virus_scan.DefaultEngine clamd\nvirus_scan.MaxObjectSize 50M\n";
    gClamd = Start({"clamd", "-c", d + "/clamd.conf"});
    for (int i = 0; i < 1500 && access((d + "/clamd.sock").c_str(), F_OK) != 0; i++) usleep(20000);
    gCicap = Start({"c-icap", "-N", "-f", d + "/c-icap.conf"});
    for (int i = 0; i < 1500; i++) {
        int s = tk::ConnectTo("127.0.0.1", gPort);
        if (s >= 0) {
            close(s);
            return true;
        }
        usleep(20000);
    }
    return false;
}

void StopPeer() {
    for (pid_t* p : {&gCicap, &gClamd})
        if (*p > 0) {
            kill(*p, SIGTERM);
            waitpid(*p, nullptr, 0);
            *p = -1;
        }
}

void BM_ScanClient1MB(benchmark::State& state) {
    if (!StartPeer()) {
        state.SkipWithError("c-icap did not start");
        return;
    }
    const std::string one = ReadAll(gDir + "/one.bin");
    const std::string cfg = "Server:127.0.0.1:" + std::to_string(gPort);
    tk::RunInKernel([&] {
        ISymantecAVEngine* engine = nullptr;
        if (ScanClientOpenEngine(&engine, cfg.c_str()) != 0) {
            state.SkipWithError("no engine");
            return;
        }
        InstallAntivirusClient(engine);
        for (auto _ : state) {
            tScanStream* s = nullptr;
            if (ScanClientStreamStart(engine, "one.bin", "ScanOnly:1;;;", &s) != 0) {
                state.SkipWithError("start failed");
                break;
            }
            for (size_t at = 0; at < one.size(); at += 4096) (void)ScanClientStreamSendBytes(s, one.data() + at, 4096);
            tScanResult* r = nullptr;
            if (ScanClientStreamFinish(s, 0, &r) != 0) state.SkipWithError("not clean");
            ScanClientFreeResult(r);
        }
        InstallAntivirusClient(nullptr);
        ScanClientCloseEngine(engine);
    });
    state.counters["scans/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanClient1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CICAPClient1MB(benchmark::State& state) {
    if (!StartPeer()) {
        state.SkipWithError("c-icap did not start");
        return;
    }
    // c-icap-client's exit status does not tell a clean answer from a failed one: its output does.
    const std::string cmd = "c-icap-client -i 127.0.0.1 -p " + std::to_string(gPort) +
                            " -s avscan -f one.bin -v 2>&1 >/dev/null | grep -q 'ICAP/1.0 20[04]'";
    for (auto _ : state)
        if (Sh(cmd) != 0) state.SkipWithError("c-icap-client did not get a clean answer");
    state.counters["scans/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CICAPClient1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    StopPeer();
    SetCfgCertItem("ca.bench", nullptr, 0);
    if (!gDir.empty()) (void)system(("rm -rf '" + gDir + "'").c_str());
    return 0;
}
