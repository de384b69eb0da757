// The built-in functions of IS Script (@split, @list, @substr, ...).
#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "charset/cptext.h"
#include "data/rule_forms.h"
#include "http/doc_links.h"
#include "http/percent_coding.h"
#include "http/rules/rule_regex.h"
#include "http/script/is_script.h"
#include "http/text_helpers.h"
#include "http/var_tables.h"
#include "is_script_tree.h"
#include "script_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_random.h"
#include "zp/zp_string.h"

using namespace RuleRegex;

namespace {

// Runs one built-in function call of an expression and leaves the result in the call's own node.
// ISEvalFunction wraps that node in a short-lived tISCall, whose Dispatch picks a method by name;
// the method checks the kinds of its arguments, computes, and sets a text or a number. A wrong
// argument is logged and gives 0 with a true return, while a result that is too long returns
// false. Several methods use the connection's expandBuf as scratch space, so its content has to be
// copied or consumed before the next use. The two XPath functions depend on a process-wide hook
// that is installed from outside.
tSOAPQueryHook gSOAPQuery = nullptr;

// The set URLEscape uses when the call has no second argument; a second argument replaces it and
// does not add to it.
const char kUrlReserved[] = "<>\"#%{}|\\^~[]()'`/?+:&";

// Argument type letters: 's' text, 'n' number, 'r' pattern, 'v' a variable that stayed one.
bool Is(const CParseNode* a, const char* types) {
    // A missing argument matches no type, so optional arguments can be tested without a null check
    // of their own.
    if (!a) return false;
    char t;
    switch (a->value.kind) {
    case kTokString: t = 's'; break;
    case kTokRegExp: t = 'r'; break;
    case kTokVariable: t = 'v'; break;
    // Whatever is not a text, pattern or variable counts as a number, so a new token kind would be
    // accepted as 'n' until it gets its own case.
    default: t = 'n'; break;
    }
    return strchr(types, t) != nullptr;
}

// Gives 0 for a missing argument, a pattern, an unresolved variable and a failed conversion alike,
// so callers that must tell these from a real 0 check with Is first. A text is not refused here;
// ISNodeNumber decides whether it converts.
int64_t Num(CParseNode* a) {
    int64_t v = 0;
    if (!a || a->value.kind == kTokRegExp || a->value.kind == kTokVariable) return 0;
    if (!ISNodeNumber(a, &v)) return 0;
    return v;
}

bool ValidUTF8(const std::string& s) { return s.empty() || CheckUTF8(s.data(), uint32_t(s.size()), 0) == 0; }

// Holds the state of one call. It owns neither the evaluation nor the nodes, and name points into
// the function node's text, so it must not be used once that text has changed.
class tISCall {
  public:
    tISCall(tISScriptEval& e, CParseNode* f) : ev(e), func(f), name(f->value.text.c_str() + 1) {
        // The arguments form a chain: the first is the left child of the function node, and each
        // further one is the left child of the one before. Only three are kept in args; Length and
        // Escape walk the chain themselves to reach the rest.
        CParseNode* a = f->left;
        for (int i = 0; i < 3 && a; i++, a = a->left) args[i] = a;
        CParseNode* rest = args[2] ? args[2]->left : nullptr;
        count = (args[0] != nullptr) + (args[1] != nullptr) + (args[2] != nullptr);
        for (; rest; rest = rest->left) count++;
    }

    bool Dispatch();

  private:
    bool Split();
    bool List();
    bool Substr();
    bool Length();
    bool IndexOf();
    bool Escape(bool html);
    bool Case(bool upper);
    bool URLEscape();
    bool Rand();
    bool FontSize();
    bool Format();
    bool MacroDefined();
    bool RuleActionSubform();
    bool RuleConditionSubform();
    bool XPath(bool soap);

