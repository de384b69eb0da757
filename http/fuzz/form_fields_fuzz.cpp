// Arbitrary posted fields: the input is lines of "name=value" (the first byte chooses the edited
// object's form, the core server's release, the code pages and whether the recipient lists are
// kept). Every name is classified and its field applied against the scripted core server of the
// form tests; the value is also read as a number, a duration, a
// choice and a date, and the scheduling step runs on numbers taken from the input. What is checked:
// no crash or leak, and what the classifier gives stays within its ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "forms/tests/scripted_core.h"

namespace {

// The scripted core of the form tests, writing nothing down; paths of one name resolve, the
// durations have their unit words and fields their choices.
struct Fixture {
    CICHTTP s;
    formtest::ScriptedCore* core;
    Fixture() {
        auto c = std::make_unique<formtest::ScriptedCore>(s);
        core = c.get();
        core->record = false;
        core->paths["Inbox"] = {12, 1};
        core->formNumbers[8030] = int32_t(0x0ACE00E8);
        core->profile[7007] = int32_t(0x0ACE0008);
        core->profile[7008] = int32_t(0x0ACE0000);
        core->indexes[7] = {0, 1, 2};
        core->choices = "Short;Medium=10;;Long";
        core->listItems.resize(3);
        static const char* const kWords[] = {"", "seconds", "minutes", "hours", "days", "weeks", "months"};
        for (int n = 1; n <= 6; n++) core->resources[{7524, n}] = kWords[n];
        SetFormCore(s, std::move(c));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    static const uint16_t kForms[] = {0, 161, 8000, 71, 141, 163, 11212, 49};
    f->core->formID = kForms[mode & 7];
    f->core->serverMajor = mode & 8 ? 9 : 12;
    f->s.settings.doDefaultRecipientPurge = mode & 16 ? 1 : 0;
    f->s.settings.unixDates = mode & 32 ? 1 : 0;
    const uint16_t formCP = mode & 64 ? 1252 : 65001;
    BeginFormRequest(f->s);

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    uint32_t numbers[3] = {0, 0, 0};
    int line = 0;
    while (at <= text.size() && line < 64) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        // Names and values are NUL-terminated texts: an embedded NUL ends them.
        const char* n = name.c_str();
        const char* v = value.c_str();
        int16_t field = 0;
        int32_t index = 0, format = 0;
        const uint32_t kind = ClassifyFormKey(f->s, n, &field, &index, &format);
        if (kind > 64) abort();
        if (kind >= 16 && kind <= 19 && (format < 0 || format > 26)) abort();
        if (kind == 10 && (index < 1 || index > 10)) abort();
        int32_t follow = 0, number = 0;
        ApplyFormField(f->s, int32_t(kind), field, index, format, v, formCP, 65001, &follow, &number);
        if (follow < 0 || follow > 8) abort();
        numbers[line % 3] = uint32_t(ParseFormNumber(v));
        int32_t seconds = 0, choice = 0;
        ParseDuration(f->s, v, &seconds, formCP);
        FindChoiceValue(v, n, &choice);
        int16_t fid = 0;
        int32_t fidx = 0, ffmt = 0;
        if (ParseFieldSpec(f->s, n, &fid, &fidx, &ffmt) && (ffmt < 0 || ffmt > 26)) abort();
        int16_t obj = 0;
        int32_t oidx = 0, attr = 0;
        ParseListInfoSpec(f->s, n, &obj, &oidx, &attr);
        line++;
    }
    ProcessSchedulingFields(f->s, numbers[0], numbers[1], numbers[2], mode & 128, uint16_t(mode & 0x7));
    return 0;
}
