// The scan engine over ICAP: the configuration text, OPTIONS to every server, the RESPMOD request
// of one attachment, the stream interface and the violation results.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mime/antivirus.h"
#include "mime/immime.h"
#include "zp/zp_log.h"

// Opens scan engines from a configuration text and sends attachments through an ICAP server, with
// one client connection per stream. ScanClientOpenEngine parses the text and asks the named
// servers for their OPTIONS; InstallAntivirusClient then publishes the engine through a table of
// functions. For an attachment, AVStreamStart sends the request head, AVStreamSendBytes the body,
// and AVStreamFinish ends the body, reads the verdict and deletes the stream. A failed send is
// kept in the client's StickyCode, which the finish returns in place of a verdict. Results hold
// copies of their text and so outlive the stream, until AVFreeResult.
struct tScanStream {
    CICAPClient client;
};

struct tScanResult {
    std::vector<ViolationRecord> records;
};

namespace {

// ScanClientOpenEngine copies this before it calls Init, so a later change does not reach engines
// already open.
tICAPLogProc gAVDefaultLog = nullptr;

bool AVStartsWith(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address (several colons, no port).
void AVParseServer(const char* text, ScanServerRecord* server) {
    // The port is kept as a pointer into text, not into the copies. A colon with nothing after it
    // leaves the record's Port as it was.
    std::string t(text);
    std::string host = t;
    const char* port = nullptr;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close != std::string::npos) {
            host = t.substr(1, close - 1);
            if (close + 1 < t.size() && t[close + 1] == ':') port = text + close + 2;
        }
    } else {
        // A single colon separates host and port: "scanhost:1344" gives first = 8, host "scanhost"
        // and port 1344. A second colon means a bare IPv6 address, which stays whole as the host.
        size_t first = t.find(':');
        if (first != std::string::npos && t.find(':', first + 1) == std::string::npos) {
            host = t.substr(0, first);
            port = text + first + 1;
        }
    }
    // The URL buffers in Init and scanClient are large enough because of this limit.
    server->Host = host.substr(0, 255);
    if (port && *port) server->Port = int32_t(strtol(port, nullptr, 10));
}

