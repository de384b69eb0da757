// The mail-rule expressions: operator words, message variables, rule variables and mail functions.
#include "mime/mail_rule_expr.h"

#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "mime/immimein.h"
#include "mime/imrfcd.h"
#include "mime/mail_rules.h"
#include "rule_log.h"

namespace {
tMailRuleConfigHooks gRuleConfigHooks;
}

void SetMailRuleConfigHooks(const tMailRuleConfigHooks& hooks) { gRuleConfigHooks = hooks; }
const tMailRuleConfigHooks& MailRuleConfigHooks() { return gRuleConfigHooks; }

// ---- character classes by code page ----

namespace {

struct tCodePageClasses {
    locale_t loc = nullptr;
    explicit tCodePageClasses(uint16_t cp) {
        char name[64] = {0};
        GetLocaleNameForCP(cp, name, sizeof name);
        if (name[0]) loc = newlocale(LC_CTYPE_MASK, name, nullptr);
        if (!loc) loc = newlocale(LC_CTYPE_MASK, "C", nullptr);
    }
    ~tCodePageClasses() {
        if (loc) freelocale(loc);
    }
    bool upper(unsigned char c) const { return loc ? isupper_l(c, loc) : isupper(c); }
    bool lower(unsigned char c) const { return loc ? islower_l(c, loc) : islower(c); }
    bool punct(unsigned char c) const { return loc ? ispunct_l(c, loc) : ispunct(c); }
};

}  // namespace

bool AllCapsInCodePage(const char* text, uint16_t codePage) {
    if (!text) return false;
    tCodePageClasses cls(codePage);
    bool upper = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (cls.lower(*p)) return false;
        if (cls.upper(*p)) upper = true;
    }
    return upper;
}

int32_t PunctCountInCodePage(const char* text, uint16_t codePage) {
    if (!text) return 0;
    tCodePageClasses cls(codePage);
    int32_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (cls.punct(*p)) n++;
    return n;
}

// ---- tokens ----

const char* CMailRuleExpr::NextToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current) {
    const char* next = CExpression::NextToken(pos, end, token, current);
    if (next && token->kind == kTokString && token->hasText) {
        static const struct {
            const char* word;
            int32_t kind;
        } kWords[] = {{"NOT", kTokNOT}, {"AND", kTokAND}, {"OR", kTokOR}, {"GT", kTokGT},
                      {"LT", kTokLT}, {"GE", kTokGE}, {"LE", kTokLE}};
        for (const auto& w : kWords) {
            if (strcasecmp(token->text.c_str(), w.word) == 0) {
                token->kind = w.kind == kTokAND && Mode == 0 ? kTokStmtSep : w.kind;
                token->hasText = false;
                token->text.clear();
                break;
            }
        }
    }
    return next;
}

// ---- variables ----

namespace {

// The bare name of '$name', '${name}' or 'name'.
std::string bareName(const char* name) {
    if (!name) return std::string();
    const char* p = name;
    if (*p == '$') p++;
    if (*p == '{') {
        p++;
        const char* e = strchr(p, '}');
        return e ? std::string(p, size_t(e - p)) : std::string(p);
    }
    return std::string(p);
}

bool is(const std::string& n, const char* builtin) { return strcasecmp(n.c_str(), builtin) == 0; }

struct tHTMLFlagName {
    uint32_t bit;
    const char* name;
};
const tHTMLFlagName kHTMLFlags[] = {
    {0x1, "PARSE_ERR_UNKNOWN_TAGS"},        {0x2, "PARSE_ERR_NOT_WELL_FORMED"},
    {0x4, "PARSE_ERR_TABLE_ERROR"},         {0x10000, "PARSE_WARN_EXTERNAL_CSS"},
    {0x20000, "PARSE_WARN_BAD_IMAGES"},     {0x40000, "PARSE_WARN_SCRIPT"},
    {0x80000, "PARSE_WARN_FORMS"},          {0x100000, "PARSE_WARN_FRAMESETS"},
    {0x200000, "PARSE_WARN_IFRAMES"},       {0x400000, "PARSE_WARN_EMBEDDED_APPS"},
    {0x800000, "PARSE_WARN_IMAGE_MAPS"},    {0x1000000, "PARSE_WARN_BAD_EMBEDDED_CONTENT"},
    {0x80000000u, "PARSE_WARN_UNSUPPORTED_TAGS"},
};

const char* kPriorityNames[4] = {"Normal", "Urgent", "Bulk", "Junk"};

}  // namespace

