// The answer of one attempt: the status line (after any interim answers, and the switch to TLS a
// "101" asks for), the header lines, the body (chunked, by its length or up to the close; none
// for HEAD, 1xx, 204 and 304) and its trailers, whether the connection may carry another
// request, and the redirects and upgrade requests the answer makes.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "clients/http_client.h"
#include "http_client_internal.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_log.h"
#include "zp/zp_string.h"

namespace {

// The bounds of one head (status line and headers, interim answers included, or the trailers):
// its bytes (never more than the client's byte limit either) and its lines.
constexpr uint64_t kHeadBytesMax = 1u << 20;
// Lines need a bound of their own because short ones hardly move the byte count: 16384 lines of
// one character come to 49152 counted bytes, far below 1 MiB.
constexpr int32_t kHeadLinesMax = 16384;
// Empty lines taken before a status line.
constexpr int kBlankLinesMax = 4;
// The longest wait for the answer between two looks at the stream's time limit.
constexpr uint32_t kAnswerWaitMs = 1000;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, without a terminator of its own; text of nothing
// but blanks gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// The lengths are compared first, so "closed" does not match "close" and strncasecmp stays inside
// a view that has no terminator.
bool SameNoCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// A status line "HTTP/x.y NNN reason": the version text and the code into the response (a line
// without blank gives -1, as does one whose code is not a number); false when it is not one.
bool ParseStatusLine(const char* line, size_t length, HTTPClientResponse* r) {
    std::string_view s(line, length);
    size_t blank = s.find(' ');
    if (blank == std::string_view::npos) {
        r->status = -1;
        return false;
    }
    // A version text of fewer than two characters leaves the field as it was; a longer one is cut
    // to the array and terminated.
    if (blank >= 2) {
        size_t n = std::min<size_t>(blank, sizeof r->version - 1);
        std::memcpy(r->version, line, n);
        r->version[n] = 0;
    }
    std::string_view rest = s.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int32_t code = 0;
    size_t digits = 0;
    // Stopping at three digits keeps the code from overflowing on a long run of digits; what
    // follows them is judged below.
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        code = code * 10 + (rest[digits++] - '0');
    const bool http = s.size() >= 5 && strncasecmp(line, "HTTP/", 5) == 0;
    const bool ended = digits == rest.size() || Blank(rest[digits]);
    // "HTTP/1.1 200 OK" and "HTTP/1.1 200" both give 200. "20 OK" has too few digits, and "2000"
    // has a digit where a blank or the end must be, so both give -1.
    r->status = digits == 3 && ended ? code : -1;
    // A code such as 099 is stored as 99 but still fails here, so after a true result the status
    // lies between 100 and 999.
    return http && r->status >= 100;
}

// A chunk-size line: hexadecimal digits, then blanks and extensions; false for anything else and
// for a size past 64 bits.
bool ParseChunkSize(const char* line, size_t length, uint64_t* size) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < length; i++) {
        char c = line[i];
        // Setting bit 0x20 turns 'A' to 'F' into lower case, so one range covers both: "1A" gives
        // 1 * 16 + 10 = 26.
        int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) break;
        // The shift below would push the top four bits out, so they must still be clear: sixteen
        // significant digits fit, a seventeenth is refused.
        if (v > (UINT64_MAX >> 4)) return false;
        v = v << 4 | uint64_t(d);
    }
    // At least one digit is required, so an empty line or one that starts with an extension is no
    // chunk size.
    if (i == 0) return false;
    while (i < length && Blank(line[i])) i++;
    // "1a ;name=x" passes and its extension is ignored; "1a x" fails. The size is written on
    // success alone.
    if (i < length && line[i] != ';') return false;
    *size = v;
    return true;
}

