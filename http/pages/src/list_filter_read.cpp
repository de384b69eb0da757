// Reading the filter texts of a listing: the expression language into the nodes of an item
// filter, the id text into a set of client ids, and the prefixes that join the two and quantify
// them over a group of rows.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "http/pages/list_filters.h"
#include "http/rules/rule_regex.h"
#include "list_filter_columns.h"
#include "zp/zp_date.h"
#include "http/http_wire.h"
#include "zp/zp_log.h"

namespace {

using listfilter::ValueKind;

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// A value longer than two characters that begins and ends with the same quote loses the pair.
void DropQuotes(std::string* v) {
    if (v->size() > 2 && IsQuote(v->front()) && v->back() == v->front()) *v = v->substr(1, v->size() - 2);
}

// The text from p (just after the opening character) to its closing one: a value ends at the first
// ')' outside double-quoted strings and nested parentheses, a pattern at the first ']' outside
// double-quoted strings and parentheses. p is left after the closing character; false when there
// is none.
bool ReadEnclosed(const char** at, char close, std::string* out) {
    const char* p = *at;
    const char* start = p;
    int32_t depth = 0;
    bool quoted = false;
    for (; *p; p++) {
        const char c = *p;
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (close == ')' && depth == 0) break;
            if (depth > 0) depth--;
        } else if (c == ']' && close == ']' && depth == 0) {
            break;
        }
    }
    if (!*p) return false;
    out->assign(start, size_t(p - start));
    *at = p + 1;
    return true;
}

bool ReadHex8(const char* p, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
        const int c = tolower(static_cast<unsigned char>(p[i]));
        v = v << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *out = v;
    return true;
}

// "[a:b]" as two decimal numbers; the closing ']' is required.
bool ReadBracketPair(const std::string& text, uint32_t* a, uint32_t* b) {
    unsigned long x = 0, y = 0;
    char close = 0;
    if (sscanf(text.c_str(), "[%lu:%lu%c", &x, &y, &close) != 3 || close != ']') return false;
    *a = uint32_t(x);
    *b = uint32_t(y);
    return true;
}

// The (site, id) pair of a ThreadID or MessageID value; false when the value has none of the forms.
// Thread ids are written site first, message ids message first.
bool ReadIDPair(const std::string& text, bool thread, uint32_t localServer, uint32_t* site, uint32_t* id) {
    if (ReadBracketPair(text, site, id)) return true;
    const char* p = text.c_str();
    if (thread && strncasecmp(p, "T-", 2) == 0) p += 2;
    uint32_t first = 0, second = 0;
    if ((*p == 'S' || *p == 's') && ReadHex8(p + 1, &first)) {
        *site = localServer;
        *id = first;
        return true;
    }
    if (ReadHex8(p, &first) && (p[8] == '_' || p[8] == '-') && ReadHex8(p + 9, &second)) {
        *site = thread ? first : second;
        *id = thread ? second : first;
        return true;
    }
    return false;
}

// A date value in whole units: a full date and time (seconds), a date and time to the minute
// (minutes), a date (days), or a number of seconds, "$" before it allowed.
void ReadDate(const std::string& text, uint64_t* units, int64_t* unit) {
    ZPDateTimeRec rec{};
    ZPSeconds seconds = 0;
    if (ZPParseDateTime(text.c_str(), &rec, false)) {
        *unit = 1;
    } else if (ZPParseDateTime5(text.c_str(), &rec)) {
        rec.second = 0;
        *unit = 60;
    } else if (ZPParseDate(text.c_str(), &rec)) {
        rec.hour = rec.minute = rec.second = 0;
        *unit = 86400;
    } else {
        const char* p = text.c_str();
        if (*p == '$') p++;
        *unit = 1;
        *units = uint32_t(strtoul(p, nullptr, 10));
        return;
    }
    if (!ZPDateToSeconds(&rec, &seconds) && seconds != kZPSecondsMax) seconds = 0;
    *units = uint64_t(seconds) / uint64_t(*unit);
}

// The reader of one expression text into the nodes of a filter.
class ExpressionReader {
  public:
    ExpressionReader(HTTPFilterContext& context, std::vector<MLItemFilterNode>* nodes)
        : fContext(context), fNodes(*nodes), fCalendar(context.CalendarOpen()) {}

