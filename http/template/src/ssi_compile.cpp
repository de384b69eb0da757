// Server-side directives into SSI records: the directive reader, the construct compilers with the
// compile stack and jump patching, and the variable-name check.
#include <strings.h>

#include <cstring>
#include <string>

#include "http/template/template_compiler.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_string.h"

namespace {

constexpr size_t kSSICommandMax = 24;
constexpr size_t kSSIArgMax = 1024;
constexpr size_t kSSIArgNameMax = 32;

// Status codes of the construct compilers.
enum : int32_t {
    kSSIElseWithoutIf = 7402,
    kSSIEndifWithoutIf = 7403,
    kSSIEndwhileWithoutWhile = 7405,
    kSSIDefineNested = 7408,
    kSSIEnddefineWithoutDefine = 7409,
};

struct SSIArgument {
    std::string name;
    std::string value;
    bool present = false;
};

// name=value of one argument token; one pair of enclosing double quotes leaves the value.
SSIArgument SplitArgument(const char* token) {
    SSIArgument a;
    a.present = true;
    const char* eq = strchr(token, '=');
    std::string_view name = eq ? std::string_view(token, size_t(eq - token)) : std::string_view(token);
    a.name.assign(name.substr(0, kSSIArgNameMax));
    if (eq) {
        std::string_view v(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        a.value.assign(v.substr(0, kSSIArgMax));
    }
    return a;
}

bool IsVarNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsVarLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A directive's end: the '>' after two dashes outside quotes, or the text's terminator.
char* DirectiveEnd(char* p) {
    bool quoted = false;
    int dashes = 0;
    for (; *p; p++) {
        if (quoted) {
            if (*p == '\\' && p[1]) p++;
            else if (*p == '"') quoted = false;
            continue;
        }
        if (*p == '"') {
            quoted = true;
            dashes = 0;
        } else if (*p == '-') {
            dashes++;
        } else if (*p == '>' && dashes >= 2) {
            break;
        } else {
            dashes = 0;
        }
    }
    return p;
}

}  // namespace

bool TemplateCompiler::IsValidVariableName(const char* name) {
    if (!name) return false;
    const char* p = name;
    bool brace = false;
    for (;;) {
        // The start of a part: "$", "${", or a plain part at the name's start.
        if (*p == '$' && !brace) {
            p++;
            if (*p == '{') {
                brace = true;
                p++;
            }
        }
        if (!IsVarLetter(*p)) return false;
        p++;
        bool subscript = false;
        while (IsVarNameChar(*p)) p++;
        if (*p == '[') {
            p++;
            while (IsVarNameChar(*p)) p++;
            if (*p != ']') return false;
            p++;
            subscript = true;
            while (IsVarNameChar(*p)) p++;
        }
        (void)subscript;
        if (*p == '}' && brace) {
            brace = false;
            p++;
        }
        if (*p == 0) return !brace;
        if (*p != '$') return false;
    }
}

int TemplateCompiler::Fail(int32_t* status, int32_t code) {
    *status = code;
    return -1;
}

bool TemplateCompiler::HasFrame(int32_t kind) const {
    for (const CompileFrame& f : compileStack)
        if (f.kind == kind) return true;
    return false;
}

bool TemplateCompiler::OpenRecordAt(const TemplateBuilder& b, const CompileFrame& f, uint32_t op) const {
    if (f.builder != &b || f.position < 4 || f.position + 8 > b.Size()) return false;
    uint32_t h = b.WordAt(f.position);
    return (h >> 24) == kRecordSSI && ((h >> 8) & 0xFF) == op && int32_t(b.WordAt(f.position + 4)) == -1;
}

bool TemplateCompiler::CompiledRecord(TemplateBuilder& b, uint32_t op, uint32_t kind, const char* text,
                                      const TagTableEntry* ownTable, int32_t* status, size_t* position) {
    std::string copy(text ? text : "");
    std::string compiled;
    if (!CompileNestedTemplate(copy.data(), ownTable, status, &compiled)) return false;
    size_t at = b.SSICompiled(op, kind, compiled);
    if (position) *position = at;
    return true;
}

int TemplateCompiler::CompileIf(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable,
                                int32_t* status) {
    size_t p = b.Size();
    compileStack.push_back({&b, p, int32_t(kSSIIf)});
    ModuleLog(kLogHTTPScript, 4, "SSI: if: push(%d,%lu)", int(kSSIIf), static_cast<unsigned long>(p));
    return CompiledRecord(b, kSSIIf, kSSIKindExpr, condition, ownTable, status, nullptr) ? 0 : -1;
}

int TemplateCompiler::CompileElse(TemplateBuilder& b, int32_t* status) {
    ModuleLog(kLogHTTPScript, 4, "SSI: else");
    if (!TopFrame(kSSIIf) && !TopFrame(kSSIElif)) {
        ErrorText(b, "SSI: else without preceeding if/elif");
        *status = kSSIElseWithoutIf;
        return 1;
    }
    CompileFrame& f = compileStack.back();
    if (f.builder != &b) return Fail(status, kTemplateStackMixed);
    size_t start = f.position;
    b.Jump(0);
    size_t s = b.Size();
    ModuleLog(kLogHTTPScript, 4, "SSI: else: pop(%d,%lu), curOffset=%ld", int(f.kind),
              static_cast<unsigned long>(start), long(s));
    if (s < start || !OpenRecordAt(b, f, uint32_t(f.kind))) return Fail(status, kTemplateStackMixed);
    b.PutWord(start + 4, uint32_t(s - start));
    ModuleLog(kLogHTTPScript, 4, "SSI: else: patch=%08lx", static_cast<unsigned long>(s - start));
    if (f.kind == int32_t(kSSIIf)) {
        f.position = 0;
        ModuleLog(kLogHTTPScript, 4, "SSI: else: marker");
    }
    compileStack.push_back({&b, s, int32_t(kSSIElse)});
    ModuleLog(kLogHTTPScript, 4, "SSI: else: push(%d,%lu)", int(kSSIElse), static_cast<unsigned long>(s));
    return 0;
}

int TemplateCompiler::CompileElif(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable,
                                  int32_t* status) {
    int r = CompileElse(b, status);
    if (r != 0) return r;
    if (!TopFrame(kSSIElse)) return Fail(status, kSSIElseWithoutIf);
    compileStack.pop_back();
    size_t p = b.Size();
    compileStack.push_back({&b, p, int32_t(kSSIElif)});
    ModuleLog(kLogHTTPScript, 4, "SSI: elif: push(%d,%lu)", int(kSSIElif), static_cast<unsigned long>(p));
    return CompiledRecord(b, kSSIElif, kSSIKindExpr, condition, ownTable, status, nullptr) ? 0 : -1;
}

int TemplateCompiler::CompileEndif(TemplateBuilder& b, int32_t* status) {
    ModuleLog(kLogHTTPScript, 4, "SSI: endif");
    const size_t s = b.Size();
    // The jump record that ends the branch before position at, set to jump to s.
    auto patchBranchEnd = [&](size_t at, const char* missing) {
        if (at < 8 || (b.WordAt(at - 4) >> 24) != kRecordJump) {
            ErrorText(b, "%s", missing);
            *status = kTemplateStackMixed;
            return 1;
        }
        b.PatchJump(at - 4, int32_t(s - (at - 4)));
        ModuleLog(kLogHTTPScript, 4, "SSI: endif: patch now %08lx (%ld)",
                  static_cast<unsigned long>(b.WordAt(at - 4)), long(s - (at - 4)));
        return 0;
    };
    if (TopFrame(kSSIElse)) {
        CompileFrame e = compileStack.back();
        compileStack.pop_back();
        ModuleLog(kLogHTTPScript, 4, "SSI: endif: pop=else,%lu, curOffset=%lu", static_cast<unsigned long>(e.position),
                  static_cast<unsigned long>(s));
        if (e.builder != &b || s < e.position) return Fail(status, kTemplateStackMixed);
        if (int r = patchBranchEnd(e.position, "SSI: endif: internal compiler error: missing else jump tag")) return r;
    }
    for (;;) {
        if (TopFrame(kSSIElif)) {
            CompileFrame f = compileStack.back();
            compileStack.pop_back();
            ModuleLog(kLogHTTPScript, 4, "SSI: endif: pop=elif, %lu, curOffset=%lu",
                      static_cast<unsigned long>(f.position), static_cast<unsigned long>(s));
            if (f.builder != &b || s < f.position) return Fail(status, kTemplateStackMixed);
            if (int r = patchBranchEnd(f.position, "SSI: endif: internal compiler error: missing else if jump tag"))
                return r;
            if (OpenRecordAt(b, f, kSSIElif)) {
                b.PutWord(f.position + 4, uint32_t(s - f.position));
                ModuleLog(kLogHTTPScript, 4, "SSI: endif: patch now %08lx", static_cast<unsigned long>(s - f.position));
            }
            continue;
        }
        if (TopFrame(kSSIIf)) {
            CompileFrame f = compileStack.back();
            compileStack.pop_back();
            ModuleLog(kLogHTTPScript, 4, "SSI: endif: pop=if, %lu, curOffset=%lu", static_cast<unsigned long>(f.position),
                      static_cast<unsigned long>(s));
            if (f.builder != &b || s < f.position) return Fail(status, kTemplateStackMixed);
            if (f.position != 0) {
                if (!OpenRecordAt(b, f, kSSIIf)) return Fail(status, kTemplateStackMixed);
                b.PutWord(f.position + 4, uint32_t(s - f.position));
                ModuleLog(kLogHTTPScript, 4, "SSI: endif: if patch now %08lx",
                          static_cast<unsigned long>(s - f.position));
            }
            return 0;
        }
        ErrorText(b, "SSI: endif without preceeding if");
        *status = kSSIEndifWithoutIf;
        return 1;
    }
}

int TemplateCompiler::CompileWhile(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable,
                                   int32_t* status) {
    ModuleLog(kLogHTTPScript, 4, "SSI: while");
    size_t p = b.Size();
    compileStack.push_back({&b, p, int32_t(kSSIWhile)});
    ModuleLog(kLogHTTPScript, 4, "SSI: while: push(%d,%lu)", int(kSSIWhile), static_cast<unsigned long>(p));
    return CompiledRecord(b, kSSIWhile, kSSIKindExpr, condition, ownTable, status, nullptr) ? 0 : -1;
}

int TemplateCompiler::CompileEndwhile(TemplateBuilder& b, int32_t* status) {
    ModuleLog(kLogHTTPScript, 4, "SSI: endwhile");
    if (!TopFrame(kSSIWhile)) {
        ErrorText(b, "SSI: endwhile without preceeding while");
        *status = kSSIEndwhileWithoutWhile;
        return 1;
    }
    CompileFrame f = compileStack.back();
    compileStack.pop_back();
    size_t s = b.Size();
    ModuleLog(kLogHTTPScript, 4, "SSI: endwhile: pop=while,%lu, curOffset=%lu", static_cast<unsigned long>(f.position),
              static_cast<unsigned long>(s));
    if (!OpenRecordAt(b, f, kSSIWhile)) return Fail(status, kTemplateStackMixed);
    b.PutWord(f.position + 4, uint32_t(s - f.position + 4));
    ModuleLog(kLogHTTPScript, 4, "SSI: endwhile: jmp=%ld", long(f.position) - long(s));
    b.Jump(int32_t(int64_t(f.position) - int64_t(s)));
    return 0;
}

int TemplateCompiler::CompileDefine(TemplateBuilder& b, const char* name, const TagTableEntry* ownTable,
                                    int32_t* status, int32_t* stripFlag) {
    ModuleLog(kLogHTTPScript, 4, "SSI: define");
    if (HasFrame(kSSIWhile) || HasFrame(kSSIDefine)) {
        ErrorText(b, "%s",
                  HasFrame(kSSIWhile) ? "SSI: macros may not be defined in a loop"
                                      : "SSI: macro definitions may not be nested (compiler detected)");
        *status = kSSIDefineNested;
        return 1;
    }
    size_t p = b.Size();
    compileStack.push_back({&b, p, int32_t(kSSIDefine), stripFlag ? *stripFlag : -1});
    ModuleLog(kLogHTTPScript, 4, "SSI: define: push(%d,%lu)", int(kSSIDefine), static_cast<unsigned long>(p));
    if (!CompiledRecord(b, kSSIDefine, kSSIKindMacro, name, ownTable, status, nullptr)) return -1;
    if (stripFlag) *stripFlag = 1;
    return 0;
}

int TemplateCompiler::CompileEnddefine(TemplateBuilder& b, int32_t* status, int32_t* stripFlag) {
    ModuleLog(kLogHTTPScript, 4, "SSI: enddefine");
    if (!HasFrame(kSSIDefine)) {
        ErrorText(b, "SSI: enddefine without preceeding define");
        *status = kSSIEnddefineWithoutDefine;
        return 1;
    }
    // Constructs the body left open close here, each said in the page.
    while (!TopFrame(kSSIDefine)) {
        int r;
        if (TopFrame(kSSIWhile)) {
            ErrorText(b, "SSI: unterminated 'while' in macro define");
            r = CompileEndwhile(b, status);
        } else {
            ErrorText(b, "SSI: unterminated 'if' in macro define");
            r = CompileEndif(b, status);
        }
        if (r < 0) return r;
        if (*status) return 1;
    }
    CompileFrame f = compileStack.back();
    compileStack.pop_back();
    if (stripFlag && f.savedStrip >= 0) *stripFlag = f.savedStrip;
    size_t s = b.Size();
    ModuleLog(kLogHTTPScript, 4, "SSI: enddefine: pop=define,%lu, curOffset=%lu",
              static_cast<unsigned long>(f.position), static_cast<unsigned long>(s));
    if (!OpenRecordAt(b, f, kSSIDefine)) return Fail(status, kTemplateStackMixed);
    b.PutWord(f.position + 4, uint32_t(s - f.position));
    return 0;
}

int TemplateCompiler::CompileSet(TemplateBuilder& b, const char* name, const char* value, bool isExpression,
                                 const TagTableEntry* ownTable, int32_t* status) {
    if (!IsValidVariableName(name)) {
        ErrorText(b, "SSI: Invalid Set variable name '%.200s'", name);
        return 1;
    }
    ModuleLog(kLogHTTPScript, 4, "SSI: set");
    b.SSIText(kSSISet, kSSIKindVar, name);
    return CompiledRecord(b, kSSISet, isExpression ? kSSIKindExpr : kSSIKindValue, value, ownTable, status, nullptr)
               ? 0
               : -1;
}

int TemplateCompiler::CompileEcho(TemplateBuilder& b, const char* argName, const char* text, const char* encoding,
                                  const TagTableEntry* ownTable, int32_t* status) {
    if (strcmp(argName, "var") == 0) {
        uint32_t kind = kSSIKindVar;
        if (encoding && strcasecmp(encoding, "none") == 0) kind = kSSIKindVarRaw;
        else if (encoding && strcasecmp(encoding, "url") == 0) kind = kSSIKindVarURL;
        b.SSIText(kSSIEcho, kind, text);
        return 0;
    }
    if (strcmp(argName, "expr") == 0)
        return CompiledRecord(b, kSSIEcho, kSSIKindExpr, text, ownTable, status, nullptr) ? 0 : -1;
    ErrorText(b, "SSI: Unknown Echo Argument '%.200s'", argName);
    return 1;
}

int TemplateCompiler::CompileImgData(TemplateBuilder& b, const char* variable, const char* specifier,
                                     const char* value, const TagTableEntry* ownTable, int32_t* status) {
    if (!IsValidVariableName(variable)) {
        ErrorText(b, "SSI: #imgdata, Invalid variable name '%.200s'", variable);
        return 1;
    }
    ModuleLog(kLogHTTPScript, 4, "SSI: imgdata");
    uint32_t kind = kSSIKindVirtual;
    if (strcmp(specifier, "icn") == 0) kind = kSSIKindIcn;
    else if (strcmp(specifier, "pic") == 0) kind = kSSIKindPic;
    else if (strcmp(specifier, "ndx") == 0) kind = kSSIKindNdx;
    else if (strcmp(specifier, "field") == 0) kind = kSSIKindField;
    b.SSIText(kSSIImgData, kSSIKindVar, variable);
    return CompiledRecord(b, kSSIImgData, kind, value, ownTable, status, nullptr) ? 0 : -1;
}

int TemplateCompiler::CompileMacroCall(TemplateBuilder& b, const char* name) {
    b.SSIText(kSSIMacro, kSSIKindMacro, name);
    return 0;
}

char* TemplateCompiler::CompileSSIDirective(char* text, TemplateBuilder& b, const char* templateName,
                                            const TagTableEntry* ownTable, int32_t* status, int32_t* stripFlag) {
    char* body = text + 5;
    char* p = DirectiveEnd(body);
    if (!*p) return p;
    *p = 0;
    char* after = p + 1;
    for (char* q = body; q < p; q++) {
        if (*q == '\r') line++;
        if (*q == '\r' || *q == '\n' || *q == '\t') *q = ' ';
    }

    ZPTokenizer t;
    ZPTokenizerInit(&t, " -,", kZPEscapeVerbatim);
    t.skipRuns = 1;
    t.keepEmpty = 0;
    ZPTokenizerSetText(&t, body);
    char command[kSSICommandMax + 1];
    if (!ZPTokenizerNext(&t, command, sizeof command)) return after;
    ModuleLog(kLogHTTPScript, 4, "found SSI command \"%s\"", LogEscapeText(command).c_str());
    t.escapeMode = kZPEscapeDecode;
    SSIArgument args[2];
    char token[kSSIArgMax + 1];
    for (SSIArgument& a : args) {
        if (!ZPTokenizerNext(&t, token, sizeof token)) break;
        a = SplitArgument(token);
        ModuleLog(kLogHTTPScript, 4, "Found SSI arg \"%s\"=\"%s\"", LogEscapeText(a.name).c_str(),
                  LogEscapeText(a.value).c_str());
    }
    const std::string& n1 = args[0].name;
    const char* v1 = args[0].value.c_str();
    auto unknown = [&](const std::string& name) {
        ErrorText(b, "SSI: Unknown #%s argument '%.200s'", command, name.c_str());
        return 1;
    };
    auto is = [&](const char* c) { return strcasecmp(command, c) == 0; };
    int r = 0;
    if (is("config")) {
        ModuleLog(kLogHTTPScript, 4, "SSI: config");
        if (n1 == "errmsg") r = CompiledRecord(b, kSSIConfig, kSSIKindErrMsg, v1, ownTable, status, nullptr) ? 0 : -1;
        else if (n1 == "timefmt") b.SSIText(kSSIConfig, kSSIKindTimeFmt, v1);
        else if (n1 == "sizefmt") b.SSIText(kSSIConfig, kSSIKindSizeFmt, v1);
        else if (n1 == "escapechars") b.SSIText(kSSIConfig, kSSIKindEscapeChars, v1);
        else r = unknown(n1);
    } else if (is("include") || is("fsize") || is("flastmod")) {
        ModuleLog(kLogHTTPScript, 4, "SSI: %s", is("include") ? "include" : is("fsize") ? "fsize" : "flastmod");
        uint32_t op = is("include") ? kSSIInclude : is("fsize") ? kSSIFsize : kSSIFlastmod;
        if (n1 == "virtual" || n1 == "file")
            r = CompiledRecord(b, op, n1 == "virtual" ? kSSIKindVirtual : kSSIKindFile, v1, ownTable, status, nullptr)
                    ? 0
                    : -1;
        else r = unknown(n1);
    } else if (is("echo")) {
        ModuleLog(kLogHTTPScript, 4, "SSI: echo");
        // encoding= may come before or after the variable.
        int which = n1 == "encoding" && args[1].present ? 1 : 0;
        const SSIArgument& other = args[1 - which];
        const char* encoding = other.present && other.name == "encoding" ? other.value.c_str() : nullptr;
        r = CompileEcho(b, args[which].name.c_str(), args[which].value.c_str(), encoding, ownTable, status);
    } else if (is("exec")) {
        ModuleLog(kLogHTTPScript, 4, "SSI: exec");
        if (n1 == "cgi") r = CompiledRecord(b, kSSIExec, kSSIKindCGI, v1, ownTable, status, nullptr) ? 0 : -1;
        else if (n1 == "cmd") b.Text(kRecordText, "SSI: exec/cmd not supported");
        else r = unknown(n1);
    } else if (is("printenv")) {
        ModuleLog(kLogHTTPScript, 4, "SSI: printenv");
        if (n1.empty()) b.SSIText(kSSIPrintenv, 0, "");
        else r = unknown(n1);
    } else if (is("set")) {
        if (n1 != "var") r = unknown(n1);
        else if (args[1].name != "value" && args[1].name != "expr") r = unknown(args[1].name);
        else r = CompileSet(b, v1, args[1].value.c_str(), args[1].name == "expr", ownTable, status);
    } else if (is("if")) {
        r = n1 == "expr" ? CompileIf(b, v1, ownTable, status) : unknown(n1);
    } else if (is("elif")) {
        if (n1 == "expr") {
            r = CompileElif(b, v1, ownTable, status);
        } else {
            ErrorText(b, "SSI: Unknown #%s tag '%.200s'", command, n1.c_str());
            r = 1;
        }
    } else if (is("else")) {
        r = CompileElse(b, status);
    } else if (is("endif")) {
        r = CompileEndif(b, status);
    } else if (is("while")) {
        r = n1 == "expr" ? CompileWhile(b, v1, ownTable, status) : unknown(n1);
    } else if (is("endwhile")) {
        r = CompileEndwhile(b, status);
    } else if (is("define")) {
        r = n1 == "macro" ? CompileDefine(b, v1, ownTable, status, stripFlag) : unknown(n1);
    } else if (is("enddefine")) {
        r = CompileEnddefine(b, status, stripFlag);
    } else if (is("macro")) {
        r = n1 == "name" ? CompileMacroCall(b, v1) : unknown(n1);
    } else if (is("imgdata")) {
        static const char* const kSpecifiers[] = {"ndx", "icn", "pic", "path", "virtual", "field"};
        const SSIArgument* spec = nullptr;
        const SSIArgument* var = nullptr;
        for (const SSIArgument& a : args) {
            if (!a.present) continue;
            bool isSpec = false;
            for (const char* s : kSpecifiers) isSpec = isSpec || a.name == s;
            if (isSpec) {
                if (spec)
                    ErrorText(b, "SSI: ImgData syntax error: duplicate image specifiers \"%.200s\" and \"%.200s\"",
                              spec->value.c_str(), a.value.c_str());
                else spec = &a;
            } else if (a.name == "var") {
                if (var)
                    ErrorText(b, "SSI: ImgData syntax error: duplicate data variable \"%.200s\" and \"%.200s\"",
                              var->value.c_str(), a.value.c_str());
                else var = &a;
            } else {
                ErrorText(b, "SSI: Unknown ImgData argument '%.32s=\"%.200s\"'", a.name.c_str(), a.value.c_str());
            }
        }
        if (!var) ErrorText(b, "SSI: ImgData syntax error: missing variable to receive data");
        if (!spec) ErrorText(b, "SSI: ImgData syntax error: missing image specifier");
        if (var && spec)
            r = CompileImgData(b, var->value.c_str(), spec->name.c_str(), spec->value.c_str(), ownTable, status);
    } else if (is("rem")) {
        // A remark: nothing.
    } else {
        ErrorText(b, "SSI: unknown command %.200s", command);
    }
    if (r < 0) {
        ModuleLog(kLogHTTPScript, 0, "Line %u: Error compiling template \"%s\": %d", line,
                  LogEscapeText(templateName ? templateName : "").c_str(), int(*status));
        return nullptr;
    }
    return after;
}
