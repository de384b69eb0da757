// The scripting room's part in the page run: the SSI executor's expressions and substitutions.
#include <cstring>
#include <memory>
#include <string>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/template/template_run.h"

namespace {

// The one evaluation context of the thread, attached to the session of each call: evaluation
// runs to its end without yielding, so no two sessions share it at once.
tISScriptConn& ConnFor(CICHTTP& s) {
    static thread_local std::unique_ptr<tISScriptConn> conn;
    if (!conn) conn.reset(new tISScriptConn);
    conn->Attach(s);
    memcpy(conn->escapeChars, s.escapeChars, sizeof conn->escapeChars);
    conn->escapeChars[sizeof conn->escapeChars - 1] = 0;
    return *conn;
}

bool Evaluate(CICHTTP& s, std::string_view expression, std::string* text, int64_t* number, bool* isNumber) {
    tISScriptConn& conn = ConnFor(s);
    const char* result = nullptr;
    if (!EvalISScript(conn, expression.data(), expression.size(), &result, number, isNumber)) return false;
    if (!*isNumber) text->assign(result ? result : "");
    return true;
}

bool Substitute(CICHTTP& s, const char* text, std::string* out, size_t size) {
    tISScriptConn& conn = ConnFor(s);
    std::unique_ptr<char[]> buffer(new char[size]);
    if (!SubstituteVars(conn, text, buffer.get(), size)) return false;
    out->assign(buffer.get());
    return true;
}

}  // namespace

void HTTPInstallScriptRoom() {
    TemplateScriptHooks hooks;
    hooks.evaluate = Evaluate;
    hooks.substitute = Substitute;
    TemplateSetScriptHooks(hooks);
}