    // An argument error: logged, the call gives 0 and the expression goes on.
    bool ArgError(const char* message) {
        // The log line comes before the result is set, because name points into the text of the
        // node that ISSetNumber is about to work on.
        ISLog(ev.conn, 0, "%s @%s in expression '%s'", message, name, ev.ExprForLog().c_str());
        ISSetNumber(func, 0);
        return true;
    }
    bool Text(const char* text, size_t n) {
        if (!ISSetText(func, text, n)) return TooLong();
        return true;
    }
    bool Text(const std::string& s) { return Text(s.data(), s.size()); }
    bool Number(int64_t v) {
        ISSetNumber(func, v);
        return true;
    }
    // Unlike ArgError, this sets no result and returns false, which Dispatch passes on to the
    // caller of ISEvalFunction.
    bool TooLong() {
        ISLog(ev.conn, 0, "Result longer than 8191 characters in IS Script expression '%s'",
              ev.ExprForLog().c_str());
        return false;
    }
    CParseNode* Arg(int i) { return args[i]; }
    // Returns a copy, so a method can hold the texts of several arguments at once. Callers check
    // that the argument exists first.
    std::string ArgText(int i) { return ISNodeText(args[i]); }

    tISScriptEval& ev;
    CParseNode* func;
    const char* name;  // without its '@'
    CParseNode* args[3] = {nullptr, nullptr, nullptr};
    int count = 0;
};

// The table serves the methods without a parameter; names that share a method and differ by a flag
// are compared after it. Case is ignored, so @Split and @SPLIT run the same method.
bool tISCall::Dispatch() {
    struct Entry {
        const char* name;
        bool (tISCall::*run)();
    };
    static const Entry table[] = {
        {"split", &tISCall::Split},
        {"list", &tISCall::List},
        {"substr", &tISCall::Substr},
        {"length", &tISCall::Length},
        {"indexof", &tISCall::IndexOf},
        {"urlescape", &tISCall::URLEscape},
        {"rand", &tISCall::Rand},
        {"fontsize", &tISCall::FontSize},
        {"format", &tISCall::Format},
        {"macrodefined", &tISCall::MacroDefined},
        {"ruleactionsubform", &tISCall::RuleActionSubform},
        {"ruleconditionsubform", &tISCall::RuleConditionSubform},
    };
    for (const Entry& e : table)
        if (strcasecmp(name, e.name) == 0) return (this->*e.run)();
    if (strcasecmp(name, "escape") == 0) return Escape(false);
    if (strcasecmp(name, "mlescape") == 0) return Escape(true);
    if (strcasecmp(name, "upper") == 0) return Case(true);
    if (strcasecmp(name, "lower") == 0) return Case(false);
    if (strcasecmp(name, "xpath") == 0) return XPath(false);
    if (strcasecmp(name, "soapxpath") == 0) return XPath(true);
    // An unknown name can be arbitrary script text, so it is escaped for the log. ArgError prints
    // the name as it is, since by then it has matched a known one.
    ISLog(ev.conn, 0, "unknown IS Script function @%s in expression '%s'", LogEscapeText(name, 100).c_str(),
          ev.ExprForLog().c_str());
    return Number(0);
}

// Returns the text before the first separator and, if the first argument is a variable, stores the
// text behind the separator back into it, so repeated calls walk through a list. With x holding
// "a;b;c" and the separator ";", the first call gives "a" and leaves "b;c" in x.
bool tISCall::Split() {
    CParseNode *a1 = Arg(0), *a2 = Arg(1);
    if (!a1 || !a2) return ArgError("missing arguments to IS Script function");
    if (!Is(a1, "vs")) return ArgError("invalid first argument to IS Script function");
    if (!Is(a2, "snr")) return ArgError("invalid second argument to IS Scriptfunction");
    tISScriptConn& c = ev.conn;
    // The unexpanded reference is kept because the variable's name is taken from it further down.
    const std::string ref = a1->value.text;
    if (!SubstituteVars(c, ref.c_str(), c.expandBuf, sizeof c.expandBuf))
        return ArgError("unable to process string in IS Script function");
    const std::string text = c.expandBuf;
    // An empty list returns before the variable is written, so an exhausted variable stays as it
    // is.
    if (text.empty()) return Text("", 0);
    // at is the start of the separator and after the first byte behind it; npos means that none
    // was found, and then the whole text is the head and the rest is empty.
    size_t at = std::string::npos, after = 0;
    if (Is(a2, "r")) {
        const uint8_t* code = ev.Regex(a2);
        const char* start = nullptr;
        // A pattern that matches the empty text would leave the list as it is: it separates nothing.
        const char* last = code && !RegMatchAt("", 0, code, "", nullptr) ? RegSearch(text.c_str(), code, &start) : nullptr;
        if (last && start && last >= start) {
            // RegSearch returns the last matched character, not the one behind it, hence the + 1.
            // For "a, b" and a pattern matching ", " start is 1 and last is 2, so after is 3, the
            // head "a" and the rest "b".
            at = size_t(start - text.c_str());
            after = size_t(last - text.c_str()) + 1;
        }
    } else if (Is(a2, "n")) {
        // A number is the code of a single separator byte, so 59 splits at ';'. Codes outside 1 to
        // 255 find nothing.
        int64_t code = Num(a2);
        size_t pos = code > 0 && code < 256 ? text.find(char(code)) : std::string::npos;
        if (pos != std::string::npos) at = pos, after = pos + 1;
    } else {
        const std::string sep = ISNodeText(a2);
        // An empty separator would be found at position 0 and leave the list unchanged on every
        // call, so it counts as not found.
        size_t pos = sep.empty() ? std::string::npos : text.find(sep);
        if (pos != std::string::npos) at = pos, after = pos + sep.size();
    }
    const bool isVar = a1->value.kind == kTokVariable;
    std::string head = at == std::string::npos ? text : text.substr(0, at);
    std::string rest = at == std::string::npos ? std::string() : text.substr(after);
    if (isVar && c.templateVars) {
        std::string var = ref;
        // Reduces the reference to the bare name: "${abc}" has 6 characters, so substr(2, 3) gives
        // "abc"; "$abc" loses just its first character.
        if (var.size() >= 3 && var[1] == '{' && var.back() == '}') var = var.substr(2, var.size() - 3);
        else if (!var.empty() && var[0] == '$') var = var.substr(1);
        // A failed store is treated as memory exhaustion and ends the evaluation instead of giving
        // a list that never gets shorter.
        if (!c.templateVars->SetVar(var.c_str(), rest.c_str())) throw std::bad_alloc();
    }
    return Text(head);
}

// Finds the item with the wanted number in a list such as "red;green=5;blue". Numbering starts at
// 0, "=n" sets the number, and an item without it follows its predecessor: red is 0, green 5 and
// blue 6. If no item has the number, the result is an empty text.
bool tISCall::List() {
    CParseNode *a1 = Arg(0), *a2 = Arg(1);
    if (!a1 || !a2) return ArgError("missing arguments to IS Script function");
    if (!Is(a1, "s")) return ArgError("invalid first argument to IS Script function");
    const std::string list = ArgText(0);
    if (list.empty()) return Text("", 0);
    if (!Is(a2, "n")) return ArgError("invalid second argument to IS Script function");
    const int64_t want = Num(a2);
    int64_t number = 0;
    size_t p = 0;
    // q stops at list.size() at the latest, so after the last item p becomes size + 1 and the loop
    // ends. The <= also admits the empty item behind a trailing ';'.
    while (p <= list.size()) {
        // One item: up to the next ';' outside double quotes (the quotes stay in the item).
        bool quoted = false;
        size_t q = p;
        while (q < list.size() && (quoted || list[q] != ';')) {
            if (list[q] == '"') quoted = !quoted;
            q++;
        }
        // At most 255 bytes of an item are kept and searched for '='. p moves on from q, not from
        // the shortened item, so the next item still starts in the right place.
        std::string item = list.substr(p, std::min(q - p, size_t(255)));
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            number = ReadDecimal32(item.c_str() + eq + 1);
            item.resize(eq);
        }
        if (number == want) return Text(item);
        number++;
        p = q + 1;
    }
    return Text("", 0);
}

