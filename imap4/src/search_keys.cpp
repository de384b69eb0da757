// SEARCH keys: tokens, the key tree and its packing into the core server's search request.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "imap4/imap_protocol.h"
#include "imap4/imap_search.h"
#include "zp/zp_codepage.h"

namespace {

// Turns SEARCH text into tokens, the tokens into a key tree and the tree into a plan;
// IMAPLexSearch, IMAPParseSearch and IMAPPackSearch run in that order. Packing splits the work:
// some keys become records in plan->request for the core server, others become entries in
// plan->local. Status keys at the outermost level are gathered into two words and written last.
// Local tests cannot stand inside an OR, so such a search ends with kPackCannot. They also point
// into the key tree, which therefore has to outlive the plan.
struct KeyRow {
    const char* name;
    int arg;  // 0 none, 1 number, 2 date, 3 string, 4 flag, 5 UID set, 6 header, 8 OR, 9 NOT, 10 cannot
};

// The row number is the key's id: ParseKeys compares it with the kSK constants and
// IMAPSearchKeyName uses it as an index, so rows cannot be moved on their own. arg picks the
// branch that reads the argument.
const KeyRow kKeys[36] = {
    {"(none)", 10},    {"ALL", 0},       {"ANSWERED", 0},   {"BCC", 3},        {"BEFORE", 2},     {"BODY", 3},
    {"CC", 3},         {"DELETED", 0},   {"FLAGGED", 0},    {"FROM", 3},       {"KEYWORD", 4},    {"NEW", 0},
    {"OLD", 0},        {"ON", 2},        {"RECENT", 0},     {"SEEN", 0},       {"SINCE", 2},      {"SUBJECT", 3},
    {"TEXT", 3},       {"TO", 3},        {"UNANSWERED", 0}, {"UNDELETED", 0},  {"UNFLAGGED", 0},  {"UNKEYWORD", 4},
    {"UNSEEN", 0},     {"DRAFT", 0},     {"HEADER", 6},     {"LARGER", 1},     {"NOT", 9},        {"OR", 8},
    {"SENTBEFORE", 2}, {"SENTON", 2},    {"SENTSINCE", 2},  {"SMALLER", 1},    {"UID", 5},        {"UNDRAFT", 0},
};

// Ties a flag name to the key that KEYWORD and UNKEYWORD become: KEYWORD \Seen is read as kSKSeen,
// UNKEYWORD \Recent as kSKOld.
struct FlagRow {
    const char* name;
    int keyword, unkeyword;
};

const FlagRow kFlags[] = {
    {"\\Seen", kSKSeen, kSKUnseen},         {"\\Answered", kSKAnswered, kSKUnanswered},
    {"\\Flagged", kSKFlagged, kSKUnflagged}, {"\\Deleted", kSKDeleted, kSKUndeleted},
    {"\\Draft", kSKDraft, kSKUndraft},       {"\\Recent", kSKRecent, kSKOld},
    {"\\VoiceMessage", kSKVoice, kSKNotVoice},
};

// Bounds the recursion of ParseKeys. Each group, OR and NOT adds one level to the root's 0, so 128
// nested groups pass and one more gives kSearchTooDeep.
constexpr int kMaxDepth = 128;

// The cast to uint8_t keeps bytes from 0x80 up inside atoms; as signed chars they would compare as
// negative. The backslash is allowed, so \Seen is one atom.
bool IsAtomChar(char c) { return c != ' ' && c != '(' && c != ')' && c != '"' && uint8_t(c) > 0x1F && c != 0x7F; }

// Days since 1970-01-01 of a Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years too.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Days since 1 March: April is month 1 of this count, and (153 * 1 + 2) / 5 gives the 31 days
    // of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the values are era 4, yoe 369, doy 306
    // and doe 135080; 584388 + 135080 - 719468 is 0.
    return era * 146097 + int64_t(doe) - 719468;
}

