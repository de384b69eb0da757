// Request bodies: their framing and the reader that takes them off the stream.
#include "http/request_body.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <new>

#include "http/header_bag.h"
#include "http/http_wire.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"

namespace {

bool BodyBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view BodyTrim(std::string_view s) {
    while (!s.empty() && BodyBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && BodyBlank(s.back())) s.remove_suffix(1);
    return s;
}

// One decimal number of digits only; saturates at UINT64_MAX. False for anything else.
bool ParseDecimal(std::string_view s, uint64_t* value) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = unsigned(c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *value = v;
    return true;
}

bool BodyLogOn(int level) { return HTTPModuleLogLevel() >= level; }

// Waits until the stream has something to say: 0 when data came, else why it will not.
ZPErr WaitForData(CHTTPStream& s, const HTTPBodyContext& c) {
    for (;;) {
        int e = s.Event();
        if (e == 1) return 0;
        if (e == 2) return kHTTPErrClosed;
        if (e == 3) return kHTTPErrTimeout;
        if (c.deadline && ZPMicroseconds() > c.deadline) return kHTTPErrTimeout;
        s.Pause(20);
    }
}

// One line of the chunked framing (chunk size, chunk end, trailer). A line cut short is the
// client's last bytes (kHTTPErrClosed), unless a NUL byte cut it, which is a bad line.
ZPErr ReadLine(CHTTPStream& s, const HTTPBodyContext& c, char* buffer, size_t size, size_t* length, int* partial) {
    for (bool looked = false;; looked = true) {
        size_t n = size;
        *partial = 0;
        ZPErr r = s.RcvLine(buffer, &n, partial);
        if (r == 0) {
            *length = n;
            if (*partial && n < size - 2 && !memchr(buffer, 0, n)) return kHTTPErrClosed;
            return 0;
        }
        if (r != kHTTPErrNoLine) return r == kHTTPErrTimeout ? r : kHTTPErrClosed;
        // What is held ends before the line does. A connection's stream reports held bytes as
        // data for as long as they are held: asked again at once, it would show the same bytes
        // and the task would never let the kernel take in the client's next ones (nor run any
        // other connection). Once the held bytes were looked at again, the client is waited for.
        if (looked) {
            if (c.deadline && ZPMicroseconds() > c.deadline) return kHTTPErrTimeout;
            s.Pause(20);
        }
        r = WaitForData(s, c);
        if (r) return r;
    }
}

// The chunk-size line: hexadecimal digits, then blanks and extensions (";" and what follows),
// which are ignored. False for anything else, and for a size beyond 63 bits.
bool ParseChunkSize(const char* line, size_t length, uint64_t* size) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < length && isxdigit(uint8_t(line[i]))) {
        if (v > (uint64_t(INT64_MAX) >> 4)) return false;
        char c = line[i];
        unsigned d = unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        v = v << 4 | d;
        i++;
    }
    if (i == 0) return false;
    while (i < length && BodyBlank(line[i])) i++;
    if (i < length && line[i] != ';') return false;
    for (; i < length; i++) {
        auto b = uint8_t(line[i]);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    *size = v;
    return true;
}

// The body in a handle that grows by half again as data comes (never to the announced size at
// once), a scratch buffer when the body is dropped, or, streamed, a buffer whose every piece goes
// to a taker as it comes.
class BodySink {
  public:
    explicit BodySink(ZPHandle* h) : fHandle(h) {}
    explicit BodySink(HTTPBodyTaker* taker) : fHandle(nullptr), fTaker(taker) {}
    ~BodySink() { Unlock(); }
    // Room for at least one more byte (and at most want) beyond the received bytes: a pointer
    // and the room, or null when memory runs out.
    char* Room(uint64_t want, uint64_t announcedLeft, size_t* room) {
        if (fTaker) {
            if (fPiece.empty()) {
                try {
                    fPiece.resize(kHTTPBodyPieceMax);
                } catch (const std::bad_alloc&) {
                    return nullptr;
                }
            }
            *room = size_t(std::min<uint64_t>(want, fPiece.size()));
            return fPiece.data();
        }
        if (!fHandle) {
            *room = std::min<uint64_t>(want, sizeof fScratch);
            return fScratch;
        }
        uint64_t need = fGot + 1 + std::min<uint64_t>(want, 65536);
        if (need > fCapacity) {
            uint64_t cap = std::max(need, fCapacity + fCapacity / 2);
            cap = std::min(cap, fGot + announcedLeft + 1);
            Unlock();
            if (!*fHandle) {
                *fHandle = ZPNewHandle64(cap);
                if (!*fHandle) return nullptr;
            } else if (ZPSetHandleSize64(*fHandle, cap) != 0) {
                return nullptr;
            }
            fCapacity = cap;
        }
        if (!fData) fData = static_cast<char*>(ZPLockHandle(*fHandle));
        if (!fData) return nullptr;
        *room = size_t(std::min<uint64_t>(want, fCapacity - 1 - fGot));
        return fData + fGot;
    }
    // The bytes just put into the room; a taker's refusal ends the read.
    ZPErr Took(size_t n) {
        fGot += n;
        return fTaker && n ? fTaker->Take(fPiece.data(), n) : 0;
    }
    uint64_t Got() const { return fGot; }
    // The content: the body and one NUL byte.
    bool Finish() {
        if (!fHandle) return true;
        Unlock();
        if (!*fHandle) {
            *fHandle = ZPNewHandle64(1);
            if (!*fHandle) return false;
        } else if (ZPSetHandleSize64(*fHandle, fGot + 1) != 0) {
            return false;
        }
        auto* p = static_cast<char*>(ZPLockHandle(*fHandle));
        if (!p) return false;
        p[fGot] = 0;
        ZPUnlockHandle(*fHandle);
        return true;
    }
    void Drop() {
        Unlock();
        if (fHandle && *fHandle) ZPDisposeHandle(*fHandle);
    }