// Has two forms: a byte offset with an optional length, or a pattern whose first match is the
// result. Both end up as offset and length and share the range checks at the end.
bool tISCall::Substr() {
    CParseNode *a1 = Arg(0), *a2 = Arg(1), *a3 = Arg(2);
    if (!a1 || !a2) return ArgError("missing arguments to IS Script function");
    if (!Is(a1, "snrv")) return ArgError("invalid first argument to IS Script function");
    const std::string text = ArgText(0);
    if (text.empty()) return Text("", 0);
    if (!Is(a2, "nr")) return ArgError("invalid second argument to IS Script function");
    if (!ValidUTF8(text)) return ArgError("unable to process string in IS Script function");
    // A length of -1 stands for the rest of the text and is replaced once the offset has been
    // checked.
    int64_t offset = 0, length = -1;
    if (Is(a2, "n")) {
        offset = int32_t(Num(a2));
        if (a3) {
            if (!Is(a3, "n")) return ArgError("invalid third argument to IS Script function");
            length = int32_t(Num(a3));
        }
    } else {
        if (a3) return ArgError("illegal third argument in regexp form of IS Script function");
        const uint8_t* code = ev.Regex(a2);
        const char* start = nullptr;
        const char* last = code ? RegSearch(text.c_str(), code, &start) : nullptr;
        if (last && start) {
            offset = start - text.c_str();
            // The match includes its last character, hence the + 1; an end before the start is an
            // empty match.
            length = last >= start ? last - start + 1 : 0;
        } else {
            // Without a match the result is empty; leaving -1 here would return the whole text.
            length = 0;
        }
    }
    // An offset equal to the size is allowed and gives an empty text.
    if (offset < 0 || offset > int64_t(text.size())) return ArgError("invalid offset to IS Script function");
    // Comparing with what remains behind the offset avoids a sum of offset and length. For
    // "abcdef" with offset 2 and length 10, 4 bytes remain and the result is "cdef".
    if (length < 0 || length > int64_t(text.size()) - offset) length = int64_t(text.size()) - offset;
    std::string part = text.substr(size_t(offset), size_t(length));
    // A cut inside a character would hand on a broken text.
    if (!ValidUTF8(part)) return ArgError("unable to process string in IS Script function");
    return Text(part);
}