    bool Read(const char* text) {
        const char* p = text;
        std::vector<int32_t> groups;
        for (;;) {
            while (isspace(static_cast<unsigned char>(*p))) p++;
            if (!*p) break;
            const char c = *p;
            if (c == '(') {
                MLItemFilterNode group;
                group.op = MLItemFilterNode::kGroup;
                if (!Link(std::move(group))) return false;
                groups.push_back(fCurrent);
                p++;
            } else if (c == ')') {
                if (groups.empty()) return false;
                fCurrent = groups.back();
                groups.pop_back();
                p++;
            } else if (c == '*' || c == '|') {
                // Neither stands first nor follows an empty group.
                if (fCurrent < 0) return false;
                const MLItemFilterNode& n = fNodes[size_t(fCurrent)];
                if (n.op == MLItemFilterNode::kGroup && n.firstChild < 0) return false;
                fNodes[size_t(fCurrent)].join = c == '*' ? 0 : 1;
                p++;
            } else if (isdigit(static_cast<unsigned char>(c))) {
                MLItemFilterNode node;
                if (!ReadCondition(&p, &node) || !Link(std::move(node))) return false;
            } else {
                return false;
            }
        }
        return groups.empty();
    }

  private:
    // The first node is the root; a new node is the first child of the current node when that is
    // a group without children, else its next sibling.
    bool Link(MLItemFilterNode&& node) {
        const int32_t at = int32_t(fNodes.size());
        if (at == INT32_MAX) return false;
        fNodes.push_back(std::move(node));
        if (fCurrent >= 0) {
            MLItemFilterNode& cur = fNodes[size_t(fCurrent)];
            if (cur.op == MLItemFilterNode::kGroup && cur.firstChild < 0) cur.firstChild = at;
            else cur.next = at;
        }
        fCurrent = at;
        return true;
    }