const char* CMailRuleExpr::GetVariable(const char* rawName, int32_t* expand) {
    if (expand) *expand = 1;
    if (!rawName || !*rawName) return nullptr;
    std::string n = bareName(rawName);
    if (n.empty()) return nullptr;
    CIMRFCd* d = Decoder;
    auto out = [&](const char* format, auto v) -> const char* {
        snprintf(ValueBuffer, sizeof ValueBuffer, format, v);
        return ValueBuffer;
    };
    auto raw = [&](const char* text) -> const char* {
        if (expand) *expand = 0;
        return text;
    };
    if (strncasecmp(n.c_str(), "Form.", 5) == 0) {
        std::string rest = n.substr(5);
        size_t dot = rest.find('.');
        if (dot == std::string::npos || dot == 0) return nullptr;
        std::string form = rest.substr(0, dot).substr(0, 50);
        std::string tail = rest.substr(dot + 1);
        size_t dot2 = tail.find('.');
        std::string field = tail.substr(0, dot2).substr(0, 26);
        std::string type = dot2 == std::string::npos ? std::string() : tail.substr(dot2 + 1);
        if (field.empty()) return nullptr;
        int formNo = strcasecmp(form.c_str(), "GlobalPrefs") == 0 ? 49 : 0;
        int fieldNo = atoi(field.c_str());
        int32_t iv = 0;
        if (strcasecmp(type.c_str(), "Number") == 0 || strcasecmp(type.c_str(), "Checkbox") == 0) {
            if (!gRuleConfigHooks.formInteger || !gRuleConfigHooks.formInteger(formNo, fieldNo, &iv)) iv = 0;
            return out("%d", iv);
        }
        std::string t;
        if (gRuleConfigHooks.formText && gRuleConfigHooks.formText(formNo, fieldNo, &t)) {
            snprintf(ValueBuffer, sizeof ValueBuffer, "%s", t.c_str());
            return ValueBuffer;
        }
        if (gRuleConfigHooks.formInteger && gRuleConfigHooks.formInteger(formNo, fieldNo, &iv)) return out("%d", iv);
        ValueBuffer[0] = 0;
        return ValueBuffer;
    }
    if (d) {
        CIMMIMEIn* mime = dynamic_cast<CIMMIMEIn*>(d);
        if (is(n, "#To")) return out("%ld", long(d->ToCount));
        if (is(n, "#Cc")) return out("%ld", long(d->CcCount));
        if (is(n, "#BCC")) return out("%ld", long(d->BCCCount));
        if (is(n, "#RCPTTO")) return out("%ld", long(d->Recipients.size()));
        if (is(n, "#BADRCPTTO")) return out("%ld", long(d->BadRecipientCount));
        if (is(n, "#URL")) return out("%ld", long(d->URLCount));
        if (is(n, "#IMG")) return out("%ld", long(d->IMGCount));
        if (is(n, "#BYTESXFERED")) return out("%lu", (unsigned long)d->BytesTransferred);
        if (is(n, "#BODY")) return out("%lu", (unsigned long)d->BodyRuleText.size());
        if (is(n, "Authenticated")) return out("%d", d->Authenticated ? 1 : 0);
        if (is(n, "AuthCanRelay")) return out("%d", d->AuthCanRelay ? 1 : 0);
        if (is(n, "HaveReplyTo")) return out("%d", d->HaveReplyTo ? 1 : 0);
        if (is(n, "HaveResentReplyTo")) return out("%d", d->HaveResentReplyTo ? 1 : 0);
        if (is(n, "IsNewsArticle")) return out("%d", d->IsNewsArticle ? 1 : 0);
        if (is(n, "InAttachment")) return out("%d", d->InAttachment ? 1 : 0);
        if (is(n, "InvisibleText")) return out("%d", d->InvisibleText ? 1 : 0);
        if (is(n, "IsSpammer")) return out("%d", d->IsSpammer ? 1 : 0);
        if (is(n, "MachineGenerated")) return out("%d", (d->MsgInfo.Flags & 0x400) ? 1 : 0);
        if (is(n, "HandleBareLFInViolationOfRFC5321")) return out("%d", d->HandleBareLF ? 1 : 0);
        if (is(n, "From")) return raw(d->MsgInfo.Sender.fullAddress);
        if (is(n, "Sender")) return raw(d->EnvelopeSender);
        if (is(n, "Subject")) return raw(d->MsgInfo.Subject);
        if (is(n, "MessageID")) return raw(d->MessageID);
        if (is(n, "HeloName")) return raw(d->HeloName);
        if (is(n, "SenderIP")) return d->SenderIP;
        if (is(n, "MyIP")) return d->MyIP;
        if (is(n, "Body")) return raw(d->BodyText);
        if (is(n, "Header")) return raw(d->HeaderText);
        if (is(n, "Priority")) {
            unsigned pr = (d->MsgInfo.Flags >> 5) & 7;
            return pr < 4 ? raw(kPriorityNames[pr]) : nullptr;
        }
        if (is(n, "IconID")) return out("%d", int(d->MsgInfo.IconID));
        if (is(n, "LastSMTPError")) return out("%d", int(d->LastSMTPError));
        if (is(n, "PreserveToAddress")) return out("%d", int(d->PreserveToAddress));
        if (is(n, "MailDecodingLogging")) return out("%d", int(d->GetMailDecodingLogging()));
        if (is(n, "MIMEDecodingLogging")) return out("%d", int(d->GetMIMEDecodingLogging()));
        if (is(n, "SMTPServerLogging")) return out("%d", int(d->GetSMTPServerLogging()));
        if (is(n, "AcceptableHTMLParseErrors"))
            return mime ? out("%d", int(mime->acceptableHTMLErrors)) : nullptr;
        if (is(n, "DisableXSSSanitizing")) return mime ? out("%d", int(mime->disableXSSSanitizing)) : nullptr;
        if (is(n, "HTMLParseErrors"))
            return mime ? out("%d", mime->htmlParseErrors == -1 ? 0 : int(mime->htmlParseErrors)) : nullptr;
        if (is(n, "HTMLParseErrorsString")) {
            if (!mime) return nullptr;
            int32_t f = mime->htmlParseErrors;
            if (f == 0) return out("%s", "PARSE_OK");
            if (f == -1) return out("%s", "");
            std::string s;
            for (const auto& fl : kHTMLFlags) {
                if (uint32_t(f) & fl.bit) {
                    if (!s.empty()) s += ",";
                    s += fl.name;
                }
            }
            if (s.size() > 511) s.resize(511);
            return out("%s", s.c_str());
        }
        if (is(n, "InboundHTML")) {
            if (!mime) return nullptr;
            if (mime->inboundHTML >= 0 && mime->inboundHTML <= 2) {
                valueStore_ = mime->GetInboundHTMLVariable();
                return raw(valueStore_.c_str());
            }
            return out("%d", int(mime->inboundHTML));
        }
    }
    if (gDeclaredVars.Has(n.c_str())) return gDeclaredVars.Get(n.c_str());
    return d ? d->Variables.Get(n.c_str()) : nullptr;
}