bool tISCall::Length() {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError(" invalid argument to function");
    int64_t total = 0;
    int n = 0;
    // Adds up bytes, not characters, over the whole argument chain, plus one for each gap between
    // arguments: "ab" and "cde" give 2 + 3 + 1 = 6.
    for (CParseNode* a = Arg(0); a; a = a->left, n++) total += int64_t(strlen(ISNodeText(a))) + (n > 0 ? 1 : 0);
    return Number(total);
}

// Returns the byte offset of the first hit, or -1.
bool tISCall::IndexOf() {
    CParseNode *a1 = Arg(0), *a2 = Arg(1), *a3 = Arg(2);
    if (!a1) return ArgError("missing arguments to IS Script function");
    if (!Is(a1, "sr")) return ArgError(" invalid first argument to function");
    const std::string text = ArgText(0);
    // Tested before the second argument, so an empty text gives -1 even if that argument is
    // missing.
    if (text.empty()) return Number(-1);
    if (!a2) return ArgError("missing arguments to IS Script function");
    const char* t = text.c_str();
    const char* hit = nullptr;
    if (Is(a2, "s")) {
        const std::string what = ArgText(1);
        if (what.empty()) return ArgError("invalid second argument to IS Script function");
        if (a3 && Is(a3, "n") && Num(a3) != 0) {
            hit = ZPStrIStr(t, what.c_str());
        } else {
            hit = what.size() == 1 ? strchr(t, what[0]) : strstr(t, what.c_str());
        }
    } else if (Is(a2, "n")) {
        int64_t code = Num(a2);
        // Code 0 must stay out: strchr would find the terminating zero and report the text's
        // length as a hit.
        hit = code > 0 && code < 256 ? strchr(t, char(code)) : nullptr;
    } else if (Is(a2, "r")) {
        const uint8_t* code = ev.Regex(a2);
        const char* start = nullptr;
        if (code && RegSearch(t, code, &start)) hit = start;
    } else {
        return ArgError("invalid second argument to IS Script function");
    }
    return Number(hit ? hit - t : -1);
}

