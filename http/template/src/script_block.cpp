// Script blocks ("<?mg" ... "?>"): statements with braces and semicolons compiled into the same
// SSI records as the directives.
//
// An assignment's value is classed by how it is written, never by evaluating it: a quoted value
// ("..." or '...') is text, a value in parentheses or written bare up to its ';' is an IS Script
// expression. Nothing runs while compiling, so the compiled template is the same whoever
// compiled it, and ++ or @split in a value take effect only when the page runs.
#include <strings.h>

#include <cstring>
#include <string>

#include "http/template/template_compiler.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

constexpr size_t kScriptNameMax = 64;
constexpr size_t kScriptValueMax = 4095;
constexpr int kScriptBlockDepth = 16;

struct OpenBlock {
    char closer;
    bool isWhile;
};

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Skips white space, "//" comments to their line's end and "/*" comments to their "*/".
char* SkipSpaceAndComments(char* p, uint32_t* line) {
    for (;;) {
        if (*p == '\r') {
            (*line)++;
            p++;
        } else if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\f' || *p == '\v') {
            p++;
        } else if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\r' && *p != '\n') p++;
        } else if (p[0] == '/' && p[1] == '*') {
            char* end = strstr(p + 2, "*/");
            for (char* q = p; q < (end ? end : p + strlen(p)); q++)
                if (*q == '\r') (*line)++;
            p = end ? end + 2 : p + strlen(p);
        } else {
            return p;
        }
    }
}

// The delimited text at *p (its first character the delimiter; '(' is closed by ')' with
// parentheses counted, any other by itself with backslash escapes) into out; *p moves past the
// closer. False when the text ends first or the inside is longer than max.
bool ReadDelimited(char** at, std::string* out, size_t max) {
    char* p = *at;
    char open = *p;
    char close = open == '(' ? ')' : open;
    int depth = 0;
    p++;
    if (out) out->clear();
    for (;;) {
        char c = *p;
        if (!c) {
            *at = p;
            return false;
        }
        if (open != '(' && c == '\\') {
            if (!p[1]) {
                *at = p + 1;
                return false;
            }
            c = *++p;
        } else if (open == '(' && c == '(') {
            depth++;
        } else if (c == close) {
            if (depth == 0) break;
            depth--;
        }
        if (out) {
            if (out->size() >= max) {
                *at = p;
                return false;
            }
            out->push_back(c);
        }
        p++;
    }
    *at = p + 1;
    return true;
}

// The keyword at p (lower case, exactly) followed by '(' or white space.
bool Keyword(const char* p, const char* word) {
    size_t n = strlen(word);
    if (strncmp(p, word, n) != 0) return false;
    char c = p[n];
    return c == '(' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{';
}

// The value of "$name = ...": quoted text, an expression in parentheses, or a bare expression up
// to the next ';'. Null when read, else what went wrong.
const char* ReadAssignedValue(char** at, std::string* value, bool* isExpression) {
    char* p = *at;
    *isExpression = true;
    if (*p == '"' || *p == '\'' || *p == '(') {
        *isExpression = *p == '(';
        if (!ReadDelimited(at, value, kScriptValueMax)) return "invalid value";
        return nullptr;
    }
    char* end = p;
    while (*end && *end != ';' && !(end[0] == '?' && end[1] == '>')) end++;
    value->assign(p, size_t(end - p));
    while (!value->empty() &&
           (value->back() == ' ' || value->back() == '\t' || value->back() == '\r' || value->back() == '\n'))
        value->pop_back();
    *at = end;
    return value->size() > kScriptValueMax ? "value too long" : nullptr;
}

}  // namespace

// echo "text", echo (expression) and print "text" (the text as written): text records.
bool TemplateCompiler::CompileBlockEcho(char** at, TemplateBuilder& b, bool isPrint, const std::string& logName) {
    std::string value;
    char* start = *at + 1;
    if (!ReadDelimited(at, &value, kScriptValueMax)) return false;
    if (isPrint) value.assign(start, size_t(*at - 1 - start));
    ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed %s '%s'", line, logName.c_str(),
              isPrint ? "print" : "echo", LogEscapeText(value).c_str());
    for (size_t from = 0; from < value.size(); from += kTemplateRunMax)
        b.Text(kRecordText, std::string_view(value).substr(from, kTemplateRunMax));
    return true;
}

