// Arbitrary texts through variable substitution and back-quote expansion. The first byte picks
// the output size (1 to 8192 bytes); the rest is the text. What is checked: the output stays
// inside its buffer and is terminated, values are inserted once (a value naming its own variable
// comes out as text and the run ends), and back-quote expansion stays within its 4096 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/script/is_script.h"
#include "http/var_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    vars.SetVar("n", "$n");
    vars.SetVar("a", "${a}");
    vars.SetVar("i", "2");
    vars.SetVar("item2", "pen");
    vars.SetVar("long", std::string(3000, 'L').c_str());
    arrays.SetArrayVar("list", "2", "two");
    arrays.SetArrayVar2("grid", "a", "b", "$grid[a][b]");
    static tISScriptConn conn;
    conn.templateVars = &vars;
    conn.arrayVars = &arrays;
    conn.templateName = "fuzz";
    const size_t room = 1 + size_t(data[0]) * 32;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<char> out(room + 16, '\xEE');
    if (SubstituteVars(conn, text.c_str(), out.data(), room)) {
        if (!memchr(out.data(), 0, room)) abort();
    }
    for (size_t i = room; i < out.size(); i++)
        if (out[i] != '\xEE') abort();  // written past the buffer
    std::vector<char> lit(room + 16, '\xEE');
    if (SubstituteVarsLiteral(conn, text.c_str(), lit.data(), room) && !memchr(lit.data(), 0, room)) abort();
    for (size_t i = room; i < lit.size(); i++)
        if (lit[i] != '\xEE') abort();
    const char* expanded = ExpandBackquotes(conn, text.c_str());
    if (expanded != text.c_str()) {
        if (expanded != conn.backquoteBuf) abort();
        if (strnlen(expanded, sizeof conn.backquoteBuf) >= sizeof conn.backquoteBuf) abort();
    }
    conn.templateVars = nullptr;
    conn.arrayVars = nullptr;
    return 0;
}
