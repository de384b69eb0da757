// The SSI executor: the run-time side of the directives, and the one place where template errors
// become output.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/template/ssi_include.h"
#include "http/template/template_run.h"
#include "http/text_helpers.h"
#include "ssi_script.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_modlog.h"

namespace {

TemplateScriptHooks gScript;

// Status codes of the executor.
enum : ZPErr { kSSISubstituteFailed = -1, kSSINoMemory = 1002 };
enum : int32_t { kSSIMacroNested = 7408, kSSIMacroUndefined = 7409, kSSIMacroRecursive = 7410 };
// Macros running inside macros: deeper calls are refused with 7409.
constexpr int32_t kSSIMaxMacroDepth = 8;
// Message numbers of the error page mode.
constexpr int32_t kMsgSSINotFound = 751902, kMsgSSIForbidden = 751801, kMsgSSIFailed = 752123;
constexpr size_t kExpandMax = 8192;
constexpr size_t kArrayPartMax = 64;

bool Substitute(CICHTTP& s, const char* text, std::string* out, size_t size) {
    return SSISubstitute(s, text, out, size);
}

bool Evaluate(CICHTTP& s, std::string_view expression, std::string* text, int64_t* number, bool* isNumber) {
    return SSIEvaluate(s, expression, text, number, isNumber);
}

void TrimRight(std::string* t) { SSITrimRight(t); }

std::string HTMLEscaped(std::string_view text) {
    std::string out(text.size() * 6 + 1, '\0');
    char* end = HTMLEscapeN(text.data(), text.size(), out.data(), out.size());
    out.resize(size_t(end - out.data()));
    return out;
}

std::string BackslashEscaped(std::string_view text, const char* set, size_t max) {
    std::string out(max + 1, '\0');
    char* end = BackslashEscapeN(text.data(), text.size(), out.data(), out.size(), set, nullptr);
    out.resize(size_t(end - out.data()));
    return out;
}

// Breaks every run of two of c followed by d (or of c then c) so that the closer cannot form.
std::string BreakPairs(std::string text, char c, char d) {
    for (size_t i = 0; i + 1 < text.size(); i++)
        if (text[i] == c && text[i + 1] == d) text.insert(i + 1, 1, ' ');
    return text;
}

// name[key] and name[key1][key2], each part at most 64 characters.
bool ParseArrayRef(const std::string& text, std::string* name, std::string* key) {
    size_t open = text.find('['), close = text.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close + 1 != text.size()) return false;
    *name = text.substr(0, open);
    *key = text.substr(open + 1, close - open - 1);
    return name->size() <= kArrayPartMax && key->size() <= kArrayPartMax && key->find('[') == std::string::npos;
}

bool ParseArrayRef2(const std::string& text, std::string* name, std::string* key1, std::string* key2) {
    size_t open = text.find('['), close = text.find(']', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close + 1 >= text.size() || text[close + 1] != '[')
        return false;
    std::string rest = text.substr(close + 1);
    *name = text.substr(0, open);
    *key1 = text.substr(open + 1, close - open - 1);
    std::string none;
    if (!ParseArrayRef("x" + rest, &none, key2)) return false;
    return name->size() <= kArrayPartMax && key1->size() <= kArrayPartMax && key1->find('[') == std::string::npos;
}

ZPErr SendText(CICHTTP& s, const std::string& text) {
    return text.empty() ? 0 : s.SndData(text.data(), int64_t(text.size()));
}

ZPErr Config(CICHTTP& s, uint32_t kind, const char* argument) {
    std::string v;
    if (!Substitute(s, argument, &v, kExpandMax)) return kSSISubstituteFailed;
    switch (kind) {
        case kSSIKindErrMsg: {
            static const char* const kModes[] = {"Script", "Text", "String", "Variable", "Silent", "Template"};
            s.ssiErrMode = 0;
            for (int i = 0; i < 6; i++)
                if (strcasecmp(v.c_str(), kModes[i]) == 0) s.ssiErrMode = i + 1;
            break;
        }
        case kSSIKindTimeFmt:
            snprintf(s.timeFormat, sizeof s.timeFormat, "%s", v.empty() ? "%a, %d %b %Y %H:%M:%S" : v.c_str());
            break;
        case kSSIKindSizeFmt:
            s.sizeInBytes = strcasecmp(v.c_str(), "bytes") == 0 ? 1 : 0;
            break;
        case kSSIKindEscapeChars:
            snprintf(s.escapeChars, sizeof s.escapeChars, "%s", v.empty() ? "'\"\\$%-\r\n\t" : v.c_str());
            break;
    }
    return 0;
}

