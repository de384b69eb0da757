// The If header's grammar, its evaluation as a precondition and the lock judgement of a change.
#include "http/dav/dav_if.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http/dav/dav_frame.h"
#include "zp/zp_hex.h"

namespace {

// The longest resource tag and state token taken; a longer one makes the header malformed.
constexpr size_t kMaxTagText = 2048, kMaxToken = 255;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The path of a URL or path text, percent-decoded, without its trailing '/'.
std::string ResourcePath(const std::string& text) {
    std::string t = text;
    size_t scheme = t.find("://");
    if (scheme != std::string::npos && scheme > 0 && t.find('/') > scheme) {
        size_t slash = t.find('/', scheme + 3);
        t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        // An escape needs both hex digits inside the text. A cut or malformed one such as "%4" or
        // "%zz" is kept literally instead of failing, so the function has no error result.
        if (t[i] == '%' && i + 2 < t.size() && ZPHexDigitValue(t[i + 1]) >= 0 && ZPHexDigitValue(t[i + 2]) >= 0) {
            out += char(ZPHexDigitValue(t[i + 1]) << 4 | ZPHexDigitValue(t[i + 2]));
            i += 2;
        } else {
            out += t[i];
        }
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The entity tag of a condition: the quotes and a weak tag's "W/" taken off.
std::string ETagText(const std::string& inner) {
    std::string t = inner;
    // The weak mark goes first, so that the quotes are then the outer characters: W/"abc" and
    // "abc" both give abc, and weak and strong tags compare as equal.
    if (t.size() >= 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t = t.substr(2);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    // A tag without quotes, as the grammar's first and last characters.
    return t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
}

}  // namespace

DAVIfScanner::DAVIfScanner(const char* header) : fP(header ? header : "") {
    while (Blank(*fP)) fP++;
    // The first character that is not blank settles the form of the whole header. Next refuses a
    // resource tag later on when the header began with an untagged list.
    fTagged = *fP == '<';
}

// Hands out one piece per call, with fInList telling whether the position is between lists or
// inside one. The text is filled for a resource tag, an entity tag and a state token, and is empty
// for the other pieces.
DAVIfScanner::Piece DAVIfScanner::Next(std::string* text) {
    text->clear();
    // The position moves to an empty string, so no later call reads the rest of the header. A call
    // after a failure can still answer kEnd or kMalformed, so a caller has to stop at the first
    // kMalformed.
    auto malformed = [this](const char* why) {
        fWhy = why;
        fP = "";
        return Piece::kMalformed;
    };
    if (!fInList) {
        // Between lists, characters other than '<' and '(' are skipped without complaint, blanks
        // and stray text alike.
        for (;; fP++) {
            if (!*fP) return Piece::kEnd;
            if (*fP == '<') {
                if (!fTagged) return malformed("mixed tagged and untagged lists");
                const char* close = strchr(fP, '>');
                if (!close) return malformed("unterminated simple-ref");
                if (size_t(close - fP - 1) > kMaxTagText) return malformed("resource tag too long");
                text->assign(fP + 1, close);
                fP = close + 1;
                return Piece::kTag;
            }
            if (*fP == '(') {
                if (!strchr(fP, ')')) return malformed("unterminated condition list");
                fP++;
                fInList = true;
                fNot = false;
                // Stays set until an entity tag or state token is read, which is how "()" is told
                // from a list with a condition. Not alone does not clear it.
                fEmptyList = true;
                return Piece::kOpen;
            }
        }
    }
    while (Blank(*fP)) fP++;
    switch (*fP) {
        case ')':
            // A list must hold a condition, and a Not must come before one.
            if (fEmptyList || fNot) return malformed("empty condition");
            fP++;
            fInList = false;
            return Piece::kClose;
        case '[': {
            // The search runs to the next ']' whatever lies between, so an entity tag may hold a
            // ')' without ending the list.
            const char* close = strchr(fP, ']');
            if (!close) return malformed("unterminated E-Tag");
            *text = ETagText(std::string(fP + 1, close));
            fP = close + 1;
            fNot = false;
            fEmptyList = false;
            return Piece::kETag;
        }
        case '<': {
            const char* close = strchr(fP, '>');
            const char* end = strchr(fP, ')');
            // A ')' before the '>' means that the token was not closed in its own list. In "(<abc)
            // (<def>)" the first token would otherwise swallow the start of the second list.
            if (!close || (end && end < close)) return malformed("unterminated lock token");
            if (size_t(close - fP - 1) > kMaxToken) return malformed("lock token too long");
            text->assign(fP + 1, close);
            fP = close + 1;
            fNot = false;
            fEmptyList = false;
            return Piece::kStateToken;
        }
        case 0: return malformed("unterminated condition list");
        default: break;
    }
    // The character after the word must not be a letter or digit, so "Not<" and "Not [" are taken
    // and "Nothing" is an unknown token. Reading fP[3] is within the string, as three characters
    // have just matched.
    if (strncasecmp(fP, "Not", 3) == 0 && !isalnum(static_cast<unsigned char>(fP[3]))) {
        if (fNot) return malformed("unknown token");
        fNot = true;
        fP += 3;
        return Piece::kNot;
    }
    return malformed("unknown token");
}

bool DAVSameResource(const std::string& a, const std::string& b) {
    return strcasecmp(ResourcePath(a).c_str(), ResourcePath(b).c_str()) == 0;
}

namespace {

bool TagNamesTarget(const DAVIfSubject& s, const std::string& tag) {
    for (const std::string& name : s.targetNames)
        if (DAVSameResource(name, tag)) return true;
    return false;
}

// A lock of the destination's path that the token names (by its root when tagged).
bool DestinationHolds(const DAVIfSubject& s, bool tagged, const std::string& tag, const std::string& token) {
    return s.destination && s.destination->FindByToken(tagged ? tag.c_str() : nullptr, token.c_str(), nullptr, nullptr,
                                                       nullptr);
}

// A lock inside the target collection that the token names (by the member's href when tagged).
bool MemberHolds(const DAVIfSubject& s, bool tagged, const std::string& tag, const std::string& token) {
    // A member without a path can match only an untagged condition, since there is nothing to
    // compare the tag with.
    for (DAVLockList* m : s.members)
        if ((!tagged || (m->GetPath() && DAVSameResource(m->GetPath(), tag))) &&
            m->FindByToken(token.c_str(), nullptr, nullptr))
            return true;
    return false;
}

// Tells whether one state token holds, before any Not is applied. The destination and the members
// are asked first, then the target with its ancestors, and last the sync token or the whole path.
bool StateCondition(const DAVIfSubject& s, bool tagged, const std::string& tag, const std::string& token) {
    const int32_t start = s.path ? s.path->TargetElements() : 0;
    // A COPY or MOVE may name the locks of its destination as well, a DELETE or MOVE of a
    // collection those of its members.
    if (DestinationHolds(s, tagged, tag, token) || MemberHolds(s, tagged, tag, token)) return true;
    if (s.matchTarget && (!tagged || TagNamesTarget(s, tag))) {
        if (s.own && s.own->FindByToken(token.c_str(), nullptr, nullptr)) return true;
        // A tag that names the target limits the condition to the target's own locks. Only an
        // untagged condition goes on to the ancestors.
        if (tagged || !s.path) return false;
        // A lock of an ancestor that reaches the target: infinite, or of depth 1 on its parent.
        DAVLockEntry entry;
        int32_t element = -1;
        if (!s.path->FindByToken(nullptr, token.c_str(), nullptr, &entry, &element, start)) return false;
        return entry.depth >= kDAVLockDepthInfinity || (entry.depth >= 1 && element == start);
    }
    // A sync token is no lock token: it is compared with the current one, which the callback
    // produces only when such a condition is reached. Without a callback the condition is false.
    if (token.find(kDAVSyncTokenBase) != std::string::npos) return s.syncToken && token == s.syncToken();
    if (!s.path) return false;
    DAVLockEntry entry;
    int32_t element = -1;
    if (!s.path->FindByToken(tagged ? tag.c_str() : nullptr, token.c_str(), nullptr, &entry, &element)) return false;
    // Untagged, the lock must reach down from its element: depth 1 is enough at element 1 but not
    // at element 2. A tag names the lock's own resource, so there the depth does not matter.
    return tagged || entry.depth >= element;
}

}  // namespace

// Lists are alternatives and the conditions within a list must all hold. The first true list ends
// the evaluation, so what follows it is not even parsed. A missing or blank header is true; a
// header in which no list holds is false. With tokenOut the call serves a refresh, and the token
// may be filled although the result is false, so a caller has to check both.
bool DAVEvaluateIf(const char* header, const DAVIfSubject& subject, std::string* tokenOut, std::string* why) {
    if (tokenOut) tokenOut->clear();
    if (why) why->clear();
    const char* h = header ? header : "";
    while (Blank(*h)) h++;
    if (!*h) return true;
    DAVIfScanner scan(h);
    std::string tag, text;
    bool listTrue = false, negate = false, haveToken = false;
    for (;;) {
        switch (scan.Next(&text)) {
            // The tag stays in force for every list up to the next tag.
            case DAVIfScanner::Piece::kTag: tag = text; break;
            case DAVIfScanner::Piece::kOpen:
                listTrue = true;
                negate = false;
                break;
            case DAVIfScanner::Piece::kNot: negate = true; break;
            case DAVIfScanner::Piece::kETag: {
                // An empty tag is what a missing item is taken to have: without an item [""] holds
                // and Not [""] fails, while Not ["abc"] is false too.
                bool r;
                // Without a target, no entity tag holds, whatever Not says.
                if (!subject.hasItem && !text.empty()) r = false;
                else r = (text == (subject.hasItem ? subject.etag : std::string())) != negate;
                listTrue = listTrue && r;
                negate = false;
                break;
            }
            case DAVIfScanner::Piece::kStateToken: {
                if (tokenOut) {
                    if (haveToken) {
                        if (why) *why = "two state tokens in a refresh";
                        return false;
                    }
                    *tokenOut = text;
                    haveToken = true;
                }
                // Once a condition has failed, the lock lookup is skipped, as nothing later in the
                // list can make it true. Comparing with negate turns the result round after a Not.
                if (listTrue) listTrue = StateCondition(subject, scan.Tagged(), tag, text) != negate;
                negate = false;
                break;
            }
            case DAVIfScanner::Piece::kClose:
                if (listTrue) return true;
                break;
            case DAVIfScanner::Piece::kEnd: return false;
            case DAVIfScanner::Piece::kMalformed:
                if (why) *why = scan.Why();
                return false;
        }
    }
}

namespace {

// The member list whose lock the token names (the entry's index into *index); null for none.
DAVLockList* MemberValidating(const std::vector<DAVLockList*>& members, const std::string& token, int32_t* index) {
    for (DAVLockList* m : members)
        if (m->ValidateToken(token.c_str(), 0, index)) return m;
    return nullptr;
}

}  // namespace

// Works in three steps: collect the lists with active locks that reach the change, match the
// header's state tokens against them, then name the roots left over. Whether the header's
// conditions hold is not asked here; that is the work of DAVEvaluateIf.
DAVLockJudgement DAVJudgeLocks(const char* ifHeader, const DAVLockScope& c) {
    DAVLockJudgement j;
    // The elements of the path above the target (the target's own locks are its own list's).
    const int32_t start = c.targetCounted && c.path ? c.path->TargetElements() : 0;
    // With the target counted on its own, the walk begins at its parent, one level up, where a
    // lock of depth 0 does not reach it. Otherwise it begins at element 0 with depth 0.
    const int32_t firstDepth = c.targetCounted ? 1 : 0;
    // The lists whose locks the change passes through.
    std::vector<DAVLockList*> source, destination;
    // The required depth grows by one per element: from element 0 at depth 0, elements 0, 1 and 2
    // are asked for depths 0, 1 and 2. The cap at kDAVLockDepthInfinity keeps infinite locks
    // counted however far up they are.
    auto along = [](DAVPathLockList* path, int32_t from, int32_t depth, std::vector<DAVLockList*>* out, int32_t* n) {
        for (int32_t i = from; path && i < path->GetCount(); i++) {
            if (int32_t k = path->CountActiveAt(i, depth)) {
                out->push_back(path->GetAt(i));
                *n += k;
            }
            if (depth < kDAVLockDepthInfinity) depth++;
        }
    };
    // With skipSource the target, its ancestors and its members add no locks, but those of the
    // destination still count.
    if (!c.skipSource) {
        if (c.targetCounted && c.own && c.own->CountActive(0) > 0) {
            source.push_back(c.own);
            j.sourceLocks += c.own->CountActive(0);
        }
        along(c.path, start, firstDepth, &source, &j.sourceLocks);
        for (DAVLockList* m : c.members)
            if (int32_t k = m->CountActive(0)) {
                source.push_back(m);
                j.sourceLocks += k;
            }
    }
    along(c.destination, 0, 0, &destination, &j.destinationLocks);
    // With no lock in the way the header is not read at all, so a stale token in it does no harm.
    if (j.sourceLocks == 0 && j.destinationLocks == 0) return j;

    bool sourceMatched = false, destinationMatched = false, foreign = false;
    auto allMatched = [](const std::vector<DAVLockList*>& lists) {
        return std::all_of(lists.begin(), lists.end(), [](DAVLockList* l) { return l->TokenMatched(); });
    };
    // Source and destination need a token each. With singleLock every source list must be matched:
    // for locks on both the target and its parent, one token covers the source without singleLock,
    // but two are needed with it.
    auto covered = [&] {
        bool src = j.sourceLocks == 0 || (c.singleLock ? allMatched(source) : sourceMatched);
        return src && (j.destinationLocks == 0 || destinationMatched);
    };
    const char* h = ifHeader ? ifHeader : "";
    DAVIfScanner scan(h);
    std::string text;
    // Reading stops as soon as the tokens cover the locks, so a foreign token after that point
    // does not change the verdict.
    for (bool more = *h != 0; more && !covered();) {
        switch (scan.Next(&text)) {
            case DAVIfScanner::Piece::kStateToken: {
                int32_t element = -1, index = -1;
                const DAVLockEntry* found = nullptr;
                bool toDestination = false;
                if (c.own && c.own->ValidateToken(text.c_str(), 0, &index)) {
                    found = c.own->GetEntry(index);
                } else if (c.path && c.path->ValidateToken(text.c_str(), firstDepth, &element, &index, start)) {
                    found = c.path->GetEntryAt(element, index);
                } else if (c.destination && c.destination->ValidateToken(text.c_str(), 0, &element, &index)) {
                    found = c.destination->GetEntryAt(element, index);
                    toDestination = true;
                } else if (DAVLockList* m = c.skipSource ? nullptr : MemberValidating(c.members, text, &index)) {
                    found = m->GetEntry(index);
                } else if (ParseLockToken(text.c_str(), nullptr, nullptr, nullptr, nullptr)) {
                    // A token of this server for a lock that is gone, or of another item.
                    foreign = true;
                }
                // Knowing the token is not enough: the lock must belong to the requesting user, or
                // the whole change is judged foreign.
                if (found && found->ownerUser != c.user) foreign = true;
                else if (found) (toDestination ? destinationMatched : sourceMatched) = true;
                break;
            }
            case DAVIfScanner::Piece::kEnd:
            // A malformed rest only ends the reading; tokens matched before it still count.
            case DAVIfScanner::Piece::kMalformed: more = false; break;
            default: break;
        }
        if (foreign) break;
    }
    // This comes before the check for coverage, and the holders stay empty for this verdict.
    if (foreign) {
        j.verdict = DAVLockJudgement::Verdict::kForeign;
        return j;
    }
    if (covered()) return j;
    j.verdict = DAVLockJudgement::Verdict::kLocked;
    // The roots of the locks no token came for.
    if (!c.skipSource && !(j.sourceLocks == 0 || (c.singleLock ? false : sourceMatched))) {
        if (c.targetCounted && c.own && c.own->CountActive(0) > 0 && !c.own->TokenMatched())
            j.holders.push_back(c.targetHref);
        int32_t depth = firstDepth;
        // Start and depth must advance just as in the collecting walk above, or the roots named
        // here would not be those of the locks counted there. An element without a path is left
        // out, so holders can be empty even when the verdict is kLocked.
        for (int32_t i = start; c.path && i < c.path->GetCount(); i++) {
            if (c.path->CountActiveAt(i, depth) > 0 && !c.path->TokenMatchedAt(i) && c.path->GetPathAt(i))
                j.holders.push_back(c.path->GetPathAt(i));
            if (depth < kDAVLockDepthInfinity) depth++;
        }
        for (DAVLockList* m : c.members)
            if (m->CountActive(0) > 0 && !m->TokenMatched() && m->GetPath()) j.holders.push_back(m->GetPath());
    }
    // A count above zero can only come from the walk along c.destination, so the pointer is not
    // null here.
    if (j.destinationLocks > 0 && !destinationMatched) {
        int32_t depth = 0;
        for (int32_t i = 0; i < c.destination->GetCount(); i++) {
            if (c.destination->CountActiveAt(i, depth) > 0 && !c.destination->TokenMatchedAt(i) &&
                c.destination->GetPathAt(i))
                j.holders.push_back(c.destination->GetPathAt(i));
            if (depth < kDAVLockDepthInfinity) depth++;
        }
    }
    return j;
}