  private:
    void Unlock() {
        if (fData && fHandle && *fHandle) ZPUnlockHandle(*fHandle);
        fData = nullptr;
    }
    ZPHandle* fHandle;
    HTTPBodyTaker* fTaker = nullptr;
    std::vector<char> fPiece;
    char* fData = nullptr;
    uint64_t fGot = 0, fCapacity = 0;
    char fScratch[4096];
};

// Reads count bytes of body data.
ZPErr ReadData(CHTTPStream& s, const HTTPBodyContext& c, BodySink& sink, uint64_t count) {
    uint64_t left = count;
    while (left) {
        size_t room = 0;
        char* at = sink.Room(left, left, &room);
        if (!at) return kHTTPErrMemory;
        size_t n = room;
        ZPErr r = s.Rcv(at, &n);
        if (r == kHTTPErrNoLine || (r == 0 && n == 0)) {
            if (c.deadline && ZPMicroseconds() > c.deadline) return kHTTPErrTimeout;
            r = WaitForData(s, c);
            if (r) {
                HTTPLog(6, "Connection %s event while receiving POST data", r == kHTTPErrTimeout ? "timeout" : "closed");
                return r;
            }
            continue;
        }
        if (r) return r == kHTTPErrTimeout ? r : kHTTPErrClosed;
        if (BodyLogOn(5)) {
            HTTPLog(5, "GetRequestBody: Got %u bytes", unsigned(n));
            if (c.logBody) LogHexDump(LogCurrentTask(), 5, &gLogModules[kLogHTTP], "Request Body:", at, n);
        }
        left -= n;
        if (ZPErr taken = sink.Took(n)) return taken;
    }
    return 0;
}

ZPErr Refuse(HTTPBodyOutcome* o, int status, const char* why) {
    o->answer = status;
    o->why = why;
    HTTPLog(1, "GetRequestBody: %s", why);
    return kHTTPErrBadBody;
}

}  // namespace