    // "field_op(value)" or "field_op[pattern]" at *at.
    bool ReadCondition(const char** at, MLItemFilterNode* node) {
        const char* p = *at;
        uint32_t field = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); p++) {
            field = field * 10 + uint32_t(*p - '0');
            if (field > 0xFFFF) return false;  // no list field has such an id
        }
        p = strchr(p, '_');
        if (!p) return false;
        p++;
        node->fieldID = int32_t(field);
        ReadOperator(&p, node);
        while (*p && *p != '(' && *p != '[') p++;
        if (!*p) return false;
        const bool pattern = *p == '[';
        p++;
        std::string value;
        if (!ReadEnclosed(&p, pattern ? ']' : ')', &value)) return false;
        DropQuotes(&value);
        *at = p;
        node->calendar = fCalendar;
        node->columnKind = SchemaKind(node->fieldID);
        if (pattern) return CompilePattern(value, node);
        Convert(std::move(value), node);
        return true;
    }

    static void ReadOperator(const char** at, MLItemFilterNode* node) {
        const char* p = *at;
        auto tilde = [&]() {
            if (*p == '~') {
                node->ignoreCase = true;
                p++;
            }
        };
        if (*p == '!') {
            node->op = MLItemFilterNode::kNotEqual;
            p++;
            tilde();
            if (*p == '=') p++;
        } else if (*p == '>' || *p == '<') {
            const bool greater = *p == '>';
            p++;
            tilde();
            const bool orEqual = *p == '=';
            if (orEqual) p++;
            node->op = greater ? (orEqual ? MLItemFilterNode::kGreaterEqual : MLItemFilterNode::kGreater)
                               : (orEqual ? MLItemFilterNode::kLessEqual : MLItemFilterNode::kLess);
        } else {
            tilde();
            if (*p == '=') p++;
        }
        *at = p;
    }

    bool CompilePattern(const std::string& pattern, MLItemFilterNode* node) {
        if (pattern.size() > kFilterPatternMax) return false;
        uint8_t code[kFilterPatternCodeRoom];
        const RuleRegex::RegStatus r = node->ignoreCase ? RuleRegex::RegCompNoCase(pattern.c_str(), code, sizeof code)
                                                        : RuleRegex::RegComp(pattern.c_str(), code, sizeof code);
        if (r != RuleRegex::kRegOK) return false;
        node->text.assign(reinterpret_cast<const char*>(code), RuleRegex::RegCodeSize(code));
        node->hasText = true;
        node->isText = true;
        node->op = node->op == MLItemFilterNode::kNotEqual ? MLItemFilterNode::kNotMatches : MLItemFilterNode::kMatches;
        return true;
    }

    // The schema's kind of the column, asked once per field id of the expression.
    int16_t SchemaKind(int32_t field) {
        if (!listfilter::NeedsSchema(field, fCalendar)) return -1;
        auto it = fKinds.find(field);
        if (it != fKinds.end()) return it->second;
        const int16_t kind = fContext.ColumnKind(field);
        fKinds[field] = kind;
        return kind;
    }

    void Convert(std::string value, MLItemFilterNode* node) {
        ValueKind kind = listfilter::ColumnValueKind(node->fieldID, node->calendar, node->columnKind);
        if (kind == ValueKind::kUndecided && (value.empty() || IsQuote(value.front()))) kind = ValueKind::kText;
        switch (kind) {
            case ValueKind::kNumber:
            case ValueKind::kHexNumber:
                node->isNumber = node->hasCached = true;
                node->cached1 = uint64_t(listfilter::ReadNumber(value, kind == ValueKind::kHexNumber));
                return;
            case ValueKind::kDate:
                node->isDate = node->hasCached = true;
                ReadDate(value, &node->cached1, &node->cached2);
                return;
            case ValueKind::kText:
                if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                node->isText = true;
                break;
            case ValueKind::kLocation: {
                int a = 0, b = 0;
                if (sscanf(value.c_str(), "%d_%d", &a, &b) == 2) {
                    node->hasCached = true;
                    node->cached1 = uint64_t(int64_t(a));
                    node->cached2 = b;
                    return;
                }
                break;
            }
            case ValueKind::kThreadID:
            case ValueKind::kMessageID: {
                const bool thread = kind == ValueKind::kThreadID;
                uint32_t site = 0, id = 0;
                node->hasCached = ReadIDPair(value, thread, fContext.LocalServerID(), &site, &id);
                if (node->hasCached) {
                    node->cached1 = site;
                    node->cached2 = id;
                }
                HTTPLog(8, thread ? "Generated ThreadID column filter, cached=%d, SiteID=%u, ThreadID=%u"
                                  : "Generated MessageID column filter, cached=%d, SiteID=%u, MsgID=%u",
                        int(node->hasCached), unsigned(site), unsigned(id));
                if (node->hasCached) return;
                break;
            }
            case ValueKind::kUndecided: break;
        }
        node->text = std::move(value);
        node->hasText = true;
    }

    HTTPFilterContext& fContext;
    std::vector<MLItemFilterNode>& fNodes;
    const bool fCalendar;
    int32_t fCurrent = -1;
    std::map<int32_t, int16_t> fKinds;
};

// The mode prefix of an expression given with ids: an optional '!' and one of '*', '|', '^'
// ('!' before anything else: neither), then one '_'.
int32_t ReadModePrefix(const char** at) {
    const char* p = *at;
    int32_t mode = kFilterOr;
    const bool negated = *p == '!';
    if (negated) p++;
    bool prefix = negated;
    switch (*p) {
        case '*': mode = negated ? kFilterNotBoth : kFilterAnd; p++; prefix = true; break;
        case '|': mode = negated ? kFilterNeither : kFilterOr; p++; prefix = true; break;
        case '^': mode = negated ? kFilterBothOrNeither : kFilterXor; p++; prefix = true; break;
        default:
            if (negated) mode = kFilterNeither;
    }
    if (prefix && *p == '_') p++;
    *at = p;
    return mode;
}

// A group quantifier ('{' all rows, '}' no row, '$' any row, '%' not all rows; none: any row),
// then one '_'.
int32_t ReadQuantifier(const char** at) {
    const char* p = *at;
    int32_t q = kGroupAnyRow;
    switch (*p) {
        case '{': q = kGroupAllRows; break;
        case '}': q = kGroupNoRow; break;
        case '$': q = kGroupAnyRow; break;
        case '%': q = kGroupNotAllRows; break;
        default: return q;
    }
    p++;
    if (*p == '_') p++;
    *at = p;
    return q;
}

