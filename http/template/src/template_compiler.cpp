// The scanner, the tag compiler and the argument lists.
#include "http/template/template_compiler.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/http_session.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_string.h"

const char* ListColumnNames = "Group=-3;ObjType=0;SubType;Date;Status;Location;Icon;Size;Name;Subject";

namespace {

constexpr size_t kTokenMax = 1024;

bool StartsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

bool IsTagBreak(char c) { return c == 0 || c == '>' || c == ' ' || c == '\r' || c == '\t'; }

// A text or assignment item: header, text, NUL, zero padding.
void TextItem(std::string* list, uint32_t kind, std::string_view text) {
    size_t padded = TemplatePad4(text.size() + 1);
    uint32_t h = kind + uint32_t(padded & 0xFFF);
    list->append(reinterpret_cast<const char*>(&h), 4);
    list->append(text.data(), text.size());
    list->append(padded - text.size(), '\0');
}

void TemplateItem(std::string* list, std::string_view compiled) {
    uint32_t h = kItemTemplate, n = uint32_t(compiled.size());
    list->append(reinterpret_cast<const char*>(&h), 4);
    list->append(reinterpret_cast<const char*>(&n), 4);
    list->append(compiled.data(), compiled.size());
}

// name=value with both parts present (runs of '=' count as one, leading ones are skipped).
bool IsAssignment(const char* token) {
    const char* p = token;
    while (*p == '=') p++;
    const char* name = p;
    while (*p && *p != '=') p++;
    if (p == name || !*p) return false;
    while (*p == '=') p++;
    return *p != 0;
}

// "DATA[name]" and "COLUMN[name]" with the name's column number; what follows the closing "]"
// (an attribute such as ".TITLE") is kept. The token stays as it is when the bracket already holds
// a number or no column name is a prefix of what it holds.
void NumberColumn(std::string* token) {
    size_t bracket = token->find('[');
    const char* inside = token->c_str() + bracket + 1;
    char* end = nullptr;
    strtol(inside, &end, 10);
    if (end != inside && *end == ']') return;
    const char* entry = ListColumnNames;
    long number = -1;
    while (*entry) {
        const char* stop = strchr(entry, ';');
        size_t length = stop ? size_t(stop - entry) : strlen(entry);
        std::string_view e(entry, length);
        size_t eq = e.find('=');
        std::string_view name = e.substr(0, eq);
        number = eq == std::string_view::npos ? number + 1 : strtol(std::string(e.substr(eq + 1)).c_str(), nullptr, 10);
        if (!name.empty() && strncasecmp(inside, name.data(), name.size()) == 0) {
            char out[32];
            snprintf(out, sizeof out, "%s[%ld]", StartsWithNoCase(token->c_str(), "DATA[") ? "DATA" : "COLUMN", number);
            const size_t close = token->find(']', bracket + 1);
            *token = close == std::string::npos ? std::string(out) : out + token->substr(close + 1);
            return;
        }
        if (!stop) break;
        entry = stop + 1;
    }
}

}  // namespace

TemplateCompiler::TemplateCompiler(CICHTTP* s, TemplateCompileSettings st) : session(s), settings(st) {
    fRun[0] = 0;
    fWork[0] = 0;
}

void TemplateCompiler::Flush(TemplateBuilder& b) {
    if (fRunLength) b.Text(kRecordText, std::string_view(fRun, fRunLength));
    fRunLength = 0;
}

void TemplateCompiler::ErrorText(TemplateBuilder& b, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(fWork, sizeof fWork, format, ap);
    va_end(ap);
    if (n < 0) return;
    b.Text(kRecordErrorText, std::string_view(fWork, std::min(size_t(n), sizeof fWork - 1)));
}

CompiledTemplate TemplateCompiler::CompileTemplate(char* text, const char* templateName,
                                                   const TagTableEntry* ownTable, int32_t* status) {
    std::string bytes;
    if (!CompileToBytes(text, templateName, ownTable, status, &bytes)) return 0;
    ZPHandle h = 0;
    if (ZPPtrToHandle(bytes.data(), &h, bytes.size()) != 0 || !h) {
        *status = kTemplateNoMemory;
        return 0;
    }
    return h;
}

bool TemplateCompiler::CompileToBytes(char* text, const char* templateName, const TagTableEntry* ownTable,
                                      int32_t* status, std::string* out) {
    // A top-level compile starts afresh: frames another template left open are not its own.
    compileStack.clear();
    fRunLength = 0;
    nesting = 0;
    line = 1;
    for (int32_t& open : openLegacyBlocks) open = 0;
    if (!text) {
        *status = kTemplateNoMemory;
        return false;
    }
    try {
        TemplateBuilder b;
        if (!Scan(text, templateName, ownTable, status, b)) return false;
        *out = std::move(b.Bytes());
    } catch (const std::bad_alloc&) {
        *status = kTemplateNoMemory;
        ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": %d", line,
                  LogEscapeText(templateName ? templateName : "").c_str(), int(*status));
        return false;
    }
    // Frames still open belong to this template only; they go with it.
    compileStack.clear();
    return true;
}

