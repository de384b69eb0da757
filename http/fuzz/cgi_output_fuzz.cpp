// Arbitrary bytes as a CGI program's output, query or header name. The first byte chooses: 0-127
// the output's header block (bit 0 picks a "nph-" program, bit 1 a request path without '/');
// 128-191 a query as command-line words; 192-255 a request header as a variable name. What is
// checked: the body starts inside the output, the status is one an answer can carry, a local
// redirect stays within the path limit and carries no headers, header names and values hold no
// line ends or NULs and the framing headers and Location never pass; words hold no NUL and come
// only from a query without '='; variable names hold only upper-case token characters.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/cgi_env.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Clean(const char* s) { return std::strpbrk(s, "\r\n") == nullptr; }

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