// A Content-Length value: one decimal number, or a list repeating the same one.
bool ParseContentLength(std::string_view list, uint64_t* length) {
    bool have = false;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view item = Trim(list.substr(0, comma));
        // Empty items are refused, so "5," fails on what follows its comma, as does an empty
        // value.
        if (item.empty()) return false;
        uint64_t v = 0;
        for (char c : item) {
            // The bound leaves room for v * 10 + 9 without a wrap. It also refuses the six largest
            // 64-bit values, 18446744073709551610 and up.
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
            v = v * 10 + uint64_t(c - '0');
        }
        // "5, 5" gives 5 and "5, 6" fails. The length may already hold the first number by then,
        // so callers must go by the result.
        if (have && v != *length) return false;
        *length = v;
        have = true;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// Whether the transfer codings end with "chunked".
bool EndsChunked(std::string_view list) {
    // Just the last coding counts: "gzip, chunked" is true and "chunked, gzip" is false.
    // Parameters after a semicolon are cut off before the comparison.
    size_t comma = list.rfind(',');
    std::string_view last = Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    size_t semi = last.find(';');
    return SameNoCase(Trim(last.substr(0, semi)), "chunked");
}

// Answers the client goes on from: their bodies are kept, never streamed to the owner.
bool ContinuedStatus(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308 || status == 401 ||
           status == 403 || status == 426;
}

}  // namespace

// ---- reading --------------------------------------------------------------------------------------

bool CHTTPClient::CountBytes(uint64_t bytes) {
    // Head lines, trailer lines and kept body bytes share this total; streamed body bytes do not
    // enter it. The sum grows even when the result is false, so later calls do not slip back under
    // the limit.
    fBytesKept += bytes;
    return fBytesKept <= fMaxBytes;
}

// The two extra bytes stand for the line end that ReadLine has taken off: a line of 30 characters
// counts as 32.
bool CHTTPClient::CountHead(size_t length) {
    fHeadBytes += length + 2;
    fHeadLines++;
    // Called before the combined test, so that a head past its own bounds is still added to the
    // overall total.
    bool kept = CountBytes(length + 2);
    return kept && fHeadBytes <= std::min<uint64_t>(kHeadBytesMax, fMaxBytes) && fHeadLines <= kHeadLinesMax;
}

// Returns 0 as soon as another read is worth trying, which includes an ended stream: the caller's
// next read then meets the end and picks the error. Bytes already received are left for that read.
ZPErr CHTTPClient::WaitForData() {
    // The caller's read found nothing more to take: whatever the connection receives from now on
    // is new (the count, unlike a look at the stream, takes nothing in).
    const uint64_t before = fConn ? fConn->BytesReceived() : 0;
    for (;;) {
        if (fCancelled || !fConn) return kHTTPClnClosed;
        int e = fStrm->Event(1);
        if (e == 3) return kHTTPClnTimeout;
        if (fConn->BytesReceived() != before || e == 1 || e == 2 || fStrm->PeerEnded()) return 0;
        uint32_t quiet = fStrm->QuietMillis(kAnswerWaitMs);
        WaitForSocket(std::min(quiet, kAnswerWaitMs), true);
    }
}

// Leaves one line in fLine, where the next call overwrites it, so a caller must finish with the
// text or copy it first. The length is 0 on every error.
ZPErr CHTTPClient::ReadLine(size_t* length) {
    *length = 0;
    if (!fStrm || !fStrm->Initialised()) return kHTTPClnClosed;
    for (;;) {
        if (fCancelled) return kHTTPClnClosed;
        // The variable carries the buffer's size in and the line's length out, so it is set again
        // on each round.
        size_t n = kLineMax + 1;
        int partial = 0;
        ZPErr r = fStrm->RcvLine(fLine, &n, 0, &partial);
        if (r == 0) {
            fAnswerStarted = true;
            // The peer's last bytes, without a line end.
            if (partial) return kHTTPClnClosed;
            *length = n;
            return 0;
        }
        if (r == kCmdStrmLineTooLong) {
            // An overlong line is still an answer begun, so the flag is set before the error goes
            // out.
            fAnswerStarted = true;
            return kHTTPClnBadResponse;
        }
        if (r == kCmdStrmNoData) {
            r = WaitForData();
            if (r) return r;
            continue;
        }
        // A time limit also shows as a closed stream; the stream's status tells the two apart.
        if (r == kCmdStrmClosed) return fStrm->Status(nullptr) == 3 ? kHTTPClnTimeout : kHTTPClnClosed;
        return r;
    }
}

