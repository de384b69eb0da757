/*
 * Parses a binary search request into a tree of conditions and tests items against it; a separate
 * function finds the day that a mail header's Date field names. Parse first turns the records into
 * fTokens, then ParseAnd, ParseOr and ParseUnary move one shared position over them and append to
 * fNodes, whose entries refer to each other by index. Matches evaluates the tree from fRoot. A
 * request without conditions and a failed parse both leave fRoot at -1, which matches every item,
 * so Parse's result has to be checked before Matches is used.
 */
#include "coresrv/core_search.h"

#include <string>
#include <vector>

#include "zp/zp_date.h"

namespace {

// Record ids. The three operators also serve as the op of inner nodes, while a leaf carries its
// term's own id there.
constexpr uint16_t kStart = 1012, kAnd = 1013, kOr = 1014, kNot = 1015;
// Bounds the recursion of ParseUnary. Only chained NOTs deepen it, since AND and OR chains are
// read in loops.
constexpr int kMaxDepth = 200;

// These two ranges decide which value form Parse demands. An id added here also needs its case in
// Eval, or it matches nothing.
bool IsText(uint16_t id) { return (id >= 1016 && id <= 1021) || id == 1033; }
bool IsNumber(uint16_t id) { return (id >= 1022 && id <= 1027) || id == 1029 || id == 1030; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether needle occurs in hay, ASCII letters compared without regard to case.
bool Contains(const std::string& hay, const std::string& needle) {
    // A text term may be empty (a lone zero count byte), and it then matches every item.
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && Lower(hay[i + k]) == Lower(needle[k])) k++;
        if (k == needle.size()) return true;
    }
    return false;
}

// Times within one UTC day become equal: 86400 and 172799 both give 1.
uint32_t Day(uint32_t t) { return t / 86400; }

}  // namespace

// Returns the day counted from 1 January 1970 as day 0, or -1 when there is no Date field or no
// date can be read from it. The time and zone in the field are ignored.
int64_t CoreHeaderDateDay(const std::string& header) {
    // The Date field: a line that starts with its name, unfolded up to the next field.
    size_t at = 0;
    std::string value;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(at, end - at);
        at = end + 1;
        // A blank line ends the header, so a "Date:" in text after it is not taken.
        if (line.empty() || line == "\r") break;
        if (line.size() >= 5 && Lower(line[0]) == 'd' && Lower(line[1]) == 'a' && Lower(line[2]) == 't' &&
            Lower(line[3]) == 'e' && line[4] == ':') {
            value = line.substr(5);
            // Folded lines start with a blank or tab. The added space keeps their words apart from
            // those before.
            while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) {
                end = header.find('\n', at);
                if (end == std::string::npos) end = header.size();
                value += " " + header.substr(at, end - at);
                at = end + 1;
            }
            break;
        }
    }
    if (value.empty()) return -1;
    // Words split at blanks and commas; a weekday, when written, comes first.
    std::vector<std::string> words;
    std::string cur;
    // The extra blank flushes the last word.
    for (char c : value + " ") {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    // Tries each run of three words as day, month, year. In "Tue, 5 Mar 2024 10:00:00" the run at
    // "Tue" fails on its length and the next one, "5 Mar 2024", fits.
    for (size_t i = 0; i + 2 < words.size(); i++) {
        const std::string& d = words[i];
        const std::string& mo = words[i + 1];
        const std::string& y = words[i + 2];
        // These lengths also keep std::stoi within range and make the three month letters below
        // readable.
        if (d.empty() || d.size() > 2 || mo.size() < 3 || y.size() < 2 || y.size() > 4) continue;
        bool digits = true;
        for (char c : d + y) digits &= c >= '0' && c <= '9';
        if (!digits) continue;
        unsigned month = 0;
        for (unsigned k = 0; k < 12; k++)
            if (Lower(mo[0]) == kMonths[k][0] && Lower(mo[1]) == kMonths[k][1] && Lower(mo[2]) == kMonths[k][2])
                month = k + 1;
        if (!month) continue;
        unsigned day = unsigned(std::stoi(d));
        // For example 24 becomes 2024, 99 becomes 1999 and 124 becomes 2024.
        int64_t year = std::stoll(y);
        // Two- and three-digit years as RFC 5322 reads them.
        if (y.size() == 2) year += year < 50 ? 2000 : 1900;
        else if (y.size() == 3) year += 1900;
        // A run of the right shape but out of range ends the search; later words are not tried.
        // The check comes before the year is narrowed to 16 bits.
        if (day < 1 || day > 31 || year < 1904 || year > 9999) return -1;
        ZPDateTimeRec rec{int16_t(year), int16_t(month), int16_t(day), 0, 0, 0, 0};
        ZPSeconds at = 0;
        if (!ZPDateToSeconds(&rec, &at)) return -1;
        return (at - ZPUnixToSeconds(0)) / kZPSecondsPerDay;
    }
    return -1;
}