ZPErr Echo(CICHTTP& s, uint32_t kind, const char* argument) {
    std::string out;
    if (kind == kSSIKindExpr) {
        std::string text;
        int64_t number = 0;
        bool isNumber = false;
        if (!Evaluate(s, argument, &text, &number, &isNumber)) return 0;
        return SendText(s, isNumber ? std::to_string(number) : text);
    }
    if (kind != kSSIKindVar && kind != kSSIKindVarRaw && kind != kSSIKindVarURL) return 0;
    std::string name = argument;
    if (name.find('[') != std::string::npos && name[0] != '$') name = "$" + name;
    std::string expanded;
    if (Substitute(s, name.c_str(), &expanded, kExpandMax)) {
        if (name[0] == '$' && expanded[0] != '$') {
            out = expanded;
        } else if (!s.GetEnvVariable(expanded.c_str(), &out)) {
            const char* v = s.templateVars.GetVar(expanded.c_str());
            out = v ? v : "";
        }
    }
    if (kind == kSSIKindVar) {
        out = HTMLEscaped(out);
    } else if (kind == kSSIKindVarURL) {
        std::string u(out.size() * 3 + 1, '\0');
        char* end = URLEscapeN(out.data(), out.size(), u.data(), u.size());
        u.resize(size_t(end - u.data()));
        out = u;
    }
    return SendText(s, out);
}

// The document the session is producing, when the argument names it.
ZPErr FileInfo(CICHTTP& s, uint32_t op, uint32_t kind, const char* argument) {
    std::string name;
    if (!Substitute(s, argument, &name, kExpandMax)) return kSSISubstituteFailed;
    TrimRight(&name);
    HTTPObjCacheItem* item = s.pCacheItem;
    if (!item) return 0;
    bool names = false;
    if (kind == kSSIKindVirtual) {
        names = strcasecmp(name.c_str(), item->name.c_str()) == 0;
    } else if (kind == kSSIKindFile) {
        size_t bar = item->name.rfind('|');
        names = strcasecmp(name.c_str(), item->name.c_str() + (bar == std::string::npos ? 0 : bar + 1)) == 0;
    }
    if (!names) return 0;
    if (op == kSSIFsize) return SendText(s, FormatSize(item->FillSize(), s.sizeInBytes != 0));
    if (!item->modDate) return 0;
    time_t t = time_t(item->modDate);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char date[256];
    size_t n = strftime(date, sizeof date, s.timeFormat, &tmv);
    return SendText(s, std::string(date, n));
}

ZPErr ExecCGIDirective(CICHTTP& s, const char* argument) {
    std::string path;
    if (!Substitute(s, argument, &path, kExpandMax)) return kSSISubstituteFailed;
    TrimRight(&path);
    SSIUnquote(&path);
    if (ZPErr e = s.SndData(nullptr, 0)) return e;
    ZPErr e = s.ExecCGI("GET", path.c_str(), true);
    if (e && !s.sndDiverted && s.includeLevel <= 0) return e;
    return 0;
}