// The text of a string key in the core server's character set.
bool ToServerText(const std::string& in, uint16_t cp, std::string* out) {
    if (cp == kCPUTF8 || cp == 20127 || in.empty()) {
        *out = in;
        return true;
    }
    // room goes in as the capacity of buf and is read afterwards as the length of the result. A
    // value above the capacity means the text did not fit, and ParseKeys then refuses the key.
    std::string buf(in.size() * 4 + 16, '\0');
    uint16_t src = cp, dst = kCPUTF8;
    uint64_t room = buf.size();
    CharsetConvert(in.data(), in.size(), &src, buf.data(), &room, &dst, kLineEndNone, 0, kNormNone);
    if (room > buf.size()) return false;
    buf.resize(size_t(room));
    *out = std::move(buf);
    return true;
}

}  // namespace

// The two voice keys have ids outside the table and are spelled as the KEYWORD search they come
// from. An unknown id gets "(none)", never null.
const char* IMAPSearchKeyName(int id) {
    if (id >= 0 && id < 36) return kKeys[id].name;
    if (id == kSKVoice) return "KEYWORD \\VoiceMessage";
    if (id == kSKNotVoice) return "UNKEYWORD \\VoiceMessage";
    return kKeys[0].name;
}

// Tokens are appended to *out, which is not cleared, so the words of a command can be gathered
// over several calls. False comes only with *bad set. For SUBJECT {5} the result is true, with one
// atom added, *announced set and the size passed back through *literal.
bool IMAPLexSearch(std::string_view text, std::vector<IMAPSearchToken>* out, uint64_t* literal, bool* announced,
                   bool* bad) {
    *announced = false;
    *bad = false;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ') {
            i++;
        } else if (c == '(' || c == ')') {
            out->push_back({c == '(' ? IMAPSearchToken::kOpen : IMAPSearchToken::kClose, std::string(1, c)});
            i++;
        } else if (c == '"') {
            std::string s;
            i++;
            bool closed = false;
            while (i < text.size()) {
                char q = text[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // A backslash may stand only before a quote or another backslash: "a\"b" gives
                // a"b. Before anything else it ends the loop with closed still false, as a bare CR
                // or LF does.
                if (q == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) q = text[i++];
                else if (q == '\\' || q == '\r' || q == '\n') break;
                s += q;
            }
            if (!closed) {
                *bad = true;
                return false;
            }
            out->push_back({IMAPSearchToken::kString, std::move(s)});
        } else if (c == '{') {
            size_t close = text.find('}', i);
            // A literal is announced only at the end of the line.
            if (close == std::string_view::npos || close + 1 != text.size() ||
                !IMAPParseLiteralSize(text.substr(i, close + 1 - i), literal)) {
                *bad = true;
                return false;
            }
            *announced = true;
            return true;
        } else {
            size_t s = i;
            while (i < text.size() && IsAtomChar(text[i])) i++;
            // A control character or 0x7F starts no token. Without this test i would stay where it
            // is and the outer loop would never end.
            if (i == s) {
                *bad = true;
                return false;
            }
            out->push_back({IMAPSearchToken::kAtom, std::string(text.substr(s, i - s))});
        }
    }
    return true;
}

bool IMAPParseSearchDate(std::string_view t, int64_t* unixDay) {
    // d-Mon-yyyy or dd-Mon-yyyy: at most 11 characters.
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    // The first character has to be a digit, so a day padded with a blank is refused.
    if (t.size() < 10 || t.size() > 11 || !std::isdigit(uint8_t(t[0]))) return false;
    size_t p = 0;
    unsigned day = 0;
    while (p < t.size() && p < 2 && std::isdigit(uint8_t(t[p]))) day = day * 10 + unsigned(t[p++] - '0');
    // Nine characters must be left, as in "-Feb-1994". This pins the year to four digits and keeps
    // the fixed-position reads below inside t.
    if (p >= t.size() || t[p] != '-' || t.size() - p != 9) return false;
    p++;
    int month = -1;
    for (int m = 0; m < 12; m++)
        if (strncasecmp(t.data() + p, kMonths[m], 3) == 0) month = m + 1;
    p += 3;
    if (month < 0 || t[p] != '-') return false;
    p++;
    int64_t year = 0;
    for (int k = 0; k < 4; k++) {
        if (!std::isdigit(uint8_t(t[p + size_t(k)]))) return false;
        year = year * 10 + (t[p + size_t(k)] - '0');
    }
    // February is listed with 29 days and loses one outside leap years: 29-Feb-2000 passes,
    // 29-Feb-1900 does not.
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned last = kDays[month - 1] - (month == 2 && !leap ? 1 : 0);
    if (day < 1 || day > last) return false;
    *unixDay = DaysFromCivil(year, unsigned(month), day);
    return true;
}

