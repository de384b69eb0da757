// Variable substitution and back-quoted expressions.
#include <cinttypes>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/text_helpers.h"
#include "http/var_tables.h"
#include "script_internal.h"
#include "zp/zp_modlog.h"

namespace {

constexpr size_t kMaxRefName = 64;     // characters kept of a plain reference's name
constexpr size_t kMaxNestedRef = 255;  // characters of a braced name with its inner values
constexpr size_t kMaxKey = 65;         // characters kept of an array key
constexpr size_t kMaxKeyFromVar = 64;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool StartsReference(const char* p) { return p[0] == '$' && (p[1] == '{' || IsLetter(p[1])); }

// The characters of a value that the pattern engine would read as operators. Parentheses are
// plain there and an escaped one opens a group, so they are left alone.
bool IsPatternChar(char c) { return c && strchr(".*+?[]^$\\", c) != nullptr; }

class tSubstitution {
  public:
    tSubstitution(tISScriptConn& c, char* buffer, size_t size, bool literal)
        : conn(c), out(buffer), room(size ? size - 1 : 0), literal(literal) {}

    bool Run(const char* text);

  private:
    // Resolves the reference at p ('$' followed by '{' or a letter) into value; returns the
    // position after it, or null when the substitution fails.
    const char* Reference(const char* p, int depth, std::string* value, bool* found, bool* cut);
    const char* Braced(const char* p, int depth, std::string* value, bool* found, bool* cut);
    const char* ArrayRef(const char* p, const std::string& name, std::string* value, bool* found);
    // The value of a plain name: an environment variable (cut to the room left) or a template
    // variable.
    void Lookup(const std::string& name, std::string* value, bool* found, bool* cut);
    bool Put(const char* text, size_t n, bool cut);

    tISScriptConn& conn;
    char* out;
    size_t room;
    size_t used = 0;
    bool literal;
};

bool tSubstitution::Put(const char* text, size_t n, bool cut) {
    for (size_t i = 0; i < n; i++) {
        bool esc = literal && IsPatternChar(text[i]);
        size_t need = esc ? 2 : 1;
        if (used + need > room) {
            if (!cut) return false;
            break;
        }
        if (esc) out[used++] = '\\';
        out[used++] = text[i];
    }
    out[used] = 0;
    return true;
}

void tSubstitution::Lookup(const std::string& name, std::string* value, bool* found, bool* cut) {
    *found = false;
    *cut = false;
    if (name.empty()) return;
    if (conn.session && conn.session->GetEnvVariable(name.c_str(), value)) {
        *found = true;
        *cut = true;
        return;
    }
    if (const char* v = conn.templateVars ? conn.templateVars->GetVar(name.c_str()) : nullptr) {
        value->assign(v);
        *found = true;
    }
}

const char* tSubstitution::ArrayRef(const char* p, const std::string& name, std::string* value, bool* found) {
    std::string keys[2];
    int count = 0;
    while (*p == '[' && count < 2) {
        const char* close = strchr(p + 1, ']');
        if (!close) {
            ModuleLog(kLogHTTPScript, 1, "Variable substitution: array reference without ']'");
            return nullptr;
        }
        std::string key(p + 1, std::min(size_t(close - p - 1), kMaxKey));
        if (!key.empty() && key[0] == '$') {
            // A key naming a template variable takes that variable's value.
            std::string var = key.size() > 2 && key[1] == '{' && key.back() == '}' ? key.substr(2, key.size() - 3)
                                                                                   : key.substr(1);
            const char* v = conn.templateVars ? conn.templateVars->GetVar(var.c_str()) : nullptr;
            key.assign(v ? v : "");
            if (key.size() > kMaxKeyFromVar) key.resize(kMaxKeyFromVar);
        }
        keys[count++] = key;
        p = close + 1;
    }
    *found = false;
    if (!conn.arrayVars || keys[0].empty()) return p;
    const char* v = count == 2 && !keys[1].empty()
                        ? conn.arrayVars->GetArrayVar2(name.c_str(), keys[0].c_str(), keys[1].c_str())
                        : conn.arrayVars->GetArrayVar(name.c_str(), keys[0].c_str());
    if (v) {
        value->assign(v);
        *found = true;
    }
    return p;
}

const char* tSubstitution::Braced(const char* p, int depth, std::string* value, bool* found, bool* cut) {
    std::string name;
    p += 2;  // "${"
    while (*p && *p != '}') {
        if (*p == '$' && StartsReference(p)) {
            // An inner reference: its value joins the name as it is, never read again.
            if (depth + 1 >= kISScriptMaxNesting) {
                ModuleLog(kLogHTTPScript, 1, "Variable substitution: references nested deeper than %d",
                          kISScriptMaxNesting);
                return nullptr;
            }
            std::string inner;
            bool innerFound, innerCut;
            p = Reference(p, depth + 1, &inner, &innerFound, &innerCut);
            if (!p) return nullptr;
            name += inner;
        } else {
            if (*p == '\\' && p[1]) p++;
            name += *p++;
        }
        if (name.size() > kMaxNestedRef) name.resize(kMaxNestedRef);
    }
    if (*p == '}') p++;
    Lookup(name, value, found, cut);
    return p;
}

const char* tSubstitution::Reference(const char* p, int depth, std::string* value, bool* found, bool* cut) {
    value->clear();
    if (p[1] == '{') return Braced(p, depth, value, found, cut);
    std::string name;
    for (p++; IsNameChar(*p); p++)
        if (name.size() < kMaxRefName) name += *p;
    if (*p == '[') {
        *cut = false;
        return ArrayRef(p, name, value, found);
    }
    Lookup(name, value, found, cut);
    return p;
}

bool tSubstitution::Run(const char* text) {
    out[0] = 0;
    const char* p = text ? text : "";
    while (*p && used < room) {
        if (StartsReference(p)) {
            std::string value;
            bool found = false, cut = false;
            p = Reference(p, 0, &value, &found, &cut);
            if (!p) return false;
            // A value is written as it is: references inside it are text.
            if (found && !Put(value.data(), value.size(), cut)) return false;
            continue;
        }
        // Text written in the template, escapes included, keeps its meaning in a pattern.
        if (*p == '\\' && p[1]) p++;
        out[used++] = *p++;
    }
    out[used] = 0;
    return true;
}

}  // namespace

