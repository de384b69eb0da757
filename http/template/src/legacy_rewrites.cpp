// Tags of older templates rewritten while compiling into what a current template says: a current
// tag with a fixed argument text, a tag followed by text, a variable echo, a condition around the
// tag's arguments, or the blocks and loops of the directives. The codes the tag run time still
// knows (TagKeepsOwnCode) never come here.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/template/template_compiler.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_string.h"

namespace {

// The longest rewritten text, and the longest token of an argument text (the first token of the
// attachment tags may be as long as the whole text).
constexpr size_t kRewriteMax = 4095;
constexpr size_t kRewriteTokenMax = 255;

// Tag records with a fixed argument text.
struct FixedRewrite {
    int32_t legacy;
    int32_t code;
    const char* arguments;
};
constexpr FixedRewrite kFixed[] = {
    {79, 12, "DATA[Charset]"},        {80, 16, "COLUMN[Name] HTML"},     {84, 16, "COLUMN[Size] BYTES"},
    {85, 16, "COLUMN[Size] K"},       {89, 16, "COLUMN[IconID] SMALLPATH"}, {100, 16, "COLUMN[IconID] LARGEPATH"},
    {119, 16, "COLUMN[Icon]"},        {120, 16, "COLUMN[Icon] PATH"},    {123, 16, "COLUMN[Name] DIRNAMEHREF"},
    {135, 16, "COLUMN[IconID]"},      {136, 16, "COLUMN[IconID] PATH"},  {137, 16, "COLUMN[SubType] RESSTR"},
    {139, 12, "DATA[Name]"},          {144, 12, "DATA[IconID] LARGEHTML"}, {145, 12, "DATA[IconID] PATH"},
    {153, 35, "AUTH"},                {154, 32, "ALLOWSLOGIN"},          {159, 21, "LEAVES"},
    {160, 21, "CONTAINERS"},          {179, 32, "NAME"},                 {183, 12, "DATA[Subject]"},
    {190, 34, "Date"},                {192, 34, "FormID"},               {196, 34, "View"},
    {198, 35, "UserID"},              {199, 35, "Name"},                 {200, 35, "Password"},
};

// LIST-PAGE (54) with a paging word: "=" and the argument after the words with an equals sign,
// a blank and the argument after the others.
struct PagingRewrite {
    int32_t legacy;
    const char* words;
    bool equals;
};
constexpr int32_t kTagListPage = 54;
constexpr PagingRewrite kPaging[] = {
    {101, "UPPER END", true}, {102, "UPPER MAX", true}, {103, "UPPER NEXT", false}, {104, "UPPER PREV", false},
    {105, "UPPER START", true}, {107, "END", true},     {108, "MAX", true},         {109, "NEXT", false},
    {110, "PREV", false},       {111, "START", true},
};

// A tag record without arguments, then a text run.
struct TextRewrite {
    int32_t legacy;
    int32_t code;
    const char* text;
};
constexpr TextRewrite kTagText[] = {
    {112, 24, "?Delete=1"},       {140, 24, "/History"},       {156, 24, "?NEXT=1"},
    {157, 24, "?NEXTINTHREAD=1"}, {158, 24, "?NEXTUNREAD=1"},  {163, 24, "^P"},
    {166, 24, "?PREV=1"},         {167, 24, "?PREVINTHREAD=1"}, {168, 24, "?PREVUNREAD=1"},
    {186, 24, "?DELETE=1"},       {187, 24, "?UNSEND=1"},      {124, 19, "Directory/Lookup"},
    {151, 19, "Plugins"},
    // The login prefix is the session's: the LOGIN tag writes it (or "/") when the page runs, so
    // that no session's key is kept in a compiled template that others share.
    {113, 19, "Icons/2004"},
};

// The tag's arguments compiled inside a condition.
struct ConditionRewrite {
    int32_t legacy;
    const char* condition;
};
#define ZR_MESSAGE_KINDS "(<X-MG-ITEM DATA[ObjType] Message> || <X-MG-ITEM DATA[ObjType] Form> || " \
                         "<X-MG-ITEM DATA[ObjType] ConfItem>) && "
constexpr ConditionRewrite kConditions[] = {
    {88, "<X-MG-LIST-ITEM COLUMN[Status] Attachments>"},
    {90, "<X-MG-LIST-ITEM COLUMN[Status] Unread>"},
    {92, "<X-MG-LIST-ITEM COLUMN[Status] OutGoing>&&!<X-MG-LIST-ITEM COLUMN[Status] Sent>"},
    {94, "<X-MG-LIST-ITEM COLUMN[Status] UnApproved>"},
    {97, "<X-MG-NUMITEMS Leaves>"},
    {146, ZR_MESSAGE_KINDS "<X-MG-ITEM DATA[Status] Deleted>"},
    {147, ZR_MESSAGE_KINDS "!<X-MG-ITEM DATA[Status] UnRead>"},
    {148, ZR_MESSAGE_KINDS "<X-MG-ITEM DATA[Status] Sent>"},
    {149, ZR_MESSAGE_KINDS "<X-MG-ITEM DATA[Status] UnRead>"},
    {150, ZR_MESSAGE_KINDS "!<X-MG-ITEM DATA[Status] Sent>"},
};
#undef ZR_MESSAGE_KINDS

// A LIST-ITEM compiled inline: with a column and the argument text (or the default without one).
struct InlineRewrite {
    int32_t legacy;
    const char* data;         // "LIST-ITEM COLUMN[...]" or "LIST-ITEM DATA[...]"
    const char* withoutArgs;  // null: HREF and the argument's tokens after commas
};
constexpr InlineRewrite kInline[] = {
    {81, "LIST-ITEM COLUMN[Name]", nullptr},
    {82, "LIST-ITEM COLUMN[Subject]", nullptr},
    {178, "LIST-ITEM COLUMN[InFolder]", nullptr},
    {83, "LIST-ITEM COLUMN[Subject]", "HTML"},
    {86, "LIST-ITEM COLUMN[Date]", "\"%#m/%#d/%Y\""},
    {87, "LIST-ITEM COLUMN[Date]", "\"%#m/%#d/%Y %#I:%M %p\""},
    {138, "LIST-ITEM DATA[Date]", "\"%a, %d %b %Y %H:%M:%S %Z\""},
};

// The blocks of attachments and of the Bcc, Cc and Fwd recipients: their openers' conditions.
constexpr const char* kBlockConditions[4] = {"<X-MG-ATTACHMENT-COUNT>", "<X-MG-RECIPIENT-COUNT BCC>",
                                             "<X-MG-RECIPIENT-COUNT CC>", "<X-MG-RECIPIENT-COUNT FWD>"};

// Variables echoed in place of the domain and port tags.
struct EchoRewrite {
    int32_t legacy;
    const char* variable;
};
constexpr EchoRewrite kEchoes[] = {{132, "FTP_DOMAIN"},     {141, "HTTP_DOMAIN"},   {142, "HTTP_PORT"},
                                   {143, "HTTPS_PORT"},     {152, "LDAP_DOMAIN"},   {169, "PRIMARY_DOMAIN"},
                                   {181, "SERVER_DOMAIN"},  {182, "SMTP_DOMAIN"}};

// The codes rewritten by a rule of their own below.
constexpr int32_t kOwnRules[] = {67, 68, 69, 73, 74, 75, 76, 115, 121, 126, 127, 128, 129,
                                 155, 162, 170, 172, 174, 176, 177};

template <class Row, size_t N>
const Row* RuleOf(const Row (&rows)[N], int32_t code) {
    for (const Row& r : rows)
        if (r.legacy == code) return &r;
    return nullptr;
}

// The tokens of an argument text: white space between them, double quotes kept around a quoted
// one. The first token may be given a larger bound than the others.
std::vector<std::string> ArgumentTokens(const char* text, size_t firstMax = kRewriteTokenMax) {
    std::vector<std::string> out;
    if (!text) return out;
    ZPTokenizer t;
    ZPTokenizerInit(&t, nullptr, kZPEscapeVerbatim);
    t.skipRuns = 1;
    t.keepEmpty = 0;
    ZPTokenizerSetText(&t, text);
    std::string buffer(kRewriteMax + 1, '\0');
    while (t.position && *t.position) {
        const char* before = t.position;
        size_t max = out.empty() ? firstMax : kRewriteTokenMax;
        if (ZPTokenizerNext(&t, buffer.data(), max + 1)) out.emplace_back(buffer.c_str());
        if (t.position == before) break;
    }
    return out;
}

// Case-insensitive equality and prefix.
bool SameWord(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }
bool StartsWord(const char* a, const char* b) { return a && strncasecmp(a, b, strlen(b)) == 0; }

std::string CutRewrite(std::string text) {
    if (text.size() > kRewriteMax) text.resize(kRewriteMax);
    return text;
}

// DIRECTORY-ITEM-NAME's argument in the current words.
std::string DirectoryItemName(const char* args) {
    std::string text = "COLUMN[Name] ";
    if (!args) return text;
    if (SameWord(args, "ESCAPED")) return text + "ESCAPED";
    if (SameWord(args, "HTML")) return text + "DIRNAME";
    if (SameWord(args, "URL")) return text + "DIRNAMEURL";
    if (StartsWord(args, "HREF")) {
        text += "DIRNAMEHREF";
        for (const std::string& token : ArgumentTokens(args + 4)) text += "," + token;
        return text;
    }
    return text + args;
}

}  // namespace

