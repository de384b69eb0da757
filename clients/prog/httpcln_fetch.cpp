// The outbound HTTP client as a command, for the tests against real servers and for the bench:
//   httpcln_fetch [options] URL [URL...]
// queues one request per URL (each --repeat times), runs them (on a worker thread of the pools,
// or on the task with --inline) and prints a line per request:
//   REQUEST <id> result=<status> status=<http status> secure=<0|1> bytes=<body bytes>
//           sha256=<body digest> history=<earlier statuses, newest first> url=<target>
// then "CONNECTIONS <n>" and "RUN <status> seconds=<run time>". Options:
//   --method GET|HEAD|POST|PUT|OPTIONS|DELETE|PROPFIND   (GET)
//   --data TEXT | --data-file PATH        the body of POST and PUT
//   --stream-data                         the body made while it is sent (chunked)
//   --header "Name: value"                for every request
//   --cookie name=value[@scope]
//   --user NAME --password TEXT [--basic-policy N]
//   --ca PEMFILE                          the authorities that TLS peers are checked against
//   --require-tls, --timeout S, --max-redirects N, --max-bytes N
//   --repeat N                            each URL N times
//   --runs N                              the whole queue N times, the connection kept between
//   --stream                              bodies to a callback (counted and digested, not kept)
//   --discard                             bodies to a callback that only counts them (sha256 empty)
//   --trace                               the client's trace lines (log level 9) on the console
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset/digest.h"
#include "clients/http_client.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_worker.h"

