// Template texts through the compiler, and what compiles through the page run; arbitrary bytes
// through the page run as if they were compiled.
//
// Input: one byte of mode, then the text. Mode bit 0 clear: the text is compiled with the tag
// table the mode's bits 1-2 choose, with the nesting bound of bits 3-5 (1 to 8), and the result
// must be a sound compiled template: its length word is its size minus 4, every record reads
// back within it, text runs hold at most 4095 bytes and the walk ends at the terminator. It is
// then run into a session (its tags answered by a runner that reads each argument item) and what
// the session sent must hold every literal run in order, unless the text holds server-side
// directives (their conditions, loops and definitions skip or repeat runs). Bit 0 set: the bytes after the mode
// byte run as a compiled template; the walk must stop inside them, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "http/http_session.h"
#include "http/template/compiled_template.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "template_compile_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)

// Walks a compiled template's records; the literal runs in order into *texts.
void CheckSound(const std::string& bytes, std::string* texts, bool* directives, bool* errors, int depth) {
    Check(bytes.size() >= kEmptyTemplateSize && bytes.size() % 4 == 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    Check(TemplateWordAt(p, 0) == bytes.size() - 4);
    TemplateReader r(p, bytes.size());
    Check(r.Valid());
    size_t at = 4;
    for (;;) {
        TemplateRecord rec;
        TemplateReadStatus st = r.Read(at, &rec);
        if (st == TemplateReadStatus::kEnd) break;
        Check(st == TemplateReadStatus::kRecord);
        Check(rec.kind == kRecordText || rec.kind == kRecordErrorText || rec.kind == kRecordTag ||
              rec.kind == kRecordTagArgs || rec.kind == kRecordSSI || rec.kind == kRecordJump);
        if ((rec.kind == kRecordSSI || rec.kind == kRecordJump) && directives) *directives = true;
        if (rec.kind == kRecordErrorText && errors) *errors = true;
        if (rec.kind == kRecordText || rec.kind == kRecordErrorText) {
            Check(!rec.text.empty() && rec.text.size() <= kTemplateRunMax);
            if (rec.kind == kRecordText && texts) texts->append(rec.text);
        }
        if (rec.kind == kRecordTagArgs) {
            // Every item within the list; nested templates sound in their turn.
            size_t i = 0;
            const uint8_t* list = reinterpret_cast<const uint8_t*>(rec.arguments.data());
            while (i < rec.arguments.size()) {
                Check(i + 4 <= rec.arguments.size());
                uint32_t h = TemplateWordAt(list, i);
                if (h == kItemTemplate) {
                    Check(i + 8 <= rec.arguments.size());
                    size_t n = TemplateWordAt(list, i + 4);
                    Check(n <= rec.arguments.size() - i - 8);
                    Check(depth < 64);
                    CheckSound(std::string(rec.arguments.substr(i + 8, n)), nullptr, directives, errors, depth + 1);
                    i += 8 + n;
                } else {
                    Check((h & 0xF000) == kItemText || (h & 0xF000) == kItemAssign);
                    size_t padded = h & 0xFFF;
                    Check(padded >= 4 && padded % 4 == 0 && i + 4 + padded <= rec.arguments.size());
                    Check(rec.arguments[i + 4 + padded - 1] == 0);
                    i += 4 + padded;
                }
            }
        }
        Check(rec.next > at);
        at = rec.next;
    }
    Check(at == bytes.size() - 4);
}

// Reads every argument item of a tag record, as a tag run time would.
const char* ReadArguments(CICHTTP&, const TemplateRecord& r, int32_t* cursor, uint8_t, MLItem*) {
    static char text[64];
    size_t items = 0, i = 0;
    const uint8_t* list = reinterpret_cast<const uint8_t*>(r.arguments.data());
    while (*cursor >= 0 && i + 4 <= r.arguments.size()) {
        uint32_t h = TemplateWordAt(list, i);
        i += h == kItemTemplate ? 8 + TemplateWordAt(list, i + 4) : 4 + (h & 0xFFF);
        items++;
    }
    snprintf(text, sizeof text, "[%zu]", items);
    return items % 3 == 1 ? text : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool once = [] {
        InitHTTP();
        TemplateSetTagRunner(ReadArguments);
        return true;
    }();
    (void)once;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CICHTTP s;
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    s.curOp = opGet;
    TemplateRunInput in;
    in.name = "fuzz";
    if (mode & 1) {
        // Arbitrary bytes as a compiled template, on a word boundary as a handle holds them.
        std::vector<uint32_t> words((text.size() + 3) / 4);
        if (!text.empty()) memcpy(words.data(), text.data(), text.size());
        RunTemplate(s, reinterpret_cast<const uint8_t*>(words.data()), text.size(), in);
        return 0;
    }
    const TagTableEntry* tables[] = {nullptr, FormTagTable, LegacyListTagTable, LegacyTagTable};
    TemplateCompileSettings settings;
    settings.maxNesting = 1 + ((mode >> 3) & 7);
    TemplateCompiler compiler(&s, settings);
    int32_t status = 0;
    std::string compiled;
    if (!compiler.CompileText(text, "fuzz", tables[(mode >> 1) & 3], &status, &compiled)) return 0;
    std::string literal;
    bool directives = false, errors = false;
    CheckSound(compiled, &literal, &directives, &errors, 0);
    // A misplaced directive leaves its status with the template it still makes, its error text in
    // place. Without the script room (a layer above) directives' expressions have no evaluator:
    // such a run may end early, but only within the template's bytes.
    const ZPErr run = RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
    // (A directive's compiled condition is a template of its own inside the record, not walked here.)
    if (directives) return 0;
    // A script block that never closes compiles what it holds and leaves its status, nothing more.
    if (strcasestr(text.c_str(), "<?mg")) return 0;
    Check(status == 0 || errors);
    Check(run == 0);
    // The literal runs went out in order, with tag texts and error comments between them.
    size_t at = 0;
    for (size_t i = 0; i < literal.size(); i++) {
        at = s.sndData.find(literal[i], at);
        Check(at != std::string::npos);
        at++;
    }
    return 0;
}