bool TagIsRewritten(int32_t code) {
    for (int32_t c : kOwnRules)
        if (c == code) return true;
    return RuleOf(kFixed, code) || RuleOf(kPaging, code) || RuleOf(kTagText, code) || RuleOf(kConditions, code) ||
           RuleOf(kInline, code) || RuleOf(kEchoes, code);
}

int TemplateCompiler::WriteRewrittenTag(TemplateBuilder& b, int32_t code, const std::string& arguments,
                                        const TagTableEntry* ownTable, int32_t* status) {
    std::string text = CutRewrite(arguments);
    return WriteTagRecord(b, code, text.data(), ownTable, status);
}

int TemplateCompiler::CompileInlineText(TemplateBuilder& b, const std::string& text, const TagTableEntry* ownTable,
                                        int32_t* status) {
    std::string copy = CutRewrite(text);
    std::string compiled;
    if (!CompileNestedTemplate(copy.data(), ownTable, status, &compiled)) return -1;
    b.Inline(compiled);
    return 0;
}

int TemplateCompiler::CompileLegacyTag(TemplateBuilder& b, int32_t code, const char* name, char* args,
                                       const TagTableEntry* ownTable, int32_t* status) {
    ModuleLog(kLogHTTPScript, 4, "CompileTag:  legacy tag %d (\"%s\") rewritten", int(code), name);
    if (const FixedRewrite* f = RuleOf(kFixed, code)) return WriteRewrittenTag(b, f->code, f->arguments, ownTable, status);
    if (const PagingRewrite* p = RuleOf(kPaging, code)) {
        std::string text = p->words;
        if (!p->equals) text += ' ';
        if (args) {
            if (p->equals) text += '=';
            text += args[0] == '$' ? "`" + std::string(args) + "`" : std::string(args);
        }
        return WriteRewrittenTag(b, kTagListPage, text, ownTable, status);
    }
    if (const TextRewrite* t = RuleOf(kTagText, code)) {
        b.Tag(uint32_t(t->code));
        b.Text(kRecordText, t->text);
        return 0;
    }
    if (const ConditionRewrite* c = RuleOf(kConditions, code)) {
        int r = CompileIf(b, c->condition, ownTable, status);
        if (r == 0) r = CompileInlineText(b, args ? args : "", ownTable, status);
        if (r == 0) r = CompileEndif(b, status);
        return r < 0 ? -1 : 0;
    }
    if (const InlineRewrite* in = RuleOf(kInline, code)) {
        std::string text = std::string("<X-MG-") + in->data + " ";
        if (!in->withoutArgs) {
            text += "HREF";
            for (const std::string& token : ArgumentTokens(args)) text += "," + token;
        } else {
            text += args ? args : in->withoutArgs;
        }
        return CompileInlineText(b, text + ">", ownTable, status);
    }
    if (const EchoRewrite* e = RuleOf(kEchoes, code))
        return CompileEcho(b, "var", e->variable, nullptr, ownTable, status) < 0 ? -1 : 0;
    switch (code) {
        case 67: case 68: case 69: {
            static const char* const kColumns[] = {" COLUMN[Name]", " COLUMN[Icon]", " COLUMN[Size]"};
            static const char* const kNames[] = {"NAME", "ICON", "SIZE"};
            const int which = code - 67;
            std::vector<std::string> tokens = ArgumentTokens(args, kRewriteMax);
            if (tokens.empty()) {
                ErrorText(b, "X-MG-ATTACHMENT-%s: Missing Attachment%sIndex", kNames[which], which == 1 ? "" : " ");
                ModuleLog(kLogHTTPScript, 2, "CompileTag:  kwATTACHMENT_%s Missing Attachment Index", kNames[which]);
                return 0;
            }
            std::string text = tokens[0] + kColumns[which];
            for (size_t i = 1; i < tokens.size(); i++) text += " " + tokens[i];
            return WriteRewrittenTag(b, 16, text, ownTable, status);
        }
        case 73: case 74: case 75: case 76:
            openLegacyBlocks[code - 73]++;
            return CompileIf(b, kBlockConditions[code - 73], ownTable, status) < 0 ? -1 : 0;
        case 126: case 127: case 128: case 129:
            // The end of a block this template did not open writes nothing.
            if (openLegacyBlocks[code - 126] < 1) return 0;
            openLegacyBlocks[code - 126]--;
            return CompileEndif(b, status) < 0 ? -1 : 0;
        case 115: return WriteRewrittenTag(b, 16, std::string("COLUMN[NmAttrs2] ") + (args ? args : ""), ownTable, status);
        case 121: return WriteRewrittenTag(b, 16, DirectoryItemName(args), ownTable, status);
        case 155: return 0;
        case 162:
            return WriteRewrittenTag(b, 12, std::string("DATA[ObjType]") + (args ? std::string(" ") + args : ""), ownTable,
                                     status);
        case 170: return WriteRewrittenTag(b, 35, std::string("PRIV") + (args ? args : ""), ownTable, status);
        case 172: return WriteRewrittenTag(b, 62, std::string(args ? args : "") + " DATA[Icon]", ownTable, status);
        case 174:
            return WriteRewrittenTag(b, 62, std::string(args ? args : "") + " DATA[Name] RECIPNAME", ownTable, status);
        case 176: {
            if (CompileSet(b, "i", "-1", false, ownTable, status) < 0) return -1;
            std::string condition = CutRewrite(std::string("++$i < <X-MG-FIELD-COUNT ") + (args ? args : "") + ">");
            return CompileWhile(b, condition.c_str(), ownTable, status) < 0 ? -1 : 0;
        }
        case 177: return CompileEndwhile(b, status) < 0 ? -1 : 0;
        default: break;
    }
    // No rule: said in the page (every legacy code has one; see TagIsRewritten).
    ErrorText(b, "Tag \"%.200s\" of older templates is not supported", name);
    return 0;
}
