// The read phase: the request head line by line (the request line, header lines and their
// continuations, each checked against the limits), then the body, which the method's row keeps
// or drops, so that the next request starts where this one ends.
#include <cctype>
#include <string>
#include <string_view>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/request_phases.h"
#include "zp/zp_log.h"

ZPErr CICHTTP::ReadHead(bool* complete) {
    *complete = false;
    ZPErr r = 0;
    int lines = 0;
    while (!*complete && lines < kLinesPerPass) {
        size_t n = sizeof lineBuf;
        int partial = 0;
        r = stream ? stream->RcvLine(lineBuf, &n, &partial) : kHTTPErrClosed;
        if (r) break;
        if (HTTPModuleLogLevel() >= 3) HTTPLog(3, "Rcv: %s", LogEscapeText(std::string_view(lineBuf, n)).c_str());
        headBytes += uint32_t(n) + 2;
        HTTPHeadLineFault fault = HTTPCheckHeadLine(lineBuf, n, partial != 0);
        if (fault == HTTPHeadLineFault::unended) {
            // The last bytes before the client's end: a head that will never be complete.
            r = kHTTPErrClosed;
            break;
        }
        if (fault == HTTPHeadLineFault::tooLong) {
            // A line over the limit is refused whole: none of its pieces may pass for a line of
            // its own (a header hidden inside another's value).
            r = curOp == opNone ? RefuseHead(414, "Request line too long") : RefuseHead(431, "Header line too long");
            break;
        }
        if (fault == HTTPHeadLineFault::control) {
            r = RefuseHead(400, "Control characters in the request head");
            break;
        }
        if (headBytes > HTTPGetServerSettings().maxHeadBytes) {
            r = RefuseHead(431, "Request head too large");
            break;
        }
        if (curOp == opNone) {
            r = ParseRequestLine();  // an empty line before the request line is skipped
            if (r) break;
            continue;
        }
        if (n == 0) {
            *complete = true;
            break;
        }
        lines++;
        if (lineBuf[0] == ' ' || lineBuf[0] == '\t') {
            // A folded line continues the last header, joined with one blank.
            std::string_view folded = HTTPFoldedText(std::string_view(lineBuf, n));
            if (lastHeaderName[0] && !folded.empty()) {
                HTTPHeaderPair* pair = reqHeaders.FindOrAdd(lastHeaderName);
                std::string piece(folded);
                bool ok = pair && (pair->GetValue()[0] ? pair->Append((" " + piece).c_str(), false)
                                                       : pair->SetValue(piece.c_str()));
                if (!ok) {
                    r = kHTTPErrMemory;
                    break;
                }
            }
            continue;
        }
        r = ParseHeaderLine();
        if (r) break;
    }
    return r;
}

ZPErr CICHTTP::TakeRequestBody() {
    if (logLevel >= 3) HTTPLog(3, "End of Headers");
    Note(curOp, curStep, "Decoding request");
    requestBusy = 1;
    // A body is read before any answer, so that the next request starts where it ends; only
    // the methods that take one keep it.
    if (!reqHeaders.Find("content-length") && !reqHeaders.Find("transfer-encoding")) return 0;
    // An upload stays in the stream for its operation, which stores it as it comes; an operation
    // that ends without reading it ends the connection with its answer.
    if (HTTPOpFlags(curOp) & kOpStreamsBody) return 0;
    bool keep = (HTTPOpFlags(curOp) & kOpKeepsBody) != 0;
    return GetRequestBody(keep ? &hPostData : nullptr);
}

HTTPPhaseNext HTTPReadPhase(CICHTTP& s, HTTPRequestPass& pass) {
    bool complete = false;
    pass.readResult = s.ReadHead(&complete);
    if (pass.readResult || !complete) return HTTPPhaseNext::kWait;
    s.requestBusy = 1;
    return s.TakeRequestBody() ? HTTPPhaseNext::kAnswer : HTTPPhaseNext::kNext;
}