int32_t CMailRuleExpr::SetVariable(const char* rawName, const char* value) {
    std::string n = bareName(rawName);
    CIMRFCd* d = Decoder;
    if (n.empty()) return 0;
    if (n[0] == '#') return 0;
    if (strncasecmp(n.c_str(), "Form.", 5) == 0) return 0;
    auto num = [&]() { return value ? ReadLeadingInteger(value) : 0; };
    if (d) {
        CIMMIMEIn* mime = dynamic_cast<CIMMIMEIn*>(d);
        static const char* const kReadOnly[] = {"Authenticated", "AuthCanRelay", "HaveReplyTo", "HaveResentReplyTo",
                                                "IsNewsArticle", "InAttachment", "InvisibleText", "From", "Sender",
                                                "MessageID", "HeloName", "SenderIP", "MyIP", "LastSMTPError",
                                                "HTMLParseErrorsString"};
        for (const char* r : kReadOnly)
            if (is(n, r)) return 0;
        if (is(n, "IsSpammer")) {
            d->IsSpammer = ReadDecimal32(value);
            return 1;
        }
        if (is(n, "MachineGenerated")) {
            if (num() & 1) d->MsgInfo.Flags |= 0x400;
            else d->MsgInfo.Flags &= uint16_t(~0x400u);
            return 1;
        }
        if (is(n, "HandleBareLFInViolationOfRFC5321")) {
            d->HandleBareLF = num() != 0 ? 1 : 0;
            return 1;
        }
        if (is(n, "Subject")) {
            std::string v = value ? value : "";
            if (v.size() > 600) v.resize(600);
            d->SetSubject(v.c_str(), 0);
            return 1;
        }
        if (is(n, "Body")) {
            // The decoder keeps its own copy: the value text belongs to an expression node that is
            // freed after the statement.
            if (value) {
                d->BodyTextStore = value;
                d->BodyText = d->BodyTextStore.data();
            } else {
                d->BodyText = nullptr;
            }
            return 1;
        }
        if (is(n, "Header")) {
            if (value) {
                d->HeaderTextStore = value;
                d->HeaderText = d->HeaderTextStore.data();
            } else {
                d->HeaderText = nullptr;
            }
            return 1;
        }
        if (is(n, "Priority")) {
            for (unsigned i = 0; i < 4; i++) {
                if (value && strcasecmp(value, kPriorityNames[i]) == 0) {
                    d->MsgInfo.Flags = uint16_t((d->MsgInfo.Flags & ~0xE0u) | (i << 5));
                    if (d->ItemCreated) d->InfoChanged = 1;
                    break;
                }
            }
            return 1;
        }
        if (is(n, "IconID")) {
            int64_t v;
            if (value && ParseScriptInteger(value, &v)) d->SetIconID(int16_t(v));
            return 1;
        }
        if (is(n, "PreserveToAddress")) {
            d->PreserveToAddress = ReadDecimal32(value) != 0 ? 1 : 0;
            return 1;
        }
        if (is(n, "MailDecodingLogging")) {
            d->SetMailDecodingLogging(int32_t(num()));
            return 1;
        }
        if (is(n, "MIMEDecodingLogging")) {
            d->SetMIMEDecodingLogging(int32_t(num()));
            return 1;
        }
        if (is(n, "SMTPServerLogging")) {
            d->SetSMTPServerLogging(int32_t(num()));
            return 1;
        }
        if (is(n, "AcceptableHTMLParseErrors")) {
            snprintf(d->HTMLErrorsOverride, sizeof d->HTMLErrorsOverride, "%s", value ? value : "");
            return 1;
        }
        if (is(n, "DisableXSSSanitizing")) {
            if (!mime) return 0;
            mime->disableXSSSanitizing = uint32_t(num());
            return 1;
        }
        if (is(n, "InboundHTML")) {
            if (!mime) return 0;
            mime->SetInboundHTMLVariable(value);
            return 1;
        }
        if (is(n, "HTMLParseErrors")) {
            if (!mime) return 0;
            // Stored as a rule variable of that name, which reading never returns.
        }
    }
    if (gDeclaredVars.Has(n.c_str())) return gDeclaredVars.Set(n.c_str(), value);
    return d ? d->Variables.Set(n.c_str(), value) : 0;
}