// Shared by the headers and the trailers; fLastPair remembers where a folded line has to go.
// Callers clear it before they begin another block, so that a fold cannot reach into an earlier
// one.
ZPErr CHTTPClient::StoreHeaderLine(CHTTPHeaderBag* bag, char* line, size_t length) {
    if (length && Blank(line[0])) {
        // A folded line continues the header before it.
        std::string_view more = Trim(std::string_view(line, length));
        // A fold with nothing before it, or with no text, is dropped without an error.
        if (!fLastPair || more.empty()) return 0;
        // One space takes the place of the line break and the indentation, so "a" folded with "
        // b" becomes "a b".
        std::string text = " " + std::string(more);
        return fLastPair->Append(text.c_str(), false) ? 0 : kHTTPClnMemory;
    }
    char* colon = static_cast<char*>(std::memchr(line, ':', length));
    // A line without a colon is skipped and leaves fLastPair as it is; the answer does not fail
    // for it.
    if (!colon) return 0;
    std::string_view name = Trim(std::string_view(line, size_t(colon - line)));
    std::string_view value = Trim(std::string_view(colon + 1, length - size_t(colon + 1 - line)));
    if (name.empty()) return 0;
    // FindOrAdd takes a terminated string, so the zero is written into the line itself. It lands
    // on the colon or on a blank before it, and the value, which starts after the colon, is
    // untouched.
    const_cast<char*>(name.data())[name.size()] = 0;
    std::string text(value);
    HTTPHeaderPair* p = bag->FindOrAdd(name.data());
    if (!p || !p->Append(text.c_str(), true)) return kHTTPClnMemory;
    // Set once the value is stored, so a following fold extends this header.
    fLastPair = p;
    return 0;
}

// One loop over lines, with two flags that tell what a line belongs to: switching for the headers
// of a "101", interim for those of another 1xx answer, neither for a status line or the empty
// lines before it. On success the status line is parsed and the headers are still unread, for
// ReceiveResponseHeaders to take.
ZPErr CHTTPClient::WaitForResponse() {
    HTTPClientRequest* q = fCurrent;
    if (!fStrm || !fConn) return kHTTPClnClosed;
    if (!q) return kHTTPClnMemory;
    HTTPClientResponse& resp = q->response;
    // ReceiveResponseHeaders does not reset these counters, so interim answers, the status line
    // and the headers share one bound. fBytesKept is not reset here either.
    fHeadBytes = 0;
    fHeadLines = 0;
    fLastPair = nullptr;
    bool switching = false, interim = false;
    int blanks = 0;
    for (;;) {
        size_t n = 0;
        ZPErr r = ReadLine(&n);
        if (r == kHTTPClnBadResponse) FailStream();
        if (r) return r;
        if (!CountHead(n)) {
            FailStream();
            return kHTTPClnBadResponse;
        }
        if (ModuleLogOn(kLogHTTPCln, 9)) {
            char prefix[40];
            std::snprintf(prefix, sizeof prefix, "WaitForResponse(%d): ", int(q->id));
            TraceText(prefix, fLine, n);
        }
        if (switching) {
            // The headers of the "101": then TLS, and the answer comes over it.
            if (n > 0) {
                if ((r = StoreHeaderLine(&resp.headers, fLine, n))) return r;
                continue;
            }
            switching = false;
            // The real answer goes into the same response object, so the headers and status of the
            // "101" are wiped before it is read.
            resp.headers.Clear();
            resp.status = 0;
            r = fConn->NegotiateTLS(fCertName, fHost, false);
            Trace("WaitForResponse: NegotiateTLS: %d\n", int(r));
            // A negotiation that reports no error but leaves the connection without TLS counts as
            // a failure too.
            if (r || !fConn->Secure()) {
                Close();
                return r ? r : kHTTPClnTLS;
            }
            // HandleUpgradeRequired reads this value as TLS already in use.
            fSecureType = 3;
            continue;
        }
        if (interim) {
            interim = n > 0;  // an interim answer's headers are dropped
            continue;
        }
        if (n == 0) {
            // The fifth empty line of one call fails. The count is not reset by an interim answer,
            // but the empty line that ends one is taken above and not counted.
            if (++blanks > kBlankLinesMax) {
                FailStream();
                return kHTTPClnBadResponse;
            }
            continue;
        }
        if (!ParseStatusLine(fLine, n, &resp)) {
            FailStream();
            return kHTTPClnBadResponse;
        }
        // Over TLS there is nothing left to switch to, so a "101" there ends the connection.
        if (resp.status == 101) {
            if (fConn->Secure()) {
                Close();
                return kHTTPClnTLS;
            }
            if (fSecureType == -1 || fSecureType == 0) fSecureType = 2;
            fKeepAlive = 1;
            switching = true;
            continue;
        }
        // ParseStatusLine has refused codes below 100 and "101" is handled above, so this takes
        // 100 and 102 to 199. Status and version are cleared so that nothing of them stays in the
        // final answer.
        if (resp.status < 200) {
            resp.status = 0;
            resp.version[0] = 0;
            interim = true;
            continue;
        }
        return 0;
    }
}