// FROM, TO, CC and BCC test the message's own address fields, names and addresses as FETCH shows
// them in the header and the envelope, not the core server's name fields; TEXT tests its header
// as well as what the core server searches (the body, the subject, stored header values). The
// other string keys stay as they are.
static std::unique_ptr<CSearchValue> AddressOrTextKey(std::unique_ptr<CSearchString> v) {
    const int id = v->GetKeyID();
    const char* field = id == kSKFrom ? "From" : id == kSKTo ? "To" : id == kSKCc ? "Cc" : id == kSKBcc ? "Bcc" : nullptr;
    if (field || id == kSKText) {
        auto h = std::make_unique<CSearchHeader>();
        h->SetKeyID(id);
        // No name: any field of the header.
        if (field) h->name = field;
        h->value = v->text;
        if (field) return h;
        // TEXT becomes an OR of the stored text and the header. The header half is a local test,
        // so a plain TEXT packs to kPackCannot, while NOT TEXT turns into tests that must all hold
        // and can be packed.
        auto either = std::make_unique<CSearchOR>();
        either->items.push_back(std::move(v));
        either->items.push_back(std::move(h));
        return either;
    }
    return v;
}

int CSearchKey::ParseKeys(const std::vector<IMAPSearchToken>& tokens, size_t* at, int limit, CSearchKey* root,
                          int depth) {
    // Every nested call shares the cursor *at and the root, which holds the character set. With
    // limit 0 keys are read up to a ')' or the end, and there must be at least one; with another
    // limit exactly that many are read, or the result is kSearchBad.
    if (depth > kMaxDepth) return kSearchTooDeep;
    int count = 0;
    auto next = [&](const IMAPSearchToken** t) {
        if (*at >= tokens.size()) return false;
        *t = &tokens[(*at)++];
        return true;
    };
    while (limit == 0 || count < limit) {
        // The ')' is not consumed here. The caller that opened the group steps over it, and
        // IMAPParseSearch sees a stray one as tokens left over.
        if (*at >= tokens.size() || tokens[*at].kind == IMAPSearchToken::kClose) {
            // The end of the keys, or of the group that holds them.
            if (limit || items.empty()) return kSearchBad;
            return 0;
        }
        const IMAPSearchToken& t = tokens[(*at)++];
        std::unique_ptr<CSearchValue> node;
        try {
            if (t.kind == IMAPSearchToken::kOpen) {
                auto group = std::make_unique<CSearchKey>(0, kSNGroup);
                int r = group->ParseKeys(tokens, at, 0, root, depth + 1);
                if (r) return r;
                if (*at >= tokens.size()) return kSearchBad;  // no ')'
                (*at)++;
                node = std::move(group);
            } else if (t.kind != IMAPSearchToken::kAtom) {
                return kSearchBad;
            } else if (std::isdigit(uint8_t(t.text[0])) || t.text[0] == '*') {
                // Mode 1 marks message sequence numbers, mode 2 below marks UIDs; Emit picks the
                // local test by it.
                auto set = std::make_unique<CSearchSet>(1);
                // A broken set is refused: dropping it would widen the search.
                if (ParseSequenceSet(&set->set, t.text.c_str()) != kIMAPSeqOK) return kSearchBad;
                node = std::move(set);
            } else if (strcasecmp(t.text.c_str(), "CHARSET") == 0) {
                const IMAPSearchToken* name = nullptr;
                if (!next(&name) || name->kind == IMAPSearchToken::kOpen || name->kind == IMAPSearchToken::kClose)
                    return kSearchBad;
                uint16_t cp = CharsetNameToCP(name->text.c_str());
                if (cp == 20000) return kSearchBadCharset;
                // Kept at the root so that it also holds outside the group that named it. It
                // affects only the strings read after it, because each is converted as it is
                // parsed.
                root->codePage = cp;
                // Skipping the count lets CHARSET stand before an operand: NOT CHARSET UTF-8 SEEN
                // still reads SEEN as its one key.
                continue;  // not a key
            } else {
                int id = -1;
                // Starts at 1 so that the placeholder "(none)" cannot be typed as a key.
                for (int k = 1; k < 36; k++)
                    if (strcasecmp(t.text.c_str(), kKeys[k].name) == 0) id = k;
                if (id < 0) return kSearchUnknownKey;
                const IMAPSearchToken* a = nullptr;
                // Takes the next token even if it then turns out to be a parenthesis; each caller
                // gives up on false, so the cursor need not go back.
                auto argText = [&]() {
                    return next(&a) && (a->kind == IMAPSearchToken::kAtom || a->kind == IMAPSearchToken::kString);
                };
                switch (kKeys[id].arg) {
                    case 0:
                        node = std::make_unique<CSearchValue>(id, kSNSimple);
                        break;
                    case 1: {
                        if (!argText() || a->kind != IMAPSearchToken::kAtom) return kSearchBad;
                        uint64_t n = 0;
                        for (char c : a->text) {
                            if (!std::isdigit(uint8_t(c))) return kSearchBad;
                            n = n * 10 + uint64_t(c - '0');
                            // Tested after each digit, so n cannot overflow its 64 bits however
                            // long the number is. 4294967295 passes, 4294967296 is refused.
                            if (n > 0xFFFFFFFFu) return kSearchBad;
                        }
                        auto v = std::make_unique<CSearchNumber>(id);
                        v->number = uint32_t(n);
                        node = std::move(v);
                        break;
                    }
                    case 2: {
                        auto v = std::make_unique<CSearchDate>(id);
                        // Quoted dates are dates too (RFC 3501 date = date-text / DQUOTE date-text DQUOTE).
                        if (!argText() || !IMAPParseSearchDate(a->text, &v->unixDay)) return kSearchBad;
                        node = std::move(v);
                        break;
                    }
                    case 3: {
                        auto v = std::make_unique<CSearchString>(id);
                        if (!argText() || !ToServerText(a->text, root->codePage, &v->text)) return kSearchBad;
                        node = AddressOrTextKey(std::move(v));
                        break;
                    }
                    case 4: {
                        if (!argText() || a->kind != IMAPSearchToken::kAtom) return kSearchBad;
                        // The answer for a flag that kFlags does not list: KEYWORD \Foo matches
                        // nothing and UNKEYWORD \Foo everything. Neither is a syntax error.
                        int mapped = id == kSKKeyword ? kSKNothing : kSKEverything;
                        for (const FlagRow& f : kFlags)
                            if (strcasecmp(a->text.c_str(), f.name) == 0)
                                mapped = id == kSKKeyword ? f.keyword : f.unkeyword;
                        if (a->text[0] != '\\' && mapped >= kSKNothing) {
                            // A keyword: the session keeps them, so the test is ours.
                            auto v = std::make_unique<CSearchString>(id);
                            v->text = a->text;
                            node = std::move(v);
                            break;
                        }
                        node = std::make_unique<CSearchValue>(mapped, kSNSimple);
                        break;
                    }
                    case 5: {
                        auto v = std::make_unique<CSearchSet>(2);
                        if (!argText() || a->kind != IMAPSearchToken::kAtom ||
                            ParseSequenceSet(&v->set, a->text.c_str()) != kIMAPSeqOK)
                            return kSearchBad;
                        node = std::move(v);
                        break;
                    }
                    case 6: {
                        auto v = std::make_unique<CSearchHeader>();
                        if (!argText()) return kSearchBad;
                        // The field name is kept as typed; only the value is converted to the
                        // server's character set.
                        v->name = a->text;
                        if (!argText() || !ToServerText(a->text, root->codePage, &v->value)) return kSearchBad;
                        node = std::move(v);
                        break;
                    }
                    case 8: {
                        auto v = std::make_unique<CSearchOR>();
                        // The limit makes both operands mandatory, and each may itself be a group,
                        // an OR or a NOT.
                        if (int r = v->ParseKeys(tokens, at, 2, root, depth + 1)) return r;
                        node = std::move(v);
                        break;
                    }
                    case 9: {
                        auto v = std::make_unique<CSearchNOT>();
                        if (int r = v->ParseKeys(tokens, at, 1, root, depth + 1)) return r;
                        // A limit of 1 that returned 0 guarantees that items[0] exists.
                        CSearchValue* operand = v->items[0].get();
                        if (operand->Kind() == kSNSet) {
                            // NOT of a set is the set, negated.
                            auto* s = static_cast<CSearchSet*>(operand);
                            // Toggled, not set, so that NOT NOT 1:3 comes back to the plain set.
                            s->negated = !s->negated;
                            node = std::move(v->items[0]);
                        } else if (operand->Kind() == kSNSimple &&
                                   (operand->GetKeyID() == kSKDeleted || operand->GetKeyID() == kSKSeen ||
                                    operand->GetKeyID() == kSKUndeleted || operand->GetKeyID() == kSKUnflagged)) {
                            // A rewritten key stays a simple one, and IMAPPackSearchKeys can
                            // gather it into the status words: NOT SEEN becomes UNSEEN. NOT
                            // FLAGGED keeps its NOT node and is packed as a NOT record and a
                            // status record of its own.
                            int k = operand->GetKeyID();
                            int to = k == kSKDeleted ? kSKUndeleted : k == kSKSeen ? kSKUnseen
                                   : k == kSKUndeleted ? kSKDeleted : kSKFlagged;
                            node = std::make_unique<CSearchValue>(to, kSNSimple);
                        } else {
                            node = std::move(v);
                        }
                        break;
                    }
                    default:
                        return kSearchCannot;
                }
            }
            items.push_back(std::move(node));
        } catch (const std::bad_alloc&) {
            // Running out of memory is reported as a code; keys read before it stay in items.
            return kIMAP4ErrMemory;
        }
        count++;
    }
    return 0;
}