// The host as it goes into an ICAP URL (an IPv6 address in brackets).
std::string AVURLHost(const std::string& host) {
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

// A file name made safe for the request line of the encapsulated GET: everything but unreserved
// characters percent-encoded, so that no blank, CR or LF in a name can end the line.
std::string AVPercentEncode(const char* name, size_t most) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned bytes because isalnum is undefined for the negative values a plain char can
    // have. A null name gives an empty text.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; p++) {
        // Room for a full escape is asked for even before a plain character, so an escape is never
        // cut in half. With most = 900 the loop ends once 898 characters are out.
        if (out.size() + 3 > most) break;
        if (isalnum(*p) || *p == '-' || *p == '_' || *p == '.' || *p == '~') {
            out += char(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// The violations of a stored result as "FileName", "VirusName", "ExtraText", "Code".
const char* AVViolationField(const ViolationRecord& v, int field) {
    switch (field) {
        case 0: return v.FileName;
        case 1: return v.VirusName;
        case 2: return v.ExtraText;
        default: return "";
    }
}

const tScanClientOps kAVOps = {AVStreamStart, AVStreamSendBytes, AVStreamFinish, AVGetViolationCount,
                             AVGetViolation, AVFreeResult,      AVDestroy,      nullptr};
// One table for the whole process: its address tells InstallAntivirusClient whether these
// functions are the installed ones, and one engine at a time can stand behind it.
tScanClientOps gAVOps = kAVOps;

}  // namespace

// The formatted text goes on through "%s", so that a percent sign in it is not taken for a
// conversion.
void ISymantecAVEngine::LogPrintf(int level, const char* format, ...) {
    if (!Log || !format) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(LogBuffer, sizeof LogBuffer, format, ap);
    va_end(ap);
    Log(level, "%s", LogBuffer);
}

// Parses items separated by ";;;", then sends OPTIONS to the named servers.
// "Server:scanhost:1344;;;FailRetryTime:20" gives one server and a FailRetryTime of 20. Returns 0
// once a server has answered with 200, -1 for a text that does not parse, otherwise the last
// failure, where -2 stands for a status other than 200.
int32_t ISymantecAVEngine::Init(const char* configuration) {
    if (!configuration || !*configuration) return -1;
    const char* p = configuration;
    int servers = 0;
    while (*p && servers < kMaxServers) {
        const char* semi = strchr(p, ';');
        size_t length = semi ? size_t(semi - p) : strlen(p);
        // An item closed by a separator may have at most 255 characters; a last item without one
        // is cut to 255 instead.
        if (semi && length > 255) return -1;
        std::string item(p, length > 255 ? 255 : length);
        if (item.empty() && !semi) break;
        if (!item.empty()) {
            if (AVStartsWith(item.c_str(), "Server:")) {
                AVParseServer(item.c_str() + 7, &Servers[servers++]);
            } else if (AVStartsWith(item.c_str(), "FailRetryTime:")) {
                FailRetryTime = int32_t(strtol(item.c_str() + 14, nullptr, 10));
            } else if (AVStartsWith(item.c_str(), "ReadWriteTime:")) {
                ReadWriteTime = int32_t(strtol(item.c_str() + 14, nullptr, 10));
            } else {
                return -1;
            }
        }
        if (!semi) break;
        // All three semicolons must stand together. The tests stop at the first mismatch, the
        // closing NUL included, so they do not read past the text.
        if (semi[1] != ';' || semi[2] != ';') return -1;
        p = semi + 3;
    }
    CICAPClient* c = new (std::nothrow) CICAPClient();
    if (!c) return 1002;
    int32_t result = 0;
    bool answered = false;
    for (ScanServerRecord& s : Servers) {
        if (s.Host.empty()) continue;
        c->Log = Log;
        // An error in connecting, sending or reading ends the round and later servers are not
        // asked, while a status other than 200 passes over just this one.
        int32_t r = c->Init(s.Host.c_str(), uint32_t(s.Port), 60);
        if (r) {
            result = r;
            break;
        }
        LogPrintf(5, "ISymantecAVEngine: sending OPTIONS request to %s:%d", LogEscapeText(s.Host.c_str(), 255).c_str(),
                  int(s.Port));
        // The longest URL fits: 7 for the scheme, 257 for a bracketed host, 1 for the colon, 11
        // for the port and 7 for the path make 283 characters.
        char url[300];
        snprintf(url, sizeof url, "icap://%s:%d/avscan", AVURLHost(s.Host).c_str(), int(s.Port));
        r = c->SendRequest("OPTIONS", url, false, nullptr, 0);
        if (r == 0) r = c->GetResponse();
        if (r) {
            result = r;
            break;
        }
        if (c->Status != 200) {
            LogPrintf(5, "ISymantecAVEngine: response != 200 (%d)", int(c->Status));
            result = -2;
            continue;
        }
        s.Allow204 = c->GetResponseHeaderInt("Allow") == 204;
        s.Answered = 1;
        answered = true;
    }
    delete c;
    // With no host in the list, result is still 0 here, so 0 alone does not prove that there is a
    // server; ScanClientOpenEngine asks ScanServer as well.
    return answered ? 0 : result;
}

// The first server in configuration order that answered with 200. The pointer leads into Servers
// and is good only as long as the engine.
const ScanServerRecord* ISymantecAVEngine::ScanServer() const {
    for (const ScanServerRecord& s : Servers)
        if (!s.Host.empty() && s.Answered) return &s;
    return nullptr;
}

// Connects to the chosen server and sends the ICAP head with two encapsulated HTTP heads: a
// made-up GET that names the file, and a 200 response whose body will be the attachment. On
// success *out owns the connection; on failure it stays null.
int32_t ISymantecAVEngine::scanClient(const char* fileName, tScanStream** out) {
    *out = nullptr;
    const ScanServerRecord* server = ScanServer();
    if (!server) {
        LogPrintf(0, "scanClient: ScanStart: failed: rc = %d", -1);
        return -1;
    }
    // Everything the request needs is copied now: the engine may be replaced while the
    // connection is made, so nothing below touches it.
    const std::string host = server->Host;
    const int32_t port = server->Port;
    const bool allow204 = server->Allow204 != 0;
    const uint16_t timeout = uint16_t(FailRetryTime > 0 ? FailRetryTime : 30);
    auto* s = new (std::nothrow) tScanStream();
    if (!s) {
        LogPrintf(0, "scanClient: ScanStart: failed: rc = %d", 1002);
        return 1002;
    }
    CICAPClient* c = &s->client;
    // The start's failures are logged through the engine's callback, which outlives engines.
    c->Log = Log;
    int32_t r = c->Init(host.c_str(), uint32_t(port), timeout);
    if (r == 0 && allow204) r = c->SetRequestHeader("Allow", "204");
    char url[300];
    snprintf(url, sizeof url, "icap://%s:%d/AVSCAN?action=SCAN", AVURLHost(host).c_str(), int(port));
    std::string block = "GET http://scan.invalid/" + AVPercentEncode(fileName, 900) + " HTTP/1.1\r\n\r\n";
    // The Encapsulated offsets count from the start of block. For "a.txt" the GET head has 42
    // bytes and the response head 47, which gives res-hdr=42 and res-body=89.
    const size_t a = block.size();
    block += "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char encapsulated[64];
    snprintf(encapsulated, sizeof encapsulated, "req-hdr=0, res-hdr=%zu, res-body=%zu", a, block.size());
    if (r == 0) r = c->SetRequestHeader("Encapsulated", encapsulated);
    if (r == 0) r = c->SendRequest("RESPMOD", url, false, block.data(), block.size());
    if (r) {
        // Logged before the delete, because c lives inside s.
        c->LogPrintf(0, "scanClient: ScanStart: failed: rc = %d", int(r));
        delete s;
        return r;
    }
    // The stream logs through the caller's callback from now on.
    c->Log = nullptr;
    *out = s;
    return 0;
}

// ---- the stream interface ----

int32_t ScanClientSetEngineLogCallback(ISymantecAVEngine* engine, tICAPLogProc callback) {
    if (engine) engine->Log = callback;
    else gAVDefaultLog = callback;
    return 0;
}

// Turns the codes of Init into those of this interface, for example -1 into 1 and 1002 into 3. A
// failed open deletes the engine and leaves *out null.
int32_t ScanClientOpenEngine(ISymantecAVEngine** out, const char* configuration) {
    if (!out) return 1;
    *out = nullptr;
    auto* e = new (std::nothrow) ISymantecAVEngine();
    if (!e) return 3;
    e->Log = gAVDefaultLog;
    int32_t r = e->Init(configuration);
    int32_t mapped;
    switch (r) {
        case 0: mapped = 0; break;
        case -1: mapped = 1; break;
        case 1027: mapped = 2; break;
        case 1002: mapped = 3; break;
        case -2: mapped = 4; break;
        case 1044: mapped = 6; break;
        default: mapped = 5; break;
    }
    // A list that names no server at all opens nothing to scan with.
    if (mapped == 0 && !e->ScanServer()) mapped = 1;
    if (mapped) {
        delete e;
        return mapped;
    }
    *out = e;
    return 0;
}

// gAVOps keeps a bare pointer to the installed engine, so that engine has to be withdrawn through
// InstallAntivirusClient before it is closed.
int32_t ScanClientCloseEngine(ISymantecAVEngine* engine) {
    delete engine;
    return 0;
}

// scanClient hands the stream over without a callback, so its client logs nothing until one is set
// here.
int32_t ScanClientSetLogCallback(tScanStream* stream, tICAPLogProc callback) {
    if (!stream) return 1;
    stream->client.Log = callback;
    return 0;
}

// Takes just the scan-only policy, in either spelling and any case; another policy or a missing
// argument gives 1 before a connection is tried.
int32_t AVStreamStart(void* client, const char* fileName, const char* policy, tScanStream** out) {
    if (out) *out = nullptr;
    auto* engine = static_cast<ISymantecAVEngine*>(client);
    if (!engine || !policy || !out ||
        (strcasecmp(policy, "ScanOnly:1") != 0 && strcasecmp(policy, "ScanOnly:1;;;") != 0))
        return 1;
    engine->LogPrintf(5, "ScanClientStreamStart: filename '%s'", LogEscapeText(fileName ? fileName : "", 255).c_str());
    const tICAPLogProc log = engine->Log;  // the engine may be gone once the start returns
    int32_t r = engine->scanClient(fileName ? fileName : "", out);
    switch (r) {
        case 0: return 0;
        case -1: return 1;
        case 1002: return 3;
        case 1027: return 2;
        case 1044: return 6;
        default:
            if (log) log(0, "ScanClientStreamStart: ScanStart returned %d, returning %d", int(r), 1);
            return 1;
    }
}

// Maps a failure both to the return value and to StickyCode, so that AVStreamFinish still reports
// it later. A 7103 from CheckConnection, for example, takes the default branch: 4 is returned and
// kICAPStickyOther is kept.
int32_t AVStreamSendBytes(tScanStream* stream, const void* data, uint64_t length) {
    if (!stream) return -1;
    CICAPClient& c = stream->client;
    c.LogPrintf(5, "ScanClientStreamSendBytes: data=%p, len=%lu", data, static_cast<unsigned long>(length));
    if (length == 0 && data) return 0;
    int32_t r = c.SendMoreRequest(data, length, false);
    int32_t mapped = 0;
    switch (r) {
        case 0: break;
        case -1: mapped = 1; c.StickyCode = kICAPStickyOther; break;
        case 1002: mapped = 3; c.StickyCode = kICAPStickyMemory; break;
        case 1027:
        case 7155: mapped = 2; c.StickyCode = kICAPStickyConnection; break;
        case 1044: mapped = 6; c.StickyCode = kICAPStickyConnection; break;
        default:
            mapped = 4;
            c.StickyCode = kICAPStickyOther;
            c.LogPrintf(0, "ScanClientStreamSendBytes: ScanMoreRequest returned %d, returning %d", int(r), 4);
            break;
    }
    if (r) c.LogPrintf(5, "SendMoreRequest returned %d", int(r));
    c.LogPrintf(5, "ScanClientStreamSendBytes: rc=%d, err=%d", int(mapped), int(r));
    return mapped;
}

// Reads a count followed by groups of file name, virus name, extra text and code, with a tab
// before each field. "1\ta.txt\tV\tx\t7" gives one record with code 7. A count that is not a
// number reads as 0 and gives an empty result; null means no memory.
tScanResult* ScanResultFromViolations(const char* value) {
    auto* result = new (std::nothrow) tScanResult();
    if (!result) return nullptr;
    // Leading blanks have to go, since a value that starts on a continuation line begins with a
    // tab, which would otherwise pass for the start of a record.
    const char* p = value ? value : "";
    while (*p == ' ' || *p == '\t') p++;
    long count = strtol(p, nullptr, 10);
    const char* at = strchr(p, '\t');
    // Bounded by the text itself: every record needs four tabs.
    while (at && long(result->records.size()) < count) {
        const char* f[5];
        f[0] = at;
        bool whole = true;
        for (int i = 1; i < 5; i++) {
            f[i] = strchr(f[i - 1] + 1, '\t');
            // The last record has no tab after its code, so the fourth search may find nothing.
            if (!f[i] && i < 4) {
                whole = false;
                break;
            }
        }
        if (!whole) break;
        ViolationRecord v{};
        auto copy = [](char* to, const char* from, const char* end) {
            size_t n = size_t(end - from);
            if (n > 255) n = 255;
            memcpy(to, from, n);
            to[n] = 0;
        };
        copy(v.FileName, f[0] + 1, f[1]);
        copy(v.VirusName, f[1] + 1, f[2]);
        copy(v.ExtraText, f[2] + 1, f[3]);
        v.Code = int32_t(strtol(f[3] + 1, nullptr, 10));
        // When memory runs out, the records read so far are kept.
        try {
            result->records.push_back(v);
        } catch (const std::bad_alloc&) {
            break;
        }
        at = f[4];
    }
    return result;
}

// Takes over the stream: it is deleted whatever the outcome, so the caller must not use it again
// or pass it to AVDestroy. *out is set only for a 200 with violations, and the caller then owns
// it.
int32_t AVStreamFinish(tScanStream* stream, int32_t, tScanResult** out) {
    if (out) *out = nullptr;
    if (!stream) return 1;
    CICAPClient& c = stream->client;
    int32_t result = 0;
    // After a failed send the body is incomplete, so it is not ended and no reply is read.
    if (c.StickyCode) {
        result = int32_t(c.StickyCode);
    } else if (c.SendMoreRequest(nullptr, 0, true) != 0) {
        result = 10;
    } else {
        int32_t r = c.GetResponse();
        c.LogPrintf(5, "ScanClientStreamFinish: GetResponse returned %d", int(r));
        if (r == 7155) {
            result = 1;
        } else if (r == 0) {
            c.LogPrintf(5, "ScanClientStreamFinish: response is %d", int(c.Status));
            // Points into the client's headers, so it must be parsed before the stream is deleted.
            const char* violations = c.GetResponseHeader("X-Violations-Found");
            switch (c.Status) {
                case 204: result = 0; break;
                case 200:
                    if (violations) {
                        c.LogPrintf(5, "ScanClientStreamFinish: violations='%s'",
                                    LogEscapeText(violations, 200).c_str());
                        result = -3;
                        if (out) *out = ScanResultFromViolations(violations);
                    }
                    break;
                case 201: result = -1; break;
                case 403: result = -3; break;
                case 400:
                case 404:
                case 405:
                case 505: result = 4; break;
                case 408: result = 5; break;
                case 500:
                case 503:
                case 533:
                case 551: result = 10; break;
                // No status line at all: the file was not scanned.
                case 0: result = 1; break;
                default: result = 0; break;
            }
        }
    }
    delete stream;
    return result;
}

// A null result counts as no violations, which lets the caller pass on what AVStreamFinish left,
// null after a 403 included.
int32_t AVGetViolationCount(tScanResult* result, int32_t* count) {
    if (!count) return 1;
    *count = result ? int32_t(result->records.size()) : 0;
    return 0;
}

// Fields 0 to 2 are texts and 3 is the code in decimal; 4 and 5 are accepted and give an empty
// text. An index or field out of range gives 5. On return *size is the length without the NUL.
int32_t AVGetViolation(tScanResult* result, int32_t index, int32_t field, char* buffer, uint32_t* size) {
    if (!result || !buffer || !size) return 1;
    if (index < 0 || size_t(index) >= result->records.size()) return 5;
    const ViolationRecord& v = result->records[size_t(index)];
    if (field < 0 || field > 5) return 5;
    if (field == 3) {
        char number[16];
        snprintf(number, sizeof number, "%d", int(v.Code));
        size_t n = strlen(number);
        if (n > *size) n = *size;
        memcpy(buffer, number, n);
        buffer[n] = 0;
        *size = uint32_t(n);
        return 0;
    }
    const char* text = AVViolationField(v, field);
    size_t n = strlen(text);
    if (n > *size) n = *size;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    *size = uint32_t(n);
    return 0;
}

void AVFreeResult(tScanResult* result) { delete result; }

// Gives up a scan by closing the connection without the last chunk and without reading a reply. It
// takes the place of AVStreamFinish.
void AVDestroy(tScanStream* stream) {
    if (!stream) return;
    stream->client.Close();
    delete stream;
}

void InstallAntivirusClient(ISymantecAVEngine* engine) {
    if (!engine) {
        // A table installed by other code is left in place. Ours is withdrawn before its client is
        // cleared, so it is never installed with a null engine.
        if (ScanClientInstalled() == &gAVOps) ScanClientInstall(nullptr);
        gAVOps.client = nullptr;
        return;
    }
    // Set before the install so that the first caller finds an engine. The engine still belongs to
    // the caller.
    gAVOps.client = engine;
    ScanClientInstall(&gAVOps);
}