namespace {

struct Options {
    std::vector<std::string> urls;
    std::string method = "GET";
    std::string data;
    bool streamData = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> cookies;
    std::string user, password;
    int basicPolicy = -1;
    std::string ca;
    bool requireTLS = false;
    int timeout = 60, maxRedirects = -1, repeat = 1, runs = 1;
    uint64_t maxBytes = 0;
    bool stream = false, discard = false, onTask = false, trace = false;
} gOpt;

int gExit = 0;

struct Sink {
    CSHA256 sha;
    uint64_t bytes = 0;
    std::string hex;
};
std::vector<Sink> gSinks;

void Piece(const void* data, size_t length, int flag, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (flag == kHTTPBodyEnd) {
        if (!gOpt.discard) s->hex = s->sha.Final();
        return;
    }
    if (!gOpt.discard) s->sha.Update(data, length);
    s->bytes += length;
}

struct Producer {
    std::string data;
    size_t at = 0;
};

bool Produce(const void** data, size_t* length, void* context) {
    auto* p = static_cast<Producer*>(context);
    size_t n = std::min<size_t>(16384, p->data.size() - p->at);
    *data = p->data.data() + p->at;
    *length = n;
    p->at += n;
    return n > 0;
}

int32_t MethodNumber(const std::string& m) {
    for (int32_t i = 0; i <= kHTTPReport; i++)
        if (m == HTTPMethodName(i)) return i;
    return -1;
}

int32_t Queue(CHTTPClient& c, const std::string& url, std::vector<Producer>& producers) {
    int32_t method = MethodNumber(gOpt.method);
    ZPHandle body = 0;
    if ((method == kHTTPPost || method == kHTTPPut) && !gOpt.streamData && !gOpt.data.empty()) {
        if (ZPPtrToHandle(gOpt.data.data(), &body, gOpt.data.size())) return -1;
    }
    int32_t id = -1;
    switch (method) {
        case kHTTPGet: id = c.AddGetRequest(url.c_str()); break;
        case kHTTPHead: id = c.AddHeadRequest(url.c_str()); break;
        case kHTTPOptions: id = c.AddOptionsRequest(url.c_str()); break;
        case kHTTPDelete: id = c.AddDeleteRequest(url.c_str()); break;
        case kHTTPPropfind: id = c.AddPropfindRequest(url.c_str(), 1, nullptr); break;
        case kHTTPPost:
        case kHTTPPut:
            if (gOpt.streamData) {
                producers.emplace_back();
                producers.back().data = gOpt.data;
                id = method == kHTTPPost ? c.AddPostStreamRequest(url.c_str(), "application/octet-stream", Produce, &producers.back())
                                         : c.AddPutStreamRequest(url.c_str(), "application/octet-stream", Produce, &producers.back());
            } else {
                id = method == kHTTPPost ? c.AddPostRequest(url.c_str(), "application/octet-stream", &body)
                                         : c.AddPutRequest(url.c_str(), "application/octet-stream", &body);
            }
            break;
        default: break;
    }
    if (body) ZPDisposeHandle(body);
    if (id < 0) return -1;
    std::vector<HTTPClientHeader> h;
    for (auto& p : gOpt.headers) h.push_back({p.first.c_str(), p.second.c_str()});
    c.AddRequestHeaders(id, h.data(), h.size());
    return id;
}

std::string BodyDigest(const HTTPClientResponse& r, uint64_t* bytes) {
    CSHA256 sha;
    *bytes = 0;
    if (r.body) {
        *bytes = ZPGetHandleSize64(r.body);
        sha.Update(ZPLockHandle(r.body), *bytes);
        ZPUnlockHandle(r.body);
    }
    return sha.Final();
}

void Report(CHTTPClient& c) {
    for (int32_t i = 0; i < c.GetRequestCount(); i++) {
        HTTPClientRequest* q = c.FindRequest(c.GetRequestID(i));
        uint64_t bytes = 0;
        std::string hex;
        if (gOpt.stream) {
            Sink& s = gSinks[size_t(i)];
            bytes = s.bytes;
            hex = s.hex;
        } else {
            hex = BodyDigest(q->response, &bytes);
        }
        std::string history;
        for (const HTTPClientResponse* p = q->response.previous; p; p = p->previous)
            history += (history.empty() ? "" : ",") + std::to_string(p->status);
        std::printf("REQUEST %d result=%d status=%d secure=%d bytes=%llu sha256=%s history=%s url=%s\n", int(q->id),
                    int(q->result), int(q->response.status), q->secure ? 1 : 0, (unsigned long long)bytes, hex.c_str(),
                    history.c_str(), q->GetURL());
        if (q->result) gExit = 2;
    }
}

void Main(ZPTaskID) {
    bool pools = !gOpt.onTask && ZPInitWorkerThreads();
    CHTTPClient c;
    c.SetTimeout(uint32_t(gOpt.timeout));
    c.SetRequireSecure(gOpt.requireTLS);
    if (gOpt.maxRedirects >= 0) c.SetMaxRedirects(gOpt.maxRedirects);
    if (gOpt.maxBytes) c.SetMaxResponseBytes(gOpt.maxBytes);
    if (!gOpt.user.empty()) c.SetCredentials(gOpt.user.c_str(), gOpt.password.c_str(), gOpt.basicPolicy);
    for (const std::string& k : gOpt.cookies) {
        size_t eq = k.find('='), at = k.find('@');
        std::string name = k.substr(0, eq), value = eq == std::string::npos ? "" : k.substr(eq + 1, at - eq - 1);
        std::string scope = at == std::string::npos ? "" : k.substr(at + 1);
        c.AddCookie(name.c_str(), value.c_str(), scope.c_str());
    }
    std::vector<Producer> producers;
    producers.reserve(gOpt.urls.size() * size_t(gOpt.repeat));
    for (const std::string& url : gOpt.urls)
        for (int i = 0; i < gOpt.repeat; i++)
            if (Queue(c, url, producers) < 0) {
                std::printf("REFUSED %s\n", url.c_str());
                gExit = 1;
            }
    if (gOpt.stream) {
        gSinks = std::vector<Sink>(size_t(c.GetRequestCount()));
        for (int32_t i = 0; i < c.GetRequestCount(); i++) c.SetResponseBodyCallback(c.GetRequestID(i), Piece, &gSinks[size_t(i)]);
    }
    ZPErr r = 0;
    int64_t start = ZPMicroseconds();
    for (int run = 0; run < gOpt.runs && r == 0; run++) {
        for (Producer& p : producers) p.at = 0;
        bool last = run == gOpt.runs - 1;
        r = gOpt.onTask ? c.RunRequestsInline(!last) : c.RunRequests(!last);
    }
    double seconds = double(ZPMicroseconds() - start) / 1e6;
    Report(c);
    std::printf("CONNECTIONS %d\nRUN %d seconds=%.6f\n", int(c.GetConnectionCount()), int(r), seconds);
    std::fflush(stdout);
    if (r && !gExit) gExit = 2;
    if (pools) ZPStopWorkerThreads();
}

bool ReadFile(const char* path, std::string* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--method") gOpt.method = next();
        else if (a == "--data") gOpt.data = next();
        else if (a == "--data-file") {
            if (!ReadFile(next().c_str(), &gOpt.data)) return 1;
        } else if (a == "--stream-data") gOpt.streamData = true;
        else if (a == "--header") {
            std::string h = next();
            size_t colon = h.find(':');
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            gOpt.headers.emplace_back(h.substr(0, colon), value);
        } else if (a == "--cookie") gOpt.cookies.push_back(next());
        else if (a == "--user") gOpt.user = next();
        else if (a == "--password") gOpt.password = next();
        else if (a == "--basic-policy") gOpt.basicPolicy = std::atoi(next().c_str());
        else if (a == "--ca") gOpt.ca = next();
        else if (a == "--require-tls") gOpt.requireTLS = true;
        else if (a == "--timeout") gOpt.timeout = std::atoi(next().c_str());
        else if (a == "--max-redirects") gOpt.maxRedirects = std::atoi(next().c_str());
        else if (a == "--max-bytes") gOpt.maxBytes = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--repeat") gOpt.repeat = std::atoi(next().c_str());
        else if (a == "--runs") gOpt.runs = std::atoi(next().c_str());
        else if (a == "--stream") gOpt.stream = true;
        else if (a == "--discard") gOpt.stream = gOpt.discard = true;
        else if (a == "--inline") gOpt.onTask = true;
        else if (a == "--trace") gOpt.trace = true;
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        } else gOpt.urls.push_back(a);
    }
    if (gOpt.urls.empty()) {
        std::fprintf(stderr, "usage: httpcln_fetch [options] URL...\n");
        return 1;
    }
    if (!gOpt.ca.empty()) {
        std::string pem;
        if (!ReadFile(gOpt.ca.c_str(), &pem)) {
            std::fprintf(stderr, "cannot read %s\n", gOpt.ca.c_str());
            return 1;
        }
        SetCfgCertItem("ca.fetch.pem", pem.data(), pem.size());
        InitCAStore();
    }
    if (gOpt.trace) {
        ZPConsoleSetOutput(1);
        gLogModules[kLogHTTPCln].level = 9;
    }
    std::signal(SIGPIPE, SIG_IGN);
    ZPSetMaxWorkers(2);
    ZPSetMaxDedicatedWorkers(0);
    TCPConnInit(nullptr);
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, Main, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    TCPConnEnd();
    return gExit;
}