ZPErr CHTTPClient::ReceiveResponseHeaders() {
    HTTPClientRequest* q = fCurrent;
    // WaitForResponse may have left this pointing into headers of a "101" that it has since
    // cleared.
    fLastPair = nullptr;
    for (;;) {
        size_t n = 0;
        ZPErr r = ReadLine(&n);
        // Counted before the line is looked at, so the closing empty line enters the total as
        // well.
        if (!r && !CountHead(n)) r = kHTTPClnBadResponse;
        if (!r && ModuleLogOn(kLogHTTPCln, 9)) {
            char prefix[48];
            std::snprintf(prefix, sizeof prefix, "ReceiveResponseHeaders(%d): ", int(q->id));
            TraceText(prefix, fLine, n);
        }
        if (!r && n == 0) return 0;
        if (!r) r = StoreHeaderLine(&q->response.headers, fLine, n);
        // After any error the place in the stream is no longer known to be the start of an answer,
        // so the stream is given up.
        if (r) {
            FailStream();
            return r;
        }
    }
}

// ---- the body -------------------------------------------------------------------------------------

ZPErr CHTTPClient::StoreBodyBytes(const uint8_t* data, size_t length) {
    HTTPClientResponse& resp = fCurrent->response;
    // The digest comes before the split into streamed and kept bodies, so it covers both, and it
    // sees the data without the chunk framing.
    if (fEntityDigest) fEntityDigest->Update(data, length);
    if (fStreamBody) {
        // The piece points into the stream's own buffer, which TakeBodyBytes releases right after
        // this returns.
        resp.bodyCallback(data, length, kHTTPBodyPiece, resp.userData);
        return 0;
    }
    if (!CountBytes(length)) return kHTTPClnBadResponse;
    if (fBodyUsed + length > fBodyCapacity) {
        // Doubled as bytes come (a large body is copied few times), never past an announced length
        // at once.
        uint64_t want = std::max<uint64_t>(fBodyUsed + length, std::max<uint64_t>(65536, fBodyCapacity * 2));
        // For an announced 70000 bytes the first small piece reserves 65536. When that is full,
        // doubling would ask for 131072 and the announced length cuts it to 70000. The outer
        // maximum keeps room for the piece at hand in every case.
        if (fBodyExpected) want = std::max<uint64_t>(std::min(want, fBodyExpected), fBodyUsed + length);
        if (!resp.body) {
            resp.body = ZPNewHandle64(want);
            if (!resp.body) return kHTTPClnMemory;
        } else {
            // Resizing may move the block, so it is unlocked first and the old pointer dropped. A
            // null fBodyData also tells EndBody, after a failure here, that there is no lock to
            // undo.
            ZPUnlockHandle(resp.body);
            fBodyData = nullptr;
            if (ZPSetHandleSize64(resp.body, want)) return kHTTPClnMemory;
        }
        fBodyData = static_cast<uint8_t*>(ZPLockHandle(resp.body));
        if (!fBodyData) return kHTTPClnMemory;
        fBodyCapacity = want;
    }
    std::memcpy(fBodyData + fBodyUsed, data, length);
    fBodyUsed += length;
    return 0;
}