// Each record is a 16-bit id, length and type, high byte first, then the value. The length counts
// the type and value but not the id or itself: the start record has length 4 and takes 8 bytes. On
// failure the reason goes to *why, which must not be null.
bool CoreSearch::Parse(const uint8_t* p, size_t n, std::string* why) {
    fTokens.clear();
    fNodes.clear();
    fRoot = -1;
    if (n > kMaxBytes) {
        *why = "search request of " + std::to_string(n) + " bytes, more than " + std::to_string(kMaxBytes);
        return false;
    }
    size_t at = 0;
    bool first = true;
    while (at < n) {
        if (n - at < 6) {
            *why = "search record cut short";
            return false;
        }
        uint16_t id = uint16_t(p[at] << 8 | p[at + 1]), len = uint16_t(p[at + 2] << 8 | p[at + 3]),
                 type = uint16_t(p[at + 4] << 8 | p[at + 5]);
        // At least 6 bytes remain here, so the subtraction cannot wrap; a length under 2 would
        // make vn wrap below.
        if (len < 2 || len > n - at - 4) {
            *why = "search record " + std::to_string(id) + " runs past the request";
            return false;
        }
        const uint8_t* v = p + at + 6;
        size_t vn = len - 2u;
        at += 4u + len;
        Token t{id, std::string(), 0};
        bool ok = false;
        if (id == kStart) ok = first && type == 7 && vn == 2 && v[0] == 0 && v[1] == 1;
        else if (first) ok = false;
        else if (id == kAnd || id == kOr || id == kNot) ok = type == 122 && vn == 0;
        else if (IsText(id)) {
            // The count byte must cover exactly the rest of the value, which limits a text to 255
            // bytes.
            ok = type == 0 && vn >= 1 && size_t(v[0]) == vn - 1;
            if (ok) t.text.assign(reinterpret_cast<const char*>(v + 1), vn - 1);
        } else if (IsNumber(id)) {
            ok = type == 14 && vn == 4;
            if (ok) t.number = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        } else if (id == 1028) {
            // The status word travels as raw bytes, low byte first.
            ok = type == 122 && vn == 2;
            if (ok) t.number = uint32_t(v[0]) | uint32_t(v[1]) << 8;
        }
        if (!ok) {
            *why = first && id != kStart ? "search request does not start with record 1012"
                                         : "search record " + std::to_string(id) + " malformed or unknown";
            return false;
        }
        if (!first) fTokens.push_back(t);
        first = false;
    }
    if (first) {
        *why = "empty search request";
        return false;
    }
    if (fTokens.empty()) return true;
    size_t pos = 0;
    fRoot = ParseAnd(&pos, why, 0);
    if (fRoot < 0) return false;
    if (pos != fTokens.size()) {
        *why = "search operator " + std::to_string(fTokens[pos].id) + " without a term before it";
        fRoot = -1;
        return false;
    }
    return true;
}

// and := or { [1013] or }
int CoreSearch::ParseAnd(size_t* at, std::string* why, int depth) {
    int left = ParseOr(at, why, depth + 1);
    // Terms side by side are joined even without a 1013. The terms 1016, 1020, 1014, 1021 read as
    // 1016 AND (1020 OR 1021).
    while (left >= 0 && *at < fTokens.size() && fTokens[*at].id != kOr) {
        if (fTokens[*at].id == kAnd) ++*at;
        int right = ParseOr(at, why, depth + 1);
        if (right < 0) return -1;
        fNodes.push_back(Node{kAnd, std::string(), 0, left, right});
        // An index stays valid when fNodes grows; a pointer might not.
        left = int(fNodes.size() - 1);
    }
    return left;
}