bool CMailRuleExpr::ExpandText(const char* text, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    char matched[1024];
    if (text && Decoder && Decoder->ActiveChecker &&
        Decoder->ActiveChecker->ExpandMatches(matched, sizeof matched, text) == 0)
        text = matched;
    size_t o = 0;
    bool ok = true;
    auto put = [&](char c) {
        if (o + 1 < size) buffer[o++] = c;
    };
    for (const char* p = text ? text : ""; *p; p++) {
        if (*p == '\\') {
            if (p[1]) put(*++p);
            continue;
        }
        if (*p == '$') {
            const char* q = p + 1;
            bool brace = *q == '{';
            if (brace) q++;
            if (*q == '#' || isalpha(static_cast<unsigned char>(*q))) {
                std::string name;
                const char* s = q;
                name += *q++;
                while (*q && (isalnum(static_cast<unsigned char>(*q)) || *q == '_' || *q == '.')) q++;
                name.assign(s, size_t(q - s) > 64 ? 64 : size_t(q - s));
                if (*q == '}') q++;
                int32_t ex = 0;
                std::string value;
                const char* v = GetVariable(name.c_str(), &ex);
                if (v) value = v;
                size_t room = o + 1 < size ? size - o - 1 : 0;
                if (value.size() + 1 > room) {
                    size_t take = room;
                    memcpy(buffer + o, value.data(), take);
                    o += take;
                    ok = false;
                } else {
                    memcpy(buffer + o, value.data(), value.size());
                    o += value.size();
                }
                p = q - 1;
                continue;
            }
            put('$');
            continue;
        }
        put(*p);
    }
    buffer[o] = 0;
    return ok;
}