bool TemplateCompiler::CompileText(std::string_view text, const char* templateName, const TagTableEntry* ownTable,
                                   int32_t* status, std::string* out) {
    std::string copy;
    try {
        copy.assign(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        *status = kTemplateNoMemory;
        return false;
    }
    size_t nul = copy.find('\0');
    if (!CompileToBytes(copy.data(), templateName, ownTable, status, out)) return false;
    if (nul != std::string::npos) {
        // The text ends at the NUL; the rest is left out, and the page says so where it stops.
        try {
            TemplateBuilder b;
            b.Inline(*out);
            ErrorText(b, "Template text holds a NUL byte at position %zu; the rest is left out", nul);
            b.Finish();
            *out = std::move(b.Bytes());
        } catch (const std::bad_alloc&) {
            *status = kTemplateNoMemory;
            return false;
        }
        ModuleLog(kLogHTTPScript, 1, "Template \"%s\" holds a NUL byte at position %zu",
                  LogEscapeText(templateName ? templateName : "").c_str(), nul);
    }
    return true;
}

bool TemplateCompiler::CompileNestedTemplate(char* text, const TagTableEntry* ownTable, int32_t* status,
                                             std::string* out) {
    TemplateBuilder b;
    if (nesting >= settings.maxNesting) {
        ErrorText(b, "Templates nested deeper than %d levels", int(settings.maxNesting));
        b.Finish();
        *out = std::move(b.Bytes());
        return true;
    }
    nesting++;
    size_t frames = compileStack.size();
    int32_t legacyBlocks[4];
    memcpy(legacyBlocks, openLegacyBlocks, sizeof legacyBlocks);
    bool ok = Scan(text, nullptr, ownTable, status, b);
    // Constructs this text left open stay open in it (their jump words -1): the builder goes with
    // this call, and a later directive must not close them; nor an END tag a block it opened.
    if (compileStack.size() > frames) compileStack.resize(frames);
    memcpy(openLegacyBlocks, legacyBlocks, sizeof legacyBlocks);
    nesting--;
    if (!ok) return false;
    *out = std::move(b.Bytes());
    return true;
}

bool TemplateCompiler::Scan(char* text, const char* templateName, const TagTableEntry* ownTable, int32_t* status,
                            TemplateBuilder& b) {
    char* p = text;
    int32_t commentDepth = 0, remStart = 0, strip = 0;
    bool blankWritten = false;
    fRunLength = 0;
    while (*p && *status == 0) {
        if (fRunLength == kTemplateRunMax) {
            if (remStart) fRunLength = 0;
            else Flush(b);
        }
        char c = *p;
        if (c == ' ' && strip && !blankWritten && !remStart) {
            // One blank stands for the run of white space; the run itself is dropped below.
            fRun[fRunLength++] = ' ';
            blankWritten = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (c == '\r') line++;
            if (strip) {
                p++;
                continue;
            }
        } else if (c == '-' && commentDepth > 0 && p[1] == '-' && p[2] == '>') {
            commentDepth--;
            if (commentDepth < remStart) {
                remStart = 0;
                p += 3;
                continue;
            }
        } else if (c == '<') {
            if (StartsWithNoCase(p + 1, "X-MG-")) {
                if (remStart) {
                    p++;
                    continue;
                }
                Flush(b);
                p = CompileTag(p, b, templateName, ownTable, status, &strip);
                blankWritten = false;
                if (!p) break;
                continue;
            }
            if (strncmp(p + 1, "!--", 3) == 0) {
                if (p[4] != '#') {
                    commentDepth++;
                } else if (StartsWithNoCase(p + 5, "rem")) {
                    if (!remStart) {
                        remStart = commentDepth + 1;
                        Flush(b);
                    }
                    commentDepth++;
                    p += 8;
                    continue;
                } else {
                    if (remStart) {
                        p++;
                        continue;
                    }
                    Flush(b);
                    p = CompileSSIDirective(p, b, templateName, ownTable, status, &strip);
                    blankWritten = false;
                    if (!p) break;
                    continue;
                }
            } else if (p[1] == '?' && (p[2] == 'm' || p[2] == 'M') && (p[3] == 'g' || p[3] == 'G')) {
                if (remStart) {
                    p++;
                    continue;
                }
                Flush(b);
                p = CompileScriptBlock(p + 4, b, templateName, ownTable, status, &strip);
                blankWritten = false;
                if (!p) break;
                continue;
            }
        }
        // An ordinary character.
        blankWritten = false;
        if (!remStart) fRun[fRunLength++] = c;
        p++;
    }
    if (!p) {
        ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": %d", line,
                  LogEscapeText(templateName ? templateName : "").c_str(), int(*status));
        fRunLength = 0;
        return false;
    }
    Flush(b);
    b.Finish();
    return true;
}

