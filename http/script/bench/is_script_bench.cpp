// IS Script expressions evaluated per second (each call tokenizes, parses, evaluates and frees its
// tree) and variable substitutions of a 4 KB template text per second. is_script_bench.py (in
// http/bench) runs this program and prints the rates.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/script/is_script.h"
#include "http/var_tables.h"

namespace {

const std::vector<const char*>& Expressions() {
    static const std::vector<const char*> e = {
        "$count + 1",
        "@substr($name, 0, 3)",
        "$type == 'mail' && $unread > 0",
        "(($a + $b) * 3 - $count) / 2",
        "@format('%05d items', $count)",
        "@urlescape('/folder one/sub folder/item.html')",
        "@split($items, ';')",
    };
    return e;
}

struct Stores {
    Stores() {
        conn.templateVars = &vars;
        conn.arrayVars = &arrays;
        conn.macros = &macros;
        conn.templateName = "bench";
        vars.SetVar("count", "41");
        vars.SetVar("name", "Annabel");
        vars.SetVar("type", "mail");
        vars.SetVar("unread", "3");
        vars.SetVar("a", "7");
        vars.SetVar("b", "11");
        arrays.SetArrayVar("list", "2", "two");
    }
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    CHTTPMacroTable macros;
    tISScriptConn conn;
};

void BM_Eval(benchmark::State& state) {
    Stores s;
    const char* expr = Expressions()[size_t(state.range(0))];
    const char* text;
    int64_t value;
    bool isNumber;
    for (auto _ : state) {
        s.vars.SetVar("items", "red;green;blue");
        bool ok = EvalISScriptText(s.conn, expr, &text, &value, &isNumber);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(expr);
}
BENCHMARK(BM_Eval)->DenseRange(0, 6);

// 4 KB of page text with a reference every 40 characters or so, of every kind.
std::string PageText() {
    const char* pieces[] = {"<td class=\"name\">$name</td> ", "<td>${count} new</td> ", "<td>$list[2]</td> ",
                            "<td>\\$escaped and plain text here</td> ", "<td>$unknown</td> "};
    std::string t;
    for (size_t i = 0; t.size() < 4096; i++) t += pieces[i % 5];
    t.resize(4096);
    return t;
}

void BM_Substitute4K(benchmark::State& state) {
    Stores s;
    const std::string text = PageText();
    for (auto _ : state) {
        bool ok = SubstituteVars(s.conn, text.c_str(), s.conn.expandBuf, sizeof s.conn.expandBuf);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_Substitute4K);

}  // namespace

BENCHMARK_MAIN();