// Closes what StoreBodyBytes opened, on success and on failure alike: the streaming owner gets its
// end call, or the kept handle is unlocked and cut to the bytes used.
void CHTTPClient::EndBody(bool failed) {
    HTTPClientResponse& resp = fCurrent->response;
    if (fStreamBody) {
        resp.bodyCallback(nullptr, 0, kHTTPBodyEnd, resp.userData);
        // Cleared so that a second call cannot repeat the end call.
        fStreamBody = false;
        return;
    }
    if (!resp.body) return;
    // The pointer is set exactly while the handle is locked.
    if (fBodyData) ZPUnlockHandle(resp.body);
    fBodyData = nullptr;
    // A body cut short or refused is no body.
    if (fBodyUsed == 0 || failed)
        ZPDisposeHandle(resp.body);
    else if (fBodyUsed != fBodyCapacity)
        ZPSetHandleSize64(resp.body, fBodyUsed);
    fBodyCapacity = 0;
}

// Takes up to the given number of bytes and waits when the stream runs dry. With toClose set, the
// peer's close is the proper end of the body; without it, a close before the last byte is an
// error.
ZPErr CHTTPClient::TakeBodyBytes(uint64_t most, uint64_t* taken, bool toClose) {
    *taken = 0;
    while (*taken < most) {
        if (fCancelled) return kHTTPClnClosed;
        const uint8_t* data = nullptr;
        size_t held = 0;
        ZPErr r = fStrm->PeekRcv(&data, &held);
        if (r == 0 && held > 0) {
            fAnswerStarted = true;
            size_t n = size_t(std::min<uint64_t>(held, most - *taken));
            // Stored before it is consumed, because the data lies in the stream's buffer. It is
            // consumed even when storing fails.
            r = StoreBodyBytes(data, n);
            fStrm->ConsumeRcv(n);
            if (r) return r;
            *taken += n;
            continue;
        }
        if (r == 0 || r == kCmdStrmNoData) {
            if ((r = WaitForData())) return r;
            continue;
        }
        if (r == kCmdStrmClosed) {
            // Tested before toClose, so a body that stopped at the time limit is not accepted as
            // one the peer ended.
            if (fStrm->Status(nullptr) == 3) return kHTTPClnTimeout;
            return toClose ? 0 : kHTTPClnClosed;
        }
        return r;
    }
    return 0;
}

// Each round reads a size line, that many bytes and the empty line after them: "5", then "hello"
// and its line end, then "0" to finish.
ZPErr CHTTPClient::ReceiveChunkedBody() {
    for (;;) {
        size_t n = 0;
        ZPErr r = ReadLine(&n);
        if (r) return r;
        uint64_t size = 0;
        if (!ParseChunkSize(fLine, n, &size)) return kHTTPClnBadResponse;
        Trace("ReceiveResponseBody(%d): chunk %llx\n", int(fCurrent->id), (unsigned long long)size);
        if (size == 0) {
            // Tells ReceiveTrailers that trailer lines, or at least the closing empty line, still
            // wait in the stream.
            fChunked = true;
            return 0;
        }
        // The inner minimum keeps the subtraction from wrapping: with a limit of 1000, 300 bytes
        // kept leave 700, and 1200 kept leave 0. An oversized chunk is refused before any of it is
        // taken.
        if (!fStreamBody && size > fMaxBytes - std::min(fMaxBytes, fBytesKept)) return kHTTPClnBadResponse;
        uint64_t taken = 0;
        if ((r = TakeBodyBytes(size, &taken, false))) return r;
        // The chunk's data ends with its line end, nothing else.
        if ((r = ReadLine(&n))) return r;
        if (n != 0) return kHTTPClnBadResponse;
    }
}