ZPErr SetValue(CICHTTP& s, uint32_t kind, const char* argument) {
    if (kind == kSSIKindVar) {
        std::string name;
        if (!Substitute(s, argument, &name, sizeof s.ssiVarName)) return kSSISubstituteFailed;
        TrimRight(&name);
        snprintf(s.ssiVarName, sizeof s.ssiVarName, "%s", name.c_str());
        s.ssiVarPending = true;
        return 0;
    }
    if ((kind != kSSIKindValue && kind != kSSIKindExpr) || !s.ssiVarPending) return 0;
    s.ssiVarPending = false;
    std::string name = s.ssiVarName;
    std::string value;
    if (kind == kSSIKindValue) {
        if (!Substitute(s, argument, &value, kExpandMax)) return kSSISubstituteFailed;
    } else {
        int64_t number = 0;
        bool isNumber = false;
        if (!Evaluate(s, argument, &value, &number, &isNumber)) return 0;
        if (isNumber) value = std::to_string(number);
    }
    bool ok = true;
    if (name.find('[') == std::string::npos) {
        ok = s.templateVars.SetVar(name.c_str(), value.c_str());
    } else {
        std::string base, key1, key2;
        if (kind == kSSIKindValue && ParseArrayRef2(name, &base, &key1, &key2)) {
            ok = s.arrayVars.SetArrayVar2(base.c_str(), key1.c_str(), key2.c_str(), value.c_str());
        } else if (ParseArrayRef(name, &base, &key1)) {
            ok = s.arrayVars.SetArrayVar(base.c_str(), key1.c_str(), value.c_str());
        } else if (kind == kSSIKindValue) {
            char text[160];
            snprintf(text, sizeof text, "IS Script Error: #set illegal variable name: \"%.*s\"",
                     int(std::min<size_t>(name.find('['), 64)), name.c_str());
            return ReportSSIError(s, text, 0);
        }
    }
    return ok ? 0 : kSSINoMemory;
}

// if, elif and while: the body runs when the condition holds, else the walk goes to the target.
ZPErr Condition(CICHTTP& s, const TemplateRecord& r, const char* argument, size_t target, size_t* next) {
    const TemplateRunSettings& settings = TemplateGetRunSettings();
    // The connection is looked at before every pass, also while output is diverted.
    if (s.stream) {
        int st = s.stream->Status();
        if (st == 2 || st == 3) {
            if (s.logLevel >= 6)
                HTTPLog(6, "Connection %s event in SSI condition %u at %ums", st == 2 ? "closed" : "timeout", r.code,
                        unsigned((ZPMicroseconds() - s.requestStart) / 1000));
            *next = target;
            return st == 2 ? kTemplateConnClosed : kTemplateConnTimeout;
        }
    }
    const void* key = r.arguments.data();
    auto passes = std::find_if(s.ssiLoopPasses.begin(), s.ssiLoopPasses.end(),
                               [key](const auto& e) { return e.first == key; });
    if (r.code == kSSIWhile) {
        if (passes == s.ssiLoopPasses.end()) {
            s.ssiLoopPasses.push_back({key, 0});
            passes = s.ssiLoopPasses.end() - 1;
        }
        const char* why = nullptr;
        if (++passes->second > settings.maxWhilePasses) why = "passes";
        else if (++s.ssiTotalPasses > settings.maxRequestPasses) why = "passes of the page's loops";
        else if (s.sndDiverted && s.sndData.size() > settings.maxDivertedBytes) why = "bytes of output";
        if (why) {
            char text[128];
            snprintf(text, sizeof text, "SSI: while loop stopped after %u passes (too many %s)", passes->second - 1,
                     why);
            s.ssiLoopPasses.erase(passes);
            *next = target;
            return ReportSSIError(s, text, 0);
        }
    }
    std::string text;
    int64_t number = 0;
    bool isNumber = false;
    bool holds = Evaluate(s, argument, &text, &number, &isNumber) && (isNumber ? number != 0 : !text.empty());
    if (!holds) {
        if (r.code == kSSIWhile && passes != s.ssiLoopPasses.end()) s.ssiLoopPasses.erase(passes);
        *next = target;
    }
    return 0;
}

ZPErr Define(CICHTTP& s, const char* argument, const TemplateRecord& r, size_t target, size_t* next) {
    size_t bodyStart = *next;
    *next = target;
    if (s.ssiMacroDepth > 0)
        return ReportSSIError(s, "SSI: macro definitions may not be nested (runtime detected)", kSSIMacroNested);
    std::string name;
    if (!Substitute(s, argument, &name, sizeof s.ssiVarName)) return kSSISubstituteFailed;
    snprintf(s.ssiVarName, sizeof s.ssiVarName, "%s", name.c_str());
    if (target < bodyStart) return kSSISubstituteFailed;
    // The body as a template of its own: its length word, the records and a terminator. The
    // records' jumps are relative, and the compile closed every construct inside the body.
    // The body's records follow the argument bytes (bodyStart is r.next).
    const uint8_t* records = reinterpret_cast<const uint8_t*>(r.arguments.data()) + r.arguments.size();
    size_t n = target - bodyStart;
    void* block = ZPNewPtr(int64_t(n + 8));
    if (!block) return kSSINoMemory;
    uint32_t length = uint32_t(n + 4), zero = 0;
    memcpy(block, &length, 4);
    memcpy(static_cast<uint8_t*>(block) + 4, records, n);
    memcpy(static_cast<uint8_t*>(block) + 4 + n, &zero, 4);
    if (!s.macros.DefineMacro(s.ssiVarName, block)) {
        if (block) ZPDisposePtr(block);
        return kSSINoMemory;
    }
    return 0;
}