uint16_t CMailRuleExpr::codePageFor(const char* text) const {
    if (CodePage) return CodePage;
    if (Decoder && Decoder->MsgInfo.CharSet) return Decoder->MsgInfo.CharSet;
    uint16_t cp = text ? DetectISO2022(text, 0) : 0;
    return cp ? cp : 1252;
}

// ---- mail functions ----

namespace {

const char* kErrMissingArguments = "EvalFunctions: missing argument(s) to function @%s in expression '%s'";
const char* kErrMissingList = "EvalFunctions: missing list name in function @%s in expression '%s'";
const char* kErrEmptyList = "EvalParseTree: empty list name in function @%s in expression '%s'";
const char* kErrMissingSecond = "EvalFunctions: missing second argument in function @%s in expression '%s'";
const char* kErrInvalidFirst = "EvalParseTree: invalid first argument to function @%s in expression '%s'";
const char* kErrInvalidSecond = "EvalParseTree: invalid second argument to function @%s in expression '%s'";
const char* kErrMissingArgument = "EvalFunctions: missing argument to function @%s in expression '%s'";
const char* kErrInvalidArgument = "EvalParseTree: invalid argument to function @%s in expression '%s'";

bool isTextKind(const CParseNode* n) { return n->value.kind == kTokString || n->value.kind == kTokVariable; }

void setNum(CParseNode* f, int64_t v) {
    f->value.number = v;
    f->value.resultType = kResultNumber;
    f->result = v;
    f->evaluated = 1;
}

// "yes"/"true" or a non-zero number select case-sensitive matching.
int flagOf(CParseNode* n) {
    if (n->value.kind == kTokNumber) return n->result != 0;
    const char* t = n->value.Text();
    return strcasecmp(t, "yes") == 0 || strcasecmp(t, "true") == 0;
}

// Scans text for links: > 0 when one is listed.
int32_t surbl(const char* text) {
    if (!text || strncasecmp(text, "<IMG SRC", 8) == 0) return 0;
    std::string target;
    const char* scan = text;
    if (strncasecmp(text, "<A HREF=", 8) == 0) {
        const char* p = text + 8;
        char q = 0;
        if (*p == '"' || *p == '\'') q = *p++;
        const char* e = p;
        while (*e && (q ? *e != q : *e != '>') && size_t(e - p) < 255) e++;
        if (*e && (q ? *e == q : *e == '>')) {
            target.assign(p, size_t(e - p));
            scan = target.c_str();
        } else {
            scan = e;
        }
    }
    const tMailRuleConfigHooks& h = MailRuleConfigHooks();
    int32_t result = 0;
    const char* p = strstr(scan, "http://");
    while (p) {
        const char* next = strstr(p + 7, "http://");
        std::string piece = next ? std::string(p, size_t(next - p) > 255 ? 255 : size_t(next - p)) : std::string(p);
        result = h.surblLookup ? h.surblLookup(piece.c_str()) : 0;
        if (result > 0) break;
        p = next;
    }
    return result;
}

}  // namespace