ZPErr CHTTPClient::ReceiveSizedBody(uint64_t length) {
    if (!fStreamBody && length > fMaxBytes - std::min(fMaxBytes, fBytesKept)) return kHTTPClnBadResponse;
    // Caps the buffer's growth in StoreBodyBytes, where 0 means that no length was announced.
    fBodyExpected = length;
    uint64_t taken = 0;
    return TakeBodyBytes(length, &taken, false);
}

ZPErr CHTTPClient::ReceiveBodyToClose() {
    // The close that marks the end of this body also ends the connection.
    fNoReuse = true;
    uint64_t taken = 0;
    return TakeBodyBytes(UINT64_MAX, &taken, true);
}

ZPErr CHTTPClient::ReceiveResponseBody() {
    HTTPClientRequest* q = fCurrent;
    HTTPClientResponse& resp = q->response;
    fChunked = false;
    // StoreBodyBytes and EndBody work from these fields, so values from an earlier answer must not
    // remain.
    fBodyUsed = fBodyCapacity = fBodyExpected = 0;
    fBodyData = nullptr;
    // An upgrade exchange is judged as OPTIONS, whatever the request's own method: when a HEAD
    // request stands behind it, the exchange's answer may still have a body to read.
    const int32_t method = fUpgradeExchange ? int32_t(kHTTPOptions) : q->method;
    const int32_t status = resp.status;
    fStreamBody = resp.bodyCallback && !fUpgradeExchange && !ContinuedStatus(status);
    if (method == kHTTPHead || status < 200 || status == 204 || status == 304) {
        // A streaming owner gets its end call even when there is no body.
        if (fStreamBody) EndBody(false);
        return 0;
    }
    const HTTPHeaderPair* te = resp.headers.Find("Transfer-Encoding");
    const HTTPHeaderPair* cl = resp.headers.Find("Content-Length");
    uint64_t length = 0;
    bool lengthOK = cl && ParseContentLength(cl->GetValue(), &length);
    Trace("ReceiveResponseBody(%d): %schunked, contentlength=%llx\n", int(q->id), te && EndsChunked(te->GetValue()) ? "" : "not ",
          (unsigned long long)length);
    ZPErr r;
    if (te) {
        // Codings that do not end in chunks run to the close; a length beside chunks is not
        // trusted for the connection's next answer.
        if (cl) fNoReuse = true;
        r = EndsChunked(te->GetValue()) ? ReceiveChunkedBody() : ReceiveBodyToClose();
    } else if (cl) {
        // A malformed length is refused rather than read up to the close. A length of 0 takes
        // nothing from the stream and waits for nothing.
        r = !lengthOK ? kHTTPClnBadResponse : length == 0 ? 0 : ReceiveSizedBody(length);
    } else {
        r = ReceiveBodyToClose();
    }
    EndBody(r != 0);
    if (r) FailStream();
    return r;
}

// Does something only after a chunked body; the flag is cleared at once, so a second call returns
// without reading.
ZPErr CHTTPClient::ReceiveTrailers() {
    if (!fChunked) return 0;
    fChunked = false;
    // The trailers get fresh head bounds, while CountHead goes on adding to the overall byte
    // total.
    fHeadBytes = 0;
    fHeadLines = 0;
    fLastPair = nullptr;
    for (;;) {
        size_t n = 0;
        ZPErr r = ReadLine(&n);
        if (!r && !CountHead(n)) r = kHTTPClnBadResponse;
        if (!r && n == 0) return 0;
        if (!r) r = StoreHeaderLine(&fCurrent->response.trailers, fLine, n);
        if (r) {
            // The body is whole: trailers that end badly only cost the connection.
            FailStream();
            return r == kHTTPClnMemory ? r : 0;
        }
    }
}

// ---- what the answer decides ----------------------------------------------------------------------