ZPErr MacroCall(CICHTTP& s, const char* argument, uint8_t runFlags, MLItem* item) {
    std::string name;
    if (!Substitute(s, argument, &name, sizeof s.ssiVarName)) return kSSISubstituteFailed;
    TrimRight(&name);
    if (name.size() > 63) name.resize(63);
    char text[320];
    int32_t locks = s.macros.GetMacroLockCount(name.c_str());
    if (locks != 0 || s.ssiMacroDepth >= kSSIMaxMacroDepth) {
        const char* format = locks < 0   ? "SSI: Invoked undefined macro \"%.200s\""
                             : locks > 0 ? "SSI: Recursive call for macro \"%.200s\""
                                         : "SSI: Macros nested too deeply at \"%.200s\"";
        snprintf(text, sizeof text, format, name.c_str());
        text[255] = 0;
        return ReportSSIError(s, text, locks > 0 ? kSSIMacroRecursive : kSSIMacroUndefined);
    }
    void* body = s.macros.LockMacro(name.c_str());
    if (!body) return 0;
    uint32_t length;
    memcpy(&length, body, 4);
    s.ssiMacroDepth++;
    TemplateRunInput in;
    in.name = name.c_str();
    in.runFlags = runFlags;
    in.item = item;
    ZPErr e = RunTemplate(s, static_cast<const uint8_t*>(body), size_t(length) + 4, in);
    s.ssiMacroDepth--;
    s.macros.UnlockMacro(name.c_str());
    return e;
}

}  // namespace

void TemplateSetScriptHooks(const TemplateScriptHooks& hooks) { gScript = hooks; }

bool SSISubstitute(CICHTTP& s, const char* text, std::string* out, size_t size) {
    if (gScript.substitute) return gScript.substitute(s, text, out, size);
    out->assign(text, strnlen(text, size - 1));
    return true;
}

bool SSIEvaluate(CICHTTP& s, std::string_view expression, std::string* text, int64_t* number, bool* isNumber) {
    return gScript.evaluate && gScript.evaluate(s, expression, text, number, isNumber);
}

void SSITrimRight(std::string* t) {
    while (!t->empty() && (t->back() == ' ' || t->back() == '\t' || t->back() == '\r' || t->back() == '\n'))
        t->pop_back();
}

void SSIUnquote(std::string* t) {
    if (t->size() >= 2 && t->front() == '"' && t->back() == '"') *t = t->substr(1, t->size() - 2);
}