// A tag, directive, remark or comment inside a script block, at its '<': false when the block
// cannot go on (status set).
bool TemplateCompiler::CompileBlockMarkup(char** at, TemplateBuilder& b, const BlockMarkup& m, int32_t* blockStatus) {
    char* p = *at;
    const char* logName = m.logName->c_str();
    if (strncasecmp(p + 1, "X-MG-", 5) == 0 || (p[4] == '#' && strncasecmp(p + 4, "#rem", 4) != 0)) {
        if (*m.remStart) {
            *at = p + 1;
            return true;
        }
        if (p[1] == 'X' || p[1] == 'x')
            ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed X-MG tag", line, logName);
        char* next = p[1] == '!' ? CompileSSIDirective(p, b, m.templateName, m.ownTable, blockStatus, m.stripFlag)
                                 : CompileTag(p, b, m.templateName, m.ownTable, blockStatus, m.stripFlag);
        if (!next) {
            if (!*blockStatus) *blockStatus = -1;
            return false;
        }
        *at = next;
    } else if (strncasecmp(p + 4, "#rem", 4) == 0) {
        if (!*m.remStart) *m.remStart = *m.commentDepth + 1;
        ++*m.commentDepth;
        *at = p + 8;
        ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed start of rem", line, logName);
    } else {
        ++*m.commentDepth;
        *at = p + 1;
        ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed start of comment", line, logName);
    }
    return true;
}