ZPErr CHTTPClient::UpdateKeepAlive() {
    // Decides in order of strength: a connection already ruled out, then the Connection header,
    // then the default of the protocol version.
    if (fNoReuse) {
        fKeepAlive = 0;
        return 0;
    }
    const HTTPClientResponse& resp = fCurrent->response;
    if (const HTTPHeaderPair* p = resp.FindHeader("Connection")) {
        std::string_view list(p->GetValue());
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view item = Trim(list.substr(0, comma));
            if (SameNoCase(item, "close")) {
                fKeepAlive = 0;
                return 0;
            }
            // Other items, such as "upgrade", are passed over and the search goes on.
            if (SameNoCase(item, "keep-alive")) {
                fKeepAlive = 1;
                return 0;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    // Without a word from the header just HTTP/1.1 keeps the connection; an empty or different
    // version text closes it.
    fKeepAlive = strcasecmp(resp.version, "HTTP/1.1") == 0 ? 1 : 0;
    return 0;
}

// Changes the request in place for the next attempt: the old URL and answer go into the response's
// history, and the client moves to the new origin. A failure after the URL is taken puts back both
// the URL and the origin.
ZPErr CHTTPClient::FollowRedirect() {
    HTTPClientRequest* q = fCurrent;
    if (!q) return kHTTPClnNoRequest;
    HTTPClientResponse& resp = q->response;
    const HTTPHeaderPair* p = resp.FindHeader("Location");
    if (!p) p = resp.FindHeader("URI");
    std::string_view target = p ? Trim(p->GetValue()) : std::string_view();
    while (!target.empty() && (target.back() == '\r' || target.back() == '\n')) target.remove_suffix(1);
    // With a maximum of 5, the sixth redirect ends here, and a maximum of 0 follows none.
    if (target.empty() || fRedirects >= fMaxRedirects) return kHTTPClnRedirect;
    std::string absolute;
    if (!HTTPClientResolveLocation(target, q->GetURL(), fHost, fPort, fSecureType, &absolute)) {
        HTTPClnLog(2, "Redirect to \"%s\" not followed", LogEscapeText(target, 200).c_str());
        return kHTTPClnRedirect;
    }
    // Copied as text of its own, because ParseRequestURL below may replace the host, port and
    // security type.
    const Origin before{fHost ? fHost : "", fPort, fSecureType};
    // The target had to be resolved first, as the old URL is its base. From here each way out must
    // either hand this pointer to the history or restore the URL and free it.
    char* previous = q->TakeURL();
    if (!previous) return kHTTPClnMemory;
    bool changed = false;
    if (!ParseRequestURL(absolute.data(), absolute.size(), q, &changed)) {
        q->SetURL(previous);
        ZPDisposePtr(previous);
        SetOrigin(before);
        HTTPClnLog(2, "Redirect to \"%s\" refused", LogEscapeText(target, 200).c_str());
        return kHTTPClnRedirect;
    }
    // Recorded before the push, so the history shows which method and URL this answer belonged to,
    // not those of the next attempt.
    resp.method = q->method;
    resp.url = previous;
    if (!resp.PushHistory()) {
        // The pointer is freed below, so the response must let go of it.
        resp.url = nullptr;
        q->SetURL(previous);
        ZPDisposePtr(previous);
        SetOrigin(before);
        return kHTTPClnMemory;
    }
    fRedirects++;
    q->endOrigin = AtHomeOrigin() ? std::string() : OriginText();
    // The push has moved the finished answer to the previous entry, so its status is read there.
    int32_t status = resp.previous->status;
    // A POST answered with 302 or 303 goes on as GET, while HEAD stays HEAD. After 301, 307 and
    // 308 the method is kept.
    if ((status == 302 || status == 303) && q->method != kHTTPHead) q->method = kHTTPGet;
    if (ModuleLogOn(kLogHTTPCln, 9)) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "FollowRedirect(%d): %d to ", int(q->id), int(status));
        TraceText(prefix, absolute.data(), absolute.size());
    }
    // Left to the end, when nothing can fail any more, so a refused redirect does not cost the
    // connection here.
    if (changed) DropConnection();
    return 0;
}

// Without TLS this just raises the security type and returns 0 with done untouched; no connection
// is opened or changed here. With TLS in use already the demand cannot be met, so it is final.
ZPErr CHTTPClient::HandleUpgradeRequired(bool* done) {
    if (fSecureType == 3) {
        *done = true;
        return kHTTPClnTLS;
    }
    fSecureType = 3;
    return 0;
}