int IMAPParseSearch(const std::vector<IMAPSearchToken>& tokens, CSearchKey* root) {
    size_t at = 0;
    // The root is both the outermost group and the holder of the character set. A search without a
    // key gives kSearchBad, since limit 0 asks for at least one.
    int r = root->ParseKeys(tokens, &at, 0, root, 0);
    if (r) return r;
    // A ')' that closes nothing.
    if (at != tokens.size()) return kSearchBad;
    return 0;
}

// ---- packing ----------------------------------------------------------------------------------------

namespace {

enum : uint16_t { kRecStart = 1012, kRecAnd = 1013, kRecOr = 1014, kRecNot = 1015, kRecStatus = 1028 };

// Writes one plan. A result other than kPackOK stops the walk at once; callers test it with if
// (r), so kPackOK has to stay zero.
class Packer {
  public:
    explicit Packer(IMAP4SearchPlan* plan) : fPlan(plan) {}

    // Six bytes of header, high byte first: the id, a length that counts the type and the value,
    // and the type. The start record is 03 F4 00 04 00 07 00 01. Room is checked before anything
    // is written, so a refused record leaves no part behind.
    bool Record(uint16_t id, uint16_t type, const void* value, size_t n) {
        if (fPlan->request.size() + 6 + n > kSearchRequestMax) return false;
        uint8_t h[6] = {uint8_t(id >> 8), uint8_t(id), uint8_t((n + 2) >> 8), uint8_t(n + 2), uint8_t(type >> 8),
                        uint8_t(type)};
        fPlan->request.append(reinterpret_cast<const char*>(h), 6);
        fPlan->request.append(static_cast<const char*>(value), n);
        return true;
    }
    // An operator is a record with an empty value: OR is 03 F6 00 02 00 7A.
    bool Op(uint16_t id) { return Record(id, 122, "", 0); }
    bool Status(uint16_t bits) {
        uint8_t b[2] = {uint8_t(bits), uint8_t(bits >> 8)};  // low byte first
        return Record(kRecStatus, 122, b, 2);
    }
    // High byte first, the reverse of the order in Status.
    bool Number(uint16_t id, uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return Record(id, 14, b, 4);
    }
    // The value starts with a length byte, hence the bound: "abc" is sent as 3 and three
    // characters, a value of 4 bytes. A longer string ends in kPackLimit.
    bool Text(uint16_t id, const std::string& s) {
        if (s.size() > 255) return false;
        std::string v(1, char(uint8_t(s.size())));
        v += s;
        return Record(id, 0, v.data(), v.size());
    }