void tISScriptConn::Attach(CICHTTP& s) {
    session = &s;
    templateVars = &s.templateVars;
    arrayVars = &s.arrayVars;
    macros = &s.macros;
}

bool SubstituteVars(tISScriptConn& conn, const char* text, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    return tSubstitution(conn, buffer, size, false).Run(text);
}

bool SubstituteVarsLiteral(tISScriptConn& conn, const char* text, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    return tSubstitution(conn, buffer, size, true).Run(text);
}

const char* ExpandBackquotes(tISScriptConn& conn, const char* text) {
    if (!text) return text;
    const char* open = StrChrUnescaped(text, '`');
    if (!open) return text;
    char* out = conn.backquoteBuf;
    const size_t room = sizeof conn.backquoteBuf - 1;
    size_t used = 0;
    auto append = [&](const char* s, size_t n) {
        size_t take = std::min(n, room - used);
        memcpy(out + used, s, take);
        used += take;
        out[used] = 0;
        return take == n;
    };
    out[0] = 0;
    const char* p = text;
    while (open) {
        if (!append(p, size_t(open - p))) return out;
        const char* close = StrChrUnescaped(open + 1, '`');
        if (!close) {
            append(open, strlen(open));
            return out;
        }
        const char* result = nullptr;
        int64_t number = 0;
        bool isNumber = false;
        if (EvalISScript(conn, open + 1, size_t(close - open - 1), &result, &number, &isNumber)) {
            if (isNumber) {
                char digits[32];
                int n = snprintf(digits, sizeof digits, "%" PRId64, number);
                append(digits, size_t(n));
            } else {
                append(result, strlen(result));
            }
        } else {
            append(open, size_t(close - open + 1));
        }
        p = close + 1;
        open = StrChrUnescaped(p, '`');
    }
    append(p, strlen(p));
    return out;
}