bool CMailRuleExpr::EvalFunctions(CParseNode* f) {
    const char* name = f->value.hasText ? f->value.text.c_str() : "";
    if (*name == '@') name++;
    std::vector<CParseNode*> a = FunctionArguments(f);
    auto text = [&](CParseNode* n) -> std::string {
        if (n->value.kind == kTokVariable) {
            int32_t ex = 0;
            const char* v = GetVariable(n->value.hasText ? n->value.text.c_str() : "", &ex);
            return v ? v : "";
        }
        return n->value.Text();
    };
    CIMRFCd* d = Decoder;
    const tMailRuleConfigHooks& h = gRuleConfigHooks;
    bool wordList = strcasecmp(name, "inwordlist") == 0 || strcasecmp(name, "wordcount") == 0;
    if (strcasecmp(name, "inblocklist") == 0 || wordList) {
        if (a.empty()) return setError(wordList ? kErrMissingList : kErrMissingArguments, f);
        if (!isTextKind(a[0])) return setError(kErrInvalidFirst, f);
        std::string list = "subject";
        size_t ti = 0;
        if (wordList) {
            if (a.size() < 2) return setError(kErrMissingSecond, f);
            list = text(a[0]);
            if (list.empty()) return setError(kErrEmptyList, f);
            ti = 1;
            if (!isTextKind(a[1])) return setError(kErrInvalidSecond, f);
        }
        bool cs = false;
        if (a.size() > ti + 1) {
            CParseNode* fl = a[ti + 1];
            if (fl->value.kind != kTokString && fl->value.kind != kTokNumber) return setError(kErrInvalidSecond, f);
            cs = flagOf(fl);
        }
        std::string t = text(a[ti]);
        if (t.empty()) {
            setNum(f, 0);
            return true;
        }
        uint16_t cp = codePageFor(t.c_str());
        if (strcasecmp(name, "wordcount") == 0) {
            setNum(f, h.countListWords ? h.countListWords(list.c_str(), t.c_str(), cp, cs) : 0);
            return true;
        }
        if (d) d->Variables.Set("MatchedWord", nullptr);
        std::string matched;
        bool found = h.matchWordList && h.matchWordList(list.c_str(), t.c_str(), cp, cs, &matched);
        if (d) d->Variables.Set("MatchedWord", found ? matched.c_str() : nullptr);
        setNum(f, found ? 1 : 0);
        return true;
    }
    static const char* const kOthers[] = {"seenheader", "istrustedip", "istrustedaddress", "isspamip", "isspamaddress",
                                          "islocaladdress", "isrecipient", "allcaps", "punctcount", "rcptto", "surbl"};
    bool known = false;
    for (const char* o : kOthers) known = known || strcasecmp(name, o) == 0;
    if (!known) return CExpression::EvalFunctions(f);
    if (a.empty()) return setError(kErrMissingArgument, f);
    if (strcasecmp(name, "rcptto") == 0) {
        int64_t idx;
        if (a[0]->value.kind == kTokNumber) idx = a[0]->result;
        else if (a[0]->value.kind == kTokVariable) idx = ReadLeadingInteger(text(a[0]).c_str());
        else return setError(kErrInvalidArgument, f);
        std::string addr;
        if (d && idx >= 0 && size_t(idx) < d->Recipients.size()) addr = d->Recipients[size_t(idx)].name.fullAddress;
        f->value.NewString();
        f->value.SetString(addr.c_str());
        f->value.resultType = kResultText;
        f->result = reinterpret_cast<int64_t>(f->value.text.c_str());
        f->evaluated = 1;
        return true;
    }
    if (!isTextKind(a[0])) return setError(kErrInvalidArgument, f);
    std::string t = text(a[0]);
    if (t.empty()) {
        setNum(f, 0);
        return true;
    }
    std::string list;
    if (a.size() > 1) {
        if (!isTextKind(a[1])) return setError(kErrInvalidSecond, f);
        list = text(a[1]);
    }
    int64_t r = 0;
    if (strcasecmp(name, "seenheader") == 0) {
        if (d && d->SavedHeaders) {
            uint8_t state = 0;
            const char* s = static_cast<const char*>(ZPLockHandle(d->SavedHeaders, &state));
            uint64_t size = ZPGetHandleSize64(d->SavedHeaders);
            if (s) {
                std::string hdrs(s, size_t(size));
                ZPUnlockHandle(d->SavedHeaders, state);
                size_t pos = 0;
                while (pos < hdrs.size()) {
                    if (hdrs[pos] == '\r') break;  // an empty line ends the header section
                    size_t e = pos;
                    while (e < hdrs.size() && hdrs[e] != ':' && hdrs[e] != ' ' && hdrs[e] != '\t' && hdrs[e] != '\r')
                        e++;
                    if (e - pos == t.size() && strncasecmp(hdrs.c_str() + pos, t.c_str(), t.size()) == 0) {
                        r = 1;
                        break;
                    }
                    // The next CR that does not continue the line.
                    size_t cr = pos;
                    for (;;) {
                        cr = hdrs.find('\r', cr);
                        if (cr == std::string::npos) break;
                        if (cr + 1 < hdrs.size() && (hdrs[cr + 1] == ' ' || hdrs[cr + 1] == '\t')) {
                            cr++;
                            continue;
                        }
                        break;
                    }
                    if (cr == std::string::npos) break;
                    pos = cr + 1;
                }
            }
        }
    } else if (strcasecmp(name, "istrustedip") == 0 || strcasecmp(name, "isspamip") == 0) {
        ZPIPAddr addr;
        IPAddrParse(addr, t.c_str());
        bool trusted = strcasecmp(name, "istrustedip") == 0;
        if (a.size() > 1) r = h.listHasIP && h.listHasIP(list.c_str(), addr);
        else if (trusted) r = h.isTrustedIP && h.isTrustedIP(addr);
        else r = h.isSpamIP && h.isSpamIP(addr);
    } else if (strcasecmp(name, "istrustedaddress") == 0 || strcasecmp(name, "isspamaddress") == 0) {
        bool trusted = strcasecmp(name, "istrustedaddress") == 0;
        std::string matched;
        if (a.size() > 1) r = h.matchWordList && h.matchWordList(list.c_str(), t.c_str(), 0, false, &matched);
        else if (trusted) r = h.isTrustedAddress && h.isTrustedAddress(t.c_str());
        else r = h.isSpamAddress && h.isSpamAddress(t.c_str());
    } else if (strcasecmp(name, "islocaladdress") == 0) {
        ZPIPAddr addr;
        IPAddrParse(addr, t.c_str());
        r = h.isLocalAddress && h.isLocalAddress(addr);
    } else if (strcasecmp(name, "isrecipient") == 0) {
        if (d)
            for (const tIMRFCdRecipient& rc : d->Recipients)
                if (strcasecmp(rc.name.fullAddress, t.c_str()) == 0) r = 1;
    } else if (strcasecmp(name, "allcaps") == 0) {
        r = AllCapsInCodePage(t.c_str(), codePageFor(t.c_str())) ? 1 : 0;
    } else if (strcasecmp(name, "punctcount") == 0) {
        r = PunctCountInCodePage(t.c_str(), codePageFor(t.c_str()));
    } else if (strcasecmp(name, "surbl") == 0) {
        r = surbl(t.c_str());
    }
    setNum(f, r);
    return true;
}