char* TemplateCompiler::CompileTag(char* tagText, TemplateBuilder& b, const char* templateName,
                                   const TagTableEntry* ownTable, int32_t* status, int32_t* stripFlag) {
    char* name = tagText + 6;
    char* q = name;
    while (!IsTagBreak(*q)) q++;
    const char stop = *q;
    char* args = nullptr;
    char* end;
    if (stop == '>') {
        *q = 0;
        end = q + 1;
    } else if (stop == 0) {
        end = q;
    } else {
        *q = 0;
        char* a = q + 1;
        while (*a == ' ' || *a == '\r' || *a == '\t') a++;
        if (!*a) {
            end = a;
        } else {
            // The arguments run to the '>' that closes the tag: '<' and '>' nest, a backslash
            // makes the next character plain text.
            args = a;
            int depth = 0;
            while (*a) {
                if (*a == '\\') {
                    a++;
                    if (!*a) break;
                } else if (*a == '<') {
                    depth++;
                } else if (*a == '>') {
                    if (depth == 0) break;
                    depth--;
                }
                a++;
            }
            if (*a == '>') {
                *a = 0;
                end = a + 1;
            } else {
                end = a;
            }
            // "<X-MG-NAME >": an empty argument text is no argument.
            if (!*args) args = nullptr;
        }
    }

    int32_t code = LookupTagCode(name, ownTable);
    if (code == 0) {
        ErrorText(b, "Unknown X-MG Tag: \"%.200s\"", name);
        if (ModuleLogOn(kLogHTTPScript, 1)) {
            const char* t = templateName ? templateName : "";
            ModuleLog(kLogHTTPScript, 1, "Unknown tag \"%s\" in folder template %s%s for: %s",
                      LogEscapeText(std::string("X-MG-") + name).c_str(),
                      (*t == '-' || (*t >= '0' && *t <= '9')) ? "#" : "", LogEscapeText(t).c_str(),
                      session ? LogEscapeText(session->curHTTPPath).c_str() : "");
        }
        return end;
    }
    ModuleLog(kLogHTTPScript, 4, "CompileTag:  Found tag, \"%s\"", name);
    if (TagNeedsArguments(code) && !args) {
        ErrorText(b, "Tag \"%s\" must have argument(s)", name);
        return end;
    }
    if (code == kTagWhitespace) {
        if (args && strcasecmp(args, "STRIP") == 0) *stripFlag = 1;
        else if (args && strcasecmp(args, "RETAIN") == 0) *stripFlag = 0;
        else *stripFlag = !*stripFlag;
        return end;
    }
    if (!TagKeepsOwnCode(code)) return CompileLegacyTag(b, code, name, args, ownTable, status) < 0 ? nullptr : end;
    return WriteTagRecord(b, code, args, ownTable, status) < 0 ? nullptr : end;
}

int TemplateCompiler::WriteTagRecord(TemplateBuilder& b, int32_t code, char* argText, const TagTableEntry* ownTable,
                                     int32_t* status) {
    if (!argText) {
        b.Tag(uint32_t(code));
        return 0;
    }
    std::string list;
    uint32_t count = 0;
    if (!CompileTagArguments(argText, ownTable, status, &count, &list)) return *status ? -1 : 1;
    b.TagWithArgs(uint32_t(code), count, list);
    return 0;
}

bool TemplateCompiler::CompileTagArguments(const char* argText, const TagTableEntry* ownTable, int32_t* status,
                                           uint32_t* itemCount, std::string* list) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, " ", kZPEscapeDecode);
    ZPTokenizerSetQuotes(&t, "\"`");
    t.skipRuns = 1;
    t.keepEmpty = 0;
    ZPTokenizerSetText(&t, argText);
    std::string token;
    auto next = [&](std::string* out) {
        char buffer[kTokenMax + 1];
        if (!ZPTokenizerNext(&t, buffer, sizeof buffer)) return false;
        *out = buffer;
        return true;
    };
    uint32_t count = 0;
    list->clear();
    while (next(&token)) {
        if (token[0] != '`' && token.find('=') != std::string::npos) {
            if (IsAssignment(token.c_str())) {
                TextItem(list, kItemAssign, token);
                count++;
            }
            continue;
        }
        if (StartsWithNoCase(token.c_str(), "<X-MG-")) {
            // A tag as an argument: its tokens up to the one that closes it.
            std::string more;
            while (token.back() != '>' && token.size() < kTokenMax && next(&more)) {
                token += ' ';
                token += more;
                if (token.size() > kTokenMax) token.resize(kTokenMax);
            }
            std::string compiled;
            if (!CompileNestedTemplate(token.data(), ownTable, status, &compiled)) return false;
            TemplateItem(list, compiled);
            count++;
        } else {
            if (StartsWithNoCase(token.c_str(), "DATA[") || StartsWithNoCase(token.c_str(), "COLUMN["))
                NumberColumn(&token);
            TextItem(list, kItemText, token);
            count++;
        }
        if (strcasecmp(token.c_str(), "LIST") == 0 || strcasecmp(token.c_str(), "IF") == 0) {
            // The next token, whatever it holds, is the template of the list or the condition.
            std::string body;
            if (!next(&body)) return false;
            std::string compiled;
            if (!CompileNestedTemplate(body.data(), ownTable, status, &compiled)) return false;
            TemplateItem(list, compiled);
            count++;
        }
    }
    *itemCount = count & 0xFF;
    return *status == 0;
}