char* TemplateCompiler::CompileScriptBlock(char* text, TemplateBuilder& b, const char* templateName,
                                           const TagTableEntry* ownTable, int32_t* status, int32_t* stripFlag) {
    const char* tname = templateName ? templateName : "";
    std::string logName = LogEscapeText(tname);
    char* p = text;
    int32_t blockStatus = 0;
    int32_t commentDepth = 0, remStart = 0;
    OpenBlock blocks[kScriptBlockDepth];
    int top = -1;
    std::string value;
    bool ended = false;

    // Opens a block after a head: '{' gives a braced block, else the next ';' ends it.
    auto openBlock = [&](bool isWhile) {
        p = SkipSpaceAndComments(p, &line);
        if (top + 1 >= kScriptBlockDepth) {
            ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": blocks nested deeper than %d", line,
                      logName.c_str(), kScriptBlockDepth);
            blockStatus = -1;
            return;
        }
        char closer = ';';
        if (*p == '{') {
            closer = '}';
            p++;
        }
        blocks[++top] = {closer, isWhile};
    };
    auto closeBlock = [&]() {
        int r = blocks[top].isWhile ? CompileEndwhile(b, &blockStatus) : CompileEndif(b, &blockStatus);
        top--;
        if (r < 0 && !blockStatus) blockStatus = -1;
    };
    // A condition in parentheses after a keyword of n letters.
    auto condition = [&](size_t n, std::string* out) {
        p = SkipSpaceAndComments(p + n, &line);
        if (*p != '(') return 0;
        return ReadDelimited(&p, out, kScriptValueMax) ? 1 : -1;
    };
    auto fail = [&](const char* what) {
        ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": %s", line, logName.c_str(), what);
        blockStatus = -1;
    };

    while (*p && blockStatus == 0) {
        char c = *p;
        if (c == '\r') {
            line++;
            p++;
        } else if (c == '$' && IsLetter(p[1])) {
            char* start = ++p;
            while (IsNameChar(*p)) p++;
            std::string name(start, size_t(p - start));
            p = SkipSpaceAndComments(p, &line);
            if (name.size() > kScriptNameMax || *p != '=') {
                ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": expecting '=', found '%c'",
                          line, logName.c_str(), *p ? *p : ' ');
                while (*p && *p != ';') p++;
                continue;
            }
            p = SkipSpaceAndComments(p + 1, &line);
            bool isExpression = true;
            if (const char* error = ReadAssignedValue(&p, &value, &isExpression)) {
                fail(error);
                break;
            }
            ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed set(%s) '%s' = '%s'", line, logName.c_str(),
                      isExpression ? "true" : "false", LogEscapeText(name).c_str(), LogEscapeText(value).c_str());
            if (CompileSet(b, name.c_str(), value.c_str(), isExpression, ownTable, &blockStatus) < 0 && !blockStatus)
                blockStatus = -1;
            p = SkipSpaceAndComments(p, &line);
            if (*p != ';')
                ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": expecting ';', found '%c'",
                          line, logName.c_str(), *p ? *p : ' ');
            else p++;
            // A block without braces ends with its one statement.
            if (top >= 0 && blocks[top].closer == ';' && blockStatus == 0) closeBlock();
        } else if (c == '-' && commentDepth > 0 && p[1] == '-' && p[2] == '>') {
            ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed end of comment", line, logName.c_str());
            commentDepth = 0;
            remStart = 0;
            p += 3;
        } else if (c == '/' && (p[1] == '/' || p[1] == '*')) {
            p = SkipSpaceAndComments(p, &line);
        } else if (c == '<' && (strncasecmp(p + 1, "X-MG-", 5) == 0 || strncmp(p + 1, "!--", 3) == 0)) {
            BlockMarkup m{templateName, ownTable, stripFlag, &logName, &commentDepth, &remStart};
            if (!CompileBlockMarkup(&p, b, m, &blockStatus)) break;
        } else if (c == '?' && p[1] == '>') {
            p += 2;
            ended = true;
            break;
        } else if (remStart || commentDepth) {
            p++;
        } else if (Keyword(p, "if") || Keyword(p, "while") || Keyword(p, "elif")) {
            bool isWhile = p[0] == 'w';
            bool isElif = p[0] == 'e';
            const char* word = isWhile ? "while" : isElif ? "elif" : "if";
            int r = condition(strlen(word), &value);
            if (r < 0) {
                fail(isWhile ? "invalid while expression" : isElif ? "expecting elif expression" : "invalid if expression");
                break;
            }
            if (r == 0) continue;
            ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed %s (%s)", line, logName.c_str(), word,
                      LogEscapeText(value).c_str());
            int rc = isWhile  ? CompileWhile(b, value.c_str(), ownTable, &blockStatus)
                     : isElif ? CompileElif(b, value.c_str(), ownTable, &blockStatus)
                              : CompileIf(b, value.c_str(), ownTable, &blockStatus);
            if (rc < 0 && !blockStatus) blockStatus = -1;
            if (rc == 0) openBlock(isWhile);
        } else if (strncmp(p, "else", 4) == 0) {
            p += 4;
            ModuleLog(kLogHTTPScript, 1, "Line %u, template \"%s\": parsed else", line, logName.c_str());
            int rc = CompileElse(b, &blockStatus);
            if (rc < 0 && !blockStatus) blockStatus = -1;
            if (rc == 0) openBlock(false);
        } else if (Keyword(p, "echo") || Keyword(p, "print") || strncmp(p, "echo\"", 5) == 0 ||
                   strncmp(p, "echo'", 5) == 0) {
            bool isPrint = p[0] == 'p';
            p = SkipSpaceAndComments(p + (isPrint ? 5 : 4), &line);
            if (*p != '"' && *p != '\'' && *p != '(') continue;
            if (!CompileBlockEcho(&p, b, isPrint, logName)) {
                fail("invalid echo expression");
                break;
            }
        } else if (top >= 0 && c == blocks[top].closer) {
            p = SkipSpaceAndComments(p + 1, &line);
            if (!blocks[top].isWhile && (strncmp(p, "else", 4) == 0 || Keyword(p, "elif"))) {
                // The branch goes on: else and elif take the entry's place.
                top--;
                continue;
            }
            closeBlock();
        } else {
            p++;
        }
    }
    if (ended && blockStatus == 0) return p;
    ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": %d", line, logName.c_str(),
              int(blockStatus));
    *status = blockStatus ? blockStatus : -1;
    return p;
}
