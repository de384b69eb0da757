// Arbitrary field values and print-form words through FIELD.
//
// Input: one byte choosing the value's type, one byte of flags (bit 0 a trusted template, bit 1
// the value marked defaulted, bit 2 no value at all, bit 3 a length without data, bits 4-5 the
// value's code page), then the print keyword up to a NUL, then the value's bytes. The value goes
// through the print dispatch directly and, as a field of the page, through a FIELD tag compiled
// from the keyword. Every text must fit the result buffer, and in an untrusted template no form
// may put a "<", ">" or (outside a script string) a double quote of the value into the page.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"

namespace {

[[noreturn]] void FailAt(int line, const std::string& keyword) {
    fprintf(stderr, "field_print_fuzz: check of line %d failed (keyword \"%s\")\n", line, keyword.c_str());
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__, keyword)

class FuzzSession : public CICHTTP {
  public:
    FieldList form{};
    FuzzSession() { InitFieldList(&form, 0); }
    FieldList* CoreFormFields() override { return &form; }
    uint16_t CoreServerCodePage() override { return 65001; }
    int32_t GetSysProfileNumber(int16_t) override { return 0; }
};

FuzzSession& Session() {
    static FuzzSession* s = [] {
        auto* session = new FuzzSession;
        session->stream.reset(new CHTTPMemStream(""));
        session->sndDiverted = 1;
        HTTPInstallTags();
        return session;
    }();
    return *s;
}

const int16_t kTypes[] = {0, 100, 107, 80, 6, 7, 14, 122, 111, 114, 132, 133};
const uint16_t kCodePages[] = {65001, 1252, 932, 10000};

// Whether the page text holds markup characters outside the line breaks that STRING writes. A
// script string (ESCAPED) holds its quotes behind backslashes, but never an angle bracket.
bool HoldsMarkup(const std::string& text, const std::string& keyword) {
    std::string rest = text;
    for (size_t at; (at = rest.find("<br />")) != std::string::npos;) rest.erase(at, 6);
    bool script = strncasecmp(keyword.c_str(), "ESCAPED", 7) == 0;
    return rest.find_first_of(script ? "<>" : "<>\"") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzSession& s = Session();
    const uint8_t typeByte = data[0], flags = data[1];
    const char* rest = reinterpret_cast<const char*>(data + 2);
    size_t restSize = size - 2;
    const char* nul = static_cast<const char*>(memchr(rest, 0, restSize));
    std::string keyword(rest, nul ? size_t(nul - rest) : restSize);
    std::string bytes = nul ? std::string(nul + 1, restSize - keyword.size() - 1) : std::string();
    if (keyword.size() > 64) return 0;

    FieldValue value{};
    ClearFieldValue(&value);
    int16_t type = typeByte < sizeof kTypes / sizeof kTypes[0] ? kTypes[typeByte] : int16_t(typeByte);
    if (type == 0) SetFieldValueString(&value, bytes.data(), bytes.size(), 5, 0);
    else SetFieldValueTyped(&value, bytes.data(), bytes.size(), type, 5, 0);
    if (bytes.size() >= 4) memcpy(&value.attr114, bytes.data(), 4);
    if (flags & 8) {
        ClearFieldValue(&value);
        value.type = type;
        value.fieldID = 5;
        value.dataLength = bytes.size() + 1;
    }

    FieldPrintInput in;
    in.value = (flags & 4) ? nullptr : &value;
    in.codePage = kCodePages[(flags >> 4) & 3];
    in.fieldID = 5;
    in.defaulted = (flags & 2) != 0;
    in.runFlags = flags & 1;
    s.sndData.clear();
    const char* text = PrintFieldValue(s, in, keyword.c_str());
    if (text) Check(strlen(text) < kTagResultSize);
    std::string page = s.sndData + (text ? text : "");
    if (!(flags & 1)) Check(!HoldsMarkup(page, keyword));

    // The same value as a field of the page, through a compiled tag.
    bool printable = true;
    for (char c : keyword) printable = printable && c > ' ' && c < 0x7F && !strchr("<>\"`$", c);
    if (printable && !(flags & 8)) {
        ClearFieldList(&s.form);
        FieldValue copy{};
        ClearFieldValue(&copy);
        CopyFieldValue(&copy, &value);
        PlaceFieldValue(&s.form, &copy);
        ClearFieldValue(&copy);
        std::string source = "<X-MG-FIELD 5 " + keyword + ">";
        TemplateCompiler c;
        int32_t status = 0;
        std::string compiled;
        if (c.CompileText(source, "fuzz", CurrentTagTable, &status, &compiled)) {
            s.sndData.clear();
            TemplateRunInput run;
            run.name = "fuzz";
            run.runFlags = flags & 1;
            run.item = TemplateDefaultItem(s);
            RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), run);
            if (!(flags & 1)) Check(!HoldsMarkup(s.sndData, keyword));
        }
        ClearFieldList(&s.form);
    }
    ClearFieldValue(&value);
    return 0;
}