    // One key: in an OR (orContext) or among keys that must all hold. negated: the key's opposite.
    int Emit(const CSearchValue& n, bool negated, bool orContext) {
        int id = n.GetKeyID();
        // negated is carried down the tree, not written at once: NOT only flips it, and each leaf
        // applies it to its own record or local test.
        switch (n.Kind()) {
            case kSNSimple:
                return Simple(id, negated, orContext);
            case kSNNumber: {
                IMAP4SearchLocal t{id == kSKLarger ? IMAP4SearchLocal::kLarger : IMAP4SearchLocal::kSmaller, negated};
                t.number = static_cast<const CSearchNumber&>(n).number;
                return Local(t, orContext);
            }
            case kSNDate: {
                int64_t day = static_cast<const CSearchDate&>(n).unixDay;
                if (id == kSKBefore || id == kSKOn || id == kSKSince) {
                    IMAP4SearchLocal t{id == kSKBefore ? IMAP4SearchLocal::kBefore
                                       : id == kSKOn   ? IMAP4SearchLocal::kOn
                                                       : IMAP4SearchLocal::kSince,
                                       negated};
                    // number is unsigned, so dates before 1970 count as day 0.
                    t.number = uint64_t(std::max<int64_t>(day, 0));
                    return Local(t, orContext);
                }
                // Capped at day 49709, so that even with 86399 added the sum, 4294943999, still
                // fits the 32 bits of the record.
                int64_t secs = std::clamp<int64_t>(day, 0, 0xFFFFFFFFll / 86400 - 1) * 86400;
                uint16_t rec = 0;
                switch (id) {
                    case kSKBefore: rec = 1022; break;
                    case kSKOn: rec = 1023; break;
                    case kSKSince: rec = 1024; secs += 86399; break;
                    case kSKSentBefore: rec = 1025; break;
                    case kSKSentOn: rec = 1026; break;
                    default: rec = 1027; secs += 86399; break;
                }
                return Leaf(negated, [&] { return Number(rec, uint32_t(secs)); });
            }
            case kSNString: {
                const std::string& s = static_cast<const CSearchString&>(n).text;
                if (id == kSKKeyword || id == kSKUnkeyword) {
                    // The two negations cancel out: NOT UNKEYWORD x tests that x is present.
                    IMAP4SearchLocal t{IMAP4SearchLocal::kKeyword, negated != (id == kSKUnkeyword)};
                    t.keyword = s;
                    return Local(t, orContext);
                }
                if (id == kSKText) {
                    // What the core server holds of the text: the body, the subject and stored
                    // header values (the header as FETCH shows it is tested beside it).
                    const uint16_t recs[] = {1021, 1020, 1033};
                    return AnyOf(recs, 3, s, negated, orContext);
                }
                uint16_t rec = id == kSKTo ? 1016 : id == kSKCc ? 1017 : id == kSKBcc ? 1018
                             : id == kSKFrom ? 1019 : id == kSKSubject ? 1020 : 1021;
                return Leaf(negated, [&] { return Text(rec, s); });
            }
            case kSNHeader: {
                IMAP4SearchLocal t{IMAP4SearchLocal::kHeader, negated};
                // A pointer into the key tree, not a copy; the set of a kSNSet key is passed on in
                // the same way.
                t.header = static_cast<const CSearchHeader*>(&n);
                return Local(t, orContext);
            }
            case kSNSet: {
                const auto& s = static_cast<const CSearchSet&>(n);
                return Local(s.mode == 2 ? IMAP4SearchLocal::kUID : IMAP4SearchLocal::kSequence,
                             negated != s.negated, orContext, &s.set);
            }
            case kSNNot:
                return Emit(*static_cast<const CSearchKey&>(n).items[0], !negated, orContext);
            case kSNOr:
            case kSNGroup: {
                const auto& k = static_cast<const CSearchKey&>(n);
                // NOT of an OR holds when neither operand does; NOT of a group when one does not.
                bool any = (n.Kind() == kSNOr) != negated;
                if (!any) {
                    // The records carry no brackets, so several keys that must all hold cannot be
                    // one operand of an OR. A group of one key passes.
                    if (orContext && k.items.size() > 1) return kPackCannot;
                    for (const auto& item : k.items)
                        if (int r = Emit(*item, negated, orContext)) return r;
                    return kPackOK;
                }
                // The operator goes between the operands. NOT (BODY a BODY b) is written as NOT a,
                // OR, NOT b.
                for (size_t i = 0; i < k.items.size(); i++) {
                    if (i && !Op(kRecOr)) return kPackLimit;
                    if (int r = Emit(*k.items[i], negated, true)) return r;
                }
                return kPackOK;
            }
            default:
                return kPackCannot;
        }
    }

