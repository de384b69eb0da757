// The namespace table and the path parser of mailbox names.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "imap4/imap_wire.h"

namespace {

// Maps mailbox names to one of three fixed namespaces and splits them into decoded components that
// can be edited and joined again. IPathParser settles the namespace first and then splits at its
// delimiter; the leading and trailing flags remember delimiters that the components no longer
// show. Range and Display share one buffer and IntPath has another, so a returned pointer lasts
// only until that buffer is written again.
const bool kOn = true;
// The first row has to stay first: IPathParser and Append fall back to it when no namespace is
// known.
const tIMAPNamespace kNamespaces[3] = {
    {0, "~", '/', nullptr, 1, &kOn, 1},
    {0, "Eudora", '/', nullptr, 0, &kOn, 0},
    {0, "Mulberry", '/', nullptr, 0, &kOn, 0},
};

bool SameNoCase(std::string_view a, const char* b) {
    return b && a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

// The text before the first delimiter must equal a whole prefix, case ignored: "eudora/In" finds
// the "Eudora" row, "EudoraX/In" finds none and gives null.
const tIMAPNamespace* FindNamespace(const char* name) {
    if (!name) return nullptr;
    for (const tIMAPNamespace& ns : kNamespaces) {
        if (!*ns.enabled) continue;
        std::string_view n(name);
        if (n.size() > kIMAPNameMax) n = n.substr(0, kIMAPNameMax);
        size_t d = n.find(ns.delimiter);
        if (SameNoCase(n.substr(0, d), ns.prefix)) return &ns;
    }
    return nullptr;
}

// i counts from 0 within the kind, and rows that are not enabled count too, unlike in
// CountNamespaces. GetNamespace(0, 2) is the "Mulberry" row; GetNamespace(1, 0) is null, as no row
// has kind 1.
const tIMAPNamespace* GetNamespace(uint32_t kind, int i) {
    if (i < 0 || i > 2) return nullptr;
    int seen = 0;
    for (const tIMAPNamespace& ns : kNamespaces) {
        if (ns.kind != kind) continue;
        if (seen++ == i) return &ns;
    }
    return nullptr;
}

int CountNamespaces(uint32_t kind) {
    int n = 0;
    for (const tIMAPNamespace& ns : kNamespaces) n += ns.kind == kind && *ns.enabled;
    return n;
}

// Personal names are listed without a prefix, so the personal namespace is announced as "": a
// client that puts the announced prefix before every name gets the names LIST gives.
std::string IMAPNamespaceResponse() {
    std::string out = "* NAMESPACE ";
    // One entry stands for a whole kind, however many rows it has. With this table the result is *
    // NAMESPACE (("" "/")) NIL NIL, without a line end.
    for (uint32_t kind = 0; kind < 3; kind++) {
        if (CountNamespaces(kind) == 0) {
            out += "NIL ";
            continue;
        }
        const tIMAPNamespace* ns = GetNamespace(kind, 0);
        out += "((\"\" \"";
        out += ns->delimiter;
        out += "\")) ";
    }
    out.pop_back();  // no blank after the last namespace
    return out;
}

// fWork and fPath are left out: they hold results built on request, not part of the path.
CPathParser::CPathParser(const CPathParser& o)
    : fComponents(o.fComponents), fNamespace(o.fNamespace), fRooted(o.fRooted), fLeading(o.fLeading),
      fTrailing(o.fTrailing) {}

CPathParser& CPathParser::operator=(const CPathParser& o) {
    if (this != &o) {
        fComponents = o.fComponents;
        fNamespace = o.fNamespace;
        fRooted = o.fRooted;
        fLeading = o.fLeading;
        fTrailing = o.fTrailing;
        fWork.clear();
    }
    return *this;
}

bool CPathParser::IsRootName(const char* text) const {
    if (!fNamespace) return false;
    std::string_view t(text ? text : "");
    return SameNoCase(t, fNamespace->prefix) || (fNamespace->kind == 0 && SameNoCase(t, "Desktop"));
}

// fNamespace is kept, since IPathParser sets it before it calls this.
void CPathParser::Clear() {
    fComponents.clear();
    fRooted = fLeading = fTrailing = false;
}

// Empty pieces are dropped: "a//b/" gives "a" and "b", sets fTrailing and returns 2. A piece that
// does not decode turns the result into -1, but the components are stored all the same.
int CPathParser::IPathParser(const char* name, const tIMAPNamespace* ns) {
    if (!name) name = "";
    fNamespace = ns ? ns : FindNamespace(name);
    if (!fNamespace) fNamespace = &kNamespaces[0];
    Clear();
    char d = Delimiter();
    std::string_view n(name);
    size_t i = 0;
    bool broken = false;
    while (i < n.size()) {
        size_t j = n.find(d, i);
        if (j == std::string_view::npos) j = n.size();
        if (j > i) {
            std::string_view piece = n.substr(i, std::min(j - i, kIMAPNameMax));
            bool valid = true;
            fComponents.push_back(IMAPDecodeMailboxName(piece, &valid));
            broken |= !valid;
            // The first non-empty piece alone decides whether the name is rooted.
            if (fComponents.size() == 1) fRooted = IsRootName(fComponents[0].c_str());
        }
        i = j + 1;
    }
    fLeading = !n.empty() && n[0] == d && !fRooted;
    // A lone "/" counts as leading only; otherwise one delimiter would be joined back as two.
    fTrailing = !n.empty() && n.back() == d && (n.size() > 1 || !fLeading);
    // Cleared only now that the name has been read, because the caller may have passed text that
    // Range built in fWork.
    fWork.clear();
    return broken ? -1 : Count();
}

bool CPathParser::HasControl() const {
    for (const std::string& c : fComponents)
        if (IMAPNameHasControl(c)) return true;
    return false;
}

const char* CPathParser::GetComponent(int i) const {
    return i >= 0 && i < Count() ? fComponents[size_t(i)].c_str() : "";
}

namespace {
// Both flags apply to whatever range is asked for: for "/a/b", components 1 to 1 give "/b". A
// first index outside the list gives just the leading delimiter, or "".
const char* Join(std::string* work, const std::vector<std::string>& parts, int first, int last, char d, bool leading,
                 bool trailing, bool display) {
    work->clear();
    int count = int(parts.size());
    if (first < 0 || first >= count) {
        if (leading) work->push_back(d);
        return work->c_str();
    }
    if (last > count - 1) last = count - 1;
    for (int i = first; i <= last; i++) {
        std::string piece;
        if ((i == first && leading) || i != first) piece.push_back(d);
        piece += display ? IMAPEncodeMailboxName(parts[size_t(i)]) : parts[size_t(i)];
        // A component goes in whole with its delimiter or not at all; the first that does not fit
        // ends the text.
        if (work->size() + piece.size() > kIMAPNameMax) break;
        *work += piece;
    }
    if (trailing && work->size() + 2 <= kIMAPNameMax + 1) work->push_back(d);
    return work->c_str();
}
}  // namespace

const char* CPathParser::Range(int first, int last) {
    return Join(&fWork, fComponents, first, last, Delimiter(), fLeading, fTrailing, false);
}

const char* CPathParser::Display(int first, int last) {
    return Join(&fWork, fComponents, first, last, Delimiter(), fLeading, fTrailing, true);
}

// Each element is a length byte, its text and a zero, and one more zero ends the path. INBOX/Work
// becomes 4 "/1:1" 0, 4 "Work" 0, 0, which is 13 bytes. On return *size holds the byte count.
const uint8_t* CPathParser::IntPath(int first, int last, size_t* size) {
    fPath.clear();
    // A size of 0 or above kIMAPNameMax is treated like a null pointer.
    size_t limit = size && *size >= 1 && *size <= kIMAPNameMax ? *size : kIMAPNameMax + 1;
    auto emit = [&](std::string_view e) {
        // The 3 covers the length byte, the zero after the text and the zero that ends the path;
        // 255 is the most one length byte can say.
        size_t room = limit > fPath.size() + 3 ? limit - fPath.size() - 3 : 0;
        size_t n = std::min({e.size(), room, size_t(255)});
        fPath.push_back(uint8_t(n));
        fPath.insert(fPath.end(), e.begin(), e.begin() + long(n));
        fPath.push_back(0);
    };
    int count = Count();
    if (first >= 0 && first < count) {
        if (last > count - 1) last = count - 1;
        int i = first;
        // The prefix itself is never emitted; the namespace's own path, split at '|', takes its
        // place if there is one.
        if (fNamespace && SameNoCase(fComponents[size_t(i)], fNamespace->prefix)) {
            if (fNamespace->path) {
                std::string_view p(fNamespace->path);
                while (!p.empty()) {
                    size_t bar = p.find('|');
                    emit(p.substr(0, bar));
                    p = bar == std::string_view::npos ? std::string_view() : p.substr(bar + 1);
                }
            }
            i++;
        }
        if (i <= last && SameNoCase(fComponents[size_t(i)], "INBOX")) {
            emit("/1:1");
            i++;
        }
        for (; i <= last && fPath.size() + 2 < limit; i++) emit(fComponents[size_t(i)]);
    }
    fPath.push_back(0);
    if (size) *size = fPath.size();
    return fPath.data();
}

// The text is taken as it is, neither split nor decoded as in Append. The result is 0, not the
// count.
int CPathParser::AddComponent(const char* text) {
    fComponents.emplace_back(text ? text : "");
    fTrailing = false;
    return 0;
}

void CPathParser::RemoveComponent(int i) {
    if (i >= 0 && i < Count()) fComponents.erase(fComponents.begin() + i);
}

int CPathParser::ReplaceComponent(int i, const char* text) {
    if (i < 0 || i >= Count()) return -1;
    fComponents[size_t(i)] = text ? text : "";
    fRooted = IsRootName(text);
    return 0;
}

// Splits and decodes as IPathParser does, but leaves fRooted and fLeading alone. Appending "b/c/"
// to "a" returns 3, the new total, and sets fTrailing. A null text changes nothing.
int CPathParser::Append(const char* text) {
    if (!text) return Count();
    if (!fNamespace) fNamespace = &kNamespaces[0];
    char d = Delimiter();
    std::string_view t(text);
    bool broken = false;
    size_t i = 0;
    while (i < t.size()) {
        size_t j = t.find(d, i);
        if (j == std::string_view::npos) j = t.size();
        if (j > i) {
            bool valid = true;
            fComponents.push_back(IMAPDecodeMailboxName(t.substr(i, std::min(j - i, kIMAPNameMax)), &valid));
            broken |= !valid;
        }
        i = j + 1;
    }
    fTrailing = !t.empty() && t.back() == d && (t.size() > 1 || !fLeading);
    fWork.clear();
    return broken ? -1 : Count();
}
