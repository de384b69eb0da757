// Arbitrary rule documents through the line driver into the header-match, user header-match,
// alias, handler and OAuth client parsers, and the parsed rules applied to a request. The first
// byte picks the code page. What is checked: nothing reads or writes out of bounds
// (AddressSanitizer), an alias result always fits its buffer, and a handler table read twice (as a
// reload does) keeps no stale type handler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/http_session.h"
#include "http/cgi/isapi_host.h"
#include "http/rules/rule_docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // A document may name any shared object as its handler's extension: none is loaded here.
    ISAPISetLoading(false);
    static const uint16_t kPages[4] = {20000, 65001, 1252, 932};
    const uint16_t page = kPages[data[0] & 3];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    CHTTPRuleDocs docs;
    docs.headerMatchRules.reset(new CHeaderMatch);
    docs.aliasTable.reset(new CAliases);
    tRuleDocReader reader;
    reader.codePage = page;
    reader.ParseText(text, length, docs.headerMatchRules.get());
    reader.ParseText(text, length, docs.aliasTable.get());
    CMultiHeaderMatchParser multi(docs.userRules, 2);
    reader.ParseText(text, length, &multi);
    COAuthClients clients;
    reader.ParseText(text, length, &clients);
    CAddHandler handlers;
    for (int pass = 0; pass < 2; pass++) {
        handlers.MarkHandlersStale();
        reader.ParseText(text, length, &handlers);
        handlers.DropStaleHandlers();
        for (const auto& t : handlers.TypeHandlers())
            if (t->stale) abort();
    }
    reader.Release();

    static CICHTTP* s = [] {
        auto* session = new CICHTTP;
        snprintf(session->methodName, sizeof session->methodName, "GET");
        snprintf(session->curHTTPPath, sizeof session->curHTTPPath, "/docs/a b/index.html");
        snprintf(session->curServerAlias, sizeof session->curServerAlias, "demo.example");
        session->reqHeaders.Set("cookie", "a=1; b=\"x;y\"; sid=abc");
        session->reqHeaders.Set("user-agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101");
        session->reqHeaders.Set("x-allow-trace", "yes");
        return session;
    }();
    s->templateVars.Clear();
    docs.ApplyHeaderMatchRules(*s, true);
    char out[64];
    bool script = false;
    for (const char* path : {"/docs/a", "//x//y", "/old/guide.txt", "/"}) {
        if (FindAlias(docs.aliasTable.get(), "demo.example", "en", path, out, sizeof out, &script) &&
            strlen(out) >= sizeof out)
            abort();
    }
    return 0;
}