    // Top-level status keys gathered into the two words.
    uint16_t required = 0, excluded = 0;

  private:
    // Puts the NOT record before the one that write adds.
    template <class F>
    int Leaf(bool negated, F write) {
        if (negated && !Op(kRecNot)) return kPackLimit;
        return write() ? kPackOK : kPackLimit;
    }
    int AnyOf(const uint16_t* recs, int n, const std::string& s, bool negated, bool orContext) {
        // Negated, this is several tests that must all hold, which an OR cannot take as an
        // operand. Plain TEXT gives 1021 OR 1020 OR 1033; negated, each of the three gets its own
        // NOT and no OR.
        if (negated && orContext) return kPackCannot;
        for (int i = 0; i < n; i++) {
            if (!negated && i && !Op(kRecOr)) return kPackLimit;
            if (negated && !Op(kRecNot)) return kPackLimit;
            if (!Text(recs[i], s)) return kPackLimit;
        }
        return kPackOK;
    }
    int Local(IMAP4SearchLocal::Kind kind, bool negated, bool orContext, const tSequenceSet* set = nullptr) {
        IMAP4SearchLocal t{kind, negated};
        t.set = set;
        return Local(t, orContext);
    }
    int Local(const IMAP4SearchLocal& t, bool orContext) {
        // plan->local is a flat list with no way to say "either", so a local test inside an OR is
        // refused.
        if (orContext) return kPackCannot;
        fPlan->local.push_back(t);
        return kPackOK;
    }
    int Simple(int id, bool negated, bool orContext) {
        uint16_t bit = 0;
        bool has = true;  // the key holds when the bit is set (false: when it is clear)
        switch (id) {
            case kSKAll: case kSKEverything: bit = 0; break;
            case kSKNothing: bit = 0; has = false; break;
            case kSKSeen: bit = 0x80; has = false; break;
            case kSKUnseen: bit = 0x80; break;
            case kSKFlagged: bit = 0x40; break;
            case kSKUnflagged: bit = 0x40; has = false; break;
            case kSKDeleted: bit = 0x10; break;
            case kSKUndeleted: bit = 0x10; has = false; break;
            // A client may set or clear \Draft (kept with the message): tested as FETCH shows it.
            case kSKDraft: return Local(IMAP4SearchLocal::kDraft, negated, orContext);
            case kSKUndraft: return Local(IMAP4SearchLocal::kDraft, !negated, orContext);
            case kSKVoice: bit = 0x100; break;
            case kSKNotVoice: bit = 0x100; has = false; break;
            case kSKAnswered: return Local(IMAP4SearchLocal::kAnswered, negated, orContext);
            case kSKUnanswered: return Local(IMAP4SearchLocal::kUnanswered, negated, orContext);
            case kSKRecent: return Local(IMAP4SearchLocal::kRecent, negated, orContext);
            case kSKOld: return Local(IMAP4SearchLocal::kRecent, !negated, orContext);
            case kSKNew:
                // Recent and unseen; its opposite (seen or old) cannot be split between the core
                // server and the local tests.
                if (negated || orContext) return kPackCannot;
                // Split in two: the unseen half goes to the core server, through the status words
                // if the key is outermost, and the recent half becomes a local test.
                if (int r = Simple(kSKUnseen, false, false)) return r;
                return Local(IMAP4SearchLocal::kRecent, false, false);
            default:
                return kPackCannot;
        }
        if (negated) has = !has;
        // Set when a key asks for deleted messages, whether as DELETED, as a negated UNDELETED or
        // inside an OR.
        if (has && bit == 0x10) fPlan->showDeleted = true;
        // Nothing is written here yet; IMAPPackSearchKeys writes both words after the last key.
        // Keys without a bit, such as kSKNothing, are not gathered.
        if (!orContext && fTop && bit) {
            if (has) required |= bit;
            else excluded |= bit;
            return kPackOK;
        }
        if (bit == 0 && has && !orContext) return kPackOK;  // ALL among keys that must all hold
        // An OR needs a record for each operand, so there ALL is written as a status of 0.
        // kSKNothing is a NOT before that same status.
        if (!has && !Op(kRecNot)) return kPackLimit;
        return Status(bit) ? kPackOK : kPackLimit;
    }