// The id text into a new set: a leading '~' negates it; tokens split at ';' (each at most 256
// characters), '!' before one excludes it; "MyPeople", "Me" and decimal ids, other tokens passed
// over. False when an id cannot be kept; *out stays empty for a set with no entries that is not
// negated.
bool ReadIDs(HTTPFilterContext& context, const char* text, std::unique_ptr<MLItemIDSet>* out) {
    std::unique_ptr<MLItemIDSet> set(new (std::nothrow) MLItemIDSet);
    if (!set) return false;
    const char* p = text;
    if (*p == '~') {
        set->negated = true;
        p++;
    }
    while (*p) {
        const char* end = strchr(p, ';');
        const size_t n = end ? size_t(end - p) : strlen(p);
        std::string token(p, std::min<size_t>(n, 256));
        p += n;
        if (*p == ';') p++;
        bool excluded = false;
        if (!token.empty() && token[0] == '!') {
            excluded = true;
            token.erase(0, 1);
        }
        if (strcasecmp(token.c_str(), "MyPeople") == 0) {
            std::vector<int32_t> people;
            if (!context.PeopleCIDs(&people)) continue;
            for (int32_t id : people)
                if (!set->Add(id, excluded)) return false;
        } else if (strcasecmp(token.c_str(), "Me") == 0) {
            if (!set->Add(context.UserCID(), excluded)) return false;
        } else if (!token.empty() && isdigit(static_cast<unsigned char>(token[0]))) {
            const unsigned long long v = strtoull(token.c_str(), nullptr, 10);
            if (!set->Add(int32_t(v > uint64_t(INT32_MAX) ? INT32_MAX : v), excluded)) return false;
        }
    }
    if (set->Count() == 0 && !set->negated) set.reset();
    *out = std::move(set);
    return true;
}

// The expression (after its mode prefix when ids are given) and the ids into their parts.
bool ReadParts(HTTPFilterContext& context, const char* expression, const char* ids, MLItemFilter* into,
               int32_t* prefixMode) {
    *prefixMode = kFilterOr;
    if (expression) {
        const char* p = expression;
        if (ids) *prefixMode = ReadModePrefix(&p);
        ExpressionReader reader(context, &into->nodes);
        if (!reader.Read(p)) {
            into->Destroy();
            return false;
        }
    }
    if (ids && !ReadIDs(context, ids, &into->ids)) {
        into->Destroy();
        return false;
    }
    return true;
}

int32_t ModeOf(const MLItemFilter& f, int32_t prefixMode) {
    if (f.HasRoot() && f.ids) return prefixMode;
    return f.HasRoot() ? kFilterExpressionOnly : kFilterIDsOnly;
}

}  // namespace

bool BuildItemFilter(HTTPFilterContext& context, std::unique_ptr<MLItemFilter>* out, const char* expression,
                     const char* ids) {
    if (!out) return false;
    std::unique_ptr<MLItemFilter> f(new (std::nothrow) MLItemFilter);
    if (!f) return false;
    int32_t prefixMode = kFilterOr;
    if (!ReadParts(context, expression, ids, f.get(), &prefixMode)) return false;
    if (!f->HasRoot() && !f->ids) return true;
    f->mode = ModeOf(*f, prefixMode);
    *out = std::move(f);
    return true;
}

bool BuildGroupFilter(HTTPFilterContext& context, std::unique_ptr<MLItemGroupFilter>* out, const char* expression,
                      const char* ids) {
    if (!out) return false;
    int32_t prefixMode = kFilterOr;
    int32_t expressionQuantifier = kGroupAnyRow, idQuantifier = kGroupAnyRow;
    if (expression) {
        if (ids) prefixMode = ReadModePrefix(&expression);
        expressionQuantifier = ReadQuantifier(&expression);
    }
    if (ids) idQuantifier = ReadQuantifier(&ids);
    std::unique_ptr<MLItemFilter> items;
    if (!BuildItemFilter(context, &items, expression, ids) || !items) return false;
    std::unique_ptr<MLItemGroupFilter> g(new (std::nothrow) MLItemGroupFilter);
    if (!g) return false;
    g->expressionQuantifier = expressionQuantifier;
    g->idQuantifier = idQuantifier;
    g->filter.MoveFrom(*items);
    g->mode = ModeOf(g->filter, prefixMode);
    g->filter.mode = g->mode;
    *out = std::move(g);
    return true;
}
