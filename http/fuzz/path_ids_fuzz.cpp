// Arbitrary bytes as a request path and as identifier elements, and through the page escapers.
// The first byte chooses the output room. What is checked: every element the identifier parser
// takes ends inside the element and gives outputs within their ranges, a failed parse resets
// everything; the server path built from the parsed URL stays within its buffer and is a run of
// counted segments; each escaper stays within its buffer, terminates its output, and the HTML
// escaper's output unescapes back to the input it consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"

namespace {

uint32_t OwnSite() { return 0x10F2; }

void Check(bool ok) {
    if (!ok) abort();
}

void Element(const std::string& text) {
    ObjIDPathIDs ids;
    const char* end = nullptr;
    bool ok = ParseObjIDPathElement(text.c_str(), &ids, &end);
    Check(end >= text.c_str() && end <= text.c_str() + text.size());
    Check(ids.attIdx >= -1);
    if (!ok) {
        Check(end == text.c_str());
        Check(!ids.msgID && !ids.siteID && !ids.sysID && !ids.threadID && !ids.cid && ids.attIdx == -1 && !ids.kind);
    } else {
        Check(end > text.c_str());
    }
    if (IsFormRefPathElement(text.c_str())) Check(ok && int32_t(ids.siteID) < 0 && ids.attIdx == -1);
}

std::string HTMLUnescape(const char* s) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    while (*s) {
        bool taken = false;
        for (const auto& e : kEntities) {
            size_t n = strlen(e.entity);
            if (strncmp(s, e.entity, n) == 0) {
                out += e.c;
                s += n;
                taken = true;
                break;
            }
        }
        if (!taken) {
            Check(*s != '<' && *s != '>' && *s != '"' && *s != '\'');
            out += *s++;
        }
    }
    return out;
}

void Escapers(const std::string& text, size_t room) {
    std::string out(room + 16, '\x7F');
    const char* inputEnd = nullptr;
    char* e = HTMLEscapeN(text.data(), text.size(), out.data(), room, &inputEnd);
    if (room) {
        Check(e >= out.data() && e < out.data() + room && *e == 0);
        Check(inputEnd >= text.data() && inputEnd <= text.data() + text.size());
        // Up to the first NUL of the input, what was consumed comes back.
        std::string consumed(text.data(), size_t(inputEnd - text.data()));
        consumed = consumed.substr(0, strlen(consumed.c_str()));
        Check(HTMLUnescape(out.c_str()) == consumed);
    }
    for (size_t i = room; i < out.size(); i++) Check(out[i] == '\x7F');

    for (int twice = 0; twice < 2; twice++) {
        std::string b(room + 16, '\x7F');
        char* be = twice ? BackslashEscapeDoubleN(text.data(), text.size(), b.data(), room, "\"'", "n", &inputEnd)
                         : BackslashEscapeN(text.data(), text.size(), b.data(), room, "\"'", nullptr, &inputEnd);
        if (room) Check(be >= b.data() && be < b.data() + room && *be == 0);
        for (size_t i = room; i < b.size(); i++) Check(b[i] == '\x7F');
    }
    std::string u(room + 16, '\x7F');
    char* ue = URLEscapeN(text.data(), text.size(), u.data(), room, &inputEnd);
    if (room) Check(ue >= u.data() && ue < u.data() + room && *ue == 0);
    for (size_t i = room; i < u.size(); i++) Check(u[i] == '\x7F');
}

void Path(const std::string& text) {
    CURLParser parser;
    if (parser.IURLParser(text.c_str()) < 0) return;
    for (int32_t i = 0; i < parser.SegmentCount(); i++) Element(parser.Segment(i));
    static CICHTTP* session = new CICHTTP();
    uint8_t path[1025 + 16];
    memset(path, 0x7F, sizeof path);
    size_t n = session->MakeSpecialURL(path, 1025, &parser, 0, -1);
    Check(n >= 1 && n <= 1025);
    for (size_t i = 1025; i < sizeof path; i++) Check(path[i] == 0x7F);
    // A run of {length, text, NUL} ending at a zero length.
    size_t at = 0;
    while (at < 1025 && path[at]) {
        size_t len = path[at];
        Check(at + len + 1 < 1025 && path[at + len + 1] == 0 && strlen(reinterpret_cast<char*>(path + at + 1)) == len);
        at += len + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SetObjIDServerSiteSource(OwnSite);
    size_t room = data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Element(text.c_str());
    Escapers(text, room);
    Path(text);
    return 0;
}