int HTTPBodyFrameOf(const CHTTPHeaderBag& headers, HTTPBodyFrame* frame, const char** why) {
    static const char* unused;
    if (!why) why = &unused;
    *frame = HTTPBodyFrame{};
    *why = "";
    const HTTPHeaderPair* te = headers.Find("transfer-encoding");
    const HTTPHeaderPair* cl = headers.Find("content-length");
    if (te && cl) {
        *why = "Content-Length and Transfer-Encoding together";
        return 400;
    }
    if (te) {
        // A list of codings (repeated headers arrive joined by ", "): one "chunked" and no other.
        std::string_view list(te->GetValue());
        int chunked = 0, other = 0;
        while (true) {
            size_t comma = list.find(',');
            std::string_view item = BodyTrim(list.substr(0, comma));
            size_t semi = item.find(';');
            std::string_view name = BodyTrim(item.substr(0, semi));
            if (!item.empty()) {
                if (name.size() == 7 && strncasecmp(name.data(), "chunked", 7) == 0 && semi == std::string_view::npos)
                    chunked++;
                else
                    other++;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        if (other) {
            *why = "Transfer coding not implemented";
            return 501;
        }
        if (chunked != 1) {
            *why = "Transfer-Encoding is not one chunked coding";
            return 400;
        }
        frame->kind = HTTPBodyKind::chunked;
        return 0;
    }
    if (cl) {
        // One decimal number; a repeated header must repeat the same number.
        std::string_view list(cl->GetValue());
        bool have = false;
        uint64_t value = 0;
        while (true) {
            size_t comma = list.find(',');
            uint64_t v = 0;
            if (!ParseDecimal(BodyTrim(list.substr(0, comma)), &v)) {
                *why = "Content-Length is not a decimal number";
                return 400;
            }
            if (have && v != value) {
                *why = "Content-Length values differ";
                return 400;
            }
            have = true;
            value = v;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        frame->kind = HTTPBodyKind::length;
        frame->length = value;
    }
    return 0;
}

namespace {

ZPErr ReadFramed(CHTTPStream& s, const HTTPBodyFrame& frame, const HTTPBodyContext& c, BodySink& sink,
                 HTTPBodyOutcome* o) {
    ZPErr r = 0;
    char line[kHTTPLineMax + 3];
    if (frame.kind == HTTPBodyKind::length) {
        HTTPLog(5, "GetRequestBody: Content-Length=%llu", static_cast<unsigned long long>(frame.length));
        if (frame.length > c.limit) r = Refuse(o, 413, "Request body too large");
        else r = ReadData(s, c, sink, frame.length);
    } else if (frame.kind == HTTPBodyKind::chunked) {
        HTTPLog(5, "GetRequestBody: Chunked transfer");
        for (;;) {
            size_t n = 0;
            int partial = 0;
            r = ReadLine(s, c, line, sizeof line, &n, &partial);
            if (r) {
                HTTPLog(5, "GetRequestBody: RcvLine returned %d waiting for chunksize", int(r));
                break;
            }
            if (BodyLogOn(3)) HTTPLog(3, "Rcv: %s", LogEscapeText(std::string_view(line, n)).c_str());
            uint64_t size = 0;
            if (partial || !ParseChunkSize(line, n, &size)) {
                r = Refuse(o, 400, "Invalid chunk header");
                break;
            }
            HTTPLog(5, "GetRequestBody: chunksize is %llu", static_cast<unsigned long long>(size));
            if (size == 0) {
                // The trailer: header lines up to the empty line, read and dropped.
                uint64_t trailer = 0;
                for (;;) {
                    r = ReadLine(s, c, line, sizeof line, &n, &partial);
                    if (r) break;
                    trailer += n + 2;
                    if (partial || trailer > c.maxTrailerBytes) {
                        r = Refuse(o, 400, "Chunked trailer too large");
                        break;
                    }
                    if (n == 0) break;
                    if (BodyBlank(line[0]) || !memchr(line, ':', n)) {
                        r = Refuse(o, 400, "Invalid chunked trailer line");
                        break;
                    }
                }
                break;
            }
            if (size > c.limit - std::min(c.limit, sink.Got())) {
                r = Refuse(o, 413, "Request body too large");
                break;
            }
            r = ReadData(s, c, sink, size);
            if (r) {
                HTTPLog(5, "GetRequestBody: Rcv returned %d waiting for chunk", int(r));
                break;
            }
            // The chunk's data ends with CR LF and nothing else.
            r = ReadLine(s, c, line, sizeof line, &n, &partial);
            if (r) {
                HTTPLog(7, "Connection %s event while receiving POST chunk", r == kHTTPErrTimeout ? "timeout" : "closed");
                break;
            }
            if (n != 0 || partial) {
                r = Refuse(o, 400, "Chunk data not followed by CR LF");
                break;
            }
        }
    }
    o->bytes = sink.Got();
    return r;
}

}  // namespace

ZPErr HTTPReadBody(CHTTPStream& s, const HTTPBodyFrame& frame, const HTTPBodyContext& c, ZPHandle* handle,
                   HTTPBodyOutcome* outcome) {
    HTTPBodyOutcome scratch;
    HTTPBodyOutcome* o = outcome ? outcome : &scratch;
    *o = HTTPBodyOutcome{};
    if (handle) *handle = 0;
    BodySink sink(handle);
    ZPErr r = ReadFramed(s, frame, c, sink, o);
    if (r == 0 && !sink.Finish()) r = kHTTPErrMemory;
    if (r == kHTTPErrMemory) {
        o->answer = 500;
        o->why = "Out of memory for the request body";
        HTTPLog(1, "GetRequestBody: Can't grow data handle (%llu bytes)", static_cast<unsigned long long>(sink.Got()));
    }
    if (r) sink.Drop();
    return r;
}

ZPErr HTTPStreamBody(CHTTPStream& s, const HTTPBodyFrame& frame, const HTTPBodyContext& c, HTTPBodyTaker& taker,
                     HTTPBodyOutcome* outcome) {
    HTTPBodyOutcome scratch;
    HTTPBodyOutcome* o = outcome ? outcome : &scratch;
    *o = HTTPBodyOutcome{};
    BodySink sink(&taker);
    ZPErr r = ReadFramed(s, frame, c, sink, o);
    if (r == kHTTPErrMemory) {
        o->answer = 500;
        o->why = "Out of memory for the request body";
    }
    return r;
}