// or := unary { 1014 unary }: OR binds its two neighbours more tightly than the implicit AND.
int CoreSearch::ParseOr(size_t* at, std::string* why, int depth) {
    int left = ParseUnary(at, why, depth + 1);
    while (left >= 0 && *at < fTokens.size() && fTokens[*at].id == kOr) {
        ++*at;
        int right = ParseUnary(at, why, depth + 1);
        if (right < 0) return -1;
        fNodes.push_back(Node{kOr, std::string(), 0, left, right});
        left = int(fNodes.size() - 1);
    }
    return left;
}

// unary := 1015 unary | term
int CoreSearch::ParseUnary(size_t* at, std::string* why, int depth) {
    if (depth > kMaxDepth) {
        *why = "search terms nested too deeply";
        return -1;
    }
    if (*at >= fTokens.size()) {
        *why = "search request ends where a term is due";
        return -1;
    }
    const Token& t = fTokens[*at];
    if (t.id == kNot) {
        ++*at;
        // NOT takes only the next operand, so NOT a OR b means (NOT a) OR b.
        int operand = ParseUnary(at, why, depth + 1);
        if (operand < 0) return -1;
        fNodes.push_back(Node{kNot, std::string(), 0, operand, -1});
        return int(fNodes.size() - 1);
    }
    if (t.id == kAnd || t.id == kOr) {
        *why = "search operator " + std::to_string(t.id) + " where a term is due";
        return -1;
    }
    ++*at;
    fNodes.push_back(Node{t.id, t.text, t.number, -1, -1});
    return int(fNodes.size() - 1);
}

// Day 0 is a real day, so -1 marks a missing sentDay, whereas a zero date or rowDate means none.
int64_t CoreSearch::SentDay(const CoreSearchItem& m) {
    if (m.sentDay >= 0) return m.sentDay;
    if (m.date) return int64_t(Day(m.date));
    return m.rowDate ? int64_t(Day(m.rowDate)) : int64_t(-1);
}

bool CoreSearch::Matches(const CoreSearchItem& item) const { return fRoot < 0 || Eval(fRoot, item); }

bool CoreSearch::Eval(int i, const CoreSearchItem& m) const {
    const Node& n = fNodes[size_t(i)];
    switch (n.op) {
    case kAnd: return Eval(n.left, m) && Eval(n.right, m);
    case kOr: return Eval(n.left, m) || Eval(n.right, m);
    case kNot: return !Eval(n.left, m);
    case 1016: return Contains(m.to, n.text);
    case 1017: return Contains(m.cc, n.text);
    case 1018: return Contains(m.bcc, n.text);
    case 1019: return Contains(m.from, n.text);
    case 1020: return Contains(m.subject, n.text);
    case 1021: return Contains(m.body, n.text);
    case 1033: return Contains(m.headers, n.text);
    // Dates compare by their UTC day, so that SINCE's "date + 86399" and BEFORE's midnight both
    // name the day they were made from. The item's date serves for the sent-date keys as well.
    case 1022: return m.date != 0 && Day(m.date) < Day(n.number);
    // Zero means no date: such an item fails 1022, 1023 and 1024 alike, and a NOT around one of
    // them matches it.
    case 1023: return m.date != 0 && Day(m.date) == Day(n.number);
    case 1024: return m.date != 0 && Day(m.date) >= Day(n.number);
    // The sent-date keys read the day the Date header names, whatever its time and zone.
    case 1025: return SentDay(m) >= 0 && SentDay(m) < int64_t(Day(n.number));
    // The test for a day of at least 0 matters most in 1025, where -1 would otherwise lie before
    // any date.
    case 1026: return SentDay(m) >= 0 && SentDay(m) == int64_t(Day(n.number));
    case 1027: return SentDay(m) >= 0 && SentDay(m) >= int64_t(Day(n.number));
    // Every bit asked for must be set: 0xC0 needs both 0x80 and 0x40, and 0 matches any item.
    case 1028: return (m.status & n.number) == n.number;
    // Both size tests are strict, so an item of exactly the given size meets neither.
    case 1029: return m.size > n.number;
    case 1030: return m.size < n.number;
    default: return false;
    }
}