// Escapes the arguments one after another into expandBuf and returns them joined without a
// separator. Only the first argument's kind is checked, and a pattern is accepted there only in
// the HTML form.
bool tISCall::Escape(bool html) {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), html ? "snr" : "sn")) return ArgError("invalid argument to IS Script function");
    tISScriptConn& c = ev.conn;
    char* out = c.expandBuf;
    char* const limit = c.expandBuf + sizeof c.expandBuf;
    *out = 0;
    for (CParseNode* a = Arg(0); a; a = a->left) {
        const char* text = ISNodeText(a);
        const char* stopped = nullptr;
        if (html) {
            // out moves forward with each argument, so the space offered is what the earlier ones
            // have left.
            out = HTMLEscapeN(text, strlen(text), out, size_t(limit - out), &stopped);
        } else {
            out = BackslashEscape(text, out, size_t(limit - out), c.escapeChars, "\r\n", &stopped);
        }
        // stopped marks where the escaping ended in the input; if characters remain there, the
        // buffer was too small and the call fails rather than return a cut text.
        if (stopped && *stopped) return TooLong();
    }
    return Text(c.expandBuf, size_t(out - c.expandBuf));
}

bool tISCall::Case(bool upper) {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError("invalid argument to IS Script function");
    std::string text = ArgText(0);
    if (!ValidUTF8(text)) return ArgError("unable to process string in IS Script function");
    // Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside both
    // ranges, so such characters pass through whole.
    for (char& ch : text) {
        if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 32);
        if (!upper && ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    }
    return Text(text);
}

bool tISCall::URLEscape() {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError("invalid argument to IS Script function");
    const std::string text = ArgText(0);
    if (text.empty()) return Text("", 0);
    std::string reserved = kUrlReserved;
    if (Arg(1)) {
        if (!Is(Arg(1), "sv")) return ArgError("invalid second argument to IS Script function");
        reserved = ArgText(1);
    }
    std::string out;
    size_t pathAt = 0;
    size_t colon = text.find("://");
    if (colon != std::string::npos) {
        out = text.substr(0, colon + 3);
        pathAt = colon + 3;
    }
    const std::string path = text.substr(pathAt);
    // The loop writes a slash only behind a segment, so a leading one has to be written here.
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) out += '/';
    char seg[256];
    // A segment of 255 bytes with each byte written as %XX takes 765 characters, well within this
    // buffer.
    char enc[3 * 255 * 4 + 1];
    size_t p = 0;
    while (p < path.size()) {
        size_t q = path.find_first_of("/\\", p);
        if (q == std::string::npos) q = path.size();
        // Neighbouring slashes give an empty segment, which is skipped, so a run of them shrinks
        // to one.
        if (q > p) {
            size_t n = std::min(q - p, size_t(255));
            memcpy(seg, path.data() + p, n);
            seg[n] = 0;
            char* end = PercentEncode(seg, enc, sizeof enc, reserved.c_str(), 20000);
            out.append(enc, size_t(end - enc));
            out += '/';
            if (out.size() > kISScriptMaxResult - 1) return TooLong();
        }
        p = q + 1;
    }
    bool keepSlash = path.size() <= 1 || path.back() == '/' || path.back() == '\\';
    // Each segment was written with a '/' behind it, so the last one is taken off again if the
    // input did not end in a slash. The size test protects the slashes of the copied "://".
    if (!keepSlash && !out.empty() && out.back() == '/' && out.size() > pathAt) out.pop_back();
    return Text(out);
}

bool tISCall::Rand() {
    // A missing argument or one that is not a number gives a maximum of 0 and no error. A negative
    // number becomes a very large unsigned one and so reaches the 64-bit generator.
    uint64_t max = Arg(0) && Is(Arg(0), "n") ? uint64_t(Num(Arg(0))) : 0;
    uint64_t v;
    // The maximum selects the generator's width, so the casts lose nothing: 65534 still uses 16
    // bits, 70000 uses 32.
    if (max <= 65534) {
        v = ZPRandom16(uint16_t(max));
    } else if (max <= 4294967294u) {
        v = ZPRandom32(uint32_t(max));
    } else {
        v = ZPRandom64(max);
    }
    return Number(int64_t(v));
}

