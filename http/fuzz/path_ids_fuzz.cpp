// Arbitrary bytes as a request path and as identifier elements, and through the page escapers.
// The first byte chooses the output room. What is checked: every element the identifier parser
// takes ends inside the element and gives outputs within their ranges, a failed parse resets
// everything; the server path built from the parsed URL stays within its buffer and is a run of
// counted segments; each escaper stays within its buffer, terminates its output, and the HTML
// escaper's output unescapes back to the input it consumed; the path resolver, over a small
// scripted tree, answers 0 or an error with the outputs reset, ends every element inside the
// path, and leaves open nothing but what it was asked to keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "data/ml_item.h"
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

// A tree of named entries with ids and calendar names; ObjIDs are 100 plus the node number.
class Tree : public CICHTTP {
  public:
    struct Node {
        const char* name;
        uint32_t sysID, msgID;
        const char* ics;
        std::vector<int> kids;
    };
    std::vector<Node> nodes;
    std::vector<int> stack;
    size_t listPos = 0;
    MLItem item;
    Tree() {
        nodes = {{"site", 0, 0, "", {1, 5}},      {"docs", 0, 0, "", {2, 3}}, {"guide.txt", 0x1F, 0x50E2, "", {}},
                 {"sub", 0x20, 0, "", {4}},       {"deep.txt", 0x2A, 0, "a.ics", {}},
                 {"Calendar", 0, 0, "", {6, 7}},  {"Standup", 0x40, 0, "s.ics", {}}, {"Review", 0x41, 0, "r.vcf", {}}};
        settings.urlSpaceVersion = 2;
    }
    int Current() const { return stack.empty() ? -1 : stack.back(); }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : int16_t(100 + stack.back()); }
    bool Find(int16_t* objID, int32_t* index, bool (*match)(const Node&, const void*), const void* key) {
        int c = Current();
        if (c < 0) return false;
        const std::vector<int>& kids = nodes[size_t(c)].kids;
        for (size_t i = 0; i < kids.size(); i++)
            if (match(nodes[size_t(kids[i])], key)) {
                *objID = int16_t(100 + c);
                *index = int32_t(i);
                return true;
            }
        return false;
    }
    bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t, bool) override {
        Check(name && strlen(name) <= 255);
        return Find(objID, index, [](const Node& n, const void* k) { return strcasecmp(n.name, static_cast<const char*>(k)) == 0; }, name);
    }
    bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t, uint32_t, uint32_t, uint32_t msgID, uint32_t sysID,
                       uint32_t, uint32_t, bool) override {
        uint32_t key[2] = {msgID, sysID};
        return Find(objID, index, [](const Node& n, const void* k) {
            const uint32_t* ids = static_cast<const uint32_t*>(k);
            return (ids[0] && n.msgID == ids[0]) || (ids[1] && n.sysID == ids[1]);
        }, key);
    }
    bool CoreFindOpenObject(int16_t*, int16_t, int32_t) override { return false; }
    ZPErr CoreOpenEntry(int16_t objID, int32_t index) override {
        int p = objID - 100;
        if (p < 0 || size_t(p) >= nodes.size()) return 1005;
        if (index == -1) {
            stack.push_back(p);
            return 0;
        }
        if (index < 0 || size_t(index) >= nodes[size_t(p)].kids.size()) return 1081;
        stack.push_back(nodes[size_t(p)].kids[size_t(index)]);
        listPos = 0;
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    ZPErr CoreCloseObject(int32_t) override {
        Check(!stack.empty());
        stack.pop_back();
        return 0;
    }
    ZPErr CoreCloseParent(int32_t) override {
        Check(stack.size() >= 2);
        stack.erase(stack.end() - 2);
        return 0;
    }
    ZPErr CoreGetDeletedItems() override { return 0; }
    ZPErr CoreYield() override { return 0; }
    int32_t CoreListEntry(bool first, bool, MLItem** out) override {
        if (first) listPos = 0;
        int c = Current();
        if (c < 0 || listPos >= nodes[size_t(c)].kids.size()) return 3;
        const Node& n = nodes[size_t(nodes[size_t(c)].kids[listPos])];
        MLItem::Clear(&item);
        item.Index = int32_t(listPos++);
        MLItem::SetField(&item, 1165, n.ics, strlen(n.ics), 0);
        *out = &item;
        return 0;
    }
};

void Resolve(const std::string& text, uint8_t mode) {
    static Tree* tree = new Tree();
    Tree& t = *tree;
    t.stack.assign(1, 0);
    int16_t objID = 7, attIdx = 7;
    int32_t index = 7, left = 7;
    uint32_t flags = mode & 3;
    ZPErr r = t.ResolveURLPath(text.c_str(), &objID, &index, &attIdx, (mode & 4) != 0, flags, &left);
    if (r) {
        Check(objID == -1 && index == -1 && attIdx == -1 && left == 0);
        Check(t.stack.size() == 1);
    } else {
        Check(attIdx >= -1 && index >= -1);
        Check(t.stack.size() == size_t(1 + left) && left <= ((flags & CICHTTP::kResolveKeepOpen) ? 1 : 0));
    }
    // One element at a time from the top folder: the end stays inside the text.
    t.stack.assign(1, mode & 8 ? 1 : 0);
    const char* end = nullptr;
    bool ok = t.ResolvePathObject(text.c_str(), &objID, &index, &attIdx, &end, 0, true);
    Check(end >= text.c_str() && end <= text.c_str() + text.size());
    if (!ok) Check(objID == -1 && index == -1 && attIdx == -1 && end == text.c_str());
    Check(t.stack.size() == 1);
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
    Resolve(text, data[0]);
    return 0;
}
