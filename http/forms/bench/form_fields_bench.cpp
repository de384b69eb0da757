// Form fields classified and applied per second: a form of 200 fields (subject and texts, numbers
// in several bases, checkboxes, dates in the form's zone, colours, durations, list and profile
// fields, recipients, Base64 bytes, field specs by name with index) against the scripted core
// server of the form tests, writing nothing down. Three figures: names classified, classified
// fields applied, and both.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "tests/scripted_core.h"

namespace {

// Builds the name and value pairs in ten rounds of twenty, 200 in all. Names without the round
// number recur in every round, so the same field is set again with another value.
std::vector<std::pair<std::string, std::string>> Form() {
    std::vector<std::pair<std::string, std::string>> f;
    const std::string bytes(400, 'Q');  // 300 bytes of Base64
    for (int i = 0; i < 10; i++) {
        const std::string n = std::to_string(i);
        f.push_back({"Subject", "Quarterly report " + n});
        // The remainder keeps the day to one digit after the literal 0: round 8 gives 2024-03-09
        // and round 9 wraps to 2024-03-01, where a plain i + 1 would give 2024-03-010.
        f.push_back({"FieldID_1001=DATE", "2024-03-0" + std::to_string(i % 9 + 1) + " 12:30"});
        f.push_back({"FieldID_1500." + n + "=LONG", "0x1" + n});
        f.push_back({"Priority", std::to_string(i * 1000)});
        f.push_back({"FieldID_40=CHECKBOX", i % 2 ? "on" : "off"});
        // One digit between FF80 and 0 makes six hex digits: round 7 gives #FF8070.
        f.push_back({"ForegroundColour=RGB", "#FF80" + n + "0"});
        f.push_back({"FieldID_1600=DURATION", std::to_string(i) + " hours 30 minutes"});
        f.push_back({"Categories." + n + "=STRING", "Work, Travel, Project " + n});
        f.push_back({"LFieldID_9." + n + "=SHORT", "-" + n});
        f.push_back({"SFieldID_7100=LONG", n});
        f.push_back({"To", "Ann Example;CID4" + n + ";Bob Example"});
        f.push_back({"Cc", "Carl Example"});
        f.push_back({"FieldID_60=BINARY", bytes});
        f.push_back({"Name" + n, "Entry " + n});
        f.push_back({"8010=TEXT", "A name of some length for entry " + n});
        f.push_back({"FieldID_31=RECT", "1,2,3," + n});
        f.push_back({"FieldID_30=POINT", n + ",20"});
        f.push_back({"FieldID_1700=DATEYEAR", "2024"});
        f.push_back({"FieldID_1700=DATEMONTH", "5"});
        f.push_back({"FieldID_1700=DATEEND", ""});
    }
    return f;
}

// One server state with its form and the classified keys. The form is filled by its member
// initializer, so it is complete before the constructor body walks it.
struct Bench {
    CICHTTP s;
    formtest::ScriptedCore* core;
    std::vector<std::pair<std::string, std::string>> form = Form();
    struct Key {
        uint32_t kind;
        int16_t field;
        int32_t index, format;
    };
    // Parallel to form: keys[i] is the result for form[i].first, and Apply relies on both having
    // the same order and length.
    std::vector<Key> keys;
    Bench() {
        auto c = std::make_unique<formtest::ScriptedCore>(s);
        // Taken before the move below empties c; the pointer does not own the core.
        core = c.get();
        core->record = false;
        core->profile[7007] = int32_t(0x0ACE0008);
        core->profile[7008] = int32_t(0x0ACE0000);
        core->resources[{7524, 2}] = "minutes";
        core->resources[{7524, 3}] = "hours";
        SetFormCore(s, std::move(c));
        for (const auto& field : form) keys.push_back(Classify(field.first));
    }
    Key Classify(const std::string& name) {
        // Zeroed first, so an output the classifier does not set reads as 0.
        Key k{};
        k.kind = ClassifyFormKey(s, name.c_str(), &k.field, &k.index, &k.format);
        return k;
    }
    // Needs i below form.size(). Both outputs start at 0 on every call and are dropped afterwards,
    // so nothing passes through them from one field to the next.
    int Apply(size_t i) {
        int32_t follow = 0, number = 0;
        const Key& k = keys[i];
        return ApplyFormField(s, int32_t(k.kind), k.field, k.index, k.format, form[i].second.c_str(), 65001, 65001,
                              &follow, &number);
    }
};

void BM_Classify(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        for (const auto& field : b.form) benchmark::DoNotOptimize(b.Classify(field.first));
    }
    // Counts names, not passes: 1000 iterations report 200000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.form.size()));
}
BENCHMARK(BM_Classify);

void BM_Apply(benchmark::State& state) {
    // The constructor classifies every name before timing starts, so the loop measures only the
    // request start and the applying.
    Bench b;
    for (auto _ : state) {
        BeginFormRequest(b.s);
        for (size_t i = 0; i < b.form.size(); i++) benchmark::DoNotOptimize(b.Apply(i));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.form.size()));
}
BENCHMARK(BM_Apply);

void BM_ClassifyAndApply(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        BeginFormRequest(b.s);
        for (size_t i = 0; i < b.form.size(); i++) {
            // Must precede Apply, which reads keys[i]. Overwriting the existing slot keeps the
            // vector from growing inside the timed loop.
            b.keys[i] = b.Classify(b.form[i].first);
            benchmark::DoNotOptimize(b.Apply(i));
        }
    }
    // A field classified and applied counts as one item, so the time per item covers both steps.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.form.size()));
}
BENCHMARK(BM_ClassifyAndApply);

}  // namespace

BENCHMARK_MAIN();