bool tISCall::FontSize() {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError(" invalid argument to function");
    int32_t size = int32_t(Num(Arg(0)));
    // Clamped before the cast to 16 bits, which would otherwise wrap: 40000 becomes 32767.
    if (size > INT16_MAX) size = INT16_MAX;
    if (size < INT16_MIN) size = INT16_MIN;
    return Number(ScaleFontSizeForBrowser(int16_t(size), ev.conn.session));
}

// The format with its first conversion kept as one 64-bit integer, floating-point or text
// conversion; the rest of the conversions removed. kind: 'i', 'f', 's', or 0 when none survived.
std::string RewriteFormat(const std::string& in, char* kind) {
    // Format hands the result to snprintf with exactly one value, so at most one conversion may
    // remain and kind must name the type it reads.
    std::string out;
    *kind = 0;
    bool done = false;
    for (size_t i = 0; i < in.size();) {
        if (in[i] != '%') {
            if (out.size() < 253) out += in[i];
            i++;
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '%') {
            // Both characters go in together or not at all; a single '%' would start a new
            // conversion in the rewritten format.
            if (out.size() < 252) out += "%%";
            i += 2;
            continue;
        }
        // A conversion: width, precision and length modifiers, then its letter.
        size_t j = i + 1;
        std::string width, precision;
        bool dot = false, refused = false;
        for (; j < in.size(); j++) {
            char c = in[j];
            if (c >= '0' && c <= '9') {
                (dot ? precision : width) += c;
            } else if (c == '.') {
                dot = true;
            } else if (c == 'I') {
                while (j + 1 < in.size() && in[j + 1] >= '0' && in[j + 1] <= '9') j++;  // "I64"
            } else if (c == '*' || c == 'l' || c == 'h' || c == 'z' || c == 't' || c == 'w') {
                // These are dropped: '*' would make snprintf read one more argument, and a length
                // modifier would contradict the one added below.
                continue;
            } else {
                break;
            }
        }
        char letter = j < in.size() ? in[j] : 0;
        i = j < in.size() ? j + 1 : j;
        // Only the first conversion can survive; a flag or an unknown letter removes it.
        if (done) continue;
        // Set before the checks, so a refused first conversion is not replaced by a later one;
        // kind then stays 0.
        done = true;
        char k = 0;
        // The letter is 0 if the format ends inside the conversion. It is tested first because
        // strchr would find the terminating zero.
        if (letter && strchr("diuxXoc", letter)) k = 'i';
        else if (letter && strchr("efg", letter)) k = 'f';
        else if (letter == 's') k = 's';
        // The digit count is checked first, which keeps the values given to atoi small.
        if (width.size() > 4 || precision.size() > 4 || atoi(width.c_str()) > 8191 ||
            atoi(precision.c_str()) > 8191)
            refused = true;
        if (!k || refused) continue;
        std::string conv = "%" + width + (dot ? "." + precision : std::string());
        // Integers get the 64-bit modifier that matches Num: "%05ld" becomes "%05" followed by
        // PRId64. 'c' gets none, since it reads an int.
        if (k == 'i') {
            switch (letter) {
            case 'u': conv += PRIu64; break;
            case 'x': conv += PRIx64; break;
            case 'X': conv += PRIX64; break;
            case 'o': conv += PRIo64; break;
            case 'c': conv += "c"; break;
            default: conv += PRId64; break;
            }
        } else {
            conv += letter;
        }
        // A conversion that no longer fits is left out whole, and kind stays 0.
        if (out.size() + conv.size() > 250) continue;
        out += conv;
        *kind = letter == 'c' ? 'c' : k;
    }
    return out;
}

