// Arbitrary expressions through the IS Script tokenizer, parser and evaluator, with a few
// variables, arrays and a macro defined (some of whose values look like references, numbers and
// patterns). What is checked: every run ends (bounded), a text result is terminated inside the
// result buffer and at most 8191 characters long, and a failed evaluation leaves the outputs alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/script/is_script.h"
#include "http/var_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    CHTTPMacroTable macros;
    vars.SetVar("n", "5");
    vars.SetVar("s", "abc");
    vars.SetVar("self", "$self");
    vars.SetVar("re", "%a.c%");
    vars.SetVar("list", "a;b;c");
    vars.SetVar("big", std::string(5000, 'x').c_str());
    arrays.SetArrayVar("arr", "1", "one");
    arrays.SetArrayVar2("grid", "a", "b", "ab");
    void* body = nullptr;
    macros.DefineMacro("m", body);
    static tISScriptConn conn;
    conn.templateVars = &vars;
    conn.arrayVars = &arrays;
    conn.macros = &macros;
    conn.templateName = "fuzz";
    const char* text = nullptr;
    int64_t value = -77;
    bool isNumber = false;
    const char* expr = reinterpret_cast<const char*>(data);
    if (EvalISScript(conn, expr, size, &text, &value, &isNumber)) {
        if (!isNumber) {
            if (!text) abort();
            size_t n = strnlen(text, sizeof conn.expandBuf);
            if (n > kISScriptMaxResult) abort();
        }
    } else if (value != -77 || text) {
        abort();
    }
    conn.templateVars = nullptr;
    conn.arrayVars = nullptr;
    conn.macros = nullptr;
    return 0;
}
