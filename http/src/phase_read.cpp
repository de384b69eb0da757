// The read phase: the request head line by line (the request line, header lines and their
// continuations, each checked against the limits), then the body, which the method's row keeps
// or drops, so that the next request starts where this one ends.
#include <strings.h>

#include <cctype>
#include <string>
#include <string_view>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_phases.h"
#include "zp/zp_log.h"

namespace {

// A multipart form posted to a form operation that stores what it receives (send, reply,
// forward, save, post, new item, attach, file operation): the form reader takes its parts, and
// the files in them, off the connection as they come, so that no upload has to fit in memory.
// Decided from the request line before the path is decoded; a path this misses only has its
// body read whole, as every other POST has.
bool PostsFormForReader(const CICHTTP& s) {
    if (s.curOp != opPost || !IsContentType("multipart/form-data", s.reqHeaders)) return false;
    std::string_view target(s.curHTTPPath);
    target = target.substr(0, target.find_first_of("?#"));
    while (!target.empty() && target.back() == '/') target.remove_suffix(1);
    const size_t slash = target.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string last(target.substr(slash + 1));
    const char* bare = last.c_str() + (last.compare(0, 2, "__") == 0 ? 2 : 0);
    for (const char* op : {"Send", "Reply", "Forward", "FormNew", "FormSave", "FormPost", "FileOp", "Attach"})
        if (strcasecmp(bare, op) == 0) return true;
    return false;
}

}  // namespace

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
    if (PostsFormForReader(*this)) return 0;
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