  public:
    // True only while a simple key of the outermost level is being emitted; status keys under a
    // NOT, an OR or a group write their records at once.
    bool fTop = false;

  private:
    IMAP4SearchPlan* fPlan;
};

}  // namespace

// The plan is emptied first and can be used again. After a result other than kPackOK it may hold
// the records and local tests of the keys before the failure.
int IMAPPackSearchKeys(const std::vector<const CSearchValue*>& keys, IMAP4SearchPlan* plan) {
    plan->request.clear();
    plan->local.clear();
    plan->showDeleted = false;
    Packer p(plan);
    const uint8_t one[2] = {0, 1};  // 1012 carries the 16-bit value 1
    if (!p.Record(kRecStart, 7, one, 2)) return kPackLimit;
    for (const CSearchValue* item : keys) {
        // Status keys directly at the outermost level fill the two status words.
        p.fTop = item->Kind() == kSNSimple;
        int r = p.Emit(*item, false, false);
        p.fTop = false;
        if (r) return r;
    }
    bool term = false;
    if (p.required) {
        // One record carries the whole word: UNSEEN FLAGGED is a single status of 0xC0.
        if (!p.Status(p.required)) return kPackLimit;
        term = true;
    }
    // Each excluded bit gets its own NOT, joined by AND to the status term before it. SEEN
    // UNDELETED gives excluded 0x90, written as NOT 0x80 AND NOT 0x10. A new bit in Simple must be
    // added here too, or its exclusion is lost.
    for (uint16_t bit : {uint16_t(0x80), uint16_t(0x40), uint16_t(0x20), uint16_t(0x10), uint16_t(0x08),
                         uint16_t(0x100)}) {
        if (!(p.excluded & bit)) continue;
        if (term && !p.Op(kRecAnd)) return kPackLimit;
        if (!p.Op(kRecNot) || !p.Status(bit)) return kPackLimit;
        term = true;
    }
    return kPackOK;
}

// Passes on borrowed pointers to the outermost keys in their order; root keeps them and must live
// as long as the plan's local tests are used.
int IMAPPackSearch(const CSearchKey& root, IMAP4SearchPlan* plan) {
    std::vector<const CSearchValue*> keys;
    for (const auto& item : root.items) keys.push_back(item.get());
    return IMAPPackSearchKeys(keys, plan);
}
