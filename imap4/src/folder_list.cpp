// The folder-list text and the two containers of the listings.
#include <strings.h>

#include <cstring>
#include <new>

#include "imap4/imap_wire.h"

namespace {

// Calls f(start, length of the name, length including its line end) for every line.
template <typename F>
void ForEachLine(std::string_view text, F f) {
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find_first_of("\r\n", i);
        if (e == std::string_view::npos) e = text.size();
        size_t next = e;
        while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) next++;
        f(i, e - i, next - i);
        i = next;
    }
}

bool SameName(std::string_view line, const char* name) {
    size_t n = std::strlen(name);
    if (line.size() == n + 1 && line.back() == '/') line.remove_suffix(1);
    return line.size() == n && strncasecmp(line.data(), name, n) == 0;
}

}  // namespace

void AddFolderName(const char* name, std::string* text) {
    if (!name || !*name) return;
    bool listed = false;
    ForEachLine(*text, [&](size_t s, size_t n, size_t) { listed |= SameName(std::string_view(*text).substr(s, n), name); });
    if (listed) return;
    *text += name;
    *text += '\r';
}

void RemoveFolderName(const char* name, std::string* text, bool* removed) {
    if (removed) *removed = false;
    if (!name) return;
    std::string out;
    ForEachLine(*text, [&](size_t s, size_t n, size_t all) {
        if (SameName(std::string_view(*text).substr(s, n), name)) {
            if (removed) *removed = true;
        } else {
            out.append(*text, s, all);
        }
    });
    text->swap(out);
}

std::vector<std::string> FolderListNames(std::string_view text) {
    std::vector<std::string> names;
    ForEachLine(text, [&](size_t s, size_t n, size_t) {
        if (n) names.emplace_back(text.substr(s, n));
    });
    return names;
}

bool CListNameList::AddNameOnce(const char* name) {
    for (const std::string& n : fNames)
        if (n == name) return true;
    try {
        fNames.emplace_back(name);
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// Inner nodes hold 16 children; leaves 16 presence bytes.
struct tIDSet::Node {
    uint8_t leaf = 0;
    Node* child[16] = {};
    uint8_t present[16] = {};
};

tIDSet::tIDSet() { std::memset(fRoot, 0, sizeof fRoot); }

tIDSet::~tIDSet() {
    for (Node* n : fRoot) Free(n);
}

void tIDSet::Free(Node* n) {
    if (!n) return;
    if (!n->leaf)
        for (Node* c : n->child) Free(c);
    delete n;
}

bool tIDSet::Insert(uint32_t id) {
    Node*& top = fRoot[id >> 28];
    if (!top && !(top = new (std::nothrow) Node)) return false;
    Node* n = top;
    for (int shift = 24; shift >= 4; shift -= 4) {
        Node*& c = n->child[(id >> shift) & 0xF];
        if (!c) {
            c = new (std::nothrow) Node;
            if (!c) return false;
            c->leaf = shift == 4;
        }
        n = c;
    }
    uint8_t& p = n->present[id & 0xF];
    if (p) return false;
    p = 1;
    fCount++;
    return true;
}

// The leaf of an id, null when its path is not there.
tIDSet::Node* tIDSet::Leaf(uint32_t id) const {
    Node* n = fRoot[id >> 28];
    for (int shift = 24; n && shift >= 4; shift -= 4) n = n->child[(id >> shift) & 0xF];
    return n;
}

bool tIDSet::Contains(uint32_t id) const {
    Node* n = Leaf(id);
    return n && n->present[id & 0xF];
}

bool tIDSet::Remove(uint32_t id) {
    Node* n = Leaf(id);
    if (!n || !n->present[id & 0xF]) return false;
    n->present[id & 0xF] = 0;
    fCount--;
    return true;
}