std::string FormatSize(uint64_t size, bool inBytes) {
    char text[48];
    if (inBytes) {
        std::string digits = std::to_string(size), out;
        for (size_t i = 0; i < digits.size(); i++) {
            if (i && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    }
    if (size < 1024) snprintf(text, sizeof text, "%" PRIu64, size);
    else if (size < 1024 * 1024) snprintf(text, sizeof text, "%" PRIu64 "k", (size + 512) / 1024);
    else if (size < uint64_t(1024) * 1024 * 1024) snprintf(text, sizeof text, "%.1fM", double(size) / (1024.0 * 1024));
    else snprintf(text, sizeof text, "%.1fG", double(size) / (1024.0 * 1024 * 1024));
    return text;
}

ZPErr RunSSIArgTemplate(CICHTTP& s, std::string_view compiled, uint8_t runFlags, MLItem* item, std::string* out) {
    int32_t savedDiverted = s.sndDiverted;
    std::string saved;
    saved.swap(s.sndData);
    s.sndDiverted = 1;
    TemplateRunInput in;
    in.name = "SSI argument";
    in.runFlags = runFlags;
    in.item = item;
    ZPErr e = RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
    out->swap(s.sndData);
    s.sndData.swap(saved);
    s.sndDiverted = savedDiverted;
    size_t max = TemplateGetRunSettings().maxDivertedBytes;
    if (out->size() > max) out->resize(max);
    return e;
}

ZPErr RunSSIOp(CICHTTP& s, const TemplateRecord& r, size_t* next, uint8_t runFlags, MLItem* item) {
    if (r.hasJumpWord && r.jump == -1) return kTemplateOpenConstruct;
    *next = r.next;
    const uint32_t kind = r.header & 0x7F;
    size_t target = 0;
    if (r.code == kSSIIf || r.code == kSSIElif || r.code == kSSIWhile || r.code == kSSIDefine) {
        int64_t t = int64_t(r.offset) + r.jump;
        // A target outside the records or off a word ends the walk as a damaged template does.
        if (t < int64_t(r.next) || (t & 3) != 0 || (r.end && size_t(t) > r.end)) return kTemplateOpenConstruct;
        target = size_t(t);
    }
    std::string argument;
    if (r.header & kSSICompiledArg) {
        if (ZPErr e = RunSSIArgTemplate(s, r.arguments, runFlags, item, &argument)) return e;
    } else {
        argument.assign(r.arguments.data(), strnlen(r.arguments.data(), r.arguments.size()));
    }
    const char* a = argument.c_str();
    switch (r.code) {
        case kSSIConfig: return Config(s, kind, a);
        case kSSIInclude: return SendSSI(s, kind, a, runFlags);
        case kSSIEcho: return Echo(s, kind, a);
        case kSSIFsize:
        case kSSIFlastmod: return FileInfo(s, r.code, kind, a);
        case kSSIExec:
            if (kind == kSSIKindCmd) {
                std::string text = "IS Script Error: #exec cmd=\"" + argument.substr(0, 200) +
                                   "\": shell commands not supported";
                return ReportSSIError(s, text, 0);
            }
            return kind == kSSIKindCGI ? ExecCGIDirective(s, a) : 0;
        case kSSISet: return SetValue(s, kind, a);
        case kSSIIf:
        case kSSIElif:
        case kSSIWhile: return Condition(s, r, a, target, next);
        case kSSIDefine: return kind == kSSIKindMacro ? Define(s, a, r, target, next) : (*next = target, 0);
        case kSSIMacro: return kind == kSSIKindMacro ? MacroCall(s, a, runFlags, item) : 0;
        case kSSIImgData: return s.SSIImgData(kind, a);
        default: return 0;
    }
}

ZPErr ReportSSIError(CICHTTP& s, std::string_view text, int32_t code) {
    std::string out;
    switch (s.ssiErrMode) {
        case 1:
            out = "/*" + BreakPairs(BackslashEscaped(HTMLEscaped(text), s.escapeChars, 4091), '*', '/') + "*/";
            break;
        case 2:
            out = HTMLEscaped(text);
            break;
        case 3:
            out = "\"" + BackslashEscaped(HTMLEscaped(text), s.escapeChars, 4093) + "\"";
            break;
        case 4: {
            std::string value(text.substr(0, 4095));
            s.templateVars.SetVar("SSI_LAST_ERROR", value.c_str());
            s.templateVars.SetVar("SSI_LAST_ERROR_CODE", std::to_string(code).c_str());
            return 0;
        }
        case 5: return 0;
        case 6: {
            std::string detail(text);
            if (code == 1081) s.HTTPSendResponse(404, kMsgSSINotFound, s.curHTTPPath, code, nullptr, true);
            else if (code == 1030) s.HTTPSendResponse(403, kMsgSSIForbidden, s.curHTTPPath, code, nullptr, true);
            else s.HTTPSendResponse(500, kMsgSSIFailed, s.curHTTPPath, code, nullptr, true);
            return 0;
        }
        default: {
            std::string body = BreakPairs(HTMLEscaped(text), '-', '-');
            if (!body.empty() && body.back() == '-') body += ' ';
            out = "\r\n<!--" + body + "-->\r\n";
        }
    }
    return SendText(s, out);
}
