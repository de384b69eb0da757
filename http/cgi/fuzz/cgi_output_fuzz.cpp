// Arbitrary bytes as a CGI program's output, query or header name. The first byte chooses: 0-127
// the output's header block, and the whole answer a session records for it (bit 0 picks a
// "nph-" program, bit 1 a request path without '/');
// 128-191 a query as command-line words; 192-223 a request header as a variable name; 224-255 the
// TLS texts (a certificate's text as one line, a part of a name, a variable's item). What is
// checked: the body starts inside the output, the status is one an answer can carry, a local
// redirect stays within the path limit and carries no headers, header names and values hold no
// line ends or NULs and the framing headers and Location never pass; words hold no NUL and come
// only from a query without '='; variable names hold only upper-case token characters. The
// recorded answer: raw output goes out byte for byte, a local redirect sends nothing, anything
// else is one status line and head of clean lines whose Content-Length is that of the body that
// follows, the output's body unchanged.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/cgi/cgi_env.h"
#include "http/http_session.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Clean(const char* s) { return std::strpbrk(s, "\r\n") == nullptr; }

// The answer a session over memory sends for the output, as the CGI runner ends it.
void CheckAnswer(const char* app, const char* req, std::string_view output, const CGIOutputHead& h) {
    CICHTTP s;
    CHTTPMemStream* mem = new CHTTPMemStream("");
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    s.keepAlive = 1;
    s.keepAliveLeft = 99;
    s.curOp = opCGI;
    std::snprintf(s.methodName, sizeof s.methodName, "GET");
    std::snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", req);
    s.ReturnCGIContent(app, output.data(), output.size(), false);
    if (s.curOp != opGet) s.SndData(nullptr, 0, 1);
    const std::string& out = mem->Output();
    if (output.empty()) {
        Check(out.rfind("HTTP/1.1 204 ", 0) == 0);
        return;
    }
    if (h.raw) {
        Check(out == output);
        return;
    }
    if (h.localRedirect) {
        Check(out.empty() && s.curOp == opGet);
        return;
    }
    size_t end = out.find("\r\n\r\n");
    Check(end != std::string::npos);
    std::string_view head(out.data(), end + 2), body(out.data() + end + 4, out.size() - end - 4);
    Check(head.rfind("HTTP/1.1 ", 0) == 0 && head.size() > 12);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    Check(status == h.status);
    // 204, 304 and 1xx carry no body; otherwise the body is the output's, cut to what one
    // Content-Length announced (a redirect's head announces none of it).
    bool none = status == 204 || status == 304 || status < 200;
    size_t lengths = 0;
    std::string announced;
    for (size_t at = 0; at < head.size();) {
        size_t eol = head.find("\r\n", at);
        Check(eol != std::string_view::npos);
        std::string_view line = head.substr(at, eol - at);
        Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        if (strncasecmp(line.data(), "Content-Length: ", 16) == 0) {
            lengths++;
            announced = std::string(line.substr(16));
        }
        at = eol + 2;
    }
    std::string_view whole = output.substr(h.bodyOffset);
    if (none) {
        Check(body.empty() && lengths <= 1);
        return;
    }
    Check(lengths == 1 && announced == std::to_string(body.size()));
    Check(body == whole || (status >= 300 && status < 400 && body == whole.substr(0, body.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode < 128) {
        CGIOutputHead h;
        const char* app = (mode & 1) ? "/cgi-bin/nph-p.sh" : "/cgi-bin/p.sh";
        const char* req = (mode & 2) ? "noslash" : "/cgi-bin/dir/p.sh";
        CGIReadOutputHead(app, rest, req, &h);
        Check(h.bodyOffset <= rest.size());
        CheckAnswer(app, req, rest, h);
        if (h.raw) {
            Check(h.bodyOffset == 0);
            return 0;
        }
        if (h.localRedirect) {
            Check(h.headers.Count() == 0);
            Check(h.localPath.size() <= 1023 || h.localPath == req);
            return 0;
        }
        Check(h.status >= 100 && h.status <= 599);
        Check(!h.contentType.empty());
        Check(h.location.empty() || h.location.find("://") != std::string::npos);
        Check(h.location.empty() || (h.status >= 300 && h.status <= 399) || h.status == 500);
        for (size_t i = 0; i < h.headers.Count(); i++) {
            const HTTPHeaderPair* p = h.headers.Nth(i);
            Check(Clean(p->GetName()) && Clean(p->GetValue()));
            Check(std::strlen(p->GetName()) <= 255 || std::strncmp(p->GetName(), "Set-Cookie", 10) == 0);
            Check(std::strlen(p->GetValue()) <= 1023);
            Check(strcasecmp(p->GetName(), "location") != 0 && strcasecmp(p->GetName(), "transfer-encoding") != 0 &&
                  strcasecmp(p->GetName(), "connection") != 0);
        }
    } else if (mode < 192) {
        std::vector<std::string> words;
        bool ok = CGIQueryArguments(rest, &words);
        Check(ok == !words.empty());
        if (ok) {
            Check(rest.find('=') == std::string_view::npos);
            Check(words.size() <= kCGIMaxArgs);
            for (const std::string& w : words) Check(w.find('\0') == std::string::npos);
        }
    } else if (mode >= 224) {
        // TLS texts: a certificate text as one line, a name's part, a variable's item.
        std::string line = CGIServerCertLine(rest, 8192);
        Check(line.size() < 8192 && line.find('\n') == std::string::npos);
        Check(line.empty() || strncasecmp(line.c_str(), "-----BEGIN CERTIFICATE", 22) == 0);
        size_t slash = rest.find('\x01');
        std::string_view dn = rest.substr(0, slash), part = slash == rest.npos ? "CN" : rest.substr(slash + 1);
        std::string got = CGIDistinguishedNamePart(dn, part);
        Check(dn.find(got) != std::string_view::npos);
        CGICertVariable var;
        if (CGICertVariableOf(rest, &var)) Check(var.item >= 3 && var.item <= 18 && (var.dn || var.part.empty()));
    } else {
        std::string v;
        if (CGIHeaderVariable(rest, &v)) {
            Check(v.rfind("HTTP_", 0) == 0 && v != "HTTP_PROXY" && v != "HTTP_CONTENT_TYPE" &&
                  v != "HTTP_CONTENT_LENGTH");
            for (char c : v) Check(c > ' ' && c < 127 && !(c >= 'a' && c <= 'z') && c != '-' && c != ':');
        }
    }
    return 0;
}
