// The arguments of the request, user, clock, rights, notice and log-on tags through the page run,
// with the request's User-Agent, Cookie and Accept-Language headers from the input too.
//
// Input: one byte of mode (bits 0-3 the tag, bit 4 a trusted template, bit 5 logged in, bit 6 a
// read-only site), then the tag's arguments up to the first line end, then the three header
// values, one a line. Angle brackets, back quotes, backslashes and "$" are taken out of the
// arguments, so the page is the one tag and its text is all the tag's own (inputs that carry the
// secrets' texts themselves are passed over). Checks: the page runs; the tag's text holds at most
// 2,047 bytes; the login's password never reaches the page, nor the login's digest, challenge or
// ticket a template that is not trusted; a tag that encodes the client's text writes no angle
// bracket unless a LITERAL form or a date (whose format is the template's text) was asked for (or
// the compiler took the text for no tag, or wrote its error comment instead).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "tag_keywords_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)
// The same, with the page's text and the template it came from in the report.
#define CheckPage(c, page, text)                                                           \
    if (!(c)) {                                                                              \
        fprintf(stderr, "template: %s\npage: %s\n", (text).c_str(), (page).c_str());      \
        FailAt(__LINE__);                                                                    \
    }

struct TagKind {
    const char* name;
    bool form;      // compiled with the form table
    bool encodes;   // its text is the client's or the profile's, encoded
};
constexpr TagKind kTags[16] = {
    {"USER", false, true},         {"PERMISSIONS", false, false}, {"BROWSER", false, true},
    {"COOKIE", false, true},       {"LANGUAGE", false, true},     {"SERVER-TIME", false, false},
    {"REQUEST-TIME", false, false}, {"MESSAGE-BOX", false, true}, {"INVITE-LIST", false, false},
    {"REMINDER", false, false},    {"WINDOW", false, false},      {"LOGON", false, false},
    {"LOGOFF", false, false},      {"GET-AUTH-CHALLENGE", false, false}, {"LOGIN", false, false},
    {"DATE", true, false},
};

constexpr const char* kPassword = "Fz-Pass-5ecret";
constexpr const char* kDigest = "Fz-D1gest-5ecret";
constexpr const char* kChallenge = "[Fz-Chall-5ecret]";
constexpr const char* kTicket = "Fz-T1cket-5ecret";
constexpr const char* kServerTicket = "Fz-Server-T1cket";

// A session whose core server hands out a login ticket at once.
class FuzzSession : public CICHTTP {
  public:
    ZPErr CoreLoginTicket(char* buffer, size_t size) override {
        snprintf(buffer, size, "%s", kServerTicket);
        return 0;
    }
};

void Text(CICMGConnObject* conn, int16_t field, const char* text) {
    FieldValue v{};
    SetFieldValueString(&v, text, strlen(text), field, -1);
    AddFieldValue(&conn->GetSysProfileObject()->Fields, &v);
    ClearFieldValue(&v);
}

struct Fixture {
    Fixture() {
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        conn->CreateSysProfileObject(nullptr);
        Text(conn, 7020, "Away <b>&</b>");
        Text(conn, 7026, "dom<ain>");
        Text(conn, 7013, "web<domain>");
        Text(conn, 8075, "a@x.example;<b>@x.example;;c");
        MLItem::Init(&item);
        item.ObjType = 2;
    }
    CICMGConnObject* conn;
    MLItem item;
};

std::string Line(const uint8_t** p, const uint8_t* end) {
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(*p, '\n', size_t(end - *p)));
    const uint8_t* stop = nl ? nl : end;
    std::string line(reinterpret_cast<const char*>(*p), size_t(stop - *p));
    *p = nl ? nl + 1 : end;
    return line;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    const TagKind& tag = kTags[mode & 0xF];
    const bool trusted = mode & 0x10, in = mode & 0x20;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::string args = Line(&p, end);
    std::string agent = Line(&p, end), cookie = Line(&p, end), language = Line(&p, end);
    std::string clean;
    for (char c : args)
        if (c != '<' && c != '>' && c != '`' && c != '$' && c != '\\' && c != 0) clean += c;
    // The client may send the secrets' own texts (the fuzzer learns them from the comparisons);
    // a tag that echoes the client's text then shows them rightly. Headers end at a NUL.
    const std::string sent = clean + "\n" + agent.c_str() + "\n" + cookie.c_str() + "\n" + language.c_str();
    if (Has(sent, "5ecret") || Has(sent, "T1cket")) return 0;

    FuzzSession s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    s.SetConnection(f.conn);
    s.isUserLogin = in ? 1 : 0;
    s.userLoggedIn = in ? 1 : 0;
    s.siteReadOnly = (mode & 0x40) ? 1 : 0;
    snprintf(s.userID, sizeof s.userID, "demo");
    snprintf(s.password, sizeof s.password, "%s", kPassword);
    snprintf(s.digestResponse, sizeof s.digestResponse, "%s", kDigest);
    snprintf(s.loginKey, sizeof s.loginKey, "%s", kChallenge);
    s.ticketText = kTicket;
    snprintf(s.fullName, sizeof s.fullName, "Demo <User>");
    if (!agent.empty()) s.reqHeaders.Set("user-agent", agent.c_str());
    if (!cookie.empty()) s.reqHeaders.Set("cookie", cookie.c_str());
    if (!language.empty()) s.reqHeaders.Set("accept-language", language.c_str());

    std::string text = std::string("<X-MG-") + tag.name + (clean.empty() ? "" : " " + clean) + ">";
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    if (c.CompileText(text, "fuzz", tag.form ? FormTagTable : LegacyListTagTable, &status, &compiled)) {
        TemplateRunInput run;
        run.name = "fuzz";
        run.runFlags = trusted ? 1 : 0;
        run.item = &f.item;
        Check(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), run) == 0);
        const std::string& out = s.sndData;
        CheckPage(out.size() <= 2047, out, text);
        CheckPage(!Has(out, kPassword), out, text);
        if (!trusted)
            CheckPage(!Has(out, kDigest) && !Has(out, kChallenge) && !Has(out, kTicket) && !Has(out, kServerTicket), out,
                      text);
        // (A text the compiler did not take for a tag comes through as it was written, and a tag it
        // refused as its error comment; a date's format is the template's own text.)
        bool literal = strcasestr(clean.c_str(), "LITERAL") != nullptr || strcasestr(clean.c_str(), "DATE") != nullptr ||
                       Has(out, "<X-MG-") || Has(out, "\r\n<!--");
        if (tag.encodes && !literal)
            CheckPage(out.find('<') == std::string::npos && out.find('>') == std::string::npos, out, text);
    }
    s.SetConnection(nullptr);
    TemplateSetTagRunner(nullptr);
    HTTPInstallTags();
    return 0;
}