bool tISCall::Format() {
    CParseNode *a1 = Arg(0), *a2 = Arg(1);
    if (!a1) return ArgError("missing argument to IS Script function");
    if (!Is(a1, "sv")) return ArgError("invalid argument to IS Script function");
    if (!a2) return ArgError("missing second argument to IS Script function");
    if (!Is(a2, "svnr")) return ArgError("invalid second argument to IS Script function");
    char kind;
    const std::string format = RewriteFormat(ArgText(0), &kind);
    // A format without a usable conversion gives an empty text, even if it contains other
    // characters.
    if (!kind) return Text("", 0);
    tISScriptConn& c = ev.conn;
    int n;
    switch (kind) {
    // The value's type in each case has to match the conversion that RewriteFormat wrote, because
    // snprintf cannot check it.
    case 'i': n = snprintf(c.expandBuf, sizeof c.expandBuf, format.c_str(), Num(a2)); break;
    case 'c': n = snprintf(c.expandBuf, sizeof c.expandBuf, format.c_str(), int(Num(a2))); break;
    // Num yields whole numbers, so "%.2f" with 3 gives "3.00".
    case 'f': n = snprintf(c.expandBuf, sizeof c.expandBuf, format.c_str(), double(Num(a2))); break;
    default: n = snprintf(c.expandBuf, sizeof c.expandBuf, format.c_str(), ArgText(1).c_str()); break;
    }
    if (n < 0) return Text("", 0);
    // snprintf returns the length the full text would have had, so this also catches output that
    // was cut at the end of the buffer.
    if (size_t(n) > kISScriptMaxResult) return TooLong();
    // strlen is used instead of n because "%c" with the value 0 writes a zero byte, and the text
    // ends there.
    return Text(c.expandBuf, strlen(c.expandBuf));
}

bool tISCall::MacroDefined() {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "sv")) return ArgError(" invalid argument to function");
    const std::string macro = ArgText(0);
    // A connection without a macro table answers 0, the same as for an undefined macro.
    return Number(ev.conn.macros && ev.conn.macros->IsMacroDefined(macro.c_str()) ? 1 : 0);
}

bool tISCall::RuleActionSubform() {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError(" invalid argument to function");
    // The leading :: selects the global function; without it the name would mean this method.
    return Number(::RuleActionSubform(int32_t(Num(Arg(0)))));
}

bool tISCall::RuleConditionSubform() {
    if (!Arg(0)) return ArgError("missing first argument to IS Script function");
    if (!Is(Arg(0), "svnr")) return ArgError(" invalid first argument to function");
    if (!Arg(1)) return ArgError("missing second argument to IS Script function");
    if (!Is(Arg(1), "svnr")) return ArgError(" invalid second argument to function");
    return Number(::RuleConditionSubform(int32_t(Num(Arg(0))), int32_t(Num(Arg(1)))));
}

// Returns the text found by the hook, but only if the type it reports equals the third argument
// exactly. Empty names, no hook, no hit or another type give an empty text without a log line.
bool tISCall::XPath(bool soap) {
    if (!Arg(0)) return ArgError("missing argument to IS Script function");
    if (!Is(Arg(0), "sv")) return ArgError(" invalid first argument to function");
    if (!Arg(1) || !Arg(2)) return ArgError("missing arguments to IS Script function");
    if (!Is(Arg(1), "sv")) return ArgError("invalid second argument to IS Script function");
    if (!Is(Arg(2), "sv")) return ArgError("invalid third argument to IS Script function");
    const std::string ns = ArgText(0), element = ArgText(1), type = ArgText(2);
    std::string foundType, text;
    // The order matters: the hook is tested before it is called, and foundType is compared only
    // after the hook has reported success.
    if (!ns.empty() && !element.empty() && gSOAPQuery &&
        gSOAPQuery(ev.conn.session, soap, ns.c_str(), element.c_str(), &foundType, &text) && foundType == type)
        return Text(text);
    return Text("", 0);
}

}  // namespace

// Passing null removes the hook; @xpath and @soapxpath then give an empty text.
void SetSOAPQueryHook(tSOAPQueryHook hook) { gSOAPQuery = hook; }

// Compares the node's full text, so the '@' is part of the name here, while Dispatch works without
// it. If the function is renamed, both places must change together. func must not be null.
bool ISFunctionIsSplit(const CParseNode* func) {
    return func->value.hasText && strcasecmp(func->value.text.c_str(), "@split") == 0;
}

// Argument errors and unknown functions also return true, with 0 as the result in func, so the
// return value does not tell them from a successful call.
bool ISEvalFunction(tISScriptEval& ev, CParseNode* func) { return tISCall(ev, func).Dispatch(); }
